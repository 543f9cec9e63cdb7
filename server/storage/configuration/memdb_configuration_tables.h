// `cfg::VellumarDatabase`: the fifteen in-memory tables of the default
// configuration driver, one per record layout, with their field numbers
// (shared with table_model.h) and tags (the keys of the stored tagged form,
// which "configuration.gb" relies on). Field 1 is the record id, 2 the parent
// row id, 3 the display name.
//
// Owned by `MemdbConfigurationDatabase`; io thread only.

#ifndef SERVER_STORAGE_CONFIGURATION_MEMDB_CONFIGURATION_TABLES_H_
#define SERVER_STORAGE_CONFIGURATION_MEMDB_CONFIGURATION_TABLES_H_

#include <array>

#include "server/storage/configuration/memdb_table.h"

namespace cfg {

// Table ids, which are also the namespaces of the tables' node ids.
enum TableId : uint8_t {
  kTsTable = 1,
  kTitTable = 2,
  kModbusDeviceTable = 3,
  kGroupTable = 4,
  kUserTable = 5,
  kHistoricalDbTable = 6,
  kSimulationSignalTable = 9,
  kIec60870LinkTable = 10,
  kIec60870DeviceTable = 11,
  kModbusLinkTable = 12,
  kTsFormatTable = 14,
  kParameterTable = 15,
  kTransmissionItemTable = 16,
  kIec61850DeviceTable = 17,
  kIec61850RcbTable = 18,
};

// The table ids in the order the tables are made.
inline constexpr std::array<uint8_t, 15> kTableCreationOrder = {
    1, 2, 4, 6, 14, 5, 9, 10, 11, 17, 18, 15, 16, 3, 12};

// The layout of a table id; null for an id without a table.
const memdb::TableDescriptor* GetTableDescriptor(int table_id);

class VellumarDatabase : public memdb::MemoryDB {
 public:
  // Makes every table, empty and without an accessor.
  VellumarDatabase();
};

}  // namespace cfg

#endif  // SERVER_STORAGE_CONFIGURATION_MEMDB_CONFIGURATION_TABLES_H_
