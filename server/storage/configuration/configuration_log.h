// Records of the configuration database in the server's log (Boost.Log,
// severities 2 "Warning" and 3 "Error", the unnamed channel). Any thread.

#ifndef SERVER_STORAGE_CONFIGURATION_CONFIGURATION_LOG_H_
#define SERVER_STORAGE_CONFIGURATION_CONFIGURATION_LOG_H_

#include <string>

void LogConfigurationWarning(const std::string& message);
void LogConfigurationError(const std::string& message);

#endif  // SERVER_STORAGE_CONFIGURATION_CONFIGURATION_LOG_H_
