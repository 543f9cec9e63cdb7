/*
 * Implements MMS values: reading them through C-style accessors, printing them as text, and
 * converting them from and to BER. DecodeDataInto fills an MmsValue tree from a Tlv, recursing
 * into arrays and structures, and EncodeData walks such a tree the other way. Strings, times, bit
 * strings and object ids stay in `bytes` as raw octets, which the accessors and the printer
 * interpret only when asked. The accessors accept null or a value of another type and return a
 * neutral result instead. Pointers from the element and string accessors are borrowed from the
 * value, whereas new and cloned values belong to the caller, who releases them with
 * MmsValue_delete.
 */
#include "mms/mms_value.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void MmsCivilFromDays(int64_t days, int* year, unsigned* month,
                      unsigned* day) {
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day comes last and does not
  // disturb the month arithmetic.
  days += 719468;
  // An era is 400 years or 146097 days. The adjustment for negative days makes the division round
  // down instead of towards zero.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365. For 1970-01-01, doe is 135080 in era 4, giving
  // yoe 369, doy 306 and mp 10; that is day 1 of month 1, and January and February add one to the
  // year: 369 + 1600 + 1.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March, 0 to 11; March to July and August to December each span 153 days.
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

void MmsAppendTime(std::string* out, uint64_t ms, int fraction_digits,
                   uint32_t usec) {
  const int64_t days = static_cast<int64_t>(ms / 86400000);
  uint64_t rest = ms % 86400000;
  int year;
  unsigned month, day;
  MmsCivilFromDays(days, &year, &month, &day);
  char buf[64];
  unsigned h = static_cast<unsigned>(rest / 3600000);
  unsigned m = static_cast<unsigned>(rest / 60000 % 60);
  unsigned s = static_cast<unsigned>(rest / 1000 % 60);
  unsigned milli = static_cast<unsigned>(rest % 1000);
  // `usec` is the part below the millisecond, 0 to 999, and follows it directly: 5 ms and 7 us
  // print as .005007. A digit count other than 6 prints milliseconds only.
  if (fraction_digits == 6) {
    std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02u:%02u:%02u.%03u%03uZ",
                  year, month, day, h, m, s, milli, usec);
  } else {
    std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ",
                  year, month, day, h, m, s, milli);
  }
  out->append(buf);
}

// Each arc is a run of 7-bit groups, highest first, with the top bit set on all but the last
// octet. The octets 28 CA 22 print as 1.0.9506.
void MmsAppendObjectId(std::string* out, const std::string& octets) {
  uint64_t arc = 0;
  bool first = true;
  for (unsigned char c : octets) {
    if (arc > (UINT64_MAX >> 7)) return;  // absurd arc: stop printing
    arc = (arc << 7) | (c & 0x7F);
    if (c & 0x80) continue;
    if (first) {
      // The first number packs two arcs as 40 * top + second. Only top 2 may have a second arc
      // above 39, so 85 splits into 2 and 5.
      uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      out->append(std::to_string(top) + "." + std::to_string(arc - top * 40));
      first = false;
    } else {
      out->append("." + std::to_string(arc));
    }
    arc = 0;
  }
}

