/*
 * Builds, shares, compares and converts node identifiers. A string or opaque id points at a
 * counted allocation; copying adds a reference, moving hands the pointer over, and Release drops
 * it, with the kind tag deciding which union member is read. Text goes out through
 * NodeIdToScadaString and comes back through NodeIdFromScadaString, which leans on the namespace
 * parser and the name table. The nested-id functions sit on top of these two, so a change to the
 * text form reaches them as well.
 */
#include "core/node_id.h"

#include <atomic>
#include <cstring>
#include <utility>
#include <variant>

#include "base/strings/string_number_conversions.h"

namespace scada {

namespace internal {

// One allocation holding the reference count and the immutable identifier.
struct NodeIdStringRep {
  explicit NodeIdStringRep(std::string value) : value(std::move(value)) {}
  // Starts at 1 for the id that allocates it, so the constructors never call AddRef.
  std::atomic<uint32_t> ref_count{1};
  // Constant after construction, which lets ids on several threads read it without a lock.
  const std::string value;
};

struct NodeIdOpaqueRep {
  explicit NodeIdOpaqueRep(ByteString value) : value(std::move(value)) {}
  std::atomic<uint32_t> ref_count{1};
  const ByteString value;
};

}  // namespace internal

namespace {

// The position is the namespace index: "SCADA" at position 7 makes "SCADA.24" namespace 7. Moving
// an entry changes the meaning of texts already written. Fewer names than kNamespaceNameCount
// would leave null pointers, which the name search hands to strlen.
constexpr const char* kNamespaceNames[kNamespaceNameCount] = {
    "NS0",          "TS",           "TIT",           "MODBUS_DEVICES",
    "GROUP",        "USER",         "HISTORICAL_DB", "SCADA",
    "EXPR",         "SIM_ITEM",     "IEC_LINK",      "IEC_DEV",
    "MODBUS_PORTS", "FILE",         "TS_PARAMS",     "SERVER_PARAMS",
    "IEC_TRANSMIT", "IEC61850_DEV", "IEC61850_RCB",
};

template <class Rep>
void AddRef(Rep* rep) {
  // Relaxed order is enough: the caller copies from an id that already holds a reference, so the
  // count cannot reach zero meanwhile.
  rep->ref_count.fetch_add(1, std::memory_order_relaxed);
}

template <class Rep>
void ReleaseRep(Rep* rep) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last holder. The
  // acquire and release order makes every other holder's use of the value happen before the
  // delete.
  if (rep->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep;
}

// Lexicographic order of two byte ranges with the bytes read as signed
// 8-bit values; a proper prefix sorts first.
bool SignedBytesLess(const char* a, size_t a_size, const char* b,
                     size_t b_size) {
  size_t n = a_size < b_size ? a_size : b_size;
  for (size_t i = 0; i < n; ++i) {
    // Byte 0x80 reads as -128 and so sorts before 0x00, whatever the sign of plain char on the
    // platform.
    int8_t x = static_cast<int8_t>(a[i]);
    int8_t y = static_cast<int8_t>(b[i]);
    if (x != y) return x < y;
  }
  return a_size < b_size;
}

bool EqualsIgnoringAsciiCase(base::StringPiece text, const char* name) {
  size_t length = std::strlen(name);
  if (text.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char a = text[i];
    char b = name[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// A namespace number: an optional sign and decimal digits, as every integer
// text of the server reads. A value outside 0..65535 fails rather than wrap
// into another namespace ("65537" must not become namespace 1).
bool ParseNamespaceNumber(base::StringPiece text,
                          NamespaceIndex& namespace_index) {
  int value = 0;
  if (!base::StringToInt(text, &value) || value < 0 || value > 0xFFFF)
    return false;
  namespace_index = static_cast<NamespaceIndex>(value);
  return true;
}

bool ParseNamespace(base::StringPiece text, NamespaceIndex& namespace_index) {
  if (text.empty()) return false;
  // "T5" is namespace 5; "TIT" is no number and falls through to the names.
  if (text[0] == 'T' && ParseNamespaceNumber(text.substr(1), namespace_index))
    return true;
  if (ParseNamespaceNumber(text, namespace_index)) return true;
  for (NamespaceIndex i = 0; i < kNamespaceNameCount; ++i) {
    if (EqualsIgnoringAsciiCase(text, kNamespaceNames[i])) {
      namespace_index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

NodeId::NodeId(std::string string_id, NamespaceIndex namespace_index)
    : string_(new internal::NodeIdStringRep(std::move(string_id))),
      namespace_index_(namespace_index),
      type_(NodeIdType::String) {}

NodeId::NodeId(ByteString opaque_id, NamespaceIndex namespace_index)
    : opaque_(new internal::NodeIdOpaqueRep(std::move(opaque_id))),
      namespace_index_(namespace_index),
      type_(NodeIdType::Opaque) {}

// Sets a number first so that the union has a live member, then takes the source's value by kind;
// a shared value also gains a reference.
NodeId::NodeId(const NodeId& other)
    : numeric_(0),
      namespace_index_(other.namespace_index_),
      type_(other.type_) {
  switch (type_) {
    case NodeIdType::Numeric:
      numeric_ = other.numeric_;
      break;
    case NodeIdType::String:
      string_ = other.string_;
      AddRef(string_);
      break;
    case NodeIdType::Opaque:
      opaque_ = other.opaque_;
      AddRef(opaque_);
      break;
  }
}

NodeId::NodeId(NodeId&& other) noexcept {
  TakeFrom(other);
}

void NodeId::TakeFrom(NodeId& other) noexcept {
  namespace_index_ = other.namespace_index_;
  type_ = other.type_;
  switch (type_) {
    case NodeIdType::Numeric:
      numeric_ = other.numeric_;
      break;
    case NodeIdType::String:
      string_ = other.string_;
      break;
    case NodeIdType::Opaque:
      opaque_ = other.opaque_;
      break;
  }
  // The source keeps no identifier: it is the null id.
  other.numeric_ = 0;
  other.namespace_index_ = 0;
  // Turning the source numeric keeps its destructor from dropping the reference that has just
  // changed hands.
  other.type_ = NodeIdType::Numeric;
}

NodeId& NodeId::operator=(const NodeId& other) {
  if (this != &other) {
    // The copy takes its own reference before the old value is released, so the new value stays
    // alive throughout; the move assignment then does the release and the takeover.
    NodeId copy(other);
    *this = std::move(copy);
  }
  return *this;
}

NodeId& NodeId::operator=(NodeId&& other) noexcept {
  // Without this test a self-move would release its own value and end up as a numeric 0.
  if (this != &other) {
    Release();
    TakeFrom(other);
  }
  return *this;
}

NodeId::~NodeId() { Release(); }

// Drops this id's share and falls back to the number 0, so a repeated call does nothing. The
// namespace stays as it was; the callers overwrite it or are ending the object.
void NodeId::Release() {
  switch (type_) {
    case NodeIdType::Numeric:
      break;
    case NodeIdType::String:
      ReleaseRep(string_);
      break;
    case NodeIdType::Opaque:
      ReleaseRep(opaque_);
      break;
  }
  numeric_ = 0;
  type_ = NodeIdType::Numeric;
}

NumericId NodeId::GetNumericId() const {
  if (type_ != NodeIdType::Numeric) throw std::bad_variant_access();
  return numeric_;
}

const std::string& NodeId::GetStringId() const {
  if (type_ != NodeIdType::String) throw std::bad_variant_access();
  return string_->value;
}

const ByteString& NodeId::GetOpaqueId() const {
  if (type_ != NodeIdType::Opaque) throw std::bad_variant_access();
  return opaque_->value;
}

std::string NodeId::ToString() const {
  std::string result;
  if (namespace_index_ != 0) {
    result += "ns=";
    result += std::to_string(namespace_index_);
    result += ';';
  }
  switch (type_) {
    case NodeIdType::Numeric:
      result += "i=";
      result += std::to_string(numeric_);
      break;
    case NodeIdType::String:
      result += "s=";
      result += string_->value;
      break;
    case NodeIdType::Opaque:
      break;
  }
  return result;
}

bool operator==(const NodeId& a, const NodeId& b) {
  if (a.namespace_index_ != b.namespace_index_ || a.type_ != b.type_)
    return false;
  switch (a.type_) {
    case NodeIdType::Numeric:
      return a.numeric_ == b.numeric_;
    case NodeIdType::String:
      // Ids copied from one another share a pointer and match at once; ids built separately fall
      // through to the text.
      return a.string_ == b.string_ || a.string_->value == b.string_->value;
    case NodeIdType::Opaque:
      return a.opaque_ == b.opaque_ || a.opaque_->value == b.opaque_->value;
  }
  return false;
}

bool operator<(const NodeId& a, const NodeId& b) {
  if (a.namespace_index_ != b.namespace_index_)
    return a.namespace_index_ < b.namespace_index_;
  if (a.type_ != b.type_) return a.type_ < b.type_;
  switch (a.type_) {
    case NodeIdType::Numeric:
      return a.numeric_ < b.numeric_;
    case NodeIdType::String: {
      if (a.string_ == b.string_) return false;
      // memcmp compares bytes as unsigned char, whatever char's sign.
      const std::string& x = a.string_->value;
      const std::string& y = b.string_->value;
      size_t n = x.size() < y.size() ? x.size() : y.size();
      // Covers the common length only: "a" and "ab" compare equal on one byte, and then the
      // shorter one is less.
      int order = n ? std::memcmp(x.data(), y.data(), n) : 0;
      return order != 0 ? order < 0 : x.size() < y.size();
    }
    case NodeIdType::Opaque: {
      const ByteString& x = a.opaque_->value;
      const ByteString& y = b.opaque_->value;
      return SignedBytesLess(x.data(), x.size(), y.data(), y.size());
    }
  }
  return false;
}

bool operator==(const NodeId& node_id, NumericId numeric_id) {
  return node_id.is_numeric() && node_id.namespace_index() == 0 &&
         node_id.GetNumericId() == numeric_id;
}

const char* GetNamespaceName(NamespaceIndex namespace_index) {
  return namespace_index < kNamespaceNameCount
             ? kNamespaceNames[namespace_index]
             : nullptr;
}

std::string NodeIdToScadaString(const NodeId& node_id) {
  switch (node_id.type()) {
    case NodeIdType::Numeric: {
      const char* name = GetNamespaceName(node_id.namespace_index());
      std::string result =
          name ? std::string(name) : std::to_string(node_id.namespace_index());
      result += '.';
      result += std::to_string(node_id.GetNumericId());
      return result;
    }
    case NodeIdType::String:
      // The namespace is lost here: text "TS.1!x" from namespace 4 parses back as namespace 0.
      return node_id.GetStringId();
    case NodeIdType::Opaque:
      return std::string();
  }
  return std::string();
}

NodeId NodeIdFromScadaString(base::StringPiece text) {
  // Tested before the dot, since "TS.12!Quality" has one too and must stay whole as a string.
  if (text.find('!') != base::StringPiece::npos)
    return NodeId(std::string(text.data(), text.size()), 0);

  size_t dot = text.find('.');
  if (dot == base::StringPiece::npos) return NodeId();

  NamespaceIndex namespace_index = 0;
  if (!ParseNamespace(text.substr(0, dot), namespace_index)) return NodeId();

  // Digits with an optional "+", within 32 bits.
  unsigned number = 0;
  if (!base::StringToUint(text.substr(dot + 1), &number)) return NodeId();

  return NodeId(static_cast<NumericId>(number), namespace_index);
}

NodeId MakeNestedNodeId(const NodeId& parent_id,
                        base::StringPiece nested_name) {
  // A parent that is itself nested keeps its whole text, so "TS.12!a" with "b" becomes
  // "TS.12!a!b".
  std::string text = NodeIdToScadaString(parent_id);
  text += '!';
  text.append(nested_name.data(), nested_name.size());
  return NodeId(std::move(text), 0);
}

bool SplitNestedNodeId(const NodeId& node_id, NodeId& parent_id,
                       base::StringPiece& nested_name) {
  if (!node_id.is_string()) return false;
  const std::string& text = node_id.GetStringId();
  size_t mark = text.find('!');
  if (mark == std::string::npos) return false;
  // The piece before the first mark has no "!" left, so it parses as a numeric id or as null;
  // "NS0.0!x" is refused because its parent is null. A local keeps the outputs unchanged on
  // failure.
  NodeId parent = NodeIdFromScadaString(base::StringPiece(text.data(), mark));
  if (parent.IsNull()) return false;
  parent_id = std::move(parent);
  nested_name =
      base::StringPiece(text.data() + mark + 1, text.size() - mark - 1);
  return true;
}

// Matches by text and does not parse: "T1.12!x" is not nested in namespace 1 number 12, whose text
// is "TS.12", though SplitNestedNodeId names that parent.
bool IsNestedNodeIdOf(const NodeId& node_id, const NodeId& parent_id,
                      base::StringPiece& nested_name) {
  if (!node_id.is_string()) return false;
  const std::string& text = node_id.GetStringId();
  std::string prefix = NodeIdToScadaString(parent_id);
  // A parent without a text form (an opaque or empty string id) has no
  // nested ids; an empty prefix would otherwise match unrelated ids.
  if (prefix.empty()) return false;
  if (text.size() < prefix.size() ||
      text.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  if (text.size() == prefix.size()) return true;
  // Keeps "TS.123" from passing as a nested id of "TS.12".
  if (text[prefix.size()] != '!') return false;
  nested_name = base::StringPiece(text.data() + prefix.size() + 1,
                                  text.size() - prefix.size() - 1);
  return true;
}

}  // namespace scada
