/*
 * Translates values between the server's types and the protobuf messages of the operator protocol.
 * Composite conversions hand their parts to the simpler ones: events and data values pass node ids
 * and variants to those overloads, and attributes and filters do the same on the way in. Several
 * writers leave out a field that holds its default, so presence on the wire has meaning and the
 * readers test for it. The message writers do not clear their target, so fields left from earlier
 * use would stay in it. Times travel as microseconds since the Windows epoch.
 */
#include "core/remote/protocol_conversions.h"

#include <cstdint>
#include <utility>

#include "base/strings/sys_string_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "core/remote/scada.pb.h"

namespace {

// ANSI (1251) text of the server to UTF-8 and back, through UTF-16.
std::string AnsiToUtf8(const std::string& ansi) {
  // A 1251 byte becomes one UTF-16 unit and then one to three UTF-8 bytes: 0xCF becomes U+041F and
  // then D0 9F.
  return base::SysWideToUTF8(base::SysNativeMBToWide(ansi));
}

// Not a full inverse of `AnsiToUtf8`: the bytes CE A9 (U+03A9) arrive as '?' and would go out
// again as the single byte 3F.
std::string Utf8ToAnsi(const std::string& utf8) {
  return base::SysWideToNativeMB(base::SysUTF8ToWide(utf8));
}

// A count of 0 gives the null `base::Time`, so an absent time field reads as no time.
base::Time TimeFromRaw(int64_t microseconds) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(microseconds));
}

// The null time gives 0, which the data value and event writers use to leave out optional times.
int64_t RawFromTime(base::Time time) {
  return time.ToDeltaSinceWindowsEpoch().InMicroseconds();
}

}  // namespace

// The identifier fields are tried in a fixed order, so when several are present the numeric one
// wins over the string and the string over the opaque one.
scada::NodeId FromProtocol(const protocol::NodeId& source) {
  // The mask keeps the low 16 bits: 0x10007 becomes namespace 7.
  const auto namespace_index =
      static_cast<scada::NamespaceIndex>(source.namespace_index() & 0xFFFF);
  if (source.has_numeric_id())
    return scada::NodeId(source.numeric_id(), namespace_index);
  if (source.has_string_id())
    return scada::NodeId(source.string_id(), namespace_index);
  if (source.has_opaque_id()) {
    const std::string& bytes = source.opaque_id();
    // Built from the string's whole range, so zero bytes inside the identifier are kept.
    return scada::NodeId(scada::ByteString(bytes.begin(), bytes.end()),
                         namespace_index);
  }
  return scada::NodeId();
}

