/*
 * Refuses accepted connections by default; the owning parameter destroys the transport.
 */
#include "net/transport.h"

namespace net {

Error Transport::Delegate::OnTransportAccepted(
    std::unique_ptr<Transport> transport) {
  return ERR_ACCESS_DENIED;
}

}  // namespace net
