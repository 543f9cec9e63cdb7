// Report control blocks, reports and controls of the IEC 61850 client, over
// the connection of mms/iec61850_client.h and the MMS mapping of
// IEC 61850-8-1.
//
// Threads: the calls that talk to the server block on the session's thread
// as the connection's other calls do. Report, termination and bad-report
// handlers run on the connection's receive thread under the connection's
// handler lock: once an uninstall (or ControlObjectClient_destroy) has
// returned, its handler neither runs nor will run. A report handler gets
// the report only for the duration of the call.

#ifndef MMS_IEC61850_REPORTS_H_
#define MMS_IEC61850_REPORTS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mms/iec61850_client.h"
#include "mms/mms_pdu.h"
#include "mms/mms_value.h"

typedef struct sClientReportControlBlock* ClientReportControlBlock;
typedef struct sClientReport* ClientReport;
typedef struct sControlObjectClient* ControlObjectClient;

// Parameter mask of IedConnection_setRCBValues.
inline constexpr uint32_t RCB_ELEMENT_RPT_ENA = 2;
inline constexpr uint32_t RCB_ELEMENT_RESV = 4;
inline constexpr uint32_t RCB_ELEMENT_GI = 1024;

// Reasons for inclusion, as ClientReport_getReasonForInclusion gives them.
// A member included without a reason sent (or with no bit set) is
// REASON_UNKNOWN, so an included member never reads as 0.
inline constexpr int REASON_NOT_INCLUDED = 0;
inline constexpr int REASON_DATA_CHANGE = 1;
inline constexpr int REASON_QUALITY_CHANGE = 2;
inline constexpr int REASON_DATA_UPDATE = 4;
inline constexpr int REASON_INTEGRITY = 8;
inline constexpr int REASON_GI = 16;
inline constexpr int REASON_APPLICATION_TRIGGER = 32;
inline constexpr int REASON_UNKNOWN = 64;

// Reads RptID and DatSet of the block "LD/LN.BR.name" (or RP; the MMS form
// "LD/LN$BR$name" is taken too) in one request. `update` must be null. Null on an error (a failed item is mapped
// like a failed read).
ClientReportControlBlock IedConnection_getRCBValues(
    IedConnection connection, IedClientError* error, const char* reference,
    ClientReportControlBlock update);
bool ClientReportControlBlock_isBuffered(ClientReportControlBlock rcb);
// DatSet as the server sent it ("LD/LN$name"), and RptID.
const char* ClientReportControlBlock_getDataSetReference(
    ClientReportControlBlock rcb);
const char* ClientReportControlBlock_getRptId(ClientReportControlBlock rcb);
void ClientReportControlBlock_setRptEna(ClientReportControlBlock rcb,
                                        bool value);
void ClientReportControlBlock_setGI(ClientReportControlBlock rcb, bool value);
void ClientReportControlBlock_setResv(ClientReportControlBlock rcb,
                                      bool value);
// Writes the attributes the mask selects in one request, in the order Resv,
// RptEna, GI. `single_request` is accepted for the caller's sake; it is
// always one request. A refused item is mapped like a failed read.
void IedConnection_setRCBValues(IedConnection connection,
                                IedClientError* error,
                                ClientReportControlBlock rcb,
                                uint32_t parameter_mask, bool single_request);
void ClientReportControlBlock_destroy(ClientReportControlBlock rcb);
// Writes "…$GI" true.
void IedConnection_triggerGIReport(IedConnection connection,
                                   IedClientError* error,
                                   const char* reference);

typedef void (*ReportCallbackFunction)(void* parameter, ClientReport report);
// Reports whose RptID equals `report_id` (an empty or null one: the RCB
// reference, in either form) go to `handler`. Installing for a reference again replaces the
// earlier handler.
void IedConnection_installReportHandler(IedConnection connection,
                                        const char* reference,
                                        const char* report_id,
                                        ReportCallbackFunction handler,
                                        void* parameter);
void IedConnection_uninstallReportHandler(IedConnection connection,
                                          const char* reference);

// A report that breaks the report rules (its parts disagree with the
// inclusion bit string) is dropped; this handler hears of it, with the
// reference of the block it was for when known ("" otherwise).
typedef void (*ReportErrorHandler)(void* parameter, const char* reference,
                                   const char* error);
void IedConnection_setReportErrorHandler(IedConnection connection,
                                         ReportErrorHandler handler,
                                         void* parameter);

