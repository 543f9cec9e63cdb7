// Test-only: what the tests of report control blocks compare, the calls of
// a data handler and the Writes of a block as the server receives them.

#ifndef SERVER_DEVICE_IEC61850_RCB_DATA_FOR_TESTING_H_
#define SERVER_DEVICE_IEC61850_RCB_DATA_FOR_TESTING_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/data_value.h"
#include "core/variant.h"
#include "mms/testing/iec61850_scripts.h"
#include "server/device/iec61850/mms_reference.h"

namespace iec61850::test_util {

// One call per report: the members and the values as text ("-" for a
// default value).
struct DataCalls {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> calls;

  std::function<void(std::shared_ptr<const std::vector<mms::reference>>,
                     std::vector<scada::DataValue>)>
  Handler() {
    return [this](std::shared_ptr<const std::vector<mms::reference>> members,
                  std::vector<scada::DataValue> values) {
      std::string call;
      for (size_t i = 0; i < values.size(); ++i) {
        call += (i ? " " : "") + (*members)[i] + "=" +
                (values[i] == scada::DataValue()
                     ? std::string("-")
                     : scada::ToString(values[i].value));
      }
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(std::move(call));
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return calls.size() >= n; });
  }
  // The calls so far, while reports may still arrive.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

// A Write of items of domain LD1 as the server receives it.
inline mms_testing::Bytes WriteRequest(uint32_t id,
                                       const std::vector<std::string>& items,
                                       const mms_testing::Bytes& data) {
  using mms_testing::Cat;
  using mms_testing::Tlv;
  mms_testing::Bytes names;
  for (const auto& item : items)
    names = Cat({names, mms_testing::VariableName("LD1", item)});
  return Tlv(0xA0, Cat({Tlv(0x02, {static_cast<uint8_t>(id)}),
                        Tlv(0xA5, Cat({Tlv(0xA0, names), Tlv(0xA0, data)}))}));
}

}  // namespace iec61850::test_util

#endif  // SERVER_DEVICE_IEC61850_RCB_DATA_FOR_TESTING_H_
