// `IecConnection`: one open transport of an IEC 60870-5 link joined to one
// protocol engine and to the device states of the link's stations. It
// routes decoded ASDUs by common address, sends the engine's frames (with
// an optional CRC-16 after each), pools the ASDU buffers and drives the
// engine's 10 ms tick.
//
// Io thread only. Any failure (a bad message, a send error, an engine that
// throws) goes through `DeviceConnection::Fail`, which closes the
// connection on a fresh stack; nothing here is deleted while the engine
// runs.

#ifndef SERVER_DEVICE_IEC60870_IEC_CONNECTION_H_
#define SERVER_DEVICE_IEC60870_IEC_CONNECTION_H_

#include <memory>
#include <vector>

#include "base/time/time.h"
#include "server/device/device_connection.h"
#include "server/device/iec60870/iec.h"

namespace boost::asio {
class io_context;
}

class Timer;

namespace iec60870 {

class IecDevice;
class IecDeviceState;
class IecLink;
struct IecLinkSettings;

class IecConnection : public DeviceConnection, public Iec::Delegate {
 public:
  // Makes its engine through `IecLink::CreateEngine`, with itself as the
  // engine's delegate, before it opens the transport.
  IecConnection(boost::asio::io_context& io_context, IecLink& link,
                std::unique_ptr<net::Transport> transport);
  ~IecConnection() override;

  IecLink& iec_link() const { return link_; }
  const IecLinkSettings& settings() const;
  Iec& engine() const { return *engine_; }

  IecDeviceState* FindDeviceState(int address) const;
  IecDeviceState* GetOrCreateDeviceState(int address);
  void OnDeviceAdded(IecDevice& device);
  // The state is going: nothing here may point at it any more.
  void OnDeviceStateDestroyed(IecDeviceState& state);

  // One received message; public for the fuzz target and tests.
  void ProcessMessage(const char* data, size_t size) override;
  // The engine's tick; public for tests.
  void OnTimer();

  // Logs the text (error severity) and fails the connection.
  void FailWithText(const char* context, const std::exception& e);

  // The time the message being processed arrived, which its objects share;
  // outside a message, now.
  base::Time ReceiveTime() const {
    return receiving_ ? receive_time_ : base::Time::Now();
  }

  // Iec::Delegate:
  void OnData(AsduHeader& header, const InfoObject& object) override;
  int OnCommand(AsduHeader& header, const InfoObject& object,
                bool select) override;
  int OnInterrogation(AsduHeader& header, int group) override;
  int OnClockSync(AsduHeader& header, const TimeTag& time) override;
  void OnChannelOpened() override;
  void OnLinkActivity(int link_address) override;
  void SendMessage(const uint8_t* data, size_t size) override;
  AsduBuffer* AllocateBuffer() override;
  void ReleaseBuffer(AsduBuffer* buffer) override;
  void LogV(int device_address, const char* format, va_list args) override
      __attribute__((format(printf, 3, 0)));

 private:
  IecDeviceState* RouteOrWarn(int address);

  // Set while a received message is processed.
  bool receiving_ = false;
  base::Time receive_time_;
  // The state the last object of this message went to, and the common
  // address it was routed by: the objects of one ASDU share it.
  int routed_address_ = -1;
  IecDeviceState* routed_state_ = nullptr;

  boost::asio::io_context& io_context_;
  IecLink& link_;
  std::vector<std::unique_ptr<AsduBuffer>> pool_;
  std::vector<uint8_t> send_buffer_;
  // Declared after the pool: destroyed first, it gives its buffers back.
  std::unique_ptr<Iec> engine_;
  std::unique_ptr<Timer> timer_;
};

}  // namespace iec60870

#endif  // SERVER_DEVICE_IEC60870_IEC_CONNECTION_H_
