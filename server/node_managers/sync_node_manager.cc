/*
 * Turns each batch request into one hook call per node and runs the callback before returning.
 * Read and Browse go through ReadOne and BrowseOne, which reduce a nested id to its name below the
 * folder and hand that to the derived class. An id outside the folder fails only its own entry,
 * not the batch. ReferenceCollector helps to fill a browse result.
 */
#include "server/node_managers/sync_node_manager.h"

#include <utility>

#include "core/address_space/node.h"
#include "core/services/address_space_util.h"

void SyncNodeManager::Read(const std::vector<scada::ReadValueId>& value_ids,
                           scada::ReadCallback callback) {
  std::vector<scada::DataValue> values;
  values.reserve(value_ids.size());
  // Results are pushed in request order, so entry i answers id i.
  for (const scada::ReadValueId& value_id : value_ids)
    values.push_back(ReadOne(value_id));
  callback(scada::StatusCode::Good, std::move(values));
}

void SyncNodeManager::Write(const scada::WriteValue& value,
                            const scada::Caller& caller,
                            scada::StatusCallback callback) {
  callback(scada::StatusCode::Bad);
}

void SyncNodeManager::Browse(
    const std::vector<scada::BrowseDescription>& descriptions,
    scada::BrowseCallback callback) {
  std::vector<scada::BrowseResult> results;
  results.reserve(descriptions.size());
  for (const scada::BrowseDescription& description : descriptions)
    results.push_back(BrowseOne(description));
  callback(scada::StatusCode::Good, std::move(results));
}

void SyncNodeManager::TranslateBrowsePath(
    const scada::NodeId& starting_node_id,
    const scada::RelativePath& relative_path,
    scada::TranslateBrowsePathCallback callback) {
  callback(scada::StatusCode::Bad, {}, 0);
}

scada::DataValue SyncNodeManager::ReadOne(const scada::ReadValueId& value_id) {
  base::StringPiece nested_name;
  // The name is a view that owns no text, so a hook that keeps it after the call has to copy it.
  if (scada::IsNestedNodeIdOf(value_id.node_id, folder_.id(), nested_name))
    return ReadNode(nested_name, value_id.attribute_id);
  return scada::DataValue(scada::StatusCode::Bad_WrongNodeId);
}

scada::BrowseResult SyncNodeManager::BrowseOne(
    const scada::BrowseDescription& description) {
  base::StringPiece nested_name;
  // The folder's own id is matched first and passed on as an empty name.
  if (description.node_id == folder_.id())
    return BrowseNode(base::StringPiece(), description);
  if (scada::IsNestedNodeIdOf(description.node_id, folder_.id(), nested_name))
    return BrowseNode(nested_name, description);
  // The error sits in this entry while Browse still reports Good, so a caller has to check each
  // status.
  scada::BrowseResult result;
  result.status_code = scada::StatusCode::Bad_WrongNodeId;
  return result;
}

void ReferenceCollector::AddReference(const scada::NodeId& reference_type_id,
                                      bool forward,
                                      const scada::NodeId& target_id) {
  // An unwanted reference is dropped silently, so the caller can offer what it has without looking
  // at the description.
  if (!scada::WantsReference(address_space_, description_, reference_type_id,
                             forward))
    return;
  result_.references.push_back({reference_type_id, forward, target_id});
}

void ReferenceCollector::AddReferences(
    const scada::NodeId& reference_type_id, bool forward,
    const std::function<std::vector<scada::NodeId>()>& targets) {
  if (!scada::WantsReference(address_space_, description_, reference_type_id,
                             forward))
    return;
  std::vector<scada::NodeId> target_ids = targets();
  // The result may already hold references from earlier calls: 2 present and 3 new reserve 5.
  result_.references.reserve(result_.references.size() + target_ids.size());
  for (scada::NodeId& target_id : target_ids)
    result_.references.push_back(
        {reference_type_id, forward, std::move(target_id)});
}
