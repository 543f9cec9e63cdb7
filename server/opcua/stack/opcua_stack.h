// What the OPC UA server calls of its stack: platform and proxy-stub set-up,
// the endpoint that listens for UA TCP clients and hands each decoded request
// to a begin-invoke function of its service table, response sending, faults
// and timers.
//
// Threads: OpcUa_P_Initialize starts one stack thread with its own
// io_context; it runs the listener, the connections, every begin-invoke
// function and every timer callback. OpcUa_P_Clean stops and joins it. All
// functions may be called from any thread; OpcUa_Endpoint_EndSendResponse
// encodes on the caller's thread and hands the bytes to the stack thread, so
// no thread waits for another there.
//
// Lifetimes: handles are 32-bit ids. A context handle of an answered or
// dropped request, of a closed endpoint or of a gone channel stays checkable:
// EndSendResponse returns Bad for it and sends nothing. Stack state is
// reference-counted, so an endpoint may be deleted after OpcUa_P_Clean.
//
// Connections: the limits of OpcUaLimits (opcua_limits.h), per endpoint.
// Who gets a place among the channels without an activated session, and
// whose place a newcomer takes when they are full, is the server's one
// admission rule (`Admission`, server/ledger/admission.h), which the
// operator door follows too: a free place is never refused; the caps on
// all connections and per address bound file descriptors; a refused
// connection is answered ERR BadTcpServerTooBusy and closed, with a
// Warning naming the limit and the address. A channel given up by its
// client before a session, or taken for a newcomer, and a session closed
// soon after its activation, count against its address and group.
// A channel whose last session ended while the places are past their
// number is closed. What connections hold (unfinished messages,
// unsent answers) is charged to the principal that holds the channel: its
// address group, or the user of a session activated on it; past the
// endpoint's budget the principal holding the most sheds its connection
// holding the most.

#ifndef SERVER_OPCUA_STACK_OPCUA_STACK_H_
#define SERVER_OPCUA_STACK_OPCUA_STACK_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/time/tick_clock.h"
#include "server/ledger/client_ledger.h"
#include "server/opcua/stack/opcua_limits.h"
#include "server/opcua/stack/opcua_types.h"

// ---- Platform and proxy stub ----

// Starts the stack thread; `*platform` receives a handle for Clean.
OpcUa_StatusCode OpcUa_P_Initialize(OpcUa_Handle* platform);
// Closes every endpoint and timer still open and joins the stack thread.
OpcUa_StatusCode OpcUa_P_Clean(OpcUa_Handle* platform);

// -1 in a limit means the stack's default (see OpcUa_EncodingLimits and
// the UA TCP limits in opcua_stack.cc): every limit has a finite default.
struct OpcUa_ProxyStubConfiguration {
  OpcUa_Boolean bProxyStub_Trace_Enabled;
  OpcUa_UInt32 uProxyStub_Trace_Level;
  OpcUa_Int32 iSerializer_MaxAlloc;
  OpcUa_Int32 iSerializer_MaxStringLength;
  OpcUa_Int32 iSerializer_MaxByteStringLength;
  OpcUa_Int32 iSerializer_MaxArrayLength;
  OpcUa_Int32 iSerializer_MaxMessageSize;
  OpcUa_Int32 iSerializer_MaxRecursionDepth;
  OpcUa_Boolean bSecureListener_ThreadPool_Enabled;
  OpcUa_Int32 iSecureListener_ThreadPool_MinThreads;
  OpcUa_Int32 iSecureListener_ThreadPool_MaxThreads;
  OpcUa_Int32 iSecureListener_ThreadPool_MaxJobs;
  OpcUa_Boolean bSecureListener_ThreadPool_BlockOnAdd;
  OpcUa_UInt32 uSecureListener_ThreadPool_Timeout;
  OpcUa_Boolean bTcpListener_ClientThreadsEnabled;
  OpcUa_Int32 iTcpListener_DefaultChunkSize;
  OpcUa_Int32 iTcpConnection_DefaultChunkSize;
  OpcUa_Int32 iTcpTransport_MaxMessageLength;
  OpcUa_Int32 iTcpTransport_MaxChunkCount;
  OpcUa_Boolean bTcpStream_ExpectWriteToBlock;
};

OpcUa_StatusCode OpcUa_ProxyStub_Initialize(
    OpcUa_Handle platform, const OpcUa_ProxyStubConfiguration* config);
