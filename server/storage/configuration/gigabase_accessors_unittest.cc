/*
 * Checks the configuration store from both sides: through MemdbConfigurationDatabase, as the
 * server uses it, and by opening the file directly as an object store. Each test works in its own
 * temporary directory. The file admits one opener at a time, so the tests close one side, by scope
 * or reset, before they open the other. The cases cover stored bytes, sparse and damaged objects,
 * files that must be refused, a file that cannot grow, and the driver names that select this
 * store.
 */
#include "server/storage/configuration/gigabase_accessors.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "core/scada_node_ids.h"
#include "server/storage/configuration/configuration_database_factory.h"
#include "server/storage/configuration/memdb_configuration_database.h"
#include "server/storage/configuration/memdb_configuration_tables.h"
#include "server/storage/objectdb/object_database.h"

namespace gigabase_accessors_test {

namespace fs = std::filesystem;
namespace id = scada::id;
using scada::NodeId;
using scada::StatusCode;

class GigabaseAccessorsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/gigabase_accessors_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error code remove_all reports failure without throwing, so cleanup cannot hide the
    // test's own result.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string file() const { return dir_ + "/configuration.gb"; }

  // The result holds the file until it is destroyed; a second opener fails while it lives.
  std::unique_ptr<MemdbConfigurationDatabase> Open() {
    return std::make_unique<MemdbConfigurationDatabase>(
        base::FilePath(dir_));
  }

  // The construction failure's text, or "" when it opened.
  std::string OpenFailure() {
    // The opened database is a temporary that closes at the end of the statement, so a successful
    // call leaves the file free for the next opener.
    try {
      Open();
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  // The store file opened directly, as another program would.
  std::unique_ptr<objectdb::Database> OpenStore() {
    std::string error;
    auto store = objectdb::Database::Open(file(), &error);
    EXPECT_TRUE(store) << error;
    return store;
  }

  // Has to equal StoredLayout in the accessors, because Open refuses a stored table of another
  // layout.
  static objectdb::TableDescriptor Layout(const char* name) {
    return {name, 0, {{"raw", 0, 2048, objectdb::FieldType::kArray}}, {}};
  }

  // The parent is DataItems, which the record stores as no parent; reading turns it back into
  // DataItems.
  static scada::NodeState Group(uint32_t id, const char16_t* name) {
    scada::NodeState node;
    node.node_id = NodeId(id, 4);
    node.type_definition_id = id::DataGroupType;
    node.parent_id = id::DataItems;
    node.attributes.display_name = name;
    return node;
  }

  std::string dir_;
};

TEST_F(GigabaseAccessorsTest, NewFileHoldsEveryTableAndEachChange) {
  {
    auto database = Open();
    EXPECT_TRUE(database->IsNew());
    EXPECT_TRUE(database->ReadTable(id::DataGroupType).empty());
    ASSERT_EQ(database->InsertNode(Group(1, u"A")), StatusCode::Good);
    ASSERT_EQ(database->InsertNode(Group(2, u"B")), StatusCode::Good);
    ASSERT_EQ(database->InsertNode(Group(3, u"C")), StatusCode::Good);
    ASSERT_EQ(database->UpdateNode(
                  NodeId(2, 4), id::DataGroupType,
                  scada::NodeAttributes().SetDisplayName(u"B2"), {}, {}),
              StatusCode::Good);
    ASSERT_EQ(database->DeleteNode(NodeId(1, 4), id::DataGroupType),
              StatusCode::Good);
  }

  {
    auto store = OpenStore();
    std::vector<std::string> names = store->TableNames();
    // Sorted so that the check does not depend on the order in which the store lists its tables.
    std::sort(names.begin(), names.end());
    // Fifteen names: ids 1 to 18 without 7, 8 and 13. Tables that never held a record are there
    // too, since Open creates them all.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "GROUP", "HISTORICAL_DB", "IEC61850_DEV",
                         "IEC61850_RCB", "IEC_DEV", "IEC_LINK",
                         "IEC_TRANSMIT", "MODBUS_DEVICES", "MODBUS_PORTS",
                         "SERVER_PARAMS", "SIM_ITEM", "TIT", "TS",
                         "TS_PARAMS", "USER"}));
    // One object per record, holding its tagged form: id 2, no parent, the
    // name, the Simulated flag null.
    objectdb::Table* groups = store->FindTable("GROUP");
    ASSERT_TRUE(groups);
    std::vector<objectdb::ObjectId> ids = groups->SelectAll();
    // Three inserts less one removal; the update replaced its object and added none.
    ASSERT_EQ(ids.size(), 2u);
    std::string raw;
    ASSERT_TRUE(groups->Fetch(ids[0], &raw));
    // The length is passed explicitly because the literal contains zero bytes, which would
    // otherwise end the string early: 7 + 7 + 5 + 4 = 23. "B2" stands in a literal of its own, as
    // B and 2 are hex digits and would be absorbed into the \x00 before them.
    EXPECT_EQ(raw, std::string("\x01\x04\x00\x02\x00\x00\x00"
                               "\x02\x04\x00\xFF\xFF\xFF\xFF"
                               "\x03\x02\x00"
                               "B2"
                               "`\x01\x00\xFF",
                               23));
  }

  // Now the same file is read back through Load, into a fresh set of in-memory tables.
  auto database = Open();
  EXPECT_FALSE(database->IsNew());
  auto groups = database->ReadTable(id::DataGroupType);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].node_id, NodeId(2, 4));
  EXPECT_EQ(groups[0].attributes.display_name, u"B2");
  EXPECT_EQ(groups[1].node_id, NodeId(3, 4));
  // Records keep their objects: a change after the reopen reaches the file.
  ASSERT_EQ(database->DeleteNode(NodeId(3, 4), id::DataGroupType),
            StatusCode::Good);
  // Closes the file first; the Open on the next line would otherwise be refused.
  database.reset();
  EXPECT_EQ(Open()->ReadTable(id::DataGroupType).size(), 1u);
}

