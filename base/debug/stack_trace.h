// A captured call stack and its symbolised rendering (function names, source
// files and lines), written into the FATAL line of a failed check. A value
// type: any thread may capture and render; symbol lookups of the whole process
// are serialised on one lock.

#ifndef BASE_DEBUG_STACK_TRACE_H_
#define BASE_DEBUG_STACK_TRACE_H_

#include <cstddef>
#include <iosfwd>
#include <string>

namespace base::debug {

class StackTrace {
 public:
  // The largest number of frames one capture keeps.
  static constexpr size_t kMaxTraces = 62;

  // Captures the calling thread's stack; the constructor's own frame is the
  // first entry.
  StackTrace();
  // Captures at most `count` frames (never more than kMaxTraces).
  explicit StackTrace(size_t count);
  // Takes the given addresses (at most kMaxTraces of them) as the trace.
  StackTrace(const void* const* trace, size_t count);

  StackTrace(const StackTrace&) = default;
  StackTrace& operator=(const StackTrace&) = default;

  // The captured return addresses; `*count` receives their number.
  const void* const* Addresses(size_t* count) const;
  size_t count() const { return count_; }

  // Writes "Backtrace:\n" and one tab-indented line per frame:
  // "name [0xADDR+DISPLACEMENT] (file:line)", or "(No symbol) [0xADDR]" for a
  // frame without a symbol. When the symbol reader cannot be set up, writes
  // "Error initializing symbols (E).  Dumping unresolved backtrace:\n" and
  // the bare addresses. Stops as soon as the stream has failed.
  void OutputToStream(std::ostream* os) const;

  std::string ToString() const;

 private:
  const void* trace_[kMaxTraces];
  size_t count_ = 0;
};

std::ostream& operator<<(std::ostream& os, const StackTrace& trace);

}  // namespace base::debug

#endif  // BASE_DEBUG_STACK_TRACE_H_
