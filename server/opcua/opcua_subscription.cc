#include "server/opcua/opcua_subscription.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "server/opcua/opcua_endpoint.h"

namespace opcua::server {

namespace {

uint32_t SubscriptionSaturatingIncrement(uint32_t value) {
  return value == std::numeric_limits<uint32_t>::max() ? value : value + 1;
}

// Moves `source` into the initialised and empty `target`; `source` is left
// initialised.
template <class T>
void MoveStackValue(T& source, T& target) {
  std::memcpy(static_cast<void*>(&target), &source, sizeof(T));
  StackTraits<T>::Initialize(&source);
}

// The body of a queued notification of `type`, or null.
template <class T, class Note>
T* NotificationBody(Note& note, const OpcUa_EncodeableType& type) {
  if (note.Encoding != OpcUa_ExtensionObjectEncoding_EncodeableObject ||
      note.Body.EncodeableObject.Type != &type)
    return nullptr;
  return static_cast<T*>(note.Body.EncodeableObject.Object);
}

template <class T>
Owned<T> TakeStackValue(T& source) {
  Owned<T> taken;
  std::memcpy(static_cast<void*>(&taken.get()), &source, sizeof(T));
  StackTraits<T>::Initialize(&source);
  return taken;
}

}  // namespace

double ReviseSamplingInterval(double requested, double publishing_interval,
                              double source_minimum) {
  if (std::isnan(requested) || requested < 0) requested = publishing_interval;
  if (std::isnan(requested)) requested = 0;
  if (std::isnan(source_minimum)) source_minimum = 0;
  return std::min(std::max({requested, kMinSamplingIntervalMs, source_minimum}),
                  kLongestSamplingIntervalMs);
}

uint32_t ReviseQueueSize(uint32_t requested) {
  return std::clamp<uint32_t>(requested, 1, kMaxMonitoredItemQueueSize);
}

namespace {

double RevisePublishingInterval(double requested) {
  for (const double interval : kPublishingIntervalsMs)
    if (!(requested > interval)) return interval;
  return std::end(kPublishingIntervalsMs)[-1];
}

uint32_t LongestLifetimeCount(double interval) {
  return static_cast<uint32_t>(
      std::max(1.0, std::floor(kMaxSubscriptionLifetimeMs / interval)));
}

}  // namespace

SubscriptionTiming ReviseSubscriptionTiming(double publishing_interval,
                                            uint32_t lifetime_count,
                                            uint32_t max_keep_alive_count) {
  SubscriptionTiming timing;
  timing.publishing_interval = RevisePublishingInterval(publishing_interval);
  // The longest interval leaves room for three of them in a lifetime.
  const uint32_t longest = LongestLifetimeCount(timing.publishing_interval);
  timing.max_keep_alive_count =
      std::clamp<uint32_t>(max_keep_alive_count, 1, std::max(longest / 3, 1u));
  // A lifetime shorter than three keep-alive periods would end a
  // subscription whose client is only waiting for its keep-alive.
  timing.lifetime_count = std::clamp<uint32_t>(
      lifetime_count, 3 * timing.max_keep_alive_count, longest);
  return timing;
}

// ---- NotificationBudget ----

NotificationBudget::NotificationBudget(LedgerPool::Limits limits)
    : pool_(limits, "OPC UA queued notifications",
            LedgerPool::Order::kByHoldings),
      reserved_(limits, "OPC UA queue sizes granted"),
      anonymous_(AnonymousShareLimits(limits.share ? limits.share
                                                   : limits.size),
                 "OPC UA anonymous queue sizes granted") {}

LedgerHolderId NotificationBudget::Join(std::weak_ptr<Holder> holder) {
  std::lock_guard<std::mutex> lock(mutex_);
  const LedgerHolderId id = next_id_++;
  holders_.emplace(id, std::move(holder));
  return id;
}

void NotificationBudget::Leave(LedgerHolderId id) {
  std::weak_ptr<Holder> gone;
  std::lock_guard<std::mutex> lock(mutex_);
  pool_.ReleaseAll(id);
  reserved_.ReleaseAll(id);
  anonymous_.ReleaseAll(id);
  auto it = holders_.find(id);
  if (it != holders_.end()) {
    gone = std::move(it->second);
    holders_.erase(it);
  }
  DCHECK(pool_.books_agree());
}

bool NotificationBudget::books_agree() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pool_.books_agree();
}

std::optional<NotificationBudget::Shed> NotificationBudget::Set(
    const Principal& who, LedgerHolderId id, size_t queued, bool may_shed) {
  std::lock_guard<std::mutex> lock(mutex_);
  pool_.Set(who, id, queued);
  pool_.SetMayShed(id, may_shed);
  DCHECK(pool_.books_agree());
  return ChooseLocked(who);
}

std::optional<NotificationBudget::Shed> NotificationBudget::NextShed(
    const Shed& last) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ChooseLocked(last.queued_by);
}

std::optional<NotificationBudget::Shed> NotificationBudget::ChooseLocked(
    const Principal& who) {
  // Each item's queue is bounded by its grant already, and the grants of
  // one past the size are bounded by the item caps: only what is queued
  // beyond the grants (notifications of no item, a late tick's extra
  // samples) is shed, so that queues held full by clients that never
  // publish cost each value its replacement, not a shed.
  const size_t size = std::max(pool_.limits().size, reserved_.total());
  if (pool_.total() <= size) return std::nullopt;
  const size_t excess = pool_.total() - size;
  // Of the principals that give way to the one that queued (those holding
  // more than it, and itself and its equals when none holds more), the one
  // holding the most that has a holder that may shed (itself before
  // another holding as much); its largest such holder. Who gives way is
  // closed upwards: when any principal does, the largest that may shed
  // does.
  const std::optional<LedgerPool::MayShed> best =
      pool_.LargestThatMayShed(who.key);
  if (!best) return std::nullopt;
  const size_t best_held = best->principal.held;
  const size_t own = pool_.HeldBy(who);
  const std::optional<LedgerPool::Holding> most = pool_.Largest();
  if (best_held <= own && best_held < (most ? most->held : 0))
    return std::nullopt;
  const bool own_shed = best->principal.principal == who.key;
  // A batch, so that the choice is not paid for every value, but never
  // below what the one that queued holds.
  size_t count = std::max(excess, size / 32);
  if (!own_shed)
    count = std::min(count, std::max(excess, (best_held - own) / 2));
  count = std::min(best->held, count);
  auto it = holders_.find(best->holder);
  if (it == holders_.end()) return std::nullopt;
  std::shared_ptr<Holder> holder = it->second.lock();
  if (!holder) return std::nullopt;
  return Shed{std::move(holder), count, who};
}

size_t NotificationBudget::Reserve(const Principal& who, LedgerHolderId id,
                                   size_t held, size_t asked,
                                   const Principal* anonymous_at) {
  std::lock_guard<std::mutex> lock(mutex_);
  reserved_.Release(id, held);
  anonymous_.Release(id, held);
  // What is free of the principal's share and of the size (for full
  // rights, at least what they do not hold yet of the reserve, even when
  // the floors of ones granted to others beyond the size took the rest).
  size_t free = reserved_.RoomFor(who);
  // The anonymous clients' share is theirs together: one address group
  // or address takes no more than its part of it.
  if (anonymous_at) free = std::min(free, anonymous_.RoomFor(*anonymous_at));
  // One value an item is always kept: its newest.
  const size_t granted =
      std::clamp<size_t>(free, 1, std::max<size_t>(asked, 1));
  reserved_.Charge(who, id, granted);
  if (anonymous_at) anonymous_.Charge(*anonymous_at, id, granted);
  return granted;
}

void NotificationBudget::Unreserve(LedgerHolderId id, size_t held) {
  std::lock_guard<std::mutex> lock(mutex_);
  reserved_.Release(id, held);
  anonymous_.Release(id, held);
}

void NotificationBudget::Move(LedgerHolderId id, const Principal& to,
                              const Principal* anonymous_at) {
  std::lock_guard<std::mutex> lock(mutex_);
  pool_.Move(id, to);
  DCHECK(pool_.books_agree());
  reserved_.Move(id, to);
  anonymous_.ReleaseAll(id);
  const size_t held = reserved_.HeldByHolder(id);
  if (anonymous_at && held) anonymous_.Charge(*anonymous_at, id, held);
}

size_t NotificationBudget::AnonymousReservedByGroup(const Principal& at) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return anonymous_.HeldBy(at);
}

size_t NotificationBudget::AnonymousReservedByAddress(
    const Principal& at) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return anonymous_.HeldByMember(at);
}

size_t NotificationBudget::reserved_total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reserved_.total();
}

size_t NotificationBudget::ReservedBy(const Principal& who) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reserved_.HeldBy(who);
}

size_t NotificationBudget::total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pool_.total();
}

size_t NotificationBudget::HeldBy(const Principal& who) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pool_.HeldBy(who);
}

// ---- Sampler ----

Sampler::Sampler(const base::TickClock* clock, bool timed)
    : clock_(clock),
      timed_(timed),
      dropped_warning_(
          "OPC UA values dropped: a monitored item's queue or a "
          "subscription's queue was full (the next value of each such item "
          "carries the Overflow bit)",
          clock) {}

