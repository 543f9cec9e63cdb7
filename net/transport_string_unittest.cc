/*
 * Pins down the parsing, editing and printing of transport strings, mostly with tables of short
 * texts. Each row is parsed afresh and its text is streamed into the failure message, so a broken
 * row names itself. The setters test differs in editing one object step by step, which makes the
 * order of its calls matter. The COM port number parser is covered at the end.
 */
#include "net/transport_string.h"

#include <gtest/gtest.h>

#include "base/strings/stringprintf.h"

namespace net {
namespace {

// A lower-case string built from a format must answer to the library's own spellings, such as
// "Passive" and "Host".
TEST(TransportStringTest, SessionManagerListenerString) {
  TransportString ts(
      base::StringPrintf("tcp;passive;host=%s;port=%d", "0.0.0.0", 2000));
  EXPECT_EQ(TransportString::TCP, ts.GetType());
  EXPECT_TRUE(ts.Has("Passive"));
  EXPECT_FALSE(ts.Has("Active"));
  EXPECT_EQ("0.0.0.0", ts.GetString("Host"));
  EXPECT_EQ(2000, ts.GetInt("Port"));
}

TEST(TransportStringTest, Parses) {
  struct Case {
    const char* text;
    const char* key;
    bool has;
    const char* value;
  };
  const Case kCases[] = {
      // Only blanks are trimmed, around keys and values.
      {" Host = example ; Port= 502 ", "host", true, "example"},
      {"Host=\ta\t", "Host", true, "\ta\t"},
      // The value is everything after the item's first "=".
      {"Host=a=b", "Host", true, "a=b"},
      {"x;y=1", "x", true, ""},
      {"x;y=1", "Y", true, "1"},
      // A later assignment under another spelling replaces the value.
      {"SERIAL;Name=COM1;name=COM2", "NAME", true, "COM2"},
      // Empty items add the empty key; a trailing ";" adds nothing.
      {";a", "", true, ""},
      {"a;;b", "", true, ""},
      {"a;", "", false, ""},
      {"", "", false, ""},
      {"a=", "a", true, ""},
      {"=v", "", true, "v"},
  };
  for (const Case& c : kCases) {
    TransportString ts(c.text);
    // Both checks are needed: a bare key and an absent one give the same empty value, and only Has
    // tells "a=" from a missing "a".
    EXPECT_EQ(c.has, ts.Has(c.key)) << c.text << " / " << c.key;
    EXPECT_EQ(c.value, ts.GetString(c.key)) << c.text << " / " << c.key;
  }
}

TEST(TransportStringTest, UnknownKeysAreNamedAsWritten) {
  const struct {
    const char* text;
    std::vector<std::string> unknown;
  } kCases[] = {
      {"TCP;Active;Hst=10.0.0.5;Port=502", {"Hst"}},
      {"tcp;HOST=a;port=1;passive", {}},
      {"SERIAL;Name=COM1;BaudRate=9600;ByteSize=8;Parity=No;StopBits=1;"
       "FlowControl=No;Baud=19200",
       {"Baud"}},
      {"PIPE;Name=x", {}},
      {"Prot=1;Tcp;Bogus", {"Bogus", "Prot"}},
  };
  for (const auto& c : kCases) {
    // The expected lists are in key order because the result comes from walking the map, so
    // "Bogus" precedes "Prot" though it was written later.
    EXPECT_EQ(TransportString(c.text).GetUnknownKeys(), c.unknown) << c.text;
  }
}

TEST(TransportStringTest, KeysKeepFirstSpelling) {
  TransportString ts("SERIAL;Name=COM1;name=COM2");
  // The two entries are SERIAL and Name; the second "name" replaced the value COM1 but left the
  // key as first written.
  ASSERT_EQ(2u, ts.values().size());
  EXPECT_EQ("Name", ts.values().find("NAME")->first);
  EXPECT_EQ("SERIAL;Name=COM2", ts.ToString());
}

// With two kinds present the lower enum value wins, not the one written first: "SERIAL;UDP" is
// UDP, 1 before 2.
TEST(TransportStringTest, Types) {
  const struct {
    const char* text;
    TransportString::Type type;
  } kCases[] = {
      {"TCP", TransportString::TCP},
      {"udp", TransportString::UDP},
      {"Serial", TransportString::SERIAL},
      {"PIPE", TransportString::PIPE},
      {"PIPE;TCP;Name=x", TransportString::TCP},
      {"SERIAL;UDP", TransportString::UDP},
      {"Host=h;Port=1", TransportString::NONE},
      {"", TransportString::NONE},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.type, TransportString(c.text).GetType()) << c.text;
}

// Every failure reads as 0, so the result alone does not tell "Port" from a number that does not
// fit an int, such as 99999999999.
TEST(TransportStringTest, GetIntNeedsACleanNumber) {
  const struct {
    const char* text;
    int port;
  } kCases[] = {
      {"TCP;Port=2404", 2404},
      {"TCP;Port=-5", -5},
      {"TCP;Port=+7", 7},
      {"TCP;Port=20x1", 0},
      {"TCP;Port", 0},
      {"TCP", 0},
      {"TCP;Port=99999999999", 0},
      // Inner blanks are not trimmed away.
      {"TCP;Port=1 2", 0},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.port, TransportString(c.text).GetInt("Port")) << c.text;
}

// The kind comes first, then the keys with a fixed place, then the rest in key order, which is why
// FlowControl and Z follow Port in the first row. Without a kind nothing is printed, even if there
// is a host.
TEST(TransportStringTest, CanonicalText) {
  const struct {
    const char* text;
    const char* canonical;
  } kCases[] = {
      {"port=1;tcp;FlowControl=No;host=h;Z",
       "TCP;Host=h;Port=1;FlowControl=No;Z"},
      {"Host=h", ""},
      {"StopBits=1;Parity=No;BaudRate=9600;Name=COM1;SERIAL;ByteSize=8",
       "SERIAL;Name=COM1;BaudRate=9600;Parity=No;StopBits=1;ByteSize=8"},
      // Further kind keys come out with the other keys, in key order.
      {"PIPE;TCP;Passive;Active", "TCP;Active;Passive;PIPE"},
      // A value given to the kind key is not lost.
      {"tcp=x;Port=1", "TCP=x;Port=1"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.canonical, TransportString(c.text).ToString()) << c.text;
}

TEST(TransportStringTest, Setters) {
  TransportString ts("udp;passive;Port=1");
  ts.SetType(TransportString::SERIAL);
  ts.SetActive(true);
  // Finds the entry "Port" in spite of the lower case, so only the value changes, from 1 to 502,
  // and the key still prints as "Port".
  ts.SetInt("port", 502);
  ts.Set("Name", "COM3");
  ts.SetFlag("Extra");
  EXPECT_EQ(TransportString::SERIAL, ts.GetType());
  EXPECT_FALSE(ts.Has("UDP"));
  EXPECT_FALSE(ts.Has("Passive"));
  // The order of the setter calls does not show: Port and Name have fixed places, and Extra comes
  // after them.
  EXPECT_EQ("SERIAL;Active;Port=502;Name=COM3;Extra", ts.ToString());
  ts.Remove("PORT");
  ts.SetActive(false);
  EXPECT_EQ("SERIAL;Passive;Name=COM3;Extra", ts.ToString());
  ts.SetType(TransportString::NONE);
  // Only the kind key is gone; Passive, Name and Extra are still stored, but a string without a
  // kind has no canonical text.
  EXPECT_EQ("", ts.ToString());
}

// 4294967295 is the largest 32-bit unsigned value; one more must give 0 and not wrap around.
// "COM3:" shows that text after the digits is ignored, and "COM-1" that a minus sign is no match.
TEST(TransportStringTest, ParseComPortNumber) {
  const struct {
    const char* text;
    unsigned number;
  } kCases[] = {
      {"COM1", 1},          {"COM12", 12},
      {"COM3:", 3},         {"COM 4", 4},
      {"COM+5", 5},         {"COM4294967295", 4294967295u},
      {"com1", 0},          {"COM", 0},
      {"COMx", 0},          {"COM-1", 0},
      {"COM4294967296", 0}, {"COM99999999999999999999", 0},
      {"XCOM1", 0},         {"", 0},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.number, ParseComPortNumber(c.text)) << c.text;
}

}  // namespace
}  // namespace net
