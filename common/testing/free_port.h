// Test-only: a TCP port of the loopback that nobody listens on now, for a
// server that a test starts with a port of its own choosing (servers of
// parallel tests must not share the default one). Header only.

#ifndef COMMON_TESTING_FREE_PORT_H_
#define COMMON_TESTING_FREE_PORT_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

// The port the system picks for 127.0.0.1:0; 0 when none can be had. It is
// released before the call returns, so another process may take it first,
// which the system makes unlikely by handing ports out in turn.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
          0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

}  // namespace testing_support

#endif  // COMMON_TESTING_FREE_PORT_H_
