// `LoginThrottle`: slows password guessing at every door and in every
// service that checks a stored password (operator logins over TCP and
// WebSocket, OPC UA ActivateSession with a user name, ChangePassword), and
// logs every failed check so that a tool such as fail2ban can act on it.
//
// Counted per remote address under its `net::AddressKey` (an IPv6 address
// by its /64): a count of failures that decays by one every kFailureDecay,
// so that waiting buys a guesser back no more than the decay gives. Once
// the count passes kFreeFailures - 1, each further attempt from that
// address is checked (and so answered) no sooner than kFirstDelay after the
// previous one, the wait doubling with each attempt up to kMaxDelay; the
// throttle stays in force until the count has decayed to kFreeFailures - 1
// and nothing waits. A guesser gets about 10 checked guesses in its first
// minute and 2 a minute after it, whether it guesses steadily or in bursts
// between pauses. A successful login on an address not throttled takes that
// user name's recent failures off the count; on a throttled address, that
// name passes unheld until it fails again, and every other name stays held.
// The wait is a timer: the io thread and other addresses never wait for it.
// An attempt that would have to wait longer than kMaxDelay is refused at
// once without looking at the password, so that parallel connections guess
// no faster than one.
//
// Many addresses: an address that failed is remembered for kMemory after
// its last attempt (and until its count has decayed), in a table of at
// most kMaxAddresses, and none is forgotten earlier, so that forgetting
// never buys fresh free failures. Once the table is full, the addresses of
// one wider prefix (an IPv6 /48, an IPv4 /24) that have rows are folded
// into one row for the prefix, which then counts every address in it; an
// address that fails without a row and without such a prefix row is
// remembered for kMemory to 2 kMemory after its last attempt in a filter
// of fixed size (a Bloom filter: no address it holds is missed, a few it
// does not hold may be taken for one), and its attempts share one
// server-wide budget with all of them. That budget, kSharedChecksPerSecond
// checks a second with each further one waiting its turn (and refused past
// kMaxDelay), also holds every check of a throttled address and, while the
// server sees kPressureFailures failures a minute, of every address whose
// last failure came after the pressure began: many addresses together get
// no more checked guesses than it allows. It is split in two halves, one
// for addresses without a row and one for those that have one, so that a
// fresh address's check never queues behind the retries of addresses that
// failed. An address that has not failed is never held, however full the
// table (strangers' failures fill it in a minute), and one that failed
// once before a flood began (a mistyped password) is not held by the flood
// until it fails again.
//
// Each failed check writes a Warning "Authorization error" on the door's
// channel with "UserName" and "RemoteAddress" (and "ErrorString" where the
// door has one): one line for each of an address's first kFreeFailures
// failures a minute, and past them the failures are counted and written
// once a minute per address and user name with "Count". An IPv6 /64 is one
// address here too (the line names the client's address); user names past
// a few per address are counted under "*". Past a few hundred lines and
// rows a minute, each address's failures are counted on one row of its own
// (user name "*") as long as the table follows the address, so that no
// failing address goes unnamed for more than a minute under a flood of
// others; a row for a wide prefix names the prefix; only an address that
// has no row in a full table is counted under the address "*".
//
// Owned by the Server and shared by its doors and its node manager (or by
// a door of its own in tests); io thread only. The clock is injected (not
// owned).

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
#include <tuple>
#include <vector>

#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "server/interfaces/login_gate.h"
#include "server/logging/due_warnings.h"

