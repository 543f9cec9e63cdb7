// The OPC UA server's side of the stack's C structures: the status exception
// that every failed stack call throws, owning wrappers and arrays over stack
// memory, string and NodeId copies, the deep copy of encodeable values
// through the binary codec, the NodeId order, and the conversions between
// stack values and the server's value types.
//
// Text: OPC UA strings are UTF-8. Server strings (String values, qualified
// names, string NodeIds) are code page 1251 and convert both ways; localized
// texts are UTF-16. A client string NodeId that is ill-formed UTF-8 or holds
// a character 1251 lacks names no node: it converts to the null NodeId.
//
// Plain functions without state; any thread.

#ifndef SERVER_OPCUA_OPCUA_CONVERSIONS_H_
#define SERVER_OPCUA_OPCUA_CONVERSIONS_H_

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "base/time/time.h"
#include "core/attribute_service.h"
#include "core/data_value.h"
#include "core/monitored_item_service.h"
#include "core/status.h"
#include "core/variant.h"
#include "core/view_service.h"
#include "server/opcua/stack/opcua_types.h"

namespace opcua {

// A failed stack call or conversion; `what()` names the code in hex.
class StatusCodeException : public std::exception {
 public:
  explicit StatusCodeException(OpcUa_StatusCode status);
  OpcUa_StatusCode status() const { return status_; }
  const char* what() const noexcept override { return text_; }

