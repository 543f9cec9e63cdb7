/*
 * Turns numbers into text and back. The public integer functions are thin instantiations of two
 * templates, one writing digits from the low end, the other reading them left to right and
 * stopping before a step would leave the type's range. Floating-point work goes to g_fmt and
 * dtoa_strtod_piece, while StringToDouble adds the rules on whitespace, unused characters and
 * errno.
 */
#include "base/strings/string_number_conversions.h"

#include <errno.h>

#include <limits>
#include <type_traits>

#include "base/strings/dtoa.h"
#include "base/strings/string_util.h"

namespace base {

namespace {

// Digits are written backward into a stack buffer from the unsigned
// magnitude, so the most negative value needs no special case.
template <typename String, typename Int>
String IntToStringT(Int value) {
  using Unsigned = std::make_unsigned_t<Int>;
  using Char = typename String::value_type;
  // Enough for sign and digits, as a byte adds fewer than three decimal digits: for a 4-byte Int
  // the size is 14, while "-2147483648" takes 11.
  constexpr size_t kBufferSize = 3 * sizeof(Int) + 2;
  Char buffer[kBufferSize];
  Char* end = buffer + kBufferSize;
  Char* p = end;
  bool negative = false;
  Unsigned magnitude = static_cast<Unsigned>(value);
  if constexpr (std::is_signed_v<Int>) {
    if (value < 0) {
      negative = true;
      // Unsigned subtraction wraps by definition, whereas negating the lowest int would overflow:
      // -2147483648 converts to 2147483648, and 0 minus that is again 2147483648.
      magnitude = static_cast<Unsigned>(0) - magnitude;
    }
  }
  // Runs at least once so that 0 yields "0".
  do {
    *--p = static_cast<Char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  return String(p, end);
}

// Stores the digit's value and returns true only if c is a digit of kBase; on false *digit stays
// unset.
template <typename Int, int kBase>
bool ParseDigit(char c, Int* digit) {
  if (c >= '0' && c <= '9' && c - '0' < kBase) {
    *digit = c - '0';
    return true;
  }
  if constexpr (kBase == 16) {
    if (c >= 'a' && c <= 'f') {
      *digit = c - 'a' + 10;
      return true;
    }
    if (c >= 'A' && c <= 'F') {
      *digit = c - 'A' + 10;
      return true;
    }
  }
  return false;
}

// The integer parser shared by all widths: whitespace makes the result
// false but parsing goes on; the out-value always holds the digits read so
// far, or the limit once the next step would pass it.
template <typename Int, int kBase>
bool StringToIntImpl(StringPiece input, Int* output) {
  using Limits = std::numeric_limits<Int>;
  const char* p = input.data();
  const char* end = p + input.size();
  bool valid = true;
  while (p != end && IsAsciiWhitespace(*p)) {
    valid = false;
    ++p;
  }
  bool negative = false;
  if (p != end && *p == '-') {
    // Unsigned types reject the sign itself, so even "-0" fails.
    if constexpr (!Limits::is_signed) {
      *output = 0;
      return false;
    }
    negative = true;
    ++p;
  } else if (p != end && *p == '+') {
    ++p;
  }
  *output = 0;
  if (p == end) return false;
  if constexpr (kBase == 16) {
    // A bare "0x" is not skipped: its 0 is then read as a digit and the x stops the parse with 0
    // stored.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  }
  // Bounds on the value before it is multiplied by the base.
  constexpr Int kMaxBefore = Limits::max() / kBase;
  // For a 32-bit int in base 10 the bounds are 214748364 and 7, so "2147483648" stops at its last
  // digit, 8 > 7, and stores the maximum.
  constexpr Int kMaxLastDigit = Limits::max() % kBase;
  constexpr Int kMinBefore = Limits::min() / kBase;
  // Negated because % takes the dividend's sign: -2147483648 % 10 is -8, giving 8.
  constexpr Int kMinLastDigit = -(Limits::min() % kBase);
  Int value = 0;
  for (const char* first = p; p != end; ++p) {
    Int digit;
    if (!ParseDigit<Int, kBase>(*p, &digit)) return false;
    // A first digit fits on its own, so the range check starts with the second.
    if (p != first) {
      if (!negative) {
        if (value > kMaxBefore ||
            (value == kMaxBefore && digit > kMaxLastDigit)) {
          *output = Limits::max();
          return false;
        }
      } else if constexpr (Limits::is_signed) {
        if (value < kMinBefore ||
            (value == kMinBefore && digit > kMinLastDigit)) {
          *output = Limits::min();
          return false;
        }
      }
    }
    if constexpr (Limits::is_signed) {
      // Negative values are built downward, since the minimum has no positive counterpart in Int.
      value = negative ? value * kBase - digit : value * kBase + digit;
    } else {
      value = value * kBase + digit;
    }
    *output = value;
  }
  return valid;
}

}  // namespace

std::string IntToString(int value) { return IntToStringT<std::string>(value); }
std::string UintToString(unsigned int value) {
  return IntToStringT<std::string>(value);
}
std::string Int64ToString(int64_t value) {
  return IntToStringT<std::string>(value);
}
std::string Uint64ToString(uint64_t value) {
  return IntToStringT<std::string>(value);
}
string16 IntToString16(int value) { return IntToStringT<string16>(value); }
string16 Int64ToString16(int64_t value) {
  return IntToStringT<string16>(value);
}
string16 Uint64ToString16(uint64_t value) {
  return IntToStringT<string16>(value);
}

std::string NumberToString(int value) {
  return IntToStringT<std::string>(value);
}
std::string NumberToString(unsigned int value) {
  return IntToStringT<std::string>(value);
}
// Both long and long long are overloaded, so int64_t matches exactly whichever of the two it
// names.
std::string NumberToString(long value) {
  return IntToStringT<std::string>(value);
}
std::string NumberToString(unsigned long value) {
  return IntToStringT<std::string>(value);
}
std::string NumberToString(long long value) {
  return IntToStringT<std::string>(value);
}
std::string NumberToString(unsigned long long value) {
  return IntToStringT<std::string>(value);
}
std::string NumberToString(double value) {
  char buffer[kGFmtBufferSize];
  return std::string(g_fmt(buffer, value));
}

std::string HexEncode(const void* bytes, size_t size) {
  static constexpr char kHexChars[] = "0123456789ABCDEF";
  auto* in = static_cast<const uint8_t*>(bytes);
  std::string result(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    // Byte 0x9C gives 9 from the shift and C from the mask.
    result[2 * i] = kHexChars[in[i] >> 4];
    result[2 * i + 1] = kHexChars[in[i] & 0xF];
  }
  return result;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  return HexEncode(bytes.data(), bytes.size());
}

bool StringToInt(StringPiece input, int* output) {
  return StringToIntImpl<int, 10>(input, output);
}
bool StringToInt64(StringPiece input, int64_t* output) {
  return StringToIntImpl<int64_t, 10>(input, output);
}
bool StringToUint(StringPiece input, unsigned* output) {
  return StringToIntImpl<unsigned, 10>(input, output);
}
bool StringToUint64(StringPiece input, uint64_t* output) {
  return StringToIntImpl<uint64_t, 10>(input, output);
}
bool StringToSizeT(StringPiece input, size_t* output) {
  return StringToIntImpl<size_t, 10>(input, output);
}
bool HexStringToInt(StringPiece input, int* output) {
  return StringToIntImpl<int, 16>(input, output);
}

bool StringToDouble(StringPiece input, double* output) {
  int saved_errno = errno;
  // Cleared so that a nonzero value afterwards can only come from this conversion.
  errno = 0;
  size_t used = 0;
  *output = dtoa_strtod_piece(input.data(), input.size(), &used);
  bool ok = errno == 0 && !input.empty() && used == input.size() &&
            !IsAsciiWhitespace(input.data()[0]);
  // A range error stays visible to the caller; otherwise the earlier errno comes back, also after
  // a plain syntax failure.
  if (errno == 0) errno = saved_errno;
  return ok;
}

}  // namespace base
