// `DataItemDelegate`: what a data item asks of the node manager that owns
// it. Implemented by the server node manager; items hold it in their
// context and do not own it. io thread only.

#ifndef SERVER_INTERFACES_DATA_ITEM_DELEGATE_H_
#define SERVER_INTERFACES_DATA_ITEM_DELEGATE_H_

#include "core/node_id.h"
#include "core/status.h"

class DataItemDelegate {
 public:
  virtual ~DataItemDelegate() = default;

  // Sets the item's Locked property to true through node management, so
  // that the lock is kept in the configuration. Bad when that fails.
  virtual scada::Status LockItem(const scada::NodeId& item_id,
                                 const scada::NodeId& user_id) = 0;
};

#endif  // SERVER_INTERFACES_DATA_ITEM_DELEGATE_H_
