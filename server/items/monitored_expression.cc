#include "server/items/monitored_expression.h"

#include <exception>
#include <utility>

#include "base/time/time.h"
#include "core/attribute_id.h"

namespace {

scada::ReadValueId ValueOf(scada::NodeId node_id) {
  return {std::move(node_id), scada::AttributeId::VALUE};
}

}  // namespace

MonitoredExpression::MonitoredExpression(
    scada::MonitoredItemService& service,
    std::unique_ptr<ScadaExpression> expression)
    : service_(service), expression_(std::move(expression)) {}

MonitoredExpression::~MonitoredExpression() = default;

void MonitoredExpression::Init() {
  const auto& records = expression_->items();
  items_.resize(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // The service resolves text ids: node text forms, nested ids and
    // aliases; braces only protect the reference inside the formula.
    items_[i] = service_.CreateMonitoredItem(
        ValueOf(scada::NodeId(StripItemBraces(records[i].name), 0)), {});
    if (!items_[i]) {
      items_.clear();
      SetFailed();
      return;
    }
  }

  Recompute();

  std::weak_ptr<VariableHandle> weak = weak_from_this();
  for (size_t i = 0; i < items_.size(); ++i) {
    std::shared_ptr<scada::MonitoredItem> item = items_[i];
    if (!item) continue;  // dropped by a FAILED value meanwhile
    item->set_data_change_handler(
        [weak, i](const scada::DataValue& value) {
          // The strong reference keeps the handle alive while it works,
          // even if a receiver of its value lets go of it.
          if (auto self = weak.lock())
            static_cast<MonitoredExpression&>(*self).OnItemData(i, value);
        });
    item->Subscribe();
  }
}

void MonitoredExpression::OnItemData(size_t index,
                                     const scada::DataValue& value) {
  // The handler that called us may be destroyed here; it touches nothing
  // after this call.
  if (value.qualifier & scada::qualifier::FAILED) items_[index].reset();
  expression_->items()[index].value = value;
  if (!recomputing_) Recompute();
}

void MonitoredExpression::Recompute() {
  // Receivers of the value may release this handle.
  const std::shared_ptr<VariableHandle> self = shared_from_this();

  scada::Variant result;
  scada::Qualifier qualifier = 0;
  try {
    result = expression_->Evaluate();
    for (const auto& item : expression_->items()) {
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

  struct Reentry {
    explicit Reentry(bool& flag) : flag(flag) { flag = true; }
    ~Reentry() { flag = false; }
    bool& flag;
  } reentry(recomputing_);
  const base::Time now = base::Time::Now();
  UpdateData(scada::DataValue(std::move(result), qualifier, now, now));
}

std::shared_ptr<scada::MonitoredItem> CreateChannelSource(
    scada::MonitoredItemService& service, const std::string& formula,
    scada::NodeId* single_item_node_id) {
  if (single_item_node_id) *single_item_node_id = scada::NodeId();

  auto expression = std::make_unique<ScadaExpression>();
  try {
    expression->Parse(formula.c_str());
  } catch (const std::exception&) {
    // A formula with a syntax error gives the channel no source.
    return nullptr;
  }

  std::string name;
  if (expression->IsSingleItem(name)) {
    // Served by the node itself: its values and qualifiers pass unchanged.
    scada::NodeId node_id;
    if (!ParseItemNodeId(name, node_id))
      node_id = scada::NodeIdFromScadaString(name);
    if (node_id.IsNull()) return nullptr;
    if (single_item_node_id) *single_item_node_id = node_id;
    return service.CreateMonitoredItem(ValueOf(std::move(node_id)), {});
  }

  auto handle =
      std::make_shared<MonitoredExpression>(service, std::move(expression));
  handle->Init();
  return scada::CreateMonitoredItem(std::move(handle));
}
