/*
 * Implements the client side of IEC 61850 reporting and controls on top of MMS reads and writes.
 * Incoming information reports enter through RouteReport, which either decodes an "RPT" list into
 * one reused sClientReport and calls the matching handler, or treats the message as a command
 * termination and looks for the control object it belongs to. Both lookups use a ReportRouter kept
 * per connection, whose lists are changed under that connection's HandlerMutex. Report control
 * blocks are local copies: they are fetched, changed with setters and then written back in part.
 * Controls follow create, optional select, operate or cancel, then destroy, and carry the command
 * number and select time from one step to the next.
 */
#include "mms/iec61850_reports.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

// A local copy of a report control block. The setters change just this copy; nothing reaches the
// server until IedConnection_setRCBValues is called with the matching mask bits.
struct sClientReportControlBlock {
  std::string reference;  // "LD/LN$BR$name"
  std::string domain;
  std::string item;  // "LN$BR$name"
  bool buffered = false;
  std::string rpt_id;
  std::string data_set;
  // These three flags are not read from the server. They start as false even if the block is
  // enabled there, so they hold what to write, not the present state.
  bool rpt_ena = false;
  bool gi = false;
  bool resv = false;
};

// Client state for one controllable object. The connection is borrowed and is used again on
// destroy to reach the handler lock, so the control must be destroyed while the connection still
// exists.
struct sControlObjectClient {
  IedConnection connection = nullptr;
  std::string domain;
  std::string object;  // "LN$CO$a$b" without the attribute
  int model = 0;
  // Taken from the type of the object's Oper attribute at creation; it decides whether
  // ControlStructure adds an operate time. Getting it wrong would shift the later elements by one.
  bool has_oper_time = false;
  IedClientError last_error = IED_ERROR_OK;
  std::string or_ident;
  int or_cat = 0;
  bool interlock_check = false;
  bool synchro_check = false;
  bool constant_t = false;
  uint8_t ctl_num = 0;
  uint64_t select_t = 0;  // 0: no select since the last operate
  // A clone of the value last passed to select or operate. Cancel has no value parameter and
  // repeats this one, so it fails while this is null.
  mms::ValuePtr last_value;
  CommandTerminationHandler termination = nullptr;  // under the handler lock
  void* termination_parameter = nullptr;
};

namespace {
// Declared early because RouteReport stands above the definition. Unnamed namespace blocks at
// global scope in one source file are the same namespace, so both refer to one function.
std::string RcbKey(const std::string& reference);
}  // namespace

namespace mms::detail {

// The handlers and controls of one connection. It takes no lock itself: whoever reads or changes
// it must hold HandlerMutex for that connection.
class ReportRouter {
 public:
  struct Handler {
    std::string reference;
    // Without a report id this is RcbKey of the reference, so "LD/LN.BR.name" is stored as
    // "LD/LN$BR$name".
    std::string key;  // the report id, else the reference
    ReportCallbackFunction handler;
    void* parameter;
  };
  std::vector<Handler> handlers;
  // Borrowed pointers. ControlObjectClient_create adds an entry and ControlObjectClient_destroy
  // removes it before freeing the object; deleting the router frees none of them.
  std::vector<ControlObjectClient> controls;
  ReportErrorHandler error_handler = nullptr;
  void* error_parameter = nullptr;
  // Reused between reports so that a burst allocates little.
  sClientReport report;
};

// ReportRouter is complete only in this source file, so code elsewhere has to create and delete it
// through these two functions.
ReportRouter* NewReportRouter() { return new ReportRouter; }
void DeleteReportRouter(ReportRouter* router) { delete router; }

namespace {

void RouterError(ReportRouter* router, const std::string& reference,
                 const std::string& error) {
  if (router->error_handler)
    router->error_handler(router->error_parameter, reference.c_str(),
                          error.c_str());
}

// Recognises a termination by its last variable, whose item must end in "$Oper": "LN$CO$a$Oper"
// belongs to the control object "LN$CO$a". Returns false when the message has another shape, so
// the caller of RouteReport can tell that it was not consumed.
bool RouteTermination(ReportRouter* router, InformationReport* report) {
  if (report->is_list_name || report->variables.empty()) return false;
  const ObjectName& last = report->variables.back();
  // The length test must come first: with a shorter item, size() - 5 would wrap round and compare
  // would throw.
  if (last.item.size() < 5 ||
      last.item.compare(last.item.size() - 5, 5, "$Oper") != 0) {
    return false;
  }
  std::string object = last.item.substr(0, last.item.size() - 5);
  CommandTermination result;
  // A leading LastApplError marks a negative termination. Its value is element 0 of the values, in
  // the same position as the variable, and holds the error at index 1 and the additional cause at
  // index 4.
  if (report->variables.size() >= 2 &&
      report->variables.front().item == "LastApplError") {
    result.positive = false;
    const MmsValue* error = MmsValue_getElement(report->values.get(), 0);
    result.error =
        static_cast<int>(MmsValue_toInt64(MmsValue_getElement(error, 1)));
    result.add_cause =
        static_cast<int>(MmsValue_toInt64(MmsValue_getElement(error, 4)));
  }
  // The first registered control with the same domain and object takes the termination. The
  // function returns straight after the callback, so the loop does not go on over a list that the
  // callback may have changed by destroying a control.
  for (ControlObjectClient control : router->controls) {
    if (control->domain == last.domain && control->object == object) {
      if (control->termination)
        control->termination(control->termination_parameter, control, result);
      return true;
    }
  }
  return true;  // a termination no control waits for any more
}

}  // namespace

// Takes a named list "RPT" without a domain as a report and passes the rest to RouteTermination.
// True means consumed, which includes reports that fail to decode and reports that no handler
// wants. The caller must hold the handler lock, since this walks the lists that install and
// destroy modify.
bool RouteReport(ReportRouter* router, InformationReport* report) {
  if (!report->is_list_name || !report->domain.empty() ||
      report->name != "RPT") {
    return RouteTermination(router, report);
  }
  sClientReport& out = router->report;
  std::string error;
  if (!DecodeReport(report->values.get(), &out, &error)) {
    // The reference is left empty because a report that failed to decode has not been matched to a
    // handler yet.
    RouterError(router, "", error);
    return true;
  }
  // Handlers are tried in the order of installation and the first match wins. Nothing in the list
  // is touched after the callback returns, so a callback may install or uninstall handlers.
  for (const auto& h : router->handlers) {
    if (h.key == out.rpt_id || (h.reference == h.key && !out.rpt_id.empty() &&
                                RcbKey(out.rpt_id) == h.key)) {
      out.rcb_reference = h.reference;
      h.handler(h.parameter, &out);
      return true;
    }
  }
  return true;
}

}  // namespace mms::detail

