#include "net/pipe_transport.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/logging.h"
#include "base/strings/sys_string_conversions.h"
#include "base/strings/utf_string_conversions.h"

namespace net {

namespace {

constexpr char16_t kPipePrefix[] = u"\\\\.\\pipe\\";

std::string SocketDirectory() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  return dir && *dir ? dir : "/tmp";
}

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

constexpr char kSocketTablePath[] = "/proc/net/unix";

// The table's path; only tests change it.
std::string& SocketTablePath() {
  static std::string* path = new std::string(kSocketTablePath);
  return *path;
}

enum class SocketUse { kListening, kUnused, kUnknown };

// Whether a socket is listening on `path`, from the kernel's table of Unix
// sockets. Asking by connecting would take the one accept that a pipe
// server end grants. kUnknown when the table cannot be read whole.
SocketUse GetSocketUse(const std::string& path) {
  FILE* table = std::fopen(SocketTablePath().c_str(), "re");
  if (!table) return SocketUse::kUnknown;
  // "Num: RefCount Protocol Flags Type St Inode Path"; flag 0x10000 marks a
  // listening socket.
  constexpr unsigned long kAcceptConnections = 0x10000;
  bool listening = false;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while (!listening && (length = ::getline(&line, &capacity, table)) > 0) {
    unsigned long flags = 0;
    int path_start = -1;
    if (std::sscanf(line, "%*s %*s %*s %lx %*s %*s %*s %n", &flags,
                    &path_start) < 1 ||
        path_start < 0) {
      continue;
    }
    std::string_view entry(line + path_start,
                           static_cast<size_t>(length - path_start));
    while (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
    listening = (flags & kAcceptConnections) && entry == path;
  }
  const bool failed = !listening && std::ferror(table);
  std::free(line);
  std::fclose(table);
  if (failed) return SocketUse::kUnknown;
  return listening ? SocketUse::kListening : SocketUse::kUnused;
}

// A socket file left by an earlier run of ours is replaced; one that a
// server still listens on, and anything else at that path, is left alone
// (and the bind then fails). False when it cannot be told whether our
// socket file is still in use: it is then left alone too, and the caller
// must not bind, since a failed bind would be the wrong error to report.
bool RemoveStaleSocket(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
      st.st_uid != ::geteuid()) {
    return true;
  }
  switch (GetSocketUse(path)) {
    case SocketUse::kUnused:
      ::unlink(path.c_str());
      return true;
    case SocketUse::kListening:
      return true;
    case SocketUse::kUnknown:
      LOG(WARNING) << "Pipe " << path << ": the socket table "
                   << SocketTablePath()
                   << " cannot be read, so the socket file may still be in "
                      "use; it is left in place";
      return false;
  }
  return false;
}

void CloseFd(int& fd) {
  if (fd != -1) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

PipeTransport::PipeTransport(boost::asio::io_context& io_context)
    : poll_timer_(io_context) {}

PipeTransport::~PipeTransport() { CloseHandles(); }

void PipeTransport::Init(base::string16 path, bool server) {
  path_ = std::move(path);
  server_ = server;
}

// static
void PipeTransport::SetSocketTablePathForTesting(const char* path) {
  SocketTablePath() = path ? path : kSocketTablePath;
}

// static
std::string PipeTransport::GetSocketPath(const base::string16& path) {
  const base::string16 prefix = kPipePrefix;
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix))
    return std::string();
  // A configured name never leaves the socket folder.
  std::string name = base::UTF16ToUTF8(path.substr(prefix.size()));
  if (name == "." || name == ".." ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return std::string();
  }
  std::string socket_path = SocketDirectory() + "/" + name;
  if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) return std::string();
  return socket_path;
}

Error PipeTransport::Open(Delegate& delegate) {
  // Opening again starts afresh.
  CloseHandles();
  poll_timer_.Stop();
  delegate_ = nullptr;

  socket_path_ = GetSocketPath(path_);
  if (socket_path_.empty()) return ERR_FAILED;

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) return ERR_FAILED;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
  auto* sockaddr_ptr = reinterpret_cast<const sockaddr*>(&address);

  if (server_) {
    if (!RemoveStaleSocket(socket_path_)) {
      ::close(fd);
      return ERR_FAILED;
    }
    if (::bind(fd, sockaddr_ptr, sizeof(address)) != 0) {
      ::close(fd);
      return ERR_FAILED;
    }
    listen_fd_ = fd;
    bound_ = true;
    if (::listen(fd, 1) != 0) {
      CloseHandles();
      return ERR_FAILED;
    }
  } else {
    if (::connect(fd, sockaddr_ptr, sizeof(address)) != 0) {
      ::close(fd);
      return ERR_FAILED;
    }
    fd_ = fd;
  }

  delegate_ = &delegate;
  opened_ = true;
  poll_timer_.Start(kPollPeriodNs, [this] { OnPoll(); });
  // The delegate may destroy this transport inside: nothing follows.
  delegate.OnTransportOpened();
  return OK;
}

void PipeTransport::Close() {
  CloseHandles();
  poll_timer_.Stop();
  delegate_ = nullptr;
}

int PipeTransport::Read(char* buffer, size_t size) {
  if (!EnsureConnected()) return ERR_FAILED;
  ssize_t n =
      ::recv(fd_, buffer, std::min<size_t>(size, INT_MAX), MSG_DONTWAIT);
  if (n > 0 || (n == 0 && size == 0)) return static_cast<int>(n);
  if (n == -1 && IsWouldBlock(errno)) {
    // Nothing waiting: a non-waiting server end fails the read, the client
    // end says so plainly.
    return server_ ? ERR_FAILED : 0;
  }
  // The peer went away (0) or the connection failed.
  return ERR_FAILED;
}

int PipeTransport::Write(const char* data, size_t size) {
  if (!EnsureConnected() || !FlushUnsent()) return ERR_FAILED;
  if (size > kMaxUnsentSize - unsent_.size()) return ERR_FAILED;
  size_t sent = 0;
  if (unsent_.empty()) {
    ssize_t n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == -1 && !IsWouldBlock(errno)) return ERR_FAILED;
    sent = n > 0 ? static_cast<size_t>(n) : 0;
  }
  // A frame goes out whole or not at all: the rest follows on the next
  // write or poll.
  unsent_.insert(unsent_.end(), data + sent, data + size);
  return static_cast<int>(std::min<size_t>(size, INT_MAX));
}

std::string PipeTransport::GetName() const {
  return "PIPE " + base::SysWideToNativeMB(path_);
}

void PipeTransport::CloseHandles() {
  CloseFd(fd_);
  CloseFd(listen_fd_);
  if (bound_) {
    ::unlink(socket_path_.c_str());
    bound_ = false;
  }
  unsent_.clear();
}

bool PipeTransport::EnsureConnected() {
  if (fd_ != -1) return true;
  if (listen_fd_ == -1) return false;
  int fd =
      ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd == -1) return false;
  fd_ = fd;
  // One client per pipe: later ones are refused, as by a busy pipe.
  CloseFd(listen_fd_);
  return true;
}

bool PipeTransport::FlushUnsent() {
  if (unsent_.empty()) return true;
  ssize_t n =
      ::send(fd_, unsent_.data(), unsent_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n == -1) return IsWouldBlock(errno);
  unsent_.erase(unsent_.begin(), unsent_.begin() + n);
  return true;
}

void PipeTransport::OnPoll() {
  if (fd_ != -1) FlushUnsent();
  if (delegate_) delegate_->OnTransportDataReceived();
}

}  // namespace net
