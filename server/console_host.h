// `ConsoleHost`: runs the `Process` in the foreground of a terminal. Allows
// one console instance at a time (an exclusive lock on a file in
// $XDG_RUNTIME_DIR or /tmp), stops the process on SIGINT, SIGTERM or SIGHUP
// and on the Esc key.
//
// Owned by `main` on the main thread, which `Run` turns into the io thread.
// The stop signals are taken by one thread of the host with `sigwait`; they
// must be blocked in every thread (`BlockStopSignals`, first thing in
// `main`), so that nothing runs in an asynchronous signal handler.

#ifndef SERVER_CONSOLE_HOST_H_
#define SERVER_CONSOLE_HOST_H_

#include <termios.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>

#include "base/synchronization/waitable_event.h"
#include "common/timer.h"

namespace base {
class CommandLine;
}
class Process;

class ConsoleHost {
 public:
  // The name of the lock that keeps a second console instance out.
  static constexpr char kInstanceName[] = "KelvarnosteScadaServer";

  // Blocks SIGINT, SIGTERM, SIGHUP (the stop requests) and the host's own
  // wake-up signal (SIGUSR1) in the calling thread; threads started
  // afterwards inherit the mask. Call before any thread exists. A child
  // process inherits the mask across exec, so whoever starts one unblocks
  // these signals in the child first.
  static void BlockStopSignals();

  explicit ConsoleHost(boost::asio::io_context& io_context);
  // Stops the signal thread, restores the terminal and releases the lock.
  ~ConsoleHost();

  ConsoleHost(const ConsoleHost&) = delete;
  ConsoleHost& operator=(const ConsoleHost&) = delete;

  void set_process(Process* process) { process_ = process; }

  // True when another instance holds the lock; false when this one now
  // holds it (or no lock file could be made: one instance is then not
  // enforced, which beats refusing to start).
  bool CheckSingleInstance(const std::string& name);

  // Starts the process, runs it until it stops and returns; false when the
  // start failed (the reason is in the log). Signals the stopped event on
  // every return, so a stop request never waits forever.
  bool Run(const base::CommandLine& command_line);

  // The lock file that `CheckSingleInstance` uses for `name`.
  static std::string GetLockFilePath(const std::string& name);

 private:
  void SignalThreadMain();
  void StartSignalThread();
  void StopSignalThread();

  void EnterRawTerminal();
  void RestoreTerminal();
  // Every 50 ms on the io thread: a lone Esc on the terminal stops.
  void Poll();

  boost::asio::io_context& io_context_;
  Process* process_ = nullptr;

  int lock_fd_ = -1;

  base::WaitableEvent stopped_;
  std::thread signal_thread_;
  std::atomic<bool> quitting_{false};

  bool terminal_raw_ = false;
  termios saved_termios_{};

  Timer poll_timer_;
};

#endif  // SERVER_CONSOLE_HOST_H_
