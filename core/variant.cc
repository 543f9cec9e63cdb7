/*
 * Converts a tagged value to the C++ type a caller asks for, with one Get overload for each
 * target. The int64 overload is the base: the int, double, bool and narrow text overloads take
 * their integer kinds through it, and the LocalizedText overload goes through narrow text. UINT64
 * leaves that path early in the double, bool and narrow text overloads, because the upper half of
 * its range has no int64 value. GetOr and ChangeType rest on Get, so a rule changed in one Get
 * changes them as well.
 */
#include "core/variant.h"

#include <cmath>
#include <limits>

#include "base/strings/sys_string_conversions.h"
#include "common/format.h"
#include "common/win_util.h"

namespace scada {

namespace {

constexpr char16_t kTrueText[] = u"Да";
constexpr char16_t kFalseText[] = u"Нет";

// Local date, time and milliseconds.
constexpr int kDateTimeTextFlags =
    kFormatTimeDate | kFormatTimeTime | kFormatTimeMilliseconds;

// A double as int64, truncated toward zero; NaN, infinities and values
// outside the int64 range have no int64 value.
bool DoubleToInt64(double value, int64_t& result) {
  // -2^63 is exact as a double; 2^63 is the first value above the range.
  constexpr double kMin = -9223372036854775808.0;
  constexpr double kLimit = 9223372036854775808.0;
  // Written as a negated range test because every comparison with NaN is false, so NaN is rejected
  // here too. The cast below is undefined for a value outside the range, so the test has to come
  // first.
  if (!(value >= kMin && value < kLimit)) return false;
  result = static_cast<int64_t>(value);
  return true;
}

}  // namespace

// Reached from operator== once the tags match and DOUBLE is settled. Boxed kinds compare by
// content, so a moved-from box equals one holding a default-constructed value.
bool Variant::EqualsSameKind(const Variant& other) const {
  return data_ == other.data_;
}

// The output is written only on the paths that return true, and the other numeric overloads rely
// on that. Array tags start at 19 and match no case, so they fail in the default branch.
bool Variant::Get(int64_t& value) const {
  switch (type()) {
    case BOOL:
      value = std::get<BOOL>(data_) ? 1 : 0;
      return true;
    case INT8:
      value = std::get<INT8>(data_);
      return true;
    case UINT8:
      value = std::get<UINT8>(data_);
      return true;
    case INT16:
      value = std::get<INT16>(data_);
      return true;
    case UINT16:
      value = std::get<UINT16>(data_);
      return true;
    case INT32:
      value = std::get<INT32>(data_);
      return true;
    case UINT32:
      value = std::get<UINT32>(data_);
      return true;
    case INT64:
      value = std::get<INT64>(data_);
      return true;
    case UINT64: {
      uint64_t held = std::get<UINT64>(data_);
      // Values above INT64_MAX would turn negative.
      if (held > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return false;
      value = static_cast<int64_t>(held);
      return true;
    }
    case DOUBLE:
      return DoubleToInt64(std::get<DOUBLE>(data_), value);
    default:
      return false;
  }
}

bool Variant::Get(int& value) const {
  int64_t wide = 0;
  if (!Get(wide)) return false;
  // Stored before the range is checked: a UINT32 4294967295 leaves -1 in the output and returns
  // false. Callers must go by the result, not by the output.
  value = static_cast<int>(static_cast<uint32_t>(wide));
  return wide >= std::numeric_limits<int>::min() &&
         wide <= std::numeric_limits<int>::max();
}

bool Variant::Get(double& value) const {
  switch (type()) {
    case BOOL:
      value = std::get<BOOL>(data_) ? 1.0 : 0.0;
      return true;
    case DOUBLE:
      value = std::get<DOUBLE>(data_);
      return true;
    // Taken from the unsigned value, since the int64 path would fail above INT64_MAX. Integers
    // beyond 2^53 may be rounded: 18446744073709551615 becomes 2^64.
    case UINT64:
      value = static_cast<double>(std::get<UINT64>(data_));
      return true;
    default: {
      int64_t wide = 0;
      if (!Get(wide)) return false;
      value = static_cast<double>(wide);
      return true;
    }
  }
}

bool Variant::Get(bool& value) const {
  switch (type()) {
    case BOOL:
      value = std::get<BOOL>(data_);
      return true;
    // Tested unsigned, so that 2^63 is true and not a failed conversion.
    case UINT64:
      value = std::get<UINT64>(data_) != 0;
      return true;
    // A DOUBLE is truncated on the way, so 0.5 gives false, and NaN or 1e300 fails instead of
    // giving true.
    default: {
      int64_t wide = 0;
      if (!Get(wide)) return false;
      value = wide != 0;
      return true;
    }
  }
}

bool Variant::Get(std::string& value) const {
  switch (type()) {
    case EMPTY:
      value.clear();
      return true;
    case BOOL:
      value = base::SysWideToNativeMB(std::get<BOOL>(data_) ? kTrueText
                                                            : kFalseText);
      return true;
    case UINT64:
      // The leading :: matters: an unqualified name is looked up in scada first, where
      // ToString(const Variant&) could take the number through an implicit constructor and lead
      // back into this method.
      value = ::ToString(std::get<UINT64>(data_));
      return true;
    case INT8:
    case UINT8:
    case INT16:
    case UINT16:
    case INT32:
    case UINT32:
    case INT64: {
      int64_t wide = 0;
      // The result can be ignored, as the int64 overload succeeds for each kind listed above.
      Get(wide);
      value = ::ToString(wide);
      return true;
    }
    case DOUBLE:
      value = ::ToString(std::get<DOUBLE>(data_));
      return true;
    case STRING:
      value = std::get<STRING>(data_);
      return true;
    case QUALIFIED_NAME:
      // Only the name reaches the text, so qualified names that differ elsewhere can give the same
      // text.
      value = get<QualifiedName>().name;
      return true;
    case LOCALIZED_TEXT:
      value = ToString(std::get<LOCALIZED_TEXT>(data_));
      return true;
    case NODE_ID:
      value = std::get<NODE_ID>(data_).ToString();
      return true;
    case DATE_TIME:
      value = FormatTime(std::get<DATE_TIME>(data_), kDateTimeTextFlags);
      return true;
    default:
      return false;
  }
}

bool Variant::Get(LocalizedText& value) const {
  switch (type()) {
    // BOOL and LOCALIZED_TEXT are copied as UTF-16. The detour through narrow text in the default
    // branch could lose characters that the code page lacks.
    case BOOL:
      value = std::get<BOOL>(data_) ? kTrueText : kFalseText;
      return true;
    case LOCALIZED_TEXT:
      value = std::get<LOCALIZED_TEXT>(data_);
      return true;
    default: {
      std::string narrow;
      if (!Get(narrow)) return false;
      value = ToLocalizedText(narrow);
      return true;
    }
  }
}

bool Variant::Get(QualifiedName& value) const {
  if (type() != QUALIFIED_NAME) return false;
  value = get<QualifiedName>();
  return true;
}

bool Variant::Get(NodeId& value) const {
  if (type() != NODE_ID) return false;
  value = std::get<NODE_ID>(data_);
  return true;
}

int Variant::GetOr(int default_value) const {
  int value = 0;
  return Get(value) ? value : default_value;
}

bool Variant::GetOr(bool default_value) const {
  bool value = false;
  return Get(value) ? value : default_value;
}

double Variant::GetOr(double default_value) const {
  double value = 0;
  return Get(value) ? value : default_value;
}

std::string Variant::GetOr(std::string default_value) const {
  std::string value;
  return Get(value) ? value : default_value;
}

// Without this overload a literal would pick GetOr(bool), because pointer to bool is a standard
// conversion and ranks above the std::string constructor.
std::string Variant::GetOr(const char* default_value) const {
  return GetOr(std::string(default_value ? default_value : ""));
}

LocalizedText Variant::GetOr(LocalizedText default_value) const {
  LocalizedText value;
  return Get(value) ? value : default_value;
}

LocalizedText Variant::GetOr(const char16_t* default_value) const {
  return GetOr(LocalizedText(default_value ? default_value : u""));
}

// Each case converts into a local and assigns only after success, which keeps the old value on
// failure. Arrays are refused before the tags are compared, so even a change to an array's own tag
// returns false.
bool Variant::ChangeType(Type new_type) {
  if (is_array()) return false;
  if (new_type == type()) return true;

  switch (new_type) {
    case BOOL: {
      bool value = false;
      if (!Get(value)) return false;
      *this = Variant(value);
      return true;
    }
    // Read as int64 so that the range can be checked before narrowing; a plain cast would turn
    // 70000 into 4464.
    case INT16: {
      int64_t value = 0;
      if (!Get(value) || value < std::numeric_limits<int16_t>::min() ||
          value > std::numeric_limits<int16_t>::max()) {
        return false;
      }
      *this = Variant(static_cast<int16_t>(value));
      return true;
    }
    case UINT16: {
      int64_t value = 0;
      if (!Get(value) || value < 0 ||
          value > std::numeric_limits<uint16_t>::max()) {
        return false;
      }
      *this = Variant(static_cast<uint16_t>(value));
      return true;
    }
    case INT32: {
      int value = 0;
      if (!Get(value)) return false;
      *this = Variant(static_cast<int32_t>(value));
      return true;
    }
    case INT64: {
      int64_t value = 0;
      if (!Get(value)) return false;
      *this = Variant(value);
      return true;
    }
    case DOUBLE: {
      double value = 0;
      if (!Get(value)) return false;
      *this = Variant(value);
      return true;
    }
    case STRING: {
      std::string value;
      if (!Get(value)) return false;
      *this = Variant(std::move(value));
      return true;
    }
    case LOCALIZED_TEXT: {
      LocalizedText value;
      if (!Get(value)) return false;
      *this = Variant(std::move(value));
      return true;
    }
    default:
      return false;
  }
}

// An empty result can mean an empty text or a kind without a text form; Get tells the two apart.
std::string ToString(const Variant& value) {
  return value.GetOr(std::string());
}

}  // namespace scada
