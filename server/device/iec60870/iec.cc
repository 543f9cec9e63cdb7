/*
 * Turns received ASDU octets into delegate calls and builds outgoing ASDUs into a linked queue.
 * ProcessAsdu reads the header, handles the command types itself and passes monitored types
 * through kTypes to a DecodeObjects instance fitted to their layout. The encoders fill a pooled
 * buffer held by ScopedBuffer and hand it to QueueAsdu, which numbers it, links it and calls the
 * engine's SendPending. The front of the queue may hold sent buffers that await acknowledgement,
 * so Withdraw and IsQueued skip the first SentCount() entries. Both directions share the
 * configured field widths, which must match the peer's before any ASDU passes. The free functions
 * convert values and time tags.
 */
#include "server/device/iec60870/iec.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "base/strings/stringprintf.h"

namespace iec60870 {

namespace iec_detail {

// The wire format keeps an ASDU within 249 octets in both protocols (the
// -104 APDU length octet counts at most 253 = 4 + 249).
constexpr int kMaxAsduOctets = 249;

// A value size of 0 means that the state sits in the quality octet. ProcessAsdu picks its decoder
// by the two sizes, so a row with a new combination of them also needs a case in that switch, or
// its objects are not delivered.
constexpr TypeInfo kTypes[] = {
    {1, "M_SP_NA_1", ValueKind::SinglePoint, 0, 0},
    {2, "M_SP_TA_1", ValueKind::SinglePoint, 0, 3},
    {3, "M_DP_NA_1", ValueKind::DoublePoint, 0, 0},
    {9, "M_ME_NA_1", ValueKind::Integer, 2, 0},
    {11, "M_ME_NB_1", ValueKind::Integer, 2, 0},
    {12, "M_ME_TB_1", ValueKind::Integer, 2, 3},
    {13, "M_ME_NC_1", ValueKind::Float, 4, 0},
    {15, "M_IT_NA_1", ValueKind::Integer, 4, 0},
    {30, "M_SP_TB_1", ValueKind::SinglePoint, 0, 7},
    {31, "M_DP_TB_1", ValueKind::DoublePoint, 0, 7},
    {34, "M_ME_TD_1", ValueKind::Integer, 2, 7},
    {35, "M_ME_TE_1", ValueKind::Integer, 2, 7},
    {36, "M_ME_TF_1", ValueKind::Float, 4, 7},
    {37, "M_IT_TB_1", ValueKind::Integer, 4, 7},
};

[[noreturn]] void Fail(const char* text) { throw std::runtime_error(text); }

// Releases a buffer on the way out unless it was handed on.
class ScopedBuffer {
 public:
  ScopedBuffer(Iec::Delegate* delegate, AsduBuffer* buffer)
      : delegate_(delegate), buffer_(buffer) {}
  // Runs during unwinding too, so a Write that throws halfway through an encoder still gives the
  // buffer back to the delegate.
  ~ScopedBuffer() {
    if (buffer_) delegate_->ReleaseBuffer(buffer_);
  }
  // A copy would release the same buffer twice.
  ScopedBuffer(const ScopedBuffer&) = delete;
  ScopedBuffer& operator=(const ScopedBuffer&) = delete;

  AsduBuffer& operator*() const { return *buffer_; }
  // Gives up ownership: the destructor then does nothing, and operator* must not be used any more.
  AsduBuffer* release() {
    AsduBuffer* buffer = buffer_;
    buffer_ = nullptr;
    return buffer;
  }

