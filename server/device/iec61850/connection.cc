/*
 * Lists the contents of an IEC 61850 server level by level and reads single objects, turning
 * failures into thrown client errors. BrowseReference picks the directory call from the shape of
 * the reference: empty, without a slash, or with one. Below a logical node it fetches the node's
 * whole flat variable list and lets FilterLogicalNodeVariables cut out one level, so deeper
 * browsing repeats the same request. ReadObject stands apart: it takes a raw handle and splits the
 * constraint off the reference before it reads.
 */
#include "server/device/iec61850/connection.h"

#include "server/device/iec61850/client_error.h"

namespace iec61850 {

namespace {

// Copies and frees a name list; a failed call is raised.
std::vector<std::string> TakeNameList(LinkedList list, IedClientError error) {
  ::mms::NameListPtr owned(list);
  // The list is owned before the error is looked at, so it is freed on the throwing path too.
  if (error != IED_ERROR_OK) throw ied::client_error(error);
  return ::mms::NameListToVector(owned.get());
}

}  // namespace

IedConnection ConnectionImpl::Handle() const {
  // Both a null handle_ and a null handle behind it count as not connected.
  IedConnection handle = handle_ ? *handle_ : nullptr;
  if (!handle) throw ied::client_error(IED_ERROR_NOT_CONNECTED);
  return handle;
}

std::vector<std::string> ConnectionImpl::GetServerDirectory() {
  IedConnection handle = Handle();
  // Starts as an error, so a call that left it unwritten would be raised, not taken for success.
  IedClientError error = IED_ERROR_UNKNOWN;
  LinkedList list = IedConnection_getServerDirectory(handle, &error, false);
  return TakeNameList(list, error);
}

std::vector<std::string> ConnectionImpl::GetLogicalDeviceDirectory(
    const std::string& logical_device) {
  IedConnection handle = Handle();
  IedClientError error = IED_ERROR_UNKNOWN;
  LinkedList list = IedConnection_getLogicalDeviceDirectory(
      handle, &error, logical_device.c_str());
  return TakeNameList(list, error);
}

std::vector<std::string> ConnectionImpl::GetLogicalNodeVariables(
    const std::string& logical_node) {
  IedConnection handle = Handle();
  IedClientError error = IED_ERROR_UNKNOWN;
  LinkedList list = IedConnection_getLogicalNodeVariables(
      handle, &error, logical_node.c_str());
  return TakeNameList(list, error);
}

std::vector<std::string> FilterLogicalNodeVariables(
    std::string_view reference, const std::vector<std::string>& variables) {
  std::vector<std::string> children;
  const size_t slash = reference.find('/');
  // The search starts at the slash, so a "$" in the device part does not count as the start of a
  // constraint.
  const size_t dollar = slash == std::string_view::npos
                            ? std::string_view::npos
                            : reference.find('$', slash);
  if (dollar == std::string_view::npos) {
    // The logical node itself: its constraints are the names without "$".
    for (const std::string& name : variables) {
      if (name.find('$') != std::string::npos) continue;
      std::string child(reference);
      child += '$';
      child += name;
      children.push_back(std::move(child));
    }
    return children;
  }

  std::string prefix(reference.substr(dollar + 1));
  // The trailing "$" keeps whole components apart: for "LD1/GGIO1$ST" the prefix is "ST$", which
  // rejects "STATUS$x". "ST$Ind1" leaves "Ind1" and is kept, while "ST$Ind1$stVal" leaves
  // "Ind1$stVal", a grandchild, and is skipped.
  prefix += '$';
  for (const std::string& name : variables) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view remainder = std::string_view(name).substr(prefix.size());
    if (remainder.find('$') != std::string_view::npos) continue;
    std::string child(reference);
    child += '$';
    child.append(remainder);
    children.push_back(std::move(child));
  }
  return children;
}

std::vector<std::string> BrowseReference(Connection& connection,
                                         std::string_view reference) {
  if (reference.empty()) return connection.GetServerDirectory();

  const size_t slash = reference.find('/');
  if (slash == std::string_view::npos) {
    std::vector<std::string> children =
        connection.GetLogicalDeviceDirectory(std::string(reference));
    for (std::string& child : children) {
      std::string prefixed(reference);
      prefixed += '/';
      prefixed += child;
      child = std::move(prefixed);
    }
    return children;
  }

  const size_t dollar = reference.find('$', slash);
  const std::string logical_node(reference.substr(0, dollar));
  return FilterLogicalNodeVariables(
      reference, connection.GetLogicalNodeVariables(logical_node));
}

::mms::ValuePtr ReadObject(IedConnection connection,
                           std::string_view object_reference) {
  if (!connection) throw ied::client_error(IED_ERROR_NOT_CONNECTED);

  FunctionalConstraint fc = IEC61850_FC_NONE;
  std::string target(object_reference);
  if (mms::HasConstraintSuffix(target)) {
    // For "LD1/GGIO1.Ind1[ST]" n is 18: the letters are at 15 and 16, and cutting to 14 characters
    // leaves "LD1/GGIO1.Ind1".
    const size_t n = target.size();
    const char letters[3] = {target[n - 3], target[n - 2], '\0'};
    fc = static_cast<FunctionalConstraint>(
        FunctionalConstraint_fromString(letters));
    target.resize(n - 4);
  }

  IedClientError error = IED_ERROR_UNKNOWN;
  ::mms::ValuePtr value(
      IedConnection_readObject(connection, &error, target.c_str(), fc));
  if (error != IED_ERROR_OK) throw ied::client_error(error);
  // Neither a value nor an error: nothing usable came back.
  if (!value) throw ied::client_error(IED_ERROR_UNKNOWN);

  // The request can succeed while the access to the object failed; the failure then arrives as a
  // value of this type.
  if (MmsValue_getType(value.get()) == MMS_DATA_ACCESS_ERROR) {
    const IedClientError access = IedClientErrorFromDataAccessError(
        MmsValue_getDataAccessError(value.get()));
    // A "success" access error is handed back as the value it is.
    if (access != IED_ERROR_OK) throw ied::client_error(access);
  }
  return value;
}

}  // namespace iec61850
