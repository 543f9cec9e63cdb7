// Test-only: runs a test's body on a thread with a stack of a given size,
// so that recursion as deep as the input shows as a crash on a small input,
// where the main thread's large stack would need a huge one. Header only.

#ifndef COMMON_TESTING_RUN_ON_STACK_H_
#define COMMON_TESTING_RUN_ON_STACK_H_

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>

#include "gtest/gtest.h"

namespace testing_support {

// A stack that ordinary code runs in with room to spare, and an input deep
// enough that a walk with a frame of a few dozen bytes per element
// overflows it. The sanitizers' frames are larger: a shallower input does
// as much there, and their runs of deep inputs are slow.
inline constexpr size_t kSmallStack = size_t{256} << 10;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr unsigned kDeepInput = 5000;
#else
inline constexpr unsigned kDeepInput = 20000;
#endif

// Runs `body` on a thread with a stack of `stack_size` bytes and waits for
// it; an exception it lets out is a test failure.
inline void RunOnStack(size_t stack_size, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_size), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    try {
      (*static_cast<const std::function<void()>*>(arg))();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "uncaught: " << e.what();
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run,
                           const_cast<std::function<void()>*>(&body)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace testing_support

#endif  // COMMON_TESTING_RUN_ON_STACK_H_