 private:
  Iec::Delegate* delegate_;
  AsduBuffer* buffer_;
};

// Little-endian load without a bounds check; the caller must have made sure that `count` octets
// are there. Octets 34 12 give 0x1234.
inline __attribute__((always_inline)) uint32_t LoadLe(const uint8_t* p,
                                                      int count) {
  switch (count) {
    case 1:
      return p[0];
    case 2:
      return p[0] | (p[1] << 8);
    case 3:
      return p[0] | (p[1] << 8) | (p[2] << 16);
    // The top octet is widened before the shift, because a value of 0x80 or more shifted by 24
    // would not fit the int it is promoted to.
    case 4:
      return p[0] | (p[1] << 8) | (p[2] << 16) |
             (static_cast<uint32_t>(p[3]) << 24);
    default:
      return 0;
  }
}

// `kind` octets of a CP24Time2a (3) or CP56Time2a (7) at `p`.
TimeTag DecodeTimeTag(const uint8_t* p, int kind) {
  TimeTag tag;
  tag.kind = static_cast<uint8_t>(kind);
  // Comes before any access to `p`, so kind 0 needs no octets.
  if (kind == 0) return tag;
  // The first two octets hold the seconds as well: 59999 is 59 s and 999 ms.
  tag.milliseconds = static_cast<uint16_t>(p[0] | (p[1] << 8));
  tag.minute = p[2] & 0x3F;
  if (p[2] & 0x80) tag.flags |= TimeTag::kInvalid;
  if (kind == 3) return tag;
  // The masks drop the bits that share these octets, such as the day of the week in the top three
  // bits of the day octet.
  tag.hour = p[3] & 0x1F;
  tag.day = p[4] & 0x1F;
  tag.month = p[5] & 0x0F;
  const int year = p[6] & 0x7F;
  // The wire carries two digits of the year, split at 70: 24 becomes 2024 and 99 becomes 1999.
  tag.year = static_cast<uint16_t>(year < 70 ? year + 2000 : year + 1900);
  return tag;
}

// Delivers `count` monitored objects of one layout. Each object is taken in
// one step once its whole size is known to be there; a short object fails
// with "read error" after the objects before it were delivered, as a
// field-by-field read would. An address size of 0 means a sequence: the
// address counts up from the one already in `object`.
template <int kAddressSize, int kValueSize, int kTagSize>
void DecodeObjects(AsduReader& reader, unsigned count, AsduHeader& header,
                   InfoObject& object, Iec::Delegate& delegate) {
  // The extra 1 is the quality octet, present in every layout. A 3-octet address, a 2-octet value
  // and a 7-octet tag make 3 + 2 + 1 + 7 = 13.
  constexpr size_t kObjectSize = kAddressSize + kValueSize + 1 + kTagSize;
  const uint8_t* p = reader.data + reader.position;
  size_t left = reader.size - reader.position;
  for (unsigned i = 0; i < count; ++i) {
    if (left < kObjectSize) {
      // Leaves the reader at the start of the short object, since `left` has not been reduced for
      // it yet.
      reader.position = reader.size - left;
      Fail("read error");
    }
    left -= kObjectSize;
    if constexpr (kAddressSize != 0) {
      object.address = LoadLe(p, kAddressSize);
      p += kAddressSize;
    }
    // A 2-octet value is sign-extended, so FE FF gives -2. A 4-octet value is stored as raw bits,
    // which the union then offers as an integer or a float according to the kind.
    if constexpr (kValueSize == 2)
      object.int_value = static_cast<int16_t>(p[0] | (p[1] << 8));
    else if constexpr (kValueSize == 4)
      object.uint_value = LoadLe(p, 4);
    p += kValueSize;
    object.quality = *p++;
    if constexpr (kTagSize != 0) {
      object.time = DecodeTimeTag(p, kTagSize);
      p += kTagSize;
    }
    // The same header goes to every call, so a change the handler makes to it is still there for
    // the following objects.
    delegate.OnData(header, object);
    if constexpr (kAddressSize == 0) ++object.address;
  }
  reader.position = reader.size - left;
}

// Turns the run-time address size into a template argument, so that the object size in the
// decoding loop is a constant. The default branch is size 3, as SetInfoAddressSize admits only 1
// to 3 and a sequence passes 0.
template <int kValueSize, int kTagSize>
void DecodeLayout(int address_size, AsduReader& reader, unsigned count,
                  AsduHeader& header, InfoObject& object,
                  Iec::Delegate& delegate) {
  switch (address_size) {
    case 0:
      return DecodeObjects<0, kValueSize, kTagSize>(reader, count, header,
                                                    object, delegate);
    case 1:
      return DecodeObjects<1, kValueSize, kTagSize>(reader, count, header,
                                                    object, delegate);
    case 2:
      return DecodeObjects<2, kValueSize, kTagSize>(reader, count, header,
                                                    object, delegate);
    default:
      return DecodeObjects<3, kValueSize, kTagSize>(reader, count, header,
                                                    object, delegate);
  }
}

// Gives 0 to 3, where 1 is off and 2 is on; 0 and 3 name neither state.
int DoublePointState(const InfoObject& object) { return object.quality & 3; }

}  // namespace iec_detail

// AsduBuffer ---------------------------------------------------------------

void AsduBuffer::Write(uint8_t octet) {
  if (position >= capacity) iec_detail::Fail("Write error");
  data[position++] = octet;
  // `size` only grows, so writing at an earlier position does not shorten the ASDU.
  if (position > size) size = position;
}

void AsduBuffer::Write(const uint8_t* octets, size_t count) {
  // Compares with the room left instead of adding to `position`, so a huge count cannot overflow
  // the sum. Nothing is written when the check fails.
  if (count > static_cast<size_t>(capacity - position))
    iec_detail::Fail("Write error");
  // memcpy must not be given a null pointer even for zero octets, and an empty body may come with
  // one.
  if (count) std::memcpy(data + position, octets, count);
  position += static_cast<int>(count);
  if (position > size) size = position;
}

// 0x1234 over 2 octets is written as 34 12. A count of 0 writes nothing, which SendData relies on
// for types without value octets; more than 4 would shift past the width of `value`.
void AsduBuffer::WriteLe(uint32_t value, int count) {
  for (int i = 0; i < count; ++i) Write(static_cast<uint8_t>(value >> (8 * i)));
}

// AsduReader ---------------------------------------------------------------

void AsduReader::Fail() { iec_detail::Fail("read error"); }

// ReadBytes checks the whole width first, so a short field fails without moving the cursor. A
// count of 0 gives 0.
uint32_t AsduReader::ReadLe(int count) {
  const uint8_t* octets = ReadBytes(static_cast<size_t>(count));
  uint32_t value = 0;
  for (int i = 0; i < count; ++i)
    value |= static_cast<uint32_t>(octets[i]) << (8 * i);
  return value;
}

// Iec ----------------------------------------------------------------------

Iec::Iec(Delegate* delegate, const base::TickClock* clock)
    : delegate_(delegate), clock_(clock ? clock : base::DefaultTickClock()) {}

// Queued buffers go back through the delegate, which therefore has to outlive this object.
Iec::~Iec() { ReleaseQueue(); }

// ASDUs already in the queue keep the width they were encoded with, so the sizes belong before any
// traffic.
void Iec::SetInfoAddressSize(int octets) {
  if (octets < 1 || octets > 3)
    throw std::invalid_argument("information object address size");
  info_address_size_ = octets;
}

void Iec::SetCotSize(int octets) {
  if (octets < 1 || octets > 2)
    throw std::invalid_argument("cause of transmission size");
  cot_size_ = octets;
}

void Iec::SetDeviceAddressSize(int octets) {
  if (octets < 1 || octets > 2)
    throw std::invalid_argument("common address size");
  device_address_size_ = octets;
}

// The delegate is not told here, but the next SetLinkUp reports the channel again. `next_handle_`
// keeps counting, so a handle from before the reset cannot match a later ASDU.
void Iec::Reset() {
  link_up_ = false;
  ReleaseQueue();
}

void Iec::OnEndOfInitialization(const AsduHeader& header, uint32_t address,
                                uint8_t qualifier) {
  if (address != 0) iec_detail::Fail("bad address");
}

// InSeconds drops the fraction, so 1.9 s counts as 1.
int64_t Iec::SecondsSince(base::TimeTicks since) const {
  return (Now() - since).InSeconds();
}

void Iec::SetLinkUp() {
  if (link_up_) return;
  // Set before the callback, so that a handler which leads back here does not cause a second
  // notification.
  link_up_ = true;
  delegate_->OnChannelOpened();
}

// Pooled buffers come back with old contents, so the fields the queue and the encoders rely on are
// cleared. The payload, the send time and the sequence numbers are left as they were; handle 0
// marks a buffer that is not queued yet.
AsduBuffer* Iec::AllocateBuffer() {
  AsduBuffer* buffer = delegate_->AllocateBuffer();
  buffer->size = 0;
  buffer->position = 0;
  buffer->next = nullptr;
  buffer->repeat_count = 0;
  buffer->handle = 0;
  return buffer;
}

void Iec::ReleaseBuffer(AsduBuffer* buffer) {
  buffer->next = nullptr;
  delegate_->ReleaseBuffer(buffer);
}

AsduBuffer* Iec::PopFront() {
  AsduBuffer* buffer = queue_head_;
  if (!buffer) return nullptr;
  queue_head_ = buffer->next;
  // Without this the tail would point at a buffer that has left the queue, and the next QueueAsdu
  // would link behind it.
  if (!queue_head_) queue_tail_ = nullptr;
  buffer->next = nullptr;
  --queue_length_;
  return buffer;
}

// Takes sent and unsent buffers alike; PopFront unlinks each one before it is released.
void Iec::ReleaseQueue() {
  while (AsduBuffer* buffer = PopFront()) ReleaseBuffer(buffer);
}

// Owns the buffer from the call on, even when it throws: both failure paths release it first.
// Callers must therefore have let go of it before calling.
AsduHandle Iec::QueueAsdu(AsduBuffer* buffer) {
  if (buffer->size > MaxAsduSize()) {
    ReleaseBuffer(buffer);
    iec_detail::Fail("Write error");
  }
  // Sent buffers that await acknowledgement are left out of the count. With 1012 queued and 12 of
  // them sent, 1000 are waiting and the next one is refused.
  if (queue_length_ - SentCount() >= kMaxUnsentAsdus) {
    ReleaseBuffer(buffer);
    iec_detail::Fail("Send queue overflow");
  }
  buffer->next = nullptr;
  buffer->handle = next_handle_++;
  if (queue_tail_)
    queue_tail_->next = buffer;
  else
    queue_head_ = buffer;
  queue_tail_ = buffer;
  ++queue_length_;
  // Copied before SendPending, which may send the buffer and return it to the pool, where its
  // handle no longer belongs to this ASDU.
  const AsduHandle handle = buffer->handle;
  SendPending();
  return handle;
}

bool Iec::Withdraw(AsduHandle handle) {
  // 0 is the handle of a buffer that was not queued, so it must not match anything.
  if (handle == 0) return false;
  AsduBuffer* previous = nullptr;
  AsduBuffer* buffer = queue_head_;
  // Steps over the sent buffers, which have to stay linked until they are acknowledged, and keeps
  // `previous` so that the first unsent one can be unlinked from them.
  for (int i = 0; buffer && i < SentCount(); ++i) {
    previous = buffer;
    buffer = buffer->next;
  }
  for (; buffer; previous = buffer, buffer = buffer->next) {
    if (buffer->handle != handle) continue;
    (previous ? previous->next : queue_head_) = buffer->next;
    // `previous` is null when the only entry is removed, which leaves head and tail both null.
    if (queue_tail_ == buffer) queue_tail_ = previous;
    --queue_length_;
    // The buffer must not be touched after this, so the loop ends here instead of stepping on
    // through its `next`.
    ReleaseBuffer(buffer);
    return true;
  }
  return false;
}

// False covers both an ASDU that was sent and a handle that is unknown.
bool Iec::IsQueued(AsduHandle handle) const {
  const AsduBuffer* buffer = queue_head_;
  for (int i = 0; buffer && i < SentCount(); ++i) buffer = buffer->next;
  for (; buffer; buffer = buffer->next) {
    if (handle != 0 && buffer->handle == handle) return true;
  }
  return false;
}

void Iec::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  delegate_->LogV(0, format, args);
  va_end(args);
}

