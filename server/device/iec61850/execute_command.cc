/*
 * Picks a session operation from the method id and funnels the outcome into one status callback.
 * Refusals invoke that callback directly before returning, while session answers reach it through
 * a handler posted to the io context, so both routes share its ownership.
 */
#include "server/device/iec61850/execute_command.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

#include "core/scada_node_ids.h"
#include "mms/mms_value.h"
#include "server/device/iec61850/session.h"
#include "server/device/iec61850/value_conversion.h"

namespace iec61850 {

void ExecuteCommand(Session& session, boost::asio::io_context& io_context,
                    const mms::reference& reference,
                    const scada::NodeId& method_id,
                    const std::vector<scada::Variant>& arguments,
                    scada::StatusCallback callback) {
  // The session answers on its own thread; the status goes back to the io
  // thread, where the caller lives.
  auto shared_callback =
      std::make_shared<scada::StatusCallback>(std::move(callback));
  // The io context is captured by reference and must outlive a pending answer.
  Session::ErrorCallback answer = [&io_context,
                                   shared_callback](IedClientError error) {
    // Posting never runs the handler inline, so a session that answers immediately does not
    // re-enter the caller.
    boost::asio::post(io_context, [shared_callback, error] {
      (*shared_callback)(ToStatus(error));
    });
  };

  if (method_id == scada::id::Select || method_id == scada::id::Operate) {
    bool value = false;
    // The empty check must come first, since front() on an empty vector is undefined.
    if (arguments.empty() || !arguments.front().Get(value)) {
      (*shared_callback)(scada::StatusCode::Bad_WrongCallArguments);
      return;
    }
    ::mms::ValuePtr mms_value(MmsValue_newBoolean(value));
    // The value is freed when this block ends, so the session gets a pointer that is good for the
    // length of the call.
    if (method_id == scada::id::Select)
      session.Select(reference, mms_value.get(), std::move(answer));
    else
      session.Operate(reference, mms_value.get(), std::move(answer));
  } else if (method_id == scada::id::InterrogateChannel) {
    session.Interrogate(reference, std::move(answer));
  } else if (method_id == scada::id::Interrogate) {
    session.InterrogateAll(std::move(answer));
  } else {
    (*shared_callback)(scada::StatusCode::Bad_WrongMethodId);
  }
}

}  // namespace iec61850
