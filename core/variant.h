// `scada::Variant`: the one value type of the server, the value of every
// variable and property, of events, of write and call arguments and of what
// the remote protocol, OPC UA and the history file carry. A tagged union of
// the scalar kinds below and of arrays of them (tag 19 + k is an array of tag
// k), with value equality and lenient conversions.
//
// A plain value, any thread. Numbers, booleans, date-times and numeric
// identifiers are held inside the value without allocation; texts, byte
// strings, arrays and the other compound kinds may allocate.

#ifndef CORE_VARIANT_H_
#define CORE_VARIANT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/time/time.h"
#include "core/expanded_node_id.h"
#include "core/extension_object.h"
#include "core/localized_text.h"
#include "core/node_id.h"
#include "core/qualified_name.h"

namespace scada {

static_assert(sizeof(long) == 8, "64-bit long expected");

namespace internal {

// Holds a large, rarely used kind out of line so that every variant stays
// small. Copies are deep. A moved-from box is empty and reads as a
// default-constructed value.
template <class T>
class VariantBox {
 public:
  VariantBox() = default;
  explicit VariantBox(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  VariantBox(const VariantBox& other)
      : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  VariantBox(VariantBox&& other) noexcept = default;
  VariantBox& operator=(const VariantBox& other) {
    if (this != &other) {
      if (ptr_ && other.ptr_)
        *ptr_ = *other.ptr_;
      else
        ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    }
    return *this;
  }
  VariantBox& operator=(VariantBox&& other) noexcept = default;

  const T& get() const { return ptr_ ? *ptr_ : Empty(); }
  T& get() {
    if (!ptr_) ptr_ = std::make_unique<T>();
    return *ptr_;
  }

  bool operator==(const VariantBox& other) const {
    return get() == other.get();
  }

 private:
  static const T& Empty() {
    static const T* const empty = new T();
    return *empty;
  }

  std::unique_ptr<T> ptr_;
};

// The held types, in tag order; tag = index.
using VariantData = std::variant<
    std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
    int64_t, uint64_t, double, ByteString, std::string,
    VariantBox<QualifiedName>, LocalizedText, NodeId,
    VariantBox<ExpandedNodeId>, VariantBox<ExtensionObject>, base::Time,
    std::vector<std::monostate>, VariantBox<std::vector<bool>>,
    std::vector<int8_t>, std::vector<uint8_t>, std::vector<int16_t>,
    std::vector<uint16_t>, std::vector<int32_t>, std::vector<uint32_t>,
    std::vector<int64_t>, std::vector<uint64_t>, std::vector<double>,
    std::vector<ByteString>, std::vector<std::string>,
    std::vector<QualifiedName>, std::vector<LocalizedText>, std::vector<NodeId>,
    std::vector<ExpandedNodeId>, std::vector<ExtensionObject>>;

inline constexpr size_t kVariantTypeCount = std::variant_size_v<VariantData>;

template <class T, size_t... I>
constexpr size_t VariantIndexOf(std::index_sequence<I...>) {
  size_t index = kVariantTypeCount;
  ((std::is_same_v<T, std::variant_alternative_t<I, VariantData>> &&
            index == kVariantTypeCount
        ? (index = I)
        : 0),
   ...);
  return index;
}

// The tag whose held C++ type is T (a boxed kind maps to its box), or
// kVariantTypeCount for a type that no tag holds.
template <class T>
constexpr size_t VariantTypeOf() {
  if constexpr (std::is_same_v<T, QualifiedName>)
    return 13;
  else if constexpr (std::is_same_v<T, std::vector<bool>>)
    return 20;
  else if constexpr (std::is_same_v<T, ExpandedNodeId>)
    return 16;
  else if constexpr (std::is_same_v<T, ExtensionObject>)
    return 17;
  else
    return VariantIndexOf<T>(std::make_index_sequence<kVariantTypeCount>());
}

}  // namespace internal

class Variant {
 public:
  // The type tags. A tag of ARRAY + k (19 + k) is an array of tag k, for k
  // = EMPTY ... EXTENSION_OBJECT; there is no array of DATE_TIME.
  enum Type : uint8_t {
    EMPTY = 0,
    BOOL = 1,
    INT8 = 2,
    UINT8 = 3,
    INT16 = 4,
    UINT16 = 5,
    INT32 = 6,
    UINT32 = 7,
    INT64 = 8,
    UINT64 = 9,
    DOUBLE = 10,
    BYTE_STRING = 11,
    STRING = 12,
    QUALIFIED_NAME = 13,
    LOCALIZED_TEXT = 14,
    NODE_ID = 15,
    EXPANDED_NODE_ID = 16,
    EXTENSION_OBJECT = 17,
    DATE_TIME = 18,
    ARRAY = 19,
  };
  static constexpr int kArrayTypeCount = EXTENSION_OBJECT + 1;
  static constexpr int kTypeCount = ARRAY + kArrayTypeCount;  // 37 tags
  static_assert(kTypeCount == internal::kVariantTypeCount);

