/*
 * Plays the master connection's part against a real engine: a test adds channels, calls `Rebuild`,
 * takes a request PDU from `PrepareNextRequest` and feeds hand-written reply bytes to
 * `HandleResponse`. Writes start at a channel, pass through a small test device into
 * `QueueChannelWrite`, and come back as recorded statuses. The fixture holds the engine, the
 * channels, a logger that keeps its lines and a clock that moves when told to. Most tests never
 * run the io_context, so a delayed rebuild or a posted completion does not happen in them; those
 * about teardown and the rebuild delay run it themselves.
 */
#include "server/device/modbus/request_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/time/tick_clock.h"
#include "common/logger.h"
#include "core/data_value.h"
#include "server/device/modbus/channel.h"

namespace modbus {
namespace {

using Bytes = std::vector<uint8_t>;

// Drops the severity and keeps the text in order. `Has` compares whole lines, so a changed word or
// number in a logged message fails the test.
class LineLogger : public Logger {
 public:
  void Write(LogSeverity severity, const char* message) override {
    lines.emplace_back(message);
  }
  bool Has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> lines;
};

// The device side of the channels: writes go to the engine as the device
// would send them.
class EngineTestDevice : public ModbusChannelDevice {
 public:
  void WriteChannel(const ModbusChannelAddress& address, double value,
                    const scada::NodeId& user_id,
                    const scada::WriteFlags& flags,
                    scada::StatusCallback callback) override {
    // Passes the test's `suspended` flag along, since the engine refuses a write by this argument
    // and not by any state of its own.
    engine->QueueChannelWrite(address, value, flags, suspended,
                              std::move(callback));
  }
  void CallChannel(const scada::NodeId& method_id,
                   const std::vector<scada::Variant>& arguments,
                   const scada::NodeId& user_id,
                   scada::StatusCallback callback) override {
    callback(scada::StatusCode::Bad_WrongMethodId);
  }

  // Not owned. `ResetEngine` points it at the new engine, because channel writes reach the queue
  // through this device.
  ModbusRequestEngine* engine = nullptr;
  bool suspended = false;
};

// Statuses a write completed with, one entry per completion.
struct Completions {
  scada::StatusCallback Callback() {
    // Appends instead of overwriting, so a write completed twice shows as two entries. The
    // callback keeps a raw `this`: the object must stay in place as long as the callback can still
    // run.
    return [this](scada::Status&& status) { statuses.push_back(status); };
  }
  std::vector<scada::Status> statuses;
};

// Member order matters. The engine takes a reference to `io_context_` and a pointer to `clock_`,
// so both are declared before it, and `channels_` comes last so that the channels are destroyed
// while their engine still exists.
class ModbusRequestEngineTest : public testing::Test {
 protected:
  ModbusRequestEngineTest() { ResetEngine(); }

  void ResetEngine() {
    // The old channels refer to the old engine, so they go before it is replaced. The clock, the
    // logged lines, `data_count_` and `exceptions_` are not reset and carry over into the next
    // case of a test.
    channels_.clear();
    engine_ = std::make_unique<ModbusRequestEngine>(
        logger_, io_context_, &clock_, [this] { ++data_count_; },
        [this](ExceptionCode code) { exceptions_.push_back(code); });
    device_.engine = engine_.get();
  }

  ModbusChannel& AddChannel(const char* text) {
    channels_.push_back(ModbusChannel::Create(&device_, engine_.get(),
                                              ParseChannelAddress(text)));
    // The channel lives on the heap, so the reference survives growth of the vector, but not
    // `ResetEngine` or `channels_.clear()`.
    return *channels_.back();
  }

  double Value(const ModbusChannel& channel) const {
    // Starts from -1, which no test expects, so that a channel without a number cannot pass for
    // one that read 0.
    double value = -1;
    channel.last_value().value.Get(value);
    return value;
  }

