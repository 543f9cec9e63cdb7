// Node management and user logins of a whole server on a temporary data
// folder, on each configuration driver: what is made through the root node
// manager is written to the configuration and comes back after a rebuild.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node_utils.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/view_service.h"
#include "server/logging/test_log_sink.h"
#include "server/node_managers/root_node_manager.h"
#include "server/server.h"
#include "server/storage/configuration/file_password_storage.h"
#include "server/testing/in_process_server.h"
#include "server/testing/operator_door_test_util.h"

namespace node_management_server_test {

namespace fs = std::filesystem;
namespace id = scada::id;
using scada::NodeId;
using scada::Status;
using scada::StatusCode;

class ModelChanges : public scada::ViewEvents {
 public:
  void OnModelChanged(const scada::ModelChangeEvent& event) override {
    ++model_changes;
  }
  void OnNodeSemanticsChanged(const NodeId&) override { ++semantics_changes; }
  int model_changes = 0;
  int semantics_changes = 0;
};

// The parameter is the configuration driver.
class NodeManagementServerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void Start() {
    fixture_.Start(std::string(R"({"configuration": {"driver": ")") +
                   GetParam() + "\"}}");
  }

  RootNodeManager& Root() { return fixture_.server()->root_node_manager(); }
  scada::Node* Node(const NodeId& node_id) {
    return fixture_.server()->address_space().GetNode(node_id);
  }

  // Runs `call` on the io thread and waits for its status callback.
  template <class Call>
  Status OnIoThread(Call&& call) {
    bool done = false;
    Status result = StatusCode::Bad;
    boost::asio::post(fixture_.io_context(), [&] {
      call([&](Status status) {
        result = status;
        done = true;
      });
    });
    EXPECT_TRUE(fixture_.RunUntil([&] { return done; }));
    return result;
  }

  NodeId Create(const NodeId& requested_id, const NodeId& parent_id,
                const NodeId& type_id, const char16_t* name) {
    NodeId created;
    Status status = OnIoThread([&](auto done) {
      Root().CreateNode(requested_id, parent_id, scada::NodeClass::Object,
                        type_id, scada::NodeAttributes().SetDisplayName(name),
                        scada::Caller::Server(),
                        [&, done](Status&& s, const NodeId& node_id) {
                          created = node_id;
                          done(s);
                        });
    });
    EXPECT_TRUE(status.good()) << scada::ToString(status);
    return created;
  }

  AuthorizationResult Login(const char16_t* user, const char16_t* password) {
    AuthorizationResult result;
    fixture_.server()->AuthorizeUser(
        user, password, [&](const AuthorizationResult& r) { result = r; });
    return result;
  }

  InProcessServer fixture_;
};

