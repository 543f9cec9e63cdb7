/*
 * Converts between narrow text and UTF-16 by code page number. The two functions that take a code
 * page do the dispatch: 0 and 1251 go to the table converters in the unnamed namespace, 65001 to
 * the UTF-8 converters, and the short wrappers at the end just fix the number. The reverse table
 * is computed from the forward one at compile time, so an edit to the forward array changes both
 * directions together. Nothing here is mutable after that.
 */
#include "base/strings/sys_string_conversions.h"

#include <stdint.h>

#include <array>

#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

// Code page 1251, bytes 0x80-0xFF. Byte 0x98 has no character in the code
// page; it maps to U+0098 so that every byte survives a round trip.
constexpr char16 kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // C8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // D0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // D8
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // E8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // F0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // F8
};

// The reverse map over the BMP; 0 marks "not in 1251" (U+0000 is handled
// before the lookup).
constexpr std::array<uint8_t, 0x10000> MakeReverse1251() {
  // The braces zero the whole array, so a unit that neither loop writes keeps the "not in 1251"
  // mark.
  std::array<uint8_t, 0x10000> table{};
  for (int b = 1; b < 0x80; ++b) table[b] = static_cast<uint8_t>(b);
  // Inverts the high half: i = 0x40 holds 0x0410, so table[0x0410] becomes 0xC0.
  for (int i = 0; i < 128; ++i)
    table[kCp1251High[i]] = static_cast<uint8_t>(0x80 + i);
  return table;
}

// One byte for each possible char16 value, 64 KiB in all, so a lookup by any code unit stays in
// range without a check.
constexpr std::array<uint8_t, 0x10000> kReverse1251 = MakeReverse1251();

string16 Cp1251ToUTF16(StringPiece mb) {
  string16 result(mb.size(), 0);
  for (size_t i = 0; i < mb.size(); ++i) {
    // Where plain char is signed, 0xC0 would be negative and pass the test below as ASCII; the
    // cast keeps it at 192, which gives index 0x40.
    auto b = static_cast<uint8_t>(mb.data()[i]);
    result[i] = b < 0x80 ? b : kCp1251High[b - 0x80];
  }
  return result;
}

std::string UTF16ToCp1251(StringPiece16 wide) {
  std::string result;
  // Enough for the whole result, since a unit adds at most one byte.
  result.reserve(wide.size());
  const char16* p = wide.data();
  size_t n = wide.size();
  for (size_t i = 0; i < n; ++i) {
    char16 u = p[i];
    if (u == 0) {
      // U+0000 has entry 0 in the table, the same as a miss, and would come out as '?' without
      // this branch.
      result.push_back('\0');
      continue;
    }
    // A surrogate pair is one character 1251 lacks: one '?'.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 &&
        p[i + 1] <= 0xDFFF) {
      // Steps over the low half; the loop's own increment then leaves the pair.
      ++i;
      result.push_back('?');
      continue;
    }
    // A lone surrogate also lands here, finds 0 and becomes '?'.
    uint8_t b = kReverse1251[u];
    result.push_back(b ? static_cast<char>(b) : '?');
  }
  return result;
}

}  // namespace

string16 SysMultiByteToWide(StringPiece mb, uint32_t code_page) {
  if (mb.empty()) return string16();
  switch (code_page) {
    case kCodePageAnsi:
    case kCodePage1251:
      return Cp1251ToUTF16(mb);
    case kCodePageUtf8:
      return UTF8ToUTF16(mb);
    default:
      // The caller cannot tell this result from that of an empty input.
      return string16();
  }
}

std::string SysWideToMultiByte(StringPiece16 wide, uint32_t code_page) {
  if (wide.empty()) return std::string();
  switch (code_page) {
    case kCodePageAnsi:
    case kCodePage1251:
      return UTF16ToCp1251(wide);
    case kCodePageUtf8:
      return UTF16ToUTF8(wide);
    default:
      return std::string();
  }
}

string16 SysNativeMBToWide(StringPiece native_mb) {
  return SysMultiByteToWide(native_mb, kCodePageAnsi);
}

std::string SysWideToNativeMB(StringPiece16 wide) {
  return SysWideToMultiByte(wide, kCodePageAnsi);
}

string16 SysUTF8ToWide(StringPiece utf8) {
  return SysMultiByteToWide(utf8, kCodePageUtf8);
}

std::string SysWideToUTF8(StringPiece16 wide) {
  return SysWideToMultiByte(wide, kCodePageUtf8);
}

}  // namespace base
