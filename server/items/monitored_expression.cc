#include "server/items/monitored_expression.h"

#include <exception>
#include <utility>

#include "base/time/time.h"
#include "core/attribute_id.h"

namespace {

scada::ReadValueId ValueOf(scada::NodeId node_id) {
  return {std::move(node_id), scada::AttributeId::VALUE};
}

// The node of a device channel written without braces: `formula` without
// its surrounding blanks, when that is "<parent id>!<address>" with no
// blank or brace in it; else the null id.
scada::NodeId BareChannelNodeId(const std::string& formula) {
  const size_t first = formula.find_first_not_of(" \t\n");
  if (first == std::string::npos) return {};
  const size_t last = formula.find_last_not_of(" \t\n");
  const std::string text = formula.substr(first, last - first + 1);
  if (text.find_first_of(" \t\n{}") != std::string::npos) return {};
  scada::NodeId node_id(text, 0);
  scada::NodeId parent_id;
  base::StringPiece address;
  if (!scada::SplitNestedNodeId(node_id, parent_id, address) ||
      address.empty()) {
    return {};
  }
  return node_id;
}

}  // namespace

// Marks a Recompute that publishes; the handle's destructor tells it when
// a receiver of the value let go of the handle.
struct MonitoredExpression::Reentry {
  explicit Reentry(MonitoredExpression& handle) : handle(&handle) {
    handle.recomputing_ = true;
    handle.reentry_ = this;
  }
  ~Reentry() {
    if (!handle) return;
    handle->recomputing_ = false;
    handle->reentry_ = nullptr;
  }
  MonitoredExpression* handle;
};

MonitoredExpression::MonitoredExpression(scada::MonitoredItemService& service)
    : service_(service) {}

MonitoredExpression::~MonitoredExpression() {
  // Destroyed inside its own Recompute: the guard on the stack must not
  // touch it afterwards.
  if (reentry_) reentry_->handle = nullptr;
}

void MonitoredExpression::Init() {
  const auto& records = expression_.items();
  items_.resize(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // The service resolves text ids: node text forms, nested ids and
    // aliases; braces only protect the reference inside the formula.
    items_[i] = service_.CreateMonitoredItem(
        ValueOf(scada::NodeId(StripItemBraces(records[i].name), 0)), {});
    if (!items_[i]) {
      unresolved_reference_ = records[i].name;
      items_.clear();
      SetFailed();
      return;
    }
  }

  Recompute();

  for (size_t i = 0; i < items_.size(); ++i) {
    std::shared_ptr<scada::MonitoredItem> item = items_[i];
    if (!item) continue;  // dropped by a FAILED value meanwhile
    // The handlers live in `items_`, which this handle owns: they never
    // run once it is gone. No reference is taken per value; Recompute
    // copes with a receiver that lets go of the handle.
    item->set_data_change_handler(
        [this, i](const scada::DataValue& value) { OnItemData(i, value); });
    item->Subscribe();
  }
}

void MonitoredExpression::OnItemData(size_t index,
                                     const scada::DataValue& value) {
  // The handler that called us may be destroyed here; it touches nothing
  // after this call.
  if (value.qualifier & scada::qualifier::FAILED) items_[index].reset();
  expression_.items()[index].value = value;
  if (!recomputing_) Recompute();
}

void MonitoredExpression::Recompute() {
  scada::Variant result;
  scada::Qualifier qualifier = 0;
  try {
    result = expression_.Evaluate();
    for (const auto& item : expression_.items()) {
      if (!scada::qualifier::IsGood(item.value.qualifier)) {
        qualifier = scada::qualifier::BAD;
        break;
      }
    }
  } catch (const std::exception&) {
    // A formula over a string or array value: the value is not valid, but
    // the loop that delivered it goes on.
    result.Clear();
    qualifier = scada::qualifier::BAD;
  }

  // Receivers of the value may release this handle: the flag goes down
  // only while the handle lives.
  Reentry reentry(*this);
  const base::Time now = base::Time::Now();
  UpdateData(scada::DataValue(std::move(result), qualifier, now, now));
}

std::shared_ptr<scada::MonitoredItem> CreateChannelSource(
    scada::MonitoredItemService& service, const std::string& formula,
    scada::NodeId* single_item_node_id, ChannelSourceProblem* problem) {
  if (single_item_node_id) *single_item_node_id = scada::NodeId();
  ChannelSourceProblem ignored;
  if (!problem) problem = &ignored;
  *problem = ChannelSourceProblem();

  // Served by the node itself: its values and qualifiers pass unchanged.
  auto single = [&](scada::NodeId node_id, const std::string& reference)
      -> std::shared_ptr<scada::MonitoredItem> {
    std::shared_ptr<scada::MonitoredItem> item;
    if (!node_id.IsNull()) {
      if (single_item_node_id) *single_item_node_id = node_id;
      item = service.CreateMonitoredItem(ValueOf(std::move(node_id)), {});
    }
    if (!item) {
      problem->kind = ChannelSourceProblem::Kind::kUnresolved;
      problem->reference = reference;
    }
    return item;
  };

  // Parsed inside the handle it may become; a single reference drops it.
  auto handle = std::make_shared<MonitoredExpression>(service);
  ScadaExpression& expression = handle->expression();
  try {
    expression.Parse(formula.c_str());
  } catch (const std::exception& e) {
    scada::NodeId channel = BareChannelNodeId(formula);
    if (!channel.IsNull()) {
      const std::string reference = channel.GetStringId();
      return single(std::move(channel), reference);
    }
    problem->kind = ChannelSourceProblem::Kind::kSyntax;
    problem->error = e.what();
    if (const auto* parse_error =
            dynamic_cast<const expression::ParseError*>(&e))
      problem->position = parse_error->offset() + 1;
    return nullptr;
  }

  std::string name;
  if (expression.IsSingleItem(name)) {
    scada::NodeId node_id;
    if (!ParseItemNodeId(name, node_id))
      node_id = scada::NodeIdFromScadaString(name);
    return single(std::move(node_id), name);
  }

  handle->Init();
  if (!handle->unresolved_reference().empty()) {
    problem->kind = ChannelSourceProblem::Kind::kUnresolved;
    problem->reference = handle->unresolved_reference();
  }
  return scada::CreateMonitoredItem(std::move(handle));
}
