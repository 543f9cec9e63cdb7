/*
 * Builds the reference type Creates and the device base type with its three member variables, and
 * links them to the standard nodes. The standard address space has to be constructed first,
 * because both constructors take nodes from it as link types and link ends.
 */
#include "core/address_space/static_address_space.h"

#include <utility>

#include "core/address_space/address_space_impl.h"
#include "core/address_space/standard_address_space.h"
#include "core/scada_node_ids.h"

StaticAddressSpace::DeviceType::DeviceType(
    StandardAddressSpace& standard_address_space, scada::NodeId id,
    scada::QualifiedName browse_name, scada::LocalizedText display_name)
    : scada::ObjectType(std::move(id), std::move(browse_name),
                        std::move(display_name)),
      disabled(standard_address_space, scada::id::Disabled,
               scada::QualifiedName("Disabled"), u"Отключено",
               standard_address_space.bool_type, true),
      online(standard_address_space, scada::id::Online,
             scada::QualifiedName("Online"), u"Связь",
             standard_address_space.base_variable_type,
             standard_address_space.bool_type, false),
      enabled(standard_address_space, scada::id::Enabled,
              scada::QualifiedName("Enabled"), u"Включено",
              standard_address_space.base_variable_type,
              standard_address_space.bool_type, false) {
  // The device type is the target here, which makes BaseObjectType its supertype.
  scada::AddReference(standard_address_space.has_subtype,
                      standard_address_space.base_object_type, *this);
  // The unit test expects these forward references in this order, the property first.
  scada::AddReference(standard_address_space.has_property, *this, disabled);
  scada::AddReference(standard_address_space.has_component, *this, online);
  scada::AddReference(standard_address_space.has_component, *this, enabled);
}

// The members are unlinked before the type that refers to them, and all of them before any is
// destroyed.
StaticAddressSpace::DeviceType::~DeviceType() {
  // Normally already unlinked by the owner; see ~StandardAddressSpace.
  scada::DeleteAllReferences(enabled);
  scada::DeleteAllReferences(online);
  scada::DeleteAllReferences(disabled);
  scada::DeleteAllReferences(*this);
}

StaticAddressSpace::StaticAddressSpace(
    AddressSpaceImpl& address_space,
    StandardAddressSpace& standard_address_space)
    : creates(scada::id::Creates, scada::QualifiedName("Creates"), {}),
      device_type(standard_address_space, scada::id::DeviceType,
                  scada::QualifiedName("DeviceType"), u"Устройство") {
  address_space.AddStaticNode(creates);
  address_space.AddStaticNode(device_type);
  // Registering device_type does not cover its members, so they are added one by one to be found
  // by their own ids.
  address_space.AddStaticNode(device_type.disabled);
  address_space.AddStaticNode(device_type.enabled);
  address_space.AddStaticNode(device_type.online);
  scada::AddReference(standard_address_space.has_subtype,
                      standard_address_space.non_hierarchical_reference,
                      creates);
}

StaticAddressSpace::~StaticAddressSpace() {
  // device_type is left out because its own destructor, which runs after this body, unlinks it.
  scada::DeleteAllReferences(creates);
}
