// Each engine against its other half: the frames of one side go through an
// in-memory byte pipe, the real frame reader and the message framing to the
// other side, with time on a test clock.

#include <functional>
#include <stdexcept>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/message_transport.h"
#include "net/net_test_util.h"
#include "server/device/iec60870/iec101.h"
#include "server/device/iec60870/iec104.h"
#include "server/device/iec60870/iec_test_util.h"

namespace iec60870 {
namespace {

using test::Bytes;
using test::RecordingDelegate;

// Stand-ins for the CRC octets of a protected link: the pair checks that
// the framing keeps them with their frame.
constexpr uint8_t kCrcOctets[] = {0xC3, 0x5A};

// One end of the link under test: an engine of either protocol behind a real MessageTransport.
// What the engine sends lands in `out`, where the fixture picks it up. Bytes fed in pass through
// the fake stream and the frame reader, and come back as whole frames in
// OnTransportMessageReceived, which hands them to the engine. An exception from the engine is kept
// as text in `failure`.
class Station : public net::Transport::Delegate {
 public:
  // `iec101` picks both the engine and the frame reader, which must speak the same protocol.
  // `clock` is borrowed and has to outlive the station.
  Station(bool iec101, bool controlling, bool crc, base::TickClock* clock)
      : crc_(crc) {
    if (iec101)
      engine_ = std::make_unique<Iec101>(&delegate, clock);
    else
      engine_ = std::make_unique<Iec104>(&delegate, clock);
    engine_->SetRole(controlling);
    auto stream = std::make_unique<net::test::FakeStreamTransport>();
    // The transport takes ownership of the stream below, so this raw pointer is kept for Feed. It
    // is good only as long as transport_ lives.
    stream_ = stream.get();
    std::unique_ptr<net::MessageReader> reader;
    if (iec101)
      reader = std::make_unique<MessageReaderIec101>(crc);
    else
      reader = std::make_unique<MessageReaderIec104>(crc);
    reader->resync = true;
    transport_ = std::make_unique<net::MessageTransport>(std::move(stream),
                                                         std::move(reader));
    EXPECT_EQ(transport_->Open(*this), net::OK);
    // Each SendMessage call carries one frame, so the CRC octets go in right behind it and stay
    // between this frame and the next one in `out`.
    delegate.on_send = [this](const uint8_t* data, size_t size) {
      out.insert(out.end(), data, data + size);
      if (crc_)
        out.insert(out.end(), std::begin(kCrcOctets), std::end(kCrcOctets));
    };
  }

  // The order matters: the transport goes first, so nothing can call into a dead engine, and the
  // engine goes before the count is read, since buffers it still holds come back only when it is
  // destroyed.
  ~Station() {
    transport_.reset();
    engine_.reset();
    EXPECT_EQ(delegate.outstanding, 0) << "a buffer did not return";
  }

  Iec& engine() { return *engine_; }
  // The cast is unchecked: valid only for a station built with `iec101` true, as iec104() is only
  // for one built with false.
  Iec101& iec101() { return static_cast<Iec101&>(*engine_); }
  Iec104& iec104() { return static_cast<Iec104&>(*engine_); }
  bool failed() const { return !failure.empty(); }

  // A failed station is deaf: it drops input and skips its ticks, so the text of the first failure
  // stays for the test to read.
  void Feed(const Bytes& bytes) {
    if (!failed()) stream_->Feed(bytes.data(), bytes.size());
  }

