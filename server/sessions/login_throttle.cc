#include "server/sessions/login_throttle.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>

#include "server/logging/log.h"

namespace {

constexpr char kRefusedError[] = "Too many failed logins from this address";
constexpr size_t kMaxLoggedUserName = 64;

// The address as a line shows it: IPv4-mapped IPv6 as IPv4.
std::string DisplayAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::string(text);
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                            address.to_v6())
        .to_string();
  }
  return address.to_string();
}

// A user name is the client's text, as long as it likes: a row keeps only
// its start. The log's formatter cleans it, as every value it writes.
std::string LoggedUserName(const std::string& name) {
  std::string text = name.substr(0, kMaxLoggedUserName);
  if (name.size() > kMaxLoggedUserName) text += "...";
  return text;
}

// Past a cap, the least recently active eighth goes at once (`gone` sees
// each first), so that a flood of new entries costs a walk of the table
// once per eighth of it, not once per entry.
template <class Map, class Gone>
void EvictLeastActive(Map& map, Gone gone) {
  std::vector<typename Map::iterator> entries;
  entries.reserve(map.size());
  for (auto i = map.begin(); i != map.end(); ++i) entries.push_back(i);
  const size_t count = std::max<size_t>(1, entries.size() / 8);
  std::nth_element(entries.begin(), entries.begin() + (count - 1),
                   entries.end(), [](const auto& a, const auto& b) {
                     return a->second.last_active < b->second.last_active;
                   });
  for (size_t i = 0; i < count; ++i) {
    gone(entries[i]);
    map.erase(entries[i]);
  }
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
  for (auto& [key, row] : warnings_)
    WriteWarning(key, row, row.limiter.Reset(), true);
}

