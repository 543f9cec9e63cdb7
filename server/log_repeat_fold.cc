#include "server/log_repeat_fold.h"

#include <utility>

#include "base/time/tick_clock.h"
#include "server/logging/log.h"

namespace {

// Quiet records are forgotten, and due reports collected, at most this
// often, so that a record costs one look-up rather than a walk of them all.
constexpr base::TimeDelta kSweepPeriod = base::TimeDelta::FromSeconds(1);

}  // namespace

LogRepeatFold::LogRepeatFold(const base::TickClock* clock)
    : clock_(clock ? clock : base::DefaultTickClock()) {}

bool LogRepeatFold::Admit(const std::string& source, int severity,
                          const std::string& message, std::vector<Repeat>* due,
                          bool audit, const std::string& kind) {
  const bool keeps_time = audit || severity >= kLogWarning;
  const base::TimeTicks now = clock_->NowTicks();
  std::lock_guard<std::mutex> lock(mutex_);
  MaybeSweep(now, due);

  const std::string& kind_text = kind.empty() ? message : kind;
  // An audit record's kind (whose login, whose log-off) writes a bounded
  // number a minute, whatever the number of its texts (of addresses).
  const auto kind_allows = [&] {
    return !audit || CountKind(Key(source, severity, kind_text),
                               kAuditLinesPerKind, now, due);
  };
  Key key(source, severity, message);
  auto i = entries_.find(key);
  if (i != entries_.end()) {
    Entry& entry = i->second;
    by_age_.splice(by_age_.end(), by_age_, entry.age);
    const bool quiet = now - entry.last_seen >= kRepeatWindow;
    // A record that keeps its time keeps its period too: a quiet window
    // does not give it new lines before its minute is over.
    if (!quiet || (entry.keeps_time && !MinuteOver(entry, now))) {
      entry.last_seen = now;
      if (MinuteOver(entry, now)) {
        if (entry.count != 0) due->push_back(MakeRepeat(key, entry.count));
        entry.count = 0;
        entry.last_report = now;
        if (entry.keeps_time) entry.written = 0;
      }
      // A Warning keeps its time: the first few of a period are written.
      if (entry.keeps_time && entry.written < kLinesPerKind &&
          entry.count == 0) {
        if (!kind_allows()) return false;
        ++entry.written;
        return true;
      }
      ++entry.count;
      return false;
    }
    // Quiet for a window, not yet swept: what it counted comes first.
    if (entry.count != 0) due->push_back(MakeRepeat(key, entry.count));
    entry.last_seen = entry.last_report = now;
    entry.count = 0;
    entry.written = 1;
    return kind_allows();
  }
  if (entries_.size() >= kMaxFollowed) {
    // Forgetting a record that keeps its time within its minute would write
    // its next repeat again: past the table, new texts are then counted by
    // their kind instead, so that any number of distinct texts writes a
    // bounded number of lines. Other records (the server's own Info lines,
    // thousands of distinct ones at a start) give way as before.
    const Entry& oldest = entries_.find(*by_age_.front())->second;
    if (oldest.keeps_time && !MinuteOver(oldest, now)) {
      return CountKind(Key(source, severity, kind_text),
                       audit ? kAuditLinesPerKind : kLinesPerKind, now, due);
    }
    ForgetOldest(due);
  }
  if (!kind_allows()) return false;
  auto added =
      entries_.emplace(std::move(key), Entry{now, now, 0, 1, keeps_time}).first;
  added->second.age = by_age_.insert(by_age_.end(), &added->first);
  return true;
}

bool LogRepeatFold::AdmitKind(const std::string& source, int severity,
                              const std::string& kind,
                              std::vector<Repeat>* due) {
  const base::TimeTicks now = clock_->NowTicks();
  std::lock_guard<std::mutex> lock(mutex_);
  MaybeSweep(now, due);
  return CountKind(Key(source, severity, kind), kLinesPerKind, now, due);
}