// The kind alone decides which field is read. An absent field therefore gives the default of that
// kind, not an empty variant: a DATE_TIME without a time becomes the null time.
scada::Variant FromProtocol(const protocol::Variant& source) {
  // An absent rank reads as 0, a scalar. Only one-dimensional arrays of localized texts have a way
  // back; the other arrays must stop here, or the switch below would turn them into a scalar of
  // their element kind.
  if (source.rank() != 0) {
    if (source.rank() != 1 ||
        source.data_type() != scada::Variant::LOCALIZED_TEXT) {
      return scada::Variant();
    }
    std::vector<scada::LocalizedText> texts;
    texts.reserve(source.string_array_utf8_size());
    // Empty texts are kept too, so the elements hold their positions.
    for (const std::string& text : source.string_array_utf8())
      texts.push_back(base::UTF8ToUTF16(text));
    return scada::Variant(std::move(texts));
  }

  // One 64-bit field carries all the integer kinds. The casts below keep the low bits without a
  // range check: 300 read as UINT8 gives 44.
  const int64_t int_value = source.int_value();
  switch (source.data_type()) {
    case scada::Variant::BOOL:
      return scada::Variant(source.bool_value());
    case scada::Variant::INT8:
      return scada::Variant(static_cast<int8_t>(int_value));
    case scada::Variant::UINT8:
      return scada::Variant(static_cast<uint8_t>(int_value));
    case scada::Variant::INT16:
      return scada::Variant(static_cast<int16_t>(int_value));
    case scada::Variant::UINT16:
      return scada::Variant(static_cast<uint16_t>(int_value));
    case scada::Variant::INT32:
      return scada::Variant(static_cast<int32_t>(int_value));
    case scada::Variant::UINT32:
      return scada::Variant(static_cast<uint32_t>(int_value));
    case scada::Variant::INT64:
      return scada::Variant(static_cast<int64_t>(int_value));
    case scada::Variant::UINT64:
      // Undoes the cast of the writer: the largest `uint64_t` travels as -1 and comes back
      // unchanged.
      return scada::Variant(static_cast<uint64_t>(int_value));
    case scada::Variant::DOUBLE:
      return scada::Variant(source.double_value());
    case scada::Variant::BYTE_STRING: {
      const std::string& bytes = source.byte_string_value();
      return scada::Variant(scada::ByteString(bytes.begin(), bytes.end()));
    }
    case scada::Variant::STRING:
      return scada::Variant(Utf8ToAnsi(source.string_value_utf8()));
    case scada::Variant::QUALIFIED_NAME:
      // The writer sends the text alone, so a name from namespace 5 comes back in namespace 0.
      return scada::Variant(
          scada::QualifiedName(Utf8ToAnsi(source.string_value_utf8()), 0));
    case scada::Variant::LOCALIZED_TEXT:
      return scada::Variant(
          scada::LocalizedText(base::UTF8ToUTF16(source.string_value_utf8())));
    case scada::Variant::NODE_ID:
      // Without the field the result is still of kind NODE_ID and holds the null id; it is not an
      // empty variant.
      return scada::Variant(source.has_node_id_value()
                                ? FromProtocol(source.node_id_value())
                                : scada::NodeId());
    case scada::Variant::DATE_TIME:
      return scada::Variant(TimeFromRaw(source.time()));
    default:
      return scada::Variant();
  }
}

// An absent aggregate type leaves the filter's own default in place, and an absent start time
// reads as the null time.
scada::AggregateFilter FromProtocol(const protocol::AggregateFilter& source) {
  scada::AggregateFilter filter;
  filter.start_time = TimeFromRaw(static_cast<int64_t>(source.start_time()));
  // Taken as it stands: a length that does not fit a signed count becomes a
  // negative interval, which the aggregating services refuse.
  filter.interval = base::TimeDelta::FromMicroseconds(
      static_cast<int64_t>(source.interval()));
  if (source.has_aggregate_type())
    filter.aggregate_type = FromProtocol(source.aggregate_type());
  return filter;
}

// The result holds either the filter or, when none was sent, `std::monostate`; the caller tells
// the two apart by the alternative held.
scada::MonitoringParameters FromProtocol(
    const protocol::MonitoringParameters& source) {
  if (source.has_aggregate_filter())
    return FromProtocol(source.aggregate_filter());
  return {};
}

scada::NodeAttributes FromProtocol(const protocol::Attributes& source) {
  scada::NodeAttributes attributes;
  // The browse name keeps the received bytes as they are.
  if (source.has_browse_name_utf8())
    attributes.browse_name = scada::QualifiedName(source.browse_name_utf8(), 0);
  if (source.has_display_name_utf8())
    attributes.display_name = base::UTF8ToUTF16(source.display_name_utf8());
  if (source.has_data_type_id())
    attributes.data_type = FromProtocol(source.data_type_id());
  // Presence of the field engages the optional, whatever it contains: an empty value message gives
  // an engaged empty variant, and an absent one leaves `std::nullopt`.
  if (source.has_value()) attributes.value = FromProtocol(source.value());
  return attributes;
}

scada::ReadValueId FromProtocol(const protocol::ReadValueId& source) {
  return {FromProtocol(source.node_id()), FromProtocol(source.attribute_id())};
}

// A cast by number, so the enumerators must have equal numbers on both sides. Nothing is checked
// here; unknown numbers are refused earlier, when the message is parsed. The two enum overloads
// below work in the same way.
scada::AttributeId FromProtocol(protocol::AttributeId source) {
  return static_cast<scada::AttributeId>(source);
}

scada::BrowseDirection FromProtocol(protocol::BrowseDirection source) {
  return static_cast<scada::BrowseDirection>(source);
}

