# The one place that says which modules run under which sanitizer: sourced
# by scripts/run-sanitized-tests.sh, and read by CMakeLists.txt, whose main
# tree leaves the seed replays of the AddressSanitizer modules to that tree
# (a corpus is replayed once, where an out-of-bounds read shows). Keep each
# list one array of folder names, one ")" line closing it. A module folder
# that does not exist (yet) is skipped.
# Under ThreadSanitizer only modules whose own code runs on or hands work
# between threads; under AddressSanitizer those, and the ones with object
# lifetimes (weak and raw pointers, callbacks outliving their objects, raw
# buffers) or decoders of bytes or text from outside. Each module below was
# checked against that (base/files: its path service's lock and watcher;
# core: node ids' shared string storage and text form; core/remote and
# server/storage/configuration: decoders with fuzz targets); the pure
# computations are tested in the main tree only.
TSAN_MODULES=(
  base/memory base/functional base/task base/threading base/synchronization
  base/win base/files
  common
  net
  server/storage/history
  server/node_managers
  server/items
  server/sessions
  server/testing
  server/device/iec61850
  server/opcua server/opcua/stack
  mms
)
ASAN_MODULES=(
  base base/strings base/json base/files base/process base/memory
  base/functional base/threading base/synchronization base/win
  common
  core core/address_space core/remote
  net/base net net/websocket
  server/storage/sql server/storage/configuration server/storage/history
  server/storage/objectdb
  server/node_managers
  server/items server/items/expression
  server/sessions
  server
  server/device server/device/iec60870 server/device/modbus
  server/device/iec61850
  server/opcua server/opcua/stack
  mms
)
