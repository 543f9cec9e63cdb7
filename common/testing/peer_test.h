// Test-only helpers for tests that talk to a real peer program (socat,
// libmodbus, node-opcua, Chromium, tshark). Outside CI a missing peer skips
// the test with a message; in CI (CI=true) every peer is installed by the
// project's install script, so a missing one fails the test instead of
// letting it pass silently.

#ifndef COMMON_TESTING_PEER_TEST_H_
#define COMMON_TESTING_PEER_TEST_H_

#include <string>

#include "gtest/gtest.h"

namespace testing_support {

// True when the environment variable CI is "true".
bool RunningInCi();

// The full path of `program` found on PATH (or `program` itself when it
// holds a '/' and is executable); empty when there is none.
std::string FindProgram(const std::string& program);

}  // namespace testing_support

// Use at the top of a TEST body: skips (or fails under CI) when `available`
// is false, naming the missing peer.
#define SCADA_REQUIRE_PEER(available, what)                                \
  do {                                                                     \
    if (!(available)) {                                                    \
      if (::testing_support::RunningInCi()) {                              \
        FAIL() << "peer missing in CI: " << (what);                        \
      } else {                                                             \
        GTEST_SKIP() << "peer missing, test skipped: " << (what);          \
      }                                                                    \
    }                                                                      \
  } while (false)

// Skips (or fails under CI) when `program` is not on PATH.
#define SCADA_REQUIRE_PROGRAM(program)                                     \
  SCADA_REQUIRE_PEER(!::testing_support::FindProgram(program).empty(),     \
                     std::string(program) + " not found on PATH")

#endif  // COMMON_TESTING_PEER_TEST_H_
