// `DeviceContext`: the server services that a device takes at construction,
// in a fixed order. Filled by the node factory from its own context and
// copied by every `Device`. The pointers are not owned; the event notifier
// may be null (device events are then dropped).

#ifndef SERVER_DEVICE_DEVICE_CONTEXT_H_
#define SERVER_DEVICE_DEVICE_CONTEXT_H_

namespace boost::asio {
class io_context;
}

namespace base {
class TickClock;
}

namespace net {
class TransportFactory;
}

namespace scada {
class AddressSpace;
class AttributeService;
class MethodService;
class MonitoredItemService;
}  // namespace scada

class EventNotifier;

struct DeviceContext {
  boost::asio::io_context& io_context_;
  scada::AddressSpace& address_space_;
  EventNotifier* event_notifier_ = nullptr;
  scada::MethodService* method_service_ = nullptr;
  scada::AttributeService* attribute_service_ = nullptr;
  net::TransportFactory* transport_factory_ = nullptr;
  scada::MonitoredItemService* monitored_item_service_ = nullptr;
  // The monotonic clock of the suspension; null is the system clock. Tests
  // give a `base::TestTickClock`.
  const base::TickClock* tick_clock_ = nullptr;
};

#endif  // SERVER_DEVICE_DEVICE_CONTEXT_H_
