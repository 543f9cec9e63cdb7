/*
 * Implements paths as pure text edits on one string. Input is cut at its first NUL on the way in,
 * so a stored value never holds one. DirName, BaseName and Append all start from
 * StripTrailingSeparators, so they need not handle trailing separators themselves. GetComponents
 * climbs with DirName until the path stops changing, and ReferencesParent examines the components
 * it yields.
 */
#include "base/files/file_path.h"

#include <algorithm>
#include <ostream>

#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

using StringType = FilePath::StringType;

constexpr size_t kNoPos = StringType::npos;

// Without a NUL, find returns npos and substr keeps the whole text.
StringType CutAtNul(std::string_view text) {
  return StringType(text.substr(0, text.find('\0')));
}

size_t FindLastSeparator(const StringType& path) {
  return path.find_last_of(FilePath::kSeparators);
}

// Both tests are needed: "..." and ".. " pass, "..a" fails on its letter, and ". ." fails because
// its dots are not adjacent.
bool IsParentReference(const StringType& component) {
  return component.find(FilePath::kParentDirectory) != kNoPos &&
         component.find_first_not_of(". \n\r\t") == kNoPos;
}

}  // namespace

FilePath::FilePath() = default;

FilePath::FilePath(StringPieceType path) : path_(CutAtNul(path)) {}

FilePath::FilePath(const FilePath& other) = default;
FilePath::FilePath(FilePath&& other) noexcept = default;
FilePath& FilePath::operator=(const FilePath& other) = default;
FilePath& FilePath::operator=(FilePath&& other) noexcept = default;
FilePath::~FilePath() = default;

// static
FilePath FilePath::FromUTF16(std::u16string_view utf16) {
  return FilePath(
      UTF16ToUTF8(std::u16string(utf16.substr(0, utf16.find(u'\0')))));
}

std::u16string FilePath::AsUTF16() const { return UTF8ToUTF16(path_); }

bool FilePath::operator==(const FilePath& other) const {
  return path_ == other.path_;
}

bool FilePath::operator!=(const FilePath& other) const {
  return !(*this == other);
}

bool FilePath::IsAbsolute() const {
  return !path_.empty() && IsSeparator(path_[0]);
}

FilePath FilePath::StripTrailingSeparators() const {
  // Without a drive letter the root separator sits at index 0, so the walk
  // stops before it: a lone "/" survives. Two leading separators are a
  // distinct root and survive too; three or more collapse to one.
  constexpr size_t kStart = 1;
  StringType path = path_;
  size_t last_stripped = kNoPos;
  for (size_t pos = path.size(); pos > kStart && IsSeparator(path[pos - 1]);
       --pos) {
    // Only the separator at index 1 is in doubt. "//" keeps it, since nothing was stripped before
    // it; "///" loses it, since last_stripped is then 3; "a/" loses it because index 0 is not a
    // separator.
    if (pos != kStart + 1 || last_stripped == kStart + 2 ||
        !IsSeparator(path[kStart - 1])) {
      path.resize(pos - 1);
      last_stripped = pos;
    }
  }
  FilePath result;
  result.path_ = std::move(path);
  return result;
}

FilePath FilePath::DirName() const {
  StringType path = StripTrailingSeparators().path_;
  const size_t last_separator = FindLastSeparator(path);
  if (last_separator == kNoPos) {
    path.clear();
  } else if (last_separator == 0) {
    path.resize(1);  // The root.
  } else if (last_separator == 1 && IsSeparator(path[0])) {
    path.resize(2);  // The double-separator root.
  } else {
    path.resize(last_separator);
  }
  FilePath result;
  result.path_ = std::move(path);
  // Cutting at the last separator can leave others before it: "a//b" becomes "a/" and only this
  // step makes it "a".
  result = result.StripTrailingSeparators();
  // "." is its own DirName, so climbing a relative path comes to a stop.
  if (result.path_.empty()) result.path_.push_back(kCurrentDirectory[0]);
  return result;
}

FilePath FilePath::BaseName() const {
  FilePath result = StripTrailingSeparators();
  const size_t last_separator = FindLastSeparator(result.path_);
  // After stripping, a separator at the end can only belong to a root, so "/" and "//" are
  // returned whole.
  if (last_separator != kNoPos && last_separator < result.path_.size() - 1)
    result.path_.erase(0, last_separator + 1);
  return result;
}

FilePath FilePath::Append(StringPieceType component) const {
  const StringType appended = CutAtNul(component);
  // Only the exact text "." is dropped; "./" with "foo" gives "./foo".
  if (path_ == kCurrentDirectory && !appended.empty())
    return FilePath(appended);

  FilePath result = StripTrailingSeparators();
  // An empty path gets no separator, otherwise "" with "foo" would turn into the absolute "/foo".
  if (!appended.empty() && !result.path_.empty() &&
      !IsSeparator(result.path_.back())) {
    result.path_.push_back(kSeparators[0]);
  }
  result.path_.append(appended);
  return result;
}

FilePath FilePath::Append(const FilePath& component) const {
  return Append(StringPieceType(component.path_));
}

void FilePath::GetComponents(std::vector<StringType>* components) const {
  components->clear();
  if (path_.empty()) return;

  std::vector<StringType> reversed;
  FilePath current = *this;
  // For "/a/b" this collects "b", then "a", and stops at "/", whose DirName is itself.
  for (FilePath dir = current.DirName(); dir != current;
       current = dir, dir = current.DirName()) {
    StringType base = current.BaseName().path_;
    // "///" differs from its DirName "/", so the loop runs once with the base name "/". Skipping
    // it keeps the root from being listed twice.
    if (base.find_first_not_of(kSeparators) != kNoPos)
      reversed.push_back(std::move(base));
  }
  // What remains is the root (or "." for a relative path).
  StringType root = current.BaseName().path_;
  if (!root.empty() && root != kCurrentDirectory)
    reversed.push_back(std::move(root));

  components->assign(reversed.rbegin(), reversed.rend());
}

std::vector<FilePath::StringType> FilePath::GetComponents() const {
  std::vector<StringType> components;
  GetComponents(&components);
  return components;
}

bool FilePath::ReferencesParent() const {
  // Most paths hold no ".." at all; spare them the component split.
  if (path_.find(kParentDirectory) == kNoPos) return false;
  const std::vector<StringType> components = GetComponents();
  return std::any_of(components.begin(), components.end(), IsParentReference);
}

std::ostream& operator<<(std::ostream& out, const FilePath& path) {
  return out << path.value();
}

}  // namespace base
