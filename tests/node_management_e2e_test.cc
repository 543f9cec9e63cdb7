// Node management and the password file on the real server executable: an
// operator client creates, modifies and deletes nodes and references, and
// the next run builds exactly what was kept; a "password.dat" the server
// cannot trust ends start-up with "Initialization error".

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/node_id.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"
#include "server/sessions/protocol_test_client.h"
#include "server/storage/configuration/file_password_storage.h"
#include "server/testing/in_process_server.h"
#include "tests/child_process.h"
#include "tests/server_process_fixture.h"

namespace node_management_e2e {

namespace fs = std::filesystem;
using sessions_test::LoginMessage;
using sessions_test::ProtocolTestClient;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The operator, without a stored password.
const scada::NodeId kOperator(1, 5);

protocol::Request NewRequest(uint32_t request_id) {
  protocol::Request request;
  request.set_request_id(request_id);
  return request;
}

// The code a client gets for `code`.
uint32_t WireCode(scada::StatusCode code) {
  protocol::Status status;
  ToProtocol(scada::Status(code), status);
  return status.code();
}

// Lines of `log` holding both `record` and `attribute`.
size_t CountRecords(const std::string& log, const std::string& record,
                    const std::string& attribute) {
  size_t count = 0;
  size_t begin = 0;
  while (begin < log.size()) {
    size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + begin, end - begin);
    if (line.find("] " + record) != std::string_view::npos &&
        line.find(attribute) != std::string_view::npos)
      ++count;
    begin = end + 1;
  }
  return count;
}

