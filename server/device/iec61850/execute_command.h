// Turns a device method called on a node of an IEC 61850 device into one of
// the session's operations, and its answer into the status of the call.
// Runs on the io thread; the answer comes back there.

#ifndef SERVER_DEVICE_IEC61850_EXECUTE_COMMAND_H_
#define SERVER_DEVICE_IEC61850_EXECUTE_COMMAND_H_

#include <vector>

#include "core/callbacks.h"
#include "core/node_id.h"
#include "core/variant.h"
#include "server/device/iec61850/mms_reference.h"

namespace boost::asio {
class io_context;
}

namespace iec61850 {

class Session;

// Select (137) and Operate (136) take the first argument as a bool;
// InterrogateChannel (135) interrogates the node's object; Interrogate (133)
// triggers a general interrogation of every subscribed report control block.
// A missing or unconvertible argument is Bad_WrongCallArguments and another
// method Bad_WrongMethodId, both at once; otherwise the session's answer is
// posted to `io_context` and turned into a status there.
void ExecuteCommand(Session& session, boost::asio::io_context& io_context,
                    const mms::reference& reference,
                    const scada::NodeId& method_id,
                    const std::vector<scada::Variant>& arguments,
                    scada::StatusCallback callback);

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_EXECUTE_COMMAND_H_