class LoginThrottle final : public LoginGate, private DueWarnings::Source {
 public:
  static constexpr int kFreeFailures = 5;
  // The count of an address's failures drops by one each this long: a
  // patient guesser gets 2 checked guesses a minute, no more than one
  // that waits each throttled turn out.
  static constexpr base::TimeDelta kFailureDecay =
      base::TimeDelta::FromSeconds(30);
  // The period of the server's failure count and of an address's lines.
  static constexpr base::TimeDelta kFailureWindow =
      base::TimeDelta::FromMinutes(1);
  static constexpr base::TimeDelta kFirstDelay =
      base::TimeDelta::FromSeconds(1);
  static constexpr base::TimeDelta kMaxDelay = base::TimeDelta::FromSeconds(30);
  static constexpr size_t kMaxAddresses = 8192;
  // An address that failed is remembered this long after its last attempt,
  // and until its count has decayed to zero.
  static constexpr base::TimeDelta kMemory = base::TimeDelta::FromMinutes(10);
  // Failures of the whole server a minute from which on every address that
  // has failed since (not only a throttled one) waits for the shared budget;
  // half
  // of what the budget lets through, so that the pressure holds while the
  // budget is in use.
  static constexpr uint64_t kPressureFailures = 300;
  // The server-wide budget of addresses without a row and of throttled
  // ones, all together: half of it for addresses without a row, half for
  // those that failed, so that an address that never failed waits behind
  // no address that did.
  static constexpr int kSharedChecksPerSecond = 10;
  // User names that logged in from a throttled address and pass it unheld.
  static constexpr size_t kMaxTrustedNames = 4;
  static constexpr size_t kMaxWarningRows = 4096;
  // User names of one address past this many within a minute are counted
  // under the user name "*", so that varying the name floods no log.
  static constexpr size_t kMaxUserNamesPerAddress = 8;
  // Lines and rows of user names of a minute past this many are counted
  // on one row per address (user name "*"), so that many addresses flood
  // no log either: at most one line a minute per address the table holds.
  static constexpr size_t kMaxNewWarningRowsPerMinute = 600;

  // `clock` null: the monotonic clock.
  explicit LoginThrottle(boost::asio::io_context& io_context,
                         const base::TickClock* clock = nullptr);
  // Attempts still waiting are dropped unchecked and unanswered.
  ~LoginThrottle();

  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // LoginGate: runs `check` at once, or from a timer once the attempt's
  // turn has come; when it would wait longer than kMaxDelay, `refused` is
  // called at once instead and the attempt counts as a failed login.
  void Submit(Attempt attempt, Check check,
              std::function<void()> refused) override;

  // The decision `Submit` takes, without the timer: how long an attempt of
  // `user_name` from `address` that comes now waits (zero: none), or
  // nullopt when it is refused. Reserves its turn.
  std::optional<base::TimeDelta> Admit(const std::string& address,
                                       const std::string& user_name = {});
  // Counts the outcome of an admitted attempt and logs a failure.
  void Record(const Attempt& attempt, bool accepted, const std::string& error);

  // Writes the warning counts whose minute is over and forgets quiet
  // addresses and rows. The process's periodic flush (`DueWarnings`) posts
  // it to the io thread every second.
  void Flush();

  size_t address_count() const { return addresses_.size(); }
  size_t warning_row_count() const { return warnings_.size(); }

 private:
  struct Failure {
    base::TimeTicks time;
    size_t user_hash = 0;
  };
  struct AddressState {
    // The most recent failures, oldest first (at most kFreeFailures): whose
    // they were, for a login of that name.
    std::vector<Failure> failures;
    // When the count of failures will have decayed to zero: it is
    // (decayed - now) / kFailureDecay.
    base::TimeTicks decayed;
    bool throttled = false;
    // The wait after the next attempt's predecessor.
    base::TimeDelta delay;
    // When the last attempt admitted was (or is to be) checked.
    base::TimeTicks last_turn;
    base::TimeTicks last_active;
    base::TimeTicks last_failure;
    // User names (hashed) that logged in while it was throttled.
    std::vector<size_t> trusted;
  };
  using Addresses = std::map<std::string, AddressState>;
  struct WarningRow {
    // Failures counted and not yet written, since `since`.
    uint64_t pending = 0;
    base::TimeTicks since;
    std::string error;
    // The last client's address as the line shows it.
    std::string address;
    base::TimeTicks last_active;
  };
  // channel, AddressKey, user name, transport.
  using WarningKey =
      std::tuple<std::string, std::string, std::string, std::string>;
  // An address's own lines of the current minute.
  struct LineCount {
    base::TimeTicks since;
    int lines = 0;
  };

