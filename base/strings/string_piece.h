// Non-owning views of text: base::StringPiece over narrow characters and
// base::StringPiece16 over UTF-16 code units. A piece is a pointer and a
// length, passed by value; it owns nothing and is valid only while the text
// it views lives unchanged. The viewed text need not be NUL-terminated and
// may hold NULs. Any thread may use a piece it holds.
//
// Unlike std::string_view, positions out of range never throw: substr clamps
// and searches answer npos. Indexing past the end and removing more than the
// length are programming errors and end the process.
#ifndef BASE_STRINGS_STRING_PIECE_H_
#define BASE_STRINGS_STRING_PIECE_H_

#include <stddef.h>

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/strings/string16.h"

namespace base {

// Compares n characters of two buffers: -1, 0 or 1 at the first difference.
// Narrow characters order as signed 8-bit values (0x80-0xFF before ASCII),
// whatever the signedness of char on the target.
int CompareChars(const char* a, const char* b, size_t n);
// UTF-16 code units order as unsigned 16-bit values.
int CompareChars16(const char16* a, const char16* b, size_t n);

// The strings library sits below the logging library, so a failed range
// check of a piece cannot log by itself. The logging library installs its
// fatal-check reporter here at start-up (the handler must not return).
// Without one, the condition goes to standard error and the process ends
// by SIGTRAP, as a failed check does.
using StringPieceCheckHandler = void (*)(const char* file, int line,
                                         const char* condition);
void SetStringPieceCheckHandler(StringPieceCheckHandler handler);

namespace internal {
// Reports a failed range check ("i < length_", "n <= length_") and ends
// the process.
[[noreturn]] void StringPieceCheckFailed(const char* condition);

inline int ComparePieceChars(const char* a, const char* b, size_t n) {
  return CompareChars(a, b, n);
}
inline int ComparePieceChars(const char16* a, const char16* b, size_t n) {
  return CompareChars16(a, b, n);
}
}  // namespace internal

template <typename CharT>
class BasicStringPiece {
 public:
  using value_type = CharT;
  using pointer = const CharT*;
  using const_pointer = const CharT*;
  using reference = const CharT&;
  using const_reference = const CharT&;
  using iterator = const CharT*;
  using const_iterator = const CharT*;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using string_type = std::basic_string<CharT>;

  static constexpr size_type npos = static_cast<size_type>(-1);

  constexpr BasicStringPiece() = default;
  // A NUL-terminated text; a null pointer gives the empty piece.
  constexpr BasicStringPiece(const CharT* str)  // NOLINT(runtime/explicit)
      : ptr_(str), length_(str ? std::char_traits<CharT>::length(str) : 0) {}
  constexpr BasicStringPiece(const CharT* data, size_type length)
      : ptr_(data), length_(length) {}
  BasicStringPiece(const string_type& str)  // NOLINT(runtime/explicit)
      : ptr_(str.data()), length_(str.size()) {}
  constexpr BasicStringPiece(  // NOLINT(runtime/explicit)
      std::basic_string_view<CharT> view)
      : ptr_(view.data()), length_(view.size()) {}

  constexpr const CharT* data() const { return ptr_; }
  constexpr size_type size() const { return length_; }
  constexpr size_type length() const { return length_; }
  constexpr bool empty() const { return length_ == 0; }

  constexpr const_iterator begin() const { return ptr_; }
  constexpr const_iterator end() const { return ptr_ + length_; }
  constexpr const_iterator cbegin() const { return begin(); }
  constexpr const_iterator cend() const { return end(); }

  void clear() {
    ptr_ = nullptr;
    length_ = 0;
  }
  void set(const CharT* data, size_type length) {
    ptr_ = data;
    length_ = length;
  }

  const CharT& operator[](size_type i) const {
    if (!(i < length_)) internal::StringPieceCheckFailed("i < length_");
    return ptr_[i];
  }
  const CharT& front() const { return (*this)[0]; }
  const CharT& back() const {
    if (length_ == 0) internal::StringPieceCheckFailed("i < length_");
    return ptr_[length_ - 1];
  }

  void remove_prefix(size_type n) {
    if (!(n <= length_)) internal::StringPieceCheckFailed("n <= length_");
    ptr_ += n;
    length_ -= n;
  }
  void remove_suffix(size_type n) {
    if (!(n <= length_)) internal::StringPieceCheckFailed("n <= length_");
    length_ -= n;
  }

