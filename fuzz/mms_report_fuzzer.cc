// Decodes an MMS PDU as an InformationReport, then as an "RPT" report or a
// command termination, and reads every accessor of the report.

#include <cstddef>
#include <cstdint>
#include <string>

#include "mms/iec61850_reports.h"
#include "mms/mms_pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mms::Pdu pdu;
  if (!mms::ParsePdu(mms::iso::Bytes(data, size), &pdu)) return 0;
  if (pdu.kind != mms::PduKind::kUnconfirmed) return 0;
  mms::InformationReport report;
  if (!mms::DecodeInformationReport(pdu.body, &report)) return 0;
  // Through a router with no handler: reports and terminations are decoded
  // and dropped.
  {
    mms::InformationReport copy;
    copy.is_list_name = report.is_list_name;
    copy.domain = report.domain;
    copy.name = report.name;
    copy.variables = report.variables;
    if (report.values)
      copy.values.reset(MmsValue_clone(report.values.get()));
    mms::detail::ReportRouter* router = mms::detail::NewReportRouter();
    mms::detail::RouteReport(router, &copy);
    mms::detail::DeleteReportRouter(router);
  }
  sClientReport out;
  std::string error;
  if (!mms::DecodeReport(report.values.get(), &out, &error)) return 0;
  char text[256];
  ClientReport r = &out;
  const MmsValue* values = ClientReport_getDataSetValues(r);
  for (int i = 0; i < ClientReport_getMemberCount(r); ++i) {
    MmsValue_printToBuffer(MmsValue_getElement(values, i), text, sizeof(text));
    ClientReport_getReasonForInclusion(r, i);
    ClientReport_getDataReference(r, i);
  }
  MmsValue_printToBuffer(ClientReport_getEntryId(r), text, sizeof(text));
  ClientReport_getTimestamp(r);
  return 0;
}
