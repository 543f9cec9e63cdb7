// Code-page conversions between narrow text and UTF-16, standing in for the
// system's MultiByteToWideChar/WideCharToMultiByte. The ANSI code page is
// fixed to 1251 and converted with our own 256-entry table: every byte
// round-trips (0x98 is U+0098); a character that 1251 lacks becomes '?'
// (one per code point, no best-fit). UTF-8 converts as base::UTF8ToUTF16 and
// base::UTF16ToUTF8 do. An empty input, or a code page other than those
// below, gives an empty result. Reentrant; any thread.
#ifndef BASE_STRINGS_SYS_STRING_CONVERSIONS_H_
#define BASE_STRINGS_SYS_STRING_CONVERSIONS_H_

#include <stdint.h>

#include <string>

#include "base/strings/string16.h"
#include "base/strings/string_piece.h"

namespace base {

// Code page numbers as the callers pass them.
inline constexpr uint32_t kCodePageAnsi = 0;  // CP_ACP: here always 1251.
inline constexpr uint32_t kCodePage1251 = 1251;
inline constexpr uint32_t kCodePageUtf8 = 65001;  // CP_UTF8

string16 SysMultiByteToWide(StringPiece mb, uint32_t code_page);
std::string SysWideToMultiByte(StringPiece16 wide, uint32_t code_page);

// ANSI (1251) <-> UTF-16.
string16 SysNativeMBToWide(StringPiece native_mb);
std::string SysWideToNativeMB(StringPiece16 wide);

// UTF-8 <-> UTF-16.
string16 SysUTF8ToWide(StringPiece utf8);
std::string SysWideToUTF8(StringPiece16 wide);

}  // namespace base

#endif  // BASE_STRINGS_SYS_STRING_CONVERSIONS_H_
