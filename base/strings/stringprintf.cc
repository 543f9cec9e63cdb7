#include "base/strings/stringprintf.h"

#include <errno.h>
#include <stdio.h>

#include <memory>

#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

// Output that needs more characters than this (terminator included) is not
// produced: it protects against runaway widths in formats built from data.
constexpr size_t kMaxOutputSize = 32 * 1024 * 1024;
constexpr size_t kStackBufferSize = 1024;

// Formats into buf[0, size) and returns the length the complete output
// needs, whether or not it fitted, or -1 when the runtime refuses.
int MeasuringFormat(char* buf, size_t size, const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int r = vsnprintf(buf, size, format, copy);
  va_end(copy);
  if (r >= 0 && static_cast<size_t>(r) < size) return r;
  // Truncated or failed: ask for the full length without a buffer.
  va_copy(copy, ap);
  r = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  return r;
}

}  // namespace

void StringAppendV(std::string* dst, const char* format, va_list ap) {
  // Preserve errno: callers format it ("%m", or the value) after failures.
  int saved_errno = errno;
  char stack_buf[kStackBufferSize];
  int result = MeasuringFormat(stack_buf, sizeof(stack_buf), format, ap);
  if (result < 0) {
    errno = saved_errno;
    return;
  }
  if (static_cast<size_t>(result) < sizeof(stack_buf)) {
    dst->append(stack_buf, result);
    errno = saved_errno;
    return;
  }
  size_t needed = static_cast<size_t>(result);
  for (;;) {
    size_t size = needed + 1;
    if (size > kMaxOutputSize) break;
    std::unique_ptr<char[]> heap_buf(new char[size]);
    errno = saved_errno;  // "%m" must see the caller's errno on every pass.
    int r = MeasuringFormat(heap_buf.get(), size, format, ap);
    if (r < 0) break;
    if (static_cast<size_t>(r) < size) {
      dst->append(heap_buf.get(), r);
      break;
    }
    needed = static_cast<size_t>(r);
  }
  errno = saved_errno;
}

void StringAppendV(string16* dst, const char16* format, va_list ap) {
  // glibc formats no char16_t text: format the UTF-8 form of the format and
  // widen the result. "%s" arguments are UTF-8.
  std::string narrow_format = UTF16ToUTF8(format);
  std::string narrow;
  StringAppendV(&narrow, narrow_format.c_str(), ap);
  if (!narrow.empty()) dst->append(UTF8ToUTF16(narrow));
}

std::string StringPrintV(const char* format, va_list ap) {
  std::string result;
  StringAppendV(&result, format, ap);
  return result;
}

string16 StringPrintV(const char16* format, va_list ap) {
  string16 result;
  StringAppendV(&result, format, ap);
  return result;
}

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string result;
  StringAppendV(&result, format, ap);
  va_end(ap);
  return result;
}

string16 StringPrintf(const char16* format, ...) {
  va_list ap;
  va_start(ap, format);
  string16 result;
  StringAppendV(&result, format, ap);
  va_end(ap);
  return result;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
}

void StringAppendF(string16* dst, const char16* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
}

}  // namespace base
