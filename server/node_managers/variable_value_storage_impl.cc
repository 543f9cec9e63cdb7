/*
 * Keeps the last values in a map filled once from the database, and a list of delegates that Flush
 * walks to write current values back. Writes go to the database and leave the map alone, so
 * FindItemInfo keeps answering with what the load read. The index in delegate_slots_ must match
 * each delegate's position in delegates_, which lets RemoveDelegate clear a slot without a scan.
 */
#include "server/node_managers/variable_value_storage_impl.h"

#include <utility>
#include <vector>

#include "base/synchronization/waitable_event.h"
#include "core/address_space/address_space.h"
#include "core/scada_node_ids.h"
#include "server/storage/history/historical_database.h"

VariableValueStorageImpl::VariableValueStorageImpl(
    scada::AddressSpace& address_space)
    : logger_(MakeBoostLogger("ValueStorage")), address_space_(address_space) {}

VariableValueStorageImpl::~VariableValueStorageImpl() = default;

HistoricalDatabase* VariableValueStorageImpl::GetSystemDatabase() const {
  return dynamic_cast<HistoricalDatabase*>(
      address_space_.GetNode(scada::id::System));
}

void VariableValueStorageImpl::Load() {
  // Set before the read, so a missing database is not searched for again by later lookups.
  loaded_ = true;
  BOOST_LOG_SEV(logger_, kLogInfo) << "Reading data variable values...";
  std::vector<scada::ItemInfo> items;
  if (HistoricalDatabase* database = GetSystemDatabase()) {
    // The callback writes to locals of this frame by reference, so Load must not return before the
    // signal.
    base::WaitableEvent done(base::WaitableEvent::ResetPolicy::AUTOMATIC);
    // Answered on the database's worker (or at once when it never opened),
    // never through the io_context that this thread runs.
    database->GetItemsInfo([&](std::vector<scada::ItemInfo>&& read) {
      items = std::move(read);
      done.Signal();
    });
    done.Wait();
  } else {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << "System historical database wasn't found";
  }
  // emplace keeps the first record of an id.
  for (scada::ItemInfo& item : items)
    items_.emplace(item.item_id, std::move(item));
}

const scada::ItemInfo* VariableValueStorageImpl::FindItemInfo(
    const scada::NodeId& item_id) {
  if (!loaded_) Load();
  auto i = items_.find(item_id);
  return i == items_.end() ? nullptr : &i->second;
}

void VariableValueStorageImpl::WriteItemsInfo(const scada::ItemInfo& info) {
  if (HistoricalDatabase* database = GetSystemDatabase())
    database->WriteItemsInfo(info);
}

void VariableValueStorageImpl::Flush() {
  // Delegates added meanwhile wait for the next flush; removed ones leave
  // null slots, compacted afterwards. The database is looked up once for
  // all of them.
  HistoricalDatabase* database = GetSystemDatabase();
  // GetItemInfo may call back into RemoveDelegate; compacting then would shift entries under the
  // index and the walk would miss some.
  flushing_ = true;
  const size_t count = delegates_.size();
  for (size_t i = 0; i < count; ++i) {
    if (Delegate* delegate = delegates_[i]) {
      const scada::ItemInfo info = delegate->GetItemInfo();
      if (database) database->WriteItemsInfo(info);
    }
  }
  flushing_ = false;
  CompactDelegates();
}

void VariableValueStorageImpl::AddDelegate(Delegate* delegate) {
  // The slot recorded here is the index that push_back fills next; a null or repeated delegate
  // changes nothing.
  if (!delegate ||
      !delegate_slots_.try_emplace(delegate, delegates_.size()).second)
    return;
  delegates_.push_back(delegate);
}

void VariableValueStorageImpl::RemoveDelegate(Delegate* delegate) {
  auto slot = delegate_slots_.find(delegate);
  if (slot == delegate_slots_.end()) return;
  delegates_[slot->second] = nullptr;
  delegate_slots_.erase(slot);
  ++removed_delegates_;
  CompactDelegates();
}

void VariableValueStorageImpl::CompactDelegates() {
  // More than half must be null: of 4 slots, 2 removed (4 <= 4) stay, a third (6 > 4) triggers the
  // pass.
  if (flushing_ || removed_delegates_ * 2 <= delegates_.size()) return;
  size_t kept = 0;
  // kept never passes the read position, so entries move down in place and keep their order.
  for (Delegate* delegate : delegates_) {
    if (!delegate) continue;
    delegate_slots_[delegate] = kept;
    delegates_[kept++] = delegate;
  }
  delegates_.resize(kept);
  removed_delegates_ = 0;
}
