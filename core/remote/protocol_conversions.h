// Conversions between the server's value types and the messages of the
// operator protocol (core/remote/scada.proto). `FromProtocol` reads a message
// into a server value; `ToProtocol` fills a message that the caller owns,
// normally a fresh field of a message under construction. They hold no state
// and never fail: an absent field, or a kind without a counterpart on the
// other side, gives the documented default.
//
// Texts: the wire carries UTF-8. Strings and qualified names of a
// `scada::Variant` are ANSI (code page 1251) inside the server, so
// characters that 1251 lacks become '?' on the way in; localized texts,
// display names and event messages are UTF-16 and keep every character.
//
// Plain functions, any thread. The generated message classes are only
// declared here so that including this header stays cheap.

#ifndef CORE_REMOTE_PROTOCOL_CONVERSIONS_H_
#define CORE_REMOTE_PROTOCOL_CONVERSIONS_H_

#include <string>
#include <vector>

#include "core/attribute_id.h"
#include "core/attribute_service.h"
#include "core/data_value.h"
#include "core/event.h"
#include "core/monitored_item_service.h"
#include "core/node_attributes.h"
#include "core/node_class.h"
#include "core/node_id.h"
#include "core/status.h"
#include "core/variant.h"
#include "core/view_service.h"

namespace protocol {
class AggregateFilter;
class Attributes;
class BrowseResult;
class DataValue;
class Event;
class ModelChangeEvent;
class MonitoringParameters;
class NodeId;
class ReadValueId;
class ReferenceDescription;
class Status;
class Variant;
enum AttributeId : int;
enum BrowseDirection : int;
enum NodeClass : int;
}  // namespace protocol

scada::NodeId FromProtocol(const protocol::NodeId& source);
scada::Variant FromProtocol(const protocol::Variant& source);
scada::AggregateFilter FromProtocol(const protocol::AggregateFilter& source);
scada::MonitoringParameters FromProtocol(
    const protocol::MonitoringParameters& source);
scada::NodeAttributes FromProtocol(const protocol::Attributes& source);
scada::ReadValueId FromProtocol(const protocol::ReadValueId& source);
scada::AttributeId FromProtocol(protocol::AttributeId source);
scada::BrowseDirection FromProtocol(protocol::BrowseDirection source);
scada::NodeClass FromProtocol(protocol::NodeClass source);

void ToProtocol(const scada::NodeId& source, protocol::NodeId& target);
void ToProtocol(const scada::Status& source, protocol::Status& target);
void ToProtocol(const scada::Variant& source, protocol::Variant& target);
void ToProtocol(const scada::DataValue& source, protocol::DataValue& target);
// Leaves `monitored_item_id` and `status` to the caller.
void ToProtocol(const scada::Event& source, protocol::Event& target);
void ToProtocol(const scada::BrowseResult& source,
                protocol::BrowseResult& target);
void ToProtocol(const scada::ReferenceDescription& source,
                protocol::ReferenceDescription& target);
void ToProtocol(const scada::ModelChangeEvent& source,
                protocol::ModelChangeEvent& target);
// Continuation points and other opaque bytes.
void ToProtocol(const std::vector<char>& source, std::string& target);

#endif  // CORE_REMOTE_PROTOCOL_CONVERSIONS_H_
