// The node model: `scada::Node`, the base of everything the server knows,
// with its two reference lists; the object classes built on it; the type
// definitions (object, variable, reference and data types); and the
// two-sided reference operations and class casts.
//
// References are plain pointer pairs: the address space owns every node and
// a node only points at nodes of the same address space. Variables are in
// variable.h, navigation over the graph in node_utils.h.
//
// Nodes live on the io thread and take no locks.

#ifndef CORE_ADDRESS_SPACE_NODE_H_
#define CORE_ADDRESS_SPACE_NODE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "core/callbacks.h"
#include "core/localized_text.h"
#include "core/node_class.h"
#include "core/node_id.h"
#include "core/qualified_name.h"
#include "core/variant.h"

namespace scada {

class AttributeService;
class DataType;
class MethodService;
class MonitoredItemService;
class Node;
class ReferenceType;
class TypeDefinition;
class Variable;
class ViewService;

// One entry of a reference list: the reference type and the node at the
// other end. Both null in the empty reference that lookups return.
struct Reference {
  explicit operator bool() const { return node != nullptr; }
  bool operator==(const Reference&) const = default;

  const ReferenceType* type = nullptr;
  Node* node = nullptr;
};

// A node's forward or inverse reference list, in insertion order. A compact
// growable array that keeps its first entry inline: every node holds two
// lists and most of them (a node's parent, its type definition) never have
// more than one entry, so most nodes allocate nothing for them.
//
// A long list (a type's instances, a wide folder) that loses entries far
// from its end first scans and shifts as a plain array would. Once those
// removals have cost several whole lists, it blanks the entries it loses
// instead, finding each through an index, and drops the blanks (and the
// index) in one pass at its next read. Removal then never costs much more
// than scanning and shifting, however removals and reads mix, and deleting
// many nodes that share the list between two reads is linear. Readers never
// see a blank, but a read may drop them: the list is not safe to read from
// two threads at once (it lives on the io thread with its node).
class References {
 public:
  using value_type = Reference;
  using const_iterator = const Reference*;
  using iterator = const Reference*;

  References() : inline_() {}
  References(const References&) = delete;
  References& operator=(const References&) = delete;
  ~References();

  const Reference* begin() const { return settled(); }
  // settled() may shrink size_: it runs before size_ is read.
  const Reference* end() const {
    const Reference* entries = settled();
    return entries + size_;
  }
  size_t size() const { return size_ - blanked(); }
  bool empty() const { return size() == 0; }
  const Reference& operator[](size_t index) const { return settled()[index]; }
  const Reference& front() const { return settled()[0]; }
  const Reference& back() const {
    const Reference* entries = settled();
    return entries[size_ - 1];
  }

 private:
  friend class Node;
  friend void ForgetAllReferences(Node& node);

  // The blanks and the index of a long list; see above.
  struct Removals;

  bool is_inline() const { return capacity_ <= 1; }
  const Reference* data() const { return is_inline() ? &inline_ : heap_.data; }
  Reference* data() { return is_inline() ? &inline_ : heap_.data; }
  uint32_t blanked() const;
  // data(), once the blanks are gone.
  const Reference* settled() const {
    if (blanked() != 0) const_cast<References*>(this)->DropBlanks();
    return data();
  }

  void push_back(const Reference& reference);
  void clear();
  // Removes the last entry equal to `reference`; false when there is none.
  bool EraseLast(const Reference& reference);
  void DropBlanks();
  void FreeHeap();

  struct Heap {
    Reference* data;
    Removals* removals;  // Null until an entry goes far from the end.
  };
  // The one entry while the capacity is 1, else the heap array.
  union {
    Reference inline_;
    Heap heap_;
  };
  // Entries in the array, blanks included.
  uint32_t size_ = 0;
  uint32_t capacity_ = 1;
};

// Bit (1 << attribute id) per changed attribute: BROWSE_NAME 0x8,
// DISPLAY_NAME 0x10, VALUE 0x2000.
using AttributeMask = uint32_t;
// The property declaration ids whose values a modification set.
using PropertyIds = std::vector<NodeId>;

class Node {
 public:
  Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node();

