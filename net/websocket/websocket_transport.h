// Operator clients over WebSocket. `WebSocketListener` is a passive,
// message-oriented transport that runs the embedded HTTP server on a port
// and hands each client that has completed the handshake to its delegate as
// a `WebSocketConnection`, whose every message is one WebSocket frame
// (binary frames outgoing). The server runs a round when one of its sockets
// is ready (the io_context's reactor watches them), when a connection queued
// output, and when its own next time-out is due: nothing wakes it otherwise.
//
// Both live on the io thread. The listener owns the server; the delegate
// owns each accepted connection. A delegate may destroy its connection in
// any of that connection's callbacks; the listener itself is never closed
// or destroyed from inside one of its own callbacks.

#ifndef NET_WEBSOCKET_WEBSOCKET_TRANSPORT_H_
#define NET_WEBSOCKET_WEBSOCKET_TRANSPORT_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "net/transport.h"
#include "net/websocket/http_server.h"

namespace base {
class TickClock;
}
class Timer;

class WebSocketListener final : public net::Transport {
 public:
  // Decides which clients stay from their accept on, before their handshake
  // (the listener keeps no cap of its own): the owner counts them with its
  // other connections.
  class Admission {
   public:
    // A client accepted from `remote_address` (numeric text): the id it is
    // known by from now on (the handed-out connection's `client_id`), or 0
    // to refuse it at once. With `*waits` set, the client is kept unread
    // under that id until `StartClient` or `RefuseClient`.
    virtual uint64_t AdmitClient(const std::string& remote_address,
                                 bool* waits) = 0;
    // A client admitted, or kept waiting, closed before it was handed out.
    virtual void OnClientGone(uint64_t id) = 0;

   protected:
    ~Admission() = default;
  };

  // Bytes a client may hold for sending until it is handed to the delegate
  // (HTTP replies, the handshake): one that sends requests without reading
  // the replies is cut off here. A handed-out connection starts with the
  // server's full cap; its owner may lower it (SetMaxWriteQueueSize).
  static constexpr size_t kMaxWriteQueueSizeBeforeHandOff = 64 * 1024;

  // `clock` (not owned, may be null for the monotonic clock) drives the
  // server's idle close and pings.
  WebSocketListener(boost::asio::io_context& io_context, std::string port,
                    const base::TickClock* clock = nullptr);
  ~WebSocketListener() override;

  WebSocketListener(const WebSocketListener&) = delete;
  WebSocketListener& operator=(const WebSocketListener&) = delete;

  // Always OK: a port that cannot be bound leaves the listener without
  // clients, and `open_error()` says why, for the owner to log.
  net::Error Open(Delegate& delegate) override;
  // Destroys the server; every accepted connection's delegate hears
  // OnTransportClosed(OK).
  void Close() override;
  int Read(char* buffer, size_t size) override { return 0; }
  int Write(const char* data, size_t size) override { return 0; }
  std::string GetName() const override { return "WebSocketListener"; }
  bool IsMessageOriented() const override { return true; }
  bool IsConnected() const override { return false; }
  bool IsActive() const override { return server_ != nullptr; }

  // One round of the server without waiting; the io_context then watches
  // its sockets again.
  void Poll();

  // Empty after a successful Open; else the server's error text.
  const std::string& open_error() const { return open_error_; }
  // The bound port as text after a successful Open (the chosen one for "0").
  std::string GetListeningPort() const;
  // Clients the server closed at its connection cap since the last call
  // (none with an admission).
  uint64_t TakeRefusedConnections();

  // Before Open; not owned, outlives the listener's server (null: the
  // server's own cap, kHttpMaxConnections).
  void SetAdmission(Admission* admission) { admission_ = admission; }
  // Closes the admitted client `id` that was not handed out yet; its
  // OnClientGone does not follow.
  void CloseClient(uint64_t id);
  // The client `id` kept waiting: served from now on (true), or refused
  // as at its accept (503; its OnClientGone does not follow). False when
  // this listener keeps no such client waiting.
  bool StartClient(uint64_t id);
  bool RefuseClient(uint64_t id);

