// Turns a byte-stream transport (the child) into a message-oriented one:
// it reads from the child exactly the bytes the current frame still needs,
// asks a protocol's `MessageReader` how long the frame is, and hands each
// whole frame to its delegate. A reader that rejects the bytes either fails
// the read (resync off) or makes the framing skip one byte and try again
// (resync on). A frame longer than the reader's buffer, or a reader that
// breaks its contract, closes the connection with ERR_FAILED.
//
// Owns the child and the reader; io thread only, inside the child's
// delegate calls. The delegate may close or destroy the message transport
// while handling a message.

#ifndef NET_MESSAGE_TRANSPORT_H_
#define NET_MESSAGE_TRANSPORT_H_

#include <memory>
#include <string>
#include <vector>

#include "net/message_reader.h"
#include "net/transport.h"

namespace net {

class MessageTransport : public Transport, private Transport::Delegate {
 public:
  MessageTransport(std::unique_ptr<Transport> child,
                   std::unique_ptr<MessageReader> reader);
  ~MessageTransport() override;

  MessageTransport(const MessageTransport&) = delete;
  MessageTransport& operator=(const MessageTransport&) = delete;

  // Transport:
  // Starts afresh: a partial frame of an earlier open is dropped.
  Error Open(Transport::Delegate& delegate) override;
  // Closes the child and forgets the delegate, whether or not the child
  // has connected yet.
  void Close() override;
  // Always ERR_UNEXPECTED: messages arrive only through the delegate.
  int Read(char* buffer, size_t size) override;
  // The child's Write of the same bytes; ERR_INVALID_HANDLE without a child.
  int Write(const char* data, size_t size) override;
  // "MSG:" and the child's name.
  std::string GetName() const override;
  bool IsMessageOriented() const override { return true; }
  bool IsConnected() const override;
  bool IsActive() const override;

  Transport* child() const { return child_.get(); }
  MessageReader* reader() const { return reader_.get(); }

 private:
  // Assembles one message into `dst` (as large as the reader's buffer):
  // its size, 0 when the rest has not arrived yet, or a negative
  // `net::Error`. Sets `too_long` when the reader announced more than its
  // buffer holds.
  int ReadMessage(char* dst, size_t dst_size, bool& too_long);

  // Transport::Delegate:
  void OnTransportOpened() override;
  void OnTransportClosed(Error error) override;
  void OnTransportDataReceived() override;
  void OnTransportMessageReceived(const char* data, size_t size) override;
  Error OnTransportAccepted(std::unique_ptr<Transport> transport) override;

  std::unique_ptr<Transport> child_;
  std::unique_ptr<MessageReader> reader_;
  Transport::Delegate* delegate_ = nullptr;
  std::vector<char> message_buffer_;
  // Lives from Open to Close or to the child's close; the read loop holds
  // only a weak reference, so it stops as soon as the delegate closed or
  // destroyed this transport.
  std::shared_ptr<bool> alive_;
};

}  // namespace net

#endif  // NET_MESSAGE_TRANSPORT_H_
