// The stack against real peers: node-opcua-client drives the stub server, and
// the bytes of its exchange and of a raw-client exchange are written to a
// pcap that tshark's OPC UA dissector must decode without a malformed packet.

#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/peer_test.h"
#include "common/testing/tshark.h"
#include "gtest/gtest.h"
#include "server/opcua/stack/opcua_stack.h"
#include "server/opcua/stack/testing/raw_client.h"
#include "server/opcua/stack/testing/stub_server.h"
#include "server/opcua/stack/testing/tee_capture.h"

namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test processes running at the same time apart, and the removal
// clears what an earlier process with the same id left behind. The caller deletes the directory; a
// failed ASSERT returns before that, so the capture then stays on disk.
fs::path InteropTempDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() /
                 ("opcua_interop_" + name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(OpcUaInteropTest, NodeOpcUaClientReadsAndRenewsAndDissectsCleanly) {
  const fs::path tests_dir = fs::path(SCADA_SOURCE_DIR) / "tests";
  const bool have_client =
      !testing_support::FindProgram("node").empty() &&
      fs::exists(tests_dir / "node_modules" / "node-opcua-client");
  SCADA_REQUIRE_PEER(have_client,
                     "node and tests/node_modules/node-opcua-client (npm ci "
                     "in tests/)");

  // Declared before the server, so it exists before the first connection and is destroyed after
  // the server.
  opcua_testing::TeeCapture capture;
  opcua_testing::StubServer server;
  ASSERT_TRUE(server.Start());
  fs::path dir = InteropTempDir("node");

  // The client's pki directory lies inside the temporary one, so the final remove_all takes it
  // away as well.
  auto result = testing_support::RunProgram(
      {"node", (tests_dir / "opcua" / "client.mjs").string(), server.url(),
       "full", (dir / "pki").string()},
      std::chrono::seconds(75));
  // The server stops first, so that the capture is still running while connections are wound down.
  server.Stop();
  capture.Stop();

  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // Each step is sought as literal text, so the key order and spacing of the client's output
  // matter. The order of the steps is not checked, and EXPECT lets one run report every missing
  // step.
  for (const char* step :
       {"\"step\":\"connect\",\"ok\":true",
        "\"step\":\"get_endpoints\",\"ok\":true",
        "\"step\":\"create_session\",\"ok\":true",
        "\"step\":\"read\",\"ok\":true,\"count\":100000",
        "\"step\":\"renew\",\"ok\":true",
        "\"step\":\"read_after_renew\",\"ok\":true",
        "\"step\":\"close_session\",\"ok\":true"}) {
    EXPECT_NE(result.out.find(step), std::string::npos)
        << step << "\n" << result.out << result.err;
  }

  std::string pcap = (dir / "node.pcap").string();
  ASSERT_TRUE(capture.WritePcap(pcap, server.port()));
  // Looked up by hand because the macro at the end may leave the test, which must not happen
  // before the directory is removed.
  const bool have_tshark = !testing_support::FindProgram("tshark").empty();
  if (have_tshark) opcua_testing::ExpectCleanDissection(pcap, server.port());
  fs::remove_all(dir);
  // Without tshark the exchange was still checked; only the dissection is
  // skipped (or fails in CI).
  SCADA_REQUIRE_PROGRAM("tshark");
}

TEST(OpcUaInteropTest, RawClientExchangeDissectsCleanly) {
  SCADA_REQUIRE_PROGRAM("tshark");
  opcua_testing::TeeCapture capture;
  opcua_testing::StubServer server;
  ASSERT_TRUE(server.Start());
  {
    opcua_testing::RawClient client;
    ASSERT_TRUE(client.Handshake(server.port(), 8192));
    OpcUa_ReadRequest read;
    OpcUa_ReadRequest_Initialize(&read);
    read.RequestHeader.RequestHandle = 7;
    // Enough nodes that the answer needs more than one chunk, which the check on `chunks` below
    // confirms.
    std::vector<OpcUa_ReadValueId> nodes(2000);
    for (auto& node : nodes) {
      OpcUa_ReadValueId_Initialize(&node);
      node.AttributeId = 13;
    }
    // The request only borrows the vector's memory: the vector must outlive the send, and clearing
    // the request would free memory it does not own.
    read.NodesToRead = nodes.data();
    read.NoOfNodesToRead = int32_t(nodes.size());
    client.SendRequest(&OpcUa_ReadRequest_EncodeableType, &read);
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_GT(response->chunks, 1u);
    // An unknown service answered with a fault, then a clean close.
    OpcUa_BrowseRequest browse;
    OpcUa_BrowseRequest_Initialize(&browse);
    client.SendRequest(&OpcUa_BrowseRequest_EncodeableType, &browse);
    ASSERT_TRUE(client.ReadResponse());
    OpcUa_CloseSecureChannelRequest close;
    OpcUa_CloseSecureChannelRequest_Initialize(&close);
    // CLO has no response in OPC UA, so the test waits for the connection to close instead of
    // reading an answer. The post-increments use the next sequence number and request id and
    // advance both.
    client.Send(opcua_testing::RawClient::Chunk(
        "CLO", 'F', client.channel_id, client.token_id,
        client.next_sequence++, client.next_request_id++,
        opcua_testing::RawClient::Body(
            &OpcUa_CloseSecureChannelRequest_EncodeableType, &close)));
    EXPECT_TRUE(client.WaitForClose());
  }
  server.Stop();
  capture.Stop();
  fs::path dir = InteropTempDir("raw");
  std::string pcap = (dir / "raw.pcap").string();
  ASSERT_TRUE(capture.WritePcap(pcap, server.port()));
  opcua_testing::ExpectCleanDissection(pcap, server.port());
  fs::remove_all(dir);
}

}  // namespace
