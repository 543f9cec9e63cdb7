#include "server/sessions/login_throttle.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>

#include "net/base/address_key.h"
#include "server/logging/log.h"
#include "server/logging/log_rate_limiter.h"

namespace {

constexpr char kRefusedError[] = "Too many failed logins from this address";
constexpr size_t kMaxLoggedUserName = 64;
// Each of the two halves of the server-wide budget (addresses without a
// row, addresses that failed) gives one turn this often.
constexpr base::TimeDelta kSharedTurnSpacing =
    base::TimeDelta::FromMicroseconds(
        1000000 / (LoginThrottle::kSharedChecksPerSecond / 2));

// The filter of addresses that failed without a row: 2^20 bits (128 KB) a
// generation, 3 bits an address. 100,000 addresses in it take about one
// fresh address in a hundred for one that failed.
constexpr size_t kRowlessBits = size_t{1} << 20;
constexpr int kRowlessHashes = 3;

// The filter's bits for `key`: double hashing of one 64-bit hash.
std::array<size_t, kRowlessHashes> RowlessBits(const std::string& key) {
  const uint64_t hash = std::hash<std::string>()(key);
  const uint64_t step = (hash >> 32 | hash << 32) | 1;
  std::array<size_t, kRowlessHashes> bits;
  for (int i = 0; i < kRowlessHashes; ++i)
    bits[i] = (hash + static_cast<uint64_t>(i) * step) % kRowlessBits;
  return bits;
}

bool HasBits(const std::vector<uint64_t>& filter,
             const std::array<size_t, kRowlessHashes>& bits) {
  if (filter.empty()) return false;
  return std::ranges::all_of(bits, [&filter](size_t bit) {
    return (filter[bit / 64] >> (bit % 64) & 1) != 0;
  });
}

// A user name is the client's text, as long as it likes: a row keeps only
// its start. The log's formatter cleans it, as every value it writes.
std::string LoggedUserName(const std::string& name) {
  std::string text = name.substr(0, kMaxLoggedUserName);
  if (name.size() > kMaxLoggedUserName) text += "...";
  return text;
}

// The time `failures` take to decay.
base::TimeDelta Decay(size_t failures) {
  return base::TimeDelta::FromMicroseconds(
      LoginThrottle::kFailureDecay.InMicroseconds() *
      static_cast<int64_t>(failures));
}

size_t UserHash(const std::string& user_name) {
  return std::hash<std::string>()(user_name);
}

}  // namespace

LoginThrottle::LoginThrottle(boost::asio::io_context& io_context,
                             const base::TickClock* clock)
    : io_context_(io_context),
      clock_(clock ? clock : base::DefaultTickClock()) {
  DueWarnings::Add(this);
}

LoginThrottle::~LoginThrottle() {
  // First: a flush running on another thread reads `self_`.
  DueWarnings::Remove(this);
  self_.reset();
  for (auto& [id, timer] : timers_) timer->cancel();
  // Counts still waiting are written: the run ends, nothing is lost.
  for (auto& [key, row] : warnings_) WriteRow(key, row);
}

void LoginThrottle::Submit(Attempt attempt, Check check,
                           std::function<void()> refused) {
  const std::optional<base::TimeDelta> wait =
      Admit(attempt.address, attempt.user_name);
  if (!wait) {
    CountFailure(attempt, kRefusedError);
    refused();
    return;
  }
  std::weak_ptr<LoginThrottle*> weak = self_;
  auto run = [weak, attempt = std::move(attempt), check = std::move(check)] {
    check([weak, attempt](bool accepted, const std::string& error) {
      if (auto self = weak.lock()) (*self)->Record(attempt, accepted, error);
    });
  };
  if (wait->is_zero()) return run();
  RunAfter(*wait, std::move(run));
}

