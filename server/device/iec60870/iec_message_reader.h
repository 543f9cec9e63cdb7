// The common part of the frame readers of both protocols: a 300-octet
// buffer, and the CRC flag of the link's settings, which adds two octets
// after every frame. Owned by the link's message framing; io thread only.

#ifndef SERVER_DEVICE_IEC60870_IEC_MESSAGE_READER_H_
#define SERVER_DEVICE_IEC60870_IEC_MESSAGE_READER_H_

#include <cstddef>

#include "net/message_reader.h"

namespace iec60870 {

class IecMessageReader : public net::MessageReaderImpl<300> {
 protected:
  explicit IecMessageReader(bool crc) : crc_(crc) {}

  bool crc() const { return crc_; }
  size_t crc_size() const { return crc_ ? 2 : 0; }

 private:
  const bool crc_;
};

}  // namespace iec60870

#endif  // SERVER_DEVICE_IEC60870_IEC_MESSAGE_READER_H_
