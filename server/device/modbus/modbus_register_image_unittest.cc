#include "server/device/modbus/modbus_register_image.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace modbus {
namespace {

using Bytes = std::vector<uint8_t>;

// A transmission map whose entries the test sets directly; it records the
// upstream writes.
class FakeTransmissionMap : public TransmissionMap {
 public:
  struct WriteRecord {
    size_t index;
    double value;
  };

  size_t Add(int32_t info_address, scada::Variant value) {
    const size_t index = AddItem(info_address);
    live_.push_back(true);
    Set(index, std::move(value));
    return index;
  }
  void Set(size_t index, scada::Variant value) {
    SetItemValue(index, scada::DataValue(std::move(value), 0, {}, {}), false);
  }
  void Kill(size_t index) { live_[index] = false; }

  // TransmissionMap:
  bool IsLive(size_t index) const override {
    return index < live_.size() && live_[index];
  }
  void Write(size_t index, double value, const scada::NodeId& user_id,
             const scada::WriteFlags& flags,
             scada::StatusCallback callback) override {
    writes.push_back({index, value});
    callback(scada::StatusCode::Good);
  }

  std::vector<WriteRecord> writes;

 private:
  std::vector<bool> live_;
};

class ModbusRegisterImageTest : public ::testing::Test {
 protected:
  Bytes Answer(const Bytes& request) { return image_.BuildResponse(request); }

