// Directory browsing and object reads over one IEC 61850 client connection.
// `Connection` is the directory interface that `BrowseReference` walks;
// `ConnectionImpl` implements it over the session's connection handle. Every
// call blocks on the server and runs on the session thread; none keeps
// state. Failures are raised as `iec61850::ied::client_error`.

#ifndef SERVER_DEVICE_IEC61850_CONNECTION_H_
#define SERVER_DEVICE_IEC61850_CONNECTION_H_

#include <string>
#include <string_view>
#include <vector>

#include "mms/iec61850_client.h"
#include "mms/mms_value.h"
#include "server/device/iec61850/mms_reference.h"

namespace iec61850 {

class Connection {
 public:
  virtual ~Connection() = default;

  // The server's logical devices.
  virtual std::vector<std::string> GetServerDirectory() = 0;
  // The logical nodes of one logical device.
  virtual std::vector<std::string> GetLogicalDeviceDirectory(
      const std::string& logical_device) = 0;
  // The MMS variable names of logical node "LD/LN", without the "LN$"
  // prefix ("ST", "ST$Ind1", ...).
  virtual std::vector<std::string> GetLogicalNodeVariables(
      const std::string& logical_node) = 0;
};

// Reads through the handle the session holds at the moment of each call; a
// null handle is error 1 (not connected).
class ConnectionImpl final : public Connection {
 public:
  explicit ConnectionImpl(IedConnection* handle) : handle_(handle) {}

  std::vector<std::string> GetServerDirectory() override;
  std::vector<std::string> GetLogicalDeviceDirectory(
      const std::string& logical_device) override;
  std::vector<std::string> GetLogicalNodeVariables(
      const std::string& logical_node) override;

 private:
  IedConnection Handle() const;

  IedConnection* const handle_;
};

// The direct children of an MMS-form reference: the logical devices of the
// server for "", the logical nodes of "LD1", the constraints of "LD1/GGIO1"
// ("LD1/GGIO1$ST", ...), and below a constraint the next components
// ("LD1/GGIO1$ST" gives "LD1/GGIO1$ST$Ind1").
std::vector<std::string> BrowseReference(Connection& connection,
                                         std::string_view reference);

// The children that BrowseReference gives for `reference` when the logical
// node has `variables`; the filtering step on its own.
std::vector<std::string> FilterLogicalNodeVariables(
    std::string_view reference, const std::vector<std::string>& variables);

// Reads one object given in object-reference form with an optional
// bracketed constraint ("LD1/GGIO1.Ind1.stVal[ST]"). A failed access is
// raised as its client error (object non-existent: 22); a read that brings
// neither a value nor an error is error 99.
::mms::ValuePtr ReadObject(IedConnection connection,
                           std::string_view object_reference);

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_CONNECTION_H_
