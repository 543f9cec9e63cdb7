/*
 * Polls the registers and coils that a link's channels need and carries out queued user writes,
 * one outstanding request at a time. Channel addresses are merged into ranges by a delayed
 * rebuild; PrepareNextRequest then returns the PDU of a queued write first, or of the next range
 * that is due. The owner sends it and reports back through HandleResponse or OnTimeout before it
 * asks for another. sent_function_ and last_poll_ tie an answer to its request, since a read
 * answer carries no address. Malformed answers leave HandleResponse as std::runtime_error, so its
 * caller must catch.
 */
#include "server/device/modbus/request_engine.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <utility>

#include "base/strings/stringprintf.h"
#include "base/time/tick_clock.h"
#include "common/logger.h"
#include "common/timer.h"
#include "core/data_value.h"
#include "server/device/modbus/channel.h"
#include "server/device/modbus/modbus_pdu.h"

namespace modbus {

namespace {

// Channel changes come in bursts (a display subscribing to many values):
// they lead to one rebuild.
constexpr base::TimeDelta kRebuildDelay = base::TimeDelta::FromSeconds(1);

// Indexed by ModbusArea, so the order has to follow that enum. HandleResponse maps functions 2, 1,
// 4 and 3 back to DISCINPUT, COIL, INPUTREG and HOLDREG; a mismatch here would deliver values to
// another area's channels.
constexpr uint8_t kPollFunctions[kModbusAreaCount] = {2, 1, 4, 3};

[[noreturn]] void FailResponse(const char* text) {
  throw std::runtime_error(text);
}

// Ranges over the channels' extents: a range bridges at most `kMaxPollGap`
// unused offsets and spans at most `kMaxPollCount`, and never splits a
// channel, so every channel is read whole by one range.
std::vector<ModbusRange> BuildRanges(const std::set<ModbusChannel*>& channels) {
  // Both ends are inclusive and 32 bits wide, so that the sums below can pass 65535 without
  // wrapping.
  std::vector<std::pair<uint32_t, uint32_t>> extents;  // first, last
  extents.reserve(channels.size());
  for (const ModbusChannel* channel : channels) {
    const auto& address = channel->address();
    extents.emplace_back(address.offset,
                         address.offset + address.register_count - 1);
  }
  // The single merging pass needs ascending starts, and Rebuild relies on the resulting ranges
  // being sorted for its binary search.
  std::sort(extents.begin(), extents.end());

  std::vector<ModbusRange> ranges;
  size_t i = 0;
  while (i < extents.size()) {
    const uint32_t first = extents[i].first;
    uint32_t last = extents[i].second;
    for (++i; i < extents.size(); ++i) {
      const auto [next_first, next_last] = extents[i];
      // An extent may lie inside an earlier, longer one: after 10 to 13, the extent 11 to 11 must
      // leave the end at 13.
      const uint32_t new_last = std::max(last, next_last);
      // last + 1 is the adjacent offset, a gap of zero. On a break, i still points at the refused
      // extent, which then opens the next range.
      if (next_first > last + 1 + ModbusRequestEngine::kMaxPollGap ||
          new_last - first + 1 > ModbusRequestEngine::kMaxPollCount) {
        break;
      }
      last = new_last;
    }
    ranges.push_back({first, last - first + 1});
  }
  return ranges;
}

}  // namespace

// Log text. It takes an int because the code comes straight from the device and may be none of the
// enum's values.
const char* ExceptionCodeToString(int code) {
  switch (code) {
    case ILLEGAL_FUNCTION:
      return "ILLEGAL_FUNCTION";
    case ILLEGAL_DATA_ADDRESS:
      return "ILLEGAL_DATA_ADDRESS";
    case ILLEGAL_DATA_VALUE:
      return "ILLEGAL_DATA_VALUE";
    case SLAVE_DEVICE_FAILURE:
      return "SLAVE_DEVICE_FAILURE";
    case ACKNOWLEDGE:
      return "ACKNOWLEDGE";
    case SLAVE_DEVICE_BUDY:
      return "SLAVE_DEVICE_BUDY";
    case MEMORY_PARITY_ERROR:
      return "MEMORY_PARITY_ERROR";
    case GATEWAY_PATH_UNAVAILABLE:
      return "GATEWAY_PATH_UNAVAILABLE";
    case GATEWAY_TARGET_DEVICE_FAILED_TO_RESPOND:
      return "GATEWAY_TARGET_DEVICE_FAILED_TO_RESPOND";
    default:
      return "UNKNOWN_EXCEPTION";
  }
}

const char* FunctionToString(int function) {
  switch (function) {
    case 1:
      return "Read Coils";
    case 2:
      return "Read Input Status";
    case 3:
      return "Read Multiple Registers";
    case 4:
      return "Read Input Registers";
    case 5:
      return "Force Single Coil";
    case 16:
      return "Write Multiple Registers";
    default:
      return "Unknown MODBUS function";
  }
}

// A null tick_clock selects the default clock. The rebuild timer is created on the first channel
// change.
ModbusRequestEngine::ModbusRequestEngine(std::shared_ptr<Logger> logger,
                                         boost::asio::io_context& io_context,
                                         const base::TickClock* tick_clock,
                                         DataCallback data_callback,
                                         ExceptionCallback exception_callback)
    : logger_(std::move(logger)),
      io_context_(io_context),
      tick_clock_(tick_clock ? tick_clock : base::DefaultTickClock()),
      data_callback_(std::move(data_callback)),
      exception_callback_(std::move(exception_callback)) {}

// The timer goes first because its handler uses this engine. Each channel set is emptied before
// its channels are told, so that a removal during the loop can't invalidate the iteration.
ModbusRequestEngine::~ModbusRequestEngine() {
  rebuild_timer_.reset();
  for (auto& area_channels : channels_) {
    auto channels = std::move(area_channels);
    area_channels.clear();
    for (ModbusChannel* channel : channels) {
      channel->Detach();
      channel->SetFailed();
    }
  }
  for (auto& request : user_requests_) {
    if (request.callback) {
      // Posted, not called, so that no callback runs inside the destructor. The request in flight
      // is covered too, because it stays in the queue until it is completed.
      boost::asio::post(io_context_,
                        [callback = std::move(request.callback)]() mutable {
                          callback(scada::StatusCode::Bad_Disconnected);
                        });
    }
  }
}

// Stores a bare pointer in the set of the channel's area. The area must not change until
// RemoveChannel, which looks in the set the address names at that time. The channel isn't polled
// before the next Rebuild unless an existing range happens to cover it.
void ModbusRequestEngine::AddChannel(ModbusChannel& channel) {
  channels_[channel.address().area].insert(&channel);
  ScheduleRebuild();
}

// The channel stops receiving data at once, as updates walk channels_, but its offsets stay in the
// poll ranges until Rebuild runs.
void ModbusRequestEngine::RemoveChannel(ModbusChannel& channel) {
  channels_[channel.address().area].erase(&channel);
  ScheduleRebuild();
}

void ModbusRequestEngine::ScheduleRebuild() {
  if (!rebuild_timer_) rebuild_timer_ = std::make_unique<Timer>(io_context_);
  rebuild_timer_->StartOnce(kRebuildDelay, [this] { Rebuild(); });
}

// Replaces the ranges of all areas. An answer still awaited remains usable, since HandleResponse
// works from the copy in last_poll_.
void ModbusRequestEngine::Rebuild() {
  for (int area = 0; area < kModbusAreaCount; ++area) {
    std::vector<ModbusRange> ranges = BuildRanges(channels_[area]);
    // A range that stays keeps its send time, so that a rebuild does not
    // poll it early; both lists are sorted by start.
    const auto& old_ranges = poll_ranges_[area];
    const auto& old_sent = poll_sent_[area];
    // Runs parallel to the ranges: the same index names a range and its last send time, so the two
    // lists are always replaced together. A null time makes NextPollRange treat the range as due
    // at once.
    std::vector<base::TimeTicks> sent(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      auto it = std::lower_bound(old_ranges.begin(), old_ranges.end(),
                                 ranges[i].start,
                                 [](const ModbusRange& range, uint32_t start) {
                                   return range.start < start;
                                 });
      if (it != old_ranges.end() && *it == ranges[i])
        sent[i] = old_sent[it - old_ranges.begin()];
    }
    poll_ranges_[area] = std::move(ranges);
    poll_sent_[area] = std::move(sent);
  }
  // The old position and slot index lists that no longer exist. A slot kept here would let
  // OnPollRepeated write to the wrong entry or past the end.
  poll_area_ = 0;
  poll_index_ = 0;
  last_poll_slot_.reset();
  // New ranges may be due now, while the owner is still waiting for a time computed from the old
  // ones.
  if (wake_callback_) wake_callback_();
}

// Counts the interval from the repeat, not from the first sending. It does nothing when no answer
// is awaited, when the request is a user's, or when a Rebuild has dropped the slot.
void ModbusRequestEngine::OnPollRepeated(base::TimeTicks now) {
  if (sent_function_ != 0 && !user_request_in_flight_ && last_poll_slot_)
    poll_sent_[last_poll_slot_->first][last_poll_slot_->second] = now;
}

// Finds the next due range, resuming where the last call stopped so that early ranges can't starve
// later ones. A zero interval makes them all due. Otherwise next_due, if given, is lowered to the
// earliest time among the ranges passed over. With an interval of 1000 ms and ranges sent at 0 and
// 400, a call at 900 returns false and sets next_due to 1000.
bool ModbusRequestEngine::NextPollRange(base::TimeTicks now,
                                        base::TimeDelta interval,
                                        base::TimeTicks* next_due,
                                        PollRequest& poll) {
  // From the current position round all ranges once: the current area's
  // rest, then each area from its start, back to where the walk began.
  const int first_area = poll_area_;
  const size_t first_index =
      std::min(poll_index_, poll_ranges_[first_area].size());
  bool wrapped = false;
  for (;;) {
    const auto& ranges = poll_ranges_[poll_area_];
    // The walk starts at this very position, so without the wrapped flag it would end before
    // looking at anything. When all areas are empty, it passes through them once and stops here.
    if (wrapped && poll_area_ == first_area && poll_index_ >= first_index)
      return false;
    if (poll_index_ < ranges.size()) {
      const size_t index = poll_index_++;
      base::TimeTicks& sent = poll_sent_[poll_area_][index];
      if (interval.is_zero() || sent.is_null() || now - sent >= interval) {
        // Marked as sent already here, through the reference into poll_sent_. The slot is kept so
        // that a repeat can move this time.
        sent = now;
        last_poll_slot_.emplace(poll_area_, index);
        poll = {static_cast<ModbusArea>(poll_area_), ranges[index]};
        return true;
      }
      if (next_due && (next_due->is_null() || sent + interval < *next_due))
        *next_due = sent + interval;
      continue;
    }
    poll_area_ = (poll_area_ + 1) % kModbusAreaCount;
    poll_index_ = 0;
    if (poll_area_ == first_area) wrapped = true;
  }
}

// Returns an empty PDU for a request that can't be expressed, which PrepareNextRequest takes as a
// failure. Writing 1 and 2 to holding registers 5 and 6 gives the hex bytes 10 00 05 00 02 04 00
// 01 00 02.
std::vector<uint8_t> ModbusRequestEngine::BuildUserPdu(
    const ModbusUserRequest& request) const {
  PduWriter writer;
  if (request.area == COIL && !request.values.empty()) {
    writer.Byte(5);
    writer.Word(request.offset);
    // Function 5 has just two legal values, FF00h for on and 0000h for off, so any nonzero value
    // means on.
    writer.Word(request.values[0] ? 0xFF00 : 0x0000);
    return writer.Take();
  }
  const size_t count = request.values.size();
  // The byte count travels in a single byte, which limits a write to 127 registers, and the last
  // register must still lie inside the address space.
  if (request.area == HOLDREG && count != 0 && 2 * count <= 255 &&
      request.offset + count <= kModbusAddressSpace) {
    writer.Byte(16);
    writer.Word(request.offset);
    writer.Word(static_cast<uint32_t>(count));
    writer.Byte(static_cast<uint32_t>(2 * count));
    for (uint16_t value : request.values) writer.Word(value);
    return writer.Take();
  }
  return {};
}

// Returns the next PDU to send, or an empty one when nothing is due; next_due then tells when to
// ask again. Polls wait while user requests are queued, and next_due is left alone when a user
// request is returned.
std::vector<uint8_t> ModbusRequestEngine::PrepareNextRequest(
    base::TimeTicks now, base::TimeDelta interval, base::TimeTicks* next_due) {
  while (!user_requests_.empty()) {
    const auto& request = user_requests_.front();
    std::vector<uint8_t> pdu = BuildUserPdu(request);
    const std::string description = DescribeRequest(request);
    if (!pdu.empty()) {
      logger_->WriteF(kLogSeverityNormal, "Sending user request %s",
                      description.c_str());
      // The request stays at the front of the queue until it is answered, refused or timed out;
      // this flag says that the front entry is the one on the wire.
      user_request_in_flight_ = true;
      sent_function_ = pdu[0];
      return pdu;
    }
    logger_->WriteF(kLogSeverityError, "Can't prepare request %s",
                    description.c_str());
    // Set although nothing was sent: CompleteUserRequest ignores the call without it, and this
    // loop would then spin on the same entry forever.
    user_request_in_flight_ = true;
    CompleteUserRequest(scada::StatusCode::Bad);
  }

  PollRequest poll{DISCINPUT, {}};
  if (!NextPollRange(now, interval, next_due, poll)) {
    // With no request outstanding, a stray answer is rejected by HandleResponse.
    sent_function_ = 0;
    return {};
  }
  const uint8_t function = kPollFunctions[poll.area];
  if (VerboseLog()) {
    logger_->WriteF(kLogSeverityNormal, "%s [start=%u count=%u]",
                    FunctionToString(function), poll.range.start,
                    poll.range.count);
  }
  last_poll_ = poll;
  sent_function_ = function;
  PduWriter writer;
  writer.Byte(function);
  writer.Word(poll.range.start);
  writer.Word(poll.range.count);
  return writer.Take();
}

// Ends the user request in flight, and does nothing during a poll. The entry is removed and the
// flag cleared before the callback runs, so the callback may queue another request.
void ModbusRequestEngine::CompleteUserRequest(scada::Status status) {
  if (!user_request_in_flight_ || user_requests_.empty()) return;
  auto callback = std::move(user_requests_.front().callback);
  user_requests_.pop_front();
  user_request_in_flight_ = false;
  if (callback) callback(std::move(status));
}

// Checks one answer and passes its data on. If it throws before reaching HandleWriteResponse, a
// user request in flight stays queued, and the next PrepareNextRequest sends it again unless
// OnTimeout completes it first.
void ModbusRequestEngine::HandleResponse(std::span<const uint8_t> pdu) {
  if (pdu.empty()) FailResponse("read error");
  const uint8_t function = pdu[0];
  // One answer per request: a second one (to a repeat) is no answer to the
  // next request.
  const uint8_t sent = std::exchange(sent_function_, 0);
  // The top bit marks an exception: 83h answers a request of function 3. The test for 0 is needed
  // because function byte 00h or 80h would otherwise match the state in which nothing is awaited.
  if ((function & 0x7F) != sent || sent == 0) FailResponse("Wrong function");

  PduReader reader(pdu.subspan(1));
  if (function & 0x80) {
    const uint8_t code = reader.Byte();
    logger_->WriteF(kLogSeverityError, "Device runtime_error: %s.",
                    ExceptionCodeToString(code));
    CompleteUserRequest(scada::StatusCode::Bad);
    if (exception_callback_)
      exception_callback_(static_cast<ExceptionCode>(code));
    return;
  }

  switch (function) {
    case 1:
    case 2: {
      const uint32_t count = last_poll_.range.count;
      const uint8_t byte_count = reader.Byte();
      // Eight bits to a byte, rounded up: 8 bits need 1 byte and 9 need 2. Together with the next
      // check, this keeps the indexing in UpdateBits within the data.
      if (byte_count != (count - 1) / 8 + 1)
        FailResponse("Byte count doesn't correspond to requested data size");
      if (byte_count != reader.remaining())
        FailResponse("Byte count doesn't correspond to message size");
      UpdateBits(function == 1 ? COIL : DISCINPUT, last_poll_.range.start,
                 count, reader.Rest());
      return;
    }
    case 3:
    case 4: {
      const uint32_t count = last_poll_.range.count;
      const uint8_t byte_count = reader.Byte();
      // Two bytes per register, so 10 registers must come as 20 bytes.
      if (byte_count != 2 * count)
        FailResponse("Byte count doesn't correspond to requested data size");
      if (byte_count != reader.remaining())
        FailResponse("Byte count doesn't correspond to message size");
      std::vector<uint16_t> registers(count);
      for (auto& value : registers) value = reader.Word();
      UpdateRegisters(function == 3 ? HOLDREG : INPUTREG,
                      last_poll_.range.start, count, registers);
      return;
    }
    case 5:
    case 16:
      HandleWriteResponse(function, pdu);
      return;
    default:
      FailResponse("Wrong function");
  }
}

// Compares the echo in a write answer with the request at the front of the queue. On a mismatch
// the request is completed with Bad and the error is then thrown as well.
void ModbusRequestEngine::HandleWriteResponse(uint8_t function,
                                              std::span<const uint8_t> pdu) {
  if (!user_request_in_flight_ || user_requests_.empty()) return;
  const ModbusUserRequest& request = user_requests_.front();
  const std::string description = DescribeRequest(request);
  const char* error = nullptr;
  // A truncated answer makes the reader throw. It is caught here so that the user's callback is
  // still called before the error goes on.
  try {
    PduReader reader(pdu.subspan(1));
    const uint16_t address = reader.Word();
    const uint16_t echoed = reader.Word();
    // Function 5 echoes the value written, function 16 the number of registers: a write of 100 and
    // 65535 at offset 0 must be answered with address 0 and count 2.
    if (function == 5) {
      const uint16_t expected = request.values[0] ? 0xFF00 : 0x0000;
      if (address != request.offset)
        error = "Wrong starting address";
      else if (echoed != expected)
        error = "Wrong value";
    } else {
      if (address != request.offset)
        error = "Response address doesn't corresponse to request address";
      else if (echoed != request.values.size())
        error =
            "Response address count doesn't corresponse to request address "
            "count";
    }
  } catch (const std::runtime_error&) {
    error = "read error";
  }
  if (error) {
    // Must come before FailResponse, which doesn't return. It also destroys the request that
    // `request` refers to.
    CompleteUserRequest(scada::StatusCode::Bad);
    FailResponse(error);
  }
  logger_->WriteF(kLogSeverityNormal, "User request %s completed",
                  description.c_str());
  CompleteUserRequest(scada::StatusCode::Good);
}

// Takes a snapshot with shared ownership. Code run by an update may remove or release channels,
// which would break a walk over channels_ itself. Channels already being destroyed can't be locked
// and are left out.
std::vector<std::shared_ptr<ModbusChannel>> ModbusRequestEngine::LockChannels(
    ModbusArea area) const {
  std::vector<std::shared_ptr<ModbusChannel>> result;
  result.reserve(channels_[area].size());
  for (ModbusChannel* channel : channels_[area]) {
    if (auto locked = std::static_pointer_cast<ModbusChannel>(
            channel->weak_from_this().lock())) {
      result.push_back(std::move(locked));
    }
  }
  return result;
}

void ModbusRequestEngine::UpdateBits(ModbusArea area, uint32_t start,
                                     uint32_t count,
                                     std::span<const uint8_t> bits) {
  // Runs once for an accepted read answer, before any channel gets its value.
  if (data_callback_) data_callback_();
  const base::Time now = base::Time::Now();
  const base::TimeTicks now_ticks = tick_clock_->NowTicks();
  const bool verbose = VerboseLog();
  for (const auto& channel : LockChannels(area)) {
    // An earlier channel's update in this loop may have detached this one after the snapshot was
    // taken.
    if (channel->detached()) continue;
    const uint32_t offset = channel->address().offset;
    // The first test guards the unsigned subtraction, which would wrap for an offset below the
    // start.
    if (offset < start || offset - start >= count) continue;
    const uint32_t index = offset - start;
    // Bits are packed lowest first. With start 10, offset 19 has index 9 and is found in bit 1 of
    // the second byte.
    const int bit = (bits[index / 8] >> (index % 8)) & 1;
    if (verbose) {
      logger_->WriteF(kLogSeverityNormal, "%s %u = %d", ToString(area), offset,
                      bit);
    }
    channel->UpdateFromBit(now, now_ticks, bit != 0);
  }
}

void ModbusRequestEngine::UpdateRegisters(
    ModbusArea area, uint32_t start, uint32_t count,
    const std::vector<uint16_t>& registers) {
  if (data_callback_) data_callback_();
  const base::Time now = base::Time::Now();
  const base::TimeTicks now_ticks = tick_clock_->NowTicks();
  const bool verbose = VerboseLog();
  for (const auto& channel : LockChannels(area)) {
    if (channel->detached()) continue;
    const auto& address = channel->address();
    // The whole channel must lie in the answer, because UpdateFromRegisters gets a bare pointer
    // with no length. For start 100 and count 10, a two-register channel at 108 fits, while one at
    // 109 would need register 110 and is skipped. The 64-bit sums can't wrap.
    if (address.offset < start ||
        uint64_t{address.offset} + address.register_count >
            uint64_t{start} + count) {
      continue;
    }
    const uint16_t* first = registers.data() + (address.offset - start);
    if (verbose) {
      logger_->WriteF(kLogSeverityNormal, "%s %u = %04Xh", ToString(area),
                      address.offset, *first);
    }
    channel->UpdateFromRegisters(now, now_ticks, first);
  }
}

// Gives up on the outstanding request. Clearing sent_function_ makes a late answer fail as a wrong
// function instead of passing for the next one. A user request is completed with Bad_Timeout; a
// poll simply waits for its next turn.
void ModbusRequestEngine::OnTimeout() {
  sent_function_ = 0;
  if (!user_request_in_flight_ || user_requests_.empty()) return;
  logger_->WriteF(kLogSeverityWarning, "User request %s is timed-out",
                  DescribeRequest(user_requests_.front()).c_str());
  CompleteUserRequest(scada::StatusCode::Bad_Timeout);
}

// The limit counts the request in flight too. When the queue is full, the callback is called from
// inside this call.
void ModbusRequestEngine::QueueUserRequest(ModbusUserRequest request) {
  if (user_requests_.size() >= kMaxUserRequests) {
    if (request.callback) request.callback(scada::StatusCode::Bad_ObjectIsBusy);
    return;
  }
  user_requests_.push_back(std::move(request));
  logger_->WriteF(kLogSeverityNormal, "User request %s was queued",
                  DescribeRequest(user_requests_.back()).c_str());
  // The owner may be idle until the next poll is due, and a write shouldn't wait for that.
  if (wake_callback_) wake_callback_();
}

// Turns a channel's value into a user request. The callback runs before this returns if the link
// is suspended, the value can't be encoded or the queue is full. A select is answered with Good
// and nothing is sent.
void ModbusRequestEngine::QueueChannelWrite(const ModbusChannelAddress& address,
                                            double value,
                                            const scada::WriteFlags& flags,
                                            bool suspended,
                                            scada::StatusCallback callback) {
  // Captures callback by reference, so it may be used only until callback is moved into the
  // request; after that, request.callback has to be called.
  auto complete = [&callback](scada::Status status) {
    if (callback) callback(std::move(status));
  };
  if (suspended) return complete(scada::StatusCode::Bad_Disconnected);
  if (flags.select()) return complete(scada::StatusCode::Good);
  ModbusUserRequest request{
      address.area, address.offset, {}, std::move(callback)};
  if (!EncodeChannelValue(value, address, request.values)) {
    if (request.callback)
      request.callback(scada::StatusCode::Bad_WrongCallArguments);
    return;
  }
  QueueUserRequest(std::move(request));
}

// Works on snapshots as the updates do, so a channel may leave its area's set in response to the
// change.
void ModbusRequestEngine::SetChannelsOnline(bool online) {
  for (int area = 0; area < kModbusAreaCount; ++area) {
    for (const auto& channel : LockChannels(static_cast<ModbusArea>(area)))
      channel->SetOnline(online);
  }
}

std::string ModbusRequestEngine::DescribeRequest(
    const ModbusUserRequest& request) const {
  std::string values;
  for (uint16_t value : request.values) {
    if (!values.empty()) values += ", ";
    // The log shows the low byte first, so the value 100 (0064h) appears as 6400h. The PDU is
    // built from the unswapped values.
    const uint16_t swapped = static_cast<uint16_t>((value << 8) | (value >> 8));
    values += base::StringPrintf("%02Xh", swapped);
  }
  return base::StringPrintf("Sending user request %s %u = [%s]",
                            ToString(request.area), request.offset,
                            values.c_str());
}

}  // namespace modbus
