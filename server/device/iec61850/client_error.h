// The failure of an IEC 61850 client call, carried as an exception from the
// call that failed to the session operation that logs it and ends. Plain
// value, any thread.

#ifndef SERVER_DEVICE_IEC61850_CLIENT_ERROR_H_
#define SERVER_DEVICE_IEC61850_CLIENT_ERROR_H_

#include <stdexcept>

#include "mms/mms_types.h"

namespace iec61850::ied {

// what(): "IEC-61850 IED client error " and the code in decimal.
class client_error : public std::runtime_error {
 public:
  explicit client_error(IedClientError code);

  IedClientError code() const { return code_; }

 private:
  IedClientError code_;
};

}  // namespace iec61850::ied

#endif  // SERVER_DEVICE_IEC61850_CLIENT_ERROR_H_