namespace {

using mms::detail::ReportRouter;

// Lets callers pass a null error pointer when they do not want the result.
void SetReportError(IedClientError* error, IedClientError value) {
  if (error) *error = value;
}

// The error of one failed item, as a failed read maps it.
IedClientError ItemError(int data_access_error) {
  // Negative means that the item succeeded; zero is already a data access error, so tests on such
  // results must use >= 0 and not > 0.
  if (data_access_error < 0) return IED_ERROR_OK;
  return IedClientErrorFromDataAccessError(data_access_error);
}

using mms::detail::SplitReference;

// "LD/LN$BR$name" or "LD/LN.BR.name" to the domain and "LN$BR$name".
bool SplitRcbReference(const char* reference, std::string* domain,
                       std::string* item) {
  if (!SplitReference(reference, domain, item)) return false;
  // Only the part after the domain is converted; the domain keeps its dots.
  for (char& ch : *item) {
    if (ch == '.') ch = '$';
  }
  return true;
}

// The key reports are matched with when the block has no report id: the
// reference in MMS form, whichever form it was given in.
std::string RcbKey(const std::string& reference) {
  std::string domain, item;
  // Text that does not split as a reference is returned unchanged, so a free-form report id can be
  // passed in as well.
  if (!SplitRcbReference(reference.c_str(), &domain, &item)) return reference;
  return domain + "/" + item;
}

// Uses the wall clock and not a steady one, because the value is sent to the server as a UtcTime.
uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// An 8-octet UtcTime: seconds, a 24-bit fraction, quality (clock not
// synchronised is not claimed: 0x0A, 10 bits of accuracy).
MmsValue UtcTime(uint64_t ms) {
  MmsValue v;
  v.type = MMS_UTC_TIME;
  uint64_t seconds = ms / 1000;
  // Scales milliseconds to units of 1/2^24 second: 500 ms gives 8388608, sent as 80 00 00. The
  // shift needs 64 bits, as 999 << 24 does not fit in 32. The division rounds down, so the result
  // stays below 2^24.
  uint64_t fraction = ((ms % 1000) << 24) / 1000;
  v.bytes.resize(8);
  // Seconds and fraction both go out with the most significant byte first, whatever the byte order
  // of the host.
  for (int i = 0; i < 4; ++i)
    v.bytes[i] = static_cast<char>((seconds >> (24 - 8 * i)) & 0xFF);
  for (int i = 0; i < 3; ++i)
    v.bytes[4 + i] = static_cast<char>((fraction >> (16 - 8 * i)) & 0xFF);
  v.bytes[7] = 0x0A;
  return v;
}

MmsValue Boolean(bool b) {
  MmsValue v;
  v.type = MMS_BOOLEAN;
  v.boolean = b;
  return v;
}

MmsValue Integer(MmsType type, int64_t i) {
  MmsValue v;
  v.type = type;
  v.integer = i;
  return v;
}

}  // namespace

