/*
 * Implements comparison, searching and copying for narrow and UTF-16 pieces. Searches return an
 * index from the start of the piece, or npos; forward ones begin at pos, backward ones clamp pos
 * to the last possible start. Set searches go through a matcher chosen by character type. The one
 * piece of shared mutable state is an atomic handler, called when a check fails and before the
 * process is ended.
 */
#include "base/strings/string_piece.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <ostream>

#include "base/strings/utf_string_conversions.h"

namespace base {

// Returns -1, 0 or 1 by the first differing pair. Byte 0x80 counts as -128 and so sorts before
// 'a', the opposite of memcmp.
int CompareChars(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Signed order on every target, also where char is unsigned.
    auto x = static_cast<int8_t>(a[i]);
    auto y = static_cast<int8_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Compares code units, not code points: U+10000 starts with 0xD800 and so sorts before U+FFFD.
int CompareChars16(const char16* a, const char16* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

namespace {
std::atomic<StringPieceCheckHandler> g_check_handler{nullptr};
}  // namespace

void SetStringPieceCheckHandler(StringPieceCheckHandler handler) {
  // Release pairs with the acquire in StringPieceCheckFailed: a thread that sees the handler also
  // sees what was written before it was set.
  g_check_handler.store(handler, std::memory_order_release);
}

namespace internal {

void StringPieceCheckFailed(const char* condition) {
  if (StringPieceCheckHandler handler =
          g_check_handler.load(std::memory_order_acquire)) {
    // A handler that returns does not save the process; the message and the stop follow. The line
    // passed is the one here, so condition is what identifies the check.
    handler(__FILE__, __LINE__, condition);
  }
  // Async-signal-safe and allocation-free: the process may be in any state.
  static const char kPrefix[] = "Check failed: ";
  ssize_t ignored = write(STDERR_FILENO, kPrefix, sizeof(kPrefix) - 1);
  ignored = write(STDERR_FILENO, condition, strlen(condition));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  raise(SIGTRAP);
  abort();
}

}  // namespace internal

template <typename CharT>
typename BasicStringPiece<CharT>::size_type BasicStringPiece<CharT>::find(
    CharT c, size_type pos) const {
  for (size_type i = pos; i < length_; ++i) {
    if (ptr_[i] == c) return i;
  }
  return npos;
}

template <typename CharT>
typename BasicStringPiece<CharT>::size_type BasicStringPiece<CharT>::find(
    BasicStringPiece s, size_type pos) const {
  if (pos > length_) return npos;
  // An empty needle matches at pos, the end included. The range test above also keeps length_ -
  // pos from wrapping.
  if (s.length_ == 0) return pos;
  if (s.length_ > length_ - pos) return npos;
  std::basic_string_view<CharT> self(ptr_, length_);
  size_type r =
      self.find(std::basic_string_view<CharT>(s.ptr_, s.length_), pos);
  return r == std::basic_string_view<CharT>::npos ? npos : r;
}

template <typename CharT>
typename BasicStringPiece<CharT>::size_type BasicStringPiece<CharT>::rfind(
    CharT c, size_type pos) const {
  if (length_ == 0) return npos;
  // Starts at pos or the last character, whichever is lower. The loop has no end condition because
  // i is unsigned: at 0 the break must come before --i wraps.
  for (size_type i = pos < length_ - 1 ? pos : length_ - 1;; --i) {
    if (ptr_[i] == c) return i;
    if (i == 0) break;
  }
  return npos;
}

template <typename CharT>
typename BasicStringPiece<CharT>::size_type BasicStringPiece<CharT>::rfind(
    BasicStringPiece s, size_type pos) const {
  if (length_ < s.length_) return npos;
  // With length 3, an empty needle is found at 1 for pos 1 and at 3 for pos 9.
  if (s.length_ == 0) return pos < length_ ? pos : length_;
  std::basic_string_view<CharT> self(ptr_, length_);
  size_type r =
      self.rfind(std::basic_string_view<CharT>(s.ptr_, s.length_), pos);
  return r == std::basic_string_view<CharT>::npos ? npos : r;
}

namespace {

// Marks the bytes of a narrow set; a 16-bit set is scanned directly.
struct ByteSet {
  explicit ByteSet(StringPiece set) {
    // Where char is signed, a byte such as 0xFF would index at -1 without the cast. flags is
    // zeroed before this body runs.
    for (char c : set) flags[static_cast<unsigned char>(c)] = true;
  }
  bool Has(char c) const { return flags[static_cast<unsigned char>(c)]; }
  bool flags[256] = {};
};

bool InSet(StringPiece16 set, char16 c) {
  for (char16 x : set) {
    if (x == c) return true;
  }
  return false;
}

template <typename CharT>
struct SetMatcher;

template <>
struct SetMatcher<char> {
  explicit SetMatcher(StringPiece set) : bytes(set) {}
  bool Has(char c) const { return bytes.Has(c); }
  ByteSet bytes;
};

template <>
struct SetMatcher<char16> {
  explicit SetMatcher(StringPiece16 set) : set(set) {}
  bool Has(char16 c) const { return InSet(set, c); }
  // Holds the piece, not the characters, so the set's text must outlive the matcher.
  StringPiece16 set;
};

}  // namespace

template <typename CharT>
typename BasicStringPiece<CharT>::size_type
BasicStringPiece<CharT>::find_first_of(BasicStringPiece set,
                                       size_type pos) const {
  if (length_ == 0 || set.length_ == 0) return npos;
  if (set.length_ == 1) return find(set.ptr_[0], pos);
  SetMatcher<CharT> matcher(set);
  for (size_type i = pos; i < length_; ++i) {
    if (matcher.Has(ptr_[i])) return i;
  }
  return npos;
}

template <typename CharT>
typename BasicStringPiece<CharT>::size_type
BasicStringPiece<CharT>::find_last_of(BasicStringPiece set,
                                      size_type pos) const {
  if (length_ == 0 || set.length_ == 0) return npos;
  if (set.length_ == 1) return rfind(set.ptr_[0], pos);
  SetMatcher<CharT> matcher(set);
  for (size_type i = pos < length_ - 1 ? pos : length_ - 1;; --i) {
    if (matcher.Has(ptr_[i])) return i;
    if (i == 0) break;
  }
  return npos;
}

template <typename CharT>
typename BasicStringPiece<CharT>::size_type
BasicStringPiece<CharT>::find_first_not_of(BasicStringPiece set,
                                           size_type pos) const {
  if (length_ == 0 || pos >= length_) return npos;
  // Nothing is excluded, so pos itself is the answer; the test above has made sure it is inside
  // the piece.
  if (set.length_ == 0) return pos;
  SetMatcher<CharT> matcher(set);
  for (size_type i = pos; i < length_; ++i) {
    if (!matcher.Has(ptr_[i])) return i;
  }
  return npos;
}

template <typename CharT>
typename BasicStringPiece<CharT>::size_type
BasicStringPiece<CharT>::find_last_not_of(BasicStringPiece set,
                                          size_type pos) const {
  if (length_ == 0) return npos;
  size_type start = pos < length_ - 1 ? pos : length_ - 1;
  if (set.length_ == 0) return start;
  SetMatcher<CharT> matcher(set);
  for (size_type i = start;; --i) {
    if (!matcher.Has(ptr_[i])) return i;
    if (i == 0) break;
  }
  return npos;
}

template <typename CharT>
void BasicStringPiece<CharT>::AppendToString(string_type* target) const {
  if (!empty()) target->append(ptr_, length_);
}

template <typename CharT>
void BasicStringPiece<CharT>::CopyToString(string_type* target) const {
  // An empty piece does not pass its pointer on, and target still loses its old text.
  if (empty())
    target->clear();
  else
    target->assign(ptr_, length_);
}

// Other translation units link against these two instantiations of the members defined above. They
// must follow the definitions, as only members defined by this point are instantiated.
template class BasicStringPiece<char>;
template class BasicStringPiece<char16>;

std::ostream& operator<<(std::ostream& o, StringPiece piece) {
  o.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  return o;
}

std::ostream& operator<<(std::ostream& o, StringPiece16 piece) {
  // The converted temporary lives until the end of the full expression, so the piece stays valid
  // while it is written.
  return o << StringPiece(UTF16ToUTF8(piece));
}

}  // namespace base
