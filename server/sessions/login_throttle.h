// `LoginThrottle`: slows password guessing at every door that checks a
// password (operator logins over TCP and WebSocket, OPC UA ActivateSession
// with a user name), and logs every failed login so that a tool such as
// fail2ban can act on it.
//
// Counted per remote address: an IPv6 address by its /64 prefix (one host
// holds a whole /64), an IPv4-mapped address as the IPv4 one. After
// kFreeFailures failures within kFailureWindow, each further attempt from
// that address is checked (and so answered) no sooner than kFirstDelay after
// the previous one, the wait doubling with each attempt up to kMaxDelay. A
// successful login resets the address. The wait is a timer: the io thread
// and other addresses never wait for it. An attempt that would have to wait
// longer than kMaxDelay behind the address's earlier ones is refused at once
// without looking at the password, so that parallel connections guess no
// faster than one.
//
// Each failed login writes a Warning "Authorization error" on the door's
// channel with "UserName" and "RemoteAddress" (and "ErrorString" where the
// door has one): at most one line per address and user name a minute, the
// folded repeats counted in "Count" on the next line. An IPv6 /64 is one
// address here too (the line names the last client's address); user names
// past a few per address, and addresses past a few hundred a minute, are
// counted under "*".
//
// Memory is bounded: at most kMaxAddresses addresses and kMaxWarningRows
// warning rows; quiet ones are forgotten after a minute, and past the caps
// the least recently active go first.
//
// Owned by the Server and shared by its doors (or by a door of its own in
// tests); io thread only. The clock is injected (not owned).

#ifndef SERVER_SESSIONS_LOGIN_THROTTLE_H_
#define SERVER_SESSIONS_LOGIN_THROTTLE_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "server/logging/due_warnings.h"
#include "server/logging/log_rate_limiter.h"

class LoginThrottle final : private DueWarnings::Source {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr base::TimeDelta kFailureWindow =
      base::TimeDelta::FromMinutes(1);
  static constexpr base::TimeDelta kFirstDelay =
      base::TimeDelta::FromSeconds(1);
  static constexpr base::TimeDelta kMaxDelay =
      base::TimeDelta::FromSeconds(30);
  static constexpr size_t kMaxAddresses = 4096;
  static constexpr size_t kMaxWarningRows = 4096;
  // User names of one address past this many within a minute are counted
  // under the user name "*", so that varying the name floods no log.
  static constexpr size_t kMaxUserNamesPerAddress = 8;
  // Addresses and user names of a minute past this many are counted under
  // the address "*", so that many addresses flood no log either.
  static constexpr size_t kMaxNewWarningRowsPerMinute = 600;

  struct Attempt {
    // The door's log channel ("SessionManager", "OpcUa").
    std::string channel;
    // As the client gave it; cut at 64 bytes for the line.
    std::string user_name;
    // The client's numeric address; empty when the transport has none.
    std::string address;
  };

  // The outcome of one password check: accepted, else the reason (the
  // line's "ErrorString"; empty for none).
  using Done = std::function<void(bool accepted, const std::string& error)>;
  // Checks the password and calls `done` once (at once or later, on the io
  // thread).
  using Check = std::function<void(Done done)>;

  // `clock` null: the monotonic clock.
  explicit LoginThrottle(boost::asio::io_context& io_context,
                         const base::TickClock* clock = nullptr);
  // Attempts still waiting are dropped unchecked and unanswered.
  ~LoginThrottle();

  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Runs `check` for `attempt` at once, or from a timer once its address may
  // try again. When it would wait longer than kMaxDelay, `refused` is called
  // at once instead and the attempt counts as a failed login.
  void Submit(Attempt attempt, Check check, std::function<void()> refused);

  // The decision `Submit` takes, without the timer: how long an attempt from
  // `address` that comes now waits (zero: none), or nullopt when it is
  // refused. Reserves its turn.
  std::optional<base::TimeDelta> Admit(const std::string& address);
  // Counts the outcome of an admitted attempt and logs a failure.
  void Record(const Attempt& attempt, bool accepted,
              const std::string& error);

  // Writes the warning counts whose minute is over and forgets quiet
  // addresses and rows. The process's periodic flush (`DueWarnings`) posts
  // it to the io thread every second.
  void Flush();

  // The text an address is counted under: IPv4 as is, an IPv4-mapped IPv6
  // address as IPv4, other IPv6 as "<first 64 bits>::/64"; any other text
  // as given.
  static std::string AddressKey(std::string_view address);

  size_t address_count() const { return addresses_.size(); }
  size_t warning_row_count() const { return warnings_.size(); }

 private:
  struct AddressState {
    // The most recent failures, oldest first (at most kFreeFailures).
    std::vector<base::TimeTicks> failures;
    bool throttled = false;
    // The wait after the next attempt's predecessor.
    base::TimeDelta delay;
    // When the last attempt admitted was (or is to be) checked.
    base::TimeTicks last_turn;
    base::TimeTicks last_active;
    int waiting = 0;
  };
  struct WarningRow {
    LogRateLimiter limiter;
    std::string error;
    // The last client's address as the line shows it.
    std::string address;
    base::TimeTicks last_active;
  };
  // channel, AddressKey, user name.
  using WarningKey = std::tuple<std::string, std::string, std::string>;

  // Past kMaxAddresses, the least recently active go first.
  AddressState& StateOf(const std::string& key);
  void CountFailure(const Attempt& attempt, const std::string& error);
  // `folded`: the line reports counted failures ("Count" even when 1).
  void WriteWarning(const WarningKey& key, const WarningRow& row,
                    uint64_t count, bool folded);
  // Nothing waits and nothing happened for kFailureWindow: forgotten.
  static bool Quiet(const AddressState& state, base::TimeTicks now);
  // Forgets quiet addresses and warning rows.
  void Prune(base::TimeTicks now);
  // DueWarnings::Source: any thread.
  void FlushDue() override;
  // Runs `task` after `delay` unless the throttle is gone by then.
  void RunAfter(base::TimeDelta delay, std::function<void()> task);

  boost::asio::io_context& io_context_;
  const base::TickClock* const clock_;
  std::map<std::string, AddressState> addresses_;
  std::map<WarningKey, WarningRow> warnings_;
  // The waits of attempts, cancelled with the throttle.
  std::map<uint64_t, std::shared_ptr<boost::asio::steady_timer>> timers_;
  uint64_t next_timer_id_ = 0;
  // Warning rows made since `new_rows_since_`, for the minute's budget.
  base::TimeTicks new_rows_since_;
  size_t new_rows_ = 0;
  // Timers hold a weak reference; they run nothing once the throttle is
  // gone.
  std::shared_ptr<LoginThrottle*> self_ =
      std::make_shared<LoginThrottle*>(this);
};

#endif  // SERVER_SESSIONS_LOGIN_THROTTLE_H_
