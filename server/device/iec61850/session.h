// The client session of one IEC 61850 device: what the device hands to the
// session (`SessionContext`), the operations it calls (`Session`) and the
// factory it creates sessions with. The device owns its session from start
// to stop and calls every operation on the io thread; each returns at once
// and does its work on the session's own thread, where the callbacks run.

#ifndef SERVER_DEVICE_IEC61850_SESSION_H_
#define SERVER_DEVICE_IEC61850_SESSION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/data_value.h"
#include "mms/mms_types.h"
#include "mms/mms_value.h"
#include "server/device/iec61850/mms_reference.h"

class Logger;

namespace iec61850 {

struct SessionContext {
  std::string host;
  int32_t port = 0;
  // Written from the session and library threads: a `SyncLogger`.
  std::shared_ptr<Logger> logger;
  // true when connected, false after every loss or failed attempt. Called
  // on the session thread; the device binds it to the io thread.
  std::function<void(bool connected)> connection_state_handler;
  // New values, one per reference in the same order. Called on the session
  // thread or the library's receive thread; the device binds it to the io
  // thread.
  std::function<void(std::shared_ptr<const std::vector<mms::reference>>,
                     std::vector<scada::DataValue>)>
      data_handler;
};

class Session {
 public:
  struct BrowseResult {
    // Always 0: a failed directory read gives an empty list instead.
    uint32_t status = 0;
    // The children, as MMS-form references.
    std::vector<std::string> references;
  };

  using ErrorCallback = std::function<void(IedClientError error)>;
  using BrowseCallback = std::function<void(IedClientError error,
                                            std::vector<BrowseResult> results)>;

  virtual ~Session() = default;

  virtual void SubscribeRcb(const mms::reference& reference) = 0;
  virtual void UnsubscribeRcb(const mms::reference& reference) = 0;
  // One result per path, in order.
  virtual void Browse(const std::vector<mms::reference>& paths,
                      BrowseCallback callback) = 0;
  // The session keeps its own copy of `value`.
  virtual void Select(const mms::reference& reference, const MmsValue* value,
                      ErrorCallback callback) = 0;
  virtual void Operate(const mms::reference& reference, const MmsValue* value,
                       ErrorCallback callback) = 0;
  virtual void Interrogate(const mms::reference& reference,
                           ErrorCallback callback) = 0;
  virtual void InterrogateAll(ErrorCallback callback) = 0;
};

using SessionFactory =
    std::function<std::unique_ptr<Session>(SessionContext&& context)>;

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_SESSION_H_
