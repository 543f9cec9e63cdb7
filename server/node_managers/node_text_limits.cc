/*
 * Measures the texts held by node ids, variants and node attributes and compares them with the
 * limits. TextSize tries each text-bearing type in turn through AddSize, whose scalar and array
 * cases rely on one Size overload per type, and AttributesFit combines these sizes into a single
 * verdict.
 */
#include "server/node_managers/node_text_limits.h"

#include <string>
#include <vector>

namespace node_text_limits {

namespace {

size_t Size(const std::string& text) { return text.size(); }
size_t Size(const scada::ByteString& bytes) { return bytes.size(); }
size_t Size(const scada::LocalizedText& text) { return text.size(); }
size_t Size(const scada::QualifiedName& name) { return name.name.size(); }
size_t Size(const scada::NodeId& id) { return IdSize(id); }

// The size of a scalar of type T, or the sum over an array of it; false when
// the value holds neither.
template <class T>
bool AddSize(const scada::Variant& value, size_t& size) {
  if (const T* scalar = value.get_if<T>()) {
    size = Size(*scalar);
    return true;
  }
  if (const auto* array = value.get_if<std::vector<T>>()) {
    size = 0;
    for (const T& element : *array) size += Size(element);
    return true;
  }
  return false;
}

}  // namespace

size_t IdSize(const scada::NodeId& id) {
  switch (id.type()) {
    case scada::NodeIdType::String:
      return id.GetStringId().size();
    case scada::NodeIdType::Opaque:
      return id.GetOpaqueId().size();
    default:
      return 0;
  }
}

size_t TextSize(const scada::Variant& value) {
  size_t size = 0;
  // The chain stops at the first type that matches and its own result is dropped; when no type
  // matches, `size` keeps its starting 0.
  AddSize<std::string>(value, size) ||
      AddSize<scada::ByteString>(value, size) ||
      AddSize<scada::LocalizedText>(value, size) ||
      AddSize<scada::QualifiedName>(value, size) ||
      AddSize<scada::NodeId>(value, size);
  return size;
}

bool AttributesFit(const scada::NodeAttributes& attributes) {
  // The limits are inclusive: a browse name of 1024 passes and one of 1025 does not. An unset
  // value passes unmeasured.
  return attributes.browse_name.name.size() <= kMaxName &&
         attributes.display_name.size() <= kMaxName &&
         IdSize(attributes.data_type) <= kMaxName &&
         (!attributes.value || TextSize(*attributes.value) <= kMaxText);
}

}  // namespace node_text_limits
