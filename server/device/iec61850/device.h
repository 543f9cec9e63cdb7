// `iec61850::Device`: a configured IEC 61850 server (`Iec61850DeviceType`)
// as a field device of the server. While started it owns one session to
// `Host`:`Port`, subscribes it to the report control blocks named by the
// `RCB` objects organized below it, and follows their `Address` as the
// configuration changes. It owns the `Model` component through which the
// server's objects are browsed, monitored and commanded, and the registry
// of the model's live variables.
//
// Owned by the address space; io thread. The session reports its state and
// values from its own threads through handlers that post to the io thread;
// each carries the generation of the session it came from and is dropped
// unless that session is still the device's current one.

#ifndef SERVER_DEVICE_IEC61850_DEVICE_H_
#define SERVER_DEVICE_IEC61850_DEVICE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "core/address_space/address_space.h"
#include "core/address_space/property.h"
#include "server/device/device.h"
#include "server/device/iec61850/model.h"
#include "server/device/iec61850/session.h"
#include "server/device/iec61850/variable_registry.h"

namespace iec61850 {

class Device : public base::SupportsWeakPtr<Device>,
               public ::Device,
               public scada::NodeObserver {
 public:
  Device(scada::NodeBuilder& builder, const DeviceContext& context,
         SessionFactory session_factory);
  ~Device() override;

  Model& model() { return model_; }
  VariableRegistry& registry() { return registry_; }
  Session* session() const { return session_.get(); }
  bool started() const { return started_; }
  // The report control blocks the device follows, by their `RCB` node.
  const std::unordered_map<const scada::Node*, std::string>& rcbs() const {
    return rcbs_;
  }

  // scada::Node:
  void AddReference(const scada::ReferenceType& type, bool forward,
                    scada::Node& other) override;
  void DeleteReference(const scada::ReferenceType& type, bool forward,
                       scada::Node& other) override;
  // Also ends the observation of the `RCB` objects: the address space may
  // be torn down before the device.
  void Shutdown() override;

  // scada::Object: the device node has no commands; they go to the nodes
  // of its model.
  void Call(const scada::NodeId& method_id,
            const std::vector<scada::Variant>& arguments,
            const scada::NodeId& user_id,
            scada::StatusCallback callback) override;
  using ::Device::Call;

  // ::Device: the device has no numeric addresses.
  std::shared_ptr<scada::VariableHandle> CreateVariableHandle(
      const std::string& address) override;
  std::string GetConnectionAddress() const override;
  void OnStart() override;
  void OnStop() override;
  void OnOnlineChanged() override;

  // scada::NodeObserver:
  void OnNodeModified(const scada::Node& node,
                      scada::AttributeMask changed_attributes,
                      const scada::PropertyIds& changed_properties) override;

  // The command handler of the registry: a method called on a model
  // variable.
  void OnCommand(const mms::reference& reference,
                 const scada::NodeId& method_id,
                 const std::vector<scada::Variant>& arguments,
                 scada::StatusCallback callback);

 private:
  static bool IsRcbReference(const scada::ReferenceType& type, bool forward,
                             const scada::Node& other);
  void TrackRcb(scada::Node& node);
  void UntrackRcb(scada::Node& node);
  void SetRcbAddress(const scada::Node& node, const std::string& address);
  // The session's connection state, on the io thread.
  void OnConnectionState(bool connected);

  scada::Property<std::string> host_;
  scada::Property<int> port_;
  const SessionFactory session_factory_;
  bool started_ = false;
  // Counts the sessions made; the handlers of older ones are stale.
  uint64_t session_generation_ = 0;
  std::unique_ptr<Session> session_;
  // Only non-empty addresses.
  std::unordered_map<const scada::Node*, std::string> rcbs_;
  // The `RCB` nodes observed, whatever their address.
  std::unordered_map<const scada::Node*, scada::NodeId> tracked_;
  VariableRegistry registry_;
  Model model_;
};

// A new `iec61850::Device` for Iec61850DeviceType and its subtypes (with
// sessions of `SessionImpl`), a new `iec61850::ConfigurableObject` for
// ConfigurableObject and its subtypes (`RCB` among them); null otherwise.
std::unique_ptr<scada::Node> CreateIec61850Node(
    scada::NodeBuilder& builder, const scada::TypeDefinition& type_definition,
    const DeviceContext& context);

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_DEVICE_H_