Sampler::~Sampler() {
  opcua::Timer timer, slices;
  std::lock_guard<std::mutex> lock(mutex_);
  timer = std::move(timer_);
  slices = std::move(slices_);
  // Dropped after the unlock: the guard goes first.
}

int64_t Sampler::NowMs() const {
  return (clock_->NowTicks() - base::TimeTicks()).InMilliseconds();
}

void Sampler::Add(const void* key, std::weak_ptr<SampledSet> set,
                  const std::string& principal) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, made] = sets_.try_emplace(key);
    if (!made) --principals_[*it->second.principal].sets;
    it->second = {std::move(set),
                  std::make_shared<const std::string>(principal)};
    ++principals_[principal].sets;
    RecountLocked();
    if (!timed_ || timer_) return;
  }
  opcua::Timer timer;
  try {
    std::weak_ptr<Sampler> weak = weak_from_this();
    timer = opcua::Timer::Make(kSamplingTickMs, [weak] {
      if (auto sampler = weak.lock()) sampler->Tick();
    });
  } catch (const std::exception& e) {
    LOG(WARNING) << "OPC UA sampling not started: " << e.what();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sets_.empty() && !timer_) std::swap(timer_, timer);
  // A timer not taken goes after the unlock (the guard goes first).
}

void Sampler::Remove(const void* key) {
  opcua::Timer timer, slices;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(key);
  if (it == sets_.end()) return;
  --principals_[*it->second.principal].sets;
  sets_.erase(it);
  RecountLocked();
  // Nothing to sample: no tick runs.
  if (sets_.empty()) {
    timer = std::move(timer_);
    slices = std::move(slices_);
  }
  // Dropped after the unlock; dropping it from its own tick is safe.
}

void Sampler::Move(const void* key, const std::string& principal) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(key);
  if (it == sets_.end() || *it->second.principal == principal) return;
  --principals_[*it->second.principal].sets;
  ++principals_[principal].sets;
  it->second.principal = std::make_shared<const std::string>(principal);
  RecountLocked();
}

size_t Sampler::TakeBudget(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  RollPeriodLocked(now_ms);
  // A bucket refilled at kMaxSamplesPerTick a sampling period, holding at
  // most that: whoever samples, the endpoint never takes more.
  if (period_ < 0) {
    period_taken_ = 0;
  } else if (now_ms > period_) {
    const int64_t refill = (now_ms - period_) *
                           static_cast<int64_t>(kMaxSamplesPerTick) /
                           kSamplingTickMs;
    period_taken_ -= static_cast<size_t>(
        std::min<int64_t>(refill, static_cast<int64_t>(period_taken_)));
  }
  if (now_ms > period_) period_ = now_ms;
  // The period's time is used up: the network has the rest of it.
  if (time_used_ >= kSamplingTimePerTick) return 0;
  const size_t left = kMaxSamplesPerTick - period_taken_;
  period_taken_ = kMaxSamplesPerTick;
  return left;
}

void Sampler::ReturnBudget(size_t unused) {
  std::lock_guard<std::mutex> lock(mutex_);
  period_taken_ -= std::min(unused, period_taken_);
}

SliceEnd Sampler::SliceEndFrom(base::TimeTicks start) {
  std::lock_guard<std::mutex> lock(mutex_);
  const base::TimeDelta left = kSamplingTimePerTick - time_used_;
  return {clock_, start + std::min(kSliceTime, left)};
}

bool Sampler::TimeLeft() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return time_used_ < kSamplingTimePerTick;
}

void Sampler::ChargeTime(base::TimeTicks start) {
  const base::TimeDelta spent = clock_->NowTicks() - start;
  std::lock_guard<std::mutex> lock(mutex_);
  time_used_ += spent;
}

void Sampler::RollPeriodLocked(int64_t now_ms) {
  const int64_t period = now_ms / kSamplingTickMs;
  if (period == use_period_) return;
  use_period_ = period;
  time_used_ = base::TimeDelta();
  for (auto it = principals_.begin(); it != principals_.end();) {
    Use& use = it->second;
    if (use.sets == 0) {
      it = principals_.erase(it);
      continue;
    }
    // One not reached, or held back, keeps its share for the next.
    use.demand = use.held_back || !use.visited
                     ? std::numeric_limits<size_t>::max()
                     : use.taken;
    use.taken = 0;
    use.held_back = false;
    use.visited = false;
    ++it;
  }
  RecountLocked();
}

size_t Sampler::KeptLocked(const Use& use) const {
  if (use.sets == 0) return 0;
  const size_t wanted = std::min(share_, use.demand);
  return wanted > use.taken ? wanted - use.taken : 0;
}

void Sampler::RecountLocked() {
  size_t active = 0;
  for (const auto& [key, use] : principals_) active += use.sets != 0;
  share_ = kMaxSamplesPerTick / std::max<size_t>(active, 1);
  kept_total_ = 0;
  for (const auto& [key, use] : principals_) kept_total_ += KeptLocked(use);
}

size_t Sampler::AllowanceLocked(const std::string& principal,
                                size_t left) const {
  auto it = principals_.find(principal);
  const size_t own = it == principals_.end() ? 0 : KeptLocked(it->second);
  const size_t kept_for_others = kept_total_ - own;
  return left > kept_for_others ? left - kept_for_others : 0;
}

void Sampler::ChargeLocked(const std::string& principal, size_t taken,
                           size_t allowed) {
  auto it = principals_.find(principal);
  // Let take nothing, it was not asked: one never let take anything in a
  // period keeps its share for the next.
  if (it == principals_.end() || !allowed) return;
  const size_t kept = KeptLocked(it->second);
  it->second.visited = true;
  it->second.taken += taken;
  kept_total_ -= kept - KeptLocked(it->second);
  // All it was let take: it may want more next period.
  if (taken >= allowed) it->second.held_back = true;
}

size_t Sampler::TakenBy(const std::string& principal) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = principals_.find(principal);
  return it == principals_.end() ? 0 : it->second.taken;
}

size_t Sampler::SampleOne(const void* key, SampledSet& set,
                          uint64_t& dropped) {
  const base::TimeTicks start = clock_->NowTicks();
  const int64_t now = NowMs();
  const size_t budget = TakeBudget(now);
  const SliceEnd slice_end = SliceEndFrom(start);
  std::string principal;
  size_t allowed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sets_.find(key);
    if (it != sets_.end()) principal = *it->second.principal;
    allowed = std::min(AllowanceLocked(principal, budget), kSamplesPerSlice);
  }
  const size_t taken =
      allowed ? set.SampleDue(now, allowed, dropped, slice_end) : 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ChargeLocked(principal, taken, allowed);
  }
  ReturnBudget(budget - std::min(taken, budget));
  ChargeTime(start);
  return taken;
}

size_t Sampler::Tick() {
  const base::TimeTicks start = clock_->NowTicks();
  const int64_t now = NowMs();
  const size_t budget = TakeBudget(now);
  // A timed tick is one slice; the slices after it follow quickly while
  // there is work and budget.
  const size_t slice = timed_ ? std::min(budget, kSamplesPerSlice) : budget;
  const SliceEnd slice_end = SliceEndFrom(start);
  // The sets from the cursor on, one round.
  struct Visit {
    const void* key;
    std::shared_ptr<SampledSet> set;
    std::shared_ptr<const std::string> principal;
    // What its principal took in this period when the slice began.
    size_t taken;
    // The set after it, from which a slice that stops within it goes on.
    const void* next;
  };
  std::vector<Visit> round;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    round.reserve(sets_.size());
    auto start = sets_.lower_bound(cursor_);
    auto visit = [&](auto it) {
      auto set = it->second.set.lock();
      if (!set) return;
      auto use = principals_.find(*it->second.principal);
      auto next = std::next(it);
      round.push_back(
          {it->first, std::move(set), it->second.principal,
           use == principals_.end() ? 0 : use->second.taken,
           next == sets_.end() ? sets_.begin()->first : next->first});
    };
    for (auto it = start; it != sets_.end(); ++it) visit(it);
    for (auto it = sets_.begin(); it != start; ++it) visit(it);
  }
  // The principals that took least in this period come first (from the
  // cursor on among equals): when samples cost more than a period has
  // time for, the slices still go to every principal by turns, whatever
  // the order of their sets.
  std::stable_sort(
      round.begin(), round.end(),
      [](const Visit& a, const Visit& b) { return a.taken < b.taken; });
  size_t taken = 0;
  uint64_t dropped = 0;
  const void* stopped_at = nullptr;
  bool held_back = false;
  bool out_of_time = false;
  // First each principal up to its share; then what is left of the slice
  // in equal parts to the principals that wanted more, pass by pass, so
  // that the one holding the most gives way first and what the shares
  // leave is shared alike, whatever the order of the sets.
  std::map<std::string, size_t, std::less<>> parts;
  for (size_t pass = 0; pass < kSharingPasses; ++pass) {
    if (pass > 0) {
      // `parts` holds the principals held back in the last pass.
      const size_t part = std::max<size_t>((slice - taken) / parts.size(), 1);
      for (auto& [principal, left] : parts) left = part;
    }
    std::map<std::string, size_t, std::less<>> wanting;
    for (size_t i = 0; i < round.size(); ++i) {
      const Visit& visit = round[i];
      if (taken >= slice || out_of_time) {
        // The next tick starts with the one this one could not reach.
        if (!stopped_at) stopped_at = visit.key;
        break;
      }
      const std::string& principal = *visit.principal;
      size_t allowed = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        allowed =
            std::min(AllowanceLocked(principal, budget - taken), slice - taken);
        if (pass == 0) {
          auto it = principals_.find(principal);
          const size_t held = it == principals_.end() ? 0 : it->second.taken;
          allowed = std::min(allowed, share_ > held ? share_ - held : 0);
        }
      }
      auto part = parts.find(principal);
      if (pass > 0)
        allowed = part == parts.end() ? 0 : std::min(allowed, part->second);
      const size_t got =
          allowed ? visit.set->SampleDue(now, allowed, dropped, slice_end) : 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ChargeLocked(principal, got, allowed);
      }
      if (pass > 0 && part != parts.end())
        part->second -= std::min(got, part->second);
      // It may want more: it takes part in the next pass.
      if (got >= allowed && (pass == 0 || part != parts.end())) {
        held_back = true;
        wanting.try_emplace(principal, 0);
      }
      taken += got;
      if (allowed && slice_end.Reached()) {
        out_of_time = true;
        held_back = true;
      }
      // A set that used up the slice may have more, but among equals the
      // next slice starts with the set after it (this one goes on from its
      // own cursor when its turn comes again).
      if ((taken >= slice || out_of_time) && !stopped_at)
        stopped_at = visit.next;
    }
    if (taken >= slice || out_of_time || !held_back || wanting.empty()) break;
    parts = std::move(wanting);
  }
  ReturnBudget(budget - std::min(taken, budget));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no budget at all, the next tick starts where this one would have.
    if (budget || stopped_at) cursor_ = stopped_at;
  }
  // The sets go here, unlocked.
  round.clear();
  CountDropped(dropped);
  ChargeTime(start);
  // More to do within this period's budget: the next slice comes after
  // what waits on the network.
  if (timed_)
    Continue((taken >= slice || out_of_time) && taken < budget && held_back &&
             TimeLeft());
  return taken;
}

