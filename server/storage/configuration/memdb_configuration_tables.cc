/*
 * Defines the record layout of each configuration table and creates the tables from those layouts.
 * Every layout is a static descriptor built on first use, and GetTableDescriptor maps a table id
 * to it. The VellumarDatabase constructor walks kTableCreationOrder, looks up each id there and
 * hands the layout to a new table. A field's number identifies it to the program while its tag
 * identifies it in stored data, so changing the tag of an existing field cuts it off from records
 * already written.
 */
#include "server/storage/configuration/memdb_configuration_tables.h"

#include <memory>

namespace cfg {

namespace {

using memdb::FieldSpec;
using memdb::MakeTableDescriptor;
using memdb::TableDescriptor;

// The codec reserves a null value for each of these types except kText, where empty text plays
// that part. A kBool field therefore has three states: null, false and true.
constexpr int32_t kU8 = memdb::kFieldUInt8;
constexpr int32_t kI16 = memdb::kFieldInt16;
constexpr int32_t kI32 = memdb::kFieldInt32;
constexpr int32_t kText = memdb::kFieldText;
constexpr int32_t kBool = memdb::kFieldBool;
constexpr int32_t kDouble = memdb::kFieldDouble;

// Fields as {number, tag, type[, text size with terminator]}.

const TableDescriptor& TsDescriptor() {
  // The local static is built once, on the first call, and C++ guards that step against concurrent
  // callers. It lives until the program ends, which lets GetTableDescriptor hand out its address.
  // The other descriptor functions rely on the same rule.
  static const TableDescriptor descriptor = MakeTableDescriptor({
      {1, 1, kI32},        {2, 2, kI32},          {3, 3, kText, 101},
      {21, 46, kText, 21}, {23, 50, kText, 101},  {24, 53, kText, 101},
      {66, 108, kText, 101}, {19, 40, kText, 101}, {99, 150, kBool},
      {17, 38, kU8},       {5, 13, kBool},        {67, 109, kI32},
      {53, 85, kI32},      {59, 96, kBool},       {60, 97, kI32},
      {20, 41, kBool},     {4, 4, kI32},
  });
  return descriptor;
}

// Numbers and tags overlap here without matching: field 100 is stored under tag 103, while tag 100
// belongs to field 63. Mistaking one for the other picks a different field of the same type.
const TableDescriptor& TitDescriptor() {
  // A text size counts the terminator, so 21 holds 20 bytes, 16 holds 15 and 11 holds 10.
  // VariantToField shortens longer text to fit, while FieldFromText refuses it.
  static const TableDescriptor descriptor = MakeTableDescriptor({
      {1, 1, kI32},          {2, 2, kI32},          {3, 3, kText, 101},
      {21, 46, kText, 21},   {23, 50, kText, 101},  {24, 53, kText, 101},
      {66, 108, kText, 101}, {19, 40, kText, 101},  {99, 150, kBool},
      {17, 38, kU8},         {67, 109, kI32},       {18, 39, kText, 16},
      {8, 16, kU8},          {9, 17, kU8},          {10, 18, kDouble},
      {11, 19, kDouble},     {12, 20, kDouble},     {13, 21, kDouble},
      {64, 101, kDouble},    {63, 100, kDouble},    {15, 34, kDouble},
      {14, 33, kDouble},     {27, 56, kText, 11},   {59, 96, kBool},
      {60, 97, kI32},        {20, 41, kBool},       {4, 4, kI32},
      {100, 103, kDouble},   {101, 104, kDouble},
  });
  return descriptor;
}

// Tags are unique only within a table. Tag 103 is field 92 here, field 90 in ModbusLinkDescriptor
// and field 70 in Iec60870LinkDescriptor, so a stored record can be read only with the layout of
// its own table.
const TableDescriptor& ModbusDeviceDescriptor() {
  static const TableDescriptor descriptor = MakeTableDescriptor({
      {1, 1, kI32}, {2, 2, kI32}, {3, 3, kText, 51}, {65, 102, kBool},
      {92, 103, kU8}, {93, 104, kU8}, {94, 105, kI32},
  });
  return descriptor;
}

// Tag 96 is field 98 here but field 59 in TsDescriptor and TitDescriptor. Both are kBool, so the
// type does not reveal a mix-up.
const TableDescriptor& GroupDescriptor() {
  static const TableDescriptor descriptor = MakeTableDescriptor({
      {1, 1, kI32}, {2, 2, kI32}, {3, 3, kText, 51}, {98, 96, kBool},
  });
  return descriptor;
}

// Without field 2 these records have no parent row id, so the table is flat.
const TableDescriptor& UserDescriptor() {
  static const TableDescriptor descriptor = MakeTableDescriptor({
      {1, 1, kI32}, {3, 3, kText, 51}, {26, 55, kI32},
  });
  return descriptor;
}

const TableDescriptor& HistoricalDbDescriptor() {
  static const TableDescriptor descriptor = MakeTableDescriptor({
      {1, 1, kI32}, {3, 3, kText, 51}, {68, 110, kI32},
  });
  return descriptor;
}

const TableDescriptor& SimulationSignalDescriptor() {
  static const TableDescriptor descriptor = MakeTableDescriptor({
      {1, 1, kI32}, {2, 2, kI32}, {3, 3, kText, 51}, {16, 35, kU8},
      {25, 54, kI32}, {61, 98, kI32}, {62, 99, kI32},
  });
  return descriptor;
}

// Tag 110 is a kI16 here and a kI32 in HistoricalDbDescriptor, so even the width of a tagged value
// depends on the table.
const TableDescriptor& Iec60870LinkDescriptor() {
  static const TableDescriptor descriptor = MakeTableDescriptor({
      {1, 1, kI32},     {2, 2, kI32},     {3, 3, kText, 51},
      {54, 90, kU8},    {55, 91, kU8},    {69, 200, kText, 101},
      {28, 57, kU8},    {29, 58, kU8},    {77, 110, kI16},
      {51, 82, kI16},   {52, 83, kI16},   {56, 93, kU8},
      {57, 94, kU8},    {58, 95, kU8},    {65, 102, kBool},
      {70, 103, kBool}, {71, 104, kU8},   {72, 105, kU8},
      {73, 106, kI16},  {74, 107, kI16},  {75, 108, kI16},
      {76, 109, kBool},
  });
  return descriptor;
}

// Fields 35 to 50 have the tag number + 31: field 35 is tag 66 and field 50 is tag 81. The rule
// does not cover the other fields, as field 33 has tag 62, so tags must be looked up and not
// computed.
const TableDescriptor& Iec60870DeviceDescriptor() {
  static const TableDescriptor descriptor = MakeTableDescriptor({
      {1, 1, kI32},   {2, 2, kI32},   {3, 3, kText, 51}, {65, 102, kBool},
      {78, 6, kI16},  {80, 8, kI16},  {22, 47, kBool},   {30, 59, kI16},
      {34, 65, kBool}, {33, 62, kI16}, {79, 7, kI16},    {81, 9, kBool},
      // The sixteen group poll periods: number and tag rise together.
      {35, 66, kI16}, {36, 67, kI16}, {37, 68, kI16},    {38, 69, kI16},
      {39, 70, kI16}, {40, 71, kI16}, {41, 72, kI16},    {42, 73, kI16},
      {43, 74, kI16}, {44, 75, kI16}, {45, 76, kI16},    {46, 77, kI16},
      {47, 78, kI16}, {48, 79, kI16}, {49, 80, kI16},    {50, 81, kI16},
  });
  return descriptor;
}

const TableDescriptor& ModbusLinkDescriptor() {
  static const TableDescriptor descriptor = MakeTableDescriptor({
      {1, 1, kI32}, {2, 2, kI32}, {3, 3, kText, 51}, {69, 200, kText, 101},
      {90, 103, kU8}, {65, 102, kBool}, {91, 104, kI32},
  });
  return descriptor;
}

const TableDescriptor& TsFormatDescriptor() {
  static const TableDescriptor descriptor = MakeTableDescriptor({
      {1, 1, kI32}, {3, 3, kText, 51}, {6, 14, kText, 51},
      {7, 15, kText, 51}, {31, 60, kU8}, {32, 61, kU8},
  });
  return descriptor;
}

// Field 82 has the largest text size of these layouts, 200 bytes and a terminator. Its tag 4 is an
// integer field in TsDescriptor.
const TableDescriptor& ParameterDescriptor() {
  static const TableDescriptor descriptor = MakeTableDescriptor({
      {1, 1, kI32}, {3, 3, kText, 51}, {82, 4, kText, 201},
  });
  return descriptor;
}

// This layout has neither field 2 nor field 3, so code that handles tables generically cannot
// count on a parent or a display name. Field 1 is the one field present in every layout.
const TableDescriptor& TransmissionItemDescriptor() {
  static const TableDescriptor descriptor = MakeTableDescriptor({
      {1, 1, kI32}, {83, 4, kU8}, {84, 5, kI32}, {85, 6, kI32},
      {88, 9, kI32}, {87, 8, kI32}, {86, 7, kI32},
  });
  return descriptor;
}

const TableDescriptor& Iec61850DeviceDescriptor() {
  static const TableDescriptor descriptor = MakeTableDescriptor({
      {1, 1, kI32}, {2, 2, kI32}, {3, 3, kText, 51}, {65, 102, kBool},
      {95, 103, kText, 51}, {96, 104, kI16},
  });
  return descriptor;
}

const TableDescriptor& Iec61850RcbDescriptor() {
  static const TableDescriptor descriptor = MakeTableDescriptor({
      {1, 1, kI32}, {2, 2, kI32}, {3, 3, kText, 51}, {97, 103, kText, 101},
  });
  return descriptor;
}

}  // namespace

// Any int may be passed: 0, 7, 8, 13 and negative ids reach the default and give null. The result
// points to a static descriptor, so the caller must not free it.
const memdb::TableDescriptor* GetTableDescriptor(int table_id) {
  switch (table_id) {
    case kTsTable:
      return &TsDescriptor();
    case kTitTable:
      return &TitDescriptor();
    case kModbusDeviceTable:
      return &ModbusDeviceDescriptor();
    case kGroupTable:
      return &GroupDescriptor();
    case kUserTable:
      return &UserDescriptor();
    case kHistoricalDbTable:
      return &HistoricalDbDescriptor();
    case kSimulationSignalTable:
      return &SimulationSignalDescriptor();
    case kIec60870LinkTable:
      return &Iec60870LinkDescriptor();
    case kIec60870DeviceTable:
      return &Iec60870DeviceDescriptor();
    case kModbusLinkTable:
      return &ModbusLinkDescriptor();
    case kTsFormatTable:
      return &TsFormatDescriptor();
    case kParameterTable:
      return &ParameterDescriptor();
    case kTransmissionItemTable:
      return &TransmissionItemDescriptor();
    case kIec61850DeviceTable:
      return &Iec61850DeviceDescriptor();
    case kIec61850RcbTable:
      return &Iec61850RcbDescriptor();
    default:
      return nullptr;
  }
}

// A new table needs a TableId entry, a descriptor, a case in GetTableDescriptor and a place in
// kTableCreationOrder, whose array size has to grow with it.
VellumarDatabase::VellumarDatabase() {
  for (uint8_t table_id : kTableCreationOrder) {
    // The dereference relies on every id in kTableCreationOrder having a case in
    // GetTableDescriptor.
    AddTable(std::make_unique<memdb::TableImpl>(table_id,
                                                *GetTableDescriptor(table_id)));
  }
}

}  // namespace cfg
