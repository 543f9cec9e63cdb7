#include "server/device/iec61850/mms_reference.h"

#include <algorithm>
#include <stdexcept>

namespace iec61850::mms {

namespace {

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

FunctionalConstraint ConstraintFromLetters(char first, char second) {
  const char text[3] = {first, second, '\0'};
  return static_cast<FunctionalConstraint>(
      FunctionalConstraint_fromString(text));
}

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

bool HasConstraintSuffix(std::string_view text) {
  const size_t n = text.size();
  return n >= 4 && text[n - 4] == '[' && IsAsciiLetter(text[n - 3]) &&
         IsAsciiLetter(text[n - 2]) && text[n - 1] == ']';
}

FunctionalConstraint GetFunctionalConstraint(std::string_view reference) {
  const size_t dollar = reference.find('$');
  if (dollar == std::string_view::npos) return IEC61850_FC_NONE;
  std::string_view component = reference.substr(dollar + 1);
  component = component.substr(0, component.find('$'));
  // Only a whole component is a constraint: a data set called "STATUS" must
  // not pass for ST.
  if (component.size() != 2) return IEC61850_FC_NONE;
  return ConstraintFromLetters(component[0], component[1]);
}

std::string ToObjectReference(std::string_view reference) {
  const FunctionalConstraint fc = GetFunctionalConstraint(reference);
  if (fc == IEC61850_FC_RP || fc == IEC61850_FC_BR)
    return ReplaceAll(reference, '$', '.');

  std::string_view path;
  const size_t first_dollar = reference.find('$');
  if (first_dollar != std::string_view::npos) {
    if (fc == IEC61850_FC_NONE) {
      path = reference.substr(first_dollar + 1);
    } else {
      const size_t second_dollar = reference.find('$', first_dollar + 1);
      if (second_dollar != std::string_view::npos)
        path = reference.substr(second_dollar + 1);
    }
  }

  const size_t slash = reference.find('/');
  std::string_view logical_device = reference.substr(0, slash);
  std::string_view logical_node;
  if (slash != std::string_view::npos) {
    logical_node = reference.substr(slash + 1);
    logical_node = logical_node.substr(0, logical_node.find('$'));
  }

  // Built in one pass into a buffer of the final size or a little more:
  // references are converted for every read, control and data-set member.
  std::string result(logical_device.size() + logical_node.size() +
                         path.size() + 6,
                     '\0');
  char* out = result.data();
  out = Copy(logical_device, out);
  *out++ = '/';
  out = Copy(logical_node, out);
  *out++ = '.';
  out = CopyReplacing(path, '$', '.', out);
  result.resize(static_cast<size_t>(out - result.data()));

  const bool has_suffix = HasConstraintSuffix(result);
  if (fc != IEC61850_FC_NONE) {
    const char* letters = FunctionalConstraint_toString(fc);
    if (!has_suffix) {
      result += '[';
      result.append(letters, 2);
      result += ']';
    } else {
      result[result.size() - 3] = letters[0];
      result[result.size() - 2] = letters[1];
    }
  } else if (has_suffix) {
    result.resize(result.size() - 4);
  }
  return result;
}

reference FromObjectReference(std::string_view object_reference) {
  std::string_view path;
  const size_t dot = object_reference.find('.');
  if (dot != std::string_view::npos) {
    path = object_reference.substr(dot + 1);
    if (HasConstraintSuffix(path)) path.remove_suffix(4);
  }

  std::string_view logical_device;
  std::string_view logical_node;
  const size_t slash = object_reference.find('/');
  if (slash != std::string_view::npos) {
    logical_device = object_reference.substr(0, slash);
    logical_node = object_reference.substr(slash + 1);
    logical_node = logical_node.substr(0, logical_node.find('.'));
  }

  FunctionalConstraint fc = IEC61850_FC_NONE;
  if (HasConstraintSuffix(object_reference)) {
    const size_t n = object_reference.size();
    fc = ConstraintFromLetters(object_reference[n - 3],
                               object_reference[n - 2]);
  }
  const char* letters = FunctionalConstraint_toString(fc);
  if (!letters) throw std::runtime_error("Invalid functional constraint");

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
