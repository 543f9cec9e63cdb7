/*
 * Keeps records as flat byte buffers in a map ordered by id, with each field found at the offset
 * its descriptor gives. A buffer carries the accessor's reference right behind the record bytes,
 * so an update or removal can name the stored copy. Insertions, updates and deletions stand only
 * if the accessor, when one is set, accepts them; loading bypasses it, since those records come
 * from the store. Serializing and deserializing match fields by tag, not position, so stored data
 * may come from a somewhat different layout.
 */
#include "server/storage/configuration/memdb_table.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace memdb {

namespace {

// Gives 0 for text, whose size comes from the spec, and for unknown codes; `MakeTableDescriptor`
// refuses a size of 0, so an unknown type never enters a layout.
int32_t FixedSizeOf(int32_t type) {
  switch (type) {
    case kFieldUInt8:
    case kFieldBool:
      return 1;
    case kFieldInt16:
      return 2;
    case kFieldInt32:
      return 4;
    case kFieldDouble:
      return 8;
    default:
      return 0;
  }
}

size_t TextLength(const uint8_t* data, size_t capacity) {
  const void* end = memchr(data, 0, capacity);
  return end ? static_cast<const uint8_t*>(end) - data : capacity;
}

// A tagged item's header: tag, then the data length as a little-endian
// uint16.
constexpr size_t kItemHeaderSize = 3;

}  // namespace

const FieldDescriptor* TableDescriptor::FindByNumber(int number) const {
  for (const FieldDescriptor& field : fields) {
    if (field.number == number) return &field;
  }
  return nullptr;
}

const FieldDescriptor* TableDescriptor::FindByTag(int tag) const {
  for (const FieldDescriptor& field : fields) {
    if (field.tag == tag) return &field;
  }
  return nullptr;
}

// Offsets are a running sum: a 32-bit id, a text of 21 and an 8-bit field land at 0, 4 and 25, and
// the record takes 26 bytes. Nothing is aligned, which is why multi-byte fields are read and
// written with memcpy.
TableDescriptor MakeTableDescriptor(std::initializer_list<FieldSpec> fields) {
  TableDescriptor descriptor;
  int32_t offset = 0;
  for (const FieldSpec& spec : fields) {
    const int32_t size =
        spec.type == kFieldText ? spec.text_size : FixedSizeOf(spec.type);
    if (size <= 0 || descriptor.FindByTag(spec.tag) ||
        descriptor.FindByNumber(spec.number)) {
      throw std::logic_error("bad memdb table layout");
    }
    descriptor.fields.push_back(
        {spec.number, spec.tag, offset, size, spec.type});
    offset += size;
  }
  // `RecordId` reads the first four bytes without consulting the descriptor, so the id has to sit
  // there.
  if (descriptor.fields.empty() || descriptor.fields[0].number != kIdField ||
      descriptor.fields[0].type != kFieldInt32) {
    throw std::logic_error("memdb records start with their id");
  }
  descriptor.record_size = offset;
  return descriptor;
}

// The descriptor is held by reference and must outlive the table.
Table::Table(uint8_t table_id, const TableDescriptor& descriptor)
    : table_id_(table_id),
      descriptor_(descriptor),
      allocation_size_(descriptor.record_size + sizeof(Reference)) {}

Table::~Table() {
  // The accessor may still refer to the records while it goes.
  accessor_.reset();
  records_.clear();
}

void Table::InitRecord(uint8_t* record) const {
  memset(record, 0, record_size());
}

void Table::set_accessor(std::unique_ptr<TableAccessor> accessor) {
  accessor_ = std::move(accessor);
}

uint8_t* Table::GetField(uint8_t* record, int number) const {
  const FieldDescriptor* field = descriptor_.FindByNumber(number);
  return field ? record + field->offset : nullptr;
}

const uint8_t* Table::GetField(const uint8_t* record, int number) const {
  const FieldDescriptor* field = descriptor_.FindByNumber(number);
  return field ? record + field->offset : nullptr;
}

// static
uint32_t Table::RecordId(const uint8_t* record) {
  uint32_t id;
  memcpy(&id, record, sizeof(id));
  return id;
}

// Works only on buffers the table allocated; a bare record of `record_size()` bytes ends where the
// reference would start.
Reference Table::RecordReference(const uint8_t* record) const {
  Reference reference;
  memcpy(&reference, record + record_size(), sizeof(reference));
  return reference;
}

const uint8_t* Table::FindRecord(uint32_t id) const {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second.get();
}

