// Test-only: a scripted peer on 127.0.0.1 and a port of the system's choice,
// for tests and benchmarks that need the other end of one TCP connection
// written by hand. It accepts one client on a thread of its own and hands
// the blocking socket to `serve`; the object owns both sockets. The
// destructor shuts them down, which ends a blocked accept, read or write,
// then joins the thread: `serve` must return once a call on the socket
// fails. Header only.

#ifndef COMMON_TESTING_LOOPBACK_PEER_H_
#define COMMON_TESTING_LOOPBACK_PEER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace testing_support {

class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::function<void(int socket)> serve)
      : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address),
                      &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }

  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  ~LoopbackPeer() {
    int socket = -1;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      socket = socket_;
    }
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (socket_ >= 0) ::close(socket_);
    if (listener_ >= 0) ::close(listener_);
  }

  // 0 when the listener could not be set up.
  int port() const { return port_; }

 private:
  void Run() {
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) return;
    {
      // A client accepted while the destructor runs is not served: the
      // destructor could not have shut its socket down.
      std::lock_guard lock(mutex_);
      socket_ = socket;
      if (stopping_) return;
    }
    serve_(socket);
  }

  std::function<void(int socket)> serve_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  bool stopping_ = false;
  int socket_ = -1;
  std::thread thread_;
};

// Blocking transfers of exactly `size` bytes; false on an error or the end
// of the stream.
inline bool ReadExactly(int socket, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t count = ::recv(socket, bytes, size, 0);
    if (count <= 0) return false;
    bytes += count;
    size -= static_cast<size_t>(count);
  }
  return true;
}

inline bool WriteAll(int socket, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t count = ::send(socket, bytes, size, MSG_NOSIGNAL);
    if (count <= 0) return false;
    bytes += count;
    size -= static_cast<size_t>(count);
  }
  return true;
}

}  // namespace testing_support

#endif  // COMMON_TESTING_LOOPBACK_PEER_H_