TEST_P(NodeManagementServerTest, ChangesPersistAcrossARebuild) {
  Start();
  ModelChanges changes;
  Root().Subscribe(changes);

  const NodeId generated =
      Create(NodeId(), id::TsFormats, id::TsFormatType, u"generated");
  EXPECT_EQ(generated.namespace_index(), 14);
  const NodeId requested(40, 14);
  EXPECT_EQ(Create(requested, id::TsFormats, id::TsFormatType, u"requested"),
            requested);

  // From another thread: posted to the io thread, answered there.
  NodeId from_thread;
  bool done = false;
  std::thread caller([&] {
    Root().CreateNode(
        NodeId(41, 14), id::TsFormats, scada::NodeClass::Object,
        id::TsFormatType, scada::NodeAttributes().SetDisplayName(u"threaded"),
        scada::Caller::Server(), [&](Status&& status, const NodeId& node_id) {
          from_thread = node_id;
          done = true;
        });
  });
  caller.join();
  ASSERT_TRUE(fixture_.RunUntil([&] { return done; }));
  EXPECT_EQ(from_thread, NodeId(41, 14));

  // Attributes and a property, the property by its nested id.
  std::vector<Status> modified;
  EXPECT_TRUE(
      OnIoThread([&](auto finish) {
        Root().ModifyNodes(
            {{requested, scada::NodeAttributes().SetDisplayName(u"renamed")},
             {scada::MakeNestedNodeId(requested, "OpenColor"),
              scada::NodeAttributes().SetValue(12)}},
            scada::Caller::Server(),
            [&, finish](Status&& status, std::vector<Status>&& r) {
              modified = std::move(r);
              finish(status);
            });
      }).good());
  EXPECT_THAT(modified, ::testing::Each(Status(StatusCode::Good)));

  // A historical database has files of its own, which go with its node.
  const NodeId database = Create(NodeId(), id::HistoricalDatabases,
                                 id::HistoricalDatabaseType, u"Archive");
  // Its worker makes the folder: wait for it by its path, since a listing
  // taken earlier may not hold it yet.
  ASSERT_TRUE(database.is_numeric());
  const fs::path database_dir =
      fs::path(fixture_.history_dir()) /
      std::to_string(static_cast<int32_t>(database.GetNumericId()));
  ASSERT_TRUE(fixture_.RunUntil([&] { return fs::exists(database_dir); }));
  EXPECT_TRUE(OnIoThread([&](auto finish) {
                Root().DeleteNode(
                    database, false, scada::Caller::Server(),
                    [finish](Status&& status, std::vector<NodeId>&&) {
                      finish(status);
                    });
              }).good());
  EXPECT_EQ(Node(database), nullptr);
  // The database's worker removes its folder once it has closed its file.
  EXPECT_TRUE(fixture_.RunUntil([&] { return !fs::exists(database_dir); }));

  EXPECT_TRUE(OnIoThread([&](auto finish) {
                Root().DeleteNode(
                    generated, false, scada::Caller::Server(),
                    [finish](Status&& status, std::vector<NodeId>&&) {
                      finish(status);
                    });
              }).good());
  EXPECT_GE(changes.model_changes, 5);
  EXPECT_GE(changes.semantics_changes, 1);
  Root().Unsubscribe(changes);

  fixture_.Rebuild();
  EXPECT_EQ(Node(generated), nullptr);
  EXPECT_EQ(Node(database), nullptr);
  ASSERT_NE(Node(requested), nullptr);
  EXPECT_EQ(Node(requested)->GetDisplayName(), u"renamed");
  EXPECT_EQ(scada::GetPropertyValue(*Node(requested), id::OpenColor),
            scada::Variant(12));
  ASSERT_NE(Node(NodeId(41, 14)), nullptr);
  EXPECT_EQ(scada::GetParent(*Node(NodeId(41, 14))), Node(id::TsFormats));
}

