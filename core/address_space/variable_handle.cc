#include "core/address_space/variable_handle.h"

#include <utility>

#include "core/address_space/variable.h"

namespace scada {

VariableHandle::VariableHandle() = default;

VariableHandle::VariableHandle(DataValue value, base::Time change_time)
    : value_(std::move(value)), change_time_(change_time) {}

VariableHandle::~VariableHandle() = default;

void VariableHandle::Write(AttributeId attribute_id, const Variant& value,
                           const WriteFlags& flags, const NodeId& user_id,
                           StatusCallback callback) {
  if (callback) callback(StatusCode::Bad_WrongMethodId);
}

void VariableHandle::Call(const NodeId& method_id,
                          const std::vector<Variant>& arguments,
                          const NodeId& user_id, StatusCallback callback) {
  if (callback) callback(StatusCode::Bad_WrongMethodId);
}

void VariableHandle::UpdateData(const DataValue& data_value) {
  // The value is compared last and at most once: a new value usually comes
  // with new times, and this is the hot path of every field value.
  const bool same_times = data_value.source_time == value_.source_time &&
                          data_value.server_time == value_.server_time;
  const bool same_quality = data_value.qualifier == value_.qualifier &&
                            data_value.status_code == value_.status_code;
  if (same_times && same_quality && data_value.value == value_.value) return;

  if (IsNewerOrSame(data_value, value_)) {
    if (data_value.qualifier != value_.qualifier ||
        data_value.value != value_.value) {
      change_time_ = data_value.source_time;
    }
    value_ = data_value;
  }

  if (items_.slots().empty()) return;

  // A receiver may destroy items, and with the last of them (when no
  // publisher holds on) this handle. No self reference is taken for that:
  // it would cost an atomic per value on the hot path, and the item list
  // ends its pass as soon as it is destroyed, after which nothing here
  // touches the handle. A handle destroyed mid-pass has no items left to
  // deliver to anyway, since every item holds it.
  items_.ForEach([&data_value](VariableMonitoredItem& item) {
    if (item.subscribed()) item.ForwardData(data_value);
  });
}

void VariableHandle::UpdateQualifier(uint32_t clear, uint32_t set) {
  if (value_.value.is_null() && value_.qualifier == 0) {
    base::Time now = base::Time::Now();
    UpdateData(DataValue(Variant(), set, now, now));
    return;
  }
  Qualifier qualifier = (value_.qualifier & ~clear) | set;
  if (qualifier == value_.qualifier) return;
  DataValue data_value = value_;
  data_value.qualifier = qualifier;
  UpdateData(data_value);
}

void VariableHandle::SetFailed() { UpdateQualifier(0, qualifier::FAILED); }

// static
std::shared_ptr<VariableHandleImpl> VariableHandleImpl::Create() {
  return std::shared_ptr<VariableHandleImpl>(new VariableHandleImpl());
}

NodeVariableHandle::NodeVariableHandle(Variable& variable, DataValue value,
                                       base::Time change_time)
    : VariableHandle(std::move(value), change_time), variable_(&variable) {}

NodeVariableHandle::~NodeVariableHandle() {
  if (variable_ && variable_->handle_ == this) variable_->handle_ = nullptr;
}

Variable* NodeVariableHandle::GetVariable() const { return variable_; }

void NodeVariableHandle::Write(AttributeId attribute_id, const Variant& value,
                               const WriteFlags& flags, const NodeId& user_id,
                               StatusCallback callback) {
  Variable* variable = GetVariable();
  if (!variable) {
    if (callback) callback(StatusCode::Bad_WrongNodeId);
    return;
  }
  variable->Write(attribute_id, value, flags, user_id, std::move(callback));
}

void NodeVariableHandle::Call(const NodeId& method_id,
                              const std::vector<Variant>& arguments,
                              const NodeId& user_id, StatusCallback callback) {
  Variable* variable = GetVariable();
  if (!variable) {
    if (callback) callback(StatusCode::Bad_WrongNodeId);
    return;
  }
  variable->Call(method_id, arguments, user_id, std::move(callback));
}

MonitoredItem::MonitoredItem() = default;

MonitoredItem::~MonitoredItem() = default;

VariableMonitoredItem::VariableMonitoredItem(
    std::shared_ptr<VariableHandle> handle)
    : handle_(std::move(handle)) {
  handle_->items_.AddObserver(this);
}

VariableMonitoredItem::~VariableMonitoredItem() {
  handle_->items_.RemoveObserver(this);
  // `handle_` is released after this body; it may destroy the handle.
}

void VariableMonitoredItem::Subscribe() {
  subscribed_ = true;
  // Copied: the handler may destroy this item, and the handle with it.
  // A value with a quality but no time yet (an item that cannot run, say)
  // is sent too: a subscriber must learn that it will get nothing better.
  const DataValue& last = handle_->last_value();
  if (!last.server_time.is_null() || last.qualifier != 0) {
    DataValue value = handle_->last_value();
    ForwardData(value);
  }
}

std::unique_ptr<MonitoredItem> CreateMonitoredItem(
    std::shared_ptr<VariableHandle> handle) {
  if (!handle) return nullptr;
  return std::make_unique<VariableMonitoredItem>(std::move(handle));
}

}  // namespace scada
