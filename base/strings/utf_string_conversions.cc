#include "base/strings/utf_string_conversions.h"

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strings/utf_string_conversion_utils.h"

namespace base {

namespace {

constexpr char16 kReplacement = 0xFFFD;

// Block helpers for runs of ASCII. Each converts up to 16 elements at
// in[0, 16) and returns how many leading ones were ASCII; it may write all
// 16 outputs, so the caller guarantees room for 16.
#if defined(__SSE2__)
inline size_t WidenAsciiBlock(const uint8_t* in, char16* out) {
  __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_unpacklo_epi8(bytes, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8),
                   _mm_unpackhi_epi8(bytes, zero));
  unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(bytes));
  return mask ? static_cast<size_t>(__builtin_ctz(mask)) : 16;
}

inline size_t NarrowAsciiBlock(const char16* in, char* out) {
  __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(lo, hi));
  // The pack saturates as signed, so units of 0x8000 and above would come
  // out as 0: find the non-ASCII units from their high bits instead.
  __m128i high_bits = _mm_set1_epi16(static_cast<short>(0xFF80));
  __m128i zero = _mm_setzero_si128();
  __m128i ascii_lo = _mm_cmpeq_epi16(_mm_and_si128(lo, high_bits), zero);
  __m128i ascii_hi = _mm_cmpeq_epi16(_mm_and_si128(hi, high_bits), zero);
  unsigned ascii = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_packs_epi16(ascii_lo, ascii_hi)));
  unsigned mask = ~ascii & 0xFFFFu;
  return mask ? static_cast<size_t>(__builtin_ctz(mask)) : 16;
}
#else
inline size_t WidenAsciiBlock(const uint8_t* in, char16* out) {
  for (size_t k = 0; k < 16; ++k) {
    if (in[k] >= 0x80) return k;
    out[k] = in[k];
  }
  return 16;
}

inline size_t NarrowAsciiBlock(const char16* in, char* out) {
  for (size_t k = 0; k < 16; ++k) {
    if (in[k] >= 0x80) return k;
    out[k] = static_cast<char>(in[k]);
  }
  return 16;
}
#endif

template <typename Char>
bool IsASCIIImpl(const Char* p, size_t n) {
  using Unsigned = std::make_unsigned_t<Char>;
  constexpr Unsigned kNonAsciiMask = static_cast<Unsigned>(~Unsigned{0x7F});
  const Char* end = p + n;
  // OR everything together and test the bits above the lowest seven once:
  // 64 bytes per step, then single elements for the tail.
  constexpr size_t kPerBlock = 64 / sizeof(Char);
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  while (static_cast<size_t>(end - p) >= kPerBlock) {
    auto* v = reinterpret_cast<const __m128i*>(p);
    acc = _mm_or_si128(
        acc, _mm_or_si128(
                 _mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                 _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3))));
    p += kPerBlock;
  }
  uint64_t words[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words), acc);
  uint64_t word_acc = words[0] | words[1];
#else
  uint64_t word_acc = 0;
  while (static_cast<size_t>(end - p) >= kPerBlock) {
    uint64_t w[8];
    memcpy(w, p, sizeof(w));
    word_acc |= w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7];
    p += kPerBlock;
  }
#endif
  Unsigned acc_tail = 0;
  while (p < end) acc_tail |= static_cast<Unsigned>(*p++);
  constexpr uint64_t kWordMask =
      sizeof(Char) == 1 ? 0x8080808080808080ull : 0xFF80FF80FF80FF80ull;
  return !(acc_tail & kNonAsciiMask) && !(word_acc & kWordMask);
}

inline void WriteUTF16(uint32_t cp, char16*& out) {
  if (cp < 0x10000) {
    *out++ = static_cast<char16>(cp);
  } else {
    *out++ = static_cast<char16>(0xD7C0 + (cp >> 10));
    *out++ = static_cast<char16>(0xDC00 | (cp & 0x3FF));
  }
}

