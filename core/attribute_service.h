// `scada::AttributeService`: Read of attributes and Write of one attribute.
// Implemented by the address space's attribute service, the node managers and
// the audit decorator; called on the io thread. Also the records it carries.

#ifndef CORE_ATTRIBUTE_SERVICE_H_
#define CORE_ATTRIBUTE_SERVICE_H_

#include <cstdint>
#include <vector>

#include "core/attribute_id.h"
#include "core/callbacks.h"
#include "core/caller.h"
#include "core/node_id.h"
#include "core/variant.h"

namespace scada {

// What to read or monitor.
struct ReadValueId {
  bool operator==(const ReadValueId&) const = default;

  NodeId node_id;
  AttributeId attribute_id = AttributeId::VALUE;
};

// Option bits of a write.
class WriteFlags {
 public:
  // The first stage of a two-stage (select, then execute) command.
  static constexpr uint32_t kSelect = 1;
  // An analog (set-point) command, read by the field devices.
  static constexpr uint32_t kAnalog = 2;

  constexpr WriteFlags() = default;
  constexpr explicit WriteFlags(uint32_t raw) : raw_(raw) {}

  constexpr uint32_t raw() const { return raw_; }
  constexpr bool select() const { return (raw_ & kSelect) != 0; }
  constexpr bool analog() const { return (raw_ & kAnalog) != 0; }
  constexpr WriteFlags& set_select(bool on = true) { return Set(kSelect, on); }
  constexpr WriteFlags& set_analog(bool on = true) { return Set(kAnalog, on); }

  constexpr bool operator==(const WriteFlags&) const = default;

 private:
  constexpr WriteFlags& Set(uint32_t bit, bool on) {
    raw_ = on ? (raw_ | bit) : (raw_ & ~bit);
    return *this;
  }

  uint32_t raw_ = 0;
};

// One attribute write.
struct WriteValue {
  NodeId node_id;
  AttributeId attribute_id = AttributeId::VALUE;
  Variant value;
  WriteFlags flags;
};

class AttributeService {
 public:
  virtual ~AttributeService() {}

  // One DataValue per id, in the order of the ids; per-id failures are in
  // each value's status code, the request status is then Good.
  virtual void Read(const std::vector<ReadValueId>& value_ids,
                    ReadCallback callback) = 0;

  // `caller`: who writes; a value a device, a formula or an item's Output
  // passes on is written for no one.
  virtual void Write(const WriteValue& value, const Caller& caller,
                     StatusCallback callback) = 0;
};

}  // namespace scada

#endif  // CORE_ATTRIBUTE_SERVICE_H_
