#include "server/device/iec60870/device_state.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <utility>

#include "base/logging.h"
#include "common/timer.h"
#include "server/device/iec60870/iec104.h"
#include "server/device/iec60870/iec_connection.h"
#include "server/device/iec60870/iec_device.h"

namespace iec60870 {

namespace {

constexpr int64_t kTickNanoseconds = 10'000'000;
constexpr int kGroupCount = 17;

const char* PhaseName(bool select) { return select ? "SELECT" : "EXECUTE"; }

}  // namespace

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
  if ((header.cause & 0x3F) == kCotSpontaneous)
    qualifier |= scada::qualifier::SPORADIC;
  else
    qualifier &= ~scada::qualifier::SPORADIC;
  const base::Time source_time =
      object.time.kind == 0 ? now : ToTime(object.time, utc, now);
  return scada::DataValue(
      scada::Variant(static_cast<double>(ToFloat(object))), qualifier,
      source_time, now);
}

IecDeviceState::IecDeviceState(boost::asio::io_context& io_context,
                               IecConnection& connection, IecDevice& device)
    : DeviceState(connection, device, false),
      io_context_(io_context),
      connection_(connection),
      device_(device),
      timer_(std::make_unique<Timer>(io_context)) {
  LOG(INFO) << "DeviceState created device=" << device.settings().address
            << " connection=" << connection.number();
  timer_->StartRepeating(kTickNanoseconds, [this] { OnTimer(); });
}

IecDeviceState::~IecDeviceState() {
  LOG(INFO) << "DeviceState destroyed device=" << device_.settings().address
            << " connection=" << connection_.number();
  timer_.reset();
  // A waiting client hears that the station went away, on a fresh stack:
  // the state may be going inside the caller's own write path.
  for (MasterRequest& request : requests_) {
    if (!request.callback) continue;
    boost::asio::post(io_context_, [callback = std::move(request.callback)] {
      callback(scada::StatusCode::Bad_Disconnected);
    });
  }
}

base::TimeTicks IecDeviceState::Now() const {
  const base::TickClock* clock = device_.tick_clock_;
  return (clock ? clock : base::DefaultTickClock())->NowTicks();
}

bool IecDeviceState::LinkReady() const {
  const Iec& engine = connection_.engine();
  if (!engine.link_up()) return false;
  if (auto* iec104 = dynamic_cast<const Iec104*>(&engine))
    return iec104->started();
  return true;
}

void IecDeviceState::OnData(AsduHeader& header, const InfoObject& object) {
  const int received_address = header.common_address;
  header.common_address = device_.settings().address;
  const bool utc = device_.settings().utc_time;
  logger()->WriteF(kLogSeverityNormal,
                   "%s - dev: %d; addr: %lu; time: %s; val: %s; qual: %02Xh",
                   GetTypeName(header.type_id), received_address,
                   static_cast<unsigned long>(object.address),
                   FormatTimeTag(object.time, utc).c_str(),
                   FormatValue(object).c_str(), object.quality);
  SetOnline(true);
  const scada::DataValue value =
      ToDataValue(header, object, utc, base::Time::Now());
  device_.RestartDataTimeout();
  device_.UpdateData(object.address, value);
}

int IecDeviceState::OnCommand(AsduHeader& header, const InfoObject& object,
                              bool select) {
  const int received_address = header.common_address;
  header.common_address = device_.settings().address;
  const int cause = header.cause & 0x3F;
  if (cause == kCotActivation || cause == kCotDeactivation)
    return kCotUnknownType;

  logger()->WriteF(
      kLogSeverityNormal,
      "Write [cot=%s device_address=%d addr=%d value=%s phase=%s]",
      GetCotName(header.cause), received_address,
      static_cast<int>(object.address), FormatValue(object).c_str(),
      PhaseName(select));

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
  if (header.cause == kCotActivationConfirmation &&
      header.type_id == kSingleCommand && !select) {
    // A single-command execute ends with its activation termination.
    logger()->Write(kLogSeverityNormal, "Request confirmed");
    return 0;
  }
  const scada::Status status = ToStatus(header.cause);
  logger()->WriteF(kLogSeverityNormal, "Request completed - %s",
                   scada::ToString(status).c_str());
  scada::StatusCallback callback = std::move(i->callback);
  requests_.erase(i);
  if (callback) callback(scada::Status(status));
  return 0;
}