 private:
  OpcUa_StatusCode status_;
  char text_[48];
};

// Throws StatusCodeException for a Bad status.
inline void Check(OpcUa_StatusCode status) {
  if (OpcUa_IsBad(status)) throw StatusCodeException(status);
}

// Initialize and Clear of every stack value this layer owns.
template <class T>
struct StackTraits;

#define OPCUA_BUILTIN_TRAITS(Name)                                            \
  template <>                                                                 \
  struct StackTraits<OpcUa_##Name> {                                          \
    static void Initialize(OpcUa_##Name* v) { OpcUa_##Name##_Initialize(v); } \
    static void Clear(OpcUa_##Name* v) { OpcUa_##Name##_Clear(v); }           \
  };
OPCUA_BUILTIN_TRAITS(String)
OPCUA_BUILTIN_TRAITS(ByteString)
OPCUA_BUILTIN_TRAITS(NodeId)
OPCUA_BUILTIN_TRAITS(ExpandedNodeId)
OPCUA_BUILTIN_TRAITS(QualifiedName)
OPCUA_BUILTIN_TRAITS(LocalizedText)
OPCUA_BUILTIN_TRAITS(ExtensionObject)
OPCUA_BUILTIN_TRAITS(Variant)
OPCUA_BUILTIN_TRAITS(DataValue)
OPCUA_BUILTIN_TRAITS(DiagnosticInfo)
#undef OPCUA_BUILTIN_TRAITS

template <>
struct StackTraits<OpcUa_UInt32> {  // status codes
  static void Initialize(OpcUa_UInt32* v) { *v = 0; }
  static void Clear(OpcUa_UInt32* v) { *v = 0; }
};

#define OPCUA_STRUCTURE(Name, TypeId, EncodingId, ...)                        \
  template <>                                                                 \
  struct StackTraits<OpcUa_##Name> {                                          \
    static void Initialize(OpcUa_##Name* v) { OpcUa_##Name##_Initialize(v); } \
    static void Clear(OpcUa_##Name* v) { OpcUa_##Name##_Clear(v); }           \
    static const OpcUa_EncodeableType* Type() {                               \
      return &OpcUa_##Name##_EncodeableType;                                  \
    }                                                                         \
  };
#include "server/opcua/stack/opcua_structures.inc"
#undef OPCUA_STRUCTURE

// An array of stack values in stack memory. Made with a count it allocates
// and initialises every element (BadOutOfMemory when it cannot); it clears
// every element and frees the array when it goes.
template <class T>
class Vector {
 public:
  Vector() = default;
  explicit Vector(OpcUa_Int32 count) {
    if (count <= 0) return;
    data_ = static_cast<T*>(
        OpcUa_Memory_Alloc(sizeof(T) * static_cast<size_t>(count)));
    if (!data_) throw StatusCodeException(OpcUa_BadOutOfMemory);
    count_ = count;
    for (OpcUa_Int32 i = 0; i < count_; ++i)
      StackTraits<T>::Initialize(&data_[i]);
  }
  Vector(Vector&& other) noexcept
      : count_(std::exchange(other.count_, 0)),
        data_(std::exchange(other.data_, nullptr)) {}
  Vector& operator=(Vector&& other) noexcept {
    if (this != &other) {
      reset();
      count_ = std::exchange(other.count_, 0);
      data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
  }
  Vector(const Vector&) = delete;
  Vector& operator=(const Vector&) = delete;
  ~Vector() { reset(); }

  OpcUa_Int32 size() const { return count_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](OpcUa_Int32 i) { return data_[i]; }
  const T& operator[](OpcUa_Int32 i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + count_; }

  // Hands the array to a stack structure's array field (count and pointer),
  // whose Clear frees it then. What the field held is cleared first.
  void release(OpcUa_Int32* count, T** data) {
    if (*data) {
      for (OpcUa_Int32 i = 0; i < *count; ++i)
        StackTraits<T>::Clear(&(*data)[i]);
      OpcUa_Memory_Free(*data);
    }
    *count = std::exchange(count_, 0);
    *data = std::exchange(data_, nullptr);
  }

  void reset() {
    if (!data_) return;
    for (OpcUa_Int32 i = 0; i < count_; ++i) StackTraits<T>::Clear(&data_[i]);
    OpcUa_Memory_Free(data_);
    data_ = nullptr;
    count_ = 0;
  }

 private:
  OpcUa_Int32 count_ = 0;
  T* data_ = nullptr;
};

// One stack value that is initialised when made and cleared when it goes.
// Moving it moves what it owns and leaves the source initialised and empty.
template <class T>
class Owned {
 public:
  Owned() { StackTraits<T>::Initialize(&value_); }
  Owned(Owned&& other) noexcept {
    std::memcpy(static_cast<void*>(&value_), &other.value_, sizeof(T));
    StackTraits<T>::Initialize(&other.value_);
  }
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      StackTraits<T>::Clear(&value_);
      std::memcpy(static_cast<void*>(&value_), &other.value_, sizeof(T));
      StackTraits<T>::Initialize(&other.value_);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { StackTraits<T>::Clear(&value_); }

  T& get() { return value_; }
  const T& get() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_;
};

using DataValue = Owned<OpcUa_DataValue>;
using ReadValueId = Owned<OpcUa_ReadValueId>;
using MonitoringParameters = Owned<OpcUa_MonitoringParameters>;
using ReadResponse = Owned<OpcUa_ReadResponse>;
using BrowseResponse = Owned<OpcUa_BrowseResponse>;
using BrowseNextResponse = Owned<OpcUa_BrowseNextResponse>;
using TranslateBrowsePathsToNodeIdsResponse =
    Owned<OpcUa_TranslateBrowsePathsToNodeIdsResponse>;
using GetEndpointsResponse = Owned<OpcUa_GetEndpointsResponse>;
using FindServersResponse = Owned<OpcUa_FindServersResponse>;
using CreateSessionResponse = Owned<OpcUa_CreateSessionResponse>;
using PublishResponse = Owned<OpcUa_PublishResponse>;

// ---- Copies ----

// Null source: the null string. Throws StatusCodeException.
void CopyString(const OpcUa_String& source, OpcUa_String& target);
void CopyString(const char* source, OpcUa_String& target);
void CopyByteString(const OpcUa_ByteString& source, OpcUa_ByteString& target);
// BadInvalidArgument for a missing value or an unknown identifier type,
// BadOutOfMemory; the target is cleared on failure.
OpcUa_StatusCode CopyNodeId(const OpcUa_NodeId* source, OpcUa_NodeId* target);
// Encodes `source` of `type` and decodes the bytes into the initialised
// `target`. Throws StatusCodeException.
void DeepCopy(const OpcUa_EncodeableType& type, const void* source,
              void* target);
template <class T>
void DeepCopy(const T& source, T& target) {
  DeepCopy(*StackTraits<T>::Type(), &source, &target);
}
// Type id, encoding and body: an encodeable body is deep-copied, a binary
// body copied, any other body left empty.
void CopyExtensionObject(const OpcUa_ExtensionObject& source,
                         OpcUa_ExtensionObject& target);

// ---- NodeId order ----

// <0, 0, >0: namespace, identifier type, then the value.
int CompareNodeIds(const OpcUa_NodeId& a, const OpcUa_NodeId& b);

// Owns a NodeId; ordered by CompareNodeIds, for map keys.
class NodeIdKey {
 public:
  NodeIdKey() { OpcUa_NodeId_Initialize(&id_); }
  explicit NodeIdKey(const OpcUa_NodeId& id);  // throws on a failed copy
  NodeIdKey(NodeIdKey&& other) noexcept;
  NodeIdKey& operator=(NodeIdKey&& other) noexcept;
  NodeIdKey(const NodeIdKey&) = delete;
  NodeIdKey& operator=(const NodeIdKey&) = delete;
  ~NodeIdKey() { OpcUa_NodeId_Clear(&id_); }
  const OpcUa_NodeId& get() const { return id_; }
  bool operator<(const NodeIdKey& other) const {
    return CompareNodeIds(id_, other.id_) < 0;
  }

 private:
  OpcUa_NodeId id_;
};

// ---- Status ----

OpcUa_StatusCode ConvertStatusCode(scada::StatusCode code);
inline OpcUa_StatusCode ConvertStatus(const scada::Status& status) {
  return ConvertStatusCode(status.code());
}

// The status a client gets with a variable's value, in Read and in data
// changes alike: a status that is not Good as ConvertStatusCode gives it;
// else the first not-good qualifier bit of MISCONFIGURED
// (BadConfigurationError), FAILED (BadOutOfService), OFFLINE
// (BadNoCommunication), BAD (Bad) and STALE (UncertainLastUsableValue);
// else BadWaitingForInitialData for a value that holds no data, which the
// server keeps as an empty good one; else GoodLocalOverride for a MANUAL
// value; else Good.
OpcUa_StatusCode ConvertValueStatus(const scada::DataValue& value);

// ---- Server to OPC UA ----

// The largest DateTime of the standard: Int64 max.
inline constexpr OpcUa_DateTime kMaxDateTime = INT64_MAX;

OpcUa_DateTime ConvertTime(base::Time time);
void Convert(const scada::NodeId& source, OpcUa_NodeId& target);
void Convert(const scada::ExpandedNodeId& source, OpcUa_ExpandedNodeId& target);
void Convert(const scada::QualifiedName& source, OpcUa_QualifiedName& target);
void Convert(const scada::LocalizedText& source, OpcUa_LocalizedText& target);
void Convert(const scada::Variant& source, OpcUa_Variant& target);
void Convert(const scada::DataValue& source, OpcUa_DataValue& target);
void Convert(const scada::ReferenceDescription& source,
             OpcUa_ReferenceDescription& target);
void Convert(const scada::BrowseResult& source, OpcUa_BrowseResult& target);
void Convert(const scada::ExtensionObject& source,
             OpcUa_ExtensionObject& target);
// String values, names and string ids: 1251 to UTF-8.
void ConvertAnsiText(const std::string& source, OpcUa_String& target);

// ---- OPC UA to server ----

// Below 1970-01-01 gives the null time.
base::Time ConvertDateTime(OpcUa_DateTime value);
// A GUID identifier gives the null id (read value ids, aggregate filters).
scada::NodeId ConvertNodeId(const OpcUa_NodeId& source);
// False for an id that names nothing by its form (BadNodeIdInvalid): a
// null or empty string or opaque identifier, a string that is not UTF-8,
// an unknown identifier type. A well-formed id of no node is unknown
// instead (BadNodeIdUnknown).
bool IsWellFormedNodeId(const OpcUa_NodeId& id);
inline constexpr OpcUa_StatusCode kBadNodeIdInvalid = 0x80330000;
// A GUID identifier gives the string id "Guid" in the same namespace
// (browse descriptions, expanded node ids).
scada::NodeId ConvertBrowseNodeId(const OpcUa_NodeId& source);
scada::ExpandedNodeId Convert(const OpcUa_ExpandedNodeId& source);
scada::ReadValueId Convert(const OpcUa_ReadValueId& source);
scada::BrowseDescription Convert(const OpcUa_BrowseDescription& source);
scada::MonitoringParameters Convert(const OpcUa_MonitoringParameters& source);
scada::AggregateFilter Convert(const OpcUa_AggregateFilter& source);
// Milliseconds to an interval: saturating, NaN gives 0.
base::TimeDelta ConvertProcessingInterval(double milliseconds);

}  // namespace opcua

#endif  // SERVER_OPCUA_OPCUA_CONVERSIONS_H_
