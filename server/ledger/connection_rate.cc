#include "server/ledger/connection_rate.h"

#include <algorithm>

namespace {

std::string AddressBucketKey(const Principal& who) {
  return "address:" + who.member;
}

}  // namespace

ConnectionRate::ConnectionRate(Limits limits) : limits_(limits) {}

// What an address, a group and the door gave up are held apart from their
// rate.
std::string ConnectionRate::AbandonedKey(Level level,
                                         const Principal& who) const {
  switch (level) {
    case Level::kAddress:
      return "abandoned:" + who.member;
    case Level::kGroup:
      return "abandoned group:" + who.key;
    case Level::kDoor:
      break;
  }
  return "abandoned at the door";
}

size_t ConnectionRate::AbandonedLimit(Level level) const {
  switch (level) {
    case Level::kAddress:
      return limits_.abandoned_by_address;
    case Level::kGroup:
      return limits_.abandoned_by_group;
    case Level::kDoor:
      break;
  }
  return limits_.abandoned_by_door;
}

// The door's are held as long together as one address's each.
base::TimeDelta ConnectionRate::AbandonedInterval(Level level) const {
  if (level != Level::kDoor || limits_.abandoned_by_door == 0)
    return limits_.abandoned_interval;
  return base::TimeDelta::FromMicroseconds(
      limits_.abandoned_interval.InMicroseconds() /
      static_cast<int64_t>(limits_.abandoned_by_door));
}

void ConnectionRate::set_limits(const Limits& limits) {
  limits_ = limits;
  while (buckets_.size() > limits_.max_keys) {
    buckets_.erase(order_.back().key);
    order_.pop_back();
  }
}

base::TimeDelta ConnectionRate::LongestInterval() const {
  auto times = [](base::TimeDelta interval, size_t count) {
    return base::TimeDelta::FromMicroseconds(
        interval.InMicroseconds() *
        static_cast<int64_t>(std::max<size_t>(count, 1)));
  };
  base::TimeDelta longest =
      std::max(times(limits_.address_interval, limits_.address_burst),
               times(limits_.group_interval, limits_.group_burst));
  for (Level level : kLevels)
    longest = std::max(longest,
                       times(AbandonedInterval(level), AbandonedLimit(level)));
  return longest;
}

bool ConnectionRate::Full(base::TimeTicks now) const {
  return limits_.max_keys != 0 && buckets_.size() >= limits_.max_keys &&
         !order_.empty() && order_.back().full_at > now;
}

void ConnectionRate::ForgetEmpty(base::TimeTicks now) {
  while (!order_.empty() && order_.back().full_at <= now) {
    buckets_.erase(order_.back().key);
    order_.pop_back();
  }
}

size_t ConnectionRate::SpentBy(base::TimeTicks full_at,
                               base::TimeDelta interval,
                               base::TimeTicks now) {
  if (full_at <= now)
    return 0;
  const int64_t ahead = (full_at - now).InMicroseconds();
  const int64_t step = std::max<int64_t>(1, interval.InMicroseconds());
  return static_cast<size_t>((ahead + step - 1) / step);
}

base::TimeTicks ConnectionRate::FullAt(std::string_view key,
                                       bool* known) const {
  auto it = buckets_.find(key);
  if (known) *known = it != buckets_.end();
  return it == buckets_.end() ? base::TimeTicks() : it->second->full_at;
}

size_t ConnectionRate::Spent(std::string_view key,
                             base::TimeDelta interval,
                             base::TimeTicks now,
                             size_t unknown) const {
  auto it = buckets_.find(key);
  if (it == buckets_.end())
    return Full(now) ? unknown : 0;
  return SpentBy(it->second->full_at, interval, now);
}

void ConnectionRate::ReadAddressMarks(const Principal& who,
                                      Marks* marks) const {
  marks->address = FullAt(AddressBucketKey(who), &marks->address_known);
  marks->abandoned_address = FullAt(AbandonedKey(Level::kAddress, who));
}

void ConnectionRate::ReadGroupMarks(const Principal& who, Marks* marks) const {
  marks->group = FullAt(who.key);
  marks->abandoned_group = FullAt(AbandonedKey(Level::kGroup, who));
}

bool ConnectionRate::Hurried(const Marks& marks, bool full,
                             base::TimeTicks now) const {
  // As `Hurried` by principal, below.
  const size_t address =
      marks.address_known
          ? SpentBy(marks.address, limits_.address_interval, now)
          : (full ? limits_.address_burst : 0);
  if (2 * address > limits_.address_burst) return true;
  return address >= 2 &&
         2 * SpentBy(marks.group, limits_.group_interval, now) >
             limits_.group_burst;
}

bool ConnectionRate::OwnAbandoning(const Marks& marks,
                                   base::TimeTicks now) const {
  const size_t by_address = AbandonedLimit(Level::kAddress);
  const size_t by_group = AbandonedLimit(Level::kGroup);
  return (by_address != 0 &&
          SpentBy(marks.abandoned_address, AbandonedInterval(Level::kAddress),
                  now) >= by_address) ||
         (by_group != 0 &&
          SpentBy(marks.abandoned_group, AbandonedInterval(Level::kGroup),
                  now) >= by_group);
}

bool ConnectionRate::AddressAbandoning(const Marks& marks,
                                       base::TimeTicks now) const {
  const size_t by_address = AbandonedLimit(Level::kAddress);
  return by_address != 0 &&
         SpentBy(marks.abandoned_address, AbandonedInterval(Level::kAddress),
                 now) >= by_address;
}

