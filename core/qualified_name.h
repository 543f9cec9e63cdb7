// `scada::QualifiedName`: a browse name, a narrow name (text in the system's
// ANSI code page) with a namespace index. Plain value, any thread.

#ifndef CORE_QUALIFIED_NAME_H_
#define CORE_QUALIFIED_NAME_H_

#include <string>
#include <utility>

#include "core/localized_text.h"
#include "core/node_id.h"

namespace scada {

struct QualifiedName {
  QualifiedName() = default;
  // A null `name` gives the empty name.
  QualifiedName(const char* name, NamespaceIndex namespace_index = 0)
      : name(name ? name : ""), namespace_index(namespace_index) {}
  QualifiedName(std::string name, NamespaceIndex namespace_index = 0)
      : name(std::move(name)), namespace_index(namespace_index) {}

  // A moved-from name is empty in namespace 0.
  QualifiedName(const QualifiedName&) = default;
  QualifiedName(QualifiedName&& other) noexcept
      : name(std::move(other.name)), namespace_index(other.namespace_index) {
    other.name.clear();
    other.namespace_index = 0;
  }
  QualifiedName& operator=(const QualifiedName&) = default;
  QualifiedName& operator=(QualifiedName&& other) noexcept {
    if (this == &other) return *this;
    name = std::move(other.name);
    namespace_index = other.namespace_index;
    other.name.clear();
    other.namespace_index = 0;
    return *this;
  }

  // Not given (in node attributes): empty text and namespace 0.
  bool empty() const { return name.empty() && namespace_index == 0; }

  bool operator==(const QualifiedName& other) const {
    return namespace_index == other.namespace_index && name == other.name;
  }

  std::string name;
  NamespaceIndex namespace_index = 0;
};

// The name converted from the system's ANSI code page; the namespace index
// is dropped.
LocalizedText ToLocalizedText(const QualifiedName& name);

}  // namespace scada

#endif  // CORE_QUALIFIED_NAME_H_
