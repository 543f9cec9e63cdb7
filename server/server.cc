#include "server/server.h"

#include <sys/resource.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <set>
#include <stdexcept>

#include "base/files/file_util.h"
#include "base/files/path_service.h"
#include "base/json/values.h"
#include "base/strings/utf_string_conversions.h"
#include "base/strings/string_util.h"
#include "base/threading/platform_thread.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "net/asio_tcp_transport.h"
#include "net/transport_factory_impl.h"
#include "net/websocket/websocket_transport.h"
#include "server/audit.h"
#include "server/items/aggregate_monitored_item.h"
#include "server/logging/boost_log_adapter.h"
#include "server/node_managers/root_node_manager.h"
#include "server/node_managers/server_event_manager.h"
#include "server/node_managers/server_node_manager.h"
#include "server/opcua/opcua_server.h"
#include "server/parameters.h"
#include "server/server_paths.h"
#include "server/sessions/login_throttle.h"
#include "server/sessions/operator_door_limits.h"
#include "server/sessions/remote_session_manager.h"
#include "server/storage/configuration/configuration_database.h"
#include "server/storage/configuration/configuration_database_factory.h"
#include "server/storage/configuration/file_password_storage.h"

namespace logging = boost::log;

namespace {

// Whether a listener on `host` is reachable from this machine only.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code error;
  const boost::asio::ip::address address =
      boost::asio::ip::make_address(host, error);
  return !error && address.is_loopback();
}

// The login check of AuthorizeUser.
AuthorizationResult CheckLogin(AddressSpaceImpl2& address_space,
                               const PasswordStorage& password_storage,
                               const scada::LocalizedText& user_name,
                               const scada::LocalizedText& password) {
  AuthorizationResult result;
  result.status = scada::StatusCode::Bad_WrongLoginCredentials;
  scada::Node* users = address_space.GetNode(scada::id::Users);
  scada::Node* user =
      users ? scada::FindChildByDisplayName(*users, user_name) : nullptr;
  // Passwords are kept for numeric user ids only: a user of another id
  // would have none, and log in with any password.
  if (user && user->id().is_numeric() &&
      password_storage.CheckPassword(user->id(), password)) {
    result.status = scada::StatusCode::Good;
    result.user_node_id = user->id();
    const scada::Variant rights =
        scada::GetPropertyValue(*user, scada::id::AccessRights);
    if (const auto* value = rights.get_if<int32_t>())
      result.user_rights = static_cast<uint32_t>(*value);
  }
  return result;
}

}  // namespace

static_assert(Server::kDefaultAuditPeriod == Audit::kDefaultPeriod);

