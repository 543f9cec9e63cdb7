// One report control block that the device subscribed its session to. Owned
// by the session's map and touched only on the session thread.

#ifndef SERVER_DEVICE_IEC61850_RCB_SUBSCRIPTION_H_
#define SERVER_DEVICE_IEC61850_RCB_SUBSCRIPTION_H_

#include <utility>

#include "server/device/iec61850/mms_reference.h"

namespace iec61850 {

class RcbSubscription {
 public:
  explicit RcbSubscription(mms::reference reference)
      : reference_(std::move(reference)) {}

  RcbSubscription(const RcbSubscription&) = delete;
  RcbSubscription& operator=(const RcbSubscription&) = delete;

  const mms::reference& reference() const { return reference_; }

 private:
  const mms::reference reference_;
};

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_RCB_SUBSCRIPTION_H_
