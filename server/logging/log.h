// The server's Boost.Log vocabulary: the logger type every component keeps,
// the severity levels its records carry, and the helper that names a level.
// Header only, so that any module can log in the program's format without
// linking the process library. Loggers of this type are thread-safe.

#ifndef SERVER_LOGGING_LOG_H_
#define SERVER_LOGGING_LOG_H_

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/utility/manipulators/add_value.hpp>
#include <string>

// The number carried by a record's "Severity" attribute (an int).
enum LogLevel : int {
  kLogDebug = 0,
  kLogInfo = 1,
  kLogWarning = 2,
  kLogError = 3,
  kLogCritical = 4,
};

// A severity-and-channel logger; the channel names the component ("Server",
// "AddressSpace", ...); the empty channel is that of `main`.
using BoostLogger =
    boost::log::sources::severity_channel_logger_mt<int, std::string>;

inline BoostLogger MakeBoostLogger(const std::string& channel) {
  return BoostLogger(boost::log::keywords::channel = channel);
}

// "Debug", "Info", "Warning", "Error", "Critical"; any other level prints as
// its decimal number.
inline std::string SeverityName(int level) {
  static const char* const kNames[] = {"Debug", "Info", "Warning", "Error",
                                       "Critical"};
  if (level >= kLogDebug && level <= kLogCritical) return kNames[level];
  return std::to_string(level);
}

#endif  // SERVER_LOGGING_LOG_H_
