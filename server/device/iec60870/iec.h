// The IEC 60870-5 application layer shared by the -101 and -104 engines: the
// ASDU codec for the types this server knows, the decoder that turns a
// received ASDU into delegate calls (and into an automatic answer for
// commands), the encoders, the outgoing ASDU queue, time tags and the value
// conversions.
//
// One engine (an `Iec101` or an `Iec104`) exists per connection; the
// connection owns it and implements its `Delegate`, which pools the ASDU
// buffers, sends the frames and receives the decoded data. Everything runs
// on the io thread; nothing here locks. Protocol time-outs are measured on
// the injected `base::TickClock`, never on the wall clock, so that a clock
// step neither suspends nor fires them.
//
// Malformed input and failed encodes throw `std::runtime_error` with short
// texts ("read error", "bad address", ...); the connection catches them and
// closes its transport.

#ifndef SERVER_DEVICE_IEC60870_IEC_H_
#define SERVER_DEVICE_IEC60870_IEC_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace iec60870 {

enum class ValueKind : uint8_t {
  SinglePoint = 0,  // state in bit 0 of the quality octet
  Integer = 1,
  Float = 2,
  Unsigned = 3,
  DoublePoint = 4,  // state in bits 0-1 of the quality octet (1 off, 2 on)
};

// A CP24Time2a (kind 3) or CP56Time2a (kind 7) time tag, or none (kind 0).
struct TimeTag {
  static constexpr uint32_t kInvalid = 1;

  uint8_t kind = 0;
  uint16_t milliseconds = 0;  // seconds * 1000 + milliseconds
  uint8_t minute = 0;
  uint8_t hour = 0;
  uint8_t day = 0;
  uint8_t day_of_week = 0;
  uint8_t month = 0;
  uint16_t year = 0;  // the full year
  uint32_t flags = 0;
};

struct InfoObject {
  uint32_t address = 0;
  uint8_t quality = 0;
  ValueKind kind = ValueKind::SinglePoint;
  // Four octets, read as the kind says.
  union {
    int32_t int_value = 0;
    uint32_t uint_value;
    float float_value;
  };
  TimeTag time;
};

// The data unit identifier of an ASDU.
struct AsduHeader {
  int type_id = 0;
  uint8_t qualifier = 0;  // bit 7 SQ, bits 0-6 number of objects
  // Received: the first cause octet (cause, negative bit 0x40, test bit
  // 0x80). Sent: written little-endian over the cause size.
  int cause = 0;
  int common_address = 0;
};

// Identifies an ASDU that an encoder queued, for `Iec::Withdraw`. Never 0.
using AsduHandle = uint64_t;

// One ASDU (or, in the -104 receive path, one out-of-order I-frame payload).
// Pooled by the delegate; the engine links queued buffers through `next`.
struct AsduBuffer {
  static constexpr int kCapacity = 270;

  AsduBuffer() = default;
  AsduBuffer(const AsduBuffer&) = delete;
  AsduBuffer& operator=(const AsduBuffer&) = delete;

  // Appends octets at `position`; beyond the capacity throws "Write error".
  void Write(uint8_t octet);
  void Write(const uint8_t* octets, size_t count);
  // Little-endian, the low `count` octets of `value`.
  void WriteLe(uint32_t value, int count);

  int capacity = kCapacity;
  int size = 0;      // octets written (high-water mark)
  int position = 0;  // next write
  uint8_t* const data = storage;
  uint8_t storage[kCapacity];
  AsduBuffer* next = nullptr;
  // -104 bookkeeping.
  base::TimeTicks send_time;
  int send_sequence_number = 0;
  int receive_sequence_number = 0;
  uint8_t repeat_count = 0;
  AsduHandle handle = 0;
};

// A cursor over received octets. Reading past the end throws "read error".
struct AsduReader {
  AsduReader(const uint8_t* data, size_t size) : data(data), size(size) {}

  uint8_t ReadByte() {
    if (position >= size) Fail();
    return data[position++];
  }
  // Little-endian over `count` (0-4) octets.
  uint32_t ReadLe(int count);
  const uint8_t* ReadBytes(size_t count) {
    if (size - position < count) Fail();
    const uint8_t* octets = data + position;
    position += count;
    return octets;
  }

  const uint8_t* data;
  size_t size;
  size_t position = 0;

 private:
  [[noreturn]] static void Fail();
};

// A row of the monitored-type table.
struct TypeInfo {
  int type_id;
  const char* name;
  ValueKind kind;
  uint8_t value_size;     // value octets on the wire
  uint8_t time_tag_size;  // 0, 3 or 7
};

