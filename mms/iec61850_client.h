// The IEC 61850 client over MMS: one connection handle per server, the
// directory, read and write calls, and the handlers of the MMS connection.
//
// Ownership: the caller creates a handle with IedConnection_create (or holds
// it in mms::ConnectionPtr) and destroys it with IedConnection_destroy.
// Threads: one thread (the device session's) makes the calls; each call
// blocks until it is answered or its time-out passes. A connected handle runs
// one receive thread of its own ("MmsReceive"), which calls the raw-message
// (for received PDUs), connection-lost and information-report handlers; the
// raw-message handler sees a sent PDU on the sending thread. Handler calls,
// their installation and removal, close and destroy share one lock: once one
// of those calls has returned, a handler it removed (or every handler, for
// close and destroy) neither runs nor will run. A handler may install or
// remove handlers itself; it must not close or destroy its connection.
//
// Every call with an error out-parameter first sets it to 99 and then to the
// result: 0 success, 1 closed or lost connection, 10 unusable argument,
// 20 time-out, 21-33 data-access errors, 99 refusal, reject, confirmed error
// or protocol error.

#ifndef MMS_IEC61850_CLIENT_H_
#define MMS_IEC61850_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mms/mms_pdu.h"
#include "mms/mms_types.h"
#include "mms/mms_value.h"

namespace mms {

// Time-outs and TCP liveness settings of one connection. Tests shorten them.
struct ConnectionOptions {
  // The whole connect: TCP and every association step.
  std::chrono::milliseconds connect_timeout{10000};
  // One confirmed request, from sending to its answer.
  std::chrono::milliseconds request_timeout{10000};
  // Conclude and release together.
  std::chrono::milliseconds close_timeout{2000};
  // TCP keep-alive: idle time before the first probe, probe interval and
  // count; with the user time-out, a dead peer ends the connection within
  // about 30 s even while nothing is sent.
  int keepalive_idle_s = 10;
  int keepalive_interval_s = 5;
  int keepalive_count = 3;
  int user_timeout_ms = 30000;
};

// Cancels a connect from another thread: a connect in progress returns at
// once, and every later connect with this token fails. Thread-safe.
class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void Cancel();
  bool IsCancelled() const { return cancelled_.load(); }
  // Readable once cancelled; for poll.
  int fd() const { return fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
};

}  // namespace mms

typedef struct sIedConnection* IedConnection;
typedef struct sMmsConnection* MmsConnection;

// A name list: a head node, then one node per name; `data` of a node is its
// NUL-terminated text.
struct sLinkedList {
  void* data;
  sLinkedList* next;
};
typedef sLinkedList* LinkedList;

int LinkedList_size(LinkedList list);
LinkedList LinkedList_getNext(LinkedList node);
void* LinkedList_getData(LinkedList node);
// Frees the list and its texts.
void LinkedList_destroy(LinkedList list);

// `message` holds one MMS PDU alone (no ISO headers); received is true for
// a PDU from the server.
typedef void (*MmsRawMessageHandler)(void* parameter, uint8_t* message,
                                     int length, bool received);
typedef void (*MmsConnectionLostHandler)(MmsConnection connection,
                                         void* parameter);
// `value` is an array with one element per access result of the report,
// owned by the handler (free it with MmsValue_delete). `domain` is null for
// a VMD-specific name.
typedef void (*MmsInformationReportHandler)(void* parameter,
                                            const char* domain,
                                            const char* name, MmsValue* value,
                                            bool is_variable_list_name);

enum IedConnectionState {
  IED_STATE_CLOSED = 0,
  IED_STATE_CONNECTED = 1,
  IED_STATE_CONNECTING = 2,
  IED_STATE_CLOSING = 3,
};

// Null when the system refuses the resources.
IedConnection IedConnection_create();
// Takes effect at the next connect.
void IedConnection_setOptions(IedConnection connection,
                              const mms::ConnectionOptions& options);
void IedConnection_setCancelToken(IedConnection connection,
                                  std::shared_ptr<mms::CancelToken> token);
// TCP to host (a name or an IPv4/IPv6 literal) and port, then the whole
// association. A port outside 1-65535 is error 10; an unreachable host or a
// cancelled connect 1; no answer in time 20; a refusal at any layer 99.
void IedConnection_connect(IedConnection connection, IedClientError* error,
                           const char* host, int port);
