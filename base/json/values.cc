/*
 * Implements a tree of typed values held in a variant, where each node owns its children. A
 * dictionary is a vector of entries that the constructor sorts by key and strips of duplicates
 * once; lookups then rely on that order for binary search. The Get accessors are fatal on a wrong
 * type, while the GetAs ones and the path lookups report failure to the caller. Pointers handed
 * out by lookups point into the tree and last no longer than the nodes they name.
 */
#include "base/json/values.h"

#include <algorithm>
#include <cmath>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

// Sorts document-order entries by key, keeping the last of equal keys.
void NormalizeDictEntries(Value::DictStorage& entries) {
  // Compares keys alone, so entries with equal keys count as equal and can keep their document
  // order. It must agree with the order LowerBound searches by.
  const auto less = [](const Value::DictEntry& a, const Value::DictEntry& b) {
    return a.first < b.first;
  };
  // Written objects are often in key order already, and small: spare them
  // the sort's temporary buffer.
  if (!std::is_sorted(entries.begin(), entries.end(), less)) {
    // An unsorted vector has at least two entries, so begin() + 1 below is valid. The insertion
    // sort moves an entry past strictly greater keys only, which keeps equal keys in order: b:1,
    // a:2, a:3 becomes a:2, a:3, b:1.
    if (entries.size() <= 16) {
      for (auto it = entries.begin() + 1; it != entries.end(); ++it) {
        for (auto at = it; at != entries.begin() && less(*at, *(at - 1));
             --at) {
          std::iter_swap(at, at - 1);
        }
      }
    } else {
      // Has to be stable: a sort that swapped equal keys could let an earlier value win.
      std::stable_sort(entries.begin(), entries.end(), less);
    }
  }
  // `out` is the next slot to fill and is never ahead of `it`. With a:2, a:3, b:1 the first entry
  // is skipped, a:3 moves to slot 0 and b:1 to slot 1, and the erase drops the one left over.
  auto out = entries.begin();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    auto next = std::next(it);
    if (next != entries.end() && next->first == it->first)
      continue;  // A later entry with the same key wins.
    // Moving an entry onto itself could lose its key.
    if (out != it) *out = std::move(*it);
    // A null pointer becomes a NONE value, so a null from FindKey means that the key is absent.
    if (!out->second) out->second = std::make_unique<Value>();
    ++out;
  }
  entries.erase(out, entries.end());
}

// The first entry whose key is not less than `key`, or end().
template <typename Storage>
auto LowerBound(Storage& entries, std::string_view key) {
  // A template so that it serves const and mutable storage. Comparing as string_view avoids
  // building a string for the key.
  return std::lower_bound(
      entries.begin(), entries.end(), key,
      [](const Value::DictEntry& entry, std::string_view wanted) {
        return std::string_view(entry.first) < wanted;
      });
}

}  // namespace

Value::Value() noexcept = default;

// Gives the zero or empty value of the type. NONE needs no step, as it is what a
// default-constructed payload holds.
Value::Value(Type type) {
  switch (type) {
    case Type::NONE:
      break;
    case Type::BOOLEAN:
      data_.emplace<bool>(false);
      break;
    case Type::INTEGER:
      data_.emplace<int>(0);
      break;
    case Type::DOUBLE:
      data_.emplace<double>(0.0);
      break;
    case Type::STRING:
      data_.emplace<std::string>();
      break;
    case Type::BINARY:
      data_.emplace<BlobStorage>();
      break;
    case Type::DICTIONARY:
      data_.emplace<DictStorage>();
      break;
    case Type::LIST:
      data_.emplace<ListStorage>();
      break;
  }
}

Value::Value(bool value) : data_(value) {}
Value::Value(int value) : data_(value) {}
// Infinities and NaN are stored as 0.0, since JSON has no way to write them.
Value::Value(double value) : data_(std::isfinite(value) ? value : 0.0) {}
// Null gives an empty string. Without this overload a string literal would convert to bool and
// pick that constructor.
Value::Value(const char* value) : data_(std::string(value ? value : "")) {}
Value::Value(std::string_view value) : data_(std::string(value)) {}
Value::Value(std::string&& value) noexcept : data_(std::move(value)) {}
Value::Value(BlobStorage&& value) noexcept : data_(std::move(value)) {}

