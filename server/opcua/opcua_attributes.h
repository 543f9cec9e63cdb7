// The attributes that the OPC UA endpoint answers itself, beside those the
// server's attribute service reads from the nodes (node class, names, value
// and data type). OPC UA clients read every attribute that a node's class
// must have to decide how to show and use the node; the server's model does
// not hold them, so they are derived here from the node's class and a few
// facts the endpoint gathers through the server's services.
//
// Plain functions without state; any thread.

#ifndef SERVER_OPCUA_OPCUA_ATTRIBUTES_H_
#define SERVER_OPCUA_OPCUA_ATTRIBUTES_H_

#include "core/attribute_id.h"
#include "core/data_value.h"
#include "core/node_class.h"
#include "core/node_id.h"

namespace opcua::server::detail {

// What the endpoint knows of a node when it answers one of its attributes.
struct NodeFacts {
  scada::NodeId node_id;
  scada::NodeClass node_class = scada::NodeClass::Object;
  // Variables and variable types; null when the node names none.
  scada::NodeId data_type;
  // A variable that a historical database records.
  bool historized = false;
  // An object that a client may monitor for events.
  bool event_source = false;
};

// True for the attributes that EndpointAttribute answers.
bool IsEndpointAttribute(scada::AttributeId attribute_id);

// The facts an endpoint attribute of a node of `node_class` needs beyond
// the class.
bool NeedsDataType(scada::AttributeId attribute_id);
bool NeedsHistory(scada::AttributeId attribute_id, scada::NodeClass node_class);
bool NeedsEventSource(scada::AttributeId attribute_id,
                      scada::NodeClass node_class);

// One endpoint attribute of the node: its value with the server time now,
// or the unsupported-attribute code when the node's class lacks it.
scada::DataValue EndpointAttribute(const NodeFacts& node,
                                   scada::AttributeId attribute_id);

}  // namespace opcua::server::detail

#endif  // SERVER_OPCUA_OPCUA_ATTRIBUTES_H_
