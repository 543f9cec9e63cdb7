// `OpcUaServer`: the OPC UA server of the process. It sets the stack up,
// opens one endpoint at the configured URL with policy None, and serves
// discovery and sessions; Read, Browse and TranslateBrowsePathsToNodeIds
// reach the services of its context, and monitored items are made by its
// monitored-item service, except for the Server object's nodes, which it
// answers itself. The endpoint listens on the URL's host when that is an
// IP address other than 0.0.0.0 and ::, on every interface otherwise. Made
// and destroyed on the io thread; requests arrive on the stack thread.

#ifndef SERVER_OPCUA_OPCUA_SERVER_H_
#define SERVER_OPCUA_OPCUA_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/strings/string_piece.h"
#include "base/time/tick_clock.h"
#include "server/opcua/opcua_user_check.h"
#include "server/opcua/stack/opcua_limits.h"

namespace scada {
class AttributeService;
class MonitoredItemService;
class NodeId;
class ViewService;
}  // namespace scada

namespace opcua::server {
struct BrowseBudget;
struct CreateMonitoredItemResult;
namespace detail {
class BrowseScheduler;
class EndpointImpl;
class ServerObject;
class ValueSourceCache;
}
}  // namespace opcua::server
namespace opcua {
template <class T>
class Owned;
}
struct OpcUa_ReadValueId;
struct OpcUa_MonitoringParameters;
struct OpcUa_ReadRequest;
struct OpcUa_ReadResponse;
struct OpcUa_BrowseRequest;
struct OpcUa_BrowseResponse;
struct OpcUa_BrowseNextRequest;
struct OpcUa_BrowseNextResponse;
struct OpcUa_TranslateBrowsePathsToNodeIdsRequest;
struct OpcUa_TranslateBrowsePathsToNodeIdsResponse;

struct OpcUaServerContext {
  scada::AttributeService& attribute_service;
  scada::ViewService& view_service;
  scada::MonitoredItemService& monitored_item_service;
  std::string url;
  uint32_t trace_level = 0;
  // Session time-outs are measured on it.
  const base::TickClock* tick_clock = base::DefaultTickClock();
  // Checks the user name and password (UTF-8) of an ActivateSession as an
  // operator login does; calls `done` once, on any thread. Without it,
  // user-name tokens are refused and only anonymous sessions are made.
  // `address`: the client's, for the login throttle and the log.
  std::function<void(std::string user_name, std::string password,
                     std::string address,
                     std::function<void(opcua::server::UserCheck)> done)>
      authorize_user;
  // Whether clients that give no identity get a session (the parameters
  // file's "opcua.anonymous"). Without, only user names log in.
  bool allow_anonymous = true;
  // Every limit of the endpoint and its stack.
  OpcUaLimits limits;
  // Whether the monitored-item service finds a value to watch for each of
  // `ids`, ids that name no node of the attribute service: an item's name
  // ("TIT.10") or alias given as a string id, a value field of one, a
  // process statistic. Calls `done` once, with one answer per id, on any
  // thread. Without it, such ids are unknown to CreateMonitoredItems.
  std::function<void(std::vector<scada::NodeId> ids,
                     std::function<void(std::vector<bool>)> done)>
      resolve_value_names;
  // Runs a task on the io thread behind what is queued there (any thread).
  // Browse paces its slices by how long such a task waits, so that the io
  // thread's other work keeps its turn. Without it, Browse asks its slices
  // one after the other.
  std::function<void(std::function<void()>)> post_to_io_thread;
};

// "error", "warning", "system", "info", "debug", "content", "all", "none"
// (case matters); any other text gives 0.
uint32_t ParseOpcUaTraceLevel(base::StringPiece text);

class OpcUaServer : private OpcUaServerContext {
 public:
  // Throws opcua::StatusCodeException when the stack refuses a step (a URL
  // it cannot parse or a port it cannot bind).
  explicit OpcUaServer(const OpcUaServerContext& context);
  ~OpcUaServer();

  OpcUaServer(const OpcUaServer&) = delete;
  OpcUaServer& operator=(const OpcUaServer&) = delete;

