// Plays received messages and ticks into an IEC 60870-5 connection of a
// link with three stations (common addresses 1, 2 and 258). The first octet
// picks the link: bit 0 IEC 60870-5-101, bit 1 CRC protection, bit 2 the
// controlled role. Then records as in iec_fuzz_util.h: op bit 7 advances
// the clock by (op & 0x7F) * 100 ms and ticks the connection and its
// device states; any other op is a length octet and one message. Nothing
// may escape the connection, and nothing may be used after it failed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/iec_fuzz_util.h"
#include "server/device/device_test_util.h"
#include "server/device/iec60870/device_state.h"
#include "server/device/iec60870/iec_connection.h"
#include "server/device/iec60870/iec_device.h"

namespace {

class FuzzStations : public device_testing::DeviceTestBase {
 public:
  FuzzStations() {
    int number = 50000;
    for (int variant = 0; variant < 8; ++variant) {
      const scada::NodeId link_id(number++, 7);
      auto& link = AddNode<iec60870::IecLink>(
          link_id, scada::id::Iec60870LinkType, scada::NodeId(), context_);
      SetMember(link_id, "Disabled", scada::Variant(false));
      SetMember(link_id, "Protocol", scada::Variant(int32_t{variant & 1}));
      SetMember(link_id, "CrcProtection", scada::Variant((variant & 2) != 0));
      SetMember(link_id, "CollectData", scada::Variant((variant & 4) == 0));
      SetMember(link_id, "ConfirmationTimeout", scada::Variant(int32_t{1}));
      SetMember(link_id, "TerminationTimeout", scada::Variant(int32_t{2}));
      link.Startup();
      for (int address : {1, 2, 258}) {
        const scada::NodeId device_id(number++, 7);
        auto& device = AddNode<iec60870::IecDevice>(
            device_id, scada::id::Iec60870DeviceType, link_id, context_);
        SetMember(device_id, "Disabled", scada::Variant(false));
        SetMember(device_id, "Address", scada::Variant(int32_t{address}));
        SetMember(device_id, "Group2PollPeriod", scada::Variant(int32_t{1}));
        device.Startup();
      }
      links.push_back(&link);
    }
  }

  void Run(const uint8_t* data, size_t size) {
    iec60870::IecLink& link = *links[data[0] & 7];
    {
      iec60870::IecConnection connection(
          io_context_, link, std::make_unique<device_testing::SinkTransport>());
      size_t pos = 1;
      while (pos < size && !connection.failed()) {
        const uint8_t op = data[pos++];
        if (op & 0x80) {
          clock_.Advance(base::TimeDelta::FromMilliseconds((op & 0x7F) * 100));
          connection.OnTimer();
          std::vector<iec60870::IecDeviceState*> states;
          for (auto& [device, state] : connection.device_states())
            states.push_back(static_cast<iec60870::IecDeviceState*>(state));
          for (auto* state : states) {
            if (connection.failed()) break;
            state->OnTimer();
          }
        } else {
          if (pos >= size) break;
          size_t length = data[pos++];
          if (length > size - pos) length = size - pos;
          connection.ProcessMessage(reinterpret_cast<const char*>(data + pos),
                                    length);
          pos += length;
        }
      }
    }
    io_context_.poll();
    io_context_.restart();
  }

  std::vector<iec60870::IecLink*> links;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > iec_fuzz::kMaxInput) return 0;
  static FuzzStations* stations = new FuzzStations;
  stations->Run(data, size);
  return 0;
}
