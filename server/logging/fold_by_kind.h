// How the log folds what clients can cause at will.
//
// `FoldByKind()` marks a log record that a client can repeat at will with
// ever new values: the log folds such records by their kind (channel,
// severity and message) whatever their values, writing the first few of
// each minute with their values and a count of the rest, so that a flood
// cannot rotate the rest of the log away. The marker itself is never
// written.
//
//   BOOST_LOG_SEV(logger_, kLogWarning)
//       << FoldByKind() << add_value("VersionMajor", major) << "Unsupported";
//
// `ScopedClientRequest` marks every Debug and Info record written on its
// thread while it lives (a logged-in client's request being served, with
// whatever the services log for it) as FoldByKind; a service that goes on
// on a thread of its own carries it there. Warnings and audit records are
// never folded by kind.
//
// `AuditRecord()` marks a record that says who did what (a login, a log-off,
// a change of configuration): the log writes the first few of the same
// text a minute, each with its own time, and counts the rest, as it does a
// Warning's; it never folds them by kind.

#ifndef SERVER_LOGGING_FOLD_BY_KIND_H_
#define SERVER_LOGGING_FOLD_BY_KIND_H_

#include <boost/log/utility/manipulators/add_value.hpp>
#include <string>

// The attribute's name. Its value is the kind, or kFoldByMessage for the
// record's message.
inline constexpr char kFoldByAttribute[] = "FoldBy";
inline constexpr char kFoldByMessage[] = "kind";
inline constexpr char kAuditAttribute[] = "Audit";

// The manipulators keep a reference to a value that is not a scalar: the
// values live for the whole run.
inline auto FoldByKind() {
  static const std::string* const kKind = new std::string(kFoldByMessage);
  return boost::log::add_value(kFoldByAttribute, *kKind);
}

inline auto AuditRecord() {
  static const std::string* const kAudit = new std::string("1");
  return boost::log::add_value(kAuditAttribute, *kAudit);
}

class ScopedClientRequest {
 public:
  // `active` false: no change, for a task that carries the flag of the
  // thread that posted it (`active()` there) to another thread.
  explicit ScopedClientRequest(bool active = true) : outer_(active_) {
    active_ = outer_ || active;
  }
  ~ScopedClientRequest() { active_ = outer_; }

  ScopedClientRequest(const ScopedClientRequest&) = delete;
  ScopedClientRequest& operator=(const ScopedClientRequest&) = delete;

  // Whether this thread is serving a logged-in client's request now.
  static bool active() { return active_; }

 private:
  static inline thread_local bool active_ = false;
  const bool outer_;
};

#endif  // SERVER_LOGGING_FOLD_BY_KIND_H_
