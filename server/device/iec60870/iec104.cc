/*
 * Runs the link protocol from two sides: OnMessageReceived takes whole frames, and OnTimer handles
 * time-outs, queued data and delayed acknowledgements. An I-frame first settles our own sent
 * frames through Acknowledge, then goes to Accept if it is the next one expected, to Buffer if it
 * is early, or is dropped if it is old. The outgoing queue holds the sent frames first,
 * sent_count_ of them, and the waiting ones behind, so Acknowledge pops from the front and
 * SendPending starts after them. Protocol errors and time-outs leave as exceptions.
 */
#include "server/device/iec60870/iec104.h"

#include <stdexcept>

namespace iec60870 {

namespace iec104_detail {

constexpr uint8_t kStartByte = 0x68;
constexpr uint16_t kSequenceMask = 0x7FFF;
// A modular distance below this lies behind (or at) the reference number.
constexpr uint16_t kHalfRange = 0x3FFF;

constexpr uint8_t kStartAct = 0x04;
constexpr uint8_t kStartCon = 0x08;
constexpr uint8_t kStopAct = 0x10;
constexpr uint8_t kStopCon = 0x20;
constexpr uint8_t kTestAct = 0x40;
constexpr uint8_t kTestCon = 0x80;

// Steps from b forward to a, modulo 32768: Distance(2, 32767) is 3, while Distance(32767, 2) is
// 32765. A small result thus means that a is at or ahead of b, even across the wrap.
uint16_t Distance(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>((a - b) & kSequenceMask);
}

uint16_t NextNumber(uint16_t number) {
  return static_cast<uint16_t>((number + 1) & kSequenceMask);
}

}  // namespace iec104_detail

Iec104::Iec104(Delegate* delegate, const base::TickClock* clock)
    : Iec(delegate, clock) {}

Iec104::~Iec104() { ReleaseReorderList(); }

void Iec104::SetK(int k) {
  if (k < 1 || k > 32767) throw std::invalid_argument("k");
  k_ = k;
}

void Iec104::SetW(int w) {
  if (w < 1 || w > 32767) throw std::invalid_argument("w");
  w_ = w;
}

int Iec104::MaxAsduSize() const {
  // The APDU length octet counts at most 253 = 4 control octets + ASDU.
  return 249;
}

// Link state goes back to its start, but k, w and t1 to t3 stay as set. With flags_ at zero, an
// engine whose role() is true sends STARTDT again on the next OnTimer.
void Iec104::Reset() {
  sent_count_ = 0;
  received_count_ = 0;
  send_number_ = 0;
  receive_number_ = 0;
  acknowledged_number_ = 0;
  start_time_ = base::TimeTicks();
  first_unacknowledged_time_ = base::TimeTicks();
  last_activity_time_ = base::TimeTicks();
  test_time_ = base::TimeTicks();
  flags_ = 0;
  ReleaseReorderList();
  Iec::Reset();
}

bool Iec104::CanSend() const { return started() && sent_count_ < k_; }

void Iec104::OnMessageReceived(const uint8_t* data, size_t size) {
  using namespace iec104_detail;
  // Set before the checks, so even a malformed frame puts off the t3 test.
  last_activity_time_ = Now();
  if (size == 0) throw std::runtime_error("read error");
  if (data[0] != kStartByte) throw std::runtime_error("bad start byte");
  if (size < 2) throw std::runtime_error("read error");
  if (data[1] != size - 2) throw std::runtime_error("bad message size");
  if (size < 6) throw std::runtime_error("read error");
  const uint16_t control1 = static_cast<uint16_t>(data[2] | (data[3] << 8));
  const uint16_t control2 = static_cast<uint16_t>(data[4] | (data[5] << 8));

  if ((control1 & 1) == 0) {
    const uint16_t number = control1 >> 1;
    const uint16_t ack = control2 >> 1;
    Log("OnMessageReceived id=%d ack=%d", number, ack);
    // Runs before the ASDU is looked at: a bad acknowledgement throws with receive_number_
    // unchanged.
    Acknowledge(ack);
    // With receive_number_ 3, number 3 is accepted, 1 is two steps behind and dropped, and 5 gives
    // Distance(3, 5) = 32766 and is buffered.
    if (number == receive_number_) {
      Accept(data + 6, size - 6);
      DrainReorderList();
    } else if (Distance(receive_number_, number) < kHalfRange) {
      // A repeated frame we already have.
    } else {
      Buffer(number, data + 6, size - 6);
    }
    return;
  }

  if ((control1 & 3) == 1) {
    const uint16_t ack = control2 >> 1;
    Log("OnMessageReceived ack=%d", ack);
    Acknowledge(ack);
    return;
  }

  // What remains is a U-frame; dropping the two format bits turns 0x07 into kStartAct. A
  // confirmation counts only while its pending flag is set.
  const uint8_t function = static_cast<uint8_t>(control1 & 0xFC);
  if ((function & kTestCon) && (flags_ & kTestPending)) {
    Log("test confirmed");
    flags_ &= ~kTestPending;
  }
  if ((function & kStartCon) && (flags_ & kStartPending)) {
    Log("start confirmed");
    flags_ &= ~kStartPending;
    flags_ |= kStarted;
    SetLinkUp();
  }
  if (function & kStartAct) {
    Log("start");
    flags_ |= kStarted;
    // Confirm before the link-up handler can queue (and so send) data.
    SendU(kStartCon);
    SetLinkUp();
  }
  // Sent frames stay in the queue and can still be acknowledged; CanSend holds the rest back until
  // the next start.
  if (function & kStopAct) {
    Log("stop");
    flags_ &= ~kStarted;
    SendU(kStopCon);
  }
  if (function & kTestAct) {
    Log("test request");
    SendU(kTestCon);
  }
}

// The number is the next frame the peer expects, so it confirms the frames before it. With
// acknowledged_number_ 1 and 12 frames out, 4 pops three and leaves 9, while 14 would confirm 13
// and throws.
void Iec104::Acknowledge(uint16_t number) {
  using namespace iec104_detail;
  const uint16_t count = Distance(number, acknowledged_number_);
  if (count == 0 || count > kHalfRange) return;
  if (count > sent_count_) {
    Log("bad seq_recv: seq_recv=%d, m_seq_ack=%d", number,
        acknowledged_number_);
    throw std::runtime_error("bad sequence");
  }
  for (int i = 0; i < count; ++i) {
    AsduBuffer* buffer = PopFront();
    Log("ack message %d", buffer->send_sequence_number);
    ReleaseBuffer(buffer);
  }
  sent_count_ -= count;
  acknowledged_number_ = number;
}

// Number and count move on before ProcessAsdu, so an answer sent from inside it already carries
// the new receive number. The first frame after an acknowledgement starts the t2 wait; the w-th
// sends the S-frame at once.
void Iec104::Accept(const uint8_t* asdu, size_t size) {
  using namespace iec104_detail;
  receive_number_ = NextNumber(receive_number_);
  if (received_count_ == 0) first_unacknowledged_time_ = Now();
  if (++received_count_ >= w_) SendS();
  AsduReader reader(asdu, size);
  ProcessAsdu(reader);
}

void Iec104::Buffer(uint16_t number, const uint8_t* asdu, size_t size) {
  using namespace iec104_detail;
  // A peer within its window is never more than k frames ahead of what we
  // have; anything further is a broken sequence, not a reason to hoard.
  if (Distance(number, receive_number_) > k_) {
    Log("bad seq_send: seq_send=%d, m_seq_recv=%d", number, receive_number_);
    throw std::runtime_error("bad sequence");
  }
  AsduBuffer* previous = nullptr;
  // Walks past entries at or behind the new number. With 2 and 5 waiting, 4 passes 2 and stops at
  // 5, since Distance(4, 5) is 32767.
  for (AsduBuffer* entry = reorder_head_;
       entry &&
       Distance(number, static_cast<uint16_t>(entry->receive_sequence_number)) <
           kHalfRange;
       entry = entry->next) {
    previous = entry;
  }
  // An equal number has distance 0, so the walk leaves it in previous; the first arrival is kept.
  if (previous && previous->receive_sequence_number == number) return;
  AsduBuffer* buffer = AllocateBuffer();
  buffer->receive_sequence_number = number;
  buffer->send_time = Now();
  buffer->Write(asdu, size);
  AsduBuffer*& link = previous ? previous->next : reorder_head_;
  buffer->next = link;
  link = buffer;
}

// Each Accept advances receive_number_, so the loop runs until the next gap. An entry is unlinked
// before Accept, which may throw; the catch block then returns the buffer, as the list no longer
// refers to it.
void Iec104::DrainReorderList() {
  while (reorder_head_ &&
         reorder_head_->receive_sequence_number == receive_number_) {
    AsduBuffer* buffer = reorder_head_;
    reorder_head_ = buffer->next;
    buffer->next = nullptr;
    try {
      Accept(buffer->data, buffer->size);
    } catch (...) {
      ReleaseBuffer(buffer);
      throw;
    }
    ReleaseBuffer(buffer);
  }
}

void Iec104::ReleaseReorderList() {
  while (AsduBuffer* buffer = reorder_head_) {
    reorder_head_ = buffer->next;
    ReleaseBuffer(buffer);
  }
}

void Iec104::SendPending() {
  using namespace iec104_detail;
  if (!CanSend()) return;
  AsduBuffer* buffer = queue_head();
  for (int i = 0; buffer && i < sent_count_; ++i) buffer = buffer->next;
  for (; buffer && CanSend(); buffer = buffer->next) {
    const base::TimeTicks now = Now();
    buffer->send_sequence_number = send_number_;
    buffer->receive_sequence_number = receive_number_;
    buffer->send_time = now;
    last_activity_time_ = now;
    // The frame carries receive_number_, which acknowledges what was received so far, so no
    // S-frame is due.
    received_count_ = 0;
    ++sent_count_;
    send_number_ = NextNumber(send_number_);
    Log("send message %d [num_sent=%d]", buffer->send_sequence_number,
        sent_count_);
    InternalSendAsdu(*buffer);
  }
}

void Iec104::InternalSendAsdu(AsduBuffer& buffer) {
  Log("Iec104::internal_send_asdu size=%d id=%d ack=%d", buffer.size,
      buffer.send_sequence_number, buffer.receive_sequence_number);
  uint8_t frame[6 + AsduBuffer::kCapacity];
  // Numbers sit above the format bit: 12 becomes 0x18 0x00, and the clear lowest bit marks an
  // I-frame.
  const int send = buffer.send_sequence_number << 1;
  const int receive = buffer.receive_sequence_number << 1;
  frame[0] = iec104_detail::kStartByte;
  frame[1] = static_cast<uint8_t>(buffer.size + 4);
  frame[2] = static_cast<uint8_t>(send);
  frame[3] = static_cast<uint8_t>(send >> 8);
  frame[4] = static_cast<uint8_t>(receive);
  frame[5] = static_cast<uint8_t>(receive >> 8);
  std::copy(buffer.data, buffer.data + buffer.size, frame + 6);
  delegate()->SendMessage(frame, static_cast<size_t>(buffer.size) + 6);
}

void Iec104::SendS() {
  const int64_t delay = first_unacknowledged_time_.is_null()
                            ? 0
                            : SecondsSince(first_unacknowledged_time_);
  Log("send ack for %d messages (delayed for %d seconds)", received_count_,
      static_cast<int>(delay));
  // Names the next frame expected: after frames 0 to 7 it is 8, sent as 10 00.
  const int receive = receive_number_ << 1;
  const uint8_t frame[] = {
      iec104_detail::kStartByte,         4, 1, 0, static_cast<uint8_t>(receive),
      static_cast<uint8_t>(receive >> 8)};
  delegate()->SendMessage(frame, sizeof(frame));
  received_count_ = 0;
  last_activity_time_ = Now();
}

// Setting both low bits marks a U-frame, so kStartAct goes out as 0x07.
void Iec104::SendU(uint8_t function) {
  const uint8_t frame[] = {iec104_detail::kStartByte,
                           4,
                           static_cast<uint8_t>(function | 3),
                           0,
                           0,
                           0};
  delegate()->SendMessage(frame, sizeof(frame));
}

// The order matters: time-outs throw before anything is sent, and data goes before the S-frame
// because an I-frame acknowledges too and may make it needless.
void Iec104::OnTimer() {
  using namespace iec104_detail;
  const AsduBuffer* buffer = queue_head();
  for (int i = 0; buffer && i < sent_count_; ++i, buffer = buffer->next) {
    if (SecondsSince(buffer->send_time) >= t1_) {
      Log("timeout on send message %d (repeat %d)",
          buffer->send_sequence_number, buffer->repeat_count);
      throw std::runtime_error("send timeout");
    }
  }
  if ((flags_ & kStartPending) &&
      SecondsSince(start_time_) >= confirmation_timeout()) {
    Log("timeout on start");
    throw std::runtime_error("start timeout");
  }
  if ((flags_ & kTestPending) &&
      SecondsSince(test_time_) >= confirmation_timeout()) {
    Log("timeout on test");
    throw std::runtime_error("test timeout");
  }
  // Also true after a STOPDT cleared kStarted, so the link is started again.
  if (role() && !(flags_ & (kStartPending | kStarted))) {
    Log("send start");
    flags_ |= kStartPending;
    last_activity_time_ = start_time_ = Now();
    SendU(kStartAct);
    return;
  }
  DrainReorderList();
  SendPending();
  if (received_count_ >= w_ ||
      (received_count_ != 0 &&
       SecondsSince(first_unacknowledged_time_) >= t2_)) {
    SendS();
    return;
  }
  if (!(flags_ & kTestPending) && !last_activity_time_.is_null() &&
      SecondsSince(last_activity_time_) >= t3_) {
    Log("send test");
    flags_ |= kTestPending;
    last_activity_time_ = test_time_ = Now();
    SendU(kTestAct);
  }
}

// MessageReaderIec104 ------------------------------------------------------

std::unique_ptr<net::MessageReader> MessageReaderIec104::Clone() {
  return std::make_unique<MessageReaderIec104>(crc());
}

// Tells from the first two octets how long the frame is; false means that they cannot begin one.
// Until both are there it asks for 2.
bool MessageReaderIec104::GetMessageSize(const char* data, size_t size,
                                         size_t& message_size) {
  if (size < 2) {
    message_size = 2;
    return true;
  }
  const uint8_t first = static_cast<uint8_t>(data[0]);
  if (first != iec104_detail::kStartByte) {
    logger->WriteF(kLogSeverityWarning, "Bad first byte - %02Xh", first);
    return false;
  }
  const unsigned length = static_cast<uint8_t>(data[1]);
  if (length <= 2) {
    logger->WriteF(kLogSeverityWarning, "Message too short - size is %u",
                   length);
    return false;
  }
  message_size = length + 2 + crc_size();
  return true;
}

}  // namespace iec60870
