// One report control block that the device subscribed its session to. Owned
// by the session's map; requested, disabled and triggered only on the
// session thread, while its reports arrive on the client library's receive
// thread (see RcbReporting).

#ifndef SERVER_DEVICE_IEC61850_RCB_SUBSCRIPTION_H_
#define SERVER_DEVICE_IEC61850_RCB_SUBSCRIPTION_H_

#include <memory>
#include <utility>

#include "server/device/iec61850/mms_reference.h"
#include "server/device/iec61850/rcb_reporting.h"

namespace iec61850 {

class RcbSubscription final : public RcbReporting {
 public:
  // `connection` points at the session's handle member.
  RcbSubscription(IedConnection* connection, mms::reference reference,
                  std::shared_ptr<Logger> session_logger,
                  DataHandler data_handler)
      : RcbReporting(connection, reference, std::move(session_logger),
                     std::move(data_handler)),
        reference_(std::move(reference)) {}

  const mms::reference& reference() const { return reference_; }

 private:
  const mms::reference reference_;
};

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_RCB_SUBSCRIPTION_H_
