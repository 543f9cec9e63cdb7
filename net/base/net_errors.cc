/*
 * Translates between several error numberings and gives the codes their names. System errors enter
 * through SystemErrorToError, which looks at the category first and passes errno values on to
 * ErrnoToError; both end in MapUnknown when nothing matches, so such a value leaves a warning in
 * the log. ErrorToSystemText goes the other way with a small table of its own. The names come from
 * the same list that the header expands into constants.
 */
#include "net/base/net_errors.h"

#include <boost/asio/error.hpp>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/logging.h"

namespace net {

namespace {

const char* NameOf(int error) {
  // The list expands to one case per entry, so a code added there gets its name here, and two
  // entries with the same value would not compile.
  switch (error) {
#define NET_ERROR(label, value) \
  case value:                   \
    return #label;
#include "net/base/net_error_list.h"
#undef NET_ERROR
    default:
      return nullptr;
  }
}

int MapUnknown(int value) {
  LOG(WARNING) << "Unknown error " << value << " mapped to net::ERR_FAILED";
  return ERR_FAILED;
}

}  // namespace

std::string ErrorName(int error) {
  if (error == OK) return "OK";
  const char* name = NameOf(error);
  // A null name must be replaced before it is appended to the string.
  return std::string("ERR_") + (name ? name : "<unknown>");
}

std::string ErrorToString(int error) { return "net::" + ErrorName(error); }

int ErrnoToError(int errno_value) {
  switch (errno_value) {
    case 0:
      return OK;
    // Where two errno names share one number, as EAGAIN and EWOULDBLOCK do on Linux, a second case
    // label would not compile; hence the conditions here and at ENOTSUP.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
      return ERR_IO_PENDING;
    case EINVAL:
      return ERR_INVALID_ARGUMENT;
    case ENOENT:
      return ERR_FILE_NOT_FOUND;
    case ETIMEDOUT:
      return ERR_TIMED_OUT;
    case EACCES:
    case EPERM:
      return ERR_ACCESS_DENIED;
    case ENOSYS:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
      return ERR_NOT_IMPLEMENTED;
    case EMFILE:
    case ENFILE:
      return ERR_INSUFFICIENT_RESOURCES;
    case ENOMEM:
      return ERR_OUT_OF_MEMORY;
    case ENOTCONN:
      return ERR_SOCKET_NOT_CONNECTED;
    case EEXIST:
      return ERR_FILE_EXISTS;
    case ENAMETOOLONG:
      return ERR_FILE_PATH_TOO_LONG;
    case ENOSPC:
      return ERR_FILE_NO_SPACE;
    case EISCONN:
      return ERR_SOCKET_IS_CONNECTED;
    case ECONNRESET:
    // EPIPE comes from writing to a connection that is already shut down, so it counts as a reset
    // too.
    case EPIPE:
      return ERR_CONNECTION_RESET;
    case ECONNREFUSED:
      return ERR_CONNECTION_REFUSED;
    case ECONNABORTED:
      return ERR_CONNECTION_ABORTED;
    case ENETDOWN:
      return ERR_INTERNET_DISCONNECTED;
    case EADDRNOTAVAIL:
      return ERR_ADDRESS_INVALID;
    case EAFNOSUPPORT:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return ERR_ADDRESS_UNREACHABLE;
    case EMSGSIZE:
      return ERR_MSG_TOO_BIG;
    case EADDRINUSE:
      return ERR_ADDRESS_IN_USE;
    default:
      return MapUnknown(errno_value);
  }
}

std::string ErrorToSystemText(int error) {
  // The first errno of each mapping above that a listener or a connection
  // meets.
  static constexpr std::pair<int, int> kErrnos[] = {
      {ERR_ADDRESS_IN_USE, EADDRINUSE},
      {ERR_ACCESS_DENIED, EACCES},
      {ERR_ADDRESS_INVALID, EADDRNOTAVAIL},
      {ERR_ADDRESS_UNREACHABLE, ENETUNREACH},
      {ERR_INSUFFICIENT_RESOURCES, EMFILE},
      {ERR_OUT_OF_MEMORY, ENOMEM},
      {ERR_INVALID_ARGUMENT, EINVAL},
      {ERR_CONNECTION_REFUSED, ECONNREFUSED},
      {ERR_CONNECTION_RESET, ECONNRESET},
      {ERR_TIMED_OUT, ETIMEDOUT},
  };
  // Several errnos can share one code, so the way back has to settle on one: ERR_ACCESS_DENIED,
  // reached from EACCES and EPERM, reads as EACCES.
  for (const auto& [net_error, errno_value] : kErrnos) {
    if (net_error == error) return std::system_category().message(errno_value);
  }
  return ErrorName(error);
}

int SystemErrorToError(const boost::system::error_code& error) {
  if (!error) return OK;
  const boost::system::error_category& category = error.category();
  // End of file is Asio's own code and not an errno, so its number must not reach ErrnoToError.
  if (category == boost::asio::error::get_misc_category()) {
    // An orderly shutdown by the peer.
    if (error == boost::asio::error::eof) return ERR_FILE_NOT_FOUND;
    return MapUnknown(error.value());
  }
  if (category == boost::system::system_category() ||
      category == boost::system::generic_category()) {
    return ErrnoToError(error.value());
  }
  // Resolver (netdb, addrinfo) and any other category.
  return MapUnknown(error.value());
}

int FileErrorToError(int file_error) {
  switch (file_error) {
    case 0:
      return OK;
    case -4:
      return ERR_FILE_NOT_FOUND;
    case -5:
      return ERR_ACCESS_DENIED;
    case -15:
      return ERR_INVALID_URL;
    // Unlike MapUnknown, this fallback logs nothing.
    default:
      return ERR_FAILED;
  }
}

bool IsCertError(int error) {
  // The codes are negative, so the upper bound is the one nearer zero: -200 down to -214. The
  // pinned key code, -150, lies outside that range and is compared separately.
  return (error <= ERR_CERT_COMMON_NAME_INVALID &&
          error >= ERR_CERTIFICATE_TRANSPARENCY_REQUIRED) ||
         error == ERR_SSL_PINNED_KEY_NOT_IN_CERT_CHAIN;
}

bool IsClientCertError(int error) {
  return error == ERR_BAD_SSL_CLIENT_AUTH_CERT ||
         error == ERR_SSL_CLIENT_AUTH_PRIVATE_KEY_ACCESS_DENIED ||
         error == ERR_SSL_CLIENT_AUTH_CERT_NO_PRIVATE_KEY ||
         error == ERR_SSL_CLIENT_AUTH_SIGNATURE_FAILED;
}

bool IsNameResolutionError(int error) {
  return error == ERR_NAME_NOT_RESOLVED || error == ERR_NAME_RESOLUTION_FAILED;
}

}  // namespace net