// Reads RptID and DatSet in one request and returns a new block that the caller frees with
// ClientReportControlBlock_destroy. On failure it returns null and sets the error; no half-filled
// block gets out.
ClientReportControlBlock IedConnection_getRCBValues(
    IedConnection connection, IedClientError* error, const char* reference,
    ClientReportControlBlock update) {
  // Set before the first check, so that a null connection is also reported as an error.
  SetReportError(error, IED_ERROR_UNKNOWN);
  if (!connection) return nullptr;
  auto rcb = std::make_unique<sClientReportControlBlock>();
  // Refreshing an existing block is not supported: a non-null update is refused like a malformed
  // reference.
  if (update || !SplitRcbReference(reference, &rcb->domain, &rcb->item)) {
    SetReportError(error, IED_ERROR_WRONG_CALL_ARGUMENTS);
    return nullptr;
  }
  rcb->reference = reference;
  size_t first = rcb->item.find('$');
  // "LN$BR$name" has its first '$' at 2 and "$BR$" follows there, so the block is buffered;
  // "LN$RP$name" is not. The npos test guards compare, which throws when the position lies past
  // the end.
  rcb->buffered = first != std::string::npos &&
                  rcb->item.compare(first, 4, "$BR$") == 0;
  IedClientError e = IED_ERROR_UNKNOWN;
  auto values = mms::ReadVariables(
      connection, &e, rcb->domain,
      {rcb->item + "$RptID", rcb->item + "$DatSet"});
  // Both answers are checked before either string is taken. The first access error or non-string
  // type fails the whole call.
  if (e == IED_ERROR_OK) {
    for (const auto& value : values) {
      int access = MmsValue_getDataAccessError(value.get());
      if (access >= 0) {
        e = ItemError(access);
        break;
      }
      if (MmsValue_getType(value.get()) != MMS_VISIBLE_STRING &&
          MmsValue_getType(value.get()) != MMS_STRING) {
        e = IED_ERROR_TYPE_INCONSISTENT;
        break;
      }
    }
  }
  SetReportError(error, e);
  if (e != IED_ERROR_OK) return nullptr;
  rcb->rpt_id = MmsValue_toString(values[0].get());
  rcb->data_set = MmsValue_toString(values[1].get());
  return rcb.release();
}

bool ClientReportControlBlock_isBuffered(ClientReportControlBlock rcb) {
  return rcb && rcb->buffered;
}
// The returned pointer belongs to the block and becomes invalid when the block is destroyed. The
// same holds for the report id below.
const char* ClientReportControlBlock_getDataSetReference(
    ClientReportControlBlock rcb) {
  return rcb ? rcb->data_set.c_str() : "";
}
const char* ClientReportControlBlock_getRptId(ClientReportControlBlock rcb) {
  return rcb ? rcb->rpt_id.c_str() : "";
}
void ClientReportControlBlock_setRptEna(ClientReportControlBlock rcb,
                                        bool value) {
  if (rcb) rcb->rpt_ena = value;
}
void ClientReportControlBlock_setGI(ClientReportControlBlock rcb, bool value) {
  if (rcb) rcb->gi = value;
}
void ClientReportControlBlock_setResv(ClientReportControlBlock rcb,
                                      bool value) {
  if (rcb) rcb->resv = value;
}
void ClientReportControlBlock_destroy(ClientReportControlBlock rcb) {
  delete rcb;
}

// Writes the flags chosen by parameter_mask in a single WriteVariables call. Mask bits other than
// the three handled here are ignored, and a mask with none of them is a wrong argument, not an
// empty success.
void IedConnection_setRCBValues(IedConnection connection,
                                IedClientError* error,
                                ClientReportControlBlock rcb,
                                uint32_t parameter_mask,
                                bool /*single_request*/) {
  SetReportError(error, IED_ERROR_UNKNOWN);
  if (!connection) return;
  if (!rcb) {
    SetReportError(error, IED_ERROR_WRONG_CALL_ARGUMENTS);
    return;
  }
  std::vector<std::string> items;
  std::vector<MmsValue> values;
  values.reserve(3);
  // The order matters: the block is reserved before it is enabled, and a general interrogation
  // comes after the enable, since it needs reporting to be on.
  if (parameter_mask & RCB_ELEMENT_RESV) {
    items.push_back(rcb->item + "$Resv");
    values.push_back(Boolean(rcb->resv));
  }
  if (parameter_mask & RCB_ELEMENT_RPT_ENA) {
    items.push_back(rcb->item + "$RptEna");
    values.push_back(Boolean(rcb->rpt_ena));
  }
  if (parameter_mask & RCB_ELEMENT_GI) {
    items.push_back(rcb->item + "$GI");
    values.push_back(Boolean(rcb->gi));
  }
  if (items.empty()) {
    SetReportError(error, IED_ERROR_WRONG_CALL_ARGUMENTS);
    return;
  }
  std::vector<const MmsValue*> pointers;
  // Pointers are taken once the vector has its final size; growing it afterwards could move the
  // values and leave these dangling.
  for (const auto& v : values) pointers.push_back(&v);
  IedClientError e = IED_ERROR_UNKNOWN;
  auto results =
      mms::WriteVariables(connection, &e, rcb->domain, items, pointers);
  if (e == IED_ERROR_OK) {
    // Only the first failed item is reported. The error does not tell which item it was or whether
    // others were accepted.
    for (int result : results) {
      if (result >= 0) {
        e = ItemError(result);
        break;
      }
    }
  }
  SetReportError(error, e);
}

