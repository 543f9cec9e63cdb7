/*
 * Turns refusals into log lines in two stages. Counting returns a line at once for the first few
 * addresses of a minute and adds later refusals to that minute's totals, which become a summary
 * when the next refusal finds the minute over or the periodic check collects it. Both routes build
 * the summary with one helper that also resets the totals, so no refusal is reported twice.
 * Writing a line to the logger is a separate step left to the caller.
 */
#include "server/ledger/refusal_log.h"

#include <algorithm>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/utility/manipulators/add_value.hpp>

std::vector<RefusalLog::Line> RefusalLog::Count(const std::string& limit,
                                                const std::string& where,
                                                const std::string& address,
                                                size_t figure,
                                                base::TimeTicks now) {
  std::vector<Line> lines;
  auto it = minutes_.find(std::make_pair(limit, where));
  if (it == minutes_.end()) {
    it = minutes_.try_emplace(std::make_pair(limit, where)).first;
    it->second.start = now;
  } else if (now - it->second.start >= kMinute) {
    // Its periodic check has not come yet: the last minute's rest first.
    if (it->second.pending != 0)
      lines.push_back(TakeSummary(it->first, it->second));
    // Drops the named addresses too, so they can get lines again. The new minute runs from this
    // refusal, not from the old one's end: with a start at 0 s and a refusal at 61 s, it lasts
    // until 121 s.
    it->second = Minute();
    it->second.start = now;
  }
  Minute& minute = it->second;
  // The latest figure wins, so a summary shows the one given with its last refusal.
  minute.figure = figure;
  if (minute.named.size() < kAddressLinesPerMinute &&
      std::find(minute.named.begin(), minute.named.end(), address) ==
          minute.named.end()) {
    minute.named.push_back(address);
    Line line{limit, where, figure, 1};
    line.address = address;
    lines.push_back(std::move(line));
    return lines;
  }
  // From here on `pending` equals the sum of the counts in `by_address` plus `other`; each path
  // below must keep that.
  ++minute.pending;
  if (auto counted = minute.by_address.find(address);
      counted != minute.by_address.end()) {
    // Refused again while counted apart: it keeps its place.
    if (counted->second.count++ == 1)
      minute.singles.erase(counted->second.single);
    return lines;
  }
  // With a cap of 2 and refusals from A, B, A, C: A's second takes it out of `singles`, so C
  // displaces B, leaving A (2), C (1) and `other` at 1.
  if (minute.by_address.size() >= max_addresses_) {
    if (minute.singles.empty()) {
      ++minute.other;
      return lines;
    }
    auto oldest = minute.by_address.find(*minute.singles.front());
    minute.other += oldest->second.count;
    minute.singles.pop_front();
    minute.by_address.erase(oldest);
  }
  auto added = minute.by_address.emplace(address, Counted{1}).first;
  // The list points at the map's own key, which stays put through a rehash but dies with its
  // entry, so both must be removed together.
  added->second.single =
      minute.singles.insert(minute.singles.end(), &added->first);
  return lines;
}

std::vector<RefusalLog::Line> RefusalLog::TakeDue(base::TimeTicks now,
                                                  bool all) {
  std::vector<Line> lines;
  for (auto it = minutes_.begin(); it != minutes_.end();) {
    Minute& minute = it->second;
    const bool over = now - minute.start >= kMinute;
    if (minute.pending != 0 && (all || over))
      lines.push_back(TakeSummary(it->first, minute));
    // A minute not over keeps the addresses it named, so that a stop in
    // its middle gives none of them a second line.
    if (over)
      it = minutes_.erase(it);
    else
      ++it;
  }
  return lines;
}

// An address both named and counted apart adds two.
size_t RefusalLog::address_count() const {
  size_t count = 0;
  for (const auto& [key, minute] : minutes_)
    count += minute.named.size() + minute.by_address.size();
  return count;
}

RefusalLog::Line RefusalLog::TakeSummary(
    const std::pair<std::string, std::string>& key, Minute& minute) {
  Line line{key.first, key.second, minute.figure, minute.pending};
  line.summary = true;
  line.address_count = minute.by_address.size();
  line.other_count = minute.other;
  std::vector<std::pair<std::string, uint64_t>> top;
  top.reserve(minute.by_address.size());
  for (const auto& [address, counted] : minute.by_address)
    top.emplace_back(address, counted.count);
  const size_t shown = std::min(top.size(), kTopAddresses);
  std::partial_sort(top.begin(), top.begin() + shown, top.end(),
                    [](const auto& a, const auto& b) {
                      // Ties go by text order, since the map's own order is unspecified.
                      return a.second != b.second ? a.second > b.second
                                                  : a.first < b.first;
                    });
  for (size_t i = 0; i < shown; ++i) {
    if (i != 0) line.top_addresses += ", ";
    line.top_addresses +=
        top[i].first + " (" + std::to_string(top[i].second) + ")";
  }
  minute.pending = 0;
  // Its buckets too: a flood's minute keeps nothing once written.
  minute.singles.clear();
  std::unordered_map<std::string, Counted>().swap(minute.by_address);
  minute.other = 0;
  return line;
}

void WriteRefusalWarning(BoostLogger& logger, const RefusalLog::Line& line,
                         const char* message) {
  namespace logging = boost::log;
  logging::record record =
      logger.open_record(logging::keywords::severity = kLogWarning);
  // The logger's filters may reject the record, leaving nothing to fill.
  if (!record) return;
  logging::record_ostream out(record);
  out << logging::add_value("TransportName", line.where)
      << logging::add_value("Cap", line.limit)
      << logging::add_value("ConnectionCount", line.figure)
      << logging::add_value("RefusedCount", line.count);
  if (!line.summary) {
    out << logging::add_value("Address", line.address);
  } else {
    out << logging::add_value("AddressCount", line.address_count)
        << logging::add_value("TopAddresses", line.top_addresses);
    if (line.other_count != 0)
      out << logging::add_value("OtherAddressRefusals", line.other_count);
  }
  out << message;
  // Pushes buffered text into the record before it is moved away.
  out.flush();
  logger.push_record(std::move(record));
}