TEST_P(NodeManagementServerTest, LoginsAndPasswordChanges) {
  Start();
  const NodeId user = Create(NodeId(), id::Users, id::UserType, u"operator");

  // No password yet: any password logs in.
  AuthorizationResult result = Login(u"operator", u"whatever");
  EXPECT_TRUE(result.status.good());
  EXPECT_EQ(result.user_node_id, user);
  EXPECT_EQ(result.user_rights, 0u);

  auto change = [&](const char16_t* current, const char16_t* next) {
    return OnIoThread([&](auto finish) {
      Root().ChangePassword(user, current, next,
                            scada::Caller::User(user, "127.0.0.1"), finish);
    });
  };
  EXPECT_TRUE(change(u"", u"secret").good());
  EXPECT_EQ(change(u"wrong", u"other"), StatusCode::Bad_WrongLoginCredentials);
  // Too long for the file, even far beyond: refused as too long before it
  // is checked, the server runs on and the stored password stays.
  const std::u16string long_password(256, u'x');
  const std::u16string huge_password(1 << 20, u'x');
  EXPECT_EQ(change(u"secret", long_password.c_str()),
            StatusCode::Bad_TooLongString);
  EXPECT_EQ(change(u"secret", huge_password.c_str()),
            StatusCode::Bad_TooLongString);
  // Letters 1251 lacks are kept as '?', as a login converts them too.
  EXPECT_TRUE(change(u"secret", u"\u4e2d").good());
  EXPECT_TRUE(Login(u"operator", u"\u4e8c").status.good());
  EXPECT_TRUE(change(u"?", u"secret").good());

  const struct {
    const char16_t* user;
    const char16_t* password;
    bool ok;
  } kLogins[] = {
      {u"operator", u"secret", true},
      {u"operator", u"whatever", false},
      {u"Operator", u"secret", false},
      {u"nobody", u"secret", false},
  };
  for (const auto& login : kLogins) {
    result = Login(login.user, login.password);
    EXPECT_EQ(result.status.good(), login.ok);
    if (!login.ok) {
      EXPECT_EQ(result.status, StatusCode::Bad_WrongLoginCredentials);
      EXPECT_TRUE(result.user_node_id.IsNull());
    }
  }

  // The password is in the configuration folder, readable by the owner only.
  const fs::path file = fs::path(fixture_.configuration_dir()) / "password.dat";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fixture_.Rebuild();
  EXPECT_FALSE(Login(u"operator", u"whatever").status.good());
  EXPECT_TRUE(Login(u"operator", u"secret").status.good());

  // A file of another format stops the start.
  fixture_.Stop();
  std::ofstream(file, std::ios::binary | std::ios::trunc) << '\x03';
  try {
    Start();
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Can't read the password file " + file.string() +
                  ": at byte 0, the format version 0x01 or 0x02 expected, "
                  "found 0x03");
  }
}

// An ordinary client at the operator door: a node with a 15 MB display
// name, a name written too long and a password past the file's are each
// refused as too long, and nothing of them is kept; a name of 1 KiB is.
TEST(NodeManagementDoorTest, TextsPastTheirLimitsAreRefused) {
  OperatorDoorServer door;
  const auto logged_in = door.LoggedIn();
  ASSERT_TRUE(logged_in);
  sessions_test::ProtocolTestClient& client = *logged_in;
  uint32_t request_id = 1;
  const auto create_request = [&](const std::string& display_name) {
    protocol::Message message;
    protocol::Request& request = *message.add_requests();
    request.set_request_id(++request_id);
    protocol::CreateNode& create = *request.mutable_create_node();
    ToProtocol(id::TsFormatType, *create.mutable_type_definition_id());
    ToProtocol(id::TsFormats, *create.mutable_parent_id());
    create.set_node_class(protocol::Object);
    create.mutable_attributes()->set_display_name_utf8(display_name);
    return message;
  };
  const size_t children_before = door.server()
                                     ->address_space()
                                     .GetNode(id::TsFormats)
                                     ->forward_references()
                                     .size();
  {
    // More than the socket holds: sent from a thread of its own while this
    // one serves.
    const std::string frame =
        sessions_test::TcpFrame(create_request(std::string(15'000'000, 'n')));
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      client.SendRaw(frame);
      sent = true;
    });
    const bool finished = door.fixture().RunUntil([&] { return sent.load(); },
                                                  std::chrono::seconds(60));
    sender.join();
    ASSERT_TRUE(finished);
    const std::optional<protocol::Message> answer = client.Receive();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->responses_size(), 1);
    EXPECT_EQ(answer->responses(0).status().code(), 0x801C0000u);
  }
  EXPECT_EQ(door.server()
                ->address_space()
                .GetNode(id::TsFormats)
                ->forward_references()
                .size(),
            children_before);

  const protocol::Response made =
      client.Exchange(create_request(std::string(1024, 'n')));
  ASSERT_EQ(made.status().code(), 0u);
  const NodeId node_id = FromProtocol(made.create_node_result().node_id());
  ASSERT_NE(door.server()->address_space().GetNode(node_id), nullptr);

  protocol::Request write;
  write.set_request_id(++request_id);
  ToProtocol(node_id, *write.mutable_write()->mutable_node_id());
  write.mutable_write()->set_attribute_id(protocol::DISPLAY_NAME);
  protocol::Variant& value = *write.mutable_write()->mutable_value();
  value.set_data_type(scada::Variant::LOCALIZED_TEXT);
  value.set_string_value_utf8(std::string(1025, 'w'));
  EXPECT_EQ(client.Exchange(write).status().code(), 0x801C0000u);
  EXPECT_EQ(door.server()->address_space().GetNode(node_id)->display_name(),
            std::u16string(1024, u'n'));

  EXPECT_EQ(client
                .Exchange(OperatorDoorServer::ChangeRootPassword(
                    ++request_id, "", std::string(256, 'p')))
                .status()
                .code(),
            0x801C0000u);
  // Still root's empty password.
  EXPECT_TRUE(door.LoggedIn("root", "", /*delete_existing=*/true));
}

