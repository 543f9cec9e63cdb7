// Any bytes as the stored tagged form of a configuration record: a record or
// the clear "read error", never a crash. The first byte picks the table. A
// record that loads is written back and must load to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "server/storage/configuration/memdb_configuration_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static cfg::VellumarDatabase* database = new cfg::VellumarDatabase();
  const uint8_t table_id =
      cfg::kTableCreationOrder[data[0] % cfg::kTableCreationOrder.size()];
  const memdb::Table& table = *database->GetTable(table_id);

  std::vector<uint8_t> record(table.record_size());
  try {
    table.Deserialize(data + 1, size - 1, record.data());
  } catch (const std::runtime_error&) {
    return 0;
  }
  uint8_t stored[2048];
  const size_t length = table.Serialize(record.data(), stored, sizeof(stored));
  std::vector<uint8_t> again(table.record_size());
  table.Deserialize(stored, length, again.data());
  if (memcmp(record.data(), again.data(), record.size()) != 0) abort();
  return 0;
}
