// `AttributeServiceImpl`: the server's attribute service over the address
// space. It reads node class, names, value and data type from the nodes
// themselves and hands reads and writes of nested ids to the attribute
// service of the node that owns them (the file-system and alias folders, an
// IEC 61850 device model), merging the answers into one reply.
//
// A member of the server node manager, made with the shared address space.
// Called on the io thread; delegate services may complete on other threads,
// and the caller's callback then runs on the thread of the last completion.
// Keeps no state between requests.

#ifndef CORE_SERVICES_ATTRIBUTE_SERVICE_IMPL_H_
#define CORE_SERVICES_ATTRIBUTE_SERVICE_IMPL_H_

#include <vector>

#include "core/address_space/address_space.h"
#include "core/attribute_service.h"
#include "core/callbacks.h"
#include "core/data_value.h"

struct AttributeServiceImplContext {
  scada::AddressSpace& address_space_;
};

class AttributeServiceImpl : public scada::AttributeService,
                             private AttributeServiceImplContext {
 public:
  explicit AttributeServiceImpl(const AttributeServiceImplContext& context);

  // scada::AttributeService: the callback always gets Good and one value
  // per id, in request order; failures are in the values' status codes.
  void Read(const std::vector<scada::ReadValueId>& value_ids,
            scada::ReadCallback callback) override;
  // Only a node with an attribute service of its own takes writes; every
  // other write completes with Bad_WrongNodeId.
  void Write(const scada::WriteValue& value, const scada::Caller& caller,
             scada::StatusCallback callback) override;
};

#endif  // CORE_SERVICES_ATTRIBUTE_SERVICE_IMPL_H_