// Returns a pointer into a constant table, valid for the life of the program. Command types have
// no row and give null.
const TypeInfo* Iec::GetTypeInfo(int type) {
  for (const TypeInfo& info : iec_detail::kTypes) {
    if (info.type_id == type) return &info;
  }
  return nullptr;
}

unsigned Iec::GetMaxObjectCount(int type) const {
  const TypeInfo* info = GetTypeInfo(type);
  if (!info) return 0;
  // Counts an address for every object, as SendData writes them. With the default sizes a type 9
  // object takes 3 + 1 + 2 = 6 octets, so (249 - 2 - 2 - 2) / 6 = 40 fit.
  const int object_size =
      info_address_size_ + 1 + info->value_size + info->time_tag_size;
  return (iec_detail::kMaxAsduOctets - 2 - cot_size_ - device_address_size_) /
         object_size;
}

// The cause fills the configured width from the low octet up: cause 7 over 2 octets is 07 00.
void Iec::WriteHeader(AsduBuffer& buffer, int type, uint8_t qualifier,
                      int cause, int common_address) const {
  buffer.Write(static_cast<uint8_t>(type));
  buffer.Write(qualifier);
  buffer.WriteLe(static_cast<uint32_t>(cause), cot_size_);
  buffer.WriteLe(static_cast<uint32_t>(common_address), device_address_size_);
}

