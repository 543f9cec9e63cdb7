#include "core/services/attribute_service_impl.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/time/time.h"
#include "core/address_space/variable.h"
#include "core/services/address_space_util.h"

namespace {

// The code of an attribute that the node does not have.
constexpr scada::StatusCode kAttributeNotSupported =
    static_cast<scada::StatusCode>(0x8020);

scada::DataValue MakeValue(scada::Variant value) {
  base::Time now = base::Time::Now();
  return scada::DataValue(std::move(value), 0, now, now);
}

// What one delegated Read shares between its delegate completions; it lives
// until the last of them has run.
struct SharedReadResults {
  SharedReadResults(std::vector<scada::DataValue> values,
                    scada::ReadCallback callback, uint32_t pending)
      : values(std::move(values)),
        callback(std::move(callback)),
        pending(pending) {}

  std::vector<scada::DataValue> values;
  scada::ReadCallback callback;
  std::atomic<uint32_t> pending;
};

// The ids queued for one delegate service and their request indices.
struct DelegatedReads {
  std::vector<scada::ReadValueId> ids;
  std::vector<size_t> indices;
};

// One attribute of a node: node class, browse and display name of every
// node, value and data type of variables and variable types; any other
// attribute reads as EMPTY with the unsupported-attribute code.
scada::DataValue ReadNodeAttribute(const scada::Node& node,
                                   scada::AttributeId attribute_id) {
  using scada::AttributeId;
  switch (attribute_id) {
    case AttributeId::NODE_CLASS:
      return MakeValue(static_cast<int32_t>(node.GetNodeClass()));
    case AttributeId::BROWSE_NAME:
      return MakeValue(node.GetBrowseName());
    case AttributeId::DISPLAY_NAME:
      return MakeValue(node.GetDisplayName());
    case AttributeId::VALUE:
      if (const scada::Variable* variable = scada::AsVariable(&node))
        return variable->GetValue();
      if (const scada::VariableType* type = scada::AsVariableType(&node))
        return MakeValue(type->default_value());
      break;
    case AttributeId::DATA_TYPE: {
      const scada::DataType* data_type = nullptr;
      if (const scada::Variable* variable = scada::AsVariable(&node))
        data_type = variable->GetDataType();
      else if (const scada::VariableType* type = scada::AsVariableType(&node))
        data_type = type->data_type();
      if (data_type) return MakeValue(data_type->id());
      break;
    }
    default:
      break;
  }
  return scada::DataValue(kAttributeNotSupported);
}

}  // namespace

AttributeServiceImpl::AttributeServiceImpl(
    const AttributeServiceImplContext& context)
    : AttributeServiceImplContext(context) {}

void AttributeServiceImpl::Read(
    const std::vector<scada::ReadValueId>& value_ids,
    scada::ReadCallback callback) {
  std::vector<scada::DataValue> values(value_ids.size());
  std::unordered_map<scada::AttributeService*, DelegatedReads> delegated;

  for (size_t i = 0; i < value_ids.size(); ++i) {
    const scada::ReadValueId& value_id = value_ids[i];
    base::StringPiece rest;
    scada::Node* node =
        scada::FindNestedNode(address_space_, value_id.node_id, rest);
    if (!node) {
      values[i] = scada::DataValue(scada::StatusCode::Bad_WrongNodeId);
      continue;
    }
    if (rest.empty()) {
      values[i] = ReadNodeAttribute(*node, value_id.attribute_id);
      continue;
    }
    // The rest belongs to the node's own service, if it has one; the
    // placeholder stays where it does not answer.
    values[i] = scada::DataValue(scada::StatusCode::Bad_WrongNodeId);
    if (scada::AttributeService* service = node->GetAttributeService()) {
      DelegatedReads& reads = delegated[service];
      reads.ids.push_back(value_id);
      reads.indices.push_back(i);
    }
  }

  if (delegated.empty()) {
    callback(scada::StatusCode::Good, std::move(values));
    return;
  }

  auto shared = std::make_shared<SharedReadResults>(
      std::move(values), std::move(callback),
      static_cast<uint32_t>(delegated.size()));
  for (auto& [service, reads] : delegated) {
    service->Read(reads.ids, [shared, indices = std::move(reads.indices)](
                                 scada::Status&& status,
                                 std::vector<scada::DataValue>&& values) {
      for (size_t k = 0; k < indices.size(); ++k) {
        scada::DataValue& result = shared->values[indices[k]];
        if (status.bad()) {
          result = scada::DataValue(status.code());
        } else if (k < values.size()) {
          result = std::move(values[k]);
        }
        // A Good answer that is short leaves the missing positions as
        // their Bad_WrongNodeId placeholders.
      }
      if (shared->pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
        shared->callback(scada::StatusCode::Good, std::move(shared->values));
    });
  }
}

void AttributeServiceImpl::Write(const scada::WriteValue& value,
                                 const scada::Caller& caller,
                                 scada::StatusCallback callback) {
  base::StringPiece rest;
  scada::Node* node =
      scada::FindNestedNode(address_space_, value.node_id, rest);
  if (node) {
    if (scada::AttributeService* service = node->GetAttributeService()) {
      service->Write(value, caller, std::move(callback));
      return;
    }
  }
  callback(scada::StatusCode::Bad_WrongNodeId);
}