void Sampler::Continue(bool more) {
  opcua::Timer gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (more == static_cast<bool>(slices_)) return;
    if (!more) {
      gone = std::move(slices_);
      return;
    }
  }
  opcua::Timer timer;
  try {
    std::weak_ptr<Sampler> weak = weak_from_this();
    timer = opcua::Timer::Make(kSliceGapMs, [weak] {
      if (auto sampler = weak.lock()) sampler->Tick();
    });
  } catch (const std::exception&) {
    // The next 100 ms tick goes on.
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sets_.empty() && !slices_) std::swap(slices_, timer);
  // Dropped after the unlock (the guard goes first).
}

uint64_t Sampler::CountDropped(uint64_t count) {
  dropped_total_ += count;
  // Also with 0: a count left from a burst is written once its minute is
  // over.
  return dropped_warning_.Count(count);
}

size_t Sampler::set_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sets_.size();
}

bool Sampler::ticking() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(timer_);
}

template <class TimerType>
BasicSubscription<TimerType>::BasicSubscription(SubscriptionParams params)
    : params_(std::move(params)),
      item_budget_(std::make_shared<MonitoredItemBudget>(
          kMaxMonitoredItemsPerSubscription, params_.item_budget)) {
  const double interval = params_.publishing_interval;
  if (interval < kMinimumTimedInterval) {
    // No timer: each notification asks for publishing at once.
    revised_interval_ = interval;
    lifetime_count_ = params_.lifetime_count;
  } else {
    revised_interval_ = RevisePublishingInterval(interval);
    lifetime_count_ = std::min(params_.lifetime_count,
                               LongestLifetimeCount(revised_interval_));
  }
}

template <class TimerType>
BasicSubscription<TimerType>::~BasicSubscription() {
  if (in_sampler_ && params_.sampler) params_.sampler->Remove(this);
  if (budget_id_) params_.notification_budget->Leave(budget_id_);
  // The items go with the map; their places go back to the session.
  size_t places = 0;
  for (const auto& [id, record] : monitored_items_) places += record.places;
  item_budget_->Release(places);
  if (params_.place) params_.place->Release(1);
  if (monitored_items_.size() >= kMemoryTrimItemCount) ScheduleMemoryTrim();
}

template <class TimerType>
void BasicSubscription<TimerType>::Start() {
  if (kMinimumTimedInterval > revised_interval_) return;
  const uint32_t period = static_cast<uint32_t>(revised_interval_);
  std::weak_ptr<BasicSubscription> weak = this->weak_from_this();
  // Shared with the other subscriptions of its period: an idle one costs a
  // call a period, not a stack timer.
  TimerType timer = TimerType::MakeShared(period, [weak] {
    if (auto subscription = weak.lock()) subscription->OnTimer();
  });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      timer_period_ = period;
      std::swap(timer_, timer);
    }
  }
  // A subscription closed meanwhile drops its timer here, unlocked.
}

template <class TimerType>
bool BasicSubscription<TimerType>::Close() {
  TimerType timer, put_off;
  bool leave = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    timer = std::move(timer_);
    put_off = std::move(put_off_);
    leave = in_sampler_;
    in_sampler_ = false;
    // What it queued is no one's to publish any more.
    ClearQueueLocked();
    if (budget_id_) params_.notification_budget->Leave(budget_id_);
    budget_id_ = 0;
  }
  // The timer goes after the mutex is released: its ticks take it.
  if (leave && params_.sampler) params_.sampler->Remove(this);
  return true;
}

template <class TimerType>
bool BasicSubscription<TimerType>::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

template <class TimerType>
void BasicSubscription<TimerType>::OnTimer() {
  // The values that came since the last sampling tick go with this
  // message rather than wait for the next: sampling adds no delay to
  // publishing. What is sampled from now on is for this tick's publish.
  // Samples come on the sampler's clock only.
  const int64_t now = params_.sampler
                          ? params_.sampler->NowMs()
                          : std::numeric_limits<int64_t>::max();
  // A publish still put off from the last tick goes first: it never waits
  // past the next one.
  TimerType put_off;
  int64_t put_off_now = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (put_off_) {
      put_off = std::move(put_off_);
      put_off_now = put_off_now_;
    }
  }
  if (put_off) {
    put_off.reset();
    FinishTick(put_off_now);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The timer's grid is the earliest its ticks were seen at: a late tick
    // does not move it.
    if (now < next_publish_ms_) next_publish_ms_ = now;
  }
  if (params_.sampler && SampleForTick() && PutOff(now)) return;
  FinishTick(now);
}

template <class TimerType>
bool BasicSubscription<TimerType>::SampleForTick() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pass_cut_short_ = false;
  }
  uint64_t dropped = 0;
  params_.sampler->SampleOne(this, *this, dropped);
  if (dropped) CountDropped(dropped);
  // The pass just run on this thread, if the sampler let it run (one it
  // gave no samples or time to leaves nothing to wait for).
  std::lock_guard<std::mutex> lock(mutex_);
  return pass_cut_short_;
}

template <class TimerType>
bool BasicSubscription<TimerType>::PutOff(int64_t now) {
  if (!params_.publishing_enabled) return false;
  std::weak_ptr<BasicSubscription> weak = this->weak_from_this();
  TimerType timer;
  try {
    timer = TimerType::Make(
        kSliceGapMs,
        [weak] {
          if (auto subscription = weak.lock()) subscription->OnPutOffSlice();
        },
        params_.sampler->clock());
  } catch (const std::exception&) {
    // Without a timer the tick publishes what it has, and the rest goes
    // with the next publish.
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || put_off_) return false;
  put_off_now_ = now;
  put_off_slices_ = 0;
  std::swap(put_off_, timer);
  // A timer not taken goes after the unlock (the guard goes first).
  return true;
}

template <class TimerType>
void BasicSubscription<TimerType>::OnPutOffSlice() {
  int64_t now = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!put_off_) return;
    now = put_off_now_;
  }
  const bool more = !closed() && SampleForTick();
  const int64_t waited = params_.sampler->NowMs() - now;
  TimerType done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The next tick, or Close, took it meanwhile.
    if (!put_off_) return;
    ++put_off_slices_;
    // Within the bounds the publish waits for its items' next slice; past
    // them it goes with what it has.
    if (more && !closed_ && put_off_slices_ < kMaxPutOffSlices &&
        static_cast<double>(waited) < revised_interval_ / 2)
      return;
    done = std::move(put_off_);
  }
  FinishTick(now);
  // Dropping the timer from its own tick is safe; it happens unlocked.
}

