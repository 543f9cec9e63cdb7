// For the JSON fuzzers: the keys given twice in a text the JSON reader
// accepted, found by a walk of the text of their own, and a way to make
// such a key. The walk knows only what it must skip (comments, strings with
// their escapes, literals); each key is decoded by the reader as a lone
// string, so its path compares with the one the reader reports.

#ifndef FUZZ_JSON_FUZZ_UTIL_H_
#define FUZZ_JSON_FUZZ_UTIL_H_

#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/values.h"

namespace json_fuzz {

// A member of an object: where its key starts and its value ends in the
// text, and the path of the key.
struct Member {
  size_t begin = 0;
  size_t end = 0;
  std::string path;
};

struct Shape {
  // Each key given more than once in one object, once, in the order its
  // second occurrence comes, marked when one of its values there is an
  // object: what the reader must report.
  std::vector<base::JSONDuplicateKey> duplicates;
  std::vector<Member> members;
};

class Walker {
 public:
  Walker(std::string_view text, int options) : text_(text), options_(options) {}

  // The shape of a text the reader accepted with `options`.
  Shape Walk() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    Value();
    return std::move(shape_);
  }

 private:
  static void Fail() { std::abort(); }

  char Peek() {
    SkipSpace();
    if (at_ >= text_.size()) Fail();
    return text_[at_];
  }

  void SkipSpace() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++at_;
      } else if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '/') {
        at_ += 2;
        while (at_ < text_.size() && text_[at_] != '\n' && text_[at_] != '\r')
          ++at_;
      } else if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '*') {
        // "/*/" is not closed: the search starts after the opening pair.
        const size_t close = text_.find("*/", at_ + 2);
        if (close == std::string_view::npos) Fail();
        at_ = close + 2;
      } else {
        return;
      }
    }
  }

  // The string at `at_`, decoded by the reader.
  std::string String() {
    const size_t begin = at_++;
    while (at_ < text_.size() && text_[at_] != '"')
      at_ += text_[at_] == '\\' ? 2 : 1;
    if (at_ >= text_.size()) Fail();
    ++at_;
    const std::unique_ptr<base::Value> decoded =
        base::JSONReader::ReadAndReturnError(text_.substr(begin, at_ - begin),
                                             options_, nullptr, nullptr,
                                             nullptr, nullptr);
    if (!decoded || !decoded->is_string()) Fail();
    return decoded->GetString();
  }

  // Whether the value is an object.
  bool Value() {
    const char c = Peek();
    if (c == '{') {
      Object();
      return true;
    }
    if (c == '[') {
      ++at_;
      while (Peek() != ']') {
        Value();
        if (Peek() == ',') ++at_;
      }
      ++at_;
    } else if (c == '"') {
      String();
    } else {
      // A number or a literal runs to the next delimiter.
      while (at_ < text_.size() &&
             std::string_view(" \t\r\n,:]}/").find(text_[at_]) ==
                 std::string_view::npos)
        ++at_;
    }
    return false;
  }

  void Object() {
    ++at_;  // '{'
    struct Seen {
      bool object = false;
      // Into `shape_.duplicates`, once given twice.
      size_t reported = SIZE_MAX;
    };
    std::map<std::string, Seen> seen;
    while (Peek() != '}') {
      if (Peek() != '"') Fail();
      const size_t begin = at_;
      std::string key = String();
      if (Peek() != ':') Fail();
      ++at_;
      std::string prefix;
      for (const std::string& outer : path_) prefix += outer + ".";
      auto [entry, first] = seen.try_emplace(key);
      if (!first && entry->second.reported == SIZE_MAX) {
        entry->second.reported = shape_.duplicates.size();
        shape_.duplicates.push_back({prefix + key, entry->second.object});
      }
      path_.push_back(key);
      const bool object = Value();
      path_.pop_back();
      shape_.members.push_back({begin, at_, prefix + key});
      if (object) {
        entry->second.object = true;
        if (entry->second.reported != SIZE_MAX)
          shape_.duplicates[entry->second.reported].object = true;
      }
      if (Peek() == ',') ++at_;
    }
    ++at_;
  }

  const std::string_view text_;
  const int options_;
  size_t at_ = 0;
  std::vector<std::string> path_;
  Shape shape_;
};

// Each duplicate the reader reported is a key that the walk found given
// twice in one object, with the same mark, in the same order, and none is
// missing.
inline void CheckDuplicates(
    std::string_view text, int options,
    const std::vector<base::JSONDuplicateKey>& reported) {
  if (Walker(text, options).Walk().duplicates != reported) std::abort();
}

// `text` with the member `which` (modulo their number) given again right
// after itself; empty when the text has no member. Its path is `*path`.
inline std::string RepeatMember(std::string_view text, int options,
                                size_t which, std::string* path) {
  const Shape shape = Walker(text, options).Walk();
  if (shape.members.empty()) return std::string();
  const Member& member = shape.members[which % shape.members.size()];
  *path = member.path;
  std::string repeated(text.substr(0, member.end));
  repeated += ",";
  repeated += text.substr(member.begin, member.end - member.begin);
  repeated += text.substr(member.end);
  return repeated;
}

}  // namespace json_fuzz

#endif  // FUZZ_JSON_FUZZ_UTIL_H_