Server::Server(boost::asio::io_context& io_context,
               const base::DictionaryValue& parameters,
               std::chrono::nanoseconds audit_period)
    : io_context_(io_context), logger_(MakeBoostLogger("Server")) {
  base::PlatformThread::SetName("Main");

  transport_factory_ = std::make_unique<net::TransportFactoryImpl>(io_context_);

  address_space_ = std::make_shared<AddressSpaceImpl2>(
      std::make_shared<BoostLogAdapter>("AddressSpace"));

  base::FilePath configuration_dir;
  // Opening a configuration somewhere else than the user asked for would
  // start a server with an empty configuration (and a "password.dat" of the
  // current directory); stop instead.
  std::string directory_error;
  if (!CreateServerDirectory(DIR_CONFIGURATION, &configuration_dir,
                             &directory_error)) {
    throw std::runtime_error("Can't create the configuration directory " +
                             configuration_dir.value() + ": " +
                             directory_error);
  }

  password_storage_ = std::make_shared<FilePasswordStorage>(
      configuration_dir.Append("password.dat"));

  const std::string driver =
      GetStringParameter(parameters, "configuration.driver");
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("Driver", driver)
      << logging::add_value("Path", configuration_dir)
      << "Opening configuration database...";
  // Before the database makes its file.
  WarnOfConfigurationInOtherDriver(driver, configuration_dir);
  std::shared_ptr<ConfigurationDatabase> configuration_database =
      CreateConfigurationDatabase(driver, configuration_dir);

  // Every door and the node manager check passwords through it.
  login_throttle_ = std::make_shared<LoginThrottle>(io_context_);

  // Not started here: the server node manager starts it on the "System"
  // historical database at the end of its start-up.
  event_manager_ = std::make_unique<ServerEventManager>(
      ServerEventManagerContext{io_context_});

  // The node manager's context keeps the only lasting reference to the
  // configuration database: it is closed when the node manager goes.
  server_node_manager_ =
      std::make_unique<ServerNodeManager>(ServerNodeManagerContext{
          io_context_,
          address_space_,
          password_storage_,
          std::move(configuration_database),
          transport_factory_.get(),
          event_manager_.get(),
          /*file_system_directory=*/base::FilePath(),
          login_throttle_.get(),
      });

  root_node_manager_ = std::make_shared<RootNodeManager>();
  root_node_manager_->AddNodeManager(*server_node_manager_);

  aggregate_monitored_item_service_ =
      std::make_unique<AggregateMonitoredItemService>(
          AggregateMonitoredItemServiceContext{io_context_, *root_node_manager_,
                                               *root_node_manager_});
  root_node_manager_->set_aggregate_monitored_item_service(
      aggregate_monitored_item_service_.get());

  root_node_manager_->Startup();
  root_started_ = true;

  try {
    // Reads and browses of both client services are timed.
    audit_ = std::make_shared<Audit>(
        io_context_, std::make_shared<AuditBoostLogger>(), root_node_manager_,
        root_node_manager_, audit_period);
    StartOpcUaServer(parameters);
    StartSessionManager(parameters);
  } catch (...) {
    // Clients go before the nodes they use, and before the `Audit` they
    // call.
    session_manager_.reset();
    opcua_server_.reset();
    audit_.reset();
    // The nodes are running: write their last values before unwinding.
    ShutdownRoot();
    throw;
  }
}

Server::~Server() {
  // The session manager goes first: its sessions end, its connections
  // close.
  session_manager_.reset();
  // Then the OPC UA server: its endpoint closes, its sessions end.
  opcua_server_.reset();
  // Then Audit; a completion still pending keeps it until it arrives.
  audit_.reset();
  ShutdownRoot();
  // The remaining members go in reverse order of declaration: the
  // aggregated monitored-item service, the root node manager, the server
  // node manager with the configuration database, the event manager, the
  // password storage, the address space, the transport factory and the
  // logger.
}

void Server::AuthorizeUser(const scada::LocalizedText& user_name,
                           const scada::LocalizedText& password,
                           const AuthorizationCallback& callback) {
  callback(
      CheckLogin(*address_space_, *password_storage_, user_name, password));
}

void Server::ShutdownRoot() {
  if (!root_started_) return;
  root_started_ = false;
  // A destructor must not throw: a node that fails to stop is logged, and
  // the others still stop when the address space goes.
  try {
    root_node_manager_->Shutdown();
  } catch (const std::exception& e) {
    BOOST_LOG_SEV(logger_, kLogError)
        << logging::add_value("ErrorString", std::string(e.what()))
        << "Shutdown error";
  } catch (...) {
    BOOST_LOG_SEV(logger_, kLogError)
        << logging::add_value("ErrorString", std::string("Unknown error"))
        << "Shutdown error";
  }
}

