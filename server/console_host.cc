#include "server/console_host.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>

#include "base/threading/platform_thread.h"
#include "server/process.h"

namespace {

// Wakes the signal thread when the host goes away.
constexpr int kWakeSignal = SIGUSR1;

sigset_t HostSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, kWakeSignal);
  return set;
}

}  // namespace

// static
void ConsoleHost::BlockStopSignals() {
  sigset_t set = HostSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// static
std::string ConsoleHost::GetLockFilePath(const std::string& name) {
  const char* directory = getenv("XDG_RUNTIME_DIR");
  std::string path = directory && *directory ? directory : "/tmp";
  if (path.back() != '/') path += '/';
  return path + name + ".lock";
}

ConsoleHost::ConsoleHost(boost::asio::io_context& io_context)
    : io_context_(io_context),
      stopped_(base::WaitableEvent::ResetPolicy::MANUAL,
               base::WaitableEvent::InitialState::NOT_SIGNALED),
      poll_timer_(io_context) {}

ConsoleHost::~ConsoleHost() {
  poll_timer_.Stop();
  // Whatever happened, nobody may wait for a stop that never comes.
  stopped_.Signal();
  StopSignalThread();
  RestoreTerminal();
  if (lock_fd_ != -1) close(lock_fd_);  // Releases the lock.
}

bool ConsoleHost::CheckSingleInstance(const std::string& name) {
  const std::string path = GetLockFilePath(name);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd == -1) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool held_by_other = errno == EWOULDBLOCK;
    close(fd);
    return held_by_other;
  }
  lock_fd_ = fd;
  return false;
}

bool ConsoleHost::Run(const base::CommandLine& command_line) {
  StartSignalThread();
  struct SignalStopped {
    ~SignalStopped() { event.Signal(); }
    base::WaitableEvent& event;
  } signal_stopped{stopped_};

  if (!process_->Start(command_line)) return false;

  EnterRawTerminal();
  poll_timer_.StartRepeating(std::chrono::milliseconds(50), [this] { Poll(); });
  process_->Run();
  poll_timer_.Stop();
  RestoreTerminal();
  return true;
}

void ConsoleHost::StartSignalThread() {
  if (signal_thread_.joinable()) return;
  signal_thread_ = std::thread(&ConsoleHost::SignalThreadMain, this);
}

void ConsoleHost::StopSignalThread() {
  if (!signal_thread_.joinable()) return;
  quitting_ = true;
  pthread_kill(signal_thread_.native_handle(), kWakeSignal);
  signal_thread_.join();
}

void ConsoleHost::SignalThreadMain() {
  base::PlatformThread::SetName("Console");
  const sigset_t set = HostSignals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    if (quitting_) return;
    if (signal_number == kWakeSignal) continue;
    process_->Stop();
    // Returns once `Run` has torn the server down; `Run` signals on every
    // way out, so this cannot wait forever.
    stopped_.Wait();
  }
}

void ConsoleHost::EnterRawTerminal() {
  if (terminal_raw_ || !isatty(STDIN_FILENO)) return;
  // A background job must not touch the terminal (and would get SIGTTOU).
  if (tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
  if (tcgetattr(STDIN_FILENO, &saved_termios_) != 0) return;
  termios raw = saved_termios_;
  // Keys arrive one by one and unechoed; ISIG stays, so Ctrl-C is SIGINT.
  raw.c_lflag &= ~(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) terminal_raw_ = true;
}

void ConsoleHost::RestoreTerminal() {
  if (!terminal_raw_) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios_);
  terminal_raw_ = false;
}

void ConsoleHost::Poll() {
  if (!terminal_raw_) return;
  pollfd fd = {STDIN_FILENO, POLLIN, 0};
  if (poll(&fd, 1, 0) <= 0 || !(fd.revents & POLLIN)) return;
  unsigned char buffer[64];
  ssize_t size = read(STDIN_FILENO, buffer, sizeof(buffer));
  if (size <= 0) return;
  // Arrow and function keys send sequences that begin with Esc; only an Esc
  // that ends what the terminal delivered is the key itself.
  if (buffer[size - 1] == 0x1B) process_->Stop();
}
