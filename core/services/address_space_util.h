// Lookups and checks over the address space that the services, the node
// managers, the data items and the devices share: nested node ids, browse
// filters, property validation against a node's type, the device and
// simulation switches, aliases and value fields, and display formats.
//
// Free functions that keep no state and change nothing but the property
// list that ValidateNodeProperties converts. io thread, like the nodes.

#ifndef CORE_SERVICES_ADDRESS_SPACE_UTIL_H_
#define CORE_SERVICES_ADDRESS_SPACE_UTIL_H_

#include "base/strings/string_piece.h"
#include "core/address_space/address_space.h"
#include "core/address_space/node.h"
#include "core/node_attributes.h"
#include "core/node_id.h"
#include "core/status.h"
#include "core/view_service.h"

namespace scada {

// The node with `node_id`; else, for a nested id ("<parent>!<name>!..."),
// the deepest node reached from the parent through children with those
// browse names, with `rest` set to the names left over (pointing into
// `node_id`'s text, empty when everything resolved). Null when neither the
// node nor the parent of a nested id exists.
Node* FindNestedNode(const AddressSpace& address_space, const NodeId& node_id,
                     base::StringPiece& rest);

// Whether a reference of `reference_type_id` in the given direction belongs
// to the browse: the direction must admit it, and the type must be the
// described one or, when subtypes are included, a subtype of it.
bool WantsReference(const AddressSpace& address_space,
                    const BrowseDescription& description,
                    const NodeId& reference_type_id, bool forward);
// WantsReference for forward Organizes and forward HasTypeDefinition.
bool WantsOrganizes(const AddressSpace& address_space,
                    const BrowseDescription& description);
bool WantsTypeDefinition(const AddressSpace& address_space,
                         const BrowseDescription& description);

// The node of that id when it is an object type (variable type), else null.
ObjectType* GetObjectType(const AddressSpace& address_space,
                          const NodeId& type_id);
VariableType* GetVariableType(const AddressSpace& address_space,
                              const NodeId& type_id);

// Checks each {declaration, value} pair in order, stopping at the first
// failure: the declaration must be a variable aggregated by the node's type
// or a supertype (else Bad_WrongPropertyId); a value that is not EMPTY is
// converted in place to the kind of the declaration's data type, unless that
// is BaseDataType (a value that does not convert: Bad). Good otherwise, and
// for an empty list.
Status ValidateNodeProperties(const Node& node, NodeProperties& properties);

// A device (an instance of DeviceType) whose Disabled property is true;
// with `recursive`, also a device below such a device. A node that is no
// device is never disabled.
bool IsDeviceDisabled(const Node& node, bool recursive);

// A data group or data item whose Simulated property is true; with
// `recursive`, also any node below one.
bool IsSimulated(const Node& node, bool recursive);

// The id that the text names: a node id in the server's text form (whether
// or not the node exists); else, for a text without ".", the first data
// item below the ObjectsFolder (Organizes children, depth first) whose
// Alias equals the text ignoring case. The null id when nothing matches,
// and for an empty text (items without an alias have an empty one).
NodeId ResolveNodeIdByName(const AddressSpace& address_space,
                           base::StringPiece text);

// The part of a variable's value that a text names: "<name>" is the whole
// value, "<name>!Quality", "!SourceTimeStamp" and "!ServerTimeStamp" (case
// ignored) its qualifier and times. <name> is resolved by
// ResolveNodeIdByName.
struct DataValueFieldRef {
  // The field numbers of the data-value field variables.
  enum Field : int {
    kQuality = 0,
    kSourceTimeStamp = 1,
    kServerTimeStamp = 2,
    kValue = 3,
  };

  bool operator==(const DataValueFieldRef&) const = default;

  NodeId node_id;
  int field = kQuality;
};
// {null id, 0} when the name or the field is unknown.
DataValueFieldRef ResolveDataValueField(const AddressSpace& address_space,
                                        base::StringPiece text);

// The target of the node's first forward HasTsFormat reference (or a
// subtype): its display format. Null when it has none.
Node* GetTsFormat(const Node& node);

}  // namespace scada

#endif  // CORE_SERVICES_ADDRESS_SPACE_UTIL_H_
