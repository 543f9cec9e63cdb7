/*
 * Builds a formula's token tree in the caller's allocator. ParseBinary folds operators around
 * operands from ParsePrimary, which recurses for unary operators and re-enters ParseBinary for
 * groups and, through ParseCall, for arguments. These methods share `current_`: on entry and on
 * return it holds the first lexeme not yet consumed. Depth is limited twice: ScopedDepth stops
 * deep recursion on the way down, and Checked measures each finished subtree, because a long
 * operator chain grows in a loop without recursing.
 */
#include "server/items/expression/parser.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/items/expression/functions.h"

namespace expression {

namespace {

// Out of line and cold, so that the recursive functions keep small frames:
// the depth limit is sized by them.
[[noreturn, gnu::noinline, gnu::cold]] void Fail(const char* text) {
  throw std::runtime_error(text);
}
[[noreturn, gnu::noinline, gnu::cold]] void FailWithName(const char* text,
                                                        const char* name,
                                                        int32_t length) {
  // The name points into the formula text and ends by length, not by a NUL.
  throw std::runtime_error(text + std::string(name, length));
}
[[noreturn, gnu::noinline, gnu::cold]] void FailWithCount(const char* text,
                                                         int32_t count) {
  throw std::runtime_error(text + std::to_string(count));
}

[[noreturn]] void ThrowTooComplex() { Fail("expression too complex"); }

class ScopedDepth {
 public:
  explicit ScopedDepth(int& depth) : depth_(depth) {
    if (++depth_ > kMaxDepth) {
      // A constructor that throws gets no destructor call, so the count is taken back here.
      --depth_;
      ThrowTooComplex();
    }
  }
  ~ScopedDepth() { --depth_; }

  ScopedDepth(const ScopedDepth&) = delete;
  ScopedDepth& operator=(const ScopedDepth&) = delete;

 private:
  int& depth_;
};

}  // namespace

ParserDelegate::~ParserDelegate() = default;

Token* ParserDelegate::CreatePrimaryToken(Allocator& allocator,
                                          const Lexeme& lexeme,
                                          Parser& parser) {
  return nullptr;
}

const Function* ParserDelegate::FindFunction(const char* name,
                                             int32_t length) {
  // The qualifier selects the namespace function; the bare name would find this method and recurse
  // forever.
  return expression::FindFunction(name, length);
}

Parser::Parser(Lexer& lexer, Allocator& allocator, ParserDelegate& delegate)
    : lexer_(lexer), allocator_(allocator), delegate_(delegate) {}

// Out of line: the lexeme it builds stays out of the recursive frames.
[[gnu::noinline]] void Parser::ReadNext() { current_ = lexer_.Next(); }

Token* Parser::Parse() {
  ReadNext();
  Token* root = ParseBinary(0);
  // Leftover text, as in "1 2", gives null instead of an exception, and `current_` stays on the
  // leftover lexeme.
  if (current_.code != kEndOfText) return nullptr;
  return root;
}

Token* Parser::Checked(Token* token) const {
  // Each '+' of a chain adds one level: 1000 terms reach depth 1000 and pass, 1001 terms throw.
  if (token->depth() > kMaxDepth) ThrowTooComplex();
  return token;
}

Token* Parser::ParseBinary(int32_t min_priority) {
  Token* left = ParsePrimary();
  while ((current_.type == kBinary || current_.type == kBinaryOrUnary) &&
         current_.priority >= min_priority) {
    // Copied now, because ReadNext overwrites `current_`.
    const int32_t code = current_.code;
    const int32_t priority = current_.priority;
    ReadNext();
    // Asking for a higher priority makes equal operators group to the left: in "8-3-2" the right
    // side takes only 3, giving (8-3)-2. In "8-2*3" it also takes "*3", since 2 >= 2.
    Token* right = ParseBinary(priority + 1);
    left = Checked(allocator_.New<OperBin>(code, left, right));
  }
  return left;
}

Token* Parser::ParsePrimary() {
  ScopedDepth depth(depth_);
  const Lexeme lexeme = current_;
  ReadNext();

  if (lexeme.type == kUnary || lexeme.type == kBinaryOrUnary) {
    // The operand is a primary, not a binary expression, so "-2^2" is (-2)^2 = 4.
    Token* operand = ParsePrimary();
    return Checked(
        allocator_.New<OperUna>(static_cast<char>(lexeme.code), operand));
  }

  switch (lexeme.code) {
    case '(': {
      Token* inner = ParseBinary(0);
      if (current_.code != ')') Fail("missing ')'");
      ReadNext();
      return Checked(allocator_.New<LexLP>(inner));
    }
    case kNumber:
      return allocator_.New<ValueToken<double>>(lexeme.number);
    case kString: {
      // Zero-filled, so the copy is NUL-terminated.
      auto* text = static_cast<char*>(
          allocator_.Allocate(static_cast<size_t>(lexeme.text_length) + 1));
      // An empty literal skips the copy, since memcpy must not be given a null pointer even for
      // zero bytes.
      if (lexeme.text_length > 0)
        std::memcpy(text, lexeme.text, static_cast<size_t>(lexeme.text_length));
      return allocator_.New<LexStr>(text, lexeme.text_length);
    }
    case kName:
      if (current_.code == '(') return ParseCall(lexeme);
      break;
    default:
      break;
  }

  Token* token = delegate_.CreatePrimaryToken(allocator_, lexeme, *this);
  if (!token) {
    // `current_` has already moved on to the next lexeme, so the culprit's start is kept
    // separately.
    failed_at_ = lexeme.start;
    Fail("unexpected primary token");
  }
  return Checked(token);
}

Token* Parser::ParseCall(const Lexeme& name) {
  const Function* function =
      delegate_.FindFunction(name.text, name.text_length);
  if (!function) {
    failed_at_ = name.start;
    FailWithName("function was not found: ", name.text, name.text_length);
  }

  ReadNext();  // past '('
  // This array is gone when the call returns, so CreateToken must not keep the pointer it is
  // given.
  std::vector<const Token*> arguments;
  if (current_.code != ')') {
    for (;;) {
      // Tested before parsing: 256 arguments pass, and the 257th is refused unread.
      if (static_cast<int32_t>(arguments.size()) == kMaxArguments)
        Fail("too many parameters");
      arguments.push_back(ParseBinary(0));
      if (current_.code != ',') break;
      // After a comma an argument is due, so in "f(1,)" the ')' reaches ParsePrimary as an
      // operand.
      ReadNext();
    }
  }
  if (current_.code != ')') Fail("missing ')'");
  ReadNext();

  const int32_t count = static_cast<int32_t>(arguments.size());
  const int32_t expected = function->argument_count();
  // A function of any number still needs one argument to start from.
  if (expected == Function::kAnyCount ? count == 0 : count != expected) {
    FailWithCount("parameters expected: ",
                  expected == Function::kAnyCount ? 1 : expected);
  }
  return Checked(function->CreateToken(allocator_, arguments.data(), count));
}

}  // namespace expression
