// `iec61850::ConfigurableObject`: a configured parameter object of an IEC
// 61850 device, such as an `RCB` object whose `Address` names a report
// control block in MMS form ("LD1/LLN0$BR$brcb01"). It has no behaviour of
// its own: the device above it follows its `Address`. Owned by the address
// space; io thread.

#ifndef SERVER_DEVICE_IEC61850_CONFIGURABLE_OBJECT_H_
#define SERVER_DEVICE_IEC61850_CONFIGURABLE_OBJECT_H_

#include <string>

#include "core/address_space/node.h"
#include "core/address_space/node_builder.h"
#include "core/address_space/property.h"

namespace iec61850 {

class ConfigurableObject : public scada::Object {
 public:
  explicit ConfigurableObject(scada::NodeBuilder& builder);

  const std::string& address() const { return address_.value(); }

 private:
  scada::Property<std::string> address_;
};

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_CONFIGURABLE_OBJECT_H_
