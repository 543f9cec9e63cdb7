// `FormatDoubleWithPattern`: a number in the fixed-point form that a display
// pattern such as "0.###" asks for. Used by the item value text and by the
// data items, formulas and aggregates. Plain function, any thread.

#ifndef CORE_SERVICES_NUMBER_FORMAT_H_
#define CORE_SERVICES_NUMBER_FORMAT_H_

#include <string>

#include "base/strings/string_piece.h"

namespace scada {

// The decimals are the characters after the pattern's first "." (none
// without a "."); leading "#" characters of the pattern are skipped. The
// value is correctly rounded to that many decimals and trailing zeros of the
// fraction are dropped: "-" for a negative value, the integer digits ("0"
// when there are none), then "." and the fraction digits when any remain.
// Every finite value is written in full whatever its size; NaN and the
// infinities are written as the number text of the foundation ("NaN",
// "Infinity", "-Infinity").
std::string FormatDoubleWithPattern(double value, base::StringPiece pattern);

}  // namespace scada

#endif  // CORE_SERVICES_NUMBER_FORMAT_H_