// Type ids the engine handles besides the monitored types.
inline constexpr int kSingleCommand = 45;          // C_SC_NA_1
inline constexpr int kEndOfInitialization = 70;    // M_EI_NA_1
inline constexpr int kInterrogation = 100;         // C_IC_NA_1
inline constexpr int kCounterInterrogation = 101;  // C_CI_NA_1
inline constexpr int kClockSync = 103;             // C_CS_NA_1
inline constexpr int kResetProcess = 105;          // C_RP_NA_1
inline constexpr int kSetPointFloat = 112;         // P_ME_NC_1

// Causes of transmission.
inline constexpr int kCotSpontaneous = 3;
inline constexpr int kCotInitialized = 4;
inline constexpr int kCotRequested = 5;
inline constexpr int kCotActivation = 6;
inline constexpr int kCotActivationConfirmation = 7;
inline constexpr int kCotDeactivation = 8;
inline constexpr int kCotDeactivationConfirmation = 9;
inline constexpr int kCotActivationTermination = 10;
inline constexpr int kCotInterrogatedByStation = 20;
inline constexpr int kCotUnknownType = 44;
inline constexpr int kCotUnknownCause = 45;
inline constexpr int kCotUnknownCommonAddress = 46;
inline constexpr int kCotUnknownAddress = 47;
inline constexpr int kCotNegative = 0x40;

class Iec {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;

    // The header is writable: a handler may replace the common address,
    // and the automatic answer uses the header as the handler left it.
    virtual void OnData(AsduHeader& header, const InfoObject& object) {}
    // The returning handlers give the cause of the automatic answer; 0
    // sends none.
    virtual int OnCommand(AsduHeader& header, const InfoObject& object,
                          bool select) {
      return kCotUnknownType;
    }
    virtual int OnInterrogation(AsduHeader& header, int group) {
      return kCotUnknownType;
    }
    virtual int OnCounterInterrogation(AsduHeader& header, int request) {
      return kCotUnknownType;
    }
    virtual int OnClockSync(AsduHeader& header, const TimeTag& time) {
      return kCotUnknownType;
    }
    virtual void OnChannelOpened() {}
    virtual void OnLinkActivity(int link_address) {}
    virtual void SendMessage(const uint8_t* data, size_t size) = 0;
    virtual AsduBuffer* AllocateBuffer() = 0;
    virtual void ReleaseBuffer(AsduBuffer* buffer) = 0;
    // Formats `args` at most once (va_copy before any second use).
    virtual void LogV(int device_address, const char* format, va_list args)
        __attribute__((format(printf, 3, 0))) {}
  };

  // At most this many ASDUs wait unsent; one more throws "Send queue
  // overflow", so that a peer which never lets us send cannot grow memory.
  static constexpr int kMaxUnsentAsdus = 1000;

  // `clock` may be null for the process's monotonic clock.
  Iec(Delegate* delegate, const base::TickClock* clock);
  virtual ~Iec();

  Iec(const Iec&) = delete;
  Iec& operator=(const Iec&) = delete;

  // Parameters, written by the link right after construction. The size
  // setters refuse values out of range with std::invalid_argument.
  void SetRole(bool controlling) { role_ = controlling; }
  void SetConfirmationTimeout(int seconds) { confirmation_timeout_ = seconds; }
  void SetInfoAddressSize(int octets);    // 1-3
  void SetCotSize(int octets);            // 1-2
  void SetDeviceAddressSize(int octets);  // 1-2

  bool role() const { return role_; }
  int confirmation_timeout() const { return confirmation_timeout_; }
  int info_address_size() const { return info_address_size_; }
  int cot_size() const { return cot_size_; }
  int device_address_size() const { return device_address_size_; }
  bool link_up() const { return link_up_; }

  // One complete received frame, without CRC octets.
  virtual void OnMessageReceived(const uint8_t* data, size_t size) = 0;
  // The connection's 10 ms tick.
  virtual void OnTimer() {}
  // Clears the link-up flag and releases every queued buffer.
  virtual void Reset();
  // Whether the link layer takes another ASDU now.
  virtual bool CanSend() const = 0;
  // Sends queued ASDUs as far as the link layer allows.
  virtual void SendPending() = 0;
  // Checks a received M_EI_NA_1: an address other than 0 is "bad address".
  virtual void OnEndOfInitialization(const AsduHeader& header, uint32_t address,
                                     uint8_t qualifier);

  // Decodes one received ASDU into delegate calls.
  void ProcessAsdu(AsduReader& reader);

  static const TypeInfo* GetTypeInfo(int type);
  // The most objects of `type` that fit one ASDU of 249 octets; 0 for a
  // type without a table row.
  unsigned GetMaxObjectCount(int type) const;

  // Encoders: each queues one ASDU and returns its handle.
  AsduHandle SendInterrogation(int common_address, int group, int cause);
  AsduHandle SendClockSync(int common_address, const TimeTag& time, int cause);
  AsduHandle SendCommand(int type, int common_address, const InfoObject& object,
                         int cause, bool select);
  // Monitored data with cause 5; `count` must not exceed
  // GetMaxObjectCount(type).
  AsduHandle SendData(int type, int common_address, unsigned count,
                      const InfoObject* objects);

  // Appends the buffer to the outgoing queue (taking it over) and sends
  // what the link layer allows. Returns the buffer's handle.
  AsduHandle QueueAsdu(AsduBuffer* buffer);

  // Takes a queued ASDU that has not been sent out of the queue and
  // releases it. False when it was sent already or is unknown.
  bool Withdraw(AsduHandle handle);
  // Whether the ASDU still waits in the queue, unsent.
  bool IsQueued(AsduHandle handle) const;

  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

 protected:
  // The largest ASDU the link layer's frame carries.
  virtual int MaxAsduSize() const = 0;
  // Queued buffers at the front of the queue that were sent and await
  // their acknowledgement (-104).
  virtual int SentCount() const { return 0; }

  base::TimeTicks Now() const { return clock_->NowTicks(); }
  // Whole seconds from `since` to now.
  int64_t SecondsSince(base::TimeTicks since) const;

  // Sets the link-up flag and tells the delegate, on the transition only.
  void SetLinkUp();

  AsduBuffer* AllocateBuffer();
  void ReleaseBuffer(AsduBuffer* buffer);
  // Unlinks and returns the first queued buffer, or null.
  AsduBuffer* PopFront();
  void ReleaseQueue();

  Delegate* delegate() const { return delegate_; }
  AsduBuffer* queue_head() const { return queue_head_; }
  int queue_length() const { return queue_length_; }

 private:
  void WriteHeader(AsduBuffer& buffer, int type, uint8_t qualifier, int cause,
                   int common_address) const;
  void WriteTimeTag(AsduBuffer& buffer, const TimeTag& tag, int kind) const;
  TimeTag ReadTimeTag(AsduReader& reader, int kind) const;
  // Answer rule of the commands: queues the answer when the received cause
  // is 6 or 8 and the handler returned a cause.
  void Answer(const AsduHeader& received, const AsduHeader& header, int cause,
              const uint8_t* body, size_t body_size);

  bool role_ = true;
  int confirmation_timeout_ = 5;
  int info_address_size_ = 3;
  int cot_size_ = 2;
  int device_address_size_ = 2;
  Delegate* const delegate_;
  const base::TickClock* const clock_;
  AsduBuffer* queue_head_ = nullptr;
  AsduBuffer* queue_tail_ = nullptr;
  int queue_length_ = 0;
  bool link_up_ = false;
  AsduHandle next_handle_ = 1;
};

