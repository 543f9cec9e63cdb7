// The address space's observer lists are the foundation's: see
// base/observer_list.h for how they behave during a notification.

#ifndef CORE_ADDRESS_SPACE_OBSERVER_LIST_H_
#define CORE_ADDRESS_SPACE_OBSERVER_LIST_H_

#include "base/observer_list.h"

namespace scada {

using base::ObserverList;

}  // namespace scada

#endif  // CORE_ADDRESS_SPACE_OBSERVER_LIST_H_
