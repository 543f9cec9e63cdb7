// `StaticAddressSpace`: the two server nodes that must exist before the rest
// of the server's model is built: the reference type `Creates` (which types
// of node are created beneath a folder or type) and the device base type
// `DeviceType` with its `Disabled` property and `Online` and `Enabled`
// variables, from which every link and device type derives.
//
// The nodes are members, registered as static nodes. Owned by
// `AddressSpaceImpl2`; io thread.

#ifndef CORE_ADDRESS_SPACE_STATIC_ADDRESS_SPACE_H_
#define CORE_ADDRESS_SPACE_STATIC_ADDRESS_SPACE_H_

#include "core/address_space/generic_property.h"
#include "core/address_space/node.h"

class AddressSpaceImpl;
class StandardAddressSpace;

class StaticAddressSpace {
 public:
  class DeviceType : public scada::ObjectType {
   public:
    // Builds the members and links them to the type, the type to
    // BaseObjectType, through the standard nodes directly.
    DeviceType(StandardAddressSpace& standard_address_space, scada::NodeId id,
               scada::QualifiedName browse_name,
               scada::LocalizedText display_name);
    ~DeviceType() override;

    GenericProperty disabled;
    GenericDataVariable online;
    GenericDataVariable enabled;
  };

  // Builds both nodes, registers them (and the device type's members) as
  // static nodes and makes `Creates` a subtype of NonHierarchicalReference.
  StaticAddressSpace(AddressSpaceImpl& address_space,
                     StandardAddressSpace& standard_address_space);
  StaticAddressSpace(const StaticAddressSpace&) = delete;
  StaticAddressSpace& operator=(const StaticAddressSpace&) = delete;
  ~StaticAddressSpace();

  scada::ReferenceType creates;
  DeviceType device_type;
};

#endif  // CORE_ADDRESS_SPACE_STATIC_ADDRESS_SPACE_H_
