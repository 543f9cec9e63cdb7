/*
 * Converts references between the MMS form "LD1/CSWI1$CO$Pos" and the object form
 * "LD1/CSWI1.Pos[CO]". Each direction scans its input once for separators, cuts it into device,
 * node, path and constraint as views, and then writes the parts into a buffer sized beforehand.
 * The views point into the caller's text, so they are valid just while that text lives. Report
 * control blocks are an exception: their constraint stays in the path as an ordinary component.
 */
#include "server/device/iec61850/mms_reference.h"

#include <algorithm>
#include <stdexcept>

namespace iec61850::mms {

namespace {

// Plain range checks keep the result independent of the C locale.
bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The library wants a terminated string, hence the third character. Letters that name no
// constraint give IEC61850_FC_NONE.
FunctionalConstraint ConstraintFromLetters(char first, char second) {
  const char text[3] = {first, second, '\0'};
  return static_cast<FunctionalConstraint>(
      FunctionalConstraint_fromString(text));
}

// Returns the position after the last character written, so calls can be chained. The caller must
// have reserved enough room.
char* Copy(std::string_view text, char* out) {
  return std::copy(text.begin(), text.end(), out);
}

// Copies `text` to `out` with every `from` turned into `to`; returns the end.
char* CopyReplacing(std::string_view text, char from, char to, char* out) {
  for (char c : text) *out++ = c == from ? to : c;
  return out;
}

std::string ReplaceAll(std::string_view text, char from, char to) {
  std::string result(text);
  std::replace(result.begin(), result.end(), from, to);
  return result;
}

}  // namespace

// Checks the shape alone: "Pos[CO]" passes, and so does "Pos[zz]", although its letters name no
// constraint. The length test comes first and keeps the indexes from wrapping on short text.
bool HasConstraintSuffix(std::string_view text) {
  const size_t n = text.size();
  return n >= 4 && text[n - 4] == '[' && IsAsciiLetter(text[n - 3]) &&
         IsAsciiLetter(text[n - 2]) && text[n - 1] == ']';
}

namespace {

// Where the separators of an MMS-form reference stand, found in one scan:
// references are converted for every read, control and data-set member.
struct MmsSeparators {
  // For "LD1/CSWI1$CO$Pos" the slash is at 3, the first dollar and the node end at 9, and the
  // second dollar at 12.
  explicit MmsSeparators(std::string_view reference) {
    constexpr size_t npos = std::string_view::npos;
    for (size_t i = 0; i < reference.size(); ++i) {
      const char c = reference[i];
      if (c == '/') {
        if (slash == npos) slash = i;
      } else if (c == '$') {
        if (first_dollar == npos)
          first_dollar = i;
        else if (second_dollar == npos)
          second_dollar = i;
        // A dollar before the slash counts as a first or second dollar but cannot end the node,
        // which is why the node end is tracked separately.
        if (slash != npos && node_end == npos) node_end = i;
        // Later characters cannot change any recorded position. A node end implies that the slash
        // has been found as well.
        if (second_dollar != npos && node_end != npos) break;
      }
    }
  }

  // The constraint named by the whole component after the first "$".
  FunctionalConstraint Constraint(std::string_view reference) const {
    if (first_dollar == std::string_view::npos) return IEC61850_FC_NONE;
    // A constraint may be the last component: in "LD1/GGIO1$ST" it runs to the end of the text.
    const size_t end = second_dollar == std::string_view::npos
                           ? reference.size()
                           : second_dollar;
    // Only a whole component is a constraint: a data set called "STATUS"
    // must not pass for ST.
    if (end - first_dollar != 3) return IEC61850_FC_NONE;
    return ConstraintFromLetters(reference[first_dollar + 1],
                                 reference[first_dollar + 2]);
  }

