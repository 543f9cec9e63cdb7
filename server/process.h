// `Process`: what the console and service hosts drive. `Start` builds the
// server on the thread that becomes the io thread, `Run` turns that thread
// into the io thread until `Stop` is called, and `Stop` may be called from
// any thread.

#ifndef SERVER_PROCESS_H_
#define SERVER_PROCESS_H_

namespace base {
class CommandLine;
}

class Process {
 public:
  virtual ~Process() = default;

  // False when initialisation failed (the reason is in the log); `Run` is
  // then not called.
  virtual bool Start(const base::CommandLine& command_line) = 0;
  virtual void Run() = 0;
  virtual void Stop() = 0;
};

#endif  // SERVER_PROCESS_H_
