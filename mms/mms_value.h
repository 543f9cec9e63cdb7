// MMS Data values as the client hands them out: a tree of typed nodes owned
// by the caller (free with MmsValue_delete, or hold in mms::ValuePtr), and
// their BER codec. A value is not shared between threads unless the caller
// does so; the functions keep no state.
//
// Accessors called on a value of another type (or on null) give false, 0 or
// an empty text, except MmsValue_getDataAccessError, which gives -1 ("no
// error") because 0 is a real error code.

#ifndef MMS_MMS_VALUE_H_
#define MMS_MMS_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mms/ber.h"
#include "mms/mms_types.h"

struct MmsValue {
  MmsType type = MMS_BOOLEAN;
  bool boolean = false;
  // INTEGER, BCD and UNSIGNED (the latter kept as its 64-bit pattern).
  int64_t integer = 0;
  // FLOAT: the value, and whether it came as (or is) a double.
  double real = 0;
  bool is_double = false;
  // Octets of BIT_STRING, OCTET_STRING, BINARY_TIME (4 or 6), UTC_TIME (8),
  // OBJ_ID (content octets); text of VISIBLE_STRING, STRING and
  // GENERALIZED_TIME.
  std::string bytes;
  // BIT_STRING: number of bits.
  int bit_count = 0;
  // DATA_ACCESS_ERROR.
  int access_error = 0;
  // ARRAY and STRUCTURE, held inline: one heap block per container.
  std::vector<MmsValue> elements;
  // False for an array element that holds no value (a data-set member left
  // out of a report); MmsValue_getElement gives null for it.
  bool present = true;
};

MmsType MmsValue_getType(const MmsValue* value);
// Element `index` of a structure or array; null when out of range.
MmsValue* MmsValue_getElement(const MmsValue* value, int index);
// Number of elements of a structure or array.
int MmsValue_getArraySize(const MmsValue* value);
bool MmsValue_getBoolean(const MmsValue* value);
float MmsValue_toFloat(const MmsValue* value);
double MmsValue_toDouble(const MmsValue* value);
// INTEGER, UNSIGNED (values above INT64_MAX saturate) and BCD.
int64_t MmsValue_toInt64(const MmsValue* value);
// VISIBLE_STRING and STRING; "" for every other type. The text lives as long
// as the value.
const char* MmsValue_toString(const MmsValue* value);
// BINARY_TIME as milliseconds since 1970. The 6-octet form counts days from
// 1984-01-01; the 4-octet form has only the time of day and is taken on that
// first day.
uint64_t MmsValue_getBinaryTimeAsUtcMs(const MmsValue* value);
// UTC_TIME as milliseconds since 1970; *usec (when not null) receives the
// remaining microseconds (0-999) of the 24-bit fraction.
uint64_t MmsValue_getUtcTimeInMsWithUs(const MmsValue* value, uint32_t* usec);
// The quality octet of a UTC_TIME.
int MmsValue_getUtcTimeQuality(const MmsValue* value);
// The code of a DATA_ACCESS_ERROR value; -1 for any other value.
int MmsValue_getDataAccessError(const MmsValue* value);
// A BIT_STRING (a quality) as an integer: bit i of the string (bit 0 is the
// first one sent) is 1 << i; bits from 32 on are left out.
uint32_t MmsValue_getBitStringAsInteger(const MmsValue* value);

MmsValue* MmsValue_newBoolean(bool value);
MmsValue* MmsValue_clone(const MmsValue* value);
void MmsValue_delete(MmsValue* value);

// Writes the value as text into buffer: at most size-1 bytes and a NUL
// (nothing when size is 0). Returns buffer.
const char* MmsValue_printToBuffer(const MmsValue* value, char* buffer,
                                   int size);

namespace mms {

struct ValueDeleter {
  void operator()(MmsValue* value) const { MmsValue_delete(value); }
};
using ValuePtr = std::unique_ptr<MmsValue, ValueDeleter>;

// Decodes one Data element (the triple read by the caller). Null when the
// element breaks a rule: sizes of fixed types, nesting deeper than
// ber::kMaxNesting, an unknown tag.
std::unique_ptr<MmsValue> DecodeData(const ber::Tlv& tlv, int depth = 0);
// The same into *out; false on a broken element.
bool DecodeDataInto(const ber::Tlv& tlv, int depth, MmsValue* out);
// Decodes one AccessResult: a failure becomes a DATA_ACCESS_ERROR value.
std::unique_ptr<MmsValue> DecodeAccessResult(const ber::Tlv& tlv);
bool DecodeAccessResultInto(const ber::Tlv& tlv, MmsValue* out);
// Appends the Data encoding of value. A DATA_ACCESS_ERROR value cannot be
// sent and gives false.
bool EncodeData(const MmsValue& value, ber::Writer* writer, int depth = 0);

}  // namespace mms

#endif  // MMS_MMS_VALUE_H_