  size_t slash = std::string_view::npos;
  size_t first_dollar = std::string_view::npos;
  size_t second_dollar = std::string_view::npos;
  // The first "$" after the slash: the end of the logical node.
  size_t node_end = std::string_view::npos;
};

}  // namespace

FunctionalConstraint GetFunctionalConstraint(std::string_view reference) {
  return MmsSeparators(reference).Constraint(reference);
}

// Turns "LD1/GGIO1$ST$Ind1" into "LD1/GGIO1.Ind1[ST]".
std::string ToObjectReference(std::string_view reference) {
  const MmsSeparators separators(reference);
  const FunctionalConstraint fc = separators.Constraint(reference);
  // Here the constraint remains a component, so "LD1/LLN0$RP$rcb" becomes "LD1/LLN0.RP.rcb" with
  // no suffix.
  if (fc == IEC61850_FC_RP || fc == IEC61850_FC_BR)
    return ReplaceAll(reference, '$', '.');

  std::string_view path;
  // Without a constraint the path starts after the first dollar, so "LD1/LLN0$STATUS" keeps
  // "STATUS". With one it starts after the second dollar, and it stays empty when nothing follows
  // the constraint.
  if (separators.first_dollar != std::string_view::npos) {
    if (fc == IEC61850_FC_NONE)
      path = reference.substr(separators.first_dollar + 1);
    else if (separators.second_dollar != std::string_view::npos)
      path = reference.substr(separators.second_dollar + 1);
  }

  std::string_view logical_device = reference.substr(0, separators.slash);
  std::string_view logical_node;
  if (separators.slash != std::string_view::npos) {
    const size_t node_end = separators.node_end == std::string_view::npos
                                ? reference.size()
                                : separators.node_end;
    logical_node = reference.substr(separators.slash + 1,
                                    node_end - separators.slash - 1);
  }

  // Built in one pass into a buffer of the final size or a little more.
  std::string result(logical_device.size() + logical_node.size() +
                         path.size() + 6,
                     '\0');
  // The six extra characters cover the slash, the dot and a four-character suffix. No step below
  // checks the capacity, so a new separator needs more room.
  char* out = result.data();
  out = Copy(logical_device, out);
  *out++ = '/';
  out = Copy(logical_node, out);
  *out++ = '.';
  out = CopyReplacing(path, '$', '.', out);
  std::string_view written(result.data(),
                           static_cast<size_t>(out - result.data()));

  // Looks at the text as written so far, before the end pointer is moved back.
  const bool has_suffix = HasConstraintSuffix(written);
  if (fc != IEC61850_FC_NONE) {
    const char* letters = FunctionalConstraint_toString(fc);
    // Steps back over a suffix carried in by the path, so the constraint from the component
    // replaces it instead of following it.
    if (has_suffix) out -= 4;
    // The buffer keeps four characters for the suffix.
    *out++ = '[';
    *out++ = letters[0];
    *out++ = letters[1];
    *out++ = ']';
  } else if (has_suffix) {
    // No constraint was recognised, so the suffix is dropped rather than passed on.
    out -= 4;
  }
  // Cuts off the part of the buffer that was reserved but not used.
  result.resize(static_cast<size_t>(out - result.data()));
  return result;
}

// Turns "LD1/CSWI1.Pos[CO]" into "LD1/CSWI1$CO$Pos". The suffix is required, so a report control
// block written as "LD1/LLN0.RP.rcb" makes this throw.
reference FromObjectReference(std::string_view object_reference) {
  constexpr size_t npos = std::string_view::npos;
  size_t first_dot = npos, slash = npos, node_end = npos;
  for (size_t i = 0; i < object_reference.size(); ++i) {
    const char c = object_reference[i];
    if (c == '/') {
      if (slash == npos) slash = i;
    } else if (c == '.') {
      if (first_dot == npos) first_dot = i;
      // The first dot after the slash ends the node, and both earlier positions are settled by
      // then, so the scan can stop.
      if (slash != npos) {
        node_end = i;
        break;
      }
    }
  }

  std::string_view path;
  if (first_dot != npos) {
    path = object_reference.substr(first_dot + 1);
    // The constraint moves to the middle of the result, so it must not remain at the end of the
    // path as well.
    if (HasConstraintSuffix(path)) path.remove_suffix(4);
  }

  std::string_view logical_device;
  std::string_view logical_node;
  if (slash != npos) {
    logical_device = object_reference.substr(0, slash);
    const size_t end = node_end == npos ? object_reference.size() : node_end;
    logical_node = object_reference.substr(slash + 1, end - slash - 1);
  }

  FunctionalConstraint fc = IEC61850_FC_NONE;
  if (HasConstraintSuffix(object_reference)) {
    const size_t n = object_reference.size();
    fc = ConstraintFromLetters(object_reference[n - 3],
                               object_reference[n - 2]);
  }
  // The library has no name for IEC61850_FC_NONE and returns null, so a missing suffix and unknown
  // letters both end in the exception.
  const char* letters = FunctionalConstraint_toString(fc);
  if (!letters) throw std::runtime_error("Invalid functional constraint");

  // The five extra characters are the slash, two dollars and two letters. The size is exact, so no
  // trimming follows.
  reference result(logical_device.size() + logical_node.size() +
                       path.size() + 5,
                   '\0');
  char* out = result.data();
  out = Copy(logical_device, out);
  *out++ = '/';
  out = Copy(logical_node, out);
  *out++ = '$';
  *out++ = letters[0];
  *out++ = letters[1];
  *out++ = '$';
  CopyReplacing(path, '.', '$', out);
  return result;
}

}  // namespace iec61850::mms