// Entries may arrive in any order and with repeated keys; the last of equal keys is kept.
// Normalizing can allocate, which is why this constructor is not noexcept as the list one is.
Value::Value(DictStorage&& entries) : data_(std::move(entries)) {
  NormalizeDictEntries(std::get<DictStorage>(data_));
}

Value::Value(ListStorage&& elements) noexcept : data_(std::move(elements)) {}

Value::Value(Value&& other) noexcept : data_(std::move(other.data_)) {
  other.EmptyPayload();
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value's payload: take it out first.
    Payload taken = std::move(other.data_);
    // Has to happen before data_ is assigned. In v = std::move(v.GetList()[0]) the assignment
    // destroys the old list and `other` with it, so `other` may not be touched afterwards.
    other.EmptyPayload();
    data_ = std::move(taken);
  }
  return *this;
}

void Value::EmptyPayload() noexcept {
  // A moved-from value keeps its type; its containers are made empty
  // explicitly rather than relying on what a move leaves behind.
  switch (type()) {
    case Type::STRING:
      std::get<std::string>(data_).clear();
      break;
    case Type::BINARY:
      std::get<BlobStorage>(data_).clear();
      break;
    case Type::DICTIONARY:
      std::get<DictStorage>(data_).clear();
      break;
    case Type::LIST:
      std::get<ListStorage>(data_).clear();
      break;
    // Booleans and numbers are copied by a move, so the source keeps its value.
    default:
      break;
  }
}

Value::~Value() = default;

bool Value::GetBool() const {
  CHECK(is_bool());
  return std::get<bool>(data_);
}

int Value::GetInt() const {
  CHECK(is_int());
  return std::get<int>(data_);
}

// Does not convert: a JSON 1 is INTEGER and would be fatal here, so callers that take any number
// must test is_int first.
double Value::GetDouble() const {
  CHECK(is_double());
  return std::get<double>(data_);
}

const std::string& Value::GetString() const {
  CHECK(is_string());
  return std::get<std::string>(data_);
}

const Value::BlobStorage& Value::GetBlob() const {
  CHECK(is_blob());
  return std::get<BlobStorage>(data_);
}

const Value::DictStorage& Value::DictItems() const {
  CHECK(is_dict());
  return std::get<DictStorage>(data_);
}

const Value::ListStorage& Value::GetList() const {
  CHECK(is_list());
  return std::get<ListStorage>(data_);
}

// Elements may be changed freely, since a list has no order to keep, unlike dictionary entries,
// whose key order FindKey depends on.
Value::ListStorage& Value::GetList() {
  CHECK(is_list());
  return std::get<ListStorage>(data_);
}

// As in the other GetAs methods, a null `out` makes this a pure type test, and `out` is left alone
// on a mismatch.
bool Value::GetAsBoolean(bool* out) const {
  if (!is_bool()) return false;
  if (out) *out = std::get<bool>(data_);
  return true;
}

bool Value::GetAsInteger(int* out) const {
  if (!is_int()) return false;
  if (out) *out = std::get<int>(data_);
  return true;
}

bool Value::GetAsString(std::string* out) const {
  if (!is_string()) return false;
  const std::string& text = std::get<std::string>(data_);
  // `out` may be this value's own string, and then there is nothing to copy.
  if (out && out != &text) *out = text;
  return true;
}

bool Value::GetAsString(std::u16string* out) const {
  if (!is_string()) return false;
  if (out) *out = UTF8ToUTF16(std::get<std::string>(data_));
  return true;
}

bool Value::GetAsDictionary(DictionaryValue** out) {
  if (!is_dict()) return false;
  if (out) *out = static_cast<DictionaryValue*>(this);
  return true;
}

bool Value::GetAsDictionary(const DictionaryValue** out) const {
  if (!is_dict()) return false;
  if (out) *out = static_cast<const DictionaryValue*>(this);
  return true;
}

const Value* Value::FindKey(std::string_view key) const {
  CHECK(is_dict());
  const DictStorage& entries = std::get<DictStorage>(data_);
  const auto it = LowerBound(entries, key);
  // The search may stop at a greater key: looking for b among a and c lands on c, and b < c shows
  // that b is absent.
  if (it == entries.end() || key < std::string_view(it->first)) return nullptr;
  return it->second.get();
}

