// Small text operations shared across the server: ASCII case-insensitive
// comparison, prefix tests, ASCII case folding, Unicode whitespace trimming,
// bounded copies into fixed buffers and file-mode flags. Only A-Z and a-z
// fold; bytes 0x80-0xFF and code units above 0x7F never change (Cyrillic
// case folding is not ASCII folding). Reentrant; any thread.
#ifndef BASE_STRINGS_STRING_UTIL_H_
#define BASE_STRINGS_STRING_UTIL_H_

#include <stddef.h>

#include <string>
#include <type_traits>

#include "base/strings/string16.h"
#include "base/strings/string_piece.h"

namespace base {

enum class CompareCase {
  SENSITIVE = 0,
  INSENSITIVE_ASCII = 1,
};

// Bits of the ends to trim, and of the ends where something was trimmed.
enum TrimPositions {
  TRIM_NONE = 0,
  TRIM_LEADING = 1 << 0,
  TRIM_TRAILING = 1 << 1,
  TRIM_ALL = TRIM_LEADING | TRIM_TRAILING,
};

// The 25 Unicode whitespace code points that TrimWhitespace removes,
// NUL-terminated.
extern const char16 kWhitespaceUTF16[];
// ASCII whitespace: TAB, LF, VT, FF, CR, space; NUL-terminated.
extern const char kWhitespaceASCII[];

template <typename Char>
requires std::is_integral_v<Char>
constexpr Char ToLowerASCII(Char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c + ('a' - 'A')) : c;
}
template <typename Char>
requires std::is_integral_v<Char>
constexpr Char ToUpperASCII(Char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<Char>(c - ('a' - 'A')) : c;
}
template <typename Char>
requires std::is_integral_v<Char>
constexpr bool IsAsciiDigit(Char c) { return c >= '0' && c <= '9'; }
template <typename Char>
requires std::is_integral_v<Char>
constexpr bool IsAsciiAlpha(Char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// The C locale's isspace set, independent of the process locale.
template <typename Char>
requires std::is_integral_v<Char>
constexpr bool IsAsciiWhitespace(Char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

std::string ToLowerASCII(StringPiece str);
string16 ToLowerASCII(StringPiece16 str);
std::string ToUpperASCII(StringPiece str);
string16 ToUpperASCII(StringPiece16 str);

// -1, 0 or 1 after folding A-Z; bytes order as signed 8-bit values; when one
// is a prefix of the other the shorter orders first.
int CompareCaseInsensitiveASCII(StringPiece a, StringPiece b);
int CompareCaseInsensitiveASCII(StringPiece16 a, StringPiece16 b);
bool EqualsCaseInsensitiveASCII(StringPiece a, StringPiece b);
bool EqualsCaseInsensitiveASCII(StringPiece16 a, StringPiece16 b);

// An empty search text gives true; a case mode other than the two defined
// gives false.
bool StartsWith(StringPiece str, StringPiece search_for,
                CompareCase case_sensitivity);
bool StartsWith(StringPiece16 str, StringPiece16 search_for,
                CompareCase case_sensitivity);
bool EndsWith(StringPiece str, StringPiece search_for,
              CompareCase case_sensitivity);
bool EndsWith(StringPiece16 str, StringPiece16 search_for,
              CompareCase case_sensitivity);

// Removes the Unicode whitespace of kWhitespaceUTF16 from the requested
// ends. Returns the bits of the ends where something was removed; an input
// of only whitespace gives an empty output and returns the requested bits.
TrimPositions TrimWhitespace(const string16& input, TrimPositions positions,
                             string16* output);
// The same over ASCII whitespace for narrow text.
TrimPositions TrimWhitespaceASCII(const std::string& input,
                                  TrimPositions positions, std::string* output);
StringPiece TrimWhitespaceASCII(StringPiece input, TrimPositions positions);

// Copies the NUL-terminated src into dst of dst_size bytes, always
// NUL-terminating when dst_size > 0. Returns strlen(src): a result of
// dst_size or more means the copy was cut.
size_t strlcpy(char* dst, const char* src, size_t dst_size);

// Inserts `c` into an fopen-style mode before its first ',' (so "r,ccs=..."
// keeps its suffix), or appends it.
void AppendModeCharacter(char16 c, string16* mode);
void AppendModeCharacter(char c, std::string* mode);

}  // namespace base

#endif  // BASE_STRINGS_STRING_UTIL_H_
