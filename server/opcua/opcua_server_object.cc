/*
 * Keeps the standard Server node and everything below it as rows of one constant table, and
 * answers attribute reads, browses and monitored items from those rows. A node belongs to the
 * object exactly when FindNode finds its row. Read takes descriptive attributes from the row and
 * passes the VALUE attribute to ReadValue, which builds it from the description given at
 * construction, the start time, the clock or the row's limit. References derives both directions
 * of the tree from each row's parent. A monitored item gets its values through the same Read, so a
 * data change and a read give the same answer.
 */
#include "server/opcua/opcua_server_object.h"

#include <mutex>
#include <utility>

#include "core/standard_node_ids.h"
#include "server/opcua/opcua_operation_limits.h"
#include "server/opcua/opcua_subscription.h"

namespace opcua::server::detail {

namespace {

using scada::AttributeId;
using scada::NodeClass;

// The standard's numbers of the nodes and types the Server object uses.
enum : scada::NumericId {
  kHasChild = 34,
  kBaseDataVariableType = 63,
  kByte = 3,
  kUtcTime = 294,
  kBuildInfoDataType = 338,
  kServerStateDataType = 852,
  kServerStatusDataType = 862,
  kServerType = 2004,
  kServerStatusType = 2138,
  kBuildInfoType = 3051,
  kServer = 2253,
  kServerArray = 2254,
  kNamespaceArray = 2255,
  kServerStatus = 2256,
  kStartTime = 2257,
  kCurrentTime = 2258,
  kState = 2259,
  kBuildInfo = 2260,
  kServiceLevel = 2267,
  kUInt16 = 5,
  kUInt32 = 7,
  kPropertyType = 68,
  kServerCapabilitiesType = 2013,
  kOperationLimitsType = 11564,
  kServerCapabilities = 2268,
  kServerProfileArray = 2269,
  kLocaleIdArray = 2271,
  kMinSupportedSampleRate = 2272,
  kModellingRulesFolder = 2996,
  kAggregateFunctionsFolder = 2997,
  kSoftwareCertificates = 3704,
  kMaxQueryContinuationPointsNode = 2736,
  kMaxHistoryContinuationPointsNode = 2737,
  kString = 12,
  kDuration = 290,
  kLocaleId = 295,
  kSignedSoftwareCertificate = 344,
  kFolderType = 61,
  kMaxBrowseContinuationPointsNode = 2735,
  kOperationLimits = 11704,
  kMaxNodesPerReadNode = 11705,
  kMaxNodesPerBrowseNode = 11710,
  kMaxNodesPerTranslateBrowsePathsNode = 11712,
  kMaxMonitoredItemsPerCallNode = 11714,
};

// BadAttributeIdInvalid: Read's answer for an attribute that the node's class lacks, such as
// DATA_TYPE of an object.
constexpr OpcUa_StatusCode kNoSuchAttribute = 0x80350000;
// Running in the standard's ServerState enumeration, and the one state reported, by State and
// inside ServerStatus alike.
constexpr OpcUa_Int32 kServerStateRunning = 0;
// The highest level: this server has no redundant partner to prefer.
constexpr uint8_t kServiceLevelHighest = 255;
// Only CurrentTime (and ServerStatus, which holds it) changes; a client
// that samples faster learns nothing new.
constexpr uint32_t kClockPeriodMs = 1000;
// The CurrentRead bit of the access level, with CurrentWrite left unset: clients may read the
// values but not write them.
constexpr uint8_t kReadableNow = 1;

// One row of the table. Rows are filled by position, so a field inserted in the middle would shift
// the values of the rows after it; add new fields at the end, with a default.
struct Node {
  scada::NumericId id;
  NodeClass node_class;
  const char* name;
  scada::NumericId type_definition;
  // Variables only.
  scada::NumericId data_type = 0;
  // Gives ValueRank (1 for an array, -1 for a scalar) and whether ArrayDimensions exists.
  // ReadValue shapes the value by its own case, so the two must agree.
  bool array = false;
  // The value moves with time: items on it are sampled again after their first value.
  bool clock = false;
  // The hierarchical reference from its parent, and the parent.
  scada::NumericId parent_reference = 0;
  // Must be the id of another row, except for Server, whose parent has none.
  scada::NumericId parent = 0;
  // A limit's value, for the variables that publish one.
  uint32_t limit = 0;
};

// Server must stay the first row, because References uses kNodes[0] for the Objects folder. The
// bare numbers are the standard's: 35 Organizes, 46 HasProperty, 47 HasComponent, 68 the property
// type, 12 String and 85 the Objects folder. Order among siblings is the order a browse lists them
// in.
const Node kNodes[] = {
    {kServer, NodeClass::Object, "Server", kServerType, 0, false, false, 35,
     85},
    {kServerArray, NodeClass::Variable, "ServerArray", 68, 12, true, false, 46,
     kServer},
    {kNamespaceArray, NodeClass::Variable, "NamespaceArray", 68, 12, true,
     false, 46, kServer},
    {kServerStatus, NodeClass::Variable, "ServerStatus", kServerStatusType,
     kServerStatusDataType, false, true, 47, kServer},
    {kStartTime, NodeClass::Variable, "StartTime", kBaseDataVariableType,
     kUtcTime, false, false, 47, kServerStatus},
    {kCurrentTime, NodeClass::Variable, "CurrentTime", kBaseDataVariableType,
     kUtcTime, false, true, 47, kServerStatus},
    {kState, NodeClass::Variable, "State", kBaseDataVariableType,
     kServerStateDataType, false, false, 47, kServerStatus},
    {kBuildInfo, NodeClass::Variable, "BuildInfo", kBuildInfoType,
     kBuildInfoDataType, false, false, 47, kServerStatus},
    {kServiceLevel, NodeClass::Variable, "ServiceLevel", 68, kByte, false,
     false, 46, kServer},
    // What one request may carry: standard clients read these and split
    // their requests to fit.
    {kServerCapabilities, NodeClass::Object, "ServerCapabilities",
     kServerCapabilitiesType, 0, false, false, 47, kServer},
    // What the server supports as a whole: no profile or locale is claimed,
    // no query or history continuation points are held, and nothing is
    // sampled faster than the sampling floor.
    {kServerProfileArray, NodeClass::Variable, "ServerProfileArray",
     kPropertyType, kString, true, false, 46, kServerCapabilities},
    {kLocaleIdArray, NodeClass::Variable, "LocaleIdArray", kPropertyType,
     kLocaleId, true, false, 46, kServerCapabilities},
    {kMinSupportedSampleRate, NodeClass::Variable, "MinSupportedSampleRate",
     kPropertyType, kDuration, false, false, 46, kServerCapabilities},
    {kMaxBrowseContinuationPointsNode, NodeClass::Variable,
     "MaxBrowseContinuationPoints", kPropertyType, kUInt16, false, false, 46,
     kServerCapabilities, opcua::server::kMaxBrowseContinuationPoints},
    {kMaxQueryContinuationPointsNode, NodeClass::Variable,
     "MaxQueryContinuationPoints", kPropertyType, kUInt16, false, false, 46,
     kServerCapabilities},
    {kMaxHistoryContinuationPointsNode, NodeClass::Variable,
     "MaxHistoryContinuationPoints", kPropertyType, kUInt16, false, false, 46,
     kServerCapabilities},
    {kSoftwareCertificates, NodeClass::Variable, "SoftwareCertificates",
     kPropertyType, kSignedSoftwareCertificate, true, false, 46,
     kServerCapabilities},
    {kModellingRulesFolder, NodeClass::Object, "ModellingRules", kFolderType, 0,
     false, false, 47, kServerCapabilities},
    {kAggregateFunctionsFolder, NodeClass::Object, "AggregateFunctions",
     kFolderType, 0, false, false, 47, kServerCapabilities},
    {kOperationLimits, NodeClass::Object, "OperationLimits",
     kOperationLimitsType, 0, false, false, 47, kServerCapabilities},
    {kMaxNodesPerReadNode, NodeClass::Variable, "MaxNodesPerRead",
     kPropertyType, kUInt32, false, false, 46, kOperationLimits,
     opcua::server::kMaxNodesPerRead},
    {kMaxNodesPerBrowseNode, NodeClass::Variable, "MaxNodesPerBrowse",
     kPropertyType, kUInt32, false, false, 46, kOperationLimits,
     opcua::server::kMaxNodesPerBrowse},
    {kMaxNodesPerTranslateBrowsePathsNode, NodeClass::Variable,
     "MaxNodesPerTranslateBrowsePathsToNodeIds", kPropertyType, kUInt32, false,
     false, 46, kOperationLimits,
     opcua::server::kMaxNodesPerTranslateBrowsePaths},
    {kMaxMonitoredItemsPerCallNode, NodeClass::Variable,
     "MaxMonitoredItemsPerCall", kPropertyType, kUInt32, false, false, 46,
     kOperationLimits, opcua::server::kMaxMonitoredItemsPerCall},
};

// The pointer goes into the static table, so it stays valid for the whole run. The result is null
// for a node without a row.
const Node* FindNode(const scada::NodeId& id) {
  // Checked before the numeric id is taken: ns=2;i=2253 has the Server's number but is another
  // node.
  if (id.namespace_index() != 0 || !id.is_numeric()) return nullptr;
  for (const Node& node : kNodes) {
    if (node.id == id.GetNumericId()) return &node;
  }
  return nullptr;
}

scada::NodeId Standard(scada::NumericId id) { return scada::NodeId(id, 0); }

// The supertype of each reference type the Server object's references use,
// up to References.
scada::NumericId SupertypeOf(scada::NumericId type) {
  // Each call climbs one step: HasProperty goes 46, 44, 34, 33, 31 and then 0, which ends the loop
  // in ReferenceMatches. A reference type newly used in the table needs its chain here, or a
  // browse for one of its supertypes misses it.
  switch (type) {
    case 35:  // Organizes
      return 33;
    case 46:  // HasProperty
    case 47:  // HasComponent
      return 44;
    case 44:  // Aggregates
      return kHasChild;
    case kHasChild:
      return 33;
    case 40:  // HasTypeDefinition
      return 32;
    case 32:  // NonHierarchicalReferences
    case 33:  // HierarchicalReferences
      return 31;
    default:
      return 0;
  }
}

// Makes `value` an extension object holding a new body of `type` and returns that body to be
// filled in place. T must be the structure that `type` describes, since the cast does not check
// it.
template <class T>
T& CreateBody(const OpcUa_EncodeableType& type, OpcUa_Variant& value) {
  auto* extension = static_cast<OpcUa_ExtensionObject*>(
      OpcUa_Memory_Alloc(sizeof(OpcUa_ExtensionObject)));
  if (!extension) throw StatusCodeException(OpcUa_BadOutOfMemory);
  OpcUa_ExtensionObject_Initialize(extension);
  // Attached before the body is created, so that if Check throws, the extension already belongs to
  // the variant and is freed when that is cleared.
  value.Datatype = OpcUaType_ExtensionObject;
  value.Value.ExtensionObject = extension;
  void* body = nullptr;
  Check(OpcUa_EncodeableObject_CreateExtension(&type, extension, &body));
  return *static_cast<T*>(body);
}

// A monitored item of one attribute of the Server object: the value at
// once, and for the clock's variables a fresh one at each sample, which the
// subscription takes at most once a clock period.
class ServerObjectItem final : public MonitoredItem {
 public:
  ServerObjectItem(std::shared_ptr<const ServerObject> object,
                   scada::NodeId node_id, AttributeId attribute_id, bool clock)
      : object_(std::move(object)),
        node_id_(std::move(node_id)),
        attribute_id_(attribute_id),
        clock_(clock) {}

