/*
 * Two things gate the traffic: the opened flag and the inner pointer. Reads and writes go inward
 * only when both are set; notifications go outward through `target()`, which is null while the
 * flag is down. When the wrapper opens the inner transport it registers itself as the delegate, so
 * a later owner takes over by replacing `delegate_` alone.
 */
#include "server/device/deferred_transport.h"

#include <utility>

DeferredTransport::DeferredTransport(std::unique_ptr<net::Transport> inner)
    : inner_(std::move(inner)) {}

DeferredTransport::~DeferredTransport() = default;

net::Error DeferredTransport::Open(net::Transport::Delegate& delegate) {
  // A closed wrapper has no transport left to open.
  if (!inner_) return net::ERR_FAILED;
  // Set before the inner open, so a notification raised during that call already reaches the new
  // delegate.
  delegate_ = &delegate;
  opened_ = true;
  if (inner_->IsConnected()) return net::OK;
  return inner_->Open(*this);
}

void DeferredTransport::Close() {
  delegate_ = nullptr;
  opened_ = false;
  // The move empties the member first, so a call coming back during the inner Close finds no
  // transport.
  if (auto inner = std::move(inner_)) inner->Close();
}

int DeferredTransport::Read(char* buffer, size_t size) {
  if (!opened_ || !inner_) return net::ERR_ACCESS_DENIED;
  return inner_->Read(buffer, size);
}

int DeferredTransport::Write(const char* data, size_t size) {
  if (!opened_ || !inner_) return net::ERR_ACCESS_DENIED;
  return inner_->Write(data, size);
}

std::string DeferredTransport::GetName() const {
  return inner_ ? inner_->GetName() : std::string();
}

bool DeferredTransport::IsMessageOriented() const {
  return inner_ && inner_->IsMessageOriented();
}

bool DeferredTransport::IsActive() const {
  return inner_ && inner_->IsActive();
}

void DeferredTransport::OnTransportOpened() {
  if (auto* delegate = target()) delegate->OnTransportOpened();
}

void DeferredTransport::OnTransportClosed(net::Error error) {
  if (auto* delegate = target()) delegate->OnTransportClosed(error);
}

void DeferredTransport::OnTransportDataReceived() {
  if (auto* delegate = target()) delegate->OnTransportDataReceived();
}

void DeferredTransport::OnTransportMessageReceived(const char* data,
                                                   size_t size) {
  if (auto* delegate = target())
    delegate->OnTransportMessageReceived(data, size);
}

net::Error DeferredTransport::OnTransportAccepted(
    std::unique_ptr<net::Transport> transport) {
  if (auto* delegate = target())
    return delegate->OnTransportAccepted(std::move(transport));
  // Without a receiver the parameter still owns the accepted transport, which is destroyed on
  // return.
  return net::OK;
}
