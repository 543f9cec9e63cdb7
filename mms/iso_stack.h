// The ISO layers under MMS: RFC 1006 TPKT, ISO 8073 class 0 COTP, the
// ISO 8327-1 session kernel, ISO 8823-1 presentation (normal mode, BER) and
// ISO 8650-1 ACSE. Encoders build whole frames; decoders take one layer's
// bytes, check every length before reading, and return the payload of the
// layer above as a view into the input. Pure functions and one small
// reassembly buffer; no threads.

#ifndef MMS_ISO_STACK_H_
#define MMS_ISO_STACK_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mms::iso {

using Bytes = std::span<const uint8_t>;

// Presentation context ids of the association.
inline constexpr int kAcseContextId = 1;
inline constexpr int kMmsContextId = 3;

// ---- TPKT and COTP ----

inline constexpr size_t kTpktHeaderSize = 4;
// Smallest TPKT: the header and a three-octet COTP DT header.
inline constexpr size_t kMinTpktLength = 7;

// Checks a TPKT header (version 3, length 7-65535) and gives its total
// length, the header included.
bool ParseTpktHeader(const uint8_t* header, size_t* total_length);

enum class CotpType { kConnectRequest, kConnectConfirm, kDisconnectRequest,
                      kData, kError, kOther };

struct CotpTpdu {
  CotpType type = CotpType::kOther;
  // kData: whether this TPDU ends the TSDU, and its user data.
  bool end_of_tsdu = false;
  Bytes data;
  // kConnectConfirm: the TPDU size agreed (bytes); 128 when not given.
  size_t tpdu_size = 128;
  uint16_t source_reference = 0;
};

// Parses one COTP TPDU (a TPKT's payload).
bool ParseCotp(Bytes tpdu, CotpTpdu* out);

// The TPKT frame of a connection request with the TPDU size code `size_code`
// (7: 128 ... 11: 2048) and both TSAPs 0x0001.
std::vector<uint8_t> EncodeConnectRequest(uint16_t source_reference,
                                          uint8_t size_code);

// TPKT frames of DT TPDUs carrying `tsdu`, each at most `tpdu_size` long,
// the last one with the end-of-TSDU mark.
void AppendDataFrames(Bytes tsdu, size_t tpdu_size, std::vector<uint8_t>* out);

// Joins the DT TPDUs of one TSDU. The cap bounds what a peer can make us
// hold; a TSDU above it is an error.
class CotpReassembler {
 public:
  enum class Result { kIncomplete, kComplete, kTooLarge };

  explicit CotpReassembler(size_t cap) : cap_(cap) {}

  // Adds one DT TPDU. After kComplete, tsdu() holds the whole unit until the
  // next Add.
  Result Add(const CotpTpdu& data);
  const std::vector<uint8_t>& tsdu() const { return buffer_; }

 private:
  size_t cap_;
  bool complete_ = false;
  std::vector<uint8_t> buffer_;
};

// Cuts a received byte stream into TPKTs and joins the DT TPDUs of each
// TSDU. One reader per connection, used by one thread at a time.
class TsduReader {
 public:
  enum class Status { kNeedMore, kTsdu, kDisconnect, kBadFrame };

  explicit TsduReader(size_t cap) : reassembler_(cap) {}

  // Adds bytes as they came from the socket.
  void Append(const uint8_t* data, size_t size);
  // Takes the payload of the next whole TPKT; false when none is complete
  // yet or the header is broken (*bad set).
  bool NextTpkt(std::vector<uint8_t>* payload, bool* bad);
  // Takes the next whole TSDU. A DR or ER TPDU gives kDisconnect; a broken
  // TPKT, another TPDU or a TSDU above the cap gives kBadFrame.
  Status NextTsdu(std::vector<uint8_t>* tsdu);

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  CotpReassembler reassembler_;
};

// ---- Session ----

enum SpduType : uint8_t {
  kSpduData = 1,  // also GIVE TOKENS, sent in front of it
  kSpduFinish = 9,
  kSpduDisconnect = 10,
  kSpduRefuse = 12,
  kSpduConnect = 13,
  kSpduAccept = 14,
  kSpduAbort = 25,
  kSpduAbortAccept = 26,
};

struct Spdu {
  uint8_t type = 0;
  // The presentation bytes: user data of CONNECT, ACCEPT, FINISH,
  // DISCONNECT, REFUSE and ABORT, or the user information of DATA TRANSFER.
  Bytes user_data;
};

// Parses the SPDUs of one TSDU (GIVE TOKENS + DATA TRANSFER counts as one).
bool ParseSpdu(Bytes tsdu, Spdu* out);

// Session units with `user_data` as user data (PGI 193).
std::vector<uint8_t> EncodeSessionConnect(Bytes user_data);
std::vector<uint8_t> EncodeSessionData(Bytes user_data);
std::vector<uint8_t> EncodeSessionFinish(Bytes user_data);
std::vector<uint8_t> EncodeSessionAbort(Bytes user_data);

// ---- Presentation ----

// CP-type with the ACSE and MMS contexts and `acse` as user data.
std::vector<uint8_t> EncodeConnectPresentation(Bytes acse);
// Fully-encoded user data of one presentation context.
std::vector<uint8_t> EncodeUserData(int context_id, Bytes content);
// ARU-PPDU carrying `acse` (an ABRT).
std::vector<uint8_t> EncodeAbortPresentation(Bytes acse);

enum class PresentationResult { kAccepted, kRefused, kMalformed };
// A CPA answers the CP (every context accepted): *acse is the ACSE APDU. A
// CPR, a rejected context or a CPA without ACSE data is a refusal.
PresentationResult ParseConnectAccept(Bytes ppdu, Bytes* acse);
// Fully-encoded user data with one single-ASN1-type value.
bool ParseUserData(Bytes ppdu, int* context_id, Bytes* content);

// ---- ACSE ----

std::vector<uint8_t> EncodeAarq(Bytes mms_initiate);
std::vector<uint8_t> EncodeRlrq();
std::vector<uint8_t> EncodeAbrt();

enum class AcseResult { kAccepted, kRejected, kMalformed };
// An AARE with result 0 and MMS user information: *mms is the Initiate
// answer.
AcseResult ParseAare(Bytes apdu, Bytes* mms);
// The ACSE APDU's tag octet (0x60 AARQ ... 0x64 ABRT), or 0.
uint8_t AcseApduTag(Bytes apdu);

}  // namespace mms::iso

#endif  // MMS_ISO_STACK_H_
