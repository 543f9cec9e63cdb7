#include "core/address_space/node.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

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

// Past this many entries an erase far from the end counts its work toward
// the index; shorter lists shift, which costs no more than a scan.
constexpr uint32_t kShortList = 32;
// Building the index hashes every entry into a table at random places,
// which costs some tens of scans and shifts of the whole list, and the next
// read drops it with the blanks. Removals therefore scan and shift until
// their work since the index was last dropped adds up to this many whole
// lists: whatever the mix of removals and reads, the index adds well under
// half to what scanning and shifting costs, and a long run of removals
// between two reads (deleting a chain of nodes in one request) is linear.
constexpr uint64_t kListsBeforeIndex = 128;

struct References::Removals {
  static size_t Hash(const Reference& reference) {
    const auto type = reinterpret_cast<uintptr_t>(reference.type);
    const auto node = reinterpret_cast<uintptr_t>(reference.node);
    uint64_t hash = (node ^ (type * 0x9E3779B97F4A7C15ull)) *
                    0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(hash ^ (hash >> 31));
  }

  bool has_index() const { return !slots.empty(); }

  // Indexes every entry that is not blank.
  void Build(const Reference* entries, uint32_t size) {
    slots.assign(std::bit_ceil(std::max<size_t>(64, size_t{2} * size + 2)), 0);
    filled = 0;
    for (uint32_t i = 0; i < size; ++i)
      if (entries[i].node) Insert(entries[i], i);
  }

  void Insert(const Reference& reference, uint32_t position) {
    const size_t mask = slots.size() - 1;
    size_t i = Hash(reference) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = position + 1;
    ++filled;
  }

  // The position of the last entry equal to `reference`, or `size` when
  // there is none.
  uint32_t FindLast(const Reference* entries, uint32_t size,
                    const Reference& reference) const {
    const size_t mask = slots.size() - 1;
    uint32_t found = size;
    for (size_t i = Hash(reference) & mask; slots[i] != 0;
         i = (i + 1) & mask) {
      const uint32_t position = slots[i] - 1;
      if (position < size && entries[position] == reference &&
          (found == size || position > found)) {
        found = position;
      }
    }
    return found;
  }

  uint32_t blanked = 0;
  // Entries scanned and shifted by removals far from the end since this
  // was created, while there was no index.
  uint64_t work = 0;
  // Open addressing over the positions: position + 1 per slot, 0 for a free
  // slot; empty while there is no index. A slot whose entry was blanked or
  // later overwritten stays behind: lookups compare the entry itself, and
  // the table is rebuilt once half of it is taken.
  std::vector<uint32_t> slots;
  size_t filled = 0;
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
  data()[size_++] = reference;
  Removals* removals = is_inline() ? nullptr : heap_.removals;
  if (removals && removals->has_index()) {
    if (2 * (removals->filled + 1) > removals->slots.size())
      removals->Build(data(), size_);
    else
      removals->Insert(reference, size_ - 1);
  }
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

  if (!removals || !removals->has_index()) {
    // Without an index there are no blanks.
    if (size_ <= kShortList || !removals ||
        removals->work < kListsBeforeIndex * size_) {
      uint32_t i = size_;
      while (i > 0 && !(entries[i - 1] == reference)) --i;
      // How far from the end the scan went, and the shift with it.
      const uint32_t distance = size_ - i;
      if (size_ > kShortList && distance > kShortList) {
        if (!removals) heap_.removals = removals = new Removals;
        removals->work += distance;
      }
      if (i == 0) return false;
      std::copy(entries + i, entries + size_, entries + i - 1);
      --size_;
      return true;
    }
    removals->Build(entries, size_);
  }

  const uint32_t position = removals->FindLast(entries, size_, reference);
  if (position == size_) return false;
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
