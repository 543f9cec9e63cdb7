// A file or directory name. The one type in which the server passes paths:
// application directories, parameters and configuration file names, the
// file-system folder nodes and their watcher, the path service.
//
// POSIX form: the value is narrow UTF-8 text, the only separator is '/', and
// there are no drive letters. Every operation is purely textual; none touches
// the file system. A value type: copy freely, use from any thread (a single
// object is not synchronised).

#ifndef BASE_FILES_FILE_PATH_H_
#define BASE_FILES_FILE_PATH_H_

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class FilePath {
 public:
  using StringType = std::string;
  using CharType = StringType::value_type;
  using StringPieceType = std::string_view;

  static constexpr CharType kSeparators[] = "/";
  static constexpr size_t kSeparatorsLength = 1;
  static constexpr CharType kCurrentDirectory[] = ".";
  static constexpr CharType kParentDirectory[] = "..";

  static bool IsSeparator(CharType c) { return c == '/'; }

  // The empty path.
  FilePath();
  // Copies `path` up to, not including, its first NUL.
  explicit FilePath(StringPieceType path);
  FilePath(const FilePath& other);
  FilePath(FilePath&& other) noexcept;
  FilePath& operator=(const FilePath& other);
  FilePath& operator=(FilePath&& other) noexcept;
  ~FilePath();

  // From and to UTF-16 text; the value stays UTF-8. Ill-formed input becomes
  // U+FFFD rather than failing. FromUTF16 cuts at the first NUL too.
  static FilePath FromUTF16(std::u16string_view utf16);
  static FilePath FromUTF8(std::string_view utf8) { return FilePath(utf8); }
  std::u16string AsUTF16() const;
  std::string AsUTF8() const { return path_; }

  const StringType& value() const { return path_; }
  bool empty() const { return path_.empty(); }
  void clear() { path_.clear(); }

  // Exact text comparison (there is no drive letter to fold).
  bool operator==(const FilePath& other) const;
  bool operator!=(const FilePath& other) const;
  // Text order, so that paths can key ordered containers.
  bool operator<(const FilePath& other) const { return path_ < other.path_; }

  // Whether the path starts at the root ("/...").
  bool IsAbsolute() const;

  // A copy without trailing separators. A lone root "/" and a double root
  // "//" are kept; three or more separators that make up the whole path
  // become one.
  FilePath StripTrailingSeparators() const;

  // The directory part: "a/b" -> "a", "/a" -> "/", "a" -> ".", "" -> ".".
  FilePath DirName() const;

  // The last component: "a/b/" -> "b", "/" -> "/".
  FilePath BaseName() const;

  // The path with one component added, inserting one '/' where needed. The
  // component is cut at its first NUL and is not checked: an absolute
  // component or one with separators is appended unchanged. "." followed by
  // a non-empty component gives the component alone.
  FilePath Append(StringPieceType component) const;
  FilePath Append(const FilePath& component) const;

  // The components, root first: "/a/b" -> {"/", "a", "b"}; "//s/x" ->
  // {"//", "s", "x"}.
  void GetComponents(std::vector<StringType>* components) const;
  std::vector<StringType> GetComponents() const;

  // Whether some component is a parent reference: one that contains ".."
  // and consists only of '.', ' ', '\n', '\r' and '\t' characters.
  bool ReferencesParent() const;

 private:
  StringType path_;
};

// Writes the value, for test failure messages.
std::ostream& operator<<(std::ostream& out, const FilePath& path);

}  // namespace base

template <>
struct std::hash<base::FilePath> {
  size_t operator()(const base::FilePath& path) const noexcept {
    return std::hash<std::string>()(path.value());
  }
};

#endif  // BASE_FILES_FILE_PATH_H_