void Server::StartOpcUaServer(const base::DictionaryValue& parameters) {
  if (!GetBooleanParameter(parameters, "opcua.enabled")) {
    // A URL without "enabled" is a half-done set-up; one line says why no
    // endpoint opens. "enabled": false is the operator's word and says
    // nothing.
    const base::Value* url = nullptr;
    const base::Value* enabled = nullptr;
    if (parameters.Get("opcua.url", &url) &&
        !parameters.Get("opcua.enabled", &enabled)) {
      BOOST_LOG_SEV(logger_, kLogWarning)
          << logging::add_value("Url",
                                GetStringParameter(parameters, "opcua.url"))
          << "OPC UA stays off: \"opcua\" sets a URL but not \"enabled\": "
             "true";
    }
    return;
  }
  const std::string url = GetStringParameter(parameters, "opcua.url");
  const std::string trace = GetStringParameter(parameters, "opcua.trace");
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("Url", url) << "Starting OPC UA Server...";
  OpcUaServerContext context{*audit_, *audit_, *root_node_manager_, url,
                             ParseOpcUaTraceLevel(trace)};
  // An item's name or alias names no node that a Read finds; the
  // monitored-item service resolves it.
  context.resolve_value_names =
      [node_manager = server_node_manager_.get()](
          std::vector<scada::NodeId> ids,
          std::function<void(std::vector<bool>)> done) {
        node_manager->ResolveValueNames(std::move(ids), std::move(done));
      };
  // A user name and password are checked on the io thread, which owns the
  // users and their passwords, as an operator login is.
  // The login throttle holds the check back after repeated failures from
  // the client's address, as it does for operator logins.
  context.authorize_user =
      [&io_context = io_context_,
       address_space = std::weak_ptr<AddressSpaceImpl2>(address_space_),
       passwords = std::weak_ptr<PasswordStorage>(password_storage_),
       throttle = std::weak_ptr<LoginThrottle>(login_throttle_)](
          std::string user_name, std::string password, std::string address,
          std::function<void(opcua::server::UserCheck)> done) {
        boost::asio::post(io_context, [=] {
          auto login_throttle = throttle.lock();
          if (!login_throttle) return done(false);
          const std::u16string name = base::UTF8ToUTF16(user_name);
          login_throttle->Submit(
              LoginThrottle::Attempt{"OpcUa", scada::ToString(name), address},
              [=](LoginThrottle::Done checked) {
                auto space = address_space.lock();
                auto storage = passwords.lock();
                AuthorizationResult result;
                result.status = scada::StatusCode::Bad_Disconnected;
                if (space && storage) {
                  result = CheckLogin(*space, *storage, name,
                                      base::UTF8ToUTF16(password));
                }
                const scada::Status& status = result.status;
                const bool accepted = status.code() == scada::StatusCode::Good;
                checked(accepted,
                        accepted ? std::string() : scada::ToString(status));
                // Users with root's rights may take the reserves of the
                // endpoint's pools, as they may the operator door's.
                done(opcua::server::UserCheck(
                    accepted, accepted && HasFullRights(result.user_rights)));
              },
              [done] { done(false); });
        });
      };
  context.post_to_io_thread = [&io_context =
                                    io_context_](std::function<void()> task) {
    boost::asio::post(io_context, std::move(task));
  };
  context.allow_anonymous =
      GetBooleanParameter(parameters, "opcua.anonymous");
  opcua_server_ = std::make_unique<OpcUaServer>(context);
  // As the operator listeners do: what a firewall or a jail is to name.
  for (const std::string& address : opcua_server_->listening_addresses()) {
    BOOST_LOG_SEV(logger_, kLogInfo)
        << logging::add_value("TransportName", std::string("OpcUa"))
        << logging::add_value("Address", address) << "Listening...";
  }
  if (context.allow_anonymous && opcua_server_->listens_beyond_loopback()) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("Url", url)
        << "The OPC UA endpoint is reachable from the network and accepts "
           "anonymous sessions, which read every value: set "
           "\"opcua\": {\"anonymous\": false} to refuse them";
  }
}

