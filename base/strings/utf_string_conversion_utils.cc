/*
 * Decodes and encodes single code points in UTF-8 and UTF-16. ReadUTF8Character handles ASCII and
 * well-formed two- and three-byte sequences itself and hands the rest, four-byte and ill-formed
 * ones, to DecodeUTF8Sequence. The two differ in where they leave the index: the decoder just past
 * the bytes used, the reader on the last of them. The append functions do not validate; a
 * surrogate value passed to them is encoded like any other number.
 */
#include "base/strings/utf_string_conversion_utils.h"

namespace base {

int32_t DecodeUTF8Sequence(const char* text, size_t length, size_t* index,
                           uint8_t lead) {
  // Bytes that must follow the lead, and the range of the first of them;
  // the later ones are continuation bytes 80-BF. This is the table of
  // well-formed sequences, so overlong forms, encoded surrogates and values
  // above U+10FFFF stop at their second byte.
  int trail;
  // Narrowed below for four leads, and then for the first trailing byte alone.
  uint8_t lo = 0x80, hi = 0xBF;
  int32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0)
      lo = 0xA0;
    else if (lead == 0xED)
      hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    cp = lead & 0x07;
    if (lead == 0xF0)
      lo = 0x90;
    else if (lead == 0xF4)
      hi = 0x8F;
  } else {
    return -1;  // 80-C1 or F5-FF: an ill-formed unit by itself.
  }
  // Each accepted byte adds six bits: F0 9F 98 80 takes cp from 0 to 0x1F, 0x7D8 and 0x1F600.
  for (int i = 0; i < trail; ++i) {
    if (*index >= length) return -1;
    auto b = static_cast<uint8_t>(text[*index]);
    if (b < lo || b > hi)
      return -1;  // The breaking byte is decoded afresh by the caller.
    cp = (cp << 6) | (b & 0x3F);
    // Moves only after a byte is accepted, so for E2 82 41 the index stops on 41.
    ++*index;
    lo = 0x80;
    hi = 0xBF;
  }
  return cp;
}

bool ReadUTF8Character(const char* text, int length, int* index,
                       uint32_t* code_point) {
  auto at = [text](int i) { return static_cast<uint8_t>(text[i]); };
  int i = *index;
  // Read without a bounds check: *index must already be inside the text.
  uint8_t lead = at(i);
  if (lead < 0x80) {
    *code_point = lead;
    // *index stays as it is, since the character's last byte is the one it points at. A caller
    // steps on by one after any outcome.
    return true;
  }
  if (lead >= 0xC2 && lead <= 0xDF && i + 1 < length &&
      (at(i + 1) & 0xC0) == 0x80) {
    *code_point = ((lead & 0x1Fu) << 6) | (at(i + 1) & 0x3Fu);
    *index = i + 1;
    return true;
  }
  if (lead >= 0xE0 && lead <= 0xEF && i + 2 < length) {
    uint8_t second = at(i + 1);
    // E0 followed by 80-9F would be an overlong form, and ED followed by A0-BF a surrogate.
    bool second_ok = lead == 0xE0   ? (second >= 0xA0 && second <= 0xBF)
                     : lead == 0xED ? (second >= 0x80 && second <= 0x9F)
                                    : (second & 0xC0) == 0x80;
    if (second_ok && (at(i + 2) & 0xC0) == 0x80) {
      *code_point = ((lead & 0x0Fu) << 12) | ((second & 0x3Fu) << 6) |
                    (at(i + 2) & 0x3Fu);
      *index = i + 2;
      return true;
    }
  }
  // The decoder expects an index just past the lead; the subtraction afterwards returns to the
  // last consumed byte. If the lead alone was used, *index ends where it began.
  size_t next = static_cast<size_t>(i) + 1;
  int32_t cp =
      DecodeUTF8Sequence(text, static_cast<size_t>(length), &next, lead);
  *index = static_cast<int>(next) - 1;
  *code_point = static_cast<uint32_t>(cp);
  return cp >= 0 && IsValidCodepoint(static_cast<uint32_t>(cp));
}

// The size of cp picks the form: U+0440 is below 0x800 and gives D1 80.
void AppendUTF8Character(uint32_t cp, std::string* output) {
  if (cp < 0x80) {
    output->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char bytes[2] = {static_cast<char>(0xC0 | (cp >> 6)),
                     static_cast<char>(0x80 | (cp & 0x3F))};
    output->append(bytes, 2);
  } else if (cp < 0x10000) {
    char bytes[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                     static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (cp & 0x3F))};
    output->append(bytes, 3);
  } else {
    char bytes[4] = {static_cast<char>(0xF0 | ((cp >> 18) & 0x07)),
                     static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                     static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (cp & 0x3F))};
    output->append(bytes, 4);
  }
}

void AppendUTF16Character(uint32_t cp, string16* output) {
  if (cp < 0x10000) {
    output->push_back(static_cast<char16>(cp));
  } else {
    // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same addition. U+1F600
    // gives 0xD7C0 + 0x7D = 0xD83D, then 0xDE00.
    output->push_back(static_cast<char16>(0xD7C0 + (cp >> 10)));
    output->push_back(static_cast<char16>(0xDC00 | (cp & 0x3FF)));
  }
}

}  // namespace base
