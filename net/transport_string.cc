/*
 * Parses, edits and prints the one-line transport description. The constructor cuts the text into
 * items and stores each through Set; lookups, setters and printing all work on that one map, whose
 * ordering makes spellings that differ only in ASCII case the same entry. The kind is not stored
 * apart but derived from the kind keys present, so the setters remove old keys before they add a
 * new one.
 */
#include "net/transport_string.h"

#include <limits>

#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"

namespace net {

namespace {

// Strips blanks only, not tabs or line ends, and returns a view into the caller's text.
base::StringPiece TrimSpaces(base::StringPiece text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  return text.substr(begin, end - begin);
}

// Indexed by TransportString::Type, so the order must match TCP = 0 to PIPE = 3. It is also the
// precedence when several kind keys are present.
constexpr const char* kTypeKeys[] = {
    TransportString::kTcp, TransportString::kUdp, TransportString::kSerial,
    TransportString::kPipe};

}  // namespace

bool TransportString::KeyLess::operator()(const std::string& a,
                                          const std::string& b) const {
  return base::CompareCaseInsensitiveASCII(a, b) < 0;
}

TransportString::TransportString(base::StringPiece text) {
  size_t pos = 0;
  // "a;;b" gives the items "a", "" and "b", the empty one stored under the empty key. For "a;" the
  // position becomes 2, the size of the text, and the loop ends without another item.
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == base::StringPiece::npos) end = text.size();
    base::StringPiece item = text.substr(pos, end - pos);
    size_t equals = item.find('=');
    base::StringPiece key = item;
    base::StringPiece value;
    if (equals != base::StringPiece::npos) {
      key = item.substr(0, equals);
      value = item.substr(equals + 1);
    }
    Set(TrimSpaces(key), TrimSpaces(value));
    pos = end + 1;
  }
}

TransportString::Type TransportString::GetType() const {
  for (int type = TCP; type < NONE; ++type) {
    if (Has(kTypeKeys[type])) return static_cast<Type>(type);
  }
  return NONE;
}

std::vector<std::string> TransportString::GetUnknownKeys() const {
  static constexpr const char* kKnownKeys[] = {
      kTcp,      kUdp,      kSerial,   kPipe,     kActive,
      kPassive,  kHost,     kPort,     kName,     kBaudRate,
      kByteSize, kParity,   kStopBits, kFlowControl};
  // Filled in map order, not as written: "Prot=1;Tcp;Bogus" gives "Bogus", then "Prot".
  std::vector<std::string> unknown;
  for (const auto& [key, value] : values_) {
    bool known = false;
    for (const char* known_key : kKnownKeys)
      known |= base::EqualsCaseInsensitiveASCII(key, known_key);
    if (!known) unknown.push_back(key);
  }
  return unknown;
}

bool TransportString::Has(base::StringPiece key) const {
  return values_.find(key.as_string()) != values_.end();
}

// The view points into the map, so it holds only until that key is set again or removed, or the
// object is gone.
base::StringPiece TransportString::GetString(base::StringPiece key) const {
  auto i = values_.find(key.as_string());
  if (i == values_.end()) return base::StringPiece();
  return i->second;
}

int TransportString::GetInt(base::StringPiece key) const {
  int value = 0;
  // StringToInt can leave a partial result behind when it fails, so failure returns a plain 0:
  // "20x1" gives 0, not 20.
  if (!base::StringToInt(GetString(key), &value)) return 0;
  return value;
}

void TransportString::Remove(base::StringPiece key) {
  values_.erase(key.as_string());
}

void TransportString::Set(base::StringPiece key, base::StringPiece value) {
  // Assigning through the map keeps the key's first spelling.
  values_[key.as_string()] = value.as_string();
}

void TransportString::SetInt(base::StringPiece key, int value) {
  Set(key, base::IntToString(value));
}

void TransportString::SetActive(bool active) {
  Remove(kActive);
  Remove(kPassive);
  SetFlag(active ? kActive : kPassive);
}

void TransportString::SetType(Type type) {
  for (const char* key : kTypeKeys) Remove(key);
  // The range check also guards the table index, since NONE is one past its end.
  if (type >= TCP && type < NONE) SetFlag(kTypeKeys[type]);
}

std::string TransportString::ToString() const {
  Type type = GetType();
  if (type == NONE) return std::string();

  // ByteSize and FlowControl are not listed, so they print later, among the remaining keys.
  static constexpr const char* kOrderedKeys[] = {
      kActive, kPassive, kHost, kPort, kName, kBaudRate, kParity, kStopBits};

  std::string result;
  auto append = [&result](base::StringPiece key, const std::string& value) {
    if (!result.empty()) result += ';';
    result.append(key.data(), key.size());
    if (!value.empty()) {
      result += '=';
      result += value;
    }
  };
  // A kind key normally stands bare; a value given to it is kept, so that
  // the text parses back to the same keys and values.
  append(kTypeKeys[type], values_.find(kTypeKeys[type])->second);

  for (const char* key : kOrderedKeys) {
    auto i = values_.find(key);
    if (i != values_.end()) append(key, i->second);
  }

  KeyLess less;
  // Equal means that neither sorts before the other, the map's own rule, so a key printed above in
  // the library's spelling is not repeated in the user's.
  auto is_same = [&less](const std::string& a, const std::string& b) {
    return !less(a, b) && !less(b, a);
  };
  for (const auto& [key, value] : values_) {
    bool printed = is_same(key, kTypeKeys[type]);
    for (const char* ordered : kOrderedKeys)
      printed = printed || is_same(key, ordered);
    if (!printed) append(key, value);
  }
  return result;
}

unsigned ParseComPortNumber(base::StringPiece text) {
  static constexpr char kPrefix[] = "COM";
  if (!text.starts_with(kPrefix)) return 0;
  size_t pos = sizeof(kPrefix) - 1;
  // What a scanf "%u" conversion skips before its digits; a "-" sign would
  // wrap, so it does not match.
  while (pos < text.size() && base::IsAsciiWhitespace(text[pos])) ++pos;
  if (pos < text.size() && text[pos] == '+') ++pos;
  if (pos >= text.size() || !base::IsAsciiDigit(text[pos])) return 0;
  unsigned value = 0;
  for (; pos < text.size() && base::IsAsciiDigit(text[pos]); ++pos) {
    unsigned digit = static_cast<unsigned>(text[pos] - '0');
    // Checked before multiplying. With a 32-bit unsigned, 429496729 followed by 6 is refused, as
    // (4294967295 - 6) / 10 is 429496728; followed by 5 the limit is 429496729 and it passes.
    if (value > (std::numeric_limits<unsigned>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace net
