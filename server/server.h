// `Server`: builds every component of the running server, in a fixed order,
// in its constructor and tears them down in the reverse order in its
// destructor. There is no separate start or stop: a `Server` that exists is
// started. Owned by the `ServerProcess`; constructed and destroyed on the io
// thread, the destructor only after the io_context has stopped.
//
// Components that this build does not have yet keep their place in both
// orders as marked placeholders: the password storage, the event manager,
// the server and root node managers with their start-up and shutdown of the
// configured nodes, the aggregated monitored-item service, `Audit`, the OPC
// UA server and the client session manager. Start-up meanwhile builds the
// address space with its standard nodes and the server's type model.

#ifndef SERVER_SERVER_H_
#define SERVER_SERVER_H_

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "server/log.h"

namespace base {
class DictionaryValue;
}
namespace net {
class TransportFactoryImpl;
}
class AddressSpaceImpl2;
class ConfigurationDatabase;

class Server {
 public:
  // Throws `std::runtime_error` (or another exception of a component) when
  // any step fails; what was built is then destroyed in reverse order.
  Server(boost::asio::io_context& io_context,
         const base::DictionaryValue& parameters);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  AddressSpaceImpl2& address_space() { return *address_space_; }

 private:
  // The root's start-up and shutdown of the configured nodes.
  void StartupRoot();
  void ShutdownRoot();

  void StartOpcUaServer(const base::DictionaryValue& parameters);
  void StartSessionManager(const base::DictionaryValue& parameters);

  boost::asio::io_context& io_context_;
  BoostLogger logger_;

  std::unique_ptr<net::TransportFactoryImpl> transport_factory_;
  std::shared_ptr<AddressSpaceImpl2> address_space_;
  // Placeholder: FilePasswordStorage.
  // Placeholder: ServerEventManager.
  // Placeholder: ServerNodeManager. Its context will hold the only lasting
  // reference to the configuration database, which stands here meanwhile.
  std::shared_ptr<ConfigurationDatabase> configuration_database_;
  // Placeholder: RootNodeManager.
  // Placeholder: AggregateMonitoredItemService.
  // Placeholder: Audit (over the root node manager).
  // Placeholder: OpcUaServer.
  // Placeholder: RemoteSessionManager.

  // Set once the root's start-up has returned: from then on every way out,
  // a failure later in the constructor included, shuts the nodes down first
  // so that their last values are written.
  bool root_started_ = false;
};

#endif  // SERVER_SERVER_H_
