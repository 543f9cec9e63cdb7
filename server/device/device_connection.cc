/*
 * Carries the traffic of one link connection and turns its failures into a single posted close. A
 * received message is counted, logged when someone listens, then handed to the protocol; Send logs
 * first, writes, and counts only after a full write. Exceptions thrown by the protocol and closes
 * reported by the transport end in Fail, whose flag then stops further traffic. Device states
 * register with both their connection and their device, and pass changes of their online flag on
 * to the device.
 */
#include "server/device/device_connection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <utility>

#include "base/strings/stringprintf.h"
#include "core/address_space/variable.h"
#include "server/device/device.h"
#include "server/device/link.h"

namespace {

// Used only on the io thread.
uint32_t g_next_connection_number = 1;

}  // namespace

std::string HexDump(const void* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string text(size * 2, '0');
  // The high half of a byte goes first: 0x3F gives 3 and 15, so "3F". Zero bytes give an empty
  // string.
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

void IncrementCounter(scada::Variable& variable, double amount) {
  scada::DataValue value = variable.GetValue();
  double current = 0;
  if (!value.value.Get(current)) current = 0;
  value.value = scada::Variant(current + amount);
  value.source_time = value.server_time = base::Time::Now();
  variable.SetValue(value);
}

void SetCounter(scada::Variable& variable, double value) {
  const base::Time now = base::Time::Now();
  variable.SetValue(scada::DataValue(scada::Variant(value), 0, now, now));
}

// DeviceConnection

DeviceConnection::DeviceConnection()
    : number_(g_next_connection_number++),
      logger_(std::make_shared<NestedLogger>()) {}

DeviceConnection::~DeviceConnection() {
  // Each state unregisters itself from this map on the way out.
  std::map<Device*, DeviceState*> states;
  // The states are deleted from a local copy: RemoveDeviceState then finds the member map empty
  // and erases nothing, so the loop's iterator stays valid.
  states.swap(device_states_);
  for (auto& [device, state] : states) delete state;
  transport_.reset();
}

void DeviceConnection::Init(Link& link,
                            std::unique_ptr<net::Transport> transport) {
  // The link and the logger's parent must be set before Open: without a link, Fail would set the
  // flag but post nothing.
  link_ = &link;
  transport_ = std::move(transport);
  logger_->parent = link.logger();
  logger_->SetName(base::StringPrintf("[%u]", number_));
  // A failure reports itself through OnTransportClosed, possibly posted.
  transport_->Open(*this);
}

void DeviceConnection::Send(const void* data, size_t size) {
  if (failed_) return;
  if (link_ && link_->HasLogSubscribers()) {
    logger_->WriteF(kLogSeverityNormal, "$TX: %s (%u bytes)",
                    HexDump(data, size).c_str(), static_cast<unsigned>(size));
  }
  const int result =
      transport_ ? transport_->Write(static_cast<const char*>(data), size)
                 : net::ERR_SOCKET_NOT_CONNECTED;
  // A short write is a failure too: 5 bytes taken of 8 throws. Send does not mark the connection
  // failed itself; inside ProcessMessage the exception is caught below, while other callers have
  // to handle it.
  if (result < 0 || static_cast<size_t>(result) != size)
    throw std::runtime_error("Transport write failed");
  if (link_) {
    IncrementCounter(link_->bytes_out(), static_cast<double>(size));
    IncrementCounter(link_->messages_out(), 1);
  }
}

void DeviceConnection::Fail() {
  if (failed_) return;
  failed_ = true;
  if (!link_) return;
  // The connection may be destroyed before the posted handler runs; the weak pointer is then null
  // and the link is not called.
  boost::asio::post(link_->io_context_,
                    [weak = weak_factory_.GetWeakPtr()] {
                      if (auto* connection = weak.get())
                        connection->link_->OnConnectionClosed(*connection);
                    });
}

void DeviceConnection::FailWith(const std::exception& e) {
  if (failed_) return;
  logger_->Write(kLogSeverityError, e.what());
  Fail();
}

void DeviceConnection::AddDeviceState(DeviceState& state) {
  device_states_[&state.device()] = &state;
}

void DeviceConnection::RemoveDeviceState(DeviceState& state) {
  auto i = device_states_.find(&state.device());
  // A newer state of the same device may have taken the entry; the older one must not erase it
  // when it goes.
  if (i != device_states_.end() && i->second == &state)
    device_states_.erase(i);
}

void DeviceConnection::OnTransportClosed(net::Error error) {
  if (failed_) return;
  // The transports report the peer's orderly close (end of stream) as
  // ERR_FILE_NOT_FOUND; it is a close by the peer, not a failure, and is
  // logged as one. The code itself stays what the transports give.
  if (error != net::OK && error != net::ERR_FILE_NOT_FOUND) {
    logger_->WriteF(kLogSeverityWarning,
                    "Disconnected because of error %d - %s", error,
                    net::ErrorToString(error).c_str());
  } else {
    logger_->Write(kLogSeverityWarning, "Disconnected by remote request");
  }
  Fail();
}

void DeviceConnection::OnTransportMessageReceived(const char* data,
                                                  size_t size) {
  if (failed_) return;
  if (link_) {
    // Counted before processing, so a message that the protocol rejects still counts.
    IncrementCounter(link_->bytes_in(), static_cast<double>(size));
    IncrementCounter(link_->messages_in(), 1);
  }
  if (link_ && link_->HasLogSubscribers()) {
    logger_->WriteF(kLogSeverityNormal, "#RX: %s (%u bytes)",
                    HexDump(data, size).c_str(), static_cast<unsigned>(size));
  }
  try {
    ProcessMessage(data, size);
  } catch (const std::exception& e) {
    FailWith(e);
  }
}

// DeviceState

DeviceState::DeviceState(DeviceConnection& connection, Device& device,
                         bool online)
    : online_(online),
      connection_(connection),
      device_(device),
      logger_(std::make_shared<NestedLogger>(
          device.logger(), base::StringPrintf("[%u]", connection.number()))) {
  device_.AddDeviceState(*this);
  connection_.AddDeviceState(*this);
}

DeviceState::~DeviceState() {
  device_.RemoveDeviceState(*this);
  connection_.RemoveDeviceState(*this);
}

void DeviceState::SetOnline(bool online) {
  if (online_ == online) return;
  // Stored before the device is told, because the device works out its own state from those of its
  // registered states.
  online_ = online;
  UpdateDeviceOnline();
}

void DeviceState::UpdateDeviceOnline() { device_.UpdateOnline(); }
