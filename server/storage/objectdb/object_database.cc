/*
 * Keeps tables of records in memory and makes their changes durable in a single file of
 * checksummed commit records. A change through a table takes effect in memory at once and leaves
 * an undo entry and redo bytes with the database; `Commit` appends the redo bytes as one synced
 * block, while `Rollback` applies the undo entries backwards. Opening locks the file, replays its
 * blocks through the same `Apply` methods that rollback uses, and cuts off a torn end. When
 * replaced and removed records make up too much of the file, `Compact` writes a snapshot beside it
 * and renames that over it. Index keys are byte strings that sort like the values they stand for,
 * so a lookup can be a walk over one ordered set.
 */
#include "server/storage/objectdb/object_database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "server/storage/objectdb/record_codec.h"

namespace objectdb {

// Stores the eight bytes in the machine's own order. They fit a raw field of size 8, the size that
// `ValidateDescriptor` demands of a field compared as a time.
Value Value::Time(std::int64_t microseconds) {
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &microseconds, 8);
  return Bytes(std::move(bytes));
}

namespace detail {

// File layout. The header names the format; every commit record is
//   u32 payload length, u32 CRC32 of the payload, payload, u32 marker.
constexpr char kFileMagic[8] = {'K', 'S', 'O', 'B', 'J', 'D', 'B', '\n'};
// `Load` compares the whole header, so raising this number makes files written before it
// unreadable unless `Load` learns to accept both.
constexpr std::uint32_t kFileVersion = 1;
// Eight bytes of magic, four of version and four zero bytes. `Compact` and `Load` both build the
// header in this layout, and they must stay alike.
constexpr std::size_t kHeaderSize = 16;
constexpr std::uint32_t kCommitMarker = 0x54494D43;  // "CMIT"
// Four bytes each for the length, the checksum and the marker. A payload of 100 bytes thus takes
// 112 bytes in the file.
constexpr std::size_t kBlockOverhead = 12;
// A commit record larger than this is taken for damage, never allocated.
constexpr std::uint32_t kMaxBlockSize = 1u << 30;
// One below the largest 32-bit number, so that `next_object_id_` can step past the last id without
// wrapping to 0. That value is how `AllocateObjectId` knows the ids are used up.
constexpr ObjectId kMaxObjectId = 0xFFFFFFFE;
// Open rewrites the file when its log has grown this much past the data.
constexpr std::uint64_t kCompactSlack = 4u << 20;
constexpr std::uint32_t kMaxIndexedFieldSize = 128;
// Counts the single-field and the compound indexes of a descriptor together.
constexpr std::size_t kMaxIndexes = 16;

// These numbers are written to the file. Changing or reusing one would make existing files replay
// as something else; a new operation needs a new number.
enum Op : std::uint8_t {
  kOpCreateTable = 1,
  kOpInsert = 2,
  kOpUpdate = 3,
  kOpRemove = 4,
  kOpClear = 5,
  kOpAutoIncrement = 6,
  kOpNextObjectId = 7,
};

// Uses the form of `strerror_r` that returns the text, which may lie outside `buffer`; so the
// returned pointer is read, not the buffer. The result is copied before the buffer goes away.
std::string ErrnoText(int error) {
  char buffer[256];
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text;
}

// pread/pwrite until done: a short transfer continues, EINTR retries, an end
// of file before `size` bytes is EIO.
bool TransferAll(int fd, char* data, std::size_t size, off_t offset,
                 bool write, int* error) {
  while (size > 0) {
    ssize_t n = write ? ::pwrite(fd, data, size, offset)
                      : ::pread(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      *error = errno;
      return false;
    }
    // For a read this is the end of the file. Going on would loop forever, as no further call
    // would bring more bytes.
    if (n == 0) {
      *error = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

bool WriteAll(int fd, const char* data, std::size_t size, off_t offset,
              int* error) {
  // The cast is needed because reading and writing share one function. With `write` set the data
  // is only handed to `pwrite`, which does not change it.
  return TransferAll(fd, const_cast<char*>(data), size, offset, true, error);
}

bool ReadAll(int fd, char* data, std::size_t size, off_t offset, int* error) {
  return TransferAll(fd, data, size, offset, false, error);
}

// A new or renamed file is sure to be found after a power loss only once its folder has been
// synced too. The folder is taken from the path: "a/b" gives "a", "/b" gives "/" and a bare "b"
// gives ".".
bool SyncDirectoryOf(const std::string& path, int* error) {
  std::string dir = ".";
  auto slash = path.rfind('/');
  if (slash != std::string::npos)
    dir = slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  bool ok = ::fsync(fd) == 0;
  if (!ok)
    *error = errno;
  ::close(fd);
  return ok;
}

// Checks a table description before anything relies on its offsets and sizes. It serves both the
// descriptions passed by callers and those read back from the file, and returns the first problem
// as text, or an empty text when there is none.
std::string ValidateDescriptor(const TableDescriptor& d) {
  if (d.name.empty() || d.name.size() > 255)
    return "invalid table name";
  if (d.record_size > kMaxFixedSize)
    return "record of table " + d.name + " is too large";
  if (d.fields.size() > 256)
    return "too many fields in table " + d.name;
  bool has_array = false;
  bool has_autoincrement = false;
  std::size_t indexed = 0;
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const FieldDescriptor& f = d.fields[i];
    std::string where = "field " + f.name + " of table " + d.name;
    if (f.name.empty() || f.name.size() > 255)
      return "invalid field name in table " + d.name;
    // Fields are found by name through the first match, so a second field of the same name could
    // not be reached.
    for (std::size_t j = 0; j < i; ++j) {
      if (d.fields[j].name == f.name)
        return "duplicate " + where;
    }
    // Stays 0 for raw fields, whose size is free. The size check after the switch is skipped for
    // them.
    std::uint32_t expected = 0;
    switch (f.type) {
      case FieldType::kInt1: expected = 1; break;
      case FieldType::kInt2: expected = 2; break;
      case FieldType::kInt4: expected = 4; break;
      case FieldType::kReal8: expected = 8; break;
      case FieldType::kRaw:
        if (f.size == 0)
          return "empty " + where;
        if (f.comparator == Comparator::kFileTime && f.size != 8)
          return "time " + where + " is not 8 bytes";
        if (f.comparator != Comparator::kMemcmp &&
            f.comparator != Comparator::kFileTime)
          return "unknown comparator of " + where;
        break;
      case FieldType::kArray:
        // The array is the variable tail of a record: at most one, starting exactly where the
        // fixed part ends. With a `record_size` of 16 its offset must be 16.
        if (has_array || f.offset != d.record_size ||
            f.size > kMaxArraySize)
          return "invalid array " + where;
        if (f.index_flags != 0)
          return "array " + where + " cannot be indexed";
        has_array = true;
        // Skips the bounds check below, which covers the fixed part only and which the array,
        // lying behind it, would fail.
        continue;
      default:
        return "unknown type of " + where;
    }
    if (expected != 0 && f.size != expected)
      return "wrong size of " + where;
    // Subtracts instead of adding, so that a huge offset cannot wrap around. With a `record_size`
    // of 16, an offset of 12 and a size of 8, it compares 8 with the 4 bytes left and refuses the
    // field.
    if (f.offset > d.record_size || f.size > d.record_size - f.offset)
      return where + " lies outside the record";
    if (f.index_flags & ~(kIndexed | kUnique | kAutoIncrement | kDuplicates))
      return "unknown index flags of " + where;
    if (f.index_flags & (kIndexed | kUnique)) {
      // Index keys are copies of the fields: bounded, so that a file cannot
      // make its indexes many times larger than itself.
      if (f.size > kMaxIndexedFieldSize)
        return "indexed " + where + " is too large";
      if (++indexed > kMaxIndexes)
        return "too many indexes in table " + d.name;
    }
    if (f.index_flags & kAutoIncrement) {
      // `Insert` writes the next number as four bytes into one field, so the field must be a
      // 4-byte integer and there can be just one.
      if (f.type != FieldType::kInt4 || has_autoincrement)
        return "invalid autoincrement " + where;
      has_autoincrement = true;
    }
  }
  // The loop has counted single fields only. Ten of those with seven compound indexes make 17,
  // over the limit of 16.
  if (indexed + d.compound_indexes.size() > kMaxIndexes)
    return "too many indexes in table " + d.name;
  for (const auto& index : d.compound_indexes) {
    if (index.empty() || index.size() > 8)
      return "invalid compound index of table " + d.name;
    for (const auto& name : index) {
      // Each name must exist and must not be the array. `FieldNumber` relies on this later: it
      // throws for an unknown name.
      auto it = std::find_if(d.fields.begin(), d.fields.end(),
                             [&](const auto& f) { return f.name == name; });
      if (it == d.fields.end() || it->type == FieldType::kArray)
        return "compound index of table " + d.name + " names field " + name;
    }
  }
  return {};
}

}  // namespace detail

using namespace detail;  // NOLINT: this file's own helpers.

class DatabaseImpl;

// One table: its records by object id and its indexes, which must change together. `Insert`,
// `Update`, `Remove` and `RemoveAll` check the change, apply it and log it with the database. The
// `Apply` methods only change memory, so that replay and rollback do not log what they do.
class TableImpl final : public Table {
 public:
  TableImpl(DatabaseImpl* db, std::uint32_t number, TableDescriptor descriptor)
      : db_(db), number_(number), descriptor_(std::move(descriptor)) {
    for (std::size_t i = 0; i < descriptor_.fields.size(); ++i) {
      const FieldDescriptor& f = descriptor_.fields[i];
      if (f.index_flags & kAutoIncrement)
        autoincrement_field_ = static_cast<int>(i);
      if (f.type == FieldType::kArray) {
        // Kept for `CheckRecordSize`. The array itself gets no index, so the rest of the loop does
        // not concern it.
        array_size_ = f.size;
        continue;
      }
      // A compound index that starts with the field answers its lookups
      // too; only a unique field needs an index of its own then.
      const bool led = std::any_of(
          descriptor_.compound_indexes.begin(),
          descriptor_.compound_indexes.end(),
          [&](const auto& names) { return names.front() == f.name; });
      // With an indexed field `a` and a compound index on `a` and `b`, no index on `a` alone is
      // made. If `a` is unique it gets one all the same, because compound indexes are added as not
      // unique.
      if ((f.index_flags & kUnique) ||
          ((f.index_flags & kIndexed) && !led)) {
        AddIndex({static_cast<int>(i)}, (f.index_flags & kUnique) != 0);
      }
    }
    AddCompoundIndexes(descriptor_.compound_indexes);
  }

  std::uint32_t number() const { return number_; }
  bool stored() const { return stored_; }
  void set_stored(bool stored) { stored_ = stored; }
  std::int64_t autoincrement() const { return autoincrement_; }

  void AddCompoundIndexes(const std::vector<std::vector<std::string>>& list) {
    for (const auto& names : list) {
      std::vector<int> fields;
      for (const auto& name : names)
        fields.push_back(FieldNumber(name));
      bool exists = std::any_of(indexes_.begin(), indexes_.end(),
                                [&](const Index& i) { return i.fields == fields; });
      if (exists)
        continue;
      AddIndex(fields, false);
      Index& index = indexes_.back();
      // A table may already hold records when a caller asks for a further index. Each of them gets
      // its key here, just as `IndexAdd` does for later ones.
      for (const auto& [oid, record] : records_)
        index.keys.insert(IndexKey(index, record, oid));
      descriptor_.compound_indexes.push_back(names);
      // The new index serves the lookups of a plain index on its first field.
      std::erase_if(indexes_, [&](const Index& i) {
        return i.fields.size() == 1 && i.fields[0] == fields[0] && !i.unique;
      });
    }
  }

  // Table:
  const TableDescriptor& descriptor() const override { return descriptor_; }
  std::size_t size() const override { return records_.size(); }
  ObjectId Insert(std::string_view record) override;
  bool Fetch(ObjectId id, std::string* record) const override {
    auto it = records_.find(id);
    if (it == records_.end())
      return false;
    record->assign(it->second);
    return true;
  }
  std::optional<std::string_view> Peek(ObjectId id) const override {
    auto it = records_.find(id);
    if (it == records_.end())
      return std::nullopt;
    return std::string_view(it->second);
  }
  bool Update(ObjectId id, std::string_view record) override;
  bool Remove(ObjectId id) override;
  std::size_t Remove(const std::vector<ObjectId>& ids) override {
    std::size_t removed = 0;
    for (ObjectId id : ids) {
      // An unknown id is skipped without setting an error. An id listed twice is gone the second
      // time, so it counts once.
      if (records_.count(id) && Remove(id))
        ++removed;
    }
    return removed;
  }
  std::size_t RemoveAll() override;
  std::vector<ObjectId> SelectAll() const override {
    std::vector<ObjectId> ids;
    ids.reserve(records_.size());
    // The map is ordered by id, so the ids come out ascending.
    for (const auto& entry : records_)
      ids.push_back(entry.first);
    return ids;
  }
  std::vector<ObjectId> Select(const Query& query) const override;
  void ForEach(const std::function<bool(ObjectId, std::string_view)>& visit)
      const override {
    for (const auto& [oid, record] : records_) {
      if (!visit(oid, record))
        return;
    }
  }

  // Changes without logging, used by replay and by rollback. They return an
  // error text, empty on success.
  std::string ApplyInsert(ObjectId oid, std::string record);
  std::string ApplyUpdate(ObjectId oid, std::string record,
                          std::string* old_record);
  std::string ApplyRemove(ObjectId oid, std::string* old_record);
  std::map<ObjectId, std::string> ApplyClear() {
    for (auto& index : indexes_)
      index.keys.clear();
    record_bytes_ = 0;
    // Hands the records to the caller instead of dropping them: `RemoveAll` keeps them for undo,
    // while replay lets them go.
    return std::exchange(records_, {});
  }
  void RestoreRecords(std::map<ObjectId, std::string> records) {
    records_ = std::move(records);
    record_bytes_ = 0;
    for (const auto& entry : records_)
      record_bytes_ += entry.second.size();
    // The keys are built anew from the records, since clearing threw them away and the undo entry
    // holds records only.
    for (auto& index : indexes_) {
      index.keys.clear();
      for (const auto& [oid, record] : records_)
        index.keys.insert(IndexKey(index, record, oid));
    }
  }
  void set_autoincrement(std::int64_t value) { autoincrement_ = value; }
  // What a snapshot of the table takes in the file, about.
  std::uint64_t StoredSize() const {
    // An insert takes 13 bytes besides the record: one for the operation and four each for the
    // table number, the object id and the length. The 64 allows roughly for the table's
    // description.
    return 64 + record_bytes_ + records_.size() * 13;
  }
  std::string CheckRecordSize(std::size_t size) const {
    // The array part may have any length up to its limit. With a fixed part of 16 and an array of
    // up to 100 bytes, sizes from 16 to 116 pass.
    std::size_t fixed = descriptor_.record_size;
    if (size < fixed || size > fixed + array_size_) {
      return "record of " + std::to_string(size) + " bytes does not fit table " +
             descriptor_.name;
    }
    return {};
  }
  void NoteAutoIncrement(const std::string& record) {
    if (autoincrement_field_ >= 0) {
      std::int32_t value = 0;
      // Copied out rather than read in place, as the field may lie at an unaligned offset. Callers
      // have checked the record size, so the four bytes are there.
      std::memcpy(&value,
                  record.data() + descriptor_.fields[autoincrement_field_].offset,
                  4);
      // Keeps the highest number seen, so replaying inserts brings the counter back and a smaller
      // value does not lower it.
      autoincrement_ = std::max<std::int64_t>(autoincrement_, value);
    }
  }

 private:
  struct Index {
    std::vector<int> fields;
    bool unique = false;
    // Encoded field values, then the object id (big-endian): entries sort by
    // key, equal keys by object id, which is insertion order.
    std::set<std::string> keys;
  };

  // Makes the index empty. A caller that adds one to a table with records has to fill it.
  void AddIndex(std::vector<int> fields, bool unique) {
    Index index;
    index.fields = std::move(fields);
    index.unique = unique;
    indexes_.push_back(std::move(index));
  }

  int FieldNumber(const std::string& name) const {
    for (std::size_t i = 0; i < descriptor_.fields.size(); ++i) {
      if (descriptor_.fields[i].name == name)
        return static_cast<int>(i);
    }
    throw std::invalid_argument("table " + descriptor_.name + " has no field " +
                                name);
  }

  std::string KeyPrefix(const Index& index, std::string_view record) const {
    std::string key;
    // The encoded fields are joined in index order without separators. The order of `fields`
    // therefore decides which lookups the index can answer.
    for (int f : index.fields)
      AppendFieldKey(descriptor_.fields[f], record, &key);
    return key;
  }
  std::string IndexKey(const Index& index, std::string_view record,
                       ObjectId oid) const {
    // The object id at the end keeps entries apart when two records have equal fields; without it
    // the set would hold just one of them.
    std::string key = KeyPrefix(index, record);
    AppendObjectId(oid, &key);
    return key;
  }
  // The unique index whose key `record` would duplicate, or null.
  const Index* FindDuplicate(std::string_view record, ObjectId self) const {
    for (const auto& index : indexes_) {
      if (!index.unique)
        continue;
      std::string prefix = KeyPrefix(index, record);
      // Finds the first entry with these field values, whatever its object id, since the prefix
      // sorts before any key that extends it.
      auto it = index.keys.lower_bound(prefix);
      for (; it != index.keys.end() && it->compare(0, prefix.size(), prefix) == 0;
           ++it) {
        // An update may leave the key as it is: object 5 then finds its own entry, which is no
        // conflict. An insert passes `kNoObject`, so each entry found counts.
        if (ReadObjectId(*it) != self)
          return &index;
      }
    }
    return nullptr;
  }
  void IndexAdd(std::string_view record, ObjectId oid) {
    for (auto& index : indexes_)
      index.keys.insert(IndexKey(index, record, oid));
  }
  void IndexRemove(std::string_view record, ObjectId oid) {
    // The key is computed from the record, so this must get the contents that were indexed. Called
    // with the new contents, it would leave the old entry behind.
    for (auto& index : indexes_)
      index.keys.erase(IndexKey(index, record, oid));
  }

  bool Matches(std::string_view record,
               const std::vector<std::pair<int, std::string>>& equal, int range,
               const std::string* lower, bool lower_inclusive,
               const std::string* upper, bool upper_inclusive) const;

  DatabaseImpl* db_;
  std::uint32_t number_;
  TableDescriptor descriptor_;
  std::map<ObjectId, std::string> records_;
  std::vector<Index> indexes_;
  int autoincrement_field_ = -1;
  std::int64_t autoincrement_ = 0;
  std::uint32_t array_size_ = 0;
  std::uint64_t record_bytes_ = 0;
  // Whether the table's creation has been committed to the file.
  bool stored_ = false;
};

// Owns the file descriptor and the tables, and collects the undo and redo data of all tables. A
// commit or a rollback therefore covers the changes of every table at once, never of one alone.
class DatabaseImpl final : public Database {
 public:
  DatabaseImpl(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~DatabaseImpl() override { Close(); }

  // Reads the file; an empty text on success.
  std::string Load(bool* compact);

  // Database:
  const std::string& path() const override { return path_; }
  Table* GetTable(const TableDescriptor& descriptor) override;
  Table* FindTable(std::string_view name) override {
    for (auto& table : tables_) {
      if (table->descriptor().name == name)
        return table.get();
    }
    return nullptr;
  }
  std::vector<std::string> TableNames() const override {
    std::vector<std::string> names;
    for (const auto& table : tables_)
      names.push_back(table->descriptor().name);
    return names;
  }
  bool has_pending_changes() const override {
    // A table that was just made counts as a change too, even while it is empty, so that its
    // description reaches the file.
    return !undo_.empty() ||
           std::any_of(tables_.begin(), tables_.end(),
                       [](const auto& t) { return !t->stored(); });
  }
  bool Commit() override;
  void Rollback() override;
  bool Compact() override;
  bool Close() override {
    // A second call, such as the destructor's after an explicit `Close`, does nothing and repeats
    // the first result.
    if (fd_ < 0)
      return pending_close_result_;
    // Closing writes what is pending. If that fails the changes are rolled back and the descriptor
    // is closed all the same, which gives up the lock.
    bool ok = Commit();
    ::close(fd_);
    fd_ = -1;
    pending_close_result_ = ok;
    return ok;
  }
  const std::string& last_error() const override { return last_error_; }

  // Called by the tables.
  bool CheckWritable() {
    if (fd_ < 0)
      return Fail("database " + path_ + " is closed");
    return true;
  }
  bool Fail(std::string error) {
    last_error_ = std::move(error);
    return false;
  }
  ObjectId AllocateObjectId() {
    if (next_object_id_ > kMaxObjectId) {
      Fail("object ids of " + path_ + " are exhausted");
      return kNoObject;
    }
    // Returns the current number and steps on. A rollback of the insert sets the number back, so
    // the id can be given out again.
    return next_object_id_++;
  }
  ObjectId next_object_id() const { return next_object_id_; }

  // Whether the file has grown well past what a snapshot would take: the
  // log of removed and replaced records is then worth rewriting. Rewriting
  // at twice the data keeps its cost in proportion to what was written.
  bool WorthCompacting() const {
    std::uint64_t live = kHeaderSize + kBlockOverhead;
    for (const auto& table : tables_)
      live += table->StoredSize();
    // Both conditions must hold. With 1 MiB of live data the file has to pass 5 MiB, where the
    // slack decides; with 10 MiB it has to pass 20 MiB, where the doubling decides.
    return committed_size_ > kCompactSlack + live &&
           committed_size_ > 2 * live;
  }

  // What it takes to reverse one change; which members are filled depends on `op`. The table
  // pointer stays valid because tables are held by pointer and are not removed from the database.
  struct Undo {
    Op op;
    TableImpl* table;
    ObjectId oid;
    std::string record;  // update, remove: the previous record
    std::int64_t autoincrement = 0;
    ObjectId next_object_id = 0;
    std::map<ObjectId, std::string> records;  // clear: every record
  };
  // Records a change: its undo entry, and its redo bytes appended to the
  // returned buffer by the caller.
  std::string* Log(Undo undo) {
    // Each undo entry must be matched by one operation in the redo bytes: `Commit` writes the one
    // list and `Rollback` applies the other, and both must describe the same changes.
    undo_.push_back(std::move(undo));
    return &redo_;
  }

 private:
  std::string ApplyPayload(std::string_view payload);
  std::string SnapshotPayload() const;
  static void AppendCreate(const TableImpl& table, std::string* out);
  bool WriteBlock(std::string_view payload);

  std::string path_;
  int fd_;
  std::vector<std::unique_ptr<TableImpl>> tables_;
  // The end of the last good commit record, and so the place where the next one is written. It
  // moves on only after a successful sync.
  std::uint64_t committed_size_ = 0;
  ObjectId next_object_id_ = 1;
  std::vector<Undo> undo_;
  std::string redo_;
  std::string last_error_;
  bool pending_close_result_ = true;
  // The file could not be cut back after a failed write: its tail is unknown
  // until it is opened again.
  bool broken_ = false;
  // Set while `Commit` runs `Compact`, which itself calls `Commit`, so that one rewrite does not
  // start another.
  bool compacting_ = false;
};

// Table changes ---------------------------------------------------------------

ObjectId TableImpl::Insert(std::string_view view) {
  if (!db_->CheckWritable())
    return kNoObject;
  if (std::string error = CheckRecordSize(view.size()); !error.empty()) {
    db_->Fail(std::move(error));
    return kNoObject;
  }
  std::string record(view);
  std::int64_t old_autoincrement = autoincrement_;
  if (autoincrement_field_ >= 0) {
    if (autoincrement_ >= INT32_MAX) {
      db_->Fail("autoincrement values of table " + descriptor_.name +
                " are exhausted");
      return kNoObject;
    }
    // The caller's bytes in this field are overwritten. With a counter of 7 the record gets 8, and
    // `NoteAutoIncrement` then raises the counter to 8.
    std::int32_t value = static_cast<std::int32_t>(autoincrement_ + 1);
    std::memcpy(record.data() + descriptor_.fields[autoincrement_field_].offset,
                &value, 4);
  }
  // Checked after the number has been written, since the autoincrement field may be part of a
  // unique index itself.
  if (const Index* index = FindDuplicate(record, kNoObject)) {
    db_->Fail("duplicate key in unique index of table " + descriptor_.name +
              " (field " + descriptor_.fields[index->fields[0]].name + ")");
    return kNoObject;
  }
  // Read before the allocation moves it on, because a rollback has to return to this value.
  ObjectId old_next = db_->next_object_id();
  ObjectId oid = db_->AllocateObjectId();
  if (oid == kNoObject)
    return kNoObject;
  // Nothing can refuse the insert from here on: the size, the key and the id have been settled, so
  // the counter, the log, the indexes and the record change together.
  NoteAutoIncrement(record);
  AppendInsertOp(kOpInsert, number_, oid, record,
                 db_->Log({kOpInsert, this, oid, {}, old_autoincrement,
                           old_next, {}}));
  IndexAdd(record, oid);
  record_bytes_ += record.size();
  // Moves the record away, so the log, the indexes and the byte count had to be served before this
  // line.
  records_.emplace(oid, std::move(record));
  return oid;
}

bool TableImpl::Update(ObjectId oid, std::string_view view) {
  if (!db_->CheckWritable())
    return false;
  auto it = records_.find(oid);
  if (it == records_.end())
    return db_->Fail("no object " + std::to_string(oid) + " in table " +
                     descriptor_.name);
  if (std::string error = CheckRecordSize(view.size()); !error.empty())
    return db_->Fail(std::move(error));
  if (FindDuplicate(view, oid))
    return db_->Fail("duplicate key in unique index of table " +
                     descriptor_.name);
  std::string old_record;
  // The checks above cover each way in which `ApplyUpdate` can fail, so its text is not looked at.
  ApplyUpdate(oid, std::string(view), &old_record);
  AppendInsertOp(kOpUpdate, number_, oid, view,
                 db_->Log({kOpUpdate, this, oid, std::move(old_record), 0, 0,
                           {}}));
  return true;
}

bool TableImpl::Remove(ObjectId oid) {
  if (!db_->CheckWritable())
    return false;
  std::string old_record;
  if (std::string error = ApplyRemove(oid, &old_record); !error.empty())
    return db_->Fail(std::move(error));
  // Logged after the removal, because the undo entry takes the old record that `ApplyRemove` hands
  // out.
  AppendRemoveOp(number_, oid,
                 db_->Log({kOpRemove, this, oid, std::move(old_record), 0, 0,
                           {}}));
  return true;
}

std::size_t TableImpl::RemoveAll() {
  if (!db_->CheckWritable() || records_.empty())
    return 0;
  std::size_t count = records_.size();
  // The table is emptied while the undo entry is being built, and the entry becomes the owner of
  // the records. The redo side is a single operation, however many records there were.
  AppendClearOp(number_,
                db_->Log({kOpClear, this, kNoObject, {}, 0, 0, ApplyClear()}));
  return count;
}

// Repeats the checks of `Insert`, because the records may come from the file. Unlike `Insert` it
// takes the id as given and leaves the autoincrement field of the record alone.
std::string TableImpl::ApplyInsert(ObjectId oid, std::string record) {
  if (std::string error = CheckRecordSize(record.size()); !error.empty())
    return error;
  if (oid == kNoObject || records_.count(oid))
    return "object " + std::to_string(oid) + " stored twice";
  if (FindDuplicate(record, kNoObject))
    return "duplicate key in table " + descriptor_.name;
  NoteAutoIncrement(record);
  IndexAdd(record, oid);
  record_bytes_ += record.size();
  records_.emplace(oid, std::move(record));
  return {};
}

std::string TableImpl::ApplyUpdate(ObjectId oid, std::string record,
                                   std::string* old_record) {
  auto it = records_.find(oid);
  if (it == records_.end())
    return "update of a missing object " + std::to_string(oid);
  if (std::string error = CheckRecordSize(record.size()); !error.empty())
    return error;
  // All checks come before the first change, so an error leaves the record and the indexes as they
  // were.
  if (FindDuplicate(record, oid))
    return "duplicate key in table " + descriptor_.name;
  // Needs the old contents to find the old keys, so it must run before the record is replaced.
  IndexRemove(it->second, oid);
  IndexAdd(record, oid);
  record_bytes_ += record.size();
  record_bytes_ -= it->second.size();
  *old_record = std::exchange(it->second, std::move(record));
  return {};
}

std::string TableImpl::ApplyRemove(ObjectId oid, std::string* old_record) {
  auto it = records_.find(oid);
  if (it == records_.end())
    return "no object " + std::to_string(oid) + " in table " +
           descriptor_.name;
  // Must come before the record is moved out, as the keys to erase are computed from it.
  IndexRemove(it->second, oid);
  record_bytes_ -= it->second.size();
  *old_record = std::move(it->second);
  records_.erase(it);
  return {};
}

// Selection -------------------------------------------------------------------

bool TableImpl::Matches(std::string_view record,
                        const std::vector<std::pair<int, std::string>>& equal,
                        int range, const std::string* lower,
                        bool lower_inclusive, const std::string* upper,
                        bool upper_inclusive) const {
  // Compares encoded keys rather than raw field bytes, the same form the indexes use, so a scan
  // and an index walk agree on what is equal or smaller.
  std::string key;
  for (const auto& [field, value] : equal) {
    key.clear();
    AppendFieldKey(descriptor_.fields[field], record, &key);
    if (key != value)
      return false;
  }
  // Without a range field the value is -1 and the equal fields alone decide.
  if (range >= 0) {
    key.clear();
    AppendFieldKey(descriptor_.fields[range], record, &key);
    if (lower) {
      int c = key.compare(*lower);
      if (c < 0 || (c == 0 && !lower_inclusive))
        return false;
    }
    if (upper) {
      int c = key.compare(*upper);
      if (c > 0 || (c == 0 && !upper_inclusive))
        return false;
    }
  }
  return true;
}

std::vector<ObjectId> TableImpl::Select(const Query& query) const {
  // Each condition is turned into a pair of field number and encoded key, which serves both to
  // build an index prefix and to compare single records.
  std::vector<std::pair<int, std::string>> equal;
  for (const auto& [name, value] : query.equal) {
    int field = FieldNumber(name);
    std::string key;
    if (!EncodeValueKey(descriptor_.fields[field], value, /*exact=*/true, &key))
      return {};  // No stored value can equal it.
    equal.emplace_back(field, std::move(key));
  }
  int range = query.range_field.empty() ? -1 : FieldNumber(query.range_field);
  int order = query.order_field.empty() ? -1 : FieldNumber(query.order_field);
  std::optional<std::string> lower, upper;
  if (range >= 0 && query.lower) {
    lower.emplace();
    // The bound is encoded without the exact flag, and the result is not checked: unlike an equal
    // value, a bound need not be one that the field can store.
    EncodeValueKey(descriptor_.fields[range], *query.lower, false, &*lower);
  }
  if (range >= 0 && query.upper) {
    upper.emplace();
    EncodeValueKey(descriptor_.fields[range], *query.upper, false, &*upper);
  }
  if ((query.lower || query.upper) && range < 0)
    throw std::invalid_argument("bounds without a range field");
  std::optional<std::string> after;
  if (query.after_value) {
    if (order < 0)
      throw std::invalid_argument("a resumed walk needs an order field");
    after.emplace();
    EncodeValueKey(descriptor_.fields[order], *query.after_value, false,
                   &*after);
  }
  // Whether (key, oid) comes after the resume point in the walk's direction.
  auto past_resume = [&](std::string_view key, ObjectId oid) {
    // Without a resume point every record qualifies. With one, records that share its key are told
    // apart by object id, so a walk can stop and go on between them.
    if (!after)
      return true;
    int c = key.compare(*after);
    if (query.descending)
      return c < 0 || (c == 0 && oid < query.after_id);
    return c > 0 || (c == 0 && oid > query.after_id);
  };

  // An index that holds the equal fields first, then the range (or order)
  // field, yields the records already in order: walk it and stop at the
  // limit.
  int walked = range >= 0 ? range : order;
  bool index_orders = order < 0 || order == walked;
  const Index* best = nullptr;
  for (const auto& index : indexes_) {
    if (index.fields.size() < equal.size() + (walked >= 0 ? 1 : 0))
      continue;
    bool fits = true;
    // The equal fields may stand in any order among the first places of the index. With `a` and
    // `b` given, an index on `b`, `a` and then the walked field fits as well.
    for (std::size_t i = 0; i < equal.size() && fits; ++i) {
      fits = std::any_of(equal.begin(), equal.end(), [&](const auto& e) {
        return e.first == index.fields[i];
      });
    }
    if (fits && walked >= 0)
      fits = index.fields[equal.size()] == walked;
    // A query without equal, range and order fields has nothing for an index to narrow, so it
    // takes the plain scan.
    if (fits && (walked >= 0 || !equal.empty())) {
      best = &index;
      break;
    }
  }

  std::vector<ObjectId> result;
  if (best && index_orders) {
    std::string prefix;
    // The keys are joined in the order of the index, not of the query; otherwise the prefix would
    // match no entry.
    for (std::size_t i = 0; i < equal.size(); ++i) {
      for (const auto& e : equal) {
        if (e.first == best->fields[i])
          prefix += e.second;
      }
    }
    // Within a key the prefix comes first, then the walked field, then any further fields and the
    // object id. This cuts out the walked field for comparing with the bounds.
    const std::size_t range_at = prefix.size();
    const std::size_t range_size =
        walked >= 0 ? FieldKeySize(descriptor_.fields[walked]) : 0;
    auto in_prefix = [&](const std::string& key) {
      return key.compare(0, prefix.size(), prefix) == 0;
    };
    auto range_part = [&](const std::string& key) {
      return std::string_view(key).substr(range_at, range_size);
    };
    auto above_lower = [&](const std::string& key) {
      if (!lower)
        return true;
      int c = range_part(key).compare(*lower);
      return c > 0 || (c == 0 && query.lower_inclusive);
    };
    auto below_upper = [&](const std::string& key) {
      if (!upper)
        return true;
      int c = range_part(key).compare(*upper);
      return c < 0 || (c == 0 && query.upper_inclusive);
    };
    const bool ordered = order >= 0;
    // Without an order field the result goes by object id, but the walk goes by key. Stopping
    // early would keep the wrong records, so the limit is applied after the sort at the end.
    const std::size_t limit = ordered ? query.limit : 0;
    if (!query.descending || !ordered) {
      std::string start = prefix;
      if (lower && after && ordered)
        start += std::max(*lower, *after);
      else if (lower)
        start += *lower;
      else if (after && ordered)
        start += *after;
      // Starts at the tighter of the lower bound and the resume point, to avoid stepping over
      // everything before it.
      auto it = best->keys.lower_bound(start);
      for (; it != best->keys.end() && in_prefix(*it); ++it) {
        // Only entries equal to an exclusive bound can fail here, and the ones to return come
        // after them. An entry past the upper bound ends the walk instead, as later ones are
        // larger still.
        if (!above_lower(*it))
          continue;
        if (!below_upper(*it))
          break;
        if (ordered && !past_resume(range_part(*it), ReadObjectId(*it)))
          continue;
        result.push_back(ReadObjectId(*it));
        if (limit && result.size() >= limit)
          break;
      }
    } else {
      std::string end = prefix;
      if (upper && after)
        end += std::min(*upper, *after);
      else if (upper)
        end += *upper;
      else if (after)
        end += *after;
      auto it = best->keys.end();
      // Looks for the first key after all those that begin with `end`, and the walk steps back
      // from there. When there is no such key it starts at the end of the set.
      if (std::optional<std::string> next = Successor(end))
        it = best->keys.lower_bound(*next);
      while (it != best->keys.begin()) {
        --it;
        if (!in_prefix(*it))
          break;
        // The mirror image of the ascending walk: an entry at an exclusive upper bound is skipped,
        // and the first one under the lower bound ends the walk.
        if (!below_upper(*it))
          continue;
        if (!above_lower(*it))
          break;
        if (!past_resume(range_part(*it), ReadObjectId(*it)))
          continue;
        result.push_back(ReadObjectId(*it));
        if (limit && result.size() >= limit)
          break;
      }
    }
    if (ordered)
      return result;
  } else {
    // The slower way: each candidate is checked against all conditions, since an index used here
    // vouches for one field at most.
    auto matches = [&](std::string_view record) {
      return Matches(record, equal, range, lower ? &*lower : nullptr,
                     query.lower_inclusive, upper ? &*upper : nullptr,
                     query.upper_inclusive);
    };
    // An index led by one of the equal fields narrows the records to check.
    const Index* narrowing = nullptr;
    const std::string* narrowing_key = nullptr;
    for (const auto& index : indexes_) {
      for (const auto& e : equal) {
        // The first index that starts with one of the equal fields is taken; its other fields do
        // not matter.
        if (!narrowing && index.fields[0] == e.first) {
          narrowing = &index;
          narrowing_key = &e.second;
        }
      }
    }
    if (narrowing) {
      // Visits the entries that share the key of that one field. Records with another value there
      // are not touched.
      for (auto it = narrowing->keys.lower_bound(*narrowing_key);
           it != narrowing->keys.end() &&
           it->compare(0, narrowing_key->size(), *narrowing_key) == 0;
           ++it) {
        ObjectId oid = ReadObjectId(*it);
        if (matches(records_.at(oid)))
          result.push_back(oid);
      }
    } else {
      for (const auto& [oid, record] : records_) {
        if (matches(record))
          result.push_back(oid);
      }
    }
  }

  if (order >= 0) {
    const FieldDescriptor& field = descriptor_.fields[order];
    std::vector<std::pair<std::string, ObjectId>> keyed;
    keyed.reserve(result.size());
    for (ObjectId oid : result) {
      std::string key;
      AppendFieldKey(field, records_.at(oid), &key);
      keyed.emplace_back(std::move(key), oid);
    }
    // Sorts by key and then by object id, the same pair that `past_resume` compares, so a resumed
    // query goes on where the last one ended.
    std::sort(keyed.begin(), keyed.end());
    result.clear();
    for (auto& entry : keyed) {
      if (past_resume(entry.first, entry.second))
        result.push_back(entry.second);
    }
  } else {
    std::sort(result.begin(), result.end());
  }
  if (query.descending)
    std::reverse(result.begin(), result.end());
  // The limit comes last, after sorting, resuming and reversing; cutting earlier would keep other
  // records than the first ones asked for.
  if (query.limit && result.size() > query.limit)
    result.resize(query.limit);
  return result;
}

// Database --------------------------------------------------------------------

Table* DatabaseImpl::GetTable(const TableDescriptor& descriptor) {
  if (!CheckWritable())
    return nullptr;
  if (std::string error = ValidateDescriptor(descriptor); !error.empty()) {
    Fail(std::move(error));
    return nullptr;
  }
  if (auto* existing = static_cast<TableImpl*>(FindTable(descriptor.name))) {
    const TableDescriptor& stored = existing->descriptor();
    if (stored.record_size != descriptor.record_size ||
        stored.fields != descriptor.fields) {
      Fail("table " + descriptor.name + " of " + path_ +
           " has a different layout");
      return nullptr;
    }
    existing->AddCompoundIndexes(descriptor.compound_indexes);
    return existing;
  }
  // One above the highest number in use. The number, not the name, ties the operations in the file
  // to their table, so it must not repeat.
  std::uint32_t number = 1;
  for (const auto& table : tables_)
    number = std::max(number, table->number() + 1);
  // In memory only for now: the table counts as not stored until the next commit writes its
  // description.
  tables_.push_back(std::make_unique<TableImpl>(this, number, descriptor));
  return tables_.back().get();
}

void DatabaseImpl::AppendCreate(const TableImpl& table, std::string* out) {
  AppendCreateOp(table.number(), table.descriptor(), out);
}

bool DatabaseImpl::WriteBlock(std::string_view payload) {
  if (payload.size() > kMaxBlockSize)
    return Fail("commit of " + std::to_string(payload.size()) +
                " bytes is too large");
  std::string block;
  block.reserve(payload.size() + kBlockOverhead);
  PutU32(static_cast<std::uint32_t>(payload.size()), &block);
  // The checksum covers the payload alone. `Load` checks it together with the marker, which is
  // written last.
  PutU32(Crc32(payload.data(), payload.size()), &block);
  block.append(payload);
  PutU32(kCommitMarker, &block);
  int error = 0;
  if (!WriteAll(fd_, block.data(), block.size(),
                static_cast<off_t>(committed_size_), &error) ||
      ::fsync(fd_) != 0) {
    // `WriteAll` reports through `error`, whereas a failed `fsync` leaves its reason in `errno`; 0
    // here means that the sync failed.
    if (error == 0)
      error = errno;
    // Cut the file back so that the next commit appends after the last good
    // one and a reopen finds no half record.
    if (::ftruncate(fd_, static_cast<off_t>(committed_size_)) != 0 ||
        ::fsync(fd_) != 0) {
      broken_ = true;
    }
    return Fail("Write error in " + path_ + ": " + ErrnoText(error));
  }
  // Reached only after the sync, so a block that may not be on the disk is not counted.
  committed_size_ += block.size();
  return true;
}

bool DatabaseImpl::Commit() {
  if (fd_ < 0)
    return Fail("database " + path_ + " is closed");
  if (!has_pending_changes())
    return true;
  if (broken_) {
    // An earlier failed write could not be cut off. That has to succeed before anything is
    // appended, or the new block would share the file with unknown bytes.
    if (::ftruncate(fd_, static_cast<off_t>(committed_size_)) != 0 ||
        ::fsync(fd_) != 0) {
      std::string error = "Write error in " + path_ + ": " + ErrnoText(errno);
      Rollback();
      return Fail(std::move(error));
    }
    broken_ = false;
  }
  std::string payload;
  // Descriptions go before the changes, because replay refuses an operation whose table it has not
  // met yet.
  for (const auto& table : tables_) {
    if (!table->stored())
      AppendCreate(*table, &payload);
  }
  payload += redo_;
  if (!WriteBlock(payload)) {
    std::string error = last_error_;
    // After a failed commit the memory goes back to the last committed state. Tables made since
    // then stay, still marked as not stored, and are written with the next commit.
    Rollback();
    return Fail(std::move(error));
  }
  for (auto& table : tables_)
    table->set_stored(true);
  undo_.clear();
  redo_.clear();
  if (!compacting_ && WorthCompacting()) {
    // The commit stands whatever the rewrite's fate: the old file stays
    // valid until the new one replaces it.
    std::string error = last_error_;
    compacting_ = true;
    Compact();
    compacting_ = false;
    last_error_ = std::move(error);
  }
  return true;
}

void DatabaseImpl::Rollback() {
  // Newest change first. If a record with key K was removed and another one with K inserted, the
  // insert must be undone first; otherwise the old record would be refused as a duplicate.
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    Undo& undo = *it;
    std::string ignored;
    switch (undo.op) {
      case kOpInsert:
        undo.table->ApplyRemove(undo.oid, &ignored);
        undo.table->set_autoincrement(undo.autoincrement);
        // Each undone insert sets this back a little further, and the oldest one leaves the value
        // from before the first change.
        next_object_id_ = undo.next_object_id;
        break;
      case kOpUpdate:
        undo.table->ApplyUpdate(undo.oid, std::move(undo.record), &ignored);
        break;
      case kOpRemove:
        undo.table->ApplyInsert(undo.oid, std::move(undo.record));
        break;
      case kOpClear:
        undo.table->RestoreRecords(std::move(undo.records));
        break;
      default:
        break;
    }
  }
  undo_.clear();
  redo_.clear();
}

// Describes the present state as one payload that `ApplyPayload` can replay into an empty
// database: for each table its description, its counter and its records.
std::string DatabaseImpl::SnapshotPayload() const {
  std::string payload;
  for (const auto& table : tables_) {
    AppendCreate(*table, &payload);
    // Stored on its own, because the records may no longer show it: the one with the highest
    // number may have been removed.
    AppendAutoIncrementOp(table->number(), table->autoincrement(), &payload);
    table->ForEach([&](ObjectId oid, std::string_view record) {
      AppendInsertOp(kOpInsert, table->number(), oid, record, &payload);
      return true;
    });
  }
  // Stored for the same reason. If objects 1 to 5 were made and 5 was removed, the records alone
  // would lead replay to give out 5 again.
  PutU8(kOpNextObjectId, &payload);
  PutU32(next_object_id_, &payload);
  return payload;
}

bool DatabaseImpl::Compact() {
  // Settles pending changes first, so the snapshot holds committed data only and no undo entries
  // are left over.
  if (!Commit())
    return false;
  std::string temp_path = path_ + ".tmp";
  int fd = ::open(temp_path.c_str(),
                  O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return Fail("Can't create " + temp_path + ": " + ErrnoText(errno));
  // Lock the new file before it takes the name, so that no opener finds it
  // unlocked.
  ::flock(fd, LOCK_EX | LOCK_NB);
  std::string header(kFileMagic, sizeof kFileMagic);
  PutU32(kFileVersion, &header);
  PutU32(0, &header);
  int old_fd = fd_;
  std::uint64_t old_size = committed_size_;
  // `WriteBlock` works on the current descriptor and size, so these point at the new file for a
  // while. The old pair is kept to go back to if a step fails.
  fd_ = fd;
  committed_size_ = 0;
  int error = 0;
  bool ok = WriteAll(fd, header.data(), header.size(), 0, &error);
  if (ok) {
    committed_size_ = header.size();
    ok = WriteBlock(SnapshotPayload());
  } else {
    Fail("Write error in " + temp_path + ": " + ErrnoText(error));
  }
  // The block has been synced by now, so the name passes straight from one complete file to
  // another. A crash before this point leaves the old file in use.
  if (ok && ::rename(temp_path.c_str(), path_.c_str()) != 0)
    ok = Fail("Can't rename " + temp_path + ": " + ErrnoText(errno));
  if (!ok) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    // Returns to the old file, which has not been written to during the rewrite.
    fd_ = old_fd;
    committed_size_ = old_size;
    broken_ = false;
    return false;
  }
  ::close(old_fd);
  // The rename has already taken place, so after this failure the database goes on with the new
  // file.
  if (!SyncDirectoryOf(path_, &error))
    return Fail("Can't sync the folder of " + path_ + ": " + ErrnoText(error));
  return true;
}

// Replays the operations of one commit record in order and returns a text at the first that does
// not fit. Earlier ones stay applied, which does no harm because `Open` discards the database on
// an error.
std::string DatabaseImpl::ApplyPayload(std::string_view payload) {
  Reader reader(payload);
  while (!reader.empty()) {
    std::uint8_t op = reader.U8();
    if (op == kOpCreateTable) {
      std::uint32_t number = 0;
      TableDescriptor descriptor;
      if (!ReadCreateOp(&reader, &number, &descriptor))
        return "truncated table description";
      if (std::string error = ValidateDescriptor(descriptor); !error.empty())
        return error;
      for (const auto& table : tables_) {
        if (table->number() == number || table->descriptor().name == descriptor.name)
          return "table " + descriptor.name + " described twice";
      }
      if (number == 0)
        return "table number 0";
      tables_.push_back(
          std::make_unique<TableImpl>(this, number, std::move(descriptor)));
      // The description came from the file. Left unset, the table would count as a pending change
      // and be written a second time, even by the destructor.
      tables_.back()->set_stored(true);
      continue;
    }
    // Handled before the table number is read, because this operation carries none.
    if (op == kOpNextObjectId) {
      std::uint32_t next = reader.U32();
      if (!reader.ok())
        return "truncated record";
      next_object_id_ = std::max(next_object_id_, next);
      continue;
    }
    std::uint32_t number = reader.U32();
    TableImpl* table = nullptr;
    for (const auto& t : tables_) {
      if (t->number() == number)
        table = t.get();
    }
    std::string error;
    std::string old;
    switch (op) {
      case kOpInsert:
      case kOpUpdate: {
        ObjectId oid = reader.U32();
        // The view points into the payload, which the next record read by `Load` overwrites; so it
        // is copied when it is applied.
        std::string_view record = reader.Bytes(reader.U32());
        if (!reader.ok())
          return "truncated record";
        if (!table)
          return "record of an unknown table";
        if (op == kOpInsert) {
          error = table->ApplyInsert(oid, std::string(record));
          if (error.empty() && oid >= next_object_id_)
            next_object_id_ = oid == kMaxObjectId ? kMaxObjectId + 1 : oid + 1;
        } else {
          error = table->ApplyUpdate(oid, std::string(record), &old);
        }
        break;
      }
      case kOpRemove: {
        ObjectId oid = reader.U32();
        if (!reader.ok())
          return "truncated record";
        if (!table)
          return "record of an unknown table";
        error = table->ApplyRemove(oid, &old);
        break;
      }
      case kOpClear:
        if (!reader.ok())
          return "truncated record";
        if (!table)
          return "record of an unknown table";
        table->ApplyClear();
        break;
      case kOpAutoIncrement: {
        std::int64_t value = static_cast<std::int64_t>(reader.U64());
        if (!reader.ok())
          return "truncated record";
        if (!table)
          return "record of an unknown table";
        // Takes the larger value, so the counter does not fall behind the records already
        // replayed.
        table->set_autoincrement(std::max(table->autoincrement(), value));
        break;
      }
      // The length of an unknown operation is not known either, so the rest of the payload cannot
      // be read.
      default:
        return "unknown operation " + std::to_string(op);
    }
    if (!error.empty())
      return error;
  }
  return {};
}

std::string DatabaseImpl::Load(bool* compact) {
  struct stat st;
  if (::fstat(fd_, &st) != 0)
    return "Can't read " + path_ + ": " + ErrnoText(errno);
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
  std::string header(kFileMagic, sizeof kFileMagic);
  PutU32(kFileVersion, &header);
  PutU32(0, &header);
  int error = 0;
  if (file_size < kHeaderSize) {
    // Empty, or a creation cut short by a crash: start afresh, but never
    // over a file that is something else.
    std::string head(file_size, '\0');
    if (!ReadAll(fd_, head.data(), head.size(), 0, &error))
      return "Can't read " + path_ + ": " + ErrnoText(error);
    // The bytes must be the beginning of a proper header. An empty file passes, and so do the
    // first five bytes of the magic, but a short text file is refused and left untouched.
    if (header.compare(0, head.size(), head) != 0)
      return path_ + " is not an object database file";
    if (!WriteAll(fd_, header.data(), header.size(), 0, &error) ||
        ::fsync(fd_) != 0 || !SyncDirectoryOf(path_, &error)) {
      return "Can't write " + path_ + ": " + ErrnoText(error ? error : errno);
    }
    committed_size_ = kHeaderSize;
    return {};
  }
  std::string head(kHeaderSize, '\0');
  if (!ReadAll(fd_, head.data(), head.size(), 0, &error))
    return "Can't read " + path_ + ": " + ErrnoText(error);
  if (head.compare(0, sizeof kFileMagic,
                   std::string_view(kFileMagic, sizeof kFileMagic)) != 0) {
    return path_ + " is not an object database file";
  }
  // The magic matched, so a difference lies in the version or in the four zero bytes after it.
  if (head != header)
    return path_ + " has an unknown format version";

  std::uint64_t offset = kHeaderSize;
  bool torn = false;
  std::string payload;
  while (offset < file_size) {
    const std::uint64_t remaining = file_size - offset;
    std::array<char, 8> prefix;
    // Fewer than 12 bytes cannot hold even an empty commit record, so this is the start of an
    // unfinished one.
    if (remaining < kBlockOverhead) {
      torn = true;
      break;
    }
    if (!ReadAll(fd_, prefix.data(), prefix.size(),
                 static_cast<off_t>(offset), &error))
      return "Can't read " + path_ + ": " + ErrnoText(error);
    Reader reader(std::string_view(prefix.data(), prefix.size()));
    const std::uint32_t length = reader.U32();
    const std::uint32_t crc = reader.U32();
    if (length > kMaxBlockSize || length > remaining - kBlockOverhead) {
      // The record runs past the end: the last write was cut short.
      torn = true;
      break;
    }
    // Room for the payload and the marker behind it, to fetch both with one read.
    payload.assign(length + 4, '\0');
    if (!ReadAll(fd_, payload.data(), payload.size(),
                 static_cast<off_t>(offset + 8), &error))
      return "Can't read " + path_ + ": " + ErrnoText(error);
    std::uint32_t marker = 0;
    {
      Reader tail(std::string_view(payload).substr(length));
      marker = tail.U32();
    }
    // Takes the marker off again, so that the checksum and the replay see the payload alone.
    payload.resize(length);
    const std::uint64_t end = offset + kBlockOverhead + length;
    if (marker != kCommitMarker || Crc32(payload.data(), length) != crc) {
      // A bad last record is a write cut short by a crash; a bad record
      // with good ones after it is damage, and the file is left alone.
      bool tail = end == file_size;
      if (!tail) {
        tail = true;
        std::string chunk;
        // Looks for a file that was lengthened but whose data did not arrive, leaving zeros to the
        // end. Such a stretch reads as length 0 with a wrong marker, so its record seems to end
        // after 12 bytes with more behind it.
        for (std::uint64_t at = offset; tail && at < file_size;
             at += chunk.size()) {
          chunk.assign(std::min<std::uint64_t>(file_size - at, 1 << 16), '\0');
          if (!ReadAll(fd_, chunk.data(), chunk.size(), static_cast<off_t>(at),
                       &error)) {
            return "Can't read " + path_ + ": " + ErrnoText(error);
          }
          tail = chunk.find_first_not_of('\0') == std::string::npos;
        }
      }
      if (!tail) {
        return path_ + " is damaged: bad commit record at offset " +
               std::to_string(offset);
      }
      torn = true;
      break;
    }
    // The checksum was right but the contents make no sense. This is reported as damage and not
    // cut off like a torn write.
    if (std::string problem = ApplyPayload(payload); !problem.empty()) {
      return path_ + " is damaged: " + problem + " in the commit record at " +
             "offset " + std::to_string(offset);
    }
    offset = end;
  }
  // The end of the last good record; `WorthCompacting` needs it as well, so it must be set before
  // that call.
  committed_size_ = offset;
  if (torn) {
    if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0 || ::fsync(fd_) != 0)
      return "Can't repair " + path_ + ": " + ErrnoText(errno);
  }
  *compact = WorthCompacting();
  return {};
}

// Opens or creates the file and returns a database that holds the lock on it, or null with a text
// in `error`. A new file is empty and gets its header in `Load`.
std::unique_ptr<Database> Database::Open(const std::string& path,
                                         std::string* error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "Can't open " + path + ": " + ErrnoText(errno);
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because `close` may change `errno`.
    int e = errno;
    ::close(fd);
    *error = e == EWOULDBLOCK ? path + " is in use by another opener"
                              : "Can't lock " + path + ": " + ErrnoText(e);
    return nullptr;
  }
  // A compaction by the previous holder may have renamed a new file over
  // the one this descriptor locks.
  struct stat by_fd, by_name;
  // The lock belongs to the file, not to the name. If the name now leads to another inode, the
  // lock just taken is on the replaced file and does not keep out users of the new one.
  if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_name) != 0 ||
      by_fd.st_ino != by_name.st_ino || by_fd.st_dev != by_name.st_dev) {
    ::close(fd);
    *error = path + " is in use by another opener";
    return nullptr;
  }
  // The database owns the descriptor from here on, so the error return below needs no `close` of
  // its own.
  auto db = std::make_unique<DatabaseImpl>(path, fd);
  bool compact = false;
  if (std::string problem = db->Load(&compact); !problem.empty()) {
    *error = std::move(problem);
    return nullptr;
  }
  if (compact)
    db->Compact();  // A failure leaves the file as it was: still good.
  return db;
}

}  // namespace objectdb
