#include "server/opcua/opcua_server.h"

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/strings/string_util.h"
#include "core/address_space/variable_handle.h"
#include "core/attribute_service.h"
#include "core/node_id.h"
#include "server/opcua/opcua_browse_scheduler.h"
#include "server/opcua/opcua_endpoint.h"
#include "server/opcua/opcua_monitored_item.h"
#include "server/opcua/opcua_server_object.h"

namespace {

constexpr char kApplicationUri[] = "KelvarnosteScadaServer";
constexpr char kProductUri[] = "KelvarnosteScada";
constexpr char kProductName[] = "Kelvarnoste SCADA Server";

// The address the endpoint listens on alone: the URL's host when it is an
// IP address literal other than 0.0.0.0 and ::, and 127.0.0.1 for
// "localhost" (the stack binds ::1 as well). Another host name, or a URL the
// stack will refuse, gives none.
std::optional<boost::asio::ip::address> PinnedAddress(const std::string& url) {
  std::string host;
  if (!OpcUa_Endpoint_ParseUrlHost(url.c_str(), &host)) return std::nullopt;
  if (base::EqualsCaseInsensitiveASCII(host, "localhost"))
    return boost::asio::ip::address_v4::loopback();
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  if (error || address.is_unspecified()) return std::nullopt;
  return address;
}

// One URI for each namespace index that the server's node ids use, after
// the standard's namespace 0.
std::vector<std::string> NamespaceUris() {
  std::vector<std::string> uris;
  for (scada::NamespaceIndex i = 1; i < scada::kNamespaceNameCount; ++i)
    uris.push_back(std::string("urn:") + kProductUri + ":" +
                   scada::GetNamespaceName(i));
  return uris;
}

// What a value source keeps of its server item's first plain Bad: the
// service makes the item it stands for on the io thread, and delivers one
// plain Bad when none can be made there (the node went since the item was
// made). A Read of the node's class then tells whether the node is unknown,
// and the value says so as a Read of it does (Bad_WrongNodeId,
// BadNodeIdUnknown to the client); otherwise the Bad stays.
void CheckPlainBad(scada::AttributeService& attribute_service,
                   const scada::NodeId& node_id, const scada::DataValue& value,
                   std::function<void(const scada::DataValue&)> store) {
  attribute_service.Read(
      {scada::ReadValueId{node_id, scada::AttributeId::NODE_CLASS}},
      [value, store = std::move(store)](
          scada::Status&& status, std::vector<scada::DataValue>&& values) {
        const scada::StatusCode unknown = scada::StatusCode::Bad_WrongNodeId;
        const bool missing = status.good() && values.size() == 1 &&
                             values[0].status_code == unknown;
        store(missing ? scada::DataValue(unknown) : value);
      });
}

// The resolver of names that the context may give (see
// `OpcUaServerContext::resolve_value_names`).
using ResolveValueNames =
    std::function<void(std::vector<scada::NodeId> ids,
                       std::function<void(std::vector<bool>)> done)>;

// Whether the nodes of new monitored items exist, as the services say on
// their thread: one Read of the node classes, the same node once. A node the
// services do not know gets BadNodeIdUnknown, as a Read of it answers; a
// nested id ("<node>!<name>") is unknown only when its parent is too,
// since the item service follows names the attribute service may not.
// A value item's id that is still unknown then goes to `resolve_names`: the
// item service resolves an item's name and alias, which name no node, and
// such an id is unknown only when that finds nothing either. Anything else,
// a failed Read or resolution included, keeps the items.
void CheckNodes(scada::AttributeService& attribute_service,
                const ResolveValueNames& resolve_names,
                std::vector<opcua::ReadValueId> nodes,
                std::function<void(std::vector<OpcUa_StatusCode>)> done) {
  std::vector<scada::ReadValueId> reads;
  std::map<scada::NodeId, size_t> index;
  // For each node: its read, and its parent's for a nested id.
  std::vector<std::pair<size_t, std::optional<size_t>>> asked;
  auto read_of = [&](scada::NodeId id) {
    auto [it, added] = index.try_emplace(id, reads.size());
    if (added)
      reads.push_back({std::move(id), scada::AttributeId::NODE_CLASS});
    return it->second;
  };
  // Whether each node is a value item's, which names may give.
  std::vector<bool> values;
  try {
    asked.reserve(nodes.size());
    values.reserve(nodes.size());
    for (const opcua::ReadValueId& node : nodes) {
      const scada::NodeId id = opcua::ConvertNodeId(node->NodeId);
      scada::NodeId parent;
      base::StringPiece nested;
      std::optional<size_t> parent_read;
      if (scada::SplitNestedNodeId(id, parent, nested))
        parent_read = read_of(parent);
      asked.emplace_back(read_of(id), parent_read);
      values.push_back(node->AttributeId !=
                       opcua::server::kEventNotifierAttributeId);
    }
  } catch (...) {
    return done(std::vector<OpcUa_StatusCode>(nodes.size(), OpcUa_Good));
  }
  const size_t count = nodes.size();
  std::vector<scada::NodeId> read_ids;
  read_ids.reserve(reads.size());
  for (const scada::ReadValueId& read : reads) read_ids.push_back(read.node_id);
  auto answer = [done, resolve_names, read_ids = std::move(read_ids),
                 asked = std::move(asked), values = std::move(values),
                 count](scada::Status&& status,
                        std::vector<scada::DataValue>&& read) mutable {
    std::vector<OpcUa_StatusCode> statuses(count, OpcUa_Good);
    auto unknown = [&](size_t k) {
      return k < read.size() &&
             read[k].status_code == scada::StatusCode::Bad_WrongNodeId;
    };
    // The reads that names may resolve, with the items of each.
    std::map<size_t, std::vector<size_t>> names;
    for (size_t i = 0; i < asked.size() && status.good(); ++i) {
      const auto& [k, parent] = asked[i];
      if (!unknown(k) || (parent && !unknown(*parent))) continue;
      statuses[i] = OpcUa_BadNodeIdUnknown;
      if (values[i] && resolve_names) names[k].push_back(i);
    }
    if (names.empty()) return done(std::move(statuses));
    std::vector<scada::NodeId> ids;
    std::vector<std::vector<size_t>> items;
    ids.reserve(names.size());
    items.reserve(names.size());
    for (auto& [k, of] : names) {
      ids.push_back(std::move(read_ids[k]));
      items.push_back(std::move(of));
    }
    try {
      resolve_names(std::move(ids), [done, statuses = std::move(statuses),
                                     items = std::move(items)](
                                        std::vector<bool> resolved) mutable {
        for (size_t n = 0; n < items.size(); ++n) {
          // No answer for it: the resolution failed, the items stay.
          if (n < resolved.size() && !resolved[n]) continue;
          for (size_t i : items[n]) statuses[i] = OpcUa_Good;
        }
        done(std::move(statuses));
      });
    } catch (...) {
      done(std::vector<OpcUa_StatusCode>(count, OpcUa_Good));
    }
  };
  try {
    attribute_service.Read(reads, std::move(answer));
  } catch (...) {
    done(std::vector<OpcUa_StatusCode>(count, OpcUa_Good));
  }
}

}  // namespace