bool ConnectionRate::DoorAbandoning(base::TimeTicks now) const {
  const size_t limit = AbandonedLimit(Level::kDoor);
  return limit != 0 && Spent(AbandonedKey(Level::kDoor, {}),
                             AbandonedInterval(Level::kDoor), now) >= limit;
}

ConnectionRate::Bucket* ConnectionRate::Touch(const std::string& key,
                                              base::TimeTicks now) {
  if (auto it = buckets_.find(key); it != buckets_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return &order_.front();
  }
  // A few empty ones go with each new one, so that what is kept is what
  // was touched within the longest interval.
  for (int i = 0; i < 4 && !order_.empty() && order_.back().full_at <= now;
       ++i) {
    buckets_.erase(order_.back().key);
    order_.pop_back();
  }
  if (limits_.max_keys != 0 && buckets_.size() >= limits_.max_keys)
    return nullptr;
  order_.push_front(Bucket{key, {}});
  buckets_.emplace(order_.front().key, order_.begin());
  return &order_.front();
}

bool ConnectionRate::WithinRate(const Principal& who,
                                base::TimeTicks now) const {
  return Spent(AddressBucketKey(who), limits_.address_interval, now) + 1 <=
         limits_.address_burst;
}

bool ConnectionRate::Admit(const Principal& who, base::TimeTicks now) {
  if (!WithinRate(who, now))
    return false;
  // A group's bucket tells that many of its addresses reopen in turn
  // (`Hurried`); it refuses nobody, so that a neighbour reopening within
  // its own rate is not held for the others.
  const bool group_left =
      Spent(who.key, limits_.group_interval, now) < limits_.group_burst;
  if (Bucket* spent = Touch(AddressBucketKey(who), now))
    spent->full_at = std::max(spent->full_at, now) + limits_.address_interval;
  if (group_left) {
    if (Bucket* group = Touch(who.key, now))
      group->full_at = std::max(group->full_at, now) + limits_.group_interval;
  }
  return true;
}

void ConnectionRate::Refund(const Principal& who, base::TimeTicks now) {
  // A connection given up just before (the client's discovery connection)
  // led to this login too: its part of the rate is given back with it.
  const bool after_one_given_up =
      Spent(AbandonedKey(Level::kAddress, who),
            AbandonedInterval(Level::kAddress), now) > 0;
  auto give_back = [&](const std::string& key, base::TimeDelta interval) {
    auto it = buckets_.find(key);
    if (it == buckets_.end() || it->second->full_at <= now) return;
    it->second->full_at = std::max(now, it->second->full_at - interval);
  };
  for (int i = after_one_given_up ? 2 : 1; i > 0; --i) {
    give_back(AddressBucketKey(who), limits_.address_interval);
    give_back(who.key, limits_.group_interval);
  }
  for (Level level : kLevels)
    give_back(AbandonedKey(level, who), AbandonedInterval(level));
}

bool ConnectionRate::Hurried(const Principal& who, base::TimeTicks now) const {
  // More than half: a client that opened its discovery and its session
  // channel (2 of 4) is not hurried.
  // Unknown while the table is full of others: hurried, never fresh.
  const size_t address = Spent(AddressBucketKey(who),
                               limits_.address_interval, now,
                               limits_.address_burst);
  if (2 * address > limits_.address_burst) return true;
  // A group that reopens in a hurry makes its addresses hurried from their
  // second connection on, not at their first: a neighbour of a churning
  // crowd (root logging in from its own /24) keeps the grace of its login.
  return address >= 2 &&
         2 * Spent(who.key, limits_.group_interval, now) > limits_.group_burst;
}

void ConnectionRate::Abandoned(const Principal& who, base::TimeTicks now) {
  for (Level level : kLevels) {
    const base::TimeDelta interval = AbandonedInterval(level);
    // Never held for more than makes it abandoning, so that a crowd that
    // stops is forgotten soon.
    const base::TimeDelta most = base::TimeDelta::FromMicroseconds(
        interval.InMicroseconds() *
        static_cast<int64_t>(std::max<size_t>(AbandonedLimit(level), 1)));
    if (Bucket* held = Touch(AbandonedKey(level, who), now)) {
      held->full_at =
          std::min(std::max(held->full_at, now) + interval, now + most);
    }
  }
}

bool ConnectionRate::Abandoning(const Principal& who,
                                base::TimeTicks now) const {
  for (Level level : kLevels) {
    const size_t limit = AbandonedLimit(level);
    if (limit != 0 &&
        Spent(AbandonedKey(level, who), AbandonedInterval(level), now) >= limit)
      return true;
  }
  return false;
}

bool ConnectionRate::AddressAbandoning(const Principal& who,
                                       base::TimeTicks now) const {
  const size_t limit = AbandonedLimit(Level::kAddress);
  return limit != 0 && Spent(AbandonedKey(Level::kAddress, who),
                             AbandonedInterval(Level::kAddress),
                             now) >= limit;
}

bool ConnectionRate::OwnAbandoning(const Principal& who,
                                   base::TimeTicks now) const {
  for (Level level : {Level::kAddress, Level::kGroup}) {
    const size_t limit = AbandonedLimit(level);
    if (limit != 0 &&
        Spent(AbandonedKey(level, who), AbandonedInterval(level), now) >= limit)
      return true;
  }
  return false;
}
