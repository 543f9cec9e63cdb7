// `scada::ItemInfo`: the last value of a variable as kept across restarts
// (one row of a history file's items_info table). Plain value, any thread.

#ifndef CORE_ITEM_INFO_H_
#define CORE_ITEM_INFO_H_

#include "base/time/time.h"
#include "core/data_value.h"
#include "core/node_id.h"

namespace scada {

struct ItemInfo {
  NodeId item_id;
  DataValue value;
  // The last change of value or qualifier.
  base::Time change_time;
};

}  // namespace scada

#endif  // CORE_ITEM_INFO_H_
