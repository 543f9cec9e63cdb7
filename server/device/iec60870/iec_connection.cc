/*
 * Ties one protocol engine to a transport and to the states of the devices behind it. Incoming
 * bytes pass ProcessMessage, which checks the CRC if one is used and calls the engine; the engine
 * calls back into OnData, OnCommand and their like, which find the device state by common address.
 * Outgoing frames come back through SendMessage, where the CRC is added. A repeating timer drives
 * the engine's time-outs, and an exception from a message, a tick or a send ends in FailWithText.
 */
#include "server/device/iec60870/iec_connection.h"

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "base/strings/stringprintf.h"
#include "common/timer.h"
#include "server/device/crc16.h"
#include "server/device/iec60870/device_state.h"
#include "server/device/iec60870/iec_device.h"

namespace iec60870 {

namespace {

constexpr int64_t kConnectionTickNanoseconds = 10'000'000;
constexpr int kBroadcastAddress = 0xFFFF;
constexpr int kNegativeUnknownDevice = kCotNegative | kCotUnknownCommonAddress;

}  // namespace

IecConnection::IecConnection(boost::asio::io_context& io_context,
                             IecLink& link,
                             std::unique_ptr<net::Transport> transport)
    : io_context_(io_context), link_(link), engine_(link.CreateEngine(*this)) {
  // The transport may deliver a message while it opens: the engine exists
  // by then.
  Init(link, std::move(transport));
  // In anonymous mode no states are made up front; they come into being when a message names an
  // address that the link can resolve.
  if (!settings().anonymous_mode) {
    for (auto& [address, device] : link.devices())
      GetOrCreateDeviceState(address);
  }
  timer_ = std::make_unique<Timer>(io_context);
  timer_->StartRepeating(kConnectionTickNanoseconds, [this] { OnTimer(); });
}

IecConnection::~IecConnection() {
  // Stopped first, so no tick reaches a connection half taken down. The loop below relies on each
  // deleted state leaving device_states().
  timer_.reset();
  // The states use the engine; they go before it.
  while (!device_states().empty())
    delete device_states().begin()->second;
  // Goes while pool_ still exists, because an engine can give buffers back as it is destroyed.
  engine_.reset();
}

const IecLinkSettings& IecConnection::settings() const {
  return link_.settings();
}

// Address 0 stands for the only state when there is exactly one; otherwise the address must match
// a device's settings. Null if none does.
IecDeviceState* IecConnection::FindDeviceState(int address) const {
  const auto& states = device_states();
  if (address == 0 && states.size() == 1)
    return static_cast<IecDeviceState*>(states.begin()->second);
  for (auto& [device, state] : states) {
    auto* iec_state = static_cast<IecDeviceState*>(state);
    if (iec_state->iec_device().settings().address == address)
      return iec_state;
  }
  return nullptr;
}

IecDeviceState* IecConnection::GetOrCreateDeviceState(int address) {
  if (IecDeviceState* state = FindDeviceState(address)) return state;
  IecDevice* device = link_.FindDevice(address);
  if (!device) return nullptr;
  // Registers itself with this connection and with the device, which own
  // it from here on.
  return new IecDeviceState(io_context_, *this, *device);
}

void IecConnection::OnDeviceAdded(IecDevice& device) {
  if (!settings().anonymous_mode)
    GetOrCreateDeviceState(device.settings().address);
}

void IecConnection::OnDeviceStateDestroyed(IecDeviceState& state) {
  // OnData would otherwise go on using a pointer to the destroyed state.
  if (routed_state_ == &state) routed_state_ = nullptr;
}

void IecConnection::ProcessMessage(const char* data, size_t size) {
  if (failed()) return;
  // Marks the span of one message. As a local object it also clears the flag and the cached route
  // on early returns and exceptions.
  struct Receiving {
    explicit Receiving(IecConnection& connection) : connection(connection) {
      connection.receiving_ = true;
      connection.receive_time_ = base::Time::Now();
      connection.routed_state_ = nullptr;
    }
    ~Receiving() {
      connection.receiving_ = false;
      connection.routed_state_ = nullptr;
    }
    IecConnection& connection;
  } receiving(*this);
  try {
    // The CRC covers all but the last two octets and arrives low octet first. A mismatch drops the
    // message and leaves the connection open.
    if (settings().crc_protection) {
      if (size < 2) {
        logger()->Write(kLogSeverityWarning, "Message is too short");
        return;
      }
      const auto* octets = reinterpret_cast<const uint8_t*>(data);
      const uint16_t actual = static_cast<uint16_t>(
          octets[size - 2] | (octets[size - 1] << 8));
      const uint16_t computed = modbus::Crc16(data, size - 2);
      if (actual != computed) {
        logger()->WriteF(kLogSeverityWarning,
                         "Bad CRC: actual=%04Xh, computed=%04Xh", actual,
                         computed);
        return;
      }
      // The engine must not see the CRC: Iec104 compares its length octet with size - 2.
      size -= 2;
    }
    engine_->OnMessageReceived(reinterpret_cast<const uint8_t*>(data), size);
  } catch (const std::exception& e) {
    FailWithText("Error on message processing", e);
  }
}

void IecConnection::OnTimer() {
  if (failed()) return;
  try {
    engine_->OnTimer();
  } catch (const std::exception& e) {
    FailWithText("Error on execution", e);
  }
}

void IecConnection::FailWithText(const char* context,
                                 const std::exception& e) {
  // A failed send inside an engine call may be followed by an exception from that call; the first
  // failure is the one logged.
  if (failed()) return;
  logger()->WriteF(kLogSeverityError, "%s - %s", context, e.what());
  Fail();
}

IecDeviceState* IecConnection::RouteOrWarn(int address) {
  IecDeviceState* state = GetOrCreateDeviceState(address);
  if (!state) {
    logger()->WriteF(kLogSeverityWarning, "Unknown device address %d",
                     address);
  }
  return state;
}

// A message can carry many objects for one common address, so the route found for the first is
// kept for the rest. Outside ProcessMessage nothing is cached, as no Receiving would clear it.
void IecConnection::OnData(AsduHeader& header, const InfoObject& object) {
  IecDeviceState* state = routed_state_;
  if (!state || header.common_address != routed_address_) {
    state = RouteOrWarn(header.common_address);
    if (!state) return;
    if (receiving_) {
      routed_address_ = header.common_address;
      routed_state_ = state;
    }
  }
  state->OnData(header, object);
}

int IecConnection::OnCommand(AsduHeader& header, const InfoObject& object,
                             bool select) {
  IecDeviceState* state = RouteOrWarn(header.common_address);
  return state ? state->OnCommand(header, object, select)
               : kNegativeUnknownDevice;
}

int IecConnection::OnInterrogation(AsduHeader& header, int group) {
  IecDeviceState* state = RouteOrWarn(header.common_address);
  return state ? state->OnInterrogation(header, group)
               : kNegativeUnknownDevice;
}

int IecConnection::OnClockSync(AsduHeader& header, const TimeTag& time) {
  IecDeviceState* state = RouteOrWarn(header.common_address);
  return state ? state->OnClockSync(header, time) : kNegativeUnknownDevice;
}

void IecConnection::OnChannelOpened() {
  logger()->Write(kLogSeverityNormal, "Channel opened");
  if (!settings().anonymous_mode) {
    if (settings().mode == 0) {
      for (auto& [address, device] : link_.devices())
        GetOrCreateDeviceState(address);
    }
  } else {
    // Addressed to all stations, since no states were made up front to ask one by one; the answers
    // are then routed by their common addresses.
    engine_->SendInterrogation(kBroadcastAddress, 0, kCotActivation);
  }
}

void IecConnection::OnLinkActivity(int link_address) {
  // Several devices may share a link address, so the search goes on after a match.
  for (auto& [address, device] : link_.devices()) {
    if (device->settings().link_address != link_address) continue;
    if (IecDeviceState* state = GetOrCreateDeviceState(address))
      state->SetOnline(true);
  }
}

void IecConnection::SendMessage(const uint8_t* data, size_t size) {
  if (failed()) return;
  try {
    if (settings().crc_protection) {
      send_buffer_.assign(data, data + size);
      // Low octet first, as ProcessMessage reads it: 0x1234 goes out as 34 12.
      const uint16_t crc = modbus::Crc16(data, size);
      send_buffer_.push_back(static_cast<uint8_t>(crc & 0xFF));
      send_buffer_.push_back(static_cast<uint8_t>(crc >> 8));
      Send(send_buffer_.data(), send_buffer_.size());
    } else {
      Send(data, size);
    }
  } catch (const std::exception& e) {
    // The engine carries on with its call; the connection is closed later
    // on a fresh stack and sends nothing more.
    FailWithText("Error on message sending", e);
  }
}

// The caller owns the buffer until it comes back through ReleaseBuffer.
AsduBuffer* IecConnection::AllocateBuffer() {
  if (pool_.empty()) return new AsduBuffer;
  AsduBuffer* buffer = pool_.back().release();
  pool_.pop_back();
  return buffer;
}

// Clearing next cuts a list, so callers read the link before the release, as
// Iec104::ReleaseReorderList does. Sequence numbers and send times keep their old values until the
// next user sets them.
void IecConnection::ReleaseBuffer(AsduBuffer* buffer) {
  buffer->size = 0;
  buffer->position = 0;
  buffer->next = nullptr;
  pool_.emplace_back(buffer);
}

// Lines of a known device go to its own logger; the others go to the connection's, with a prefix
// such as [dev:7].
void IecConnection::LogV(int device_address, const char* format,
                         va_list args) {
  if (IecDeviceState* state = FindDeviceState(device_address)) {
    // Formatting is most of a line's cost, and nobody may read it.
    if (state->iec_device().HasLogSubscribers())
      state->logger()->WriteV(kLogSeverityNormal, format, args);
    return;
  }
  if (!link_.HasLogSubscribers()) return;
  std::string text = base::StringPrintf("[dev:%u] ",
                                        static_cast<unsigned>(device_address));
  base::StringAppendV(&text, format, args);
  logger()->Write(kLogSeverityNormal, text.c_str());
}

}  // namespace iec60870