OpcUa_StatusCode OpcUa_ProxyStub_Clear();

// Trace mask bits, written to the base log.
inline constexpr OpcUa_UInt32 OPCUA_TRACE_LEVEL_ERROR = 0x20;
inline constexpr OpcUa_UInt32 OPCUA_TRACE_LEVEL_WARNING = 0x10;
inline constexpr OpcUa_UInt32 OPCUA_TRACE_LEVEL_SYSTEM = 0x08;
inline constexpr OpcUa_UInt32 OPCUA_TRACE_LEVEL_INFO = 0x04;
inline constexpr OpcUa_UInt32 OPCUA_TRACE_LEVEL_DEBUG = 0x02;
inline constexpr OpcUa_UInt32 OPCUA_TRACE_LEVEL_CONTENT = 0x01;

// ---- Security configuration (policy None only) ----

inline constexpr const char* OpcUa_SecurityPolicy_None =
    "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr const char* OpcUa_TransportProfile_UaTcp =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
inline constexpr OpcUa_UInt16 OPCUA_SECURITY_MODE_NONE = 0x01;

struct OpcUa_Key {
  OpcUa_UInt32 Type;
  OpcUa_ByteString Key;
  void (*fpClearHandle)(OpcUa_Key* key);
};

struct OpcUa_CertificateStoreConfiguration {
  OpcUa_UInt32 PkiType;
  OpcUa_UInt32 Flags;
  const char* TrustListLocation;
  const char* RevocationListLocation;
  const char* UntrustedListLocation;
  void* Override;
};

struct OpcUa_Endpoint_SecurityPolicyConfiguration {
  OpcUa_String sSecurityPolicyUri;
  OpcUa_ByteString* pbsClientCertificate;
  OpcUa_UInt16 uMessageSecurityModes;  // OPCUA_SECURITY_MODE_* bits
};

// ---- Endpoint ----

enum OpcUa_Endpoint_SerializerType : OpcUa_UInt32 {
  OpcUa_Endpoint_SerializerType_Binary = 1,
};

enum OpcUa_Endpoint_Event : OpcUa_UInt32 {
  OpcUa_Endpoint_Event_SecureChannelOpened = 1,
  OpcUa_Endpoint_Event_SecureChannelClosed = 2,
  OpcUa_Endpoint_Event_SecureChannelRenewed = 3,
};

using OpcUa_Endpoint_PfnEndpointCallback = OpcUa_StatusCode (*)(
    OpcUa_Endpoint endpoint, void* callback_data, OpcUa_Endpoint_Event event,
    OpcUa_StatusCode status, OpcUa_UInt32 secure_channel_id);

// Called on the stack thread with the decoded request. The request belongs
// to the stack and is freed when the function returns, unless the function
// takes it by setting `*request` to null (then it frees it with
// OpcUa_EncodeableObject_Delete). The function answers the context exactly
// once, now or later, with OpcUa_Endpoint_EndSendResponse.
using OpcUa_PfnBeginInvokeService = OpcUa_StatusCode (*)(
    OpcUa_Endpoint endpoint, OpcUa_EndpointContext context, void** request,
    const OpcUa_EncodeableType* request_type);
using OpcUa_PfnInvokeService = OpcUa_StatusCode (*)(OpcUa_Endpoint endpoint,
                                                    void* args);

struct OpcUa_ServiceType {
  OpcUa_UInt32 RequestTypeId;  // the type id; the wire carries its encoding id
  const OpcUa_EncodeableType* ResponseType;
  OpcUa_PfnBeginInvokeService BeginInvoke;
  OpcUa_PfnInvokeService Invoke;
};

// `service_table` is null-terminated and must outlive the endpoint.
OpcUa_StatusCode OpcUa_Endpoint_Create(OpcUa_Endpoint* endpoint,
                                       OpcUa_Endpoint_SerializerType serializer,
                                       OpcUa_ServiceType** service_table);
// Closes the endpoint if it is open and frees it; `*endpoint` becomes 0.
OpcUa_StatusCode OpcUa_Endpoint_Delete(OpcUa_Endpoint* endpoint);