uint32_t ParseOpcUaTraceLevel(base::StringPiece text) {
  static const struct {
    const char* name;
    uint32_t mask;
  } kLevels[] = {
      {"error", 0x20}, {"warning", 0x30}, {"system", 0x38},    {"info", 0x3C},
      {"debug", 0x3E}, {"content", 0x3F}, {"all", 0xFFFFFFFF}, {"none", 0},
  };
  for (const auto& level : kLevels) {
    if (text == level.name) return level.mask;
  }
  return 0;
}

// The stack's set-up, in the order it is made and the reverse order it goes.
struct OpcUaServer::StackState {
  OpcUa_StatusCode platform_status = OpcUa_Bad;
  OpcUa_Handle platform = nullptr;
  OpcUa_StatusCode proxy_stub_status = OpcUa_Bad;
  OpcUa_ByteString certificate{};
  OpcUa_Key private_key{};
  OpcUa_CertificateStoreConfiguration pki_config{};
  OpcUa_Endpoint_SecurityPolicyConfiguration policy{};

  StackState() {
    OpcUa_ByteString_Initialize(&certificate);
    OpcUa_ByteString_Initialize(&private_key.Key);
    OpcUa_String_Initialize(&policy.sSecurityPolicyUri);
  }
  ~StackState() {
    OpcUa_String_Clear(&policy.sSecurityPolicyUri);
    OpcUa_ByteString_Clear(&certificate);
    if (!OpcUa_IsBad(proxy_stub_status)) OpcUa_ProxyStub_Clear();
    proxy_stub_status = 0;
    if (!OpcUa_IsBad(platform_status)) OpcUa_P_Clean(&platform);
    platform_status = 0;
  }
};

