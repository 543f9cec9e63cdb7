/*
 * Tests an IEC 60870 link with its connection and devices by joining them to a second protocol
 * engine, which plays the station or, for retransmission, the master. Most tests run in memory:
 * what the link writes lands in one queue, the harness's frames in another, and Pump carries both
 * across, ticks both ends and runs posted work until no frame moves. Two tests use a loopback TCP
 * socket instead, one of them under a whole server. A test sets properties first, then calls
 * Start, then Pump, and then checks what either side recorded. Timeouts in the in-memory tests are
 * provoked by advancing the test clock.
 */
#include "server/device/iec60870/iec_device.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
#include "net/transport_factory.h"
#include "net/transport_factory_impl.h"
#include "server/device/crc16.h"
#include "server/device/device_test_util.h"
#include "server/device/iec60870/device_state.h"
#include "server/device/iec60870/iec101.h"
#include "server/device/iec60870/iec104.h"
#include "server/device/iec60870/iec_connection.h"
#include "server/device/iec60870/iec_test_util.h"
#include "server/device/transmission_item.h"
#include "server/server.h"
#include "server/testing/in_process_server.h"

namespace iec60870 {
namespace {

// The wire between the link's transport and the harness.
struct Wire {
  // One entry per Write of the link. The other direction is Harness::to_link.
  std::deque<std::string> to_harness;
  // The delegate of the transport that opened last, or null when the wire is closed. A transport
  // compares it with its own delegate to find out whether the wire is still its own.
  net::Transport::Delegate* delegate = nullptr;
  bool open = false;
  // While set, Write returns an error and queues nothing.
  bool fail_writes = false;
};

// A message-oriented transport that opens on a fresh stack and writes into
// the wire.
class WireTransport : public net::Transport {
 public:
  WireTransport(boost::asio::io_context& io, std::shared_ptr<Wire> wire)
      : io_(io), wire_(std::move(wire)) {}
  // Clears the wire only if this transport still holds it. When another transport has opened the
  // wire meanwhile, the late destruction of this one leaves the newer entry alone.
  ~WireTransport() override {
    if (wire_->delegate == delegate_) {
      wire_->delegate = nullptr;
      wire_->open = false;
    }
  }

  net::Error Open(Delegate& delegate) override {
    delegate_ = &delegate;
    wire_->delegate = &delegate;
    wire_->open = true;
    // Posted, so that the delegate is not called back while it is still inside Open. The handler
    // captures the shared wire and not this, which keeps it valid after the transport is
    // destroyed, and it compares the delegate first, so a transport closed in the meantime gets no
    // notice.
    boost::asio::post(io_, [wire = wire_, d = &delegate] {
      if (wire->delegate == d) d->OnTransportOpened();
    });
    return net::OK;
  }
  void Close() override {
    if (wire_->delegate == delegate_) {
      wire_->delegate = nullptr;
      wire_->open = false;
    }
  }
  // Incoming frames are pushed by Pump through OnTransportMessageReceived, so there is nothing to
  // fetch here.
  int Read(char*, size_t) override { return 0; }
  // Takes the whole message or fails; there is no partial write.
  int Write(const char* data, size_t size) override {
    if (wire_->fail_writes) return net::ERR_FAILED;
    wire_->to_harness.emplace_back(data, size);
    return static_cast<int>(size);
  }
  std::string GetName() const override { return "wire"; }
  bool IsMessageOriented() const override { return true; }
  bool IsConnected() const override { return wire_->open; }
  bool IsActive() const override { return true; }

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<Wire> wire_;
  Delegate* delegate_ = nullptr;
};

// Hands out transports that share one wire, whatever the transport string says. A link that
// connects again therefore finds the same queues.
class WireFactory : public net::TransportFactory {
 public:
  WireFactory(boost::asio::io_context& io, std::shared_ptr<Wire> wire)
      : io_(io), wire_(std::move(wire)) {}
  std::unique_ptr<net::Transport> CreateTransport(const net::TransportString&,
                                                  net::Logger*) override {
    return std::make_unique<WireTransport>(io_, wire_);
  }

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<Wire> wire_;
};

// The controlled station on the other end: an -104 engine that confirms
// every activation and records what it received.
class Harness : public Iec::Delegate {
 public:
  // The crc flag affects the frames the harness sends; Pump checks and strips the CRC of those it
  // receives. With controlling set the engine takes the master's role.
  Harness(const base::TickClock* clock, bool crc, bool controlling = false,
          bool iec101 = false)
      : crc_(crc) {
    if (iec101)
      engine_ = std::make_unique<Iec101>(this, clock);
    else
      engine_ = std::make_unique<Iec104>(this, clock);
    engine_->SetRole(controlling);
  }
  // The engine calls back into this object as its delegate, so it goes first, while the overrides
  // and the queues they fill still exist.
  ~Harness() override {
    engine_.reset();
  }

  // One command, interrogation or clock synchronisation as it arrived. The address is 0 where the
  // message has no object, and the group is -1 for anything but an interrogation. The cause is
  // kept whole, with its negative flag.
  struct Received {
    int type;
    int cause;
    int common_address;
    uint32_t address;
    bool select;
    int group;
  };

  void OnData(AsduHeader& header, const InfoObject& object) override {
    data.push_back({header.type_id, header.cause, object});
  }
  // The answer is whatever the test has put in command_answer: a confirmation, a negative cause,
  // or 0 to leave the command without a reply.
  int OnCommand(AsduHeader& header, const InfoObject& object,
                bool select) override {
    received.push_back({header.type_id, header.cause, header.common_address,
                        object.address, select, -1});
    return command_answer;
  }
  // The mask drops the two high bits of the cause, which are flags, and compares the rest. Only an
  // activation is confirmed. Confirmations and terminations also arrive here when the harness is
  // the master, and they get 0 so that a reply is not answered with another reply.
  int OnInterrogation(AsduHeader& header, int group) override {
    received.push_back({header.type_id, header.cause, header.common_address, 0,
                        false, group});
    return (header.cause & 0x3F) == kCotActivation ? kCotActivationConfirmation
                                                   : 0;
  }
  // With answer_clock_sync off the request is recorded but stays unconfirmed, which lets a test
  // run into the timeout.
  int OnClockSync(AsduHeader& header, const TimeTag&) override {
    received.push_back(
        {header.type_id, header.cause, header.common_address, 0, false, -1});
    return answer_clock_sync ? kCotActivationConfirmation : 0;
  }
  // Queues the frame for Pump or TcpStation::Step to deliver. The CRC goes low byte first: 0x1234
  // is appended as 0x34, 0x12, the same order Pump expects from the link.
  void SendMessage(const uint8_t* data, size_t size) override {
    std::string frame(reinterpret_cast<const char*>(data), size);
    if (crc_) {
      const uint16_t crc = modbus::Crc16(data, size);
      frame += static_cast<char>(crc & 0xFF);
      frame += static_cast<char>(crc >> 8);
    }
    to_link.push_back(std::move(frame));
  }
  // Paired with ReleaseBuffer: a buffer is made with new here and ends with delete there, so one
  // obtained in another way must not be given to the engine.
  AsduBuffer* AllocateBuffer() override { return new AsduBuffer; }
  void ReleaseBuffer(AsduBuffer* buffer) override { delete buffer; }