template <class TimerType>
void BasicSubscription<TimerType>::FinishTick(int64_t now) {
  TimerType timer;
  bool expired = false;
  bool leave = false;
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    ++publish_ticks_;
    if (params_.sampler) {
      const int64_t period = std::max<int64_t>(
          1, static_cast<int64_t>(std::ceil(revised_interval_)));
      next_publish_ms_ += ((now - next_publish_ms_) / period + 1) * period;
    }
    lifetime_counter_ = SubscriptionSaturatingIncrement(lifetime_counter_);
    if (lifetime_counter_ > lifetime_count_) {
      closed_ = true;
      timer = std::move(timer_);
      leave = in_sampler_;
      in_sampler_ = false;
      expired = true;
      ClearQueueLocked();
      if (budget_id_) params_.notification_budget->Leave(budget_id_);
      budget_id_ = 0;
    } else if (params_.publishing_enabled && LiveSizeLocked() != 0) {
      notify = true;
    } else {
      keep_alive_counter_ =
          SubscriptionSaturatingIncrement(keep_alive_counter_);
      // A keep-alive is due: the session answers a queued Publish with it
      // now; without one, the next Publish to come is answered at once.
      notify = keep_alive_counter_ >= params_.max_keep_alive_count;
    }
  }
  if (expired) {
    // Dropping the timer from its own tick is safe; it happens unlocked.
    timer.reset();
    if (leave && params_.sampler) params_.sampler->Remove(this);
    if (params_.expire) params_.expire();
  } else if (notify && params_.notify) {
    params_.notify();
  }
}

template <class TimerType>
size_t BasicSubscription<TimerType>::SampleDue(int64_t now_ms, size_t budget,
                                               uint64_t& dropped,
                                               const SliceEnd& slice_end) {
  std::shared_ptr<const SampledList> sampled;
  uint32_t cursor = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || sampled_->empty()) return 0;
    sampled = sampled_;
    cursor = sample_cursor_;
    ++sample_pass_;
    pass_now_ms_ = now_ms;
    ++passes_running_;
  }
  // A pass that ends by a throw is no longer under way; what it queued is
  // charged by the next charge.
  struct PassEnd {
    BasicSubscription& subscription;
    bool finished = false;
    ~PassEnd() {
      if (finished) return;
      std::lock_guard<std::mutex> lock(subscription.mutex_);
      --subscription.passes_running_;
    }
  } pass_end{*this};
  const SampledList& items = *sampled;
  // Unlocked: each sample queues its values, which takes the mutex. One
  // round at most, from the item after the last one sampled.
  size_t next = static_cast<size_t>(
      std::lower_bound(
          items.begin(), items.end(), cursor,
          [](const Sampled& entry, uint32_t id) { return entry.id < id; }) -
      items.begin());
  size_t taken = 0;
  uint64_t lost = 0;
  // The clock is read every few samples: a read costs a fraction of one.
  constexpr uint32_t kSamplesPerClockRead = 16;
  uint32_t unclocked = 0;
  size_t visited = 0;
  for (; visited < items.size() && taken < budget; ++visited, ++next) {
    if (next == items.size()) next = 0;
    const Sampled& entry = items[next];
    // An item whose interval has not passed costs no call, nor a look at
    // the item, which lies elsewhere in memory.
    if (now_ms < entry.due_ms.load(std::memory_order_relaxed)) continue;
    if (entry.item->Sample(now_ms, lost)) ++taken;
    entry.due_ms.store(entry.item->sample_due_ms(), std::memory_order_relaxed);
    if (++unclocked == kSamplesPerClockRead) {
      unclocked = 0;
      if (slice_end.Reached()) {
        ++next;
        ++visited;
        break;
      }
    }
  }
  std::optional<NotificationBudget::Shed> shed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pass_end.finished = true;
    // Items it did not reach may still be due.
    pass_cut_short_ = visited < items.size();
    // Where the round stopped: the next tick goes on from there.
    sample_cursor_ = next == items.size() ? 0 : items[next].id;
    // The values of the pass are charged to the budget together.
    if (--passes_running_ == 0) shed = ChargeLocked();
  }
  Shed(std::move(shed));
  dropped += lost;
  return taken;
}

template <class TimerType>
size_t BasicSubscription<TimerType>::QueueCapacity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_capacity_;
}

template <class TimerType>
void BasicSubscription<TimerType>::Enqueue(
    Owned<OpcUa_ExtensionObject>&& notification) {
  Enqueue(0, std::move(notification));
}

template <class TimerType>
void BasicSubscription<TimerType>::Enqueue(
    uint32_t item_id, Owned<OpcUa_ExtensionObject>&& notification) {
  bool notify = false;
  uint64_t newly_dropped = 0;
  std::optional<NotificationBudget::Shed> shed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    newly_dropped = EnqueueLocked(item_id, std::move(notification));
    // A sampling pass charges the budget once at its end, not for each of
    // its values: a charge costs more than queuing the value.
    if (passes_running_ == 0) shed = ChargeLocked();
    notify =
        params_.publishing_enabled && kMinimumTimedInterval > revised_interval_;
  }
  // The sampler's once-a-minute Warning tells of it.
  if (newly_dropped) CountDropped(newly_dropped);
  Shed(std::move(shed));
  if (notify && params_.notify) params_.notify();
}

template <class TimerType>
uint32_t BasicSubscription<TimerType>::SampleSlotLocked() const {
  if (pass_now_ms_ < next_publish_ms_) return publish_ticks_;
  // A publishing tick later than a period: each period it missed is a
  // publish of its own, whose sample waits beside the others.
  const int64_t period = std::max<int64_t>(
      1, static_cast<int64_t>(std::ceil(revised_interval_)));
  const int64_t missed = std::min<int64_t>(
      (pass_now_ms_ - next_publish_ms_) / period, kMaxMonitoredItemQueueSize);
  return publish_ticks_ + 1 + static_cast<uint32_t>(missed);
}

template <class TimerType>
uint64_t BasicSubscription<TimerType>::EnqueueLocked(
    uint32_t item_id, Owned<OpcUa_ExtensionObject>&& notification) {
  auto it = item_id ? monitored_items_.find(item_id) : monitored_items_.end();
  if (it == monitored_items_.end()) {
    // Of no item (or of one deleted meanwhile): within the allowance.
    uint64_t dropped = 0;
    if (LiveSizeLocked() >= queue_capacity_ + capacity_without_items_ &&
        DropOldestLocked())
      dropped = 1;
    queue_.push_back(
        {std::make_unique<Owned<OpcUa_ExtensionObject>>(std::move(notification)),
         0});
    nothing_to_shed_ = false;
    return dropped;
  }
  MonitoredItemRecord& record = it->second;
  ItemValues& values = record.values;
  // A tick that came late gives a sampled item the samples of the
  // intervals it missed at once: each is kept, as an on-time tick would
  // have let the client have it.
  size_t kept = record.queue_size;
  uint32_t slot = 0;
  if (record.sampled) {
    if (record.pass != sample_pass_) {
      record.pass = sample_pass_;
      record.pass_values = 0;
    }
    kept = std::max<size_t>(kept, ++record.pass_values);
    // A sample for the next publish never takes the place of one still
    // waiting for its own publish, however the two ticks fall. A value
    // waits for its publish until the client's Publish request takes it,
    // which comes some time after the tick (the samples taken meanwhile,
    // a late slice's among them, are for the next one); only once the next
    // tick has come too is the client taken to publish no faster than
    // that, and a queue of one holds the newest.
    // Nor, once the publishing ticks are seen, when the item samples no
    // faster than its subscription publishes, one waiting for the same
    // publish: the two are samples of successive intervals that fell into
    // one publishing interval (the item reached late in one sampling round
    // and early in the next, or a change that came late), and the client
    // is owed each.
    slot = SampleSlotLocked();
    if (!values.empty() && values.back().slot + 1 >= publish_ticks_ &&
        (values.back().slot < slot ||
         (record.sampling_ms >= revised_interval_ &&
          next_publish_ms_ != std::numeric_limits<int64_t>::max())))
      kept = std::max(kept, values.size() + 1);
  }
  if (values.size() < kept) {
    values.push_back({std::move(notification), slot}, record.queue_size);
    queue_.push_back({{}, item_id, record.events});
    ++record.marked;
    // The item's older value may go now.
    if (values.size() > 1) nothing_to_shed_ = false;
    return 0;
  }
  // A queue of one that holds the samples of earlier publishes beside the
  // newest of this one: the newest of this one is replaced, and those the
  // client is owed stay.
  if (record.queue_size == 1 && values.size() > 1 &&
      values.back().slot == slot) {
    values.replace_back({std::move(notification), slot});
    return 0;
  }
  // The item's queue is full: its oldest goes, the newest comes last; the
  // places in the subscription's queue stay as they were, each taking the
  // item's oldest value when its turn comes.
  ItemValues::Entry dropped = values.pop_front();
  values.push_back({std::move(notification), slot}, record.queue_size);
  uint64_t lost = 0;
  // A queue of one holds the newest value: the one it replaces is not lost.
  if (record.queue_size > 1) {
    MarkOverflowLocked(dropped.note.get());
    ++dropped_;
    lost = 1;
  }
  // Values kept past the queue size for a publish that has gone since (its
  // tick and the next one came) go one at a time: the queue comes back to
  // its size.
  if (values.size() > record.queue_size &&
      values.front().slot + 1 < publish_ticks_) {
    ItemValues::Entry extra = values.pop_front();
    ++stale_;
    if (record.queue_size > 1) {
      MarkOverflowLocked(extra.note.get());
      ++dropped_;
      ++lost;
    }
    CompactLocked();
  }
  return lost;
}