class NodeManagementE2eTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    fs::create_directories(dir_ + "/config");
    InProcessServer rows;
    rows.WriteConfigurationRow("UserType", kOperator, scada::id::Users,
                               "operator", {{"AccessRights", "3"}});
    fs::copy_file(rows.configuration_file(),
                  dir_ + "/config/configuration.sqlite3");
  }

  void StartAndWait() {
    // Each run's records apart from the last one's.
    fs::remove_all(dir_ + "/logs");
    StartServer();
    ASSERT_TRUE(WaitForConsole("Running...")) << Console();
  }

  // A client logged in as the operator.
  std::unique_ptr<ProtocolTestClient> LogIn() {
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    auto client = std::make_unique<ProtocolTestClient>(
        [] { std::this_thread::sleep_for(milliseconds(1)); },
        /*websocket=*/false);
    // The listener opens on the server's loop, possibly after "Running...".
    while (!client->Connect(static_cast<uint16_t>(sessions_port_))) {
      if (steady_clock::now() > deadline) {
        ADD_FAILURE() << "cannot connect";
        return client;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(client->Exchange(LoginMessage(1, "operator", ""))
                  .status()
                  .code(),
              0u);
    return client;
  }

  protocol::Response Create(const scada::NodeId& requested_id,
                            const scada::NodeId& parent_id,
                            const scada::NodeId& type_id,
                            protocol::NodeClass node_class,
                            const std::string& name) {
    protocol::Request request = NewRequest(next_request_++);
    auto& create = *request.mutable_create_node();
    if (!requested_id.IsNull())
      ToProtocol(requested_id, *create.mutable_requested_node_id());
    ToProtocol(type_id, *create.mutable_type_definition_id());
    ToProtocol(parent_id, *create.mutable_parent_id());
    create.set_node_class(node_class);
    create.mutable_attributes()->set_display_name_utf8(name);
    return client_->Exchange(request);
  }

  uint32_t Modify(const scada::NodeId& node_id, const std::string& name,
                  const scada::Variant& value) {
    protocol::Request request = NewRequest(next_request_++);
    auto& modify = *request.add_modify_node();
    ToProtocol(node_id, *modify.mutable_node_id());
    if (!name.empty())
      modify.mutable_attributes()->set_display_name_utf8(name);
    if (!value.is_null())
      ToProtocol(value, *modify.mutable_attributes()->mutable_value());
    auto response = client_->Exchange(request);
    if (response.modify_node_result_size() != 1)
      return response.status().code();
    return response.modify_node_result(0).code();
  }

  protocol::Response Delete(const scada::NodeId& node_id) {
    protocol::Request request = NewRequest(next_request_++);
    auto& remove = *request.mutable_delete_node();
    ToProtocol(node_id, *remove.mutable_node_id());
    remove.set_return_dependencies(true);
    return client_->Exchange(request);
  }

  uint32_t Reference(bool add, const scada::NodeId& type,
                     const scada::NodeId& source,
                     const scada::NodeId& target) {
    protocol::Request request = NewRequest(next_request_++);
    auto& reference = add ? *request.mutable_add_reference()
                          : *request.mutable_delete_reference();
    ToProtocol(type, *reference.mutable_reference_type_id());
    ToProtocol(source, *reference.mutable_source_id());
    ToProtocol(target, *reference.mutable_target_id());
    return client_->Exchange(request).status().code();
  }

  // The attribute's value as the client got it, with the read's status in
  // `status`.
  protocol::Variant Read(const scada::NodeId& node_id,
                      protocol::AttributeId attribute,
                      uint32_t* status = nullptr) {
    protocol::Request request = NewRequest(next_request_++);
    auto& value_id = *request.mutable_read()->add_value_id();
    ToProtocol(node_id, *value_id.mutable_node_id());
    value_id.set_attribute_id(attribute);
    auto response = client_->Exchange(request);
    if (response.read_result().value_size() != 1) {
      if (status) *status = 0xFFFFFFFF;
      return {};
    }
    const auto& value = response.read_result().value(0);
    if (status) *status = value.status_code();
    return value.value();
  }

  // The targets of the node's forward references of `type`.
  std::vector<scada::NodeId> Targets(const scada::NodeId& node_id,
                                     const scada::NodeId& type) {
    protocol::Request request = NewRequest(next_request_++);
    auto& description = *request.mutable_browse()->add_nodes();
    ToProtocol(node_id, *description.mutable_node_id());
    description.set_direction(protocol::FORWARD);
    ToProtocol(type, *description.mutable_reference_type_id());
    description.set_include_subtypes(true);
    auto response = client_->Exchange(request);
    std::vector<scada::NodeId> targets;
    if (response.browse_result().results_size() != 1) return targets;
    for (const auto& reference : response.browse_result().results(0).references())
      targets.push_back(FromProtocol(reference.node_id()));
    return targets;
  }

  std::unique_ptr<ProtocolTestClient> client_;
  uint32_t next_request_ = 2;
};

// Formats 1 (with nested 2) and 3 (with nested 4), one with a generated id,
// a discrete item that refers to format 1: the operator renames, sets a
// property through its nested id, deletes format 3 with its child, tries to
// delete the referenced format 1, moves the item's reference; the next run
// makes exactly the nodes kept, as they were left.
TEST_F(NodeManagementE2eTest, ClientChangesAreBuiltByTheNextRun) {
  const scada::NodeId format1(1, 14), format2(2, 14), format3(3, 14),
      format4(4, 14), format5(5, 14), item(1, 1);
  StartAndWait();
  client_ = LogIn();
  for (const auto& [id, parent, name] :
       {std::tuple{format1, scada::id::TsFormats, "one"},
        std::tuple{format2, format1, "two"},
        std::tuple{format3, scada::id::TsFormats, "three"},
        std::tuple{format4, format3, "four"},
        std::tuple{format5, scada::id::TsFormats, "five"}}) {
    auto created = Create(id, parent, scada::id::TsFormatType,
                          protocol::Object, name);
    EXPECT_EQ(created.status().code(), 0u) << name;
    EXPECT_EQ(FromProtocol(created.create_node_result().node_id()), id);
  }
  auto generated = Create({}, scada::id::TsFormats, scada::id::TsFormatType,
                          protocol::Object, "generated");
  ASSERT_EQ(generated.status().code(), 0u);
  const scada::NodeId generated_id =
      FromProtocol(generated.create_node_result().node_id());
  EXPECT_FALSE(generated_id.IsNull());
  EXPECT_EQ(generated_id.namespace_index(), 14);
  EXPECT_EQ(Create(item, scada::id::DataItems, scada::id::DiscreteItemType,
                   protocol::Variable, "item")
                .status()
                .code(),
            0u);
  // An id that is taken is refused.
  EXPECT_EQ(Create(format1, scada::id::TsFormats, scada::id::TsFormatType,
                   protocol::Object, "again")
                .status()
                .code(),
            WireCode(scada::StatusCode::Bad_DuplicateNodeId));

  EXPECT_EQ(Modify(format1, "renamed", {}), 0u);
  EXPECT_EQ(Modify(scada::NodeId("TS_PARAMS.2!OpenColor", 0), "",
                   scada::Variant(9)),
            0u);
  EXPECT_EQ(Modify(scada::NodeId(404, 14), "nobody", {}),
            WireCode(scada::StatusCode::Bad_WrongNodeId));

  EXPECT_EQ(Reference(true, scada::id::HasTsFormat, item, format1), 0u);
  // The format in use stays, its child goes, and the item is named.
  auto refused = Delete(format1);
  EXPECT_EQ(refused.status().code(),
            WireCode(scada::StatusCode::Bad_CantDeleteDependentNode));
  ASSERT_EQ(refused.delete_node_result().dependencies_size(), 1);
  EXPECT_EQ(FromProtocol(refused.delete_node_result().dependencies(0)), item);
  // Children went first; recreate the nested one for the next run.
  EXPECT_EQ(Create(format2, format1, scada::id::TsFormatType,
                   protocol::Object, "two")
                .status()
                .code(),
            0u);
  EXPECT_EQ(Modify(scada::NodeId("TS_PARAMS.2!OpenColor", 0), "",
                   scada::Variant(9)),
            0u);
  EXPECT_EQ(Reference(false, scada::id::HasTsFormat, item, format1), 0u);
  EXPECT_EQ(Reference(true, scada::id::HasTsFormat, item, format5), 0u);
  EXPECT_EQ(Targets(item, scada::id::HasTsFormat),
            std::vector<scada::NodeId>{format5});
  EXPECT_EQ(Delete(format3).status().code(), 0u);
  uint32_t status = 0;
  Read(format4, protocol::DISPLAY_NAME, &status);
  EXPECT_NE(status, 0u);

  client_.reset();
  EXPECT_EQ(StopServer(), 0);
  std::string log = ReadLogs();
  for (const char* record :
       {"Create node", "Modify node", "Delete node", "Add reference",
        "Delete reference", "Node created", "Node deleted"})
    EXPECT_NE(log.find(record), std::string::npos) << record;
  EXPECT_EQ(log.find("Node management error"), std::string::npos) << log;

  // The next run makes exactly the kept nodes from the configuration.
  StartAndWait();
  log = ReadLogs();
  for (const scada::NodeId& id :
       {format1, format2, format5, generated_id, item})
    EXPECT_EQ(CountRecords(log, "Create node",
                           "NodeId = " + scada::NodeIdToScadaString(id) +
                               " "),
              1u)
        << scada::NodeIdToScadaString(id);
  for (const scada::NodeId& id : {format3, format4})
    EXPECT_EQ(CountRecords(log, "Create node",
                           "NodeId = " + scada::NodeIdToScadaString(id) +
                               " "),
              0u);
  EXPECT_EQ(log.find("Can't add node"), std::string::npos) << log;

  client_ = LogIn();
  EXPECT_EQ(Read(format1, protocol::DISPLAY_NAME).string_value_utf8(),
            "renamed");
  EXPECT_EQ(
      Read(scada::NodeId("TS_PARAMS.2!OpenColor", 0), protocol::VALUE)
          .int_value(),
      9);
  EXPECT_EQ(Read(generated_id, protocol::DISPLAY_NAME).string_value_utf8(),
            "generated");
  EXPECT_EQ(Targets(item, scada::id::HasTsFormat),
            std::vector<scada::NodeId>{format5});
  Read(format3, protocol::DISPLAY_NAME, &status);
  EXPECT_NE(status, 0u);
  client_.reset();
  EXPECT_EQ(StopServer(), 0);
}

// What start-up makes of "password.dat": only a file the server can read
// and understand lets it run.
// A node with a 15 MB display name (30 of them once took the server from 15
// to 879 MB and the configuration database to 446 MB) is refused as too
// long, and nothing of it is kept; the client goes on.
TEST_F(NodeManagementE2eTest, DisplayNameOf15MBIsRefusedAndNotKept) {
  StartAndWait();
  client_ = LogIn();
  const std::vector<scada::NodeId> before =
      Targets(scada::id::TsFormats, scada::id::Organizes);
  EXPECT_EQ(Create({}, scada::id::TsFormats, scada::id::TsFormatType,
                   protocol::Object, std::string(15'000'000, 'n'))
                .status()
                .code(),
            WireCode(scada::StatusCode::Bad_TooLongString));
  EXPECT_EQ(Targets(scada::id::TsFormats, scada::id::Organizes), before);
  EXPECT_EQ(Create({}, scada::id::TsFormats, scada::id::TsFormatType,
                   protocol::Object, std::string(1024, 'n'))
                .status()
                .code(),
            0u);
}

TEST_F(NodeManagementE2eTest, PasswordFileAtStartup) {
  const std::string password_file = dir_ + "/config/password.dat";
  const std::string record =
      FilePasswordStorage::Serialize({{kOperator, "secret"}});
  struct Case {
    const char* name;
    // The file's bytes; null: no file.
    const char* contents;
    size_t size;
    // Empty: the server runs.
    const char* error;
  } cases[] = {
      {"missing", nullptr, 0, ""},
      // A file the server never writes: one cut short, which must not
      // let every user in.
      {"empty", "", 0,
       "at byte 0, the format version 0x01 or 0x02 expected, found the end "
       "of the file: an empty file, cut short?"},
      {"version only", "\x02", 1, ""},
      {"one record", record.data(), record.size(), ""},
      {"other version", "\x03", 1,
       "at byte 0, the format version 0x01 or 0x02 expected, found 0x03"},
      {"truncated header", "\x01\x01\x00", 3,
       "at byte 1, a record (a 4-byte user key and a length byte) expected, "
       "found the end of the file after 2 bytes"},
      {"wrong length byte",
       "\x01\x01\x00\x00\x00\x09"
       "abc",
       9,
       "at byte 5, a length byte of at most 3 (the bytes left) expected, "
       "found 9"},
  };
  // Written by `echo`, which ends with a newline; and without the version
  // byte in front.
  const std::string echoed = record + "\n";
  const std::string headless =
      FilePasswordStorage::Serialize({{scada::NodeId(7, 5), "secret"}})
          .substr(1);
  const std::string echoed_error =
      "at byte " + std::to_string(record.size()) +
      ", a record (a 2-byte namespace index, a 4-byte user number and a "
      "length byte) expected, found the end of the file after 1 byte: a "
      "trailing newline?";
  const std::string headless_error =
      "at byte 0, the format version 0x01 or 0x02 expected, found 0x05: the "
      "leading version byte 0x02 is missing?";
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(
      {"trailing newline", echoed.data(), echoed.size(), echoed_error.c_str()});
  all.push_back({"missing version byte", headless.data(), headless.size(),
                 headless_error.c_str()});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    fs::remove(password_file);
    if (c.contents)
      std::ofstream(password_file, std::ios::binary)
          << std::string(c.contents, c.size);
    fs::remove_all(dir_ + "/logs");
    StartServer();
    if (*c.error == 0) {
      EXPECT_TRUE(WaitForConsole("Running...")) << Console();
      EXPECT_EQ(StopServer(), 0);
      continue;
    }
    // It ends by itself, and the file is left as it was.
    EXPECT_EQ(StopServer(/*signal=*/false), 1);
    EXPECT_NE(Console().find("[Error] Initialization error | ErrorString = "
                             "Can't read the password file " +
                             password_file + ": " + c.error + "\n"),
              std::string::npos)
        << Console();
    EXPECT_EQ(Console().find("Running..."), std::string::npos);
    EXPECT_EQ(ReadText(password_file), std::string(c.contents, c.size));
  }
}

