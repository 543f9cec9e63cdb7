// `VariableValueStorage`: keeps the last value, qualifier and change time of
// data items across restarts. The data items look up what was stored at
// their start and register as delegates, which the storage asks for their
// current state when it flushes at shutdown. Implemented by the server node
// manager's `VariableValueStorageImpl`; items hold it in their context and
// do not own it. io thread only.

#ifndef SERVER_INTERFACES_VARIABLE_VALUE_STORAGE_H_
#define SERVER_INTERFACES_VARIABLE_VALUE_STORAGE_H_

#include "core/item_info.h"
#include "core/node_id.h"

class VariableValueStorage {
 public:
  // An item whose last value survives restarts.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The item's id, its current value and its change time.
    virtual scada::ItemInfo GetItemInfo() const = 0;
  };

  virtual ~VariableValueStorage() = default;

  // The record stored for `item_id` at the last stop, or null. The first
  // call reads the stored records and may block until they are read.
  virtual const scada::ItemInfo* FindItemInfo(const scada::NodeId& item_id) = 0;
  // Queues one record for storage.
  virtual void WriteItemsInfo(const scada::ItemInfo& info) = 0;
  // Stores the current record of every registered delegate.
  virtual void Flush() = 0;
  // Adding a registered delegate, or removing an unknown one, does nothing.
  // Both are safe from inside a delegate's GetItemInfo during a Flush.
  virtual void AddDelegate(Delegate* delegate) = 0;
  virtual void RemoveDelegate(Delegate* delegate) = 0;
};

#endif  // SERVER_INTERFACES_VARIABLE_VALUE_STORAGE_H_
