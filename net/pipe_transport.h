// A local stream to a peer process, addressed as "\\.\pipe\NAME". Here the
// pipe is a Unix domain stream socket: NAME (one file-name component) is a
// socket file in $XDG_RUNTIME_DIR, or /tmp when that is unset. The server
// end listens and takes the first client only; the client end connects.
// Both are non-blocking and polled: every 10 ms the delegate is asked to
// read. A pipe never reports a close: a peer that went away shows only as
// Read and Write results of ERR_FAILED.
//
// Created by the transport factory; io thread only.

#ifndef NET_PIPE_TRANSPORT_H_
#define NET_PIPE_TRANSPORT_H_

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strings/string16.h"
#include "net/timer.h"
#include "net/transport.h"

namespace net {

class PipeTransport : public Transport {
 public:
  static constexpr int64_t kPollPeriodNs = 10'000'000;
  // Bytes of a short write kept for the next write or poll. A write that
  // would pass it fails with ERR_FAILED and keeps nothing.
  static constexpr size_t kMaxUnsentSize = 1024 * 1024;

  explicit PipeTransport(boost::asio::io_context& io_context);
  ~PipeTransport() override;

  PipeTransport(const PipeTransport&) = delete;
  PipeTransport& operator=(const PipeTransport&) = delete;

  // `path` is "\\.\pipe\" followed by the name; `server` makes this end
  // the listening one.
  void Init(base::string16 path, bool server);

  // Transport:
  // OK after OnTransportOpened (a server end is open before any client
  // connected), or ERR_FAILED with no delegate call.
  Error Open(Delegate& delegate) override;
  void Close() override;
  // The count read, or ERR_FAILED: no connection (yet), a peer gone, or
  // (server end) nothing waiting. A client end with nothing waiting gives 0.
  int Read(char* buffer, size_t size) override;
  // `size`, or ERR_FAILED without a connection or when the unsent rest
  // would grow past `kMaxUnsentSize`.
  int Write(const char* data, size_t size) override;
  // "PIPE " and the path.
  std::string GetName() const override;
  bool IsMessageOriented() const override { return false; }
  // Opened once successfully; stays true after Close.
  bool IsConnected() const override { return opened_; }
  bool IsActive() const override { return true; }

  const base::string16& path() const { return path_; }
  bool server() const { return server_; }

  // The socket file of a pipe path; empty when the path is not
  // "\\.\pipe\" followed by one valid file-name component.
  static std::string GetSocketPath(const base::string16& path);

  // Reads the kernel's table of Unix sockets from `path` instead of
  // /proc/net/unix (null: back to it). Before a server end takes over a
  // socket file of ours, the table tells whether a server still listens on
  // it; when the table cannot be read, the file is left alone and Open
  // fails with ERR_FAILED and a warning.
  static void SetSocketTablePathForTesting(const char* path);

 private:
  void CloseHandles();
  // Accepts the first client of a server end; true once connected.
  bool EnsureConnected();
  // Sends what is left of earlier writes; false on a failed connection.
  bool FlushUnsent();
  void OnPoll();

  Delegate* delegate_ = nullptr;
  base::string16 path_;
  bool server_ = false;
  std::string socket_path_;
  // The server end made the socket file and removes it on close.
  bool bound_ = false;
  // The server end's listening socket until the first client connects.
  int listen_fd_ = -1;
  // The connected stream.
  int fd_ = -1;
  std::vector<char> unsent_;
  Timer poll_timer_;
  bool opened_ = false;
};

}  // namespace net

#endif  // NET_PIPE_TRANSPORT_H_
