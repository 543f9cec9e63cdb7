// An OPC UA server for benchmarks, listening on 127.0.0.1 at a free
// port: the URL carries the port, so port 0 cannot be used, and a port taken
// meanwhile is tried again.

#ifndef SERVER_OPCUA_TESTING_SERVER_ON_FREE_PORT_H_
#define SERVER_OPCUA_TESTING_SERVER_ON_FREE_PORT_H_

#include <memory>
#include <string>

#include "server/opcua/opcua_conversions.h"
#include "server/opcua/opcua_server.h"
#include "server/opcua/testing/free_port.h"

namespace opcua_testing {

// The server on `services`, which serves attributes, views and monitored
// items; null when five ports in turn could not be listened on.
template <class Services>
std::unique_ptr<OpcUaServer> StartServerOnFreePort(Services& services) {
  std::unique_ptr<OpcUaServer> server;
  for (int attempt = 0; attempt < 5 && !server; ++attempt) {
    try {
      server = std::make_unique<OpcUaServer>(OpcUaServerContext{
          services, services, services,
          "opc.tcp://127.0.0.1:" + std::to_string(FreeWildcardPort()), 0});
    } catch (const opcua::StatusCodeException&) {
    }
  }
  return server;
}

}  // namespace opcua_testing

#endif  // SERVER_OPCUA_TESTING_SERVER_ON_FREE_PORT_H_
