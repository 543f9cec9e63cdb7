/*
 * Builds and prints posting sites. A location from CreateFromHere has neither function name nor
 * line, so it prints as the file name alone.
 */
#include "base/task/location.h"

namespace base {

Location::Location() = default;

Location::Location(const char* function_name, const char* file_name,
                   int line_number, const void* program_counter)
    : function_name_(function_name),
      file_name_(file_name),
      line_number_(line_number),
      program_counter_(program_counter) {}

// Not inlined, so that the return address is the posting site's.
__attribute__((noinline)) Location Location::CreateFromHere(
    const char* file_name) {
  return Location(nullptr, file_name, -1, __builtin_return_address(0));
}

std::string Location::ToString() const {
  std::string result;
  if (function_name_) {
    result += function_name_;
    result += '@';
  }
  result += file_name_ ? file_name_ : "(unknown)";
  if (line_number_ >= 0) {
    result += ':';
    result += std::to_string(line_number_);
  }
  return result;
}

}  // namespace base
