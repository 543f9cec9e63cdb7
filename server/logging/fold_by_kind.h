// Marks a log record that a client without a session (or without a secure
// channel's session) can cause at will: the log folds such records by their
// kind (channel, severity and message) whatever their values, writing the
// first few of each minute with their values and a count of the rest, so
// that an unauthenticated flood cannot rotate the rest of the log away. The
// marker itself is never written.
//
//   BOOST_LOG_SEV(logger_, kLogWarning)
//       << FoldByKind() << add_value("VersionMajor", major) << "Unsupported";

#ifndef SERVER_LOGGING_FOLD_BY_KIND_H_
#define SERVER_LOGGING_FOLD_BY_KIND_H_

#include <boost/log/utility/manipulators/add_value.hpp>
#include <string>

// The attribute's name; its value is "kind".
inline constexpr char kFoldByAttribute[] = "FoldBy";

// The manipulator keeps a reference to a value that is not a scalar: the
// value lives for the whole run.
inline auto FoldByKind() {
  static const std::string* const kKind = new std::string("kind");
  return boost::log::add_value(kFoldByAttribute, *kKind);
}

#endif  // SERVER_LOGGING_FOLD_BY_KIND_H_