// Writes just the GI flag and needs no local block. It does not enable reporting, so the block
// must already be enabled for a report to follow.
void IedConnection_triggerGIReport(IedConnection connection,
                                   IedClientError* error,
                                   const char* reference) {
  SetReportError(error, IED_ERROR_UNKNOWN);
  if (!connection) return;
  std::string domain, item;
  if (!SplitRcbReference(reference, &domain, &item)) {
    SetReportError(error, IED_ERROR_WRONG_CALL_ARGUMENTS);
    return;
  }
  MmsValue on = Boolean(true);
  IedClientError e = IED_ERROR_UNKNOWN;
  auto results =
      mms::WriteVariables(connection, &e, domain, {item + "$GI"}, {&on});
  if (e == IED_ERROR_OK && !results.empty()) e = ItemError(results[0]);
  SetReportError(error, e);
}

// A second install for the same reference replaces the first and moves to the end of the matching
// order. References are compared as text, so an uninstall must use the same spelling as the
// install. A null handler is ignored and removes nothing.
void IedConnection_installReportHandler(IedConnection connection,
                                        const char* reference,
                                        const char* report_id,
                                        ReportCallbackFunction handler,
                                        void* parameter) {
  if (!connection || !reference || !handler) return;
  // The mutex is recursive, so a callback running with the lock held can call this on its own
  // thread without blocking itself.
  std::lock_guard<std::recursive_mutex> lock(
      mms::detail::HandlerMutex(connection));
  ReportRouter* router = mms::detail::GetReportRouter(connection, true);
  std::string key = report_id && *report_id ? report_id : RcbKey(reference);
  auto& handlers = router->handlers;
  handlers.erase(std::remove_if(handlers.begin(), handlers.end(),
                                [&](const auto& h) {
                                  return h.reference == reference;
                                }),
                 handlers.end());
  handlers.push_back({reference, std::move(key), handler, parameter});
}

void IedConnection_uninstallReportHandler(IedConnection connection,
                                          const char* reference) {
  if (!connection || !reference) return;
  std::lock_guard<std::recursive_mutex> lock(
      mms::detail::HandlerMutex(connection));
  // With false the router may be absent, which here means that there is nothing to remove.
  ReportRouter* router = mms::detail::GetReportRouter(connection, false);
  if (!router) return;
  auto& handlers = router->handlers;
  handlers.erase(std::remove_if(handlers.begin(), handlers.end(),
                                [&](const auto& h) {
                                  return h.reference == reference;
                                }),
                 handlers.end());
}

// Passing a null handler turns error reporting off, as RouterError checks the pointer before each
// call.
void IedConnection_setReportErrorHandler(IedConnection connection,
                                         ReportErrorHandler handler,
                                         void* parameter) {
  if (!connection) return;
  std::lock_guard<std::recursive_mutex> lock(
      mms::detail::HandlerMutex(connection));
  ReportRouter* router = mms::detail::GetReportRouter(connection, true);
  router->error_handler = handler;
  router->error_parameter = parameter;
}

// Reports ---------------------------------------------------------------------

