#include "server/opcua/opcua_timer.h"

#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "server/opcua/opcua_conversions.h"
#include "server/opcua/stack/opcua_stack.h"

namespace opcua {

namespace {

// What the stack timer calls; freed by the kill callback, which the stack
// runs once after the last tick.
struct TimerShim {
  std::function<void()> callable;
};

OpcUa_StatusCode OnTimerTick(void* data, OpcUa_Timer, OpcUa_UInt32) {
  auto* shim = static_cast<TimerShim*>(data);
  try {
    shim->callable();
  } catch (...) {
    // A tick has no one to answer; the next tick tries again.
  }
  return OpcUa_Good;
}

OpcUa_StatusCode OnTimerKill(void* data, OpcUa_Timer, OpcUa_UInt32) {
  delete static_cast<TimerShim*>(data);
  return OpcUa_Good;
}

struct TimerGroup;

struct TimerGroups {
  std::mutex mutex;
  std::map<uint32_t, std::weak_ptr<TimerGroup>> by_period;
};

// Never destroyed: a group may outlive the statics at exit.
TimerGroups& Groups() {
  static TimerGroups* groups = new TimerGroups;
  return *groups;
}

// The shared timers of one period: one stack timer calls them all. Kept
// alive by its members; the stack timer and the period's slot go with the
// last of them.
struct TimerGroup {
  explicit TimerGroup(uint32_t period_ms) : period(period_ms) {}
  ~TimerGroup() {
    TimerGroups& groups = Groups();
    std::lock_guard<std::mutex> lock(groups.mutex);
    auto it = groups.by_period.find(period);
    // A new group of the period may have taken the slot already.
    if (it != groups.by_period.end() && it->second.expired())
      groups.by_period.erase(it);
  }

  void Tick() {
    std::vector<std::shared_ptr<const std::function<void()>>> members_now;
    {
      std::lock_guard<std::mutex> lock(mutex);
      members_now.reserve(members.size());
      for (const auto& [id, member] : members) members_now.push_back(member);
    }
    // Unlocked: a member may drop itself, or another, from its tick.
    for (const auto& member : members_now) {
      try {
        (*member)();
      } catch (...) {
        // As for a timer of its own: the next tick tries again.
      }
    }
  }

  const uint32_t period;
  std::mutex mutex;
  std::map<uint64_t, std::shared_ptr<const std::function<void()>>> members;
  uint64_t next_id = 1;
  Timer timer;
};

class GroupMember final : public Timer::Core {
 public:
  GroupMember(std::shared_ptr<TimerGroup> group, uint64_t id)
      : group_(std::move(group)), id_(id) {}
  ~GroupMember() override {
    std::shared_ptr<const std::function<void()>> callable;
    {
      std::lock_guard<std::mutex> lock(group_->mutex);
      auto it = group_->members.find(id_);
      if (it != group_->members.end()) {
        callable = std::move(it->second);
        group_->members.erase(it);
      }
    }
    // The callable goes unlocked; the group, if this was its last member,
    // with `group_`.
  }
  void Start(uint32_t) override {}

 private:
  const std::shared_ptr<TimerGroup> group_;
  const uint64_t id_;
};

}  // namespace

Timer Timer::MakeShared(uint32_t period_ms, std::function<void()> callable) {
  auto shared_callable =
      std::make_shared<const std::function<void()>>(std::move(callable));
  // Declared before the lock: a group that failed to start goes after it.
  std::shared_ptr<TimerGroup> group;
  {
    TimerGroups& groups = Groups();
    std::lock_guard<std::mutex> lock(groups.mutex);
    std::weak_ptr<TimerGroup>& slot = groups.by_period[period_ms];
    group = slot.lock();
    if (!group) {
      group = std::make_shared<TimerGroup>(period_ms);
      std::weak_ptr<TimerGroup> weak = group;
      group->timer = Timer::Make(period_ms, [weak] {
        if (auto held = weak.lock()) held->Tick();
      });
      slot = group;
    }
  }
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(group->mutex);
    id = group->next_id++;
    group->members.emplace(id, std::move(shared_callable));
  }
  return Timer(std::make_shared<GroupMember>(std::move(group), id));
}

size_t Timer::SharedPeriodCountForTesting() {
  TimerGroups& groups = Groups();
  std::lock_guard<std::mutex> lock(groups.mutex);
  return groups.by_period.size();
}

void Timer::StartTimer(uint32_t period_ms,
                       const std::function<void()>& callable,
                       OpcUa_Timer* timer, const base::TickClock* clock) {
  StopTimer(timer);
  auto* shim = new (std::nothrow) TimerShim{callable};
  if (!shim) throw StatusCodeException(OpcUa_BadOutOfMemory);
  OpcUa_StatusCode status = OpcUa_Timer_CreateOnClock(
      timer, period_ms, &OnTimerTick, &OnTimerKill, shim, clock);
  if (OpcUa_IsBad(status)) {
    delete shim;
    *timer = 0;
    throw StatusCodeException(status);
  }
}

void Timer::StopTimer(OpcUa_Timer* timer) {
  if (*timer) OpcUa_Timer_Delete(timer);
  *timer = 0;
}

}  // namespace opcua