// `kind` sets the length on the wire whatever tag.kind says, so a tag with fewer fields still
// fills the layout with the values it holds.
void Iec::WriteTimeTag(AsduBuffer& buffer, const TimeTag& tag, int kind) const {
  if (kind == 0) return;
  const bool invalid = (tag.flags & TimeTag::kInvalid) != 0;
  buffer.WriteLe(tag.milliseconds, 2);
  buffer.Write(
      static_cast<uint8_t>((tag.minute & 0x3F) | (invalid ? 0x80 : 0)));
  if (kind == 3) return;
  buffer.Write(tag.hour & 0x1F);
  buffer.Write(
      static_cast<uint8_t>((tag.day & 0x1F) | ((tag.day_of_week & 7) << 5)));
  buffer.Write(tag.month & 0x0F);
  // Reverses the split in DecodeTimeTag: 2024 is sent as 24 and 1999 as 99. Years from 1970 to
  // 2069 survive the round trip.
  const int year = tag.year >= 2000 ? tag.year - 2000 : tag.year - 1900;
  buffer.Write(static_cast<uint8_t>(year & 0x7F));
}

// ReadBytes checks the length before DecodeTimeTag, which does no checking of its own, touches the
// octets.
TimeTag Iec::ReadTimeTag(AsduReader& reader, int kind) const {
  return iec_detail::DecodeTimeTag(reader.ReadBytes(kind), kind);
}

// Type and qualifier come from the ASDU as received, the common address from the header the
// handler may have changed. The cause must equal 6 or 8 exactly, so one with the negative or test
// bit set, such as 0x46, gets no answer.
void Iec::Answer(const AsduHeader& received, const AsduHeader& header,
                 int cause, const uint8_t* body, size_t body_size) {
  if (cause == 0 ||
      (received.cause != kCotActivation && received.cause != kCotDeactivation))
    return;
  iec_detail::ScopedBuffer buffer(delegate_, AllocateBuffer());
  WriteHeader(*buffer, received.type_id, received.qualifier, cause,
              header.common_address);
  (*buffer).Write(body, body_size);
  // Released first, because QueueAsdu frees the buffer itself on failure and the ScopedBuffer
  // would otherwise free it again.
  QueueAsdu(buffer.release());
}