 private:
  friend class WebSocketConnection;

  // One descriptor of the server as the io_context's reactor watches it.
  struct Watch {
    explicit Watch(boost::asio::io_context& io_context)
        : descriptor(io_context) {}
    // The server owns the descriptor: it is handed back, never closed here.
    ~Watch() { descriptor.release(); }
    boost::asio::posix::stream_descriptor descriptor;
    // Tells a completion of this watch from one of an earlier watch on the
    // same descriptor number.
    uint64_t generation = 0;
    bool reading = false;
    bool writing = false;
  };

  static int OnServerEvent(HttpConnection* connection, HttpEvent event);
  static void OnSocketClosing(void* listener, int fd);

  // A round soon, once: output was queued or a connection is to close.
  void ScheduleRound();
  // One round of the server, then waits again: on each socket for what the
  // server wants of it (reading, writing its output), and until the
  // server's next time-out.
  void RunRound();
  void WatchSockets();
  void OnReady(int fd, uint64_t generation, bool write,
               const boost::system::error_code& error);
  void StopWatching();

  boost::asio::io_context& io_context_;
  Delegate* delegate_ = nullptr;
  const std::string port_;
  const base::TickClock* const clock_;
  HttpServer* server_ = nullptr;
  std::unordered_map<int, std::unique_ptr<Watch>> watches_;
  uint64_t next_generation_ = 0;
  std::vector<HttpSocketInterest> interests_;
  bool round_posted_ = false;
  bool in_round_ = false;
  // The server's next time-out, and when it is set to run.
  std::unique_ptr<Timer> due_timer_;
  std::optional<std::chrono::steady_clock::time_point> due_at_;
  std::string open_error_;
  uint64_t refused_taken_ = 0;
  Admission* admission_ = nullptr;
  // Admitted clients not handed out yet, both ways, and those of them
  // kept waiting, unread.
  std::unordered_map<uint64_t, HttpConnection*> unopened_;
  std::unordered_map<HttpConnection*, uint64_t> unopened_ids_;
  std::unordered_set<uint64_t> waiting_;

  base::WeakPtrFactory<WebSocketListener> weak_factory_{this};
};

class WebSocketConnection final : public net::Transport {
 public:
  // Binds itself to `connection` through its connection data. `client_id`:
  // what the listener's admission named the client.
  explicit WebSocketConnection(HttpConnection* connection,
                               uint64_t client_id = 0);
  // A connection still bound is closed once its queued frames are sent.
  ~WebSocketConnection() override;

  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // OK; the connection is already established, so no OnTransportOpened.
  net::Error Open(Delegate& delegate) override;
  // Forgets the delegate and closes the connection once its queued frames
  // are sent.
  void Close() override;
  int Read(char* buffer, size_t size) override { return 0; }
  // One binary frame: `size` when queued, 0 when the connection is gone or
  // its peer stopped reading.
  int Write(const char* data, size_t size) override;
  std::string GetName() const override { return "WebSocketConnection"; }
  bool IsMessageOriented() const override { return true; }
  bool IsConnected() const override { return true; }
  bool IsActive() const override { return false; }
  void SetMaxMessageSize(size_t size) override;
  // The connection's send cap: frames, pongs and the close included.
  void SetMaxWriteQueueSize(size_t bytes) override;
  size_t GetWriteQueueSize() const override;
  size_t GetWriteQueueMemory() const override;
  uint64_t GetSentByteCount() const override;
  size_t GetReadBufferSize() const override;
  std::string GetRemoteAddress() const override;

  uint64_t client_id() const { return client_id_; }

  // Events of the bound connection.
  int OnEvent(HttpConnection* connection, HttpEvent event);

 private:
  void Unbind();
  // The listener sends what was queued in a round of its own.
  void ScheduleRound();

  Delegate* delegate_ = nullptr;
  HttpConnection* connection_ = nullptr;
  const uint64_t client_id_;
};

#endif  // NET_WEBSOCKET_WEBSOCKET_TRANSPORT_H_
