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
  if (rve)
    *rve = s + n;
  return s;
}

// Shortest round-trip digits of a finite, positive x into `digits` (at least
// 18 bytes); returns their count and sets *decpt.
size_t ShortestDigits(double x, char* digits, int* decpt) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof(buf), x,
                         std::chars_format::scientific);
  // "d[.ddd]e[+-]XX"
  const char* p = buf;
  size_t n = 0;
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.')
      digits[n++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exponent);
  while (n > 1 && digits[n - 1] == '0')
    --n;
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
    if (*p == '.')
      continue;
    if (leading && *p == '0') {
      --exp;
      continue;
    }
    leading = false;
    digits[n++] = *p;
  }
  while (n > 0 && digits[n - 1] == '0')
    --n;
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
  if (static_cast<size_t>(keep) >= n)
    return n;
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
    if (keep == 0)
      round_up = more;  // 0.5 x 10^-ndigits rounds to even (zero).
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
    while (i > 0 && d[i - 1] == '9')
      --i;
    if (i == 0) {
      d[0] = '1';
      ++*decpt;
      m = 1;
    } else {
      ++d[i - 1];
      m = i;
    }
  }
  while (m > 0 && d[m - 1] == '0')
    --m;
  return m;
}

bool IsSpace(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
         c == ' ';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Matches a lower-case word at text[i, length) in any case.
bool MatchWord(const char* text, size_t length, size_t i, const char* word) {
  size_t n = strlen(word);
  if (length - i < n)
    return false;
  for (size_t k = 0; k < n; ++k) {
    if (Lower(text[i + k]) != word[k])
      return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

}  // namespace

char* dtoa(double d, int mode, int ndigits, int* decpt, int* sign,
           char** rve) {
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
  // Mode 3 from the exact decimal expansion of x, rounded here: a rounding
  // of to_chars' own followed by a second one could be off by one unit.
  static thread_local char exact[kMaxExactChars];
  auto r = std::to_chars(exact, exact + sizeof(exact), x,
                         std::chars_format::fixed, 1074);
  char* digits = exact;  // compacted in place
  size_t n = FixedToDigits(exact, r.ptr, digits, decpt);
  int no_digits;
  n = RoundExactDigits(digits, n, decpt, ndigits, &no_digits);
  if (no_digits) {
    *decpt = -ndigits;
    return CopyDigits("", 0, rve);
  }
  return CopyDigits(digits, n, rve);
}

void freedtoa(char* s) {
  delete[] s;
}

double dtoa_strtod_piece(const char* text, size_t length, size_t* used) {
  *used = 0;
  size_t i = 0;
  while (i < length && IsSpace(text[i]))
    ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t start = i;
  double value;
  // Decimal number: digits, optional fraction, optional exponent.
  size_t j = start;
  bool any_digit = false;
  bool nonzero_digit = false;
  long lead_exponent = 0;  // decimal position of the first nonzero digit
  bool seen_nonzero = false;
  long int_digits = 0;
  while (j < length && IsDigit(text[j])) {
    any_digit = true;
    if (text[j] != '0') {
      nonzero_digit = true;
      seen_nonzero = true;
    }
    if (seen_nonzero)
      ++int_digits;
    ++j;
  }
  lead_exponent = int_digits;
  if (j < length && text[j] == '.') {
    size_t k = j + 1;
    long frac_zeros = 0;
    while (k < length && IsDigit(text[k])) {
      any_digit = true;
      if (text[k] != '0') {
        if (!seen_nonzero)
          lead_exponent = -frac_zeros;
        nonzero_digit = true;
        seen_nonzero = true;
      } else if (!seen_nonzero) {
        ++frac_zeros;
      }
      ++k;
    }
    if (any_digit)
      j = k;
  }
  if (any_digit) {
    long exponent = 0;
    if (j < length && (text[j] == 'e' || text[j] == 'E')) {
      size_t k = j + 1;
      bool exp_negative = false;
      if (k < length && (text[k] == '+' || text[k] == '-')) {
        exp_negative = text[k] == '-';
        ++k;
      }
      if (k < length && IsDigit(text[k])) {
        while (k < length && IsDigit(text[k])) {
          if (exponent < 100000)
            exponent = exponent * 10 + (text[k] - '0');
          ++k;
        }
        if (exp_negative)
          exponent = -exponent;
        j = k;
      }
    }
    value = 0;
    auto r = std::from_chars(text + start, text + j, value,
                             std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves the value alone out of range: decide by the
      // magnitude, 0.d x 10^(lead_exponent + exponent).
      value = nonzero_digit && lead_exponent + exponent > 0
                  ? std::numeric_limits<double>::infinity()
                  : 0.0;
    }
    if (isinf(value) || (value == 0 && nonzero_digit) ||
        (value != 0 && value < DBL_MIN)) {
      errno = ERANGE;
    }
    *used = j;
    return negative ? -value : value;
  }
  // Words.
  if (MatchWord(text, length, start, "inf")) {
    j = start + 3;
    if (MatchWord(text, length, j, "inity"))
      j += 5;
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
        if (any)
          bits |= payload & 0x0007FFFFFFFFFFFFull;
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
  if (end)
    *end = const_cast<char*>(s) + used;
  return value;
}

char* g_fmt(char* buffer, double x) {
  char* b = buffer;
  if (signbit(x))
    *b++ = '-';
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
    if (k < 2)
      exp_digits[k++] = '0';
    while (k)
      *b++ = exp_digits[--k];
  } else if (decpt <= 0) {
    *b++ = '.';
    for (int i = decpt; i < 0; ++i)
      *b++ = '0';
    memcpy(b, digits, n);
    b += n;
  } else {
    for (int i = 0; i < nd; ++i) {
      if (i == decpt)
        *b++ = '.';
      *b++ = digits[i];
    }
    for (int i = nd; i < decpt; ++i)
      *b++ = '0';
  }
  *b = '\0';
  return buffer;
}

}  // namespace base