TEST_F(GigabaseAccessorsTest, StoredObjectsOfEarlierWriters) {
  // Each case writes raw objects into GROUP, then compares the text of the failure to open; an
  // empty text means that it opened.
  const struct {
    const char* what;
    std::vector<std::string> objects;
    const char* failure;
  } kCases[] = {
      // Only the id item: the other fields load null.
      {"sparse", {std::string("\x01\x04\x00\x07\x00\x00\x00", 7)}, ""},
      {"one id twice",
       {std::string("\x01\x04\x00\x07\x00\x00\x00", 7),
        std::string("\x01\x04\x00\x07\x00\x00\x00", 7)},
       "Can't open table"},
      {"cut item", {std::string("\x01\x04\x00\x07", 4)}, "read error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Every case starts from an empty store, so objects of the one before cannot cause its
    // failure.
    fs::remove(file());
    {
      auto store = OpenStore();
      objectdb::Table* table = store->GetTable(Layout("GROUP"));
      ASSERT_TRUE(table);
      // The store itself accepts two records with one id. The duplicate is found only on loading,
      // when LoadRecord refuses the second and Load returns false.
      for (const std::string& object : c.objects)
        ASSERT_NE(table->Insert(std::string_view(object)), 0u);
      ASSERT_TRUE(store->Commit());
    }
    EXPECT_EQ(OpenFailure(), c.failure);
  }
  // Repeats the sparse case to look at the loaded values, which the loop above does not do.
  auto groups = [&] {
    fs::remove(file());
    {
      auto store = OpenStore();
      objectdb::Table* table = store->GetTable(Layout("GROUP"));
      table->Insert(std::string_view("\x01\x04\x00\x07\x00\x00\x00", 7));
      store->Commit();
    }
    return Open()->ReadTable(id::DataGroupType);
  }();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].node_id, NodeId(7, 4));
  // A record without a parent is read as a child of DataItems, and the missing name as an empty
  // one.
  EXPECT_EQ(groups[0].parent_id, id::DataItems);
  EXPECT_TRUE(groups[0].attributes.display_name.empty());
  EXPECT_TRUE(groups[0].properties.empty());
}

