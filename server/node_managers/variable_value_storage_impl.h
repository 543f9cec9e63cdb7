// `VariableValueStorageImpl`: the server's `VariableValueStorage` over the
// "System" historical database (ns=7 i=233). The first lookup reads every
// stored last value from that database, blocking until its worker has
// answered, and later lookups answer from memory. A flush asks every
// registered data item for its current state and queues one record each.
//
// Owned by the server node manager; io thread only.

#ifndef SERVER_NODE_MANAGERS_VARIABLE_VALUE_STORAGE_IMPL_H_
#define SERVER_NODE_MANAGERS_VARIABLE_VALUE_STORAGE_IMPL_H_

#include <map>
#include <unordered_map>
#include <vector>

#include "server/interfaces/variable_value_storage.h"
#include "server/logging/log.h"

class HistoricalDatabase;

namespace scada {
class AddressSpace;
}

class VariableValueStorageImpl : public VariableValueStorage {
 public:
  explicit VariableValueStorageImpl(scada::AddressSpace& address_space);
  ~VariableValueStorageImpl() override;

  VariableValueStorageImpl(const VariableValueStorageImpl&) = delete;
  VariableValueStorageImpl& operator=(const VariableValueStorageImpl&) = delete;

  // VariableValueStorage:
  const scada::ItemInfo* FindItemInfo(const scada::NodeId& item_id) override;
  void WriteItemsInfo(const scada::ItemInfo& info) override;
  void Flush() override;
  void AddDelegate(Delegate* delegate) override;
  void RemoveDelegate(Delegate* delegate) override;

 private:
  // The "System" historical database, looked up at each use.
  HistoricalDatabase* GetSystemDatabase() const;
  void Load();
  // Drops the null slots once they are half of the list, unless a flush
  // walks it.
  void CompactDelegates();

  BoostLogger logger_;
  scada::AddressSpace& address_space_;
  bool loaded_ = false;
  std::map<scada::NodeId, scada::ItemInfo> items_;
  // Every data item registers: 100,000 of them must not cost a scan each.
  // In registration order; a removed delegate leaves a null slot until the
  // next compaction.
  std::vector<Delegate*> delegates_;
  std::unordered_map<Delegate*, size_t> delegate_slots_;
  size_t removed_delegates_ = 0;
  bool flushing_ = false;
};

#endif  // SERVER_NODE_MANAGERS_VARIABLE_VALUE_STORAGE_IMPL_H_
