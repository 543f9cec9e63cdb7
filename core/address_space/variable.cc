#include "core/address_space/variable.h"

#include <utility>

#include "core/address_space/variable_handle.h"

namespace scada {

Variable::Variable() = default;

Variable::~Variable() {
  if (handle_) handle_->variable_ = nullptr;
}

const DataType* Variable::GetDataType() const {
  const VariableType* type = AsVariableType(type_definition());
  return type ? type->data_type() : nullptr;
}

std::shared_ptr<VariableHandle> Variable::GetVariableHandle() {
  if (handle_) {
    if (!handle_->forgotten_) return handle_->shared_from_this();
    // Its link back is about to be lost; it must not outlive this node
    // pointing at it.
    handle_->variable_ = nullptr;
    handle_ = nullptr;
  }
  auto handle =
      std::make_shared<NodeVariableHandle>(*this, GetValue(), GetChangeTime());
  handle_ = handle.get();
  return handle;
}

std::shared_ptr<VariableHandle> Variable::GetLiveHandle() const {
  if (!handle_ || handle_->forgotten_) return nullptr;
  return handle_->shared_from_this();
}

Status Variable::StoreValue(DataValue& stored, const DataValue& data_value) {
  if (data_value == stored) return StatusCode::Good;
  if (IsNewerOrSame(data_value, stored)) stored = data_value;
  // No reference is taken per value: the handle's pass ends cleanly should
  // a receiver let go of the handle, and nothing here touches it after.
  if (handle_ && !handle_->forgotten_) handle_->UpdateData(data_value);
  return StatusCode::Good;
}

void Variable::Write(AttributeId attribute_id, const Variant& value,
                     const WriteFlags& flags, const NodeId& user_id,
                     StatusCallback callback) {
  if (callback) callback(StatusCode::Bad);
}

void Variable::Call(const NodeId& method_id,
                    const std::vector<Variant>& arguments,
                    const NodeId& user_id, StatusCallback callback) {
  if (callback) callback(StatusCode::Bad_WrongMethodId);
}

void Variable::HistoryReadRaw(const HistoryReadRawDetails& details,
                              HistoryReadRawCallback callback) {
  if (callback) callback(StatusCode::Bad, {}, {});
}

void Variable::HistoryReadEvents(base::Time from, base::Time to,
                                 const EventFilter& filter,
                                 HistoryReadEventsCallback callback) {
  if (callback) callback(StatusCode::Bad, {});
}

void Variable::Shutdown() {
  if (!handle_ || handle_->forgotten_) return;
  // Held for the call: a receiver of the FAILED value may drop the last
  // outside reference.
  std::shared_ptr<VariableHandle> handle = handle_->shared_from_this();
  handle_->forgotten_ = true;
  // Last: a receiver of the FAILED value may destroy this variable.
  handle->SetFailed();
}

BaseVariable::BaseVariable(const DataType* data_type) : data_type_(data_type) {}

Status BaseVariable::SetValue(const DataValue& data_value) {
  return StoreValue(value_, data_value);
}

GenericVariable::GenericVariable(const DataType* data_type)
    : data_type_(data_type) {}

GenericVariable::GenericVariable(NodeId id, QualifiedName browse_name,
                                 LocalizedText display_name,
                                 const DataType* data_type, Variant value)
    : data_type_(data_type),
      value_(std::move(value), 0, base::Time(), base::Time()) {
  SetNodeId(std::move(id));
  SetBrowseName(std::move(browse_name));
  SetDisplayName(std::move(display_name));
}

Status GenericVariable::SetValue(const DataValue& data_value) {
  return StoreValue(value_, data_value);
}

}  // namespace scada
