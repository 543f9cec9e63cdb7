// The identifier of every node, reference type, data type and property
// declaration of the address space, and the two text forms that name it: the
// OPC UA form ("ns=7;i=24") used when a value is shown as text, and the
// server's own form ("SCADA.24", "TS.12!Quality") used in log texts and the
// configuration.
//
// A plain value type without thread affinity. A string or opaque identifier
// shares one immutable allocation between all copies (the reference count is
// atomic), so copies may travel between threads freely and copying never
// copies text. Numeric identifiers own nothing.

#ifndef CORE_NODE_ID_H_
#define CORE_NODE_ID_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/strings/string_piece.h"

namespace scada {

using NamespaceIndex = uint16_t;
using NumericId = uint32_t;
using ByteString = std::vector<char>;

// The kind of a node identifier; the numbers order the kinds.
enum class NodeIdType : uint8_t { Numeric = 0, String = 1, Opaque = 2 };

namespace internal {
struct NodeIdStringRep;
struct NodeIdOpaqueRep;
}  // namespace internal

class NodeId {
 public:
  // The null identifier: namespace 0, numeric 0.
  constexpr NodeId() : numeric_(0) {}

  // A numeric identifier; the form of all built-in identifier constants.
  constexpr NodeId(NumericId numeric_id, NamespaceIndex namespace_index)
      : numeric_(numeric_id), namespace_index_(namespace_index) {}

  // A string identifier. An empty text is a valid, non-null identifier.
  NodeId(std::string string_id, NamespaceIndex namespace_index);

  // An opaque identifier.
  NodeId(ByteString opaque_id, NamespaceIndex namespace_index);

  // Copies share the text or bytes. A moved-from identifier is the null id.
  NodeId(const NodeId& other);
  NodeId(NodeId&& other) noexcept;
  NodeId& operator=(const NodeId& other);
  NodeId& operator=(NodeId&& other) noexcept;
  ~NodeId();

  NodeIdType type() const { return type_; }
  bool is_numeric() const { return type_ == NodeIdType::Numeric; }
  bool is_string() const { return type_ == NodeIdType::String; }
  bool is_opaque() const { return type_ == NodeIdType::Opaque; }

  NamespaceIndex namespace_index() const { return namespace_index_; }
  void set_namespace_index(NamespaceIndex index) { namespace_index_ = index; }

  // True only for namespace 0, numeric kind, number 0.
  bool IsNull() const {
    return type_ == NodeIdType::Numeric && numeric_ == 0 &&
           namespace_index_ == 0;
  }

  // Each requires its kind and throws std::bad_variant_access otherwise.
  NumericId GetNumericId() const;
  const std::string& GetStringId() const;
  const ByteString& GetOpaqueId() const;

  // The OPC UA text form: "ns=%u;" when the namespace is not 0, then
  // "i=%u" or "s=%s"; an opaque identifier adds nothing.
  std::string ToString() const;

  friend bool operator==(const NodeId& a, const NodeId& b);
  // The strict key order of every map keyed by identifier: namespace, then
  // kind (numeric, string, opaque), then value. String texts compare as
  // unsigned bytes, opaque bytes as signed bytes; a proper prefix sorts first.
  friend bool operator<(const NodeId& a, const NodeId& b);

 private:
  void Release();
  // Takes over |other|'s identifier and leaves |other| the null id. The
  // caller has released what this id held.
  void TakeFrom(NodeId& other) noexcept;

  union {
    NumericId numeric_;
    internal::NodeIdStringRep* string_;
    internal::NodeIdOpaqueRep* opaque_;
  };
  NamespaceIndex namespace_index_ = 0;
  NodeIdType type_ = NodeIdType::Numeric;
};

// True only for a numeric identifier of namespace 0 with that number: the
// test against standard identifiers.
bool operator==(const NodeId& node_id, NumericId numeric_id);

inline bool operator!=(const NodeId& a, const NodeId& b) { return !(a == b); }
inline bool operator>(const NodeId& a, const NodeId& b) { return b < a; }
inline bool operator<=(const NodeId& a, const NodeId& b) { return !(b < a); }
inline bool operator>=(const NodeId& a, const NodeId& b) { return !(a < b); }

// Number of entries of the namespace-name table (indices 0 to 18).
inline constexpr NamespaceIndex kNamespaceNameCount = 19;

// The namespace's name in the server text form ("NS0", "TS", ..., "SCADA",
// ..., "IEC61850_RCB"), or null for an index above 18.
const char* GetNamespaceName(NamespaceIndex namespace_index);

// The server's own text form: a numeric identifier as "%s.%u" with the
// namespace name (a namespace without a name prints as its decimal index,
// "19.5", which the parser reads back); a string identifier as its text,
// without namespace; an opaque identifier as "".
std::string NodeIdToScadaString(const NodeId& node_id);

// Parses the server text form. A text containing "!" is a nested string
// identifier of namespace 0, taken whole. Otherwise "<namespace>.<number>",
// where the namespace is "T" and a number, a number (optionally signed), or a
// table name (ASCII case ignored), within 0..65535, and the number an unsigned
// 32-bit decimal with an optional "+".
// Any other text gives the null identifier, never a partly parsed one.
NodeId NodeIdFromScadaString(base::StringPiece text);

// A nested identifier: namespace 0, string kind, the parent's server text
// form, "!", and `nested_name`.
NodeId MakeNestedNodeId(const NodeId& parent_id, base::StringPiece nested_name);

// Splits a string identifier at its first "!": the text before it must parse
// to a non-null `parent_id`; `nested_name` (which points into `node_id`'s
// shared text) receives the rest. False, with the outputs untouched where
// possible, for anything else.
bool SplitNestedNodeId(const NodeId& node_id, NodeId& parent_id,
                       base::StringPiece& nested_name);

// True when `node_id` is a string identifier whose text is the parent's
// server text form (then `nested_name` is left as it was) or that form, "!"
// and a nested name (stored in `nested_name`, pointing into `node_id`).
bool IsNestedNodeIdOf(const NodeId& node_id, const NodeId& parent_id,
                      base::StringPiece& nested_name);

}  // namespace scada

#endif  // CORE_NODE_ID_H_
