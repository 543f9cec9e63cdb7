/*
 * Keeps two pointers in step with the item's forward references and passes changes on to the
 * target device. Gaining or losing a source, or a modification, calls the target if one is set.
 * Linking or unlinking the target itself calls nothing here, so the two references may be added in
 * either order.
 */
#include "server/device/transmission_item.h"

#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"

TransmissionItem::TransmissionItem(scada::NodeBuilder& builder)
    : info_address_(builder, *this, scada::id::InfoAddress) {}

void TransmissionItem::AddReference(const scada::ReferenceType& type,
                                    bool forward, scada::Node& other) {
  scada::BaseObject::AddReference(type, forward, other);
  if (!forward) return;
  if (scada::IsSubtypeOf(&type, scada::id::IecTransmitSource)) {
    source_ = &other;
    if (target_device_) target_device_->OnTransmissionItemChanged(*this);
  } else if (scada::IsSubtypeOf(&type, scada::id::IecTransmitTargetDevice)) {
    target_device_ = dynamic_cast<Target*>(&other);
  }
}

void TransmissionItem::DeleteReference(const scada::ReferenceType& type,
                                       bool forward, scada::Node& other) {
  scada::BaseObject::DeleteReference(type, forward, other);
  if (!forward) return;
  if (scada::IsSubtypeOf(&type, scada::id::IecTransmitSource)) {
    // Only the current source clears the pointer: after A is replaced by B, deleting the reference
    // to A keeps B and tells nobody.
    if (source_ != &other) return;
    source_ = nullptr;
    if (target_device_) target_device_->OnTransmissionItemChanged(*this);
  } else if (scada::IsSubtypeOf(&type, scada::id::IecTransmitTargetDevice)) {
    if (target_device_ == dynamic_cast<Target*>(&other))
      target_device_ = nullptr;
  }
}

void TransmissionItem::OnModified(scada::AttributeMask changed_attributes,
                                  const scada::PropertyIds& changed_properties) {
  if (target_device_) target_device_->OnTransmissionItemChanged(*this);
}