  // Delivers the first value on the calling thread, before it returns.
  void SubscribeDataChange(DataChangeHandler handler) override {
    {
      // The inner block frees the lock before Deliver, which takes the same non-recursive mutex
      // and would otherwise deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      handler_ = std::move(handler);
    }
    Deliver();
  }
  // The Server object is no event notifier: no events come.
  void SubscribeEvents(EventHandler) override {}
  bool sampled() const override { return clock_; }
  // A due time already set stays as it is; the new interval counts from the next sample on.
  void SetSampling(uint32_t interval_ms, uint32_t) override {
    interval_ms_ = interval_ms;
  }
  // A fresh value once an interval, on a schedule that keeps its phase.
  bool Sample(int64_t now_ms, uint64_t&) override {
    // Half a tick early counts as due; otherwise a call just short of the due time would put the
    // sample off by a whole tick.
    if (!clock_ ||
        (next_due_ms_ && now_ms + kSamplingTickMs / 2 < next_due_ms_))
      return false;
    // Counts from the due time, not from now, so early or late calls do not add up. With an
    // interval of 1000, a first sample at 5000 sets 6000, and one taken at 6040 sets 7000. If the
    // next call comes only at 9500, 8000 is already past, so the due time becomes 10500.
    next_due_ms_ = (next_due_ms_ ? next_due_ms_ : now_ms) + interval_ms_;
    // Far behind: start again from now rather than catch up.
    if (next_due_ms_ <= now_ms) next_due_ms_ = now_ms + interval_ms_;
    Deliver();
    return true;
  }
  double minimum_sampling_interval() const override {
    return clock_ ? double{kClockPeriodMs} : 0.0;
  }