// Works in two stages: the switch deals with commands, which carry one object and may be answered,
// and whatever falls through is looked up in the monitored-type table. Handlers run while decoding
// is under way, so an exception does not undo calls already made.
void Iec::ProcessAsdu(AsduReader& reader) {
  AsduHeader header;
  header.type_id = reader.ReadByte();
  header.qualifier = reader.ReadByte();
  header.cause = reader.ReadByte();
  // Skips the second cause octet when there is one; with a size of 1 this reads nothing.
  reader.ReadBytes(cot_size_ - 1);
  header.common_address = static_cast<int>(reader.ReadLe(device_address_size_));
  // Taken before any handler can write to `header`, since the answer rule depends on the cause
  // that was received.
  const AsduHeader received = header;
  // 0x85 means five objects in a sequence.
  const unsigned count = header.qualifier & 0x7F;
  const bool sequence = (header.qualifier & 0x80) != 0;

  // Answers echo the information object address in the configured size.
  uint8_t body[16];
  // The longest echo is 3 address octets, 4 value octets and 1 qualifier, 8 of the 16.
  size_t body_size = 0;
  auto put = [&](uint32_t value, int octets) {
    for (int i = 0; i < octets; ++i)
      body[body_size++] = static_cast<uint8_t>(value >> (8 * i));
  };

  switch (header.type_id) {
    case kSingleCommand: {
      const uint32_t address = reader.ReadLe(info_address_size_);
      const uint8_t sco = reader.ReadByte();
      // Checked after the whole object has been read, so a truncated ASDU reports "read error" and
      // not "bad address".
      if (address == 0) iec_detail::Fail("bad address");
      InfoObject object;
      object.address = address;
      object.kind = ValueKind::SinglePoint;
      // Bit 0 of the command becomes the state where ToBool expects it for a single point; bit 7
      // travels apart as the select flag.
      object.quality = sco & 1;
      const int cause = delegate_->OnCommand(header, object, (sco & 0x80) != 0);
      put(address, info_address_size_);
      put(sco, 1);
      Answer(received, header, cause, body, body_size);
      return;
    }
    case kEndOfInitialization: {
      const uint32_t address = reader.ReadLe(info_address_size_);
      const uint8_t coi = reader.ReadByte();
      OnEndOfInitialization(header, address, coi);
      return;
    }
    case kInterrogation:
    case kCounterInterrogation: {
      const uint32_t address = reader.ReadLe(info_address_size_);
      const uint8_t qualifier = reader.ReadByte();
      // Demands exactly one object and no sequence bit.
      if (header.qualifier != 1) iec_detail::Fail("bad qual");
      if (address != 0) iec_detail::Fail("bad address");
      int cause;
      if (header.type_id == kInterrogation) {
        // Groups run from 0 (station) to 16; a larger one would index past
        // what a device keeps.
        if (qualifier < kCotInterrogatedByStation ||
            qualifier > kCotInterrogatedByStation + 16)
          iec_detail::Fail("bad group");
        // The wire value is offset by 20: 20 is the station, group 0, and 23 is group 3.
        cause = delegate_->OnInterrogation(
            header, qualifier - kCotInterrogatedByStation);
      } else {
        // The handler sees the low six bits only, while the answer echoes the whole octet.
        cause = delegate_->OnCounterInterrogation(header, qualifier & 0x3F);
      }
      put(0, info_address_size_);
      put(qualifier, 1);
      Answer(received, header, cause, body, body_size);
      return;
    }
    case kClockSync: {
      const uint32_t address = reader.ReadLe(info_address_size_);
      // Only the low 16 bits must be zero, so the third octet of a 3-octet address is not looked
      // at. The answer carries address 0.
      if ((address & 0xFFFF) != 0) iec_detail::Fail("bad address");
      const TimeTag time = ReadTimeTag(reader, 7);
      const int cause = delegate_->OnClockSync(header, time);
      // Same rule as in Answer, repeated because this body is encoded from the decoded time tag.
      if (cause == 0 || (received.cause != kCotActivation &&
                         received.cause != kCotDeactivation))
        return;
      iec_detail::ScopedBuffer buffer(delegate_, AllocateBuffer());
      WriteHeader(*buffer, received.type_id, received.qualifier, cause,
                  header.common_address);
      (*buffer).WriteLe(0, info_address_size_);
      WriteTimeTag(*buffer, time, 7);
      QueueAsdu(buffer.release());
      return;
    }
    case kResetProcess: {
      const uint32_t address = reader.ReadLe(info_address_size_);
      const uint8_t qrp = reader.ReadByte();
      if (!role_) iec_detail::Fail("master mode required");
      if (header.cause != kCotActivation) iec_detail::Fail("bad cot");
      if (address != 0) iec_detail::Fail("bad address");
      if (qrp != 1) iec_detail::Fail("bad QOI");
      // Has to come before the confirmation is queued, as emptying the queue afterwards would
      // throw the confirmation away.
      Reset();
      iec_detail::ScopedBuffer buffer(delegate_, AllocateBuffer());
      WriteHeader(*buffer, kResetProcess, received.qualifier,
                  kCotActivationConfirmation, header.common_address);
      (*buffer).WriteLe(0, info_address_size_);
      (*buffer).Write(1);
      QueueAsdu(buffer.release());
      return;
    }
    case kSetPointFloat: {
      const uint32_t address = reader.ReadLe(info_address_size_);
      // Kept as bits, so the answer returns exactly the octets received without a trip through a
      // float.
      const uint32_t raw = reader.ReadLe(4);
      const uint8_t qpm = reader.ReadByte();
      if (address == 0) iec_detail::Fail("bad address");
      InfoObject object;
      object.address = address;
      object.kind = ValueKind::Float;
      object.float_value = std::bit_cast<float>(raw);
      object.quality = qpm;
      const int cause = delegate_->OnCommand(header, object, false);
      put(address, info_address_size_);
      put(raw, 4);
      put(qpm, 1);
      Answer(received, header, cause, body, body_size);
      return;
    }
    default:
      break;
  }

  const TypeInfo* info = GetTypeInfo(header.type_id);
  // A type without a row is ignored without an error, and the rest of the ASDU stays unread.
  if (!info) return;
  InfoObject object;
  object.kind = info->kind;
  // A sequence carries one address for all its objects; DecodeObjects then counts up from it.
  if (sequence) object.address = reader.ReadLe(info_address_size_);
  const int address_size = sequence ? 0 : info_address_size_;
  // Packs both sizes into one key. Tag sizes stay below 8, so keys cannot collide: 2 value octets
  // with a 3-octet tag give 2 * 8 + 3 = 19.
  switch (info->value_size * 8 + info->time_tag_size) {
    case 0:
      return iec_detail::DecodeLayout<0, 0>(address_size, reader, count, header,
                                            object, *delegate_);
    case 3:
      return iec_detail::DecodeLayout<0, 3>(address_size, reader, count, header,
                                            object, *delegate_);
    case 7:
      return iec_detail::DecodeLayout<0, 7>(address_size, reader, count, header,
                                            object, *delegate_);
    case 16:
      return iec_detail::DecodeLayout<2, 0>(address_size, reader, count, header,
                                            object, *delegate_);
    case 19:
      return iec_detail::DecodeLayout<2, 3>(address_size, reader, count, header,
                                            object, *delegate_);
    case 23:
      return iec_detail::DecodeLayout<2, 7>(address_size, reader, count, header,
                                            object, *delegate_);
    case 32:
      return iec_detail::DecodeLayout<4, 0>(address_size, reader, count, header,
                                            object, *delegate_);
    case 39:
      return iec_detail::DecodeLayout<4, 7>(address_size, reader, count, header,
                                            object, *delegate_);
  }
}