// Listens at `url` ("opc.tcp://host:port[/path]", default port 4840). With
// `listen_on_all` it binds 0.0.0.0 and [::] (IPv6 may fail), otherwise the
// URL's host; "localhost" binds 127.0.0.1 and ::1 (IPv6 may fail). A malformed URL gives BadTcpEndpointUrlInvalid, a failed bind
// BadCommunicationError.
OpcUa_StatusCode OpcUa_Endpoint_Open(
    OpcUa_Endpoint endpoint, const OpcUa_CharA* url,
    OpcUa_Boolean listen_on_all, OpcUa_Endpoint_PfnEndpointCallback callback,
    void* callback_data, const OpcUa_ByteString* server_certificate,
    const OpcUa_Key* server_private_key,
    const OpcUa_CertificateStoreConfiguration* pki_config,
    OpcUa_UInt32 policy_count,
    const OpcUa_Endpoint_SecurityPolicyConfiguration* policies);

// The host of `url` as OpcUa_Endpoint_Open reads it (an IPv6 literal
// without its brackets); false for a URL that Open refuses as malformed.
bool OpcUa_Endpoint_ParseUrlHost(const OpcUa_CharA* url, std::string* host);

// Refuses new requests, closes the listener and every connection, and
// returns once no stack thread is in a begin-invoke function of the
// endpoint. Called from a begin-invoke function or timer callback it does
// not wait for itself.
OpcUa_StatusCode OpcUa_Endpoint_Close(OpcUa_Endpoint endpoint);

// Sends `response` of `response_type` for `context` (a ServiceFault with
// `status` when `status` is Bad). Bad, sending nothing, for an unknown or
// already answered context, a closed endpoint or a gone channel.
OpcUa_StatusCode OpcUa_Endpoint_EndSendResponse(
    OpcUa_Endpoint endpoint, OpcUa_EndpointContext* context,
    OpcUa_StatusCode status, void* response,
    const OpcUa_EncodeableType* response_type);

// The secure channel that the request of an unanswered `context` came on;
// Bad for an unknown or answered context.
OpcUa_StatusCode OpcUa_Endpoint_GetSecureChannelId(
    OpcUa_Endpoint endpoint, OpcUa_EndpointContext context,
    OpcUa_UInt32* channel_id);

// The remote address (IP address text) of the connection that the request
// of an unanswered `context` came on; Bad for an unknown or answered
// context.
OpcUa_StatusCode OpcUa_Endpoint_GetPeerAddress(OpcUa_Endpoint endpoint,
                                               OpcUa_EndpointContext context,
                                               std::string* address);

// The largest response body (encoding id and structure) that the channel
// of an unanswered `context` sends: what the peer's HEL allows within our
// own limits, in bytes and chunks. Bad for an unknown or answered context.
OpcUa_StatusCode OpcUa_Endpoint_GetMaxResponseSize(
    OpcUa_Endpoint endpoint, OpcUa_EndpointContext context, OpcUa_UInt32* size);

// Who holds the secure channel `channel_id` through a session activated on
// it, as the endpoint's owner knows it now (what the channel holds is
// charged to it), or nullopt when no session is activated on it. Called on
// the stack thread, with no lock of the stack held.
using OpcUa_Endpoint_ChannelSessionQuery =
    std::function<std::optional<Principal>(OpcUa_UInt32 channel_id)>;
// Sets the query (none: no channel ever has a session). Set it before Open.
void OpcUa_Endpoint_SetChannelSessionQuery(
    OpcUa_Endpoint endpoint, OpcUa_Endpoint_ChannelSessionQuery query);

// Tells the stack that whether a session is activated on `channel_id` may
// have changed: the stack asks the query again on its own thread (inline
// when called there) and applies that answer, so a later change can never
// be overwritten by an earlier one. Takes effect before any answer that the
// caller sends afterwards. Until a session is activated on the channel,
// and again once none is, the channel is held to the limits for unknown
// peers: a message (all its chunks) of at most 64 KiB, completed within
// `pre_session_message_time`, the channel closed `pre_session_idle_time`
// after it opened or after its last session ended, and it counts for the
// channels without a session of its address group.
OpcUa_StatusCode OpcUa_Endpoint_RefreshChannelSession(OpcUa_Endpoint endpoint,
                                                      OpcUa_UInt32 channel_id);

// The endpoint's limits (the defaults until set); they hold for what comes
// afterwards. May be called at any time.
void OpcUa_Endpoint_SetLimits(OpcUa_Endpoint endpoint,
                              const OpcUaLimits& limits);