std::optional<base::TimeDelta> LoginThrottle::Admit(
    const std::string& address, const std::string& user_name) {
  const base::TimeTicks now = clock_->NowTicks();
  auto i = FindRow(address);
  if (i == addresses_.end()) {
    // Unknown: it has not failed (nor lately, the table full), and is
    // checked at once whoever else fails.
    const std::string key = net::AddressKey(address);
    if (!FailedWithoutRow(key, now)) return base::TimeDelta();
    // It failed with the table full: the shared budget, in a half of its
    // own, so that it never waits behind addresses that have rows. It is
    // remembered as long as it keeps trying.
    RememberWithoutRow(key, now);
    const std::optional<base::TimeTicks> turn =
        SharedTurn(next_rowless_turn_, now, now);
    if (!turn) return std::nullopt;
    return *turn - now;
  }
  AddressState& state = i->second;
  if (state.throttled && BelowThrottle(state, now) && now >= state.last_turn) {
    // Its count has decayed and nothing waits: the throttle lifts, the
    // count stays.
    state.throttled = false;
    state.delay = base::TimeDelta();
    state.trusted.clear();
  }
  if (std::ranges::find(state.trusted, UserHash(user_name)) !=
      state.trusted.end()) {
    return base::TimeDelta();
  }
  state.last_active = now;
  if (!state.throttled) {
    state.last_turn = std::max(state.last_turn, now);
    // Its last failure came before the flood: one mistyped password does
    // not put it behind the flood, until it fails again.
    if (!UnderPressure(now) || state.last_failure < pressure_since_)
      return base::TimeDelta();
    // Many failures over the server: an address that failed in them is no
    // longer free.
    const std::optional<base::TimeTicks> turn =
        SharedTurn(next_shared_turn_, now, now);
    if (!turn) return std::nullopt;
    state.last_turn = *turn;
    return *turn - now;
  }
  const base::TimeTicks own = std::max(now, state.last_turn + state.delay);
  if (own - now > kMaxDelay) return std::nullopt;
  const std::optional<base::TimeTicks> turn =
      SharedTurn(next_shared_turn_, now, own);
  if (!turn) return std::nullopt;
  state.last_turn = *turn;
  state.delay = std::min(state.delay + state.delay, kMaxDelay);
  return *turn - now;
}

std::optional<base::TimeTicks> LoginThrottle::SharedTurn(
    base::TimeTicks& next_turn,
    base::TimeTicks now,
    base::TimeTicks earliest) {
  const base::TimeTicks turn = std::max(earliest, next_turn);
  if (turn - now > kMaxDelay) return std::nullopt;
  next_turn = turn + kSharedTurnSpacing;
  return turn;
}

void LoginThrottle::Record(const Attempt& attempt, bool accepted,
                           const std::string& error) {
  const base::TimeTicks now = clock_->NowTicks();
  const size_t user = UserHash(attempt.user_name);
  auto i = FindRow(attempt.address);
  if (accepted) {
    if (i == addresses_.end()) return;
    AddressState& state = i->second;
    const size_t own = std::erase_if(state.failures, [user](const Failure& f) {
      return f.user_hash == user;
    });
    if (!state.throttled) {
      // A user who mistyped gets those failures back; what others failed
      // still counts.
      state.decayed = std::max(now, state.decayed - Decay(own));
    }
    if (state.throttled) {
      if (std::ranges::find(state.trusted, user) == state.trusted.end()) {
        if (state.trusted.size() >= kMaxTrustedNames)
          state.trusted.erase(state.trusted.begin());
        state.trusted.push_back(user);
      }
    } else if (state.decayed <= now) {
      addresses_.erase(i);
    }
    return;
  }
  if (i == addresses_.end()) i = MakeRow(attempt.address);
  // Without a row, the filter remembers it, and its attempts wait for the
  // shared budget.
  if (i == addresses_.end()) RememberWithoutRow(net::AddressKey(attempt.address), now);
  if (i != addresses_.end()) {
    AddressState& state = i->second;
    state.last_active = now;
    state.last_failure = now;
    std::erase(state.trusted, user);
    state.failures.push_back({now, user});
    if (state.failures.size() > static_cast<size_t>(kFreeFailures))
      state.failures.erase(state.failures.begin());
    state.decayed = std::max(state.decayed, now) + kFailureDecay;
    if (!state.throttled && !BelowThrottle(state, now)) {
      state.throttled = true;
      state.delay = kFirstDelay;
      state.last_turn = std::max(state.last_turn, now);
    }
  }
  CountServerFailure(now);
  CountFailure(attempt, error);
}

void LoginThrottle::CountServerFailure(base::TimeTicks now) {
  const bool was_under_pressure = UnderPressure(now);
  if (now - minute_start_ >= kFailureWindow) {
    failures_last_minute_ =
        now - minute_start_ < kFailureWindow + kFailureWindow
            ? failures_this_minute_
            : 0;
    failures_this_minute_ = 0;
    minute_start_ = now;
  }
  ++failures_this_minute_;
  if (!UnderPressure(now)) return;
  // A flood that dips below the pressure for a moment goes on: its start
  // stays, so that no dip frees every address that failed in it.
  if (!was_under_pressure &&
      (!last_pressure_ || now - *last_pressure_ >= kMemory)) {
    pressure_since_ = now;
  }
  last_pressure_ = now;
}

void LoginThrottle::TurnRowlessFilter(base::TimeTicks now) {
  if (now - rowless_since_ < kMemory) return;
  // Two generations old: more than kMemory since its last attempt.
  rowless_before_ = now - rowless_since_ < kMemory + kMemory
                          ? std::move(rowless_)
                          : std::vector<uint64_t>();
  rowless_.clear();
  rowless_since_ = now;
}

