// Feeds an `Aggregator` raw values of arbitrary times, sorted in its
// direction and split into arbitrary batches, under an arbitrary filter
// (start, interval of any sign, aggregate type). It must always finish, give
// at most one result per value, and give the intervals in its direction.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "server/items/aggregate/aggregator.h"

namespace {

// Reads the input from its front without owning the bytes. Reads past the end give zeros, so
// callers need no length checks.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return size_ == 0; }

  uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }

  // The first byte read is the highest. With only 0x01 left, the other seven read as zero and the
  // result is 0x0100000000000000.
  int64_t Int64() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | Byte();
    return static_cast<int64_t>(value);
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

base::Time FuzzTime(int64_t us) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(us));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr uint32_t kTypes[] = {2344, 2342, 2352, 2346,
                                        2347, 2357, 2358, 9999};
  FuzzInput input(data, size);
  // Bit 0 is the direction, bits 1 to 3 index `kTypes`: 0x05 gives forward and 2352.
  const uint8_t flags = input.Byte();
  const bool forward = flags & 1;
  scada::AggregateFilter filter;
  filter.aggregate_type = scada::NodeId(kTypes[(flags >> 1) % 8], 0);
  filter.start_time = FuzzTime(input.Int64());
  filter.interval = base::TimeDelta::FromMicroseconds(input.Int64());

  // Small times often, so that values share intervals.
  std::vector<scada::DataValue> values;
  // Each round takes at least one byte, so the loop ends even without the cap.
  while (!input.empty() && values.size() < 4096) {
    const uint8_t kind = input.Byte();
    // Bit 7 of `kind` chooses a full eight-byte time; otherwise one signed byte gives -128 to 127
    // microseconds.
    const int64_t time =
        (kind & 0x80) ? input.Int64() : static_cast<int8_t>(input.Byte());
    scada::Variant value;
    switch (kind & 3) {
      case 0:
        value = static_cast<double>(static_cast<int8_t>(kind));
        break;
      case 1:
        value = "text";
        break;
      // The variant stays as default-constructed, so values without content are fed too.
      case 2:
        break;
      case 3:
        value = static_cast<int32_t>(kind);
        break;
    }
    values.emplace_back(std::move(value), (kind >> 2) & 1, FuzzTime(time),
                        FuzzTime(time));
  }
  // Values of equal time keep their input order, so a given input always replays the same way.
  std::stable_sort(values.begin(), values.end(),
                   [forward](const auto& a, const auto& b) {
                     return forward ? a.source_time < b.source_time
                                    : a.source_time > b.source_time;
                   });

  std::vector<scada::DataValue> output;
  Aggregator aggregator(forward, filter, output);
  std::span<const scada::DataValue> rest(values);
  // Batch sizes cycle through 1, 4, 6, 5, 2, 7. The step is never zero, so `rest` shrinks each
  // round.
  for (size_t step = 1; !rest.empty(); step = step * 3 % 7 + 1) {
    const size_t count = std::min(step, rest.size());
    aggregator.AddValues(rest.first(count));
    rest = rest.subspan(count);
  }
  aggregator.Flush();

  if (output.size() > values.size()) std::abort();
  for (size_t i = 1; i < output.size(); ++i) {
    // The comparison is strict: two results with the same source time abort as well.
    const bool in_order =
        forward ? output[i - 1].source_time < output[i].source_time
                : output[i - 1].source_time > output[i].source_time;
    if (!in_order) std::abort();
  }
  for (const auto& result : output) {
    if (result.server_time < result.source_time) std::abort();
  }
  return 0;
}
