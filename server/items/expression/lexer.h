// The lexer of the formula language: `expression::Lexeme` (one token of
// text), `expression::LexerDelegate` (the hook that recognises names of the
// host, such as item references) and `expression::Lexer`.
//
// Character classes are ASCII only and read every byte as unsigned,
// whatever the process locale says: bytes from 0x80 up are never letters
// here. A lexer lives for one parse on the parsing thread.

#ifndef SERVER_ITEMS_EXPRESSION_LEXER_H_
#define SERVER_ITEMS_EXPRESSION_LEXER_H_

#include <cstdint>

namespace expression {

// Lexeme codes besides the characters '(', ')', ',', '!', '-', '+', '*',
// '/', '^', '=', '<' and '>', which stand for themselves.
enum LexemeCode : int32_t {
  kEndOfText = 0,
  kLessEqual = 'l',
  kGreaterEqual = 'g',
  kNumber = 'd',
  kString = 's',
  kName = 'm',
  kTrue = 't',
  kFalse = 'f',
};

// Lexeme types.
enum LexemeType : int32_t {
  kPlain = 0,
  kBinary = 1,
  kUnary = 2,
  kBinaryOrUnary = 3,
};

struct Lexeme {
  int32_t code = kEndOfText;
  int32_t type = kPlain;
  // Binding strength of a binary operator: 0 comparisons, 1 '+' and '-',
  // 2 '*' and '/', 3 '^'.
  int32_t priority = 0;
  // The value of a number lexeme.
  double number = 0;
  // The characters of a name or string lexeme, inside the formula text.
  const char* text = nullptr;
  int32_t text_length = 0;
  // Where the lexeme begins in the formula text (set by `Lexer::Next`).
  const char* start = nullptr;
  // Set on every lexeme a recogniser returns; clear when it did not match.
  bool valid = false;
};

// ASCII classes over unsigned bytes.
inline bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool IsAsciiAlnum(unsigned char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c);
}
inline unsigned char ToAsciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A'))
                              : c;
}

// True when `text` has `length` bytes and equals the NUL-terminated `word`,
// ignoring the case of ASCII letters.
bool EqualsIgnoringAsciiCase(const char* text, int32_t length,
                             const char* word);

class Lexer;

class LexerDelegate {
 public:
  virtual ~LexerDelegate();

  // Reads a lexeme of the host at the lexer's position. On a match it moves
  // the position past it and sets `lexeme` (valid); otherwise it leaves
  // both alone. May throw std::runtime_error. The base matches nothing.
  virtual void ReadLexeme(Lexeme& lexeme, Lexer& lexer);
};

class Lexer {
 public:
  // `text` is NUL-terminated and outlives the lexer; so does `delegate`.
  Lexer(const char* text, LexerDelegate& delegate);

  // The next lexeme. At the end of the text it gives the end lexeme again
  // on every call. Throws std::runtime_error "Wrong lexem", "bad number",
  // "unterminated string" or whatever the delegate throws.
  Lexeme Next();

  const char* position() const { return position_; }
  void set_position(const char* position) { position_ = position; }
  // Where the lexeme that `Next` last read (or failed to read) begins,
  // after the blanks before it; the text's start before the first call.
  const char* lexeme_start() const { return lexeme_start_; }

 private:
  // `Next` without the lexeme's start.
  Lexeme Read();
  // Digits and '.' from the position on. The position moves past every
  // character read, also when no digit came and nothing matched.
  void ReadNumber(Lexeme& lexeme);
  // A letter, then letters and digits.
  void ReadIdentifier(Lexeme& lexeme);

  const char* position_;
  const char* lexeme_start_;
  LexerDelegate& delegate_;
};

}  // namespace expression

#endif  // SERVER_ITEMS_EXPRESSION_LEXER_H_