  FakeTransmissionMap map_;
  ModbusRegisterImage image_;
};

TEST_F(ModbusRegisterImageTest, AnswersReadsOfTheFourAreas) {
  map_.Add(40001, scada::Variant(1234));
  map_.Add(40003, scada::Variant(-2));
  map_.Add(1, scada::Variant(true));
  map_.Add(10010, scada::Variant(true));
  map_.Add(30002, scada::Variant(70000.0));  // Low 16 bits: 0x1170.
  map_.Add(25000, scada::Variant(5));        // No area: left out.
  image_.Reset(&map_);

  struct Case {
    Bytes request;
    Bytes response;
  };
  const Case cases[] = {
      {{3, 0, 0, 0, 3}, {3, 6, 0x04, 0xD2, 0, 0, 0xFF, 0xFE}},
      {{1, 0, 0, 0, 10}, {1, 2, 0x01, 0x00}},
      {{2, 0, 8, 0, 2}, {2, 1, 0x02}},
      {{4, 0, 0, 0, 2}, {4, 4, 0, 0, 0x11, 0x70}},
      // Past the image: zeros.
      {{3, 0x10, 0, 0, 2}, {3, 4, 0, 0, 0, 0}},
      {{1, 0x10, 0, 0, 9}, {1, 2, 0, 0}},
      // Start and quantity add up beyond 16 bits: zeros, never register or
      // coil 0 again.
      {{3, 0xFF, 0xFF, 0, 2}, {3, 4, 0, 0, 0, 0}},
      {{1, 0xFF, 0xFF, 0, 8}, {1, 1, 0}},
      // The limits themselves.
      {{3, 0, 0, 0, 50}, [] {
         Bytes r = {3, 100, 0x04, 0xD2, 0, 0, 0xFF, 0xFE};
         r.resize(102);
         return r;
       }()},
      {{1, 0, 0, 0x03, 0x20}, [] {
         Bytes r = {1, 100, 1};
         r.resize(102);
         return r;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.request));
    EXPECT_EQ(Answer(c.request), c.response);
  }
  EXPECT_TRUE(map_.writes.empty());
}

TEST_F(ModbusRegisterImageTest, RefusesWhatItCannotAnswer) {
  image_.Reset(&map_);
  struct Case {
    Bytes request;
    std::string what;
  };
  const Case cases[] = {
      {{}, "read error"},
      {{3, 0, 0, 0}, "read error"},
      {{16, 0, 0, 0, 2, 4, 0, 1, 0}, "read error"},
      {{3, 0, 0, 0, 51}, "std::exception"},
      {{4, 0, 0, 0, 0}, "std::exception"},
      {{1, 0, 0, 0x03, 0x21}, "std::exception"},
      {{2, 0, 0, 0, 0}, "std::exception"},
      {{5, 0, 0, 0x00, 0xFF}, "std::exception"},
      {{16, 0, 0, 0, 2, 3, 0, 1, 0, 2}, "std::exception"},
      {{6, 0, 0, 0, 1}, "std::exception"},
      {{0x83, 2}, "std::exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.request));
    try {
      Answer(c.request);
      ADD_FAILURE() << "answered";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
  EXPECT_TRUE(map_.writes.empty());
}

TEST_F(ModbusRegisterImageTest, WritesReachTheLiveItemsInRange) {
  const size_t coil = map_.Add(3, scada::Variant(false));
  const size_t coil_twin = map_.Add(3, scada::Variant(false));
  const size_t stale_coil = map_.Add(3, scada::Variant(false));
  map_.Kill(stale_coil);
  map_.Add(4, scada::Variant(false));
  map_.Add(10003, scada::Variant(false));  // A discrete input is not a coil.
  const size_t h0 = map_.Add(40001, scada::Variant(0));
  const size_t h1 = map_.Add(40002, scada::Variant(0));
  map_.Add(40003, scada::Variant(0));
  map_.Add(30001, scada::Variant(0));
  image_.Reset(&map_);

  EXPECT_EQ(Answer({5, 0, 2, 0xFF, 0}), (Bytes{5, 0, 2, 0xFF, 0}));
  ASSERT_EQ(map_.writes.size(), 2u);
  EXPECT_EQ(map_.writes[0].index, coil);
  EXPECT_EQ(map_.writes[1].index, coil_twin);
  EXPECT_EQ(map_.writes[0].value, 1.0);
  // The image waits for the source's value to come back.
  EXPECT_EQ(Answer({1, 0, 2, 0, 1}), (Bytes{1, 1, 0}));

  map_.writes.clear();
  EXPECT_EQ(Answer({5, 0, 2, 0, 0}), (Bytes{5, 0, 2, 0, 0}));
  ASSERT_EQ(map_.writes.size(), 2u);
  EXPECT_EQ(map_.writes[0].value, 0.0);

  map_.writes.clear();
  EXPECT_EQ(Answer({16, 0, 0, 0, 2, 4, 0xFF, 0xFE, 0x12, 0x34}),
            (Bytes{16, 0, 0, 0, 2}));
  ASSERT_EQ(map_.writes.size(), 2u);
  EXPECT_EQ(map_.writes[0].index, h0);
  EXPECT_EQ(map_.writes[0].value, 65534.0);
  EXPECT_EQ(map_.writes[1].index, h1);
  EXPECT_EQ(map_.writes[1].value, 0x1234);

  // Near the top of the numbering the range does not wrap onto 0.
  map_.writes.clear();
  EXPECT_EQ(Answer({16, 0xFF, 0xFF, 0, 2, 4, 0, 1, 0, 2}),
            (Bytes{16, 0xFF, 0xFF, 0, 2}));
  EXPECT_TRUE(map_.writes.empty());
}

TEST_F(ModbusRegisterImageTest, WritesNeedAMap) {
  EXPECT_THROW(Answer({5, 0, 0, 0xFF, 0}), std::exception);
  EXPECT_THROW(Answer({16, 0, 0, 0, 1, 2, 0, 1}), std::exception);
  // Reads answer from the empty image.
  EXPECT_EQ(Answer({3, 0, 0, 0, 1}), (Bytes{3, 2, 0, 0}));
  image_.Reset(&map_);
  image_.Reset(nullptr);
  EXPECT_THROW(Answer({5, 0, 0, 0xFF, 0}), std::exception);
}

TEST_F(ModbusRegisterImageTest, ResetKeepsOnlyLiveEntries) {
  // An item at 40001 restarted twice: its second entry, at 40001 too, is
  // stale and lies after the live entry of another item at 40001. Its old
  // value must not show.
  const size_t other = map_.Add(40001, scada::Variant(11));
  const size_t old_entry = map_.Add(40001, scada::Variant(99));
  map_.Kill(old_entry);
  map_.Add(40005, scada::Variant(99));
  // A stale coil that was on, and a live one beside it that is off.
  const size_t stale_coil = map_.Add(1, scada::Variant(true));
  map_.Kill(stale_coil);
  map_.Add(2, scada::Variant(false));
  image_.Reset(&map_);
  EXPECT_EQ(image_.GetRegister(HOLDREG, 0), 11);
  EXPECT_EQ(image_.GetRegister(HOLDREG, 4), 99);
  EXPECT_FALSE(image_.GetBit(COIL, 0));

  // Updates follow the entries; a bit is cleared again.
  map_.Set(other, scada::Variant(12));
  image_.UpdateItem(map_.items()[other]);
  EXPECT_EQ(image_.GetRegister(HOLDREG, 0), 12);
  TransmissionMap::Item coil{2, scada::DataValue(scada::Variant(true), 0, {},
                                                 {})};
  image_.UpdateItem(coil);
  EXPECT_TRUE(image_.GetBit(COIL, 1));
  coil.value.value = scada::Variant(false);
  image_.UpdateItem(coil);
  EXPECT_FALSE(image_.GetBit(COIL, 1));

  // A reset shrinks the image to what the live items hold.
  map_.Kill(other);
  image_.Reset(&map_);
  EXPECT_EQ(image_.GetRegister(HOLDREG, 0), 0);
  EXPECT_EQ(image_.GetRegister(HOLDREG, 4), 99);
}

}  // namespace
}  // namespace modbus
