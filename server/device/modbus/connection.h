// The connections of a MODBUS link, one per open transport.
//
// `modbus::ModbusConnection` sets up the framing when it is opened: a byte
// stream gets the RTU or TCP frame reader of the link's `Protocol`.
// `modbus::ModbusMasterConnection` polls the link's devices, one request
// outstanding at a time, taking the devices' requests in turn.
// - Over serial lines (RTU framing) a 10 ms tick checks the outstanding
//   request's time-out (repeating the request up to the device's
//   `RepeatCount`, then giving up and suspending the device) and, once the
//   link's `RequestDelay` has passed since the last answer, sends the next
//   request; waiting for the tick also keeps the silent interval between
//   frames.
// - Over TCP each poll is due again max(`RequestDelay`, 10 ms) after it was
//   last sent. An answer sends the next due request at once, so that the
//   polls of a device with many requests go back to back; when none is due
//   a one-shot timer wakes the link at the earliest due time (a poll, or
//   the end of a device's suspension), and nothing else while the link is
//   idle: a queued write or a rebuild of the polls wakes it through `Wake`.
//   The repeat of a timed-out poll is a send of that poll and waits until
//   it is due; a write goes again at once. Each request carries its own
//   transaction id (a repeat keeps it), and an answer with another id is
//   dropped like one of another unit; an answer with no request outstanding
//   is dropped too.
// On both framings each send of a request times out at the device's
// `ResponseTimeout`.
//
// Owned by the link; io thread only. Failures go through
// `DeviceConnection::Fail`, so the link deletes the connection on a fresh
// stack.

#ifndef SERVER_DEVICE_MODBUS_CONNECTION_H_
#define SERVER_DEVICE_MODBUS_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "base/time/time.h"
#include "server/device/device_connection.h"

namespace base {
class TickClock;
}
namespace boost::asio {
class io_context;
}
namespace net {
class MessageReader;
}
class Timer;

namespace modbus {

class ModbusDevice;
class ModbusLink;

class ModbusConnection : public DeviceConnection {
 public:
  // Takes the link's `Protocol` and `RequestDelay`, wraps a byte stream in
  // the protocol's framing and opens the transport.
  void Open(ModbusLink& link, std::unique_ptr<net::Transport> transport);

  int protocol() const { return protocol_; }
  base::TimeDelta request_delay() const { return request_delay_; }

  // DeviceConnection:
  void OnDeviceRemoved(Device& device) override {}

 protected:
  // The frame reader of a byte stream with RTU framing: responses for a
  // master, requests for a slave.
  virtual std::unique_ptr<net::MessageReader> CreateSerialReader() const;

  int protocol_ = 0;
  base::TimeDelta request_delay_;
};

class ModbusMasterConnection : public ModbusConnection {
 public:
  // The request cycle's tick over RTU; over TCP the shortest time between
  // two sends of one poll.
  static constexpr base::TimeDelta kTickPeriod =
      base::TimeDelta::FromMilliseconds(10);

  ModbusMasterConnection(boost::asio::io_context& io_context,
                         const base::TickClock* tick_clock);
  ~ModbusMasterConnection() override;

  void OnTimer();
  // A write was queued or the polls changed: an idle TCP link looks for a
  // request at once (soon after, on its timer). Over RTU the tick finds it.
  void Wake();

  ModbusDevice* current_device() const { return current_device_; }
  bool request_outstanding() const { return !request_frame_.empty(); }
  // When a TCP link's timer runs next; null when it does not.
  base::TimeTicks wake_at() const { return wake_at_; }

  // DeviceConnection:
  void OnDeviceRemoved(Device& device) override;

 protected:
  // DeviceConnection:
  void ProcessMessage(const char* data, size_t size) override;

 private:
  // Over TCP polls are paced per request rather than by the tick.
  bool paced() const;
  // The shortest time between two sends of one poll; zero when unpaced.
  base::TimeDelta poll_interval() const;
  // Takes the next request when none is outstanding (over RTU once the
  // request delay has passed since the last answer; over TCP the next poll
  // that is due) and sends the outstanding request.
  void SendRequest(base::TimeTicks now);
  // Takes the next request from the devices in turn; `next_due` receives the
  // earliest time a poll falls due when none is.
  void SelectNextRequest(base::TimeTicks now, base::TimeTicks* next_due);
  // Over TCP: runs `OnTimer` at `at` unless it already runs earlier.
  void WakeAt(base::TimeTicks now, base::TimeTicks at);
  // Over TCP with nothing outstanding: runs `OnTimer` at `at` and not
  // before; never when `at` is null.
  void SleepUntil(base::TimeTicks now, base::TimeTicks at);
  ModbusDevice* NextEnabledDevice(ModbusDevice* device) const;
  void ClearRequest();

  const base::TickClock* const tick_clock_;
  std::unique_ptr<Timer> timer_;

  ModbusDevice* current_device_ = nullptr;
  std::vector<uint8_t> request_pdu_;
  std::vector<uint8_t> request_frame_;
  uint16_t transaction_id_ = 0;
  base::TimeDelta response_timeout_;
  base::TimeTicks last_send_;
  base::TimeTicks last_receive_;
  // When the one-shot timer of a TCP link runs; null when it does not.
  base::TimeTicks wake_at_;
  uint32_t send_count_ = 0;
  // The outstanding request reads a poll range (not a write).
  bool request_is_poll_ = false;
  // Over TCP: a timed-out poll waits for this time before it goes again;
  // null when no repeat waits.
  base::TimeTicks repeat_due_;

  base::WeakPtrFactory<ModbusMasterConnection> weak_factory_{this};
};

}  // namespace modbus

#endif  // SERVER_DEVICE_MODBUS_CONNECTION_H_
