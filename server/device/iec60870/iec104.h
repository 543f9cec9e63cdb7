// The IEC 60870-5-104 engine: the APCI over one TCP connection. I-format
// frames carry ASDUs with 15-bit send and receive sequence numbers,
// S-format frames acknowledge, and the U-format functions start and stop
// data transfer and test the link. k bounds the I-frames sent and not
// acknowledged, w the I-frames received before we acknowledge; t1, t2, t3
// and the confirmation time-out are whole seconds on the engine's tick
// clock. The controlling station (role true) sends STARTDT; the controlled
// station waits for it.
//
// `MessageReaderIec104` cuts a byte stream into APDUs for it.
//
// Owned by the connection; io thread only.

#ifndef SERVER_DEVICE_IEC60870_IEC104_H_
#define SERVER_DEVICE_IEC60870_IEC104_H_

#include <memory>

#include "server/device/iec60870/iec.h"
#include "server/device/iec60870/iec_message_reader.h"

namespace iec60870 {

class Iec104 : public Iec {
 public:
  explicit Iec104(Delegate* delegate, const base::TickClock* clock = nullptr);
  ~Iec104() override;

  // k and w must lie in 1-32767 (std::invalid_argument otherwise).
  void SetK(int k);
  void SetW(int w);
  void SetT1(int seconds) { t1_ = seconds; }
  void SetT2(int seconds) { t2_ = seconds; }
  void SetT3(int seconds) { t3_ = seconds; }

  int k() const { return k_; }
  int w() const { return w_; }
  // Data transfer started (STARTDT confirmed, or received).
  bool started() const { return (flags_ & kStarted) != 0; }

  // Iec:
  void OnMessageReceived(const uint8_t* data, size_t size) override;
  void OnTimer() override;
  void Reset() override;
  bool CanSend() const override;
  void SendPending() override;

 protected:
  int MaxAsduSize() const override;
  int SentCount() const override { return sent_count_; }

 private:
  static constexpr int kStartPending = 2;
  static constexpr int kStarted = 4;
  static constexpr int kTestPending = 8;

  void Acknowledge(uint16_t number);
  void Accept(const uint8_t* asdu, size_t size);
  void Buffer(uint16_t number, const uint8_t* asdu, size_t size);
  void DrainReorderList();
  void ReleaseReorderList();
  void SendS();
  void SendU(uint8_t function);
  void InternalSendAsdu(AsduBuffer& buffer);

  int k_ = 12;
  int w_ = 8;
  int t1_ = 15;
  int t2_ = 10;
  int t3_ = 30;
  base::TimeTicks start_time_;
  base::TimeTicks first_unacknowledged_time_;
  base::TimeTicks last_activity_time_;
  base::TimeTicks test_time_;
  int sent_count_ = 0;
  int received_count_ = 0;
  uint16_t receive_number_ = 0;  // V(R)
  uint16_t send_number_ = 0;     // V(S)
  uint16_t acknowledged_number_ = 0;
  int flags_ = 0;
  // I-frames received ahead of V(R), in ascending order; at most k.
  AsduBuffer* reorder_head_ = nullptr;
};

class MessageReaderIec104 : public IecMessageReader {
 public:
  // With `crc`, two CRC octets follow every frame.
  explicit MessageReaderIec104(bool crc) : IecMessageReader(crc) {}

  std::unique_ptr<net::MessageReader> Clone() override;
  bool GetMessageSize(const char* data, size_t size,
                      size_t& message_size) override;
};

}  // namespace iec60870

#endif  // SERVER_DEVICE_IEC60870_IEC104_H_
