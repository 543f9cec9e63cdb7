// Folds repeated log records: a record whose source (channel), severity and
// text (the message with its attributes) equal those of one seen less than
// kRepeatWindow before is not
// written but counted, so that one fault repeated thousands of times a
// second (every request failing on a full disk) leaves one line and a
// count instead of a flood. The counts come back as repeat reports, each due
// kReportPeriod after the record was written or last reported, or once the
// record has been quiet for a window, and all of them at the end of the
// run; a repeat that comes after a quiet window is written again, after the
// report of what was counted before it. Due reports come with the next
// record, or from `TakeDue`, which the owner calls every second so that a
// count is not held back when no record follows.
//
// A Warning (or worse) keeps its time: the first kLinesPerKind repeats of
// a period are written, each with its own, and only the rest are counted.
// So does an audit record (a login, a log-off): its text names the account
// and the client's address, so one client logging in and off at will
// writes a few lines of its own a minute and a count, and pushes no one
// else's out of the log.
//
// Records that a client can cause at will (marked FoldByKind) fold by their
// kind instead, whatever their values: `AdmitKind`.
//
// An audit record's kind (its channel, which names the account, and its
// message without its values) writes at most kAuditLinesPerKind lines a
// period, however many its texts (addresses): past that they are counted
// by kind. A record that keeps its time is followed until its period is
// over, whether or not it comes again, so that its lines stay counted.
//
// At most kMaxFollowed records are followed; a new one past that takes the
// place of the least recently seen (whose count is reported) if that one's
// period is over, and is otherwise counted by its kind (kLinesPerKind a
// period, an audit record's kAuditLinesPerKind): so a flood of distinct
// texts costs bounded memory and writes a bounded number of lines.
//
// The server's log output (log_setup.cc) holds the one instance, in front
// of the file and the console. Thread-safe.

#ifndef SERVER_LOG_REPEAT_FOLD_H_
#define SERVER_LOG_REPEAT_FOLD_H_

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/time/time.h"

namespace base {
class TickClock;
}

class LogRepeatFold {
 public:
  static constexpr base::TimeDelta kRepeatWindow =
      base::TimeDelta::FromSeconds(10);
  static constexpr base::TimeDelta kReportPeriod =
      base::TimeDelta::FromSeconds(60);
  // Distinct records followed at once; past it a new record pushes out the
  // least recently seen one.
  static constexpr size_t kMaxFollowed = 1000;
  // Records of one kind written with their values in a period; also the
  // repeats of one Warning written in a period.
  static constexpr uint64_t kLinesPerKind = 5;
  // Audit records of one kind (one account's logins, whatever the address)
  // written in a period, however many their texts.
  static constexpr uint64_t kAuditLinesPerKind = 20;
  // The kind under which new kinds past kMaxFollowed are counted.
  static constexpr char kOtherKinds[] = "(lines of other kinds)";

  struct Repeat {
    std::string source;
    int severity = 0;
    std::string message;
    uint64_t count = 0;
  };

  // `clock` (not owned) may be null for the monotonic clock.
  explicit LogRepeatFold(const base::TickClock* clock = nullptr);

  LogRepeatFold(const LogRepeatFold&) = delete;
  LogRepeatFold& operator=(const LogRepeatFold&) = delete;

  // True when the record is to be written. Any report that is due, also
  // that of this record's earlier repeats, is added to `due`, to be
  // written before it. `keeps_time`: the record's first repeats of a
  // period are written as a Warning's are (an audit record's). `kind`: the
  // message without its values (empty: `message`); an audit record's kind
  // writes at most kAuditLinesPerKind a period, the rest counted by kind.
  bool Admit(const std::string& source, int severity,
             const std::string& message, std::vector<Repeat>* due,
             bool audit = false, const std::string& kind = std::string());

  // For a record marked FoldByKind: folded by `kind` (its message without
  // its values) whatever its values. The first kLinesPerKind of each
  // kReportPeriod are written; the rest are counted and reported as
  // "repeated N times: <kind>" once the period is over.
  bool AdmitKind(const std::string& source, int severity,
                 const std::string& kind, std::vector<Repeat>* due);

  // The reports that are due now, without a record: for a periodic check.
  std::vector<Repeat> TakeDue();

  // Every count not yet reported: for the end of the run.
  std::vector<Repeat> TakeAll();

  // The message of a report line: "repeated N times: <text>".
  static std::string ReportText(const Repeat& repeat);

 private:
  using Key = std::tuple<std::string, int, std::string>;
  struct Entry {
    // The last time the record came, written or counted.
    base::TimeTicks last_seen;
    // Written, or last reported.
    base::TimeTicks last_report;
    uint64_t count = 0;
    // Written since the last report (a Warning's repeats), or 1.
    uint64_t written = 0;
    // Its first repeats of a period are written: a Warning or an audit
    // record.
    bool keeps_time = false;
    // Its place in `by_age_`.
    std::list<const Key*>::iterator age;
  };

  struct KindEntry {
    base::TimeTicks period_start;
    uint64_t written = 0;
    uint64_t count = 0;
  };

  static Repeat MakeRepeat(const Key& key, uint64_t count);
  // Sweep at most once per sweep period.
  void MaybeSweep(base::TimeTicks now, std::vector<Repeat>* due);
  // Moves due reports into `due` and forgets records quiet for a window.
  void Sweep(base::TimeTicks now, std::vector<Repeat>* due);
  // Reports the kinds whose period is over and forgets the quiet ones.
  void SweepKinds(base::TimeTicks now, std::vector<Repeat>* due);
  // Whether `entry`'s period (since written or last reported) is over.
  static bool MinuteOver(const Entry& entry, base::TimeTicks now);
  // Counts a record against its kind: true for one of the first `lines`
  // of the kind's period, to be written.
  bool CountKind(Key key, uint64_t lines, base::TimeTicks now,
                 std::vector<Repeat>* due);
  // Forgets the least recently seen record, its count into `due`.
  void ForgetOldest(std::vector<Repeat>* due);

  const base::TickClock* const clock_;
  std::mutex mutex_;
  std::map<Key, Entry> entries_;
  // The keys of `entries_`, least recently seen first.
  std::list<const Key*> by_age_;
  // Kinds are the program's own texts: few, bounded by its sources.
  std::map<Key, KindEntry> kinds_;
  base::TimeTicks last_sweep_;
};

#endif  // SERVER_LOG_REPEAT_FOLD_H_