void Server::StartSessionManager(const base::DictionaryValue& parameters) {
  const std::string host = GetStringParameter(parameters, "sessions.host");
  const int port = GetIntegerParameter(parameters, "sessions.port");
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("Host", host) << logging::add_value("Port", port)
      << "Starting Session Manager...";
  RaiseOpenFileLimit();
  RootNodeManager& root = *root_node_manager_;
  RemoteSessionManagerContext context{
      io_context_, root, *audit_, root, *audit_, root, root, root,
      [this](const scada::LocalizedText& user_name,
             const scada::LocalizedText& password,
             const AuthorizationCallback& callback) {
        AuthorizeUser(user_name, password, callback);
      },
      *transport_factory_, host, port};
  // Tests that run side by side choose ports of their own.
  context.websocket_port_ = std::to_string(
      GetIntegerParameter(parameters, "sessions.websocket_port"));
  context.login_throttle_ = login_throttle_.get();
  session_manager_ = std::make_unique<RemoteSessionManager>(context);
  if (!session_manager_->Start())
    throw std::runtime_error("Session Manager start failure");
  // The listener binds once its host is resolved, on this thread: a server
  // that cannot take operators must not say that it runs. A stopped
  // io_context runs nothing and the start goes on to its end.
  while (session_manager_->listen_pending() && io_context_.run_one() != 0) {
  }
  if (!session_manager_->listen_error().empty())
    throw std::runtime_error(session_manager_->listen_error());
  WarnOfServingWithoutWebSocket();

  // The WebSocket listener binds the sessions host only when that is an
  // IPv4 address or a name; otherwise it listens on every interface.
  const bool sessions_reachable =
      !IsLoopbackHost(host) || host.find(':') != std::string::npos;
  const bool opcua_reachable =
      opcua_server_ && opcua_server_->listens_beyond_loopback();
  WarnOfPasswordsWithoutUser();
  if (sessions_reachable || opcua_reachable) {
    WarnOfUsersWithoutPassword(sessions_reachable ? host : std::string(),
                               opcua_reachable
                                   ? GetStringParameter(parameters, "opcua.url")
                                   : std::string());
  }
}

void Server::WarnOfServingWithoutWebSocket() {
  // A busy WebSocket port does not stop the server, as it would be for the
  // operator TCP port: the TCP clients, the OPC UA clients and the devices
  // are served. Its Error alone would leave open whether anything runs.
  const auto* websocket =
      dynamic_cast<const WebSocketListener*>(session_manager_->listener(1));
  if (!websocket || websocket->open_error().empty()) return;
  std::string serving = "operator TCP clients";
  if (auto* tcp = dynamic_cast<const net::AsioTcpTransport*>(
          session_manager_->listener(0))) {
    const boost::asio::ip::tcp::endpoint bound = tcp->GetLocalEndpoint();
    const std::string host = bound.address().to_string();
    serving += " on " + (bound.address().is_v6() ? "[" + host + "]" : host) +
               ":" + std::to_string(bound.port());
  }
  if (opcua_server_) {
    const std::vector<std::string> addresses =
        opcua_server_->listening_addresses();
    for (size_t i = 0; i < addresses.size(); ++i)
      serving += (i == 0 ? ", OPC UA clients on " : " and ") + addresses[i];
  }
  BOOST_LOG_SEV(logger_, kLogWarning)
      << logging::add_value("Serving", serving)
      << "The server goes on without WebSocket clients (the WebSocket port "
         "cannot be bound: see the Listen error)";
}

void Server::WarnOfConfigurationInOtherDriver(const std::string& driver,
                                              const base::FilePath& directory) {
  // The README starts on one driver and the guide goes on with the other: a
  // new, empty configuration would otherwise hide the one that was built.
  const bool sqlite = base::EqualsCaseInsensitiveASCII(driver, "SQLite");
  if (!sqlite && !driver.empty() &&
      !base::EqualsCaseInsensitiveASCII(driver, "GigaBASE"))
    return;  // Refused by the factory.
  const base::FilePath used =
      directory.Append(sqlite ? "configuration.sqlite3" : "configuration.gb");
  const base::FilePath other =
      directory.Append(sqlite ? "configuration.gb" : "configuration.sqlite3");
  if (base::PathExists(used) || !base::PathExists(other)) return;
  BOOST_LOG_SEV(logger_, kLogWarning)
      << logging::add_value("Driver", driver)
      << logging::add_value("Path", used)
      << logging::add_value("OtherPath", other)
      << "The existing configuration is in the other driver's file and is "
         "not used";
}

