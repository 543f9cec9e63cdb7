/*
 * Subscribes to one report control block and turns its reports into calls of a data handler.
 * Request reads the block, resolves its data set into the member list, installs the report handler
 * and only then enables reporting. OnReport pairs each element of a report with the member at the
 * same index, so members_ must match the data set of the enabled block. For that reason the old
 * handler is removed before the list is replaced. Disable reverses the subscription and also runs
 * from the destructor. Failures are logged and do not reach the caller as client errors.
 */
#include "server/device/iec61850/rcb_reporting.h"

#include <cinttypes>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/time/time.h"
#include "common/logger.h"
#include "common/win_util.h"
#include "core/variant.h"
#include "server/device/iec61850/client_error.h"
#include "server/device/iec61850/value_conversion.h"

namespace iec61850 {

namespace {

// Turns a library error code into an exception, so that the steps of Request and TriggerGI share
// one catch block that logs it.
void ThrowIfFailed(IedClientError error) {
  if (error != IED_ERROR_OK) throw ied::client_error(error);
}

// Milliseconds since 1970 as a time, saturating; 0 is no time.
base::Time ReportTime(uint64_t ms) {
  if (ms == 0) return base::Time();
  // The limit is checked before the cast and the addition, so neither can overflow. For example,
  // 1000 gives one second after the epoch, while the largest uint64_t gives Time::Max().
  const uint64_t max_ms = static_cast<uint64_t>(
      (base::Time::Max() - base::Time::UnixEpoch()).InMilliseconds());
  if (ms >= max_ms) return base::Time::Max();
  return base::Time::UnixEpoch() +
         base::TimeDelta::FromMilliseconds(static_cast<int64_t>(ms));
}

std::string ReportTimeText(base::Time time) {
  if (time.is_null()) return "(none)";
  return FormatTime(time, 0xF00) + " UTC";
}

}  // namespace

// The connection is held by pointer and read again on each call, so the session may replace or
// clear it between calls. The variable pointed to must outlive this object, because the destructor
// may read it.
RcbReporting::RcbReporting(IedConnection* connection,
                           const mms::reference& reference,
                           std::shared_ptr<Logger> session_logger,
                           DataHandler data_handler)
    : connection_(connection),
      object_reference_(mms::ToObjectReference(reference)),
      logger_(std::make_shared<NestedLogger>(std::move(session_logger),
                                             reference)),
      data_handler_(std::move(data_handler)) {
  // The callback captures this, so the handler has to be uninstalled before the object goes; the
  // destructor does so through Disable.
  handler_.callback = [this](ClientReport report) { OnReport(report); };
}

RcbReporting::~RcbReporting() {
  Disable();
}

void RcbReporting::Request() {
  logger_->Write(kLogSeverityNormal, "Request RCB");
  try {
    IedConnection connection = *connection_;
    if (!connection) throw ied::client_error(IED_ERROR_NOT_CONNECTED);
    // A handler left by a failed request on this connection goes before
    // the member list changes under it.
    UninstallHandler();

    // Preset to a failure, so that a call which leaves the code untouched is not taken for a
    // success.
    IedClientError error = IED_ERROR_UNKNOWN;
    ClientReportControlBlock rcb = IedConnection_getRCBValues(
        connection, &error, object_reference_.c_str(), nullptr);
    ThrowIfFailed(error);
    // A repeated Request gives up the earlier block only after the new one has been read.
    FreeRcb();
    rcb_ = rcb;

    const bool buffered = ClientReportControlBlock_isBuffered(rcb_);
    logger_->Write(kLogSeverityNormal,
                   buffered ? "RCB is buffered" : "RCB is not buffered");

    const char* data_set = ClientReportControlBlock_getDataSetReference(rcb_);
    // Without a data set there are no members to match report elements to, so no handler is
    // installed.
    if (!data_set || !*data_set) throw std::runtime_error("No dataset");
    logger_->WriteF(kLogSeverityNormal, "Dataset is %s", data_set);

    const std::string data_set_reference = mms::ToObjectReference(data_set);
    error = IED_ERROR_UNKNOWN;
    ::mms::NameListPtr list(IedConnection_getDataSetDirectory(
        connection, &error, data_set_reference.c_str(), nullptr));
    ThrowIfFailed(error);
    std::vector<std::string> names = ::mms::NameListToVector(list.get());
    logger_->WriteF(kLogSeverityNormal, "Dataset %s contains %zu items",
                    data_set, names.size());

    // The list is filled aside and published whole. Handing it out by shared pointer lets a
    // receiver keep the list of its report after a later Request has replaced members_.
    auto members = std::make_shared<std::vector<mms::reference>>();
    members->reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      members->push_back(mms::FromObjectReference(names[i]));
      logger_->WriteF(kLogSeverityNormal, "Dataset[%zu] = %s", i,
                      members->back().c_str());
    }
    members_ = std::move(members);

    handler_.installed = true;
    // The record keeps the connection and reference used for the installation, because
    // *connection_ may have changed by the time the handler is removed.
    handler_.connection = connection;
    handler_.object_reference = object_reference_;
    // Installed before the block is enabled, so that the first reports, including the
    // interrogation asked for below, find a handler.
    IedConnection_installReportHandler(
        connection, object_reference_.c_str(),
        ClientReportControlBlock_getRptId(rcb_), &RcbReporting::OnReportThunk,
        &handler_);

    ClientReportControlBlock_setRptEna(rcb_, true);
    ClientReportControlBlock_setGI(rcb_, true);
    // Only an unbuffered block is reserved for this client through RESV; the mask below leaves
    // that element out for a buffered one.
    if (!buffered) ClientReportControlBlock_setResv(rcb_, true);
    logger_->Write(kLogSeverityNormal,
                   buffered ? "Configure RCB [RPT_ENA: 1; GI: 1]"
                            : "Configure RCB [RPT_ENA: 1; GI: 1; RESV: 1]");
    error = IED_ERROR_UNKNOWN;
    // The mask selects what is written: RPT_ENA and GI for a buffered block, and RESV as well for
    // an unbuffered one.
    IedConnection_setRCBValues(
        connection, &error, rcb_,
        RCB_ELEMENT_RPT_ENA | RCB_ELEMENT_GI |
            (buffered ? 0 : RCB_ELEMENT_RESV),
        true);
    ThrowIfFailed(error);
  } catch (const std::exception& e) {
    logger_->Write(kLogSeverityWarning, e.what());
    // A handler that is already installed stays until the next Request or Disable removes it. With
    // rcb_ null, Disable cleans up locally and writes nothing to the device.
    FreeRcb();
  }
}

