/*
 * Exercises weak handles from both sources, a factory member and a self-referencing base class.
 * Each test takes handles from an object, then copies, moves or converts them, or ends their
 * validity by invalidation or destruction, and checks which still yield the object. Handles taken
 * from one object share a validity flag, so a single event empties them together.
 */
#include "base/memory/weak_ptr.h"

#include <memory>
#include <thread>
#include <utility>

#include "gtest/gtest.h"

namespace base {
namespace {

struct Target {
  int value = 7;
  // Declared after value, so it is destroyed first and handles turn null while value still exists.
  WeakPtrFactory<Target> weak_factory{this};
};

struct Base {
  virtual ~Base() = default;
  int base_value = 1;
};
struct Other {
  virtual ~Other() = default;
  int other_value = 2;
};
// Other is the second base, so its pointer differs from the object's.
struct Derived : Base, Other {
  WeakPtrFactory<Derived> weak_factory{this};
};

struct SelfWeak : SupportsWeakPtr<SelfWeak> {
  int value = 3;
  using SupportsWeakPtr<SelfWeak>::InvalidateWeakPtrs;
};
struct SelfWeakChild : SelfWeak {};

TEST(WeakPtrTest, DefaultAndNullAreEmpty) {
  WeakPtr<Target> a;
  WeakPtr<Target> b = nullptr;
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), nullptr);
  EXPECT_TRUE(a == nullptr);
}

TEST(WeakPtrTest, YieldsTheObjectWhileItLives) {
  Target target;
  WeakPtr<Target> weak = target.weak_factory.GetWeakPtr();
  WeakPtr<Target> copy = weak;
  WeakPtr<Target> moved = std::move(copy);
  EXPECT_EQ(weak.get(), &target);
  EXPECT_EQ(moved->value, 7);
  EXPECT_EQ((*moved).value, 7);
  // The raw pointer survives a default move; the handle reads as null because its flag reference
  // has moved away.
  EXPECT_FALSE(copy);
}

TEST(WeakPtrTest, NullAfterOwnerIsDestroyed) {
  auto target = std::make_unique<Target>();
  WeakPtr<Target> weak = target->weak_factory.GetWeakPtr();
  WeakPtr<Target> copy = weak;
  // The handles keep the shared flag alive by reference count, so testing them after the object is
  // freed never reads the object.
  target.reset();
  EXPECT_FALSE(weak);
  EXPECT_EQ(copy.get(), nullptr);
}

TEST(WeakPtrTest, NullAfterDestructionAlsoWhenCopiedThroughAnotherThread) {
  auto target = std::make_unique<Target>();
  WeakPtr<Target> weak = target->weak_factory.GetWeakPtr();
  WeakPtr<Target> returned;
  // Copy it over to another thread and back, touching only the handle
  // there, as the thread rules allow.
  std::thread([&] {
    WeakPtr<Target> there = weak;
    returned = std::move(there);
  }).join();
  // The join comes first: it orders the other thread's write to returned before the checks here.
  target.reset();
  EXPECT_FALSE(returned);
  EXPECT_FALSE(weak);
}

TEST(WeakPtrTest, InvalidateKillsOldPointersButNotNewOnes) {
  Target target;
  WeakPtr<Target> old_ptr = target.weak_factory.GetWeakPtr();
  EXPECT_TRUE(target.weak_factory.HasWeakPtrs());
  target.weak_factory.InvalidateWeakPtrs();
  EXPECT_FALSE(old_ptr);
  // False although old_ptr still exists, because that handle holds the retired flag and not the
  // owner's current one.
  EXPECT_FALSE(target.weak_factory.HasWeakPtrs());

  WeakPtr<Target> new_ptr = target.weak_factory.GetWeakPtr();
  EXPECT_EQ(new_ptr.get(), &target);
  EXPECT_FALSE(old_ptr);
}

TEST(WeakPtrTest, HasWeakPtrsFollowsTheLiveHandles) {
  Target target;
  EXPECT_FALSE(target.weak_factory.HasWeakPtrs());
  {
    WeakPtr<Target> a = target.weak_factory.GetWeakPtr();
    WeakPtr<Target> b = target.weak_factory.GetWeakPtr();
    EXPECT_TRUE(target.weak_factory.HasWeakPtrs());
    // Drops one of three references to the flag; the owner's and b's remain, so HasWeakPtrs stays
    // true.
    a.reset();
    EXPECT_TRUE(target.weak_factory.HasWeakPtrs());
  }
  // Only the owner's reference is left; a pointer taken now works.
  EXPECT_FALSE(target.weak_factory.HasWeakPtrs());
  EXPECT_EQ(target.weak_factory.GetWeakPtr().get(), &target);
}

TEST(WeakPtrTest, ConvertsToABaseWithPointerAdjustment) {
  auto derived = std::make_unique<Derived>();
  WeakPtr<Derived> weak = derived->weak_factory.GetWeakPtr();
  WeakPtr<Other> as_other = weak;
  WeakPtr<Base> as_base = std::move(weak);
  // The expected address is offset from derived.get(), so a conversion that merely copied the
  // untyped pointer would fail here.
  EXPECT_EQ(as_other.get(), static_cast<Other*>(derived.get()));
  EXPECT_EQ(as_other->other_value, 2);
  EXPECT_EQ(as_base->base_value, 1);
  derived.reset();
  EXPECT_FALSE(as_other);
  EXPECT_FALSE(as_base);
}

TEST(SupportsWeakPtrTest, HandsOutPointersThatDieWithTheObject) {
  auto object = std::make_unique<SelfWeakChild>();
  WeakPtr<SelfWeak> weak = object->AsWeakPtr();
  // The member AsWeakPtr yields only WeakPtr<SelfWeak>; the free function casts that result down
  // to the child type, sharing the same flag.
  WeakPtr<SelfWeakChild> child = AsWeakPtr(object.get());
  EXPECT_EQ(child.get(), object.get());
  EXPECT_EQ(weak->value, 3);

  object->InvalidateWeakPtrs();
  EXPECT_FALSE(weak);
  EXPECT_FALSE(child);

  WeakPtr<SelfWeak> fresh = object->AsWeakPtr();
  EXPECT_TRUE(fresh);
  object.reset();
  EXPECT_FALSE(fresh);
}

}  // namespace
}  // namespace base