scada::NodeClass FromProtocol(protocol::NodeClass source) {
  return static_cast<scada::NodeClass>(source);
}

// At most one identifier field is written, and namespace 0 is left out, so the null id leaves the
// message empty.
void ToProtocol(const scada::NodeId& source, protocol::NodeId& target) {
  if (source.namespace_index() != 0)
    target.set_namespace_index(source.namespace_index());
  switch (source.type()) {
    case scada::NodeIdType::Numeric:
      // The reader takes a message without an identifier as the null id, so number 0 needs no
      // field.
      if (source.GetNumericId() != 0)
        target.set_numeric_id(source.GetNumericId());
      break;
    case scada::NodeIdType::String:
      target.set_string_id(source.GetStringId());
      break;
    case scada::NodeIdType::Opaque: {
      const scada::ByteString& bytes = source.GetOpaqueId();
      target.set_opaque_id(bytes.data(), bytes.size());
      break;
    }
  }
}

// Sends the full code, while the data value and browse result writers send the bare `status_code`.
void ToProtocol(const scada::Status& source, protocol::Status& target) {
  target.set_code(source.full_code());
}

// For an array `element_type()` is the kind of its elements, so scalars and arrays share
// `data_type` and the rank alone separates them. An empty variant writes nothing at all.
void ToProtocol(const scada::Variant& source, protocol::Variant& target) {
  const scada::Variant::Type kind = source.element_type();
  if (kind == scada::Variant::EMPTY) return;
  target.set_data_type(kind);

  // The rank is written for arrays only. An `int32_t` array goes out as its kind and rank 1
  // without elements, and the reader turns that into an empty variant.
  if (source.is_array()) {
    target.set_rank(1);
    // Only texts travel as arrays; other arrays say their kind alone.
    if (const auto* texts =
            source.get_if<std::vector<scada::LocalizedText>>()) {
      for (const scada::LocalizedText& text : *texts)
        target.add_string_array_utf8(base::UTF16ToUTF8(text));
    }
    return;
  }

  // Signed kinds widen with their sign and unsigned ones with zeros: `int8_t` -1 is sent as -1,
  // `uint8_t` 0xFF as 255.
  switch (kind) {
    case scada::Variant::BOOL:
      target.set_bool_value(source.get<bool>());
      break;
    case scada::Variant::INT8:
      target.set_int_value(source.get<int8_t>());
      break;
    case scada::Variant::UINT8:
      target.set_int_value(source.get<uint8_t>());
      break;
    case scada::Variant::INT16:
      target.set_int_value(source.get<int16_t>());
      break;
    case scada::Variant::UINT16:
      target.set_int_value(source.get<uint16_t>());
      break;
    case scada::Variant::INT32:
      target.set_int_value(source.get<int32_t>());
      break;
    case scada::Variant::UINT32:
      target.set_int_value(source.get<uint32_t>());
      break;
    case scada::Variant::INT64:
      target.set_int_value(source.get<int64_t>());
      break;
    case scada::Variant::UINT64:
      // The field is signed, so values from 2^63 up travel as negative numbers with the same bits.
      target.set_int_value(static_cast<int64_t>(source.get<uint64_t>()));
      break;
    case scada::Variant::DOUBLE:
      target.set_double_value(source.get<double>());
      break;
    case scada::Variant::BYTE_STRING: {
      const scada::ByteString& bytes = source.get<scada::ByteString>();
      target.set_byte_string_value(bytes.data(), bytes.size());
      break;
    }
    case scada::Variant::STRING:
      target.set_string_value_utf8(AnsiToUtf8(source.get<std::string>()));
      break;
    case scada::Variant::QUALIFIED_NAME:
      target.set_string_value_utf8(
          AnsiToUtf8(source.get<scada::QualifiedName>().name));
      break;
    case scada::Variant::LOCALIZED_TEXT:
      target.set_string_value_utf8(
          base::UTF16ToUTF8(source.get<scada::LocalizedText>()));
      break;
    case scada::Variant::NODE_ID:
      ToProtocol(source.get<scada::NodeId>(), *target.mutable_node_id_value());
      break;
    case scada::Variant::DATE_TIME:
      target.set_time(RawFromTime(source.get<base::Time>()));
      break;
    default:
      // Expanded node ids and extension objects say their kind alone.
      break;
  }
}