  // False when it listens on loopback addresses only.
  bool listens_beyond_loopback() const { return listens_beyond_loopback_; }

  // Each address and port the endpoint listens on ("0.0.0.0:4840",
  // "[::]:4840").
  std::vector<std::string> listening_addresses() const;

  // For tests: the bound port and the endpoint.
  uint16_t port_for_testing() const;
  const std::shared_ptr<opcua::server::detail::EndpointImpl>&
  endpoint_for_testing() const {
    return endpoint_;
  }

 private:
  struct StackState;

  // The endpoint's handlers. Read and Browse call the context's services
  // and answer from their callbacks; Read adds the attributes every node of
  // a class has, Browse the type definitions and the attributes its result
  // masks ask for. Browse answers a page of each node's references within
  // the budget and keeps the rest behind the session's continuation points,
  // which BrowseNext continues or releases. Browse and BrowseNext run their
  // steps on `scheduler`'s thread, a bounded slice of the services at a
  // time, the principals taking turns. TranslateBrowsePaths answers Bad
  // at once. They hold only the services, which outlive this object, and
  // share the Server object, so an answer may come after it is gone.
  static void Read(
      scada::AttributeService& attribute_service,
      scada::ViewService& view_service,
      std::shared_ptr<const opcua::server::detail::ServerObject> server_object,
      OpcUa_ReadRequest& request, size_t max_response_size,
      std::function<void(opcua::Owned<OpcUa_ReadResponse>&&)> callback);
  static void Browse(
      scada::AttributeService& attribute_service,
      scada::ViewService& view_service,
      const std::shared_ptr<opcua::server::detail::BrowseScheduler>& scheduler,
      OpcUa_BrowseRequest& request, opcua::server::BrowseBudget budget,
      std::function<void(opcua::Owned<OpcUa_BrowseResponse>&&)> callback);
  static void BrowseNext(
      scada::AttributeService& attribute_service,
      scada::ViewService& view_service,
      const std::shared_ptr<opcua::server::detail::BrowseScheduler>& scheduler,
      OpcUa_BrowseNextRequest& request, opcua::server::BrowseBudget budget,
      std::function<void(opcua::Owned<OpcUa_BrowseNextResponse>&&)> callback);
  static void TranslateBrowsePaths(
      OpcUa_TranslateBrowsePathsToNodeIdsRequest& request,
      std::function<
          void(opcua::Owned<OpcUa_TranslateBrowsePathsToNodeIdsResponse>&&)>
          callback);

  // The handler that makes monitored items: the service's item for the
  // node, wrapped for the subscription; Bad when the service makes none.
  // Plain value items share one service item per node and attribute
  // through `sources`; event and aggregate items get their own. The
  // service's items ask for their node to be checked before the answer
  // (`CheckNodes` reads the node classes from `attribute_service` on the io
  // thread, and asks `resolve_value_names` of a value item's id that names
  // no node): an item of an id that resolves to nothing is not kept, and
  // its result is BadNodeIdUnknown, as a Read of the node answers. A value item
  // whose node goes later delivers BadNodeIdUnknown (`sources` asks
  // `attribute_service` when the service's item gives a plain Bad).
  // Called on the stack thread; it holds only the services, which outlive
  // this object.
  static opcua::server::CreateMonitoredItemResult CreateMonitoredItem(
      scada::MonitoredItemService& monitored_item_service,
      scada::AttributeService& attribute_service,
      const std::shared_ptr<const opcua::server::detail::ServerObject>&
          server_object,
      opcua::server::detail::ValueSourceCache& sources,
      const opcua::Owned<OpcUa_ReadValueId>& value_id,
      const opcua::Owned<OpcUa_MonitoringParameters>& parameters);

  void Release();

  std::unique_ptr<StackState> stack_;
  std::shared_ptr<opcua::server::detail::BrowseScheduler> browse_scheduler_;
  std::shared_ptr<const opcua::server::detail::ServerObject> server_object_;
  std::shared_ptr<opcua::server::detail::EndpointImpl> endpoint_;
  bool listens_beyond_loopback_ = true;
};

#endif  // SERVER_OPCUA_OPCUA_SERVER_H_
