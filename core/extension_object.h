// `scada::ExtensionObject`: a body of any type tagged with the id of its data
// type. The body is type-erased (std::any): a holder can be asked whether it
// holds a given type and give it out. Plain value, any thread, as far as the
// body is.

#ifndef CORE_EXTENSION_OBJECT_H_
#define CORE_EXTENSION_OBJECT_H_

#include <any>
#include <utility>

#include "core/expanded_node_id.h"

namespace scada {

class ExtensionObject {
 public:
  ExtensionObject() = default;
  ExtensionObject(ExpandedNodeId data_type_id, std::any body)
      : data_type_id_(std::move(data_type_id)), body_(std::move(body)) {}

  const ExpandedNodeId& data_type_id() const { return data_type_id_; }
  const std::any& body() const { return body_; }
  bool has_body() const { return body_.has_value(); }

  // The body when it holds a T, else null.
  template <class T>
  const T* get_if() const {
    return std::any_cast<T>(&body_);
  }

  // Bodies cannot be compared, so two extension objects are never equal,
  // not even a copy to its original.
  bool operator==(const ExtensionObject&) const { return false; }

 private:
  ExpandedNodeId data_type_id_;
  std::any body_;
};

}  // namespace scada

#endif  // CORE_EXTENSION_OBJECT_H_