// The qualifier is written even when it is 0. The times, the value and the status are left out at
// their defaults, so an absent status code stands for Good.
void ToProtocol(const scada::DataValue& source, protocol::DataValue& target) {
  if (const int64_t server_time = RawFromTime(source.server_time))
    target.set_server_time(static_cast<uint64_t>(server_time));
  if (const int64_t source_time = RawFromTime(source.source_time))
    target.set_source_time(static_cast<uint64_t>(source_time));
  if (!source.value.is_null())
    ToProtocol(source.value, *target.mutable_value());
  target.set_qualifier(source.qualifier);
  if (source.status_code != scada::StatusCode::Good)
    target.set_status_code(static_cast<uint32_t>(source.status_code));
}

// Time, severity and acknowledge id are written even when they are 0; the other fields appear only
// when they hold something.
void ToProtocol(const scada::Event& source, protocol::Event& target) {
  target.set_time(static_cast<uint64_t>(RawFromTime(source.time)));
  target.set_severity(source.severity);
  if (!source.node_id.IsNull())
    ToProtocol(source.node_id, *target.mutable_source_node_id());
  if (!source.user_id.IsNull())
    ToProtocol(source.user_id, *target.mutable_user_node_id());
  if (!source.value.is_null())
    ToProtocol(source.value, *target.mutable_value());
  if (source.qualifier != 0) target.set_qualifier(source.qualifier);
  if (!source.message.empty())
    target.set_message_utf8(base::UTF16ToUTF8(source.message));
  // False is not written: absence stands for an event that is not acknowledged.
  if (source.acked) target.set_acknowledged(true);
  target.set_acknowledge_id(source.acknowledge_id);
  if (const int64_t acknowledged_time = RawFromTime(source.acknowledged_time))
    target.set_acknowledge_time(static_cast<uint64_t>(acknowledged_time));
  if (!source.acknowledged_user_id.IsNull())
    ToProtocol(source.acknowledged_user_id,
               *target.mutable_acknowledge_user_id());
}

// Status and references are independent: references are written whatever the status is, and a Good
// status is left out.
void ToProtocol(const scada::BrowseResult& source,
                protocol::BrowseResult& target) {
  if (source.status_code != scada::StatusCode::Good)
    target.set_status_code(static_cast<uint32_t>(source.status_code));
  target.mutable_references()->Reserve(
      static_cast<int>(source.references.size()));
  for (const scada::ReferenceDescription& reference : source.references)
    ToProtocol(reference, *target.add_references());
}

// All three fields are written, `forward` also when false. Unlike in events, a null id still
// creates its empty submessage here.
void ToProtocol(const scada::ReferenceDescription& source,
                protocol::ReferenceDescription& target) {
  ToProtocol(source.reference_type_id, *target.mutable_reference_type_id());
  target.set_forward(source.forward);
  ToProtocol(source.node_id, *target.mutable_node_id());
}

// `verb` is a set of bits and each one gets its own field. A clear bit leaves its field absent,
// not false: 5, which is 1 | 4, gives `node_added` and `reference_added` alone.
void ToProtocol(const scada::ModelChangeEvent& source,
                protocol::ModelChangeEvent& target) {
  if (!source.node_id.IsNull())
    ToProtocol(source.node_id, *target.mutable_node_id());
  if (!source.type_definition_id.IsNull())
    ToProtocol(source.type_definition_id, *target.mutable_type_definition_id());
  if (source.verb & scada::ModelChangeEvent::NodeAdded)
    target.set_node_added(true);
  if (source.verb & scada::ModelChangeEvent::NodeDeleted)
    target.set_node_deleted(true);
  if (source.verb & scada::ModelChangeEvent::ReferenceAdded)
    target.set_reference_added(true);
  if (source.verb & scada::ModelChangeEvent::ReferenceDeleted)
    target.set_reference_deleted(true);
}

// Replaces what the target held, unlike the message writers. The size is passed, so zero bytes
// survive and an empty source gives an empty string.
void ToProtocol(const std::vector<char>& source, std::string& target) {
  target.assign(source.data(), source.size());
}