namespace mms {

namespace {

// Bits count from the most significant end of each byte: index 9 is byte 1, shifted right by 6. An
// index past the end reads as false, so a short option string simply leaves the later options off.
bool ReportBit(const MmsValue* bits, int index) {
  if (index >= bits->bit_count) return false;
  return (static_cast<uint8_t>(bits->bytes[static_cast<size_t>(index / 8)]) >>
          (7 - index % 8)) & 1;
}

}  // namespace

// Decodes the flat list of access results: report id, option bits, the optional header fields
// those bits announce, the inclusion bit string, then the member data. Values are moved out of
// results, so these are spent after a success. After a failure, out may hold a new header beside
// the members of the previous report and must not be used.
bool DecodeReport(MmsValue* results, sClientReport* out, std::string* error) {
  auto fail = [&](const char* text) {
    *error = text;
    return false;
  };
  if (!results || results->type != MMS_ARRAY)
    return fail("report without access results");
  auto& e = results->elements;
  size_t n = e.size();
  size_t i = 0;
  // Consumes the next element only if it has the expected type. A null result leaves the position
  // unchanged, and since i never passes n, the later n - i cannot wrap.
  auto next = [&](MmsType type) -> MmsValue* {
    if (i >= n || e[i].type != type) return nullptr;
    return &e[i++];
  };
  MmsValue* rpt_id = next(MMS_VISIBLE_STRING);
  if (!rpt_id) return fail("report without RptID");
  out->rpt_id = rpt_id->bytes;
  MmsValue* opt = next(MMS_BIT_STRING);
  if (!opt) return fail("report without OptFlds");
  out->has_seq_num = ReportBit(opt, 1);
  out->has_timestamp = ReportBit(opt, 2);
  out->has_reasons = ReportBit(opt, 3);
  out->has_data_set_name = ReportBit(opt, 4);
  out->has_references = ReportBit(opt, 5);
  out->has_buf_ovfl = ReportBit(opt, 6);
  out->has_entry_id = ReportBit(opt, 7);
  out->has_conf_rev = ReportBit(opt, 8);
  out->has_sub_seq_num = ReportBit(opt, 9);
  // The same object is reused between reports, so optional fields missing from this one must be
  // cleared or they would show the previous report's data.
  out->seq_num = 0;
  out->timestamp = 0;
  out->data_set_name.clear();
  out->buf_ovfl = false;
  out->entry_id = MmsValue();
  out->conf_rev = 0;
  out->sub_seq_num = 0;
  out->more_segments_follow = false;
  // The order of these blocks is the order of the fields in the message, which differs from a
  // plain reading of the option bits: the bits for reasons and references describe data that comes
  // after the inclusion string.
  if (out->has_seq_num) {
    MmsValue* v = next(MMS_UNSIGNED);
    if (!v) return fail("report without SeqNum");
    out->seq_num = static_cast<uint32_t>(v->integer);
  }
  if (out->has_timestamp) {
    MmsValue* v = next(MMS_BINARY_TIME);
    if (!v) return fail("report without TimeOfEntry");
    out->timestamp = MmsValue_getBinaryTimeAsUtcMs(v);
  }
  if (out->has_data_set_name) {
    MmsValue* v = next(MMS_VISIBLE_STRING);
    if (!v) return fail("report without DatSet");
    out->data_set_name = v->bytes;
  }
  if (out->has_buf_ovfl) {
    MmsValue* v = next(MMS_BOOLEAN);
    if (!v) return fail("report without BufOvfl");
    out->buf_ovfl = v->boolean;
  }
  if (out->has_entry_id) {
    MmsValue* v = next(MMS_OCTET_STRING);
    if (!v) return fail("report without EntryID");
    out->entry_id = *v;
  }
  if (out->has_conf_rev) {
    MmsValue* v = next(MMS_UNSIGNED);
    if (!v) return fail("report without ConfRev");
    out->conf_rev = static_cast<uint32_t>(v->integer);
  }
  if (out->has_sub_seq_num) {
    // One option bit announces both elements, so either one missing makes the report invalid.
    MmsValue* sub = next(MMS_UNSIGNED);
    MmsValue* more = sub ? next(MMS_BOOLEAN) : nullptr;
    if (!more) return fail("report without SubSeqNum and MoreSegmentsFollow");
    out->sub_seq_num = static_cast<uint32_t>(sub->integer);
    out->more_segments_follow = more->boolean;
  }
  MmsValue* inclusion = next(MMS_BIT_STRING);
  if (!inclusion) return fail("report without the inclusion bit string");
  size_t members = static_cast<size_t>(inclusion->bit_count);
  size_t included = 0;
  for (size_t m = 0; m < members; ++m)
    included += ReportBit(inclusion, static_cast<int>(m));
  // Each included member has one value, plus a reference and a reason if announced. With inclusion
  // 1010 and both options on, 2 members need 3 elements each, so exactly 6 must remain.
  size_t per_member =
      1 + (out->has_references ? 1 : 0) + (out->has_reasons ? 1 : 0);
  if (n - i != included * per_member)
    return fail("report whose values disagree with its inclusion bit string");
  // The elements are grouped by kind, not by member: first the references, then the values, then
  // the reasons. In the example with 2 included members these groups start at i, i + 2 and i + 4.
  size_t refs = i;
  size_t vals = refs + (out->has_references ? included : 0);
  size_t reasons = vals + included;
  // Check the types before anything is moved, so that a broken report
  // leaves the results as they came.
  for (size_t k = 0; k < included; ++k) {
    if (out->has_references && e[refs + k].type != MMS_VISIBLE_STRING)
      return fail("report with a data reference that is not a string");
    if (out->has_reasons && e[reasons + k].type != MMS_BIT_STRING)
      return fail("report with a reason that is not a bit string");
  }
  // These arrays are indexed by data set member, including members left out of this report, so an
  // index means the same member in each report on that data set.
  out->reasons.assign(members, REASON_NOT_INCLUDED);
  out->references.assign(members, std::string());
  out->values.type = MMS_ARRAY;
  out->values.elements.resize(members);
  // k counts included members and m counts all members. With inclusion 1010, member 2 has k = 1
  // and takes the second entry of each group.
  size_t k = 0;
  for (size_t m = 0; m < members; ++m) {
    MmsValue& slot = out->values.elements[m];
    if (!ReportBit(inclusion, static_cast<int>(m))) {
      // The slot may still hold the value from an earlier report, so it is replaced by a blank one
      // marked as absent.
      slot = MmsValue();
      slot.present = false;
      continue;
    }
    if (out->has_references) out->references[m] = e[refs + k].bytes;
    slot = std::move(e[vals + k]);
    slot.present = true;
    int reason = 0;
    if (out->has_reasons) {
      // Bit 0 is reserved; data-change is bit 1.
      const MmsValue& bits = e[reasons + k];
      // Shifts the bits down by one, so bit 1 becomes 1 and bit 5 becomes 16; both together give
      // 17.
      for (int b = 1; b <= 6; ++b)
        if (ReportBit(&bits, b)) reason |= 1 << (b - 1);
    }
    // An included member without a stated reason gets REASON_UNKNOWN, because
    // ClientReport_getDataReference takes REASON_NOT_INCLUDED as the sign that the member is
    // absent.
    out->reasons[m] = reason ? reason : REASON_UNKNOWN;
    ++k;
  }
  return true;
}

}  // namespace mms

