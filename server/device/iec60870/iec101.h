// The IEC 60870-5-101 engine: FT1.2 frames in unbalanced transmission. As
// the controlling station (role true) it resets the remote link, requests
// its status and then polls class 1 and class 2 data, sending queued ASDUs
// as SEND/CONFIRM user data; as the controlled station it answers those
// requests. Every frame it sends carries link address 1.
//
// `MessageReaderIec101` cuts a byte stream into FT1.2 frames for it.
//
// Owned by the connection; io thread only. Response time-outs are whole
// seconds on the engine's tick clock.

#ifndef SERVER_DEVICE_IEC60870_IEC101_H_
#define SERVER_DEVICE_IEC60870_IEC101_H_

#include <memory>
#include <optional>

#include "server/device/iec60870/iec.h"
#include "server/device/iec60870/iec_message_reader.h"

namespace iec60870 {

class Iec101 : public Iec {
 public:
  // A request goes out at most this often, this many seconds apart.
  static constexpr int kMaxSendings = 3;
  static constexpr int kResponseTimeoutSeconds = 10;

  explicit Iec101(Delegate* delegate, const base::TickClock* clock = nullptr);
  ~Iec101() override;

  // Iec:
  void OnMessageReceived(const uint8_t* data, size_t size) override;
  void OnTimer() override;
  void Reset() override;
  bool CanSend() const override;
  void SendPending() override {}
  void OnEndOfInitialization(const AsduHeader& header, uint32_t address,
                             uint8_t qualifier) override;

 protected:
  int MaxAsduSize() const override;

 private:
  void LogFrame(const char* prefix, const uint8_t* frame, size_t size);
  // Checksum, end octet and repeated length; false (logged) when the frame
  // is damaged.
  bool CheckFrame(const uint8_t* frame, size_t size);
  uint8_t NextControl(uint8_t function);
  void BuildFixed(uint8_t control);
  void BuildVariable(uint8_t control, const AsduBuffer& asdu);
  void SendStored();
  void OnResponse(uint8_t control, uint8_t address, const uint8_t* payload,
                  size_t payload_size);
  void OnRequest(uint8_t control, uint8_t address, const uint8_t* payload,
                 size_t payload_size);

  uint8_t reply_[AsduBuffer::kCapacity];
  size_t reply_size_ = 0;
  uint8_t last_function_ = 0;
  base::TimeTicks send_time_;
  int retry_counter_ = 0;
  bool reset_needed_ = true;
  // Controlling station: the FCB of the last frame built.
  bool frame_count_bit_ = false;
  // Controlled station: the FCB of the last request with FCV set; none
  // after a reset of the link.
  std::optional<bool> received_fcb_;
  bool access_demand_ = false;
};

class MessageReaderIec101 : public IecMessageReader {
 public:
  // With `crc`, two CRC octets follow every frame.
  explicit MessageReaderIec101(bool crc) : IecMessageReader(crc) {}

  std::unique_ptr<net::MessageReader> Clone() override;
  bool GetMessageSize(const char* data, size_t size,
                      size_t& message_size) override;
};

}  // namespace iec60870

#endif  // SERVER_DEVICE_IEC60870_IEC101_H_