template <class TimerType>
bool BasicSubscription<TimerType>::PopStaleFrontLocked() {
  const Queued& front = queue_.front();
  if (!front.item) return false;
  auto it = monitored_items_.find(front.item);
  if (it != monitored_items_.end()) {
    MonitoredItemRecord& record = it->second;
    // The oldest places of an item whose values were dropped are the
    // empty ones.
    if (record.marked <= record.values.size()) return false;
    --record.marked;
  }
  queue_.pop_front();
  --stale_;
  return true;
}

template <class TimerType>
bool BasicSubscription<TimerType>::TakeFrontLocked(
    Owned<OpcUa_ExtensionObject>& note) {
  Queued& front = queue_.front();
  if (!front.item) {
    note = std::move(*front.note);
    queue_.pop_front();
    return true;
  }
  // One look for the item, whatever the place holds.
  auto it = monitored_items_.find(front.item);
  bool live = false;
  if (it != monitored_items_.end()) {
    MonitoredItemRecord& record = it->second;
    // The oldest places of an item whose values were dropped are the
    // empty ones.
    live = record.marked <= record.values.size();
    --record.marked;
    if (live) note = std::move(record.values.pop_front().note);
  }
  queue_.pop_front();
  if (!live) --stale_;
  return live;
}

template <class TimerType>
Owned<OpcUa_ExtensionObject> BasicSubscription<TimerType>::PopFrontLocked() {
  Owned<OpcUa_ExtensionObject> note;
  while (!TakeFrontLocked(note)) {
  }
  return note;
}

template <class TimerType>
void BasicSubscription<TimerType>::CompactLocked() {
  if (stale_ < 1024 || stale_ < LiveSizeLocked()) return;
  // Of each item, its oldest places beyond its values are the empty ones.
  std::map<uint32_t, uint32_t> empty;
  for (auto& [id, record] : monitored_items_) {
    if (record.marked > record.values.size()) {
      empty[id] = record.marked - static_cast<uint32_t>(record.values.size());
      record.marked = static_cast<uint32_t>(record.values.size());
    }
  }
  std::erase_if(queue_, [&](const Queued& entry) {
    if (!entry.item) return false;
    if (!monitored_items_.count(entry.item)) return true;
    auto it = empty.find(entry.item);
    if (it == empty.end() || it->second == 0) return false;
    --it->second;
    return true;
  });
  stale_ = 0;
}

template <class TimerType>
void BasicSubscription<TimerType>::ClearQueueLocked() {
  queue_.clear();
  stale_ = 0;
  for (auto& [id, record] : monitored_items_) {
    record.values.clear();
    record.marked = 0;
  }
}

template <class TimerType>
void BasicSubscription<TimerType>::MarkOverflowLocked(
    const OpcUa_ExtensionObject& dropped) {
  // The dropped values' items say so with their next value.
  if (const auto* change = NotificationBody<OpcUa_DataChangeNotification>(
          dropped, OpcUa_DataChangeNotification_EncodeableType)) {
    for (OpcUa_Int32 i = 0; i < change->NoOfMonitoredItems; ++i)
      overflowed_handles_.insert(change->MonitoredItems[i].ClientHandle);
  }
}

template <class TimerType>
bool BasicSubscription<TimerType>::DropOldestLocked() {
  // The oldest that may go: the only value an item holds is its newest,
  // which its source may never renew (the client would keep an older one
  // for good), so its place moves to the back instead (the other items'
  // values keep their order).
  for (size_t visited = 0, live = LiveSizeLocked(); visited < live;
       ++visited) {
    while (!queue_.empty() && PopStaleFrontLocked()) {
    }
    if (queue_.empty()) return false;
    const Queued& front = queue_.front();
    auto it = front.item ? monitored_items_.find(front.item)
                         : monitored_items_.end();
    MonitoredItemRecord* record =
        it == monitored_items_.end() ? nullptr : &it->second;
    if (record && record->values.size() == 1) {
      Queued moved{{}, front.item, front.events};
      queue_.pop_front();
      queue_.push_back(std::move(moved));
      continue;
    }
    Owned<OpcUa_ExtensionObject> dropped = PopFrontLocked();
    // Also a value beside the newest of a queue of one: the client was
    // owed it (`ShedOldestLocked`).
    MarkOverflowLocked(dropped.get());
    ++dropped_;
    return true;
  }
  return false;
}

template <class TimerType>
LedgerHolderId BasicSubscription<TimerType>::BudgetIdLocked() {
  NotificationBudget* budget = params_.notification_budget.get();
  if (!budget || closed_) return 0;
  if (!budget_id_) budget_id_ = budget->Join(this->weak_from_this());
  return budget_id_;
}

template <class TimerType>
uint32_t BasicSubscription<TimerType>::ReserveQueueLocked(uint32_t held,
                                                          uint32_t asked) {
  const LedgerHolderId id = BudgetIdLocked();
  if (!id) return asked;
  return static_cast<uint32_t>(params_.notification_budget->Reserve(
      PrincipalLocked(), id, held, asked, AnonymousAtLocked()));
}

template <class TimerType>
std::optional<NotificationBudget::Shed>
BasicSubscription<TimerType>::ChargeLocked() {
  NotificationBudget* budget = params_.notification_budget.get();
  if (!budget || closed_) return std::nullopt;
  // A value that replaced or dropped one of its item's own leaves the
  // length as charged: nothing to tell the budget, and nothing over that
  // was not shed when the length grew.
  if (LiveSizeLocked() == charged_ && charged_may_shed_ != nothing_to_shed_)
    return std::nullopt;
  charged_ = LiveSizeLocked();
  charged_may_shed_ = !nothing_to_shed_;
  return budget->Set(PrincipalLocked(), BudgetIdLocked(), charged_,
                     charged_may_shed_);
}

template <class TimerType>
void BasicSubscription<TimerType>::MoveTo(
    const Principal& who, const std::optional<Principal>& anonymous_at) {
  bool sampled = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Principal* at = AnonymousAtLocked();
    if (PrincipalLocked() == who && (at ? std::optional<Principal>(*at)
                                        : std::nullopt) == anonymous_at)
      return;
    const bool same_principal = PrincipalLocked() == who;
    moved_to_ = who;
    moved_at_ = anonymous_at;
    if (budget_id_) {
      params_.notification_budget->Move(budget_id_, who, AnonymousAtLocked());
    }
    sampled = in_sampler_ && !same_principal;
  }
  // Unlocked, as for joining: its samples count for `who` from now on.
  if (sampled && params_.sampler) params_.sampler->Move(this, who.key);
}

template <class TimerType>
void BasicSubscription<TimerType>::Shed(
    std::optional<NotificationBudget::Shed> shed) {
  // Unlocked: the one to shed may be this subscription. A holder that
  // sheds less than the budget is over by (it holds only its items'
  // newest values) is passed over from then on, and the next is asked.
  for (int round = 0; shed && shed->holder; ++round) {
    shed->holder->ShedOldest(shed->count);
    if (round + 1 == NotificationBudget::kMaxShedRounds) break;
    shed = params_.notification_budget->NextShed(*shed);
  }
}

template <class TimerType>
void BasicSubscription<TimerType>::ShedOldestLocked(size_t count) {
  // One pass from the front, whatever the count: dropping one value at a
  // time would walk again, for each, past the places of the items that
  // hold only their newest, and a crowd's queues hold thousands of those.
  // An item's first place met holds its oldest value, so the places keep
  // taking the item's values in order.
  if (nothing_to_shed_) return;
  size_t left = count;
  size_t kept = 0;
  size_t next = 0;
  for (; next < queue_.size() && left > 0; ++next) {
    Queued& entry = queue_[next];
    bool drop = false;
    if (!entry.item) {
      MarkOverflowLocked(entry.note->get());
      ++dropped_;
      --left;
      drop = true;
    } else if (auto it = monitored_items_.find(entry.item);
               it == monitored_items_.end()) {
      // The place of an item deleted since: empty.
      --stale_;
      drop = true;
    } else if (MonitoredItemRecord& record = it->second;
               record.marked > record.values.size()) {
      // The item's oldest places beyond its values are the empty ones.
      --record.marked;
      --stale_;
      drop = true;
    } else if (record.values.size() > 1) {
      // An item's only value is its newest, which its source may never
      // renew: it stays. A value beside it is a loss, also of a queue of
      // one: that one holds two only for two publishes, or two sampling
      // intervals of one, and the client is owed each.
      --record.marked;
      ItemValues::Entry dropped = record.values.pop_front();
      MarkOverflowLocked(dropped.note.get());
      ++dropped_;
      --left;
      drop = true;
    }
    if (!drop && kept != next) queue_[kept] = std::move(entry);
    if (!drop) ++kept;
  }
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(kept),
               queue_.begin() + static_cast<std::ptrdiff_t>(next));
  // Short of the count, the pass saw the whole queue.
  if (left > 0) nothing_to_shed_ = true;
}