// The accounts at the operator door: an ordinary user's every way at them
// is refused and changes nothing, with a Warning naming it and its
// address; it changes its own password; root's changes go through.
TEST(NodeManagementDoorTest, OnlyFullRightsChangeTheAccounts) {
  TestLogSink log;
  OperatorDoorServer door;
  const auto root = door.LoggedIn();
  ASSERT_TRUE(root);
  uint32_t request_id = 1;
  const auto create_user = [&](const std::string& name) {
    protocol::Request request;
    request.set_request_id(++request_id);
    protocol::CreateNode& create = *request.mutable_create_node();
    ToProtocol(id::UserType, *create.mutable_type_definition_id());
    ToProtocol(id::Users, *create.mutable_parent_id());
    create.set_node_class(protocol::Object);
    create.mutable_attributes()->set_display_name_utf8(name);
    return request;
  };
  const auto made = [](const protocol::Response& response) {
    return FromProtocol(response.create_node_result().node_id());
  };
  const NodeId u1 = made(root->Exchange(create_user("u1")));
  const NodeId u2 = made(root->Exchange(create_user("u2")));
  auto node = [&](const NodeId& node_id) {
    return door.server()->address_space().GetNode(node_id);
  };
  ASSERT_TRUE(node(u1) && node(u2));
  const NodeId u1_rights = scada::FindChild(*node(u1), "AccessRights")->id();
  const NodeId u2_rights = scada::FindChild(*node(u2), "AccessRights")->id();
  const auto write_rights = [&](const NodeId& rights) {
    protocol::Request request;
    request.set_request_id(++request_id);
    ToProtocol(rights, *request.mutable_write()->mutable_node_id());
    request.mutable_write()->set_attribute_id(protocol::VALUE);
    ToProtocol(scada::Variant(3), *request.mutable_write()->mutable_value());
    return request;
  };
  const auto delete_node = [&](const NodeId& node_id) {
    protocol::Request request;
    request.set_request_id(++request_id);
    ToProtocol(node_id, *request.mutable_delete_node()->mutable_node_id());
    return request;
  };
  const auto change_password = [&](const NodeId& user) {
    protocol::Request request =
        OperatorDoorServer::ChangeRootPassword(++request_id, "", "mine");
    ToProtocol(user,
               *request.mutable_change_password()->mutable_user_node_id());
    return request;
  };
  protocol::Request rename = delete_node(u2);
  rename.clear_delete_node();
  ToProtocol(u2, *rename.add_modify_node()->mutable_node_id());
  rename.mutable_modify_node(0)->mutable_attributes()->set_display_name_utf8(
      "renamed");

  const auto ordinary = door.LoggedIn("u1", "any");
  ASSERT_TRUE(ordinary);
  const size_t users = node(id::Users)->forward_references().size();
  const struct {
    const char* name;
    protocol::Request request;
  } kAttempts[] = {
      {"create a user", create_user("u3")},
      {"rename another user", rename},
      {"write its own rights", write_rights(u1_rights)},
      {"write another's rights", write_rights(u2_rights)},
      {"set another's password", change_password(u2)},
      {"delete another user", delete_node(u2)},
      {"delete the Users folder", delete_node(id::Users)},
  };
  for (const auto& attempt : kAttempts) {
    SCOPED_TRACE(attempt.name);
    const protocol::Response answer = ordinary->Exchange(attempt.request);
    const uint32_t code = answer.modify_node_result_size() > 0
                              ? answer.modify_node_result(0).code()
                              : answer.status().code();
    EXPECT_EQ(code, 0x80000000u);
    EXPECT_EQ(node(id::Users)->forward_references().size(), users);
    ASSERT_NE(node(u2), nullptr);
    EXPECT_EQ(node(u2)->display_name(), u"u2");
    for (const NodeId& user : {u1, u2}) {
      EXPECT_EQ(scada::GetPropertyValue(*node(user), id::AccessRights),
                scada::Variant(0));
    }
  }
  // u2 has still no password, and u1 no more rights than before.
  EXPECT_TRUE(door.LoggedIn("u2", "whatever"));
  const auto refused =
      log.Find("Account change refused: the user has no full rights");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0].attributes.at("UserName"), "u1");
  EXPECT_EQ(refused[0].attributes.at("Address"), "127.0.0.1");

  // Its own password, with its current one.
  EXPECT_EQ(ordinary->Exchange(change_password(u1)).status().code(), 0u);
  EXPECT_FALSE(door.LoggedIn("u1", "any", /*delete_existing=*/true));
  EXPECT_TRUE(door.LoggedIn("u1", "mine", /*delete_existing=*/true));

  // Root's go through.
  EXPECT_EQ(root->Exchange(write_rights(u2_rights)).status().code(), 0u);
  EXPECT_EQ(scada::GetPropertyValue(*node(u2), id::AccessRights),
            scada::Variant(3));
  EXPECT_EQ(root->Exchange(change_password(u2)).status().code(), 0u);
  EXPECT_EQ(root->Exchange(delete_node(u2)).status().code(), 0u);
  EXPECT_EQ(node(u2), nullptr);
}

