// Where a task was posted: function name, file name, line and the program
// counter of the posting site. A plain value, copied freely across threads.
// FROM_HERE records the file name and the caller's program counter only.

#ifndef BASE_TASK_LOCATION_H_
#define BASE_TASK_LOCATION_H_

#include <string>

namespace base {

class Location {
 public:
  Location();
  Location(const char* function_name, const char* file_name, int line_number,
           const void* program_counter);

  // The location of the caller, with `file_name` and the return address.
  static Location CreateFromHere(const char* file_name);

  // Null when unknown.
  const char* function_name() const { return function_name_; }
  const char* file_name() const { return file_name_; }
  // -1 when unknown.
  int line_number() const { return line_number_; }
  const void* program_counter() const { return program_counter_; }

  // "function@file:line", leaving out what is unknown; for diagnostics.
  std::string ToString() const;

 private:
  const char* function_name_ = nullptr;
  const char* file_name_ = nullptr;
  int line_number_ = -1;
  const void* program_counter_ = nullptr;
};

}  // namespace base

#define FROM_HERE ::base::Location::CreateFromHere(__FILE__)

#endif  // BASE_TASK_LOCATION_H_
