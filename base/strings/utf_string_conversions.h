// Conversions between UTF-8, UTF-16 and ASCII. They never fail: ill-formed
// UTF-8 becomes one U+FFFD per maximal subpart, a lone surrogate becomes
// U+FFFD. ASCII input takes a plain copy loop. Reentrant; any thread.
//
// The "Wide" names are kept for callers written against a 16-bit wchar_t:
// the wide string type here is base::string16.
#ifndef BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
#define BASE_STRINGS_UTF_STRING_CONVERSIONS_H_

#include <string>

#include "base/strings/string16.h"
#include "base/strings/string_piece.h"

namespace base {

string16 UTF8ToUTF16(StringPiece utf8);
string16 UTF8ToWide(StringPiece utf8);
std::string UTF16ToUTF8(StringPiece16 utf16);
std::string WideToUTF8(StringPiece16 wide);
string16 WideToUTF16(StringPiece16 wide);
string16 UTF16ToWide(StringPiece16 utf16);

// Each byte becomes one code unit of the same value. Meant for ASCII text;
// bytes 0x80-0xFF become U+0080-U+00FF.
string16 ASCIIToUTF16(StringPiece ascii);
// Each code unit becomes one byte, its low 8 bits (U+043F becomes 0x3F).
std::string UTF16ToASCII(StringPiece16 utf16);

// True when every byte (code unit) is below 0x80; the empty text is ASCII.
bool IsStringASCII(StringPiece str);
bool IsStringASCII(StringPiece16 str);

}  // namespace base

#endif  // BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
