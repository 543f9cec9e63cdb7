// `Server`: builds every component of the running server, in a fixed order,
// in its constructor and tears them down in the reverse order in its
// destructor. There is no separate start or stop: a `Server` that exists is
// started. Owned by the `ServerProcess`; constructed and destroyed on the io
// thread, the destructor only after the io_context has stopped.
//
// The server node manager builds the type model, creates the configured nodes
// and starts them in the root's start-up, and shuts them down in the root's
// shutdown.

#ifndef SERVER_SERVER_H_
#define SERVER_SERVER_H_

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/authorization.h"
#include "server/logging/log.h"

namespace base {
class DictionaryValue;
class FilePath;
}  // namespace base
namespace net {
class TransportFactoryImpl;
}
class AddressSpaceImpl2;
class AggregateMonitoredItemService;
class Audit;
class LoginThrottle;
class OpcUaServer;
class PasswordStorage;
class RemoteSessionManager;
class RootNodeManager;
class ServerEventManager;
class ServerNodeManager;

class Server {
 public:
  // How often the `Audit` writes the statistics of the clients' reads and
  // browses.
  static constexpr std::chrono::seconds kDefaultAuditPeriod{60};

  // Throws `std::runtime_error` (or another exception of a component) when
  // any step fails; what was built is then destroyed in reverse order.
  // Tests shorten `audit_period` to see the records without waiting a
  // minute.
  Server(boost::asio::io_context& io_context,
         const base::DictionaryValue& parameters,
         std::chrono::nanoseconds audit_period = kDefaultAuditPeriod);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  AddressSpaceImpl2& address_space() { return *address_space_; }
  RootNodeManager& root_node_manager() { return *root_node_manager_; }
  ServerEventManager& event_manager() { return *event_manager_; }
  PasswordStorage& password_storage() { return *password_storage_; }

  // The login check: the user is the child of the Users folder whose
  // display name equals `user_name` exactly, and its stored password (if
  // any) must match. Fails with Bad_WrongLoginCredentials, a null id and no
  // rights. io thread; `callback` runs before the call returns.
  void AuthorizeUser(const scada::LocalizedText& user_name,
                     const scada::LocalizedText& password,
                     const AuthorizationCallback& callback);

 private:
  // The root's shutdown, once, and only after its start-up has returned.
  void ShutdownRoot();

  void StartOpcUaServer(const base::DictionaryValue& parameters);
  void StartSessionManager(const base::DictionaryValue& parameters);
  // The Warning that the configuration folder holds only the other
  // driver's file, which the chosen driver does not read.
  // After the listeners opened: when the WebSocket port could not be bound,
  // which listeners serve.
  void WarnOfServingWithoutWebSocket();
  void WarnOfConfigurationInOtherDriver(const std::string& driver,
                                        const base::FilePath& directory);
  // The Warning that names every user without a password, for listeners
  // that other machines reach: the session listeners on `host` and the OPC
  // UA endpoint at `opcua_url` (each empty when on loopback only).
  // Passwords stored for user keys that no user has: a mistyped key in a
  // hand-written password.dat, or a deleted user's; and the users that
  // lost a built-in user's password when an old password.dat was read.
  void WarnOfPasswordsWithoutUser();
  void WarnOfUsersWithoutPassword(const std::string& host,
                                  const std::string& opcua_url);
  // Raises the soft limit of open descriptors to the hard one, logged.
  void RaiseOpenFileLimit();

  boost::asio::io_context& io_context_;
  BoostLogger logger_;

  std::unique_ptr<net::TransportFactoryImpl> transport_factory_;
  std::shared_ptr<AddressSpaceImpl2> address_space_;
  // Shared with the server node manager, for ChangePassword.
  std::shared_ptr<PasswordStorage> password_storage_;
  // Slows password guessing at both doors and in ChangePassword; goes
  // after them and after the node managers.
  std::shared_ptr<LoginThrottle> login_throttle_;
  // Started by the server node manager's start-up; outlives the node
  // managers, which hold it by reference.
  std::unique_ptr<ServerEventManager> event_manager_;
  // Its context holds the only lasting reference to the configuration
  // database.
  std::unique_ptr<ServerNodeManager> server_node_manager_;
  std::shared_ptr<RootNodeManager> root_node_manager_;
  // Makes the root's items with an aggregate filter over the root's own
  // monitored-item and history services; declared after the root so that
  // it goes first.
  std::unique_ptr<AggregateMonitoredItemService>
      aggregate_monitored_item_service_;
  // Times the clients' reads and browses of the root node manager.
  std::shared_ptr<Audit> audit_;
  // Empty unless "opcua.enabled".
  std::unique_ptr<OpcUaServer> opcua_server_;
  std::unique_ptr<RemoteSessionManager> session_manager_;

  // Set once the root's start-up has returned: from then on every way out,
  // a failure later in the constructor included, shuts the nodes down first
  // so that their last values are written.
  bool root_started_ = false;
};

#endif  // SERVER_SERVER_H_