  // An ASDU of one short float with the given cause and quality.
  void SendFloat(int common_address, uint32_t address, float value, int cause,
                 uint8_t quality) {
    // Nothing reaches the link yet; the frame still has to pass through to_link, which Pump or
    // Step empties.
    engine_->QueueAsdu(test::WriteShortFloat(
        AllocateBuffer(), common_address, address, value, cause, quality));
  }

  Iec& engine() { return *engine_; }
  // Data transfer started (-104) or the link up (-101).
  bool started() const {
    if (auto* iec104 = dynamic_cast<const Iec104*>(engine_.get()))
      return iec104->started();
    return engine_->link_up();
  }

  struct Data {
    int type;
    int cause;
    InfoObject object;
  };
  // Also holds the confirmations and terminations that come back when the harness is the master,
  // not just requests.
  std::vector<Received> received;
  std::vector<Data> data;
  // Frames on their way to the link, with the CRC already appended where one is used.
  std::deque<std::string> to_link;
  // Can combine a flag with a cause, as in kCotNegative | kCotUnknownAddress.
  int command_answer = kCotActivationConfirmation;
  bool answer_clock_sync = true;

 private:
  const bool crc_;
  std::unique_ptr<Iec> engine_;
};

class IecDeviceTest : public device_testing::DeviceTestBase,
                      public ::testing::Test {
 protected:
  IecDeviceTest() {
    // Has to be in the context before a link is added with it. A test that wants real sockets
    // replaces the pointer before it calls AddLink.
    context_.transport_factory_ = &factory_;
  }

  ~IecDeviceTest() override {
    harness_.reset();
  }

  // Looks the property up as a node nested under its owner. The assertions leave just this helper:
  // after a wrong name the failure is recorded, but the calling test runs on.
  void SetProperty(const scada::NodeId& node_id, const char* name,
                   scada::Variant value) {
    auto* variable = scada::AsVariable(
        space_.GetNode(scada::MakeNestedNodeId(node_id, name)));
    ASSERT_TRUE(variable) << name;
    ASSERT_EQ(variable->SetValue(scada::DataValue(value, 0, {}, {})),
              scada::StatusCode::Good)
        << name;
  }

  IecLink& AddLink() { return AddLink(kLinkId); }
  // Adds an enabled link with short timeouts, so that advancing the clock by 1 s reaches the
  // confirmation timeout and by 2 s the termination timeout. The link is not started here, which
  // leaves the caller room to change properties before Startup.
  IecLink& AddLink(const scada::NodeId& id) {
    IecLink& link = AddNode<IecLink>(id, scada::id::Iec60870LinkType,
                                     scada::NodeId(), context_);
    SetDisabled(link, false);
    // WireFactory ignores this string. The TCP test overwrites it with the port its station
    // listens on.
    SetProperty(id, "TransportString",
                scada::Variant(std::string("TCP;Active;Host=127.0.0.1;Port=1")));
    SetProperty(id, "ConfirmationTimeout", scada::Variant(int32_t{1}));
    SetProperty(id, "TerminationTimeout", scada::Variant(int32_t{2}));
    return link;
  }

  // Places the device under kLinkId, so tests with other links build theirs by hand.
  // InterrogateOnStart keeps its default, under which the device interrogates as soon as the link
  // is up; a test that counts other traffic turns it off.
  IecDevice& AddDevice(const scada::NodeId& id, int address) {
    IecDevice& device = AddNode<IecDevice>(id, scada::id::Iec60870DeviceType,
                                           kLinkId, context_);
    SetDisabled(device, false);
    SetProperty(id, "Address", scada::Variant(int32_t{address}));
    return device;
  }

  // The flags configure the harness alone. They have to agree with the link's CrcProtection, Mode
  // and Protocol properties, which the test sets beforehand, or the two ends will not understand
  // each other.
  void Start(IecLink& link, std::vector<IecDevice*> devices, bool crc = false,
             bool harness_controls = false, bool iec101 = false) {
    crc_ = crc;
    // Replaces the harness of an earlier Start, so in a test that starts several links the counts
    // begin at zero each time and flags such as answer_clock_sync are back at their defaults.
    harness_ =
        std::make_unique<Harness>(&clock_, crc, harness_controls, iec101);
    link.Startup();
    for (IecDevice* device : devices) device->Startup();
    // Runs the OnTransportOpened that WireTransport posted. An io_context that has run out of work
    // stays stopped, and without the restart the next poll would return at once without running
    // anything.
    io_context_.poll();
    io_context_.restart();
  }

  // Looks at the first connection only and returns null once the link has closed it. Call it again
  // after a Pump instead of keeping the old pointer.
  IecConnection* connection(IecLink& link) {
    if (link.connections().empty()) return nullptr;
    return static_cast<IecConnection*>(link.connections().front().get());
  }

  // Moves the frames both ways and ticks both ends until nothing moves.
  void Pump(IecLink& link) {
    // The limit keeps two ends that go on answering each other from hanging the test.
    for (int round = 0; round < 100; ++round) {
      // Looked up anew in each round, because the poll below can remove a connection that has
      // failed.
      if (IecConnection* c = connection(link)) {
        // A timeout in this tick marks the connection as failed, and posted work removes it later.
        // That is why c can still be used for the device states in the same round.
        c->OnTimer();
        for (auto& [device, state] : c->device_states())
          static_cast<IecDeviceState*>(state)->OnTimer();
      }
      harness_->engine().OnTimer();
      bool moved = false;
      while (!wire_->to_harness.empty()) {
        std::string frame = std::move(wire_->to_harness.front());
        wire_->to_harness.pop_front();
        // The harness engine knows nothing of the CRC, so it is checked and cut off here: of an
        // 8-byte frame the first 6 are summed and passed on, and the last 2 must match, low byte
        // first.
        if (crc_) {
          ASSERT_GE(frame.size(), 2u);
          const uint16_t crc = modbus::Crc16(frame.data(), frame.size() - 2);
          ASSERT_EQ(static_cast<uint8_t>(frame[frame.size() - 2]), crc & 0xFF);
          ASSERT_EQ(static_cast<uint8_t>(frame.back()), crc >> 8);
          frame.resize(frame.size() - 2);
        }
        harness_->engine().OnMessageReceived(
            reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        moved = true;
      }
      // Passed on with the CRC still in place, since checking it is the link's own work. When the
      // wire is closed the frame is dropped.
      while (!harness_->to_link.empty()) {
        std::string frame = std::move(harness_->to_link.front());
        harness_->to_link.pop_front();
        if (wire_->delegate)
          wire_->delegate->OnTransportMessageReceived(frame.data(),
                                                      frame.size());
        moved = true;
      }
      // Runs what the deliveries posted, such as the closing of a failed connection. A frame
      // written during the poll of a round in which nothing moved waits for the next Pump.
      io_context_.poll();
      io_context_.restart();
      if (!moved) return;
    }
  }

  // Compares the whole cause, flags included. A negative termination is therefore not counted as
  // kCotActivationTermination and has to be asked for with kCotNegative added.
  int CountReceived(int type, int cause) const {
    int count = 0;
    for (auto& r : harness_->received)
      count += r.type == type && r.cause == cause;
    return count;
  }

  const scada::NodeId kLinkId{9100, 7};
  const scada::NodeId kDeviceId{9101, 7};
  // Shared with the transports and their posted handlers, which may hold it beyond the life of a
  // connection.
  std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
  // Initialised from wire_, so it has to stay declared after it.
  WireFactory factory_{io_context_, wire_};
  std::unique_ptr<Harness> harness_;
  bool crc_ = false;
};

// Holds the result of one request; an empty code means that it has not completed yet. The callback
// keeps a pointer to the box, so the box must neither move nor go away before the request is
// answered. A second completion fails the test.
struct StatusBox {
  std::optional<scada::StatusCode> code;
  scada::StatusCallback Callback() {
    return [this](scada::Status&& status) {
      EXPECT_FALSE(code.has_value()) << "completed twice";
      code = status.code();
    };
  }
};

TEST_F(IecDeviceTest, StartsInterrogatesAndPublishesValues) {
  IecLink& link = AddLink();
  IecDevice& device = AddDevice(kDeviceId, 7);
  Start(link, {&device});
  ASSERT_TRUE(connection(link));
  Pump(link);

  ASSERT_TRUE(harness_->started());
  ASSERT_EQ(CountReceived(kInterrogation, kCotActivation), 1);
  EXPECT_EQ(harness_->received[0].common_address, 7);
  EXPECT_EQ(harness_->received[0].group, 0);
  auto* state = static_cast<IecDeviceState*>(
      connection(link)->device_states().begin()->second);
  // Group 0 is the station interrogation. It stays pending after the harness's confirmation and
  // goes back to -1, meaning none, when the termination arrives.
  EXPECT_EQ(state->pending_group(), 0);

  harness_->SendFloat(7, 1001, 2.5f, kCotSpontaneous, 0);
  // 0x80 is the invalid bit of the quality. The two floats differ in cause and in quality, so
  // between them they show that SPORADIC follows the cause and BAD follows this bit.
  harness_->SendFloat(7, 1002, 4.0f, kCotInterrogatedByStation, 0x80);
  harness_->engine().SendInterrogation(7, 0, kCotActivationTermination);
  Pump(link);

  EXPECT_EQ(state->pending_group(), -1);
  EXPECT_TRUE(device.online());
  const scada::DataValue sporadic = device.GetLastValue(1001);
  // 2.5 has an exact float form, so it survives the trip through a short float and compares equal
  // as a double.
  EXPECT_EQ(sporadic.value.GetOr(0.0), 2.5);
  EXPECT_EQ(sporadic.qualifier & scada::qualifier::SPORADIC,
            scada::qualifier::SPORADIC);
  EXPECT_EQ(sporadic.qualifier & scada::qualifier::BAD, 0u);
  const scada::DataValue invalid = device.GetLastValue(1002);
  EXPECT_EQ(invalid.qualifier & scada::qualifier::SPORADIC, 0u);
  EXPECT_EQ(invalid.qualifier & scada::qualifier::BAD, scada::qualifier::BAD);
}

TEST_F(IecDeviceTest, CommandsCompleteOnceWithTheirAnswer) {
  IecLink& link = AddLink();
  SetProperty(kLinkId, "CollectData", scada::Variant(true));
  IecDevice& device = AddDevice(kDeviceId, 3);
  SetProperty(kDeviceId, "InterrogateOnStart", scada::Variant(false));
  Start(link, {&device});
  Pump(link);

  // Execute: the confirmation keeps it, the termination ends it.
  StatusBox execute;
  device.Write(500, 1.0, {}, scada::WriteFlags(), execute.Callback());
  Pump(link);
  EXPECT_FALSE(execute.code);
  ASSERT_EQ(CountReceived(kSingleCommand, kCotActivation), 1);
  InfoObject object;
  object.address = 500;
  // A single command carries its state in the quality field; 1 matches the 1.0 that was written.
  object.quality = 1;
  harness_->engine().SendCommand(kSingleCommand, 3, object,
                                 kCotActivationTermination, false);
  Pump(link);
  EXPECT_EQ(execute.code, scada::StatusCode::Good);

  // Select: the confirmation ends it.
  StatusBox select;
  device.Write(501, 0.0, {}, scada::WriteFlags().set_select(),
               select.Callback());
  Pump(link);
  EXPECT_EQ(select.code, scada::StatusCode::Good);

  // A negative confirmation carries its cause.
  harness_->command_answer = kCotNegative | kCotUnknownAddress;
  StatusBox negative;
  device.Write(502, 1.0, {}, scada::WriteFlags().set_analog(),
               negative.Callback());
  Pump(link);
  // The negative flag ends the command at the confirmation, without waiting for a termination, and
  // the unknown address cause comes out as this status.
  EXPECT_EQ(negative.code, scada::StatusCode::Bad_IecUnknownError);

  // Confirmed only: times out; a second command on that address meanwhile
  // is busy.
  harness_->command_answer = kCotActivationConfirmation;
  StatusBox confirmed_only, busy;
  device.Write(503, 1.0, {}, scada::WriteFlags(), confirmed_only.Callback());
  Pump(link);
  // Refused on the spot, with no Pump in between: an address can have one command open at a time.
  device.Write(503, 0.0, {}, scada::WriteFlags(), busy.Callback());
  EXPECT_EQ(busy.code, scada::StatusCode::Bad_ObjectIsBusy);
  // One second is the ConfirmationTimeout from AddLink. It is enough to end a command that was
  // confirmed but never terminated, and the 2 s TerminationTimeout is not needed for it.
  clock_.Advance(base::TimeDelta::FromSeconds(1));
  Pump(link);
  EXPECT_EQ(confirmed_only.code, scada::StatusCode::Bad_Timeout);
  // A command that times out fails alone. An interrogation that times out takes the connection
  // with it, as a later test shows.
  EXPECT_FALSE(link.connections().empty());
}

TEST_F(IecDeviceTest, TimedOutCommandStillQueuedIsNeverSent) {
  IecLink& link = AddLink();
  // Allows one unacknowledged frame at a time, so a second command has to wait in the queue.
  SetProperty(kLinkId, "SendQueueSize", scada::Variant(int32_t{1}));
  // Longer than the 11 s this test advances in total, so the missing acknowledgement does not
  // close the connection first.
  SetProperty(kLinkId, "SendTimeout", scada::Variant(int32_t{30}));
  IecDevice& device = AddDevice(kDeviceId, 3);
  SetProperty(kDeviceId, "InterrogateOnStart", scada::Variant(false));
  Start(link, {&device});
  Pump(link);
  // A confirmation from the station would also acknowledge the first command and open the window
  // too early, so the harness must stay silent.
  harness_->command_answer = 0;

  // The first fills the window of one; the second waits behind it.
  StatusBox sent, queued;
  device.Write(600, 1.0, {}, scada::WriteFlags(), sent.Callback());
  device.Write(601, 1.0, {}, scada::WriteFlags(), queued.Callback());
  Pump(link);
  ASSERT_EQ(CountReceived(kSingleCommand, kCotActivation), 1);
  clock_.Advance(base::TimeDelta::FromSeconds(1));
  Pump(link);
  EXPECT_EQ(sent.code, scada::StatusCode::Bad_Timeout);
  EXPECT_EQ(queued.code, scada::StatusCode::Bad_Timeout);
  // The station acknowledges after its t2: the window opens, and the
  // command its client was told failed does not go out.
  clock_.Advance(base::TimeDelta::FromSeconds(10));
  Pump(link);
  // Still the first command alone. Had the second stayed in the queue after its timeout, the count
  // would now be 2.
  EXPECT_EQ(CountReceived(kSingleCommand, kCotActivation), 1);
  EXPECT_FALSE(link.connections().empty());
}

TEST_F(IecDeviceTest, RefusedCommandsAnswerAtOnce) {
  IecLink& link = AddLink();
  IecDevice& device = AddDevice(kDeviceId, 3);
  Start(link, {&device});
  // Before STARTDT is confirmed.
  StatusBox down;
  // Start has opened the transport, but no Pump has carried the STARTDT exchange yet.
  device.Write(1, 1.0, {}, scada::WriteFlags(), down.Callback());
  EXPECT_EQ(down.code, scada::StatusCode::Bad_Disconnected);
  Pump(link);

  struct Case {
    double value;
    scada::WriteFlags flags;
  };
  // Each row is refused for its own reason: a set point with select, then three values a short
  // float cannot carry as a number. 1e300 is finite as a double but far above the largest float,
  // about 3.4e38.
  const Case cases[] = {
      {1.0, scada::WriteFlags().set_analog().set_select()},
      {std::nan(""), scada::WriteFlags().set_analog()},
      {1e300, scada::WriteFlags().set_analog()},
      {-std::numeric_limits<double>::infinity(),
       scada::WriteFlags().set_analog()},
  };
  for (const Case& c : cases) {
    StatusBox box;
    device.Write(2, c.value, {}, c.flags, box.Callback());
    EXPECT_EQ(box.code, scada::StatusCode::Bad_WrongCallArguments) << c.value;
  }
  EXPECT_EQ(CountReceived(kSetPointFloat, kCotActivation), 0);

  StatusBox unknown_method;
  device.Call(0, scada::NodeId(999, 7), {}, {}, unknown_method.Callback());
  EXPECT_EQ(unknown_method.code, scada::StatusCode::Bad_WrongCallArguments);

  // A device that is no child of a link.
  IecDevice& orphan = AddNode<IecDevice>(scada::NodeId(9200, 7),
                                         scada::id::Iec60870DeviceType,
                                         scada::NodeId(), context_);
  SetDisabled(orphan, false);
  orphan.Startup();
  StatusBox no_link;
  // Without a parent link there is no connection to send on, so the answer is the same as for a
  // link that is down.
  orphan.Write(1, 1.0, {}, scada::WriteFlags(), no_link.Callback());
  EXPECT_EQ(no_link.code, scada::StatusCode::Bad_Disconnected);
}

TEST_F(IecDeviceTest, MethodsInterrogateAndSynchronizeClock) {
  IecLink& link = AddLink();
  IecDevice& device = AddDevice(kDeviceId, 4);
  SetProperty(kDeviceId, "InterrogateOnStart", scada::Variant(false));
  Start(link, {&device});
  Pump(link);

  StatusBox interrogation, busy, sync;
  device.Call(0, scada::id::InterrogateChannel, {}, {},
              interrogation.Callback());
  // The first request is still open, and both methods ask for an interrogation, so the second is
  // turned away.
  device.Call(0, scada::id::Interrogate, {}, {}, busy.Callback());
  EXPECT_EQ(busy.code, scada::StatusCode::Bad_ObjectIsBusy);
  // Clock synchronisation is not held up by the running interrogation, and its confirmation is
  // enough to complete it.
  device.Call(0, scada::id::SynchronizeClock, {}, {}, sync.Callback());
  Pump(link);
  EXPECT_EQ(sync.code, scada::StatusCode::Good);
  EXPECT_EQ(CountReceived(kClockSync, kCotActivation), 1);
  EXPECT_FALSE(interrogation.code);
  // The harness confirms an interrogation by itself but does not terminate it, so the test sends
  // the termination, with the same common address and group.
  harness_->engine().SendInterrogation(4, 0, kCotActivationTermination);
  Pump(link);
  EXPECT_EQ(interrogation.code, scada::StatusCode::Good);
}

TEST_F(IecDeviceTest, UnknownCommonAddressIsAnsweredNegatively) {
  IecLink& link = AddLink();
  IecDevice& device = AddDevice(kDeviceId, 4);
  SetProperty(kDeviceId, "InterrogateOnStart", scada::Variant(false));
  Start(link, {&device});
  Pump(link);
  // No device on this link has common address 77. The refusal keeps the interrogation type, so the
  // harness records it through OnInterrogation, and because its cause is not an activation the
  // harness sends nothing back.
  harness_->engine().SendInterrogation(77, 0, kCotActivation);
  Pump(link);
  EXPECT_EQ(CountReceived(kInterrogation,
                          kCotNegative | kCotUnknownCommonAddress),
            1);
  EXPECT_FALSE(link.connections().empty());
}

TEST_F(IecDeviceTest, FailuresCloseTheConnectionOnAFreshStack) {
  IecLink& link = AddLink();
  IecDevice& device = AddDevice(kDeviceId, 5);
  SetProperty(kDeviceId, "InterrogateOnStart", scada::Variant(false));
  Start(link, {&device});
  Pump(link);

  // A send error inside the engine's work, with a command waiting.
  StatusBox pending;
  device.Write(10, 1.0, {}, scada::WriteFlags(), pending.Callback());
  // Set before the Pump that delivers the command, so that it reaches the station and stays
  // unanswered.
  harness_->command_answer = 0;
  Pump(link);
  wire_->fail_writes = true;
  StatusBox second;
  device.Write(11, 1.0, {}, scada::WriteFlags(), second.Callback());
  // The write error has marked the connection as failed, yet it is still in the link's list. It
  // must not disappear while calls into it are on the stack; the polls below carry out the
  // removal.
  ASSERT_TRUE(connection(link));
  EXPECT_TRUE(connection(link)->failed());
  io_context_.poll();
  io_context_.restart();
  io_context_.poll();
  io_context_.restart();
  EXPECT_TRUE(link.connections().empty());
  // Closing completes what was still open: the command already sent and the one whose sending
  // failed both get this status.
  EXPECT_EQ(pending.code, scada::StatusCode::Bad_Disconnected);
  EXPECT_EQ(second.code, scada::StatusCode::Bad_Disconnected);
}

TEST_F(IecDeviceTest, InterrogationWithoutTerminationFailsTheConnection) {
  IecLink& link = AddLink();
  IecDevice& device = AddDevice(kDeviceId, 5);
  Start(link, {&device});
  Pump(link);
  ASSERT_EQ(CountReceived(kInterrogation, kCotActivation), 1);
  // Two seconds is the TerminationTimeout. The harness has confirmed the interrogation, so only
  // the termination is missing.
  clock_.Advance(base::TimeDelta::FromSeconds(2));
  Pump(link);
  EXPECT_TRUE(link.connections().empty());
}

TEST_F(IecDeviceTest, TimeOutsInTheTicksCloseTheConnection) {
  // The engine's own tick: STARTDT never confirmed.
  {
    IecLink& link = AddLink();
    IecDevice& device = AddDevice(kDeviceId, 5);
    Start(link, {&device});
    IecConnection* c = connection(link);
    ASSERT_TRUE(c);
    // There is no Pump in this block, so the STARTDT frame lies in the wire and cannot be
    // confirmed.
    c->OnTimer();
    clock_.Advance(base::TimeDelta::FromSeconds(1));
    c->OnTimer();
    // Has to be read before the poll, which removes the connection and leaves c dangling.
    EXPECT_TRUE(c->failed());
    io_context_.poll();
    io_context_.restart();
    EXPECT_TRUE(link.connections().empty());
    // Both blocks use the same wire, so the first link is shut down before the second opens it.
    link.Shutdown();
    device.Shutdown();
  }
  // The device state's tick: a clock synchronisation never confirmed.
  {
    // The nodes of the first block are still in the address space, so the second pair needs ids of
    // its own.
    const scada::NodeId link_id(9120, 7), device_id(9121, 7);
    IecLink& link = AddLink(link_id);
    IecDevice& device = AddNode<IecDevice>(
        device_id, scada::id::Iec60870DeviceType, link_id, context_);
    SetDisabled(device, false);
    SetProperty(device_id, "Address", scada::Variant(int32_t{6}));
    SetProperty(device_id, "SynchronizeClockOnStart", scada::Variant(true));
    SetProperty(device_id, "InterrogateOnStart", scada::Variant(false));
    Start(link, {&device});
    // Has to come after Start, which makes a new harness with the flag on, and before the Pump
    // that delivers the request.
    harness_->answer_clock_sync = false;
    Pump(link);
    ASSERT_EQ(CountReceived(kClockSync, kCotActivation), 1);
    ASSERT_FALSE(link.connections().empty());
    // Reaches the ConfirmationTimeout of 1 s. Unlike a lone command, an unconfirmed clock
    // synchronisation closes the connection.
    clock_.Advance(base::TimeDelta::FromSeconds(1));
    Pump(link);
    EXPECT_TRUE(link.connections().empty());
  }
}

TEST_F(IecDeviceTest, Iec101LinkPollsWithAndWithoutCrc) {
  int number = 9140;
  for (bool crc : {false, true}) {
    SCOPED_TRACE(crc);
    // Gives each pass fresh ids: 9140 and 9141 without CRC, then 9142 and 9143 with it.
    const scada::NodeId link_id(number++, 7), device_id(number++, 7);
    IecLink& link = AddLink(link_id);
    // Protocol 1 selects -101 and has to match the iec101 argument of Start.
    SetProperty(link_id, "Protocol", scada::Variant(int32_t{1}));
    SetProperty(link_id, "CrcProtection", scada::Variant(crc));
    IecDevice& device = AddNode<IecDevice>(
        device_id, scada::id::Iec60870DeviceType, link_id, context_);
    SetDisabled(device, false);
    SetProperty(device_id, "Address", scada::Variant(int32_t{4}));
    Start(link, {&device}, crc, false, /*iec101=*/true);
    Pump(link);
    ASSERT_TRUE(harness_->started());
    EXPECT_TRUE(device.online());  // link activity of link address 1
    ASSERT_EQ(CountReceived(kInterrogation, kCotActivation), 1);
    harness_->SendFloat(4, 77, 3.5f, kCotInterrogatedByStation, 0);
    harness_->engine().SendInterrogation(4, 0, kCotActivationTermination);
    Pump(link);
    EXPECT_EQ(device.GetLastValue(77).value.GetOr(0.0), 3.5);
    // Frees the shared wire for the next pass.
    link.Shutdown();
    device.Shutdown();
  }
}

TEST_F(IecDeviceTest, AnonymousLinkInterrogatesByBroadcast) {
  IecLink& link = AddLink();
  SetProperty(kLinkId, "AnonymousMode", scada::Variant(true));
  IecDevice& device = AddDevice(kDeviceId, 7);
  Start(link, {&device});
  ASSERT_TRUE(connection(link));
  // In anonymous mode a device has no state when the connection opens, although it is configured.
  // The state appears with the first data from its common address.
  EXPECT_TRUE(connection(link)->device_states().empty());
  Pump(link);
  ASSERT_EQ(CountReceived(kInterrogation, kCotActivation), 1);
  // With two address octets 0xFFFF is the global address, so one request reaches stations whose
  // addresses the link does not know yet.
  EXPECT_EQ(harness_->received[0].common_address, 0xFFFF);
  EXPECT_EQ(harness_->received[0].group, 0);
  EXPECT_TRUE(connection(link)->device_states().empty());

  // The data comes from common address 7, which creates the one state and matches it to the
  // configured device.
  harness_->SendFloat(7, 1, 1.5f, kCotInterrogatedByStation, 0);
  Pump(link);
  EXPECT_EQ(connection(link)->device_states().size(), 1u);
  EXPECT_EQ(device.GetLastValue(1).value.GetOr(0.0), 1.5);
}

TEST_F(IecDeviceTest, MalformedAndCrcProtectedMessages) {
  IecLink& link = AddLink();
  SetProperty(kLinkId, "CrcProtection", scada::Variant(true));
  IecDevice& device = AddDevice(kDeviceId, 6);
  Start(link, {&device}, /*crc=*/true);
  Pump(link);
  ASSERT_TRUE(harness_->started());
  IecConnection* c = connection(link);
  ASSERT_TRUE(c);
  // Too short and a wrong CRC are dropped; the connection stays.
  c->ProcessMessage("\x68", 1);
  // The size is passed explicitly because the message contains zero bytes. The last two stand
  // where the CRC belongs and do not match the rest.
  c->ProcessMessage("\x68\x04\x43\x00\x00\x00\x00\x00", 8);
  EXPECT_FALSE(c->failed());
  // A garbled frame with a good CRC fails it.
  const char garbage[] = "\x99\x01\x02";
  // Takes three bytes and leaves out the terminating zero of the array, which would otherwise be
  // summed and sent too.
  std::string frame(garbage, 3);
  const uint16_t crc = modbus::Crc16(frame.data(), frame.size());
  frame += static_cast<char>(crc & 0xFF);
  frame += static_cast<char>(crc >> 8);
  c->ProcessMessage(frame.data(), frame.size());
  // With a matching CRC the bytes count as what the peer really sent, so a bad frame is a protocol
  // error and not line noise.
  EXPECT_TRUE(c->failed());
}

TEST_F(IecDeviceTest, GroupsArePolledOldestFirst) {
  IecLink& link = AddLink();
  IecDevice& device = AddDevice(kDeviceId, 8);
  SetProperty(kDeviceId, "InterrogateOnStart", scada::Variant(false));
  SetProperty(kDeviceId, "Group3PollPeriod", scada::Variant(int32_t{10}));
  SetProperty(kDeviceId, "Group5PollPeriod", scada::Variant(int32_t{10}));
  // Moves 20 s past both 10 s periods before the start, so the two groups are due at the first
  // ticks.
  clock_.Advance(base::TimeDelta::FromSeconds(20));
  Start(link, {&device});
  Pump(link);
  // Both groups are due but only one goes out, since an interrogation has to end before the next
  // begins. With equal ages the lower number is first.
  ASSERT_EQ(CountReceived(kInterrogation, kCotActivation), 1);
  EXPECT_EQ(harness_->received.back().group, 3);
  harness_->engine().SendInterrogation(8, 3, kCotActivationTermination);
  Pump(link);
  ASSERT_EQ(CountReceived(kInterrogation, kCotActivation), 2);
  // The clock has not moved since. Group 3 has just been polled, which leaves group 5 as the
  // oldest.
  EXPECT_EQ(harness_->received.back().group, 5);
}

TEST_F(IecDeviceTest, SettingsOutOfRangeKeepTheLinkIdle) {
  struct Case {
    const char* property;
    int value;
  };
  // Each row puts one property out of range and leaves the others as AddLink made them. The sizes
  // lie outside what the standard allows, the zeros leave no queue or no time at all, and 40000
  // exceeds the 32768 sequence numbers of -104.
  const Case cases[] = {
      {"DeviceAddressSize", 3}, {"CotSize", 0},
      {"InfoAddressSize", 4},   {"SendQueueSize", 0},
      {"ReceiveQueueSize", 40000}, {"IdleTimeout", 0},
      {"SendTimeout", 0},       {"ConfirmationTimeout", 0},
      {"ConnectTimeout", 0},
  };
  int number = 9400;
  for (const Case& c : cases) {
    const scada::NodeId id(number++, 7);
    IecLink& link = AddLink(id);
    SetProperty(id, c.property, scada::Variant(int32_t{c.value}));
    link.Startup();
    EXPECT_FALSE(link.connecting()) << c.property;
    EXPECT_TRUE(link.connections().empty()) << c.property;
    link.Shutdown();
  }
}

TEST_F(IecDeviceTest, DeviceAddressOutOfRangeIsNotRegistered) {
  IecLink& link = AddLink();
  // With one octet the highest address is 255.
  SetProperty(kLinkId, "DeviceAddressSize", scada::Variant(int32_t{1}));
  link.Startup();
  // 0 is not a usable station address, 256 is the first that no longer fits one octet, and 70000
  // would not even fit two.
  const int addresses[] = {0, 256, 70000};
  int number = 9300;
  for (int address : addresses) {
    IecDevice& device = AddDevice(scada::NodeId(number++, 7), address);
    device.Startup();
    // The link has been started, so it is the address alone that keeps the device from
    // registering.
    EXPECT_FALSE(device.link()) << address;
  }
  EXPECT_TRUE(link.devices().empty());
}

// Turns the roles round: the link serves values as a station and the harness asks as the master.
// Variables in the address space are the sources, and a transmission item ties each of them to an
// information address of the device.
class IecRetransmissionTest : public IecDeviceTest {
 protected:
  // An item needs its address and two references, one to the device that transmits and one to the
  // source variable. As in SetProperty, a failed assertion leaves just this helper.
  void AddItem(int number, int info_address, scada::Node& source,
               IecDevice& device) {
    auto& item = AddNode<TransmissionItem>(
        scada::NodeId(number, 7), scada::id::TransmissionItemType, {});
    ASSERT_EQ(item.info_address_property().SetValue(scada::DataValue(
                  scada::Variant(int32_t{info_address}), 0, {}, {})),
              scada::StatusCode::Good);
    ASSERT_EQ(scada::AddReference(space_, scada::id::IecTransmitTargetDevice,
                                  item, device),
              scada::StatusCode::Good);
    ASSERT_EQ(scada::AddReference(space_, scada::id::IecTransmitSource, item,
                                  source),
              scada::StatusCode::Good);
  }
  static void Publish(scada::Variable& variable, double number,
                      scada::Qualifier qualifier = 0) {
    // Wall clock time, used for both timestamps; it does not follow the test clock.
    const base::Time now = base::Time::Now();
    variable.SetValue(
        scada::DataValue(scada::Variant(number), qualifier, now, now));
  }

  // A passive retransmission link with one device at common address 2:
  // three discrete items (100-102) and two analog ones (200-201).
  IecDevice& SetUpStation(bool iec101 = false) {
    IecLink& link = AddLink();
    // Mode, CollectData and Protocol are the link's half of the agreement. The harness gets the
    // other half in Start below, as the master with the same protocol.
    SetProperty(kLinkId, "CollectData", scada::Variant(false));
    SetProperty(kLinkId, "Mode", scada::Variant(int32_t{1}));
    SetProperty(kLinkId, "Protocol", scada::Variant(int32_t{iec101 ? 1 : 0}));
    IecDevice& device = AddDevice(kDeviceId, 2);
    for (int i = 0; i < 3; ++i) {
      auto& v = AddVariable(scada::NodeId(9500 + i, 7),
                            scada::id::DiscreteItemType);
      discrete_.push_back(&v);
      // Runs in step: variable 9500 goes with item 9600 at address 100, variable 9501 with item
      // 9601 at 101, and so on.
      AddItem(9600 + i, 100 + i, v, device);
    }
    for (int i = 0; i < 2; ++i) {
      auto& v =
          AddVariable(scada::NodeId(9510 + i, 7), scada::id::DataItemType);
      analog_.push_back(&v);
      AddItem(9610 + i, 200 + i, v, device);
    }
    Start(link, {&device}, false, /*harness_controls=*/true, iec101);
    // Published after Start, so these values can travel to the master as changes. The tests that
    // count data clear it first.
    for (auto* v : discrete_) Publish(*v, 1);
    for (auto* v : analog_) Publish(*v, 12.5);
    Pump(link);
    // An ASSERT would not compile here, since it returns without a value and this function returns
    // a reference.
    EXPECT_TRUE(harness_->started());
    link_ = &link;
    return device;
  }

  int CountData(int type) const {
    int count = 0;
    for (auto& d : harness_->data) count += d.type == type;
    return count;
  }

  // Null until SetUpStation has finished.
  IecLink* link_ = nullptr;
  std::vector<scada::GenericVariable*> discrete_;
  std::vector<scada::GenericVariable*> analog_;
};

TEST_F(IecRetransmissionTest, AnswersInterrogationInBatchesOfOneKind) {
  SetUpStation();
  harness_->data.clear();
  harness_->engine().SendInterrogation(2, 0, kCotActivation);
  Pump(*link_);
  ASSERT_EQ(CountReceived(kInterrogation, kCotActivationConfirmation), 1);
  ASSERT_EQ(CountReceived(kInterrogation, kCotActivationTermination), 1);
  // Item order is the map's; each object comes with its kind's type.
  ASSERT_EQ(harness_->data.size(), 5u);
  // Sets, because the order is not fixed. Five objects that fill sets of three and two also prove
  // that no address came twice.
  std::set<uint32_t> discrete, analog;
  for (auto& d : harness_->data) {
    EXPECT_EQ(d.cause, kCotRequested);
    if (d.type == 30) {
      discrete.insert(d.object.address);
      // A discrete item carries its value in the quality field, so this 1 is the value that
      // SetUpStation published.
      EXPECT_EQ(d.object.quality, 1);
    } else {
      EXPECT_EQ(d.type, 36);
      analog.insert(d.object.address);
      EXPECT_EQ(d.object.float_value, 12.5f);
    }
  }
  EXPECT_EQ(discrete, (std::set<uint32_t>{100, 101, 102}));
  EXPECT_EQ(analog, (std::set<uint32_t>{200, 201}));

  // A change goes out by itself, BAD as the invalid bit.
  harness_->data.clear();
  // analog_[1] is the item at address 201, and no interrogation is sent this time.
  Publish(*analog_[1], 7, scada::qualifier::BAD);
  Pump(*link_);
  ASSERT_EQ(harness_->data.size(), 1u);
  EXPECT_EQ(harness_->data[0].type, 36);
  EXPECT_EQ(harness_->data[0].object.address, 201u);
  EXPECT_EQ(harness_->data[0].object.quality & 0x80, 0x80);
}

TEST_F(IecRetransmissionTest, UpstreamCommandsReachTheSources) {
  SetUpStation();
  InfoObject object;
  object.address = 100;
  object.quality = 1;
  harness_->engine().SendCommand(kSingleCommand, 2, object, kCotActivation,
                                 /*select=*/true);
  Pump(*link_);
  // A select is passed to the source as well, not just confirmed by the link.
  ASSERT_EQ(attributes_.writes.size(), 1u);
  EXPECT_EQ(attributes_.writes[0].node_id, discrete_[0]->id());
  EXPECT_EQ(CountReceived(kSingleCommand, kCotActivationConfirmation), 1);

  // The same command without select causes a second write and, once that completes, a termination.
  harness_->engine().SendCommand(kSingleCommand, 2, object, kCotActivation,
                                 /*select=*/false);
  Pump(*link_);
  EXPECT_EQ(CountReceived(kSingleCommand, kCotActivationTermination), 1);

  object.address = 999;
  harness_->engine().SendCommand(kSingleCommand, 2, object, kCotActivation,
                                 false);
  Pump(*link_);
  EXPECT_EQ(CountReceived(kSingleCommand, kCotNegative | kCotUnknownAddress),
            1);
  // One write for the select and one for the execute. Address 999 has no item, so that command was
  // refused without reaching a source.
  EXPECT_EQ(attributes_.writes.size(), 2u);
}

TEST_F(IecRetransmissionTest, ServesAnIec101Master) {
  SetUpStation(/*iec101=*/true);
  harness_->data.clear();
  harness_->engine().SendInterrogation(2, 0, kCotActivation);
  Pump(*link_);
  EXPECT_EQ(CountReceived(kInterrogation, kCotActivationConfirmation), 1);
  EXPECT_EQ(CountReceived(kInterrogation, kCotActivationTermination), 1);
  EXPECT_EQ(harness_->data.size(), 5u);

  InfoObject object;
  object.address = 200;
  object.kind = ValueKind::Float;
  object.float_value = 42.0f;
  harness_->engine().SendCommand(kSetPointFloat, 2, object, kCotActivation,
                                 false);
  Pump(*link_);
  ASSERT_EQ(attributes_.writes.size(), 1u);
  EXPECT_EQ(attributes_.writes[0].node_id, analog_[0]->id());
  // The set point arrives as a float and is written as a double; 42 is exact in both, so the
  // variants compare equal.
  EXPECT_EQ(attributes_.writes[0].value, scada::Variant(42.0));
  EXPECT_EQ(CountReceived(kSetPointFloat, kCotActivationTermination), 1);
}

// Completes source writes only when told to.
class DeferredAttributeService : public scada::AttributeService {
 public:
  // Answers at once with an error and no values; nothing here depends on reading.
  void Read(const std::vector<scada::ReadValueId>&,
            scada::ReadCallback callback) override {
    callback(scada::StatusCode::Bad, {});
  }
  void Write(const scada::WriteValue&, const scada::Caller&,
             scada::StatusCallback callback) override {
    callbacks.push_back(std::move(callback));
  }
  // In order of arrival. The write behind each entry stays open until the test calls it.
  std::vector<scada::StatusCallback> callbacks;
};

TEST_F(IecRetransmissionTest, DeactivatedWriteCompletesSilently) {
  DeferredAttributeService deferred;
  // Replaced before SetUpStation, which adds the link and the device with this context.
  context_.attribute_service_ = &deferred;
  SetUpStation();
  InfoObject object;
  object.address = 101;
  object.quality = 1;
  harness_->engine().SendCommand(kSingleCommand, 2, object, kCotActivation,
                                 false);
  Pump(*link_);
  ASSERT_EQ(deferred.callbacks.size(), 1u);
  // A second command for the address while the first runs.
  harness_->engine().SendCommand(kSingleCommand, 2, object, kCotActivation,
                                 false);
  Pump(*link_);
  // The second command is ended by a negative termination and does not reach the source, so the
  // deferred service still holds one callback.
  EXPECT_EQ(CountReceived(kSingleCommand,
                          kCotNegative | kCotActivationTermination),
            1);
  harness_->engine().SendCommand(kSingleCommand, 2, object, kCotDeactivation,
                                 false);
  Pump(*link_);
  EXPECT_EQ(CountReceived(kSingleCommand, kCotDeactivationConfirmation), 1);
  // The source finishes after the master has withdrawn the command. The late result must be
  // dropped, not sent as a termination.
  deferred.callbacks[0](scada::StatusCode::Good);
  Pump(*link_);
  // The negative termination from above has a different cause value and is not counted here.
  EXPECT_EQ(CountReceived(kSingleCommand, kCotActivationTermination), 0);
  EXPECT_FALSE(link_->connections().empty());
}

TEST_F(IecRetransmissionTest, ChangeQueueKeepsTheNewestWhenFull) {
  IecDevice& device = SetUpStation();
  auto* state = static_cast<IecDeviceState*>(
      connection(*link_)->device_states().at(&device));
  InfoObject object;
  object.kind = ValueKind::Float;
  // Queues five more than the limit. Each has an address of its own and no Pump runs in between,
  // so changes are neither sent nor merged, and the count has to stop at the limit.
  for (size_t i = 0; i < IecDeviceState::kMaxQueuedChanges + 5; ++i) {
    object.address = static_cast<uint32_t>(i);
    state->QueueChange(object);
  }
  EXPECT_EQ(state->queued_change_count(), IecDeviceState::kMaxQueuedChanges);
}

// A station behind a loopback TCP listener: the harness engine reads the
// stream as -104 frames and writes its answers to the socket.
class TcpStation {
 public:
  // Listens as soon as it is constructed. With port 0 the system picks a free port, which port()
  // then reports. The harness is an -104 controlled station without CRC.
  TcpStation(boost::asio::io_context& io, const base::TickClock* clock,
             int port = 0)
      : harness(clock, false),
        acceptor_(io, boost::asio::ip::tcp::endpoint(
                          boost::asio::ip::make_address("127.0.0.1"),
                          static_cast<unsigned short>(port))),
        socket_(io) {
    Accept();
  }

  int port() const { return acceptor_.local_endpoint().port(); }

  // One step of the station's own work: its tick and its answers.
  void Step() {
    // The station has no timer of its own, so the caller has to repeat Step for it to tick and
    // answer. Frames are removed even when no peer is connected, which keeps them from reaching a
    // later connection.
    harness.engine().OnTimer();
    while (!harness.to_link.empty()) {
      if (socket_.is_open()) {
        boost::system::error_code error;
        boost::asio::write(socket_,
                           boost::asio::buffer(harness.to_link.front()), error);
      }
      harness.to_link.pop_front();
    }
  }

  // Drops the connection and waits for the next one, afresh.
  void Close() {
    // Closing aborts the outstanding read, and async_accept needs the socket closed before it can
    // use it again. The half-read frame, the engine state and the unsent answers go too, so
    // nothing of the old connection leaks into the next. The list of received requests stays, and
    // counts run on across connections.
    socket_.close();
    pending_.clear();
    harness.engine().Reset();
    harness.to_link.clear();
    Accept();
  }

  Harness harness;

 private:
  void Accept() {
    // Accepts one connection; the next is accepted after Close has called this again.
    acceptor_.async_accept(socket_, [this](boost::system::error_code error) {
      if (!error) ReadMore();
    });
  }

  void ReadMore() {
    // One read is outstanding at a time, so a single chunk_ is enough.
    socket_.async_read_some(
        boost::asio::buffer(chunk_),
        [this](boost::system::error_code error, size_t count) {
          // Covers the end of the stream and also a read aborted by Close or by destruction. It
          // returns before touching any member, which may be gone by then.
          if (error) return;
          pending_.append(chunk_, count);
          // TCP does not keep frame borders, so frames are cut out by their second byte, which
          // counts what follows it. With a 4 there a frame is 6 bytes: 10 bytes received give one
          // frame and leave 4 for the next read. The cast matters where char is signed, since a
          // length of 128 or more would turn negative.
          while (pending_.size() >= 2 &&
                 pending_.size() >= 2u + static_cast<uint8_t>(pending_[1])) {
            const size_t length = 2u + static_cast<uint8_t>(pending_[1]);
            harness.engine().OnMessageReceived(
                reinterpret_cast<const uint8_t*>(pending_.data()), length);
            pending_.erase(0, length);
          }
          ReadMore();
        });
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
  char chunk_[1024];
};

// Does the work of CountReceived for a harness that lives in a TcpStation; the fixture's own
// harness_ is not set in those tests.
int CountAnswers(const Harness& harness, int type, int cause) {
  int count = 0;
  for (auto& r : harness.received) count += r.type == type && r.cause == cause;
  return count;
}

// The link over real TCP on the loopback: the frame reader splits the
// stream, and the harness station answers through a plain socket.
TEST_F(IecDeviceTest, ActiveLinkOverTcpInterrogatesAndReceivesValues) {
  net::TransportFactoryImpl tcp_factory(io_context_);
  context_.transport_factory_ = &tcp_factory;
  TcpStation station(io_context_, &clock_);

  IecLink& link = AddLink();
  SetProperty(kLinkId, "TransportString",
              scada::Variant("TCP;Active;Host=127.0.0.1;Port=" +
                             std::to_string(station.port())));
  IecDevice& device = AddDevice(kDeviceId, 11);

  // Sockets need real time, so this runs the io_context in slices of 10 ms and steps the station
  // after each. The 30 s deadline turns a hang into a failure. The result is evaluated once more
  // at the end, so success in the last slice counts.
  auto run_until = [&](std::function<bool()> done) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_context_.restart();
      io_context_.run_for(std::chrono::milliseconds(10));
      station.Step();
    }
    return done();
  };

  link.Startup();
  device.Startup();
  ASSERT_TRUE(run_until([&] {
    return CountAnswers(station.harness, kInterrogation, kCotActivation) == 1;
  }));
  EXPECT_EQ(station.harness.received[0].common_address, 11);

  station.harness.SendFloat(11, 1001, 6.25f, kCotSpontaneous, 0);
  station.harness.engine().SendInterrogation(11, 0, kCotActivationTermination);
  ASSERT_TRUE(run_until(
      [&] { return device.GetLastValue(1001).value.GetOr(0.0) == 6.25; }));
  EXPECT_TRUE(device.online());

  // The station goes away: the connection closes and the device goes
  // offline with it; the link connects again and interrogates afresh.
  station.Close();
  EXPECT_TRUE(run_until([&] { return link.connections().empty(); }));
  EXPECT_FALSE(device.online());
  EXPECT_TRUE(run_until([&] {
    // The total over both connections: one interrogation before Close and one after the link has
    // connected again.
    return CountAnswers(station.harness, kInterrogation, kCotActivation) == 2;
  }));
  link.Shutdown();
  device.Shutdown();
}

// The whole server, built from its configuration database, with a polling
// link to the station.
TEST(IecServerTest, ConfiguredLinkPollsTheStation) {
  InProcessServer fixture;
  const scada::NodeId link_id(1, 10), device_id(1, 11);
  // Stands apart from the server's time and is never advanced, so the station's own timeouts
  // cannot fire however slowly the test runs.
  base::TestTickClock station_clock;
  // A port that was free a moment ago: the station can only listen on the
  // server's io_context, which Start makes. Until it listens the link
  // retries.
  int port = 0;
  {
    // Binding to port 0 makes the system choose a free port. The probe closes at the end of the
    // block, so the station can bind the same number later.
    boost::asio::io_context probe_io;
    boost::asio::ip::tcp::acceptor probe(
        probe_io, boost::asio::ip::tcp::endpoint(
                      boost::asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  // Every column the server's schema has, typed as it types them.
  using Columns = std::vector<std::pair<std::string, std::string>>;
  // The values are SQL literals, which is why the string brings its own quotes. ConnectTimeout is
  // set to 1.
  const Columns link_columns = {
      {"Disabled", "0"},
      {"TransportString",
       "'TCP;Active;Host=127.0.0.1;Port=" + std::to_string(port) + "'"},
      {"Protocol", "0"},          {"Mode", "0"},
      {"SendQueueSize", "12"},    {"ReceiveQueueSize", "8"},
      {"ConnectTimeout", "1"},    {"ConfirmationTimeout", "1"},
      {"TerminationTimeout", "20"}, {"DeviceAddressSize", "2"},
      {"CotSize", "2"},           {"InfoAddressSize", "3"},
      {"CollectData", "1"},       {"SendRetries", "0"},
      {"CrcProtection", "0"},     {"SendTimeout", "5"},
      {"ReceiveTimeout", "10"},   {"IdleTimeout", "30"},
      {"AnonymousMode", "0"}};
  const Columns device_columns = {
      {"Disabled", "0"},        {"Address", "21"},
      {"LinkAddress", "1"},     {"InterrogateOnStart", "1"}};
  for (const auto& [table, columns] :
       {std::pair{"Iec60870LinkType", &link_columns},
        std::pair{"Iec60870DeviceType", &device_columns}}) {
    std::string sql = std::string("CREATE TABLE \"") + table +
                      "\"(ID INTEGER PRIMARY KEY, ParentNS INTEGER, "
                      "ParentID INTEGER, DisplayName TEXT";
    // Derives the column type from the literal: one that starts with a quote becomes TEXT, any
    // other INTEGER. Protocol with the value 0 adds , "Protocol" INTEGER to the statement.
    for (const auto& [name, value] : *columns)
      sql += ", \"" + name + "\" " + (value[0] == '\'' ? "TEXT" : "INTEGER");
    fixture.ExecuteConfigurationSql(sql + ");");
  }
  fixture.WriteConfigurationRow("Iec60870LinkType", link_id,
                                scada::id::Devices, "link", link_columns);
  // The parent is the link's node, which is what makes the server attach the device to that link.
  fixture.WriteConfigurationRow("Iec60870DeviceType", device_id, link_id,
                                "station", device_columns);
  fixture.Start();
  auto station =
      std::make_unique<TcpStation>(fixture.io_context(), &station_clock, port);
  auto* device = dynamic_cast<IecDevice*>(
      fixture.server()->address_space().GetNode(device_id));
  ASSERT_TRUE(device);
  // Stepping inside the condition is what sends the station's answers; without it the link would
  // wait for its STARTDT confirmation in vain.
  ASSERT_TRUE(fixture.RunUntil([&] {
    station->Step();
    // At least one and not exactly one, because the server runs in real time and may ask again
    // before the condition is checked.
    return CountAnswers(station->harness, kInterrogation, kCotActivation) >= 1;
  }));
  EXPECT_EQ(station->harness.received[0].common_address, 21);
  station->harness.SendFloat(21, 7, 9.5f, kCotSpontaneous, 0);
  ASSERT_TRUE(fixture.RunUntil([&] {
    station->Step();
    return device->GetLastValue(7).value.GetOr(0.0) == 9.5;
  }));
  // The station's sockets use the server's io_context, so they have to go before the server stops.
  station.reset();
  fixture.Stop();
}

}  // namespace
}  // namespace iec60870
