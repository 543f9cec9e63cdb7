/*
 * Numbers go through the base library's conversions; narrow text is copied and wide text is
 * converted. The float, pointer and string16 overloads pass on to the double or piece overload of
 * their kind, so each conversion is written once. Parsing into 8 or 16 bits reads a full unsigned
 * first and then checks it against the narrower range.
 */
#include "common/format.h"

#include <limits>

#include "base/strings/dtoa.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/sys_string_conversions.h"

namespace {

// Parses an unsigned decimal text into a narrower type: above the type's
// range the conversion fails and stores the type's maximum.
template <class T>
bool ParseNarrowUnsigned(base::StringPiece text, T& value) {
  unsigned wide = 0;
  bool ok = base::StringToUint(text, &wide);
  // Tested before the flag, so text too large even for unsigned is clamped as well: "4294967296"
  // leaves 4294967295 in `wide`, which gives 255 for a uint8_t.
  if (wide > std::numeric_limits<T>::max()) {
    value = std::numeric_limits<T>::max();
    return false;
  }
  // The number fits here, so the cast loses nothing. A failed conversion still hands over what it
  // read: "12x" stores 12 and returns false.
  value = static_cast<T>(wide);
  return ok;
}

}  // namespace

std::string ToString(int8_t value) { return base::IntToString(value); }

std::string ToString(uint8_t value) { return base::UintToString(value); }

std::string ToString(int16_t value) { return base::IntToString(value); }

std::string ToString(uint16_t value) { return base::UintToString(value); }

std::string ToString(int value) { return base::IntToString(value); }

std::string ToString(unsigned value) { return base::UintToString(value); }

std::string ToString(int64_t value) { return base::Int64ToString(value); }

std::string ToString(uint64_t value) { return base::Uint64ToString(value); }

std::string ToString(bool value) { return base::IntToString(value ? 1 : 0); }

std::string ToString(float value) {
  return ToString(static_cast<double>(value));
}

std::string ToString(double value) {
  char buffer[base::kGFmtBufferSize];
  return base::g_fmt(buffer, value);
}

std::string ToString(base::StringPiece value) {
  // The size is passed on because a piece need not end in a null.
  return std::string(value.data(), value.size());
}

std::string ToString(const char* value) {
  return ToString(base::StringPiece(value));
}

std::string ToString(const std::string& value) { return value; }

std::string ToString(base::StringPiece16 value) {
  return base::SysWideToNativeMB(value);
}

std::string ToString(const base::char16* value) {
  return ToString(base::StringPiece16(value));
}

std::string ToString(const base::string16& value) {
  return ToString(base::StringPiece16(value));
}

std::string ToString(const void* data, size_t size) {
  if (size == 0) return std::string();
  return base::HexEncode(data, size);
}

bool Parse(base::StringPiece text, uint8_t& value) {
  return ParseNarrowUnsigned(text, value);
}

bool Parse(base::StringPiece text, uint16_t& value) {
  return ParseNarrowUnsigned(text, value);
}

bool Parse(base::StringPiece text, unsigned& value) {
  return base::StringToUint(text, &value);
}

bool Parse(base::StringPiece text, double& value) {
  return base::StringToDouble(text, &value);
}
