/*
 * Checks how files on disk appear as nodes, from a real temporary directory up to what a client
 * reads. A DirectoryTree scans the directory, a FileSystemFolder placed in the address space
 * exposes it, and the tests read and browse through the attribute and view services. Fixture tests
 * write their files first and then call Start; a later change on disk reaches the nodes only once
 * OnPathChanged is called on the tree. The last test does without the fixture and lets a
 * ServerNodeManager build its own tree.
 */
#include "server/node_managers/file_node_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/scada_node_ids.h"
#include "core/services/attribute_service_impl.h"
#include "core/services/view_service_impl.h"
#include "core/standard_node_ids.h"
#include "core/type_model/scada_address_space.h"
#include "server/interfaces/event_notifier.h"
#include "server/node_managers/server_node_manager.h"
#include "server/node_managers/test_history_directory.h"
#include "server/storage/configuration/configuration_database_factory.h"

namespace {

namespace fs = std::filesystem;
namespace id = scada::id;
using scada::AttributeId;
using scada::NodeId;
using scada::StatusCode;

// Keeps model and semantics changes in the order they arrive, so a test can check both their
// number and their content. Plain events are dropped.
class FnmNotifier : public EventNotifier {
 public:
  void NotifyEvent(const scada::Event&) override {}
  void NotifyModelChanged(const scada::ModelChangeEvent& event) override {
    model_changes.push_back(event);
  }
  void NotifyNodeSemanticsChanged(const NodeId& node_id,
                                  const NodeId& type_id) override {
    semantics_changes.push_back({node_id, type_id});
  }
  std::vector<scada::ModelChangeEvent> model_changes;
  std::vector<std::pair<NodeId, NodeId>> semantics_changes;
};

// Makes the `FileSystem` folder as the server does, the rest as plain
// nodes.
class FnmFactory : public NodeFactory {
 public:
  // The factory is a local of Start, but the folder it makes lives on in the address space. The
  // tree, space and notifier named in the context therefore belong to the fixture, not to the
  // factory.
  FnmFactory(AddressSpaceImpl& address_space, FileNodeManagerContext context)
      : address_space_(address_space), generic_(address_space),
        context_(context) {}

  Result CreateNode(const scada::NodeState& state) override {
    // The choice goes by node id, not by type: one single node gets the special class, and any
    // other folder stays generic.
    if (state.node_id != id::FileSystem) return generic_.CreateNode(state);
    auto folder = std::make_unique<FileSystemFolder>(context_);
    folder->SetNodeId(state.node_id);
    folder->SetBrowseName(state.attributes.browse_name);
    // The address space takes ownership here and hands back a plain pointer for the result. The id
    // is set beforehand because GetNode looks the folder up by it. No parent link is made here;
    // the tests reach the folder by its id.
    FileSystemFolder* raw = address_space_.AddNode(std::move(folder));
    return {StatusCode::Good, raw};
  }

 private:
  AddressSpaceImpl& address_space_;
  GenericNodeFactory generic_;
  FileNodeManagerContext context_;
};

// mkdtemp writes the chosen name over the six X characters in place, so it needs the string's own
// writable buffer, and the changed string is the result. The check is an EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string FnmMakeTempDir() {
  std::string pattern =
      (fs::temp_directory_path() / "file_nodes_XXXXXX").string();
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return pattern;
}

// The server's text form of a file-system node id.
NodeId FileNode(const std::string& nested_name) {
  // Path parts are joined with a backslash, and a property follows a "$": "sub\\b$Size" is the
  // size of file b in directory sub.
  return scada::MakeNestedNodeId(id::FileSystem, nested_name);
}

