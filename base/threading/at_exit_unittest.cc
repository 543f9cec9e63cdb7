/*
 * Exercises the order, nesting and dropping of at-exit closures. The closures write through
 * pointers to a test's locals, so those locals are declared before the manager, whose destructor
 * still runs whatever is left.
 */
#include "base/threading/at_exit.h"

#include <string>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

void AppendChar(void* param) {
  static_cast<std::string*>(param)->push_back('f');
}

TEST(AtExitManagerTest, RunsCallbacksLastRegisteredFirst) {
  std::string order;
  {
    AtExitManager manager;
    AtExitManager::RegisterClosure(
        BindOnce([](std::string* s) { *s += '1'; }, &order));
    AtExitManager::RegisterCallback(&AppendChar, &order);
    AtExitManager::RegisterClosure(
        BindOnce([](std::string* s) { *s += '3'; }, &order));
    EXPECT_EQ(order, "");
  }
  // The stack is emptied from the back: '3', then 'f' from AppendChar, then '1'.
  EXPECT_EQ(order, "3f1");
}

TEST(AtExitManagerTest, RunCallbacksRunsEachOnce) {
  int runs = 0;
  AtExitManager manager;
  AtExitManager::RegisterClosure(BindOnce([](int* r) { ++*r; }, &runs));
  AtExitManager::RunCallbacks();
  // The first call swapped the closure out of the manager, so this call and the destructor find
  // nothing.
  AtExitManager::RunCallbacks();
  EXPECT_EQ(runs, 1);
}

TEST(AtExitManagerTest, NestedManagerShadowsTheOuterOne) {
  std::string order;
  {
    AtExitManager outer;
    AtExitManager::RegisterClosure(
        BindOnce([](std::string* s) { *s += 'o'; }, &order));
    {
      AtExitManager inner;
      AtExitManager::RegisterClosure(
          BindOnce([](std::string* s) { *s += 'i'; }, &order));
    }
    // The inner destructor ran only its own stack; 'o' still waits in the outer one.
    EXPECT_EQ(order, "i");
    // The outer manager is current again.
    AtExitManager::RegisterClosure(
        BindOnce([](std::string* s) { *s += 'O'; }, &order));
  }
  EXPECT_EQ(order, "iOo");
}

TEST(AtExitManagerTest, ClosureRegisteredWhileRunningWaitsForTheNextRun) {
  int late_runs = 0;
  auto register_late = [](int* late) {
    AtExitManager::RegisterClosure(BindOnce([](int* r) { ++*r; }, late));
  };
  {
    AtExitManager manager;
    AtExitManager::RegisterClosure(BindOnce(register_late, &late_runs));
    AtExitManager::RunCallbacks();
    // Only register_late has run; the increment it registered went into the stack already swapped
    // empty for this run.
    EXPECT_EQ(late_runs, 0);
    AtExitManager::RunCallbacks();
    EXPECT_EQ(late_runs, 1);

    // Registered during the destructor's run: destroyed unrun.
    AtExitManager::RegisterClosure(BindOnce(register_late, &late_runs));
  }
  EXPECT_EQ(late_runs, 1);
}

// Relies on no manager being current at entry: an enclosing one would accept the closure and run
// it, making the count 1. The manager made afterwards starts with an empty stack.
TEST(AtExitManagerTest, WithoutAManagerAClosureIsDropped) {
  int runs = 0;
  AtExitManager::RegisterClosure(BindOnce([](int* r) { ++*r; }, &runs));
  AtExitManager::RunCallbacks();
  { AtExitManager manager; }
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace base
