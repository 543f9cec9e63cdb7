// Test-only runner of tshark (and of any short-lived program) for dissector
// checks of the captures written with PcapWriter. The child is always reaped:
// on time-out it is killed and waited for before the call returns. Call from
// the test's thread; the calls block.

#ifndef COMMON_TESTING_TSHARK_H_
#define COMMON_TESTING_TSHARK_H_

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

struct ProgramResult {
  bool started = false;    // false when the program could not be run.
  bool timed_out = false;  // killed after the time-out.
  int exit_code = -1;      // exit status, or -1 when killed by a signal.
  std::string out;         // standard output.
  std::string err;         // standard error.
};

// Runs `argv` (argv[0] looked up on PATH) with stdin from /dev/null and
// collects its output until it exits or `timeout` passes.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout);

// Runs `tshark -n -r <pcap_path> <extra_args...>` and returns its standard
// output (plain text, or what "-T fields", "-V" and the like ask for). A
// failed start, a time-out or a non-zero exit is recorded as a GoogleTest
// failure with tshark's standard error, and what was read is returned.
std::string RunTshark(
    const std::string& pcap_path, const std::vector<std::string>& extra_args,
    std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace testing_support

#endif  // COMMON_TESTING_TSHARK_H_
