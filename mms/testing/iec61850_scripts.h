// Hand-derived IEC 61850 exchanges for the scripted MMS server: report
// control blocks, "RPT" reports, control objects per control model and
// command terminations, written after the BER rules and the MMS mapping of
// IEC 61850-8-1 (only lengths are computed). Test-only.

#ifndef MMS_TESTING_IEC61850_SCRIPTS_H_
#define MMS_TESTING_IEC61850_SCRIPTS_H_

#include <string>
#include <utility>
#include <vector>

#include "mms/testing/scripted_mms_server.h"

namespace mms_testing {

// Data elements.
inline Bytes VStr(const std::string& s) { return Str(s, 0x8A); }
inline Bytes Unsigned8(uint8_t v) { return Tlv(0x86, {v}); }
inline Bytes Bool(bool v) {
  return Tlv(0x83, {static_cast<uint8_t>(v ? 0xFF : 0)});
}
inline Bytes Int8(uint8_t v) { return Tlv(0x85, {v}); }
// A bit string of `count` bits; `bits` holds its octets' value, the first
// octet most significant.
inline Bytes Bits(int count, uint32_t bits) {
  int octets = (count + 7) / 8;
  Bytes content{static_cast<uint8_t>(octets * 8 - count)};
  for (int i = 0; i < octets; ++i)
    content.push_back(static_cast<uint8_t>(bits >> (8 * (octets - 1 - i))));
  return Tlv(0x84, content);
}

// A domain-specific variable in a list of variables.
inline Bytes VariableName(const std::string& domain, const std::string& item) {
  return Tlv(0x30, Tlv(0xA0, Tlv(0xA1, Cat({Str(domain), Str(item)}))));
}

// An unconfirmed InformationReport of the VMD variable list "RPT".
inline Bytes RptReport(const std::vector<Bytes>& data) {
  Bytes results;
  for (const auto& d : data) results = Cat({results, d});
  return Tlv(0xA3, Tlv(0xA0, Cat({Hex("A1 05 80 03 52 50 54"),
                                  Tlv(0xA0, results)})));
}

// The GetVariableAccessAttributes answer for Oper: ctlVal boolean,
// [operTm], origin, ctlNum, T, Test, Check.
inline Bytes OperType(bool with_oper_time) {
  auto component = [](const std::string& name, const Bytes& type) {
    return Tlv(0x30, Cat({Str(name, 0x80), Tlv(0xA1, type)}));
  };
  Bytes origin =
      Tlv(0xA2, Tlv(0xA1, Cat({component("orCat", Hex("85 01 08")),
                               component("orIdent", Hex("89 01 40"))})));
  Bytes list = Cat(
      {component("ctlVal", Hex("83 00")),
       with_oper_time ? component("operTm", Hex("91 00")) : Bytes{},
       component("origin", origin), component("ctlNum", Hex("86 01 08")),
       component("T", Hex("91 00")), component("Test", Hex("83 00")),
       component("Check", Hex("84 01 02"))});
  return Tlv(0xA6,
             Cat({Hex("80 01 00"), Tlv(0xA2, Tlv(0xA2, Tlv(0xA1, list)))}));
}

// A server of control objects: a Read naming "$ctlModel" gets `ctl_model`,
// other Reads (SBO) get `sbo` as a visible string, GetVariableAccessAttributes
// gets OperType, every Write gets `write_result` ("81 00": success).
inline RequestHandler ControlServer(Bytes ctl_model, bool oper_time,
                                    std::string sbo,
                                    Bytes write_result = Hex("81 00")) {
  return [=](const Request& r) {
    Bytes service;
    std::string pdu(r.pdu.begin(), r.pdu.end());
    if (r.service == 0xA6) {
      service = OperType(oper_time);
    } else if (r.service == 0xA5) {
      service = Tlv(0xA5, write_result);
    } else if (pdu.find("$ctlModel") != std::string::npos) {
      service = Tlv(0xA4, Tlv(0xA1, ctl_model));
    } else {
      service = Tlv(0xA4, Tlv(0xA1, VStr(sbo)));
    }
    return std::vector<Action>{
        Action::Mms(ConfirmedResponse(r.invoke_id, service))};
  };
}

// Oper as a server echoes it in a termination.
inline Bytes OperValue() {
  return Hex("A2 1E 83 01 FF A2 05 85 01 03 89 00 86 01 00"
             " 91 08 00 00 00 00 00 00 00 0A 83 01 00 84 02 06 40");
}

// A command termination of domain/oper_item ("CSWI1$CO$Pos$Oper"); a
// negative one carries LastApplError with Error 1 and AddCause 5.
inline Bytes Termination(bool positive, const std::string& domain,
                         const std::string& oper_item) {
  Bytes oper_name = VariableName(domain, oper_item);
  if (positive) {
    return Tlv(0xA3, Tlv(0xA0, Cat({Tlv(0xA0, oper_name),
                                    Tlv(0xA0, OperValue())})));
  }
  Bytes last_appl_error_name =
      Tlv(0x30, Tlv(0xA0, Str("LastApplError", 0x80)));
  // CntrlObj, Error, origin, ctlNum, AddCause.
  Bytes last_appl_error =
      Tlv(0xA2, Cat({VStr(domain + "/" + oper_item.substr(
                                             0, oper_item.size() - 5)),
                     Int8(1), Hex("A2 05 85 01 03 89 00"), Unsigned8(0),
                     Int8(5)}));
  return Tlv(0xA3,
             Tlv(0xA0, Cat({Tlv(0xA0, Cat({last_appl_error_name, oper_name})),
                            Tlv(0xA0, Cat({last_appl_error, OperValue()}))})));
}

// A server of one report control block: a Read naming "$RptID" gets
// `rpt_id` and `data_set` (an empty one as an empty string), a
// GetNamedVariableListAttributes gets `members` (domain and item each), and
// a Write gets `write_result` (one AccessResult) for each item it names.
inline RequestHandler RcbServer(
    std::string rpt_id, std::string data_set,
    std::vector<std::pair<std::string, std::string>> members,
    Bytes write_result = Hex("81 00")) {
  return [=](const Request& r) {
    Bytes service;
    std::string pdu(r.pdu.begin(), r.pdu.end());
    if (r.service == 0xAC) {
      Bytes list;
      for (const auto& [domain, item] : members)
        list = Cat({list, VariableName(domain, item)});
      service = Tlv(0xAC, Cat({Hex("80 01 00"), Tlv(0xA1, list)}));
    } else if (r.service == 0xA5) {
      Bytes results;
      for (const char* name : {"$Resv", "$RptEna", "$GI"}) {
        if (pdu.find(name) != std::string::npos)
          results = Cat({results, write_result});
      }
      service = Tlv(0xA5, results);
    } else {
      service = Tlv(0xA4, Tlv(0xA1, Cat({VStr(rpt_id), VStr(data_set)})));
    }
    return std::vector<Action>{
        Action::Mms(ConfirmedResponse(r.invoke_id, service))};
  };
}

}  // namespace mms_testing

#endif  // MMS_TESTING_IEC61850_SCRIPTS_H_