  virtual NodeClass GetNodeClass() const = 0;

  // The browse name when it is not empty; otherwise the server text form of
  // the id ("SCADA.24") in namespace 0.
  virtual QualifiedName GetBrowseName() const;
  // The display name when it is not empty; otherwise the name of
  // GetBrowseName() converted from the ANSI code page.
  virtual LocalizedText GetDisplayName() const;

  // Hooks, empty by default. The node managers call Startup and Shutdown at
  // server start and stop (Shutdown also before a node is deleted),
  // OnCreated after node management created the node, OnDeleting before a
  // user deletes it and OnModified after node management changed it.
  virtual void Startup() {}
  virtual void Shutdown() {}
  virtual void OnCreated() {}
  virtual void OnDeleting() {}
  virtual void OnModified(AttributeMask changed_attributes,
                          const PropertyIds& changed_properties) {}

  // One side of a reference. AddReference appends the pair (duplicates are
  // kept); a forward HasTypeDefinition also sets the type definition (null
  // when `other` is no type). DeleteReference removes the last occurrence of
  // the pair and, for a forward HasTypeDefinition, clears the type
  // definition; a pair that is not in the list changes nothing.
  virtual void AddReference(const ReferenceType& type, bool forward,
                            Node& other);
  virtual void DeleteReference(const ReferenceType& type, bool forward,
                               Node& other);

  // Services that a node offers for the nodes nested below it; null by
  // default.
  virtual AttributeService* GetAttributeService() { return nullptr; }
  virtual ViewService* GetViewService() { return nullptr; }
  virtual MethodService* GetMethodService() { return nullptr; }
  virtual MonitoredItemService* GetMonitoredItemService() { return nullptr; }

  // Setters for building a node, before it joins an address space.
  void SetNodeId(NodeId id) { id_ = std::move(id); }
  void SetBrowseName(QualifiedName name) { browse_name_ = std::move(name); }
  void SetDisplayName(LocalizedText name) { display_name_ = std::move(name); }

  const NodeId& id() const { return id_; }
  // The names as stored, without fallbacks.
  const QualifiedName& browse_name() const { return browse_name_; }
  const LocalizedText& display_name() const { return display_name_; }

  // In the order the references were added.
  const References& forward_references() const { return forward_; }
  const References& inverse_references() const { return inverse_; }

  // The target of the forward HasTypeDefinition reference, or null.
  TypeDefinition* type_definition() const { return type_definition_; }

 private:
  friend void ForgetAllReferences(Node& node);

  NodeId id_;
  QualifiedName browse_name_;
  LocalizedText display_name_;
  References forward_;
  References inverse_;
  TypeDefinition* type_definition_ = nullptr;
};

// A node that answers Call.
class Object : public Node {
 public:
  NodeClass GetNodeClass() const override { return NodeClass::Object; }

  // Answers `callback` (when set) with Bad_WrongMethodId.
  virtual void Call(const NodeId& method_id,
                    const std::vector<Variant>& arguments,
                    const NodeId& user_id, StatusCallback callback);
};

// A plain object with no behaviour of its own.
class GenericObject : public Object {
 public:
  GenericObject() = default;
  GenericObject(NodeId id, QualifiedName browse_name,
                LocalizedText display_name);
};

// The base of server objects defined elsewhere (historical databases,
// transmission items).
class BaseObject : public Object {};

// A type: the node its instances point at with HasTypeDefinition, and that
// points at its supertype with an inverse HasSubtype reference.
class TypeDefinition : public Node {
 public:
  // The type this one derives from (null for a root type), kept by the
  // reference operations.
  TypeDefinition* supertype() const { return supertype_; }

  // Node: also keep the supertype on inverse HasSubtype references.
  void AddReference(const ReferenceType& type, bool forward,
                    Node& other) override;
  void DeleteReference(const ReferenceType& type, bool forward,
                       Node& other) override;

