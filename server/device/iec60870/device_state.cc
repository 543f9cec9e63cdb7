/*
 * Runs the protocol for one station in both directions, driven by engine callbacks and by a
 * repeating tick. As controlling side it sends interrogations, clock synchronisations and
 * commands, keeps the client requests among them in a list, and ends each on a matching answer or
 * a time-out. As controlled side it passes a master's commands to the transmission map, answers
 * when the write completes, and lets the tick send interrogation data and queued changes as far as
 * the engine has room. Client callbacks may destroy the object, so requests leave the list before
 * their callbacks run.
 */
#include "server/device/iec60870/device_state.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/logging.h"
#include "common/timer.h"
#include "server/device/iec60870/iec104.h"
#include "server/device/iec60870/iec_connection.h"
#include "server/device/iec60870/iec_device.h"

namespace iec60870 {

namespace {

// 10,000,000 ns is 10 ms. Every time-out and period below is checked at this step, so none can
// fire more finely than that.
constexpr int64_t kTickNanoseconds = 10'000'000;
// Index 0 is the station interrogation and 1 to 16 are the groups. The value must equal the size
// of last_interrogation_times_, which is indexed after a check against it.
constexpr int kGroupCount = 17;

// The types used for queued changes: single_changes_ goes out as the first, other_changes_ as the
// second. TransmitChanges sends a whole batch under one type, which is why the two kinds have
// separate queues.
constexpr int kSinglePointWithTime = 30;  // M_SP_TB_1
constexpr int kFloatWithTime = 36;        // M_ME_TF_1

const char* PhaseName(bool select) { return select ? "SELECT" : "EXECUTE"; }

}  // namespace

// The named causes are tested first. Any other cause with the negative flag becomes the general
// error, and what is left, such as a plain activation termination, counts as success.
scada::Status ToStatus(int cause) {
  switch (cause) {
    case kCotUnknownType:
      return scada::StatusCode::Bad_IecUnknownType;
    case kCotUnknownCause:
      return scada::StatusCode::Bad_IecUnknownCot;
    case kCotUnknownCommonAddress:
      return scada::StatusCode::Bad_IecUnknownDevice;
    case kCotUnknownAddress:
      return scada::StatusCode::Bad_IecUnknownAddress;
  }
  if (cause & kCotNegative) return scada::StatusCode::Bad_IecUnknownError;
  return scada::StatusCode::Good;
}

scada::DataValue ToDataValue(const AsduHeader& header, const InfoObject& object,
                             bool utc, base::Time now) {
  scada::Qualifier qualifier = IsGood(object) ? 0 : scada::qualifier::BAD;
  // The mask keeps the low six bits, the cause proper, and drops the negative and test flags above
  // them, so 0x83 and 0x03 compare alike.
  if ((header.cause & 0x3F) == kCotSpontaneous)
    qualifier |= scada::qualifier::SPORADIC;
  else
    qualifier &= ~scada::qualifier::SPORADIC;
  // An object without a time tag takes the receive time as its source time, so the published value
  // has a source time either way.
  const base::Time source_time =
      object.time.kind == 0 ? now : ToTime(object.time, utc, now);
  return scada::DataValue(
      scada::Variant(static_cast<double>(ToFloat(object))), qualifier,
      source_time, now);
}

// Starts as a single point and becomes a float once a number has been read from a non-discrete
// item. For a discrete item the state sits in bit 0 of the quality, not in float_value.
InfoObject ToInfoObject(const TransmissionMap::Item& item, bool utc) {
  InfoObject object;
  object.address = static_cast<uint32_t>(item.info_address);
  object.kind = ValueKind::SinglePoint;
  object.time = ToTimeTag(item.value.source_time, utc);
  if (item.discrete) {
    bool state = false;
    if (item.value.value.Get(state)) object.quality = state ? 1 : 0;
  } else {
    double value = 0;
    if (item.value.value.Get(value)) {
      object.kind = ValueKind::Float;
      // Casting a double outside the float range is undefined behaviour in C++, so the range is
      // tested first. For example 1e39 exceeds the maximum of about 3.4e38 and becomes +infinity,
      // while NaN fails both comparisons and is cast as NaN.
      constexpr double kMax = std::numeric_limits<float>::max();
      if (value > kMax)
        object.float_value = std::numeric_limits<float>::infinity();
      else if (value < -kMax)
        object.float_value = -std::numeric_limits<float>::infinity();
      else
        object.float_value = static_cast<float>(value);
    }
  }
  // The flag is added with OR because bit 0 may already hold the state: a discrete item that is on
  // but bad ends up as 0x81.
  if (item.value.qualifier & scada::qualifier::BAD) object.quality |= 0x80;
  return object;
}

// Goes the opposite way to ToStatus: the four IEC statuses regain their own cause, and any other
// bad status is answered as a negative activation termination. The default cause is returned for
// everything that is not bad, not just for Good.
int ToCot(const scada::Status& status, int default_cause) {
  if (!status.bad()) return default_cause;
  switch (status.code()) {
    case scada::StatusCode::Bad_IecUnknownType:
      return kCotNegative | kCotUnknownType;
    case scada::StatusCode::Bad_IecUnknownCot:
      return kCotNegative | kCotUnknownCause;
    case scada::StatusCode::Bad_IecUnknownDevice:
      return kCotNegative | kCotUnknownCommonAddress;
    case scada::StatusCode::Bad_IecUnknownAddress:
      return kCotNegative | kCotUnknownAddress;
    default:
      return kCotNegative | kCotActivationTermination;
  }
}

IecDeviceState::IecDeviceState(boost::asio::io_context& io_context,
                               IecConnection& connection, IecDevice& device)
    : DeviceState(connection, device, false),
      io_context_(io_context),
      connection_(connection),
      device_(device),
      address_(device.settings().address),
      listening_(connection.settings().mode == kModeListening),
      timer_(std::make_unique<Timer>(io_context)) {
  LOG(INFO) << "DeviceState created device=" << address_
            << " connection=" << connection.number();
  // The callback holds a bare this. That works because the timer belongs to this object and is
  // reset in the destructor.
  timer_->StartRepeating(kTickNanoseconds, [this] { OnTimer(); });
}

IecDeviceState::~IecDeviceState() {
  LOG(INFO) << "DeviceState destroyed device=" << address_
            << " connection=" << connection_.number();
  connection_.OnDeviceStateDestroyed(*this);
  // Stopped before the requests are emptied, so that no tick can run on a state that is being
  // taken down.
  timer_.reset();
  // A waiting client hears that the station went away, on a fresh stack:
  // the state may be going inside the caller's own write path.
  for (MasterRequest& request : requests_) {
    if (!request.callback) continue;
    // The handler owns the callback and refers to no member, since it runs when this object no
    // longer exists.
    boost::asio::post(io_context_, [callback = std::move(request.callback)] {
      callback(scada::StatusCode::Bad_Disconnected);
    });
  }
}

// Time-outs and poll periods are all measured with this clock, so a clock set on the device
// controls them together. Only the time sent in a clock synchronisation comes from the wall clock.
base::TimeTicks IecDeviceState::Now() const {
  const base::TickClock* clock = device_.tick_clock_;
  return (clock ? clock : base::DefaultTickClock())->NowTicks();
}

// A -104 connection can be up while data transfer has not been started, so the link state alone is
// not enough there. For other engines it is.
bool IecDeviceState::LinkReady() const {
  const Iec& engine = connection_.engine();
  if (!engine.link_up()) return false;
  if (auto* iec104 = dynamic_cast<const Iec104*>(&engine))
    return iec104->started();
  return true;
}

void IecDeviceState::OnData(AsduHeader& header, const InfoObject& object) {
  // The header belongs to the caller. The received address is kept for the log, and the header
  // then carries the device's configured address; the other engine calls do the same.
  const int received_address = header.common_address;
  header.common_address = device_.settings().address;
  const bool utc = device_.settings().utc_time;
  // Formatting the time and value for each received object costs work, so it is done only while
  // somebody reads the log.
  if (device_.HasLogSubscribers()) {
    logger()->WriteF(kLogSeverityNormal,
                     "%s - dev: %d; addr: %lu; time: %s; val: %s; qual: %02Xh",
                     GetTypeName(header.type_id), received_address,
                     static_cast<unsigned long>(object.address),
                     FormatTimeTag(object.time, utc).c_str(),
                     FormatValue(object).c_str(), object.quality);
  }
  SetOnline(true);
  const scada::DataValue value =
      ToDataValue(header, object, utc, connection_.ReceiveTime());
  if (listening_) device_.RestartDataTimeout();
  device_.UpdateData(object.address, value);
}

// Activation and deactivation come from an upstream master and go to the controlled side. Any
// other cause is taken as an answer to a command that Write sent. A return of 0 leaves the engine
// with no automatic answer to send.
int IecDeviceState::OnCommand(AsduHeader& header, const InfoObject& object,
                              bool select) {
  const int received_address = header.common_address;
  header.common_address = device_.settings().address;
  logger()->WriteF(
      kLogSeverityNormal,
      "Write [cot=%s device_address=%d addr=%d value=%s phase=%s]",
      GetCotName(header.cause), received_address,
      static_cast<int>(object.address), FormatValue(object).c_str(),
      PhaseName(select));
  if (header.cause == kCotActivation)
    return OnUpstreamCommand(header, object, select);
  if (header.cause == kCotDeactivation) return OnUpstreamDeactivation(object);

  // Write refuses an address that is already pending, so the address is enough to find the
  // command. Type and phase are then compared, so that a select answer cannot complete an execute.
  auto i = requests_.begin();
  while (i != requests_.end() && i->address != object.address) ++i;
  if (i == requests_.end()) {
    logger()->Write(kLogSeverityError, "Master request is not found");
    return 0;
  }
  if (i->type_id != header.type_id || i->select != select) {
    logger()->Write(kLogSeverityError,
                    "Master request is not same as currently pending");
    return 0;
  }
  SetOnline(true);
  // Only the positive confirmation is passed over here; one with the negative flag is a different
  // value and completes the request with an error. The send time is not renewed, so the
  // termination must still arrive within the confirmation time-out counted from sending.
  if (header.cause == kCotActivationConfirmation &&
      header.type_id == kSingleCommand && !select) {
    // A single-command execute ends with its activation termination.
    logger()->Write(kLogSeverityNormal, "Request confirmed");
    return 0;
  }
  const scada::Status status = ToStatus(header.cause);
  logger()->WriteF(kLogSeverityNormal, "Request completed - %s",
                   scada::ToString(status).c_str());
  // The request is removed before the callback runs, because the callback may write to the same
  // address again, which Write would otherwise refuse, or may end this state. No member is used
  // after the call.
  scada::StatusCallback callback = std::move(i->callback);
  requests_.erase(i);
  if (callback) callback(scada::Status(status));
  return 0;
}

int IecDeviceState::OnInterrogation(AsduHeader& header, int group) {
  const int received_address = header.common_address;
  header.common_address = device_.settings().address;
  logger()->WriteF(kLogSeverityNormal,
                   "interrogation [cot=%s device_address=%d group=%d]",
                   GetCotName(header.cause), received_address, group);
  if (header.cause == kCotActivation) return OnUpstreamInterrogation(group);
  // The group comes from the wire and is used as an array index below, so values outside 0 to 16
  // are dropped.
  if (group < 0 || group >= kGroupCount) return 0;
  if (header.cause == kCotActivationConfirmation) {
    SetOnline(true);
    // Moves the stamp set by StartInterrogation forward, so the next period counts from the
    // confirmation rather than from the request.
    last_interrogation_times_[group] = Now();
  } else if (header.cause == kCotActivationTermination &&
             group == pending_group_) {
    SetOnline(true);
    // Cleared before any callback runs, since a callback may start the next interrogation and
    // Interrogate throws while a group is pending.
    pending_group_ = -1;
    if (group == 0) CompleteRequests(kInterrogation, scada::StatusCode::Good);
  }
  return 0;
}

int IecDeviceState::OnClockSync(AsduHeader& header, const TimeTag& time) {
  const int received_address = header.common_address;
  header.common_address = device_.settings().address;
  logger()->WriteF(kLogSeverityNormal,
                   "Clock synchronization  [cot=%s device_address=%d time=%s]",
                   GetCotName(header.cause), received_address,
                   FormatTimeTag(time, device_.settings().utc_time).c_str());
  if (header.cause == kCotActivation) {
    // The master's time is acknowledged, not applied.
    SetOnline(true);
    return kCotActivationConfirmation;
  }
  if (header.cause == kCotActivationConfirmation && clock_sync_pending_) {
    SetOnline(true);
    // Cleared first so that a callback may call SynchronizeClock again without getting a busy
    // status. A synchronisation started by the tick has no request of its own, and the call below
    // then finds nothing to complete for it.
    clock_sync_pending_ = false;
    CompleteRequests(kClockSync, scada::StatusCode::Good);
  }
  return 0;
}

// Ends the waiting requests of one type in the order they were made. All of them are taken out
// before the first callback runs, so a request that a callback adds stays pending and the list is
// not changed while it is being walked.
void IecDeviceState::CompleteRequests(int type_id, scada::Status status) {
  std::vector<scada::StatusCallback> callbacks;
  for (auto i = requests_.begin(); i != requests_.end();) {
    if (i->type_id != type_id) {
      ++i;
      continue;
    }
    callbacks.push_back(std::move(i->callback));
    i = requests_.erase(i);
  }
  // A callback may end this state (it may stop the device): the members
  // are left alone from here on.
  for (auto& callback : callbacks) {
    if (callback) callback(scada::Status(status));
  }
}

void IecDeviceState::Interrogate(int group, scada::StatusCallback callback) {
  if (!LinkReady()) {
    callback(scada::StatusCode::Bad_Disconnected);
    return;
  }
  if (pending_group_ != -1) 
    throw scada::Status(scada::StatusCode::Bad_ObjectIsBusy);
  StartInterrogation(group);
  // The group is not stored with the request, and the address stays 0 because the request concerns
  // no single object.
  requests_.push_back({kInterrogation, Now(), 0, false, std::move(callback)});
}

void IecDeviceState::SynchronizeClock(scada::StatusCallback callback) {
  if (!LinkReady()) {
    callback(scada::StatusCode::Bad_Disconnected);
    return;
  }
  // Unlike Interrogate, a busy state is reported through the callback here, not by throwing.
  if (clock_sync_pending_) {
    callback(scada::StatusCode::Bad_ObjectIsBusy);
    return;
  }
  SendClockSync();
  requests_.push_back({kClockSync, Now(), 0, false, std::move(callback)});
}

void IecDeviceState::Write(int type, const InfoObject& object, bool select,
                           scada::StatusCallback callback) {
  // Checked before the link, so a pending address throws even while the link is down. The callback
  // is not called in that case.
  for (const MasterRequest& request : requests_) {
    if (request.address == object.address)
      throw BusyError();
  }
  if (!LinkReady()) {
    callback(scada::StatusCode::Bad_Disconnected);
    return;
  }
  logger()->WriteF(kLogSeverityNormal,
                   "Master write request [addr=%lu data=%s phase=%s]",
                   static_cast<unsigned long>(object.address),
                   FormatValue(object).c_str(), PhaseName(select));
  const AsduHandle handle =
      connection_.engine().SendCommand(type, device_.settings().address,
                                       object, kCotActivation, select);
  // Stored only after the engine has accepted the command. If SendCommand throws, no request is
  // left behind and the callback is not called later for a command that was never queued.
  requests_.push_back(
      {type, Now(), object.address, select, std::move(callback), handle});
}

void IecDeviceState::StartInterrogation(int group) {
  const base::TimeTicks now = Now();
  pending_group_ = group;
  interrogation_start_time_ = now;
  // A station interrogation stamps the groups as well, which puts their own polls off by a full
  // period. A group with a 60 s period that was last polled 50 s ago is then due in 60 s, not in
  // 10.
  if (group == 0)
    last_interrogation_times_.fill(now);
  else
    last_interrogation_times_[group] = now;
  logger()->WriteF(kLogSeverityNormal, "Master start interrogation [group=%d]",
                   group);
  connection_.engine().SendInterrogation(device_.settings().address, group,
                                         kCotActivation);
}

void IecDeviceState::SendClockSync() {
  clock_sync_pending_ = true;
  // This tick value serves the time-out in OnTimer, whereas the time sent to the station is wall
  // clock time in UTC or local form as the device is set.
  clock_sync_send_time_ = Now();
  const bool utc = device_.settings().utc_time;
  const TimeTag time = ToTimeTag(base::Time::Now(), utc);
  logger()->WriteF(kLogSeverityNormal, "Synchronizing clock to %s",
                   FormatTimeTag(time, utc).c_str());
  connection_.engine().SendClockSync(device_.settings().address, time,
                                     kCotActivation);
}

int IecDeviceState::GetNextInterrogationGroup(base::TimeTicks now) const {
  const IecDeviceSettings& settings = device_.settings();
  // The stamp is null only until the first station interrogation, so this rule works once per
  // state. The station interrogation is tested before the groups and wins when both are due.
  if (last_interrogation_times_[0].is_null() && settings.interrogate_on_start)
    return 0;
  if (settings.interrogation_period != 0 &&
      (now - last_interrogation_times_[0]).InMilliseconds() >=
          settings.interrogation_period) {
    return 0;
  }
  int best = -1;
  for (int group = 1; group < kGroupCount; ++group) {
    // The periods start at group 1, so group 1 reads entry 0 and group 16 reads entry 15. A period
    // of 0 turns polling of that group off.
    const int64_t period = settings.group_poll_periods[group - 1];
    if (period == 0) continue;
    if ((now - last_interrogation_times_[group]).InMilliseconds() < period)
      continue;
    // Among the due groups the one polled longest ago wins, so a group with a short period cannot
    // hold up the others. If groups 2 and 5 are due and were last polled at 40 s and 30 s, 5 is
    // chosen. On equal stamps the lower number wins.
    if (best == -1 ||
        last_interrogation_times_[group] < last_interrogation_times_[best])
      best = group;
  }
  return best;
}

void IecDeviceState::OnTimer() {
  if (connection_.failed()) return;
  // Taken before anything can run a callback. It is the only way to tell afterwards whether this
  // object still exists.
  auto weak = weak_factory_.GetWeakPtr();
  try {
    const IecLinkSettings& link_settings = connection_.settings();
    const IecDeviceSettings& settings = device_.settings();
    const base::TimeTicks now = Now();

    // Request time-outs. Each callback may end this state.
    for (auto i = requests_.begin(); i != requests_.end();) {
      // A request added by a callback during this loop is stamped no earlier than now, so it is
      // not timed out in the same pass. Adding to a std::list also leaves the iterator valid.
      if ((now - i->send_time).InMilliseconds() <
          link_settings.confirmation_timeout) {
        ++i;
        continue;
      }
      logger()->WriteF(kLogSeverityError, "Master request timeout [addr = %d]",
                       static_cast<int>(i->address));
      // Never sent: the station must not execute it after the client was
      // told it failed.
      if (i->handle != 0) connection_.engine().Withdraw(i->handle);
      scada::StatusCallback callback = std::move(i->callback);
      i = requests_.erase(i);
      if (callback) callback(scada::StatusCode::Bad_Timeout);
      // If the state has ended, the list and the iterator are gone with it, so this test must come
      // before any other use of a member.
      if (!weak.get() || connection_.failed()) return;
    }

    if (clock_sync_pending_) {
      if ((now - clock_sync_send_time_).InMilliseconds() >=
          link_settings.confirmation_timeout) {
        // A command that times out fails alone, but an unanswered clock synchronisation or
        // interrogation is thrown to the handler below and fails the whole connection.
        throw std::runtime_error("master clock synchronization timeout");
      }
    } else {
      const bool due =
          last_clock_sync_time_.is_null()
              ? settings.synchronize_clock_on_start
              : settings.clock_synchronization_period != 0 &&
                    (now - last_clock_sync_time_).InMilliseconds() >=
                        settings.clock_synchronization_period;
      if (due && LinkReady() && connection_.engine().CanSend()) {
        // Stamped only when the synchronisation is really sent. One that falls due while the link
        // is down stays due and goes out on the first tick that can send.
        last_clock_sync_time_ = now;
        SendClockSync();
      }
    }

    // Only one interrogation runs at a time, and none starts while a clock synchronisation is
    // pending. When both are due, the clock goes first and the interrogation follows on a tick
    // after the confirmation.
    if (pending_group_ != -1) {
      if ((now - interrogation_start_time_).InMilliseconds() >=
          link_settings.termination_timeout) {
        throw std::runtime_error("master interrogation timeout");
      }
    } else if (link_settings.collect_data && !clock_sync_pending_ &&
               LinkReady() && connection_.engine().CanSend()) {
      const int group = GetNextInterrogationGroup(now);
      if (group != -1) StartInterrogation(group);
    }

    // The order sets the priority: interrogation data uses the engine's room first, then single
    // points, then the other changes. What does not fit waits for a later tick.
    TransmitUpstreamInterrogation();
    TransmitChanges(single_changes_, kSinglePointWithTime, single_overflowed_);
    TransmitChanges(other_changes_, kFloatWithTime, other_overflowed_);
  } catch (const std::exception& e) {
    // The exception may have come out of a callback that ended this state, in which case neither
    // the logger nor the connection may be reached through it.
    if (!weak.get()) return;
    logger()->WriteF(kLogSeverityError, "Device error - %s", e.what());
    connection_.Fail();
  }
}

// Controlled side.

int IecDeviceState::OnUpstreamInterrogation(int group) {
  // One upstream interrogation at a time, from its activation until its termination has been sent.
  if (upstream_group_ != -1)
    throw std::runtime_error("slave interrogation is in process");
  SetOnline(true);
  upstream_group_ = group;
  upstream_interrogation_ = false;
  // Without a transmission map there is no data to send, so the flag stays false and the next tick
  // with room sends just the termination. The data itself is left to the tick, after this
  // confirmation has been returned.
  if (device_.GetTransmissionMap()) {
    upstream_interrogation_ = true;
    upstream_position_ = 0;
  }
  return kCotActivationConfirmation;
}

void IecDeviceState::TransmitUpstreamInterrogation() {
  Iec& engine = connection_.engine();
  // Fills the engine until it has no room and continues on the next tick from upstream_position_.
  // Once the data is finished, or StopUpstreamInterrogation has cleared the flag, the termination
  // is sent, which needs room as well.
  while (upstream_group_ != -1 && engine.CanSend()) {
    if (upstream_interrogation_ &&
        device_.TransmitInterrogationData(engine, upstream_position_)) {
      continue;
    }
    logger()->WriteF(kLogSeverityNormal,
                     "Slave interrogation completed [group=%d]",
                     upstream_group_);
    const int group = upstream_group_;
    upstream_interrogation_ = false;
    upstream_group_ = -1;
    engine.SendInterrogation(device_.settings().address, group,
                             kCotActivationTermination);
    return;
  }
}

// With 10000 objects queued, one is taken from the front before the new one is added, so the size
// stays at the limit and the newest changes survive. The warning appears once per overflow, until
// TransmitChanges has emptied the queue.
void IecDeviceState::QueueChange(const InfoObject& object) {
  const bool single = object.kind == ValueKind::SinglePoint;
  std::deque<InfoObject>& queue = single ? single_changes_ : other_changes_;
  bool& overflowed = single ? single_overflowed_ : other_overflowed_;
  if (queue.size() >= kMaxQueuedChanges) {
    // A master that is connected but does not take data would otherwise
    // let the queue grow at the sources' rate.
    if (!overflowed) {
      logger()->WriteF(kLogSeverityWarning,
                       "Change queue overflow, oldest changes dropped (%zu)",
                       kMaxQueuedChanges);
      overflowed = true;
    }
    queue.pop_front();
  }
  queue.push_back(object);
}

void IecDeviceState::TransmitChanges(std::deque<InfoObject>& queue, int type,
                                     bool& overflowed) {
  if (queue.empty()) return;
  Iec& engine = connection_.engine();
  // At least 1, because a limit of 0 would give empty batches and the outer loop would not end
  // while the engine accepts data. With 120 changes and room for 50 objects, the batches hold 50,
  // 50 and 20.
  const size_t limit = std::min<size_t>(
      queue.size(), std::max(1u, engine.GetMaxObjectCount(type)));
  std::vector<InfoObject> batch;
  while (!queue.empty() && engine.CanSend()) {
    batch.clear();
    while (!queue.empty() && batch.size() < limit) {
      const InfoObject& object = queue.front();
      logger()->WriteF(kLogSeverityNormal, "Transmit change: addr %u = %s",
                       static_cast<unsigned>(object.address),
                       FormatValue(object).c_str());
      batch.push_back(object);
      queue.pop_front();
    }
    engine.SendData(type, device_.settings().address,
                    static_cast<unsigned>(batch.size()), batch.data());
    // Sending may fail the connection, and the rest of the queue is then left as it is.
    if (connection_.failed()) return;
  }
  // Allows the warning in QueueChange again. A queue that is only partly drained still counts as
  // the same overflow.
  if (queue.empty()) overflowed = false;
}

int IecDeviceState::OnUpstreamCommand(AsduHeader& header,
                                      const InfoObject& object, bool select) {
  // One write per address at a time, whatever its type or phase. This is also what lets a
  // deactivation find its write by address alone.
  for (auto& [id, write] : upstream_writes_) {
    if (write.object.address == object.address) {
      logger()->Write(kLogSeverityError, "Address is currently processing");
      return kCotNegative | kCotActivationTermination;
    }
  }
  TransmissionMap* map = device_.GetTransmissionMap();
  if (!map) {
    logger()->Write(kLogSeverityError, "No transmission map for this device");
    return kCotNegative | kCotUnknownAddress;
  }
  const size_t index = map->FindItem(static_cast<int32_t>(object.address));
  if (index == TransmissionMap::kNoItem) {
    logger()->WriteF(kLogSeverityError,
                     "Transmission map doesn't contain address %u",
                     static_cast<unsigned>(object.address));
    return kCotNegative | kCotUnknownAddress;
  }
  SetOnline(true);
  const double value = ToFloat(object);
  logger()->WriteF(kLogSeverityNormal,
                   "Write transmission item %u = %s [phase=%s]",
                   static_cast<unsigned>(object.address),
                   FormatValue(object).c_str(), PhaseName(select));
  const uint64_t id = next_upstream_write_id_++;
  // Recorded before the write starts, so that the completion finds its entry even if it is called
  // from inside Write.
  upstream_writes_[id] = {header.type_id, object, select};
  map->Write(index, value, scada::NodeId(),
             scada::WriteFlags().set_select(select),
             [weak = weak_factory_.GetWeakPtr(), id](scada::Status&& status) {
               if (auto* state = weak.get())
                 state->OnUpstreamWriteCompleted(id, status);
             });
  // No automatic answer: OnUpstreamWriteCompleted sends it once the result is known.
  return 0;
}

int IecDeviceState::OnUpstreamDeactivation(const InfoObject& object) {
  for (auto i = upstream_writes_.begin(); i != upstream_writes_.end(); ++i) {
    if (i->second.object.address != object.address) continue;
    SetOnline(true);
    logger()->Write(kLogSeverityNormal,
                    "Cancel write transmission item request");
    // Only the record is dropped; the source write itself is not stopped. Its completion then
    // finds no entry and sends the master nothing more.
    upstream_writes_.erase(i);
    return kCotDeactivationConfirmation;
  }
  logger()->Write(kLogSeverityError,
                  "Write transmission item request is not found");
  return kCotDeactivationConfirmation;
}

void IecDeviceState::OnUpstreamWriteCompleted(uint64_t id,
                                              const scada::Status& status) {
  auto i = upstream_writes_.find(id);
  // Cancelled by the master, which has had its deactivation confirmation.
  if (i == upstream_writes_.end()) return;
  // Copied because the entry is erased before the answer is built from it.
  const UpstreamWrite write = i->second;
  upstream_writes_.erase(i);
  logger()->WriteF(
      kLogSeverityNormal,
      "Write transmission item completed [addr=%d value=%s phase=%s] - %s",
      static_cast<int>(write.object.address),
      FormatValue(write.object).c_str(), PhaseName(write.select),
      scada::ToString(status).c_str());
  SetOnline(true);
  if (connection_.failed()) return;
  // This runs from the write's completion, outside the handler in OnTimer, so an exception from
  // the engine has to be caught here and turned into a connection failure.
  try {
    connection_.engine().SendCommand(
        write.type_id, device_.settings().address, write.object,
        ToCot(status, write.select ? kCotActivationConfirmation
                                   : kCotActivationTermination),
        write.select);
  } catch (const std::exception& e) {
    logger()->WriteF(kLogSeverityError, "Device error - %s", e.what());
    connection_.Fail();
  }
}

}  // namespace iec60870
