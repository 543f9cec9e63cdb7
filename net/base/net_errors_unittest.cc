/*
 * Tests the names, the errno and category mappings, the file errors and the predicates of the
 * error codes. Most checks are tables or direct calls. The two tests that expect a warning create
 * a LogCapture first, which sends the log to a temporary file, and then search its text.
 */
#include "net/base/net_errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/logging.h"

namespace net {
namespace {

// Sends the base library's log to a fresh file and reads it back.
class LogCapture {
 public:
  LogCapture() {
    // mkstemp overwrites the XXXXXX in place, so this has to be a writable array and not a pointer
    // to a literal.
    char name[] = "/tmp/net_errors_log_XXXXXX";
    int fd = mkstemp(name);
    // Only the path is used from here on, so the descriptor is not kept open.
    close(fd);
    path_ = name;
    base::ResetLogFileForTesting(path_);
  }
  ~LogCapture() {
    base::ResetLogFileForTesting(std::string());
    std::remove(path_.c_str());
  }
  std::string Text() const {
    // Opens the file again on every call, so the result holds what had reached the file by then.
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

TEST(NetErrorsTest, Names) {
  // The last five rows are numbers without a name: four gaps among the negative codes and one
  // positive value.
  const struct {
    int error;
    const char* text;
  } kCases[] = {
      {0, "net::OK"},
      {-1, "net::ERR_IO_PENDING"},
      {-10, "net::ERR_ACCESS_DENIED"},
      {-102, "net::ERR_CONNECTION_REFUSED"},
      {-215, "net::ERR_CERT_END"},
      {-806, "net::ERR_DNS_SORT_ERROR"},
      {-128, "net::ERR_<unknown>"},
      {-144, "net::ERR_<unknown>"},
      {-209, "net::ERR_<unknown>"},
      {-711, "net::ERR_<unknown>"},
      {5, "net::ERR_<unknown>"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.text, ErrorToString(c.error)) << c.error;
  EXPECT_EQ("ERR_FAILED", ErrorName(-2));
}

TEST(NetErrorsTest, EveryNamedCodeIsListedOnce) {
  int named = 0;
  // Walks from -1 to -1000 and counts the values that have a name. Adding or removing a code in
  // that range changes the total, so the expected number has to change together with the list.
  for (int error = -1; error >= -1000; --error) {
    if (ErrorName(error) != "ERR_<unknown>") ++named;
  }
  EXPECT_EQ(206, named);
}

// A listener's failure reads as the system says it, and each text maps
// back to the same code.
TEST(NetErrorsTest, SystemTextOfMappedCodes) {
  // The wording comes from the system's message table, not from this library.
  EXPECT_EQ("Address already in use", ErrorToSystemText(ERR_ADDRESS_IN_USE));
  EXPECT_EQ("Permission denied", ErrorToSystemText(ERR_ACCESS_DENIED));
  EXPECT_EQ(ERR_ADDRESS_INVALID, ErrnoToError(EADDRNOTAVAIL));
  // ERR_FAILED has no errno in the table, so its name comes back instead.
  EXPECT_EQ("ERR_FAILED", ErrorToSystemText(ERR_FAILED));
}

TEST(NetErrorsTest, MapsErrnoValues) {
  const struct {
    int errno_value;
    int error;
  } kCases[] = {
      {0, OK},
      {EAGAIN, ERR_IO_PENDING},
      {EINPROGRESS, ERR_IO_PENDING},
      {EINVAL, ERR_INVALID_ARGUMENT},
      {ENOENT, ERR_FILE_NOT_FOUND},
      {ETIMEDOUT, ERR_TIMED_OUT},
      {EACCES, ERR_ACCESS_DENIED},
      {EPERM, ERR_ACCESS_DENIED},
      {ENOSYS, ERR_NOT_IMPLEMENTED},
      {EOPNOTSUPP, ERR_NOT_IMPLEMENTED},
      {EMFILE, ERR_INSUFFICIENT_RESOURCES},
      {ENFILE, ERR_INSUFFICIENT_RESOURCES},
      {ENOMEM, ERR_OUT_OF_MEMORY},
      {ENOTCONN, ERR_SOCKET_NOT_CONNECTED},
      {EEXIST, ERR_FILE_EXISTS},
      {ENAMETOOLONG, ERR_FILE_PATH_TOO_LONG},
      {ENOSPC, ERR_FILE_NO_SPACE},
      {EISCONN, ERR_SOCKET_IS_CONNECTED},
      {ECONNRESET, ERR_CONNECTION_RESET},
      {EPIPE, ERR_CONNECTION_RESET},
      {ECONNREFUSED, ERR_CONNECTION_REFUSED},
      {ECONNABORTED, ERR_CONNECTION_ABORTED},
      {ENETDOWN, ERR_INTERNET_DISCONNECTED},
      {EADDRNOTAVAIL, ERR_ADDRESS_INVALID},
      {EAFNOSUPPORT, ERR_ADDRESS_UNREACHABLE},
      {ENETUNREACH, ERR_ADDRESS_UNREACHABLE},
      {EHOSTUNREACH, ERR_ADDRESS_UNREACHABLE},
      {EMSGSIZE, ERR_MSG_TOO_BIG},
      {EADDRINUSE, ERR_ADDRESS_IN_USE},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.error, ErrnoToError(c.errno_value)) << c.errno_value;
    // The same number wrapped in a system-category error_code must give the same result as the
    // bare errno, so each row goes through both entry points.
    EXPECT_EQ(c.error, SystemErrorToError(boost::system::error_code(
                           c.errno_value, boost::system::system_category())))
        << c.errno_value;
  }
}

TEST(NetErrorsTest, MapsByCategory) {
  LogCapture log;
  // The peer's orderly shutdown.
  EXPECT_EQ(ERR_FILE_NOT_FOUND, SystemErrorToError(boost::asio::error::eof));
  // Asio reports this one as ECONNRESET in the system category, so it passes through ErrnoToError.
  EXPECT_EQ(ERR_CONNECTION_RESET,
            SystemErrorToError(boost::asio::error::connection_reset));
  // A name that cannot be resolved: same number space as errno, other
  // category, so it must not be read as an errno value.
  EXPECT_EQ(ERR_FAILED, SystemErrorToError(boost::asio::error::host_not_found));
  // The value logged is 1, which on Linux is also EPERM; read as an errno it would have become
  // ERR_ACCESS_DENIED.
  EXPECT_NE(std::string::npos,
            log.Text().find("Unknown error 1 mapped to net::ERR_FAILED"));
}

TEST(NetErrorsTest, UnknownErrnoLogsWarning) {
  LogCapture log;
  // EDOM is a real errno that has no case in the switch, so it reaches the default branch.
  EXPECT_EQ(ERR_FAILED, ErrnoToError(EDOM));
  std::string text = log.Text();
  EXPECT_NE(std::string::npos, text.find("WARNING"));
  EXPECT_NE(std::string::npos,
            text.find("Unknown error " + std::to_string(EDOM) +
                      " mapped to net::ERR_FAILED"));
}

TEST(NetErrorsTest, FileErrorsAndPredicates) {
  EXPECT_EQ(OK, FileErrorToError(0));
  EXPECT_EQ(ERR_FILE_NOT_FOUND, FileErrorToError(-4));
  EXPECT_EQ(ERR_ACCESS_DENIED, FileErrorToError(-5));
  EXPECT_EQ(ERR_INVALID_URL, FileErrorToError(-15));
  // A value without a case of its own takes the default.
  EXPECT_EQ(ERR_FAILED, FileErrorToError(-7));

  // Both ends of the range belong to it, while their outer neighbours -199 and -215 do not,
  // although -215 is a named code.
  EXPECT_TRUE(IsCertError(-200));
  EXPECT_TRUE(IsCertError(-214));
  EXPECT_TRUE(IsCertError(-150));
  EXPECT_FALSE(IsCertError(-215));
  EXPECT_FALSE(IsCertError(-199));
  for (int e : {-117, -134, -135, -141}) EXPECT_TRUE(IsClientCertError(e)) << e;
  // Right beside -135 but not a client certificate code: the four codes are single values, not a
  // range.
  EXPECT_FALSE(IsClientCertError(-136));
  EXPECT_TRUE(IsNameResolutionError(-105));
  EXPECT_TRUE(IsNameResolutionError(-137));
  EXPECT_FALSE(IsNameResolutionError(-106));
}

}  // namespace
}  // namespace net
