/*
 * Ties a configured device node to one session at a time. Adding, removing or editing RCB nodes
 * feeds SetRcbAddress, which keeps a map of report block addresses and passes changes on to a
 * running session; OnStart hands the whole map to a new one. State and values come back through
 * posted handlers into OnConnectionState and registry_, while commands from registry_ go through
 * OnCommand to the session. The model's node manager holds a plain session pointer, set while the
 * device is online and cleared in OnStop before the session is destroyed.
 */
#include "server/device/iec61850/device.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "server/device/iec61850/configurable_object.h"
#include "server/device/iec61850/execute_command.h"
#include "server/device/iec61850/model_node_manager.h"
#include "server/device/iec61850/session_impl.h"
#include "server/device/iec61850/sync_logger.h"

namespace iec61850 {

namespace id = scada::id;

Device::Device(scada::NodeBuilder& builder, const DeviceContext& context,
               SessionFactory session_factory)
    : ::Device(builder, context),
      host_(builder, *this, id::Host),
      port_(builder, *this, id::Port),
      session_factory_(std::move(session_factory)),
      registry_([this](const mms::reference& reference,
                       const scada::NodeId& method_id,
                       const std::vector<scada::Variant>& arguments,
                       scada::StatusCallback callback) {
        OnCommand(reference, method_id, arguments, std::move(callback));
      }),
      model_(builder, context, registry_) {
  builder.AddReference(id::HasComponent, *this, model_);
}

Device::~Device() {
  // A session left by a device that was never stopped: its handlers are
  // stale from here on.
  ++session_generation_;
  // session_ is declared before registry_ and model_ and would be destroyed after them; resetting
  // it here ends the session while both still exist.
  session_.reset();
}

// The reference type is compared exactly, so an RCB linked by HasComponent is not followed.
bool Device::IsRcbReference(const scada::ReferenceType& type, bool forward,
                            const scada::Node& other) {
  return forward && type.id() == id::Organizes &&
         scada::IsInstanceOf(&other, id::RCB);
}

void Device::AddReference(const scada::ReferenceType& type, bool forward,
                          scada::Node& other) {
  ::Device::AddReference(type, forward, other);
  if (IsRcbReference(type, forward, other)) TrackRcb(other);
}

void Device::DeleteReference(const scada::ReferenceType& type, bool forward,
                             scada::Node& other) {
  if (IsRcbReference(type, forward, other)) UntrackRcb(other);
  ::Device::DeleteReference(type, forward, other);
}

void Device::TrackRcb(scada::Node& node) {
  // emplace reports whether the node is new, so a repeated link does not subscribe twice. The id
  // is stored so that unsubscribing needs no access to the node.
  if (tracked_.emplace(&node, node.id()).second)
    address_space_.SubscribeNode(node.id(), *this);
  std::string address;
  scada::GetPropertyValue(node, id::ConfigurableObject_Address).Get(address);
  SetRcbAddress(node, address);
}

void Device::UntrackRcb(scada::Node& node) {
  auto i = tracked_.find(&node);
  if (i != tracked_.end()) {
    address_space_.UnsubscribeNode(i->second, *this);
    tracked_.erase(i);
  }
  // An empty address removes the entry and ends a running subscription.
  SetRcbAddress(node, std::string());
}

// Moves one node from its old address to the new one. A node without an entry gets an empty one
// first, which differs from the new address and leaves nothing to unsubscribe. Going from "A" to
// "B" unsubscribes "A", then subscribes "B"; going to "" unsubscribes "A" and erases the entry,
// which keeps empty addresses out of rcbs_. Without a running session only the map changes, and
// OnStart catches up.
void Device::SetRcbAddress(const scada::Node& node,
                           const std::string& address) {
  auto i = rcbs_.find(&node);
  if (i == rcbs_.end()) {
    if (address.empty()) return;
    i = rcbs_.emplace(&node, std::string()).first;
  }
  if (i->second == address) return;
  // Blocks named by several objects share one subscription: the old
  // reference goes for all of them.
  if (started_ && session_ && !i->second.empty())
    session_->UnsubscribeRcb(i->second);
  if (!address.empty()) {
    i->second = address;
    if (started_ && session_) session_->SubscribeRcb(address);
  } else {
    rcbs_.erase(i);
  }
}

void Device::OnNodeModified(const scada::Node& node,
                            scada::AttributeMask changed_attributes,
                            const scada::PropertyIds& changed_properties) {
  if (!tracked_.count(&node)) return;
  if (std::find(changed_properties.begin(), changed_properties.end(),
                id::ConfigurableObject_Address) == changed_properties.end())
    return;
  std::string address;
  scada::GetPropertyValue(node, id::ConfigurableObject_Address).Get(address);
  SetRcbAddress(node, address);
}

void Device::Shutdown() {
  ::Device::Shutdown();
  // The stored ids are used, not the nodes. With both maps empty, a later DeleteReference finds
  // nothing left to undo.
  for (auto& [node, node_id] : tracked_)
    address_space_.UnsubscribeNode(node_id, *this);
  tracked_.clear();
  rcbs_.clear();
}

void Device::Call(const scada::NodeId& method_id,
                  const std::vector<scada::Variant>& arguments,
                  const scada::NodeId& user_id,
                  scada::StatusCallback callback) {
  if (callback) callback(scada::StatusCode::Bad_WrongMethodId);
}

std::shared_ptr<scada::VariableHandle> Device::CreateVariableHandle(
    const std::string& address) {
  return nullptr;
}

void Device::OnStart() {
  started_ = true;
  // Each start takes a new number: after a stop and start the handlers of session 1 still carry 1
  // while the device is at 2, so the check below fails for them.
  const uint64_t generation = ++session_generation_;

  SessionContext context;
  context.host = host_.value();
  context.port = port_.value();
  context.logger = std::make_shared<SyncLogger>(logger(), io_context_);
  // Both run on the session's threads and only post. A state or a batch of
  // values posted just before a stop (or before a quick stop and start)
  // belongs to a session that is gone: the generation drops it.
  context.connection_state_handler = [device = AsWeakPtr(), generation,
                                      &io_context = io_context_](
                                         bool connected) {
    // The weak pointer is tested first and only on the io thread, where the device lives;
    // io_context is captured by reference and must outlive the session.
    boost::asio::post(io_context, [device, generation, connected] {
      if (device && device->started_ &&
          device->session_generation_ == generation)
        device->OnConnectionState(connected);
    });
  };
  context.data_handler =
      [device = AsWeakPtr(), generation, &io_context = io_context_](
          std::shared_ptr<const std::vector<mms::reference>> references,
          std::vector<scada::DataValue> values) {
        boost::asio::post(io_context, [device, generation,
                                       references = std::move(references),
                                       values = std::move(values)] {
          if (device && device->started_ &&
              device->session_generation_ == generation && references)
            device->registry_.ApplyValues(references, values);
        });
      };

  session_ = session_factory_(std::move(context));
  // Without a session the device still counts as started, and OnCommand answers Bad_Disconnected.
  if (!session_) return;
  for (const auto& [node, address] : rcbs_) session_->SubscribeRcb(address);
}

std::string Device::GetConnectionAddress() const {
  return host_.value() + ":" + std::to_string(port_.value());
}

void Device::OnConnectionState(bool connected) {
  // The session has logged why it failed just before it reported the
  // state, through the same queue: that line is the reason.
  if (connected)
    LogConnection(ConnectionLogFold::Event::kRestored);
  else
    LogConnection(online() ? ConnectionLogFold::Event::kLost
                           : ConnectionLogFold::Event::kFailed);
  // Set last: the choice between lost and failed above needs online() to still give the previous
  // state.
  SetOnline(connected);
}

void Device::OnStop() {
  // The node manager must let go of the session before it is destroyed. started_ turns false at
  // the end, and handlers still queued then drop what they carry.
  model_.node_manager().SetSession(nullptr);
  // Waits for the session thread; a connect in progress is cancelled.
  session_.reset();
  ::Device::OnStop();
  started_ = false;
}

void Device::OnOnlineChanged() {
  // An offline session exists but is withheld from the node manager; commands still reach it,
  // because OnCommand asks only whether session_ is set.
  model_.node_manager().SetSession(online() ? session_.get() : nullptr);
  ::Device::OnOnlineChanged();
}

void Device::OnCommand(const mms::reference& reference,
                       const scada::NodeId& method_id,
                       const std::vector<scada::Variant>& arguments,
                       scada::StatusCallback callback) {
  if (!callback) callback = [](scada::Status&&) {};
  if (!session_) {
    callback(scada::StatusCode::Bad_Disconnected);
    return;
  }
  ExecuteCommand(*session_, io_context_, reference, method_id, arguments,
                 std::move(callback));
}

std::unique_ptr<scada::Node> CreateIec61850Node(
    scada::NodeBuilder& builder, const scada::TypeDefinition& type_definition,
    const DeviceContext& context) {
  if (scada::IsSubtypeOf(&type_definition, id::Iec61850DeviceType)) {
    // The factory runs at each OnStart, so a restarted device gets a new SessionImpl.
    return std::make_unique<Device>(
        builder, context, [](SessionContext&& session_context) {
          return std::make_unique<SessionImpl>(std::move(session_context));
        });
  }
  if (scada::IsSubtypeOf(&type_definition, id::ConfigurableObject))
    return std::make_unique<ConfigurableObject>(builder);
  return nullptr;
}

}  // namespace iec61850
