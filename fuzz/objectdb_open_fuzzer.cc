// Opens arbitrary bytes as an object store file: the result is a store or a
// clear error, never a crash, a hang or an allocation the input asks for.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/storage/objectdb/object_database.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/objectdb_open_fuzz_" +
           std::to_string(::getpid()) + ".gb";
  }();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file)
    return 0;
  if (size > 0)
    std::fwrite(data, 1, size, file);
  std::fclose(file);

  std::string error;
  if (auto db = objectdb::Database::Open(path, &error)) {
    for (const std::string& name : db->TableNames()) {
      objectdb::Table* table = db->FindTable(name);
      std::string record;
      for (objectdb::ObjectId id : table->SelectAll())
        table->Fetch(id, &record);
    }
    db->Close();
  } else if (error.empty()) {
    __builtin_trap();  // a refusal must say why
  }
  ::unlink(path.c_str());
  ::unlink((path + ".tmp").c_str());
  return 0;
}
