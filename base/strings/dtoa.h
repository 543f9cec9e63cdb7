// Correctly rounded conversions between doubles and decimal text, with the
// interface of David M. Gay's dtoa/strtod that the display-format and value
// texts are written against. Reentrant; any thread. Digit strings are built
// by the standard library's shortest/fixed to_chars and its correctly
// rounded from_chars (round-to-nearest).
#ifndef BASE_STRINGS_DTOA_H_
#define BASE_STRINGS_DTOA_H_

#include <stddef.h>

namespace base {

// Digit string of `d`: decimal digits without leading or trailing zeros,
// NUL-terminated, for the value 0.d1d2...dn x 10^decpt. Infinity and NaN
// give "Infinity" and "NaN" with decpt 9999; zero gives "0" with decpt 1.
// *sign is the sign bit (set for -0). *rve, when given, receives the
// position of the terminating NUL.
//   mode 0: the shortest digits that read back as exactly `d`
//           (ndigits ignored);
//   mode 3: `d` correctly rounded to ndigits digits after the decimal point
//           (ndigits may be negative), trailing zeros dropped; a value that
//           rounds to zero gives "" with decpt = -ndigits.
// Other modes are treated as mode 0. The result belongs to the caller until
// it is handed back with freedtoa.
char* dtoa(double d, int mode, int ndigits, int* decpt, int* sign, char** rve);
void freedtoa(char* s);

// Reads a double from NUL-terminated text: leading TAB, LF, VT, FF, CR and
// spaces are skipped, then an optional sign, decimal digits with an
// optional "." fraction and "e"/"E" exponent, or "inf", "infinity", "nan"
// (any case; "nan" may carry a parenthesised hex payload). No hex floats.
// *end (when given) is set past the last character used, or to `s` when no
// number was found (0 is returned). Overflow gives +-infinity and sets errno
// to ERANGE; a nonzero result below the smallest normal double, and
// underflow to zero, set ERANGE too.
double dtoa_strtod(const char* s, char** end);
// The same over text[0, length), never reading at or past `length`; *used
// receives the count of characters used.
double dtoa_strtod_piece(const char* text, size_t length, size_t* used);

// Writes the compact text of `x` into `buffer` (32 bytes are enough) and
// returns it: shortest digits; "-" for a set sign bit ("-0"); "Infinity",
// "NaN"; exponential form "d.ddde+XX" when the exponent is below -4 or
// beyond the digits by more than 5; no leading zero before the point (".5").
char* g_fmt(char* buffer, double x);

inline constexpr size_t kGFmtBufferSize = 32;

}  // namespace base

#endif  // BASE_STRINGS_DTOA_H_
