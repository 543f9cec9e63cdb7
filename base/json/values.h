// A tree of JSON-style values: the JSON reader delivers a parsed document in
// it and the parameters code reads it, by a list of separate keys or by a
// dotted path. A tree is built once, owned by its root (usually through
// std::unique_ptr), read, then destroyed; it has no internal locking, so one
// thread at a time.
//
// Values are moved, never copied: a moved-from value keeps its type with an
// empty payload. Dictionaries are flat vectors sorted by key (std::string
// order, that is by unsigned byte), keys unique, each value on the heap so
// that sorting moves pointers only. List elements are stored inline.

#ifndef BASE_JSON_VALUES_H_
#define BASE_JSON_VALUES_H_

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace base {

class DictionaryValue;

class Value {
 public:
  enum class Type : int {
    NONE = 0,
    BOOLEAN = 1,
    INTEGER = 2,
    DOUBLE = 3,
    STRING = 4,
    BINARY = 5,
    DICTIONARY = 6,
    LIST = 7,
  };

  using BlobStorage = std::vector<char>;
  using DictEntry = std::pair<std::string, std::unique_ptr<Value>>;
  // Sorted by key, keys unique; the constructor establishes this.
  using DictStorage = std::vector<DictEntry>;
  using ListStorage = std::vector<Value>;

  // NONE.
  Value() noexcept;
  // The type with its empty payload: false, 0, 0.0, "", {}.
  explicit Value(Type type);
  explicit Value(bool value);
  explicit Value(int value);
  // A value that is not finite is stored as 0.0.
  explicit Value(double value);
  // Without these a string literal would become a BOOLEAN.
  explicit Value(const char* value);
  explicit Value(std::string_view value);
  explicit Value(std::string&& value) noexcept;
  explicit Value(BlobStorage&& value) noexcept;
  // Entries in any order, for example document order: they are sorted by
  // key with a stable sort and each run of equal keys is reduced to its last
  // entry, so the last one written wins. Null values become NONE values.
  explicit Value(DictStorage&& entries);
  explicit Value(ListStorage&& elements) noexcept;

  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_none() const { return type() == Type::NONE; }
  bool is_bool() const { return type() == Type::BOOLEAN; }
  bool is_int() const { return type() == Type::INTEGER; }
  bool is_double() const { return type() == Type::DOUBLE; }
  bool is_string() const { return type() == Type::STRING; }
  bool is_blob() const { return type() == Type::BINARY; }
  bool is_dict() const { return type() == Type::DICTIONARY; }
  bool is_list() const { return type() == Type::LIST; }

  // The payload; the value must have that type, else a fatal check.
  bool GetBool() const;
  int GetInt() const;
  double GetDouble() const;
  const std::string& GetString() const;
  const BlobStorage& GetBlob() const;
  const DictStorage& DictItems() const;
  const ListStorage& GetList() const;
  ListStorage& GetList();

  // True when the value has that type; then `out`, if not null, receives the
  // payload. Nothing converts between types (a DOUBLE 2000.0 is not an
  // integer); on a mismatch `out` is left untouched.
  bool GetAsBoolean(bool* out) const;
  bool GetAsInteger(int* out) const;
  bool GetAsString(std::string* out) const;
  // Converted from UTF-8.
  bool GetAsString(std::u16string* out) const;
  bool GetAsDictionary(DictionaryValue** out);
  bool GetAsDictionary(const DictionaryValue** out) const;

  // The value under `key`, or null. Must be a dictionary (fatal check).
  const Value* FindKey(std::string_view key) const;
  Value* FindKey(std::string_view key);

  // Walks `path`, one dictionary level per key. Null when a level is not a
  // dictionary or lacks the key. An empty path gives this value.
  const Value* FindPath(std::span<const std::string_view> path) const;
  const Value* FindPath(std::initializer_list<std::string_view> path) const;
  // FindPath, then null unless the value found has `type`.
  const Value* FindPathOfType(std::span<const std::string_view> path,
                              Type type) const;
  const Value* FindPathOfType(std::initializer_list<std::string_view> path,
                              Type type) const;

 private:
  // The payload; the index of the alternative is the type tag.
  using Payload = std::variant<std::monostate, bool, int, double, std::string,
                               BlobStorage, DictStorage, ListStorage>;

  void EmptyPayload() noexcept;

  Payload data_;
};

// A DICTIONARY value seen through the dotted-path interface. It adds no
// fields: a Value of type DICTIONARY is viewed as one without copying.
class DictionaryValue : public Value {
 public:
  DictionaryValue();
  explicit DictionaryValue(DictStorage&& entries);
  DictionaryValue(DictionaryValue&& other) noexcept;
  DictionaryValue& operator=(DictionaryValue&& other) noexcept;
  ~DictionaryValue();

  // Takes over `value` when it is a dictionary; null otherwise.
  static std::unique_ptr<DictionaryValue> From(std::unique_ptr<Value> value);

  // The entry for exactly `key`; '.' is not special here.
  bool GetEntry(std::string_view key, const Value** out) const;
  // GetEntry, true only when the entry is a dictionary.
  bool GetChildDictionary(std::string_view key,
                          const DictionaryValue** out) const;

  // Dotted path: every key before the last '.' must name a dictionary; the
  // last key may name a value of any type. A key holding '.' is reachable
  // only through FindPath. Empty keys (leading, trailing or doubled '.') are
  // looked up like any other.
  bool Get(std::string_view path, const Value** out) const;
  // Get, then the typed GetAs...; false with `out` untouched when the path
  // is missing or the value has another type.
  bool GetBoolean(std::string_view path, bool* out) const;
  bool GetInteger(std::string_view path, int* out) const;
  bool GetString(std::string_view path, std::string* out) const;
  bool GetString(std::string_view path, std::u16string* out) const;

 private:
  explicit DictionaryValue(Value&& value);
};

}  // namespace base

#endif  // BASE_JSON_VALUES_H_
