/*
 * Joins narrow or UTF-16 pieces through one template: the public functions hand it either a fresh
 * string or the caller's target, and it adds up the lengths, reserves once and appends in order.
 */
#include "base/strings/strcat.h"

namespace base {

namespace {

// Counts spare capacity and the terminator slot as part of s, hence the + 1.
template <typename String, typename Piece>
bool PointsInto(const String& s, const Piece& piece) {
  auto* p = piece.data();
  return p >= s.data() && p < s.data() + s.capacity() + 1;
}

template <typename String, typename Piece>
void AppendPieces(String* dest, std::span<const Piece> pieces) {
  for (const Piece& piece : pieces) {
    if (!piece.empty() && PointsInto(*dest, piece)) {
      // Growing dest would move the text a piece views: build aside.
      String copy = *dest;
      // The recursion ends at once because the pieces still view dest, not copy, and dest stays
      // untouched until the result is moved in.
      AppendPieces(&copy, pieces);
      *dest = std::move(copy);
      return;
    }
  }
  size_t total = dest->size();
  for (const Piece& piece : pieces) total += piece.size();
  dest->reserve(total);
  for (const Piece& piece : pieces) dest->append(piece.data(), piece.size());
}

}  // namespace

std::string StrCat(std::span<const StringPiece> pieces) {
  std::string result;
  AppendPieces(&result, pieces);
  return result;
}

string16 StrCat(std::span<const StringPiece16> pieces) {
  string16 result;
  AppendPieces(&result, pieces);
  return result;
}

void StrAppend(std::string* dest, std::span<const StringPiece> pieces) {
  AppendPieces(dest, pieces);
}

void StrAppend(string16* dest, std::span<const StringPiece16> pieces) {
  AppendPieces(dest, pieces);
}

}  // namespace base
