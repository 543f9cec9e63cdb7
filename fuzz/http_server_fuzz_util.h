// Shared by the embedded HTTP server's fuzz targets: one server without a
// listening socket, one connection over a socket pair, and a stream of
// bytes handed to it in pieces. Input layout: one mode byte (the handler's
// answer to requests and frames is `mode % 3`; `mode / 3 % 4` picks the
// WebSocket message limit set after the prefix: the default, 0, 125 or
// 64 KiB, so that frames past it meet the refusal), one count of piece sizes,
// the piece sizes (one byte each, cycled; 0 means 1), then the stream.

#ifndef FUZZ_HTTP_SERVER_FUZZ_UTIL_H_
#define FUZZ_HTTP_SERVER_FUZZ_UTIL_H_

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/base/message_limits.h"
#include "net/websocket/http_server.h"
#include "net/websocket/http_server_internal.h"

namespace http_fuzz {

struct State {
  HttpConnection* connection = nullptr;
  int request_result = 1;
  size_t max_message = net::kMaxMessagePayload;
  uint32_t checksum = 0;
};

inline int Handle(HttpConnection* connection, HttpEvent event) {
  auto* state = static_cast<State*>(connection->server_data);
  if (event == HttpEvent::kClosed) state->connection = nullptr;
  if (event != HttpEvent::kRequest) return 0;
  if (connection->is_websocket &&
      connection->content_length > state->max_message) {
    std::abort();
  }
  // Touch every delivered byte so that a read past the buffer shows.
  for (size_t i = 0; i < connection->content_length; ++i)
    state->checksum += static_cast<uint8_t>(connection->content[i]);
  return state->request_result;
}

// Runs `prefix` and then the fuzzed stream through one connection.
inline void Run(const uint8_t* data, size_t size, const std::string& prefix) {
  if (size < 2) return;
  State state;
  state.request_result = data[0] % 3;
  size_t split_count = data[1];
  if (size < 2 + split_count) return;
  const uint8_t* splits = data + 2;
  const char* stream = reinterpret_cast<const char*>(data + 2 + split_count);
  size_t stream_size = size - 2 - split_count;

  HttpServer* server = HttpServerCreate(&state, &Handle);
  if (!server) std::abort();
  HttpServerSetOption(server, "document_root", "/nonexistent-fuzz-root");
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0,
                   pair) != 0) {
    std::abort();
  }
  state.connection = http_internal::AdoptConnection(server, pair[0]);
  auto feed = [&](const char* bytes, size_t n) {
    if (!state.connection || http_internal::IsClosing(state.connection)) return;
    http_internal::ReceiveBytes(state.connection, bytes, n);
    if (state.connection && http_internal::PendingInput(state.connection) >
                                kHttpMaxRequestHead + kHttpMaxRequestBody +
                                    net::kMaxMessagePayload + 14 + n) {
      std::abort();
    }
    HttpServerPoll(server, 0);
    char sink[65536];
    while (::recv(pair[1], sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
  };
  feed(prefix.data(), prefix.size());
  static constexpr size_t kLimits[] = {net::kMaxMessagePayload, 0, 125,
                                       64 * 1024};
  const size_t limit = kLimits[data[0] / 3 % 4];
  if (state.connection && state.connection->is_websocket &&
      limit != net::kMaxMessagePayload) {
    HttpWebSocketSetMaxMessageSize(state.connection, limit);
    state.max_message = limit;
  }
  size_t position = 0;
  for (size_t i = 0; position < stream_size; ++i) {
    size_t piece = split_count ? splits[i % split_count] : stream_size;
    if (piece == 0) piece = 1;
    if (piece > stream_size - position) piece = stream_size - position;
    feed(stream + position, piece);
    position += piece;
  }
  HttpServerDestroy(&server);
  ::close(pair[1]);
}

}  // namespace http_fuzz

#endif  // FUZZ_HTTP_SERVER_FUZZ_UTIL_H_
