#include "core/services/cp1251_case.h"

#include <array>
#include <cstdint>

namespace scada {

namespace {

// Upper-case letters of code page 1251 and their lower-case bytes.
constexpr std::array<std::pair<uint8_t, uint8_t>, 15> kSpecialLetters = {{
    {0x80, 0x90},  // Ђ ђ
    {0x81, 0x83},  // Ѓ ѓ
    {0x8A, 0x9A},  // Љ љ
    {0x8C, 0x9C},  // Њ њ
    {0x8D, 0x9D},  // Ќ ќ
    {0x8E, 0x9E},  // Ћ ћ
    {0x8F, 0x9F},  // Џ џ
    {0xA1, 0xA2},  // Ў ў
    {0xA3, 0xBC},  // Ј ј
    {0xA5, 0xB4},  // Ґ ґ
    {0xA8, 0xB8},  // Ё ё
    {0xAA, 0xBA},  // Є є
    {0xAF, 0xBF},  // Ї ї
    {0xB2, 0xB3},  // І і
    {0xBD, 0xBE},  // Ѕ ѕ
}};

constexpr std::array<uint8_t, 256> MakeLowerTable() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  for (int c = 'A'; c <= 'Z'; ++c)
    table[c] = static_cast<uint8_t>(c - 'A' + 'a');
  // А..Я -> а..я
  for (int c = 0xC0; c <= 0xDF; ++c) table[c] = static_cast<uint8_t>(c + 0x20);
  for (const auto& [upper, lower] : kSpecialLetters) table[upper] = lower;
  return table;
}

constexpr std::array<uint8_t, 256> kLower = MakeLowerTable();

}  // namespace

char ToLower1251(char c) {
  return static_cast<char>(kLower[static_cast<uint8_t>(c)]);
}

bool EqualsIgnoreCase1251(base::StringPiece a, base::StringPiece b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower1251(a.data()[i]) != ToLower1251(b.data()[i])) return false;
  }
  return true;
}

}  // namespace scada
