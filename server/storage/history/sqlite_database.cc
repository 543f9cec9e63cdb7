#include "server/storage/history/sqlite_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/time/time.h"
#include "common/executor.h"
#include "server/storage/sql/exception.h"

namespace history {

namespace {

constexpr char kPendingTable[] = "timed_data_pending";
constexpr char kValueColumns[] =
    "time, collection_time, item_id, value, qualifier";
constexpr char kCreateItemIndex[] =
    "CREATE INDEX timed_data_item_index ON timed_data(item_id, time)";

// A failed step is tried again a commit period later: the failure (a full
// disk, an open read on the side table) rarely passes sooner.
constexpr int64_t kIndexRetryDelayNs = SqliteDatabase::kCommitDelayNs;

constexpr char kEventColumns[] =
    "time, change_mask, severity, item_id, user_id, value, qualifier, "
    "message, ack_id, ack_time, ack_user_id";

// SQLite keeps no NaN: it stores NULL, which reads back as NaN here.
scada::Variant ValueFromColumn(const sql::Statement& statement, int column) {
  if (statement.ColumnType(column) == SQLITE_NULL)
    return std::numeric_limits<double>::quiet_NaN();
  return ValueFromDouble(statement.ColumnDouble(column));
}

void BindNodeIdOrNull(sql::Statement& statement, int index,
                      const scada::NodeId& node_id) {
  if (IsStorableNodeId(node_id))
    statement.BindInt64(index, NodeIdToInt64(node_id));
  else
    statement.BindNull(index);
}

scada::NodeId NodeIdFromColumn(const sql::Statement& statement, int column) {
  if (statement.ColumnType(column) == SQLITE_NULL) return scada::NodeId();
  return NodeIdFromInt64(statement.ColumnInt64(column));
}

base::Time TimeFromColumn(const sql::Statement& statement, int column) {
  if (statement.ColumnType(column) == SQLITE_NULL) return base::Time();
  return TimeFromInt64(statement.ColumnInt64(column));
}

// Whether the event row of a select of kEventColumns is acknowledged: only
// unacknowledged events keep their acknowledge id.
bool EventRowAcked(const sql::Statement& select) {
  return select.ColumnType(8) == SQLITE_NULL;
}

scada::Event EventFromRow(const sql::Statement& select) {
  const bool acked = EventRowAcked(select);
  scada::Event event;
  event.time = TimeFromInt64(select.ColumnInt64(0));
  event.change_mask = static_cast<uint32_t>(select.ColumnInt64(1));
  event.severity = static_cast<uint32_t>(select.ColumnInt64(2));
  event.node_id = NodeIdFromColumn(select, 3);
  event.user_id = NodeIdFromColumn(select, 4);
  event.value = ValueFromColumn(select, 5);
  event.qualifier = static_cast<scada::Qualifier>(select.ColumnInt64(6));
  event.message = select.ColumnText16(7);
  event.acked = acked;
  event.acknowledge_id =
      acked ? 0 : static_cast<uint32_t>(select.ColumnInt64(8));
  event.acknowledged_time = TimeFromColumn(select, 9);
  event.acknowledged_user_id = NodeIdFromColumn(select, 10);
  return event;
}

// The upper bound of a read: a null time is the end of time.
int64_t UpperBound(base::Time to) {
  return to.is_null() ? std::numeric_limits<int64_t>::max() : TimeToInt64(to);
}

}  // namespace

bool IsStorableNodeId(const scada::NodeId& node_id) {
  return node_id.is_numeric();
}

int64_t NodeIdToInt64(const scada::NodeId& node_id) {
  return static_cast<int64_t>(
      (static_cast<uint64_t>(node_id.namespace_index()) << 32) |
      static_cast<uint64_t>(node_id.GetNumericId()));
}

scada::NodeId NodeIdFromInt64(int64_t value) {
  const uint64_t bits = static_cast<uint64_t>(value);
  return scada::NodeId(
      static_cast<scada::NumericId>(bits & 0xFFFFFFFFu),
      static_cast<scada::NamespaceIndex>((bits >> 32) & 0xFFFF));
}

std::string ItemValuesQuery(bool ascending, const char* table) {
  // Values with the same time come in the order of their collection time.
  return std::string("SELECT time, collection_time, value, qualifier FROM ") +
         table + " WHERE item_id=?1 AND time>=?2 AND time<?3 ORDER BY " +
         (ascending ? "time ASC, collection_time ASC"
                    : "time DESC, collection_time DESC");
}

// The raw read cursor over one item's values, ascending when to >= from.
// Once the per-item index is built it is one query on timed_data. During
// the build the item's rows are in timed_data and the side table: each is
// read by its index in read order and the two streams are merged. A build
// step may move rows between the tables between two pages, so no query
// stays open after a page: the next page queries again from the last time
// returned and skips what was returned already.
class SqliteDatabase::ReadValuesTransactionImpl
    : public HistoryReadRawTransaction {
 public:
  ReadValuesTransactionImpl(SqliteDatabase& database,
                            const scada::HistoryReadRawDetails& details)
      : database_(database),
        details_(details),
        from_(TimeToInt64(details_.from)),
        to_(UpperBound(details_.to)),
        ascending_(to_ >= from_),
        lower_(std::min(from_, to_)),
        upper_(std::max(from_, to_)) {}

  bool Read(size_t max_count, std::vector<scada::DataValue>& values) override {
    if (max_count == 0 || max_count > kMaxReadCount) max_count = kMaxReadCount;
    if (cursors_.empty()) Query();
    const base::TickClock& clock = *database_.read_clock_;
    const base::TimeTicks start = clock.NowTicks();
    for (size_t taken = 0;;) {
      Cursor* head = nullptr;
      for (Cursor& cursor : cursors_) {
        if (cursor.has_row && (!head || Before(cursor.key, head->key)))
          head = &cursor;
      }
      if (!head) {
        cursors_.clear();
        return true;
      }
      const Key key = head->key;
      if (Skip(key)) {
        head->Next();
        continue;
      }
      scada::DataValue value;
      value.value = ValueFromColumn(head->statement, 2);
      value.qualifier =
          static_cast<scada::Qualifier>(head->statement.ColumnInt64(3));
      value.source_time = TimeFromInt64(key.time);
      value.server_time = key.collection_time == 0
                              ? value.source_time
                              : TimeFromInt64(key.collection_time);
      values.push_back(std::move(value));
      if (have_last_ && key == last_) {
        ++ties_;
      } else {
        have_last_ = true;
        last_ = key;
        ties_ = 1;
      }
      head->Next();
      // The clock is read only every 128 rows.
      if ((taken % 128 == 0 &&
           clock.NowTicks() - start >= base::TimeDelta::FromSeconds(1)) ||
          ++taken >= max_count) {
        // Over both tables the next page queries again.
        if (cursors_.size() > 1) cursors_.clear();
        return false;
      }
    }
  }

 private:
  struct Key {
    int64_t time = 0;
    int64_t collection_time = 0;
    bool operator==(const Key&) const = default;
  };

  struct Cursor {
    sql::Statement statement;
    bool has_row = false;
    Key key;

    void Next() {
      has_row = statement.Step();
      if (has_row) key = {statement.ColumnInt64(0), statement.ColumnInt64(1)};
    }
  };

  // Whether `a` comes before `b` in read order.
  bool Before(const Key& a, const Key& b) const {
    const auto pair_a = std::make_pair(a.time, a.collection_time);
    const auto pair_b = std::make_pair(b.time, b.collection_time);
    return ascending_ ? pair_a < pair_b : pair_b < pair_a;
  }

  // After a new query, the rows that an earlier page returned.
  bool Skip(const Key& key) {
    if (!have_last_) return false;
    if (Before(key, last_)) return true;
    if (key == last_ && skip_ties_ > 0) {
      --skip_ties_;
      return true;
    }
    return false;
  }

  void Query() {
    std::vector<const char*> tables{"timed_data"};
    if (!database_.item_index_built()) tables.push_back(kPendingTable);
    int64_t lower = lower_;
    int64_t upper = upper_;
    // A new query starts at the time of the last row returned.
    if (have_last_) {
      if (ascending_)
        lower = last_.time;
      else
        upper = last_.time + 1;
      skip_ties_ = ties_;
    }
    cursors_.resize(tables.size());
    for (size_t i = 0; i < tables.size(); ++i) {
      Cursor& cursor = cursors_[i];
      cursor.statement.Prepare(database_.connection_,
                               ItemValuesQuery(ascending_, tables[i]).c_str());
      // An id without a number has no rows: nothing is ever stored under
      // it.
      if (IsStorableNodeId(details_.node_id))
        cursor.statement.BindInt64(0, NodeIdToInt64(details_.node_id));
      else
        cursor.statement.BindNull(0);
      cursor.statement.BindInt64(1, lower);
      cursor.statement.BindInt64(2, upper);
      cursor.Next();
    }
  }

  SqliteDatabase& database_;
  const scada::HistoryReadRawDetails details_;
  const int64_t from_;
  const int64_t to_;
  const bool ascending_;
  const int64_t lower_;
  const int64_t upper_;
  std::vector<Cursor> cursors_;
  // The last row returned and how many rows with its key were returned.
  bool have_last_ = false;
  Key last_;
  size_t ties_ = 0;
  size_t skip_ties_ = 0;
};

SqliteDatabase::SqliteDatabase(Executor& executor,
                               const base::FilePath& directory,
                               ErrorHandler error_handler,
                               const IndexBuildSteps& index_build,
                               const base::TickClock* read_clock)
    : executor_(executor),
      index_build_(index_build),
      read_clock_(read_clock),
      committer_(
          executor, kCommitDelayNs, [this] { return CommitAndBegin(); },
          std::move(error_handler), /*retry_failed=*/true) {
  connection_.set_exclusive_locking(true);
  connection_.set_journal_size_limit(kJournalSizeLimit);
  connection_.Open(directory.Append("history"));
  // Exclusive locking before WAL keeps the WAL index in process memory: no
  // shared-memory file, and no other process can read a live file.
  connection_.Execute("PRAGMA journal_mode=WAL");
  connection_.Execute("PRAGMA synchronous=FULL");

  {
    // A file with tables of its own but none of ours belongs to another
    // program: adding ours to it would mix two files into one.
    sql::Statement tables(connection_,
                          "SELECT name FROM sqlite_master WHERE type='table'");
    bool any = false;
    bool ours = false;
    while (tables.Step()) {
      any = true;
      const std::string name = tables.ColumnText(0);
      if (name == "timed_data" || name == "events" || name == "items_info")
        ours = true;
    }
    if (any && !ours) throw sql::Exception("The file is not a history file");
  }

  connection_.BeginTransaction();
  if (!connection_.DoesTableExist("timed_data")) {
    connection_.Execute(
        "CREATE TABLE timed_data(time INTEGER, collection_time INTEGER, "
        "item_id INTEGER, value FLOAT, qualifier INTEGER)");
    connection_.Execute(
        "CREATE INDEX timed_data_index ON timed_data(time, item_id)");
    connection_.Execute(kCreateItemIndex);
  } else {
    bool item_index = false;
    {
      sql::Statement index(connection_,
                           "SELECT 1 FROM sqlite_master WHERE type='index' "
                           "AND name='timed_data_item_index'");
      item_index = index.Step();
    }
    const bool pending = connection_.DoesTableExist(kPendingTable);
    if (!item_index && !pending) {
      connection_.Execute(
          "CREATE TABLE timed_data_pending(time INTEGER, collection_time "
          "INTEGER, item_id INTEGER, value FLOAT, qualifier INTEGER)");
      connection_.Execute(
          "CREATE INDEX timed_data_pending_index ON "
          "timed_data_pending(time, item_id)");
    }
    // Reads of one item during the build take the side table by item. A
    // side table from a build begun without it gets it here, in one go.
    if (pending || !item_index) {
      connection_.Execute(
          "CREATE INDEX IF NOT EXISTS timed_data_pending_item_index ON "
          "timed_data_pending(item_id, time)");
    }
    if (!item_index)
      index_state_ = IndexState::kDraining;
    else if (pending)
      index_state_ = IndexState::kFilling;
  }
  if (!connection_.DoesTableExist("events")) {
    connection_.Execute(
        "CREATE TABLE events(time INTEGER, change_mask INTEGER, severity "
        "INTEGER, item_id INTEGER, user_id INTEGER, value FLOAT, qualifier "
        "INTEGER, message TEXT, ack_id INTEGER, ack_time INTEGER, "
        "ack_user_id INTEGER)");
    connection_.Execute("CREATE INDEX events_time_index ON events(time)");
    connection_.Execute(
        "CREATE UNIQUE INDEX events_ack_index ON events(ack_id)");
  }

  timed_data_insert_.Prepare(
      connection_,
      "INSERT INTO timed_data(item_id, time, collection_time, value, "
      "qualifier) VALUES(?, ?, ?, ?, ?)");
  timed_data_delete_by_item_.Prepare(connection_,
                                     "DELETE FROM timed_data WHERE item_id=?");
  timed_data_delete_by_time_.Prepare(connection_,
                                     "DELETE FROM timed_data WHERE time<=?");
  events_insert_.Prepare(connection_,
                         (std::string("INSERT INTO events(") + kEventColumns +
                          ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                             .c_str());
  // Ordered by time: a client's event list must not depend on the plan
  // SQLite picks.
  const std::string select = std::string("SELECT ") + kEventColumns +
                             " FROM events WHERE time>=? AND time<=?";
  events_select_all_.Prepare(connection_,
                             (select + " ORDER BY time, rowid").c_str());
  events_select_acked_.Prepare(
      connection_,
      (select + " AND ack_id ISNULL ORDER BY time, rowid").c_str());
  events_select_unacked_.Prepare(
      connection_,
      (select + " AND ack_id NOTNULL ORDER BY time, rowid").c_str());
  // Pages: the filter is applied row by row, so that the limit bounds the
  // rows looked at and not only those selected.
  const std::string page_select =
      std::string("SELECT ") + kEventColumns + ", rowid FROM events WHERE ";
  events_page_same_time_.Prepare(
      connection_,
      (page_select + "time=?1 AND rowid>?2 ORDER BY rowid LIMIT ?3").c_str());
  events_page_.Prepare(
      connection_,
      (page_select + "time>=?1 AND time<=?2 ORDER BY time, rowid LIMIT ?3")
          .c_str());
  events_acknowledge_.Prepare(connection_,
                              "UPDATE events SET ack_id=NULL, ack_time=?, "
                              "ack_user_id=? WHERE ack_id=?");
  events_delete_by_item_.Prepare(connection_,
                                 "DELETE FROM events WHERE item_id=?");
  events_delete_by_time_.Prepare(connection_,
                                 "DELETE FROM events WHERE time<=?");

  const std::string error = CommitAndBegin();
  if (!error.empty()) throw sql::Exception(error);
  if (!item_index_built()) PostIndexStep(0);
}

SqliteDatabase::~SqliteDatabase() {
  try {
    if (connection_.IsInTransaction()) connection_.CommitTransaction();
  } catch (...) {
    // Nothing more can be done for a file that refuses its last commit;
    // what was committed before stays.
  }
  try {
    connection_.Close();
  } catch (...) {
  }
}

std::string SqliteDatabase::CommitAndBegin() {
  std::string error;
  try {
    if (connection_.IsInTransaction()) connection_.CommitTransaction();
  } catch (const std::exception& e) {
    error = e.what();
    // SQLite keeps the transaction after a busy or failed sync: nothing is
    // lost yet, so the commit is tried again later instead of rolled back.
    if (connection_.IsInTransaction()) return error;
  }
  try {
    connection_.BeginTransaction();
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what();
  }
  return error;
}

void SqliteDatabase::ReadItemsInfo(std::vector<scada::ItemInfo>& items) {
  if (!connection_.DoesTableExist("items_info")) return;
  // The records stay in the file until this run replaces them: a process
  // that ends without its shutdown keeps the values of the last clean stop.
  sql::Statement select(connection_,
                        "SELECT item_id, time, value, qualifier, "
                        "collection_time, change_time FROM items_info");
  while (select.Step()) {
    scada::ItemInfo item;
    item.item_id = NodeIdFromInt64(select.ColumnInt64(0));
    item.value.value = ValueFromColumn(select, 2);
    item.value.qualifier = static_cast<scada::Qualifier>(select.ColumnInt64(3));
    item.value.source_time = TimeFromColumn(select, 1);
    item.value.server_time = TimeFromColumn(select, 4);
    item.change_time = TimeFromColumn(select, 5);
    items.push_back(std::move(item));
  }
}

void SqliteDatabase::WriteItemsInfo(const scada::ItemInfo& item) {
  if (!items_info_replaced_) {
    if (!connection_.DoesTableExist("items_info")) {
      connection_.Execute(
          "CREATE TABLE items_info(item_id INTEGER, time INTEGER, value "
          "FLOAT, qualifier INTEGER, collection_time INTEGER, change_time "
          "INTEGER)");
    } else {
      connection_.Execute("DELETE FROM items_info");
    }
    items_info_replaced_ = true;
  }
  if (!items_info_insert_.is_prepared()) {
    items_info_insert_.Prepare(
        connection_,
        "INSERT INTO items_info(item_id, time, value, qualifier, "
        "collection_time, change_time) VALUES (?, ?, ?, ?, ?, ?)");
  }
  sql::ScopedReset reset(items_info_insert_);
  items_info_insert_.BindInt64(0, NodeIdToInt64(item.item_id));
  items_info_insert_.BindInt64(1, TimeToInt64(item.value.source_time));
  items_info_insert_.BindDouble(2, ValueToDouble(item.value.value));
  items_info_insert_.BindInt64(3, item.value.qualifier);
  items_info_insert_.BindInt64(4, TimeToInt64(item.value.server_time));
  items_info_insert_.BindInt64(5, TimeToInt64(item.change_time));
  items_info_insert_.Run();
  committer_.Schedule();
}

void SqliteDatabase::WriteValue(const scada::NodeId& item,
                                const scada::DataValue& value) {
  sql::Statement* insert = &timed_data_insert_;
  if (index_state_ == IndexState::kDraining) {
    if (!pending_insert_.is_prepared()) {
      pending_insert_.Prepare(
          connection_,
          "INSERT INTO timed_data_pending(item_id, time, collection_time, "
          "value, qualifier) VALUES(?, ?, ?, ?, ?)");
    }
    insert = &pending_insert_;
  }
  sql::ScopedReset reset(*insert);
  insert->BindInt64(0, NodeIdToInt64(item));
  insert->BindInt64(1, TimeToInt64(value.source_time));
  insert->BindInt64(2, TimeToInt64(value.server_time));
  insert->BindDouble(3, ValueToDouble(value.value));
  insert->BindInt64(4, value.qualifier);
  insert->Run();
  committer_.Schedule();
}

void SqliteDatabase::ReadEvents(base::Time from, base::Time to,
                                const scada::EventFilter& filter,
                                std::vector<scada::Event>& events) {
  sql::Statement& select =
      filter.types == scada::EventFilter::kAcked     ? events_select_acked_
      : filter.types == scada::EventFilter::kUnacked ? events_select_unacked_
                                                     : events_select_all_;
  sql::ScopedReset reset(select);
  select.BindInt64(0, TimeToInt64(from));
  select.BindInt64(1, UpperBound(to));
  while (select.Step()) {
    if (filter.Selects(EventRowAcked(select)))
      events.push_back(EventFromRow(select));
  }
}

std::optional<EventPosition> SqliteDatabase::ReadEventsPage(
    base::Time from, base::Time to, const scada::EventFilter& filter,
    const std::optional<EventPosition>& after, const EventPageLimits& limits,
    std::vector<scada::Event>& events) {
  // Not a row to look at.
  if (!filter.Selects(true) && !filter.Selects(false)) return std::nullopt;
  const int64_t lower = TimeToInt64(from);
  const int64_t upper = UpperBound(to);
  EventPageBuilder page(limits, events);
  // Takes the rows of `select`, bound but for its limit; true when the page
  // ended before a row that `select` still has.
  auto take = [&](sql::Statement& select) {
    // One row past what the page may look at tells whether more remain;
    // SQLite reads no further.
    select.BindInt64(2, static_cast<int64_t>(limits.max_rows) + 1);
    while (select.Step()) {
      const EventPosition position{select.ColumnInt64(0),
                                   select.ColumnInt64(11)};
      if (!page.HasRoom()) return true;
      if (!filter.Selects(EventRowAcked(select))) {
        page.Skip(position);
        continue;
      }
      if (!page.Add(position, EventFromRow(select))) return true;
    }
    return false;
  };
  int64_t first_time = lower;
  if (after) {
    if (after->time > upper) return std::nullopt;
    // The rest of the run of events at the time the last page ended in,
    // found by the time index (whose entries are ordered by row within a
    // time) rather than looked at again row by row.
    if (after->time >= lower) {
      sql::ScopedReset reset(events_page_same_time_);
      events_page_same_time_.BindInt64(0, after->time);
      events_page_same_time_.BindInt64(1, after->row);
      if (take(events_page_same_time_)) return page.last();
    }
    if (after->time == std::numeric_limits<int64_t>::max()) return std::nullopt;
    first_time = std::max(lower, after->time + 1);
  }
  sql::ScopedReset reset(events_page_);
  events_page_.BindInt64(0, first_time);
  events_page_.BindInt64(1, upper);
  if (take(events_page_)) return page.last();
  return std::nullopt;
}

void SqliteDatabase::WriteEvent(const scada::Event& event) {
  sql::ScopedReset reset(events_insert_);
  events_insert_.BindInt64(0, TimeToInt64(event.time));
  events_insert_.BindInt64(1, event.change_mask);
  events_insert_.BindInt64(2, event.severity);
  BindNodeIdOrNull(events_insert_, 3, event.node_id);
  BindNodeIdOrNull(events_insert_, 4, event.user_id);
  events_insert_.BindDouble(5, ValueToDouble(event.value));
  events_insert_.BindInt64(6, event.qualifier);
  events_insert_.BindText16(7, event.message);
  if (event.acked) {
    events_insert_.BindNull(8);
    events_insert_.BindInt64(9, TimeToInt64(event.acknowledged_time));
    BindNodeIdOrNull(events_insert_, 10, event.acknowledged_user_id);
  } else {
    // The same unsigned binding in insert, update and read, so that ids
    // above 2^31 - 1 find their rows.
    events_insert_.BindInt64(8, event.acknowledge_id);
    events_insert_.BindNull(9);
    events_insert_.BindNull(10);
  }
  events_insert_.Run();
  committer_.Schedule();
}

bool SqliteDatabase::AcknowledgeEvent(uint32_t acknowledge_id, base::Time time,
                                      const scada::NodeId& user) {
  sql::ScopedReset reset(events_acknowledge_);
  events_acknowledge_.BindInt64(0, TimeToInt64(time));
  BindNodeIdOrNull(events_acknowledge_, 1, user);
  events_acknowledge_.BindInt64(2, acknowledge_id);
  events_acknowledge_.Run();
  committer_.Schedule();
  return true;
}

int SqliteDatabase::DeleteEventsBefore(base::Time time) {
  sql::ScopedReset reset(events_delete_by_time_);
  events_delete_by_time_.BindInt64(0, TimeToInt64(time));
  events_delete_by_time_.Run();
  const int count = connection_.GetChangeCount();
  committer_.Schedule();
  return count;
}

int SqliteDatabase::RunOnValueTables(sql::Statement& statement,
                                     sql::Statement& pending_statement,
                                     const char* pending_sql, int64_t value) {
  int count = 0;
  {
    sql::ScopedReset reset(statement);
    statement.BindInt64(0, value);
    statement.Run();
    count += connection_.GetChangeCount();
  }
  if (!item_index_built()) {
    if (!pending_statement.is_prepared())
      pending_statement.Prepare(connection_, pending_sql);
    sql::ScopedReset reset(pending_statement);
    pending_statement.BindInt64(0, value);
    pending_statement.Run();
    count += connection_.GetChangeCount();
  }
  return count;
}

int SqliteDatabase::DeleteTimedDataBefore(base::Time time) {
  const int count = RunOnValueTables(
      timed_data_delete_by_time_, pending_delete_by_time_,
      "DELETE FROM timed_data_pending WHERE time<=?", TimeToInt64(time));
  committer_.Schedule();
  return count;
}

int SqliteDatabase::DeleteValuesBefore(base::Time time) {
  const int values = DeleteTimedDataBefore(time);
  return values + DeleteEventsBefore(time);
}

int SqliteDatabase::DeleteItemHistory(const scada::NodeId& item) {
  const int64_t id = NodeIdToInt64(item);
  int count =
      RunOnValueTables(timed_data_delete_by_item_, pending_delete_by_item_,
                       "DELETE FROM timed_data_pending WHERE item_id=?", id);
  {
    sql::ScopedReset reset(events_delete_by_item_);
    events_delete_by_item_.BindInt64(0, id);
    events_delete_by_item_.Run();
    count += connection_.GetChangeCount();
  }
  committer_.Schedule();
  return count;
}

// Building the per-item index -------------------------------------------------

void SqliteDatabase::PostIndexStep(int64_t delay_ns) {
  std::weak_ptr<bool> alive = alive_;
  executor_.PostDelayedTask(delay_ns, [this, alive] {
    if (!alive.expired()) IndexStep();
  });
}

void SqliteDatabase::IndexStep() {
  const base::TimeTicks start = base::TimeTicks::Now();
  int64_t next_delay_ns = 0;
  try {
    do {
      AdvanceIndexBuild();
    } while (!item_index_built() &&
             base::TimeTicks::Now() - start < index_build_.step_budget);
    // As long a pause as the step took: the build takes at most half of
    // the worker, and writes that come faster than the rest can take still
    // wait for one step at a time, not for a queue of them.
    next_delay_ns = (base::TimeTicks::Now() - start).InMicroseconds() * 1000;
  } catch (const std::exception&) {
    // The store's other work goes on meanwhile; a file whose disk fails
    // also fails its commits, which report it.
    next_delay_ns = kIndexRetryDelayNs;
  }
  committer_.Schedule();
  if (!item_index_built()) PostIndexStep(next_delay_ns);
}

void SqliteDatabase::AdvanceIndexBuild() {
  if (index_state_ == IndexState::kDraining) {
    if (RowSpan("timed_data") > index_build_.direct_rows) {
      MoveOldestRows("timed_data", kPendingTable);
      return;
    }
    connection_.Execute(kCreateItemIndex);
    // New values go to timed_data again, where the index holds them.
    pending_insert_.Finalize();
    index_state_ = IndexState::kFilling;
    return;
  }
  if (RowSpan(kPendingTable) > 0) {
    MoveOldestRows(kPendingTable, "timed_data");
    return;
  }
  // Reads that are still open over the side table make the drop fail: it
  // is tried again at the next step.
  pending_delete_by_item_.Finalize();
  pending_delete_by_time_.Finalize();
  connection_.Execute("DROP TABLE timed_data_pending");
  index_state_ = IndexState::kBuilt;
}

void SqliteDatabase::MoveOldestRows(const char* from, const char* to) {
  int64_t bound = 0;
  {
    sql::Statement first(
        connection_, (std::string("SELECT min(rowid) FROM ") + from).c_str());
    if (!first.Step() || first.ColumnType(0) == SQLITE_NULL) return;
    bound = first.ColumnInt64(0) + index_build_.rows_per_move;
  }
  // Both statements or neither: a row must never be in both tables.
  connection_.Execute("SAVEPOINT move_rows");
  try {
    sql::Statement copy(
        connection_,
        (std::string("INSERT INTO ") + to + "(" + kValueColumns + ") SELECT " +
         kValueColumns + " FROM " + from + " WHERE rowid<? ORDER BY rowid")
            .c_str());
    copy.BindInt64(0, bound);
    copy.Run();
    sql::Statement remove(
        connection_,
        (std::string("DELETE FROM ") + from + " WHERE rowid<?").c_str());
    remove.BindInt64(0, bound);
    remove.Run();
  } catch (...) {
    // SQLite may have rolled back the whole transaction already.
    try {
      connection_.Execute("ROLLBACK TO move_rows");
      connection_.Execute("RELEASE move_rows");
    } catch (...) {
    }
    throw;
  }
  connection_.Execute("RELEASE move_rows");
}

int64_t SqliteDatabase::RowSpan(const char* table) {
  sql::Statement span(connection_, (std::string("SELECT max(rowid) - "
                                                "min(rowid) + 1 FROM ") +
                                    table)
                                       .c_str());
  if (!span.Step() || span.ColumnType(0) == SQLITE_NULL) return 0;
  return span.ColumnInt64(0);
}

std::unique_ptr<HistoryReadRawTransaction>
SqliteDatabase::CreateReadValuesTransaction(
    const scada::HistoryReadRawDetails& details) {
  return std::make_unique<ReadValuesTransactionImpl>(*this, details);
}

}  // namespace history