bool LoginThrottle::FailedWithoutRow(const std::string& key, base::TimeTicks now) {
  TurnRowlessFilter(now);
  const auto bits = RowlessBits(key);
  return HasBits(rowless_, bits) || HasBits(rowless_before_, bits);
}

void LoginThrottle::RememberWithoutRow(const std::string& key, base::TimeTicks now) {
  TurnRowlessFilter(now);
  if (rowless_.empty()) rowless_.assign(kRowlessBits / 64, 0);
  for (size_t bit : RowlessBits(key))
    rowless_[bit / 64] |= uint64_t{1} << (bit % 64);
}

bool LoginThrottle::UnderPressure(base::TimeTicks now) const {
  if (now - minute_start_ >= kFailureWindow + kFailureWindow) return false;
  if (now - minute_start_ >= kFailureWindow)
    return failures_this_minute_ >= kPressureFailures;
  return std::max(failures_this_minute_, failures_last_minute_) >=
         kPressureFailures;
}

LoginThrottle::Addresses::iterator LoginThrottle::FindRow(
    const std::string& address) {
  const std::string wide = net::WidePrefixKey(address);
  auto i = addresses_.find(wide + "|" + net::AddressKey(address));
  if (i == addresses_.end() && !wide.empty()) i = addresses_.find(wide + "|");
  return i;
}

std::string LoginThrottle::CountedAddress(const std::string& address) {
  const auto i = FindRow(address);
  if (i == addresses_.end()) return "*";
  // A prefix's own row is keyed "<wide prefix>|".
  if (i->first.ends_with('|')) return i->first.substr(0, i->first.size() - 1);
  return net::AddressKey(address);
}

LoginThrottle::Addresses::iterator LoginThrottle::MakeRow(
    const std::string& address) {
  const std::string wide = net::WidePrefixKey(address);
  if (addresses_.size() < kMaxAddresses)
    return addresses_.try_emplace(wide + "|" + net::AddressKey(address)).first;
  if (wide.empty()) return addresses_.end();
  // Full: the prefix's addresses are counted together from here on. Its
  // rows sort together, its own first.
  const std::string prefix = wide + "|";
  const auto first = addresses_.lower_bound(prefix);
  auto last = first;
  AddressState merged;
  for (; last != addresses_.end() && last->first.starts_with(prefix); ++last) {
    const AddressState& state = last->second;
    merged.failures.insert(merged.failures.end(), state.failures.begin(),
                           state.failures.end());
    merged.decayed = std::max(merged.decayed, state.decayed);
    merged.throttled = merged.throttled || state.throttled;
    merged.delay = std::max(merged.delay, state.delay);
    merged.last_turn = std::max(merged.last_turn, state.last_turn);
    merged.last_active = std::max(merged.last_active, state.last_active);
    merged.last_failure = std::max(merged.last_failure, state.last_failure);
  }
  // None of the prefix is known: a row of its own would make no room.
  if (first == last) return addresses_.end();
  addresses_.erase(first, last);
  std::ranges::sort(merged.failures, {}, &Failure::time);
  if (merged.failures.size() > static_cast<size_t>(kFreeFailures)) {
    merged.failures.erase(merged.failures.begin(),
                          merged.failures.end() - kFreeFailures);
  }
  return addresses_.emplace(prefix, std::move(merged)).first;
}

