/*
 * Drives the object store through its public interface against real files, each test in its own
 * temporary directory. Most tests open a database, change tables, commit, then reopen the same
 * path and compare what was replayed with what was written. The damage tests go one level lower:
 * they take the file as raw bytes, cut or alter it, write it back and check whether opening
 * repairs or refuses it. Because an open database holds an exclusive lock, inner blocks matter:
 * they destroy one database before the next open.
 */
#include "server/storage/objectdb/object_database.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace objectdb {
namespace {

namespace fs = std::filesystem;

// A record with the shapes the history store uses: an autoincrement unique
// id, an integer key, a FILETIME-ordered time and a real.
struct Row {
  std::int32_t id = 0;
  std::int32_t item = 0;
  std::int64_t time = 0;
  double value = 0;
  std::int8_t flag = 0;
};

// Only "id", "item" and "time" are indexed, alone or together, so queries on "value" and "flag"
// exercise the table scan. The fields end at byte 25 of 32; the last seven bytes belong to no
// field.
TableDescriptor RowLayout(std::string name = "rows") {
  return {std::move(name),
          32,
          {{"id", 0, 4, FieldType::kInt4, kIndexed | kUnique | kAutoIncrement},
           {"item", 4, 4, FieldType::kInt4, kIndexed | kDuplicates},
           {"time", 8, 8, FieldType::kRaw, kIndexed | kDuplicates,
            Comparator::kFileTime},
           {"value", 16, 8, FieldType::kReal8},
           {"flag", 24, 1, FieldType::kInt1}},
          {{"item", "time"}}};
}

// Offsets must match RowLayout. The string starts as zeros, so the bytes after `flag` are the same
// in every record, and integers are copied in host order.
std::string Encode(const Row& row) {
  std::string bytes(32, '\0');
  std::memcpy(bytes.data(), &row.id, 4);
  std::memcpy(bytes.data() + 4, &row.item, 4);
  std::memcpy(bytes.data() + 8, &row.time, 8);
  std::memcpy(bytes.data() + 16, &row.value, 8);
  std::memcpy(bytes.data() + 24, &row.flag, 1);
  return bytes;
}

// Copies the fields out, so the Row stays usable after the view from Peek() has been invalidated
// by a later change. Needs at least 25 bytes.
Row Decode(std::string_view bytes) {
  Row row;
  std::memcpy(&row.id, bytes.data(), 4);
  std::memcpy(&row.item, bytes.data() + 4, 4);
  std::memcpy(&row.time, bytes.data() + 8, 8);
  std::memcpy(&row.value, bytes.data() + 16, 8);
  std::memcpy(&row.flag, bytes.data() + 24, 1);
  return row;
}

// With a fixed part of 0 bytes the whole record is the array, so any length up to 2048 is
// accepted.
TableDescriptor BlobLayout() {
  return {"blobs", 0, {{"raw", 0, 2048, FieldType::kArray}}, {}};
}

class ObjectDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("objectdb_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by a killed run could carry the same name; its
    // old file would otherwise be opened as this test's store.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "test.gb").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed open
  // therefore still returns null to the caller, after printing the reason.
  std::unique_ptr<Database> OpenOk() {
    std::string error;
    auto db = Database::Open(path_, &error);
    EXPECT_TRUE(db) << error;
    return db;
  }

  // Also works while a Database has the file open: flock is advisory and does not stop a plain
  // read.
  std::string ReadFile() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Replaces the content in place. The stream is flushed and closed on return, so an Open() that
  // follows sees all the bytes. Call it only while no Database has the file open.
  void WriteFile(const std::string& bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // Every id must still be stored, since the result of Peek() is dereferenced unchecked.
  std::vector<std::int32_t> Items(Table* table,
                                  const std::vector<ObjectId>& ids) {
    std::vector<std::int32_t> items;
    for (ObjectId id : ids)
      items.push_back(Decode(*table->Peek(id)).item);
    return items;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(ObjectDatabaseTest, ChangesSurviveReopenWithStableIds) {
  // Declared outside the block so that ids handed out by the first database can be compared with
  // those the reopened one reports.
  ObjectId a, b, blob;
  {
    auto db = OpenOk();
    Table* rows = db->GetTable(RowLayout());
    Table* blobs = db->GetTable(BlobLayout());
    ASSERT_TRUE(rows && blobs);
    // The leading 0 is a placeholder for the autoincrement field: the three rows get 1, 2 and 3.
    a = rows->Insert(Encode({0, 7, 100, 1.5}));
    b = rows->Insert(Encode({0, 8, 200, 2.5}));
    ObjectId gone = rows->Insert(Encode({0, 9, 300, 3.5}));
    // The explicit length of 8 keeps the zero byte and what follows it; a plain C string would end
    // after two bytes.
    blob = blobs->Insert(std::string("\x01\x02\x00hello", 8));
    ASSERT_NE(a, kNoObject);
    ASSERT_NE(gone, kNoObject);
    EXPECT_NE(a, b);
    // An update replaces the whole record, so it has to carry the value 2 that autoincrement gave
    // this row.
    EXPECT_TRUE(rows->Update(b, Encode({2, 8, 250, 4.5})));
    EXPECT_TRUE(rows->Remove(gone));
    EXPECT_FALSE(rows->Remove(gone));
    ASSERT_TRUE(db->Commit()) << db->last_error();
    // A pending change is committed by Close.
    EXPECT_TRUE(blobs->Update(blob, std::string("updated")));
    EXPECT_TRUE(db->Close());
  }
  auto db = OpenOk();
  Table* rows = db->FindTable("rows");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->SelectAll(), (std::vector<ObjectId>{a, b}));
  Row row = Decode(*rows->Peek(a));
  EXPECT_EQ(row.id, 1);  // autoincrement
  EXPECT_EQ(row.item, 7);
  EXPECT_EQ(row.value, 1.5);
  row = Decode(*rows->Peek(b));
  EXPECT_EQ(row.time, 250);
  std::string bytes;
  ASSERT_TRUE(db->GetTable(BlobLayout())->Fetch(blob, &bytes));
  EXPECT_EQ(bytes, "updated");
  // Removed ids and autoincrement values are not handed out again.
  ObjectId c = rows->Insert(Encode({0, 10, 400, 0}));
  // `blob` was the last id handed out, and by another table, so this also checks that ids keep
  // growing across tables.
  EXPECT_GT(c, blob);
  // Values 1 to 3 were used before the reopen. The row with 3 was removed before the first commit,
  // yet the counter still continues at 4.
  EXPECT_EQ(Decode(*rows->Peek(c)).id, 4);
}

TEST_F(ObjectDatabaseTest, RollbackRestoresTheCommittedState) {
  auto db = OpenOk();
  Table* rows = db->GetTable(RowLayout());
  ObjectId kept = rows->Insert(Encode({0, 1, 10, 1}));
  ObjectId removed = rows->Insert(Encode({0, 2, 20, 2}));
  ASSERT_TRUE(db->Commit());

  // From here to the rollback the transaction mixes every kind of change, including an insert
  // after RemoveAll(), so undoing it must bring back rows from before the clear and drop rows from
  // both sides of it.
  ObjectId added = rows->Insert(Encode({0, 3, 30, 3}));
  EXPECT_TRUE(rows->Update(kept, Encode({1, 1, 11, 9})));
  EXPECT_TRUE(rows->Remove(removed));
  // Two rows are left at this point, `kept` and `added`, because `removed` is already gone.
  EXPECT_EQ(rows->RemoveAll(), 2u);
  rows->Insert(Encode({0, 4, 40, 4}));
  EXPECT_TRUE(db->has_pending_changes());
  db->Rollback();
  EXPECT_FALSE(db->has_pending_changes());

  // The same Table pointer is used on purpose: a rollback restores the content of a committed
  // table without invalidating the object.
  EXPECT_EQ(rows->SelectAll(), (std::vector<ObjectId>{kept, removed}));
  EXPECT_EQ(Decode(*rows->Peek(kept)).time, 10);
  EXPECT_FALSE(rows->Peek(added));
  // Indexes follow the rollback too.
  Query q;
  q.equal = {{"item", Value::Int(2)}};
  EXPECT_EQ(rows->Select(q), std::vector<ObjectId>{removed});
  q.equal = {{"item", Value::Int(3)}};
  EXPECT_TRUE(rows->Select(q).empty());
  // The next insert reuses neither a committed id nor its autoincrement.
  ObjectId next = rows->Insert(Encode({0, 5, 50, 5}));
  // The rolled-back inserts had taken 3 and 4. The counter returns to its committed position after
  // 2, so 3 is given out again.
  EXPECT_EQ(Decode(*rows->Peek(next)).id, 3);
}

TEST_F(ObjectDatabaseTest, RefusesBadRecordsAndDuplicateUniqueKeys) {
  auto db = OpenOk();
  TableDescriptor layout{"links",
                         8,
                         {{"acknowledge_id", 0, 4, FieldType::kInt4,
                           kIndexed | kUnique},
                          {"event_id", 4, 4, FieldType::kInt4}},
                         {}};
  Table* links = db->GetTable(layout);
  ASSERT_TRUE(links);
  std::string rec(8, '\0');
  // Sets the low byte of `acknowledge_id`, giving the key 5 on a little-endian host; the second
  // insert of the same bytes then collides.
  rec[0] = 5;
  EXPECT_NE(links->Insert(rec), kNoObject);
  EXPECT_EQ(links->Insert(rec), kNoObject);
  EXPECT_NE(db->last_error().find("unique"), std::string::npos);
  EXPECT_EQ(links->Insert(std::string(7, '\0')), kNoObject);
  Table* blobs = db->GetTable(BlobLayout());
  // 2049 and 2048 bytes sit on either side of the array's declared maximum.
  EXPECT_EQ(blobs->Insert(std::string(2049, 'x')), kNoObject);
  EXPECT_NE(blobs->Insert(std::string(2048, 'x')), kNoObject);

  // The same name with another layout is refused.
  layout.fields[1].size = 2;
  // The narrower field still fits the 8-byte record, so the descriptor is valid in itself and only
  // the mismatch with the stored table can refuse it.
  layout.fields[1].type = FieldType::kInt2;
  EXPECT_FALSE(db->GetTable(layout));
  EXPECT_NE(db->last_error().find("different layout"), std::string::npos);
  EXPECT_THROW(links->Select({{{"missing", Value::Int(1)}}}),
               std::invalid_argument);
}

TEST_F(ObjectDatabaseTest, SecondOpenerIsRefusedUntilClose) {
  auto db = OpenOk();
  std::string error;
  // Locks taken by flock belong to the open file description, so a second open conflicts even
  // within one process.
  EXPECT_FALSE(Database::Open(path_, &error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  db->Close();
  // `db` still exists here, which shows that Close() alone gives up the lock.
  EXPECT_TRUE(Database::Open(path_, &error)) << error;
}

// Selections in the shapes the history store needs, over times that include
// one before 1601 (negative): as a FILETIME it is a huge unsigned number and
// sorts after every other time.
TEST_F(ObjectDatabaseTest, SelectsWalkIndexesInBothDirections) {
  auto db = OpenOk();
  Table* rows = db->GetTable(RowLayout());
  // Rows 3 and 8 (counting from 0) share item 1 and time 20, which gives the ordering checks a tie
  // to resolve. Autoincrement ids are the position plus one.
  struct {
    std::int32_t item;
    std::int64_t time;
  } data[] = {{1, 30}, {2, 10}, {1, 10}, {1, 20}, {2, 20},
              {1, 40}, {1, -5}, {3, 25}, {1, 20}};
  std::vector<ObjectId> ids;
  for (auto& d : data)
    ids.push_back(rows->Insert(Encode({0, d.item, d.time, 0})));

  auto times = [&](const std::vector<ObjectId>& selected) {
    std::vector<std::int64_t> result;
    for (ObjectId id : selected)
      result.push_back(Decode(*rows->Peek(id)).time);
    return result;
  };
  Query item_desc;
  item_desc.equal = {{"item", Value::Int(1)}};
  item_desc.range_field = "time";
  // The row at -5 is left out although it is numerically below 30: compared as unsigned it is 2^64
  // - 5.
  item_desc.upper = Value::Time(30);
  item_desc.order_field = "time";
  item_desc.descending = true;
  Query item_asc = item_desc;
  item_asc.descending = false;
  // Leaves `range_field` set with no bound at all, which must select all six rows of item 1.
  item_asc.upper.reset();
  Query between;
  between.range_field = "time";
  between.lower = Value::Time(10);
  between.upper = Value::Time(20);
  Query from = between;
  from.upper.reset();
  from.lower = Value::Time(25);
  Query before_limited;
  before_limited.range_field = "time";
  before_limited.upper = Value::Time(25);
  // The exclusive bound drops the row at exactly 25, and the limit then keeps the first three
  // matches in insertion order.
  before_limited.upper_inclusive = false;
  before_limited.limit = 3;
  Query by_id;
  // Autoincrement id 4 is the fourth row, item 1 at time 20.
  by_id.equal = {{"id", Value::Int(4)}};
  Query two_fields;
  two_fields.equal = {{"item", Value::Int(2)}, {"flag", Value::Int(0)}};
  Query out_of_range;
  // 1000 does not fit the signed one-byte field, so no record can equal it. The expected outcome
  // is an empty result, not an exception.
  out_of_range.equal = {{"flag", Value::Int(1000)}};
  Query limited_desc = item_desc;
  limited_desc.limit = 2;

  struct Case {
    const char* name;
    const Query& query;
    std::vector<std::int64_t> times;
  } cases[] = {
      {"item newest first", item_desc, {30, 20, 20, 10}},
      {"item newest first, limited", limited_desc, {30, 20}},
      {"item ascending", item_asc, {10, 20, 20, 30, 40, -5}},
      // No order asked: insertion order.
      {"time between", between, {10, 10, 20, 20, 20}},
      {"time from", from, {30, 40, -5, 25}},
      {"time before, limited", before_limited, {10, 10, 20}},
      {"id", by_id, {20}},
      {"two equal fields", two_fields, {10, 20}},
      {"value outside the field", out_of_range, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(times(rows->Select(c.query)), c.times) << c.name;

  // Batched walks resume after the last record returned, over equal keys,
  // through the index and through a scan (no index orders by "value").
  Query scan_order;
  // Every row was stored with value 0, so the whole walk is one long tie and only `after_id` can
  // move it forward: nine rows arrive as 2, 2, 2, 2 and 1.
  scan_order.order_field = "value";
  Query from_ordered = from;
  from_ordered.order_field = "time";
  for (const Query* whole :
       {&item_desc, &item_asc, &from_ordered, &scan_order}) {
    std::vector<ObjectId> batched;
    Query batch = *whole;
    batch.limit = 2;
    for (;;) {
      std::vector<ObjectId> part = rows->Select(batch);
      batched.insert(batched.end(), part.begin(), part.end());
      // A full batch cannot tell whether more follows, so the four rows of item_desc take a third,
      // empty read. Leaving here also keeps part.back() away from an empty vector.
      if (part.size() < batch.limit)
        break;
      Row last = Decode(*rows->Peek(part.back()));
      // The resume value must have the kind of the order field, or Select() throws. In item_desc
      // the first batch ends at row 8 with time 20, and the next has to begin with row 3 at that
      // same time.
      batch.after_value = batch.order_field == "value"
                              ? Value::Real(last.value)
                              : Value::Time(last.time);
      batch.after_id = part.back();
    }
    Query all = *whole;
    all.limit = 0;
    EXPECT_EQ(batched, rows->Select(all)) << whole->order_field;
  }

  EXPECT_EQ(Items(rows, rows->Select(item_desc)),
            (std::vector<std::int32_t>{1, 1, 1, 1}));
  // Equal keys keep insertion order, both ways.
  auto newest = rows->Select(item_desc);
  // A descending walk reverses ties as well, so of the two rows at time 20 the one inserted later
  // comes first.
  EXPECT_EQ(newest[1], ids[8]);
  EXPECT_EQ(newest[2], ids[3]);
}

TEST_F(ObjectDatabaseTest, ManyCommitsReplayAndCompactionKeepsEverything) {
  std::vector<ObjectId> ids;
  {
    auto db = OpenOk();
    Table* rows = db->GetTable(RowLayout());
    for (int i = 0; i < 500; ++i) {
      ids.push_back(rows->Insert(Encode({0, i % 7, i, double(i)})));
      // Row i got autoincrement value i + 1, which holds despite the removals because values are
      // not reused. The negated value marks the row as updated.
      if (i % 3 == 0)
        rows->Update(ids.back(), Encode({i + 1, i % 7, i, -double(i)}));
      // Every fifth row goes again within its own commit, leaving 400 ids; for i = 15 that commit
      // holds an insert, an update and a removal.
      if (i % 5 == 0) {
        rows->Remove(ids.back());
        ids.pop_back();
      }
      ASSERT_TRUE(db->Commit());
    }
  }
  const auto size_before = fs::file_size(path_);
  auto check = [&](Database& db) {
    Table* rows = db.GetTable(RowLayout());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->SelectAll(), ids);
    for (ObjectId id : ids) {
      Row row = Decode(*rows->Peek(id));
      // `time` holds the loop index, so it tells which rows were updated: 6 expects -6, while 7
      // expects 7.
      EXPECT_EQ(row.value, row.time % 3 == 0 ? -row.time : row.time);
    }
    Query q;
    q.equal = {{"item", Value::Int(3)}};
    q.range_field = q.order_field = "time";
    EXPECT_FALSE(rows->Select(q).empty());
  };
  {
    auto db = OpenOk();
    check(*db);
    // 500 small commits stay far below the 4 MiB of growth that triggers an automatic rewrite, so
    // the drop in size comes from this call.
    ASSERT_TRUE(db->Compact()) << db->last_error();
    EXPECT_LT(fs::file_size(path_), size_before / 2);
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
    // The lock moved to the new file.
    std::string error;
    EXPECT_FALSE(Database::Open(path_, &error));
    // Commits after compaction go to the new file.
    Table* rows = db->GetTable(RowLayout());
    // 1000 is not divisible by 3, so the positive value satisfies the rule in `check` when it runs
    // again after the reopen.
    ids.push_back(rows->Insert(Encode({0, 1, 1000, 1000})));
    ASSERT_TRUE(db->Commit());
  }
  auto db = OpenOk();
  check(*db);
}

// A file whose log has grown far past its data is rewritten after a commit.
TEST_F(ObjectDatabaseTest, GrownLogIsCompactedAfterACommit) {
  ObjectId id;
  {
    auto db = OpenOk();
    Table* blobs = db->GetTable(BlobLayout());
    id = blobs->Insert(std::string(2048, 'a'));
    // 3000 updates of 2048 bytes make 6,144,000 bytes, past the 4 MiB threshold, while the live
    // data remains one record of 2048 bytes.
    for (int i = 0; i < 3000; ++i)
      blobs->Update(id, std::string(2048, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(db->Commit()) << db->last_error();
    EXPECT_LT(fs::file_size(path_), 64u << 10);
    // This commit has to be appended to the rewritten file; the reopen below would show the old
    // 2048 bytes if it went elsewhere.
    blobs->Update(id, std::string(10, 'z'));
    ASSERT_TRUE(db->Commit());
  }
  auto db = OpenOk();
  EXPECT_EQ(*db->FindTable("blobs")->Peek(id), std::string(10, 'z'));
}

// Cutting the file anywhere inside its last commit record, or filling that
// record with zeros as a crash may leave it, loses only that commit.
TEST_F(ObjectDatabaseTest, TornTailIsCutBackToTheLastCommit) {
  {
    auto db = OpenOk();
    Table* rows = db->GetTable(RowLayout());
    rows->Insert(Encode({0, 1, 1, 1}));
    ASSERT_TRUE(db->Commit());
  }
  const std::string good = ReadFile();
  {
    auto db = OpenOk();
    // The layout equals the stored one, so GetTable() adds no change and the insert is all this
    // commit holds.
    db->GetTable(RowLayout())->Insert(Encode({0, 2, 2, 2}));
    ASSERT_TRUE(db->Commit());
  }
  const std::string full = ReadFile();
  // Size of the second commit's record. This relies on commits being appended, which makes `good`
  // a prefix of `full`.
  const std::size_t last = full.size() - good.size();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut in the length", full.substr(0, good.size() + 2)},
      {"cut in the payload", full.substr(0, good.size() + last / 2)},
      {"cut before the marker", full.substr(0, full.size() - 1)},
      {"zeros instead of the record",
       good + std::string(last + 100, '\0')},
      {"payload bytes flipped in the last record",
       full.substr(0, full.size() - 6) + "\x55" + full.substr(full.size() - 5)},
  };
  for (const Case& c : cases) {
    WriteFile(c.bytes);
    {
      std::string error;
      auto db = Database::Open(path_, &error);
      ASSERT_TRUE(db) << c.name << ": " << error;
      EXPECT_EQ(db->FindTable("rows")->size(), 1u) << c.name;
    }
    // Compared after the database has closed: the tail must be physically removed, not just
    // skipped, and closing without changes must add nothing.
    EXPECT_EQ(ReadFile(), good) << c.name;
  }
}

TEST_F(ObjectDatabaseTest, DamageBeforeTheLastCommitOrGarbageIsRefused) {
  {
    auto db = OpenOk();
    Table* rows = db->GetTable(RowLayout());
    rows->Insert(Encode({0, 1, 1, 1}));
    ASSERT_TRUE(db->Commit());
    // A second commit makes the first record an inner one, so damage there cannot be taken for a
    // torn tail.
    rows->Insert(Encode({0, 2, 2, 2}));
    ASSERT_TRUE(db->Commit());
  }
  const std::string full = ReadFile();
  std::string crc_damage = full;
  // Flips a single bit, so the file keeps its length and only the checksum gives the damage away.
  crc_damage[16 + 12] ^= 0x40;  // inside the first record's payload
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"crc damage in the first record", crc_damage, "damaged"},
      {"not a store", "SQLite format 3\0 and much more text", "not an object"},
      {"future version", full.substr(0, 8) + "\x09" + full.substr(9),
       "version"},
  };
  for (const Case& c : cases) {
    WriteFile(c.bytes);
    std::string error;
    EXPECT_FALSE(Database::Open(path_, &error)) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(ReadFile(), c.bytes) << c.name << ": the file must stay as it is";
  }
  // A header cut short by a crash at creation starts an empty store.
  WriteFile(full.substr(0, 5));
  std::string error;
  auto db = Database::Open(path_, &error);
  ASSERT_TRUE(db) << error;
  EXPECT_TRUE(db->TableNames().empty());
}

// A write that hits the file size limit (as a full disk would) rolls the
// transaction back, leaves the file at its last commit and the store usable.
TEST_F(ObjectDatabaseTest, WriteFailureRollsBackAndKeepsTheFileOpenable) {
  auto db = OpenOk();
  Table* blobs = db->GetTable(BlobLayout());
  ObjectId kept = blobs->Insert(std::string(100, 'a'));
  ASSERT_TRUE(db->Commit());
  const std::string committed = ReadFile();

  // By default SIGXFSZ kills the process. With the signal ignored, a write beyond the limit fails
  // with an error code that the store can handle.
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit limit = old_limit;
  // Only the soft limit is lowered, so the old value can be restored without privileges. The 1000
  // bytes of room are too few for the 6000 bytes inserted below, though part of the record may
  // reach the file.
  limit.rlim_cur = committed.size() + 1000;
  ::setrlimit(RLIMIT_FSIZE, &limit);

  ObjectId added = kNoObject;
  for (int i = 0; i < 3; ++i)
    added = blobs->Insert(std::string(2000, 'b'));
  EXPECT_TRUE(blobs->Update(kept, std::string(10, 'c')));
  // Result and error text are kept in locals and checked after the limit and signal handler are
  // restored, so that a failing check cannot leave the process under the limit.
  const bool committed_ok = db->Commit();
  const std::string error = db->last_error();

  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_FALSE(committed_ok);
  EXPECT_NE(error.find("Write error"), std::string::npos) << error;
  EXPECT_FALSE(blobs->Peek(added));
  EXPECT_EQ(*blobs->Peek(kept), std::string(100, 'a'));
  EXPECT_EQ(ReadFile(), committed);

  // Later commits succeed and land after the last good one.
  EXPECT_TRUE(blobs->Update(kept, std::string(5, 'd')));
  ASSERT_TRUE(db->Commit()) << db->last_error();
  // The old database must go first: in a plain assignment OpenOk() would run while the lock is
  // still held, and be refused.
  db.reset();
  db = OpenOk();
  EXPECT_EQ(*db->FindTable("blobs")->Peek(kept), "ddddd");
  EXPECT_EQ(db->FindTable("blobs")->size(), 1u);
}

}  // namespace
}  // namespace objectdb
