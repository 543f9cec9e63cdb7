// Variables: nodes with a data type and a current `scada::DataValue`.
// `scada::Variable` is the interface with its defaults and the link to its
// live `scada::VariableHandle`; `scada::BaseVariable` (the base of data items
// and simulation signals) and `scada::GenericVariable` (declarations and
// plain variables of the model) store their value.
//
// A variable never owns its handle: whoever subscribes holds it, and the
// variable keeps only a weak reference, through which it detaches the handle
// when it is destroyed: a handle that outlives its variable answers writes
// and calls with Bad_WrongNodeId instead of reaching a destroyed node.
//
// io thread only; no locks.

#ifndef CORE_ADDRESS_SPACE_VARIABLE_H_
#define CORE_ADDRESS_SPACE_VARIABLE_H_

#include <memory>
#include <vector>

#include "base/time/time.h"
#include "core/address_space/node.h"
#include "core/attribute_service.h"
#include "core/callbacks.h"
#include "core/data_value.h"
#include "core/event.h"
#include "core/history_service.h"
#include "core/status.h"

namespace scada {

class NodeVariableHandle;
class VariableHandle;

class Variable : public Node {
 public:
  Variable();
  ~Variable() override;

  NodeClass GetNodeClass() const override { return NodeClass::Variable; }

  // The data type of the value. The default is the data type of the node's
  // variable type; null when the node has no variable type or that type has
  // no data type (the attribute service reads that as an unsupported
  // attribute).
  virtual const DataType* GetDataType() const;
  virtual DataValue GetValue() const = 0;
  virtual Status SetValue(const DataValue& data_value) = 0;
  // The time of the last change of value or qualifier.
  virtual base::Time GetChangeTime() const = 0;

  // The live handle while someone holds it; otherwise a new one that starts
  // from GetValue() and GetChangeTime() without notifying anyone.
  virtual std::shared_ptr<VariableHandle> GetVariableHandle();

  // Defaults: Write answers Bad, Call Bad_WrongMethodId, the history reads
  // Bad with no results. Each requires its callback.
  virtual void Write(AttributeId attribute_id, const Variant& value,
                     const WriteFlags& flags, const NodeId& user_id,
                     StatusCallback callback);
  virtual void Call(const NodeId& method_id,
                    const std::vector<Variant>& arguments,
                    const NodeId& user_id, StatusCallback callback);
  virtual void HistoryReadRaw(const HistoryReadRawDetails& details,
                              HistoryReadRawCallback callback);
  virtual void HistoryReadEvents(base::Time from, base::Time to,
                                 const EventFilter& filter,
                                 HistoryReadEventsCallback callback);

  // Node: a live handle's value is marked FAILED and the handle forgotten,
  // so the next GetVariableHandle makes a fresh one (and detaches the
  // forgotten one if it is still held).
  void Shutdown() override;

 protected:
  // The handle if someone still holds it, else null.
  std::shared_ptr<VariableHandle> GetLiveHandle() const;

  // The SetValue rule of the storing variables over `stored`: an identical
  // value does nothing; a value that is not older is stored; every
  // non-identical value goes to the live handle. Returns Good.
  Status StoreValue(DataValue& stored, const DataValue& data_value);

 private:
  friend class NodeVariableHandle;

  // A weak link: the handle clears it when it dies, and this variable
  // detaches the handle when it dies first. Kept after Shutdown (the handle
  // is then marked forgotten), so that the destructor can still detach it.
  // A plain pointer rather than a std::weak_ptr: it halves the link's cost
  // in every variable node.
  NodeVariableHandle* handle_ = nullptr;
};

// The storing variable that data items and simulation signals derive from.
// Its owner sets the change time; SetValue never changes it.
class BaseVariable : public Variable {
 public:
  // `data_type` may be null.
  explicit BaseVariable(const DataType* data_type);
  explicit BaseVariable(const DataType& data_type) : BaseVariable(&data_type) {}

  // Variable:
  const DataType* GetDataType() const override { return data_type_; }
  DataValue GetValue() const override { return value_; }
  // An identical value does nothing. A newer value (no stored source time, a
  // later source time, or the same source time and a server time not
  // earlier) is stored. Every non-identical value, stored or not, goes to the
  // live handle. Always Good.
  Status SetValue(const DataValue& data_value) override;
  base::Time GetChangeTime() const override { return change_time_; }

 protected:
  const DataValue& value() const { return value_; }
  void set_value(DataValue value) { value_ = std::move(value); }
  void set_change_time(base::Time time) { change_time_ = time; }

 private:
  const DataType* const data_type_;
  DataValue value_;
  base::Time change_time_;
};

// A plain storing variable: declarations of the type model and the
// variables that the generic node factory makes.
class GenericVariable : public Variable {
 public:
  // `data_type` may be null.
  explicit GenericVariable(const DataType* data_type);
  explicit GenericVariable(const DataType& data_type)
      : GenericVariable(&data_type) {}
  // Sets id and names and stores `value` with qualifier 0, null times and
  // Good.
  GenericVariable(NodeId id, QualifiedName browse_name,
                  LocalizedText display_name, const DataType* data_type,
                  Variant value);

  // Variable: as BaseVariable.
  const DataType* GetDataType() const override { return data_type_; }
  DataValue GetValue() const override { return value_; }
  Status SetValue(const DataValue& data_value) override;
  base::Time GetChangeTime() const override { return change_time_; }

 private:
  const DataType* const data_type_;
  DataValue value_;
  base::Time change_time_;
};

// The value rule of the storing variables and the handles: true when
// `candidate` is not older than `stored` (no stored source time, a later
// source time, or the same source time and a server time not earlier).
// Inline: every published value passes here.
inline bool IsNewerOrSame(const DataValue& candidate, const DataValue& stored) {
  if (stored.source_time.is_null() ||
      candidate.source_time > stored.source_time)
    return true;
  return candidate.source_time == stored.source_time &&
         candidate.server_time >= stored.server_time;
}

}  // namespace scada

#endif  // CORE_ADDRESS_SPACE_VARIABLE_H_