void RcbReporting::Disable() {
  if (rcb_) {
    IedConnection connection = *connection_;
    // The device is told only while the connection is in state 1; otherwise just the local cleanup
    // below is done.
    if (connection && IedConnection_getState(connection) == 1) {
      logger_->Write(kLogSeverityNormal, "Configure RCB [RPT_ENA: 0]");
      ClientReportControlBlock_setRptEna(rcb_, false);
      IedClientError error = IED_ERROR_UNKNOWN;
      IedConnection_setRCBValues(connection, &error, rcb_,
                                 RCB_ELEMENT_RPT_ENA, true);
      // Logged and not thrown, since this also runs from the destructor and the cleanup below must
      // still happen.
      if (error != IED_ERROR_OK)
        logger_->Write(kLogSeverityWarning, ied::client_error(error).what());
    }
  }
  // Whatever became of the block: a handler installed by a request that
  // failed later must not outlive its connection.
  UninstallHandler();
  FreeRcb();
}

// Addresses the block by its reference and does not use rcb_, so it does not depend on an earlier
// Request having succeeded.
void RcbReporting::TriggerGI() {
  logger_->Write(kLogSeverityNormal, "Trigger global interrogation");
  try {
    IedConnection connection = *connection_;
    if (!connection) throw ied::client_error(IED_ERROR_NOT_CONNECTED);
    IedClientError error = IED_ERROR_UNKNOWN;
    IedConnection_triggerGIReport(connection, &error,
                                  object_reference_.c_str());
    ThrowIfFailed(error);
  } catch (const std::exception& e) {
    logger_->Write(kLogSeverityWarning, e.what());
  }
}

// Can be called repeatedly: the installed flag makes a second call do nothing. It uses the
// recorded connection, so that connection must still exist.
void RcbReporting::UninstallHandler() {
  if (!handler_.installed) return;
  IedConnection_uninstallReportHandler(handler_.connection,
                                       handler_.object_reference.c_str());
  handler_.installed = false;
  handler_.connection = nullptr;
}

void RcbReporting::FreeRcb() {
  ClientReportControlBlock_destroy(rcb_);
  // A null pointer tells Disable that there is no block to switch off and keeps the freed one from
  // being used again.
  rcb_ = nullptr;
}

// static
void RcbReporting::OnReportThunk(void* parameter, ClientReport report) {
  // The parameter is the address of handler_ that Request passed at installation.
  static_cast<ReportHandlerRecord*>(parameter)->callback(report);
}

void RcbReporting::OnReport(ClientReport report) {
  const base::Time now = base::Time::Now();
  // A report without a timestamp gets a null time, which is logged as "(none)".
  const base::Time time = ClientReport_hasTimestamp(report)
                              ? ReportTime(ClientReport_getTimestamp(report))
                              : base::Time();
  logger_->WriteF(kLogSeverityNormal, "Report received [time: %s]",
                  ReportTimeText(time).c_str());

  // The local copy keeps this list alive for the whole report and is the one the data handler
  // receives.
  const auto members = members_;
  const size_t count = members ? members->size() : 0;
  // One slot per member, so that indices agree with the member list. If only the second of three
  // members is included, the handler gets a default value, the converted value and another default
  // value.
  std::vector<scada::DataValue> values(count);
  const MmsValue* data_set_values = ClientReport_getDataSetValues(report);
  for (size_t i = 0; i < count; ++i) {
    const int index = static_cast<int>(i);
    if (ClientReport_getReasonForInclusion(report, index) == 0) continue;
    const MmsValue* element = MmsValue_getElement(data_set_values, index);
    if (!element) continue;
    const mms::reference& member = (*members)[i];
    // The conversion receives both the report's time and the local time of arrival, along with the
    // member's functional constraint.
    values[i] = ToDataValue(element, time, now,
                            mms::GetFunctionalConstraint(member));
    // The logged quality is 0 when the BAD bit is set and 1 otherwise.
    logger_->WriteF(kLogSeverityNormal, "%s [val: %s; qual: %d; time: %s]",
                    member.c_str(), scada::ToString(values[i].value).c_str(),
                    (values[i].qualifier & scada::qualifier::BAD) ? 0 : 1,
                    ReportTimeText(values[i].source_time).c_str());
  }
  // Called once per report, even when no member was included; the values are then all defaults.
  if (data_handler_) data_handler_(members, std::move(values));
}

}  // namespace iec61850