  // The held value of an EMPTY variant (and the element of an EMPTY array).
  using Empty = std::monostate;

  Variant() = default;
  Variant(bool value) : data_(std::in_place_index<BOOL>, value) {}
  Variant(int8_t value) : data_(std::in_place_index<INT8>, value) {}
  Variant(uint8_t value) : data_(std::in_place_index<UINT8>, value) {}
  Variant(int16_t value) : data_(std::in_place_index<INT16>, value) {}
  Variant(uint16_t value) : data_(std::in_place_index<UINT16>, value) {}
  Variant(int32_t value) : data_(std::in_place_index<INT32>, value) {}
  Variant(uint32_t value) : data_(std::in_place_index<UINT32>, value) {}
  Variant(long value)  // NOLINT: int64_t or a 64-bit long.
      : data_(std::in_place_index<INT64>, static_cast<int64_t>(value)) {}
  Variant(unsigned long value)  // NOLINT
      : data_(std::in_place_index<UINT64>, static_cast<uint64_t>(value)) {}
  Variant(long long value)  // NOLINT
      : data_(std::in_place_index<INT64>, static_cast<int64_t>(value)) {}
  Variant(unsigned long long value)  // NOLINT
      : data_(std::in_place_index<UINT64>, static_cast<uint64_t>(value)) {}
  Variant(double value) : data_(std::in_place_index<DOUBLE>, value) {}
  Variant(ByteString value)
      : data_(std::in_place_index<BYTE_STRING>, std::move(value)) {}
  Variant(std::string value)
      : data_(std::in_place_index<STRING>, std::move(value)) {}
  // STRING; a null pointer gives the empty text.
  Variant(const char* value)
      : data_(std::in_place_index<STRING>, value ? value : "") {}
  Variant(QualifiedName value)
      : data_(std::in_place_index<QUALIFIED_NAME>, std::move(value)) {}
  Variant(LocalizedText value)
      : data_(std::in_place_index<LOCALIZED_TEXT>, std::move(value)) {}
  // LOCALIZED_TEXT; a null pointer gives the empty text.
  Variant(const char16_t* value)
      : data_(std::in_place_index<LOCALIZED_TEXT>, value ? value : u"") {}
  Variant(NodeId value)
      : data_(std::in_place_index<NODE_ID>, std::move(value)) {}
  Variant(ExpandedNodeId value)
      : data_(std::in_place_index<EXPANDED_NODE_ID>, std::move(value)) {}
  Variant(ExtensionObject value)
      : data_(std::in_place_index<EXTENSION_OBJECT>, std::move(value)) {}
  Variant(base::Time value) : data_(std::in_place_index<DATE_TIME>, value) {}
  // An array of a scalar kind other than DATE_TIME.
  template <class T, class = std::enable_if_t<
                         internal::VariantTypeOf<std::vector<T>>() >= ARRAY &&
                         internal::VariantTypeOf<std::vector<T>>() <
                             internal::kVariantTypeCount>>
  Variant(std::vector<T> values)
      : data_(std::in_place_index<internal::VariantTypeOf<std::vector<T>>()>,
              std::move(values)) {}

  // Same kinds assign in place; a moved-from variant keeps its tag with an
  // emptied string or vector.
  Variant(const Variant&) = default;
  Variant(Variant&&) noexcept = default;
  Variant& operator=(const Variant& other) {
    // Doubles and booleans are the common field values and are assigned
    // without visiting the kinds; the result is the same as the general
    // assignment's.
    if (data_.index() == other.data_.index()) {
      if (data_.index() == DOUBLE) {
        *std::get_if<DOUBLE>(&data_) = *std::get_if<DOUBLE>(&other.data_);
        return *this;
      }
      if (data_.index() == BOOL) {
        *std::get_if<BOOL>(&data_) = *std::get_if<BOOL>(&other.data_);
        return *this;
      }
    }
    data_ = other.data_;
    return *this;
  }
  Variant& operator=(Variant&&) noexcept = default;

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_array() const { return data_.index() >= ARRAY; }
  bool is_null() const { return data_.index() == EMPTY; }
  // The element tag of an array, or the tag itself.
  Type element_type() const {
    return is_array() ? static_cast<Type>(type() - ARRAY) : type();
  }

