/*
 * Collects traffic per connection id under a mutex, in the order the hook delivers it, from
 * construction until Stop. WritePcap turns the collected segments into a raw-IP capture, and
 * ExpectCleanDissection has tshark judge such a file. Both need the same server port, because
 * tshark is told to decode that port as OPC UA.
 */
#include "server/opcua/stack/testing/tee_capture.h"

#include <sstream>

#include "common/testing/tshark.h"
#include "gtest/gtest.h"

namespace opcua_testing {

TeeCapture::TeeCapture() {
  OpcUa_Test_SetTee(&TeeCapture::Tee, this);
  installed_ = true;
}

TeeCapture::~TeeCapture() { Stop(); }

void TeeCapture::Stop() {
  // Makes a second call harmless: the destructor after an explicit Stop leaves a tee installed
  // since then in place.
  if (!installed_) return;
  OpcUa_Test_SetTee(nullptr, nullptr);
  installed_ = false;
}

void TeeCapture::Tee(void* data, OpcUa_UInt32 connection,
                     OpcUa_Boolean from_client, const OpcUa_Byte* bytes,
                     size_t size) {
  auto* self = static_cast<TeeCapture*>(data);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->segments_[connection].push_back(
      {from_client ? testing_support::TcpDirection::kClientToServer
                   : testing_support::TcpDirection::kServerToClient,
       std::vector<uint8_t>(bytes, bytes + size)});
}

bool TeeCapture::WritePcap(const std::string& path, uint16_t server_port) {
  std::lock_guard<std::mutex> lock(mutex_);
  testing_support::PcapWriter writer(path,
                                     testing_support::PcapLinkType::kRawIp);
  // Tells the conversations apart: connections 4 and 9 get client ports 50000 and 50001.
  uint16_t client_port = 50000;
  for (const auto& [id, segments] : segments_) {
    writer.WriteTcpConversation({0x7F000001, client_port++},
                                {0x7F000001, server_port}, segments);
  }
  return writer.Close();
}

size_t TeeCapture::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return segments_.size();
}

void ExpectCleanDissection(const std::string& pcap, uint16_t port) {
  std::string out = testing_support::RunTshark(
      pcap, {"-d", "tcp.port==" + std::to_string(port) + ",opcua", "-T",
             "fields", "-e", "frame.protocols", "-e", "_ws.malformed"});
  // Without this, empty output would pass, as the loop would check nothing.
  EXPECT_NE(out.find("opcua"), std::string::npos) << out;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.find("malformed"), std::string::npos) << line;
    // The text after the tab is the _ws.malformed field, empty for a well-formed frame.
    size_t tab = line.find('\t');
    if (tab != std::string::npos) {
      EXPECT_EQ(line.substr(tab + 1), "") << line;
    }
  }
}

}  // namespace opcua_testing
