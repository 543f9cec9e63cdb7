/*
 * Decodes and encodes BER tag-length-value elements in memory. On the read side, Reader::Next
 * parses one header, points the Tlv at its content inside the input buffer and moves past the
 * whole element; the Decode functions then turn a primitive Tlv into a number or flag, returning
 * false on a bad form. On the write side, a constructed value is opened with Begin, filled, and
 * closed with End, which patches in the length once it is known. Nested values must be closed
 * innermost first, since End may insert octets and shift everything after its mark.
 */
#include "mms/ber.h"

#include <cstring>

namespace mms::ber {

namespace {

// id keeps the raw first octet, while number is the decoded tag, which may come from later octets.
// When indefinite is set, length is 0 and says nothing about the content, whose end must be
// searched for.
struct Header {
  uint8_t id = 0;
  uint32_t number = 0;
  bool constructed = false;
  bool indefinite = false;
  size_t length = 0;
  size_t header_size = 0;
};

// Parses identifier and length at data[0..size). The content length is
// checked against what is left only for the definite form.
bool BerParseHeader(const uint8_t* data, size_t size, Header* h) {
  size_t pos = 0;
  if (size < 2) return false;
  h->id = data[pos++];
  h->constructed = (h->id & 0x20) != 0;
  h->number = h->id & 0x1F;
  if (h->number == 0x1F) {
    uint32_t number = 0;
    for (int i = 0;; ++i) {
      // At most four tag octets of 7 bits are read, so number stays within 28 bits and cannot
      // overflow.
      if (pos >= size || i >= 4) return false;
      uint8_t b = data[pos++];
      if (i == 0 && b == 0x80) return false;  // non-minimal
      number = (number << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    // Numbers below 31 fit the short form, so the long form is refused for them.
    if (number < 31 || number > kMaxTagNumber) return false;
    h->number = number;
  }
  if (pos >= size) return false;
  uint8_t first = data[pos++];
  h->indefinite = false;
  if (first < 0x80) {
    h->length = first;
  } else if (first == 0x80) {
    if (!h->constructed) return false;
    h->indefinite = true;
    h->length = 0;
  } else {
    size_t n = first & 0x7F;
    if (n > 4 || pos + n > size) return false;
    size_t length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | data[pos++];
    h->length = length;
  }
  h->header_size = pos;
  // Comparing with the remainder, not adding to pos, cannot wrap; callers rely on this to step
  // over the content.
  if (!h->indefinite && h->length > size - pos) return false;
  return true;
}

// Finds the end-of-contents octets of an indefinite value whose content
// starts at data[0]; sets *content to the content length (without the
// end-of-contents) and returns the bytes consumed including them.
bool BerFindIndefiniteEnd(const uint8_t* data, size_t size, int depth,
                          size_t* content, size_t* consumed) {
  // Each nested indefinite value costs one recursive call, so this bounds the stack that input can
  // use.
  if (depth > kMaxNesting) return false;
  size_t pos = 0;
  for (;;) {
    // Tested before parsing a header, as 00 00 would also parse as an empty element with tag 0.
    if (size - pos >= 2 && data[pos] == 0 && data[pos + 1] == 0) {
      *content = pos;
      *consumed = pos + 2;
      return true;
    }
    Header h;
    if (!BerParseHeader(data + pos, size - pos, &h)) return false;
    pos += h.header_size;
    if (h.indefinite) {
      size_t inner = 0, used = 0;
      if (!BerFindIndefiniteEnd(data + pos, size - pos, depth + 1, &inner,
                                &used)) {
        return false;
      }
      pos += used;
    } else {
      pos += h.length;
    }
  }
}

}  // namespace

// False means either the end of the input or malformed data. After a failure pos_ has not moved,
// and tlv may be partly filled.
bool Reader::Next(Tlv* tlv) {
  if (failed_ || pos_ >= size_) return false;
  Header h;
  if (!BerParseHeader(data_ + pos_, size_ - pos_, &h)) return Fail();
  size_t start = pos_ + h.header_size;
  tlv->id = h.id;
  tlv->number = h.number;
  tlv->constructed = h.constructed;
  tlv->value = data_ + start;
  if (h.indefinite) {
    size_t content = 0, consumed = 0;
    if (!BerFindIndefiniteEnd(data_ + start, size_ - start, 1, &content,
                              &consumed)) {
      return Fail();
    }
    tlv->length = content;
    pos_ = start + consumed;
  } else {
    tlv->length = h.length;
    pos_ = start + h.length;
  }
  return true;
}

bool DecodeInt64(const Tlv& tlv, int64_t* out) {
  if (tlv.constructed || tlv.length < 1 || tlv.length > 8) return false;
  // Seeding with the sign makes short values extend correctly: the single octet FE shifts into all
  // ones and gives -2.
  uint64_t value = (tlv.value[0] & 0x80) ? ~uint64_t{0} : 0;
  for (size_t i = 0; i < tlv.length; ++i) value = (value << 8) | tlv.value[i];
  *out = static_cast<int64_t>(value);
  return true;
}

bool DecodeUint64(const Tlv& tlv, uint64_t* out) {
  if (tlv.constructed || tlv.length < 1 || tlv.length > 9) return false;
  const uint8_t* p = tlv.value;
  size_t n = tlv.length;
  // Nine octets are allowed only for a leading zero that keeps a large value positive. So 00 80
  // reads as 128, while 80 alone is refused as negative.
  if (n == 9) {
    if (p[0] != 0) return false;
    ++p;
    --n;
  } else if (p[0] & 0x80) {
    return false;  // negative
  }
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value = (value << 8) | p[i];
  *out = value;
  return true;
}

bool DecodeUint32(const Tlv& tlv, uint32_t* out) {
  uint64_t value = 0;
  if (!DecodeUint64(tlv, &value) || value > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool DecodeBoolean(const Tlv& tlv, bool* out) {
  if (tlv.constructed || tlv.length != 1) return false;
  *out = tlv.value[0] != 0;
  return true;
}

// Lengths from 128 up take a count octet and then big-endian octets: 300 becomes 82 01 2C.
void AppendLength(std::vector<uint8_t>* out, size_t length) {
  if (length < 0x80) {
    out->push_back(static_cast<uint8_t>(length));
    return;
  }
  int n = 0;
  for (size_t l = length; l; l >>= 8) ++n;
  out->push_back(static_cast<uint8_t>(0x80 | n));
  for (int i = n - 1; i >= 0; --i)
    out->push_back(static_cast<uint8_t>(length >> (8 * i)));
}

// The returned mark is the index of the first content octet; the length octet reserved for End
// sits just before it.
size_t Writer::Begin(uint8_t id) {
  bytes_.push_back(id);
  bytes_.push_back(0);
  return bytes_.size();
}

void Writer::End(size_t mark) {
  size_t length = bytes_.size() - mark;
  if (length < 0x80) {
    bytes_[mark - 1] = static_cast<uint8_t>(length);
    return;
  }
  // For 200 content octets the prefix is 81 C8: 81 replaces the reserved octet and C8 is inserted
  // at mark.
  std::vector<uint8_t> prefix;
  AppendLength(&prefix, length);
  // The reserved byte takes the first octet; the rest is inserted.
  bytes_[mark - 1] = prefix[0];
  bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(mark),
                prefix.begin() + 1, prefix.end());
}

void Writer::Primitive(uint8_t id, const void* data, size_t size) {
  bytes_.push_back(id);
  AppendLength(&bytes_, size);
  Raw(data, size);
}

void Writer::Raw(const void* data, size_t size) {
  // Lets an empty value come with a null pointer.
  if (size == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
}

void Writer::Integer(uint8_t id, int64_t value) {
  uint8_t buf[8];
  int n = 8;
  for (int i = 7; i >= 0; --i) {
    buf[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
  // Stopping at n - 1 leaves one octet for zero. 128 stays 00 80, because dropping the 00 would
  // turn it into -128.
  int start = 0;
  // Minimal two's complement: drop leading octets that only repeat the sign.
  while (start < n - 1 &&
         ((buf[start] == 0x00 && !(buf[start + 1] & 0x80)) ||
          (buf[start] == 0xFF && (buf[start + 1] & 0x80)))) {
    ++start;
  }
  Primitive(id, buf + start, static_cast<size_t>(n - start));
}

void Writer::Unsigned(uint8_t id, uint64_t value) {
  // The ninth octet leaves room for a leading zero when the top bit of value is set, the form
  // DecodeUint64 accepts.
  uint8_t buf[9];
  buf[0] = 0;
  for (int i = 8; i >= 1; --i) {
    buf[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
  int start = 0;
  while (start < 8 && buf[start] == 0 && !(buf[start + 1] & 0x80)) ++start;
  Primitive(id, buf + start, static_cast<size_t>(9 - start));
}

void Writer::Boolean(uint8_t id, bool value) {
  uint8_t b = value ? 0xFF : 0x00;
  Primitive(id, &b, 1);
}

}  // namespace mms::ber