OpcUaServer::OpcUaServer(const OpcUaServerContext& context)
    : OpcUaServerContext(context), stack_(std::make_unique<StackState>()) {
  try {
    stack_->platform_status = OpcUa_P_Initialize(&stack_->platform);
    opcua::Check(stack_->platform_status);

    OpcUa_ProxyStubConfiguration config{};
    config.bProxyStub_Trace_Enabled = trace_level != 0;
    config.uProxyStub_Trace_Level = trace_level;
    config.iSerializer_MaxAlloc = -1;
    config.iSerializer_MaxStringLength = opcua::server::kMaxRequestStringLength;
    config.iSerializer_MaxByteStringLength =
        opcua::server::kMaxRequestByteStringLength;
    config.iSerializer_MaxArrayLength = opcua::server::kMaxRequestArrayLength;
    config.iSerializer_MaxMessageSize = -1;
    config.iSerializer_MaxRecursionDepth = -1;
    config.bSecureListener_ThreadPool_Enabled = false;
    config.iSecureListener_ThreadPool_MinThreads = -1;
    config.iSecureListener_ThreadPool_MaxThreads = -1;
    config.iSecureListener_ThreadPool_MaxJobs = -1;
    config.bSecureListener_ThreadPool_BlockOnAdd = true;
    config.uSecureListener_ThreadPool_Timeout = static_cast<OpcUa_UInt32>(-1);
    config.bTcpListener_ClientThreadsEnabled = false;
    config.iTcpListener_DefaultChunkSize = -1;
    config.iTcpConnection_DefaultChunkSize = -1;
    config.iTcpTransport_MaxMessageLength = -1;
    config.iTcpTransport_MaxChunkCount = -1;
    config.bTcpStream_ExpectWriteToBlock = true;
    stack_->proxy_stub_status =
        OpcUa_ProxyStub_Initialize(stack_->platform, &config);
    opcua::Check(stack_->proxy_stub_status);

    stack_->private_key.Type = 0;
    stack_->private_key.fpClearHandle = nullptr;
    stack_->pki_config.PkiType = 1;
    stack_->pki_config.Flags = 0;
    opcua::CopyString(OpcUa_SecurityPolicy_None,
                      stack_->policy.sSecurityPolicyUri);
    stack_->policy.uMessageSecurityModes = OPCUA_SECURITY_MODE_NONE;
    stack_->policy.pbsClientCertificate = nullptr;

    endpoint_ = std::make_shared<opcua::server::detail::EndpointImpl>(
        OpcUa_Endpoint_SerializerType_Binary, tick_clock, limits);
    server_object_ = std::make_shared<opcua::server::detail::ServerObject>(
        opcua::server::detail::ServerDescription{kApplicationUri, kProductUri,
                                                 kProductName, "Kelvarnoste",
                                                 "1.0", "1", NamespaceUris()});

    opcua::server::Handlers handlers;
    handlers.read = [attributes = &attribute_service, views = &view_service,
                     server_object = server_object_](
                        OpcUa_ReadRequest& request, size_t max_response_size,
                        std::function<void(opcua::ReadResponse &&)> callback) {
      Read(*attributes, *views, server_object, request, max_response_size,
           std::move(callback));
    };
    browse_scheduler_ =
        std::make_shared<opcua::server::detail::BrowseScheduler>(
            post_to_io_thread);
    handlers.browse =
        [attributes = &attribute_service, views = &view_service,
         scheduler = browse_scheduler_](
            OpcUa_BrowseRequest& request, opcua::server::BrowseBudget budget,
            std::function<void(opcua::BrowseResponse &&)> callback) {
          Browse(*attributes, *views, scheduler, request, std::move(budget),
                 std::move(callback));
        };
    handlers.browse_next =
        [attributes = &attribute_service, views = &view_service,
         scheduler = browse_scheduler_](
            OpcUa_BrowseNextRequest& request,
            opcua::server::BrowseBudget budget,
            std::function<void(opcua::BrowseNextResponse &&)> callback) {
          BrowseNext(*attributes, *views, scheduler, request, std::move(budget),
                     std::move(callback));
        };
    handlers.translate_browse_paths =
        [](OpcUa_TranslateBrowsePathsToNodeIdsRequest& request,
           std::function<void(opcua::TranslateBrowsePathsToNodeIdsResponse &&)>
               callback) {
          TranslateBrowsePaths(request, std::move(callback));
        };
    handlers.create_monitored_item =
        [items = &monitored_item_service, attributes = &attribute_service,
         server_object = server_object_,
         sources = std::make_shared<opcua::server::detail::ValueSourceCache>(
             tick_clock,
             [attributes = &attribute_service](
                 const scada::NodeId& node_id, const scada::DataValue& value,
                 std::function<void(const scada::DataValue&)> store) {
               CheckPlainBad(*attributes, node_id, value, std::move(store));
             })](const opcua::ReadValueId& value_id,
                          const opcua::MonitoringParameters& parameters) {
          return CreateMonitoredItem(*items, *attributes, server_object,
                                     *sources, value_id, parameters);
        };
    handlers.check_nodes =
        [attributes = &attribute_service, resolve = resolve_value_names](
            std::vector<opcua::ReadValueId> nodes,
            std::function<void(std::vector<OpcUa_StatusCode>)> done) {
          CheckNodes(*attributes, resolve, std::move(nodes), std::move(done));
        };
    handlers.authorize_user = authorize_user;
    endpoint_->SetHandlers(std::move(handlers));
    endpoint_->SetAnonymousAllowed(allow_anonymous);
    endpoint_->SetApplicationDescription(kApplicationUri, kProductUri,
                                         kProductName);

    // A URL that names an address (the README's first start names
    // 127.0.0.1) must not open the endpoint on every other interface.
    const auto pinned = PinnedAddress(url);
    listens_beyond_loopback_ = !pinned || !pinned->is_loopback();
    endpoint_->Open(url.c_str(), /*listen_on_all=*/!pinned, stack_->certificate,
                    stack_->private_key, stack_->pki_config, 1,
                    &stack_->policy);
  } catch (...) {
    Release();
    throw;
  }
}

