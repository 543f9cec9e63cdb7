// The `Audit` of a whole server: reads and browses of an operator client
// through the session manager and of an OPC UA client through the OPC UA
// endpoint reach its statistics and come out as its "Audit" log records.
// The server runs in the test process on a temporary data folder, with a
// short audit period so that a record comes within a test's time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/free_port.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "server/opcua/opcua_conversions.h"
#include "server/opcua/stack/testing/raw_client.h"
#include "server/opcua/testing/free_port.h"
#include "server/server.h"
#include "server/sessions/protocol_test_client.h"
#include "server/test_log_capture.h"
#include "server/testing/in_process_server.h"

namespace audit_server_test {

const scada::NodeId kOperator(2, 5);

struct AuditRecord {
  std::string name;
  long long min = 0;
  long long max = 0;
  long long mean = 0;
  long long total = 0;
  unsigned count = 0;
};

// The records of the channel "Audit" among the captured lines. The
// figures follow the message as " | Name = value" pairs, in the order of
// the record's attribute set.
std::vector<AuditRecord> AuditRecords(TestLogCapture& capture) {
  static constexpr char kPrefix[] = "[Debug] Audit: ";
  std::vector<AuditRecord> records;
  for (const std::string& text : capture.Texts()) {
    if (text.rfind(kPrefix, 0) != 0) continue;
    std::istringstream in(text.substr(sizeof(kPrefix) - 1));
    AuditRecord record;
    in >> record.name;
    std::map<std::string, long long> figures;
    std::string bar, name, equals;
    long long value = 0;
    while (in >> bar >> name >> equals >> value) figures[name] = value;
    EXPECT_EQ(figures.size(), 5u) << text;
    record.min = figures["Min"];
    record.max = figures["Max"];
    record.mean = figures["Mean"];
    record.total = figures["Total"];
    record.count = static_cast<unsigned>(figures["Count"]);
    records.push_back(record);
  }
  return records;
}

class AuditServerTest : public testing::Test {
 protected:
  void SetUp() override {
    fixture_.set_audit_period(std::chrono::milliseconds(20));
    fixture_.WriteConfigurationRow("UserType", kOperator, scada::id::Users,
                                   "oper", {{"AccessRights", "3"}});
  }

  // The completions counted by the records of `name` so far.
  unsigned Counted(const std::string& name) {
    unsigned count = 0;
    for (const AuditRecord& record : AuditRecords(capture_)) {
      if (record.name == name) count += record.count;
    }
    return count;
  }