// Root (ns=7;i=234) and the user of row 234 (ns=5;i=234) each log in with
// their own password, and a ChangePassword of one leaves the other's. An
// old password.dat named both by the number alone: its record stays root's,
// the row's user is named as having none, and the file is named for being
// readable by all; the server's next write leaves it the owner's only.
TEST(NodeManagementDoorTest, RootAndTheUserOfRow234KeepTheirOwnPasswords) {
  const NodeId row234(234, 5);
  OperatorDoorServer door;
  uint32_t request_id = 1;
  {
    const auto root = door.LoggedIn();
    ASSERT_TRUE(root);
    protocol::Request request;
    request.set_request_id(++request_id);
    protocol::CreateNode& create = *request.mutable_create_node();
    ToProtocol(row234, *create.mutable_requested_node_id());
    ToProtocol(id::UserType, *create.mutable_type_definition_id());
    ToProtocol(id::Users, *create.mutable_parent_id());
    create.set_node_class(protocol::Object);
    create.mutable_attributes()->set_display_name_utf8("u234");
    const protocol::Response created = root->Exchange(request);
    ASSERT_EQ(created.status().code(), 0u);
    ASSERT_EQ(FromProtocol(created.create_node_result().node_id()), row234);
  }
  // Every built-in user, root among them, keeps the record of its number
  // in an old file.
  std::vector<NodeId> built_in;
  for (const scada::Reference& reference : scada::FilterReferences(
           *door.server()->address_space().GetNode(id::Users),
           id::HierarchicalReferences)) {
    const NodeId& user = reference.node->id();
    if (user.namespace_index() == scada::kScadaNamespaceIndex) {
      built_in.push_back(user);
      EXPECT_EQ(FilePasswordStorage::NumberOnlyUserId(user.GetNumericId()),
                user)
          << user.ToString();
    }
  }
  EXPECT_THAT(built_in, ::testing::Contains(id::RootUser));
  door.fixture().Stop();
  const fs::path file =
      fs::path(door.fixture().configuration_dir()) / "password.dat";
  // Root's "secret" as README wrote it before, under the usual umask.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << std::string("\001\352\000\000\000\006secret", 12);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write |
                            fs::perms::group_read | fs::perms::others_read);
  TestLogSink log;
  door.fixture().Rebuild();
  EXPECT_EQ(log.Find("Users have the number of a built-in user, whose "
                     "password they shared in the old form of password.dat: "
                     "each keeps that password in a record of its own now, "
                     "and a change of one no longer changes the other's; "
                     "these users know root's password: change root's")
                .size(),
            1u);
  const auto open_file = log.Find(
      "The password file is open to users other than its owner, and its "
      "passwords are plain text: chmod 600 it (the server writes it so at "
      "the next password change)");
  ASSERT_EQ(open_file.size(), 1u);
  EXPECT_EQ(open_file[0].attributes.at("Mode"), "0644");

  const auto change = [&](sessions_test::ProtocolTestClient& client,
                          const NodeId& user, const std::string& current,
                          const std::string& next) {
    protocol::Request request =
        OperatorDoorServer::ChangeRootPassword(++request_id, current, next);
    ToProtocol(user,
               *request.mutable_change_password()->mutable_user_node_id());
    return client.Exchange(request).status().code();
  };
  const auto logs_in = [&](const std::string& user,
                           const std::string& password) {
    return door.LoggedIn(user, password, /*delete_existing=*/true) != nullptr;
  };
  EXPECT_FALSE(logs_in("root", "other"));
  // The row's user kept the password it logged in with, and no other.
  EXPECT_FALSE(logs_in("u234", "anything"));
  {
    const auto user = door.LoggedIn("u234", "secret");
    ASSERT_TRUE(user);
    EXPECT_EQ(change(*user, row234, "secret", "mine"), 0u);
  }
  {
    const auto root = door.LoggedIn("root", "secret", true);
    ASSERT_TRUE(root);
    EXPECT_EQ(change(*root, id::RootUser, "secret", "root's"), 0u);
  }
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "running" : "rebuilt");
    const struct {
      const char* user;
      const char* password;
      bool ok;
    } kLogins[] = {
        {"root", "root's", true},  {"root", "mine", false},
        {"root", "secret", false}, {"u234", "mine", true},
        {"u234", "root's", false}, {"u234", "secret", false},
    };
    for (const auto& login : kLogins) {
      EXPECT_EQ(logs_in(login.user, login.password), login.ok)
          << login.user << " " << login.password;
    }
    if (run == 0) door.fixture().Rebuild();
  }
}

