/*
 * Folds, compares, matches and trims text, and does two small buffer edits: a bounded copy and a
 * mode flag insertion. The narrow and UTF-16 overloads of folding, comparing and matching forward
 * to shared templates, so both widths follow one algorithm and differ only in how OrderValue ranks
 * a character. The trims that write to an output string share TrimT, while the piece overload of
 * TrimWhitespaceASCII returns a view into its input. No state is kept between calls.
 */
#include "base/strings/string_util.h"

#include <stdint.h>
#include <string.h>

namespace base {

// The closing 0 lets a StringPiece16 measure the array. It is not part of the resulting set, so a
// U+0000 in the text is not trimmed.
const char16 kWhitespaceUTF16[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0};

const char kWhitespaceASCII[] = "\t\n\v\f\r ";

namespace {

// Narrow characters compare as signed bytes, UTF-16 units as unsigned.
inline int OrderValue(char c) { return static_cast<int8_t>(c); }
inline int OrderValue(char16 c) { return c; }

// Both sides are folded before they are ranked, so '[' (0x5B) orders before 'A', which counts as
// 0x61. If the common length matches, size decides: "ab" against "AB " gives -1.
template <typename Char>
int CompareFolded(BasicStringPiece<Char> a, BasicStringPiece<Char> b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int x = OrderValue(ToLowerASCII(a.data()[i]));
    int y = OrderValue(ToLowerASCII(b.data()[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Both buffers must hold at least n characters; callers compare lengths first. With n = 0 nothing
// is read, so null pointers are fine.
template <typename Char>
bool EqualsFolded(const Char* a, const Char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

template <typename Char>
bool StartsWithT(BasicStringPiece<Char> str, BasicStringPiece<Char> search,
                 CompareCase case_sensitivity) {
  // Without this test substr would clamp the head to less than search.size(), and EqualsFolded
  // would read past it.
  if (search.size() > str.size()) return false;
  BasicStringPiece<Char> head = str.substr(0, search.size());
  switch (case_sensitivity) {
    case CompareCase::SENSITIVE:
      return head == search;
    case CompareCase::INSENSITIVE_ASCII:
      return EqualsFolded(head.data(), search.data(), search.size());
  }
  // Reached when the mode is neither enumerator, for example a cast from 2.
  return false;
}

template <typename Char>
bool EndsWithT(BasicStringPiece<Char> str, BasicStringPiece<Char> search,
               CompareCase case_sensitivity) {
  // Also keeps the subtraction below from wrapping. For "file.JSON" and ".json" the tail starts at
  // 9 - 5 = 4.
  if (search.size() > str.size()) return false;
  BasicStringPiece<Char> tail = str.substr(str.size() - search.size());
  switch (case_sensitivity) {
    case CompareCase::SENSITIVE:
      return tail == search;
    case CompareCase::INSENSITIVE_ASCII:
      return EqualsFolded(tail.data(), search.data(), search.size());
  }
  return false;
}

template <typename Char, typename Fold>
std::basic_string<Char> FoldCase(BasicStringPiece<Char> str, Fold fold) {
  std::basic_string<Char> result;
  result.reserve(str.size());
  for (Char c : str) result.push_back(fold(c));
  return result;
}

// Finds the first and last kept indexes, both inclusive, and copies that range. For "  z " with
// TRIM_ALL, last is 3 and first and end are both 2, so one character is copied and both bits are
// returned.
template <typename String>
TrimPositions TrimT(const String& input,
                    BasicStringPiece<typename String::value_type> set,
                    TrimPositions positions, String* output) {
  using Piece = BasicStringPiece<typename String::value_type>;
  Piece piece(input);
  // Must come before size() - 1, which would wrap for an empty piece. Nothing was removed, so the
  // result is TRIM_NONE whatever was requested.
  if (piece.empty()) {
    output->clear();
    return TRIM_NONE;
  }
  const size_t last = piece.size() - 1;
  // An end that was not requested keeps its outermost index, so it can neither be npos nor set a
  // bit below.
  const size_t first =
      (positions & TRIM_LEADING) ? piece.find_first_not_of(set) : 0;
  const size_t end =
      (positions & TRIM_TRAILING) ? piece.find_last_not_of(set) : last;
  if (first == Piece::npos || end == Piece::npos) {
    // All whitespace.
    output->clear();
    return positions;
  }
  int trimmed =
      (first != 0 ? TRIM_LEADING : 0) | (end != last ? TRIM_TRAILING : 0);
  // substr first: input and output may be the same string.
  *output = input.substr(first, end - first + 1);
  return static_cast<TrimPositions>(trimmed);
}

}  // namespace

std::string ToLowerASCII(StringPiece str) {
  // The lambda is needed because ToLowerASCII names several overloads, from which Fold cannot be
  // deduced.
  return FoldCase(str, [](char c) { return ToLowerASCII(c); });
}
string16 ToLowerASCII(StringPiece16 str) {
  return FoldCase(str, [](char16 c) { return ToLowerASCII(c); });
}
std::string ToUpperASCII(StringPiece str) {
  return FoldCase(str, [](char c) { return ToUpperASCII(c); });
}
string16 ToUpperASCII(StringPiece16 str) {
  return FoldCase(str, [](char16 c) { return ToUpperASCII(c); });
}

int CompareCaseInsensitiveASCII(StringPiece a, StringPiece b) {
  return CompareFolded(a, b);
}
int CompareCaseInsensitiveASCII(StringPiece16 a, StringPiece16 b) {
  return CompareFolded(a, b);
}

bool EqualsCaseInsensitiveASCII(StringPiece a, StringPiece b) {
  return a.size() == b.size() && EqualsFolded(a.data(), b.data(), a.size());
}
bool EqualsCaseInsensitiveASCII(StringPiece16 a, StringPiece16 b) {
  return a.size() == b.size() && EqualsFolded(a.data(), b.data(), a.size());
}

bool StartsWith(StringPiece str, StringPiece search_for,
                CompareCase case_sensitivity) {
  return StartsWithT(str, search_for, case_sensitivity);
}
bool StartsWith(StringPiece16 str, StringPiece16 search_for,
                CompareCase case_sensitivity) {
  return StartsWithT(str, search_for, case_sensitivity);
}
bool EndsWith(StringPiece str, StringPiece search_for,
              CompareCase case_sensitivity) {
  return EndsWithT(str, search_for, case_sensitivity);
}
bool EndsWith(StringPiece16 str, StringPiece16 search_for,
              CompareCase case_sensitivity) {
  return EndsWithT(str, search_for, case_sensitivity);
}

TrimPositions TrimWhitespace(const string16& input, TrimPositions positions,
                             string16* output) {
  return TrimT(input, StringPiece16(kWhitespaceUTF16), positions, output);
}

TrimPositions TrimWhitespaceASCII(const std::string& input,
                                  TrimPositions positions,
                                  std::string* output) {
  return TrimT(input, StringPiece(kWhitespaceASCII), positions, output);
}

// The result views the input's characters, so it is valid only as long as they are. When nothing
// is left it is a default piece with a null pointer, not a position inside the input.
StringPiece TrimWhitespaceASCII(StringPiece input, TrimPositions positions) {
  StringPiece set(kWhitespaceASCII);
  size_t first = (positions & TRIM_LEADING) ? input.find_first_not_of(set) : 0;
  if (first == StringPiece::npos) return StringPiece();
  size_t end = (positions & TRIM_TRAILING) ? input.find_last_not_of(set)
                                           : input.size() - 1;
  // Also catches an empty input with TRIM_NONE, where size() - 1 wraps to exactly npos.
  if (end == StringPiece::npos) return StringPiece();
  return input.substr(first, end - first + 1);
}

size_t strlcpy(char* dst, const char* src, size_t dst_size) {
  size_t i = 0;
  // Written as i + 1 < dst_size because dst_size - 1 would wrap for 0. Copying "abcdef" into 4
  // bytes stops at i = 3, puts the terminator at index 3 and returns 3 + strlen("def") = 6.
  for (; i + 1 < dst_size; ++i) {
    dst[i] = src[i];
    if (src[i] == '\0') return i;
  }
  if (dst_size != 0) dst[dst_size - 1] = '\0';
  return i + strlen(src + i);
}

// The flag goes in unconditionally, so adding one that is already there doubles it.
void AppendModeCharacter(char16 c, string16* mode) {
  size_t comma = mode->find(u',');
  mode->insert(comma == string16::npos ? mode->size() : comma, 1, c);
}

void AppendModeCharacter(char c, std::string* mode) {
  size_t comma = mode->find(',');
  mode->insert(comma == std::string::npos ? mode->size() : comma, 1, c);
}

}  // namespace base
