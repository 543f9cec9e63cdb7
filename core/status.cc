/*
 * Turns status codes into the names used in log records and the Russian texts shown to operators.
 * Both come from one constant table, searched by code; the Status overloads reduce a status to its
 * code and take the same path. A code that has no row still gets an answer, chosen by its numeric
 * range alone, so these functions never fail. Nothing here is modified at run time.
 */
#include "core/status.h"

#include <iterator>

namespace scada {

namespace {

// One code with its two renderings. The pointers refer to string literals, so a row owns nothing
// and can be constexpr.
struct StatusCodeRow {
  StatusCode code;
  const char* name;
  const char16_t* text;
};

// Names appear in log records, texts are shown to operators: both are part
// of the external interface and must not change.
constexpr StatusCodeRow kStatusCodeRows[] = {
    {StatusCode::Good, "Good", u"Операция выполнена успешно"},
    {StatusCode::Good_Pending, "Good_Pending", u"Операция выполняется"},
    {StatusCode::Uncertain_StateWasNotChanged, "Uncertain_StateWasNotChanged",
     u"Блокировка не была изменена"},
    {StatusCode::Bad, "Bad", u"Ошибка"},
    {StatusCode::Bad_WrongLoginCredentials, "Bad_WrongLoginCredentials",
     u"Неверное имя пользователя или пароль"},
    {StatusCode::Bad_UserIsAlreadyLoggedOn, "Bad_UserIsAlreadyLoggedOn",
     u"Сессия данного пользователя уже установлена"},
    {StatusCode::Bad_UnsupportedProtocolVersion,
     "Bad_UnsupportedProtocolVersion", u"Версия протокола не поддерживается"},
    {StatusCode::Bad_ObjectIsBusy, "Bad_ObjectIsBusy",
     u"В данный момент выполняется другая команда"},
    {StatusCode::Bad_WrongNodeId, "Bad_WrongNodeId",
     u"Неправильный идентификатор узла"},
    {StatusCode::Bad_WrongDeviceId, "Bad_WrongDeviceId",
     u"Неправильный идентификатор устройства"},
    {StatusCode::Bad_Disconnected, "Bad_Disconnected",
     u"Соединение не установлено"},
    {StatusCode::Bad_SessionForcedLogoff, "Bad_SessionForcedLogoff",
     u"Сессия разорвана из-за повторного подключения данного пользователя"},
    {StatusCode::Bad_Timeout, "Bad_Timeout",
     u"Операция прервана по истечении времени ожидания"},
    {StatusCode::Bad_CantDeleteDependentNode, "Bad_CantDeleteDependentNode",
     u"Невозможно удалить объект из-за наличия зависимых объектов"},
    {StatusCode::Bad_ServerWasShutDown, "Bad_ServerWasShutDown",
     u"Сессия разорвана из-за остановки сервера"},
    {StatusCode::Bad_WrongMethodId, "Bad_WrongMethodId",
     u"Команда не поддерживается данным объектом"},
    {StatusCode::Bad_CantDeleteOwnUser, "Bad_CantDeleteOwnUser",
     u"Невозможно удалить пользователя из открытой им сессии"},
    {StatusCode::Bad_DuplicateNodeId, "Bad_DuplicateNodeId",
     u"Объект с таким идентификатором уже существует"},
    {StatusCode::Bad_UnsupportedFileVersion, "Bad_UnsupportedFileVersion",
     u"Версия файла не поддерживается"},
    {StatusCode::Bad_WrongTypeId, "Bad_WrongTypeId",
     u"Неправильный тип объекта"},
    {StatusCode::Bad_WrongParentId, "Bad_WrongParentId",
     u"Неправильный идентификатор родительского объекта"},
    {StatusCode::Bad_SessionIsLoggedOff, "Bad_SessionIsLoggedOff",
     u"Авторизация не выполнена"},
    {StatusCode::Bad_WrongSubscriptionId, "Bad_WrongSubscriptionId",
     u"Неправильный номер подписки"},
    {StatusCode::Bad_WrongIndex, "Bad_WrongIndex", u"Неправильный индекс"},
    {StatusCode::Bad_IecUnknownType, "Bad_IecUnknownType",
     u"Неправильный тип ASDU протокола МЭК-60870"},
    {StatusCode::Bad_IecUnknownCot, "Bad_IecUnknownCot",
     u"Неправильная причина передачи протокола МЭК-60870"},
    {StatusCode::Bad_IecUnknownDevice, "Bad_IecUnknownDevice",
     u"Неправильный адрес устройства протокола МЭК-60870"},
    {StatusCode::Bad_IecUnknownAddress, "Bad_IecUnknownAddress",
     u"Неправильный адрес объекта протокола МЭК-60870"},
    {StatusCode::Bad_IecUnknownError, "Bad_IecUnknownError",
     u"Ошибка протокола МЭК-60870"},
    {StatusCode::Bad_WrongCallArguments, "Bad_WrongCallArguments",
     u"Неправильные аргументы команды"},
    {StatusCode::Bad_CantParseString, "Bad_CantParseString",
     u"Невозможно преобразовать строку в значение данного типа"},
    {StatusCode::Bad_TooLongString, "Bad_TooLongString",
     u"Слишком длинная строка"},
    {StatusCode::Bad_WrongPropertyId, "Bad_WrongPropertyId",
     u"Неправильный атрибут объекта"},
    {StatusCode::Bad_WrongReferenceId, "Bad_WrongReferenceId",
     u"Неправильный тип ссылки"},
    {StatusCode::Bad_WrongNodeClass, "Bad_WrongNodeClass",
     u"Неправильный класс узла"},
    {StatusCode::Bad_Iec61850Error, "Bad_Iec61850Error",
     u"Ошибка протокола МЭК-61850"},
};

// Matches the enumerators: three below 0x8000, the 32 from 0x8000 to 0x801F, and 0x8021. Only the
// number of rows is checked, so a new enumerator needs its row and this count changed by hand.
static_assert(std::size(kStatusCodeRows) == 36);

// Scans by value, because the codes have gaps and cannot serve as indexes. Null means that there
// is no row, and each caller must then fall back to the range test.
const StatusCodeRow* FindRow(StatusCode code) {
  for (const StatusCodeRow& row : kStatusCodeRows) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// A code without a row reads as an error from 0x4000 up, so an unknown
// uncertain code reads as an error too.
bool IsErrorWithoutRow(StatusCode code) {
  // Differs from IsBad, which is false for 0x4004, whereas this is true. 0x8020 gives true as
  // well, 0x0002 false.
  return static_cast<uint16_t>(code) >= 0x4000;
}

}  // namespace

// The fallback names differ from those of the rows "Good" and "Bad", so a log record shows that
// the code was unknown, though not its value.
std::string ToString(StatusCode code) {
  if (const StatusCodeRow* row = FindRow(code)) return row->name;
  return IsErrorWithoutRow(code) ? "Error" : "OK";
}

// The low 16 bits play no part: 0x80050001 reads Bad_WrongNodeId just like 0x80050000.
std::string ToString(const Status& status) { return ToString(status.code()); }

LocalizedText ToLocalizedText(StatusCode code) {
  if (const StatusCodeRow* row = FindRow(code)) return row->text;
  // These repeat the texts of the Bad and Good rows, so operators cannot tell an unknown code from
  // those two. The literals are separate from the table and would not follow a change there.
  return IsErrorWithoutRow(code) ? u"Ошибка" : u"Операция выполнена успешно";
}

LocalizedText ToLocalizedText(const Status& status) {
  return ToLocalizedText(status.code());
}

}  // namespace scada