template <class TimerType>
void BasicSubscription<TimerType>::ShedOldest(size_t count) {
  size_t shed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    const uint64_t dropped_before = dropped_;
    ShedOldestLocked(count);
    shed = static_cast<size_t>(dropped_ - dropped_before);
    // Tells the budget what is left, and whether any of it may go; the
    // one that asked chooses the next holder.
    ChargeLocked();
  }
  if (shed) CountDropped(shed);
}

template <class TimerType>
bool BasicSubscription<TimerType>::Publish(OpcUa_PublishResponse& response) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  lifetime_counter_ = 0;
  // The publish of a tick waits for the slices that sample its items.
  if (put_off_) return false;

  while (!queue_.empty() && PopStaleFrontLocked()) {
  }
  if (LiveSizeLocked() == 0) {
    if (revised_interval_ >= kMinimumTimedInterval &&
        keep_alive_counter_ < params_.max_keep_alive_count)
      return false;
    Vector<OpcUa_UInt32> available(
        static_cast<OpcUa_Int32>(stored_messages_.size()));
    OpcUa_Int32 i = 0;
    for (const auto& [number, message] : stored_messages_)
      available[i++] = number;
    OpcUa_NotificationMessage_Clear(&response.NotificationMessage);
    response.NotificationMessage.SequenceNumber = next_sequence_number_;
    response.NotificationMessage.PublishTime = OpcUa_DateTime_UtcNow();
    response.SubscriptionId = params_.id;
    response.MoreNotifications = false;
    available.release(&response.NoOfAvailableSequenceNumbers,
                      &response.AvailableSequenceNumbers);
    keep_alive_counter_ = 0;
    return true;
  }

  // Everything that may fail comes before the queue changes, so that a
  // failed message leaves the notifications queued.
  const size_t count =
      std::min({LiveSizeLocked(),
                static_cast<size_t>(params_.max_notifications_per_publish),
                kMaxNotificationsPerMessage});
  const uint32_t sequence_number = next_sequence_number_;
  const OpcUa_DateTime publish_time = OpcUa_DateTime_UtcNow();
  // One DataChangeNotification carries every data change of the message,
  // in queue order, and one EventNotificationList every event: a structure
  // per value would cost the wire and the client more than the value.
  size_t change_entries = 0, event_entries = 0, others = 0;
  int64_t changes = 0, events = 0;
  // The places the message takes: `count` that may hold a value (an empty
  // place of an item still held is found only when it is taken, so the
  // message may carry fewer).
  size_t end = 0;
  for (size_t live = 0; live < count && end < queue_.size(); ++end) {
    const Queued& entry = queue_[end];
    if (entry.item) {
      // Without empty places, every place of an item holds a value: no
      // look for the item is needed.
      if (stale_ != 0 && !monitored_items_.count(entry.item)) continue;
      ++live;
      // An item's values are each one data change, or one event.
      if (entry.events) {
        ++event_entries;
        ++events;
      } else {
        ++change_entries;
        ++changes;
      }
      continue;
    }
    ++live;
    const OpcUa_ExtensionObject& note = entry.note->get();
    if (const auto* change = NotificationBody<OpcUa_DataChangeNotification>(
            note, OpcUa_DataChangeNotification_EncodeableType)) {
      ++change_entries;
      changes += std::max(change->NoOfMonitoredItems, 0);
    } else if (const auto* list = NotificationBody<OpcUa_EventNotificationList>(
                   note, OpcUa_EventNotificationList_EncodeableType)) {
      ++event_entries;
      events += std::max(list->NoOfEvents, 0);
    } else {
      ++others;
    }
  }
  if (changes > std::numeric_limits<OpcUa_Int32>::max() ||
      events > std::numeric_limits<OpcUa_Int32>::max())
    throw StatusCodeException(OpcUa_BadOutOfMemory);
  const OpcUa_Int32 packed = (change_entries ? 1 : 0) + (event_entries ? 1 : 0);
  Vector<OpcUa_ExtensionObject> data(packed + static_cast<OpcUa_Int32>(others));
  Vector<OpcUa_MonitoredItemNotification> items(
      static_cast<OpcUa_Int32>(changes));
  Vector<OpcUa_EventFieldList> fields(static_cast<OpcUa_Int32>(events));
  OpcUa_DataChangeNotification* packed_changes = nullptr;
  OpcUa_EventNotificationList* packed_events = nullptr;
  if (change_entries) {
    Check(OpcUa_EncodeableObject_CreateExtension(
        &OpcUa_DataChangeNotification_EncodeableType, &data[0],
        reinterpret_cast<void**>(&packed_changes)));
  }
  if (event_entries) {
    Check(OpcUa_EncodeableObject_CreateExtension(
        &OpcUa_EventNotificationList_EncodeableType,
        &data[change_entries ? 1 : 0],
        reinterpret_cast<void**>(&packed_events)));
  }
  const bool already_stored = stored_messages_.count(sequence_number) != 0;
  const size_t stored_after =
      already_stored
          ? stored_messages_.size()
          : std::min(stored_messages_.size() + 1, kMaxStoredMessages);
  Vector<OpcUa_UInt32> available(static_cast<OpcUa_Int32>(stored_after));
  if (!already_stored) {
    stored_messages_.emplace(sequence_number, publish_time);
    if (stored_messages_.size() > kMaxStoredMessages)
      stored_messages_.erase(stored_messages_.begin());
  }
  // Committed: nothing below allocates. The notifications move out of the
  // queue into the message.
  OpcUa_Int32 next_item = 0, next_event = 0, next_other = packed;
  for (size_t taken_places = 0; taken_places < end && !queue_.empty();
       ++taken_places) {
    Owned<OpcUa_ExtensionObject> taken;
    if (!TakeFrontLocked(taken)) continue;
    OpcUa_ExtensionObject& note = taken.get();
    if (auto* change = NotificationBody<OpcUa_DataChangeNotification>(
            note, OpcUa_DataChangeNotification_EncodeableType)) {
      for (OpcUa_Int32 j = 0; j < change->NoOfMonitoredItems; ++j) {
        OpcUa_MonitoredItemNotification& item = change->MonitoredItems[j];
        if (!overflowed_handles_.empty() &&
            overflowed_handles_.erase(item.ClientHandle))
          item.Value.StatusCode |= kOverflowInfoBits;
        // Counted for the room made; never past it.
        if (next_item < items.size()) MoveStackValue(item, items[next_item++]);
      }
    } else if (auto* list = NotificationBody<OpcUa_EventNotificationList>(
                   note, OpcUa_EventNotificationList_EncodeableType)) {
      for (OpcUa_Int32 j = 0; j < list->NoOfEvents; ++j) {
        if (next_event < fields.size())
          MoveStackValue(list->Events[j], fields[next_event++]);
      }
    } else if (next_other < data.size()) {
      MoveStackValue(note, data[next_other++]);
    }
  }
  if (packed_changes) {
    items.release(&packed_changes->NoOfMonitoredItems,
                  &packed_changes->MonitoredItems);
    // An empty place found on the way leaves its room unused.
    packed_changes->NoOfMonitoredItems = next_item;
  }
  if (packed_events) {
    fields.release(&packed_events->NoOfEvents, &packed_events->Events);
    packed_events->NoOfEvents = next_event;
  }
  // Less than before: nothing to shed.
  ChargeLocked();
  keep_alive_counter_ = 0;
  next_sequence_number_ =
      sequence_number == 0xFFFFFFFF ? 1 : sequence_number + 1;

  OpcUa_Int32 i = 0;
  for (const auto& [number, time] : stored_messages_) available[i++] = number;
  OpcUa_NotificationMessage_Clear(&response.NotificationMessage);
  response.NotificationMessage.SequenceNumber = sequence_number;
  response.NotificationMessage.PublishTime = publish_time;
  data.release(&response.NotificationMessage.NoOfNotificationData,
               &response.NotificationMessage.NotificationData);
  response.SubscriptionId = params_.id;
  response.MoreNotifications = LiveSizeLocked() != 0;
  available.release(&response.NoOfAvailableSequenceNumbers,
                    &response.AvailableSequenceNumbers);
  return true;
}

template <class TimerType>
void BasicSubscription<TimerType>::ResetLifetime() {
  std::lock_guard<std::mutex> lock(mutex_);
  lifetime_counter_ = 0;
}

template <class TimerType>
uint32_t BasicSubscription<TimerType>::next_sequence_number() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_sequence_number_;
}

template <class TimerType>
bool BasicSubscription<TimerType>::Acknowledge(uint32_t sequence_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  lifetime_counter_ = 0;
  return stored_messages_.erase(sequence_number) != 0;
}