const char* ClientReport_getRcbReference(ClientReport r) {
  return r ? r->rcb_reference.c_str() : "";
}
const char* ClientReport_getRptId(ClientReport r) {
  return r ? r->rpt_id.c_str() : "";
}
bool ClientReport_hasSeqNum(ClientReport r) { return r && r->has_seq_num; }
uint32_t ClientReport_getSeqNum(ClientReport r) { return r ? r->seq_num : 0; }
bool ClientReport_hasTimestamp(ClientReport r) {
  return r && r->has_timestamp;
}
uint64_t ClientReport_getTimestamp(ClientReport r) {
  return r ? r->timestamp : 0;
}
bool ClientReport_hasDataSetName(ClientReport r) {
  return r && r->has_data_set_name;
}
const char* ClientReport_getDataSetName(ClientReport r) {
  return r ? r->data_set_name.c_str() : "";
}
bool ClientReport_hasBufOvfl(ClientReport r) { return r && r->has_buf_ovfl; }
bool ClientReport_getBufOvfl(ClientReport r) { return r && r->buf_ovfl; }
bool ClientReport_hasEntryId(ClientReport r) { return r && r->has_entry_id; }
// Null when the report carried no entry id. Otherwise it points into the report and lasts only as
// long as the report's content.
const MmsValue* ClientReport_getEntryId(ClientReport r) {
  return r && r->has_entry_id ? &r->entry_id : nullptr;
}
bool ClientReport_hasConfRev(ClientReport r) { return r && r->has_conf_rev; }
uint32_t ClientReport_getConfRev(ClientReport r) {
  return r ? r->conf_rev : 0;
}
bool ClientReport_hasSubSeqNum(ClientReport r) {
  return r && r->has_sub_seq_num;
}
uint32_t ClientReport_getSubSeqNum(ClientReport r) {
  return r ? r->sub_seq_num : 0;
}
bool ClientReport_getMoreSegmentsFollow(ClientReport r) {
  return r && r->more_segments_follow;
}
bool ClientReport_hasReasonForInclusion(ClientReport r) {
  return r && r->has_reasons;
}
bool ClientReport_hasDataReference(ClientReport r) {
  return r && r->has_references;
}
// Counts the members covered by the inclusion bit string, not just those that have a value in this
// report.
int ClientReport_getMemberCount(ClientReport r) {
  return r ? static_cast<int>(r->reasons.size()) : 0;
}
int ClientReport_getReasonForInclusion(ClientReport r, int index) {
  if (!r || index < 0 || static_cast<size_t>(index) >= r->reasons.size())
    return REASON_NOT_INCLUDED;
  return r->reasons[static_cast<size_t>(index)];
}
// Null for an index out of range, a report without references or a member that was not included,
// so callers must check before using the string.
const char* ClientReport_getDataReference(ClientReport r, int index) {
  if (!r || !r->has_references || index < 0 ||
      static_cast<size_t>(index) >= r->references.size() ||
      r->reasons[static_cast<size_t>(index)] == REASON_NOT_INCLUDED) {
    return nullptr;
  }
  return r->references[static_cast<size_t>(index)].c_str();
}
const MmsValue* ClientReport_getDataSetValues(ClientReport r) {
  return r ? &r->values : nullptr;
}

