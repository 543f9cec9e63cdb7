/*
 * Runs either end of a polled link as an exchange of one request and one answer. On the
 * controlling side OnTimer builds the next request or repeats an unanswered one, and OnResponse
 * completes it; on the controlled side OnRequest answers at once. Both build frames in reply_,
 * where a non-zero reply_size_ means an outstanding request on the controlling side and the last
 * answer, kept for repetition, on the controlled side. The FCB tells a new request from a repeated
 * one. MessageReaderIec101 works out from a frame's first octets how long it is.
 */
#include "server/device/iec60870/iec101.h"

#include <exception>
#include <stdexcept>

namespace iec60870 {

namespace iec101_detail {

constexpr uint8_t kFixedStart = 0x10;
constexpr uint8_t kVariableStart = 0x68;
constexpr uint8_t kSingleCharacter = 0xE5;
constexpr uint8_t kEnd = 0x16;
constexpr uint8_t kLinkAddress = 1;

// Flags above the four-bit function code: 7Bh is kPrm, kFcb and kFcv plus function 11, a class 2
// poll with FCB 1.
constexpr uint8_t kPrm = 0x40;
constexpr uint8_t kFcb = 0x20;  // ACD in secondary frames
constexpr uint8_t kFcv = 0x10;  // DFC in secondary frames

// Primary functions.
constexpr uint8_t kResetLink = 0;
constexpr uint8_t kUserData = 3;
constexpr uint8_t kUserDataNoReply = 4;
constexpr uint8_t kRequestStatus = 9;
constexpr uint8_t kRequestClass1 = 10;
constexpr uint8_t kRequestClass2 = 11;
// Secondary functions.
constexpr uint8_t kAck = 0;
constexpr uint8_t kNack = 1;
constexpr uint8_t kRespondData = 8;
constexpr uint8_t kRespondNoData = 9;
constexpr uint8_t kStatusOfLink = 11;

const char* FunctionName(bool primary, int function) {
  if (primary) {
    switch (function) {
      case 0:
        return "Reset of remote link";
      case 1:
        return "Reset of user process";
      case 2:
        return "SEND/CONF test function for link";
      case 3:
        return "SEND/CONF user data";
      case 4:
        return "SEND/NO REPLY user data";
      case 8:
        return "REQUEST for access demand";
      case 9:
        return "REQUEST/RESP request status of link";
      case 10:
        return "REQUEST/RESP request user data class 1";
      case 11:
        return "REQUEST/RESP request user data class 2";
    }
  } else {
    switch (function) {
      case 0:
        return "CONFIRM: ACK";
      case 1:
        return "CONFIRM: NACK";
      case 8:
        return "RESPOND: user data";
      case 9:
        return "RESPOND: requested data not available";
      case 11:
        return "RESPOND: status of link";
    }
  }
  return "Unknown";
}

// Sum modulo 256 from the control octet to the last user octet; 40h and 01h give 41h.
uint8_t Checksum(const uint8_t* data, size_t size) {
  uint8_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

}  // namespace iec101_detail

Iec101::Iec101(Delegate* delegate, const base::TickClock* clock)
    : Iec(delegate, clock) {}

Iec101::~Iec101() = default;

// BuildVariable stores the size plus 2 in one octet, so an ASDU above 253 octets would wrap it.
int Iec101::MaxAsduSize() const {
  // The length octet counts control, address and ASDU.
  return 255 - 2;
}

// Dropping the stored frame abandons an outstanding request, so the next OnTimer of a controlling
// station starts over with a link reset.
void Iec101::Reset() {
  reset_needed_ = true;
  frame_count_bit_ = false;
  received_fcb_.reset();
  access_demand_ = false;
  reply_size_ = 0;
  Iec::Reset();
}

// An ASDU leaves the queue when its frame is built, so this can turn true again before the other
// side has answered.
bool Iec101::CanSend() const {
  return queue_head() == nullptr && !reset_needed_;
}

void Iec101::OnEndOfInitialization(const AsduHeader& header, uint32_t address,
                                   uint8_t qualifier) {
  Iec::OnEndOfInitialization(header, address, qualifier);
  if (header.cause != kCotInitialized) throw std::runtime_error("bad cot");
}

// Runs before the frame is checked, so it tests the size itself and logs nothing for a short frame
// or another start octet.
void Iec101::LogFrame(const char* prefix, const uint8_t* frame, size_t size) {
  using namespace iec101_detail;
  uint8_t control;
  uint8_t address;
  if (size >= 3 && frame[0] == kFixedStart) {
    control = frame[1];
    address = frame[2];
  } else if (size >= 9 && frame[0] == kVariableStart) {
    control = frame[4];
    address = frame[5];
  } else {
    return;
  }
  const bool primary = (control & kPrm) != 0;
  const char* name = FunctionName(primary, control & 0x0F);
  const int bit4 = (control >> 4) & 1;
  const int bit5 = (control >> 5) & 1;
  const int bit6 = (control >> 6) & 1;
  if (primary) {
    Log("%s: %s [ADDR=%d, FCV=%d, FCB=%d, PRM=%d]", prefix, name, address, bit4,
        bit5, bit6);
  } else {
    Log("%s: %s [ADDR=%d, DFC=%d, ACD=%d, PRM=%d]", prefix, name, address, bit4,
        bit5, bit6);
  }
}

// Relies on the caller for the start octet and minimum length, since it reads header and trailer
// octets straight away.
bool Iec101::CheckFrame(const uint8_t* frame, size_t size) {
  using namespace iec101_detail;
  // A bit error on the line must not become data: drop the frame; the
  // sender repeats it when no answer comes.
  size_t sum_from;
  if (frame[0] == kFixedStart) {
    if (size != 5) {
      Log("Bad frame length %u, frame dropped", static_cast<unsigned>(size));
      return false;
    }
    sum_from = 1;
  } else {
    // The length octet counts control, address and ASDU; two start, two length, checksum and end
    // octets make up the other six, so 0Ch means 18 octets.
    if (frame[1] != frame[2] || frame[3] != kVariableStart ||
        static_cast<size_t>(frame[1]) + 6 != size) {
      Log("Bad frame length %u, frame dropped", static_cast<unsigned>(size));
      return false;
    }
    sum_from = 4;
  }
  const uint8_t computed = Checksum(frame + sum_from, size - 2 - sum_from);
  if (frame[size - 2] != computed) {
    Log("Bad checksum %02Xh, computed %02Xh, frame dropped", frame[size - 2],
        computed);
    return false;
  }
  if (frame[size - 1] != kEnd) {
    Log("Bad end byte %02Xh, frame dropped", frame[size - 1]);
    return false;
  }
  return true;
}

// Failures come in two kinds: a short frame or unknown start octet throws, while a frame that
// fails CheckFrame is dropped with the link state untouched, so a pending request times out and is
// repeated.
void Iec101::OnMessageReceived(const uint8_t* data, size_t size) {
  using namespace iec101_detail;
  LogFrame("#RX", data, size);
  if (size == 0) throw std::exception();
  if (data[0] == kSingleCharacter) return;
  const uint8_t* payload;
  size_t payload_size;
  if (data[0] == kFixedStart) {
    if (size < 5) throw std::exception();
    payload = data + 1;
    payload_size = 2;
  } else if (data[0] == kVariableStart) {
    if (size < 9) throw std::exception();
    payload = data + 4;
    payload_size = size - 6;
  } else {
    throw std::exception();
  }
  if (!CheckFrame(data, size)) return;
  const uint8_t control = payload[0];
  const uint8_t address = payload[1];
  // PRM marks the controlling station's frames, so each role skips those running in its own
  // direction.
  if (((control & kPrm) != 0) == role()) return;
  if (role())
    OnResponse(control, address, payload, payload_size);
  else
    OnRequest(control, address, payload, payload_size);
}

// Call once per new frame: it records the function that OnResponse checks the answer against and,
// with the link up on a controlling station, flips the FCB. Reset and status requests before that
// carry no FCV (40h, 49h); the polls that follow alternate 7Bh, 5Bh.
uint8_t Iec101::NextControl(uint8_t function) {
  using namespace iec101_detail;
  last_function_ = function;
  if (!role()) return function;
  uint8_t control = function | kPrm;
  if (link_up()) {
    frame_count_bit_ = !frame_count_bit_;
    control |= kFcv | (frame_count_bit_ ? kFcb : 0);
  }
  return control;
}

void Iec101::BuildFixed(uint8_t control) {
  using namespace iec101_detail;
  reply_[0] = kFixedStart;
  reply_[1] = control;
  reply_[2] = kLinkAddress;
  reply_[3] = Checksum(reply_ + 1, 2);
  reply_[4] = kEnd;
  reply_size_ = 5;
}

// Copies the ASDU into reply_, so the caller can release its buffer and the frame can still be
// repeated. Ten octets give length 12, checksum at index 16 and 18 octets in all.
void Iec101::BuildVariable(uint8_t control, const AsduBuffer& asdu) {
  using namespace iec101_detail;
  const size_t length = static_cast<size_t>(asdu.size) + 2;
  reply_[0] = kVariableStart;
  reply_[1] = static_cast<uint8_t>(length);
  reply_[2] = static_cast<uint8_t>(length);
  reply_[3] = kVariableStart;
  reply_[4] = control;
  reply_[5] = kLinkAddress;
  std::copy(asdu.data, asdu.data + asdu.size, reply_ + 6);
  reply_[4 + length] = Checksum(reply_ + 4, length);
  reply_[5 + length] = kEnd;
  reply_size_ = length + 6;
}

// Leaves reply_ alone, so a repetition is identical, FCB included, and the receiver can recognise
// it.
void Iec101::SendStored() {
  LogFrame("$TX", reply_, reply_size_);
  delegate()->SendMessage(reply_, reply_size_);
}

// One request is outstanding at a time. When none is, the order is link reset, status request,
// queued ASDU, then a poll, so a waiting ASDU goes ahead of polling.
void Iec101::OnTimer() {
  using namespace iec101_detail;
  if (!role()) return;
  if (reply_size_ == 0) {
    if (reset_needed_) {
      BuildFixed(NextControl(kResetLink));
    } else if (!link_up()) {
      BuildFixed(NextControl(kRequestStatus));
    } else if (AsduBuffer* asdu = PopFront()) {
      BuildVariable(NextControl(kUserData), *asdu);
      ReleaseBuffer(asdu);
    } else {
      BuildFixed(NextControl(access_demand_ ? kRequestClass1 : kRequestClass2));
    }
    send_time_ = Now();
    // The first sending counts, so the third time-out throws, at least 30 seconds after the first
    // sending.
    retry_counter_ = 1;
    SendStored();
    return;
  }
  const int64_t elapsed = SecondsSince(send_time_);
  if (elapsed < kResponseTimeoutSeconds) return;
  Log("No response during %u sec (Retry %u/%u)", static_cast<unsigned>(elapsed),
      static_cast<unsigned>(retry_counter_),
      static_cast<unsigned>(kMaxSendings));
  if (retry_counter_ >= kMaxSendings) throw std::runtime_error("No response");
  ++retry_counter_;
  send_time_ = Now();
  SendStored();
}

// Clearing reply_size_ at the end lets OnTimer send the next request; a refusal returns earlier
// and keeps it, as the resent data awaits its own answer.
void Iec101::OnResponse(uint8_t control, uint8_t address,
                        const uint8_t* payload, size_t payload_size) {
  using namespace iec101_detail;
  // Late or duplicate answer, for instance the second one to a repeated request.
  if (reply_size_ == 0) return;
  access_demand_ = (control & kFcb) != 0;
  const uint8_t function = control & 0x0F;
  bool accepted = true;
  switch (last_function_) {
    case kResetLink:
      accepted = function == kAck || function == kNack;
      if (accepted) {
        Log("Link reset");
        reset_needed_ = false;
      }
      break;
    case kUserData:
      accepted = function == kAck || function == kNack;
      if (function == kNack) {
        // The station did not take the ASDU: send it again, as a new frame
        // (next FCB), within the same number of sendings.
        Log("User data refused (Retry %u/%u)",
            static_cast<unsigned>(retry_counter_),
            static_cast<unsigned>(kMaxSendings));
        if (retry_counter_ >= kMaxSendings)
          throw std::runtime_error("Data refused");
        ++retry_counter_;
        reply_[4] = NextControl(kUserData);
        // The new control octet changes the sum; reply_size_ - 6 is the frame's length octet,
        // covering control, address and ASDU.
        reply_[reply_size_ - 2] = Checksum(reply_ + 4, reply_size_ - 6);
        send_time_ = Now();
        SendStored();
        delegate()->OnLinkActivity(address);
        return;
      }
      break;
    case kRequestStatus:
      accepted = function == kStatusOfLink;
      if (accepted) SetLinkUp();
      break;
    case kRequestClass1:
    case kRequestClass2:
      if (function == kRespondData) {
        // Control and address take two octets, so the ASDU needs at least three.
        if (payload_size <= 4) throw std::runtime_error("bad size");
        AsduReader reader(payload + 2, payload_size - 2);
        ProcessAsdu(reader);
      } else {
        accepted = function == kRespondNoData;
      }
      break;
    default:
      break;
  }
  if (!accepted) throw std::runtime_error("bad response");
  reply_size_ = 0;
  delegate()->OnLinkActivity(address);
}

void Iec101::OnRequest(uint8_t control, uint8_t address, const uint8_t* payload,
                       size_t payload_size) {
  using namespace iec101_detail;
  SetLinkUp();
  const bool fcv = (control & kFcv) != 0;
  const bool fcb = (control & kFcb) != 0;
  // With no stored FCB, as after a link reset, a request counts as new; without FCV the FCB is
  // ignored.
  const bool repeated = fcv && received_fcb_ && *received_fcb_ == fcb;
  if (fcv && !repeated) received_fcb_ = fcb;
  delegate()->OnLinkActivity(address);

  switch (control & 0x0F) {
    case kResetLink:
      // A restarted master begins afresh: its next FCB is new whatever it
      // is, and data may flow again.
      received_fcb_.reset();
      reset_needed_ = false;
      BuildFixed(NextControl(kAck));
      break;
    case kUserData:
    case kUserDataNoReply: {
      if (payload_size <= 4) throw std::exception();
      const bool confirm = (control & 0x0F) == kUserData;
      // A repetition means the ASDU was already processed: confirm it again, but do not carry out
      // a command twice.
      if (!repeated) {
        AsduReader reader(payload + 2, payload_size - 2);
        ProcessAsdu(reader);
      }
      if (!confirm) return;
      BuildFixed(NextControl(kAck));
      break;
    }
    case kRequestStatus:
      if (payload_size != 2) throw std::exception();
      BuildFixed(NextControl(kStatusOfLink));
      break;
    case kRequestClass1:
    case kRequestClass2:
      if (repeated) {
        Log("Bad FCB. Last message was not received by remote devices");
        // The ASDU has left the queue, so the copy in reply_ is sent again; with nothing stored, a
        // fresh answer is built below.
        if (reply_size_ != 0) break;
      }
      reply_size_ = 0;
      if (AsduBuffer* asdu = PopFront()) {
        BuildVariable(NextControl(kRespondData), *asdu);
        ReleaseBuffer(asdu);
      } else {
        BuildFixed(NextControl(kRespondNoData));
      }
      break;
    default:
      return;
  }
  SendStored();
}

// MessageReaderIec101 ------------------------------------------------------

std::unique_ptr<net::MessageReader> MessageReaderIec101::Clone() {
  return std::make_unique<MessageReaderIec101>(crc());
}

// Reports the octets needed so far: 1 for an empty buffer, 4 until the variable header is in, then
// the full frame. Length 09h gives 9 + 6 = 15, or 17 with CRC. False means that no frame can start
// here.
bool MessageReaderIec101::GetMessageSize(const char* data, size_t size,
                                         size_t& message_size) {
  using namespace iec101_detail;
  if (size == 0) {
    message_size = 1;
    return true;
  }
  const uint8_t first = static_cast<uint8_t>(data[0]);
  if (first == kFixedStart) {
    message_size = 5 + crc_size();
    return true;
  }
  if (first == kVariableStart) {
    if (size < 4) {
      message_size = 4;
      return true;
    }
    const uint8_t length = static_cast<uint8_t>(data[1]);
    const uint8_t repeated = static_cast<uint8_t>(data[2]);
    if (length == repeated) {
      message_size = length + 6 + crc_size();
      return true;
    }
    logger->WriteF(kLogSeverityWarning, "Not duplicate size %02Xh and %02Xh",
                   length, repeated);
    return false;
  }
  logger->WriteF(kLogSeverityWarning, "Bad first byte - %02Xh", first);
  return false;
}

}  // namespace iec60870