// Names for log lines. GetTypeName compares the low octet of the type id.
const char* GetTypeName(int type);
const char* GetCotName(int cause);

bool ToBool(const InfoObject& object);
int ToInt(const InfoObject& object);
std::string FormatValue(const InfoObject& object);

// Inline: both run for every received object.
inline float ToFloat(const InfoObject& object) {
  switch (object.kind) {
    case ValueKind::SinglePoint:
      return (object.quality & 1) ? 1.0f : 0.0f;
    case ValueKind::Integer:
      return static_cast<float>(object.int_value);
    case ValueKind::Float:
      return object.float_value;
    case ValueKind::Unsigned:
      return static_cast<float>(object.uint_value);
    case ValueKind::DoublePoint:
      return (object.quality & 3) == 2 ? 1.0f : 0.0f;
    default:
      return 0.0f;
  }
}

inline bool IsGood(const InfoObject& object) {
  if (object.quality & 0xF0) return false;
  if (object.kind == ValueKind::DoublePoint) {
    const int state = object.quality & 3;
    return state == 1 || state == 2;
  }
  return true;
}

// The time of a tag, read as UTC or as local time. No tag gives now; a
// CP24Time2a gives the time nearest to now with that minute, second and
// millisecond. Fields that name no time give the null time; a tag kind
// other than 0, 3 and 7 throws std::exception. Local time: the summer-time
// bit is not carried, so a wall-clock hour that occurs twice maps to one of
// its two instants.
base::Time ToTime(const TimeTag& tag, bool utc);
base::Time ToTime(const TimeTag& tag, bool utc, base::Time now);
TimeTag ToTimeTag(base::Time time, bool utc);
std::string FormatTimeTag(const TimeTag& tag, bool utc);

}  // namespace iec60870

#endif  // SERVER_DEVICE_IEC60870_IEC_H_
