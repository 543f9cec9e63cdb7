// Concatenation of text pieces into one new string, sized once.
// Reentrant; any thread.
#ifndef BASE_STRINGS_STRCAT_H_
#define BASE_STRINGS_STRCAT_H_

#include <initializer_list>
#include <span>
#include <string>

#include "base/strings/string16.h"
#include "base/strings/string_piece.h"

namespace base {

// An empty span gives an empty string.
std::string StrCat(std::span<const StringPiece> pieces);
string16 StrCat(std::span<const StringPiece16> pieces);

// Lets callers write a braced list. The list's backing array lives until the end of the call's
// full expression, and the result is a new string, so nothing returned refers to the pieces.
inline std::string StrCat(std::initializer_list<StringPiece> pieces) {
  return StrCat(std::span<const StringPiece>(pieces.begin(), pieces.size()));
}
inline string16 StrCat(std::initializer_list<StringPiece16> pieces) {
  return StrCat(std::span<const StringPiece16>(pieces.begin(), pieces.size()));
}

// Appends the pieces to *dest, growing it once.
void StrAppend(std::string* dest, std::span<const StringPiece> pieces);
void StrAppend(string16* dest, std::span<const StringPiece16> pieces);

// Pieces may view *dest itself: with s holding "xy", StrAppend(&s, {s}) leaves "xyxy".
inline void StrAppend(std::string* dest,
                      std::initializer_list<StringPiece> pieces) {
  StrAppend(dest, std::span<const StringPiece>(pieces.begin(), pieces.size()));
}
inline void StrAppend(string16* dest,
                      std::initializer_list<StringPiece16> pieces) {
  StrAppend(dest,
            std::span<const StringPiece16>(pieces.begin(), pieces.size()));
}

}  // namespace base

#endif  // BASE_STRINGS_STRCAT_H_
