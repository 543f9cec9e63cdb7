// A 100-value read through the operator protocol's conversions, against the
// bare protocol buffer work on the same prebuilt messages:
//   BM_ReadRequest: the request frame's prefix read, the Message parsed and
//     its 100 ReadValueIds converted; baseline BM_ReadRequestParseOnly.
//   BM_ReadResponse: 100 data values (doubles, both times, a qualifier)
//     converted into a response and serialised behind its prefix; baseline
//     BM_ReadResponseSerializeOnly, which serialises the prebuilt response.
// Message objects and buffers are reused in both, as the server may.

#include <cstdint>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/data_value.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"

namespace {

// Sets the entry count of both the request and the response, so their timings cover messages with
// the same number of values.
constexpr int kValueCount = 100;

// Writes the size least significant byte first: 300 is 0x12C and becomes 2C 01 00 00. The cast
// keeps the low eight bits of each shift, so a size beyond 32 bits would lose its upper part.
std::string BenchPrefix(size_t size) {
  std::string prefix(4, '\0');
  for (int i = 0; i < 4; ++i) prefix[i] = static_cast<char>(size >> (8 * i));
  return prefix;
}

// Reverses `BenchPrefix`; the frame must hold at least four bytes. Each char goes through uint8_t
// first, because a signed char of 0x80 or more would be sign-extended and set all the higher bits.
// The last byte is widened to uint32_t so that its shift by 24 cannot reach the sign bit of an
// int.
uint32_t BenchReadPrefix(const std::string& frame) {
  return static_cast<uint8_t>(frame[0]) | static_cast<uint8_t>(frame[1]) << 8 |
         static_cast<uint8_t>(frame[2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(frame[3])) << 24;
}

std::string MakeRequestFrame() {
  protocol::Message message;
  protocol::Request& request = *message.add_requests();
  request.set_request_id(77);
  for (int i = 0; i < kValueCount; ++i) {
    protocol::ReadValueId& value_id = *request.mutable_read()->add_value_id();
    // The ids run from 10000 to 10099, so no two entries are the same.
    ToProtocol(scada::NodeId(static_cast<scada::NumericId>(10000 + i), 7),
               *value_id.mutable_node_id());
    value_id.set_attribute_id(protocol::VALUE);
  }
  std::string payload = message.SerializeAsString();
  return BenchPrefix(payload.size()) + payload;
}

std::vector<scada::DataValue> MakeValues() {
  std::vector<scada::DataValue> values;
  for (int i = 0; i < kValueCount; ++i) {
    // Successive values are one microsecond apart, and the same time is passed for both time
    // arguments.
    const base::Time time = base::Time::FromDeltaSinceWindowsEpoch(
        base::TimeDelta::FromMicroseconds(13350000000000000 + i));
    values.emplace_back(scada::Variant(i * 1.5), 0x10, time, time);
  }
  return values;
}

void FillResponse(const std::vector<scada::DataValue>& values,
                  protocol::Message& message) {
  // Without this, a reused message would gain one more response on each call. Clearing also lets
  // protobuf keep the submessages it has allocated for the next fill.
  message.Clear();
  protocol::Response& response = *message.add_responses();
  response.set_request_id(77);
  ToProtocol(scada::Status(), *response.mutable_status());
  protocol::ReadResult& result = *response.mutable_read_result();
  // Reserves room for the element pointers only; the elements themselves are still made or reused
  // by `add_value`.
  result.mutable_value()->Reserve(static_cast<int>(values.size()));
  for (const scada::DataValue& value : values)
    ToProtocol(value, *result.add_value());
}

void SerializeFramed(const protocol::Message& message, std::string& frame) {
  // The size has to be known before the payload is written, since the prefix goes in front of it.
  // `assign` then drops the previous frame but can reuse the string's memory.
  const size_t size = message.ByteSizeLong();
  frame.assign(BenchPrefix(size));
  message.AppendPartialToString(&frame);
}

void BM_ReadRequest(benchmark::State& state) {
  const std::string frame = MakeRequestFrame();
  protocol::Message message;
  std::vector<scada::ReadValueId> value_ids;
  for (auto _ : state) {
    const uint32_t size = BenchReadPrefix(frame);
    // Parsing starts behind the four prefix bytes and takes its length from the prefix, as a
    // receiver would.
    message.ParseFromArray(frame.data() + 4, static_cast<int>(size));
    // Clearing keeps the vector's capacity, so only the first pass pays for its growth.
    value_ids.clear();
    for (const protocol::ReadValueId& value_id :
         message.requests(0).read().value_id())
      value_ids.push_back(FromProtocol(value_id));
    benchmark::DoNotOptimize(value_ids.data());
  }
  // One item is a whole message of 100 values, not a single value.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadRequest);

void BM_ReadRequestParseOnly(benchmark::State& state) {
  const std::string frame = MakeRequestFrame();
  protocol::Message message;
  for (auto _ : state) {
    // The length comes from the frame itself and equals what the prefix says, so the same bytes
    // are parsed without the prefix read.
    message.ParseFromArray(frame.data() + 4,
                           static_cast<int>(frame.size() - 4));
    benchmark::DoNotOptimize(message.requests_size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadRequestParseOnly);

void BM_ReadResponse(benchmark::State& state) {
  const std::vector<scada::DataValue> values = MakeValues();
  protocol::Message message;
  std::string frame;
  for (auto _ : state) {
    FillResponse(values, message);
    SerializeFramed(message, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadResponse);

void BM_ReadResponseSerializeOnly(benchmark::State& state) {
  protocol::Message message;
  // Filled once outside the loop, which leaves only sizing, prefix and serialisation to be timed.
  FillResponse(MakeValues(), message);
  std::string frame;
  for (auto _ : state) {
    SerializeFramed(message, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadResponseSerializeOnly);

}  // namespace

BENCHMARK_MAIN();
