// `TransmissionItem`: one retransmitted value of the configuration. Its
// forward `IecTransmitSource` reference names the source node, its forward
// `IecTransmitTargetDevice` reference the device that passes the value on,
// and its `InfoAddress` property the address in the target protocol. The
// target device adds and removes the item itself (on the inverse side of the
// target reference); a change of the source or of the item's properties
// tells the target device, which restarts the item. The item reaches its
// device only through `Target`, so that it needs nothing of `Device`.
//
// Owned by the address space; io thread only.

#ifndef SERVER_DEVICE_TRANSMISSION_ITEM_H_
#define SERVER_DEVICE_TRANSMISSION_ITEM_H_

#include "core/address_space/node.h"
#include "core/address_space/property.h"

class TransmissionItem : public scada::BaseObject {
 public:
  // The device that passes the item on; implemented by `Device`.
  class Target {
   public:
    // The item's source or properties changed.
    virtual void OnTransmissionItemChanged(TransmissionItem& item) = 0;

   protected:
    ~Target() = default;
  };

  explicit TransmissionItem(scada::NodeBuilder& builder);

  int info_address() const { return info_address_.value(); }
  scada::Property<int>& info_address_property() { return info_address_; }
  Target* target_device() const { return target_device_; }
  scada::Node* source() const { return source_; }

  // scada::Node:
  void AddReference(const scada::ReferenceType& type, bool forward,
                    scada::Node& other) override;
  void DeleteReference(const scada::ReferenceType& type, bool forward,
                       scada::Node& other) override;
  void OnModified(scada::AttributeMask changed_attributes,
                  const scada::PropertyIds& changed_properties) override;

 private:
  scada::Property<int> info_address_;
  Target* target_device_ = nullptr;
  scada::Node* source_ = nullptr;
};

#endif  // SERVER_DEVICE_TRANSMISSION_ITEM_H_