bool LogRepeatFold::CountKind(Key key, uint64_t lines, base::TimeTicks now,
                              std::vector<Repeat>* due) {
  // Kinds are the program's own texts, but a message may carry a value:
  // past the cap, new kinds of the source count together.
  if (kinds_.size() >= kMaxFollowed && !kinds_.count(key))
    std::get<2>(key) = kOtherKinds;
  auto [i, added] = kinds_.try_emplace(key, KindEntry{now});
  KindEntry& entry = i->second;
  if (now - entry.period_start >= kReportPeriod) {
    if (entry.count != 0) due->push_back(MakeRepeat(key, entry.count));
    entry = KindEntry{now};
  }
  if (entry.written < lines) {
    ++entry.written;
    return true;
  }
  ++entry.count;
  return false;
}

std::vector<LogRepeatFold::Repeat> LogRepeatFold::TakeDue() {
  const base::TimeTicks now = clock_->NowTicks();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Repeat> due;
  Sweep(now, &due);
  return due;
}

std::vector<LogRepeatFold::Repeat> LogRepeatFold::TakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Repeat> all;
  for (auto& [key, entry] : entries_) {
    if (entry.count != 0) all.push_back(MakeRepeat(key, entry.count));
    entry.count = 0;
  }
  for (auto& [key, entry] : kinds_) {
    if (entry.count != 0) all.push_back(MakeRepeat(key, entry.count));
    entry.count = 0;
  }
  return all;
}

// static
std::string LogRepeatFold::ReportText(const Repeat& repeat) {
  return "repeated " + std::to_string(repeat.count) +
         " times: " + repeat.message;
}

// static
LogRepeatFold::Repeat LogRepeatFold::MakeRepeat(const Key& key,
                                                uint64_t count) {
  return Repeat{std::get<0>(key), std::get<1>(key), std::get<2>(key), count};
}

void LogRepeatFold::MaybeSweep(base::TimeTicks now, std::vector<Repeat>* due) {
  if (!last_sweep_.is_null() && now - last_sweep_ < kSweepPeriod) return;
  Sweep(now, due);
}

void LogRepeatFold::Sweep(base::TimeTicks now, std::vector<Repeat>* due) {
  last_sweep_ = now;
  SweepKinds(now, due);
  for (auto i = entries_.begin(); i != entries_.end();) {
    Entry& entry = i->second;
    const bool quiet = now - entry.last_seen >= kRepeatWindow;
    // One that keeps its time is followed to the end of its minute, so that
    // its lines of the minute stay counted.
    const bool forget = quiet && (!entry.keeps_time || MinuteOver(entry, now));
    if (entry.count != 0 && (quiet || MinuteOver(entry, now))) {
      due->push_back(MakeRepeat(i->first, entry.count));
      entry.count = 0;
      // One that keeps its time starts a new minute only when its minute
      // is over, or a quiet window would give it new lines.
      if (!entry.keeps_time || MinuteOver(entry, now)) {
        entry.last_report = now;
        entry.written = 0;
      }
    }
    if (forget) {
      by_age_.erase(entry.age);
      i = entries_.erase(i);
    } else {
      ++i;
    }
  }
}

void LogRepeatFold::SweepKinds(base::TimeTicks now, std::vector<Repeat>* due) {
  for (auto i = kinds_.begin(); i != kinds_.end();) {
    KindEntry& entry = i->second;
    if (now - entry.period_start < kReportPeriod) {
      ++i;
    } else if (entry.count != 0) {
      due->push_back(MakeRepeat(i->first, entry.count));
      entry = KindEntry{now};
      ++i;
    } else {
      i = kinds_.erase(i);
    }
  }
}

// static
bool LogRepeatFold::MinuteOver(const Entry& entry, base::TimeTicks now) {
  return now - entry.last_report >= kReportPeriod;
}

void LogRepeatFold::ForgetOldest(std::vector<Repeat>* due) {
  auto i = entries_.find(*by_age_.front());
  if (i->second.count != 0)
    due->push_back(MakeRepeat(i->first, i->second.count));
  by_age_.pop_front();
  entries_.erase(i);
}
