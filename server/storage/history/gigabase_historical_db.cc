/*
 * Keeps events, item values, last values and links to unacknowledged events in five tables of one
 * object database, as fixed-size records whose fields are copied in and out at byte offsets.
 * Writes change a table at once and ask the committer for a delayed commit that covers everything
 * written until then. Reads select object ids by field and time, then peek at each record and
 * decode it. An unacknowledged event has a link record, which acknowledging uses up and the
 * deletions remove, so events and links must change together. Value reads run in transactions that
 * point into the store's tables.
 */
#include "server/storage/history/gigabase_historical_db.h"

#include <algorithm>
#include <cstring>

#include "base/strings/utf_string_conversions.h"
#include "base/time/tick_clock.h"
#include "common/executor.h"
#include "server/storage/objectdb/object_database.h"

namespace history {

namespace gigabase_detail {

using objectdb::Comparator;
using objectdb::FieldType;
using objectdb::kAutoIncrement;
using objectdb::kDuplicates;
using objectdb::kIndexed;
using objectdb::kUnique;
using objectdb::ObjectId;
using objectdb::Query;
using objectdb::TableDescriptor;
using objectdb::Value;

// Users are numeric nodes of this namespace.
constexpr scada::NamespaceIndex kUsersNamespace = 5;
// Bytes of an event message kept, before its terminating NUL.
constexpr size_t kMaxMessageBytes = 100;

// Field offsets of the records.
namespace event_field {
// The message takes bytes 44 to 144, 100 bytes of text and a NUL, so the acknowledged flag follows
// at 145. Bytes 28 to 31 and 146 to 151 belong to no field; they put the next 8-byte field on a
// multiple of 8.
constexpr uint32_t kId = 0, kTime = 8, kChangeMask = 16, kSeverity = 18,
                   kSourceNamespace = 19, kSourceId = 20, kUserId = 24,
                   kValue = 32, kQualifier = 40, kMessage = 44, kAcked = 145,
                   kAcknowledgeTime = 152, kAcknowledgeUserId = 160,
                   kAcknowledgeId = 164, kSize = 168;
}
namespace value_field {
// Bytes 4 to 7 are a gap before the 8-byte time, and the size is rounded up from 36 to 40.
constexpr uint32_t kItem = 0, kTime = 8, kCollectionTime = 16, kValue = 24,
                   kQualifier = 32, kSize = 40;
}
namespace last_field {
constexpr uint32_t kItemType = 0, kItemId = 4, kTime = 8, kValue = 16,
                   kQualifier = 24, kChangeTime = 32, kSize = 40;
}
namespace link_field {
constexpr uint32_t kAcknowledgeId = 0, kEventId = 4, kSize = 8;
}

// The id is filled in by the database on insertion, so `WriteEvent` leaves it zero and reads it
// back afterwards. Times are indexed with duplicates, since several events may share one.
TableDescriptor EventLayout() {
  using namespace event_field;
  return {"ArchiveEvent",
          kSize,
          {{"id", kId, 4, FieldType::kInt4, kIndexed | kUnique | kAutoIncrement},
           {"time", kTime, 8, FieldType::kRaw, kIndexed | kDuplicates,
            Comparator::kFileTime},
           {"change_mask", kChangeMask, 2, FieldType::kInt2},
           {"sev", kSeverity, 1, FieldType::kInt1},
           {"tid", kSourceNamespace, 1, FieldType::kInt1},
           {"rid", kSourceId, 4, FieldType::kInt4},
           {"uid", kUserId, 4, FieldType::kInt4},
           {"value", kValue, 8, FieldType::kReal8},
           {"qualifier", kQualifier, 4, FieldType::kInt4},
           {"message", kMessage, 101, FieldType::kRaw, 0, Comparator::kMemcmp},
           {"acked", kAcked, 1, FieldType::kInt1},
           {"acknowledge_time", kAcknowledgeTime, 8, FieldType::kRaw, 0,
            Comparator::kFileTime},
           {"acknowledge_user_id", kAcknowledgeUserId, 4, FieldType::kInt4},
           {"acknowledge_id", kAcknowledgeId, 4, FieldType::kInt4}},
          {}};
}

TableDescriptor ValueLayout(std::string name) {
  using namespace value_field;
  // The compound index serves "item = N and time <= T, newest first"
  // without sorting an item's whole history.
  return {std::move(name),
          kSize,
          {{"item", kItem, 4, FieldType::kInt4, kIndexed | kDuplicates},
           {"time", kTime, 8, FieldType::kRaw, kIndexed | kDuplicates,
            Comparator::kFileTime},
           {"collection_time", kCollectionTime, 8, FieldType::kRaw, 0,
            Comparator::kFileTime},
           {"value", kValue, 8, FieldType::kReal8},
           {"qualifier", kQualifier, 4, FieldType::kInt4}},
          {{"item", "time"}}};
}

// Neither index is declared unique, so `WriteItemsInfo` itself has to keep an item down to one
// record.
TableDescriptor LastValueLayout() {
  using namespace last_field;
  return {"LastTvq",
          kSize,
          {{"item_type", kItemType, 4, FieldType::kInt4, kIndexed},
           {"item_id", kItemId, 4, FieldType::kInt4, kIndexed},
           {"time", kTime, 8, FieldType::kRaw, 0, Comparator::kFileTime},
           {"value", kValue, 8, FieldType::kReal8},
           {"qualifier", kQualifier, 4, FieldType::kInt4},
           {"change_time", kChangeTime, 8, FieldType::kRaw, 0,
            Comparator::kFileTime}},
          {}};
}

// Maps an acknowledge id to the id of its event, so that acknowledging needs no search through the
// events. The unique index allows one open link per acknowledge id.
TableDescriptor UnackedLayout() {
  using namespace link_field;
  return {"UnackedEvent",
          kSize,
          {{"acknowledge_id", kAcknowledgeId, 4, FieldType::kInt4,
            kIndexed | kUnique},
           {"event_id", kEventId, 4, FieldType::kInt4}},
          {}};
}

// Callers name `T` explicitly, because its size decides how many bytes are written: a plain `1`
// for a one-byte flag would otherwise overwrite four. The record must already be long enough for
// offset plus size.
template <typename T>
void Put(std::string& record, uint32_t offset, T value) {
  std::memcpy(record.data() + offset, &value, sizeof value);
}

// `T` must have the width of the stored field. Copying the bytes avoids any demand on the
// alignment of the record's data.
template <typename T>
T Get(std::string_view record, uint32_t offset) {
  T value;
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

Value TimeValue(base::Time time) {
  return Value::Time(TimeToInt64(time));
}

// Ids and acknowledge ids are unsigned; the fields are signed 4-byte
// integers holding the same bits.
Value IdValue(uint32_t id) {
  // An id of 3,000,000,000 is searched as -1,294,967,296, the same 32 bits that `Put<uint32_t>`
  // stored.
  return Value::Int(static_cast<int32_t>(id));
}

// A user id of 0 is "no user".
uint32_t UserToInt(const scada::NodeId& user) {
  // Just the number is stored; `UserFromInt` puts `kUsersNamespace` back when the event is read.
  return user.IsNull() ? 0 : user.GetNumericId();
}

scada::NodeId UserFromInt(uint32_t id) {
  return id == 0 ? scada::NodeId() : scada::NodeId(id, kUsersNamespace);
}

// The limit counts UTF-8 bytes, not characters: 60 Cyrillic letters take 120 bytes, of which the
// first 100, or 50 letters, are kept.
std::string MessageBytes(const scada::LocalizedText& message) {
  std::string utf8 = base::UTF16ToUTF8(message);
  if (utf8.size() > kMaxMessageBytes)
    utf8.resize(kMaxMessageBytes);
  return utf8;
}

scada::DataValue ValueFromRecord(std::string_view record) {
  using namespace value_field;
  scada::DataValue value;
  value.value = ValueFromDouble(Get<double>(record, kValue));
  value.qualifier = Get<uint32_t>(record, kQualifier);
  value.source_time = TimeFromInt64(Get<int64_t>(record, kTime));
  value.server_time = TimeFromInt64(Get<int64_t>(record, kCollectionTime));
  return value;
}

scada::Event EventFromRecord(std::string_view record) {
  using namespace event_field;
  scada::Event event;
  event.time = TimeFromInt64(Get<int64_t>(record, kTime));
  event.change_mask = Get<uint16_t>(record, kChangeMask);
  event.severity = Get<uint8_t>(record, kSeverity);
  event.node_id = scada::NodeId(Get<uint32_t>(record, kSourceId),
                                Get<uint8_t>(record, kSourceNamespace));
  event.user_id = UserFromInt(Get<uint32_t>(record, kUserId));
  event.value = ValueFromDouble(Get<double>(record, kValue));
  event.qualifier = Get<uint32_t>(record, kQualifier);
  // The view is limited to the message field before the search for the NUL, so the bytes of the
  // following fields can't become part of the text.
  std::string_view message = record.substr(kMessage, kMaxMessageBytes + 1);
  message = message.substr(0, message.find('\0'));
  event.message = base::UTF8ToUTF16(message);
  event.acked = Get<uint8_t>(record, kAcked) != 0;
  event.acknowledge_id = Get<uint32_t>(record, kAcknowledgeId);
  event.acknowledged_time =
      TimeFromInt64(Get<int64_t>(record, kAcknowledgeTime));
  event.acknowledged_user_id =
      UserFromInt(Get<uint32_t>(record, kAcknowledgeUserId));
  return event;
}

// The table a value read or an item deletion looks in: only namespaces 1
// and 2 have one, although writes of other namespaces land in "ArchiveTit".
bool HasReadableValues(scada::NamespaceIndex namespace_index) {
  return namespace_index == 1 || namespace_index == 2;
}

}  // namespace gigabase_detail

// A forward read returns the last value before `from` (when there is one),
// then the values from `from` to `to` inclusive, ascending. A backward read
// (from later than a non-null to) returns the values from `from` down to
// `to`, then the last value before `to`. Batches resume after the last
// record returned, so values written between them are not repeated.
class GigabaseHistoricalDB::ReadValuesTransactionImpl
    : public HistoryReadRawTransaction {
 public:
  // An item with a non-numeric id or in a namespace without a readable table leaves `table_` null.
  // The transaction then starts in `kDone`, and its first `Read` completes with no values instead
  // of failing.
  ReadValuesTransactionImpl(GigabaseHistoricalDB& store,
                            const scada::HistoryReadRawDetails& details)
      : details_(details) {
    using namespace gigabase_detail;  // NOLINT
    forward_ = details_.to.is_null() || details_.from <= details_.to;
    if (details_.node_id.is_numeric() &&
        HasReadableValues(details_.node_id.namespace_index())) {
      table_ = store.ValueTable(details_.node_id);
      item_ = details_.node_id.GetNumericId();
    }
    phase_ = !table_ ? Phase::kDone
             : forward_ ? Phase::kBefore
                        : Phase::kRange;
  }

  // The extra value outside the range counts towards `max_count`. With a count of 3, one value
  // before `from` and five in the range, a forward read returns the earlier value and two more,
  // then the other three, then an empty batch that completes. Only that last query comes back
  // short and so shows that the range is used up.
  bool Read(size_t max_count, std::vector<scada::DataValue>& values) override {
    using namespace gigabase_detail;  // NOLINT
    if (max_count == 0 || max_count > kMaxReadCount)
      max_count = kMaxReadCount;
    size_t taken = 0;
    while (phase_ != Phase::kDone && taken < max_count) {
      if (phase_ == Phase::kBefore || phase_ == Phase::kAfter) {
        // The last value before the range's earlier end.
        Query query = ItemQuery();
        // The bound is exclusive, so a value exactly at it is returned once, by the range query.
        // Descending order with a limit of 1 picks the newest of the earlier values.
        query.upper = TimeValue(forward_ ? details_.from : details_.to);
        query.upper_inclusive = false;
        query.descending = true;
        query.limit = 1;
        for (ObjectId id : table_->Select(query)) {
          values.push_back(ValueFromRecord(*table_->Peek(id)));
          ++taken;
        }
        // Moves on whether or not a value was found, so an item without earlier history doesn't
        // hold up the read.
        phase_ = phase_ == Phase::kBefore ? Phase::kRange : Phase::kDone;
        continue;
      }
      Query query = ItemQuery();
      // `from` is the later end in a backward read, so the two swap roles here.
      const base::Time& lower = forward_ ? details_.from : details_.to;
      const base::Time& upper = forward_ ? details_.to : details_.from;
      query.lower = TimeValue(lower);
      if (!upper.is_null())
        query.upper = TimeValue(upper);
      query.descending = !forward_;
      // What is left of the batch after a value taken before the range.
      query.limit = max_count - taken;
      // Time alone can't mark the place, because several records may share it. The object id tells
      // them apart, so none is skipped or repeated when a batch ends between two of them.
      if (last_id_ != objectdb::kNoObject) {
        query.after_value = Value::Time(last_time_);
        query.after_id = last_id_;
      }
      std::vector<ObjectId> ids = table_->Select(query);
      for (ObjectId id : ids) {
        std::string_view record = *table_->Peek(id);
        values.push_back(ValueFromRecord(record));
        last_time_ = Get<int64_t>(record, value_field::kTime);
        last_id_ = id;
      }
      taken += ids.size();
      // Fewer records than asked for means that the range is exhausted. A batch that is exactly
      // full leaves the phase as it is, and the next pass or the next `Read` finds out.
      if (ids.size() < query.limit)
        phase_ = forward_ ? Phase::kDone : Phase::kAfter;
    }
    return phase_ == Phase::kDone;
  }

 private:
  // A forward read goes through `kBefore`, `kRange` and `kDone`, a backward one through `kRange`,
  // `kAfter` and `kDone`.
  enum class Phase { kBefore, kRange, kAfter, kDone };

  // The part common to both queries of `Read`. Equality on the item with a range and order on time
  // is what the compound index of `ValueLayout` serves.
  objectdb::Query ItemQuery() const {
    using namespace gigabase_detail;
    Query query;
    query.equal = {{"item", IdValue(item_)}};
    query.range_field = "time";
    query.order_field = "time";
    return query;
  }

  const scada::HistoryReadRawDetails details_;
  // Points to a table of the store and is not owned, so the transaction must not be used after the
  // store is gone.
  objectdb::Table* table_ = nullptr;
  uint32_t item_ = 0;
  bool forward_ = true;
  Phase phase_ = Phase::kDone;
  // Has a meaning only once `last_id_` is set, that is, after the first record of the range was
  // returned.
  int64_t last_time_ = 0;
  objectdb::ObjectId last_id_ = objectdb::kNoObject;
};

GigabaseHistoricalDB::GigabaseHistoricalDB(Executor& executor,
                                           const base::FilePath& directory,
                                           ErrorHandler error_handler,
                                           const base::TickClock* tick_clock)
    : tick_clock_(tick_clock ? tick_clock : base::DefaultTickClock()),
      committer_(executor, kCommitDelayNs, [this] { return Commit(); },
                 std::move(error_handler), /*retry_failed=*/false) {
    using namespace gigabase_detail;  // NOLINT
  std::string error;
  db_ = objectdb::Database::Open(directory.Append("history.gb").value(),
                                 &error);
  // There is no database object to ask for its last error yet, so the text comes from `Open`.
  if (!db_)
    throw OpenError(error);
  events_ = db_->GetTable(EventLayout());
  values_ts_ = db_->GetTable(ValueLayout("ArchiveTs"));
  values_tit_ = db_->GetTable(ValueLayout("ArchiveTit"));
  last_values_ = db_->GetTable(LastValueLayout());
  unacked_ = db_->GetTable(UnackedLayout());
  // The other methods use the table pointers without checking them, so a single missing table has
  // to end the construction.
  if (!events_ || !values_ts_ || !values_tit_ || !last_values_ || !unacked_ ||
      !db_->Commit()) {
    throw OpenError(db_->last_error());
  }
}

// A commit task still queued at this point finds the committer gone when it runs and so never
// touches the closed database.
GigabaseHistoricalDB::~GigabaseHistoricalDB() {
  using namespace gigabase_detail;  // NOLINT
  db_->Close();
}

// Returns the empty text that the committer takes for success. The committer is built without
// retries, so after a failure it reports the text and the next commit is queued by a later write.
std::string GigabaseHistoricalDB::Commit() {
  using namespace gigabase_detail;  // NOLINT
  return db_->Commit() ? std::string() : db_->last_error();
}

// Namespace 1 has a table of its own and every other namespace shares the second one. Reading and
// deleting an item's values therefore check `HasReadableValues` before they come here.
objectdb::Table* GigabaseHistoricalDB::ValueTable(
    const scada::NodeId& item) const {
  using namespace gigabase_detail;  // NOLINT
  return item.namespace_index() == 1 ? values_ts_ : values_tit_;
}

void GigabaseHistoricalDB::ReadItemsInfo(std::vector<scada::ItemInfo>& items) {
  using namespace gigabase_detail;  // NOLINT
  // The records stay until this run replaces them: a process that ends
  // without its shutdown keeps the values of the last clean stop.
  last_values_->ForEach([&](ObjectId, std::string_view record) {
    using namespace last_field;
    scada::ItemInfo item;
    item.item_id =
        scada::NodeId(Get<uint32_t>(record, kItemId),
                      static_cast<scada::NamespaceIndex>(
                          Get<uint32_t>(record, kItemType)));
    item.value.value = ValueFromDouble(Get<double>(record, kValue));
    item.value.qualifier = Get<uint32_t>(record, kQualifier);
    // The record holds no collection time, so the item's `server_time` keeps its default.
    item.value.source_time = TimeFromInt64(Get<int64_t>(record, kTime));
    item.change_time = TimeFromInt64(Get<int64_t>(record, kChangeTime));
    items.push_back(std::move(item));
    return true;
  });
}

void GigabaseHistoricalDB::WriteItemsInfo(const scada::ItemInfo& item) {
  using namespace gigabase_detail;  // NOLINT
  using namespace last_field;
  const uint32_t id = item.item_id.GetNumericId();
  const uint32_t type = item.item_id.namespace_index();
  // The first write of a run clears the records of the run before, which also drops items that are
  // no longer written. Later writes replace only their own item's record. `ReadItemsInfo` must
  // therefore come before the first write to see the old values.
  if (!items_info_replaced_) {
    last_values_->RemoveAll();
    items_info_replaced_ = true;
  } else {
    Query same;
    same.equal = {{"item_id", IdValue(id)}, {"item_type", IdValue(type)}};
    last_values_->Remove(last_values_->Select(same));
  }
  std::string record(kSize, '\0');
  Put<uint32_t>(record, kItemType, type);
  Put<uint32_t>(record, kItemId, id);
  Put<int64_t>(record, kTime, TimeToInt64(item.value.source_time));
  Put<double>(record, kValue, ValueToDouble(item.value.value));
  Put<uint32_t>(record, kQualifier, item.value.qualifier);
  Put<int64_t>(record, kChangeTime, TimeToInt64(item.change_time));
  if (last_values_->Insert(record) == objectdb::kNoObject)
    throw std::runtime_error("Can't store the last value: " +
                             db_->last_error());
  committer_.Schedule();
}

void GigabaseHistoricalDB::WriteValue(const scada::NodeId& item,
                                      const scada::DataValue& value) {
  using namespace gigabase_detail;  // NOLINT
  using namespace value_field;
  const uint32_t id = item.GetNumericId();
  double number = 0;
  // A value that can't be read as a number is skipped quietly: no record, no error and no commit.
  if (!value.value.Get(number))
    return;
  // Starts as zeros, so the gaps between the fields have defined bytes.
  std::string record(kSize, '\0');
  Put<uint32_t>(record, kItem, id);
  Put<int64_t>(record, kTime, TimeToInt64(value.source_time));
  Put<int64_t>(record, kCollectionTime, TimeToInt64(value.server_time));
  Put<double>(record, kValue, number);
  Put<uint32_t>(record, kQualifier, value.qualifier);
  // No older record is looked up first, so writing the same item and time twice adds two records.
  if (ValueTable(item)->Insert(record) == objectdb::kNoObject)
    throw std::runtime_error("Can't store the value: " + db_->last_error());
  committer_.Schedule();
}

void GigabaseHistoricalDB::ReadEvents(base::Time from, base::Time to,
                                      const scada::EventFilter& filter,
                                      std::vector<scada::Event>& events) {
  using namespace gigabase_detail;  // NOLINT
  // A filter that selects neither acknowledged nor unacknowledged events has an empty answer, so
  // the query is spared.
  if (!filter.Selects(true) && !filter.Selects(false))
    return;
  Query query;
  query.range_field = "time";
  // A null time leaves its end of the range open.
  if (!from.is_null())
    query.lower = TimeValue(from);
  if (!to.is_null())
    query.upper = TimeValue(to);
  // No order asked: the records come in the order they were written.
  for (ObjectId id : events_->Select(query)) {
    std::string_view record = *events_->Peek(id);
    // Tests the raw flag before decoding, so events that the filter drops cost no text conversion.
    if (!filter.Selects(Get<uint8_t>(record, event_field::kAcked) != 0))
      continue;
    events.push_back(EventFromRecord(record));
  }
}

void GigabaseHistoricalDB::WriteEvent(const scada::Event& event) {
  using namespace gigabase_detail;  // NOLINT
  using namespace event_field;
  std::string record(kSize, '\0');
  Put<int64_t>(record, kTime, TimeToInt64(event.time));
  Put<uint16_t>(record, kChangeMask, static_cast<uint16_t>(event.change_mask));
  Put<uint8_t>(record, kSeverity, static_cast<uint8_t>(event.severity));
  Put<uint8_t>(record, kSourceNamespace,
               static_cast<uint8_t>(event.node_id.namespace_index()));
  Put<uint32_t>(record, kSourceId, event.node_id.GetNumericId());
  Put<uint32_t>(record, kUserId, UserToInt(event.user_id));
  Put<double>(record, kValue, ValueToDouble(event.value));
  Put<uint32_t>(record, kQualifier, event.qualifier);
  const std::string message = MessageBytes(event.message);
  // `MessageBytes` gives at most 100 bytes for a field of 101, so the copy can't reach the flag
  // behind it, and the zeros already in the record end the text.
  std::memcpy(record.data() + kMessage, message.data(), message.size());
  Put<uint8_t>(record, kAcked, event.acked ? 1 : 0);
  Put<int64_t>(record, kAcknowledgeTime,
               TimeToInt64(event.acknowledged_time));
  Put<uint32_t>(record, kAcknowledgeUserId,
                UserToInt(event.acknowledged_user_id));
  Put<uint32_t>(record, kAcknowledgeId, event.acknowledge_id);
  const ObjectId oid = events_->Insert(record);
  if (oid == objectdb::kNoObject)
    throw std::runtime_error("Can't store the event: " + db_->last_error());
  // This merely queues a delayed task. The link inserted below is in place before that task runs,
  // so event and link go into the same commit.
  committer_.Schedule();
  if (event.acked)
    return;
  std::string link(link_field::kSize, '\0');
  Put<uint32_t>(link, link_field::kAcknowledgeId, event.acknowledge_id);
  // The id was assigned during the insertion, so it has to be read from the stored record; the
  // local `record` still holds 0.
  Put<int32_t>(link, link_field::kEventId,
               Get<int32_t>(*events_->Peek(oid), kId));
  if (unacked_->Insert(link) == objectdb::kNoObject) {
    // An event that could never be acknowledged is not kept half-written.
    std::string error = db_->last_error();
    events_->Remove(oid);
    throw std::runtime_error("Can't store the event: " + error);
  }
}

// Follows the link from the acknowledge id to the event and sets the event's flag, time and user.
// An unknown id gives false, and so does a second acknowledgement, because the first one removed
// the link.
bool GigabaseHistoricalDB::AcknowledgeEvent(uint32_t acknowledge_id,
                                            base::Time time,
                                            const scada::NodeId& user) {
  using namespace gigabase_detail;  // NOLINT
  Query by_acknowledge_id;
  by_acknowledge_id.equal = {{"acknowledge_id", IdValue(acknowledge_id)}};
  std::vector<ObjectId> links = unacked_->Select(by_acknowledge_id);
  if (links.empty())
    return false;
  // Read before the link is removed, as the record is gone afterwards.
  const int32_t event_id =
      Get<int32_t>(*unacked_->Peek(links.front()), link_field::kEventId);
  unacked_->Remove(links);
  // Queued already here, so that the link's removal is committed even when the event turns out to
  // be missing and the result is false.
  committer_.Schedule();

  Query by_id;
  by_id.equal = {{"id", Value::Int(event_id)}};
  std::vector<ObjectId> events = events_->Select(by_id);
  // A link whose event is gone (removed by retention) is dropped.
  if (events.empty())
    return false;
  // The stored record is copied, three fields are changed in the copy, and the whole record is
  // written back, so the other fields keep their bytes.
  std::string record(*events_->Peek(events.front()));
  Put<uint8_t>(record, event_field::kAcked, 1);
  Put<int64_t>(record, event_field::kAcknowledgeTime, TimeToInt64(time));
  Put<uint32_t>(record, event_field::kAcknowledgeUserId, UserToInt(user));
  if (!events_->Update(events.front(), record))
    throw std::runtime_error("Can't store the event: " + db_->last_error());
  return true;
}

// Compares the event id as well, so a link with the same acknowledge id that belongs to another
// event stays. It queues no commit; the callers do that.
void GigabaseHistoricalDB::RemoveUnackedLink(uint32_t acknowledge_id,
                                             int32_t event_id) {
  using namespace gigabase_detail;  // NOLINT
  Query query;
  query.equal = {{"acknowledge_id", IdValue(acknowledge_id)}};
  for (ObjectId link : unacked_->Select(query)) {
    if (Get<int32_t>(*unacked_->Peek(link), link_field::kEventId) == event_id)
      unacked_->Remove(link);
  }
}

int GigabaseHistoricalDB::DeleteEventsBefore(base::Time time) {
  using namespace gigabase_detail;  // NOLINT
  Query query;
  // Oldest first, so a call that stops early has removed the oldest events and the next call goes
  // on from there.
  query.range_field = query.order_field = "time";
  query.upper = TimeValue(time);
  // An event exactly at `time` is kept.
  query.upper_inclusive = false;
  query.limit = kMaxDeletesPerCall;
  // Taken before the selection, so the time spent on the query counts towards the budget too.
  const base::TimeTicks start = tick_clock_->NowTicks();
  const base::TimeDelta budget =
      base::TimeDelta::FromMilliseconds(kDeleteBudgetMs);
  int count = 0;
  for (ObjectId id : events_->Select(query)) {
    // Checked before each event, never between a link and its event, so stopping here can't leave
    // a link without its event.
    if (tick_clock_->NowTicks() - start >= budget)
      break;
    std::string_view record = *events_->Peek(id);
    // An unacknowledged event still has a link, which has to go with it. The record is read before
    // `Remove` below takes it away.
    if (Get<uint8_t>(record, event_field::kAcked) == 0) {
      RemoveUnackedLink(Get<uint32_t>(record, event_field::kAcknowledgeId),
                        Get<int32_t>(record, event_field::kId));
    }
    events_->Remove(id);
    ++count;
  }
  if (count)
    committer_.Schedule();
  return count;
}

// Removes the item's values without a limit per call and returns how many there were. The links
// taken from its events are not part of the count.
int GigabaseHistoricalDB::DeleteItemHistory(const scada::NodeId& item) {
  using namespace gigabase_detail;  // NOLINT
  const uint32_t id = item.GetNumericId();
  const scada::NamespaceIndex namespace_index = item.namespace_index();
  int count = 0;
  // For other namespaces no values are removed and the count stays 0, but the links of the item's
  // events are still dropped below.
  if (HasReadableValues(namespace_index)) {
    objectdb::Table* table = ValueTable(item);
    Query query;
    query.equal = {{"item", IdValue(id)}};
    count = static_cast<int>(table->Remove(table->Select(query)));
  }
  // The item's events stay, but can no longer be acknowledged.
  Query events;
  // The namespace is stored in a signed one-byte field, so the search uses the same low 8 bits:
  // namespace 200 is looked up as -56.
  events.equal = {
      {"tid", Value::Int(static_cast<int8_t>(namespace_index & 0xFF))},
      {"rid", IdValue(id)}};
  for (ObjectId event : events_->Select(events)) {
    std::string_view record = *events_->Peek(event);
    if (Get<uint8_t>(record, event_field::kAcked) == 0) {
      RemoveUnackedLink(Get<uint32_t>(record, event_field::kAcknowledgeId),
                        Get<int32_t>(record, event_field::kId));
    }
  }
  // Queued even when the count is 0, because links may have been removed.
  committer_.Schedule();
  return count;
}

int GigabaseHistoricalDB::DeleteValuesBefore(base::Time time) {
  using namespace gigabase_detail;  // NOLINT
  int count = 0;
  for (objectdb::Table* table : {values_ts_, values_tit_}) {
    Query query;
    query.range_field = query.order_field = "time";
    query.upper = TimeValue(time);
    query.upper_inclusive = false;
    // Both tables share one allowance: if the first gives up 300 values, the second may lose at
    // most `kMaxDeletesPerCall` less 300. When the first uses it up, the second waits for a later
    // call.
    query.limit = static_cast<size_t>(kMaxDeletesPerCall - count);
    if (query.limit == 0)
      break;
    count += static_cast<int>(table->Remove(table->Select(query)));
  }
  if (count)
    committer_.Schedule();
  return count;
}

std::unique_ptr<HistoryReadRawTransaction>
GigabaseHistoricalDB::CreateReadValuesTransaction(
    const scada::HistoryReadRawDetails& details) {
  using namespace gigabase_detail;  // NOLINT
  // The transaction keeps its own copy of the details, and its queries run in `Read`, not here.
  return std::make_unique<ReadValuesTransactionImpl>(*this, details);
}

}  // namespace history