// The fixture owns the directory, the tree and the address space of one test. Nothing is scanned
// in the constructor, so each test can lay out its files before Start.
class FileNodeManagerTest : public testing::Test {
 protected:
  // The body runs before any member is destroyed, so the folder, tree and notifier are all still
  // alive during Shutdown. A test may have shut the folder down already, as
  // TreeChangesReachClientsWhileStarted does, so Shutdown has to bear a second call.
  ~FileNodeManagerTest() override {
    // The folder's manager observes the tree, which goes first.
    if (folder()) folder()->Shutdown();
    // With an error code, a failed removal is not thrown as a filesystem error, which would end
    // the process if it left a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The stream does not create directories, so a test makes "sub" before it writes "sub/b". Binary
  // mode keeps the byte count equal to the content's length, which the size checks rely on.
  void Write(const std::string& relative, const std::string& content) {
    std::ofstream(dir_ + "/" + relative, std::ios::binary) << content;
  }

  // Scans the directory and starts the folder.
  void Start() {
    // The tree must exist before the factory, whose context refers to it, and the factory before
    // the standard nodes, among which it makes the folder.
    tree_ = std::make_unique<DirectoryTree>(io_context_, base::FilePath(dir_));
    FnmFactory factory(*space_, {*tree_, *space_, notifier_});
    CreateScadaAddressSpace(*space_, factory);
    // A failed ASSERT returns from Start only, not from the calling test; it keeps Startup from
    // being called on null.
    ASSERT_NE(folder(), nullptr);
    folder()->Startup();
  }

  // Null both when the node is absent, as before Start, and when it is of another class.
  FileSystemFolder* folder() {
    return dynamic_cast<FileSystemFolder*>(space_->GetNode(id::FileSystem));
  }

  // Through the address space's own services, which hand nested ids to the
  // folder's manager.
  std::vector<scada::DataValue> Read(std::vector<scada::ReadValueId> ids) {
    // The callback fills a local by reference and the local is returned at once, so this helper
    // and Browse depend on the service answering before its call returns.
    std::vector<scada::DataValue> values;
    attributes_.Read(ids, [&](scada::Status&& status,
                              std::vector<scada::DataValue>&& results) {
      EXPECT_TRUE(status.good());
      values = std::move(results);
    });
    return values;
  }
  scada::DataValue Read(const NodeId& node_id, AttributeId attribute_id) {
    // at(0) throws on an empty result, so a missing answer fails the test instead of reading past
    // the end.
    return Read({{node_id, attribute_id}}).at(0);
  }
  scada::BrowseResult Browse(const NodeId& node_id,
                             scada::BrowseDirection direction =
                                 scada::BrowseDirection::Forward) {
    scada::BrowseResult result;
    // References is the root of the reference types, so type definitions, properties and child
    // entries all come back in one list.
    views_.Browse(
        {{node_id, direction, id::References, true}},
        [&](scada::Status&& status, std::vector<scada::BrowseResult>&& results) {
          EXPECT_TRUE(status.good());
          result = results.at(0);
        });
    return result;
  }

  std::string dir_ = FnmMakeTempDir();
  boost::asio::io_context io_context_;
  std::unique_ptr<DirectoryTree> tree_;
  std::shared_ptr<AddressSpaceImpl2> space_ =
      std::make_shared<AddressSpaceImpl2>(std::make_shared<NestedLogger>());
  FnmNotifier notifier_;
  // Both services are bound to *space_, so space_ has to be declared, and thereby constructed,
  // ahead of them.
  AttributeServiceImpl attributes_{AttributeServiceImplContext{*space_}};
  ViewServiceImpl views_{ViewServiceImplContext{*space_}};
};

// Builds expected references, all of them forward. The order given is kept, and comparing vectors
// makes it count.
std::vector<scada::ReferenceDescription> Refs(
    std::initializer_list<std::pair<NodeId, NodeId>> refs) {
  std::vector<scada::ReferenceDescription> result;
  for (const auto& [type, target] : refs) result.push_back({type, true, target});
  return result;
}

TEST_F(FileNodeManagerTest, BrowsesDirectoriesFilesAndProperties) {
  Write("a.txt", "hello");
  fs::create_directory(dir_ + "/sub");
  Write("sub/b", "b");
  Start();

  // The folder lists its entries only; a subdirectory names its type first.
  scada::BrowseResult top = Browse(id::FileSystem);
  EXPECT_EQ(top.status_code, StatusCode::Good);
  std::vector<scada::ReferenceDescription> expected =
      Refs({{id::Organizes, FileNode("a.txt")}, {id::Organizes, FileNode("sub")}});
  // Sorted so that the check does not rest on the order in which the directory lists its entries.
  // The expected list is already in id order, "a.txt" before "sub".
  std::sort(top.references.begin(), top.references.end(),
            [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  EXPECT_EQ(top.references, expected);
  // Compared unsorted, so the type coming first is part of the check. The directory lists no
  // properties, although the next test can still read its size by id.
  EXPECT_EQ(Browse(FileNode("sub")).references,
            Refs({{id::HasTypeDefinition, id::FileDirectoryType},
                  {id::Organizes, FileNode("sub\\b")}}));
  EXPECT_EQ(Browse(FileNode("sub\\b")).references,
            Refs({{id::HasTypeDefinition, id::FileType},
                  {id::HasProperty, FileNode("sub\\b$LastUpdateTime")},
                  {id::HasProperty, FileNode("sub\\b$Size")}}));
  EXPECT_EQ(Browse(FileNode("sub\\b$Size")).references,
            Refs({{id::HasTypeDefinition, id::PropertyType}}));
  // No node names its parent.
  EXPECT_TRUE(
      Browse(FileNode("sub\\b"), scada::BrowseDirection::Inverse)
          .references.empty());
  // The failure belongs to this one result; the status of the whole call stays good, as the Browse
  // helper checks.
  EXPECT_EQ(Browse(FileNode("nothing")).status_code,
            StatusCode::Bad_WrongNodeId);
}

TEST_F(FileNodeManagerTest, ReadsAttributesOfEachKind) {
  Write("a.txt", "hello");
  fs::create_directory(dir_ + "/sub");
  Write("sub/Файл", "x");
  Write("x", "12345678");
  Write("x$Size", "a file whose name ends like a property");
  Write("snow\xe2\x98\x83", "not in 1251");
  Write("back\\slash", "holds the separator");
  fs::create_directory(dir_ + "/back");
  Write("back/slash", "another file");
  Start();
  // Names on disk are UTF-8 while node ids and browse names carry 1251, so these four letters take
  // 4 bytes here instead of 8. The display name is expected back as UTF-16.
  const std::string file_1251 = "sub\\\xd4\xe0\xe9\xeb";  // "Файл" in 1251

  // One read and its outcome. The status comes last with a default, so rows that succeed can leave
  // it out.
  struct Case {
    NodeId node_id;
    AttributeId attribute;
    scada::Variant value;  // EMPTY: a failure with `status`
    StatusCode status = StatusCode::Good;
  };
  // Ids split at the last "$". "x$Size" becomes file x and property Size, giving 8, the length of
  // "12345678"; the real file of that name is hidden behind it. "x$Size$Size" becomes file
  // "x$Size" and property Size, giving the 38 bytes of its text. Likewise "back\\slash" is taken
  // as slash inside back, so it reads "another file" and not the top-level file with the backslash
  // in its name.
  const Case cases[] = {
      {FileNode("sub"), AttributeId::NODE_CLASS, int32_t{1}},
      {FileNode("sub"), AttributeId::BROWSE_NAME, scada::QualifiedName("sub")},
      {FileNode("sub"), AttributeId::VALUE, {}, StatusCode{0x8020}},
      {FileNode(file_1251), AttributeId::NODE_CLASS, int32_t{2}},
      {FileNode(file_1251), AttributeId::BROWSE_NAME,
       scada::QualifiedName("\xd4\xe0\xe9\xeb")},
      {FileNode(file_1251), AttributeId::DISPLAY_NAME,
       scada::LocalizedText(u"Файл")},
      {FileNode(file_1251), AttributeId::VALUE, scada::ByteString{'x'}},
      {FileNode(file_1251), AttributeId::DATA_TYPE, id::ByteString},
      {FileNode("a.txt"), AttributeId::DESCRIPTION, {}, StatusCode{0x8020}},
      {FileNode("a.txt$Size"), AttributeId::VALUE, uint64_t{5}},
      {FileNode("a.txt$Size"), AttributeId::NODE_CLASS, int32_t{2}},
      {FileNode("a.txt$Size"), AttributeId::BROWSE_NAME,
       scada::QualifiedName("Size")},
      {FileNode("a.txt$Size"), AttributeId::DATA_TYPE, id::UInt64},
      {FileNode("a.txt$LastUpdateTime"), AttributeId::DATA_TYPE, id::DateTime},
      // A directory's size is 0.
      {FileNode("sub$Size"), AttributeId::VALUE, uint64_t{0}},
      // The text after the last "$" names a property of the shortened path.
      {FileNode("x$Size"), AttributeId::VALUE, uint64_t{8}},
      {FileNode("x$Size$Size"), AttributeId::VALUE, uint64_t{38}},
      {FileNode("a.txt$Other"), AttributeId::VALUE, {},
       StatusCode::Bad_WrongNodeId},
      // Listed, but a name that 1251 cannot carry or that holds the
      // separator does not resolve to itself.
      {FileNode("snow?"), AttributeId::VALUE, {}, StatusCode::Bad_WrongNodeId},
      {FileNode("back\\slash"), AttributeId::VALUE,
       scada::ByteString(std::string_view("another file").begin(),
                         std::string_view("another file").end())},
      {FileNode("missing"), AttributeId::NODE_CLASS, {},
       StatusCode::Bad_WrongNodeId},
      {FileNode("sub\\..\\a.txt"), AttributeId::VALUE, {},
       StatusCode::Bad_WrongNodeId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(scada::NodeIdToScadaString(c.node_id) + " " +
                 std::to_string(static_cast<int>(c.attribute)));
    const scada::DataValue value = Read(c.node_id, c.attribute);
    EXPECT_EQ(value.status_code, c.status);
    // Checked for failing rows too: a bad status must come with an empty value.
    EXPECT_EQ(value.value, c.value);
  }

  // The time is the file's, in microseconds.
  struct stat status;
  ASSERT_EQ(stat((dir_ + "/a.txt").c_str(), &status), 0);
  const scada::DataValue time =
      Read(FileNode("a.txt$LastUpdateTime"), AttributeId::VALUE);
  // Dividing and multiplying by 1000 drops what is below a microsecond: 123456789 ns becomes
  // 123456000 ns.
  EXPECT_EQ(time.value, scada::Variant(base::Time::FromTimeSpec(
                            {status.st_mtim.tv_sec,
                             status.st_mtim.tv_nsec / 1000 * 1000})));
  // Both unresolvable names are listed.
  int listed = 0;
  // The snowman's three UTF-8 bytes show up as a single "?", one for the character and not one per
  // byte.
  for (const auto& reference : Browse(id::FileSystem).references) {
    if (reference.node_id == FileNode("snow?") ||
        reference.node_id == FileNode("back\\slash"))
      ++listed;
  }
  EXPECT_EQ(listed, 2);
}

TEST_F(FileNodeManagerTest, ValueReadsAreBoundedPerFileAndPerBatch) {
  Write("big", "");
  // Grows the file to one byte over the limit without the test having to hold or write that much
  // data.
  fs::resize_file(dir_ + "/big", DirectoryTree::kMaxFileSize + 1);
  Write("four1", "1111");
  Write("four2", "2222");
  Write("four3", "3333");
  Write("gone", "g");
  Start();
  // The tree is not told, so its entry stays while the content can no longer be opened.
  fs::remove(dir_ + "/gone");

  EXPECT_EQ(Read(FileNode("big$Size"), AttributeId::VALUE).value,
            scada::Variant(uint64_t{DirectoryTree::kMaxFileSize + 1}));
  EXPECT_EQ(Read(FileNode("big"), AttributeId::VALUE).status_code,
            StatusCode::Bad);
  // Still resolves until the next rescan, but reads nothing.
  EXPECT_EQ(Read(FileNode("gone"), AttributeId::NODE_CLASS).status_code,
            StatusCode::Good);
  EXPECT_EQ(Read(FileNode("gone"), AttributeId::VALUE).status_code,
            StatusCode::Bad);

  // A batch holds at most its budget of contents; the next batch has its
  // own.
  FileNodeManager manager(*folder(), {*tree_, *space_, notifier_}, 10);
  auto read_batch = [&] {
    std::vector<StatusCode> statuses;
    manager.Read({{FileNode("four1"), AttributeId::VALUE},
                  {FileNode("four2"), AttributeId::VALUE},
                  {FileNode("four3"), AttributeId::VALUE},
                  {FileNode("four3"), AttributeId::NODE_CLASS}},
                 [&](scada::Status&&, std::vector<scada::DataValue>&& values) {
                   for (const auto& value : values)
                     statuses.push_back(value.status_code);
                 });
    return statuses;
  };
  // Traced with the budget of 10: the first two files take 4 + 4 = 8, and the third would make 12,
  // so it is refused. The node class read after it needs no content and still succeeds.
  const std::vector<StatusCode> expected{StatusCode::Good, StatusCode::Good,
                                         StatusCode::Bad, StatusCode::Good};
  EXPECT_EQ(read_batch(), expected);
  EXPECT_EQ(read_batch(), expected);
}

TEST_F(FileNodeManagerTest, TreeChangesReachClientsWhileStarted) {
  Write("top", "t");
  Start();
  // A fixed time long past is sure to differ from that of the file just written, so the change
  // shows without waiting for the clock to move on. The second entry is the modification time.
  const struct timespec times[2] = {{12345, 0}, {12345, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/top").c_str(), times, 0), 0);
  tree_->OnPathChanged(base::FilePath(dir_), false);
  ASSERT_EQ(notifier_.semantics_changes.size(), 1u);
  EXPECT_EQ(notifier_.semantics_changes[0],
            std::make_pair(FileNode("top"), id::FileType));
  // A new time on an existing file changes the node, not the shape of the tree, so it must not
  // count as a model change.
  EXPECT_TRUE(notifier_.model_changes.empty());

  Write("added", "a");
  tree_->OnPathChanged(base::FilePath(dir_), false);
  // A new entry is reported on the directory that holds it, here the folder itself, and not on the
  // new file's node.
  ASSERT_EQ(notifier_.model_changes.size(), 1u);
  EXPECT_EQ(notifier_.model_changes[0].node_id, id::FileSystem);
  EXPECT_EQ(notifier_.model_changes[0].type_definition_id,
            id::FileDirectoryType);
  EXPECT_EQ(notifier_.model_changes[0].verb, 12u);

  // Shut down: no manager, no reports, no file nodes.
  folder()->Shutdown();
  // The folder node itself remains in the address space; only the service that answers for the
  // nested ids is gone.
  EXPECT_EQ(folder()->GetAttributeService(), nullptr);
  Write("later", "l");
  tree_->OnPathChanged(base::FilePath(dir_), false);
  EXPECT_EQ(notifier_.model_changes.size(), 1u);
  EXPECT_EQ(Read(FileNode("later"), AttributeId::NODE_CLASS).status_code,
            StatusCode::Bad_WrongNodeId);
}

// The server node manager's own tree: empty without a directory; with one,
// the folder shows it, and a manager that goes without its shutdown (as
// after a failed start-up) leaves no folder reaching its freed tree.
TEST(FileSystemServerNodeManagerTest, FolderServesTheManagersDirectory) {
  TestHistoryDirectory();
  const std::string data = FnmMakeTempDir();
  const std::string files = FnmMakeTempDir();
  std::ofstream(files + "/report.txt") << "report";

  // The empty string is the case of no configured directory. Both rounds share the data directory,
  // which is why the cleanup waits until after the loop.
  for (const std::string& directory : {std::string(), files}) {
    SCOPED_TRACE(directory);
    boost::asio::io_context io_context;
    auto space =
        std::make_shared<AddressSpaceImpl2>(std::make_shared<NestedLogger>());
    auto manager = std::make_unique<ServerNodeManager>(ServerNodeManagerContext{
        io_context, space, nullptr,
        CreateConfigurationDatabase("SQLite", base::FilePath(data)), nullptr,
        nullptr, base::FilePath(directory)});
    manager->Startup();

    std::vector<scada::BrowseResult> results;
    manager->Browse(
        {{id::FileSystem, scada::BrowseDirection::Forward, id::Organizes,
          true}},
        [&](scada::Status&&, std::vector<scada::BrowseResult>&& r) {
          results = std::move(r);
        });
    // poll runs the handlers that are ready and returns without waiting, so an answer that never
    // comes fails the size check below instead of hanging the test.
    io_context.poll();
    ASSERT_EQ(results.size(), 1u);
    if (directory.empty()) {
      EXPECT_TRUE(results[0].references.empty());
    } else {
      ASSERT_EQ(results[0].references.size(), 1u);
      EXPECT_EQ(results[0].references[0].node_id, FileNode("report.txt"));
    }
    // Gone without Shutdown; the address space, with the folder, later.
    manager.reset();
    // The local pointer has kept the space alive past the manager. Releasing it now destroys the
    // folder after the tree is freed, so a link still held into that tree would be followed here.
    space.reset();
  }
  std::error_code ec;
  fs::remove_all(data, ec);
  fs::remove_all(files, ec);
}

}  // namespace