// static
std::string LoginThrottle::AddressKey(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::string(text);
  if (address.is_v4()) return address.to_string();
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return DisplayAddress(text);
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

void LoginThrottle::Submit(Attempt attempt, Check check,
                           std::function<void()> refused) {
  const std::optional<base::TimeDelta> wait = Admit(attempt.address);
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
  RunAfter(*wait, [this, key = AddressKey(attempt.address),
                   run = std::move(run)] {
    if (auto i = addresses_.find(key); i != addresses_.end())
      i->second.waiting = std::max(0, i->second.waiting - 1);
    run();
  });
}

std::optional<base::TimeDelta> LoginThrottle::Admit(
    const std::string& address) {
  auto i = addresses_.find(AddressKey(address));
  if (i == addresses_.end()) return base::TimeDelta();
  const base::TimeTicks now = clock_->NowTicks();
  AddressState& state = i->second;
  if (Quiet(state, now)) {
    addresses_.erase(i);
    return base::TimeDelta();
  }
  state.last_active = now;
  if (!state.throttled) {
    state.last_turn = now;
    return base::TimeDelta();
  }
  const base::TimeTicks turn = std::max(now, state.last_turn + state.delay);
  if (turn - now > kMaxDelay) return std::nullopt;
  state.last_turn = turn;
  state.delay = std::min(state.delay + state.delay, kMaxDelay);
  if (turn > now) ++state.waiting;
  return turn - now;
}

void LoginThrottle::Record(const Attempt& attempt, bool accepted,
                           const std::string& error) {
  const std::string key = AddressKey(attempt.address);
  if (accepted) {
    addresses_.erase(key);
    return;
  }
  const base::TimeTicks now = clock_->NowTicks();
  AddressState& state = StateOf(key);
  state.last_active = now;
  state.failures.push_back(now);
  if (state.failures.size() > static_cast<size_t>(kFreeFailures))
    state.failures.erase(state.failures.begin());
  if (!state.throttled &&
      state.failures.size() == static_cast<size_t>(kFreeFailures) &&
      now - state.failures.front() < kFailureWindow) {
    state.throttled = true;
    state.delay = kFirstDelay;
    state.last_turn = std::max(state.last_turn, now);
  }
  CountFailure(attempt, error);
}

LoginThrottle::AddressState& LoginThrottle::StateOf(const std::string& key) {
  if (auto i = addresses_.find(key); i != addresses_.end()) return i->second;
  if (addresses_.size() >= kMaxAddresses)
    EvictLeastActive(addresses_, [](auto) {});
  return addresses_[key];
}

void LoginThrottle::CountFailure(const Attempt& attempt,
                                 const std::string& error) {
  const base::TimeTicks now = clock_->NowTicks();
  // One host holds a whole IPv6 /64: its rows are one address's.
  const std::string address = AddressKey(attempt.address);
  WarningKey key(attempt.channel, address, LoggedUserName(attempt.user_name));
  auto row = warnings_.find(key);
  if (row == warnings_.end()) {
    // The rows of one address lie together, sorted by user name.
    const auto first =
        warnings_.lower_bound(WarningKey(attempt.channel, address, ""));
    size_t names = 0;
    for (auto i = first; i != warnings_.end() &&
                         std::get<0>(i->first) == attempt.channel &&
                         std::get<1>(i->first) == address;
         ++i) {
      ++names;
    }
    if (names >= kMaxUserNamesPerAddress) key = {attempt.channel, address, "*"};
    if (now - new_rows_since_ >= LogRateLimiter::kPeriod) {
      new_rows_since_ = now;
      new_rows_ = 0;
    }
    // Many addresses at once: the rest of the minute's go to one row.
    if (new_rows_ >= kMaxNewWarningRowsPerMinute) key = {attempt.channel, "*", "*"};
    row = warnings_.find(key);
  }
  if (row == warnings_.end()) {
    if (warnings_.size() >= kMaxWarningRows) {
      EvictLeastActive(warnings_, [this](auto row) {
        WriteWarning(row->first, row->second, row->second.limiter.Reset(), true);
      });
    }
    ++new_rows_;
    row = warnings_.try_emplace(key, WarningRow{LogRateLimiter(clock_)}).first;
  }
  WarningRow& warning = row->second;
  warning.error = error;
  warning.address = std::get<1>(key) == "*" ? std::string("*")
                                            : DisplayAddress(attempt.address);
  warning.last_active = now;
  WriteWarning(row->first, warning, warning.limiter.Count(), false);
}

void LoginThrottle::WriteWarning(const WarningKey& key, const WarningRow& row,
                                 uint64_t count, bool folded) {
  if (count == 0) return;
  BoostLogger logger = MakeBoostLogger(std::get<0>(key));
  auto record = logger.open_record(boost::log::keywords::severity =
                                       static_cast<int>(kLogWarning));
  if (!record) return;
  boost::log::record_ostream stream(record);
  if (!row.error.empty())
    stream << boost::log::add_value("ErrorString", row.error);
  stream << boost::log::add_value("UserName", std::get<2>(key))
         << boost::log::add_value("RemoteAddress", row.address);
  if (folded || count > 1) stream << boost::log::add_value("Count", count);
  stream << "Authorization error";
  stream.flush();
  logger.push_record(std::move(record));
}

void LoginThrottle::Flush() {
  const base::TimeTicks now = clock_->NowTicks();
  for (auto& [key, row] : warnings_)
    WriteWarning(key, row, row.limiter.TakeDue(), true);
  Prune(now);
}

// static
bool LoginThrottle::Quiet(const AddressState& state, base::TimeTicks now) {
  return state.waiting == 0 &&
         now - std::max(state.last_active, state.last_turn) >= kFailureWindow;
}

void LoginThrottle::Prune(base::TimeTicks now) {
  std::erase_if(addresses_,
                [&](const auto& entry) { return Quiet(entry.second, now); });
  std::erase_if(warnings_, [&](const auto& entry) {
    return entry.second.limiter.pending() == 0 &&
           now - entry.second.last_active >= LogRateLimiter::kPeriod;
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