int IecDeviceState::OnInterrogation(AsduHeader& header, int group) {
  const int received_address = header.common_address;
  header.common_address = device_.settings().address;
  const int cause = header.cause & 0x3F;
  if (cause == kCotActivation || cause == kCotDeactivation)
    return kCotUnknownType;

  logger()->WriteF(kLogSeverityNormal,
                   "interrogation [cot=%s device_address=%d group=%d]",
                   GetCotName(header.cause), received_address, group);
  if (group < 0 || group >= kGroupCount) return 0;
  if (header.cause == kCotActivationConfirmation) {
    SetOnline(true);
    last_interrogation_times_[group] = Now();
  } else if (header.cause == kCotActivationTermination &&
             group == pending_group_) {
    SetOnline(true);
    pending_group_ = -1;
    if (group == 0) CompleteRequests(kInterrogation, scada::StatusCode::Good);
  }
  return 0;
}

int IecDeviceState::OnClockSync(AsduHeader& header, const TimeTag& time) {
  const int received_address = header.common_address;
  header.common_address = device_.settings().address;
  const int cause = header.cause & 0x3F;
  if (cause == kCotActivation || cause == kCotDeactivation)
    return kCotUnknownType;

  logger()->WriteF(kLogSeverityNormal,
                   "Clock synchronization  [cot=%s device_address=%d time=%s]",
                   GetCotName(header.cause), received_address,
                   FormatTimeTag(time, device_.settings().utc_time).c_str());
  if (header.cause == kCotActivationConfirmation && clock_sync_pending_) {
    SetOnline(true);
    clock_sync_pending_ = false;
    CompleteRequests(kClockSync, scada::StatusCode::Good);
  }
  return 0;
}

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
  requests_.push_back({kInterrogation, Now(), 0, false, std::move(callback)});
}

void IecDeviceState::SynchronizeClock(scada::StatusCallback callback) {
  if (!LinkReady()) {
    callback(scada::StatusCode::Bad_Disconnected);
    return;
  }
  if (clock_sync_pending_) {
    callback(scada::StatusCode::Bad_ObjectIsBusy);
    return;
  }
  SendClockSync();
  requests_.push_back({kClockSync, Now(), 0, false, std::move(callback)});
}

void IecDeviceState::Write(int type, const InfoObject& object, bool select,
                           scada::StatusCallback callback) {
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
  requests_.push_back(
      {type, Now(), object.address, select, std::move(callback), handle});
}

void IecDeviceState::StartInterrogation(int group) {
  const base::TimeTicks now = Now();
  pending_group_ = group;
  interrogation_start_time_ = now;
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
  if (last_interrogation_times_[0].is_null() && settings.interrogate_on_start)
    return 0;
  if (settings.interrogation_period != 0 &&
      (now - last_interrogation_times_[0]).InMilliseconds() >=
          settings.interrogation_period) {
    return 0;
  }
  int best = -1;
  for (int group = 1; group < kGroupCount; ++group) {
    const int64_t period = settings.group_poll_periods[group - 1];
    if (period == 0) continue;
    if ((now - last_interrogation_times_[group]).InMilliseconds() < period)
      continue;
    if (best == -1 ||
        last_interrogation_times_[group] < last_interrogation_times_[best])
      best = group;
  }
  return best;
}

void IecDeviceState::OnTimer() {
  if (connection_.failed()) return;
  auto weak = weak_factory_.GetWeakPtr();
  try {
    const IecLinkSettings& link_settings = connection_.settings();
    const IecDeviceSettings& settings = device_.settings();
    const base::TimeTicks now = Now();

    // Request time-outs. Each callback may end this state.
    for (auto i = requests_.begin(); i != requests_.end();) {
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
      if (!weak.get() || connection_.failed()) return;
    }

    if (clock_sync_pending_) {
      if ((now - clock_sync_send_time_).InMilliseconds() >=
          link_settings.confirmation_timeout) {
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
        last_clock_sync_time_ = now;
        SendClockSync();
      }
    }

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
  } catch (const std::exception& e) {
    if (!weak.get()) return;
    logger()->WriteF(kLogSeverityError, "Device error - %s", e.what());
    connection_.Fail();
  }
}

}  // namespace iec60870
