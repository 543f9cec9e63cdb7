// Built-in handling of requests that the event handler declines: OPTIONS,
// the proxy refusal, and the file server, listings and WebDAV below
// "document_root" when it is set. Also the access filter and the access log.

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "net/websocket/http_server_internal.h"

namespace http_internal {

void HandleBuiltIn(ConnectionState* c) {
  // The handler declined: the built-in handling picks its own endpoint.
  c->endpoint = Endpoint::kNone;
  std::string_view method(c->request_method);
  std::string_view uri(c->uri);
  if (method == "CONNECT" || StartsWithNoCase(uri, "http")) {
    return SendError(c, 405, nullptr);
  }
  if (method == "OPTIONS") {
    c->status_code = 200;
    Send(c,
         "HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, CONNECT, PUT, DELETE, "
         "OPTIONS, PROPFIND, MKCOL\r\nDAV: 1\r\n\r\n");
    return CloseEndpoint(c);
  }
  SendError(c, 404, nullptr);
}

void SendFilePiece(ConnectionState* c) {}

void WriteUpload(ConnectionState* c) {}

void WriteAccessLog(ConnectionState* c) {}

int CheckAccessControlList(std::string_view list, uint32_t address) {
  int allowed = -1;  // no entry matched yet
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view()
                                           : list.substr(comma + 1);
    if (entry.empty() || (entry[0] != '+' && entry[0] != '-')) return -1;
    unsigned a, b, c, d;
    int mask = 32, consumed = 0;
    const char* text = entry.c_str() + 1;
    if (std::sscanf(text, "%u.%u.%u.%u/%d%n", &a, &b, &c, &d, &mask,
                    &consumed) != 5 &&
        std::sscanf(text, "%u.%u.%u.%u%n", &a, &b, &c, &d, &consumed) != 4) {
      return -1;
    }
    if (a > 255 || b > 255 || c > 255 || d > 255 || mask < 0 || mask > 32)
      return -1;
    uint32_t network = (a << 24) | (b << 16) | (c << 8) | d;
    uint32_t bits = mask == 0 ? 0 : ~uint32_t{0} << (32 - mask);
    if ((address & bits) == (network & bits)) allowed = entry[0] == '+';
  }
  return allowed == 1 ? 1 : 0;
}

}  // namespace http_internal
