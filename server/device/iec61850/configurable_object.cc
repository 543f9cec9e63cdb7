/*
 * Ties the address property to its node id while the builder constructs the object.
 */
#include "server/device/iec61850/configurable_object.h"

#include "core/scada_node_ids.h"

namespace iec61850 {

ConfigurableObject::ConfigurableObject(scada::NodeBuilder& builder)
    : address_(builder, *this, scada::id::ConfigurableObject_Address) {}

}  // namespace iec61850