// `group` must lie in 0 to 16, with 0 for the whole station; ProcessAsdu on a receiving side
// refuses other values. Group 3 is sent as 23.
AsduHandle Iec::SendInterrogation(int common_address, int group, int cause) {
  iec_detail::ScopedBuffer buffer(delegate_, AllocateBuffer());
  WriteHeader(*buffer, kInterrogation, 1, cause, common_address);
  (*buffer).WriteLe(0, info_address_size_);
  (*buffer).Write(static_cast<uint8_t>(kCotInterrogatedByStation + group));
  return QueueAsdu(buffer.release());
}

AsduHandle Iec::SendClockSync(int common_address, const TimeTag& time,
                              int cause) {
  iec_detail::ScopedBuffer buffer(delegate_, AllocateBuffer());
  WriteHeader(*buffer, kClockSync, 1, cause, common_address);
  (*buffer).WriteLe(0, info_address_size_);
  WriteTimeTag(*buffer, time, 7);
  return QueueAsdu(buffer.release());
}

AsduHandle Iec::SendCommand(int type, int common_address,
                            const InfoObject& object, int cause, bool select) {
  // Set-points are sent without a select step, and ProcessAsdu likewise reports them with select
  // false. Refusing here, before a buffer is taken, leaves nothing to clean up.
  if (type == kSetPointFloat && select)
    iec_detail::Fail("select is not possible");
  iec_detail::ScopedBuffer buffer(delegate_, AllocateBuffer());
  WriteHeader(*buffer, type, 1, cause, common_address);
  (*buffer).WriteLe(object.address, info_address_size_);
  if (type == kSingleCommand) {
    (*buffer).Write(
        static_cast<uint8_t>((ToBool(object) ? 1 : 0) | (select ? 0x80 : 0)));
  } else if (type == kSetPointFloat) {
    (*buffer).WriteLe(std::bit_cast<uint32_t>(ToFloat(object)), 4);
    (*buffer).Write(1);
  }
  return QueueAsdu(buffer.release());
}

