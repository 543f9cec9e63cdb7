/*
 * Writes MMS request PDUs in BER and turns received PDUs into plain structures. A confirmed
 * request is built in two steps: the service element goes into its own writer, then
 * PduConfirmedRequest puts the invoke id in front and the outer tag around it. On the way in,
 * ParsePdu sorts a PDU by its outer tag, takes the invoke id where there is one and leaves the
 * service element in body, which the caller hands to the decoder of that service. List decoders
 * append to the caller's containers and may have added entries before they return false, so the
 * output counts only on true. The functions keep no state between calls.
 */
#include "mms/mms_pdu.h"

namespace mms {

namespace {

// ObjectName, domain-specific when a domain is given.
void PduWriteObjectName(ber::Writer* w, const std::string& domain,
                        const std::string& item) {
  // An empty domain means a VMD-wide name, written as the bare string under [0]. Otherwise [1]
  // holds two strings, the domain first, the order PduReadObjectName insists on.
  if (domain.empty()) {
    w->Primitive(0x80, item);
    return;
  }
  size_t name = w->Begin(0xA1);
  w->Primitive(0x1A, domain);
  w->Primitive(0x1A, item);
  w->End(name);
}

// listOfVariable with one variable named domain/item; `tag` is the tag the
// surrounding type gives the list.
void PduWriteVariableList(ber::Writer* w, uint8_t tag,
                          const std::vector<std::string>& items,
                          const std::string& domain) {
  size_t list = w->Begin(tag);
  for (const auto& item : items) {
    // Each variable is a SEQUENCE around name [0] around the ObjectName. Item "X" without a domain
    // becomes 30 05 A0 03 80 01 58. The inner element must be closed before the outer one so that
    // both lengths come out right.
    size_t entry = w->Begin(0x30);
    size_t spec = w->Begin(0xA0);
    PduWriteObjectName(w, domain, item);
    w->End(spec);
    w->End(entry);
  }
  w->End(list);
}

bool PduReadIdentifier(const ber::Tlv& tlv, std::string* out) {
  // The value of a constructed string is further elements and not characters, so copying it would
  // put tags and lengths into the name.
  if (tlv.constructed) return false;
  out->assign(reinterpret_cast<const char*>(tlv.value), tlv.length);
  return true;
}

bool PduReadObjectName(const ber::Tlv& tlv, ObjectName* out) {
  // [0] is a VMD-wide name and [2] an association-specific one. Both come back with an empty
  // domain, so the caller cannot tell them apart, and PduWriteObjectName would write either as
  // [0].
  if (tlv.Is(0x80) || tlv.Is(0x82)) {
    out->domain.clear();
    return PduReadIdentifier(tlv, &out->item);
  }
  if (!tlv.Is(0xA1)) return false;
  ber::Reader parts(tlv);
  ber::Tlv domain, item;
  if (!parts.Next(&domain) || !domain.Is(0x1A) || !parts.Next(&item) ||
      !item.Is(0x1A)) {
    return false;
  }
  return PduReadIdentifier(domain, &out->domain) &&
         PduReadIdentifier(item, &out->item);
}

// The ObjectName inside a VariableSpecification's name [0].
bool PduReadVariableSpecification(const ber::Tlv& tlv, ObjectName* out) {
  if (!tlv.Is(0xA0)) return false;
  ber::Reader inner(tlv);
  ber::Tlv name;
  return inner.Next(&name) && PduReadObjectName(name, out);
}

std::vector<uint8_t> PduConfirmedRequest(uint32_t invoke_id,
                                         ber::Writer& service) {
  ber::Writer w;
  size_t pdu = w.Begin(0xA0);
  w.Unsigned(0x02, invoke_id);
  const auto& bytes = service.bytes();
  // The service bytes are already a complete element with its own tag, so they are appended raw;
  // writing them as a primitive would wrap them a second time.
  w.Raw(bytes.data(), bytes.size());
  w.End(pdu);
  return w.Take();
}

}  // namespace

std::vector<uint8_t> EncodeInitiateRequest() {
  ber::Writer w;
  size_t pdu = w.Begin(0xA8);
  // Integers are signed in BER: the proposed 65000 is FD E8 and needs a leading zero octet, 00 FD
  // E8, to stay positive.
  w.Integer(0x80, kProposedMaxPduSize);
  w.Integer(0x81, kProposedMaxOutstanding);
  w.Integer(0x82, kProposedMaxOutstanding);
  w.Integer(0x83, kProposedNestingLevel);
  size_t detail = w.Begin(0xA4);
  w.Integer(0x80, 1);  // version
  // Parameter CBB: str1, str2, vnam, valt, vlis (11 bits).
  const uint8_t cbb[] = {0x05, 0xF1, 0x00};
  // The first octet of a BIT STRING counts the unused bits at its end: 16 - 5 leaves the 11 bits
  // named above.
  w.Primitive(0x81, cbb, sizeof(cbb));
  // Services: getNameList, read, write, getVariableAccessAttributes,
  // getNamedVariableListAttributes, informationReport (85 bits).
  const uint8_t services[] = {0x03, 0x4E, 0x08, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
  // Here 11 octets follow the count of 3 unused bits, 88 - 3 = 85. The count has to change along
  // with the length of the list.
  w.Primitive(0x82, services, sizeof(services));
  w.End(detail);
  w.End(pdu);
  return w.Take();
}

// An empty element without an invoke id, so its answer can be matched only by PDU kind and not by
// number.
std::vector<uint8_t> EncodeConcludeRequest() { return {0x8B, 0x00}; }

std::vector<uint8_t> EncodeGetNameListRequest(
    uint32_t invoke_id, ObjectClass object_class, const std::string& domain,
    const std::string& continue_after) {
  ber::Writer s;
  size_t service = s.Begin(kGetNameListTag);
  size_t cls = s.Begin(0xA0);
  s.Integer(0x80, object_class);
  s.End(cls);
  size_t scope = s.Begin(0xA1);
  // The scope is a choice: NULL under [0] asks for names of the whole VMD, a string under [1] for
  // names inside that domain.
  if (domain.empty())
    s.Null(0x80);
  else
    s.Primitive(0x81, domain);
  s.End(scope);
  // Used for paging: while an answer says that more follows, the next request passes the last name
  // received. Left out, the list starts at the beginning.
  if (!continue_after.empty()) s.Primitive(0x82, continue_after);
  s.End(service);
  return PduConfirmedRequest(invoke_id, s);
}

std::vector<uint8_t> EncodeReadRequest(uint32_t invoke_id,
                                       const std::string& domain,
                                       const std::string& item) {
  // Naming the vector type selects the list overload; passing the plain item would call this
  // function again without end.
  return EncodeReadRequest(invoke_id, domain, std::vector<std::string>{item});
}

std::vector<uint8_t> EncodeReadRequest(uint32_t invoke_id,
                                       const std::string& domain,
                                       const std::vector<std::string>& items) {
  ber::Writer s;
  size_t service = s.Begin(kReadTag);
  // A read may start with an optional [0] field, so the variable specification sits in a wrapper
  // of its own, [1]. A write has no such field and puts the list directly into the service.
  size_t spec = s.Begin(0xA1);
  PduWriteVariableList(&s, 0xA0, items, domain);
  s.End(spec);
  s.End(service);
  return PduConfirmedRequest(invoke_id, s);
}

bool EncodeWriteRequest(uint32_t invoke_id, const std::string& domain,
                        const std::vector<std::string>& items,
                        const std::vector<const MmsValue*>& values,
                        std::vector<uint8_t>* out) {
  // Items and values are paired by position only, so unequal counts could not be matched by the
  // server.
  if (items.size() != values.size()) return false;
  ber::Writer s;
  size_t service = s.Begin(kWriteTag);
  PduWriteVariableList(&s, 0xA0, items, domain);
  // The data list has the same tag, A0, as the variable list before it. Only their order tells
  // them apart.
  size_t data = s.Begin(0xA0);
  for (const MmsValue* value : values) {
    // A null or unencodable value abandons the whole request. *out is assigned after the loop, so
    // it keeps its old contents on failure.
    if (!value || !EncodeData(*value, &s)) return false;
  }
  s.End(data);
  s.End(service);
  *out = PduConfirmedRequest(invoke_id, s);
  return true;
}

std::vector<uint8_t> EncodeGetVariableAccessAttributesRequest(
    uint32_t invoke_id, const std::string& domain, const std::string& item) {
  ber::Writer s;
  size_t service = s.Begin(kGetVariableAccessAttributesTag);
  size_t name = s.Begin(0xA0);
  PduWriteObjectName(&s, domain, item);
  s.End(name);
  s.End(service);
  return PduConfirmedRequest(invoke_id, s);
}

std::vector<uint8_t> EncodeGetNamedVariableListAttributesRequest(
    uint32_t invoke_id, const std::string& domain, const std::string& item) {
  ber::Writer s;
  size_t service = s.Begin(kGetNamedVariableListAttributesTag);
  // Unlike in the variable attributes request, the ObjectName is the service's content itself,
  // with no [0] around it.
  PduWriteObjectName(&s, domain, item);
  s.End(service);
  return PduConfirmedRequest(invoke_id, s);
}

bool ParsePdu(iso::Bytes bytes, Pdu* out) {
  ber::Reader top(bytes.data(), bytes.size());
  ber::Tlv pdu;
  // Tag numbers from 31 up take more than one identifier octet, so the one-octet cases below could
  // not name them. *out is left untouched when this check fails.
  if (!top.Next(&pdu) || pdu.number >= 31) return false;
  *out = Pdu();
  // Starts as the whole PDU. Confirmed requests, confirmed responses and unconfirmed PDUs replace
  // it with the service element inside; the other kinds keep it.
  out->body = pdu;
  switch (pdu.id) {
    case 0xA0:
    case 0xA1: {
      out->kind = pdu.id == 0xA0 ? PduKind::kConfirmedRequest
                                 : PduKind::kConfirmedResponse;
      ber::Reader parts(pdu);
      ber::Tlv id, service;
      if (!parts.Next(&id) || !id.Is(0x02) ||
          !ber::DecodeUint32(id, &out->invoke_id)) {
        return false;
      }
      out->has_invoke_id = true;
      // A request may carry modifiers before its service.
      if (!parts.Next(&service)) return false;
      // The modifier list is a SEQUENCE, 0x30, and is stepped over to reach the service. In a
      // response no modifiers are expected, so the second element is taken as it is.
      if (out->kind == PduKind::kConfirmedRequest && service.Is(0x30) &&
          !parts.Next(&service)) {
        return false;
      }
      out->body = service;
      return true;
    }
    case 0xA2: {
      out->kind = PduKind::kConfirmedError;
      ber::Reader parts(pdu);
      ber::Tlv id;
      // An error PDU carries the invoke id under the context tag [0] and not as a universal
      // INTEGER, hence 0x80 where the cases above expect 0x02.
      if (!parts.Next(&id) || !id.Is(0x80) ||
          !ber::DecodeUint32(id, &out->invoke_id)) {
        return false;
      }
      out->has_invoke_id = true;
      return true;
    }
    case 0xA3: {
      out->kind = PduKind::kUnconfirmed;
      ber::Reader parts(pdu);
      return parts.Next(&out->body);
    }
    case 0xA4: {
      out->kind = PduKind::kReject;
      ber::Reader parts(pdu);
      ber::Tlv first;
      // The id is optional in a reject. Without it the PDU is still good, has_invoke_id stays
      // false and the caller cannot tie the reject to one request.
      if (parts.Next(&first) && first.Is(0x80)) {
        if (!ber::DecodeUint32(first, &out->invoke_id)) return false;
        out->has_invoke_id = true;
      }
      return !parts.failed();
    }
    case 0xA9: out->kind = PduKind::kInitiateResponse; return true;
    case 0xAA: out->kind = PduKind::kInitiateError; return true;
    case 0x8B: out->kind = PduKind::kConcludeRequest; return true;
    case 0x8C: out->kind = PduKind::kConcludeResponse; return true;
    case 0xAD: out->kind = PduKind::kConcludeError; return true;
    // An unknown outer tag is no parse error: the result is true with kOther, and the caller has
    // to check the kind.
    default: out->kind = PduKind::kOther; return true;
  }
}

bool DecodeGetNameListResponse(const ber::Tlv& body,
                               std::vector<std::string>* names,
                               bool* more_follows, size_t max_names) {
  if (!body.Is(kGetNameListTag)) return false;
  *more_follows = true;
  bool have_list = false;
  ber::Reader fields(body);
  ber::Tlv field;
  while (fields.Next(&field)) {
    if (field.Is(0xA0)) {
      have_list = true;
      ber::Reader list(field);
      ber::Tlv name;
      while (list.Next(&name)) {
        // names may already hold earlier pages, so max_names bounds the total and not one answer.
        // With a limit of 2, a third name fails the call; the list is not silently cut short.
        if (!name.Is(0x1A) || names->size() >= max_names) return false;
        names->emplace_back(reinterpret_cast<const char*>(name.value),
                            name.length);
      }
      if (list.failed()) return false;
    } else if (field.Is(0x81)) {
      // This field may be left out, and MMS then takes it as true. That is why the flag is preset
      // to true and changes only when the field is there.
      if (!ber::DecodeBoolean(field, more_follows)) return false;
    }
  }
  // An empty list passes, a missing one does not. failed() tells a broken element from the normal
  // end, since Next returns false for both.
  return !fields.failed() && have_list;
}

bool DecodeReadResponse(const ber::Tlv& body,
                        std::vector<std::unique_ptr<MmsValue>>* results) {
  if (!body.Is(kReadTag)) return false;
  ber::Reader fields(body);
  ber::Tlv field;
  while (fields.Next(&field)) {
    if (!field.Is(0xA1)) continue;  // the optional echo of the variables
    ber::Reader list(field);
    ber::Tlv result;
    while (list.Next(&result)) {
      auto value = DecodeAccessResult(result);
      // A result that cannot be decoded fails the whole answer. Skipping it would shift the later
      // results against the items requested.
      if (!value) return false;
      results->push_back(std::move(value));
    }
    return !list.failed();
  }
  return false;
}

bool DecodeWriteResponse(const ber::Tlv& body, std::vector<int>* results) {
  if (!body.Is(kWriteTag)) return false;
  ber::Reader list(body);
  ber::Tlv result;
  while (list.Next(&result)) {
    // Success is an empty [1] and failure a [0] holding the error code: 81 00 80 01 03 gives the
    // success constant, then 3. The number of results is not checked here, so the caller must
    // compare it with the items written.
    if (result.Is(0x81) && result.length == 0) {
      results->push_back(DATA_ACCESS_ERROR_SUCCESS);
    } else if (result.Is(0x80)) {
      int64_t code = 0;
      if (!ber::DecodeInt64(result, &code) || code < 0 || code > 0xFFFF)
        return false;
      results->push_back(static_cast<int>(code));
    } else {
      return false;
    }
  }
  return !list.failed();
}

bool DecodeGetNamedVariableListAttributesResponse(
    const ber::Tlv& body, std::vector<ObjectName>* members) {
  if (!body.Is(kGetNamedVariableListAttributesTag)) return false;
  ber::Reader fields(body);
  ber::Tlv field;
  bool have_list = false;
  while (fields.Next(&field)) {
    // Other fields, such as the flag that says whether the list can be deleted, are stepped over.
    if (!field.Is(0xA1)) continue;
    have_list = true;
    ber::Reader list(field);
    ber::Tlv entry;
    while (list.Next(&entry)) {
      // Counts the members already in the vector too, so kMaxNames limits the list as a whole.
      if (!entry.Is(0x30) || members->size() >= kMaxNames) return false;
      ber::Reader parts(entry);
      ber::Tlv spec;
      ObjectName name;
      if (!parts.Next(&spec) || !PduReadVariableSpecification(spec, &name))
        return false;
      members->push_back(std::move(name));
    }
    if (list.failed()) return false;
  }
  return !fields.failed() && have_list;
}

bool DecodeTypeSpec(const ber::Tlv& tlv, MmsTypeSpec* out, int depth) {
  // Arrays and structures call this function for the types inside them with depth + 1. Without the
  // limit, deeply nested input could use up the stack.
  if (depth > ber::kMaxNesting || tlv.number >= 31) return false;
  // For types whose content is just a size. The value is stored with its sign, since MMS uses a
  // negative string size for a variable length up to that maximum. On failure *out stays
  // unchanged.
  auto small_int = [&](int type) {
    int64_t v = 0;
    if (!ber::DecodeInt64(tlv, &v)) return false;
    out->type = type;
    out->size = v;
    return true;
  };
  switch (tlv.id) {
    case 0xA0: {
      ObjectName name;
      ber::Reader inner(tlv);
      ber::Tlv n;
      if (!inner.Next(&n) || !PduReadObjectName(n, &name)) return false;
      // A type given by reference is not looked up: type is -1 and type_name holds "domain/item",
      // or the item alone when there is no domain.
      out->type = -1;
      out->type_name = name.domain.empty() ? name.item
                                           : name.domain + "/" + name.item;
      return true;
    }
    case 0xA1: {
      out->type = MMS_ARRAY;
      ber::Reader parts(tlv);
      ber::Tlv part;
      bool have_element = false;
      // An array of 10 integers gives size 10 and a single child, the element type, not ten
      // children. Fields other than the count and the element type are skipped.
      while (parts.Next(&part)) {
        if (part.Is(0x81)) {
          int64_t n = 0;
          if (!ber::DecodeInt64(part, &n)) return false;
          out->size = n;
        } else if (part.Is(0xA2)) {
          ber::Reader inner(part);
          ber::Tlv element;
          MmsTypeSpec child;
          if (!inner.Next(&element) ||
              !DecodeTypeSpec(element, &child, depth + 1)) {
            return false;
          }
          out->children.push_back(std::move(child));
          have_element = true;
        }
      }
      return !parts.failed() && have_element;
    }
    case 0xA2: {
      out->type = MMS_STRUCTURE;
      ber::Reader parts(tlv);
      ber::Tlv part;
      while (parts.Next(&part)) {
        if (!part.Is(0xA1)) continue;
        ber::Reader components(part);
        ber::Tlv component;
        while (components.Next(&component)) {
          if (!component.Is(0x30)) return false;
          MmsTypeSpec child;
          ber::Reader fields(component);
          ber::Tlv field;
          bool have_type = false;
          // The name is optional, the type required. The name is stored before the type is decoded
          // into the same child, which works because DecodeTypeSpec leaves name alone.
          while (fields.Next(&field)) {
            if (field.Is(0x80)) {
              child.name.assign(reinterpret_cast<const char*>(field.value),
                                field.length);
            } else if (field.Is(0xA1)) {
              ber::Reader inner(field);
              ber::Tlv type;
              if (!inner.Next(&type) ||
                  !DecodeTypeSpec(type, &child, depth + 1)) {
                return false;
              }
              have_type = true;
            }
          }
          if (fields.failed() || !have_type) return false;
          out->children.push_back(std::move(child));
        }
        if (components.failed()) return false;
      }
      return !parts.failed();
    }
    case 0x83: out->type = MMS_BOOLEAN; return true;
    case 0x84: return small_int(MMS_BIT_STRING);
    case 0x85: return small_int(MMS_INTEGER);
    case 0x86: return small_int(MMS_UNSIGNED);
    case 0xA7: {
      out->type = MMS_FLOAT;
      ber::Reader parts(tlv);
      ber::Tlv width;
      int64_t v = 0;
      // A float has two integers, the format width and then the exponent width, and only the first
      // is kept: 02 01 20 02 01 08 gives size 32.
      if (!parts.Next(&width) || !ber::DecodeInt64(width, &v)) return false;
      out->size = v;
      return true;
    }
    case 0x89: return small_int(MMS_OCTET_STRING);
    case 0x8A: return small_int(MMS_VISIBLE_STRING);
    case 0x8B: out->type = MMS_GENERALIZED_TIME; return true;
    case 0x8C: out->type = MMS_BINARY_TIME; return true;
    case 0x8D: return small_int(MMS_BCD);
    case 0x8F: out->type = MMS_OBJ_ID; return true;
    case 0x90: return small_int(MMS_STRING);
    case 0x91: out->type = MMS_UTC_TIME; return true;
    default: return false;
  }
}

bool DecodeGetVariableAccessAttributesResponse(const ber::Tlv& body,
                                               MmsTypeSpec* type) {
  if (!body.Is(kGetVariableAccessAttributesTag)) return false;
  ber::Reader fields(body);
  ber::Tlv field;
  while (fields.Next(&field)) {
    // The type comes under [2]; the fields before it are skipped, and the search ends at the first
    // match.
    if (!field.Is(0xA2)) continue;
    ber::Reader inner(field);
    ber::Tlv spec;
    return inner.Next(&spec) && DecodeTypeSpec(spec, type);
  }
  return false;
}

bool DecodeInformationReport(const ber::Tlv& body, InformationReport* out) {
  if (!body.Is(0xA0)) return false;
  ber::Reader parts(body);
  ber::Tlv spec, results;
  // Both parts are required and their order is fixed: what was reported, then the values.
  if (!parts.Next(&spec) || !parts.Next(&results) || !results.Is(0xA0))
    return false;
  ObjectName name;
  if (spec.Is(0xA1)) {
    ber::Reader inner(spec);
    ber::Tlv n;
    if (!inner.Next(&n) || !PduReadObjectName(n, &name)) return false;
    out->is_list_name = true;
  } else if (spec.Is(0xA0)) {
    ber::Reader list(spec);
    ber::Tlv entry;
    while (list.Next(&entry)) {
      ber::Reader inner(entry);
      ber::Tlv variable;
      ObjectName each;
      if (!entry.Is(0x30) || !inner.Next(&variable) ||
          !PduReadVariableSpecification(variable, &each)) {
        return false;
      }
      // Every name costs at least two octets of input: bounded.
      if (out->variables.empty()) name = each;
      out->variables.push_back(std::move(each));
    }
    if (list.failed()) return false;
    out->is_list_name = false;
  } else {
    return false;
  }
  out->domain = std::move(name.domain);
  out->name = std::move(name.item);
  out->values = std::make_unique<MmsValue>();
  out->values->type = MMS_ARRAY;
  // A first pass counts the results so that the vector is allocated once and elements do not move
  // while it fills. Reading uses the reader up, so the second pass needs a new one. The count is
  // not compared with the number of variables.
  ber::Reader counter(results);
  ber::Tlv result;
  size_t count = 0;
  while (counter.Next(&result)) ++count;
  if (counter.failed()) return false;
  out->values->elements.reserve(count);
  ber::Reader list(results);
  for (size_t i = 0; i < count && list.Next(&result); ++i) {
    // Decodes straight into the new last element. On failure that element and the ones before it
    // stay in out->values.
    if (!DecodeAccessResultInto(result, &out->values->elements.emplace_back()))
      return false;
  }
  return !list.failed();
}

}  // namespace mms