  // The engines report a timeout by throwing from OnTimer. Catching it here lets the other side
  // run on and the test compare the text.
  void Tick() {
    if (failed()) return;
    try {
      engine_->OnTimer();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }

  // net::Transport::Delegate:
  void OnTransportMessageReceived(const char* data, size_t size) override {
    // Checked again although Feed checks too, because the engine may fail on one frame while later
    // ones from the same bytes are still to come.
    if (failed()) return;
    const auto* octets = reinterpret_cast<const uint8_t*>(data);
    if (crc_) {
      // `size` is unsigned, so a shorter frame would make the indexes below wrap round; the
      // assertion returns before that.
      ASSERT_GE(size, 2u);
      EXPECT_EQ(octets[size - 2], kCrcOctets[0]);
      EXPECT_EQ(octets[size - 1], kCrcOctets[1]);
      // The engine gets the frame just as the other engine sent it, without the CRC octets.
      size -= 2;
    }
    ++frames_received;
    try {
      engine_->OnMessageReceived(octets, size);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  void OnTransportClosed(net::Error error) override { closed = true; }

  RecordingDelegate delegate;
  Bytes out;  // sent, not yet delivered
  std::string failure;
  int frames_received = 0;
  bool closed = false;

 private:
  const bool crc_;
  std::unique_ptr<Iec> engine_;
  net::test::FakeStreamTransport* stream_ = nullptr;
  std::unique_ptr<net::MessageTransport> transport_;
};

// Runs a controlling and a controlled station against each other on one clock. The test parameter
// says whether the link carries CRC octets.
class PairTest : public ::testing::TestWithParam<bool> {
 protected:
  // May be called again within a test: the old stations are destroyed, with their buffer check,
  // but the clock and the line functions stay as they were.
  void Make(bool iec101) {
    const bool crc = GetParam();
    master_ = std::make_unique<Station>(iec101, true, crc, &clock_);
    slave_ = std::make_unique<Station>(iec101, false, crc, &clock_);
  }

  // Delivers what both sides sent, in pieces of `split_` octets, until
  // neither has more to say. `corrupt` may damage bytes on their way.
  void Pump() {
    // The bound turns two sides that answer each other forever into a test failure instead of a
    // hang.
    for (int rounds = 0; rounds < 10000; ++rounds) {
      if (master_->out.empty() && slave_->out.empty()) return;
      // With the master's bytes delivered first, the slave's answer to them still travels in the
      // same round.
      Deliver(*master_, *slave_, master_to_slave_);
      Deliver(*slave_, *master_, slave_to_master_);
    }
    ADD_FAILURE() << "the two sides never went quiet";
  }

  // Runs `seconds` of 10 ms ticks on both sides, pumping after each.
  void Run(double seconds) {
    // Adding 0.5 rounds to the nearest tick, so a product that falls just short of a whole number
    // loses none: 0.01 s is 1 tick, 14.98 s is 1498.
    for (int i = 0; i < static_cast<int>(seconds * 100 + 0.5); ++i) {
      clock_.Advance(base::TimeDelta::FromMilliseconds(10));
      master_->Tick();
      slave_->Tick();
      Pump();
    }
  }

  // Runs until `done` holds, at most `seconds`.
  bool RunUntil(const std::function<bool()>& done, double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 100 + 0.5); ++i) {
      if (done()) return true;
      Run(0.01);
    }
    // The loop tests before each tick, so this last look catches a condition that came true in the
    // final one.
    return done();
  }

  // Puts a frame into the master's stream as if its engine had sent it.
  void InjectFromMaster(const std::string& hex) {
    // This replaces whatever waits in `out`, so call it after a Pump. Nothing is delivered until
    // the next Pump, and the master's engine knows nothing of the frame.
    master_->out = test::Hex(hex);
    if (GetParam())
      master_->out.insert(master_->out.end(), std::begin(kCrcOctets),
                          std::end(kCrcOctets));
  }

  using Line = std::function<bool(Bytes&)>;  // false drops the bytes

  // The line function sees all waiting bytes at once, before they are split, and may change them
  // in place. They have already left `out`, so returning false loses them for good.
  void Deliver(Station& from, Station& to, const Line& line) {
    Bytes bytes;
    bytes.swap(from.out);
    if (line && !line(bytes)) return;
    // A 6-octet frame with CRC arrives as 3, 3 and 2 octets, so the reader has to put frames
    // together across reads.
    for (size_t pos = 0; pos < bytes.size(); pos += split_) {
      const size_t n = std::min(split_, bytes.size() - pos);
      to.Feed(Bytes(bytes.begin() + pos, bytes.begin() + pos + n));
    }
  }

  // Declared before the stations and so destroyed after them, as their engines hold a pointer to
  // it.
  base::TestTickClock clock_;
  std::unique_ptr<Station> master_;
  std::unique_ptr<Station> slave_;
  // Must not be 0, or the loop in Deliver would never advance.
  size_t split_ = 3;
  Line master_to_slave_;
  Line slave_to_master_;
};

InfoObject Measured(uint32_t address, float value) {
  InfoObject object;
  object.address = address;
  object.kind = ValueKind::Float;
  object.float_value = value;
  return object;
}

// 104 ----------------------------------------------------------------------

TEST_P(PairTest, Iec104StartInterrogationCommandsAndData) {
  Make(false);
  ASSERT_TRUE(RunUntil([&] { return master_->iec104().started(); }, 1));
  EXPECT_TRUE(slave_->iec104().started());
  EXPECT_EQ(master_->delegate.channel_opened, 1);
  EXPECT_EQ(slave_->delegate.channel_opened, 1);

  // A bare Pump is enough for the exchange: the request and its confirmation need no clock tick.
  master_->engine().SendInterrogation(7, 0, kCotActivation);
  Pump();
  EXPECT_THAT(slave_->delegate.groups, ::testing::ElementsAre(0));
  // The automatic confirmation reaches the master, which does not answer
  // a confirmation.
  ASSERT_THAT(master_->delegate.groups, ::testing::ElementsAre(0));

  const InfoObject values[] = {Measured(100, 1.5f), Measured(101, -2.0f)};
  slave_->engine().SendData(13, 7, 2, values);
  InfoObject command;
  command.address = 5;
  command.kind = ValueKind::SinglePoint;
  command.quality = 1;
  master_->engine().SendCommand(kSingleCommand, 7, command, kCotActivation,
                                false);
  Pump();
  ASSERT_EQ(master_->delegate.data.size(), 2u);
  EXPECT_EQ(master_->delegate.data[1].object.address, 101u);
  EXPECT_EQ(master_->delegate.data[1].object.float_value, -2.0f);
  EXPECT_EQ(master_->delegate.data[1].header.cause, kCotRequested);
  ASSERT_EQ(slave_->delegate.commands.size(), 1u);
  EXPECT_EQ(slave_->delegate.commands[0].header.common_address, 7);
  // The master sends one command and records one: its own, returned with the confirmation cause
  // that the slave's delegate answers by default.
  ASSERT_EQ(master_->delegate.commands.size(), 1u);
  EXPECT_EQ(master_->delegate.commands[0].header.cause,
            kCotActivationConfirmation);

  // Idle for ten minutes: test frames and acknowledgements keep it alive.
  Run(600);
  EXPECT_EQ(master_->failure, "");
  EXPECT_EQ(slave_->failure, "");
  EXPECT_TRUE(master_->delegate.Logged("send test"));
  EXPECT_TRUE(slave_->delegate.Logged("test confirmed"));
}

TEST_P(PairTest, Iec104SequenceNumbersWrapBothWays) {
  Make(false);
  ASSERT_TRUE(RunUntil([&] { return master_->iec104().started(); }, 1));
  // Send numbers have 15 bits and wrap after 32767, so 33000 single-object ASDUs each way go 232
  // past the wrap.
  const size_t kTotal = 33000;
  size_t sent = 0;
  InfoObject object = Measured(1, 0);
  while (sent < kTotal) {
    // Keep the backlog well below the queue's bound.
    while (sent < kTotal && sent - master_->delegate.data.size() < 200 &&
           sent - slave_->delegate.data.size() < 200) {
      // The value is the running index, which a float holds exactly at this size. A lost, repeated
      // or reordered object therefore shows up in the comparison below.
      object.float_value = static_cast<float>(sent++);
      slave_->engine().SendData(13, 1, 1, &object);
      master_->engine().SendData(13, 2, 1, &object);
    }
    Run(0.01);
    ASSERT_EQ(master_->failure, "");
    ASSERT_EQ(slave_->failure, "");
  }
  ASSERT_TRUE(RunUntil(
      [&] {
        return master_->delegate.data.size() == kTotal &&
               slave_->delegate.data.size() == kTotal;
      },
      30));
  for (size_t i = 0; i < kTotal; ++i) {
    ASSERT_EQ(master_->delegate.data[i].object.float_value, i);
    ASSERT_EQ(slave_->delegate.data[i].object.float_value, i);
  }
  // Everything was acknowledged: nothing stays queued and t1 never fires.
  Run(20);
  // The 20 s just run outlast the 15 s after which an unacknowledged I-frame fails.
  EXPECT_EQ(master_->failure, "");
  EXPECT_EQ(slave_->failure, "");
  // Checked while the engines still live, so the buffers came back through acknowledgements and
  // not through destruction.
  EXPECT_EQ(master_->delegate.outstanding, 0);
  EXPECT_EQ(slave_->delegate.outstanding, 0);
}

TEST_P(PairTest, Iec104StopHoldsTheControlledStationsData) {
  Make(false);
  ASSERT_TRUE(RunUntil([&] { return master_->iec104().started(); }, 1));
  // A STOPDT act travels in the master's stream.
  InjectFromMaster("68 04 13 00 00 00");
  Pump();
  EXPECT_FALSE(slave_->iec104().started());
  InfoObject object = Measured(3, 4.0f);
  // The engine accepts data while stopped, but only queues it; the STARTDT act injected further
  // down releases it.
  const AsduHandle handle = slave_->engine().SendData(13, 1, 1, &object);
  Run(5);
  EXPECT_TRUE(master_->delegate.data.empty());
  EXPECT_TRUE(slave_->engine().IsQueued(handle));
  InjectFromMaster("68 04 07 00 00 00");
  Pump();
  Run(0.02);
  EXPECT_EQ(master_->delegate.data.size(), 1u);
}

TEST_P(PairTest, Iec104TimeOuts) {
  Make(false);
  // No answer to STARTDT.
  slave_to_master_ = [](Bytes&) { return false; };
  // This run and the next bracket the limit: no failure at 4.99 s, failure by 5.01 s.
  Run(4.99);
  EXPECT_EQ(master_->failure, "");
  Run(0.02);
  EXPECT_EQ(master_->failure, "start timeout");

  // Started, then the line from the controlled station goes dead: the
  // unacknowledged I-frame fails after t1.
  Make(false);
  // Make keeps the line functions, so the dead line of the previous part must be cleared before
  // the new pair can start.
  slave_to_master_ = nullptr;
  ASSERT_TRUE(RunUntil([&] { return master_->iec104().started(); }, 1));
  slave_to_master_ = [](Bytes&) { return false; };
  master_->engine().SendInterrogation(1, 0, kCotActivation);
  // Counted from the interrogation: still waiting at 14.98 s, failed by 15.01 s, which puts t1 at
  // 15 s.
  Run(14.98);
  EXPECT_EQ(master_->failure, "");
  Run(0.03);
  EXPECT_EQ(master_->failure, "send timeout");

  // Started, idle, and the line dies: the test frame fails after t3 + 5 s.
  Make(false);
  slave_to_master_ = nullptr;
  ASSERT_TRUE(RunUntil([&] { return master_->iec104().started(); }, 1));
  slave_to_master_ = [](Bytes&) { return false; };
  // The failure falls between 34.9 s and 35.1 s, so t3 is about 30 s here.
  Run(34.9);
  EXPECT_EQ(master_->failure, "");
  Run(0.2);
  EXPECT_EQ(master_->failure, "test timeout");
}

// 101 ----------------------------------------------------------------------

TEST_P(PairTest, Iec101LinkStartUpPollingAndData) {
  Make(true);
  ASSERT_TRUE(RunUntil([&] { return master_->engine().link_up(); }, 1));
  EXPECT_TRUE(slave_->engine().link_up());
  EXPECT_TRUE(slave_->engine().CanSend());

  master_->engine().SendInterrogation(1, 0, kCotActivation);
  ASSERT_TRUE(
      RunUntil([&] { return master_->delegate.groups.size() == 1; }, 1));
  EXPECT_THAT(slave_->delegate.groups, ::testing::ElementsAre(0));

  for (int i = 0; i < 20; ++i) {
    // Waits for room before each object instead of queueing all 20 at once.
    ASSERT_TRUE(RunUntil([&] { return slave_->engine().CanSend(); }, 1));
    InfoObject object = Measured(200 + i, static_cast<float>(i));
    slave_->engine().SendData(13, 1, 1, &object);
  }
  ASSERT_TRUE(RunUntil([&] { return master_->delegate.data.size() == 20; }, 2));
  EXPECT_EQ(master_->delegate.data[19].object.address, 219u);
  EXPECT_FALSE(slave_->delegate.Logged("Bad FCB"));
  EXPECT_EQ(slave_->delegate.link_activity.back(), 1);
}

TEST_P(PairTest, Iec101RecoversFromALineError) {
  Make(true);
  ASSERT_TRUE(RunUntil([&] { return master_->engine().link_up(); }, 1));
  // Damage the reply that carries the data, once.
  bool damaged = false;
  slave_to_master_ = [&](Bytes& bytes) {
    // Picks a burst that starts with a variable-length frame of more than 12 octets, so short
    // replies pass. Octet 8 lies behind the 68 L L 68 start, so the flipped bit leaves the length
    // intact and breaks the checksum.
    if (!damaged && bytes.size() > 12 && bytes[0] == 0x68) {
      bytes[8] ^= 0x04;
      damaged = true;
    }
    return true;
  };
  InfoObject object = Measured(300, 9.0f);
  slave_->engine().SendData(13, 1, 1, &object);
  Run(1);
  EXPECT_TRUE(damaged);
  EXPECT_TRUE(master_->delegate.data.empty());
  EXPECT_TRUE(master_->delegate.Logged("frame dropped"));
  // The master repeats its request, the controlled station its reply.
  Run(10);
  // Exactly one object: the repeated reply delivers the data once.
  ASSERT_EQ(master_->delegate.data.size(), 1u);
  EXPECT_EQ(master_->delegate.data[0].object.address, 300u);
  // A repeated request carries the same frame count bit as before, which is how the controlled
  // station tells it from a new one.
  EXPECT_TRUE(slave_->delegate.Logged("Bad FCB"));
  EXPECT_EQ(master_->failure, "");
}

TEST_P(PairTest, Iec101NoResponse) {
  Make(true);
  ASSERT_TRUE(RunUntil([&] { return master_->engine().link_up(); }, 1));
  slave_to_master_ = [](Bytes&) { return false; };
  // The master gives up at about 30 s, after its third retry: nothing at 29.9 s, failure by 30.1
  // s.
  Run(29.9);
  EXPECT_EQ(master_->failure, "");
  Run(0.2);
  EXPECT_EQ(master_->failure, "No response");
  EXPECT_TRUE(master_->delegate.Logged("(Retry 3/3)"));
}

// Each test runs twice, and the name shows which run failed, as in
// Crc/PairTest.Iec101NoResponse/WithCrc.
INSTANTIATE_TEST_SUITE_P(Crc, PairTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "WithCrc" : "Plain";
                         });

}  // namespace
}  // namespace iec60870
