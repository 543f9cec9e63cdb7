// `DeferredTransport`: wraps the transport that a `Link` opens, so that the
// link can hand it, once connected, to a protocol connection without opening
// it again. Notifications of the inner transport pass to the current
// delegate only while the wrapper is opened; opening it again while the inner
// transport is connected only switches the delegate.
//
// Owned by the link while it connects, then by the connection. io thread
// only. After forwarding a notification it touches none of its members: the
// receiver may have closed or destroyed it.

#ifndef SERVER_DEVICE_DEFERRED_TRANSPORT_H_
#define SERVER_DEVICE_DEFERRED_TRANSPORT_H_

#include <memory>
#include <string>

#include "net/transport.h"

class DeferredTransport : public net::Transport,
                          public net::Transport::Delegate {
 public:
  explicit DeferredTransport(std::unique_ptr<net::Transport> inner);
  ~DeferredTransport() override;

  DeferredTransport(const DeferredTransport&) = delete;
  DeferredTransport& operator=(const DeferredTransport&) = delete;

  // Notifications stop until the next Open; reads and writes are refused.
  void set_opened(bool opened) { opened_ = opened; }

  // net::Transport. After Close the inner transport is gone: Open returns
  // ERR_FAILED, the name is empty and IsActive/IsMessageOriented are false.
  net::Error Open(net::Transport::Delegate& delegate) override;
  void Close() override;
  int Read(char* buffer, size_t size) override;
  int Write(const char* data, size_t size) override;
  std::string GetName() const override;
  bool IsMessageOriented() const override;
  bool IsConnected() const override { return opened_; }
  bool IsActive() const override;

  // net::Transport::Delegate:
  void OnTransportOpened() override;
  void OnTransportClosed(net::Error error) override;
  void OnTransportDataReceived() override;
  void OnTransportMessageReceived(const char* data, size_t size) override;
  net::Error OnTransportAccepted(
      std::unique_ptr<net::Transport> transport) override;

 private:
  // The receiver while notifications pass, else null.
  net::Transport::Delegate* target() const {
    return opened_ ? delegate_ : nullptr;
  }

  net::Transport::Delegate* delegate_ = nullptr;
  bool opened_ = false;
  std::unique_ptr<net::Transport> inner_;
};

#endif  // SERVER_DEVICE_DEFERRED_TRANSPORT_H_
