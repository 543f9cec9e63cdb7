// Drives the log's repeat fold with records by text and by kind, periodic
// takes, the end of the run and clock steps. Each triple of bytes is one
// step: the first byte's low three bits choose it (0-1 a record by text,
// 2 a record by kind, 3 a take of what is due, 4 the end of the run, 5 a
// clock step of the second byte times 100 ms, 6 a flood of new texts (the
// first of an input past the table's size, which fills it; later ones a
// few, each pushing out the oldest), 7 a clock step of the second byte
// seconds); its upper bits choose the source and severity, the second byte
// the text or kind. Whatever the steps, no record is lost or counted twice:
// each is written, or counted in exactly one report, and the end of the run
// reports every count; no report counts zero; a record of a text never seen
// within the window is written. A kind writes at most 2 × (kLinesPerKind +
// 1) lines (records and reports) in any kReportPeriod, two periods' worth,
// and a take of what is due leaves no count of a kind older than
// kReportPeriod.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/time/tick_clock.h"
#include "server/log_repeat_fold.h"
#include "server/logging/log.h"

namespace {

using Key = std::tuple<std::string, int, std::string>;

struct Books {
  // Records offered by text, per key, and written or reported of them.
  std::map<Key, uint64_t> offered;
  std::map<Key, uint64_t> settled;
  // Records by kind, all together: past the table's size new kinds are
  // counted under one.
  uint64_t kinds_offered = 0;
  uint64_t kinds_settled = 0;
  uint64_t others_settled = 0;
  // Per kind: the times of its lines (written records and reports) within
  // the last period, and when its oldest record not yet reported came.
  std::map<Key, std::deque<base::TimeTicks>> kind_lines;
  std::map<Key, base::TimeTicks> kind_pending_since;

  void KindLine(const Key& key, base::TimeTicks now) {
    std::deque<base::TimeTicks>& lines = kind_lines[key];
    while (!lines.empty() &&
           now - lines.front() >= LogRepeatFold::kReportPeriod)
      lines.pop_front();
    lines.push_back(now);
    if (lines.size() > 2 * (LogRepeatFold::kLinesPerKind + 1)) std::abort();
  }

  // `end_of_run`: the reports of TakeAll, which come whatever the period.
  void Report(const std::vector<LogRepeatFold::Repeat>& repeats,
              base::TimeTicks now, bool end_of_run = false) {
    for (const LogRepeatFold::Repeat& repeat : repeats) {
      if (repeat.count == 0) std::abort();
      const Key key(repeat.source, repeat.severity, repeat.message);
      if (repeat.message == LogRepeatFold::kOtherKinds) {
        // Texts past the kinds' cap: counted together, the total kept.
        others_settled += repeat.count;
      } else if (repeat.message.starts_with("t")) {
        settled[key] += repeat.count;
      } else {
        kinds_settled += repeat.count;
        kind_pending_since.erase(key);
        if (!end_of_run) KindLine(key, now);
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::TestTickClock clock;
  LogRepeatFold fold(&clock);
  Books books;
  // When each text was last offered.
  std::map<Key, base::TimeTicks> last_seen;
  static const char* const kSources[] = {"Server", "Session 'a'"};
  uint32_t flood = 0;
  bool table_filled = false;

  for (size_t i = 0; i + 2 < size; i += 3) {
    const uint8_t op = data[i] & 7;
    const std::string source = kSources[(data[i] >> 3) & 1];
    const int severity = (data[i] >> 4) & 3;  // Debug to Error
    const uint8_t argument = data[i + 1];
    std::vector<LogRepeatFold::Repeat> due;
    switch (op) {
      case 0:
      case 1: {
        const Key key(source, severity, "t" + std::to_string(argument % 16));
        const auto seen = last_seen.find(key);
        const bool fresh =
            seen == last_seen.end() ||
            clock.NowTicks() - seen->second >= LogRepeatFold::kRepeatWindow;
        ++books.offered[key];
        last_seen[key] = clock.NowTicks();
        const bool written =
            fold.Admit(source, severity, std::get<2>(key), &due);
        // A text back after a quiet window is written, unless it keeps its
        // time (its minute's lines are spent) or the table was full.
        if (fresh && !written && severity < kLogWarning && !table_filled)
          std::abort();
        if (written) ++books.settled[key];
        break;
      }
      case 2: {
        const Key key(source, severity, "k" + std::to_string(argument % 8));
        ++books.kinds_offered;
        const bool written =
            fold.AdmitKind(source, severity, std::get<2>(key), &due);
        // Reports due come before the record.
        books.Report(due, clock.NowTicks());
        due.clear();
        if (written) {
          ++books.kinds_settled;
          books.KindLine(key, clock.NowTicks());
        } else {
          books.kind_pending_since.try_emplace(key, clock.NowTicks());
        }
        break;
      }
      case 3:
        due = fold.TakeDue();
        books.Report(due, clock.NowTicks());
        due.clear();
        for (const auto& [key, since] : books.kind_pending_since) {
          if (clock.NowTicks() - since >= LogRepeatFold::kReportPeriod)
            std::abort();
        }
        break;
      case 4:
        books.Report(fold.TakeAll(), clock.NowTicks(), /*end_of_run=*/true);
        break;
      case 5:
        clock.Advance(base::TimeDelta::FromMilliseconds(100 * argument));
        break;
      case 6: {
        // New texts: the table makes room for them once its records' minute
        // is over, before that they are counted by kind (here the text).
        // Filling it once an input is enough; it costs a thousand records.
        const size_t count = table_filled ? 8 : LogRepeatFold::kMaxFollowed + 1;
        table_filled = true;
        for (size_t n = 0; n < count; ++n) {
          const Key key(source, severity, "t-flood-" + std::to_string(flood++));
          ++books.offered[key];
          last_seen[key] = clock.NowTicks();
          if (fold.Admit(source, severity, std::get<2>(key), &due))
            ++books.settled[key];
          books.Report(due, clock.NowTicks());
          due.clear();
        }
        break;
      }
      case 7:
        clock.Advance(base::TimeDelta::FromSeconds(argument));
        break;
    }
    books.Report(due, clock.NowTicks());
  }
  books.Report(fold.TakeAll(), clock.NowTicks(), /*end_of_run=*/true);
  uint64_t offered = books.kinds_offered;
  uint64_t settled = books.kinds_settled + books.others_settled;
  for (const auto& [key, n] : books.offered) offered += n;
  for (const auto& [key, n] : books.settled) settled += n;
  if (offered != settled) std::abort();
  if (books.others_settled == 0 && (books.offered != books.settled ||
                                    books.kinds_offered != books.kinds_settled))
    std::abort();
  if (!fold.TakeAll().empty()) std::abort();
  return 0;
}
