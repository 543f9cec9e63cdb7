// Any text as a client's string node id, resolved by the server
// monitored-item service over a small fixed address space (the type model,
// one analog item, one user): a handle, an item or null, never a crash.
#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/variable.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/type_model/scada_address_space.h"
#include "server/node_managers/server_event_manager.h"
#include "server/node_managers/server_monitored_item_service.h"

namespace {

// Resolves any byte string as a client's node id against one small server. The constructor fills
// the address space; each input then becomes a string id that goes through the handle lookup and
// through item creation for two attributes. The server is built on the first input and kept, so
// state left by one input is there for the next. Nothing here runs the io_context, so handlers
// posted to it would stay queued.
struct FuzzServer {
  FuzzServer()
      : space(nullptr),
        events(ServerEventManagerContext{io_context}),
        service(ServerMonitoredItemServiceContext{io_context, space, &events}) {
    boost::log::core::get()->set_logging_enabled(false);
    GenericNodeFactory factory(space);
    // AnalogItemType is looked up and dereferenced below, so the type model has to be in the space
    // first.
    CreateScadaAddressSpace(space, factory);
    auto item = std::make_unique<scada::GenericVariable>(
        scada::NodeId(7, 2), scada::QualifiedName("item"), u"item", nullptr,
        scada::Variant(1.0));
    scada::AddReference(space, scada::id::HasTypeDefinition, *item,
                        *space.GetNode(scada::id::AnalogItemType));
    // The move leaves item null, so the id is read through the reference AddNode returns.
    scada::Node& added = *space.AddNode(std::move(item));
    scada::AddReference(space, scada::id::Organizes, scada::id::DataItems,
                        added.id());
  }

  // Members are built in this order: events and service receive io_context and space, which must
  // therefore come before them.
  boost::asio::io_context io_context;
  AddressSpaceImpl2 space;
  ServerEventManager events;
  ServerMonitoredItemService service;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzServer* server = new FuzzServer;
  // The explicit length keeps zero bytes of the input inside the id.
  const scada::NodeId node_id(
      std::string(reinterpret_cast<const char*>(data), size), 0);
  server->service.GetVariableHandle(node_id);
  for (scada::AttributeId attribute :
       {scada::AttributeId::VALUE, scada::AttributeId::EVENT_NOTIFIER}) {
    // Null is a valid answer for an unknown id; an item lives only until the end of this block.
    if (auto item =
            server->service.CreateMonitoredItem({node_id, attribute}, {})) {
      item->Subscribe();
    }
  }
  return 0;
}