uint32_t Table::GenerateId() {
  // Counting up never wraps round: 0 is no id, 0xFFFFFFFF reads back as an
  // empty id field, and the low ids are the ones most likely in use.
  uint64_t id = next_id_ == 0 ? 1 : next_id_;
  // The map is ordered, so one walk passes a run of taken ids and stops at the first gap: with 1,
  // 2 and 4 taken, successive calls give 3, then 5.
  for (auto it = records_.lower_bound(static_cast<uint32_t>(id));
       it != records_.end() && it->first == id; ++it) {
    ++id;
  }
  // Parking the counter on the null value makes later calls end here too, until `set_next_id`
  // moves it.
  if (id >= kNullInt32) {
    next_id_ = kNullInt32;
    return 0;
  }
  next_id_ = static_cast<uint32_t>(id + 1);
  return static_cast<uint32_t>(id);
}

std::unique_ptr<uint8_t[]> Table::NewBuffer() const {
  return std::make_unique<uint8_t[]>(allocation_size_);
}

// Values ahead of a refused one are already written when this returns false, so callers pass a
// scratch copy, never a record in the map.
bool Table::ApplyValues(uint8_t* record, size_t count,
                        const FieldValue* values) const {
  for (size_t i = 0; i < count; ++i) {
    const FieldValue& value = values[i];
    if (value.index < 0 ||
        static_cast<size_t>(value.index) >= descriptor_.fields.size() ||
        value.length < 0 || (value.length > 0 && !value.data)) {
      return false;
    }
    const FieldDescriptor& field = descriptor_.fields[value.index];
    uint8_t* target = record + field.offset;
    if (field.type == kFieldText) {
      const size_t length =
          TextLength(static_cast<const uint8_t*>(value.data), value.length);
      // One byte stays free for the terminator: a field of size 6 takes "abcde" but refuses six
      // characters.
      if (length >= static_cast<size_t>(field.size)) return false;
      // Clearing the whole field terminates the text and removes the tail of a longer earlier one.
      memset(target, 0, field.size);
      if (length) memcpy(target, value.data, length);
    } else {
      if (value.length != field.size) return false;
      memcpy(target, value.data, field.size);
    }
  }
  return true;
}

const uint8_t* Table::Insert(uint32_t id, size_t count,
                             const FieldValue* values) {
  if (id == 0 || id == kNullInt32) return nullptr;
  std::vector<uint8_t> record(record_size());
  InitRecord(record.data());
  if (!ApplyValues(record.data(), count, values)) return nullptr;
  // Written after the values, so that a value for field 0 cannot replace the id the caller asked
  // for.
  memcpy(record.data(), &id, sizeof(id));
  return AddRecord(record.data());
}

const uint8_t* Table::AddRecord(const uint8_t* record) {
  const uint32_t id = RecordId(record);
  auto [it, inserted] = records_.try_emplace(id);
  if (!inserted) return nullptr;
  it->second = NewBuffer();
  uint8_t* stored = it->second.get();
  memcpy(stored, record, record_size());
  // Stays 0, meaning no reference, when the table has no accessor.
  Reference reference = 0;
  if (accessor_) {
    bool stored_ok = false;
    std::tie(stored_ok, reference) = accessor_->Insert(stored);
    if (!stored_ok) {
      // Kept, the record would carry no reference and be handed to the
      // accessor by a later update or removal.
      records_.erase(it);
      return nullptr;
    }
  }
  memcpy(stored + record_size(), &reference, sizeof(reference));
  return stored;
}

const uint8_t* Table::LoadRecord(Reference reference, const uint8_t* record) {
  auto [it, inserted] = records_.try_emplace(RecordId(record));
  if (!inserted) return nullptr;
  it->second = NewBuffer();
  memcpy(it->second.get(), record, record_size());
  memcpy(it->second.get() + record_size(), &reference, sizeof(reference));
  return it->second.get();
}

bool Table::Update(uint32_t id, size_t count, const FieldValue* values) {
  auto it = records_.find(id);
  if (it == records_.end()) return false;
  uint8_t* stored = it->second.get();

  // The changes go into a copy; the record changes only once the copy is
  // stored, so that memory never holds what the file does not.
  std::unique_ptr<uint8_t[]> copy = NewBuffer();
  // Copies the reference along with the record, so the new buffer can still be matched to its
  // stored copy.
  memcpy(copy.get(), stored, allocation_size_);
  size_t changed = 0;
  for (size_t i = 0; i < count; ++i) {
    if (values[i].index == 0) continue;  // The id stays.
    if (!ApplyValues(copy.get(), 1, &values[i])) return false;
    ++changed;
  }
  if (changed == 0) return true;
  if (accessor_ && !accessor_->Update(RecordReference(stored), copy.get()))
    return false;
  // Frees the old buffer: pointers to this record from an earlier `FindRecord` or `Insert` are
  // invalid from here on.
  it->second = std::move(copy);
  return true;
}