// The clock that those time-outs are measured on (the default clock for
// null); `clock` must outlive the endpoint.
void OpcUa_Endpoint_SetTickClock(OpcUa_Endpoint endpoint,
                                 const base::TickClock* clock);
// Why the last Open could not listen ("Can't listen on 0.0.0.0:4840:
// Address already in use"); empty when it did or failed otherwise.
std::string OpcUa_Endpoint_GetOpenError(OpcUa_Endpoint endpoint);

// The port the endpoint listens on (after Open), 0 when it does not.
OpcUa_UInt16 OpcUa_Endpoint_GetListenPort(OpcUa_Endpoint endpoint);
// Each address and port it listens on, as "0.0.0.0:4840" or "[::]:4840";
// empty when it does not.
std::vector<std::string> OpcUa_Endpoint_GetListenAddresses(
    OpcUa_Endpoint endpoint);

// Makes a ServiceFault answering `request_header` with `service_result`;
// the diagnostics and the string table move into it (left empty). Free the
// fault with OpcUa_EncodeableObject_Delete(*fault_type, fault).
OpcUa_StatusCode OpcUa_ServerApi_CreateFault(
    const OpcUa_RequestHeader* request_header, OpcUa_StatusCode service_result,
    OpcUa_DiagnosticInfo* service_diagnostics,
    OpcUa_Int32* no_of_string_table, OpcUa_String** string_table,
    void** fault, const OpcUa_EncodeableType** fault_type);

// ---- Timers ----

using OpcUa_P_Timer_Callback = OpcUa_StatusCode (*)(void* callback_data,
                                                    OpcUa_Timer timer,
                                                    OpcUa_UInt32 msec_elapsed);

// The callback repeats every `interval_ms` on the stack thread until Delete;
// `kill_callback` (may be null) runs once, after the last callback, so that
// it may free the callback data.
OpcUa_StatusCode OpcUa_Timer_Create(OpcUa_Timer* timer,
                                    OpcUa_UInt32 interval_ms,
                                    OpcUa_P_Timer_Callback callback,
                                    OpcUa_P_Timer_Callback kill_callback,
                                    void* callback_data);
// The same on `clock`: a test's clock (not the default one) has its timers
// tick only when OpcUa_RunDueOnClock is called for it, so that a test that
// moves its clock sees every time-out of that moment applied, none later.
OpcUa_StatusCode OpcUa_Timer_CreateOnClock(OpcUa_Timer* timer,
                                           OpcUa_UInt32 interval_ms,
                                           OpcUa_P_Timer_Callback callback,
                                           OpcUa_P_Timer_Callback kill_callback,
                                           void* callback_data,
                                           const base::TickClock* clock);
// Runs on the stack thread, and returns once done (inline there): a tick
// of every timer on `clock` that is due by its reading now (once, however
// far it moved), then the time-outs of every endpoint on `clock` (the
// handshake, the idle channel, the unfinished message). Nothing for the
// default clock, whose timers and sweeps run by themselves.
void OpcUa_RunDueOnClock(const base::TickClock* clock);
// From the timer's own callback: never waits; the kill callback runs after
// the callback returns. From another thread: waits for a running callback,
// then runs the kill callback before returning.
OpcUa_StatusCode OpcUa_Timer_Delete(OpcUa_Timer* timer);

// ---- Test hooks ----

// Called on the stack thread with every byte a connection of the process
// receives (`from_client` true) or sends; null turns it off.
using OpcUa_Test_PfnTee = void (*)(void* data, OpcUa_UInt32 connection_id,
                                   OpcUa_Boolean from_client,
                                   const OpcUa_Byte* bytes, size_t size);
void OpcUa_Test_SetTee(OpcUa_Test_PfnTee tee, void* data);

// The periodic sweeps of every endpoint since the process started, and the
// channels they closed: idle ones without a session, and those whose
// chunked message stayed unfinished before a session.
struct OpcUa_Test_SweepCloses {
  uint64_t sweeps = 0;
  uint64_t idle_channels = 0;
  uint64_t unfinished_messages = 0;
};
OpcUa_Test_SweepCloses OpcUa_Test_GetSweepCloses();
// The open connections of `endpoint` that are assembling a chunked
// message now (asked on the stack thread).
size_t OpcUa_Test_CountAssemblingChannels(OpcUa_Endpoint endpoint);

#endif  // SERVER_OPCUA_STACK_OPCUA_STACK_H_