// Controls --------------------------------------------------------------------

namespace {

// "LD/LN.a.b" to domain "LD" and "LN$CO$a$b"; false when malformed.
bool ControlNames(const char* reference, std::string* domain,
                  std::string* ln, std::string* path) {
  std::string rest;
  if (!SplitReference(reference, domain, &rest)) return false;
  size_t dot = rest.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == rest.size())
    return false;
  *ln = rest.substr(0, dot);
  *path = rest.substr(dot + 1);
  for (char& ch : *path) {
    if (ch == '.') ch = '$';
  }
  return true;
}

// Builds the value for SBOw, Oper and Cancel. The elements have a fixed order: value, operate time
// if the type has it, origin, control number, T, Test, Check. Cancel passes check as false because
// its structure ends at Test.
MmsValue ControlStructure(ControlObjectClient c, const MmsValue& value,
                          uint64_t operate_time, uint64_t t, bool check) {
  MmsValue s;
  s.type = MMS_STRUCTURE;
  s.elements.reserve(7);
  s.elements.push_back(value);
  if (c->has_oper_time) s.elements.push_back(UtcTime(operate_time));
  MmsValue origin;
  origin.type = MMS_STRUCTURE;
  origin.elements.push_back(Integer(MMS_INTEGER, c->or_cat));
  MmsValue ident;
  ident.type = MMS_OCTET_STRING;
  ident.bytes = c->or_ident;
  origin.elements.push_back(std::move(ident));
  s.elements.push_back(std::move(origin));
  s.elements.push_back(Integer(MMS_UNSIGNED, c->ctl_num));
  s.elements.push_back(UtcTime(t));
  s.elements.push_back(Boolean(false));  // Test
  if (check) {
    MmsValue bits;
    bits.type = MMS_BIT_STRING;
    bits.bit_count = 2;
    // The synchrocheck flag is the first bit and the interlock check the second, so both together
    // give 0xC0.
    uint8_t octet = (c->synchro_check ? 0x80 : 0) |
                    (c->interlock_check ? 0x40 : 0);
    bits.bytes.assign(1, static_cast<char>(octet));
    s.elements.push_back(std::move(bits));
  }
  return s;
}

// Writes one attribute of the control object, such as "LN$CO$a$Oper", and records the outcome in
// last_error, which is where callers find the reason for a false result.
bool WriteControl(ControlObjectClient c, const char* attribute,
                  const MmsValue& structure) {
  IedClientError e = IED_ERROR_UNKNOWN;
  auto results = mms::WriteVariables(c->connection, &e, c->domain,
                                     {c->object + "$" + attribute},
                                     {&structure});
  if (e == IED_ERROR_OK && !results.empty()) e = ItemError(results[0]);
  c->last_error = e;
  return e == IED_ERROR_OK;
}

}  // namespace

// Asks the server for the control model and the type of Oper, so it needs a working connection. It
// returns null if the model is outside 1 to 4 or Oper has no ctlVal. The caller owns the result.
ControlObjectClient ControlObjectClient_create(const char* reference,
                                               IedConnection connection) {
  if (!connection) return nullptr;
  std::string domain, ln, path;
  if (!ControlNames(reference, &domain, &ln, &path)) return nullptr;
  IedClientError e = IED_ERROR_UNKNOWN;
  auto model = mms::ReadVariables(connection, &e, domain,
                                  {ln + "$CF$" + path + "$ctlModel"});
  if (e != IED_ERROR_OK || model.empty()) return nullptr;
  MmsType type = MmsValue_getType(model[0].get());
  if (type != MMS_INTEGER && type != MMS_UNSIGNED) return nullptr;
  int64_t ctl_model = MmsValue_toInt64(model[0].get());
  if (ctl_model < 1 || ctl_model > 4) return nullptr;
  auto c = std::make_unique<sControlObjectClient>();
  c->connection = connection;
  c->domain = domain;
  c->object = ln + "$CO$" + path;
  c->model = static_cast<int>(ctl_model);
  mms::MmsTypeSpec oper;
  if (!mms::GetVariableAccessAttributes(connection, &e, domain,
                                        c->object + "$Oper", &oper) ||
      oper.type != MMS_STRUCTURE) {
    return nullptr;
  }
  bool has_ctl_val = false;
  for (const auto& child : oper.children) {
    if (child.name == "ctlVal") has_ctl_val = true;
    if (child.name == "operTm") c->has_oper_time = true;
  }
  if (!has_ctl_val) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(
      mms::detail::HandlerMutex(connection));
  // Registered while unique_ptr still owns the object, so a throwing push_back does not leak it.
  // From here on, terminations can reach this control.
  mms::detail::GetReportRouter(connection, true)->controls.push_back(c.get());
  return c.release();
}