// Appends to `out` and recurses for elements. The limit is checked between pieces, not within
// them, so the text can end slightly longer and the caller has to cut it.
void MmsPrint(const MmsValue* v, std::string* out, size_t limit) {
  if (!v || out->size() >= limit) return;
  switch (v->type) {
    case MMS_ARRAY:
    case MMS_STRUCTURE: {
      out->push_back('{');
      for (size_t i = 0; i < v->elements.size() && out->size() < limit; ++i) {
        if (i) out->push_back(',');
        MmsPrint(&v->elements[i], out, limit);
      }
      out->push_back('}');
      break;
    }
    case MMS_BOOLEAN: out->append(v->boolean ? "true" : "false"); break;
    case MMS_BIT_STRING:
      for (int i = 0; i < v->bit_count && out->size() < limit; ++i) {
        // Bit 0 is the top bit of the first octet. `bytes` must hold at least bit_count bits,
        // which the decoder ensures.
        auto octet = static_cast<unsigned char>(v->bytes[i / 8]);
        out->push_back((octet >> (7 - i % 8)) & 1 ? '1' : '0');
      }
      break;
    case MMS_INTEGER:
    case MMS_BCD: out->append(std::to_string(v->integer)); break;
    case MMS_UNSIGNED:
      out->append(std::to_string(static_cast<uint64_t>(v->integer)));
      break;
    case MMS_FLOAT: {
      char buf[64];
      // to_chars writes the shortest text that reads back to the same number. Single precision is
      // narrowed first, so that 0.1f prints as 0.1 and not with the digits of its double.
      auto r = v->is_double
                   ? std::to_chars(buf, buf + sizeof(buf), v->real)
                   : std::to_chars(buf, buf + sizeof(buf),
                                   static_cast<float>(v->real));
      out->append(buf, r.ptr);
      break;
    }
    case MMS_OCTET_STRING: {
      static const char kHex[] = "0123456789ABCDEF";
      for (unsigned char c : v->bytes) {
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
        if (out->size() >= limit) break;
      }
      break;
    }
    case MMS_VISIBLE_STRING:
    case MMS_STRING:
    case MMS_GENERALIZED_TIME:
      // The subtraction cannot wrap, because the check on entry returned unless size was below
      // limit.
      out->append(v->bytes, 0, limit - out->size());
      break;
    case MMS_BINARY_TIME:
      MmsAppendTime(out, MmsValue_getBinaryTimeAsUtcMs(v), 3, 0);
      break;
    case MMS_UTC_TIME: {
      uint32_t usec = 0;
      // Called in its own statement so that `usec` is filled before it is passed on.
      uint64_t ms = MmsValue_getUtcTimeInMsWithUs(v, &usec);
      MmsAppendTime(out, ms, 6, usec);
      break;
    }
    case MMS_OBJ_ID: MmsAppendObjectId(out, v->bytes); break;
    case MMS_DATA_ACCESS_ERROR:
      out->append("access error " + std::to_string(v->access_error));
      break;
  }
}

}  // namespace

MmsType MmsValue_getType(const MmsValue* value) {
  return value ? value->type : static_cast<MmsType>(-1);
}

// An index whose element is marked not present gives null, although MmsValue_getArraySize counts
// it, so callers have to check each result. The pointer leads into the parent and must not be
// deleted.
MmsValue* MmsValue_getElement(const MmsValue* value, int index) {
  if (!value || (value->type != MMS_ARRAY && value->type != MMS_STRUCTURE) ||
      index < 0 || static_cast<size_t>(index) >= value->elements.size() ||
      !value->elements[static_cast<size_t>(index)].present) {
    return nullptr;
  }
  return const_cast<MmsValue*>(&value->elements[static_cast<size_t>(index)]);
}

int MmsValue_getArraySize(const MmsValue* value) {
  if (!value || (value->type != MMS_ARRAY && value->type != MMS_STRUCTURE))
    return 0;
  return static_cast<int>(value->elements.size());
}

bool MmsValue_getBoolean(const MmsValue* value) {
  return value && value->type == MMS_BOOLEAN && value->boolean;
}

float MmsValue_toFloat(const MmsValue* value) {
  return static_cast<float>(MmsValue_toDouble(value));
}

double MmsValue_toDouble(const MmsValue* value) {
  return value && value->type == MMS_FLOAT ? value->real : 0.0;
}

int64_t MmsValue_toInt64(const MmsValue* value) {
  if (!value) return 0;
  switch (value->type) {
    case MMS_INTEGER:
    case MMS_BCD: return value->integer;
    case MMS_UNSIGNED:
      // Unsigned values share the signed field by bit pattern, so those above INT64_MAX would read
      // as negative; they are held at INT64_MAX.
      return static_cast<uint64_t>(value->integer) > INT64_MAX
                 ? INT64_MAX
                 : value->integer;
    default: return 0;
  }
}

const char* MmsValue_toString(const MmsValue* value) {
  if (!value ||
      (value->type != MMS_VISIBLE_STRING && value->type != MMS_STRING)) {
    return "";
  }
  // Valid only while the value lives unchanged; an embedded zero octet ends the text early for C
  // callers.
  return value->bytes.c_str();
}

