#include "base/strings/dtoa.h"

#include <errno.h>
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <charconv>
#include <limits>

namespace base {

namespace {

// Largest digit string: 17 shortest digits, or the exact expansion of a
// double (309 integer digits and 1074 fraction digits) for mode 3.
constexpr size_t kMaxExactChars = 1500;

char* CopyDigits(const char* digits, size_t n, char** rve) {
  char* s = new char[n + 1];
  memcpy(s, digits, n);
  s[n] = '\0';
  if (rve) *rve = s + n;
  return s;
}

// Shortest round-trip digits of a finite, positive x into `digits` (at least
// 18 bytes); returns their count and sets *decpt.
size_t ShortestDigits(double x, char* digits, int* decpt) {
  char buf[32];
  auto r =
      std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
  // "d[.ddd]e[+-]XX"
  const char* p = buf;
  size_t n = 0;
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exponent);
  while (n > 1 && digits[n - 1] == '0') --n;
  *decpt = exponent + 1;
  return n;
}

// Splits a fixed-notation text "iii.fff" into digits without leading or
// trailing zeros and the decimal exponent. Returns the count (0 when every
// digit is zero).
size_t FixedToDigits(const char* text, const char* end, char* digits,
                     int* decpt) {
  const char* point = static_cast<const char*>(memchr(text, '.', end - text));
  int int_digits = static_cast<int>((point ? point : end) - text);
  size_t n = 0;
  int exp = int_digits;
  bool leading = true;
  for (const char* p = text; p != end; ++p) {
    if (*p == '.') continue;
    if (leading && *p == '0') {
      --exp;
      continue;
    }
    leading = false;
    digits[n++] = *p;
  }
  while (n > 0 && digits[n - 1] == '0') --n;
  *decpt = exp;
  return n;
}

// Rounds the exact digits d[0, n) of a value 0.d1d2... x 10^decpt to the
// position 10^-ndigits, ties to even (an exact half is exact here).
size_t RoundExactDigits(char* d, size_t n, int* decpt, int ndigits,
                        int* no_digits) {
  *no_digits = 0;
  long keep = static_cast<long>(*decpt) + ndigits;  // digits to keep
  if (keep < 0 || (keep == 0 && (n == 0 || d[0] < '5'))) {
    *no_digits = 1;
    return 0;
  }
  if (static_cast<size_t>(keep) >= n) return n;
  bool round_up;
  char first_dropped = d[keep];
  if (first_dropped > '5') {
    round_up = true;
  } else if (first_dropped < '5') {
    round_up = false;
  } else {
    bool more = false;
    for (size_t i = keep + 1; i < n; ++i) {
      if (d[i] != '0') {
        more = true;
        break;
      }
    }
    round_up = more || (keep > 0 && ((d[keep - 1] - '0') & 1));
    if (keep == 0) round_up = more;  // 0.5 x 10^-ndigits rounds to even (zero).
  }
  size_t m = static_cast<size_t>(keep);
  if (keep == 0) {
    if (!round_up) {
      *no_digits = 1;
      return 0;
    }
    d[0] = '1';
    ++*decpt;
    return 1;
  }
  if (round_up) {
    size_t i = m;
    while (i > 0 && d[i - 1] == '9') --i;
    if (i == 0) {
      d[0] = '1';
      ++*decpt;
      m = 1;
    } else {
      ++d[i - 1];
      m = i;
    }
  }
  while (m > 0 && d[m - 1] == '0') --m;
  return m;
}

bool IsSpace(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
         c == ' ';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Matches a lower-case word at text[i, length) in any case.
bool MatchWord(const char* text, size_t length, size_t i, const char* word) {
  size_t n = strlen(word);
  if (length - i < n) return false;
  for (size_t k = 0; k < n; ++k) {
    if (Lower(text[i + k]) != word[k]) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whether the mantissa digits of a number text [p, end) hold a nonzero
// digit (the exponent does not count).
bool HasNonzeroDigit(const char* p, const char* end) {
  for (; p != end && *p != 'e' && *p != 'E'; ++p) {
    if (*p >= '1' && *p <= '9') return true;
  }
  return false;
}

// For a number text out of the double range: whether it is huge (rather
// than tiny), from the decimal position of its first nonzero digit plus its
// exponent.
bool IsAboveOne(const char* p, const char* end) {
  long position = 0;  // the value is 0.d... x 10^(position + exponent)
  bool seen_nonzero = false;
  bool fraction = false;
  for (; p != end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      fraction = true;
    } else if (!seen_nonzero && *p == '0') {
      if (fraction) --position;
    } else {
      seen_nonzero = true;
      if (!fraction) ++position;
    }
  }
  if (!seen_nonzero) return false;
  long exponent = 0;
  if (p != end) {
    ++p;  // 'e'
    bool exp_negative = false;
    if (p != end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    for (; p != end; ++p) {
      if (exponent < 100000000) exponent = exponent * 10 + (*p - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

}  // namespace

char* dtoa(double d, int mode, int ndigits, int* decpt, int* sign, char** rve) {
  *sign = signbit(d) ? 1 : 0;
  if (isinf(d)) {
    *decpt = 9999;
    return CopyDigits("Infinity", 8, rve);
  }
  if (isnan(d)) {
    *decpt = 9999;
    return CopyDigits("NaN", 3, rve);
  }
  if (d == 0) {
    *decpt = 1;
    return CopyDigits("0", 1, rve);
  }
  double x = fabs(d);
  if (mode != 3) {
    char digits[32];
    size_t n = ShortestDigits(x, digits, decpt);
    return CopyDigits(digits, n, rve);
  }
  // Mode 3. to_chars rounds correctly (ties to even) to a number of places
  // after the point. For places before the point (ndigits < 0) the exact
  // expansion is rounded here: rounding to units first and then again could
  // be off by one.
  static thread_local char exact[kMaxExactChars];
  char* digits = exact;  // compacted in place
  size_t n;
  int no_digits = 0;
  if (ndigits >= 0) {
    // 1074 places hold every double exactly; more add only zeros.
    auto r =
        std::to_chars(exact, exact + sizeof(exact), x, std::chars_format::fixed,
                      ndigits < 1074 ? ndigits : 1074);
    n = FixedToDigits(exact, r.ptr, digits, decpt);
    no_digits = n == 0;
  } else {
    auto r = std::to_chars(exact, exact + sizeof(exact), x,
                           std::chars_format::fixed, 1074);
    n = FixedToDigits(exact, r.ptr, digits, decpt);
    n = RoundExactDigits(digits, n, decpt, ndigits, &no_digits);
  }
  if (no_digits) {
    *decpt = -ndigits;
    return CopyDigits("", 0, rve);
  }
  return CopyDigits(digits, n, rve);
}

void freedtoa(char* s) { delete[] s; }

double dtoa_strtod_piece(const char* text, size_t length, size_t* used) {
  *used = 0;
  size_t i = 0;
  while (i < length && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t start = i;
  double value;
  // A decimal number starts with a digit, or a point and a digit; from
  // there the grammar is from_chars' own (digits, fraction, exponent; an
  // incomplete exponent is left unused), without its sign or words.
  if (start < length &&
      (IsDigit(text[start]) || (text[start] == '.' && start + 1 < length &&
                                IsDigit(text[start + 1])))) {
    value = 0;
    auto r = std::from_chars(text + start, text + length, value,
                             std::chars_format::general);
    const char* number_end = r.ptr;
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves the value alone out of range.
      value = IsAboveOne(text + start, number_end)
                  ? std::numeric_limits<double>::infinity()
                  : 0.0;
    }
    if (isinf(value) || (value != 0 && value < DBL_MIN) ||
        (value == 0 && HasNonzeroDigit(text + start, number_end))) {
      errno = ERANGE;
    }
    *used = static_cast<size_t>(number_end - text);
    return negative ? -value : value;
  }
  // Words.
  size_t j;
  if (MatchWord(text, length, start, "inf")) {
    j = start + 3;
    if (MatchWord(text, length, j, "inity")) j += 5;
    *used = j;
    value = std::numeric_limits<double>::infinity();
    return negative ? -value : value;
  }
  if (MatchWord(text, length, start, "nan")) {
    j = start + 3;
    uint64_t bits = 0x7FF8000000000000ull;
    if (j < length && text[j] == '(') {
      size_t k = j + 1;
      uint64_t payload = 0;
      bool any = false;
      while (k < length && HexValue(text[k]) >= 0) {
        payload = (payload << 4) | static_cast<uint64_t>(HexValue(text[k]));
        any = true;
        ++k;
      }
      if (k < length && text[k] == ')') {
        j = k + 1;
        if (any) bits |= payload & 0x0007FFFFFFFFFFFFull;
      }
    }
    memcpy(&value, &bits, sizeof(value));
    *used = j;
    return negative ? -value : value;
  }
  return 0.0;
}

double dtoa_strtod(const char* s, char** end) {
  size_t used = 0;
  double value = dtoa_strtod_piece(s, strlen(s), &used);
  if (end) *end = const_cast<char*>(s) + used;
  return value;
}

char* g_fmt(char* buffer, double x) {
  char* b = buffer;
  if (signbit(x)) *b++ = '-';
  if (isinf(x)) {
    strcpy(b, "Infinity");
    return buffer;
  }
  if (isnan(x)) {
    strcpy(b, "NaN");
    return buffer;
  }
  char digits[32];
  int decpt;
  size_t n;
  if (x == 0) {
    digits[0] = '0';
    n = 1;
    decpt = 1;
  } else {
    n = ShortestDigits(fabs(x), digits, &decpt);
  }
  const int nd = static_cast<int>(n);
  if (decpt <= -4 || decpt > nd + 5) {
    *b++ = digits[0];
    if (n > 1) {
      *b++ = '.';
      memcpy(b, digits + 1, n - 1);
      b += n - 1;
    }
    *b++ = 'e';
    int e = decpt - 1;
    if (e < 0) {
      *b++ = '-';
      e = -e;
    } else {
      *b++ = '+';
    }
    char exp_digits[8];
    int k = 0;
    do {
      exp_digits[k++] = static_cast<char>('0' + e % 10);
      e /= 10;
    } while (e);
    if (k < 2) exp_digits[k++] = '0';
    while (k) *b++ = exp_digits[--k];
  } else if (decpt <= 0) {
    *b++ = '.';
    for (int i = decpt; i < 0; ++i) *b++ = '0';
    memcpy(b, digits, n);
    b += n;
  } else {
    for (int i = 0; i < nd; ++i) {
      if (i == decpt) *b++ = '.';
      *b++ = digits[i];
    }
    for (int i = nd; i < decpt; ++i) *b++ = '0';
  }
  *b = '\0';
  return buffer;
}

}  // namespace base