template <class TimerType>
void BasicSubscription<TimerType>::CreateMonitoredItems(
    OpcUa_CreateMonitoredItemsRequest& request,
    const std::function<void(Owned<OpcUa_CreateMonitoredItemsResponse>&&)>&
        callback) {
  Owned<OpcUa_CreateMonitoredItemsResponse> response;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_)
      lifetime_counter_ = 0;
    else
      response->ResponseHeader.ServiceResult = kBadNoSubscription;
  }
  if (OpcUa_IsBad(response->ResponseHeader.ServiceResult)) {
    callback(std::move(response));
    return;
  }

  // Made before any item, so that a failure leaves nothing behind.
  const OpcUa_Int32 count = std::max(request.NoOfItemsToCreate, 0);
  auto pending = std::make_shared<PendingCreate>(item_budget_);
  pending->results = Vector<OpcUa_MonitoredItemCreateResult>(count);
  pending->made.resize(static_cast<size_t>(count));
  pending->callback = callback;
  Vector<OpcUa_MonitoredItemCreateResult>& results = pending->results;
  std::vector<MonitoredItemRecord>& made = pending->made;
  // The nodes to check before the answer, and their items' indexes.
  std::vector<ReadValueId> nodes;
  std::vector<OpcUa_Int32> checked;

  // The handler reaches the server's service, which may take long for a
  // large batch: values of this subscription's running items must not wait
  // for it, so it is called without the mutex.
  for (OpcUa_Int32 i = 0; i < count; ++i) {
    OpcUa_MonitoredItemCreateRequest& item = request.ItemsToCreate[i];
    OpcUa_MonitoredItemCreateResult& result = results[i];
    ReadValueId value_id = TakeStackValue(item.ItemToMonitor);
    const MonitoringParameters parameters =
        TakeStackValue(item.RequestedParameters);
    const bool events = value_id->AttributeId == kEventNotifierAttributeId;
    const uint32_t queue_size = ReviseQueueSize(parameters->QueueSize);
    const size_t places = ItemPlaces(queue_size);
    if (!item_budget_->TryReserve(places)) {
      result.StatusCode = kBadTooManyMonitoredItems;
      continue;
    }
    pending->reserved += places;
    CreateMonitoredItemResult created;
    try {
      if (params_.create_monitored_item)
        created = params_.create_monitored_item(value_id, parameters);
    } catch (...) {
      created = {detail::StatusOfCurrentException(), nullptr};
    }
    if (OpcUa_IsBad(created.status) || !created.item) {
      result.StatusCode =
          OpcUa_IsBad(created.status) ? created.status : OpcUa_Bad;
      item_budget_->Release(places);
      pending->reserved -= places;
      continue;
    }
    // Events are pushed as they come: there is nothing to sample.
    const bool sampled = created.item->sampled() && !events;
    const double interval =
        events ? 0.0
               : ReviseSamplingInterval(
                     parameters->SamplingInterval, revised_interval_,
                     created.item->minimum_sampling_interval());
    result.StatusCode = OpcUa_Good;
    result.RevisedSamplingInterval = interval;
    // The queue size is granted when the item is kept, below.
    result.RevisedQueueSize = queue_size;
    made[static_cast<size_t>(i)] = {
        .client_handle = parameters->ClientHandle,
        .queue_size = queue_size,
        .places = static_cast<uint32_t>(places),
        .events = events,
        .sampled = sampled,
        .item = std::move(created.item)};
    if (created.check_node && params_.check_nodes) {
      nodes.push_back(std::move(value_id));
      checked.push_back(i);
    }
  }
  if (nodes.empty()) return FinishCreateMonitoredItems(*pending);

  // Whether a node exists is known where the services run: the answer
  // waits for them, without holding this thread. An item of a node that
  // is not there is not kept, and its result says why.
  params_.check_nodes(
      std::move(nodes),
      [self = this->shared_from_this(), pending,
       checked = std::move(checked)](std::vector<OpcUa_StatusCode> statuses) {
        if (pending->checked.exchange(true)) return;
        for (size_t k = 0; k < checked.size() && k < statuses.size(); ++k) {
          if (!OpcUa_IsBad(statuses[k])) continue;
          OpcUa_MonitoredItemCreateResult& result =
              pending->results[checked[k]];
          result.StatusCode = statuses[k];
          result.RevisedSamplingInterval = 0;
          result.RevisedQueueSize = 0;
          MonitoredItemRecord& record =
              pending->made[static_cast<size_t>(checked[k])];
          pending->budget->Release(record.places);
          pending->reserved -= record.places;
          record = {};
        }
        // On the services' thread: a failure is the client's answer, never
        // that thread's.
        try {
          self->FinishCreateMonitoredItems(*pending);
        } catch (...) {
          Owned<OpcUa_CreateMonitoredItemsResponse> failed;
          failed->ResponseHeader.ServiceResult =
              detail::StatusOfCurrentException();
          pending->callback(std::move(failed));
        }
      });
}

template <class TimerType>
void BasicSubscription<TimerType>::FinishCreateMonitoredItems(
    PendingCreate& pending) {
  Vector<OpcUa_MonitoredItemCreateResult>& results = pending.results;
  std::vector<MonitoredItemRecord>& made = pending.made;
  const OpcUa_Int32 count = results.size();
  // The items kept, by id.
  struct Started {
    uint32_t id;
    uint32_t client_handle;
    bool events;
    std::shared_ptr<MonitoredItem> item;
  };
  std::vector<Started> started;
  started.reserve(static_cast<size_t>(count));

  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed = closed_;
    const uint32_t first_new_id = next_monitored_item_id_;
    for (OpcUa_Int32 i = 0; i < count && !closed; ++i) {
      MonitoredItemRecord& record = made[static_cast<size_t>(i)];
      if (!record.item) continue;
      if (next_monitored_item_id_ == 0xFFFFFFFF) {
        // The ids are spent; none is ever given twice.
        results[i].StatusCode = kBadTooManyMonitoredItems;
        results[i].RevisedSamplingInterval = 0;
        results[i].RevisedQueueSize = 0;
        continue;
      }
      const uint32_t id = next_monitored_item_id_++;
      results[i].MonitoredItemId = id;
      // What the budget can keep of the queue asked; its places follow.
      record.queue_size = ReserveQueueLocked(0, record.queue_size);
      results[i].RevisedQueueSize = record.queue_size;
      const uint32_t places =
          static_cast<uint32_t>(ItemPlaces(record.queue_size));
      if (places < record.places) {
        item_budget_->Release(record.places - places);
        pending.reserved -= record.places - places;
        record.places = places;
      }
      if (record.sampled) {
        record.sampling_ms = static_cast<uint32_t>(
            std::ceil(results[i].RevisedSamplingInterval));
        record.item->SetSampling(record.sampling_ms, record.queue_size);
      }
      queue_capacity_ += record.queue_size;
      started.push_back(
          {id, record.client_handle, record.events, record.item});
      pending.reserved -= record.places;
      monitored_items_.emplace(id, std::move(record));
    }
    if (!closed && !started.empty()) AppendSampledLocked(first_new_id);
  }
  // Whatever was made and not kept goes now, unlocked.
  made.clear();

  if (closed) {
    Owned<OpcUa_CreateMonitoredItemsResponse> refused;
    refused->ResponseHeader.ServiceResult = kBadNoSubscription;
    pending.callback(std::move(refused));
    return;
  }
  Owned<OpcUa_CreateMonitoredItemsResponse> response;
  results.release(&response->NoOfResults, &response->Results);
  pending.callback(std::move(response));
  UpdateSampler();

  // Started after the answer, in request order. The handlers hold the
  // subscription weakly: a value for a subscription that is gone is dropped.
  std::weak_ptr<BasicSubscription> weak = this->weak_from_this();
  for (const Started& record : started) {
    const uint32_t id = record.id;
    const uint32_t handle = record.client_handle;
    try {
      if (record.events) {
        record.item->SubscribeEvents(
            [weak, id, handle](Vector<OpcUa_Variant>&& fields) {
              if (auto subscription = weak.lock())
                subscription->OnEvent(id, handle, std::move(fields));
            });
      } else {
        record.item->SubscribeDataChange([weak, id, handle](DataValue&& value) {
          if (auto subscription = weak.lock())
            subscription->OnDataChange(id, handle, std::move(value));
        });
      }
    } catch (const std::exception& e) {
      // The answer is out: the item stays, silent, until it is deleted.
      LOG(WARNING) << "OPC UA subscription " << params_.id
                   << ": monitored item not started: " << e.what();
    }
  }
}

template <class TimerType>
void BasicSubscription<TimerType>::RebuildSampledLocked() {
  // The due times come from the old list, not from the items: a running
  // tick may be sampling an item meanwhile, and only the tick reads its
  // cursor. Both lists are in id order; an item new to the list is due.
  std::vector<std::pair<uint32_t, const MonitoredItemRecord*>> records;
  records.reserve(monitored_items_.size());
  for (const auto& [id, record] : monitored_items_)
    if (record.sampled) records.emplace_back(id, &record);
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  auto sampled = std::make_shared<SampledList>();
  const SampledList& old = *sampled_;
  auto previous = old.begin();
  for (const auto& [id, record] : records) {
    Sampled& entry = sampled->emplace_back();
    entry.id = id;
    entry.item = record->item;
    while (previous != old.end() && previous->id < id) ++previous;
    if (previous != old.end() && previous->id == id) {
      entry.due_ms.store(previous->due_ms.load(std::memory_order_relaxed),
                         std::memory_order_relaxed);
    }
  }
  sampled_ = std::move(sampled);
}