  // Sends the next poll and answers it with `response`.
  void Answer(const Bytes& response) {
    // A request must go out first, as a response is checked against the last one sent. With the
    // default zero interval a range is due at once. A failed ASSERT leaves just this helper; the
    // calling test goes on.
    ASSERT_FALSE(engine_->PrepareNextRequest().empty());
    engine_->HandleResponse(response);
  }

  std::string ResponseError(const Bytes& response) {
    try {
      engine_->HandleResponse(response);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    // An empty string means the response was accepted. Exceptions other than `std::runtime_error`
    // pass through and fail the test.
    return "";
  }

  void Write(ModbusChannel& channel, double value, Completions& completions,
             uint32_t flags = 0) {
    // Goes through the channel's own `Write`, so the channel's checks and value layout are tested
    // along with the queue.
    channel.Write(scada::AttributeId::VALUE, scada::Variant(value),
                  scada::WriteFlags(flags), scada::NodeId(),
                  completions.Callback());
  }

  boost::asio::io_context io_context_;
  base::TestTickClock clock_;
  std::shared_ptr<LineLogger> logger_ = std::make_shared<LineLogger>();
  EngineTestDevice device_;
  int data_count_ = 0;
  std::vector<ExceptionCode> exceptions_;
  std::unique_ptr<ModbusRequestEngine> engine_;
  std::vector<std::shared_ptr<ModbusChannel>> channels_;
};

// Channel texts count from 1 and ranges from 0. In the first case the offsets used are 0, 1, 6 and
// 7: the four unused ones between them equal `kMaxPollGap`, giving {0, 8}. In the second, offset 7
// leaves five unused and a new range starts. The DOUBLE at 65533 takes offsets 65532 to 65535, the
// end of the 16-bit address space.
TEST_F(ModbusRequestEngineTest, BuildsRangesFromChannelExtents) {
  struct Case {
    std::vector<const char*> channels;
    std::vector<ModbusRange> ranges;
  } cases[] = {
      {{"HOLDREG:1", "HOLDREG:2", "HOLDREG:FLOAT:7"}, {{0, 8}}},
      {{"HOLDREG:1", "HOLDREG:2", "HOLDREG:8"}, {{0, 2}, {7, 1}}},
      // A duplicate address and an overlap add nothing.
      {{"HOLDREG:3", "HOLDREG:3", "HOLDREG:INT32:3"}, {{2, 2}}},
      // A channel never straddles two ranges.
      {{"HOLDREG:31", "HOLDREG:FLOAT:32", "HOLDREG:1"}, {{0, 1}, {30, 3}}},
      {{"HOLDREG:DOUBLE:65533"}, {{65532, 4}}},
  };
  for (const auto& c : cases) {
    ResetEngine();
    for (const char* text : c.channels) AddChannel(text);
    engine_->Rebuild();
    EXPECT_EQ(engine_->poll_ranges(HOLDREG), c.ranges) << c.channels[0];
  }

  // Forty adjacent registers have no gap, so the split at offset 32 comes from `kMaxPollCount`
  // alone.
  ResetEngine();
  for (int i = 1; i <= 40; ++i)
    AddChannel(("HOLDREG:" + std::to_string(i)).c_str());
  engine_->Rebuild();
  EXPECT_EQ(engine_->poll_ranges(HOLDREG),
            (std::vector<ModbusRange>{{0, 32}, {32, 8}}));
}

// Offsets 0 to 30 are single registers and the FLOAT takes 31 and 32. Adding it to the first range
// would make 33 registers, over the limit of 32, so that range stops at 31 and the FLOAT opens the
// next one whole.
TEST_F(ModbusRequestEngineTest, ChannelAtTheSpanLimitIsRead) {
  for (int i = 1; i <= 31; ++i)
    AddChannel(("HOLDREG:" + std::to_string(i)).c_str());
  ModbusChannel& tail = AddChannel("HOLDREG:FLOAT:32");
  engine_->Rebuild();
  ASSERT_EQ(engine_->PrepareNextRequest(), (Bytes{3, 0, 0, 0, 31}));
  Bytes first = {3, 62};
  // Function and byte count, then 31 registers of two zero bytes each.
  first.resize(2 + 62, 0);
  engine_->HandleResponse(first);
  ASSERT_EQ(engine_->PrepareNextRequest(), (Bytes{3, 0, 31, 0, 2}));
  // The low word comes first: 0000h, then 3F80h, makes 3F800000h, which is 1.0 as a float.
  engine_->HandleResponse(Bytes{3, 4, 0x00, 0x00, 0x3F, 0x80});
  EXPECT_EQ(Value(tail), 1.0);
}

TEST_F(ModbusRequestEngineTest, PollsAreasInTurnAndPublishes) {
  ModbusChannel& coil = AddChannel("COIL:10");
  ModbusChannel& reg = AddChannel("HOLDREG:INT16:2");
  // Adding channels only schedules a rebuild, so there is nothing to poll yet.
  EXPECT_TRUE(engine_->PrepareNextRequest().empty());
  engine_->Rebuild();
  EXPECT_EQ(engine_->PrepareNextRequest(), (Bytes{1, 0, 9, 0, 1}));
  engine_->HandleResponse(Bytes{1, 1, 0x01});
  EXPECT_EQ(engine_->PrepareNextRequest(), (Bytes{3, 0, 1, 0, 1}));
  engine_->HandleResponse(Bytes{3, 2, 0xFF, 0xFE});
  // After the last area the poll wraps round to the coils. This request stays unanswered, so
  // `data_count_` remains at 2.
  EXPECT_EQ(engine_->PrepareNextRequest(), (Bytes{1, 0, 9, 0, 1}));
  EXPECT_EQ(Value(coil), 1.0);
  EXPECT_EQ(Value(reg), -2.0);
  EXPECT_EQ(data_count_, 2);
  EXPECT_TRUE(logger_->Has("Read Coils [start=9 count=1]"));
  EXPECT_TRUE(logger_->Has("COIL 9 = 1"));
  EXPECT_TRUE(logger_->Has("HOLDREG 1 = FFFEh"));
}

TEST_F(ModbusRequestEngineTest, BitsOfTheResponseReachTheirChannels) {
  ModbusChannel& first = AddChannel("10001");
  ModbusChannel& fifth = AddChannel("10005");
  ModbusChannel& tenth = AddChannel("10010");
  ModbusChannel& outside = AddChannel("10020");
  engine_->Rebuild();
  // Two ranges: {0, 10} and {19, 1}.
  ASSERT_EQ(engine_->PrepareNextRequest(), (Bytes{2, 0, 0, 0, 10}));
  // Bits are taken from the lowest up. FEh has bit 0 clear and bit 4 set, for offsets 0 and 4; bit
  // 1 of the second byte is offset 9. Offset 19 belongs to the other range, so its channel still
  // has no value.
  engine_->HandleResponse(Bytes{2, 2, 0xFE, 0x02});
  EXPECT_EQ(Value(first), 0.0);
  EXPECT_EQ(Value(fifth), 1.0);
  EXPECT_EQ(Value(tenth), 1.0);
  EXPECT_EQ(outside.last_value().value, scada::Variant());
}

// The register poll asks for two registers, so a valid answer carries four data bytes. {3, 4, 0,
// 1, 0} announces four and brings three; {3, 2, 0, 1} agrees with itself but is too short for the
// request.
TEST_F(ModbusRequestEngineTest, RejectsMalformedAndUnexpectedResponses) {
  AddChannel("HOLDREG:1");
  AddChannel("HOLDREG:2");
  AddChannel("COIL:1");
  engine_->Rebuild();
  struct Case {
    Bytes response;
    const char* error;
  } cases[] = {
      {{}, "read error"},
      {{0x83}, "read error"},
      {{3, 4, 0, 1, 0}, "Byte count doesn't correspond to message size"},
      {{3, 2, 0, 1}, "Byte count doesn't correspond to requested data size"},
      {{3}, "read error"},
      // Not the function that was sent.
      {{4, 4, 0, 1, 0, 2}, "Wrong function"},
      {{6, 0, 1, 0, 1}, "Wrong function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.response));
    // The coil range comes first; skip to the registers.
    Bytes pdu = engine_->PrepareNextRequest();
    // The two ranges alternate, and a rejected response does not make its range come again, so one
    // more call is enough to reach the registers.
    if (pdu[0] == 1) pdu = engine_->PrepareNextRequest();
    ASSERT_EQ(pdu[0], 3);
    EXPECT_EQ(ResponseError(c.response), c.error);
  }
  // A second answer to one request is not taken for the next.
  if (engine_->PrepareNextRequest()[0] != 1)
    ASSERT_EQ(engine_->PrepareNextRequest()[0], 1);
  engine_->HandleResponse(Bytes{1, 1, 0});
  // The first answer cleared the function on the wire, so the same bytes no longer match anything.
  EXPECT_EQ(ResponseError(Bytes{1, 1, 0}), "Wrong function");
  ASSERT_EQ(engine_->PrepareNextRequest()[0], 3);
  ASSERT_EQ(engine_->PrepareNextRequest()[0], 1);
  EXPECT_EQ(ResponseError(Bytes{1, 2, 0, 0}),
            "Byte count doesn't correspond to requested data size");
}

TEST_F(ModbusRequestEngineTest, ExceptionResponseSuspendsAndFailsTheWrite) {
  ModbusChannel& reg = AddChannel("HOLDREG:1");
  engine_->Rebuild();
  // 83h is function 3 with the high bit set, which marks an exception; the next byte is its code.
  // 90h below is function 16 in the same way.
  Answer(Bytes{0x83, 0x02});
  EXPECT_EQ(exceptions_, std::vector<ExceptionCode>{ILLEGAL_DATA_ADDRESS});
  EXPECT_TRUE(logger_->Has("Device runtime_error: ILLEGAL_DATA_ADDRESS."));

  Completions completions;
  Write(reg, 5, completions);
  ASSERT_EQ(engine_->PrepareNextRequest(), (Bytes{16, 0, 0, 0, 1, 2, 0, 5}));
  engine_->HandleResponse(Bytes{0x90, 0x06});
  ASSERT_EQ(completions.statuses.size(), 1u);
  EXPECT_TRUE(completions.statuses[0].bad());
  // The failed write leaves the queue and is not sent again.
  EXPECT_EQ(engine_->user_request_count(), 0u);
  EXPECT_TRUE(logger_->Has("Device runtime_error: SLAVE_DEVICE_BUDY."));
  EXPECT_STREQ(ExceptionCodeToString(7), "UNKNOWN_EXCEPTION");
}

TEST_F(ModbusRequestEngineTest, WritesGoBeforePollsAndCompleteOnce) {
  ModbusChannel& coil = AddChannel("COIL:10");
  ModbusChannel& reg = AddChannel("HOLDREG:UINT32:1");
  engine_->Rebuild();

  Completions coil_done;
  Write(coil, 0, coil_done);
  EXPECT_EQ(engine_->PrepareNextRequest(), (Bytes{5, 0, 9, 0, 0}));
  // A rebuild while the write is on the wire sends nothing again.
  engine_->Rebuild();
  EXPECT_TRUE(engine_->user_request_in_flight());
  // The reply echoes the write. It still completes it after the rebuild, because a rebuild resets
  // the polls but not the write in flight.
  engine_->HandleResponse(Bytes{5, 0, 9, 0, 0});
  EXPECT_EQ(coil_done.statuses,
            std::vector<scada::Status>{scada::StatusCode::Good});
  EXPECT_TRUE(logger_->Has(
      "User request Sending user request COIL 9 = [00h] completed"));

  Completions reg_done;
  Write(reg, 3 * 65536 + 5, reg_done);
  // 3 * 65536 + 5 is 00030005h; its low word 5 goes out first, then 3.
  EXPECT_EQ(engine_->PrepareNextRequest(),
            (Bytes{16, 0, 0, 0, 2, 4, 0, 5, 0, 3}));
  // The reply names start 1 where 0 was written. The engine both throws and completes the write
  // with a bad status, so the caller is not left waiting.
  EXPECT_EQ(ResponseError(Bytes{16, 0, 1, 0, 2}),
            "Response address doesn't corresponse to request address");
  ASSERT_EQ(reg_done.statuses.size(), 1u);
  EXPECT_TRUE(reg_done.statuses[0].bad());

  Completions timed_out;
  Write(reg, 1, timed_out);
  ASSERT_EQ(engine_->PrepareNextRequest()[0], 16);
  engine_->OnTimeout();
  EXPECT_EQ(timed_out.statuses,
            std::vector<scada::Status>{scada::StatusCode::Bad_Timeout});
  // The poll goes on.
  EXPECT_EQ(engine_->PrepareNextRequest()[0], 1);
}

TEST_F(ModbusRequestEngineTest, WriteStatusesBeforeQueueing) {
  ModbusChannel& reg = AddChannel("HOLDREG:FLOAT:1");
  ModbusChannel& input = AddChannel("INPUTREG:1");
  engine_->Rebuild();

  Completions select;
  Write(reg, 1.5, select, scada::WriteFlags::kSelect);
  EXPECT_EQ(select.statuses,
            std::vector<scada::Status>{scada::StatusCode::Good});
  EXPECT_EQ(engine_->user_request_count(), 0u);

  Completions out_of_range;
  // 1e39 exceeds the largest float, about 3.4e38, so the write is refused before anything is
  // queued.
  Write(reg, 1e39, out_of_range);
  EXPECT_EQ(
      out_of_range.statuses,
      std::vector<scada::Status>{scada::StatusCode::Bad_WrongCallArguments});

  Completions attribute;
  reg.Write(scada::AttributeId::DISPLAY_NAME, scada::Variant(1.0),
            scada::WriteFlags(), scada::NodeId(), attribute.Callback());
  EXPECT_EQ(attribute.statuses,
            std::vector<scada::Status>{static_cast<scada::StatusCode>(0x8020)});

  device_.suspended = true;
  Completions suspended;
  Write(reg, 1.5, suspended);
  EXPECT_EQ(suspended.statuses,
            std::vector<scada::Status>{scada::StatusCode::Bad_Disconnected});
  device_.suspended = false;

  Completions refused;
  Write(input, 1, refused);
  Write(reg, 1.5, select);
  // A write to an input register is accepted into the queue and fails when its PDU is built. The
  // same `PrepareNextRequest` call then moves on to the FLOAT write behind it, so a write that
  // cannot be sent does not hold up the queue.
  EXPECT_TRUE(refused.statuses.empty());
  EXPECT_EQ(engine_->PrepareNextRequest(),
            (Bytes{16, 0, 0, 0, 2, 4, 0x00, 0x00, 0x3F, 0xC0}));
  EXPECT_EQ(refused.statuses,
            std::vector<scada::Status>{scada::StatusCode::Bad});
  EXPECT_TRUE(logger_->Has(
      "Can't prepare request Sending user request INPUTREG 0 = [100h]"));
}

// No request is taken here, so nothing leaves the queue: 1000 writes wait and the next is refused
// at once. Writes need no poll ranges, hence no `Rebuild`.
TEST_F(ModbusRequestEngineTest, QueueIsBounded) {
  ModbusChannel& reg = AddChannel("HOLDREG:1");
  Completions completions;
  for (size_t i = 0; i < ModbusRequestEngine::kMaxUserRequests; ++i)
    Write(reg, 1, completions);
  EXPECT_TRUE(completions.statuses.empty());
  Write(reg, 1, completions);
  EXPECT_EQ(completions.statuses,
            std::vector<scada::Status>{scada::StatusCode::Bad_ObjectIsBusy});
}

TEST_F(ModbusRequestEngineTest, TeardownDetachesChannelsAndFailsWrites) {
  ModbusChannel& reg = AddChannel("HOLDREG:1");
  Completions queued;
  Write(reg, 1, queued);
  engine_.reset();
  EXPECT_TRUE(reg.detached());
  EXPECT_TRUE(reg.last_value().qualifier & scada::qualifier::FAILED);
  // The destructor posts the completion instead of calling it, so nothing arrives until the
  // io_context runs.
  EXPECT_TRUE(queued.statuses.empty());
  io_context_.run();
  EXPECT_EQ(queued.statuses,
            std::vector<scada::Status>{scada::StatusCode::Bad_Disconnected});

  Completions late;
  Write(reg, 1, late);
  EXPECT_EQ(late.statuses,
            std::vector<scada::Status>{scada::StatusCode::Bad_Disconnected});
  channels_.clear();  // A detached channel's destructor touches nothing.
}

// Registers and bits alike: an unchanged reading is republished with fresh
// times at most every 100 ms; a change goes out at once.
TEST_F(ModbusRequestEngineTest, UnchangedReadingIsThrottled) {
  struct Case {
    const char* channel;
    Bytes reading;
    Bytes changed;
    double changed_value;
  } cases[] = {
      {"HOLDREG:1", {3, 2, 0, 7}, {3, 2, 0, 8}, 8},
      {"INPUTREG:1", {4, 2, 0, 7}, {4, 2, 0, 8}, 8},
      {"COIL:1", {1, 1, 1}, {1, 1, 0}, 0},
      {"DISCINPUT:1", {2, 1, 0}, {2, 1, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    ResetEngine();
    ModbusChannel& channel = AddChannel(c.channel);
    engine_->Rebuild();
    int published = 0;
    std::vector<base::Time> times;
    for (int i = 0; i < 5; ++i) {
      // Distinct wall times, so that a republication shows.
      const base::Time before = channel.last_value().server_time;
      Answer(c.reading);
      if (channel.last_value().server_time != before) ++published;
      // The throttle follows this clock, while `server_time` is wall time. Both must move: the
      // readings at 50 and 150 ms are held back by the first, and the sleep below makes a
      // republication visible in the second.
      clock_.Advance(base::TimeDelta::FromMilliseconds(50));
      usleep(1000);
    }
    // At 0, 100 and 200 ms of five readings 50 ms apart.
    EXPECT_EQ(published, 3);
    // 250 ms: only 50 ms after the last, but changed.
    Answer(c.changed);
    EXPECT_EQ(Value(channel), c.changed_value);
  }
}

// A channel read follows the online state; one not read yet has no value
// and stays OFFLINE either way.
TEST_F(ModbusRequestEngineTest, OnlineStateReachesChannels) {
  ModbusChannel& reg = AddChannel("HOLDREG:1");
  ModbusChannel& unread = AddChannel("HOLDREG:2");
  const uint16_t registers[] = {7};
  // Gives one channel a reading directly, without a poll, so the two differ only in having been
  // read.
  reg.UpdateFromRegisters(base::Time::Now(), clock_.NowTicks(), registers);
  engine_->SetChannelsOnline(false);
  EXPECT_TRUE(reg.last_value().qualifier & scada::qualifier::OFFLINE);
  EXPECT_TRUE(unread.last_value().qualifier & scada::qualifier::OFFLINE);
  engine_->SetChannelsOnline(true);
  EXPECT_FALSE(reg.last_value().qualifier & scada::qualifier::OFFLINE);
  EXPECT_TRUE(unread.last_value().qualifier & scada::qualifier::OFFLINE);
  EXPECT_TRUE(unread.last_value().value.is_null());
}

TEST_F(ModbusRequestEngineTest, RebuildsOneSecondAfterChanges) {
  AddChannel("HOLDREG:1");
  EXPECT_TRUE(engine_->poll_ranges(HOLDREG).empty());
  // Until the rebuild; the deadline only costs time when it never comes.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (engine_->poll_ranges(HOLDREG).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    // An io_context that ran out of work stays stopped and returns at once until restarted. The
    // test clock is not advanced here; the loop waits in real time for the delayed rebuild.
    io_context_.restart();
    io_context_.run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(engine_->poll_ranges(HOLDREG), (std::vector<ModbusRange>{{0, 1}}));
}

}  // namespace
}  // namespace modbus
