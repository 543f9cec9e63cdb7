#include "core/address_space/node.h"

#include <algorithm>
#include <utility>

#include "core/address_space/variable.h"
#include "core/standard_node_ids.h"
#include "core/status.h"

namespace scada {

namespace {

bool Contains(const References& references, const ReferenceType& type,
              const Node& other) {
  return std::any_of(
      references.begin(), references.end(), [&](const Reference& reference) {
        return reference.type == &type && reference.node == &other;
      });
}

}  // namespace

References::~References() {
  if (!is_inline()) ::operator delete(heap_);
}

void References::push_back(const Reference& reference) {
  if (size_ == capacity_) {
    uint32_t capacity = capacity_ * 2;
    auto* data =
        static_cast<Reference*>(::operator new(sizeof(Reference) * capacity));
    std::copy(begin(), end(), data);
    // Writing `heap_` overwrites the inline entry, copied above.
    if (!is_inline()) ::operator delete(heap_);
    heap_ = data;
    capacity_ = capacity;
  }
  data()[size_++] = reference;
}

void References::clear() {
  if (!is_inline()) ::operator delete(heap_);
  capacity_ = 1;
  size_ = 0;
  inline_ = Reference{};
}

bool References::EraseLast(const Reference& reference) {
  Reference* entries = data();
  for (uint32_t i = size_; i-- > 0;) {
    if (entries[i] == reference) {
      std::copy(entries + i + 1, entries + size_, entries + i);
      --size_;
      return true;
    }
  }
  return false;
}

Node::Node() = default;

Node::~Node() = default;

QualifiedName Node::GetBrowseName() const {
  if (!browse_name_.empty()) return browse_name_;
  return QualifiedName(NodeIdToScadaString(id_), 0);
}

LocalizedText Node::GetDisplayName() const {
  if (!display_name_.empty()) return display_name_;
  return ToLocalizedText(GetBrowseName().name);
}

void Node::AddReference(const ReferenceType& type, bool forward, Node& other) {
  if (forward) {
    forward_.push_back({&type, &other});
    if (type.id() == id::HasTypeDefinition)
      type_definition_ = AsTypeDefinition(&other);
  } else {
    inverse_.push_back({&type, &other});
  }
}

void Node::DeleteReference(const ReferenceType& type, bool forward,
                           Node& other) {
  if (forward) {
    if (!forward_.EraseLast({&type, &other})) return;
    // Whichever node the deleted reference led to: the cache follows the
    // reference operations, not the list.
    if (type.id() == id::HasTypeDefinition) type_definition_ = nullptr;
  } else {
    inverse_.EraseLast({&type, &other});
  }
}

void Object::Call(const NodeId& method_id,
                  const std::vector<Variant>& arguments, const NodeId& user_id,
                  StatusCallback callback) {
  if (callback) callback(StatusCode::Bad_WrongMethodId);
}

GenericObject::GenericObject(NodeId id, QualifiedName browse_name,
                             LocalizedText display_name) {
  SetNodeId(std::move(id));
  SetBrowseName(std::move(browse_name));
  SetDisplayName(std::move(display_name));
}

TypeDefinition::TypeDefinition(NodeId id, QualifiedName browse_name,
                               LocalizedText display_name) {
  SetNodeId(std::move(id));
  SetBrowseName(std::move(browse_name));
  SetDisplayName(std::move(display_name));
}

void TypeDefinition::AddReference(const ReferenceType& type, bool forward,
                                  Node& other) {
  Node::AddReference(type, forward, other);
  if (!forward && type.id() == id::HasSubtype)
    supertype_ = AsTypeDefinition(&other);
}

void TypeDefinition::DeleteReference(const ReferenceType& type, bool forward,
                                     Node& other) {
  if (!forward && type.id() == id::HasSubtype &&
      Contains(inverse_references(), type, other)) {
    supertype_ = nullptr;
  }
  Node::DeleteReference(type, forward, other);
}

DataType::DataType() = default;

DataType::DataType(NodeId id, QualifiedName browse_name,
                   LocalizedText display_name)
    : TypeDefinition(std::move(id), std::move(browse_name),
                     std::move(display_name)) {}

DataType::~DataType() = default;

void DataType::SetEnumStrings(std::unique_ptr<Variable> enum_strings) {
  enum_strings_ = std::move(enum_strings);
}

void AddReference(const ReferenceType& type, Node& source, Node& target) {
  source.AddReference(type, true, target);
  target.AddReference(type, false, source);
}

void DeleteReference(const ReferenceType& type, Node& source, Node& target) {
  source.DeleteReference(type, true, target);
  target.DeleteReference(type, false, source);
}

void DeleteAllReferences(Node& node) {
  // Each step removes the pair from `node`'s list, since DeleteReference
  // finds it there. A node whose override refuses the deletion would spin,
  // so the sizes are checked.
  while (!node.inverse_references().empty()) {
    size_t size = node.inverse_references().size();
    Reference reference = node.inverse_references().back();
    DeleteReference(*reference.type, *reference.node, node);
    if (node.inverse_references().size() >= size) break;
  }
  while (!node.forward_references().empty()) {
    size_t size = node.forward_references().size();
    Reference reference = node.forward_references().back();
    DeleteReference(*reference.type, node, *reference.node);
    if (node.forward_references().size() >= size) break;
  }
}

void ForgetAllReferences(Node& node) {
  node.forward_.clear();
  node.inverse_.clear();
  node.type_definition_ = nullptr;
  if (auto* type = AsTypeDefinition(&node)) type->supertype_ = nullptr;
}

namespace {

template <class T, class N>
T* CastIf(N* node, NodeClass node_class) {
  return node && node->GetNodeClass() == node_class ? static_cast<T*>(node)
                                                    : nullptr;
}

bool IsTypeClass(NodeClass node_class) {
  return node_class == NodeClass::ObjectType ||
         node_class == NodeClass::VariableType ||
         node_class == NodeClass::ReferenceType ||
         node_class == NodeClass::DataType;
}

}  // namespace

Variable* AsVariable(Node* node) {
  return CastIf<Variable>(node, NodeClass::Variable);
}
const Variable* AsVariable(const Node* node) {
  return CastIf<const Variable>(node, NodeClass::Variable);
}
Variable& AsVariable(Node& node) { return static_cast<Variable&>(node); }
const Variable& AsVariable(const Node& node) {
  return static_cast<const Variable&>(node);
}
ObjectType* AsObjectType(Node* node) {
  return CastIf<ObjectType>(node, NodeClass::ObjectType);
}
const ObjectType* AsObjectType(const Node* node) {
  return CastIf<const ObjectType>(node, NodeClass::ObjectType);
}
VariableType* AsVariableType(Node* node) {
  return CastIf<VariableType>(node, NodeClass::VariableType);
}
const VariableType* AsVariableType(const Node* node) {
  return CastIf<const VariableType>(node, NodeClass::VariableType);
}
ReferenceType* AsReferenceType(Node* node) {
  return CastIf<ReferenceType>(node, NodeClass::ReferenceType);
}
const ReferenceType* AsReferenceType(const Node* node) {
  return CastIf<const ReferenceType>(node, NodeClass::ReferenceType);
}
DataType* AsDataType(Node* node) {
  return CastIf<DataType>(node, NodeClass::DataType);
}
const DataType* AsDataType(const Node* node) {
  return CastIf<const DataType>(node, NodeClass::DataType);
}
TypeDefinition* AsTypeDefinition(Node* node) {
  return node && IsTypeClass(node->GetNodeClass())
             ? static_cast<TypeDefinition*>(node)
             : nullptr;
}
const TypeDefinition* AsTypeDefinition(const Node* node) {
  return node && IsTypeClass(node->GetNodeClass())
             ? static_cast<const TypeDefinition*>(node)
             : nullptr;
}
Object* AsObject(Node* node) { return CastIf<Object>(node, NodeClass::Object); }
const Object* AsObject(const Node* node) {
  return CastIf<const Object>(node, NodeClass::Object);
}

}  // namespace scada