template <class TimerType>
void BasicSubscription<TimerType>::MarkSampledDueLocked(uint32_t id) {
  const SampledList& items = *sampled_;
  auto it = std::lower_bound(
      items.begin(), items.end(), id,
      [](const Sampled& entry, uint32_t key) { return entry.id < key; });
  if (it != items.end() && it->id == id)
    it->due_ms.store(std::numeric_limits<int64_t>::min(),
                     std::memory_order_relaxed);
}

template <class TimerType>
void BasicSubscription<TimerType>::AppendSampledLocked(uint32_t first_id) {
  // Ticks take the list under the mutex: held once, it is held by no tick.
  if (sampled_.use_count() != 1) return RebuildSampledLocked();
  // The ids from `first_id` on were given just now, in turn.
  for (uint32_t id = first_id; id != next_monitored_item_id_; ++id) {
    auto it = monitored_items_.find(id);
    if (it == monitored_items_.end() || !it->second.sampled) continue;
    Sampled& entry = sampled_->emplace_back();
    entry.id = id;
    entry.item = it->second.item;
  }
}

template <class TimerType>
void BasicSubscription<TimerType>::UpdateSampler() {
  if (!params_.sampler) return;
  bool join = false, leave = false;
  std::string principal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    principal = PrincipalLocked().key;
    const bool wanted = !closed_ && !sampled_->empty();
    join = wanted && !in_sampler_;
    leave = !wanted && in_sampler_;
    in_sampler_ = wanted;
  }
  // Unlocked: a tick of the sampler may be waiting for this mutex.
  if (join) params_.sampler->Add(this, this->weak_from_this(), principal);
  if (leave) params_.sampler->Remove(this);
}

template <class TimerType>
void BasicSubscription<TimerType>::CountDropped(uint64_t count) {
  if (params_.sampler) params_.sampler->CountDropped(count);
}

template <class TimerType>
void BasicSubscription<TimerType>::ModifyMonitoredItems(
    const OpcUa_ModifyMonitoredItemsRequest& request,
    const std::function<void(Owned<OpcUa_ModifyMonitoredItemsResponse>&&)>&
        callback) {
  Owned<OpcUa_ModifyMonitoredItemsResponse> response;
  Vector<OpcUa_MonitoredItemModifyResult> results(
      std::max(request.NoOfItemsToModify, 0));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      response->ResponseHeader.ServiceResult = kBadNoSubscription;
    } else {
      lifetime_counter_ = 0;
      for (OpcUa_Int32 i = 0; i < results.size(); ++i) {
        const OpcUa_MonitoredItemModifyRequest& asked =
            request.ItemsToModify[i];
        OpcUa_MonitoredItemModifyResult& result = results[i];
        auto it = monitored_items_.find(asked.MonitoredItemId);
        if (it == monitored_items_.end()) {
          result.StatusCode = kBadMonitoredItemIdInvalid;
          continue;
        }
        MonitoredItemRecord& record = it->second;
        const OpcUa_MonitoringParameters& parameters =
            asked.RequestedParameters;
        const bool events = record.events;
        DataChangeFilter filter;
        if (!events) {
          result.StatusCode = ParseDataChangeFilter(parameters.Filter, filter);
          if (OpcUa_IsBad(result.StatusCode)) continue;
        }
        uint32_t queue_size = ReviseQueueSize(parameters.QueueSize);
        if (ItemPlaces(queue_size) > record.places &&
            !item_budget_->TryReserve(ItemPlaces(queue_size) - record.places)) {
          result.StatusCode = kBadTooManyMonitoredItems;
          continue;
        }
        const size_t asked_places =
            std::max<size_t>(ItemPlaces(queue_size), record.places);
        // What the budget can keep of the queue asked, its old size given
        // back first; its places follow.
        queue_capacity_ -= record.queue_size;
        queue_size = ReserveQueueLocked(record.queue_size, queue_size);
        queue_capacity_ += queue_size;
        record.queue_size = queue_size;
        const size_t places = ItemPlaces(queue_size);
        if (places < asked_places) item_budget_->Release(asked_places - places);
        record.places = places;
        const double interval =
            events ? 0.0
                   : ReviseSamplingInterval(
                         parameters.SamplingInterval, revised_interval_,
                         record.item->minimum_sampling_interval());
        // The sampling tick runs on this thread too: the item is between
        // samples.
        if (record.sampled) {
          record.sampling_ms = static_cast<uint32_t>(std::ceil(interval));
          record.item->SetSampling(record.sampling_ms, queue_size);
          record.item->SetFilter(filter);
          // A shorter interval counts from the next tick, not from the
          // time the old one would have come due.
          MarkSampledDueLocked(asked.MonitoredItemId);
        }
        result.StatusCode = OpcUa_Good;
        result.RevisedSamplingInterval = interval;
        result.RevisedQueueSize = queue_size;
      }
    }
  }
  if (!OpcUa_IsBad(response->ResponseHeader.ServiceResult))
    results.release(&response->NoOfResults, &response->Results);
  callback(std::move(response));
}

template <class TimerType>
void BasicSubscription<TimerType>::DeleteMonitoredItems(
    const OpcUa_DeleteMonitoredItemsRequest& request,
    const std::function<void(Owned<OpcUa_DeleteMonitoredItemsResponse>&&)>&
        callback) {
  Owned<OpcUa_DeleteMonitoredItemsResponse> response;
  Vector<OpcUa_UInt32> results(std::max(request.NoOfMonitoredItemIds, 0));
  std::vector<std::shared_ptr<MonitoredItem>> released;
  released.reserve(static_cast<size_t>(results.size()));
  size_t places = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      response->ResponseHeader.ServiceResult = kBadNoSubscription;
    } else {
      lifetime_counter_ = 0;
      for (OpcUa_Int32 i = 0; i < results.size(); ++i) {
        auto it = monitored_items_.find(request.MonitoredItemIds[i]);
        if (it == monitored_items_.end()) {
          results[i] = OpcUa_BadInvalidArgument;
          continue;
        }
        places += it->second.places;
        queue_capacity_ -= it->second.queue_size;
        // The places that held its values are empty now; its values go
        // with it. Its places beyond its values (values dropped) were
        // counted empty already: counted twice, the queue would seem to
        // hold fewer values than it does, and a publish would leave the
        // rest, a source's last value among them, waiting.
        stale_ +=
            std::min<size_t>(it->second.marked, it->second.values.size());
        if (budget_id_) {
          params_.notification_budget->Unreserve(budget_id_,
                                                 it->second.queue_size);
        }
        released.push_back(std::move(it->second.item));
        monitored_items_.erase(it);
        results[i] = OpcUa_Good;
      }
      if (!released.empty()) {
        RebuildSampledLocked();
        CompactLocked();
        // Less than before: nothing to shed.
        ChargeLocked();
      }
    }
  }
  UpdateSampler();
  // Released unlocked: an item's end must not wait for, or run under, the
  // lock its own values take.
  item_budget_->Release(places);
  const bool trim = released.size() >= kMemoryTrimItemCount;
  released.clear();
  if (trim) ScheduleMemoryTrim();
  if (!OpcUa_IsBad(response->ResponseHeader.ServiceResult))
    results.release(&response->NoOfResults, &response->Results);
  callback(std::move(response));
}

template <class TimerType>
void BasicSubscription<TimerType>::OnDataChange(uint32_t item_id,
                                                uint32_t client_handle,
                                                DataValue&& value) {
  try {
    Enqueue(item_id,
            MakeDataChangeNotification(client_handle, std::move(value)));
  } catch (const std::exception& e) {
    LOG(WARNING) << "OPC UA subscription " << params_.id
                 << ": value dropped: " << e.what();
  }
}

template <class TimerType>
void BasicSubscription<TimerType>::OnEvent(uint32_t item_id,
                                           uint32_t client_handle,
                                           Vector<OpcUa_Variant>&& fields) {
  try {
    Enqueue(item_id, MakeEventNotification(client_handle, std::move(fields)));
  } catch (const std::exception& e) {
    LOG(WARNING) << "OPC UA subscription " << params_.id
                 << ": event dropped: " << e.what();
  }
}

template <class TimerType>
void BasicSubscription<TimerType>::SetQueueCapacityWithoutItemsForTesting(
    size_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  capacity_without_items_ = capacity;
}

template <class TimerType>
void BasicSubscription<TimerType>::SetNextMonitoredItemIdForTesting(
    uint32_t next) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_monitored_item_id_ = next;
}

template <class TimerType>
size_t BasicSubscription<TimerType>::monitored_item_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return monitored_items_.size();
}

template <class TimerType>
void BasicSubscription<TimerType>::SetNextSequenceNumberForTesting(
    uint32_t next) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_sequence_number_ = next == 0 ? 1 : next;
}

template <class TimerType>
size_t BasicSubscription<TimerType>::queue_size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return LiveSizeLocked();
}

template <class TimerType>
size_t BasicSubscription<TimerType>::stored_message_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stored_messages_.size();
}

template <class TimerType>
uint64_t BasicSubscription<TimerType>::dropped_notifications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

template <class TimerType>
bool BasicSubscription<TimerType>::publish_put_off_for_testing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(put_off_);
}

template class BasicSubscription<opcua::Timer>;

}  // namespace opcua::server