// A user's password ends with the user. Root makes "contractor", gives it
// a password and deletes it: the record goes with it. A record a deleted
// user left (as a server before this one did) is removed at the next start
// with a Warning, and one met when a user of its id is made is dropped
// then: "chief", made with the contractor's id after a restart, starts
// without a password, and root gives it one of its own.
TEST(NodeManagementDoorTest, ADeletedUsersPasswordEndsWithIt) {
  TestLogSink log;
  OperatorDoorServer door;
  uint32_t request_id = 1;
  const auto create_user = [&](const std::string& name,
                               const NodeId& requested = NodeId()) {
    protocol::Request request;
    request.set_request_id(++request_id);
    protocol::CreateNode& create = *request.mutable_create_node();
    if (!requested.IsNull())
      ToProtocol(requested, *create.mutable_requested_node_id());
    ToProtocol(id::UserType, *create.mutable_type_definition_id());
    ToProtocol(id::Users, *create.mutable_parent_id());
    create.set_node_class(protocol::Object);
    create.mutable_attributes()->set_display_name_utf8(name);
    return request;
  };
  const auto delete_node = [&](const NodeId& node_id) {
    protocol::Request request;
    request.set_request_id(++request_id);
    ToProtocol(node_id, *request.mutable_delete_node()->mutable_node_id());
    return request;
  };
  const auto change_password = [&](const NodeId& user,
                                   const std::string& current,
                                   const std::string& next) {
    protocol::Request request =
        OperatorDoorServer::ChangeRootPassword(++request_id, current, next);
    ToProtocol(user,
               *request.mutable_change_password()->mutable_user_node_id());
    return request;
  };
  const auto logs_in = [&](const std::string& user,
                           const std::string& password) {
    return door.LoggedIn(user, password, /*delete_existing=*/true) != nullptr;
  };
  const fs::path file =
      fs::path(door.fixture().configuration_dir()) / "password.dat";
  const auto stored = [&] {
    std::ifstream in(file, std::ios::binary);
    const std::string contents((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    std::vector<NodeId> users;
    for (const auto& [user, password] :
         FilePasswordStorage::Parse(contents).passwords)
      users.push_back(user);
    return users;
  };
  const std::string kCreatedWithout =
      "User created without a password: it logs in with any password until "
      "one is set";

  NodeId contractor;
  {
    const auto root = door.LoggedIn();
    ASSERT_TRUE(root);
    ASSERT_EQ(root->Exchange(change_password(id::RootUser, "", "root's"))
                  .status()
                  .code(),
              0u);
    const protocol::Response made = root->Exchange(create_user("contractor"));
    ASSERT_EQ(made.status().code(), 0u);
    contractor = FromProtocol(made.create_node_result().node_id());
    const auto created = log.Find(kCreatedWithout);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].severity, kLogWarning);
    EXPECT_EQ(created[0].attributes.at("UserName"), "contractor");
    EXPECT_EQ(created[0].attributes.at("UserId"),
              "USER." + std::to_string(contractor.GetNumericId()));
    EXPECT_EQ(root->Exchange(change_password(contractor, "", "contractor's"))
                  .status()
                  .code(),
              0u);
    EXPECT_TRUE(logs_in("contractor", "contractor's"));
    EXPECT_THAT(stored(), ::testing::Contains(contractor));
    EXPECT_EQ(root->Exchange(delete_node(contractor)).status().code(), 0u);
  }
  // Gone from memory and from the file at once.
  EXPECT_FALSE(door.server()->password_storage().HasPassword(contractor));
  EXPECT_EQ(stored(), std::vector<NodeId>{id::RootUser});

  // A record a deleted user left behind: removed at the start.
  door.fixture().Stop();
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    const std::string record = std::string("\x05\x00", 2) +
                               std::string(1, char(contractor.GetNumericId())) +
                               std::string("\x00\x00\x00\x0c", 4) +
                               "contractor's";
    out << record;
  }
  ASSERT_EQ(stored().size(), 2u);
  door.fixture().Rebuild();
  const auto removed = log.Find(
      "Passwords are stored for users that do not exist (a mistyped key in "
      "password.dat, or a deleted user): they log nobody in, and are removed "
      "from the file");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].attributes.at("UserKeys"), contractor.ToString());
  EXPECT_EQ(stored(), std::vector<NodeId>{id::RootUser});

  // Chief gets the contractor's id, as ids are handed out after a
  // restart, and starts without its password.
  const auto root = door.LoggedIn("root", "root's", /*delete_existing=*/true);
  ASSERT_TRUE(root);
  const protocol::Response made = root->Exchange(create_user("chief"));
  ASSERT_EQ(made.status().code(), 0u);
  const NodeId chief = FromProtocol(made.create_node_result().node_id());
  EXPECT_EQ(chief, contractor);
  EXPECT_FALSE(door.server()->password_storage().HasPassword(chief));
  EXPECT_EQ(
      root->Exchange(change_password(chief, "", "chief's")).status().code(),
      0u);
  EXPECT_FALSE(logs_in("chief", "contractor's"));
  EXPECT_TRUE(logs_in("chief", "chief's"));

  // A record that outlived its user's deletion (its removal failed) is
  // dropped when a user of its id is made, with a Warning.
  FilePasswordStorage::SetFailureHookForTesting(
      [](std::string_view step) { return step == "temp" ? ENOSPC : 0; });
  EXPECT_EQ(root->Exchange(delete_node(chief)).status().code(), 0u);
  FilePasswordStorage::SetFailureHookForTesting(nullptr);
  EXPECT_EQ(log.Find("Can't remove the passwords of deleted users from "
                     "password.dat: they log nobody in, and go when a user "
                     "of their id is made or at the next start")
                .size(),
            1u);
  EXPECT_TRUE(door.server()->password_storage().HasPassword(chief));
  const protocol::Response again = root->Exchange(create_user("deputy", chief));
  ASSERT_EQ(again.status().code(), 0u);
  EXPECT_EQ(FromProtocol(again.create_node_result().node_id()), chief);
  EXPECT_EQ(log.Find("A password a deleted user of the new user's id left in "
                     "password.dat is removed: the new user does not log in "
                     "with it")
                .size(),
            1u);
  EXPECT_FALSE(door.server()->password_storage().HasPassword(chief));
  EXPECT_EQ(stored(), std::vector<NodeId>{id::RootUser});
  EXPECT_EQ(
      root->Exchange(change_password(chief, "", "deputy's")).status().code(),
      0u);
  EXPECT_FALSE(logs_in("deputy", "chief's"));
  EXPECT_TRUE(logs_in("deputy", "deputy's"));
  EXPECT_EQ(log.Find(kCreatedWithout).size(), 3u);
}