TEST_F(GigabaseAccessorsTest, FilesThatCannotBeOpened) {
  // Not a store: refused and left as it is.
  const std::string garbage(5000, 'x');
  // The stream is a temporary, so the bytes are flushed and the file closed before the next line
  // opens it.
  std::ofstream(file(), std::ios::binary) << garbage;
  EXPECT_EQ(OpenFailure(), "Can't open database");
  std::string kept;
  {
    std::ifstream in(file(), std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(kept, garbage);

  // Held by another opener.
  fs::remove(file());
  auto first = Open();
  ASSERT_EQ(first->InsertNode(Group(1, u"A")), StatusCode::Good);
  // The lock works within one process as well. The reopen after the reset shows that the refused
  // attempt did not harm the record stored by the first opener.
  EXPECT_EQ(OpenFailure(), "Can't open database");
  first.reset();
  EXPECT_EQ(Open()->ReadTable(id::DataGroupType).size(), 1u);

  // A stored table of another layout.
  fs::remove(file());
  {
    auto store = OpenStore();
    // "TS" is the stored name of table id 1, but here it has an integer field "id" in place of the
    // array "raw", so Open finds the name and refuses the layout.
    objectdb::TableDescriptor other{
        "TS", 4, {{"id", 0, 4, objectdb::FieldType::kInt4}}, {}};
    ASSERT_TRUE(store->GetTable(other));
    ASSERT_TRUE(store->Commit());
  }
  EXPECT_EQ(OpenFailure(), "Can't open database");
}

// At the file size limit a change fails; memory keeps what the file holds,
// and the file opens with every change that was reported done.
TEST_F(GigabaseAccessorsTest, FullFileRefusesTheChangeAndKeepsTheRest) {
  { Open(); }
  // The size limit and the ignored signal apply to a whole process, so they are set in a child and
  // the test runner keeps its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ ends the process at the limit. Ignored, it lets the write fail with an
    // error, which is the path under test.
    signal(SIGXFSZ, SIG_IGN);
    auto database = Open();
    // Measured after Open, so the tables are already in the file and the 600 bytes of room are
    // left for the inserts.
    const rlimit limit{static_cast<rlim_t>(fs::file_size(file()) + 600),
                       RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    uint32_t id = 1;
    while (database->InsertNode(Group(id, u"group")) == StatusCode::Good) {
      // Stops the loop if the limit never takes effect: after 1000 good inserts the child gives up
      // with code 2.
      if (++id > 1000) _exit(2);
    }
    // The refused node is not in memory, and an update that does not fit
    // either leaves the old name.
    auto groups = database->ReadTable(id::DataGroupType);
    // `id` is the refused node, so id - 1 were stored: a refusal at id 5 means four groups.
    if (groups.size() != id - 1) _exit(3);
    // The new name has 50 characters against the five of "group", so the record has to grow in a
    // file that is already full.
    if (database->UpdateNode(
            NodeId(1, 4), id::DataGroupType,
            scada::NodeAttributes().SetDisplayName(std::u16string(50, u'x')),
            {}, {}) != StatusCode::Bad) {
      _exit(4);
    }
    if (database->ReadTable(id::DataGroupType)[0].attributes.display_name !=
        u"group") {
      _exit(5);
    }
    // _exit runs no destructors, so the database is closed by hand.
    database.reset();
    // The count of stored groups for the parent.
    _exit(10 + static_cast<int>(id - 1));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Codes 2 to 5 mean a failed check in the child and come out negative here; 10 would mean that
  // not even one group was stored.
  const int stored = WEXITSTATUS(status) - 10;
  ASSERT_GT(stored, 0) << WEXITSTATUS(status);
  auto groups = Open()->ReadTable(id::DataGroupType);
  // Exactly the inserts reported as Good are in the file, without the refused one, and the first
  // group still has its old name.
  EXPECT_EQ(static_cast<int>(groups.size()), stored);
  EXPECT_EQ(groups[0].attributes.display_name, u"group");
}

TEST_F(GigabaseAccessorsTest, DefaultDriverNames) {
  // The empty name and three spellings of GigaBASE must all select this store, shown by the file
  // that appears and by the absence of the SQLite one.
  for (const char* name : {"", "GigaBASE", "gigabase", "GIGABASE"}) {
    SCOPED_TRACE(name);
    fs::remove(file());
    auto database = CreateConfigurationDatabase(name, base::FilePath(dir_));
    ASSERT_TRUE(database);
    EXPECT_TRUE(database->IsNew());
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(dir_ + "/configuration.sqlite3"));
  }
}

}  // namespace gigabase_accessors_test
