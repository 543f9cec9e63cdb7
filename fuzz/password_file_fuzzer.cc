// Any bytes as the contents of "password.dat": a table of passwords or a
// clear error, never a crash. A table that loads holds one password for
// each distinct user its records name (the whole node id in version 2, the
// user a number names in version 1), the last record's; loaded, of either
// version, it is written back in the current one and must load to the same
// table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/storage/configuration/file_password_storage.h"

namespace {

uint32_t ReadUint32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
         uint32_t(p[3]) << 24;
}

// The users the records of well-formed contents name, each with the
// password of its last record, read by walking the records again.
FilePasswordStorage::Passwords ReadRecords(std::string_view contents,
                                           int version) {
  FilePasswordStorage::Passwords records;
  const size_t header = version == 1 ? 5 : 7;
  const auto* bytes = reinterpret_cast<const uint8_t*>(contents.data());
  for (size_t offset = 1; offset < contents.size();) {
    if (contents.size() - offset < header) abort();
    const uint8_t* p = bytes + offset;
    const size_t length = p[header - 1];
    if (contents.size() - offset - header < length) abort();
    const scada::NodeId user =
        version == 1
            ? FilePasswordStorage::NumberOnlyUserId(ReadUint32(p))
            : scada::NodeId(
                  ReadUint32(p + 2),
                  static_cast<scada::NamespaceIndex>(p[0] | p[1] << 8));
    records[user] = std::string(contents.substr(offset + header, length));
    offset += header + length;
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view contents(reinterpret_cast<const char*>(data), size);
  FilePasswordStorage::Contents loaded;
  try {
    loaded = FilePasswordStorage::Parse(contents);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (loaded.version != 1 && loaded.version != 2) abort();
  // Two users of one number, in two namespaces, are two users.
  if (ReadRecords(contents, loaded.version) != loaded.passwords) abort();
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