inline void WriteUTF8(uint32_t cp, char*& out) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Every UTF-8 byte gives at most one UTF-16 unit (a four-byte sequence gives
// two), so the input length bounds the output.
size_t DecodeUTF8(const char* text, size_t length, char16* dest) {
  auto* in = reinterpret_cast<const uint8_t*>(text);
  char16* out = dest;
  size_t i = 0;
  while (i < length) {
    uint8_t b = in[i];
    if (b < 0x80) {
      // Output never runs ahead of input, so 16 input bytes left means
      // room for 16 units.
      if (length - i >= 16) {
        // Stay in this loop while whole blocks are ASCII.
        size_t n;
        do {
          n = WidenAsciiBlock(in + i, out);
          i += n;
          out += n;
        } while (n == 16 && length - i >= 16);
        continue;
      }
      *out++ = b;
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF && i + 1 < length &&
        (in[i + 1] & 0xC0) == 0x80) {
      // Two-byte letters (Cyrillic) come in words: stay in this loop.
      do {
        *out++ = static_cast<char16>(((in[i] & 0x1F) << 6) |
                                     (in[i + 1] & 0x3F));
        i += 2;
      } while (i + 1 < length &&
               static_cast<uint8_t>(in[i] - 0xC2) <= 0xDF - 0xC2 &&
               (in[i + 1] & 0xC0) == 0x80);
      continue;
    }
    if (b >= 0xE0 && b <= 0xEF && i + 2 < length) {
      uint8_t second = in[i + 1];
      bool second_ok = b == 0xE0   ? (second >= 0xA0 && second <= 0xBF)
                       : b == 0xED ? (second >= 0x80 && second <= 0x9F)
                                   : (second & 0xC0) == 0x80;
      if (second_ok && (in[i + 2] & 0xC0) == 0x80) {
        *out++ = static_cast<char16>(
            ((b & 0x0F) << 12) | ((second & 0x3F) << 6) | (in[i + 2] & 0x3F));
        i += 3;
        continue;
      }
    }
    size_t next = i + 1;
    int32_t cp = DecodeUTF8Sequence(text, length, &next, b);
    i = next;
    if (cp < 0 || !IsValidCodepoint(static_cast<uint32_t>(cp)))
      *out++ = kReplacement;
    else
      WriteUTF16(static_cast<uint32_t>(cp), out);
  }
  return static_cast<size_t>(out - dest);
}

// Every UTF-16 unit gives at most three UTF-8 bytes (a pair gives four).
size_t EncodeUTF8(const char16* units, size_t length, char* dest) {
  char* out = dest;
  size_t i = 0;
  while (i < length) {
    uint32_t u = units[i];
    if (u < 0x80) {
      // The output holds three bytes per unit, so 16 units left means room
      // for 16 bytes.
      if (length - i >= 16) {
        size_t n;
        do {
          n = NarrowAsciiBlock(units + i, out);
          i += n;
          out += n;
        } while (n == 16 && length - i >= 16);
        continue;
      }
      *out++ = static_cast<char>(u);
      ++i;
      continue;
    }
    if (u < 0x800) {
      // Two-byte letters (Cyrillic) come in words: stay in this loop.
      do {
        *out++ = static_cast<char>(0xC0 | (u >> 6));
        *out++ = static_cast<char>(0x80 | (u & 0x3F));
        if (++i == length) break;
        u = units[i];
      } while (u >= 0x80 && u < 0x800);
      continue;
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (u <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 &&
          units[i + 1] <= 0xDFFF) {
        uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        WriteUTF8(cp, out);
        i += 2;
        continue;
      }
      WriteUTF8(kReplacement, out);
      ++i;
      continue;
    }
    WriteUTF8(u, out);
    ++i;
  }
  return static_cast<size_t>(out - dest);
}

}  // namespace

bool IsStringASCII(StringPiece str) {
  return IsASCIIImpl(str.data(), str.size());
}

bool IsStringASCII(StringPiece16 str) {
  return IsASCIIImpl(str.data(), str.size());
}

string16 UTF8ToUTF16(StringPiece utf8) {
  // One pass: the decoder widens ASCII runs 16 bytes at a time, so ASCII
  // input is a plain widening copy and needs no separate test first.
  string16 result(utf8.size(), 0);
  size_t written = DecodeUTF8(utf8.data(), utf8.size(), result.data());
  if (written != result.size()) {
    result.resize(written);
    result.shrink_to_fit();
  }
  return result;
}

string16 UTF8ToWide(StringPiece utf8) { return UTF8ToUTF16(utf8); }

std::string UTF16ToUTF8(StringPiece16 utf16) {
  if (IsStringASCII(utf16)) {
    std::string result(utf16.size(), '\0');
    const char16* in = utf16.data();
    char* out = result.data();
    size_t n = utf16.size();
    size_t i = 0;
    for (; n - i >= 16; i += 16) NarrowAsciiBlock(in + i, out + i);
    for (; i < n; ++i) out[i] = static_cast<char>(in[i]);
    return result;
  }
  std::string result(utf16.size() * 3, '\0');
  result.resize(EncodeUTF8(utf16.data(), utf16.size(), result.data()));
  result.shrink_to_fit();
  return result;
}

std::string WideToUTF8(StringPiece16 wide) { return UTF16ToUTF8(wide); }

string16 WideToUTF16(StringPiece16 wide) { return wide.as_string(); }

string16 UTF16ToWide(StringPiece16 utf16) { return utf16.as_string(); }

string16 ASCIIToUTF16(StringPiece ascii) {
  auto* p = reinterpret_cast<const uint8_t*>(ascii.data());
  return string16(p, p + ascii.size());
}

std::string UTF16ToASCII(StringPiece16 utf16) {
  std::string result(utf16.size(), '\0');
  for (size_t i = 0; i < utf16.size(); ++i)
    result[i] = static_cast<char>(utf16.data()[i] & 0xFF);
  return result;
}

}  // namespace base
