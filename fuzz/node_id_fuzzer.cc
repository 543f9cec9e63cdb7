// Feeds arbitrary text to the parser of the server's node id text form, which
// reads ids from clients and configuration. Whatever the text, the parser
// must give the null id, a nested string id holding the whole text, or a
// numeric id that prints back to a text parsing to the same id.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/node_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const scada::NodeId id = scada::NodeIdFromScadaString(text);

  if (id.is_string()) {
    if (id.namespace_index() != 0 || id.GetStringId() != text ||
        text.find('!') == std::string::npos) {
      std::abort();
    }
    scada::NodeId parent;
    base::StringPiece nested;
    if (scada::SplitNestedNodeId(id, parent, nested)) {
      if (parent.IsNull() || nested.size() >= text.size()) std::abort();
      base::StringPiece rest;
      // A split parent's text form may differ in case or spelling
      // ("ts.1" prints "TS.1"); only check that the call is safe.
      scada::IsNestedNodeIdOf(id, parent, rest);
    }
  } else if (id.is_opaque()) {
    std::abort();
  } else if (!id.IsNull()) {
    const std::string printed = scada::NodeIdToScadaString(id);
    if (scada::NodeIdFromScadaString(printed) != id) std::abort();
    if (scada::MakeNestedNodeId(id, "x") !=
        scada::NodeIdFromScadaString(printed + "!x")) {
      std::abort();
    }
  }
  (void)id.ToString();
  return 0;
}