 protected:
  TypeDefinition() = default;
  TypeDefinition(NodeId id, QualifiedName browse_name,
                 LocalizedText display_name);

 private:
  friend void ForgetAllReferences(Node& node);

  TypeDefinition* supertype_ = nullptr;
};

class ObjectType : public TypeDefinition {
 public:
  ObjectType() = default;
  ObjectType(NodeId id, QualifiedName browse_name, LocalizedText display_name)
      : TypeDefinition(std::move(id), std::move(browse_name),
                       std::move(display_name)) {}

  NodeClass GetNodeClass() const override { return NodeClass::ObjectType; }
};

class VariableType : public TypeDefinition {
 public:
  // `data_type` may be null: a type without a data type.
  explicit VariableType(const DataType* data_type) : data_type_(data_type) {}
  VariableType(NodeId id, QualifiedName browse_name, LocalizedText display_name,
               const DataType* data_type)
      : TypeDefinition(std::move(id), std::move(browse_name),
                       std::move(display_name)),
        data_type_(data_type) {}

  NodeClass GetNodeClass() const override { return NodeClass::VariableType; }

  const DataType* data_type() const { return data_type_; }

  // EMPTY unless set.
  const Variant& default_value() const { return default_value_; }
  void set_default_value(Variant value) { default_value_ = std::move(value); }

 private:
  const DataType* const data_type_;
  Variant default_value_;
};

class ReferenceType : public TypeDefinition {
 public:
  ReferenceType() = default;
  ReferenceType(NodeId id, QualifiedName browse_name,
                LocalizedText display_name)
      : TypeDefinition(std::move(id), std::move(browse_name),
                       std::move(display_name)) {}

  NodeClass GetNodeClass() const override { return NodeClass::ReferenceType; }
};

class DataType : public TypeDefinition {
 public:
  DataType();
  DataType(NodeId id, QualifiedName browse_name, LocalizedText display_name);
  ~DataType() override;

  NodeClass GetNodeClass() const override { return NodeClass::DataType; }

  // The EnumStrings declaration of an enumeration: a variable node that the
  // data type owns (the address space knows it only as a static node). Null
  // unless the type is an enumeration.
  Variable* enum_strings() const { return enum_strings_.get(); }
  void SetEnumStrings(std::unique_ptr<Variable> enum_strings);

 private:
  std::unique_ptr<Variable> enum_strings_;
};

// Both sides of a reference: forward at `source`, inverse at `target`.
void AddReference(const ReferenceType& type, Node& source, Node& target);
void DeleteReference(const ReferenceType& type, Node& source, Node& target);

// Unlinks every reference of `node` on both sides: the inverse ones first,
// then the forward ones, each list from its end.
void DeleteAllReferences(Node& node);

// Empties `node`'s lists and the caches they feed without visiting the nodes
// at the other ends. Only for a group of nodes that go away together and
// whose references all stay inside the group: unlinking such a group pair by
// pair searches the other end's list each time, which is quadratic on a
// folder with a hundred thousand children.
void ForgetAllReferences(Node& node);

// Class casts: null for a null node or a node of another class.
Variable* AsVariable(Node* node);
const Variable* AsVariable(const Node* node);
// For a node known to be a variable.
Variable& AsVariable(Node& node);
const Variable& AsVariable(const Node& node);
ObjectType* AsObjectType(Node* node);
const ObjectType* AsObjectType(const Node* node);
VariableType* AsVariableType(Node* node);
const VariableType* AsVariableType(const Node* node);
ReferenceType* AsReferenceType(Node* node);
const ReferenceType* AsReferenceType(const Node* node);
DataType* AsDataType(Node* node);
const DataType* AsDataType(const Node* node);
// Object, variable, reference and data types.
TypeDefinition* AsTypeDefinition(Node* node);
const TypeDefinition* AsTypeDefinition(const Node* node);
// Class 1.
Object* AsObject(Node* node);
const Object* AsObject(const Node* node);

}  // namespace scada

#endif  // CORE_ADDRESS_SPACE_NODE_H_
