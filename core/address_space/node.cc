#include "core/address_space/node.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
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

// Past this many entries an erase away from the end blanks the entry and
// uses the index; shorter lists shift, which costs no more than a scan.
constexpr uint32_t kShortList = 32;

struct References::Removals {
  struct Hash {
    size_t operator()(const Reference& reference) const {
      return std::hash<const void*>()(reference.type) * 31 +
             std::hash<const void*>()(reference.node);
    }
  };

  uint32_t blanked = 0;
  // Position of every entry that is not blank; duplicates map once each.
  std::unordered_multimap<Reference, uint32_t, Hash> index;
};

References::~References() { FreeHeap(); }

void References::FreeHeap() {
  if (is_inline()) return;
  delete heap_.removals;
  ::operator delete(heap_.data);
}

uint32_t References::blanked() const {
  return !is_inline() && heap_.removals ? heap_.removals->blanked : 0;
}

void References::push_back(const Reference& reference) {
  if (size_ == capacity_) {
    // The new array takes only the live entries, so the positions change
    // and the index goes.
    const uint32_t live = size_ - blanked();
    const uint32_t capacity = std::max<uint32_t>(2, live * 2);
    auto* entries =
        static_cast<Reference*>(::operator new(sizeof(Reference) * capacity));
    std::copy_if(data(), data() + size_, entries,
                 [](const Reference& entry) { return entry.node != nullptr; });
    FreeHeap();
    // Writing `heap_` overwrites the inline entry, copied above.
    heap_ = {entries, nullptr};
    capacity_ = capacity;
    size_ = live;
  }
  if (!is_inline() && heap_.removals)
    heap_.removals->index.emplace(reference, size_);
  data()[size_++] = reference;
}

void References::clear() {
  FreeHeap();
  capacity_ = 1;
  size_ = 0;
  inline_ = Reference{};
}

bool References::EraseLast(const Reference& reference) {
  if (!reference.node) return false;
  Reference* entries = data();
  Removals* removals = is_inline() ? nullptr : heap_.removals;

  if (!removals) {
    // The usual case: the entry is among the newest, or the list is short.
    const uint32_t stop = size_ > kShortList ? size_ - kShortList : 0;
    for (uint32_t i = size_; i-- > stop;) {
      if (entries[i] == reference) {
        std::copy(entries + i + 1, entries + size_, entries + i);
        --size_;
        return true;
      }
    }
    if (stop == 0) return false;
    heap_.removals = removals = new Removals;
    removals->index.reserve(size_);
    for (uint32_t i = 0; i < size_; ++i) removals->index.emplace(entries[i], i);
  }

  auto [first, last] = removals->index.equal_range(reference);
  if (first == last) return false;
  auto found = first;
  for (auto i = first; i != last; ++i)
    if (i->second > found->second) found = i;
  const uint32_t position = found->second;
  removals->index.erase(found);
  entries[position] = Reference{};
  ++removals->blanked;
  // Blanks at the end simply go.
  while (size_ > 0 && !entries[size_ - 1].node) {
    --size_;
    --removals->blanked;
  }
  return true;
}

void References::DropBlanks() {
  Reference* entries = data();
  size_ = static_cast<uint32_t>(
      std::remove_if(entries, entries + size_,
                     [](const Reference& entry) { return !entry.node; }) -
      entries);
  delete heap_.removals;
  heap_.removals = nullptr;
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
