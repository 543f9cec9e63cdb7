#include "base/debug/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sstream>

#if defined(BASE_HAVE_LIBBACKTRACE)
#include <backtrace.h>
#endif

namespace base::debug {

namespace {

// The process's symbol reader. Made on first use and never destroyed, so a
// check that fails during exit can still render its trace.
class SymbolContext {
 public:
  static SymbolContext* Get() {
    static SymbolContext* const context = new SymbolContext();
    return context;
  }

  // 0 when the reader is ready, otherwise the error of its set-up.
  int init_error() const { return init_error_; }

  // Serialises every lookup: one rendering at a time.
  std::mutex& lock() { return lock_; }

  struct Symbol {
    std::string name;
    uintptr_t displacement = 0;
    bool found = false;
    std::string file;
    int line = 0;
  };

  Symbol Lookup(uintptr_t address);

 private:
  SymbolContext();

  std::mutex lock_;
  int init_error_ = 0;
#if defined(BASE_HAVE_LIBBACKTRACE)
  backtrace_state* state_ = nullptr;
#endif
};

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !demangled) return name;
  std::string result(demangled);
  std::free(demangled);
  return result;
}

#if defined(BASE_HAVE_LIBBACKTRACE)

struct CreateErrorData {
  int error = 0;
};

void OnCreateError(void* data, const char* message, int errnum) {
  // -1 only says that debug information is missing; symbol tables may still
  // answer, so that is not a failed set-up.
  if (errnum > 0) static_cast<CreateErrorData*>(data)->error = errnum;
}

void IgnoreError(void*, const char*, int) {}

struct LineData {
  const char* file = nullptr;
  int line = 0;
  const char* function = nullptr;
};

int OnLine(void* data, uintptr_t, const char* file, int line,
           const char* function) {
  // The first answer is the innermost function, inlined ones included: the
  // code that actually ran.
  auto* out = static_cast<LineData*>(data);
  out->file = file;
  out->line = line;
  out->function = function;
  return 1;
}

struct SymData {
  const char* name = nullptr;
  uintptr_t value = 0;
};

void OnSymbol(void* data, uintptr_t, const char* name, uintptr_t value,
              uintptr_t) {
  auto* out = static_cast<SymData*>(data);
  out->name = name;
  out->value = value;
}

SymbolContext::SymbolContext() {
  CreateErrorData error;
  state_ =
      backtrace_create_state(nullptr, /*threaded=*/1, &OnCreateError, &error);
  if (!state_)
    init_error_ = error.error ? error.error : ENOMEM;
  else
    init_error_ = error.error;
}

SymbolContext::Symbol SymbolContext::Lookup(uintptr_t address) {
  Symbol symbol;
  // A return address points after its call; the call itself is one byte
  // earlier, and that byte belongs to the caller's line and function even
  // when the call was the function's last instruction.
  const uintptr_t pc = address ? address - 1 : 0;

  LineData line;
  backtrace_pcinfo(state_, pc, &OnLine, &IgnoreError, &line);
  if (line.file && line.line > 0) {
    symbol.file = line.file;
    symbol.line = line.line;
  }

  SymData sym;
  backtrace_syminfo(state_, pc, &OnSymbol, &IgnoreError, &sym);
  if (sym.name) {
    symbol.name = Demangle(sym.name);
    symbol.displacement = address - sym.value;
    symbol.found = true;
    return symbol;
  }
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_sname) {
    symbol.name = Demangle(info.dli_sname);
    symbol.displacement = address - reinterpret_cast<uintptr_t>(info.dli_saddr);
    symbol.found = true;
  } else if (line.function) {
    symbol.name = Demangle(line.function);
    symbol.found = true;
  }
  return symbol;
}

#else  // !defined(BASE_HAVE_LIBBACKTRACE)

// Without libbacktrace only exported symbols are named and no lines are
// known.
SymbolContext::SymbolContext() = default;

SymbolContext::Symbol SymbolContext::Lookup(uintptr_t address) {
  Symbol symbol;
  const uintptr_t pc = address ? address - 1 : 0;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_sname) {
    symbol.name = Demangle(info.dli_sname);
    symbol.displacement = address - reinterpret_cast<uintptr_t>(info.dli_saddr);
    symbol.found = true;
  }
  return symbol;
}

#endif  // defined(BASE_HAVE_LIBBACKTRACE)

// Writes `address` in hex without a prefix (the caller writes "0x") and
// restores the stream's formatting.
void WriteAddress(std::ostream* os, const void* address) {
  std::ios_base::fmtflags flags = os->flags();
  char fill = os->fill();
  *os << std::hex << std::nouppercase << reinterpret_cast<uintptr_t>(address);
  os->flags(flags);
  os->fill(fill);
}

}  // namespace

StackTrace::StackTrace() : StackTrace(kMaxTraces) {}

StackTrace::StackTrace(size_t count) {
  count = std::min(count, kMaxTraces);
  if (count == 0) return;
  void* frames[kMaxTraces];
  int captured = backtrace(frames, static_cast<int>(count));
  count_ = captured > 0 ? static_cast<size_t>(captured) : 0;
  std::copy(frames, frames + count_, trace_);
}

StackTrace::StackTrace(const void* const* trace, size_t count) {
  count_ = std::min(count, kMaxTraces);
  std::copy(trace, trace + count_, trace_);
}

const void* const* StackTrace::Addresses(size_t* count) const {
  *count = count_;
  return count_ ? trace_ : nullptr;
}

void StackTrace::OutputToStream(std::ostream* os) const {
  SymbolContext* context = SymbolContext::Get();

  if (context->init_error() != 0) {
    *os << "Error initializing symbols ("
        << static_cast<unsigned>(context->init_error())
        << ").  Dumping unresolved backtrace:\n";
    for (size_t i = 0; i < count_ && os->good(); ++i) {
      *os << "\t0x";
      WriteAddress(os, trace_[i]);
      *os << "\n";
    }
    return;
  }

  *os << "Backtrace:\n";
  std::lock_guard<std::mutex> lock(context->lock());
  for (size_t i = 0; i < count_ && os->good(); ++i) {
    SymbolContext::Symbol symbol =
        context->Lookup(reinterpret_cast<uintptr_t>(trace_[i]));
    *os << "\t";
    if (symbol.found) {
      *os << symbol.name << " [0x";
      WriteAddress(os, trace_[i]);
      *os << "+" << static_cast<uint64_t>(symbol.displacement) << "]";
    } else {
      *os << "(No symbol) [0x";
      WriteAddress(os, trace_[i]);
      *os << "]";
    }
    if (!symbol.file.empty())
      *os << " (" << symbol.file << ":" << static_cast<unsigned>(symbol.line)
          << ")";
    *os << "\n";
  }
}

std::string StackTrace::ToString() const {
  std::ostringstream stream;
  OutputToStream(&stream);
  return stream.str();
}

std::ostream& operator<<(std::ostream& os, const StackTrace& trace) {
  trace.OutputToStream(&os);
  return os;
}

}  // namespace base::debug
