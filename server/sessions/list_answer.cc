#include "server/sessions/list_answer.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>

namespace {

using google::protobuf::io::CodedOutputStream;

constexpr uint32_t kVarint = 0;
constexpr uint32_t kLengthDelimited = 2;

// Fields of protocol::Message, protocol::Response and protocol::Status.
constexpr int kMessageResponses = 3;
constexpr int kResponseRequestId = 1;
constexpr int kResponseStatus = 2;
constexpr int kStatusCode = 1;

uint32_t Tag(int field, uint32_t wire_type) {
  return (static_cast<uint32_t>(field) << 3) | wire_type;
}

size_t VarintSize(uint64_t value) {
  return CodedOutputStream::VarintSize64(value);
}

// Writes `value` as a varint ending just before `end`; returns where it
// starts.
char* PutVarintBefore(char* end, uint64_t value) {
  char* start = end - VarintSize(value);
  CodedOutputStream::WriteVarint64ToArray(value,
                                          reinterpret_cast<uint8_t*>(start));
  return start;
}

}  // namespace

AnswerWriter::AnswerWriter(uint32_t request_id, int result_field,
                           int item_field, size_t max_message_size)
    : request_id_(request_id),
      result_field_(result_field),
      item_field_(item_field),
      max_items_size_(
          max_message_size > kHeaderRoom ? max_message_size - kHeaderRoom : 0),
      buffer_(kHeaderRoom, '\0') {}

size_t AnswerWriter::ItemSize(const google::protobuf::MessageLite& item) const {
  const size_t size = item.ByteSizeLong();
  return VarintSize(Tag(item_field_, kLengthDelimited)) + VarintSize(size) +
         size;
}

bool AnswerWriter::TryAppend(const google::protobuf::MessageLite& item,
                             size_t reserve) {
  const size_t used = buffer_.size() - kHeaderRoom;
  if (used + ItemSize(item) + reserve > max_items_size_) return false;
  Append(item);
  return true;
}

size_t AnswerWriter::HeldAfter(
    const google::protobuf::MessageLite& item) const {
  return HeldAfter(ItemSize(item));
}

size_t AnswerWriter::HeldAfter(size_t bytes) const {
  const size_t needed = buffer_.size() + bytes;
  const size_t capacity = buffer_.capacity();
  if (needed <= capacity) return capacity;
  // Append grows it to double, or what the item needs; the library rounds
  // a growth of less than double up to double.
  return std::max(needed, capacity * 2);
}

void AnswerWriter::Append(const google::protobuf::MessageLite& item) {
  // ItemSize has cached the item's sizes.
  const size_t size = ItemSize(item);
  const size_t start = buffer_.size();
  // Grown by doubling, but never past the largest answer.
  if (buffer_.capacity() < start + size) {
    buffer_.reserve(std::max(
        start + size,
        std::min(buffer_.capacity() * 2, kHeaderRoom + max_items_size_)));
  }
  buffer_.resize(start + size);
  uint8_t* out = reinterpret_cast<uint8_t*>(buffer_.data() + start);
  out = CodedOutputStream::WriteVarint32ToArray(
      Tag(item_field_, kLengthDelimited), out);
  out = CodedOutputStream::WriteVarint64ToArray(item.GetCachedSize(), out);
  item.SerializeWithCachedSizesToArray(out);
}

void AnswerWriter::Clear() {
  buffer_.resize(kHeaderRoom);
  buffer_.shrink_to_fit();
}

std::string_view AnswerWriter::Finish(const scada::Status& status) {
  const size_t items_size = buffer_.size() - kHeaderRoom;
  // Written backwards from the items: the result field's length and tag,
  // the status, the request id, then the message's field of the response.
  char* end = buffer_.data() + kHeaderRoom;
  char* p = PutVarintBefore(end, items_size);
  p = PutVarintBefore(p, Tag(result_field_, kLengthDelimited));
  p = PutVarintBefore(p, status.full_code());
  p = PutVarintBefore(p, Tag(kStatusCode, kVarint));
  p = PutVarintBefore(p, 1 + VarintSize(status.full_code()));
  p = PutVarintBefore(p, Tag(kResponseStatus, kLengthDelimited));
  p = PutVarintBefore(p, request_id_);
  p = PutVarintBefore(p, Tag(kResponseRequestId, kVarint));
  const size_t response_size = static_cast<size_t>(end - p) + items_size;
  p = PutVarintBefore(p, response_size);
  p = PutVarintBefore(p, Tag(kMessageResponses, kLengthDelimited));
  return std::string_view(p, buffer_.data() + buffer_.size() - p);
}
