#include "core/status.h"

#include <set>
#include <string>

#include "gtest/gtest.h"

namespace scada {
namespace {

TEST(StatusTest, NamesAndTextsOfCodes) {
  struct Case {
    uint16_t code;
    const char* name;
    const char16_t* text;
  } cases[] = {
      {0x0000, "Good", u"Операция выполнена успешно"},
      {0x0001, "Good_Pending", u"Операция выполняется"},
      {0x4005, "Uncertain_StateWasNotChanged", u"Блокировка не была изменена"},
      {0x8000, "Bad", u"Ошибка"},
      {0x8005, "Bad_WrongNodeId", u"Неправильный идентификатор узла"},
      {0x8008, "Bad_SessionForcedLogoff",
       u"Сессия разорвана из-за повторного подключения данного пользователя"},
      {0x801F, "Bad_WrongNodeClass", u"Неправильный класс узла"},
      {0x8021, "Bad_Iec61850Error", u"Ошибка протокола МЭК-61850"},
      // Codes without a row.
      {0x8020, "Error", u"Ошибка"},
      {0x4000, "Error", u"Ошибка"},
      {0x4004, "Error", u"Ошибка"},
      {0xFFFF, "Error", u"Ошибка"},
      {0x0002, "OK", u"Операция выполнена успешно"},
      {0x3FFF, "OK", u"Операция выполнена успешно"},
  };
  for (const Case& c : cases) {
    StatusCode code = static_cast<StatusCode>(c.code);
    EXPECT_EQ(ToString(code), c.name) << c.code;
    EXPECT_EQ(ToLocalizedText(code), c.text) << c.code;
    EXPECT_EQ(ToString(Status(code)), c.name) << c.code;
    EXPECT_EQ(ToLocalizedText(Status(code)), c.text) << c.code;
  }
}

TEST(StatusTest, TextsAreUtf16AndConvertTo1251) {
  // "Ошибка": the UTF-16 code units and the code page 1251 bytes.
  EXPECT_EQ(ToLocalizedText(StatusCode::Bad),
            std::u16string({0x041E, 0x0448, 0x0438, 0x0431, 0x043A, 0x0430}));
  EXPECT_EQ(ToString(ToLocalizedText(StatusCode::Bad)),
            "\xCE\xF8\xE8\xE1\xEA\xE0");
  // "МЭК-60870" keeps its digits and dash.
  EXPECT_EQ(ToString(ToLocalizedText(StatusCode::Bad_IecUnknownError)),
            "\xCE\xF8\xE8\xE1\xEA\xE0 \xEF\xF0\xEE\xF2\xEE\xEA\xEE\xEB\xE0 "
            "\xCC\xDD\xCA-60870");
}

TEST(StatusTest, EveryRowHasItsOwnNameAndText) {
  std::set<std::string> names;
  int rows = 0;
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    std::string name = ToString(static_cast<StatusCode>(code));
    if (name == "OK" || name == "Error") continue;
    ++rows;
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_FALSE(ToLocalizedText(static_cast<StatusCode>(code)).empty());
  }
  EXPECT_EQ(rows, 36);
}

TEST(StatusTest, CodeSitsInTheHigh16Bits) {
  EXPECT_EQ(Status(StatusCode::Bad_WrongNodeId).full_code(), 0x80050000u);
  EXPECT_EQ(Status(StatusCode::Bad_WrongMethodId).full_code(), 0x800C0000u);
  EXPECT_EQ(Status(StatusCode::Bad).full_code(), 0x80000000u);
  EXPECT_EQ(Status().full_code(), 0u);
  EXPECT_EQ(Status::FromFullCode(0x80050000).code(),
            StatusCode::Bad_WrongNodeId);
}

TEST(StatusTest, Severity) {
  struct Case {
    uint32_t full_code;
    bool good;
    bool bad;
  } cases[] = {
      {0x00000000, true, false},  {0x00010000, true, false},
      {0x40050000, false, false}, {0x80000000, false, true},
      {0x80050000, false, true},  {0xBFFF0000, false, true},
      {0xC0000000, false, false},
  };
  for (const Case& c : cases) {
    Status status = Status::FromFullCode(c.full_code);
    EXPECT_EQ(status.good(), c.good) << std::hex << c.full_code;
    EXPECT_EQ(status.bad(), c.bad) << std::hex << c.full_code;
    EXPECT_EQ(IsGood(status.code()), c.good);
    EXPECT_EQ(IsBad(status.code()), c.bad);
  }
}

}  // namespace
}  // namespace scada