bool Table::Delete(uint32_t id) {
  auto it = records_.find(id);
  if (it == records_.end()) return false;
  // Must come before the erase, which frees the buffer holding the reference.
  if (accessor_ && !accessor_->Remove(RecordReference(it->second.get())))
    return false;
  records_.erase(it);
  return true;
}

size_t Table::Serialize(const uint8_t* record, uint8_t* buffer,
                        size_t capacity) const {
  size_t position = 0;
  for (const FieldDescriptor& field : descriptor_.fields) {
    const uint8_t* data = record + field.offset;
    const size_t length = field.type == kFieldText
                              ? TextLength(data, field.size)
                              : static_cast<size_t>(field.size);
    // `position` never exceeds `capacity`, so the subtraction cannot wrap. An empty text still
    // takes its three header bytes.
    if (capacity - position < kItemHeaderSize + length)
      throw std::runtime_error("Write error");
    buffer[position] = field.tag;
    buffer[position + 1] = static_cast<uint8_t>(length);
    buffer[position + 2] = static_cast<uint8_t>(length >> 8);
    memcpy(buffer + position + kItemHeaderSize, data, length);
    position += kItemHeaderSize + length;
  }
  return position;
}

void Table::Deserialize(const uint8_t* data, size_t length,
                        uint8_t* record) const {
  // Fields without a usable item keep these blank values.
  InitRecord(record);
  size_t position = 0;
  while (position < length) {
    if (length - position < kItemHeaderSize)
      throw std::runtime_error("read error");
    const uint8_t tag = data[position];
    // Low byte first: 0x2C, 0x01 gives 0x2C | 0x100 = 300.
    const size_t item_length =
        data[position + 1] | (static_cast<size_t>(data[position + 2]) << 8);
    position += kItemHeaderSize;
    if (length - position < item_length)
      throw std::runtime_error("read error");
    const uint8_t* item = data + position;
    // Stepping past the item before looking at its tag lets a skipped item leave `position` at the
    // next header.
    position += item_length;

    const FieldDescriptor* field = descriptor_.FindByTag(tag);
    if (!field) continue;
    uint8_t* target = record + field->offset;
    // The last byte is kept for the terminator, so eight letters read into a field of size 6 leave
    // five.
    if (field->type == kFieldText) {
      // A field that shrank since the record was written keeps the start.
      const size_t kept = TextLength(
          item, std::min(item_length, static_cast<size_t>(field->size - 1)));
      memset(target, 0, field->size);
      memcpy(target, item, kept);
    } else if (item_length == static_cast<size_t>(field->size)) {
      memcpy(target, item, item_length);
    }
  }
}

void TableImpl::InitRecord(uint8_t* record) const {
  memset(record, 0, record_size());
  for (const FieldDescriptor& field : descriptor().fields) {
    uint8_t* target = record + field.offset;
    switch (field.type) {
      case kFieldUInt8:
      case kFieldBool:
        *target = 0xFF;
        break;
      case kFieldInt16:
      case kFieldInt32:
        // All bits set is the null value at either width, 0xFFFF or 0xFFFFFFFF, so one fill serves
        // both.
        memset(target, 0xFF, field.size);
        break;
      case kFieldDouble:
        memcpy(target, &kNullDoubleBits, sizeof(kNullDoubleBits));
        break;
      // Text needs nothing more: the zero fill above already made it empty, its null value.
      default:
        break;
    }
  }
}

MemoryDB::MemoryDB() = default;
MemoryDB::~MemoryDB() = default;

bool MemoryDB::AddTable(std::unique_ptr<Table> table) {
  if (!table || table->table_id() >= kMaxTables) return false;
  tables_[table->table_id()] = std::move(table);
  return true;
}

// The database keeps ownership; the pointer dies when `AddTable` refills the slot.
Table* MemoryDB::GetTable(int table_id) const {
  if (table_id < 0 || table_id >= kMaxTables) return nullptr;
  return tables_[table_id].get();
}

}  // namespace memdb