const char* ClientReport_getRcbReference(ClientReport report);
const char* ClientReport_getRptId(ClientReport report);
bool ClientReport_hasSeqNum(ClientReport report);
uint32_t ClientReport_getSeqNum(ClientReport report);
bool ClientReport_hasTimestamp(ClientReport report);
// Milliseconds since 1970.
uint64_t ClientReport_getTimestamp(ClientReport report);
bool ClientReport_hasDataSetName(ClientReport report);
const char* ClientReport_getDataSetName(ClientReport report);
bool ClientReport_hasBufOvfl(ClientReport report);
bool ClientReport_getBufOvfl(ClientReport report);
bool ClientReport_hasEntryId(ClientReport report);
// The octets of EntryID as a value; null without one.
const MmsValue* ClientReport_getEntryId(ClientReport report);
bool ClientReport_hasConfRev(ClientReport report);
uint32_t ClientReport_getConfRev(ClientReport report);
bool ClientReport_hasSubSeqNum(ClientReport report);
uint32_t ClientReport_getSubSeqNum(ClientReport report);
bool ClientReport_getMoreSegmentsFollow(ClientReport report);
bool ClientReport_hasReasonForInclusion(ClientReport report);
bool ClientReport_hasDataReference(ClientReport report);
// Number of data-set members (the inclusion bit string's length).
int ClientReport_getMemberCount(ClientReport report);
// One of the REASON_ values; 0 for a member not included or out of range.
int ClientReport_getReasonForInclusion(ClientReport report, int index);
// The data reference of an included member; null otherwise.
const char* ClientReport_getDataReference(ClientReport report, int index);
// An array with one element per member; MmsValue_getElement gives null for
// a member not included. Owned by the report.
const MmsValue* ClientReport_getDataSetValues(ClientReport report);

struct sClientReport {
  std::string rcb_reference;
  std::string rpt_id;
  bool has_seq_num = false;
  uint32_t seq_num = 0;
  bool has_timestamp = false;
  uint64_t timestamp = 0;
  bool has_data_set_name = false;
  std::string data_set_name;
  bool has_buf_ovfl = false;
  bool buf_ovfl = false;
  bool has_entry_id = false;
  MmsValue entry_id;
  bool has_conf_rev = false;
  uint32_t conf_rev = 0;
  bool has_sub_seq_num = false;
  uint32_t sub_seq_num = 0;
  bool more_segments_follow = false;
  bool has_reasons = false;
  bool has_references = false;
  std::vector<int> reasons;                // per member
  std::vector<std::string> references;     // per member, "" when absent
  MmsValue values;                         // array, one element per member
};

namespace mms {

// Decodes the access results of an "RPT" report into *out. False with a
// reason in *error when the report breaks the rules. Fills every member.
bool DecodeReport(MmsValue* results, sClientReport* out, std::string* error);

}  // namespace mms

// Controls -------------------------------------------------------------------

// Control models (ctlModel).
inline constexpr int CONTROL_MODEL_STATUS_ONLY = 0;
inline constexpr int CONTROL_MODEL_DIRECT_NORMAL = 1;
inline constexpr int CONTROL_MODEL_SBO_NORMAL = 2;
inline constexpr int CONTROL_MODEL_DIRECT_ENHANCED = 3;
inline constexpr int CONTROL_MODEL_SBO_ENHANCED = 4;

// Reads ctlModel (FC CF) and the type of Oper of "LD/LN.obj". Null when a
// read fails, the object is status-only (ctlModel 0) or has no Oper.
ControlObjectClient ControlObjectClient_create(const char* reference,
                                               IedConnection connection);
// Waits for a running termination handler; none runs after.
void ControlObjectClient_destroy(ControlObjectClient control);
int ControlObjectClient_getControlModel(ControlObjectClient control);
// The error of the last call that talked to the server.
IedClientError ControlObjectClient_getLastError(ControlObjectClient control);
void ControlObjectClient_setOrigin(ControlObjectClient control,
                                   const char* identifier, int category);
void ControlObjectClient_setInterlockCheck(ControlObjectClient control,
                                           bool value);
void ControlObjectClient_setSynchroCheck(ControlObjectClient control,
                                         bool value);
// With constant T, an operate after a select sends the select's T.
void ControlObjectClient_useConstantT(ControlObjectClient control,
                                      bool value);
// ctlModel 4 writes SBOw; 2 reads SBO (a non-empty answer is a selection);
// 1 and 3 need no selection and succeed without traffic.
bool ControlObjectClient_selectWithValue(ControlObjectClient control,
                                         const MmsValue* value);
// Writes Oper. `operate_time` in ms since 1970, 0 for none.
bool ControlObjectClient_operate(ControlObjectClient control,
                                 const MmsValue* value,
                                 uint64_t operate_time);
// Writes Cancel with the last value selected or operated.
bool ControlObjectClient_cancel(ControlObjectClient control);

// `positive` is false for a negative termination, whose LastApplError
// fields are given (add_cause and error 0 otherwise).
struct CommandTermination {
  bool positive = true;
  int error = 0;
  int add_cause = 0;
};
typedef void (*CommandTerminationHandler)(void* parameter,
                                          ControlObjectClient control,
                                          const CommandTermination& result);
void ControlObjectClient_setCommandTerminationHandler(
    ControlObjectClient control, CommandTerminationHandler handler,
    void* parameter);

#endif  // MMS_IEC61850_REPORTS_H_
