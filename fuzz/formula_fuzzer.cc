// Parses and evaluates arbitrary formulas as a data item's input channel
// does. The input is the formula text, optionally followed by a NUL byte and
// the bytes that give each item reference its value (one kind byte, then the
// value): numbers, booleans, 32- and 64-bit integers, strings, arrays and
// empty values. Whatever the bytes, nothing crashes or hangs, and the only
// exceptions are the engine's std::runtime_error texts and the
// std::bad_variant_access of an array value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "core/variant.h"
#include "server/items/scada_expression.h"

namespace {

class FormulaFuzzInput {
 public:
  FormulaFuzzInput(const uint8_t* data, size_t size)
      : data_(data), size_(size) {}

  bool empty() const { return offset_ >= size_; }

  uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }

  template <class T>
  T Read() {
    T value{};
    uint8_t bytes[sizeof(T)] = {};
    for (auto& b : bytes) b = Byte();
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }

  std::string Text() {
    std::string text(Byte() % 32, '\0');
    for (char& c : text) c = static_cast<char>(Byte());
    return text;
  }

  scada::Variant NextValue() {
    if (empty()) return scada::Variant();
    switch (Byte() % 10) {
      case 0:
        return scada::Variant();
      case 1:
        return scada::Variant(Read<double>());
      case 2:
        return scada::Variant(Read<int32_t>());
      case 3:
        return scada::Variant(Read<int64_t>());
      case 4:
        return scada::Variant((Byte() & 1) != 0);
      case 5:
        return scada::Variant(Text());
      case 6:
        return scada::Variant(std::vector<double>(Byte() % 4, 1.5));
      case 7:
        return scada::Variant(std::vector<std::string>(Byte() % 4, "a"));
      case 8:
        return scada::Variant(Read<uint32_t>());
      default:
        return scada::Variant(scada::LocalizedText(u"x"));
    }
  }

 private:
  const uint8_t* const data_;
  const size_t size_;
  size_t offset_ = 0;
};

bool IsEngineError(const char* text) {
  static const char* const kTexts[] = {
      "Wrong lexem",          "bad number",
      "unterminated string",  "expression expected",
      "missing ')'",          "unexpected primary token",
      "bad type_",            "no ending bracket",
      "expression too complex", "too many parameters",
      "string too long",
  };
  for (const char* known : kTexts) {
    if (std::strcmp(text, known) == 0) return true;
  }
  for (const char* prefix :
       {"function was not found: ", "parameters expected: "}) {
    if (std::strncmp(text, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input may come with a null pointer.
  const char* begin = size ? reinterpret_cast<const char*>(data) : "";
  const size_t formula_size = size ? strnlen(begin, size) : 0;
  const std::string formula(begin, formula_size);
  FormulaFuzzInput values(size ? data + formula_size : nullptr,
                          size - formula_size);
  values.Byte();  // the NUL after the formula

  scada::NodeId node_id;
  ParseItemNodeId(formula, node_id);

  ScadaExpression expression;
  try {
    expression.Parse(formula.c_str());
  } catch (const std::runtime_error& e) {
    if (!IsEngineError(e.what())) std::abort();
    return 0;
  }

  std::string name;
  expression.IsSingleItem(name);
  for (auto& item : expression.items()) item.value.value = values.NextValue();
  try {
    const scada::Variant result = expression.Evaluate();
    if (!result.is_null() && result.type() != scada::Variant::DOUBLE)
      std::abort();
  } catch (const std::runtime_error& e) {
    if (!IsEngineError(e.what())) std::abort();
  } catch (const std::bad_variant_access&) {
  }
  return 0;
}
