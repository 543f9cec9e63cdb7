/*
 * Exercises InterrogateObject over a real client connection to a scripted server on the loopback
 * address. One row returns a structure with value, quality and time, the other an access error,
 * and both compare the exact log lines and what the handler received. The local time zone is
 * pinned first because the expected lines contain local time.
 */
#include "server/device/iec61850/interrogation.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/variant.h"
#include "gtest/gtest.h"
#include "mms/testing/iec61850_scripts.h"
#include "mms/testing/scripted_mms_server.h"
#include "server/device/iec61850/line_logger_for_testing.h"

namespace iec61850 {
namespace {

using mms_testing::Action;
using mms_testing::Bytes;
using mms_testing::Cat;
using mms_testing::Hex;
using mms_testing::Tlv;

// Pins the local time zone for the lines' times, then restores it.
class PinnedZone {
 public:
  explicit PinnedZone(const char* zone) {
    // The old text is copied at once, because the setenv below may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", zone, 1);
    // Makes the C library pick up the changed variable.
    tzset();
  }
  ~PinnedZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  // Tells a variable that was unset from one that was set to an empty text, so the destructor can
  // unset it again.
  bool had_ = false;
};

TEST(InterrogationTest, OneValueWithItsLocalTimeOrTheReadError) {
  // POSIX zone offsets count westward, so "MSK-3" is three hours ahead of UTC and 00:00:00.500 UTC
  // is logged as 03:00:00.500.
  PinnedZone zone("MSK-3");
  // {stVal true, q good, t 2020-01-01 00:00:00.500 UTC}.
  const Bytes kStatus = Tlv(
      0xA2, Cat({Hex("83 01 FF"), mms_testing::Bits(13, 0),
                 Hex("91 08 5E 0B E1 00 80 00 00 0A")}));
  const struct {
    Bytes result;
    IedClientError answer;
    std::vector<std::string> lines;
  } kCases[] = {
      {kStatus, IED_ERROR_OK,
       {"0 Interrogate object: LD1/GGIO1$ST$Ind1",
        // A boolean's text is the system's own (code page 1251).
        "0 LD1/GGIO1$ST$Ind1 [val: \xC4\xE0; qual: 1; time: "
        "01.01.2020 03:00:00.500]"}},
      {Hex("80 01 0A"), IED_ERROR_OBJECT_DOES_NOT_EXIST,
       {"0 Interrogate object: LD1/GGIO1$ST$Ind1",
        "1 Interrogation failed - device error: IEC-61850 IED client error "
        "22"}},
  };
  for (const auto& test : kCases) {
    mms_testing::ScriptedMmsServer server;
    // The handler refers to the current row, which outlives the server created for it.
    server.set_request_handler([&](const mms_testing::Request& r) {
      return std::vector<Action>{Action::Mms(mms_testing::ConfirmedResponse(
          r.invoke_id, Tlv(0xA4, Tlv(0xA1, test.result))))};
    });
    ::mms::ConnectionPtr c(IedConnection_create());
    IedClientError error;
    IedConnection_connect(c.get(), &error, "127.0.0.1", server.port());
    // Stops the test here, since the comparisons below mean nothing without a connection.
    ASSERT_EQ(IED_ERROR_OK, error);
    test_util::LineLogger logger;
    std::vector<std::string> calls;
    EXPECT_EQ(test.answer,
              InterrogateObject(
                  c.get(), "LD1/GGIO1$ST$Ind1", logger,
                  [&](auto references, std::vector<scada::DataValue> values) {
                    // A fatal assertion returns from the lambda alone, and front() and values[0]
                    // are not reached when the sizes are wrong.
                    ASSERT_EQ(1u, references->size());
                    ASSERT_EQ(1u, values.size());
                    calls.push_back(references->front() + "=" +
                                    scada::ToString(values[0].value));
                  }));
    EXPECT_EQ(test.lines, logger.Take());
    // On a read error the handler must not have been called at all.
    EXPECT_EQ(test.answer == IED_ERROR_OK
                  ? std::vector<std::string>{"LD1/GGIO1$ST$Ind1=\xC4\xE0"}
                  : std::vector<std::string>{},
              calls);
  }
  // With no connection the function must return its error before reading anything, so an absent
  // handler does no harm.
  test_util::LineLogger logger;
  EXPECT_EQ(IED_ERROR_NOT_CONNECTED,
            InterrogateObject(nullptr, "LD1/GGIO1$ST$Ind1", logger, nullptr));
}

}  // namespace
}  // namespace iec61850