// A folder holding users, in folders of its own too, takes their passwords
// with it.
TEST(NodeManagementDoorTest, DeletedFolderTakesItsUsersPasswords) {
  OperatorDoorServer door;
  InProcessServer& fixture = door.fixture();
  RootNodeManager& root = door.server()->root_node_manager();
  const auto create = [&](const NodeId& parent, const NodeId& type,
                          const char16_t* name) {
    NodeId created;
    bool done = false;
    root.CreateNode(NodeId(), parent, scada::NodeClass::Object, type,
                    scada::NodeAttributes().SetDisplayName(name),
                    scada::Caller::Server(),
                    [&](Status&& status, const NodeId& node_id) {
                      EXPECT_TRUE(status.good()) << scada::ToString(status);
                      created = node_id;
                      done = true;
                    });
    EXPECT_TRUE(fixture.RunUntil([&] { return done; }));
    return created;
  };
  const NodeId folder = create(id::DataItems, id::DataGroupType, u"crew");
  const NodeId inner = create(folder, id::DataGroupType, u"night");
  const NodeId first = create(folder, id::UserType, u"first");
  const NodeId second = create(inner, id::UserType, u"second");
  const NodeId kept = create(id::Users, id::UserType, u"kept");
  PasswordStorage& passwords = door.server()->password_storage();
  for (const NodeId& user : {first, second, kept})
    passwords.SetPassword(user, u"secret");

  bool done = false;
  root.DeleteNode(folder, false, scada::Caller::Server(),
                  [&](Status&& status, std::vector<NodeId>&&) {
                    EXPECT_TRUE(status.good()) << scada::ToString(status);
                    done = true;
                  });
  ASSERT_TRUE(fixture.RunUntil([&] { return done; }));
  EXPECT_FALSE(passwords.HasPassword(first));
  EXPECT_FALSE(passwords.HasPassword(second));
  EXPECT_TRUE(passwords.HasPassword(kept));
  fixture.Rebuild();
  EXPECT_EQ(door.server()->password_storage().StoredUserIds(),
            std::vector<NodeId>{kept});
}

// SQLite, and the default driver (an empty name).
INSTANTIATE_TEST_SUITE_P(Drivers, NodeManagementServerTest,
                         ::testing::Values("SQLite", ""));

}  // namespace node_management_server_test
