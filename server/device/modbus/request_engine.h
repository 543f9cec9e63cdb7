// `modbus::ModbusRequestEngine`: the master-side logic of one MODBUS unit.
// It keeps the device's channels by area and merges them into poll ranges,
// queues user writes, builds the next request PDU when a master connection
// asks for one, checks each response against the request it answers,
// publishes the values and completes the writes. A valid data response calls
// the data callback (the device goes online); an exception response calls
// the exception callback (the device suspends itself).
//
// Owned by its device; shared by every master connection of the device's
// link. io thread only. Every user request's callback completes exactly
// once: at its answer, at a failed check, at a time-out, at an exception
// response, or (posted) with Bad_Disconnected when the engine goes.

#ifndef SERVER_DEVICE_MODBUS_REQUEST_ENGINE_H_
#define SERVER_DEVICE_MODBUS_REQUEST_ENGINE_H_

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/time/time.h"
#include "core/attribute_service.h"
#include "core/callbacks.h"
#include "server/device/modbus/channel_address.h"

namespace base {
class TickClock;
}
namespace boost::asio {
class io_context;
}
class Logger;
class Timer;

namespace modbus {

class ModbusChannel;

enum ExceptionCode : int {
  ILLEGAL_FUNCTION = 1,
  ILLEGAL_DATA_ADDRESS = 2,
  ILLEGAL_DATA_VALUE = 3,
  SLAVE_DEVICE_FAILURE = 4,
  ACKNOWLEDGE = 5,
  SLAVE_DEVICE_BUDY = 6,
  MEMORY_PARITY_ERROR = 8,
  GATEWAY_PATH_UNAVAILABLE = 10,
  GATEWAY_TARGET_DEVICE_FAILED_TO_RESPOND = 11,
};

// "UNKNOWN_EXCEPTION" and "Unknown MODBUS function" for other codes.
const char* ExceptionCodeToString(int code);
const char* FunctionToString(int function);

struct ModbusRange {
  uint32_t start = 0;
  uint32_t count = 0;

  bool operator==(const ModbusRange&) const = default;
};

struct ModbusUserRequest {
  ModbusArea area = HOLDREG;
  uint32_t offset = 0;
  std::vector<uint16_t> values;
  scada::StatusCallback callback;
};

class ModbusRequestEngine {
 public:
  using DataCallback = std::function<void()>;
  using ExceptionCallback = std::function<void(ExceptionCode)>;

  // A poll request reads at most this many bits or registers.
  static constexpr uint32_t kMaxPollCount = 32;
  // Unused offsets a range may bridge.
  static constexpr uint32_t kMaxPollGap = 4;
  // Writes queued beyond this many are refused with Bad_ObjectIsBusy.
  static constexpr size_t kMaxUserRequests = 1000;

  ModbusRequestEngine(std::shared_ptr<Logger> logger,
                      boost::asio::io_context& io_context,
                      const base::TickClock* tick_clock,
                      DataCallback data_callback,
                      ExceptionCallback exception_callback);
  // Marks the live channels FAILED and detaches them; queued writes complete
  // with Bad_Disconnected, posted.
  ~ModbusRequestEngine();

  ModbusRequestEngine(const ModbusRequestEngine&) = delete;
  ModbusRequestEngine& operator=(const ModbusRequestEngine&) = delete;

  // Both rebuild the ranges 1 s after the last change.
  void AddChannel(ModbusChannel& channel);
  void RemoveChannel(ModbusChannel& channel);

  // New poll ranges from the channels; the poll restarts at the first
  // range. A write on the wire stays in flight.
  void Rebuild();

  // The PDU of the next request, empty when there is nothing to send. Queued
  // writes go first. With a non-zero `interval` a poll range is taken only
  // when `interval` has passed since it was last taken; `next_due`, when
  // given, then receives the earliest time a range falls due (unchanged when
  // the engine has no poll ranges).
  std::vector<uint8_t> PrepareNextRequest(
      base::TimeTicks now = base::TimeTicks(),
      base::TimeDelta interval = base::TimeDelta(),
      base::TimeTicks* next_due = nullptr);
  // The last poll went out again (a repeat after a time-out): its interval
  // counts from `now`.
  void OnPollRepeated(base::TimeTicks now);
  // Throws std::runtime_error for a malformed response or one that does not
  // answer the last request.
  void HandleResponse(std::span<const uint8_t> pdu);
  // The outstanding request was given up.
  void OnTimeout();