uint64_t MmsValue_getBinaryTimeAsUtcMs(const MmsValue* value) {
  if (!value || value->type != MMS_BINARY_TIME) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(value->bytes.data());
  if (value->bytes.size() != 4 && value->bytes.size() != 6) return 0;
  // Four octets of milliseconds since midnight, high octet first, then optionally two for days
  // since 1984-01-01. Without the days, the result falls on that first day.
  uint64_t ms_of_day = (uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) |
                       p[3];
  uint64_t days = value->bytes.size() == 6 ? (p[4] << 8) | p[5] : 0;
  // 5113 days of 86400000 ms lie between 1970 and 1984.
  constexpr uint64_t k1984InUnixMs = 441763200000ull;
  return k1984InUnixMs + days * 86400000ull + ms_of_day;
}

uint64_t MmsValue_getUtcTimeInMsWithUs(const MmsValue* value, uint32_t* usec) {
  // Cleared first so that the early return below also leaves a defined value.
  if (usec) *usec = 0;
  if (!value || value->type != MMS_UTC_TIME || value->bytes.size() != 8)
    return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(value->bytes.data());
  uint64_t seconds = (uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) |
                     p[3];
  uint64_t fraction = (uint64_t{p[4]} << 16) | (p[5] << 8) | p[6];
  // The fraction counts 2^-24 s; rounded to the nearest microsecond.
  uint64_t micros = (fraction * 1000000 + (1u << 23)) >> 24;
  // Rounding can reach a full second: the fraction FFFFFF comes to 1000000. Holding it at 999999
  // keeps the time within its second.
  if (micros >= 1000000) micros = 999999;
  if (usec) *usec = static_cast<uint32_t>(micros % 1000);
  return seconds * 1000 + micros / 1000;
}

// Returns the last of the eight octets; a value of another type gives 0, the same as a quality
// octet of zero.
int MmsValue_getUtcTimeQuality(const MmsValue* value) {
  if (!value || value->type != MMS_UTC_TIME || value->bytes.size() != 8)
    return 0;
  return static_cast<uint8_t>(value->bytes[7]);
}

int MmsValue_getDataAccessError(const MmsValue* value) {
  if (!value || value->type != MMS_DATA_ACCESS_ERROR)
    return DATA_ACCESS_ERROR_SUCCESS;
  return value->access_error;
}

uint32_t MmsValue_getBitStringAsInteger(const MmsValue* value) {
  if (!value || value->type != MMS_BIT_STRING) return 0;
  uint32_t result = 0;
  // Reverses the order: the first bit on the wire becomes the lowest bit of the result, so a
  // two-bit string 01 gives 2. Bits from 32 on are left out, as shifting by that much is
  // undefined.
  for (int i = 0; i < value->bit_count && i < 32; ++i) {
    auto octet = static_cast<unsigned char>(value->bytes[i / 8]);
    if ((octet >> (7 - i % 8)) & 1) result |= 1u << i;
  }
  return result;
}

MmsValue* MmsValue_newBoolean(bool value) {
  auto* v = new MmsValue;
  v->type = MMS_BOOLEAN;
  v->boolean = value;
  return v;
}

MmsValue* MmsValue_clone(const MmsValue* value) {
  // Elements are held by value, so the copy takes the whole tree and shares nothing with the
  // source.
  return value ? new MmsValue(*value) : nullptr;
}

void MmsValue_delete(MmsValue* value) { delete value; }

const char* MmsValue_printToBuffer(const MmsValue* value, char* buffer,
                                   int size) {
  if (!buffer || size <= 0) return buffer;
  std::string text;
  MmsPrint(value, &text, static_cast<size_t>(size));
  // The printer may overrun its limit, so the cut happens here, keeping one octet for the
  // terminator: with size 5, "false" becomes "fals".
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
}

