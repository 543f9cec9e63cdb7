#include "server/server.h"

#include <stdexcept>

#include "base/files/path_service.h"
#include "base/json/values.h"
#include "base/threading/platform_thread.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/type_model/scada_address_space.h"
#include "net/transport_factory_impl.h"
#include "server/boost_log_adapter.h"
#include "server/parameters.h"
#include "server/server_paths.h"
#include "server/storage/configuration/configuration_database_factory.h"

namespace logging = boost::log;

Server::Server(boost::asio::io_context& io_context,
               const base::DictionaryValue& parameters)
    : io_context_(io_context), logger_(MakeBoostLogger("Server")) {
  base::PlatformThread::SetName("Main");

  transport_factory_ = std::make_unique<net::TransportFactoryImpl>(io_context_);

  address_space_ = std::make_shared<AddressSpaceImpl2>(
      std::make_shared<BoostLogAdapter>("AddressSpace"));

  // Placeholder: the FilePasswordStorage reads "password.dat" here.

  const std::string driver =
      GetStringParameter(parameters, "configuration.driver");
  base::FilePath configuration_dir;
  // Opening a configuration somewhere else than the user asked for would
  // start a server with an empty configuration; stop instead.
  if (!base::PathService::Get(DIR_CONFIGURATION, &configuration_dir))
    throw std::runtime_error(
        "Can't find or create the configuration directory");
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("Driver", driver)
      << logging::add_value("Path", configuration_dir)
      << "Opening configuration database...";
  configuration_database_ =
      CreateConfigurationDatabase(driver, configuration_dir);

  // Placeholder: the ServerEventManager (not started here).
  // Placeholder: the ServerNodeManager over a context of the io_context, the
  // address space, the password storage, the configuration database, the
  // transport factory, the event manager and an empty file-system directory;
  // until then the database is held in its place.
  // Placeholder: the RootNodeManager holding the server node manager.
  // Placeholder: the AggregateMonitoredItemService handed to the root.

  StartupRoot();
  root_started_ = true;

  try {
    // Placeholder: Audit over the root node manager's Read and Browse.
    StartOpcUaServer(parameters);
    StartSessionManager(parameters);
  } catch (...) {
    // The nodes are running: write their last values before unwinding.
    ShutdownRoot();
    throw;
  }
}

Server::~Server() {
  // Placeholder: the RemoteSessionManager goes first, its sessions end.
  // Placeholder: then the OPC UA server.
  // Placeholder: then Audit.
  ShutdownRoot();
  // The remaining members go in reverse order of declaration: (the
  // aggregated monitored-item service, the root node manager,) the server
  // node manager's place with the configuration database, (the event
  // manager, the password storage,) the address space, the transport factory
  // and the logger.
}

void Server::StartupRoot() {
  // Stands in for the server node manager's start-up until it exists: the
  // type model is built over the address space; the server's own node
  // classes are made as plain nodes meanwhile.
  GenericNodeFactory node_factory(*address_space_);
  CreateScadaAddressSpace(*address_space_, node_factory);
}

void Server::ShutdownRoot() {
  if (!root_started_) return;
  root_started_ = false;
  // Placeholder: the root's Shutdown writes the last values, stops the event
  // manager and shuts the nodes down in reverse start order.
}

void Server::StartOpcUaServer(const base::DictionaryValue& parameters) {
  if (!GetBooleanParameter(parameters, "opcua.enabled", false)) return;
  const std::string url = GetStringParameter(parameters, "opcua.url");
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("Url", url) << "Starting OPC UA Server...";
  // Placeholder: the OpcUaServer over Audit and the root node manager.
  BOOST_LOG_SEV(logger_, kLogWarning)
      << "The OPC UA server is not available yet";
}

void Server::StartSessionManager(const base::DictionaryValue& parameters) {
  const std::string host =
      GetStringParameter(parameters, "sessions.host", "0.0.0.0");
  const int port = GetIntegerParameter(parameters, "sessions.port", 2000);
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("Host", host) << logging::add_value("Port", port)
      << "Starting Session Manager...";
  // Placeholder: the RemoteSessionManager with its listeners; a failure to
  // start it throws "Session Manager start failure".
  BOOST_LOG_SEV(logger_, kLogWarning)
      << "The Session Manager is not available yet";
}