  void QueueUserRequest(ModbusUserRequest request);
  // A device's write of `value` to a channel: refused while `suspended`,
  // Good at once for a select, else laid out and queued.
  void QueueChannelWrite(const ModbusChannelAddress& address, double value,
                         const scada::WriteFlags& flags, bool suspended,
                         scada::StatusCallback callback);

  void SetChannelsOnline(bool online);

  // Runs when a write is queued and when the polls are rebuilt, so that an
  // idle link looks for the new request.
  void set_wake_callback(std::function<void()> callback) {
    wake_callback_ = std::move(callback);
  }

  // Tells whether anyone reads the normal-severity traffic lines (one per
  // poll and per value); without it they are always written. Warnings and
  // errors are always written.
  void set_verbose_log_check(std::function<bool()> check) {
    verbose_log_check_ = std::move(check);
  }

  std::string DescribeRequest(const ModbusUserRequest& request) const;

  const std::vector<ModbusRange>& poll_ranges(ModbusArea area) const {
    return poll_ranges_[area];
  }
  size_t user_request_count() const { return user_requests_.size(); }
  bool user_request_in_flight() const { return user_request_in_flight_; }
  const base::TickClock* tick_clock() const { return tick_clock_; }

 private:
  struct PollRequest {
    ModbusArea area;
    ModbusRange range;
  };

  bool NextPollRange(base::TimeTicks now, base::TimeDelta interval,
                     base::TimeTicks* next_due, PollRequest& poll);
  std::vector<uint8_t> BuildUserPdu(const ModbusUserRequest& request) const;
  // Removes the front user request and completes it with `status`.
  void CompleteUserRequest(scada::Status status);
  void HandleWriteResponse(uint8_t function, std::span<const uint8_t> pdu);
  void UpdateBits(ModbusArea area, uint32_t start, uint32_t count,
                  std::span<const uint8_t> bits);
  void UpdateRegisters(ModbusArea area, uint32_t start, uint32_t count,
                       const std::vector<uint16_t>& registers);
  // The live channels of an area, held while values are published, since a
  // subscriber may destroy channels.
  std::vector<std::shared_ptr<ModbusChannel>> LockChannels(
      ModbusArea area) const;
  void ScheduleRebuild();
  bool VerboseLog() const {
    return !verbose_log_check_ || verbose_log_check_();
  }

  const std::shared_ptr<Logger> logger_;
  boost::asio::io_context& io_context_;
  const base::TickClock* const tick_clock_;
  const DataCallback data_callback_;
  const ExceptionCallback exception_callback_;

  std::array<std::vector<ModbusRange>, kModbusAreaCount> poll_ranges_;
  // When each poll range was last taken, null before its first time.
  std::array<std::vector<base::TimeTicks>, kModbusAreaCount> poll_sent_;
  int poll_area_ = 0;
  size_t poll_index_ = 0;
  PollRequest last_poll_{DISCINPUT, {}};
  // The slot of `last_poll_` in `poll_sent_`; none after a rebuild.
  std::optional<std::pair<int, size_t>> last_poll_slot_;

  std::deque<ModbusUserRequest> user_requests_;
  bool user_request_in_flight_ = false;
  // The function of the request on the wire; 0 when none is.
  uint8_t sent_function_ = 0;

  std::array<std::set<ModbusChannel*>, kModbusAreaCount> channels_;
  std::unique_ptr<Timer> rebuild_timer_;
  std::function<bool()> verbose_log_check_;
  std::function<void()> wake_callback_;
};

}  // namespace modbus

#endif  // SERVER_DEVICE_MODBUS_REQUEST_ENGINE_H_
