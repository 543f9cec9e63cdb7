#include "core/services/number_format.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "base/strings/dtoa.h"
#include "base/strings/string_number_conversions.h"

namespace scada {

namespace {

struct DtoaDeleter {
  void operator()(char* digits) const { base::freedtoa(digits); }
};

int CountDecimals(base::StringPiece pattern) {
  size_t start = 0;
  while (start < pattern.size() && pattern[start] == '#') ++start;
  pattern = pattern.substr(start);
  size_t point = pattern.find('.');
  if (point == base::StringPiece::npos) return 0;
  size_t decimals = pattern.size() - point - 1;
  // dtoa's mode 3 needs no more than the 1074 decimals of the smallest
  // subnormal; a longer pattern would only add zeros that are dropped anyway.
  return static_cast<int>(decimals < 1100 ? decimals : 1100);
}

}  // namespace

std::string FormatDoubleWithPattern(double value, base::StringPiece pattern) {
  if (!std::isfinite(value)) return base::NumberToString(value);

  int decimals = CountDecimals(pattern);
  int decpt = 0;
  int sign = 0;
  char* end = nullptr;
  std::unique_ptr<char, DtoaDeleter> digits(
      base::dtoa(value, 3, decimals, &decpt, &sign, &end));
  const size_t count = static_cast<size_t>(end - digits.get());
  const char* d = digits.get();

  std::string text;
  text.reserve(count + (decpt > 0 ? decpt : 0) + decimals + 3);
  if (value < 0) text.push_back('-');

  // The digits stand for 0.d1d2...dn x 10^decpt; an empty string is a value
  // that rounds to zero.
  if (count == 0 || decpt <= 0) {
    text.push_back('0');
  } else {
    size_t integer_digits = static_cast<size_t>(decpt);
    size_t from_digits = integer_digits < count ? integer_digits : count;
    text.append(d, from_digits);
    text.append(integer_digits - from_digits, '0');
  }

  if (count != 0 && static_cast<long>(count) > decpt) {
    text.push_back('.');
    if (decpt < 0) {
      text.append(static_cast<size_t>(-decpt), '0');
      text.append(d, count);
    } else {
      text.append(d + decpt, count - static_cast<size_t>(decpt));
    }
  }
  return text;
}

}  // namespace scada
