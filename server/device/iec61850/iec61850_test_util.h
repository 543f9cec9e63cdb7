// Test-only helpers shared by the module's tests.

#ifndef SERVER_DEVICE_IEC61850_IEC61850_TEST_UTIL_H_
#define SERVER_DEVICE_IEC61850_IEC61850_TEST_UTIL_H_

#include <string>
#include <vector>

#include "mms/testing/scripted_mms_server.h"

namespace iec61850::test_util {

// Answers directory requests as a server with logical devices LD1 and LD2.
// LD1 holds LLN0, GGIO1 (with ST$Ind1$stVal and MX) and GGIO10; every
// request about LD2 gets a confirmed error.
inline mms_testing::RequestHandler DirectoryServer() {
  using mms_testing::Action;
  using mms_testing::Cat;
  using mms_testing::Str;
  return [](const mms_testing::Request& r) {
    const std::string pdu = mms_testing::ToHex(r.pdu);
    auto names_domain = [&](const char* domain) {
      return pdu.find(mms_testing::ToHex(Str(domain, 0x81))) !=
             std::string::npos;
    };
    if (names_domain("LD2")) {
      return std::vector<Action>{
          Action::Mms(mms_testing::ConfirmedError(r.invoke_id))};
    }
    const mms_testing::Bytes names =
        names_domain("LD1")
            ? Cat({Str("LLN0"), Str("LLN0$ST"), Str("GGIO1"), Str("GGIO1$ST"),
                   Str("GGIO1$ST$Ind1"), Str("GGIO1$ST$Ind1$stVal"),
                   Str("GGIO1$MX"), Str("GGIO10$ST")})
            : Cat({Str("LD1"), Str("LD2")});
    // listOfIdentifier, moreFollows false.
    return std::vector<Action>{Action::Mms(mms_testing::ConfirmedResponse(
        r.invoke_id,
        mms_testing::Tlv(0xA1, Cat({mms_testing::Tlv(0xA0, names),
                                    mms_testing::Hex("81 01 00")}))))};
  };
}

}  // namespace iec61850::test_util

#endif  // SERVER_DEVICE_IEC61850_IEC61850_TEST_UTIL_H_