  // A start beyond the end gives the empty piece at the end.
  BasicStringPiece substr(size_type pos, size_type n = npos) const {
    size_type start = pos < length_ ? pos : length_;
    size_type rest = length_ - start;
    return BasicStringPiece(ptr_ + start, n < rest ? n : rest);
  }

  int compare(BasicStringPiece other) const {
    size_type n = length_ < other.length_ ? length_ : other.length_;
    int r = internal::ComparePieceChars(ptr_, other.ptr_, n);
    if (r != 0) return r;
    if (length_ == other.length_) return 0;
    return length_ < other.length_ ? -1 : 1;
  }

  bool starts_with(BasicStringPiece prefix) const {
    return prefix.length_ <= length_ &&
           internal::ComparePieceChars(ptr_, prefix.ptr_, prefix.length_) == 0;
  }
  bool ends_with(BasicStringPiece suffix) const {
    return suffix.length_ <= length_ &&
           internal::ComparePieceChars(ptr_ + length_ - suffix.length_,
                                       suffix.ptr_, suffix.length_) == 0;
  }

  // Searches. All positions are clamped; "not found" is npos.
  size_type find(CharT c, size_type pos = 0) const;
  size_type find(BasicStringPiece s, size_type pos = 0) const;
  size_type rfind(CharT c, size_type pos = npos) const;
  size_type rfind(BasicStringPiece s, size_type pos = npos) const;
  size_type find_first_of(CharT c, size_type pos = 0) const {
    return find(c, pos);
  }
  size_type find_first_of(BasicStringPiece set, size_type pos = 0) const;
  size_type find_last_of(CharT c, size_type pos = npos) const {
    return rfind(c, pos);
  }
  size_type find_last_of(BasicStringPiece set, size_type pos = npos) const;
  size_type find_first_not_of(BasicStringPiece set, size_type pos = 0) const;
  size_type find_last_not_of(BasicStringPiece set, size_type pos = npos) const;

  // Owned copies.
  string_type as_string() const {
    return empty() ? string_type() : string_type(ptr_, length_);
  }
  string_type ToString() const { return as_string(); }
  string_type ToString16() const { return as_string(); }
  // Appends the viewed text to *target; nothing for an empty piece.
  void AppendToString(string_type* target) const;
  // Replaces *target with the viewed text; an empty piece clears it.
  void CopyToString(string_type* target) const;

  constexpr operator std::basic_string_view<CharT>() const {
    return std::basic_string_view<CharT>(ptr_, length_);
  }

  friend bool operator==(BasicStringPiece a, BasicStringPiece b) {
    return a.length_ == b.length_ &&
           internal::ComparePieceChars(a.ptr_, b.ptr_, a.length_) == 0;
  }
  friend bool operator!=(BasicStringPiece a, BasicStringPiece b) {
    return !(a == b);
  }
  friend bool operator<(BasicStringPiece a, BasicStringPiece b) {
    return a.compare(b) < 0;
  }
  friend bool operator>(BasicStringPiece a, BasicStringPiece b) {
    return a.compare(b) > 0;
  }
  friend bool operator<=(BasicStringPiece a, BasicStringPiece b) {
    return a.compare(b) <= 0;
  }
  friend bool operator>=(BasicStringPiece a, BasicStringPiece b) {
    return a.compare(b) >= 0;
  }

 private:
  const CharT* ptr_ = nullptr;
  size_type length_ = 0;
};

using StringPiece = BasicStringPiece<char>;
using StringPiece16 = BasicStringPiece<char16>;

extern template class BasicStringPiece<char>;
extern template class BasicStringPiece<char16>;

// Writes exactly the piece's characters, unformatted (no width or fill).
std::ostream& operator<<(std::ostream& o, StringPiece piece);
// Writes the text as UTF-8 (ill-formed UTF-16 becomes U+FFFD).
std::ostream& operator<<(std::ostream& o, StringPiece16 piece);

}  // namespace base

namespace std {
template <>
struct hash<base::StringPiece> {
  size_t operator()(base::StringPiece s) const {
    return hash<string_view>()(string_view(s));
  }
};
template <>
struct hash<base::StringPiece16> {
  size_t operator()(base::StringPiece16 s) const {
    return hash<u16string_view>()(u16string_view(s));
  }
};
}  // namespace std

#endif  // BASE_STRINGS_STRING_PIECE_H_
