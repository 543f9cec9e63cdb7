// Records what the stack's connections send and receive (through the stack's
// tee hook) and checks it with tshark's OPC UA dissector: the interop tests
// of the stack and of the server write their exchanges this way.

#ifndef SERVER_OPCUA_STACK_TESTING_TEE_CAPTURE_H_
#define SERVER_OPCUA_STACK_TESTING_TEE_CAPTURE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/pcap_writer.h"
#include "server/opcua/stack/opcua_stack.h"

namespace opcua_testing {

// Installs itself as the stack's tee while it lives. One at a time.
class TeeCapture {
 public:
  TeeCapture();
  ~TeeCapture();

  TeeCapture(const TeeCapture&) = delete;
  TeeCapture& operator=(const TeeCapture&) = delete;

  // Stops recording (also done by the destructor).
  void Stop();
  // Writes every connection as one TCP conversation to `server_port`.
  bool WritePcap(const std::string& path, uint16_t server_port);
  size_t connections();

 private:
  static void Tee(void* data, OpcUa_UInt32 connection,
                  OpcUa_Boolean from_client, const OpcUa_Byte* bytes,
                  size_t size);

  std::mutex mutex_;
  std::map<uint32_t, std::vector<testing_support::TcpSegment>> segments_;
  bool installed_ = false;
};

// Runs tshark's OPC UA dissector over `pcap` (traffic on `port`); records a
// test failure unless there are OPC UA frames and none is malformed.
void ExpectCleanDissection(const std::string& pcap, uint16_t port);

}  // namespace opcua_testing

#endif  // SERVER_OPCUA_STACK_TESTING_TEE_CAPTURE_H_