void Server::WarnOfPasswordsWithoutUser() {
  scada::Node* users = address_space_->GetNode(scada::id::Users);
  if (!users) return;
  std::set<scada::NodeId> user_ids;
  base::string16 sharing;
  for (const scada::Reference& reference :
       scada::FilterReferences(*users, scada::id::HierarchicalReferences)) {
    const scada::Node& user = *reference.node;
    if (!scada::IsInstanceOf(&user, scada::id::UserType) ||
        !user.id().is_numeric())
      continue;
    user_ids.insert(user.id());
    // A store that named users by number alone gave a built-in user's
    // number to the built-in user, and the configured user of that number
    // logged in with the built-in user's password. It keeps that password,
    // in a record of its own from now on: left without one, it would log in
    // with any password.
    const scada::NodeId same_number =
        FilePasswordStorage::NumberOnlyUserId(user.id().GetNumericId());
    if (password_storage_->ReadNumbersOnly() && same_number != user.id() &&
        password_storage_->HasPassword(same_number) &&
        !password_storage_->HasPassword(user.id())) {
      try {
        password_storage_->CopyPassword(same_number, user.id());
      } catch (const std::runtime_error& e) {
        BOOST_LOG_SEV(logger_, kLogError)
            << logging::add_value("User", user.GetDisplayName())
            << logging::add_value("Error", e.what())
            << "Can't keep the password a user shared with a built-in user "
               "in the old form of password.dat: it logs in with any "
               "password until it is given one";
        continue;
      }
      if (!sharing.empty()) sharing += u", ";
      sharing += user.GetDisplayName();
    }
  }
  if (!sharing.empty()) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("Users", sharing)
        << "Users have the number of a built-in user, whose password they "
           "shared in the old form of password.dat: each keeps that "
           "password in a record of its own now, and a change of one no "
           "longer changes the other's; these users know root's password: "
           "change root's";
  }
  // A record that names no user would be the password of the next user
  // made with its id (ids are handed out again after a restart): it goes.
  // A user anywhere in the address space keeps its record, under Users or
  // not.
  std::vector<scada::NodeId> stale;
  std::string ids;
  for (const scada::NodeId& user_id : password_storage_->StoredUserIds()) {
    if (user_ids.count(user_id) ||
        scada::IsInstanceOf(address_space_->GetNode(user_id),
                            scada::id::UserType))
      continue;
    stale.push_back(user_id);
    if (!ids.empty()) ids += ", ";
    ids += user_id.ToString();
  }
  if (stale.empty()) return;
  try {
    password_storage_->RemovePasswords(stale);
  } catch (const std::runtime_error& e) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("UserKeys", ids)
        << logging::add_value("ErrorString", e.what())
        << "Passwords are stored for users that do not exist (a mistyped key "
           "in password.dat, or a deleted user), and can't be removed from "
           "the file: they log nobody in until a user of their id is made, "
           "which drops them";
    return;
  }
  BOOST_LOG_SEV(logger_, kLogWarning)
      << logging::add_value("UserKeys", ids)
      << "Passwords are stored for users that do not exist (a mistyped key "
         "in password.dat, or a deleted user): they log nobody in, and are "
         "removed from the file";
}

void Server::WarnOfUsersWithoutPassword(const std::string& host,
                                        const std::string& opcua_url) {
  // A user without a stored password logs in with any password.
  base::string16 names;
  scada::Node* users = address_space_->GetNode(scada::id::Users);
  if (!users) return;
  for (const scada::Reference& reference :
       scada::FilterReferences(*users, scada::id::HierarchicalReferences)) {
    const scada::Node& user = *reference.node;
    // Logins find a user by its numeric id only.
    if (!scada::IsInstanceOf(&user, scada::id::UserType) ||
        !user.id().is_numeric() || password_storage_->HasPassword(user.id()))
      continue;
    if (!names.empty()) names += u", ";
    names += user.GetDisplayName();
  }
  if (names.empty()) return;
  // Empty values are left out of the line.
  const char* reachable =
      host.empty()        ? "the OPC UA endpoint is"
      : opcua_url.empty() ? "the session listeners are"
                          : "the session listeners and the OPC UA endpoint are";
  BOOST_LOG_SEV(logger_, kLogWarning)
      << logging::add_value("Host", host)
      << logging::add_value("OpcUaUrl", opcua_url)
      << logging::add_value("Users", names)
      << "Users without a password log in with any password, and " << reachable
      << " reachable from the network";
}

void Server::RaiseOpenFileLimit() {
  // Every client holds a descriptor; the usual soft limit of 1,024 is too
  // few for a thousand of them.
  rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
    return;
  const rlim_t previous = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("From", static_cast<uint64_t>(previous))
      << logging::add_value("To", static_cast<uint64_t>(limit.rlim_cur))
      << "Open file limit raised";
}
