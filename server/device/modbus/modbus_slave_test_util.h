// Test-only helpers of the MODBUS slave tests and benchmark: an address
// space whose writes reach the variables, a link switched to slave mode, and
// transmission items whose sources are plain test variables. Test thread
// only.

#ifndef SERVER_DEVICE_MODBUS_MODBUS_SLAVE_TEST_UTIL_H_
#define SERVER_DEVICE_MODBUS_MODBUS_SLAVE_TEST_UTIL_H_

#include <memory>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "core/scada_node_ids.h"
#include "net/asio_tcp_transport.h"
#include "net/transport_factory_impl.h"
#include "net/transport_string.h"
#include "server/device/device_test_util.h"
#include "server/device/modbus/device.h"
#include "server/device/modbus/modbus_test_util.h"
#include "server/device/transmission_item.h"

namespace modbus::testing_util {

// Writes land in the variables of the address space, as the server's
// attribute service would put them; every write is also recorded.
class VariableWritingService : public scada::AttributeService {
 public:
  explicit VariableWritingService(scada::AddressSpace& space) : space_(space) {}

  void Read(const std::vector<scada::ReadValueId>&,
            scada::ReadCallback callback) override {
    callback(scada::StatusCode::Bad, {});
  }
  void Write(const scada::WriteValue& value, const scada::Caller& caller,
             scada::StatusCallback callback) override {
    writes.push_back(value);
    auto* variable = scada::AsVariable(space_.GetNode(value.node_id));
    if (!variable) {
      callback(scada::StatusCode::Bad);
      return;
    }
    const base::Time now = base::Time::Now();
    callback(variable->SetValue(scada::DataValue(value.value, 0, now, now)));
  }

  std::vector<scada::WriteValue> writes;

 private:
  scada::AddressSpace& space_;
};

// The real factory, except that a passive TCP transport string listens on
// port 0 of the loopback address (the server's factory wants a port); it
// remembers the last transport it made, so that the test learns the port.
class LoopbackFactory : public net::TransportFactory {
 public:
  explicit LoopbackFactory(boost::asio::io_context& io) : io_(io), real_(io) {}

  std::unique_ptr<net::Transport> CreateTransport(
      const net::TransportString& transport_string,
      net::Logger* logger) override {
    std::unique_ptr<net::Transport> transport;
    if (transport_string.GetType() == net::TransportString::TCP &&
        transport_string.Has(net::TransportString::kPassive)) {
      transport = std::make_unique<net::AsioTcpTransport>(io_, "127.0.0.1",
                                                          "0", false);
    } else {
      transport = real_.CreateTransport(transport_string, logger);
    }
    last = transport.get();
    return transport;
  }

  // The port that the last transport, a listener, took; 0 while it has
  // none.
  int ListeningPort() const {
    auto* listener = dynamic_cast<net::AsioTcpTransport*>(last);
    return listener ? listener->GetLocalEndpoint().port() : 0;
  }

  net::Transport* last = nullptr;

 private:
  boost::asio::io_context& io_;
  net::TransportFactoryImpl real_;
};

class SlaveTestBase : public device_testing::DeviceTestBase {
 public:
  SlaveTestBase() : writer_(space_) { context_.attribute_service_ = &writer_; }

  // A link in slave mode, not yet started.
  ModbusLink& AddSlaveLink(int protocol, const std::string& transport) {
    ModbusLink& link = AddNode<ModbusLink>(
        scada::NodeId(7001, 7), scada::id::ModbusLinkType, {}, context_);
    SetProperty(space_, link, scada::id::ModbusLinkType_Protocol, protocol);
    SetProperty(space_, link, scada::id::TransportString, transport);
    link.SetSlaveModeForTesting(true);
    return link;
  }

  ModbusDevice& AddDevice(ModbusLink& link, int id, int unit) {
    ModbusDevice& device = AddNode<ModbusDevice>(
        scada::NodeId(id, 7), scada::id::ModbusDeviceType, link.id(),
        context_);
    SetProperty(space_, device, scada::id::ModbusDeviceType_Address, unit);
    return device;
  }

  // A transmission item of `device` at `info_address` with a new source
  // variable (a discrete item or a data item) of the id `id`.
  scada::GenericVariable& AddSourceItem(ModbusDevice& device, int id,
                                        int info_address, bool discrete) {
    scada::GenericVariable& source = AddVariable(
        scada::NodeId(id, 7),
        discrete ? scada::id::DiscreteItemType : scada::id::DataItemType);
    AddItem(device, id + 1, info_address, source);
    return source;
  }

  TransmissionItem& AddItem(ModbusDevice& device, int id, int info_address,
                            scada::Node& source) {
    auto& item = AddNode<TransmissionItem>(
        scada::NodeId(id, 7), scada::id::TransmissionItemType, {});
    SetInfoAddress(item, info_address);
    scada::AddReference(space_, scada::id::IecTransmitTargetDevice, item,
                        device);
    scada::AddReference(space_, scada::id::IecTransmitSource, item, source);
    return item;
  }

  static void SetInfoAddress(TransmissionItem& item, int info_address) {
    item.info_address_property().SetValue(scada::DataValue(
        scada::Variant(int32_t{info_address}), 0, {}, {}));
  }

  static void Publish(scada::Variable& variable, scada::Variant value,
                      scada::Qualifier qualifier = 0) {
    const base::Time now = base::Time::Now();
    variable.SetValue(scada::DataValue(std::move(value), qualifier, now, now));
  }

  // Enables and starts the link and its devices.
  void Start(ModbusLink& link, const std::vector<ModbusDevice*>& devices) {
    SetDisabled(link, false);
    for (ModbusDevice* device : devices)
      SetDisabled(*device, false);
    link.Startup();
    for (ModbusDevice* device : devices)
      device->Startup();
  }

 protected:
  VariableWritingService writer_;
};

}  // namespace modbus::testing_util

#endif  // SERVER_DEVICE_MODBUS_MODBUS_SLAVE_TEST_UTIL_H_
