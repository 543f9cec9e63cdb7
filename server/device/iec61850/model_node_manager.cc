/*
 * Answers reads, browses, calls and monitoring for nodes that exist only as paths below the Model.
 * Each request first goes through Model::GetPath, which separates the Model's own ids from foreign
 * ones. Attributes are then computed from the path at once, while children and commands need the
 * attached session. Browse is the one service here that crosses threads: its record is filled on
 * the session thread and completed on the io thread. SetSession is the switch between online and
 * offline and also drives the variables' qualifier.
 */
#include "server/device/iec61850/model_node_manager.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "core/address_space/node.h"
#include "core/address_space/variable_handle.h"
#include "core/services/address_space_util.h"
#include "core/standard_node_ids.h"
#include "server/device/iec61850/execute_command.h"
#include "server/device/iec61850/model.h"
#include "server/device/iec61850/session.h"
#include "server/device/iec61850/variable.h"
#include "server/device/iec61850/variable_registry.h"
#include "server/interfaces/event_notifier.h"

namespace iec61850 {

namespace {

// Neither code has an entry of its own in the status table: a variable's
// value is only known to its monitored items, and the model keeps no other
// attributes.
constexpr auto kValueUnknown = static_cast<scada::StatusCode>(0x4004);
constexpr auto kNoSuchAttribute = static_cast<scada::StatusCode>(0x8020);

scada::DataValue StatusValue(scada::StatusCode code) {
  scada::DataValue value;
  value.status_code = code;
  return value;
}

// Everything is computed from the path, so the answer is the same online and offline. A successful
// result carries qualifier 0 and the caller's `now` as both of its times.
scada::DataValue ReadPathAttribute(std::string_view path,
                                   scada::AttributeId attribute_id,
                                   base::Time now) {
  const bool variable =
      GetPathNodeClass(path) == scada::NodeClass::Variable;
  scada::Variant result;
  switch (attribute_id) {
    case scada::AttributeId::NODE_CLASS:
      result = static_cast<int32_t>(GetPathNodeClass(path));
      break;
    case scada::AttributeId::BROWSE_NAME:
      result = GetPathBrowseName(path);
      break;
    case scada::AttributeId::DISPLAY_NAME:
      result = GetPathDisplayName(path);
      break;
    case scada::AttributeId::VALUE:
      return StatusValue(variable ? kValueUnknown : kNoSuchAttribute);
    case scada::AttributeId::DATA_TYPE:
      // Only variables have a data type: "LD1/GGIO1$CO$Pos" is an Object and is refused here, even
      // though GetPathDataType would give BaseDataType for it.
      if (!variable) return StatusValue(kNoSuchAttribute);
      result = GetPathDataType(path);
      break;
    default:
      return StatusValue(kNoSuchAttribute);
  }
  return scada::DataValue(std::move(result), 0, now, now);
}

// One Browse whose Organizes part waits for the session.
struct PendingBrowse {
  // Holds one entry per description, sized before the session is asked, so the positions
  // remembered for the answer stay valid.
  std::vector<scada::BrowseResult> results;
  scada::BrowseCallback callback;
};

}  // namespace

ModelNodeManager::ModelNodeManager(const ModelNodeManagerContext& context)
    : ModelNodeManagerContext(context) {}

ModelNodeManager::~ModelNodeManager() = default;

void ModelNodeManager::SetSession(Session* session) {
  // Attaching the same session again, or detaching twice, does nothing: no qualifier changes and
  // no model-change event goes out.
  if (session == session_) return;
  session_ = session;
  // The variables hear of the change within this call, while the model-change event waits in the
  // io queue and is delivered later.
  registry_.SetOnline(session != nullptr);
  if (!event_notifier_) return;
  // Clients browse the model again: what lies below it came and went with
  // the session.
  boost::asio::post(io_context_, [model = model_.AsWeakPtr(),
                                  notifier = event_notifier_] {
    // The Model may be destroyed between the post and this run, which is why the weak pointer is
    // tested here and not before posting.
    if (!model) return;
    scada::ModelChangeEvent event;
    event.node_id = model->id();
    if (const scada::TypeDefinition* type = model->type_definition())
      event.type_definition_id = type->id();
    event.verb = scada::ModelChangeEvent::ReferenceAdded |
                 scada::ModelChangeEvent::ReferenceDeleted;
    notifier->NotifyModelChanged(event);
  });
}

void ModelNodeManager::Read(const std::vector<scada::ReadValueId>& value_ids,
                            scada::ReadCallback callback) {
  // One time is taken for the whole request, so values read together carry equal stamps.
  const base::Time now = base::Time::Now();
  std::vector<scada::DataValue> values;
  values.reserve(value_ids.size());
  for (const scada::ReadValueId& value_id : value_ids) {
    std::string_view path;
    // A foreign node id costs only its own entry. Something must still be pushed for it, because
    // callers match values to requests by position.
    if (!model_.GetPath(value_id.node_id, path)) {
      scada::DataValue value = StatusValue(scada::StatusCode::Bad_WrongNodeId);
      value.server_time = now;
      values.push_back(std::move(value));
      continue;
    }
    values.push_back(ReadPathAttribute(path, value_id.attribute_id, now));
  }
  callback(scada::StatusCode::Good, std::move(values));
}

void ModelNodeManager::Write(const scada::WriteValue& value,
                             const scada::Caller& caller,
                             scada::StatusCallback callback) {
  // An empty callback is tolerated here and in Call; Read and Browse invoke theirs unchecked, so
  // their callers must supply one.
  if (callback) callback(scada::StatusCode::Bad);
}

void ModelNodeManager::Browse(
    const std::vector<scada::BrowseDescription>& descriptions,
    scada::BrowseCallback callback) {
  if (!session_) {
    callback(scada::StatusCode::Bad_Disconnected, {});
    return;
  }

  // Shared ownership keeps the record alive after this method returns, first in the session's
  // callback and then in the work posted to the io context.
  auto pending = std::make_shared<PendingBrowse>();
  pending->results.resize(descriptions.size());
  pending->callback = std::move(callback);
  std::vector<mms::reference> paths;
  // Maps the k-th path sent to the session back to its description. If only descriptions 0 and 2
  // of five want children, paths has two entries and indices is {0, 2}, so children[1] belongs to
  // results[2].
  std::vector<size_t> indices;
  for (size_t i = 0; i < descriptions.size(); ++i) {
    const scada::BrowseDescription& description = descriptions[i];
    scada::BrowseResult& result = pending->results[i];
    std::string_view path;
    if (!model_.GetPath(description.node_id, path)) {
      result.status_code = scada::StatusCode::Bad_WrongNodeId;
      continue;
    }
    // An empty path is the Model itself, which is a real node with a type definition of its own;
    // only the nested ids get theirs from the path.
    if (!path.empty() &&
        scada::WantsTypeDefinition(address_space_, description)) {
      result.references.push_back({scada::id::HasTypeDefinition, true,
                                   GetPathTypeDefinition(path)});
    }
    if (scada::WantsOrganizes(address_space_, description)) {
      paths.emplace_back(path);
      indices.push_back(i);
    }
  }

  // With no children to fetch the callback runs inside this call, otherwise it runs later from the
  // io context. Callers must cope with both.
  if (paths.empty()) {
    pending->callback(scada::StatusCode::Good, std::move(pending->results));
    return;
  }

  // Runs on the session thread: it touches only the pending record, and
  // the model's id travels as a copy.
  session_->Browse(
      paths, [pending, indices = std::move(indices), model_id = model_.id(),
              &io_context = io_context_](
                 IedClientError error,
                 std::vector<Session::BrowseResult> children) {
        // On an error the children are left out, but the type definitions gathered above stay and
        // the browse still completes as Good.
        if (error == IED_ERROR_OK) {
          // Both bounds are needed: the session may return fewer lists than it was asked for, and
          // surplus lists have no description to go to.
          for (size_t k = 0; k < indices.size() && k < children.size(); ++k) {
            auto& references = pending->results[indices[k]].references;
            for (const std::string& child : children[k].references) {
              references.push_back(
                  {scada::id::Organizes, true,
                   scada::MakeNestedNodeId(model_id, child)});
            }
          }
        }
        // Nothing on the session thread may touch the record after this post, since the io thread
        // moves the results out without a lock. The io context is held by reference and must
        // outlive the session's callback.
        boost::asio::post(io_context, [pending] {
          pending->callback(scada::StatusCode::Good,
                            std::move(pending->results));
        });
      });
}

void ModelNodeManager::TranslateBrowsePath(
    const scada::NodeId& starting_node_id,
    const scada::RelativePath& relative_path,
    scada::TranslateBrowsePathCallback callback) {
  callback(scada::StatusCode::Bad, {}, 0);
}

void ModelNodeManager::Call(const scada::NodeId& node_id,
                            const scada::NodeId& method_id,
                            const std::vector<scada::Variant>& arguments,
                            const scada::NodeId& user_id,
                            scada::StatusCallback callback) {
  // The empty replacement lets every branch below, and the command itself, invoke the callback
  // without testing it.
  if (!callback) callback = [](scada::Status&&) {};
  std::string_view path;
  if (!model_.GetPath(node_id, path)) {
    callback(scada::StatusCode::Bad);
    return;
  }
  // The node check comes first, so a foreign id is answered with Bad even while the device is
  // offline.
  if (!session_) {
    callback(scada::StatusCode::Bad_Disconnected);
    return;
  }
  ExecuteCommand(*session_, io_context_, mms::reference(path), method_id,
                 arguments, std::move(callback));
}

std::shared_ptr<scada::MonitoredItem> ModelNodeManager::CreateMonitoredItem(
    const scada::ReadValueId& value_id,
    const scada::MonitoringParameters& params) {
  if (value_id.attribute_id != scada::AttributeId::VALUE) return nullptr;
  std::string_view path;
  // The Model node itself is an object without a value.
  if (!model_.GetPath(value_id.node_id, path) || path.empty()) return nullptr;
  // Each call makes a new Variable, even for a path that is already monitored, so two items on one
  // path are two entries in the registry. No session is needed: an item made offline starts to
  // receive values once reports arrive.
  return scada::CreateMonitoredItem(
      std::make_shared<Variable>(registry_, mms::reference(path)));
}

}  // namespace iec61850
