/*
 * Passes each message to Boost.Log through a logger created for that one call, so threads share no
 * logger object here and callers need no set-up or lock of their own.
 */
#include "server/storage/configuration/configuration_log.h"

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>

namespace {

constexpr int kSeverityWarning = 2;
constexpr int kSeverityError = 3;

void Log(int severity, const std::string& message) {
  boost::log::sources::severity_channel_logger<int, std::string> logger(
      boost::log::keywords::channel = std::string());
  BOOST_LOG_SEV(logger, severity) << message;
}

}  // namespace

void LogConfigurationWarning(const std::string& message) {
  Log(kSeverityWarning, message);
}

void LogConfigurationError(const std::string& message) {
  Log(kSeverityError, message);
}