Value* Value::FindKey(std::string_view key) {
  // Casting const away is allowed because this object is not const here. as_const selects the
  // other overload; without it the call would recurse.
  return const_cast<Value*>(std::as_const(*this).FindKey(key));
}

// An empty path gives this value itself. Names are compared whole, so a key that contains a dot
// can be found here, unlike in DictionaryValue::Get.
const Value* Value::FindPath(std::span<const std::string_view> path) const {
  const Value* current = this;
  for (std::string_view key : path) {
    // Tested first because FindKey is fatal on anything but a dictionary.
    if (!current->is_dict()) return nullptr;
    current = current->FindKey(key);
    if (!current) return nullptr;
  }
  return current;
}

const Value* Value::FindPath(
    std::initializer_list<std::string_view> path) const {
  return FindPath(std::span<const std::string_view>(path.begin(), path.size()));
}

const Value* Value::FindPathOfType(std::span<const std::string_view> path,
                                   Type type) const {
  const Value* result = FindPath(path);
  return result && result->type() == type ? result : nullptr;
}

const Value* Value::FindPathOfType(std::initializer_list<std::string_view> path,
                                   Type type) const {
  return FindPathOfType(
      std::span<const std::string_view>(path.begin(), path.size()), type);
}

DictionaryValue::DictionaryValue() : Value(Type::DICTIONARY) {}

DictionaryValue::DictionaryValue(DictStorage&& entries)
    : Value(std::move(entries)) {}

// Takes the payload without looking at its type; From makes that test before it comes here.
DictionaryValue::DictionaryValue(Value&& value) : Value(std::move(value)) {}

DictionaryValue::DictionaryValue(DictionaryValue&& other) noexcept = default;
DictionaryValue& DictionaryValue::operator=(DictionaryValue&& other) noexcept =
    default;
DictionaryValue::~DictionaryValue() = default;

// static
std::unique_ptr<DictionaryValue> DictionaryValue::From(
    std::unique_ptr<Value> value) {
  // `value` is owned by this function, so on a mismatch the whole tree is destroyed and the caller
  // cannot get it back.
  if (!value || !value->is_dict()) return nullptr;
  // The payload moves to a new node. Pointers to the old root become invalid, while the children
  // stay where they are.
  return std::unique_ptr<DictionaryValue>(
      new DictionaryValue(std::move(*value)));
}

bool DictionaryValue::GetEntry(std::string_view key, const Value** out) const {
  const Value* entry = FindKey(key);
  if (!entry) return false;
  if (out) *out = entry;
  return true;
}

bool DictionaryValue::GetChildDictionary(std::string_view key,
                                         const DictionaryValue** out) const {
  const Value* entry = nullptr;
  if (!GetEntry(key, &entry) || !entry->is_dict()) return false;
  if (out) entry->GetAsDictionary(out);
  return true;
}

// Splits at dots: "a.b.c" steps into a, then b, and looks up c there. A key that itself contains a
// dot cannot be reached, and an empty part, as in "a..b", looks for the empty key.
bool DictionaryValue::Get(std::string_view path, const Value** out) const {
  const DictionaryValue* current = this;
  for (size_t dot = path.find('.'); dot != std::string_view::npos;
       dot = path.find('.')) {
    // `current` is both the object searched and the output; it changes only when the step
    // succeeds.
    if (!current->GetChildDictionary(path.substr(0, dot), &current))
      return false;
    path.remove_prefix(dot + 1);
  }
  return current->GetEntry(path, out);
}

bool DictionaryValue::GetBoolean(std::string_view path, bool* out) const {
  const Value* value = nullptr;
  // `value` is set only if Get succeeds, so the order of the two tests matters. The lookups below
  // work the same way.
  return Get(path, &value) && value->GetAsBoolean(out);
}

bool DictionaryValue::GetInteger(std::string_view path, int* out) const {
  const Value* value = nullptr;
  return Get(path, &value) && value->GetAsInteger(out);
}

bool DictionaryValue::GetString(std::string_view path, std::string* out) const {
  const Value* value = nullptr;
  return Get(path, &value) && value->GetAsString(out);
}

bool DictionaryValue::GetString(std::string_view path,
                                std::u16string* out) const {
  const Value* value = nullptr;
  return Get(path, &value) && value->GetAsString(out);
}

}  // namespace base