AsduHandle Iec::SendData(int type, int common_address, unsigned count,
                         const InfoObject* objects) {
  const TypeInfo* info = GetTypeInfo(type);
  if (!info) throw std::invalid_argument("not a monitored type");
  // More objects would overflow the frame's length octet or the count bits.
  if (count > GetMaxObjectCount(type)) iec_detail::Fail("Write error");
  iec_detail::ScopedBuffer buffer(delegate_, AllocateBuffer());
  // The sequence bit stays clear, so each object is written with its own address. The limit
  // checked above keeps the count below 128: even the smallest object, 2 octets, allows only 245 /
  // 2 = 122.
  WriteHeader(*buffer, type, static_cast<uint8_t>(count), kCotRequested,
              common_address);
  for (unsigned i = 0; i < count; ++i) {
    // The value goes out as the low octets of the union whatever the kind: -2 in a 2-octet type
    // becomes FE FF, and a float keeps its bit pattern.
    const InfoObject& object = objects[i];
    (*buffer).WriteLe(object.address, info_address_size_);
    (*buffer).WriteLe(object.uint_value, info->value_size);
    (*buffer).Write(object.quality);
    TimeTag tag = object.time;
    // A tag with fewer fields than the type needs, such as kind 3 in a 7-octet layout, is still
    // written at full length but marked invalid. The change is made on a copy, as the caller's
    // objects are const.
    if (tag.kind < info->time_tag_size) tag.flags |= TimeTag::kInvalid;
    WriteTimeTag(*buffer, tag, info->time_tag_size);
  }
  return QueueAsdu(buffer.release());
}

// Names --------------------------------------------------------------------

const char* GetTypeName(int type) {
  // Only the low octet counts, so 0x101 gives the name of type 1.
  switch (type & 0xFF) {
    case 1:
      return "M_SP_NA_1";
    case 2:
      return "M_SP_TA_1";
    case 3:
      return "M_DP_NA_1";
    case 7:
      return "M_BO_NA_1";
    case 9:
      return "M_ME_NA_1";
    case 11:
      return "M_ME_NB_1";
    case 12:
      return "M_ME_TB_1";
    case 13:
      return "M_ME_NC_1";
    case 15:
      return "M_IT_NA_1";
    case 30:
      return "M_SP_TB_1";
    case 31:
      return "M_DP_TB_1";
    case 34:
      return "M_ME_TD_1";
    case 35:
      return "M_ME_TE_1";
    case 36:
      return "M_ME_TF_1";
    case 37:
      return "M_IT_TB_1";
    case 45:
      return "C_SC_NA_1 ";
    case 70:
      return "M_EI_NA_1";
    case 100:
      return "C_IC_NA_1";
    case 103:
      return "C_CS_NA_1";
    case 105:
      return "C_RP_NA_1";
    case 110:
      return "P_ME_NA_1";
    case 111:
      return "P_ME_NB_1";
    case 112:
      return "P_ME_NC_1";
    default:
      return "UNKNOWN";
  }
}

// The values 108 to 111 are the unknown-type, cause, common address and object address causes with
// the negative bit added, for example 44 + 64 = 108. They are matched before the default, which
// would call them "FAILED"; 0x47, a negative confirmation, ends up there.
const char* GetCotName(int cause) {
  switch (cause) {
    case 0:
      return "UNPROCESSED";
    case 3:
      return "SPORADIC";
    case 5:
      return "REQUESTED_DATA";
    case 6:
      return "ACTIVATE";
    case 7:
      return "ACTIVATED";
    case 8:
      return "DEACTIVATE";
    case 9:
      return "DEACTIVATED";
    case 10:
      return "TERMINATED";
    case 108:
      return "COT_UNKNOWN_TYPE";
    case 109:
      return "COT_UNKNOWN_COT";
    case 110:
      return "COT_UNKNOWN_DEVICE";
    case 111:
      return "COT_UNKNOWN_ADDRESS";
    default:
      return (cause & 0x40) ? "FAILED" : "UNKNOWN";
  }
}

// Values -------------------------------------------------------------------

bool ToBool(const InfoObject& object) {
  switch (object.kind) {
    case ValueKind::SinglePoint:
      return (object.quality & 1) != 0;
    case ValueKind::Integer:
      return object.int_value != 0;
    case ValueKind::Unsigned:
      return object.uint_value != 0;
    case ValueKind::DoublePoint:
      // Only state 2 is true; off and the two undetermined states are all false.
      return iec_detail::DoublePointState(object) == 2;
    default:
      return false;
  }
}

