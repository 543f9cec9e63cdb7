// The stack against real peers: node-opcua-client drives the stub server, and
// the bytes of its exchange and of a raw-client exchange are written to a
// pcap that tshark's OPC UA dissector must decode without a malformed packet.

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/pcap_writer.h"
#include "common/testing/peer_test.h"
#include "common/testing/tshark.h"
#include "gtest/gtest.h"
#include "server/opcua/stack/opcua_stack.h"
#include "server/opcua/stack/testing/raw_client.h"
#include "server/opcua/stack/testing/stub_server.h"

namespace {

namespace fs = std::filesystem;

// Collects every connection's bytes in order, per connection.
class InteropTeeCapture {
 public:
  static void Tee(void* data, OpcUa_UInt32 connection,
                  OpcUa_Boolean from_client, const OpcUa_Byte* bytes,
                  size_t size) {
    auto* self = static_cast<InteropTeeCapture*>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->segments_[connection].push_back(
        {from_client ? testing_support::TcpDirection::kClientToServer
                     : testing_support::TcpDirection::kServerToClient,
         std::vector<uint8_t>(bytes, bytes + size)});
  }

  // Writes every connection as one TCP conversation to `server_port`.
  bool WritePcap(const std::string& path, uint16_t server_port) {
    std::lock_guard<std::mutex> lock(mutex_);
    testing_support::PcapWriter writer(path,
                                       testing_support::PcapLinkType::kRawIp);
    uint16_t client_port = 50000;
    for (const auto& [id, segments] : segments_) {
      writer.WriteTcpConversation({0x7F000001, client_port++},
                                  {0x7F000001, server_port}, segments);
    }
    return writer.Close();
  }

  size_t connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return segments_.size();
  }

 private:
  std::mutex mutex_;
  std::map<uint32_t, std::vector<testing_support::TcpSegment>> segments_;
};

fs::path InteropTempDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() /
                 ("opcua_interop_" + name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Runs tshark's OPC UA dissector over `pcap`; expects OPC UA frames and no
// malformed one.
void ExpectCleanDissection(const std::string& pcap, uint16_t port) {
  std::string out = testing_support::RunTshark(
      pcap, {"-d", "tcp.port==" + std::to_string(port) + ",opcua", "-T",
             "fields", "-e", "frame.protocols", "-e", "_ws.malformed"});
  EXPECT_NE(out.find("opcua"), std::string::npos) << out;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.find("malformed"), std::string::npos) << line;
    size_t tab = line.find('\t');
    if (tab != std::string::npos) {
      EXPECT_EQ(line.substr(tab + 1), "") << line;
    }
  }
}

TEST(OpcUaInteropTest, NodeOpcUaClientReadsAndRenewsAndDissectsCleanly) {
  const fs::path tests_dir = fs::path(SCADA_SOURCE_DIR) / "tests";
  const bool have_client =
      !testing_support::FindProgram("node").empty() &&
      fs::exists(tests_dir / "node_modules" / "node-opcua-client");
  SCADA_REQUIRE_PEER(have_client,
                     "node and tests/node_modules/node-opcua-client (npm ci "
                     "in tests/)");

  InteropTeeCapture capture;
  OpcUa_Test_SetTee(&InteropTeeCapture::Tee, &capture);
  opcua_testing::StubServer server;
  ASSERT_TRUE(server.Start());
  fs::path dir = InteropTempDir("node");

  auto result = testing_support::RunProgram(
      {"node", (tests_dir / "opcua" / "client.mjs").string(), server.url(),
       "full", (dir / "pki").string()},
      std::chrono::seconds(60));
  server.Stop();
  OpcUa_Test_SetTee(nullptr, nullptr);

  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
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
  const bool have_tshark = !testing_support::FindProgram("tshark").empty();
  if (have_tshark) ExpectCleanDissection(pcap, server.port());
  fs::remove_all(dir);
  // Without tshark the exchange was still checked; only the dissection is
  // skipped (or fails in CI).
  SCADA_REQUIRE_PROGRAM("tshark");
}

TEST(OpcUaInteropTest, RawClientExchangeDissectsCleanly) {
  SCADA_REQUIRE_PROGRAM("tshark");
  InteropTeeCapture capture;
  OpcUa_Test_SetTee(&InteropTeeCapture::Tee, &capture);
  opcua_testing::StubServer server;
  ASSERT_TRUE(server.Start());
  {
    opcua_testing::RawClient client;
    ASSERT_TRUE(client.Handshake(server.port(), 8192));
    OpcUa_ReadRequest read;
    OpcUa_ReadRequest_Initialize(&read);
    read.RequestHeader.RequestHandle = 7;
    std::vector<OpcUa_ReadValueId> nodes(2000);
    for (auto& node : nodes) {
      OpcUa_ReadValueId_Initialize(&node);
      node.AttributeId = 13;
    }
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
    client.Send(opcua_testing::RawClient::Chunk(
        "CLO", 'F', client.channel_id, client.token_id,
        client.next_sequence++, client.next_request_id++,
        opcua_testing::RawClient::Body(
            &OpcUa_CloseSecureChannelRequest_EncodeableType, &close)));
    EXPECT_TRUE(client.WaitForClose());
  }
  server.Stop();
  OpcUa_Test_SetTee(nullptr, nullptr);
  fs::path dir = InteropTempDir("raw");
  std::string pcap = (dir / "raw.pcap").string();
  ASSERT_TRUE(capture.WritePcap(pcap, server.port()));
  ExpectCleanDissection(pcap, server.port());
  fs::remove_all(dir);
}

}  // namespace
