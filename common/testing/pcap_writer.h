// Test-only writer of classic pcap capture files, so that protocol tests can
// hand the frames they produce to a real dissector (tshark). It writes whole
// link-layer records, frames of a serial line, or synthesizes the IPv4/TCP
// framing of a conversation between two endpoints (handshake, data segments
// with consistent sequence and acknowledgement numbers, closing FINs) so that
// the TCP dissector reassembles the stream and passes it to the application
// dissector chosen by port.
//
// Single-threaded; one writer owns one open file. Errors are reported by
// ok() and Close(), never thrown.

#ifndef COMMON_TESTING_PCAP_WRITER_H_
#define COMMON_TESTING_PCAP_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace testing_support {

// Link types of the file header (the pcap LINKTYPE_ values).
enum class PcapLinkType : uint32_t {
  kEthernet = 1,
  // Raw IP, every record starting with the IPv4 header.
  kRawIp = 101,
  // Serial line capture: each record is a 12-octet header (time stamp,
  // event type, control lines, footer) before the bytes of one frame. tshark
  // hands the bytes to the dissector named by SerialTsharkArgs.
  kRtacSerial = 250,
};

struct TcpEndpoint {
  uint32_t ipv4 = 0x7F000001;  // 127.0.0.1, host order.
  uint16_t port = 0;
};

enum class TcpDirection { kClientToServer, kServerToClient };

struct TcpSegment {
  TcpDirection direction;
  std::vector<uint8_t> payload;
};

class PcapWriter {
 public:
  // Opens (truncates) `path` and writes the file header. Check ok().
  PcapWriter(const std::string& path, PcapLinkType link_type);
  ~PcapWriter();

  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  bool ok() const { return file_ != nullptr && !failed_; }
  PcapLinkType link_type() const { return link_type_; }

  // Time stamp of the next record, in microseconds since the Unix epoch.
  // Each record advances it by one millisecond.
  void SetTime(int64_t unix_micros) { time_us_ = unix_micros; }

  // Writes one record holding `data` as the whole link-layer frame.
  void WriteRecord(std::span<const uint8_t> data);

  // Writes one frame of a serial line (link type kRtacSerial), marked as
  // sent (`transmitted`) or received by the capturing side.
  void WriteSerialFrame(bool transmitted, std::span<const uint8_t> frame);

  // TCP conversation between `client` and `server` (link type kEthernet or
  // kRawIp). BeginTcp writes the three-way handshake; WriteTcp writes the
  // payload in segments of at most 1460 octets with PSH|ACK; EndTcp closes
  // both directions. A new BeginTcp starts another conversation.
  void BeginTcp(const TcpEndpoint& client, const TcpEndpoint& server);
  void WriteTcp(TcpDirection direction, std::span<const uint8_t> payload);
  void EndTcp();

  // BeginTcp, every segment in order, EndTcp.
  void WriteTcpConversation(const TcpEndpoint& client,
                            const TcpEndpoint& server,
                            const std::vector<TcpSegment>& segments);

  // Flushes and closes the file; false when any write failed.
  bool Close();

 private:
  struct Side {
    TcpEndpoint endpoint;
    uint32_t next_seq = 0;
  };

  void WriteTcpPacket(TcpDirection direction, uint8_t flags,
                      std::span<const uint8_t> payload);
  void WriteBytes(const void* data, size_t size);

  FILE* file_ = nullptr;
  bool failed_ = false;
  PcapLinkType link_type_;
  int64_t time_us_ = 1'700'000'000'000'000;
  Side client_;
  Side server_;
  uint16_t ip_id_ = 1;
};

// Arguments that make tshark decode the frames of a kRtacSerial capture with
// `dissector` (e.g. "iec60870_101").
std::vector<std::string> SerialTsharkArgs(const std::string& dissector);

}  // namespace testing_support

#endif  // COMMON_TESTING_PCAP_WRITER_H_
