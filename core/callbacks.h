// The completion callbacks of the service interfaces and the handlers of
// monitored items. Every completion is called exactly once; an argument passed
// as an rvalue reference may be taken over by the callee. A completion may run
// on another thread than the call when the request went to a component that
// owns a thread (a database worker, an IEC 61850 session).

#ifndef CORE_CALLBACKS_H_
#define CORE_CALLBACKS_H_

#include <functional>
#include <vector>

#include "core/data_value.h"
#include "core/event.h"
#include "core/item_info.h"
#include "core/node_id.h"
#include "core/status.h"

namespace scada {

struct BrowseResult;

// Write, Call, ChangePassword, AddReference, DeleteReference.
using StatusCallback = std::function<void(Status&& status)>;

// Read: one value per requested id, in order.
using ReadCallback =
    std::function<void(Status&& status, std::vector<DataValue>&& values)>;

// Browse: one result per description, in order.
using BrowseCallback =
    std::function<void(Status&& status, std::vector<BrowseResult>&& results)>;

// DeleteNode (the dependent nodes).
using NodeIdsCallback =
    std::function<void(Status&& status, std::vector<NodeId>&& node_ids)>;

// TranslateBrowsePath: the target ids and the index of the first path
// element that was not resolved (0 where nothing says otherwise).
using TranslateBrowsePathCallback =
    std::function<void(Status&& status, std::vector<NodeId>&& target_ids,
                       int remaining_path_index)>;

// CreateNode: the id of the new node.
using CreateNodeCallback =
    std::function<void(Status&& status, const NodeId& node_id)>;

// ModifyNodes: one status per node.
using ModifyNodesCallback =
    std::function<void(Status&& status, std::vector<Status>&& results)>;

// HistoryReadRaw: the values and the continuation point (empty when the read
// is complete).
using HistoryReadRawCallback =
    std::function<void(Status&& status, std::vector<DataValue>&& values,
                       std::vector<char>&& continuation_point)>;

// HistoryReadEvents.
using HistoryReadEventsCallback =
    std::function<void(Status&& status, std::vector<Event>&& events)>;

// A read of the item infos kept across restarts.
using ItemsInfoCallback = std::function<void(std::vector<ItemInfo>&& infos)>;

// Each new value of a monitored item.
using DataChangeHandler = std::function<void(const DataValue& value)>;

// Each event of a monitored item.
using EventHandler =
    std::function<void(const Status& status, const Event& event)>;

}  // namespace scada

#endif  // CORE_CALLBACKS_H_
