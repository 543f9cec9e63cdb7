// The transport library's error codes and their texts, and the mapping of
// operating-system errors onto them. A `net::Error` is a plain int: 0 is OK,
// every failure is negative. Free functions without state, callable from any
// thread (the transports themselves call them on the io thread).

#ifndef NET_BASE_NET_ERRORS_H_
#define NET_BASE_NET_ERRORS_H_

#include <boost/system/error_code.hpp>
#include <string>

namespace net {

using Error = int;

inline constexpr Error OK = 0;

#define NET_ERROR(label, value) inline constexpr Error ERR_##label = value;
#include "net/base/net_error_list.h"
#undef NET_ERROR

// "OK" for 0, "ERR_" and the code's name for a named code, "ERR_<unknown>"
// for any other value.
std::string ErrorName(int error);

// "net::" followed by `ErrorName`; the form close reasons are logged in.
std::string ErrorToString(int error);

// The system's text of the errno that maps to `error` ("Address already in
// use" for ERR_ADDRESS_IN_USE), for logs that an operator reads; the code's
// name for a code without one.
std::string ErrorToSystemText(int error);

// Maps an operating-system error reported by Boost.Asio onto a `net::Error`
// by its category: end of file is ERR_FILE_NOT_FOUND, resolver failures and
// system errors without a counterpart are ERR_FAILED after a warning
// "Unknown error N mapped to net::ERR_FAILED". A cancelled operation is the
// caller's business: callers test for it before mapping.
int SystemErrorToError(const boost::system::error_code& error);

// The same for a bare `errno` value (system category).
int ErrnoToError(int errno_value);

// Maps a base-library file error: 0 to OK, -4 to ERR_FILE_NOT_FOUND, -5 to
// ERR_ACCESS_DENIED, -15 to ERR_INVALID_URL, anything else to ERR_FAILED.
int FileErrorToError(int file_error);

// -214..-200 and -150.
bool IsCertError(int error);
// -117, -134, -135 and -141.
bool IsClientCertError(int error);
// -105 and -137.
bool IsNameResolutionError(int error);

}  // namespace net

#endif  // NET_BASE_NET_ERRORS_H_
