// Any bytes as the contents of "password.dat": a table of passwords or a
// clear error, never a crash. A table that loads is written back and must
// load to the same table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "server/storage/configuration/file_password_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view contents(reinterpret_cast<const char*>(data), size);
  FilePasswordStorage::Passwords passwords;
  try {
    passwords = FilePasswordStorage::Parse(contents);
  } catch (const std::runtime_error&) {
    return 0;
  }
  try {
    if (FilePasswordStorage::Parse(FilePasswordStorage::Serialize(passwords)) !=
        passwords) {
      abort();
    }
  } catch (const std::runtime_error&) {
    // Too many records for one image: refused on write, as a change would be.
  }
  return 0;
}
