#include "server/device/modbus/connection.h"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>

#include "base/time/tick_clock.h"
#include "common/timer.h"
#include "net/message_transport.h"
#include "server/device/modbus/device.h"
#include "server/device/modbus/framing.h"
#include "server/device/modbus/request_engine.h"

namespace modbus {

void ModbusConnection::Open(ModbusLink& link,
                            std::unique_ptr<net::Transport> transport) {
  protocol_ = link.protocol();
  request_delay_ = base::TimeDelta::FromMilliseconds(link.request_delay());
  if (!transport->IsMessageOriented()) {
    std::unique_ptr<net::MessageReader> reader;
    if (protocol_ == kModbusProtocolTcp)
      reader = std::make_unique<ModbusMessageReaderTcp>();
    else
      reader = CreateSerialReader();
    reader->resync = true;
    transport = std::make_unique<net::MessageTransport>(std::move(transport),
                                                        std::move(reader));
  }
  Init(link, std::move(transport));
}

std::unique_ptr<net::MessageReader> ModbusConnection::CreateSerialReader()
    const {
  return std::make_unique<ModbusMessageReaderSerial>();
}

ModbusMasterConnection::ModbusMasterConnection(
    boost::asio::io_context& io_context, const base::TickClock* tick_clock)
    : tick_clock_(tick_clock ? tick_clock : base::DefaultTickClock()),
      timer_(std::make_unique<Timer>(io_context)) {
  // A TCP link leaves the tick at its first run for its own wake-ups.
  timer_->StartRepeating(kTickPeriod, [this] { OnTimer(); });
}

ModbusMasterConnection::~ModbusMasterConnection() = default;

bool ModbusMasterConnection::paced() const {
  return protocol_ == kModbusProtocolTcp;
}

base::TimeDelta ModbusMasterConnection::poll_interval() const {
  return paced() ? std::max(request_delay_, kTickPeriod) : base::TimeDelta();
}

void ModbusMasterConnection::OnTimer() {
  wake_at_ = base::TimeTicks();
  if (failed() || !link()) return;
  const base::TimeTicks now = tick_clock_->NowTicks();

  try {
    if (!request_frame_.empty()) {
      // Every send of a request times out at the response time-out, on
      // either framing.
      if (!repeat_due_.is_null()) {
        if (now < repeat_due_) {
          WakeAt(now, repeat_due_);
          return;
        }
        repeat_due_ = base::TimeTicks();
        current_device_->engine().OnPollRepeated(now);
      } else if (now - last_send_ < response_timeout_) {
        if (paced()) WakeAt(now, last_send_ + response_timeout_);
        return;
      } else {
        logger()->Write(kLogSeverityError, "Request timeout");
        if (send_count_ >=
            static_cast<uint32_t>(current_device_->repeat_count())) {
          ModbusDevice* device = current_device_;
          const uint32_t sends = send_count_;
          ClearRequest();
          device->engine().OnTimeout();
          device->Suspend();
          // A device that never answers (a wrong unit, or a slave that
          // takes another framing) would otherwise leave no line at all.
          device->LogConnection(
              ConnectionLogFold::Event::kFailed,
              "No answer to " + std::to_string(sends) +
                  (sends == 1 ? " request" : " requests"));
        } else if (request_is_poll_ && now - last_send_ < poll_interval()) {
          // Over TCP the repeat of a poll is a send of that poll, and waits
          // until the poll is due again; a write goes again at once.
          repeat_due_ = last_send_ + poll_interval();
          WakeAt(now, repeat_due_);
          return;
        } else {
          current_device_->engine().OnPollRepeated(now);
        }
      }
    }
  } catch (const std::exception& e) {
    logger()->WriteF(kLogSeverityError, "Send message error - %s", e.what());
    Fail();
    return;
  }
  SendRequest(now);
}

void ModbusMasterConnection::Wake() {
  if (!paced() || failed() || !link() || !request_frame_.empty()) return;
  const base::TimeTicks now = tick_clock_->NowTicks();
  WakeAt(now, now);
}

void ModbusMasterConnection::WakeAt(base::TimeTicks now, base::TimeTicks at) {
  // An earlier wake-up finds out again what is due; re-arming costs a system
  // call, so a later one is left to it.
  if (!wake_at_.is_null() && wake_at_ <= at) return;
  wake_at_ = at;
  timer_->StartOnce(std::max(at - now, base::TimeDelta()),
                    [this] { OnTimer(); });
}

void ModbusMasterConnection::SleepUntil(base::TimeTicks now,
                                        base::TimeTicks at) {
  // A wake-up armed earlier was for a time-out that the answer settled.
  if (wake_at_ == at) return;
  wake_at_ = at;
  if (at.is_null())
    timer_->Stop();
  else
    timer_->StartOnce(std::max(at - now, base::TimeDelta()),
                      [this] { OnTimer(); });
}

void ModbusMasterConnection::SendRequest(base::TimeTicks now) {
  base::TimeTicks next_due;
  try {
    if (request_frame_.empty() && (paced() || last_receive_.is_null() ||
                                   now - last_receive_ >= request_delay_)) {
      SelectNextRequest(now, &next_due);
    }
  } catch (const std::exception& e) {
    logger()->WriteF(kLogSeverityError, "Send message error - %s", e.what());
    Fail();
    return;
  }

  if (request_frame_.empty()) {
    // Nothing is due: the link sleeps until the earliest due poll (or the
    // end of a suspension). A queued write and a rebuild of the polls wake
    // it through `Wake`.
    if (paced()) SleepUntil(now, next_due);
    return;
  }
  last_send_ = now;
  ++send_count_;
  if (paced()) WakeAt(now, now + response_timeout_);
  try {
    Send(request_frame_.data(), request_frame_.size());
  } catch (const std::exception& e) {
    logger()->WriteF(kLogSeverityError, "Send message error - %s", e.what());
    Fail();
  }
}

ModbusDevice* ModbusMasterConnection::NextEnabledDevice(
    ModbusDevice* device) const {
  const auto& devices = static_cast<ModbusLink*>(link())->devices();
  auto start = device ? devices.upper_bound(device) : devices.begin();
  for (auto i = start; i != devices.end(); ++i) {
    if ((*i)->enabled()) return *i;
  }
  for (auto i = devices.begin(); i != start; ++i) {
    if ((*i)->enabled()) return *i;
  }
  return nullptr;
}

void ModbusMasterConnection::SelectNextRequest(base::TimeTicks now,
                                               base::TimeTicks* next_due) {
  const base::TimeDelta interval = poll_interval();
  ModbusDevice* const first = NextEnabledDevice(current_device_);
  ModbusDevice* candidate = first;
  while (candidate) {
    if (candidate->IsSuspended()) {
      const base::TimeTicks resumes = candidate->suspension_end();
      if (next_due && (next_due->is_null() || resumes < *next_due))
        *next_due = resumes;
    } else {
      std::vector<uint8_t> pdu =
          candidate->engine().PrepareNextRequest(now, interval, next_due);
      if (!pdu.empty()) {
        current_device_ = candidate;
        response_timeout_ =
            base::TimeDelta::FromMilliseconds(candidate->response_timeout());
        send_count_ = 0;
        request_is_poll_ = !candidate->engine().user_request_in_flight();
        ++transaction_id_;
        request_frame_ =
            EncodeAdu(protocol_, static_cast<uint8_t>(candidate->unit()), pdu,
                      transaction_id_);
        request_pdu_ = std::move(pdu);
        return;
      }
    }
    candidate = NextEnabledDevice(candidate);
    if (candidate == first) break;
  }
}

void ModbusMasterConnection::ClearRequest() {
  request_pdu_.clear();
  request_frame_.clear();
  send_count_ = 0;
  repeat_due_ = base::TimeTicks();
}

void ModbusMasterConnection::OnDeviceRemoved(Device& device) {
  if (&device != current_device_) return;
  current_device_ = nullptr;
  ClearRequest();
}

void ModbusMasterConnection::ProcessMessage(const char* data, size_t size) {
  try {
    uint8_t unit = 0;
    uint16_t transaction_id = 0;
    std::vector<uint8_t> pdu = DecodeAdu(
        protocol_,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), size),
        unit, &transaction_id);
    // Late answers, answers to another master and frames of other units
    // wait out the request's time-out.
    if (request_frame_.empty() || !current_device_ ||
        current_device_->unit() != unit ||
        (protocol_ == kModbusProtocolTcp &&
         transaction_id != transaction_id_)) {
      return;
    }
    last_receive_ = tick_clock_->NowTicks();
    ModbusDevice* device = current_device_;
    ClearRequest();
    auto weak = weak_factory_.GetWeakPtr();
    device->engine().HandleResponse(pdu);
    // The values' receivers may have stopped the link, and this connection
    // with it.
    if (!weak.get() || failed() || protocol_ != kModbusProtocolTcp) return;
  } catch (const std::exception& e) {
    logger()->WriteF(kLogSeverityError, "Error on receive message - %s",
                     e.what());
    Fail();
    return;
  }
  SendRequest(last_receive_);
}

}  // namespace modbus
