// The reporting of one subscribed report control block: requesting it
// (block, data set, report handler, enabling with a general interrogation),
// disabling it, triggering a general interrogation, and turning each report
// into values for the session's data handler.
//
// Request, Disable and TriggerGI run on the session thread; reports arrive
// on the client library's receive thread and only read the member list,
// the report and the data handler. The member list is replaced only while
// no report handler is installed.

#ifndef SERVER_DEVICE_IEC61850_RCB_REPORTING_H_
#define SERVER_DEVICE_IEC61850_RCB_REPORTING_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/data_value.h"
#include "mms/iec61850_client.h"
#include "mms/iec61850_reports.h"
#include "server/device/iec61850/mms_reference.h"

class Logger;
class NestedLogger;

namespace iec61850 {

class RcbReporting {
 public:
  using DataHandler =
      std::function<void(std::shared_ptr<const std::vector<mms::reference>>,
                          std::vector<scada::DataValue>)>;

  // `connection` points at the session's handle member, null while
  // disconnected. Every line starts with `reference` and ": ".
  RcbReporting(IedConnection* connection, const mms::reference& reference,
               std::shared_ptr<Logger> session_logger,
               DataHandler data_handler);
  // Disables the block: no report reaches the data handler after.
  ~RcbReporting();

  RcbReporting(const RcbReporting&) = delete;
  RcbReporting& operator=(const RcbReporting&) = delete;

  void Request();
  // Also before the session destroys or closes its connection: the report
  // handler is uninstalled from the connection it was installed on, even
  // when the request that installed it failed.
  void Disable();
  void TriggerGI();

 private:
  struct ReportHandlerRecord {
    bool installed = false;
    std::function<void(ClientReport)> callback;
    IedConnection connection = nullptr;
    std::string object_reference;
  };

  void OnReport(ClientReport report);
  static void OnReportThunk(void* parameter, ClientReport report);
  void UninstallHandler();
  void FreeRcb();

  IedConnection* const connection_;
  const std::string object_reference_;
  const std::shared_ptr<NestedLogger> logger_;
  const DataHandler data_handler_;
  ClientReportControlBlock rcb_ = nullptr;
  std::shared_ptr<const std::vector<mms::reference>> members_;
  ReportHandlerRecord handler_;
};

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_RCB_REPORTING_H_
