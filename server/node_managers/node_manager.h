// `NodeManager`: answers every service of the address space for the nodes
// that it owns. It bundles the seven service interfaces of the core with a
// start, a stop and an ownership test, so that the `RootNodeManager` can
// route each call to the manager that owns the node concerned.
//
// Owned by the `Server`; Startup and Shutdown run on the thread that runs
// (or ran) the io_context. Where the service calls run is the manager's own
// business: the server's manager moves them onto the io thread.

#ifndef SERVER_NODE_MANAGERS_NODE_MANAGER_H_
#define SERVER_NODE_MANAGERS_NODE_MANAGER_H_

#include "core/attribute_service.h"
#include "core/event_service.h"
#include "core/history_service.h"
#include "core/method_service.h"
#include "core/monitored_item_service.h"
#include "core/node_id.h"
#include "core/node_management_service.h"
#include "core/view_service.h"

class NodeManager : public scada::MethodService,
                    public scada::ViewService,
                    public scada::NodeManagementService,
                    public scada::MonitoredItemService,
                    public scada::AttributeService,
                    public scada::EventService,
                    public scada::HistoryService {
 public:
  ~NodeManager() override = default;

  virtual void Startup() {}
  virtual void Shutdown() {}

  // Whether this manager answers for the node.
  virtual bool OwnsNode(const scada::NodeId& node_id) const = 0;
};

#endif  // SERVER_NODE_MANAGERS_NODE_MANAGER_H_