void ControlObjectClient_destroy(ControlObjectClient c) {
  if (!c) return;
  {
    // The control leaves the router's list under the lock before it is freed; otherwise
    // RouteTermination could call through a dangling pointer.
    std::lock_guard<std::recursive_mutex> lock(
        mms::detail::HandlerMutex(c->connection));
    auto* router = mms::detail::GetReportRouter(c->connection, false);
    if (router) {
      auto& controls = router->controls;
      controls.erase(std::remove(controls.begin(), controls.end(), c),
                     controls.end());
    }
  }
  delete c;
}

int ControlObjectClient_getControlModel(ControlObjectClient c) {
  return c ? c->model : 0;
}
IedClientError ControlObjectClient_getLastError(ControlObjectClient c) {
  return c ? c->last_error : IED_ERROR_UNKNOWN;
}
void ControlObjectClient_setOrigin(ControlObjectClient c,
                                   const char* identifier, int category) {
  if (!c) return;
  c->or_ident = identifier ? identifier : "";
  c->or_cat = category;
}
void ControlObjectClient_setInterlockCheck(ControlObjectClient c, bool v) {
  if (c) c->interlock_check = v;
}
void ControlObjectClient_setSynchroCheck(ControlObjectClient c, bool v) {
  if (c) c->synchro_check = v;
}
void ControlObjectClient_useConstantT(ControlObjectClient c, bool v) {
  if (c) c->constant_t = v;
}
void ControlObjectClient_setCommandTerminationHandler(
    ControlObjectClient c, CommandTerminationHandler handler,
    void* parameter) {
  if (!c) return;
  // Handler and parameter change together under the lock, so a termination cannot see a new
  // handler with the old parameter.
  std::lock_guard<std::recursive_mutex> lock(
      mms::detail::HandlerMutex(c->connection));
  c->termination = handler;
  c->termination_parameter = parameter;
}

// Selects the object in the way its model asks for and remembers the value for a later cancel,
// even if the select fails. Success stores the time in select_t for operate and cancel.
bool ControlObjectClient_selectWithValue(ControlObjectClient c,
                                         const MmsValue* value) {
  if (!c || !value) return false;
  c->last_value.reset(MmsValue_clone(value));
  switch (c->model) {
    case CONTROL_MODEL_SBO_ENHANCED: {
      // Taken once, so that the stored select time is exactly the T that was sent.
      uint64_t t = NowMs();
      bool ok = WriteControl(c, "SBOw", ControlStructure(c, *value, 0, t,
                                                         true));
      if (ok) c->select_t = t;
      return ok;
    }
    // Here selecting means reading the SBO attribute, and the value itself is not sent. An empty
    // string in the answer means that the selection was not granted.
    case CONTROL_MODEL_SBO_NORMAL: {
      IedClientError e = IED_ERROR_UNKNOWN;
      auto answer =
          mms::ReadVariables(c->connection, &e, c->domain, {c->object + "$SBO"});
      if (e == IED_ERROR_OK) {
        int access = MmsValue_getDataAccessError(answer[0].get());
        if (access >= 0) e = ItemError(access);
        else if (std::strlen(MmsValue_toString(answer[0].get())) == 0)
          e = IED_ERROR_UNKNOWN;
      }
      c->last_error = e;
      if (e == IED_ERROR_OK) c->select_t = NowMs();
      return e == IED_ERROR_OK;
    }
    default:
      // Direct control needs no selection.
      c->last_error = IED_ERROR_OK;
      return true;
  }
}

// True means that the write was accepted. A command termination arrives separately, through the
// handler set on the control.
bool ControlObjectClient_operate(ControlObjectClient c, const MmsValue* value,
                                 uint64_t operate_time) {
  if (!c || !value) return false;
  // With constant_t on, a select at 1000 and an operate at 1400 both carry T = 1000; otherwise
  // operate sends 1400. Without a preceding select the current time is used in either case.
  uint64_t t = c->constant_t && c->select_t ? c->select_t : NowMs();
  bool ok =
      WriteControl(c, "Oper", ControlStructure(c, *value, operate_time, t,
                                               true));
  c->last_value.reset(MmsValue_clone(value));
  c->select_t = 0;
  // Counted up after the write, so a select and its operate share one number. It advances after a
  // refused operate too, and wraps from 255 to 0.
  ++c->ctl_num;
  return ok;
}

// Repeats the last value, with the select time as T if a select is pending. Without an earlier
// select or operate it returns false and leaves last_error as it was.
bool ControlObjectClient_cancel(ControlObjectClient c) {
  if (!c || !c->last_value) return false;
  uint64_t t = c->select_t ? c->select_t : NowMs();
  bool ok = WriteControl(c, "Cancel",
                         ControlStructure(c, *c->last_value, 0, t, false));
  c->select_t = 0;
  return ok;
}
