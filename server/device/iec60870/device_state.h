// `IecDeviceState`: the IEC 60870-5 protocol state of one station on one
// connection, controlling side: received data becomes `scada::DataValue`s
// of the device; station and group interrogations and clock
// synchronisation run on their schedules and on request; single and
// set-point commands wait for their confirmations and terminations.
//
// Io thread only. Every request callback completes exactly once: with the
// answer, with Bad_Timeout, or, when the state goes first, with
// Bad_Disconnected posted to the io thread. A failure inside the tick hands
// the connection to its one failure path and never deletes anything in
// place.

#ifndef SERVER_DEVICE_IEC60870_DEVICE_STATE_H_
#define SERVER_DEVICE_IEC60870_DEVICE_STATE_H_

#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>

#include "base/memory/weak_ptr.h"
#include "base/time/time.h"
#include "core/callbacks.h"
#include "core/data_value.h"
#include "core/status.h"
#include "server/device/device_connection.h"
#include "server/device/iec60870/iec.h"
#include "server/device/transmission_map.h"

namespace boost::asio {
class io_context;
}

class Timer;

namespace iec60870 {

class IecConnection;
class IecDevice;

// An address that already has a request pending.
class BusyError : public std::runtime_error {
 public:
  BusyError() : std::runtime_error("object is executing another request") {}
};

// The status of an answer's cause.
scada::Status ToStatus(int cause);

// The value of a received object as the device publishes it.
scada::DataValue ToDataValue(const AsduHeader& header, const InfoObject& object,
                             bool utc, base::Time now);

// A transmission item as sent upstream. A value beyond the float range goes
// out as an infinity of its sign.
InfoObject ToInfoObject(const TransmissionMap::Item& item, bool utc);

// The cause answered upstream for a finished command: `default_cause` unless
// the status is bad.
int ToCot(const scada::Status& status, int default_cause);

// A command of the upstream master waiting for its source write.
struct UpstreamWrite {
  int type_id = 0;
  InfoObject object;
  bool select = false;
};

// A request this station sent and whose answer it waits for.
struct MasterRequest {
  int type_id = 0;
  base::TimeTicks send_time;
  uint32_t address = 0;
  bool select = false;
  scada::StatusCallback callback;
  // The queued ASDU, withdrawn when the request times out unsent.
  AsduHandle handle = 0;
};

class IecDeviceState : public DeviceState {
 public:
  IecDeviceState(boost::asio::io_context& io_context,
                 IecConnection& connection, IecDevice& device);
  ~IecDeviceState() override;

  IecDevice& iec_device() const { return device_; }
  IecConnection& iec_connection() const { return connection_; }

  // Engine calls routed by common address; each returns the cause of the
  // automatic answer (0 for none).
  void OnData(AsduHeader& header, const InfoObject& object);
  int OnCommand(AsduHeader& header, const InfoObject& object, bool select);
  int OnInterrogation(AsduHeader& header, int group);
  int OnClockSync(AsduHeader& header, const TimeTag& time);

  // Requests on behalf of the device. Interrogate throws the status
  // Bad_ObjectIsBusy while an interrogation runs; Write throws
  // std::runtime_error when the address has a request pending or the
  // command cannot be encoded. Neither calls the callback then.
  void Interrogate(int group, scada::StatusCallback callback);
  void SynchronizeClock(scada::StatusCallback callback);
  void Write(int type, const InfoObject& object, bool select,
             scada::StatusCallback callback);

  // Controlled side: a change to send upstream. Each queue keeps at most
  // kMaxQueuedChanges objects and drops the oldest beyond.
  static constexpr size_t kMaxQueuedChanges = 10000;
  void QueueChange(const InfoObject& object);
  // The transmission items were renumbered: a running upstream interrogation
  // ends with its termination.
  void StopUpstreamInterrogation() { upstream_interrogation_ = false; }
  size_t queued_change_count() const {
    return single_changes_.size() + other_changes_.size();
  }

  // The 10 ms tick; public for tests.
  void OnTimer();

  // -1 or the group whose interrogation runs.
  int pending_group() const { return pending_group_; }
  bool clock_sync_pending() const { return clock_sync_pending_; }
  size_t pending_request_count() const { return requests_.size(); }
  // The group due now, or -1.
  int GetNextInterrogationGroup(base::TimeTicks now) const;

 private:
  base::TimeTicks Now() const;
  void StartInterrogation(int group);
  void SendClockSync();
  void CompleteRequests(int type_id, scada::Status status);
  int OnUpstreamInterrogation(int group);
  int OnUpstreamCommand(AsduHeader& header, const InfoObject& object,
                        bool select);
  int OnUpstreamDeactivation(const InfoObject& object);
  void OnUpstreamWriteCompleted(uint64_t id, const scada::Status& status);
  void TransmitUpstreamInterrogation();
  void TransmitChanges(std::deque<InfoObject>& queue, int type,
                       bool& overflowed);
  // Whether the link takes data now (for -104: data transfer started).
  bool LinkReady() const;

  boost::asio::io_context& io_context_;
  IecConnection& connection_;
  IecDevice& device_;
  // For the last log line: the device may be half destroyed by then.
  const int address_;
  // Received values restart the device's data time-out.
  const bool listening_;

  int pending_group_ = -1;
  base::TimeTicks interrogation_start_time_;
  std::array<base::TimeTicks, 17> last_interrogation_times_{};
  bool clock_sync_pending_ = false;
  base::TimeTicks clock_sync_send_time_;
  base::TimeTicks last_clock_sync_time_;
  std::list<MasterRequest> requests_;

  // Upstream writes by an id of their own, so that a completion that
  // arrives after a deactivation finds nothing.
  std::map<uint64_t, UpstreamWrite> upstream_writes_;
  uint64_t next_upstream_write_id_ = 1;
  int upstream_group_ = -1;
  bool upstream_interrogation_ = false;
  size_t upstream_position_ = 0;
  std::deque<InfoObject> single_changes_;
  std::deque<InfoObject> other_changes_;
  bool single_overflowed_ = false;
  bool other_overflowed_ = false;

  std::unique_ptr<Timer> timer_;
  base::WeakPtrFactory<IecDeviceState> weak_factory_{this};
};

}  // namespace iec60870

#endif  // SERVER_DEVICE_IEC60870_DEVICE_STATE_H_