void LoginThrottle::CountFailure(const Attempt& attempt,
                                 const std::string& error) {
  const base::TimeTicks now = clock_->NowTicks();
  // One host holds a whole IPv6 /64: its lines are one address's.
  const std::string address = net::AddressKey(attempt.address);
  const std::string user_name = LoggedUserName(attempt.user_name);
  if (now - new_rows_since_ >= LogRateLimiter::kPeriod) {
    new_rows_since_ = now;
    new_rows_ = 0;
  }
  // The free failures of a minute get a line each, so that a tool counting
  // lines counts failures.
  auto lines = line_counts_.find(address);
  if (lines != line_counts_.end() &&
      now - lines->second.since >= LogRateLimiter::kPeriod) {
    lines->second = {now, 0};
  }
  if (new_rows_ < kMaxNewWarningRowsPerMinute &&
      (lines != line_counts_.end() ? lines->second.lines < kFreeFailures
                                   : line_counts_.size() < kMaxWarningRows)) {
    if (lines == line_counts_.end())
      lines = line_counts_.emplace(address, LineCount{now, 0}).first;
    ++lines->second.lines;
    ++new_rows_;
    WriteWarning(attempt.channel, user_name,
                 net::DisplayAddress(attempt.address), attempt.transport, error,
                 0);
    return;
  }

  // Past them, counted and written once a minute.
  WarningKey key(attempt.channel, address, user_name, attempt.transport);
  auto row = warnings_.find(key);
  if (row == warnings_.end()) {
    // The rows of one address lie together, sorted by user name.
    const auto first =
        warnings_.lower_bound(WarningKey(attempt.channel, address, "", ""));
    size_t names = 0;
    for (auto i = first;
         i != warnings_.end() && std::get<0>(i->first) == attempt.channel &&
         std::get<1>(i->first) == address;
         ++i) {
      ++names;
    }
    if (names >= kMaxUserNamesPerAddress)
      key = {attempt.channel, address, "*", attempt.transport};
    // Many addresses at once: the rest of the minute's are counted on one
    // row per address the table follows.
    if (new_rows_ >= kMaxNewWarningRowsPerMinute ||
        warnings_.size() >= kMaxWarningRows) {
      key = {attempt.channel, CountedAddress(attempt.address), "*",
             attempt.transport};
    }
    row = warnings_.find(key);
  }
  if (row == warnings_.end()) {
    ++new_rows_;
    row = warnings_.try_emplace(key).first;
  }
  WarningRow& warning = row->second;
  if (warning.pending == 0) warning.since = now;
  ++warning.pending;
  warning.error = error;
  warning.address = std::get<1>(key) == address
                        ? net::DisplayAddress(attempt.address)
                        : std::get<1>(key);
  warning.last_active = now;
}

void LoginThrottle::WriteRow(const WarningKey& key, WarningRow& row) {
  WriteWarning(std::get<0>(key), std::get<2>(key), row.address,
               std::get<3>(key), row.error, std::exchange(row.pending, 0));
}

void LoginThrottle::WriteWarning(const std::string& channel,
                                 const std::string& user_name,
                                 const std::string& address,
                                 const std::string& transport,
                                 const std::string& error, uint64_t count) {
  BoostLogger logger = MakeBoostLogger(channel);
  auto record = logger.open_record(boost::log::keywords::severity =
                                       static_cast<int>(kLogWarning));
  if (!record) return;
  boost::log::record_ostream stream(record);
  if (!error.empty()) stream << boost::log::add_value("ErrorString", error);
  stream << boost::log::add_value("UserName", user_name)
         << boost::log::add_value("RemoteAddress", address);
  if (!transport.empty())
    stream << boost::log::add_value("TransportName", transport);
  if (count != 0) stream << boost::log::add_value("Count", count);
  stream << "Authorization error";
  stream.flush();
  logger.push_record(std::move(record));
}

void LoginThrottle::Flush() {
  const base::TimeTicks now = clock_->NowTicks();
  for (auto& [key, row] : warnings_) {
    if (row.pending != 0 && now - row.since >= LogRateLimiter::kPeriod)
      WriteRow(key, row);
  }
  Prune(now);
}

// static
bool LoginThrottle::Quiet(const AddressState& state, base::TimeTicks now,
                          base::TimeDelta period) {
  // Attempts still waiting have their turns at or before `last_turn`.
  return now - std::max(state.last_active, state.last_turn) >= period;
}

// static
bool LoginThrottle::BelowThrottle(const AddressState& state,
                                  base::TimeTicks now) {
  return state.decayed - now <= Decay(kFreeFailures - 1);
}

void LoginThrottle::Prune(base::TimeTicks now) {
  // Forgetting a count not yet decayed would give its guesses back.
  std::erase_if(addresses_, [&](const auto& entry) {
    return Quiet(entry.second, now, kMemory) && entry.second.decayed <= now;
  });
  std::erase_if(warnings_, [&](const auto& entry) {
    return entry.second.pending == 0 &&
           now - entry.second.last_active >= LogRateLimiter::kPeriod;
  });
  std::erase_if(line_counts_, [&](const auto& entry) {
    return now - entry.second.since >= LogRateLimiter::kPeriod;
  });
}

void LoginThrottle::FlushDue() {
  boost::asio::post(io_context_, [weak = std::weak_ptr<LoginThrottle*>(self_)] {
    if (auto self = weak.lock()) (*self)->Flush();
  });
}

void LoginThrottle::RunAfter(base::TimeDelta delay,
                             std::function<void()> task) {
  const uint64_t id = next_timer_id_++;
  auto timer = std::make_shared<boost::asio::steady_timer>(io_context_);
  timer->expires_after(std::chrono::microseconds(delay.InMicroseconds()));
  timers_.emplace(id, timer);
  std::weak_ptr<LoginThrottle*> weak = self_;
  timer->async_wait([weak, id, task = std::move(task)](
                        const boost::system::error_code& error) {
    auto self = weak.lock();
    if (error || !self) return;
    (*self)->timers_.erase(id);
    task();
  });
}
