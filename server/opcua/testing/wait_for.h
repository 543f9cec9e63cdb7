// Waits with a deadline of 30 s until a condition holds, polling it every
// 2 ms: for tests whose condition is set on another thread. The deadline is
// far beyond what a loaded machine under a sanitizer needs; it only costs
// time when the condition never comes.

#ifndef SERVER_OPCUA_TESTING_WAIT_FOR_H_
#define SERVER_OPCUA_TESTING_WAIT_FOR_H_

#include <chrono>
#include <thread>

namespace opcua_testing {

// True once `done()` holds, false if the deadline passed first.
template <class Predicate>
bool WaitFor(Predicate done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace opcua_testing

#endif  // SERVER_OPCUA_TESTING_WAIT_FOR_H_
