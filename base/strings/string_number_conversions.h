// Numbers to decimal or hexadecimal text and back, in the C locale whatever
// the process locale ("." is the decimal point). Reentrant; any thread.
//
// The parsers read only the piece they are given, never past it, and never
// throw. They return true only for a clean number (no surrounding
// whitespace, every character used) and always store a usable value: 0, the
// value of the digits before a bad character, or the type's limit on
// overflow.
#ifndef BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_
#define BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>

#include "base/strings/string16.h"
#include "base/strings/string_piece.h"

namespace base {

// Decimal, "-" before negative values, no "+", no leading zeros.
std::string IntToString(int value);
std::string UintToString(unsigned int value);
std::string Int64ToString(int64_t value);
std::string Uint64ToString(uint64_t value);
string16 IntToString16(int value);
string16 Int64ToString16(int64_t value);
string16 Uint64ToString16(uint64_t value);

std::string NumberToString(int value);
std::string NumberToString(unsigned int value);
std::string NumberToString(long value);
std::string NumberToString(unsigned long value);
std::string NumberToString(long long value);
std::string NumberToString(unsigned long long value);
// The shortest text that reads back as the same double, in the compact form
// of g_fmt (base/strings/dtoa.h): ".5", "1e+06", "-0", "Infinity", "NaN".
std::string NumberToString(double value);

// Two uppercase hex digits per byte, high nibble first, no separators.
std::string HexEncode(const void* bytes, size_t size);
std::string HexEncode(std::span<const uint8_t> bytes);

// Optional "+" or "-", then decimal digits.
bool StringToInt(StringPiece input, int* output);
bool StringToInt64(StringPiece input, int64_t* output);
// Optional "+", then decimal digits; "-" stores 0 and fails.
bool StringToUint(StringPiece input, unsigned* output);
bool StringToUint64(StringPiece input, uint64_t* output);
bool StringToSizeT(StringPiece input, size_t* output);
// Optional sign, optional "0x"/"0X" (skipped only when more text follows),
// hex digits; the value must fit in int (0x80000000 overflows, -0x80000000
// does not).
bool HexStringToInt(StringPiece input, int* output);

// The decimal grammar of dtoa_strtod over the whole piece: no surrounding
// whitespace, no trailing characters. The parsed value is stored whatever
// follows it. Overflow stores +-infinity; underflow stores 0 or the
// subnormal; both fail and leave errno at ERANGE. After success errno is as
// it was before the call.
bool StringToDouble(StringPiece input, double* output);

}  // namespace base

#endif  // BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_