namespace mms {

// `v` should be a fresh value, since elements are appended. After false it may be partly filled
// and has to be dropped.
bool DecodeDataInto(const ber::Tlv& tlv, int depth, MmsValue* v) {
  // The depth limit bounds recursion on nested input. Tag numbers from 31 on do not fit the single
  // identifier octet that the switch compares.
  if (depth > ber::kMaxNesting || tlv.number >= 31) return false;
  auto set_type = [v](MmsType type) {
    v->type = type;
    return true;
  };
  auto set_bytes = [&](MmsType type) {
    v->type = type;
    v->bytes.assign(reinterpret_cast<const char*>(tlv.value), tlv.length);
    return true;
  };
  switch (tlv.id) {
    case 0xA1:
    case 0xA2: {
      set_type(tlv.id == 0xA1 ? MMS_ARRAY : MMS_STRUCTURE);
      // Count first, so that the elements take one block.
      ber::Reader counter(tlv);
      ber::Tlv child;
      size_t count = 0;
      while (counter.Next(&child)) ++count;
      // A malformed child is refused before any element is allocated.
      if (counter.failed()) return false;
      v->elements.reserve(count);
      ber::Reader reader(tlv);
      for (size_t i = 0; i < count && reader.Next(&child); ++i) {
        if (!DecodeDataInto(child, depth + 1, &v->elements.emplace_back()))
          return false;
      }
      return true;
    }
    case 0x83:
      v->type = MMS_BOOLEAN;
      return ber::DecodeBoolean(tlv, &v->boolean);
    case 0x84:
    case 0x8E:
      // The first octet counts the unused bits at the end, 0 to 7; with no octets after it, it has
      // to be 0.
      if (tlv.length < 1 || tlv.value[0] > 7 ||
          (tlv.length == 1 && tlv.value[0] != 0)) {
        return false;
      }
      v->type = MMS_BIT_STRING;
      v->bytes.assign(reinterpret_cast<const char*>(tlv.value) + 1,
                      tlv.length - 1);
      // Three octets of content with 3 unused bits give 2 * 8 - 3 = 13 bits.
      v->bit_count = static_cast<int>((tlv.length - 1) * 8 - tlv.value[0]);
      return true;
    case 0x85:
    case 0x8D:
      v->type = tlv.id == 0x85 ? MMS_INTEGER : MMS_BCD;
      return ber::DecodeInt64(tlv, &v->integer);
    case 0x86: {
      uint64_t u = 0;
      if (!ber::DecodeUint64(tlv, &u)) return false;
      v->type = MMS_UNSIGNED;
      // Keeps the bit pattern; readers cast back to uint64_t for the full range.
      v->integer = static_cast<int64_t>(u);
      return true;
    }
    case 0x87: {
      const uint8_t* p = tlv.value;
      v->type = MMS_FLOAT;
      // The length alone picks the format; the leading exponent width in p[0] is not examined. 08
      // 3F 80 00 00 decodes to 1.0.
      if (tlv.length == 5) {
        uint32_t bits = (uint32_t{p[1]} << 24) | (p[2] << 16) | (p[3] << 8) |
                        p[4];
        float f;
        std::memcpy(&f, &bits, 4);
        v->real = f;
        v->is_double = false;
        return true;
      }
      if (tlv.length == 9) {
        uint64_t bits = 0;
        for (int i = 1; i < 9; ++i) bits = (bits << 8) | p[i];
        std::memcpy(&v->real, &bits, 8);
        v->is_double = true;
        return true;
      }
      return false;
    }
    case 0x89: return set_bytes(MMS_OCTET_STRING);
    case 0x8A: return set_bytes(MMS_VISIBLE_STRING);
    case 0x8B: return set_bytes(MMS_GENERALIZED_TIME);
    case 0x8F: return set_bytes(MMS_OBJ_ID);
    case 0x90: return set_bytes(MMS_STRING);
    case 0x8C:
      return (tlv.length == 4 || tlv.length == 6) &&
             set_bytes(MMS_BINARY_TIME);
    case 0x91: return tlv.length == 8 && set_bytes(MMS_UTC_TIME);
    default: return false;
  }
}

std::unique_ptr<MmsValue> DecodeData(const ber::Tlv& tlv, int depth) {
  auto v = std::make_unique<MmsValue>();
  if (!DecodeDataInto(tlv, depth, v.get())) return nullptr;
  return v;
}

bool DecodeAccessResultInto(const ber::Tlv& tlv, MmsValue* out) {
  if (tlv.Is(0x80)) {
    int64_t code = 0;
    // A negative code could pass for -1, which means success, and one above INT_MAX would change
    // in the cast.
    if (!ber::DecodeInt64(tlv, &code) || code < 0 || code > INT_MAX)
      return false;
    out->type = MMS_DATA_ACCESS_ERROR;
    out->access_error = static_cast<int>(code);
    return true;
  }
  return DecodeDataInto(tlv, 0, out);
}

std::unique_ptr<MmsValue> DecodeAccessResult(const ber::Tlv& tlv) {
  auto v = std::make_unique<MmsValue>();
  if (!DecodeAccessResultInto(tlv, v.get())) return nullptr;
  return v;
}

// On false the writer may hold a partial value with an array or structure still open, so its
// content has to be discarded.
bool EncodeData(const MmsValue& v, ber::Writer* w, int depth) {
  if (depth > ber::kMaxNesting) return false;
  switch (v.type) {
    case MMS_ARRAY:
    case MMS_STRUCTURE: {
      size_t mark = w->Begin(v.type == MMS_ARRAY ? 0xA1 : 0xA2);
      for (const auto& element : v.elements) {
        if (!EncodeData(element, w, depth + 1)) return false;
      }
      w->End(mark);
      return true;
    }
    case MMS_BOOLEAN: w->Boolean(0x83, v.boolean); return true;
    case MMS_BIT_STRING: {
      size_t octets = static_cast<size_t>(v.bit_count + 7) / 8;
      if (v.bit_count < 0 || octets > v.bytes.size()) return false;
      // Unused bits in the last octet: 13 bits give 3, and the outer % 8 turns the 8 of a full
      // octet into 0.
      std::string content(1, static_cast<char>((8 - v.bit_count % 8) % 8));
      content.append(v.bytes, 0, octets);
      w->Primitive(0x84, content);
      return true;
    }
    case MMS_INTEGER: w->Integer(0x85, v.integer); return true;
    case MMS_BCD: w->Integer(0x8D, v.integer); return true;
    case MMS_UNSIGNED:
      w->Unsigned(0x86, static_cast<uint64_t>(v.integer));
      return true;
    case MMS_FLOAT: {
      uint8_t buf[9];
      if (v.is_double) {
        uint64_t bits;
        std::memcpy(&bits, &v.real, 8);
        buf[0] = 11;
        // Fills from the last octet backwards, which puts the high octet first whatever the host's
        // byte order.
        for (int i = 8; i >= 1; --i, bits >>= 8)
          buf[i] = static_cast<uint8_t>(bits);
        w->Primitive(0x87, buf, 9);
      } else {
        float f = static_cast<float>(v.real);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        buf[0] = 8;
        for (int i = 4; i >= 1; --i, bits >>= 8)
          buf[i] = static_cast<uint8_t>(bits);
        w->Primitive(0x87, buf, 5);
      }
      return true;
    }
    case MMS_OCTET_STRING: w->Primitive(0x89, v.bytes); return true;
    case MMS_VISIBLE_STRING: w->Primitive(0x8A, v.bytes); return true;
    case MMS_GENERALIZED_TIME: w->Primitive(0x8B, v.bytes); return true;
    case MMS_BINARY_TIME:
      if (v.bytes.size() != 4 && v.bytes.size() != 6) return false;
      w->Primitive(0x8C, v.bytes);
      return true;
    case MMS_OBJ_ID: w->Primitive(0x8F, v.bytes); return true;
    case MMS_STRING: w->Primitive(0x90, v.bytes); return true;
    case MMS_UTC_TIME:
      if (v.bytes.size() != 8) return false;
      w->Primitive(0x91, v.bytes);
      return true;
    // An access error is an alternative to data in an answer, not a data type, so it has no
    // encoding here, and a structure containing one fails as a whole.
    case MMS_DATA_ACCESS_ERROR: return false;
  }
  return false;
}

}  // namespace mms