 private:
  void Deliver() {
    {
      // The handler is set once, before the first sample; the lock orders
      // the two where they run on different threads.
      std::lock_guard<std::mutex> lock(mutex_);
      // Sampled before anyone subscribed: nothing is sent, though the schedule has moved on.
      if (!handler_) return;
    }
    DataValue value;
    // Read reports an unknown attribute in the value's status, so the subscriber gets that status
    // as its first value.
    object_->Read(node_id_, attribute_id_, value.get());
    // Called without the lock, so a handler that comes back into this item does not block on its
    // mutex.
    handler_(std::move(value));
  }

  // Shared, so that the object outlives each item that reads from it.
  const std::shared_ptr<const ServerObject> object_;
  const scada::NodeId node_id_;
  const AttributeId attribute_id_;
  const bool clock_;
  uint32_t interval_ms_ = 0;
  // 0 until the first sample is taken, which is therefore due at once.
  int64_t next_due_ms_ = 0;
  std::mutex mutex_;
  DataChangeHandler handler_;
};

}  // namespace

// The start time that clients see is the moment this object is made.
ServerObject::ServerObject(ServerDescription description)
    : description_(std::move(description)),
      start_time_(OpcUa_DateTime_UtcNow()) {}

bool ServerObject::Contains(const scada::NodeId& node_id) {
  return FindNode(node_id) != nullptr;
}

std::vector<ServerObjectReference> ServerObject::References(
    const scada::NodeId& node_id) {
  std::vector<ServerObjectReference> references;
  // Takes the target's class, name and type definition from its row, so that a browse needs no
  // further lookup for them.
  auto add = [&](scada::NumericId type, bool forward, const Node& target) {
    references.push_back({Standard(type), forward, Standard(target.id),
                          target.node_class,
                          scada::QualifiedName(target.name, 0),
                          Standard(target.type_definition)});
  };
  // Tested ahead of FindNode, because the folder has no row and would come out empty.
  if (node_id == scada::id::ObjectsFolder) {
    add(kNodes[0].parent_reference, true, kNodes[0]);
    return references;
  }
  const Node* node = FindNode(node_id);
  if (!node) return references;
  // The Server's parent has no row, so the branch below would dereference null for it.
  if (node->id == kServer) {
    // The Objects folder is none of ours: its own attributes come from the
    // server's services.
    references.push_back({Standard(node->parent_reference), false,
                          scada::id::ObjectsFolder, NodeClass::Object,
                          scada::QualifiedName("Objects", 0),
                          scada::id::FolderType});
  } else {
    // Relies on the parent of each row but the Server's having a row itself.
    add(node->parent_reference, false, *FindNode(Standard(node->parent)));
  }
  // The type definitions are the standard's; this server does not serve
  // the type nodes themselves.
  references.push_back(
      {scada::id::HasTypeDefinition, true, Standard(node->type_definition),
       node->node_class == NodeClass::Object ? NodeClass::ObjectType
                                             : NodeClass::VariableType,
       scada::QualifiedName(), scada::NodeId()});
  // Children are the rows that name this node as parent: ServerStatus yields StartTime,
  // CurrentTime, State and BuildInfo.
  for (const Node& child : kNodes) {
    if (child.parent == node->id && child.id != kServer)
      add(child.parent_reference, true, child);
  }
  return references;
}

bool ServerObject::ReferenceMatches(const scada::NodeId& type,
                                    const scada::NodeId& asked,
                                    bool include_subtypes) {
  if (asked.IsNull() || asked == scada::id::References) return true;
  if (!include_subtypes) return type == asked;
  // The supertypes known here are numeric ids of namespace 0, so nothing else can match.
  if (asked.namespace_index() != 0 || !asked.is_numeric()) return false;
  // HasComponent matches a browse for HierarchicalReferences by climbing 47, 44, 34, 33. Asked for
  // Organizes (35), it climbs on to 31 and 0 and fails.
  for (scada::NumericId t = type.GetNumericId(); t != 0; t = SupertypeOf(t)) {
    if (t == asked.GetNumericId()) return true;
  }
  return false;
}

// Cases that apply set `value`; those that do not leave it null, and the check after the switch
// turns null into the missing attribute's status. A case that fills `result` itself must return
// before that check.
void ServerObject::Read(const scada::NodeId& node_id, AttributeId attribute_id,
                        OpcUa_DataValue& result) const {
  // Frees what an earlier use left behind and resets the status to good, which the successful
  // paths rely on.
  OpcUa_DataValue_Clear(&result);
  const Node* node = FindNode(node_id);
  if (!node) {
    result.StatusCode = OpcUa_BadNodeIdUnknown;
    return;
  }
  const bool variable = node->node_class == NodeClass::Variable;
  scada::Variant value;
  switch (attribute_id) {
    case AttributeId::NODE_ID:
      value = node_id;
      break;
    case AttributeId::NODE_CLASS:
      // The cast picks the Variant's Int32 alternative, which is how OPC UA carries enumerations.
      value = static_cast<int32_t>(node->node_class);
      break;
    case AttributeId::BROWSE_NAME:
      value = scada::QualifiedName(node->name, 0);
      break;
    case AttributeId::DISPLAY_NAME: {
      const std::string name = node->name;
      value = scada::LocalizedText(name.begin(), name.end());
      break;
    }
    case AttributeId::WriteMask:
    case AttributeId::UserWriteMask:
      // No attribute is writable. The cast matters: a plain 0 would be an Int32, while the masks
      // are UInt32.
      value = static_cast<uint32_t>(0);
      break;
    case AttributeId::EVENT_NOTIFIER:
      if (variable) break;
      value = static_cast<uint8_t>(0);
      break;
    case AttributeId::VALUE:
      if (!variable) break;
      // Writes straight into `result`, since structures and arrays are built with the stack's own
      // types.
      ReadValue(node_id, result.Value);
      result.SourceTimestamp = result.ServerTimestamp = OpcUa_DateTime_UtcNow();
      return;
    case AttributeId::DATA_TYPE:
      if (variable) value = Standard(node->data_type);
      break;
    case AttributeId::ValueRank:
      if (variable) value = static_cast<int32_t>(node->array ? 1 : -1);
      break;
    case AttributeId::ArrayDimensions:
      if (variable && node->array) {
        // One dimension of any length.
        Vector<OpcUa_UInt32> dimensions(1);
        // Filled directly too, and the array's memory passes to the variant through release.
        result.Value.Datatype = OpcUaType_UInt32;
        result.Value.ArrayType = OpcUa_VariantArrayType_Array;
        dimensions.release(&result.Value.Value.Array.Length,
                           &result.Value.Value.Array.Value.UInt32Array);
        result.ServerTimestamp = OpcUa_DateTime_UtcNow();
        return;
      }
      break;
    case AttributeId::AccessLevel:
    case AttributeId::UserAccessLevel:
      if (variable) value = kReadableNow;
      break;
    case AttributeId::MinimumSamplingInterval:
      // 1000 ms for the clock's variables, the endpoint's sampling floor for the others.
      if (variable)
        value = node->clock ? double{kClockPeriodMs} : kMinSamplingIntervalMs;
      break;
    case AttributeId::Historizing:
      if (variable) value = false;
      break;
    default:
      break;
  }
  if (value.is_null()) {
    result.StatusCode = kNoSuchAttribute;
    return;
  }
  Convert(value, result.Value);
  result.ServerTimestamp = OpcUa_DateTime_UtcNow();
}

// `node_id` must be a variable of the table, which Read has checked; the cases look at the numeric
// id alone, and some use FindNode's result without a null test.
void ServerObject::ReadValue(const scada::NodeId& node_id,
                             OpcUa_Variant& value) const {
  const OpcUa_DateTime now = OpcUa_DateTime_UtcNow();
  auto fill_build_info = [&](OpcUa_BuildInfo& info) {
    CopyString(description_.product_uri.c_str(), info.ProductUri);
    CopyString(description_.manufacturer_name.c_str(), info.ManufacturerName);
    CopyString(description_.product_name.c_str(), info.ProductName);
    CopyString(description_.software_version.c_str(), info.SoftwareVersion);
    CopyString(description_.build_number.c_str(), info.BuildNumber);
    // Not recorded: the null time.
    info.BuildDate = 0;
  };
  // Copies the strings and hands the array to `value`. An empty list still gives a String array,
  // of length 0, rather than a value without a type.
  auto set_strings = [&](const std::vector<std::string>& strings) {
    Vector<OpcUa_String> out(static_cast<OpcUa_Int32>(strings.size()));
    for (size_t i = 0; i < strings.size(); ++i)
      CopyString(strings[i].c_str(), out[static_cast<OpcUa_Int32>(i)]);
    value.Datatype = OpcUaType_String;
    value.ArrayType = OpcUa_VariantArrayType_Array;
    out.release(&value.Value.Array.Length,
                &value.Value.Array.Value.StringArray);
  };
  switch (node_id.GetNumericId()) {
    case kServerArray:
      set_strings({description_.application_uri});
      break;
    case kNamespaceArray: {
      // A URI's position is its namespace index, so the standard's comes first and the
      // description's first URI lands at index 1.
      std::vector<std::string> uris = {"http://opcfoundation.org/UA/"};
      uris.insert(uris.end(), description_.namespace_uris.begin(),
                  description_.namespace_uris.end());
      set_strings(uris);
      break;
    }
    case kServerStatus: {
      // The reference points into `value`, so filling it completes the answer.
      auto& status = CreateBody<OpcUa_ServerStatusDataType>(
          OpcUa_ServerStatusDataType_EncodeableType, value);
      status.StartTime = start_time_;
      status.CurrentTime = now;
      status.State = kServerStateRunning;
      fill_build_info(status.BuildInfo);
      break;
    }
    case kStartTime:
      value.Datatype = OpcUaType_DateTime;
      value.Value.DateTime = start_time_;
      break;
    case kCurrentTime:
      value.Datatype = OpcUaType_DateTime;
      value.Value.DateTime = now;
      break;
    case kState:
      value.Datatype = OpcUaType_Int32;
      value.Value.Int32 = kServerStateRunning;
      break;
    case kBuildInfo:
      fill_build_info(
          CreateBody<OpcUa_BuildInfo>(OpcUa_BuildInfo_EncodeableType, value));
      break;
    case kServiceLevel:
      value.Datatype = OpcUaType_Byte;
      value.Value.Byte = kServiceLevelHighest;
      break;
    case kServerProfileArray:
    case kLocaleIdArray:
      set_strings({});
      break;
    case kSoftwareCertificates:
      value.Datatype = OpcUaType_ExtensionObject;
      value.ArrayType = OpcUa_VariantArrayType_Array;
      // Typed by hand, as there are no elements to allocate.
      value.Value.Array.Length = 0;
      break;
    case kMinSupportedSampleRate:
      value.Datatype = OpcUaType_Double;
      value.Value.Double = kMinSamplingIntervalMs;
      break;
    case kMaxBrowseContinuationPointsNode:
    case kMaxQueryContinuationPointsNode:
    case kMaxHistoryContinuationPointsNode:
      // These rows declare UInt16, so a limit must not pass 65535. The query and history rows
      // leave theirs at 0, which has to be sent as a value; the default branch below would skip
      // it.
      value.Datatype = OpcUaType_UInt16;
      value.Value.UInt16 = static_cast<OpcUa_UInt16>(FindNode(node_id)->limit);
      break;
    default:
      // The operation limits end here: a new UInt32 limit needs only its row, with a value other
      // than 0, while any other new variable needs its own case.
      if (const Node* node = FindNode(node_id); node && node->limit) {
        value.Datatype = OpcUaType_UInt32;
        value.Value.UInt32 = node->limit;
      }
      break;
  }
}

std::shared_ptr<MonitoredItem> CreateServerObjectItem(
    std::shared_ptr<const ServerObject> object, const scada::NodeId& node_id,
    AttributeId attribute_id) {
  const Node* node = FindNode(node_id);
  if (!node || attribute_id == AttributeId::EVENT_NOTIFIER) return nullptr;
  // Only the value of a clock variable is sampled: an item on CurrentTime's display name reports
  // once.
  const bool clock = attribute_id == AttributeId::VALUE && node->clock;
  return std::make_shared<ServerObjectItem>(std::move(object), node_id,
                                            attribute_id, clock);
}

}  // namespace opcua::server::detail