  // The row that counts `address`: its own, else its wide prefix's.
  Addresses::iterator FindRow(const std::string& address);
  // The address a count line names for a failure of `address` past the
  // minute's budget: its key, its wide prefix when a prefix row counts it,
  // "*" when no row does.
  std::string CountedAddress(const std::string& address);
  // A new row for `address`; its wide prefix's (folding the rows of the
  // prefix into it) when the table is full; end() when neither can be had.
  Addresses::iterator MakeRow(const std::string& address);
  // The next turn of a half of the server-wide budget (`next_turn`, its
  // first free one), reserved; nullopt when it is more than kMaxDelay away.
  // `earliest`: no sooner than this.
  std::optional<base::TimeTicks> SharedTurn(base::TimeTicks& next_turn,
                                            base::TimeTicks now,
                                            base::TimeTicks earliest);
  void CountFailure(const Attempt& attempt, const std::string& error);
  // `count` 0: the line of one failure, without "Count".
  void WriteWarning(const std::string& channel, const std::string& user_name,
                    const std::string& address, const std::string& transport,
                    const std::string& error, uint64_t count);
  void WriteRow(const WarningKey& key, WarningRow& row);
  // Quiet for `period`: nothing waits and nothing happened.
  static bool Quiet(const AddressState& state, base::TimeTicks now,
                    base::TimeDelta period);
  // Whether the count of failures is below the throttle's.
  static bool BelowThrottle(const AddressState& state, base::TimeTicks now);
  // Counts a failure of the whole server; whether the server is under
  // pressure.
  void CountServerFailure(base::TimeTicks now);
  bool UnderPressure(base::TimeTicks now) const;
  // The filter of addresses that failed without a row: whether it holds
  // `key`, and adding it (each after turning over a generation that is
  // kMemory old).
  bool FailedWithoutRow(const std::string& key, base::TimeTicks now);
  void RememberWithoutRow(const std::string& key, base::TimeTicks now);
  void TurnRowlessFilter(base::TimeTicks now);
  // Forgets quiet addresses and warning rows.
  void Prune(base::TimeTicks now);
  // DueWarnings::Source: any thread.
  void FlushDue() override;
  // Runs `task` after `delay` unless the throttle is gone by then.
  void RunAfter(base::TimeDelta delay, std::function<void()> task);

  boost::asio::io_context& io_context_;
  const base::TickClock* const clock_;
  // Keyed "<wide prefix>|<address key>"; a wide prefix's own row is
  // "<wide prefix>|", before the rows of its addresses.
  Addresses addresses_;
  // The first free turn of the server-wide budget's half for addresses
  // that failed (throttled, or any under pressure), and of its half for
  // addresses without a row.
  base::TimeTicks next_shared_turn_;
  base::TimeTicks next_rowless_turn_;
  // Failures of the whole server in the minute from `minute_start_`, and
  // in the minute before it.
  base::TimeTicks minute_start_;
  uint64_t failures_this_minute_ = 0;
  uint64_t failures_last_minute_ = 0;
  // When the server's failures reached kPressureFailures a minute from
  // below, after kMemory without; the last failure under pressure.
  base::TimeTicks pressure_since_;
  std::optional<base::TimeTicks> last_pressure_;
  // Bloom filters of the address keys that failed without a row: the
  // current generation, from `rowless_since_`, and the one before it.
  // Empty until the first.
  std::vector<uint64_t> rowless_;
  std::vector<uint64_t> rowless_before_;
  base::TimeTicks rowless_since_;
  std::map<WarningKey, WarningRow> warnings_;
  std::map<std::string, LineCount> line_counts_;
  // The waits of attempts, cancelled with the throttle.
  std::map<uint64_t, std::shared_ptr<boost::asio::steady_timer>> timers_;
  uint64_t next_timer_id_ = 0;
  // Lines and warning rows made since `new_rows_since_`, for the minute's
  // budget.
  base::TimeTicks new_rows_since_;
  size_t new_rows_ = 0;
  // Timers hold a weak reference; they run nothing once the throttle is
  // gone.
  std::shared_ptr<LoginThrottle*> self_ =
      std::make_shared<LoginThrottle*>(this);
};

#endif  // SERVER_SESSIONS_LOGIN_THROTTLE_H_