  // Runs the io thread until the records of `name` count `count`
  // completions, then ten more periods (two would do on an idle machine,
  // ten hold on a loaded one), so that a completion counted twice would
  // show.
  bool WaitCounted(const std::string& name, unsigned count) {
    if (!fixture_.RunUntil([&] { return Counted(name) >= count; }))
      return false;
    const size_t seen = AuditRecords(capture_).size();
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    fixture_.RunUntil([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(AuditRecords(capture_).size(), seen)
        << "records without completions";
    return true;
  }

  // Every record covers the completions of its period: one completion gives
  // equal figures, and more keep the minimum, mean and maximum in order.
  void ExpectConsistentRecords() {
    for (const AuditRecord& r : AuditRecords(capture_)) {
      ASSERT_GT(r.count, 0u) << r.name;
      EXPECT_LE(r.min, r.mean) << r.name;
      EXPECT_LE(r.mean, r.max) << r.name;
      EXPECT_LE(r.max, r.total) << r.name;
      if (r.count == 1) {
        EXPECT_EQ(r.min, r.total) << r.name;
      }
    }
  }

  // Declared first: the log sink outlives the server and its workers.
  TestLogCapture capture_;
  InProcessServer fixture_;
};

TEST_F(AuditServerTest, OperatorReadAndBrowseComeOutAsRecords) {
  const int port = testing_support::FreeLoopbackPort();
  fixture_.Start(
      R"({"configuration": {"driver": "SQLite"}, "sessions": {"host": "127.0.0.1", "port": )" +
      std::to_string(port) + R"(, "websocket_port": 0}})");
  const auto pump = [this] {
    fixture_.io_context().restart();
    fixture_.io_context().run_for(std::chrono::milliseconds(2));
  };
  // The listener opens once the io thread runs.
  std::unique_ptr<sessions_test::ProtocolTestClient> connected;
  ASSERT_TRUE(fixture_.RunUntil([&] {
    connected = std::make_unique<sessions_test::ProtocolTestClient>(
        pump, /*websocket=*/false);
    return connected->Connect(static_cast<uint16_t>(port));
  }));
  sessions_test::ProtocolTestClient& client = *connected;
  ASSERT_EQ(client.Exchange(sessions_test::LoginMessage(1, "oper", ""))
                .status()
                .code(),
            0u);

  protocol::Request read;
  read.set_request_id(2);
  auto& value_id = *read.mutable_read()->add_value_id();
  ToProtocol(kOperator, *value_id.mutable_node_id());
  value_id.set_attribute_id(protocol::DISPLAY_NAME);
  const protocol::Response read_response = client.Exchange(read);
  ASSERT_EQ(read_response.read_result().value_size(), 1)
      << read_response.DebugString();
  EXPECT_EQ(read_response.read_result().value(0).value().string_value_utf8(),
            "oper");
  ASSERT_TRUE(WaitCounted("Read.DurationUs", 1));
  EXPECT_EQ(Counted("Read.DurationUs"), 1u);
  // A period without browses writes no browse record.
  EXPECT_EQ(Counted("Browse.DurationUs"), 0u);

  protocol::Request browse;
  browse.set_request_id(3);
  auto& description = *browse.mutable_browse()->add_nodes();
  ToProtocol(scada::id::Users, *description.mutable_node_id());
  description.set_direction(protocol::FORWARD);
  ToProtocol(scada::id::HierarchicalReferences,
             *description.mutable_reference_type_id());
  description.set_include_subtypes(true);
  const protocol::Response browse_response = client.Exchange(browse);
  ASSERT_EQ(browse_response.browse_result().results_size(), 1)
      << browse_response.DebugString();
  bool found = false;
  for (const auto& reference :
       browse_response.browse_result().results(0).references())
    found |= FromProtocol(reference.node_id()) == kOperator;
  EXPECT_TRUE(found) << browse_response.DebugString();
  ASSERT_TRUE(WaitCounted("Browse.DurationUs", 1));
  EXPECT_EQ(Counted("Browse.DurationUs"), 1u);
  EXPECT_EQ(Counted("Read.DurationUs"), 1u);
  ExpectConsistentRecords();
}

// What the OPC UA client saw; filled on its own thread.
struct OpcUaClientResult {
  bool session = false;
  std::optional<uint32_t> read_status;
  std::vector<std::string> browsed_names;
  bool browse_answered = false;
};

// Sends `request`, with the session's `token` when there is one, and
// decodes the answer into `response`; false when none came or it did not
// decode.
template <class Request, class Response>
bool OpcUaCall(opcua_testing::RawClient& client, const opcua::NodeIdKey* token,
               opcua::Owned<Request>& request,
               opcua::Owned<Response>& response) {
  if (token) {
    opcua::Check(opcua::CopyNodeId(&token->get(),
                                   &request->RequestHeader.AuthenticationToken));
  }
  client.SendRequest(opcua::StackTraits<Request>::Type(), &request.get());
  auto raw = client.ReadResponse();
  return raw && opcua_testing::RawClient::Decode(
                    *raw, opcua::StackTraits<Response>::Type(),
                    &response.get());
}

// A raw OPC UA client: a session, a read of the operator's display name,
// and a forward browse of the Users folder that asks for display names
// (which the endpoint reads with one more read).
OpcUaClientResult RunOpcUaClient(uint16_t port) {
  OpcUaClientResult result;
  opcua_testing::RawClient client;
  if (!client.Handshake(port)) return result;

  opcua::Owned<OpcUa_CreateSessionRequest> create;
  create->RequestedSessionTimeout = 60000;
  opcua::Owned<OpcUa_CreateSessionResponse> session;
  if (!OpcUaCall(client, nullptr, create, session)) return result;
  result.session = true;
  const opcua::NodeIdKey token(session->AuthenticationToken);
  if (!client.ActivateSession(token.get())) return result;

  opcua::Owned<OpcUa_ReadRequest> read;
  opcua::Vector<OpcUa_ReadValueId> nodes(1);
  opcua::Convert(kOperator, nodes[0].NodeId);
  nodes[0].AttributeId = 4;  // DisplayName
  nodes.release(&read->NoOfNodesToRead, &read->NodesToRead);
  opcua::Owned<OpcUa_ReadResponse> read_response;
  if (!OpcUaCall(client, &token, read, read_response)) return result;
  if (read_response->NoOfResults == 1)
    result.read_status = read_response->Results[0].StatusCode;

  opcua::Owned<OpcUa_BrowseRequest> browse;
  opcua::Vector<OpcUa_BrowseDescription> descriptions(1);
  opcua::Convert(scada::id::Users, descriptions[0].NodeId);
  descriptions[0].BrowseDirection = 0;  // forward
  opcua::Convert(scada::id::HierarchicalReferences,
                 descriptions[0].ReferenceTypeId);
  descriptions[0].IncludeSubtypes = true;
  descriptions[0].ResultMask = 0x10;  // DisplayName
  descriptions.release(&browse->NoOfNodesToBrowse, &browse->NodesToBrowse);
  opcua::Owned<OpcUa_BrowseResponse> browse_response;
  if (!OpcUaCall(client, &token, browse, browse_response)) return result;
  result.browse_answered = true;
  for (OpcUa_Int32 i = 0; i < browse_response->NoOfResults; ++i) {
    const OpcUa_BrowseResult& r = browse_response->Results[i];
    for (OpcUa_Int32 k = 0; k < r.NoOfReferences; ++k) {
      const OpcUa_String& text = r.References[k].DisplayName.Text;
      result.browsed_names.emplace_back(
          text.Data ? std::string(text.Data, static_cast<size_t>(text.Length))
                    : std::string());
    }
  }
  return result;
}

TEST_F(AuditServerTest, OpcUaReadAndBrowseComeOutAsRecords) {
  // The URL carries the port, so port 0 cannot be used; a port taken
  // meanwhile is tried again.
  uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && !fixture_.server(); ++attempt) {
    port = opcua_testing::FreeWildcardPort();
    try {
      fixture_.Start(
          R"({"configuration": {"driver": "SQLite"}, "opcua": {"enabled": true, "url": "opc.tcp://127.0.0.1:)" +
          std::to_string(port) + R"("}})");
    } catch (const std::exception&) {
      fixture_.Stop();
    }
  }
  ASSERT_TRUE(fixture_.server());

  // The client waits on its socket, so it runs on a thread of its own while
  // this thread is the server's io thread.
  OpcUaClientResult result;
  std::atomic<bool> done{false};
  std::thread client_thread([&] {
    result = RunOpcUaClient(port);
    done = true;
  });
  const bool finished =
      fixture_.RunUntil([&] { return done.load(); }, std::chrono::seconds(30));
  client_thread.join();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(result.session);
  EXPECT_EQ(result.read_status, std::optional<uint32_t>(OpcUa_Good));
  ASSERT_TRUE(result.browse_answered);
  EXPECT_NE(std::find(result.browsed_names.begin(), result.browsed_names.end(),
                      "oper"),
            result.browsed_names.end());

  // The client's read, and the endpoint's two reads for the browse: the
  // node class of the reference type it names, and the browsed names.
  ASSERT_TRUE(WaitCounted("Read.DurationUs", 3));
  ASSERT_TRUE(WaitCounted("Browse.DurationUs", 1));
  EXPECT_EQ(Counted("Read.DurationUs"), 3u);
  EXPECT_EQ(Counted("Browse.DurationUs"), 1u);
  ExpectConsistentRecords();
}

}  // namespace audit_server_test
