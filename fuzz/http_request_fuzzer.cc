// Feeds arbitrary bytes, cut at arbitrary points, into one connection of the
// embedded HTTP server: request heads, bodies, pipelined requests and the
// built-in replies. Layout in http_server_fuzz_util.h.

#include <cstddef>
#include <cstdint>

#include "fuzz/http_server_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http_fuzz::Run(data, size, std::string());
  return 0;
}
