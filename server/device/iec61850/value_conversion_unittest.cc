/*
 * Checks the conversions with table-driven cases built from hand-made MMS values. The Make helpers
 * fill in only the fields their type needs, writing qualities and time stamps as the octets that
 * the accessors decode. Each table row pairs an input with its expected result, and a failing row
 * is identified by its type, name or error code. The last test covers the text and code of the
 * client error exception instead of a conversion.
 */
#include "server/device/iec61850/value_conversion.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "server/device/iec61850/client_error.h"

namespace iec61850 {
namespace {

MmsValue MakeBool(bool b) {
  MmsValue v;
  v.type = MMS_BOOLEAN;
  v.boolean = b;
  return v;
}

// The type is a parameter because signed and unsigned values use the same integer field; the
// caller passes MMS_INTEGER or MMS_UNSIGNED.
MmsValue MakeInteger(MmsType type, int64_t i) {
  MmsValue v;
  v.type = type;
  v.integer = i;
  return v;
}

// is_double marks a 64-bit float. 1.5 is exact in either width, but 0.1 is not, so only a case
// such as 0.1 shows whether the wide value was narrowed on the way.
MmsValue MakeFloat(double d, bool is_double = false) {
  MmsValue v;
  v.type = MMS_FLOAT;
  v.real = d;
  v.is_double = is_double;
  return v;
}

// Used for visible, MMS and octet strings alike; the bytes are stored as given, so a case picks
// its own encoding.
MmsValue MakeText(MmsType type, std::string text) {
  MmsValue v;
  v.type = type;
  v.bytes = std::move(text);
  return v;
}

// A 13-bit quality; bit 0 is the first bit sent.
MmsValue MakeQuality(uint32_t bits) {
  // Thirteen bits take two octets, filled from the high end: bit 0 becomes 0x80 in the first
  // octet, and bit 12 becomes 0x08 in the second.
  MmsValue v;
  v.type = MMS_BIT_STRING;
  v.bit_count = 13;
  v.bytes.assign(2, '\0');
  for (int i = 0; i < 13; ++i)
    if (bits & (1u << i)) v.bytes[i / 8] |= static_cast<char>(0x80 >> (i % 8));
  return v;
}

// The 6-octet binary time: milliseconds of the day, days since 1984-01-01.
MmsValue MakeBinaryTime(uint32_t ms_of_day, uint16_t days) {
  MmsValue v;
  v.type = MMS_BINARY_TIME;
  // Both numbers are written high octet first. 1500 ms is 00 00 05 DC and day 2 is 00 02.
  v.bytes = {static_cast<char>(ms_of_day >> 24),
             static_cast<char>(ms_of_day >> 16),
             static_cast<char>(ms_of_day >> 8), static_cast<char>(ms_of_day),
             static_cast<char>(days >> 8), static_cast<char>(days)};
  return v;
}

// Four octets of seconds since 1970, three of binary fraction and a final fixed octet. The
// fraction counts in units of 1/2^24 s, so 16861 is about 1005 microseconds.
MmsValue MakeUtcTime(uint32_t seconds, uint32_t fraction24) {
  MmsValue v;
  v.type = MMS_UTC_TIME;
  v.bytes = {static_cast<char>(seconds >> 24), static_cast<char>(seconds >> 16),
             static_cast<char>(seconds >> 8),  static_cast<char>(seconds),
             static_cast<char>(fraction24 >> 16),
             static_cast<char>(fraction24 >> 8), static_cast<char>(fraction24),
             0x0A};
  return v;
}

// Elements are copied in order, and their position is what ToDataValue goes by: value, quality,
// time stamp.
MmsValue MakeStructure(std::initializer_list<MmsValue> elements) {
  MmsValue v;
  v.type = MMS_STRUCTURE;
  v.elements = elements;
  return v;
}

MmsValue MakeAccessError(int code) {
  MmsValue v;
  v.type = MMS_DATA_ACCESS_ERROR;
  v.access_error = code;
  return v;
}

// 5113 days of 86400000 ms lie between the two epochs, 14 years with three leap days.
constexpr int64_t k1984InUnixMs = 441763200000;

base::Time UnixMs(int64_t ms) {
  return base::Time::UnixEpoch() + base::TimeDelta::FromMilliseconds(ms);
}

TEST(ValueConversionTest, ToVariantByType) {
  // "Привет" in UTF-8 and in 1251.
  const std::string utf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  // Six Cyrillic letters take twelve bytes in UTF-8 and six here, so an unconverted text can't
  // pass by accident.
  const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
  const struct {
    MmsValue value;
    scada::Variant expected;
  } kCases[] = {
      {MakeBool(true), scada::Variant(true)},
      {MakeInteger(MMS_INTEGER, -5), scada::Variant(int64_t{-5})},
      {MakeInteger(MMS_UNSIGNED, 7), scada::Variant(int64_t{7})},
      {MakeFloat(1.5), scada::Variant(1.5)},
      // A 64-bit float keeps its precision.
      {MakeFloat(0.1, true), scada::Variant(0.1)},
      {MakeText(MMS_STRING, utf8), scada::Variant(cp1251)},
      // 1251 has no CJK: one '?' per character.
      {MakeText(MMS_STRING, "a\xE4\xB8\xAD" "b"), scada::Variant("a?b")},
      // A visible string is taken as it stands.
      {MakeText(MMS_VISIBLE_STRING, cp1251), scada::Variant(cp1251)},
      {MakeText(MMS_OCTET_STRING, "ab"), scada::Variant()},
      {MakeQuality(1), scada::Variant()},
      {MakeBinaryTime(1, 1), scada::Variant()},
      {MakeStructure({MakeBool(true)}), scada::Variant()},
      {MakeAccessError(3), scada::Variant()},
  };
  for (const auto& c : kCases) {
    // Comparing variants also checks the stored type: the expected integers are spelled int64_t
    // for that reason.
    EXPECT_EQ(ToVariant(&c.value), c.expected)
        << "type " << static_cast<int>(c.value.type);
  }
  EXPECT_EQ(ToVariant(nullptr), scada::Variant());
}

// Covers both time encodings, the zero stamp, and types that hold no time. An integer of 1000 and
// the text "2020" must give null and not be read as a time.
TEST(ValueConversionTest, ToTimeByType) {
  const struct {
    MmsValue value;
    base::Time expected;
  } kCases[] = {
      {MakeBinaryTime(1500, 2), UnixMs(k1984InUnixMs + 2 * 86400000 + 1500)},
      // 1 ms and 5 us.
      {MakeUtcTime(0, 16861),
       base::Time::UnixEpoch() + base::TimeDelta::FromMicroseconds(1005)},
      {MakeUtcTime(1000, 0), UnixMs(1000000)},
      // Zero milliseconds is no time at all.
      {MakeUtcTime(0, 0), base::Time()},
      {MakeInteger(MMS_INTEGER, 1000), base::Time()},
      {MakeText(MMS_VISIBLE_STRING, "2020"), base::Time()},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ToTime(&c.value), c.expected)
        << "type " << static_cast<int>(c.value.type);
  EXPECT_EQ(ToTime(nullptr), base::Time());
}

TEST(ValueConversionTest, ToDataValue) {
  // The call time, the current time and the stamp are 1, 2 and 3 seconds after 1970. All three
  // differ, so a result that took its time from the wrong source fails.
  const base::Time kTime = UnixMs(1000);
  const base::Time kNow = UnixMs(2000);
  // Shared by the rows as an ordinary element; rows that lack it or carry another stamp test the
  // fallback and the null time.
  const MmsValue kStamp = MakeUtcTime(3, 0);
  const base::Time kStampTime = UnixMs(3000);
  // Rows expecting kStampTime took the structured path. Rows expecting kTime fell through to the
  // plain conversion, which leaves the value empty when the input is a structure.
  const struct {
    const char* name;
    MmsValue value;
    FunctionalConstraint fc;
    scada::Variant expected_value;
    scada::Qualifier expected_qualifier;
    base::Time expected_time;
  } kCases[] = {
      {"ST good", MakeStructure({MakeBool(true), MakeQuality(0), kStamp}),
       IEC61850_FC_ST, true, 0, kStampTime},
      {"ST any quality bit is BAD",
       MakeStructure({MakeBool(false), MakeQuality(1u << 12), kStamp}),
       IEC61850_FC_ST, false, scada::qualifier::BAD, kStampTime},
      {"ST zero time stamp",
       MakeStructure({MakeBool(true), MakeQuality(0), MakeUtcTime(0, 0)}),
       IEC61850_FC_ST, true, 0, base::Time()},
      {"ST binary time",
       MakeStructure({MakeBool(true), MakeQuality(0), MakeBinaryTime(5, 0)}),
       IEC61850_FC_ST, true, 0, UnixMs(k1984InUnixMs + 5)},
      // A non-boolean stVal (an enumeration) still reads as a boolean.
      {"ST integer state",
       MakeStructure({MakeInteger(MMS_INTEGER, 2), MakeQuality(0), kStamp}),
       IEC61850_FC_ST, false, 0, kStampTime},
      {"ST without time stamp",
       MakeStructure({MakeBool(true), MakeQuality(0)}), IEC61850_FC_ST,
       scada::Variant(), 0, kTime},
      {"MX mag.f",
       MakeStructure({MakeStructure({MakeFloat(12.5)}), MakeQuality(0),
                      kStamp}),
       IEC61850_FC_MX, 12.5, 0, kStampTime},
      {"MX nested deeper",
       MakeStructure({MakeStructure({MakeStructure({MakeFloat(-1)})}),
                      MakeQuality(2), kStamp}),
       IEC61850_FC_MX, -1.0, scada::qualifier::BAD, kStampTime},
      {"MX empty magnitude",
       MakeStructure({MakeStructure({}), MakeQuality(0), kStamp}),
       IEC61850_FC_MX, scada::Variant(), 0, kTime},
      {"MX without time stamp",
       MakeStructure({MakeStructure({MakeFloat(1)}), MakeQuality(0)}),
       IEC61850_FC_MX, scada::Variant(), 0, kTime},
      {"ST structure under CO", MakeStructure({MakeBool(true), MakeQuality(0),
                                               kStamp}),
       IEC61850_FC_CO, scada::Variant(), 0, kTime},
      {"plain float under MX", MakeFloat(3), IEC61850_FC_MX, 3.0, 0, kTime},
      {"plain boolean under ST", MakeBool(true), IEC61850_FC_ST, true, 0,
       kTime},
      {"integer without constraint", MakeInteger(MMS_INTEGER, 9),
       IEC61850_FC_NONE, int64_t{9}, 0, kTime},
  };
  for (const auto& c : kCases) {
    const scada::DataValue result = ToDataValue(&c.value, kTime, kNow, c.fc);
    EXPECT_EQ(result.value, c.expected_value) << c.name;
    EXPECT_EQ(result.qualifier, c.expected_qualifier) << c.name;
    EXPECT_EQ(result.source_time, c.expected_time) << c.name;
    // Server time and status don't depend on the path taken, so they are checked here for every
    // row and have no column.
    EXPECT_EQ(result.server_time, kNow) << c.name;
    EXPECT_EQ(result.status_code, scada::StatusCode::Good) << c.name;
  }
  // Null under ST must not enter the structure branch; it ends as an empty value that still
  // carries the caller's time.
  const scada::DataValue none =
      ToDataValue(nullptr, kTime, kNow, IEC61850_FC_ST);
  EXPECT_EQ(none.value, scada::Variant());
  EXPECT_EQ(none.source_time, kTime);
}

// The last two rows have no status of their own and must both come out as plain Bad.
TEST(ValueConversionTest, ToStatus) {
  const struct {
    IedClientError error;
    scada::StatusCode expected;
  } kCases[] = {
      {IED_ERROR_OK, scada::StatusCode::Good},
      {IED_ERROR_NOT_CONNECTED, scada::StatusCode::Bad_Disconnected},
      {IED_ERROR_WRONG_CALL_ARGUMENTS,
       scada::StatusCode::Bad_WrongCallArguments},
      {IED_ERROR_UNKNOWN, scada::StatusCode::Bad_IecUnknownError},
      {IED_ERROR_TIMEOUT, scada::StatusCode::Bad},
      {IED_ERROR_OBJECT_DOES_NOT_EXIST, scada::StatusCode::Bad},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ToStatus(c.error), scada::Status(c.expected)) << c.error;
}

TEST(ValueConversionTest, ClientErrorText) {
  // The message carries the numeric code, here 22, so a log line can be matched to the library's
  // error list.
  const ied::client_error error(IED_ERROR_OBJECT_DOES_NOT_EXIST);
  EXPECT_STREQ(error.what(), "IEC-61850 IED client error 22");
  EXPECT_EQ(error.code(), IED_ERROR_OBJECT_DOES_NOT_EXIST);
}

}  // namespace
}  // namespace iec61850
