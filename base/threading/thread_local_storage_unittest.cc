#include "base/threading/thread_local_storage.h"

#include <mutex>
#include <thread>
#include <vector>

#include "base/threading/thread_local.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ThreadLocalStorageTest, EachThreadSeesItsOwnValue) {
  ThreadLocalStorage::Slot slot(nullptr);
  int main_value = 1;
  slot.Set(&main_value);
  void* seen_before = &main_value;
  int other_value = 2;
  void* seen_after = nullptr;
  std::thread([&] {
    seen_before = slot.Get();
    slot.Set(&other_value);
    seen_after = slot.Get();
  }).join();
  EXPECT_EQ(seen_before, nullptr);
  EXPECT_EQ(seen_after, &other_value);
  EXPECT_EQ(slot.Get(), &main_value);
}

TEST(ThreadLocalStorageTest, TypedWrappers) {
  ThreadLocalPointer<int> pointer;
  ThreadLocalBoolean flag;
  int value = 5;
  pointer.Set(&value);
  flag.Set(true);
  bool other_flag = true;
  int* other_pointer = &value;
  std::thread([&] {
    other_flag = flag.Get();
    other_pointer = pointer.Get();
  }).join();
  EXPECT_EQ(pointer.Get(), &value);
  EXPECT_TRUE(flag.Get());
  EXPECT_FALSE(other_flag);
  EXPECT_EQ(other_pointer, nullptr);
  flag.Set(false);
  EXPECT_FALSE(flag.Get());
}

// A value stored under a freed slot must not show through a later slot that
// gets the same index.
TEST(ThreadLocalStorageTest, ReusedIndexHidesTheOldValue) {
  int stale = 1;
  {
    ThreadLocalStorage::Slot old_slot(nullptr);
    old_slot.Set(&stale);
  }
  // Indexes are handed out round-robin, so a full lap meets the old one.
  for (int i = 0; i < ThreadLocalStorage::kThreadLocalStorageSize; ++i) {
    ThreadLocalStorage::Slot slot(nullptr);
    ASSERT_EQ(slot.Get(), nullptr) << "after " << i << " allocations";
  }
}

std::mutex g_destroyed_lock;
std::vector<void*> g_destroyed;

void RecordDestruction(void* value) {
  std::lock_guard<std::mutex> lock(g_destroyed_lock);
  g_destroyed.push_back(value);
}

ThreadLocalStorage::Slot* g_second_slot = nullptr;
int g_late_value = 0;

// Sets another slot while the thread is being torn down: that value needs
// one more pass.
void SetSecondSlotOnDestruction(void* value) {
  RecordDestruction(value);
  g_second_slot->Set(&g_late_value);
}

TEST(ThreadLocalStorageTest, DestructorsRunOnceWhenTheThreadEnds) {
  g_destroyed.clear();
  ThreadLocalStorage::Slot a(&RecordDestruction);
  ThreadLocalStorage::Slot b(&RecordDestruction);
  ThreadLocalStorage::Slot no_destructor(nullptr);
  int va = 1, vb = 2, vc = 3;
  std::thread([&] {
    a.Set(&va);
    b.Set(&vb);
    no_destructor.Set(&vc);
  }).join();
  std::lock_guard<std::mutex> lock(g_destroyed_lock);
  ASSERT_EQ(g_destroyed.size(), 2u);
  EXPECT_NE(g_destroyed[0], g_destroyed[1]);
  for (void* v : g_destroyed) EXPECT_TRUE(v == &va || v == &vb);
}

TEST(ThreadLocalStorageTest, DestructorSettingAnotherSlotCausesAnotherPass) {
  g_destroyed.clear();
  ThreadLocalStorage::Slot second(&RecordDestruction);
  g_second_slot = &second;
  ThreadLocalStorage::Slot first(&SetSecondSlotOnDestruction);
  int value = 1;
  std::thread([&] { first.Set(&value); }).join();
  std::lock_guard<std::mutex> lock(g_destroyed_lock);
  ASSERT_EQ(g_destroyed.size(), 2u);
  EXPECT_EQ(g_destroyed[0], &value);
  EXPECT_EQ(g_destroyed[1], &g_late_value);
  g_second_slot = nullptr;
}

TEST(ThreadLocalStorageTest, FreedSlotRunsNoDestructorAtThreadEnd) {
  g_destroyed.clear();
  int value = 1;
  std::thread([&] {
    ThreadLocalStorage::Slot slot(&RecordDestruction);
    slot.Set(&value);
  }).join();
  std::lock_guard<std::mutex> lock(g_destroyed_lock);
  EXPECT_TRUE(g_destroyed.empty());
}

TEST(ThreadLocalStorageDeathTest, RunningOutOfSlotsIsFatal) {
  EXPECT_DEATH(
      {
        for (int i = 0; i <= ThreadLocalStorage::kThreadLocalStorageSize; ++i)
          new ThreadLocalStorage::Slot(nullptr);
      },
      "slot_ != kInvalidSlotValue");
}

ThreadLocalStorage::Slot* g_revived_slot = nullptr;

void UseStorageAfterTeardown(void*) { g_revived_slot->Set(&g_late_value); }

// A thread whose storage was torn down must not quietly get a fresh one
// from a later destructor of another key.
TEST(ThreadLocalStorageDeathTest, StorageUsedAfterTeardownIsFatal) {
  EXPECT_DEATH(
      {
        static ThreadLocalStorage::Slot slot(nullptr);
        g_revived_slot = &slot;
        std::thread([] {
          slot.Set(&g_late_value);  // creates this thread's vector first
          pthread_key_t late_key;
          pthread_key_create(&late_key, &UseStorageAfterTeardown);
          pthread_setspecific(late_key, &g_late_value);
          // Keys' destructors run in key order: ours runs after the
          // storage's own key tore the slots down.
        }).join();
      },
      "GetTLSValue\\(key\\) == kUninitialized");
}

}  // namespace
}  // namespace base