// A record for a user key that no user has (a mistyped key, or a user
// deleted) is named at start-up and removed from the file: the next user
// made with that id must not log in with it. The other records stay.
TEST_F(NodeManagementE2eTest, PasswordForNoUserIsRemovedAtStartup) {
  const std::string password_file = dir_ + "/config/password.dat";
  std::ofstream(password_file, std::ios::binary)
      << FilePasswordStorage::Serialize(
             {{kOperator, "secret"}, {scada::NodeId(4242, 5), "typo"}});
  StartServer();
  EXPECT_TRUE(WaitForConsole("Running...")) << Console();
  EXPECT_EQ(StopServer(), 0);
  EXPECT_NE(Console().find("[Warning] Server: Passwords are stored for users "
                           "that do not exist (a mistyped key in "
                           "password.dat, or a deleted user): they log nobody "
                           "in, and are removed from the file | UserKeys = "
                           "ns=5;i=4242\n"),
            std::string::npos)
      << Console();
  EXPECT_EQ(ReadText(password_file),
            FilePasswordStorage::Serialize({{kOperator, "secret"}}));
}

// Files that exist but cannot be read do not count as empty: that would let
// every user in with any password.
TEST_F(NodeManagementE2eTest, UnreadablePasswordFileEndsStartup) {
  const std::string password_file = dir_ + "/config/password.dat";
  auto expect_read_error = [&](const std::string& reason) {
    EXPECT_EQ(StopServer(/*signal=*/false), 1);
    EXPECT_NE(Console().find("[Error] Initialization error | ErrorString = "
                             "Can't read the password file " +
                             password_file + ": " + reason),
              std::string::npos)
        << Console();
    EXPECT_EQ(Console().find("Running..."), std::string::npos);
  };
  {
    SCOPED_TRACE("a directory");
    fs::create_directory(password_file);
    StartServer();
    expect_read_error("a folder, where a file is expected");
    fs::remove(password_file);
  }
  {
    SCOPED_TRACE("oversized");
    std::ofstream(password_file, std::ios::binary)
        << std::string("\x01") +
               std::string(FilePasswordStorage::kMaxReadSize, 'x');
    StartServer();
    expect_read_error("larger than 1048576 bytes");
  }

  SCOPED_TRACE("no permission");
  std::ofstream(password_file, std::ios::binary | std::ios::trunc)
      << FilePasswordStorage::Serialize({{kOperator, "s"}});
  ASSERT_EQ(chmod(password_file.c_str(), 0), 0);
  if (geteuid() != 0) {
    StartServer();
    expect_read_error("Permission denied");
    return;
  }
  // Root reads any file: the server runs as "nobody", which owns the data
  // folder but may not read the file.
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // The parameters file of a run as root, which reads any file.
  StartServer();
  EXPECT_TRUE(WaitForConsole("Running...")) << Console();
  EXPECT_EQ(StopServer(), 0);
  const std::string parameters = dir_ + "/server.json";
  for (const auto& entry : fs::recursive_directory_iterator(dir_))
    ASSERT_EQ(lchown(entry.path().c_str(), uid, gid), 0);
  ASSERT_EQ(chown(dir_.c_str(), uid, gid), 0);
  ChildOptions options;
  options.in_child = [uid, gid] {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
      _exit(125);
  };
  ChildProcess server({SCADA_SERVER_PATH, "--param=" + parameters},
                      dir_ + "/console.txt", dir_, options);
  const auto status = server.Wait();
  ASSERT_TRUE(status.has_value());
  // 125: no switch to nobody; 127: the program is closed to that user.
  if (*status == 125 || *status == 127)
    GTEST_SKIP() << "cannot run the server as nobody";
  EXPECT_EQ(*status, 1) << Console();
  EXPECT_NE(Console().find("[Error] Initialization error | ErrorString = "
                           "Can't read the password file " +
                           password_file + ": Permission denied"),
            std::string::npos)
      << Console();
  EXPECT_EQ(Console().find("Running..."), std::string::npos);
}

}  // namespace node_management_e2e