MmsConnection IedConnection_getMmsConnection(IedConnection connection);
// IedConnectionState.
int IedConnection_getState(IedConnection connection);
// Conclude and release (bounded by the close time-out), then the socket and
// the receive thread. Fires no lost handler.
void IedConnection_close(IedConnection connection);
// Closes the socket (aborting an open association), joins the receive thread
// and frees the handle. Fires no lost handler.
void IedConnection_destroy(IedConnection connection);

void MmsConnection_setRawMessageHandler(MmsConnection connection,
                                        MmsRawMessageHandler handler,
                                        void* parameter);
// Fires at most once per connection, for a loss the caller did not ask for.
void MmsConnection_setConnectionLostHandler(MmsConnection connection,
                                            MmsConnectionLostHandler handler,
                                            void* parameter);
void MmsConnection_setInformationReportHandler(
    MmsConnection connection, MmsInformationReportHandler handler,
    void* parameter);

// The server's logical devices (MMS domains). File names are not listed.
LinkedList IedConnection_getServerDirectory(IedConnection connection,
                                            IedClientError* error,
                                            bool get_file_names);
// The logical nodes of a logical device.
LinkedList IedConnection_getLogicalDeviceDirectory(IedConnection connection,
                                                   IedClientError* error,
                                                   const char* device);
// The MMS variable names of logical node "LD/LN", without the "LN$" prefix,
// in the server's order.
LinkedList IedConnection_getLogicalNodeVariables(IedConnection connection,
                                                 IedClientError* error,
                                                 const char* node);
// The members of data set "LD/LN.name" as object references with their
// constraint ("LD/LN.a.b[FC]"). `deletable` may be null.
LinkedList IedConnection_getDataSetDirectory(IedConnection connection,
                                             IedClientError* error,
                                             const char* data_set,
                                             bool* deletable);
// Reads "LD/LN.a.b" with constraint fc. A failed access gives a
// DATA_ACCESS_ERROR value with error 0; the caller frees the value.
MmsValue* IedConnection_readObject(IedConnection connection,
                                   IedClientError* error,
                                   const char* reference,
                                   FunctionalConstraint fc);

namespace mms {

// Writes several variables of one domain in one request; the result holds
// one entry per item: -1 written, else its data-access error.
std::vector<int> WriteVariables(IedConnection connection,
                                IedClientError* error,
                                const std::string& domain,
                                const std::vector<std::string>& items,
                                const std::vector<const MmsValue*>& values);
// Reads several variables of one domain in one request: one value per item
// (a failed access is a DATA_ACCESS_ERROR value); empty on an error.
std::vector<ValuePtr> ReadVariables(IedConnection connection,
                                    IedClientError* error,
                                    const std::string& domain,
                                    const std::vector<std::string>& items);
// The type of variable domain/item.
bool GetVariableAccessAttributes(IedConnection connection,
                                 IedClientError* error,
                                 const std::string& domain,
                                 const std::string& item, MmsTypeSpec* type);

namespace detail {

// The report and command-termination handlers of one connection
// (mms/iec61850_reports.h). The connection owns it; every access holds the
// connection's handler lock, which the receive thread holds while it routes.
class ReportRouter;
ReportRouter* NewReportRouter();
void DeleteReportRouter(ReportRouter* router);
// True when the report went to one of the router's handlers.
bool RouteReport(ReportRouter* router, InformationReport* report);
std::recursive_mutex& HandlerMutex(IedConnection connection);
// "LD/rest" to the domain and the rest; false without "/" or with either
// side empty.
bool SplitReference(const char* reference, std::string* domain,
                    std::string* rest);
// Call with HandlerMutex held. Null when none exists and create is false.
ReportRouter* GetReportRouter(IedConnection connection, bool create);

}  // namespace detail

struct ConnectionDeleter {
  void operator()(sIedConnection* c) const { IedConnection_destroy(c); }
};
using ConnectionPtr = std::unique_ptr<sIedConnection, ConnectionDeleter>;

struct NameListDeleter {
  void operator()(sLinkedList* list) const { LinkedList_destroy(list); }
};
using NameListPtr = std::unique_ptr<sLinkedList, NameListDeleter>;

// The texts of a name list, in order.
std::vector<std::string> NameListToVector(LinkedList list);

// The connection's socket, for tests that read its options back; -1 while
// not connected.
int GetSocketForTesting(IedConnection connection);

}  // namespace mms

#endif  // MMS_IEC61850_CLIENT_H_
