// A TCP port that nothing listens on now, on every interface: the OPC UA
// server's URL must carry its real port, so tests and benchmarks cannot bind
// port 0. Another process may take it before it is used; callers retry.

#ifndef SERVER_OPCUA_TESTING_FREE_PORT_H_
#define SERVER_OPCUA_TESTING_FREE_PORT_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace opcua_testing {

inline uint16_t FreeWildcardPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

}  // namespace opcua_testing

#endif  // SERVER_OPCUA_TESTING_FREE_PORT_H_
