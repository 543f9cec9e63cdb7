// Tells how long the frame of a field protocol is, so that
// `MessageTransport` can cut a byte stream into frames. Each protocol has
// its own reader; the framing reads and writes the public fields directly.
// Owned by one `MessageTransport`; io thread only.

#ifndef NET_MESSAGE_READER_H_
#define NET_MESSAGE_READER_H_

#include <cstddef>
#include <memory>

#include "net/logger.h"

namespace net {

class MessageReader {
 public:
  virtual ~MessageReader() = default;

  // A new reader of the same kind and settings, with empty state, resync
  // off and the default logger.
  virtual std::unique_ptr<MessageReader> Clone() = 0;

  // Given the bytes held so far, returns true with the total size of the
  // current message (which may first cover only a header and grow once the
  // header is held; never below `size`), or false when these bytes cannot
  // begin a message (it may log a warning). For zero bytes it returns true.
  virtual bool GetMessageSize(const char* data, size_t size,
                              size_t& message_size) = 0;

  // Forgets the bytes held.
  void Reset() {
    size = 0;
    complete = false;
  }

  size_t capacity = 0;
  // Bytes of the current message held at the start of `buffer`.
  size_t size = 0;
  char* buffer = nullptr;
  // The bytes held form one whole message.
  bool complete = false;
  std::shared_ptr<Logger> logger = GetNullLogger();
  // On a bad prefix, drop one byte and try again instead of failing.
  bool resync = false;
};

// A reader whose buffer of N bytes is kept inline.
template <size_t N>
class MessageReaderImpl : public MessageReader {
 public:
  MessageReaderImpl() {
    capacity = N;
    buffer = data_;
  }
  MessageReaderImpl(const MessageReaderImpl&) = delete;
  MessageReaderImpl& operator=(const MessageReaderImpl&) = delete;

 private:
  char data_[N] = {};
};

}  // namespace net

#endif  // NET_MESSAGE_READER_H_