int ToInt(const InfoObject& object) {
  switch (object.kind) {
    case ValueKind::SinglePoint:
      return object.quality & 1;
    case ValueKind::Integer:
      return object.int_value;
    case ValueKind::Unsigned:
      // Values above the int range wrap, so 0xFFFFFFFF gives -1.
      return static_cast<int>(object.uint_value);
    case ValueKind::DoublePoint:
      return iec_detail::DoublePointState(object) == 2 ? 1 : 0;
    default:
      return 0;
  }
}

std::string FormatValue(const InfoObject& object) {
  switch (object.kind) {
    case ValueKind::SinglePoint:
      return (object.quality & 1) ? "1" : "0";
    case ValueKind::Integer:
      return std::to_string(object.int_value);
    case ValueKind::Unsigned:
      return std::to_string(object.uint_value);
    case ValueKind::DoublePoint:
      // Prints the raw state 0 to 3, so the undetermined states stay visible, unlike in ToInt.
      return std::to_string(iec_detail::DoublePointState(object));
    case ValueKind::Float: {
      // to_chars writes the shortest text that reads back as the same float, which fits well
      // within 32 characters. It adds no terminator, so the string is built from the end pointer.
      char text[32];
      auto result =
          std::to_chars(text, text + sizeof(text), object.float_value);
      return std::string(text, result.ptr);
    }
    default:
      return "(invalid)";
  }
}

// Time tags ----------------------------------------------------------------

base::Time ToTime(const TimeTag& tag, bool utc) {
  return ToTime(tag, utc, base::Time::Now());
}

base::Time ToTime(const TimeTag& tag, bool utc, base::Time now) {
  base::Time::Exploded fields;
  // The kInvalid flag plays no part here; a caller that cares has to look at tag.flags.
  switch (tag.kind) {
    case 0:
      return now;
    case 3:
      // Year, month, day and hour are borrowed from now, in the same zone that is used to convert
      // back below.
      now.Explode(!utc, &fields);
      break;
    case 7:
      fields.year = tag.year;
      fields.month = tag.month;
      fields.day_of_month = tag.day;
      fields.hour = tag.hour;
      break;
    default:
      throw std::exception();
  }
  fields.minute = tag.minute;
  // Splits the combined field: 7042 is 7 s and 42 ms.
  fields.second = tag.milliseconds / 1000;
  fields.millisecond = tag.milliseconds % 1000;
  base::Time time;
  if (!base::Time::FromExploded(!utc, fields, &time)) return base::Time();
  if (tag.kind == 3) {
    // The tag names a minute of some hour: take the hour nearest to now.
    const base::TimeDelta half_hour = base::TimeDelta::FromMinutes(30);
    // At 10:58 a tag with minute 02 first gives 10:02, 56 minutes back, and moves to 11:02. At
    // 00:05 a tag with minute 58 gives 00:58 and moves to 23:58 of the day before. A gap of
    // exactly 30 minutes is left alone.
    if (time - now > half_hour)
      time -= base::TimeDelta::FromHours(1);
    else if (now - time > half_hour)
      time += base::TimeDelta::FromHours(1);
  }
  return time;
}

TimeTag ToTimeTag(base::Time time, bool utc) {
  TimeTag tag;
  // A null time becomes a tag of kind 0 marked invalid, which SendData then sends as invalid in
  // any type with a time tag.
  if (time.is_null()) {
    tag.flags = TimeTag::kInvalid;
    return tag;
  }
  base::Time::Exploded fields;
  time.Explode(!utc, &fields);
  tag.kind = 7;
  // At 59 s and 999 ms this is 59999, which fits 16 bits.
  tag.milliseconds =
      static_cast<uint16_t>(fields.second * 1000 + fields.millisecond);
  tag.minute = static_cast<uint8_t>(fields.minute);
  tag.hour = static_cast<uint8_t>(fields.hour);
  tag.day = static_cast<uint8_t>(fields.day_of_month);
  tag.day_of_week = static_cast<uint8_t>(fields.day_of_week + 1);
  tag.month = static_cast<uint8_t>(fields.month);
  tag.year = static_cast<uint16_t>(fields.year);
  return tag;
}

// The zone is only a label; the fields are printed as they stand, so `utc` must match the way the
// tag was made. A kind 3 tag with minute 5 and 7042 ms prints as "05:07.042 UTC".
std::string FormatTimeTag(const TimeTag& tag, bool utc) {
  if (tag.kind == 0) return "(null)";
  const char* zone = utc ? " UTC" : " LOC";
  if (tag.kind == 3) {
    return base::StringPrintf("%02d:%02d.%03d%s", tag.minute,
                              tag.milliseconds / 1000, tag.milliseconds % 1000,
                              zone);
  }
  return base::StringPrintf("%02d.%02d.%04d %02d:%02d:%02d.%03d%s", tag.day,
                            tag.month, tag.year, tag.hour, tag.minute,
                            tag.milliseconds / 1000, tag.milliseconds % 1000,
                            zone);
}

}  // namespace iec60870
