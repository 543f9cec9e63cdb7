// The live value source of a data item's input channel: `CreateChannelSource`
// turns the channel's formula into a monitored item. A formula that is one
// item reference is served by a plain monitored item of that node's value;
// any other formula by a `MonitoredExpression`, a variable handle that
// subscribes to every item it references and publishes the formula's value
// whenever one of them changes.
//
// A `MonitoredExpression` is owned by `std::shared_ptr`: the monitored item
// made over it (held by the data item's channel) keeps it alive, and it owns
// its subscriptions to the referenced items. io thread; no locks.

#ifndef SERVER_ITEMS_MONITORED_EXPRESSION_H_
#define SERVER_ITEMS_MONITORED_EXPRESSION_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/address_space/variable_handle.h"
#include "core/data_value.h"
#include "core/monitored_item_service.h"
#include "core/node_id.h"
#include "server/items/scada_expression.h"

class MonitoredExpression : public scada::VariableHandle {
 public:
  // `service` outlives the handle.
  explicit MonitoredExpression(scada::MonitoredItemService& service);
  ~MonitoredExpression() override;

  // The formula, parsed in place before Init: it lives inside the handle,
  // so that a value reaching the handle finds its records and tokens
  // without another hop through the heap.
  ScadaExpression& expression() { return expression_; }
  const ScadaExpression& expression() const { return expression_; }

  // Subscribes to every referenced item through the service (a braced
  // reference without its braces) and publishes the first value. When the
  // service cannot monitor one of them, the handle is marked FAILED and
  // nothing is subscribed. Must be called once, on a handle owned by a
  // std::shared_ptr, after the formula is parsed.
  void Init();

  // The reference (as written) that the service could not monitor when
  // Init marked the handle FAILED; empty otherwise.
  const std::string& unresolved_reference() const {
    return unresolved_reference_;
  }

 private:
  // A new value of item `index`. A FAILED value also drops that item's
  // subscription: its source is gone.
  void OnItemData(size_t index, const scada::DataValue& value);

  // Publishes one value: the formula over the items' last values (EMPTY
  // until each has one), BAD when any input is not good, both times now,
  // Good. An evaluation error publishes an EMPTY value with BAD.
  void Recompute();

  // What every value reads comes first, in the same cache lines.
  // Set while Recompute publishes: a value that comes back through the
  // subscriptions in the same call stack (a formula fed by its own output)
  // is stored without another recompute.
  bool recomputing_ = false;
  // The guard of the Recompute that is publishing, if any.
  struct Reentry;
  Reentry* reentry_ = nullptr;
  ScadaExpression expression_;
  scada::MonitoredItemService& service_;
  // One per item record, in the same order; null once dropped.
  std::vector<std::shared_ptr<scada::MonitoredItem>> items_;
  std::string unresolved_reference_;
};

// Why a channel's formula gave no live source, for its item's log line.
struct ChannelSourceProblem {
  enum class Kind {
    kNone,
    // The formula does not parse: `error` is the engine's text and
    // `position` the 1-based character where it stops.
    kSyntax,
    // `reference` names no node, or none that can be monitored.
    kUnresolved,
  };
  Kind kind = Kind::kNone;
  std::string error;
  size_t position = 0;
  std::string reference;
};

// The monitored item of a channel's formula `formula`, or null when the
// channel has no source: a formula that does not parse, or a single item
// reference that names no node or that `service` cannot monitor. For a
// single reference `single_item_node_id` (when given) receives its node id;
// otherwise it is set to the null id.
//
// A device channel may be written without braces even where its address
// holds characters of the formula language ("MODBUS_DEVICES.1!HOLDREG:1",
// "...!HOLDREG:FLOAT:1;SwapWords"): a text that does not parse as a formula
// but is one nested id ("<TABLE>.<n>!<address>", no blanks inside) is that
// single reference.
//
// `problem` (when given) says why the formula gives nothing: no source, or
// a formula whose handle is FAILED because one of its references cannot be
// monitored.
std::shared_ptr<scada::MonitoredItem> CreateChannelSource(
    scada::MonitoredItemService& service, const std::string& formula,
    scada::NodeId* single_item_node_id = nullptr,
    ChannelSourceProblem* problem = nullptr);

#endif  // SERVER_ITEMS_MONITORED_EXPRESSION_H_
