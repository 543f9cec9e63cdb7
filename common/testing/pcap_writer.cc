/*
 * Builds capture files octet by octet. Every TCP method ends in WriteTcpPacket, which wraps the
 * payload in headers, fills in the checksums, advances the sender's sequence number and hands the
 * packet to WriteRecord; serial frames get a 12-octet header and take the same route. All output
 * passes through WriteBytes, where the first short write sets a flag that stops later ones.
 * BeginTcp has to run before WriteTcp and EndTcp, since it sets the endpoints and sequence numbers
 * they continue from.
 */
#include "common/testing/pcap_writer.h"

#include <algorithm>
#include <array>

namespace testing_support {

namespace pcap_detail {

// A 1500-octet Ethernet payload less 20 octets of IPv4 header and 20 of TCP header.
constexpr size_t kMaxSegment = 1460;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;

void PutBe16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

void PutBe32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Ones'-complement sum of 16-bit big-endian words, not yet folded.
uint32_t SumWords(const uint8_t* data, size_t size, uint32_t sum) {
  for (size_t i = 0; i + 1 < size; i += 2)
    sum += (static_cast<uint32_t>(data[i]) << 8) | data[i + 1];
  // An odd last octet counts as the high half of a word padded with zero: 0xAB adds 0xAB00. When
  // sums are chained, only the last piece may therefore have an odd size.
  if (size % 2) sum += static_cast<uint32_t>(data[size - 1]) << 8;
  return sum;
}

// Folding can carry again, hence the loop: 0x2FFFE becomes 0x10000, then 1, and the result is
// 0xFFFE.
uint16_t FoldChecksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace pcap_detail

PcapWriter::PcapWriter(const std::string& path, PcapLinkType link_type)
    : link_type_(link_type) {
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return;
  // Classic pcap header, microsecond time stamps, written in host order
  // (readers detect the byte order from the magic number).
  struct {
    // The fields fill 24 octets with no padding between them, so the struct can be written as it
    // lies in memory.
    uint32_t magic = 0xA1B2C3D4;
    uint16_t version_major = 2;
    uint16_t version_minor = 4;
    int32_t thiszone = 0;
    uint32_t sigfigs = 0;
    uint32_t snaplen = 262144;
    uint32_t network = 0;
  } header;
  header.network = static_cast<uint32_t>(link_type);
  WriteBytes(&header, sizeof(header));
}

PcapWriter::~PcapWriter() { Close(); }

// Output is buffered, so a full disk may show only in fclose, whose result counts as a write
// failure. Without an open file this returns false and does nothing, which lets the destructor
// call it after an explicit Close.
bool PcapWriter::Close() {
  if (!file_) return false;
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

void PcapWriter::WriteBytes(const void* data, size_t size) {
  if (!file_ || failed_ || size == 0) return;
  if (std::fwrite(data, 1, size, file_) != size) failed_ = true;
}

void PcapWriter::WriteRecord(std::span<const uint8_t> data) {
  // Seconds, microseconds, captured length and original length; the two lengths agree because no
  // record is cut short.
  const uint32_t record[4] = {
      static_cast<uint32_t>(time_us_ / 1'000'000),
      static_cast<uint32_t>(time_us_ % 1'000'000),
      static_cast<uint32_t>(data.size()),
      static_cast<uint32_t>(data.size()),
  };
  WriteBytes(record, sizeof(record));
  WriteBytes(data.data(), data.size());
  // Advances even when the write failed, so time stamps depend only on the number of records.
  time_us_ += 1000;
}

void PcapWriter::BeginTcp(const TcpEndpoint& client,
                          const TcpEndpoint& server) {
  using namespace pcap_detail;
  // Fixed initial sequence numbers keep the files reproducible.
  client_ = {client, 0x10000000};
  server_ = {server, 0x20000000};
  WriteTcpPacket(TcpDirection::kClientToServer, kTcpSyn, {});
  WriteTcpPacket(TcpDirection::kServerToClient, kTcpSyn | kTcpAck, {});
  WriteTcpPacket(TcpDirection::kClientToServer, kTcpAck, {});
}

void PcapWriter::WriteTcp(TcpDirection direction,
                          std::span<const uint8_t> payload) {
  using namespace pcap_detail;
  // 3000 octets go out as 1460, 1460 and 80; an empty payload writes no packet at all.
  while (!payload.empty()) {
    const size_t size = std::min(payload.size(), kMaxSegment);
    WriteTcpPacket(direction, kTcpPsh | kTcpAck, payload.first(size));
    payload = payload.subspan(size);
  }
}

void PcapWriter::EndTcp() {
  using namespace pcap_detail;
  // The client closes first. The server's FIN also acknowledges the client's, so three packets are
  // enough.
  WriteTcpPacket(TcpDirection::kClientToServer, kTcpFin | kTcpAck, {});
  WriteTcpPacket(TcpDirection::kServerToClient, kTcpFin | kTcpAck, {});
  WriteTcpPacket(TcpDirection::kClientToServer, kTcpAck, {});
}

void PcapWriter::WriteTcpConversation(const TcpEndpoint& client,
                                      const TcpEndpoint& server,
                                      const std::vector<TcpSegment>& segments) {
  BeginTcp(client, server);
  for (const auto& segment : segments)
    WriteTcp(segment.direction, segment.payload);
  EndTcp();
}

void PcapWriter::WriteTcpPacket(TcpDirection direction, uint8_t flags,
                                std::span<const uint8_t> payload) {
  using namespace pcap_detail;
  const bool from_client = direction == TcpDirection::kClientToServer;
  Side& from = from_client ? client_ : server_;
  Side& to = from_client ? server_ : client_;

  const bool ethernet = link_type_ == PcapLinkType::kEthernet;
  // The Ethernet header takes 14 octets: two 6-octet addresses and the 2-octet type. Raw IP
  // records start at the IPv4 header.
  const size_t ip_at = ethernet ? 14 : 0;
  const size_t tcp_at = ip_at + 20;
  const size_t data_at = tcp_at + 20;
  // Zero-filled, which the code below relies on: fields it does not set stay zero, and so do both
  // checksum fields until their sums are taken.
  std::vector<uint8_t> packet(data_at + payload.size());

  if (ethernet) {
    // Locally administered MAC addresses, one per side.
    const std::array<uint8_t, 6> client_mac = {2, 0, 0, 0, 0, 1};
    const std::array<uint8_t, 6> server_mac = {2, 0, 0, 0, 0, 2};
    const auto& dst = from_client ? server_mac : client_mac;
    const auto& src = from_client ? client_mac : server_mac;
    std::copy(dst.begin(), dst.end(), packet.begin());
    std::copy(src.begin(), src.end(), packet.begin() + 6);
    PutBe16(packet, 12, 0x0800);
  }

  // IPv4 header.
  packet[ip_at] = 0x45;
  PutBe16(packet, ip_at + 2, static_cast<uint16_t>(packet.size() - ip_at));
  PutBe16(packet, ip_at + 4, ip_id_++);
  PutBe16(packet, ip_at + 6, 0x4000);  // Don't fragment.
  packet[ip_at + 8] = 64;              // TTL.
  packet[ip_at + 9] = 6;               // TCP.
  PutBe32(packet, ip_at + 12, from.endpoint.ipv4);
  PutBe32(packet, ip_at + 16, to.endpoint.ipv4);
  // Comes after the other header fields, since the sum covers all 20 octets.
  PutBe16(packet, ip_at + 10, FoldChecksum(SumWords(&packet[ip_at], 20, 0)));

  // TCP header. Before the handshake completes, the peer's number is not
  // known yet and ACK is not set.
  PutBe16(packet, tcp_at, from.endpoint.port);
  PutBe16(packet, tcp_at + 2, to.endpoint.port);
  PutBe32(packet, tcp_at + 4, from.next_seq);
  // Acknowledges everything the other side has written so far, as if no packet were ever lost or
  // still under way.
  PutBe32(packet, tcp_at + 8, (flags & kTcpAck) ? to.next_seq : 0);
  // The header length in 32-bit words sits in the high four bits: 5 words are 20 octets, no
  // options.
  packet[tcp_at + 12] = 5 << 4;
  packet[tcp_at + 13] = flags;
  PutBe16(packet, tcp_at + 14, 65535);
  std::copy(payload.begin(), payload.end(), packet.begin() + data_at);

  // Checksum over the pseudo header and the segment.
  const size_t tcp_length = packet.size() - tcp_at;
  // The pseudo header is not stored anywhere: its two addresses are summed from the IPv4 header,
  // then the protocol number 6 and the TCP length are added as plain words.
  uint32_t sum = SumWords(&packet[ip_at + 12], 8, 0);
  sum += 6 + static_cast<uint32_t>(tcp_length);
  sum = SumWords(&packet[tcp_at], tcp_length, sum);
  PutBe16(packet, tcp_at + 16, FoldChecksum(sum));

  from.next_seq += static_cast<uint32_t>(payload.size());
  // SYN and FIN each use up one sequence number, so the client's first data octet after a SYN at
  // 0x10000000 has number 0x10000001.
  if (flags & (kTcpSyn | kTcpFin)) from.next_seq += 1;

  WriteRecord(packet);
}

void PcapWriter::WriteSerialFrame(bool transmitted,
                                  std::span<const uint8_t> frame) {
  // Header: seconds and microseconds (big-endian), event type (1: data sent,
  // 2: data received), control lines, footer.
  std::vector<uint8_t> record(12 + frame.size());
  pcap_detail::PutBe32(record, 0, static_cast<uint32_t>(time_us_ / 1'000'000));
  pcap_detail::PutBe32(record, 4, static_cast<uint32_t>(time_us_ % 1'000'000));
  // Octets 9 to 11, the control lines and the footer, stay zero.
  record[8] = transmitted ? 1 : 2;
  std::copy(frame.begin(), frame.end(), record.begin() + 12);
  WriteRecord(record);
}

std::vector<std::string> SerialTsharkArgs(const std::string& dissector) {
  return {"-d", "rtacser.data," + dissector};
}

}  // namespace testing_support