  // Destroys the held value; the tag becomes EMPTY.
  void Clear() { data_.template emplace<EMPTY>(); }

  // Typed access in the manner of std::variant. T is the held C++ type:
  // bool, int8_t ... uint64_t, double, ByteString, std::string,
  // QualifiedName, LocalizedText, NodeId, ExpandedNodeId, ExtensionObject,
  // base::Time, Empty, or std::vector of a scalar kind. get() throws
  // std::bad_variant_access on a kind mismatch.
  template <class T>
  bool is() const {
    return data_.index() == internal::VariantTypeOf<T>();
  }
  template <class T>
  const T& get() const {
    return Unbox(std::get<internal::VariantTypeOf<T>()>(data_));
  }
  template <class T>
  T& get() {
    return Unbox(std::get<internal::VariantTypeOf<T>()>(data_));
  }
  template <class T>
  const T* get_if() const {
    auto* held = std::get_if<internal::VariantTypeOf<T>()>(&data_);
    return held ? &Unbox(*held) : nullptr;
  }
  template <class T>
  T* get_if() {
    auto* held = std::get_if<internal::VariantTypeOf<T>()>(&data_);
    return held ? &Unbox(*held) : nullptr;
  }

  // Same tag and equal values: doubles by IEEE (NaN differs from itself),
  // extension objects never; an INT32 5 differs from an INT64 5.
  bool operator==(const Variant& other) const {
    // Different kinds and doubles are settled here without a call: every
    // published value is compared with the stored one.
    if (data_.index() != other.data_.index()) return false;
    if (data_.index() == DOUBLE)
      return *std::get_if<DOUBLE>(&data_) == *std::get_if<DOUBLE>(&other.data_);
    return EqualsSameKind(other);
  }

  // Lenient conversions. Each returns true on success; on failure the output
  // is left untouched (except for Get(int&), below). Arrays never convert.
  //
  // int64: BOOL 0/1, integers by value, DOUBLE truncated toward zero. NaN,
  // infinities, doubles outside the int64 range and UINT64 values above
  // INT64_MAX fail.
  bool Get(int64_t& value) const;
  // The int64 conversion, true only within the int32 range; when the 64-bit
  // conversion succeeded its low 32 bits are stored either way.
  bool Get(int& value) const;
  // BOOL 0.0/1.0, DOUBLE as is, integers by value.
  bool Get(double& value) const;
  // BOOL as is; numbers: their int64 value (a DOUBLE truncated) is not 0.
  bool Get(bool& value) const;
  // Narrow text in the system's ANSI code page: EMPTY "", BOOL "Да"/"Нет",
  // numbers in decimal or the short double form, STRING as is, the name of a
  // QUALIFIED_NAME, LOCALIZED_TEXT converted, a NODE_ID in the OPC UA form,
  // a DATE_TIME as local date, time and milliseconds. Other kinds fail.
  bool Get(std::string& value) const;
  // The same rules with a UTF-16 result.
  bool Get(LocalizedText& value) const;
  // Only from the same kind; text is never parsed.
  bool Get(QualifiedName& value) const;
  bool Get(NodeId& value) const;

  // The converted value, or `default_value` when the conversion fails.
  int GetOr(int default_value) const;
  bool GetOr(bool default_value) const;
  double GetOr(double default_value) const;
  std::string GetOr(std::string default_value) const;
  // A literal default picks the text overloads, never bool.
  std::string GetOr(const char* default_value) const;
  LocalizedText GetOr(LocalizedText default_value) const;
  LocalizedText GetOr(const char16_t* default_value) const;

  // Converts the value in place to `type`: BOOL, INT16, UINT16 (range
  // checked), INT32, INT64, DOUBLE, STRING and LOCALIZED_TEXT convert by the
  // rules above; every other target succeeds only when the value already has
  // that tag. Arrays fail. On failure the value is unchanged.
  bool ChangeType(Type type);

 private:
  // operator== for two values of the same kind.
  bool EqualsSameKind(const Variant& other) const;

  template <class T>
  static const T& Unbox(const T& value) {
    return value;
  }
  template <class T>
  static T& Unbox(T& value) {
    return value;
  }
  template <class T>
  static const T& Unbox(const internal::VariantBox<T>& box) {
    return box.get();
  }
  template <class T>
  static T& Unbox(internal::VariantBox<T>& box) {
    return box.get();
  }

  internal::VariantData data_;
};

// The narrow text of the value: GetOr(std::string()).
std::string ToString(const Variant& value);

}  // namespace scada

#endif  // CORE_VARIANT_H_