OpcUaServer::~OpcUaServer() { Release(); }

opcua::server::CreateMonitoredItemResult OpcUaServer::CreateMonitoredItem(
    scada::MonitoredItemService& monitored_item_service,
    scada::AttributeService& attribute_service,
    const std::shared_ptr<const opcua::server::detail::ServerObject>&
        server_object,
    opcua::server::detail::ValueSourceCache& sources,
    const opcua::ReadValueId& value_id,
    const opcua::MonitoringParameters& parameters) {
  if (!opcua::IsWellFormedNodeId(value_id->NodeId))
    return {opcua::kBadNodeIdInvalid, nullptr};
  const scada::ReadValueId id = opcua::Convert(value_id.get());
  const scada::MonitoringParameters params = opcua::Convert(parameters.get());
  // A data item without an aggregate takes a data-change filter, if any.
  const bool changes = id.attribute_id != scada::AttributeId::EVENT_NOTIFIER &&
                       std::holds_alternative<std::monostate>(params);
  opcua::server::DataChangeFilter filter;
  if (changes) {
    const OpcUa_StatusCode status =
        opcua::server::ParseDataChangeFilter(parameters->Filter, filter);
    if (OpcUa_IsBad(status)) return {status, nullptr};
  } else if (id.attribute_id == scada::AttributeId::EVENT_NOTIFIER &&
             parameters->Filter.Encoding ==
                 OpcUa_ExtensionObjectEncoding_EncodeableObject &&
             parameters->Filter.Body.EncodeableObject.Type ==
                 &OpcUa_DataChangeFilter_EncodeableType) {
    return {opcua::server::kBadFilterNotAllowed, nullptr};
  }
  if (opcua::server::detail::ServerObject::Contains(id.node_id)) {
    auto item = opcua::server::detail::CreateServerObjectItem(
        server_object, id.node_id, id.attribute_id);
    if (!item) return {OpcUa_Bad, nullptr};
    return {OpcUa_Good, std::move(item)};
  }
  if (changes) {
    auto shared = sources.CreateItem(
        id.node_id, static_cast<uint32_t>(id.attribute_id),
        [&] { return monitored_item_service.CreateMonitoredItem(id, params); });
    if (!shared) return {OpcUa_Bad, nullptr};
    shared->SetFilter(filter);
    return {OpcUa_Good, std::move(shared), /*check_node=*/true};
  }
  std::shared_ptr<scada::MonitoredItem> item =
      monitored_item_service.CreateMonitoredItem(id, params);
  if (!item) return {OpcUa_Bad, nullptr};
  return {OpcUa_Good,
          std::make_shared<opcua::server::detail::MonitoredItemAdapter>(
              std::move(item), sources.clock()),
          /*check_node=*/true};
}

void OpcUaServer::Release() {
  // Browses under way stop before the endpoint they answer through.
  if (browse_scheduler_) browse_scheduler_->Stop();
  if (endpoint_) {
    endpoint_->Close();
    endpoint_.reset();
  }
  stack_.reset();
}

std::vector<std::string> OpcUaServer::listening_addresses() const {
  return endpoint_ ? OpcUa_Endpoint_GetListenAddresses(endpoint_->handle())
                   : std::vector<std::string>();
}

uint16_t OpcUaServer::port_for_testing() const {
  return endpoint_ ? OpcUa_Endpoint_GetListenPort(endpoint_->handle()) : 0;
}
