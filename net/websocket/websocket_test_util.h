// Test-only: a scripted client for the embedded HTTP server (plain requests,
// the WebSocket handshake, masked frames) over a real loopback socket. The
// server side is driven by a pump function that the test gives (one poll of
// the server, or one turn of the io_context), so everything runs on the
// test's thread and every wait has a deadline.

#ifndef NET_WEBSOCKET_WEBSOCKET_TEST_UTIL_H_
#define NET_WEBSOCKET_WEBSOCKET_TEST_UTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace websocket_test {

using Pump = std::function<void()>;

inline constexpr std::chrono::seconds kDeadline{30};

// Pumps until `done` holds or the deadline passes; the final `done()`.
inline bool PumpUntil(const Pump& pump, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = kDeadline) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pump();
  }
  return true;
}

// A client frame: FIN set, masked with `mask` unless it is empty.
inline std::string ClientFrame(uint8_t first_byte, const std::string& payload,
                               const std::string& mask = "\x11\x22\x33\x44") {
  std::string frame(1, static_cast<char>(first_byte));
  uint8_t mask_bit = mask.empty() ? 0 : 0x80;
  uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(mask_bit | n);
  } else if (n <= 65535) {
    frame += static_cast<char>(mask_bit | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n);
  } else {
    frame += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>(n >> (8 * i));
  }
  frame += mask;
  for (size_t i = 0; i < payload.size(); ++i)
    frame +=
        mask.empty() ? payload[i] : static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

struct ServerFrame {
  uint8_t first_byte = 0;
  std::string payload;
  size_t size = 0;  // bytes of the whole frame
};

// The first whole unmasked frame at the front of `bytes`.
inline std::optional<ServerFrame> ParseServerFrame(const std::string& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  uint64_t n = at(1) & 0x7F;
  size_t header = 2;
  if (n == 126) {
    if (bytes.size() < 4) return std::nullopt;
    n = (uint64_t{at(2)} << 8) | at(3);
    header = 4;
  } else if (n == 127) {
    if (bytes.size() < 10) return std::nullopt;
    n = 0;
    for (int i = 2; i < 10; ++i) n = (n << 8) | at(i);
    header = 10;
  }
  if (bytes.size() < header + n) return std::nullopt;
  return ServerFrame{at(0), bytes.substr(header, n), header + n};
}

inline std::string UpgradeRequest(
    const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
  return "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: " +
         key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

class TestClient {
 public:
  TestClient() = default;
  ~TestClient() { Close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Blocking connect to 127.0.0.1:port (the listen backlog takes it), from
  // the loopback address `source` when given (another 127.x.x.x stands for
  // another host), with a receive buffer of `receive_buffer` bytes when
  // given (a slow reader that holds little).
  bool Connect(uint16_t port, const char* source = nullptr,
               int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                   sizeof(receive_buffer));
    }
    if (source) {
      // The port is picked at connect, by the whole address pair.
      int on = 1;
      ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
      sockaddr_in local = {};
      local.sin_family = AF_INET;
      if (inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
        return false;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address),
                     sizeof(address)) == 0;
  }

  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n =
          ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += n;
    }
    return true;
  }

  // Reads what is waiting without blocking; false once the peer closed.
  bool ReadAvailable() {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buffer, n);
        continue;
      }
      if (n == 0) closed_ = true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) closed_ = true;
      return !closed_;
    }
  }

  // Pumps and reads until `done(received)`, the server's close or the
  // deadline; whether `done` holds.
  bool ReadUntil(const Pump& pump,
                 const std::function<bool(const std::string&)>& done) {
    PumpUntil(pump, [&] { return !ReadAvailable() || done(received_); });
    return done(received_);
  }

  // Pumps until `bytes` have arrived in full (or the deadline).
  bool ReadAtLeast(const Pump& pump, size_t bytes) {
    return ReadUntil(pump,
                     [&](const std::string& r) { return r.size() >= bytes; });
  }

  // Pumps until the server has closed the connection.
  bool WaitClosed(const Pump& pump) {
    return PumpUntil(pump, [&] {
      ReadAvailable();
      return closed_;
    });
  }

  // Reads until the end of a reply head.
  bool ReadHead(const Pump& pump) {
    return ReadUntil(pump, [](const std::string& r) {
      return r.find("\r\n\r\n") != std::string::npos;
    });
  }

  // Handshake; leaves anything after the 101 head in `received()`.
  bool Handshake(const Pump& pump) {
    if (!Send(UpgradeRequest()) || !ReadHead(pump)) return false;
    size_t end = received_.find("\r\n\r\n");
    bool ok = received_.compare(0, 12, "HTTP/1.1 101") == 0;
    received_.erase(0, end + 4);
    return ok;
  }

  // Pumps until one whole frame is there and takes it.
  std::optional<ServerFrame> ReadFrame(const Pump& pump) {
    if (!ReadUntil(pump, [](const std::string& r) {
          return ParseServerFrame(r).has_value();
        })) {
      return std::nullopt;
    }
    auto frame = ParseServerFrame(received_);
    received_.erase(0, frame->size);
    return frame;
  }

  void Close() {
    if (fd_ != -1) ::close(fd_);
    fd_ = -1;
  }

  int fd() const { return fd_; }
  std::string& received() { return received_; }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

// A free port on 127.0.0.1 below the system's ephemeral range, for a test
// that frees its port and binds it again: a port of that range may be taken
// meanwhile as the local port of any other test's outgoing connection.
inline uint16_t PortOutsideEphemeralRange() {
  const int start = 20000 + static_cast<int>(getpid() % 12000);
  for (int i = 0; i < 12000; ++i) {
    const int port = 20000 + (start - 20000 + i) % 12000;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free =
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return static_cast<uint16_t>(port);
  }
  return 0;
}

}  // namespace websocket_test

#endif  // NET_WEBSOCKET_WEBSOCKET_TEST_UTIL_H_
