/*
 * Calls `LimitHeapRetention` before any of `ServerMain`'s work; `ServerMain`'s result is the exit
 * code.
 */
#include "base/memory/memory_trim.h"
#include "server/server_main.h"

int main(int argc, char** argv) {
  base::LimitHeapRetention();
  return ServerMain(argc, argv);
}
