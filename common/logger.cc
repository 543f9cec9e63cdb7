/*
 * Text is formatted by the first logger that receives it and travels on through `Write` as a
 * finished line. Each nested logger puts its prefix in front, so the name nearest the root comes
 * first.
 */
#include "common/logger.h"

#include <utility>

#include "base/strings/stringprintf.h"

void Logger::WriteV(LogSeverity severity, const char* format, va_list args) {
  Write(severity, base::StringPrintV(format, args).c_str());
}

void Logger::WriteF(LogSeverity severity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // A virtual call, so a subclass that overrides `WriteV` also receives the lines of `WriteF`.
  WriteV(severity, format, args);
  va_end(args);
}

NestedLogger::NestedLogger(std::shared_ptr<Logger> parent, std::string name)
    : parent(std::move(parent)) {
  SetName(std::move(name));
}

void NestedLogger::SetName(std::string name) {
  if (name.empty()) {
    prefix.clear();
  } else {
    prefix = std::move(name);
    prefix += ": ";
  }
}

void NestedLogger::Write(LogSeverity severity, const char* message) {
  if (!parent) return;
  // Passed to `Write` as text, so a '%' in it stays literal.
  parent->Write(severity, (prefix + message).c_str());
}

void NestedLogger::WriteV(LogSeverity severity, const char* format,
                          va_list args) {
  if (!parent) return;
  // Formatted once, here; the parent only ever sees finished text.
  std::string text = prefix;
  text += base::StringPrintV(format, args);
  parent->Write(severity, text.c_str());
}

void NestedLogger::WriteF(LogSeverity severity, const char* format, ...) {
  if (!parent) return;
  va_list args;
  va_start(args, format);
  WriteV(severity, format, args);
  va_end(args);
}
