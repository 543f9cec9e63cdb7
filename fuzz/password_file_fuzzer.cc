// Any bytes as the contents of "password.dat": a table of passwords or a
// clear error, never a crash. A table that loads, of either version, is
// written back in the current one and must load to the same table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "server/storage/configuration/file_password_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view contents(reinterpret_cast<const char*>(data), size);
  FilePasswordStorage::Contents loaded;
  try {
    loaded = FilePasswordStorage::Parse(contents);
  } catch (const std::runtime_error&) {
    return 0;
  }
  try {
    const FilePasswordStorage::Contents reloaded = FilePasswordStorage::Parse(
        FilePasswordStorage::Serialize(loaded.passwords));
    if (reloaded.version != FilePasswordStorage::kVersion ||
        reloaded.passwords != loaded.passwords) {
      abort();
    }
  } catch (const std::runtime_error&) {
    // Too many records for one image: refused on write, as a change would be.
  }
  return 0;
}
