#include "base/observer_list.h"

#include <functional>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

struct Observer {
  std::function<void(Observer&)> on_notify;
  int calls = 0;
};

void Notify(ObserverList<Observer>& list) {
  list.ForEach([](Observer& observer) {
    ++observer.calls;
    if (observer.on_notify) observer.on_notify(observer);
  });
}

TEST(ObserverListTest, AddingTwiceKeepsOneEntry) {
  ObserverList<Observer> list;
  Observer a;
  list.AddObserver(&a);
  list.AddObserver(&a);
  Notify(list);
  EXPECT_EQ(a.calls, 1);
  list.RemoveObserver(&a);
  EXPECT_TRUE(list.empty());
  list.RemoveObserver(&a);  // Not in the list: nothing happens.
}

TEST(ObserverListTest, RemovalDuringPassSkipsAndCompactsAfterOutermostPass) {
  ObserverList<Observer> list;
  Observer a, b, c;
  list.AddObserver(&a);
  list.AddObserver(&b);
  list.AddObserver(&c);
  // `a` removes itself and `c`, which is ahead of the pass.
  a.on_notify = [&](Observer& self) {
    list.RemoveObserver(&self);
    list.RemoveObserver(&c);
    EXPECT_EQ(list.slots().size(), 3u);
  };
  Notify(list);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(c.calls, 0);
  EXPECT_EQ(list.slots(), std::vector<Observer*>{&b});
}

TEST(ObserverListTest, ObserverAddedDuringPassIsNotifiedInSamePass) {
  ObserverList<Observer> list;
  Observer a, added;
  list.AddObserver(&a);
  a.on_notify = [&](Observer&) { list.AddObserver(&added); };
  Notify(list);
  EXPECT_EQ(added.calls, 1);
}

TEST(ObserverListTest, NestedPassesCompactOnlyAtTheEnd) {
  ObserverList<Observer> list;
  Observer a, b;
  list.AddObserver(&a);
  list.AddObserver(&b);
  bool nested = false;
  a.on_notify = [&](Observer& self) {
    if (nested) return;
    nested = true;
    list.RemoveObserver(&b);
    Notify(list);  // Inner pass: b is skipped, the null slot stays.
    EXPECT_EQ(list.slots().size(), 2u);
  };
  Notify(list);
  EXPECT_EQ(a.calls, 2);
  EXPECT_EQ(b.calls, 0);
  EXPECT_EQ(list.slots().size(), 1u);
}

TEST(ObserverListTest, ListDestroyedDuringPassEndsThePass) {
  auto list = std::make_unique<ObserverList<Observer>>();
  Observer a, b;
  list->AddObserver(&a);
  list->AddObserver(&b);
  bool nested = false;
  a.on_notify = [&](Observer&) {
    if (!nested) {
      nested = true;
      Notify(*list);  // An inner pass that is also running when it dies.
      return;
    }
    list.reset();
  };
  Notify(*list);
  EXPECT_EQ(a.calls, 2);
  EXPECT_EQ(b.calls, 0);
}

TEST(ObserverListTest, ObserverExceptionEndsThePassAndCompacts) {
  // The exception crosses both passes; afterwards the list must be outside
  // any pass: removal erases at once, and nothing points at the dead passes.
  ObserverList<Observer> list;
  Observer a, b, c;
  list.AddObserver(&a);
  list.AddObserver(&b);
  list.AddObserver(&c);
  bool nested = false;
  a.on_notify = [&](Observer&) {
    if (nested) return;
    nested = true;
    Notify(list);
  };
  b.on_notify = [&](Observer&) {
    list.RemoveObserver(&c);
    throw 1;
  };
  EXPECT_THROW(Notify(list), int);
  EXPECT_FALSE(list.in_pass());
  EXPECT_EQ(list.slots(), (std::vector<Observer*>{&a, &b}));
  list.RemoveObserver(&a);
  EXPECT_EQ(list.slots(), (std::vector<Observer*>{&b}));
  b.on_notify = nullptr;
  Notify(list);
  EXPECT_EQ(b.calls, 2);
}

}  // namespace
}  // namespace base
