/*
 * Pins down the public behaviour of status codes: their numbers, names, Russian texts, severity
 * and place inside the 32-bit full status. Literal tables fix the expected values, and one sweep
 * over the whole 16-bit range catches rows that the tables do not mention. The tests share no
 * state, so they can run in any order. A new code needs a row in both literal tables and a higher
 * row count in the sweep.
 */
#include "core/status.h"

#include <set>
#include <string>

#include "gtest/gtest.h"

namespace scada {
namespace {

// Looks up each code both as a bare StatusCode and wrapped in a Status, so the two overloads
// cannot drift apart. A code without a row falls back by severity: 0x3FFF still counts as good and
// gives "OK", while 0x4000 is the first that does not and gives "Error".
TEST(StatusTest, NamesAndTextsOfCodes) {
  struct Case {
    // Kept as a raw number and not as an enumerator, because the last cases, such as 0x8020, have
    // no row to name.
    uint16_t code;
    const char* name;
    const char16_t* text;
  } cases[] = {
      // Every row of the table, in its order.
      {0x0000, "Good", u"Операция выполнена успешно"},
      {0x0001, "Good_Pending", u"Операция выполняется"},
      {0x4005, "Uncertain_StateWasNotChanged", u"Блокировка не была изменена"},
      {0x8000, "Bad", u"Ошибка"},
      {0x8001, "Bad_WrongLoginCredentials",
       u"Неверное имя пользователя или пароль"},
      {0x8002, "Bad_UserIsAlreadyLoggedOn",
       u"Сессия данного пользователя уже установлена"},
      {0x8003, "Bad_UnsupportedProtocolVersion",
       u"Версия протокола не поддерживается"},
      {0x8004, "Bad_ObjectIsBusy",
       u"В данный момент выполняется другая команда"},
      {0x8005, "Bad_WrongNodeId", u"Неправильный идентификатор узла"},
      {0x8006, "Bad_WrongDeviceId", u"Неправильный идентификатор устройства"},
      {0x8007, "Bad_Disconnected", u"Соединение не установлено"},
      {0x8008, "Bad_SessionForcedLogoff",
       u"Сессия разорвана из-за повторного подключения данного пользователя"},
      {0x8009, "Bad_Timeout",
       u"Операция прервана по истечении времени ожидания"},
      {0x800A, "Bad_CantDeleteDependentNode",
       u"Невозможно удалить объект из-за наличия зависимых объектов"},
      {0x800B, "Bad_ServerWasShutDown",
       u"Сессия разорвана из-за остановки сервера"},
      {0x800C, "Bad_WrongMethodId",
       u"Команда не поддерживается данным объектом"},
      {0x800D, "Bad_CantDeleteOwnUser",
       u"Невозможно удалить пользователя из открытой им сессии"},
      {0x800E, "Bad_DuplicateNodeId",
       u"Объект с таким идентификатором уже существует"},
      {0x800F, "Bad_UnsupportedFileVersion", u"Версия файла не поддерживается"},
      {0x8010, "Bad_WrongTypeId", u"Неправильный тип объекта"},
      {0x8011, "Bad_WrongParentId",
       u"Неправильный идентификатор родительского объекта"},
      {0x8012, "Bad_SessionIsLoggedOff", u"Авторизация не выполнена"},
      {0x8013, "Bad_WrongSubscriptionId", u"Неправильный номер подписки"},
      {0x8014, "Bad_WrongIndex", u"Неправильный индекс"},
      {0x8015, "Bad_IecUnknownType",
       u"Неправильный тип ASDU протокола МЭК-60870"},
      {0x8016, "Bad_IecUnknownCot",
       u"Неправильная причина передачи протокола МЭК-60870"},
      {0x8017, "Bad_IecUnknownDevice",
       u"Неправильный адрес устройства протокола МЭК-60870"},
      {0x8018, "Bad_IecUnknownAddress",
       u"Неправильный адрес объекта протокола МЭК-60870"},
      {0x8019, "Bad_IecUnknownError", u"Ошибка протокола МЭК-60870"},
      {0x801A, "Bad_WrongCallArguments", u"Неправильные аргументы команды"},
      {0x801B, "Bad_CantParseString",
       u"Невозможно преобразовать строку в значение данного типа"},
      {0x801C, "Bad_TooLongString", u"Слишком длинная строка"},
      {0x801D, "Bad_WrongPropertyId", u"Неправильный атрибут объекта"},
      {0x801E, "Bad_WrongReferenceId", u"Неправильный тип ссылки"},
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
    // The streamed code prints in decimal on failure, so 0x8005 shows up as 32773.
    EXPECT_EQ(ToString(code), c.name) << c.code;
    EXPECT_EQ(ToLocalizedText(code), c.text) << c.code;
    // Goes through the full status, so the code must also survive being shifted up and read back.
    EXPECT_EQ(ToString(Status(code)), c.name) << c.code;
    EXPECT_EQ(ToLocalizedText(Status(code)), c.text) << c.code;
  }
}

// The enumerators carry the numbers of their rows: other modules name codes
// by enumerator, peers and stored files see the numbers.
TEST(StatusTest, EnumeratorsHaveTheirRowsNumbers) {
  // Pairs enumerator and number by hand. Deriving one from the other would let a renumbering pass
  // unnoticed.
  struct Case {
    StatusCode code;
    uint16_t number;
  } cases[] = {
      {StatusCode::Good, 0x0000},
      {StatusCode::Good_Pending, 0x0001},
      {StatusCode::Uncertain_StateWasNotChanged, 0x4005},
      {StatusCode::Bad, 0x8000},
      {StatusCode::Bad_WrongLoginCredentials, 0x8001},
      {StatusCode::Bad_UserIsAlreadyLoggedOn, 0x8002},
      {StatusCode::Bad_UnsupportedProtocolVersion, 0x8003},
      {StatusCode::Bad_ObjectIsBusy, 0x8004},
      {StatusCode::Bad_WrongNodeId, 0x8005},
      {StatusCode::Bad_WrongDeviceId, 0x8006},
      {StatusCode::Bad_Disconnected, 0x8007},
      {StatusCode::Bad_SessionForcedLogoff, 0x8008},
      {StatusCode::Bad_Timeout, 0x8009},
      {StatusCode::Bad_CantDeleteDependentNode, 0x800A},
      {StatusCode::Bad_ServerWasShutDown, 0x800B},
      {StatusCode::Bad_WrongMethodId, 0x800C},
      {StatusCode::Bad_CantDeleteOwnUser, 0x800D},
      {StatusCode::Bad_DuplicateNodeId, 0x800E},
      {StatusCode::Bad_UnsupportedFileVersion, 0x800F},
      {StatusCode::Bad_WrongTypeId, 0x8010},
      {StatusCode::Bad_WrongParentId, 0x8011},
      {StatusCode::Bad_SessionIsLoggedOff, 0x8012},
      {StatusCode::Bad_WrongSubscriptionId, 0x8013},
      {StatusCode::Bad_WrongIndex, 0x8014},
      {StatusCode::Bad_IecUnknownType, 0x8015},
      {StatusCode::Bad_IecUnknownCot, 0x8016},
      {StatusCode::Bad_IecUnknownDevice, 0x8017},
      {StatusCode::Bad_IecUnknownAddress, 0x8018},
      {StatusCode::Bad_IecUnknownError, 0x8019},
      {StatusCode::Bad_WrongCallArguments, 0x801A},
      {StatusCode::Bad_CantParseString, 0x801B},
      {StatusCode::Bad_TooLongString, 0x801C},
      {StatusCode::Bad_WrongPropertyId, 0x801D},
      {StatusCode::Bad_WrongReferenceId, 0x801E},
      {StatusCode::Bad_WrongNodeClass, 0x801F},
      {StatusCode::Bad_Iec61850Error, 0x8021},
  };
  for (const Case& c : cases) {
    // Compares as uint16_t, the width in which the numbers are listed; the name in the message
    // tells which enumerator has moved.
    EXPECT_EQ(static_cast<uint16_t>(c.code), c.number) << ToString(c.code);
  }
}

// Code page 1251 places U+0410 to U+044F at 0xC0 to 0xFF. The first letter is U+041E, which is
// 0x0E past U+0410, so its byte is 0xC0 + 0x0E = 0xCE.
TEST(StatusTest, TextsAreUtf16AndConvertTo1251) {
  // "Ошибка": the UTF-16 code units and the code page 1251 bytes.
  EXPECT_EQ(ToLocalizedText(StatusCode::Bad),
            std::u16string({0x041E, 0x0448, 0x0438, 0x0431, 0x043A, 0x0430}));
  // A hex escape in a literal runs on through every hex digit after it. In the longer literal
  // below, the space and the dash end the escapes, so the digits 60870 stay plain characters.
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
  // The counter is wider than the code: a uint16_t would wrap from 0xFFFF to 0 and the loop would
  // never end.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    std::string name = ToString(static_cast<StatusCode>(code));
    // These two are the fallback names, so what remains are the codes with a row of their own.
    if (name == "OK" || name == "Error") continue;
    ++rows;
    // insert() reports false in `second` when an earlier code already had this name.
    EXPECT_TRUE(names.insert(name).second) << name;
    // Every text is Cyrillic, ASCII or "-": each character has one byte in
    // code page 1251, none becomes '?'.
    const LocalizedText text = ToLocalizedText(static_cast<StatusCode>(code));
    const std::string narrow = ToString(text);
    EXPECT_FALSE(text.empty());
    // Compares bytes with UTF-16 units. UTF-8 output would fail here, as it takes two bytes for a
    // Cyrillic letter.
    EXPECT_EQ(narrow.size(), text.size()) << name;
    EXPECT_EQ(narrow.find('?'), std::string::npos) << name;
  }
  // 2 good rows, 1 uncertain and 33 bad: 0x8000 to 0x801F make 32, and 0x8021 is one more.
  EXPECT_EQ(rows, 36);
}

// The full status is the code shifted left by 16: 0x8005 becomes 0x80050000. The low half is zero
// for a status built from a code alone.
TEST(StatusTest, CodeSitsInTheHigh16Bits) {
  EXPECT_EQ(Status(StatusCode::Bad_WrongNodeId).full_code(), 0x80050000u);
  EXPECT_EQ(Status(StatusCode::Bad_WrongMethodId).full_code(), 0x800C0000u);
  EXPECT_EQ(Status(StatusCode::Bad).full_code(), 0x80000000u);
  // A default-constructed Status equals Good.
  EXPECT_EQ(Status().full_code(), 0u);
  EXPECT_EQ(Status::FromFullCode(0x80050000).code(),
            StatusCode::Bad_WrongNodeId);
}

// The top two bits decide: 00 is good, 10 is bad, and 01 and 11 are neither. So 0xBFFF0000 (binary
// 1011...) is still bad, while 0xC0000000 is not. Code that tests !good() therefore does not mean
// the same as bad().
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
    // The free functions judge the 16-bit code alone and must agree with the methods that judge
    // the full status.
    EXPECT_EQ(IsGood(status.code()), c.good);
    EXPECT_EQ(IsBad(status.code()), c.bad);
  }
}

}  // namespace
}  // namespace scada
