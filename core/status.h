// How the server reports success and failure.
//
// `scada::StatusCode` is the server's 16-bit code in the OPC UA manner (top
// two bits: 00 good, 01 uncertain, 10 bad); its names appear in log records
// and its Russian texts are what operators see. `scada::Status` is the 32-bit
// result of every service operation, with the code in the high 16 bits
// (Bad_WrongNodeId is 0x80050000). Data values and browse results hold the
// bare code instead (0x8005). Plain values, any thread.

#ifndef CORE_STATUS_H_
#define CORE_STATUS_H_

#include <cstdint>
#include <string>

#include "core/localized_text.h"

namespace scada {

// Codes without a row of the table (such as 0x8020, an unsupported
// attribute, or 0x4004) are valid values too.
enum class StatusCode : uint16_t {
  Good = 0x0000,
  Good_Pending = 0x0001,
  Uncertain_StateWasNotChanged = 0x4005,
  Bad = 0x8000,
  Bad_WrongLoginCredentials = 0x8001,
  Bad_UserIsAlreadyLoggedOn = 0x8002,
  Bad_UnsupportedProtocolVersion = 0x8003,
  Bad_ObjectIsBusy = 0x8004,
  Bad_WrongNodeId = 0x8005,
  Bad_WrongDeviceId = 0x8006,
  Bad_Disconnected = 0x8007,
  Bad_SessionForcedLogoff = 0x8008,
  Bad_Timeout = 0x8009,
  Bad_CantDeleteDependentNode = 0x800A,
  Bad_ServerWasShutDown = 0x800B,
  Bad_WrongMethodId = 0x800C,
  Bad_CantDeleteOwnUser = 0x800D,
  Bad_DuplicateNodeId = 0x800E,
  Bad_UnsupportedFileVersion = 0x800F,
  Bad_WrongTypeId = 0x8010,
  Bad_WrongParentId = 0x8011,
  Bad_SessionIsLoggedOff = 0x8012,
  Bad_WrongSubscriptionId = 0x8013,
  Bad_WrongIndex = 0x8014,
  Bad_IecUnknownType = 0x8015,
  Bad_IecUnknownCot = 0x8016,
  Bad_IecUnknownDevice = 0x8017,
  Bad_IecUnknownAddress = 0x8018,
  Bad_IecUnknownError = 0x8019,
  Bad_WrongCallArguments = 0x801A,
  Bad_CantParseString = 0x801B,
  Bad_TooLongString = 0x801C,
  Bad_WrongPropertyId = 0x801D,
  Bad_WrongReferenceId = 0x801E,
  Bad_WrongNodeClass = 0x801F,
  Bad_Iec61850Error = 0x8021,
};

// Severity of a bare code, from its top two bits.
constexpr bool IsGood(StatusCode code) {
  return (static_cast<uint16_t>(code) & 0xC000) == 0;
}
constexpr bool IsBad(StatusCode code) {
  return (static_cast<uint16_t>(code) & 0xC000) == 0x8000;
}
constexpr bool IsUncertain(StatusCode code) {
  return (static_cast<uint16_t>(code) & 0xC000) == 0x4000;
}

class Status {
 public:
  // Good.
  constexpr Status() = default;
  // The code in the high 16 bits, the low 16 bits 0.
  constexpr Status(StatusCode code)  // NOLINT: a code is a status.
      : full_code_(static_cast<uint32_t>(code) << 16) {}

  // A status from its 32-bit word as a peer or a stored file gives it.
  static constexpr Status FromFullCode(uint32_t full_code) {
    Status status;
    status.full_code_ = full_code;
    return status;
  }

  constexpr uint32_t full_code() const { return full_code_; }
  // The code: the high 16 bits.
  constexpr StatusCode code() const {
    return static_cast<StatusCode>(full_code_ >> 16);
  }

  // Good when the top two bits are 00, bad when they are 10; an uncertain
  // status (01) is neither.
  constexpr bool good() const { return (full_code_ & 0xC0000000) == 0; }
  constexpr bool bad() const { return (full_code_ & 0xC0000000) == 0x80000000; }
  constexpr bool uncertain() const {
    return (full_code_ & 0xC0000000) == 0x40000000;
  }

  constexpr bool operator==(const Status& other) const = default;

 private:
  uint32_t full_code_ = 0;
};

// The ASCII name of the code's row; a code without a row is "Error" from
// 0x4000 up and "OK" below.
std::string ToString(StatusCode code);
std::string ToString(const Status& status);

// The Russian text of the code's row; a code without a row reads "Ошибка"
// from 0x4000 up and "Операция выполнена успешно" below.
LocalizedText ToLocalizedText(StatusCode code);
LocalizedText ToLocalizedText(const Status& status);

}  // namespace scada

#endif  // CORE_STATUS_H_
