// Single-code-point building blocks of the UTF conversions, for decoders
// that walk text themselves (the JSON reader). Reentrant; any thread.
#ifndef BASE_STRINGS_UTF_STRING_CONVERSION_UTILS_H_
#define BASE_STRINGS_UTF_STRING_CONVERSION_UTILS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/strings/string16.h"

namespace base {

// Below 0x110000 and outside the surrogates D800-DFFF.
constexpr bool IsValidCodepoint(uint32_t code_point) {
  return code_point < 0xD800u ||
         (code_point >= 0xE000u && code_point < 0x110000u);
}

// Decodes one UTF-8 sequence. `*index` points just past `lead` (a byte of
// 0x80 or more) inside text[0, length). Returns the code point and moves
// *index past the bytes used; for an ill-formed sequence returns -1 and
// moves *index past the longest well-formed prefix (the lead alone counts
// as consumed already). Noncharacters (U+FDD0-U+FDEF, U+xFFFE, U+xFFFF) are
// valid. Never reads at or beyond `length`.
int32_t DecodeUTF8Sequence(const char* text, size_t length, size_t* index,
                           uint8_t lead);

// Reads one character at *index of text[0, length) and leaves *index on the
// last byte that belongs to it. True when the code point is a valid scalar
// value (below D800, or E000-10FFFF); on failure *code_point holds the
// decoder's result cast to unsigned.
bool ReadUTF8Character(const char* text, int length, int* index,
                       uint32_t* code_point);

// Appends the standard UTF-8 form (1-4 bytes) of a code point.
void AppendUTF8Character(uint32_t code_point, std::string* output);
// Appends one code unit, or a surrogate pair above U+FFFF.
void AppendUTF16Character(uint32_t code_point, string16* output);

}  // namespace base

#endif  // BASE_STRINGS_UTF_STRING_CONVERSION_UTILS_H_
