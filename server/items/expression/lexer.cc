/*
 * Cuts a NUL-terminated formula into lexemes, one per call of Next. Read skips blanks, notes where
 * the lexeme starts and handles operators and strings by their first character. Otherwise it tries
 * a number, then the host's delegate, then a plain name, and the first to mark the lexeme valid
 * wins. These attempts share one reading position, so each starts where the one before left it.
 */
#include "server/items/expression/lexer.h"

#include <stdexcept>

namespace expression {

namespace {

Lexeme MakeOperator(int32_t code, int32_t type, int32_t priority) {
  Lexeme lexeme;
  lexeme.code = code;
  lexeme.type = type;
  lexeme.priority = priority;
  lexeme.valid = true;
  return lexeme;
}

}  // namespace

bool EqualsIgnoringAsciiCase(const char* text, int32_t length,
                             const char* word) {
  // The NUL check keeps the loop inside word when text is longer; the test after the loop rejects
  // a longer word, as with "Si" against "Sin".
  for (int32_t i = 0; i < length; ++i) {
    const unsigned char w = static_cast<unsigned char>(word[i]);
    if (w == '\0' ||
        ToAsciiLower(static_cast<unsigned char>(text[i])) != ToAsciiLower(w))
      return false;
  }
  return word[length] == '\0';
}

LexerDelegate::~LexerDelegate() = default;

// Leaves the lexeme invalid, which makes Read go on to the plain name.
void LexerDelegate::ReadLexeme(Lexeme& lexeme, Lexer& lexer) {}

Lexer::Lexer(const char* text, LexerDelegate& delegate)
    : position_(text), lexeme_start_(text), delegate_(delegate) {}

Lexeme Lexer::Next() {
  Lexeme lexeme = Read();
  lexeme.start = lexeme_start_;
  return lexeme;
}

Lexeme Lexer::Read() {
  // A '\r' is no blank here and ends as a wrong lexeme.
  while (*position_ == ' ' || *position_ == '\t' || *position_ == '\n')
    ++position_;
  // Set after the blanks and kept in a member, so it still holds the start when reading the lexeme
  // throws.
  lexeme_start_ = position_;

  const char c = *position_;
  switch (c) {
    case '\0':
      // The position stays on the NUL: every further read ends here too.
      return MakeOperator(kEndOfText, kPlain, 0);
    case '(':
    case ')':
    case ',':
      ++position_;
      return MakeOperator(c, kPlain, 0);
    case '!':
      ++position_;
      return MakeOperator(c, kUnary, 0);
    case '-':
      ++position_;
      return MakeOperator(c, kBinaryOrUnary, 1);
    case '+':
      ++position_;
      return MakeOperator(c, kBinary, 1);
    case '*':
    case '/':
      ++position_;
      return MakeOperator(c, kBinary, 2);
    case '^':
      ++position_;
      return MakeOperator(c, kBinary, 3);
    case '=':
      ++position_;
      return MakeOperator(c, kBinary, 0);
    case '<':
    case '>':
      ++position_;
      if (*position_ == '=') {
        ++position_;
        return MakeOperator(c == '<' ? kLessEqual : kGreaterEqual, kBinary, 0);
      }
      return MakeOperator(c, kBinary, 0);
    case '"': {
      // Text and length delimit the content within the formula itself, without a copy, so the
      // formula must outlive the lexeme.
      const char* begin = ++position_;
      while (*position_ != '"') {
        if (*position_ == '\0') throw std::runtime_error("unterminated string");
        ++position_;
      }
      Lexeme lexeme = MakeOperator(kString, kPlain, 0);
      lexeme.text = begin;
      lexeme.text_length = static_cast<int32_t>(position_ - begin);
      ++position_;
      return lexeme;
    }
    default:
      break;
  }

  Lexeme lexeme;
  ReadNumber(lexeme);
  if (lexeme.valid) return lexeme;
  // Asked before the plain name, so a host can claim names that the lexer would otherwise take.
  delegate_.ReadLexeme(lexeme, *this);
  if (lexeme.valid) return lexeme;
  ReadIdentifier(lexeme);
  if (lexeme.valid) return lexeme;
  throw std::runtime_error("Wrong lexem");
}

// The sum collects the digits as if there were no '.', and divisor grows tenfold per digit behind
// it, 0 meaning that none was seen: 12.25 gives 1225 / 100.
void Lexer::ReadNumber(Lexeme& lexeme) {
  double sum = 0;
  double divisor = 0;
  bool has_digit = false;
  for (;; ++position_) {
    const unsigned char c = static_cast<unsigned char>(*position_);
    if (IsAsciiDigit(c)) {
      sum = sum * 10 + (c - '0');
      if (divisor != 0) divisor *= 10;
      has_digit = true;
    } else if (c == '.') {
      if (divisor != 0) throw std::runtime_error("bad number");
      divisor = 1;
    } else {
      break;
    }
  }
  if (!has_digit) return;
  lexeme = MakeOperator(kNumber, kPlain, 0);
  lexeme.number = divisor == 0 ? sum : sum / divisor;
}

void Lexer::ReadIdentifier(Lexeme& lexeme) {
  const char* begin = position_;
  // Digits may follow the first letter but not lead; without a letter the lexeme stays invalid and
  // Read throws.
  if (!IsAsciiAlpha(static_cast<unsigned char>(*begin))) return;
  const char* end = begin + 1;
  while (IsAsciiAlnum(static_cast<unsigned char>(*end))) ++end;
  position_ = end;
  lexeme = MakeOperator(kName, kPlain, 0);
  lexeme.text = begin;
  lexeme.text_length = static_cast<int32_t>(end - begin);
}

}  // namespace expression
