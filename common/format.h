// `ToString` and `Parse`: one name for turning plain values into narrow text
// and back, used by value texts, log attributes, frame dumps and device
// address parsing. Each overload picks the base library's conversion for its
// type. Free functions without state, callable on any thread.

#ifndef COMMON_FORMAT_H_
#define COMMON_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/strings/string16.h"
#include "base/strings/string_piece.h"

// Decimal text, "-" for negatives.
std::string ToString(int8_t value);
std::string ToString(uint8_t value);
std::string ToString(int16_t value);
std::string ToString(uint16_t value);
std::string ToString(int value);
std::string ToString(unsigned value);
std::string ToString(int64_t value);
std::string ToString(uint64_t value);

// "1" or "0".
std::string ToString(bool value);

// The shortest text that reads back as the same double, without a leading
// zero before the point (".5", "-.25") and in exponent form when the decimal
// exponent is below -3 or far beyond the digits ("1e-05", "1e+06"). A float
// is widened to double first.
std::string ToString(float value);
std::string ToString(double value);

// A copy of the text. The pointer and string overloads exist so that a
// literal never picks the bool overload.
std::string ToString(base::StringPiece value);
std::string ToString(const char* value);
std::string ToString(const std::string& value);

// The text in the system's ANSI code page (1251); characters it lacks
// become '?'.
std::string ToString(base::StringPiece16 value);
std::string ToString(const base::char16* value);
std::string ToString(const base::string16& value);

// Two uppercase hexadecimal digits per byte, no separators. A size of 0
// gives "" without reading `data`.
std::string ToString(const void* data, size_t size);

// Unsigned decimal text that must take the whole input. The result is the
// conversion's success flag; `value` always receives what the conversion
// stored (0, the partial value, or the type's limit on overflow).
bool Parse(base::StringPiece text, uint8_t& value);
bool Parse(base::StringPiece text, uint16_t& value);
bool Parse(base::StringPiece text, unsigned& value);

// A double that must take the whole text.
bool Parse(base::StringPiece text, double& value);

#endif  // COMMON_FORMAT_H_
