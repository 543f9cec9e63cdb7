/*
 * Builds and parses the layers that carry MMS over TCP: TPKT and COTP framing, session,
 * presentation and ACSE. When connecting, an initiate request is wrapped from the inside out by
 * EncodeAarq, EncodeConnectPresentation, EncodeSessionConnect and AppendDataFrames. In the other
 * direction, received octets go into a TsduReader, and complete units then pass through ParseSpdu
 * and on to the presentation and ACSE parsers. The parsers hand out views into their input and not
 * copies, so that input must stay alive and unchanged while a result is in use.
 */
#include "mms/iso_stack.h"

#include <algorithm>

#include "mms/ber.h"

namespace mms::iso {

namespace {

constexpr uint8_t kAcseOid[] = {0x52, 0x01, 0x00, 0x01};  // 2.2.1.0.1
// The first octet joins two arcs as 40 * first + second, so 0x28 is 1.0. Larger arcs use seven
// bits per octet: CA 22 is 74 * 128 + 34 = 9506.
constexpr uint8_t kMmsOid[] = {0x28, 0xCA, 0x22, 0x02, 0x01};  // 1.0.9506.2.1
constexpr uint8_t kBerOid[] = {0x51, 0x01};                  // 2.1.1
// Application context of MMS: 1.0.9506.2.3.
constexpr uint8_t kMmsContextOid[] = {0x28, 0xCA, 0x22, 0x02, 0x03};
constexpr uint8_t kSelector[] = {0x00, 0x00, 0x00, 0x01};

// Up to 254 the length is one octet. From 255 on it is 0xFF and two octets, so 300 becomes FF 01
// 2C. The long form cannot hold more than 65535, which callers must respect.
void IsoAppendSessionLength(std::vector<uint8_t>* out, size_t length) {
  if (length < 255) {
    out->push_back(static_cast<uint8_t>(length));
  } else {
    out->push_back(0xFF);
    out->push_back(static_cast<uint8_t>(length >> 8));
    out->push_back(static_cast<uint8_t>(length));
  }
}

// Reads a session length (1 octet, or 0xFF and 2 octets) at *pos.
bool IsoReadSessionLength(Bytes b, size_t* pos, size_t* length) {
  if (*pos >= b.size()) return false;
  uint8_t first = b[(*pos)++];
  if (first != 0xFF) {
    *length = first;
    return true;
  }
  // Subtracting from the size avoids an overflow in the addition, as *pos never exceeds the size
  // here. On failure *pos may already have moved past the first octet.
  if (b.size() - *pos < 2) return false;
  *length = (size_t{b[*pos]} << 8) | b[*pos + 1];
  *pos += 2;
  return true;
}

// One SPDU header at *pos: its type and parameter field.
bool IsoReadSpduHeader(Bytes b, size_t* pos, uint8_t* type, Bytes* params) {
  // On success *pos stands behind the parameters, where the user data of a data unit begins.
  if (*pos >= b.size()) return false;
  *type = b[(*pos)++];
  size_t length = 0;
  if (!IsoReadSessionLength(b, pos, &length)) return false;
  if (length > b.size() - *pos) return false;
  *params = b.subspan(*pos, length);
  *pos += length;
  return true;
}

// Finds the user data parameter (PGI 193, or 194 extended) among params.
bool IsoFindUserData(Bytes params, Bytes* user, bool* found) {
  *found = false;
  size_t pos = 0;
  // Walks the parameters as code, length and value. Groups are skipped whole by their length, so
  // nested parameters are not looked at. A missing user data parameter is no error and only leaves
  // *found false; a length that runs past the end is one. If the parameter occurs twice, the last
  // one counts.
  while (pos < params.size()) {
    uint8_t code = params[pos++];
    size_t length = 0;
    if (!IsoReadSessionLength(params, &pos, &length)) return false;
    if (length > params.size() - pos) return false;
    if (code == 193 || code == 194) {
      *user = params.subspan(pos, length);
      *found = true;
    }
    pos += length;
  }
  return true;
}

// Puts the fixed parameters first and the user data parameter last, then prefixes the type and the
// total length. With 3 fixed octets and 10 of user data the length is 3 + 1 + 1 + 10 = 15, since
// the code and length of the user data count too.
std::vector<uint8_t> IsoSessionUnit(uint8_t type, Bytes fixed, Bytes user) {
  std::vector<uint8_t> params(fixed.begin(), fixed.end());
  params.push_back(193);
  IsoAppendSessionLength(&params, user.size());
  params.insert(params.end(), user.begin(), user.end());
  std::vector<uint8_t> out;
  out.push_back(type);
  IsoAppendSessionLength(&out, params.size());
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

// Offers one presentation context: its id, its abstract syntax and BER as the only transfer
// syntax. Begin and End must pair up in reverse order, as each End closes the element its handle
// stands for.
void IsoContext(ber::Writer* w, int id, Bytes oid) {
  size_t item = w->Begin(0x30);
  w->Integer(0x02, id);
  w->Primitive(0x06, oid.data(), oid.size());
  size_t syntaxes = w->Begin(0x30);
  w->Primitive(0x06, kBerOid, sizeof(kBerOid));
  w->End(syntaxes);
  w->End(item);
}

// Returns a view into the buffer that was parsed and copies nothing.
Bytes IsoValue(const ber::Tlv& tlv) { return Bytes(tlv.value, tlv.length); }

// The first PDV of fully-encoded user data: its context and its value.
bool IsoParsePdvList(const ber::Tlv& user_data, int* context_id,
                     Bytes* content) {
  ber::Reader lists(user_data);
  ber::Tlv list;
  if (!lists.Next(&list) || !list.Is(0x30)) return false;
  ber::Reader items(list);
  ber::Tlv item;
  bool have_id = false;
  // Expects an optional transfer syntax, the context id and then the content, either as a single
  // ASN.1 value (0xA0) or as octets (0x81). Content before the id is refused, because it could not
  // be assigned to a context. Anything after the first content is ignored.
  while (items.Next(&item)) {
    if (item.Is(0x06)) continue;  // transfer syntax
    if (item.Is(0x02)) {
      int64_t id = 0;
      if (!ber::DecodeInt64(item, &id) || id < 0 || id > 127) return false;
      *context_id = static_cast<int>(id);
      have_id = true;
    } else if ((item.Is(0xA0) || item.Is(0x81)) && have_id) {
      *content = IsoValue(item);
      return true;
    } else {
      return false;
    }
  }
  return false;
}

}  // namespace

// The caller must supply at least four octets. The length counts the header itself, so 03 00 00 16
// announces 22 octets in all, of which 18 follow.
bool ParseTpktHeader(const uint8_t* header, size_t* total_length) {
  if (header[0] != 3) return false;
  size_t length = (size_t{header[2]} << 8) | header[3];
  if (length < kMinTpktLength) return false;
  *total_length = length;
  return true;
}

bool ParseCotp(Bytes tpdu, CotpTpdu* out) {
  if (tpdu.size() < 2) return false;
  size_t li = tpdu[0];
  // The length indicator does not count its own octet, so the header takes li + 1 octets. 255 is
  // not a valid length here.
  if (li < 1 || li == 255 || li + 1 > tpdu.size()) return false;
  // Drops the low four bits, which are not part of the type.
  uint8_t code = tpdu[1] & 0xF0;
  *out = CotpTpdu();
  switch (code) {
    case 0xF0:
      // Requiring exactly 2 also guarantees that index 2 exists, so the end mark can be read and
      // the data starts at 3.
      if (li != 2) return false;
      out->type = CotpType::kData;
      out->end_of_tsdu = (tpdu[2] & 0x80) != 0;
      out->data = tpdu.subspan(3);
      return true;
    case 0xE0:
    case 0xD0: {
      // Six octets after the indicator reach up to the class octet at index 6. Parameters start at
      // 7, and with li equal to 6 there are none.
      if (li < 6) return false;
      out->type = code == 0xE0 ? CotpType::kConnectRequest
                               : CotpType::kConnectConfirm;
      out->source_reference = static_cast<uint16_t>((tpdu[4] << 8) | tpdu[5]);
      size_t pos = 7;
      const size_t end = li + 1;
      while (pos < end) {
        if (end - pos < 2) return false;
        uint8_t param = tpdu[pos];
        size_t length = tpdu[pos + 1];
        pos += 2;
        if (length > end - pos) return false;
        if (param == 0xC0) {
          // The size is sent as a power of two: 7 means 128 octets, 10 means 1024 and 13 means
          // 8192. Without this parameter the field keeps its default.
          if (length != 1 || tpdu[pos] < 7 || tpdu[pos] > 13) return false;
          out->tpdu_size = size_t{1} << tpdu[pos];
        }
        pos += length;
      }
      out->data = tpdu.subspan(end);
      return true;
    }
    case 0x80:
      out->type = CotpType::kDisconnectRequest;
      return true;
    case 0x70:
      out->type = CotpType::kError;
      return true;
    default:
      out->type = CotpType::kOther;
      return true;
  }
}

// size_code is the exponent of the proposed TPDU size, not the size itself. The leading 0x11 is
// 17, the 18 octets of the array less the indicator, so it must change whenever a parameter is
// added or removed.
std::vector<uint8_t> EncodeConnectRequest(uint16_t source_reference,
                                          uint8_t size_code) {
  const uint8_t cotp[] = {
      0x11, 0xE0, 0x00, 0x00, static_cast<uint8_t>(source_reference >> 8),
      static_cast<uint8_t>(source_reference), 0x00,
      0xC0, 0x01, size_code,
      0xC1, 0x02, 0x00, 0x01,  // calling TSAP
      0xC2, 0x02, 0x00, 0x01,  // called TSAP
  };
  std::vector<uint8_t> out = {0x03, 0x00, 0x00,
                              static_cast<uint8_t>(4 + sizeof(cotp))};
  out.insert(out.end(), cotp, cotp + sizeof(cotp));
  return out;
}

void AppendDataFrames(Bytes tsdu, size_t tpdu_size, std::vector<uint8_t>* out) {
  // Three octets of each TPDU go to the COTP header. For 300 octets and a TPDU size of 128 the
  // chunks are 125, 125 and 50, and only the last carries 0x80. A size of 3 or less still moves
  // one octet at a time, so the loop ends.
  const size_t chunk_max = tpdu_size > 3 ? tpdu_size - 3 : 1;
  size_t pos = 0;
  // The body runs at least once, so an empty TSDU still produces one frame with the end mark.
  do {
    size_t chunk = std::min(chunk_max, tsdu.size() - pos);
    bool last = pos + chunk == tsdu.size();
    size_t total = 4 + 3 + chunk;
    out->insert(out->end(), {0x03, 0x00, static_cast<uint8_t>(total >> 8),
                             static_cast<uint8_t>(total), 0x02, 0xF0,
                             static_cast<uint8_t>(last ? 0x80 : 0x00)});
    out->insert(out->end(), tsdu.begin() + static_cast<std::ptrdiff_t>(pos),
                tsdu.begin() + static_cast<std::ptrdiff_t>(pos + chunk));
    pos += chunk;
  } while (pos < tsdu.size());
}

CotpReassembler::Result CotpReassembler::Add(const CotpTpdu& data) {
  // A finished unit is cleared only when the next piece arrives, so that tsdu() can still be read
  // after kComplete.
  if (complete_) {
    buffer_.clear();
    complete_ = false;
  }
  // The buffer never grows beyond cap_, so the subtraction cannot wrap. A unit that is too large
  // is discarded as a whole.
  if (data.data.size() > cap_ - buffer_.size()) {
    buffer_.clear();
    return Result::kTooLarge;
  }
  buffer_.insert(buffer_.end(), data.data.begin(), data.data.end());
  if (!data.end_of_tsdu) return Result::kIncomplete;
  complete_ = true;
  return Result::kComplete;
}

void TsduReader::Append(const uint8_t* data, size_t size) {
  // start_ marks how much has been consumed. The buffer is emptied cheaply when nothing is left;
  // otherwise the consumed part is moved out only beyond 65536 octets, which avoids shifting the
  // rest on every call.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 65536) {
    buffer_.erase(buffer_.begin(),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

// False means either that more octets are needed or that the header is invalid, and *bad tells
// which. A partial packet stays in the buffer for the next call. The payload is returned without
// the TPKT header.
bool TsduReader::NextTpkt(std::vector<uint8_t>* payload, bool* bad) {
  *bad = false;
  size_t avail = buffer_.size() - start_;
  if (avail < kTpktHeaderSize) return false;
  size_t total = 0;
  if (!ParseTpktHeader(buffer_.data() + start_, &total)) {
    *bad = true;
    return false;
  }
  if (avail < total) return false;
  const uint8_t* begin = buffer_.data() + start_;
  payload->assign(begin + kTpktHeaderSize, begin + total);
  start_ += total;
  return true;
}

// One Append may bring several units, so call this until it stops returning kTsdu. Only data units
// are accepted here; a connect confirm counts as a bad frame and has to be taken with NextTpkt.
TsduReader::Status TsduReader::NextTsdu(std::vector<uint8_t>* tsdu) {
  std::vector<uint8_t> payload;
  bool bad = false;
  while (NextTpkt(&payload, &bad)) {
    CotpTpdu tpdu;
    if (!ParseCotp(payload, &tpdu)) return Status::kBadFrame;
    if (tpdu.type == CotpType::kDisconnectRequest ||
        tpdu.type == CotpType::kError) {
      return Status::kDisconnect;
    }
    if (tpdu.type != CotpType::kData) return Status::kBadFrame;
    // The view in tpdu points into payload, which the next NextTpkt overwrites. Add copies the
    // data first, so this is the last use of the view.
    switch (reassembler_.Add(tpdu)) {
      case CotpReassembler::Result::kIncomplete: continue;
      case CotpReassembler::Result::kTooLarge: return Status::kBadFrame;
      case CotpReassembler::Result::kComplete:
        *tsdu = reassembler_.tsdu();
        return Status::kTsdu;
    }
  }
  return bad ? Status::kBadFrame : Status::kNeedMore;
}

bool ParseSpdu(Bytes tsdu, Spdu* out) {
  size_t pos = 0;
  Bytes params;
  if (!IsoReadSpduHeader(tsdu, &pos, &out->type, &params)) return false;
  // In 01 00 01 00 followed by data, the first pair is GIVE TOKENS and the second DATA TRANSFER.
  // The user data starts at offset 4 and runs to the end without a length of its own.
  if (out->type == kSpduData) {
    // GIVE TOKENS travels in front of DATA TRANSFER with the same code.
    if (pos < tsdu.size() && tsdu[pos] == kSpduData) {
      uint8_t type = 0;
      if (!IsoReadSpduHeader(tsdu, &pos, &type, &params)) return false;
    }
    out->user_data = tsdu.subspan(pos);
    return true;
  }
  bool found = false;
  if (!IsoFindUserData(params, &out->user_data, &found)) return false;
  // Clears any view left in *out from an earlier use, so that no user data reads as empty.
  if (!found) out->user_data = Bytes();
  return true;
}

std::vector<uint8_t> EncodeSessionConnect(Bytes user_data) {
  // 05 06 opens a group whose six octets hold the options and the version. A change inside it has
  // to keep that 6 correct.
  static constexpr uint8_t kFixed[] = {
      0x05, 0x06, 0x13, 0x01, 0x00, 0x16, 0x01, 0x02,  // protocol options,
                                                       // version 2
      0x14, 0x02, 0x00, 0x02,                          // duplex
      0x33, 0x02, 0x00, 0x01,                          // calling selector
      0x34, 0x02, 0x00, 0x01,                          // called selector
  };
  return IsoSessionUnit(kSpduConnect, kFixed, user_data);
}

std::vector<uint8_t> EncodeSessionData(Bytes user_data) {
  std::vector<uint8_t> out = {0x01, 0x00, 0x01, 0x00};
  out.insert(out.end(), user_data.begin(), user_data.end());
  return out;
}

std::vector<uint8_t> EncodeSessionFinish(Bytes user_data) {
  return IsoSessionUnit(kSpduFinish, {}, user_data);
}

std::vector<uint8_t> EncodeSessionAbort(Bytes user_data) {
  // Transport disconnect: released, user abort.
  static constexpr uint8_t kFixed[] = {0x11, 0x01, 0x03};
  return IsoSessionUnit(kSpduAbort, kFixed, user_data);
}

std::vector<uint8_t> EncodeConnectPresentation(Bytes acse) {
  ber::Writer w;
  size_t cp = w.Begin(0x31);
  size_t mode = w.Begin(0xA0);
  w.Integer(0x80, 1);  // normal mode
  w.End(mode);
  size_t normal = w.Begin(0xA2);
  w.Primitive(0x81, kSelector, sizeof(kSelector));
  w.Primitive(0x82, kSelector, sizeof(kSelector));
  size_t contexts = w.Begin(0xA4);
  // The ids offered here are the ones that later user data refers to. The initiate inside acse
  // already names kMmsContextId, so both contexts have to be offered.
  IsoContext(&w, kAcseContextId, kAcseOid);
  IsoContext(&w, kMmsContextId, kMmsOid);
  w.End(contexts);
  std::vector<uint8_t> user = EncodeUserData(kAcseContextId, acse);
  w.Raw(user.data(), user.size());
  w.End(normal);
  w.End(cp);
  return w.Take();
}

// Two octets of content in context 3 become 61 09 30 07 02 01 03 A0 02 and the content.
// ParseUserData is the counterpart.
std::vector<uint8_t> EncodeUserData(int context_id, Bytes content) {
  ber::Writer w;
  size_t fully = w.Begin(0x61);
  size_t pdv = w.Begin(0x30);
  w.Integer(0x02, context_id);
  size_t single = w.Begin(0xA0);
  w.Raw(content.data(), content.size());
  w.End(single);
  w.End(pdv);
  w.End(fully);
  return w.Take();
}

std::vector<uint8_t> EncodeAbortPresentation(Bytes acse) {
  ber::Writer w;
  size_t aru = w.Begin(0xA0);
  std::vector<uint8_t> user = EncodeUserData(kAcseContextId, acse);
  w.Raw(user.data(), user.size());
  w.End(aru);
  return w.Take();
}

PresentationResult ParseConnectAccept(Bytes ppdu, Bytes* acse) {
  ber::Reader top(ppdu.data(), ppdu.size());
  ber::Tlv cp;
  if (!top.Next(&cp)) return PresentationResult::kMalformed;
  if (cp.Is(0x30)) return PresentationResult::kRefused;  // CPR
  if (!cp.Is(0x31)) return PresentationResult::kMalformed;
  ber::Reader fields(cp);
  ber::Tlv field;
  while (fields.Next(&field)) {
    if (!field.Is(0xA2)) continue;
    ber::Reader params(field);
    ber::Tlv param;
    bool have_acse = false;
    while (params.Next(&param)) {
      if (param.Is(0xA5)) {
        ber::Reader results(param);
        ber::Tlv result;
        while (results.Next(&result)) {
          // Each offered context gets one result, and 0 means accepted. A single other value
          // refuses the connection, because both ACSE and MMS are needed.
          if (!result.Is(0x30)) return PresentationResult::kMalformed;
          ber::Reader parts(result);
          ber::Tlv part;
          if (!parts.Next(&part) || !part.Is(0x80))
            return PresentationResult::kMalformed;
          int64_t value = 0;
          if (!ber::DecodeInt64(part, &value))
            return PresentationResult::kMalformed;
          if (value != 0) return PresentationResult::kRefused;
        }
        if (results.failed()) return PresentationResult::kMalformed;
      } else if (param.Is(0x61)) {
        int context = 0;
        if (!IsoParsePdvList(param, &context, acse) ||
            context != kAcseContextId) {
          return PresentationResult::kMalformed;
        }
        have_acse = true;
      }
    }
    // Next also returns false on broken input, so failed() has to separate that from a normal end
    // of the list.
    if (params.failed()) return PresentationResult::kMalformed;
    // An answer without ACSE data counts as refused, since nothing would say whether the
    // association was accepted.
    return have_acse ? PresentationResult::kAccepted
                     : PresentationResult::kRefused;
  }
  return PresentationResult::kMalformed;
}

// Reports the context id without judging it, so the caller must check whether the content is ACSE
// or MMS.
bool ParseUserData(Bytes ppdu, int* context_id, Bytes* content) {
  ber::Reader top(ppdu.data(), ppdu.size());
  ber::Tlv user;
  if (!top.Next(&user) || !user.Is(0x61)) return false;
  return IsoParsePdvList(user, context_id, content);
}

std::vector<uint8_t> EncodeAarq(Bytes mms_initiate) {
  ber::Writer w;
  size_t aarq = w.Begin(0x60);
  // A bit string with seven unused bits, so only its first bit counts, and that bit is set.
  const uint8_t version[] = {0x07, 0x80};  // version1
  w.Primitive(0x80, version, sizeof(version));
  size_t context = w.Begin(0xA1);
  w.Primitive(0x06, kMmsContextOid, sizeof(kMmsContextOid));
  w.End(context);
  size_t info = w.Begin(0xBE);
  size_t external = w.Begin(0x28);
  w.Integer(0x02, kMmsContextId);
  size_t single = w.Begin(0xA0);
  w.Raw(mms_initiate.data(), mms_initiate.size());
  w.End(single);
  w.End(external);
  w.End(info);
  w.End(aarq);
  return w.Take();
}

std::vector<uint8_t> EncodeRlrq() { return {0x62, 0x03, 0x80, 0x01, 0x00}; }

std::vector<uint8_t> EncodeAbrt() { return {0x64, 0x03, 0x80, 0x01, 0x00}; }

AcseResult ParseAare(Bytes apdu, Bytes* mms) {
  ber::Reader top(apdu.data(), apdu.size());
  ber::Tlv aare;
  if (!top.Next(&aare) || !aare.Is(0x61)) return AcseResult::kMalformed;
  ber::Reader fields(aare);
  ber::Tlv field;
  bool have_result = false, have_mms = false;
  // Starts at a value that is not acceptance. Whether a result was present at all is tracked
  // separately in have_result.
  int64_t result = -1;
  while (fields.Next(&field)) {
    if (field.Is(0xA2)) {
      ber::Reader inner(field);
      ber::Tlv value;
      if (!inner.Next(&value) || !value.Is(0x02) ||
          !ber::DecodeInt64(value, &result)) {
        return AcseResult::kMalformed;
      }
      have_result = true;
    } else if (field.Is(0xBE)) {
      ber::Reader externals(field);
      ber::Tlv external;
      if (!externals.Next(&external) || !external.Is(0x28))
        return AcseResult::kMalformed;
      ber::Reader parts(external);
      ber::Tlv part;
      while (parts.Next(&part)) {
        if (part.Is(0xA0)) {
          *mms = IsoValue(part);
          have_mms = true;
        }
      }
      if (parts.failed()) return AcseResult::kMalformed;
    }
  }
  // A missing result makes the answer malformed, while a result other than 0 makes it a proper
  // rejection. Acceptance without MMS content also counts as rejected, as there is no initiate
  // response to go on with.
  if (fields.failed() || !have_result) return AcseResult::kMalformed;
  if (result != 0) return AcseResult::kRejected;
  return have_mms ? AcseResult::kAccepted : AcseResult::kRejected;
}

// Returns the whole identifier octet, for instance 0x61 for an AARE, so the caller can choose a
// parser. Empty or broken input gives 0, and so do tag numbers from 31 up, which do not fit in one
// octet.
uint8_t AcseApduTag(Bytes apdu) {
  ber::Reader top(apdu.data(), apdu.size());
  ber::Tlv tlv;
  if (!top.Next(&tlv) || tlv.number >= 31) return 0;
  return tlv.id;
}

}  // namespace mms::iso
