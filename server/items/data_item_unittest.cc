/*
 * Runs data items in an in-memory address space, with fakes for the services, notifier, storage
 * and lock delegate. Values enter through source variables that an item's inputs name, through
 * UpdateValue, which converts them and sets limit and stale qualifiers, or through Commit, which
 * takes them as they are. The checks then read the stored value and what the fakes recorded.
 * Properties that shape the channels are set before Startup, or followed by OnModified. Time comes
 * from a clock the fixture moves by hand, so most steps need neither waiting nor the io_context.
 */
#include "server/items/data_item.h"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_builder_impl.h"
#include "core/address_space/node_factory.h"
#include "core/address_space/variable_handle.h"
#include "core/method_service.h"
#include "core/monitored_item_service.h"
#include "core/scada_node_ids.h"
#include "core/type_model/scada_address_space.h"
#include "gtest/gtest.h"
#include "server/interfaces/data_item_delegate.h"
#include "server/interfaces/event_notifier.h"
#include "server/items/analog_item.h"
#include "server/items/data_item_test_util.h"
#include "server/items/discrete_item.h"
#include "server/logging/log.h"
#include "server/logging/test_log_sink.h"
#include "server/storage/history/historical_database.h"

namespace {

using data_item_testing::ItemModelFactory;
using data_item_testing::ItemTestDelegate;
using data_item_testing::ItemTestNotifier;
using data_item_testing::ItemTestServices;
using data_item_testing::ItemTestStorage;
namespace id = scada::id;
namespace q = scada::qualifier;
using scada::DataValue;
using scada::NodeId;
using scada::Status;
using scada::StatusCode;
using scada::Variant;

// A history node that answers each read inside the call, with one value or one event. Any delay a
// test sees between request and answer is therefore the item's own.
class ItemTestHistory : public HistoricalDatabase {
 public:
  void GetItemsInfo(const scada::ItemsInfoCallback&) override {}
  void WriteItemsInfo(const scada::ItemInfo&) override {}
  void HistoryReadRaw(const scada::HistoryReadRawDetails& details,
                      const scada::HistoryReadRawCallback& callback) override {
    raw_reads.push_back(details.node_id);
    callback(StatusCode::Good, {DataValue(Variant(1.0), 0, {}, {})}, {});
  }
  void HistoryReadEvents(
      const NodeId& node_id, base::Time, base::Time, const scada::EventFilter&,
      const scada::HistoryReadEventsCallback& callback) override {
    event_reads.push_back(node_id);
    callback(StatusCode::Good, {scada::Event{}});
  }
  void WriteValue(const NodeId&, const DataValue&) override {}
  void WriteEvent(const scada::Event&) override {}
  void AcknowledgeEvent(uint32_t, base::Time, const NodeId&) override {}
  void DeleteItemHistory(const NodeId&) override {}

  std::vector<NodeId> raw_reads;
  std::vector<NodeId> event_reads;
};

// Sources, items and the operator share one namespace, so a test must give each node it adds a
// number of its own.
NodeId ItemId(int number) { return NodeId(static_cast<uint32_t>(number), 7); }
// The text form of the same id, as input and output properties hold it. It can stand alone or
// inside a formula.
std::string ItemRef(int number) {
  return scada::NodeIdToScadaString(ItemId(number));
}

// Builds the type model once per test and hands out items wired to the shared fakes. The helpers
// return references to nodes that the address space owns.
class DataItemTest : public ::testing::Test {
 protected:
  // The types must exist before the first AddItem, which dereferences the type node it looks up.
  DataItemTest() : space_(nullptr) {
    ItemModelFactory factory(space_);
    CreateScadaAddressSpace(space_, factory);
    // Runs inside LockItem, before its answer returns, so the item already reads as locked when it
    // goes on with the manual value.
    delegate_.on_lock = [this](const NodeId& item_id) {
      if (auto* item = dynamic_cast<DataItem*>(space_.GetNode(item_id)))
        Set(item->locked(), Variant(true));
    };
  }

  // One fake stands in for the monitored item, attribute and method services, hence services_
  // three times. Writes and calls are recorded in the same object.
  DataItemContext context() {
    return DataItemContext{io_context_, services_, services_, services_,
                           notifier_,   storage_,  delegate_};
  }

  template <class T>
  T& AddItem(int number, const NodeId& type_id) {
    // The id and the type reference are set before AddNode, so the space receives a complete node.
    // The raw reference returned stays usable because the space keeps the node.
    NodeBuilderImpl builder(space_);
    auto item = std::make_unique<T>(builder, context(), nullptr);
    item->SetNodeId(ItemId(number));
    builder.AddReference(id::HasTypeDefinition, *item,
                         *space_.GetNode(type_id));
    // The lambda reads now_ at each call, so moving now_ forward ages the values of the item
    // without any waiting.
    item->set_clock_for_testing([this] { return now_; });
    return *space_.AddNode(std::move(item));
  }
  // The type is a parameter because an AnalogItem object may also carry the base DataItemType,
  // which changes its events.
  AnalogItem& AddAnalog(int number, const NodeId& type_id = id::AnalogItemType) {
    return AddItem<AnalogItem>(number, type_id);
  }
  DiscreteItem& AddDiscrete(int number) {
    return AddItem<DiscreteItem>(number, id::DiscreteItemType);
  }

  // The source starts with an empty value and passes on what is published unchanged, so any
  // conversion seen in a test is the item's.
  scada::GenericVariable& AddSource(int number) {
    return *space_.AddNode(std::make_unique<scada::GenericVariable>(
        ItemId(number), "Source", u"Source", nullptr, Variant()));
  }

  template <class T>
  static void Set(scada::Property<T>& property, const Variant& value) {
    // A failed ASSERT leaves only this helper: the test goes on with the failure recorded. Setting
    // an input here does not rebuild the channels of a started item, which takes OnModified.
    ASSERT_EQ(property.SetValue(DataValue(value, 0, {}, {})), Status());
  }

  // A value stamped with the test clock, which then moves on by 1 ms so
  // that each value is newer than the last.
  DataValue Stamped(Variant value, scada::Qualifier qualifier = 0) {
    DataValue result(std::move(value), qualifier, now_, now_);
    now_ = now_ + base::TimeDelta::FromMilliseconds(1);
    return result;
  }

  // The item has taken the value by the time this returns, so tests check it on the next line.
  void Publish(scada::Variable& source, Variant value,
               scada::Qualifier qualifier = 0) {
    source.SetValue(Stamped(std::move(value), qualifier));
  }

  // The result starts as Good_Pending, so a callback that did not run shows up as a wrong status.
  // The callback writes to a local by reference, which holds only while Call answers before it
  // returns.
  Status CallManual(DataItem& item, std::vector<Variant> arguments) {
    Status result = StatusCode::Good_Pending;
    item.Call(id::WriteManual, arguments, operator_,
              [&](Status&& status) { result = status; });
    return result;
  }

  // Texts in the order the events were raised, so one comparison checks both content and sequence.
  std::vector<std::u16string> Messages() const {
    std::vector<std::u16string> messages;
    for (const scada::Event& event : notifier_.events)
      messages.push_back(event.message);
    return messages;
  }

  // Just an id: no node is added for it. Events and callers are expected to carry it unchanged.
  const NodeId operator_ = NodeId(900, 7);
  // Starts at the real time because formulas stamp their results with the real clock, and values
  // from both sources meet in some tests.
  base::Time now_ = base::Time::Now();
  boost::asio::io_context io_context_;
  ItemTestNotifier notifier_;
  ItemTestStorage storage_;
  ItemTestDelegate delegate_;
  // Declared after the notifier, storage and delegate, which thus outlive the items the space
  // owns, and before services_, whose initializer takes a reference to it.
  AddressSpaceImpl2 space_;
  ItemTestServices services_{space_};
};

// Conversion, deadband and limits of analog values.

TEST_F(DataItemTest, AnalogConversion) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With conversion on, 12 in 4..20 is (12 - 4) / 16 = 0.5 of the range, so 50 in 0..100. The raw
  // value 2 gives -2 / 16 = -0.125, so -12.5: nothing is clamped. A simulated 0.25 on 0..200 gives
  // 50 whatever the conversion is. A deadband of 0.5 turns 0.3 into 0 and leaves -0.7 alone.
  const struct {
    int conversion;
    double ir_lo, ir_hi, eu_lo, eu_hi, deadband;
    Variant raw;
    scada::Qualifier qualifier;
    // NaN here stands for any result that is not finite, as an input range of zero width divides
    // by zero.
    Variant expected;
  } kCases[] = {
      {1, 4, 20, 0, 100, 0, Variant(12.0), 0, Variant(50.0)},
      {1, 4, 20, 0, 100, 0, Variant(int32_t{2}), 0, Variant(-12.5)},
      {0, 4, 20, 0, 100, 0, Variant(12.0), 0, Variant(12.0)},
      // Any conversion other than 0 scales.
      {2, 4, 20, 0, 100, 0, Variant(12.0), 0, Variant(50.0)},
      {-1, 4, 20, 0, 100, 0, Variant(12.0), 0, Variant(50.0)},
      {0, 0, 0, 0, 0, 0.5, Variant(0.3), 0, Variant(0.0)},
      {0, 0, 0, 0, 0, 0.5, Variant(-0.7), 0, Variant(-0.7)},
      // Simulation levels scale to the engineering range only.
      {1, 4, 20, 0, 200, 0, Variant(0.25), q::SIMULATED, Variant(50.0)},
      {0, 4, 20, 0, 200, 0, Variant(0.25), q::SIMULATED, Variant(50.0)},
      {0, 0, 0, 0, 0, 0, Variant("abc"), 0, Variant("abc")},
      {1, 0, 0, 0, 0, 0, Variant(), 0, Variant()},
      {1, 0, 0, -100, 100, 0, Variant(1.0), 0, Variant(nan)},
      {1, 0, 0, 0, 100, 0, Variant(true), 0, Variant(nan)},
  };
  // One item serves all cases. That works because each case sets all six properties, so nothing is
  // left over from the one before.
  AnalogItem& item = AddAnalog(1000);
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.raw.GetOr(std::string()));
    Set(item.conversion(), Variant(int32_t{c.conversion}));
    Set(item.ir_lo(), Variant(c.ir_lo));
    Set(item.ir_hi(), Variant(c.ir_hi));
    Set(item.eu_lo(), Variant(c.eu_lo));
    Set(item.eu_hi(), Variant(c.eu_hi));
    Set(item.deadband(), Variant(c.deadband));
    // Called directly on an item that was not started, so channels, storage and events play no
    // part.
    const Variant result = item.ConvertValue(c.raw, c.qualifier);
    // Three ways to compare: NaN is unequal to itself and needs its own test, doubles are compared
    // with a tolerance for rounding, and the rest, such as text and empty values, must be equal.
    double expected = 0;
    if (c.expected.type() == Variant::DOUBLE &&
        std::isnan(c.expected.get<double>())) {
      ASSERT_EQ(result.type(), Variant::DOUBLE);
      // Accepts infinity as well as NaN, since 1 / 0 and 0 / 0 differ but are both unusable.
      EXPECT_FALSE(std::isfinite(result.get<double>()));
    } else if (c.expected.Get(expected) && c.expected.type() == Variant::DOUBLE) {
      ASSERT_EQ(result.type(), Variant::DOUBLE);
      EXPECT_DOUBLE_EQ(result.get<double>(), expected);
    } else {
      EXPECT_EQ(result, c.expected);
    }
  }
}

TEST_F(DataItemTest, AnalogLimitStates) {
  const Variant unset;
  const Variant smallest_float(AnalogItem::kUnsetLimit);
  // Limits are strict: 80 against a high limit of 80 is NORMAL. The outer limit wins, so 95 is
  // HIHI although it is also above 80. This holds for limits in the wrong order too: 15 lies below
  // a LOLO of 20 and is LOLO, though it is above the LO of 10.
  const struct {
    Variant lolo, lo, hi, hihi;
    double x;
    int state;
  } kCases[] = {
      {unset, unset, Variant(80.0), Variant(90.0), 85, q::HI},
      {unset, unset, Variant(80.0), Variant(90.0), 95, q::HIHI},
      {unset, unset, Variant(80.0), Variant(90.0), 80, q::NORMAL},
      {Variant(20.0), Variant(10.0), unset, unset, 15, q::LOLO},
      {Variant(20.0), Variant(10.0), unset, unset, 5, q::LOLO},
      {unset, Variant(10.0), unset, unset, 5, q::LO},
      {unset, Variant(10.0), unset, unset, 10, q::NORMAL},
      // Limits that are not numbers, or exactly the unset marker, are off.
      {unset, Variant("50"), smallest_float, unset, -1e300, q::NORMAL},
      {unset, unset, smallest_float, unset, 1, q::NORMAL},
      {unset, unset, Variant(int32_t{0}), unset, 1, q::HI},
      {unset, unset, Variant(std::vector<double>{1.0}), unset, 5, q::NORMAL},
      {unset, unset, Variant(std::numeric_limits<double>::quiet_NaN()), unset,
       5, q::NORMAL},
  };
  // All four limits are set again in each case, so an unset one really is empty and not the limit
  // of an earlier case.
  AnalogItem& item = AddAnalog(1000);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.x);
    Set(item.limit_lolo(), c.lolo);
    Set(item.limit_lo(), c.lo);
    Set(item.limit_hi(), c.hi);
    Set(item.limit_hihi(), c.hihi);
    EXPECT_EQ(item.LimitState(c.x), c.state);
  }
}

TEST_F(DataItemTest, DiscreteConversion) {
  // Inversion applies to raw values only: a simulated 0.7 is true on an inverted item. Simulated
  // levels are split between 0.4 and 0.7, not at zero. Text that is no number gives false, while
  // an empty value stays empty.
  const struct {
    bool inverted;
    Variant raw;
    scada::Qualifier qualifier;
    Variant expected;
  } kCases[] = {
      {false, Variant(int32_t{1}), 0, Variant(true)},
      {true, Variant(int32_t{1}), 0, Variant(false)},
      {true, Variant(int32_t{0}), 0, Variant(true)},
      {true, Variant(0.7), q::SIMULATED, Variant(true)},
      {false, Variant(0.4), q::SIMULATED, Variant(false)},
      {false, Variant("x"), 0, Variant(false)},
      {false, Variant(), 0, Variant()},
  };
  DiscreteItem& item = AddDiscrete(1000);
  for (const auto& c : kCases) {
    Set(item.inverted(), Variant(c.inverted));
    EXPECT_EQ(item.ConvertValue(c.raw, c.qualifier), c.expected);
  }
}

// Channels.

TEST_F(DataItemTest, FollowsItsChannelThroughConversion) {
  scada::GenericVariable& source = AddSource(500);
  AnalogItem& item = AddAnalog(1000);
  Set(item.conversion(), Variant(int32_t{1}));
  Set(item.ir_lo(), Variant(4.0));
  Set(item.ir_hi(), Variant(20.0));
  Set(item.eu_lo(), Variant(0.0));
  Set(item.eu_hi(), Variant(100.0));
  Set(item.input1(), Variant(ItemRef(500)));
  // Startup builds the channels from the inputs as they are now and registers the item with the
  // storage. Shutdown undoes both, as checked at the end.
  item.Startup();
  // An input that names just one node gives the channel that node's id. A formula leaves it null.
  EXPECT_EQ(item.channel(0).item_node_id, ItemId(500));
  EXPECT_TRUE(storage_.delegates.count(&item));

  // 12 lies halfway between 4 and 20, so the item shows 50 of 0..100.
  Publish(source, Variant(12.0));
  EXPECT_EQ(item.GetValue().value, Variant(50.0));
  EXPECT_EQ(item.GetValue().qualifier, 0u);
  // The variable handle of the item passes the value on.
  auto handle = item.GetVariableHandle();
  EXPECT_EQ(handle->last_value().value, Variant(50.0));

  item.Shutdown();
  EXPECT_FALSE(storage_.delegates.count(&item));
  EXPECT_FALSE(item.channel(0).monitored_item);
}

// The formula is worked out before the item takes the value: 3 * 2 + 1 = 7. Conversion is left
// unset, so 7 is stored as it is.
TEST_F(DataItemTest, FormulaChannel) {
  scada::GenericVariable& source = AddSource(500);
  AnalogItem& item = AddAnalog(1000);
  Set(item.input1(), Variant(ItemRef(500) + " * 2 + 1"));
  item.Startup();
  Publish(source, Variant(3.0));
  EXPECT_EQ(item.GetValue().value, Variant(7.0));
  EXPECT_TRUE(item.channel(0).item_node_id.IsNull());
}

TEST_F(DataItemTest, ChannelChoiceAndLoss) {
  // Without an input the item is MISCONFIGURED. An OFFLINE first channel gives way to the second,
  // and OFFLINE reaches the item only when both have it.
  const struct {
    const char* name;
    bool input1, input2;
    // Qualifiers the sources hold before start-up.
    scada::Qualifier q1, q2;
    scada::Qualifier expected;
  } kCases[] = {
      {"none", false, false, 0, 0, q::MISCONFIGURED},
      {"second only", false, true, 0, 0, 0},
      {"first offline", true, true, q::OFFLINE, 0, 0},
      {"both offline", true, true, q::OFFLINE, q::OFFLINE, q::OFFLINE},
  };
  // Each case takes three ids, the item and two sources, so the number moves on by 10 to keep them
  // apart.
  int number = 1000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    scada::GenericVariable& s1 = AddSource(number + 1);
    scada::GenericVariable& s2 = AddSource(number + 2);
    // Published before the item exists: Startup itself has to pick up what the sources already
    // hold.
    Publish(s1, Variant(1.0), c.q1);
    Publish(s2, Variant(2.0), c.q2);
    AnalogItem& item = AddAnalog(number);
    if (c.input1) Set(item.input1(), Variant(ItemRef(number + 1)));
    if (c.input2) Set(item.input2(), Variant(ItemRef(number + 2)));
    item.Startup();
    EXPECT_EQ(item.GetValue().qualifier, c.expected);
    item.Shutdown();
    number += 10;
  }
}

// Neither channel outranks the other while both are good: the value delivered last is the one
// shown.
TEST_F(DataItemTest, BothChannelsDeliverAndAFailedOneIsDropped) {
  scada::GenericVariable& s1 = AddSource(501);
  scada::GenericVariable& s2 = AddSource(502);
  AnalogItem& item = AddAnalog(1000);
  Set(item.input1(), Variant(ItemRef(501)));
  Set(item.input2(), Variant(ItemRef(502)));
  item.Startup();
  Publish(s1, Variant(1.0));
  Publish(s2, Variant(2.0));
  EXPECT_EQ(item.GetValue().value, Variant(2.0));

  // The first source goes: the second channel's last value applies.
  s1.Shutdown();
  EXPECT_FALSE(item.channel(0).monitored_item);
  EXPECT_EQ(item.GetValue().value, Variant(2.0));
  EXPECT_EQ(item.GetValue().qualifier, 0u);

  s2.Shutdown();
  EXPECT_EQ(item.GetValue().qualifier, q::MISCONFIGURED);
  // With no channel left only the qualifier changes. The last value is kept.
  EXPECT_EQ(item.GetValue().value, Variant(2.0));
}

// A formula that gives nothing leaves the item MISCONFIGURED and says so in
// a Warning naming the item, the formula and what in it failed.
TEST_F(DataItemTest, UnresolvedOrBrokenFormulasAreMisconfiguredAndLogged) {
  AddSource(500);
  // Positions count characters from 1. In "{SCADA.500} * * 2" the bracketed name takes 11 and the
  // second star is character 15. An end of text reached too early is reported one past it: 2 for
  // "(" and 4 for "1 +". An empty position means that the formula parsed but a node was not found.
  // The reference is then given as written, with its brackets if it had them.
  const struct {
    const char* formula;
    const char* position;
    const char* error;
    const char* reference;
  } kCases[] = {
      {"SCADA.4242", "", "", "SCADA.4242"},
      {"(", "2", "unexpected primary token", ""},
      {"{never closed", "1", "no ending bracket", ""},
      {"1 +", "4", "unexpected primary token", ""},
      {"{SCADA.500} * * 2", "15", "unexpected primary token", ""},
      {"{SCADA.500} + {SCADA.404}", "", "", "{SCADA.404}"},
  };
  int number = 1000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.formula);
    // A new sink for each case, made before Startup, so the records hold the warnings of this case
    // alone.
    TestLogSink log;
    DataItem& item = AddAnalog(number++);
    // The formula goes into the second input, so the log line has to say which input failed.
    Set(item.input2(), Variant(c.formula));
    item.Startup();
    EXPECT_EQ(item.GetValue().qualifier, q::MISCONFIGURED);
    const std::vector<TestLogRecord> records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    const TestLogRecord& record = records.front();
    EXPECT_EQ(record.severity, kLogWarning);
    EXPECT_EQ(record.message, *c.position ? "Formula doesn't parse"
                                          : "Formula names a node that "
                                            "wasn't found");
    // A missing attribute reads as empty, so a line that leaves out empty attributes meets the
    // expectations too.
    auto attribute = [&](const char* name) {
      auto i = record.attributes.find(name);
      return i == record.attributes.end() ? std::string() : i->second;
    };
    // The number was already raised when the item was added, hence the minus one.
    EXPECT_EQ(attribute("NodeId"), ItemRef(number - 1));
    EXPECT_EQ(attribute("Input"), "Input2");
    EXPECT_EQ(attribute("Formula"), c.formula);
    EXPECT_EQ(attribute("Position"), c.position);
    EXPECT_EQ(attribute("ErrorString"), c.error);
    EXPECT_EQ(attribute("Reference"), c.reference);
  }
}

TEST_F(DataItemTest, ModificationRebuildsTheChannels) {
  scada::GenericVariable& s1 = AddSource(501);
  scada::GenericVariable& s2 = AddSource(502);
  AnalogItem& item = AddAnalog(1000);
  Set(item.input1(), Variant(ItemRef(501)));
  item.Startup();
  Publish(s1, Variant(1.0));
  Set(item.input1(), Variant(ItemRef(502)));
  // Setting the property changed nothing in the channels yet. This call drops the old one and
  // subscribes to the new source.
  item.OnModified(0, {id::Input1});
  Publish(s2, Variant(5.0));
  // The old source publishes last and with the newer time. Were its channel still alive, the item
  // would show 9.
  Publish(s1, Variant(9.0));
  EXPECT_EQ(item.GetValue().value, Variant(5.0));
}

// Values that come back to the item in its own call stack.

TEST_F(DataItemTest, SelfAndCyclicChannelsEnd) {
  // A discrete item inverting its own value would flip for ever.
  DiscreteItem& self = AddDiscrete(1000);
  Set(self.inverted(), Variant(true));
  Set(self.input1(), Variant(ItemRef(1000)));
  self.Startup();
  // The raw 1 is inverted to false and stored. The store brings false back through the item's own
  // channel, where it is kept and not inverted again.
  self.UpdateValue(Stamped(Variant(int32_t{1})), NodeId());
  EXPECT_EQ(self.GetValue().value, Variant(false));

  // A → B → A with a scaling on each side.
  AnalogItem& a = AddAnalog(2001);
  AnalogItem& b = AddAnalog(2002);
  // A shows B + 1 and B shows twice A. Without the guard in Commit each pass round the loop would
  // give a larger value and the two would not settle.
  Set(a.input1(), Variant(ItemRef(2002) + " + 1"));
  Set(b.input1(), Variant(ItemRef(2001)));
  Set(b.conversion(), Variant(int32_t{1}));
  Set(b.ir_lo(), Variant(0.0));
  Set(b.ir_hi(), Variant(1.0));
  Set(b.eu_lo(), Variant(0.0));
  Set(b.eu_hi(), Variant(2.0));
  a.Startup();
  b.Startup();
  // Newer than anything the formulas stamped with the real clock so far.
  now_ = base::Time::Now() + base::TimeDelta::FromHours(1);
  // A takes 3, B scales it to 6, and the formula of A gives 6 + 1 = 7 while A is still storing 3.
  // So 7 stays in the channel.
  a.UpdateValue(Stamped(Variant(3.0)), NodeId());
  EXPECT_EQ(a.GetValue().value, Variant(3.0));
  EXPECT_EQ(b.GetValue().value, Variant(6.0));
  // B's value came back to A's channel and was kept there.
  EXPECT_EQ(a.channel(0).value.value, Variant(7.0));
}

// Manual input.

TEST_F(DataItemTest, ManualInputWithLockPersistsAndIgnoresChannels) {
  scada::GenericVariable& source = AddSource(500);
  AnalogItem& item = AddAnalog(1000);
  Set(item.input1(), Variant(ItemRef(500)));
  item.Startup();
  Publish(source, Variant(1.0));

  // The arguments are the value and whether to lock. The lock is asked of the delegate, whose
  // on_lock sets the property checked below.
  EXPECT_EQ(CallManual(item, {Variant(5.0), Variant(true)}), Status());
  EXPECT_EQ(delegate_.locks, std::vector<NodeId>{ItemId(1000)});
  EXPECT_TRUE(item.locked().value());
  EXPECT_EQ(item.GetValue().value, Variant(5.0));
  EXPECT_EQ(item.GetValue().qualifier, q::MANUAL | q::SPORADIC);

  // This value is newer than the manual one, so only the lock can keep it out. The same goes for
  // the qualifier set next.
  Publish(source, Variant(2.0));
  EXPECT_EQ(item.GetValue().value, Variant(5.0));
  item.SetQualifier(0, q::OFFLINE);
  EXPECT_EQ(item.GetValue().qualifier, q::MANUAL | q::SPORADIC);

  // Unlocked: the next channel value replaces the manual one.
  Set(item.locked(), Variant(false));
  Publish(source, Variant(3.0));
  EXPECT_EQ(item.GetValue().value, Variant(3.0));
  EXPECT_EQ(item.GetValue().qualifier, 0u);
}

TEST_F(DataItemTest, ManualInputWithoutLockKeepsThroughEmptyValues) {
  scada::GenericVariable& source = AddSource(500);
  AnalogItem& item = AddAnalog(1000);
  Set(item.input1(), Variant(ItemRef(500)));
  item.Startup();
  EXPECT_EQ(CallManual(item, {Variant(5.0), Variant(false)}), Status());
  EXPECT_TRUE(delegate_.locks.empty());
  // An empty channel value does not displace manual input, although the item is not locked. The
  // first real one does.
  Publish(source, Variant());
  EXPECT_EQ(item.GetValue().value, Variant(5.0));
  Publish(source, Variant(7.0));
  EXPECT_EQ(item.GetValue().value, Variant(7.0));
}

TEST_F(DataItemTest, ManualInputArguments) {
  const double inf = std::numeric_limits<double>::infinity();
  // Exactly two arguments are taken, a double and a bool, with no conversion: an integer 1, the
  // text "1" or an integer 0 for the flag is refused. NaN and the infinities are doubles and pass.
  const struct {
    std::vector<Variant> arguments;
    StatusCode status;
  } kCases[] = {
      {{}, StatusCode::Bad_WrongCallArguments},
      {{Variant(1.0)}, StatusCode::Bad_WrongCallArguments},
      {{Variant(1.0), Variant(false), Variant(false)},
       StatusCode::Bad_WrongCallArguments},
      {{Variant(int32_t{1}), Variant(false)}, StatusCode::Bad_WrongCallArguments},
      {{Variant(1.0), Variant(int32_t{0})}, StatusCode::Bad_WrongCallArguments},
      {{Variant(std::vector<double>{1.0}), Variant(false)},
       StatusCode::Bad_WrongCallArguments},
      {{Variant("1"), Variant(false)}, StatusCode::Bad_WrongCallArguments},
      {{Variant(std::numeric_limits<double>::quiet_NaN()), Variant(false)},
       StatusCode::Good},
      {{Variant(inf), Variant(false)}, StatusCode::Good},
      {{Variant(-inf), Variant(false)}, StatusCode::Good},
  };
  AnalogItem& item = AddAnalog(1000);
  Set(item.limit_hi(), Variant(10.0));
  item.Startup();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments.size());
    EXPECT_EQ(CallManual(item, c.arguments), Status(c.status));
  }
  // The last accepted case is -inf, so the case order matters: a good case added at the end
  // changes this expectation.
  EXPECT_EQ(item.GetValue().value, Variant(-inf));
}

TEST_F(DataItemTest, FailedLockStopsManualInput) {
  // The fake returns this status before it runs on_lock, so the item stays unlocked. The caller
  // gets the delegate's status, and neither a value nor an event may follow.
  delegate_.answer = StatusCode::Bad_WrongNodeId;
  AnalogItem& item = AddAnalog(1000);
  item.Startup();
  EXPECT_EQ(CallManual(item, {Variant(5.0), Variant(true)}),
            Status(StatusCode::Bad_WrongNodeId));
  EXPECT_TRUE(item.GetValue().value.is_null());
  EXPECT_TRUE(notifier_.events.empty());
}

// Change detection and events.

TEST_F(DataItemTest, IdenticalOlderAndInsignificantValues) {
  AnalogItem& item = AddAnalog(1000);
  // From the stored 10.0, 10.3 lies within the aperture and is dropped. 10.5 is within it too, but
  // passes the limit of 10.4 and is taken as HI. 11.5 then differs from 10.5 by exactly 1.0, which
  // already counts as a change.
  Set(item.aperture(), Variant(1.0));
  Set(item.limit_hi(), Variant(10.4));
  item.Startup();
  const DataValue first = Stamped(Variant(10.0));
  item.Commit(first, NodeId());
  const base::Time change_time = item.GetChangeTime();
  EXPECT_EQ(change_time, first.source_time);

  // The very same value again, times included, which Commit drops at its first check.
  item.Commit(first, NodeId());
  EXPECT_EQ(item.GetValue(), first);

  // Within the aperture: dropped; with a new limit state: taken.
  item.UpdateValue(Stamped(Variant(10.3)), NodeId());
  EXPECT_EQ(item.GetValue().value, Variant(10.0));
  item.UpdateValue(Stamped(Variant(10.5)), NodeId());
  EXPECT_EQ(item.GetValue().value, Variant(10.5));
  EXPECT_EQ(q::GetLimit(item.GetValue().qualifier), q::HI);
  item.UpdateValue(Stamped(Variant(11.5)), NodeId());
  EXPECT_EQ(item.GetValue().value, Variant(11.5));
  EXPECT_GT(item.GetChangeTime(), change_time);

  // An older value is not taken.
  DataValue older = item.GetValue();
  // Moving the server time back is enough to make the value older, though its source time is
  // unchanged.
  older.server_time = older.server_time - base::TimeDelta::FromSeconds(1);
  older.value = Variant(50.0);
  item.Commit(older, NodeId());
  EXPECT_EQ(item.GetValue().value, Variant(11.5));
}

TEST_F(DataItemTest, NanIsAlwaysAChangeAgainstANumber) {
  // A difference with NaN is NaN and compares false with any aperture. The change must therefore
  // be recognised in both directions, from number to NaN and back.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  AnalogItem& item = AddAnalog(1000);
  Set(item.aperture(), Variant(1.0));
  item.Startup();
  item.UpdateValue(Stamped(Variant(nan)), NodeId());
  EXPECT_TRUE(std::isnan(item.GetValue().value.GetOr(0.0)));
  item.UpdateValue(Stamped(Variant(4.0)), NodeId());
  EXPECT_EQ(item.GetValue().value, Variant(4.0));
  item.UpdateValue(Stamped(Variant(nan)), NodeId());
  EXPECT_TRUE(std::isnan(item.GetValue().value.GetOr(0.0)));
}

TEST_F(DataItemTest, AnalogLimitEvents) {
  AnalogItem& item = AddAnalog(1000);
  Set(item.limit_hi(), Variant(80.0));
  Set(item.limit_lolo(), Variant(-5.0));
  Set(item.display_format_pattern(), Variant("0.##"));
  Set(item.severity(), Variant(int32_t{700}));
  item.Startup();
  // Both values are within the limits, and an analog value that changes without a new limit state
  // raises no event.
  item.UpdateValue(Stamped(Variant(50.0)), NodeId());
  item.UpdateValue(Stamped(Variant(60.0)), NodeId());
  EXPECT_TRUE(notifier_.events.empty());

  item.UpdateValue(Stamped(Variant(85.0)), NodeId());
  item.UpdateValue(Stamped(Variant(70.0)), NodeId());
  item.UpdateValue(Stamped(Variant(-10.0)), NodeId());
  ASSERT_EQ(notifier_.events.size(), 3u);
  // One event for each change of limit state: 85 is above 80, 70 is back to normal and -10 is
  // below the LOLO of -5. The pattern prints the limits without decimals.
  EXPECT_EQ(Messages(),
            (std::vector<std::u16string>{u"Значение > 80", u"Значение в норме",
                                         u"Авария: Значение < -5"}));
  const scada::Event& event = notifier_.events[0];
  // STATE and LIMIT together. On an analog item STATE adds no text, so the message names the limit
  // only.
  EXPECT_EQ(event.change_mask, 0x5u);
  EXPECT_EQ(event.severity, 700u);
  EXPECT_EQ(event.node_id, ItemId(1000));
  EXPECT_EQ(event.value, Variant(85.0));
  EXPECT_EQ(q::GetLimit(event.qualifier), q::HI);
  EXPECT_TRUE(event.user_id.IsNull());

  // A BAD value raises nothing and is not compared against later.
  item.UpdateValue(Stamped(Variant(90.0), q::BAD), NodeId());
  EXPECT_EQ(notifier_.events.size(), 3u);
  EXPECT_EQ(item.event_reference().value, Variant(-10.0));
}

TEST_F(DataItemTest, BaseTypeItemIsAnalogWithoutLimitTexts) {
  // The object is an AnalogItem but its type is the base one. The limit state is still worked out,
  // yet no text belongs to it, and an event without text is not sent.
  AnalogItem& item = AddAnalog(1000, id::DataItemType);
  Set(item.limit_hi(), Variant(80.0));
  Set(item.output(), Variant(ItemRef(500)));
  item.Startup();
  item.UpdateValue(Stamped(Variant(85.0)), NodeId());
  EXPECT_EQ(q::GetLimit(item.GetValue().qualifier), q::HI);
  EXPECT_TRUE(notifier_.events.empty());

  item.Write(scada::AttributeId::VALUE, Variant(1.0), scada::WriteFlags(),
             operator_, [](Status&&) {});
  ASSERT_EQ(services_.writes.size(), 1u);
  // The analog flag follows the C++ class and not the type node, so the base type gets it as well.
  EXPECT_TRUE(services_.writes[0].flags.analog());
}

TEST_F(DataItemTest, DiscreteStateEvents) {
  DiscreteItem& item = AddDiscrete(1000);
  item.Startup();
  item.UpdateValue(Stamped(Variant(false)), NodeId());
  // The first false already differs from the empty reference and raised an event. It is cleared so
  // the counts below start at zero.
  notifier_.events.clear();

  item.UpdateValue(Stamped(Variant(true)), NodeId());
  ASSERT_EQ(notifier_.events.size(), 1u);
  EXPECT_EQ(notifier_.events[0].message, u"Изменение состояния");
  EXPECT_EQ(notifier_.events[0].change_mask, 0x1u);
  EXPECT_EQ(notifier_.events[0].value, Variant(true));

  // An older spontaneous value still reports its state.
  DataValue older = item.GetValue();
  older.server_time = older.server_time - base::TimeDelta::FromSeconds(1);
  // SPORADIC is what lets an older value report. It equals the current state and still raises an
  // event, while the stored value stays as it is.
  older.qualifier = q::SPORADIC;
  item.Commit(older, NodeId());
  EXPECT_EQ(notifier_.events.size(), 2u);
  EXPECT_EQ(item.GetValue().value, Variant(true));
  // The same kind of late value without SPORADIC raises nothing, so the count stays at 2.
  older.qualifier = 0;
  older.server_time = older.server_time - base::TimeDelta::FromSeconds(1);
  item.Commit(older, NodeId());
  EXPECT_EQ(notifier_.events.size(), 2u);

  // Manual input that changes the state.
  EXPECT_EQ(CallManual(item, {Variant(0.0), Variant(false)}), Status());
  ASSERT_EQ(notifier_.events.size(), 3u);
  EXPECT_EQ(notifier_.events[2].message,
            u"Изменение состояния; Ручной ввод; Блокировка снята");
  EXPECT_EQ(notifier_.events[2].value, Variant(false));
  EXPECT_EQ(notifier_.events[2].user_id, operator_);
}

TEST_F(DataItemTest, ManualInputEvents) {
  scada::GenericVariable& source = AddSource(500);
  AnalogItem& item = AddAnalog(1000);
  Set(item.input1(), Variant(ItemRef(500)));
  item.Startup();
  Publish(source, Variant(1.0));
  EXPECT_EQ(CallManual(item, {Variant(12.0), Variant(true)}), Status());
  ASSERT_EQ(notifier_.events.size(), 1u);
  // MANUAL plus STATE, which manual input adds to a mask that is not empty. The item is analog, so
  // STATE brings no text of its own.
  EXPECT_EQ(notifier_.events[0].change_mask & 0x21u, 0x21u);
  EXPECT_EQ(notifier_.events[0].message, u"Ручной ввод; Блокировка");
  EXPECT_EQ(notifier_.events[0].user_id, operator_);

  Set(item.locked(), Variant(false));
  Publish(source, Variant(2.0));
  ASSERT_EQ(notifier_.events.size(), 2u);
  // MANUAL alone: the new value is not manual, so neither STATE nor a lock text is added. The bit
  // is set because the reference still was manual.
  EXPECT_EQ(notifier_.events[1].change_mask, 0x20u);
  EXPECT_EQ(notifier_.events[1].message,
            u"Ручной ввод заменен значением из канала");
}

TEST_F(DataItemTest, BackupSourceEvents) {
  AnalogItem& item = AddAnalog(1000);
  item.Startup();
  item.UpdateValue(Stamped(Variant(1.0)), NodeId());
  // The value stays 1.0. The changed qualifier alone gets it past the check for insignificant
  // changes.
  item.UpdateValue(Stamped(Variant(1.0), q::BACKUP), NodeId());
  item.UpdateValue(Stamped(Variant(1.0)), NodeId());
  EXPECT_EQ(Messages(), (std::vector<std::u16string>{
                            u"Переключен на основной источник",
                            u"Переключен на резервный источник"}));
  EXPECT_EQ(notifier_.events[0].change_mask, 0x100u);
}

// Start-up, storage and staleness.

TEST_F(DataItemTest, StartsFromTheStoredValueWithoutEvents) {
  const base::Time changed = now_ - base::TimeDelta::FromHours(1);
  // The stored value is the number 1.0, and the discrete item has to show it as true.
  storage_.infos[ItemId(1000)] = scada::ItemInfo{
      ItemId(1000), DataValue(Variant(1.0), 0, now_, now_), changed};
  storage_.infos[ItemId(1001)] = scada::ItemInfo{
      ItemId(1001), DataValue(Variant(95.0), q::WithLimit(0, q::HI), now_, now_),
      changed};
  // The source holds an empty value, so starting the channels must not wipe out what came from the
  // storage.
  AddSource(500);
  DiscreteItem& discrete = AddDiscrete(1000);
  AnalogItem& analog = AddAnalog(1001);
  Set(discrete.input1(), Variant(ItemRef(500)));
  Set(analog.input1(), Variant(ItemRef(500)));
  Set(analog.limit_hi(), Variant(90.0));
  discrete.Startup();
  analog.Startup();
  EXPECT_EQ(discrete.GetValue().value, Variant(true));
  EXPECT_EQ(discrete.GetChangeTime(), changed);
  EXPECT_EQ(analog.GetValue().value, Variant(95.0));
  EXPECT_TRUE(notifier_.events.empty());

  // The stored value is the event reference: still HI, no event.
  analog.UpdateValue(Stamped(Variant(96.0)), NodeId());
  EXPECT_TRUE(notifier_.events.empty());

  // Flush asks each registered item for its present state, which shows that 96 reaches the storage
  // and not only the item.
  storage_.Flush();
  EXPECT_EQ(storage_.infos[ItemId(1001)].value.value, Variant(96.0));
}

TEST_F(DataItemTest, StaleValues) {
  AnalogItem& item = AddAnalog(1000);
  Set(item.stale_period(), Variant(int32_t{10}));
  item.Startup();

  // The source time lies 10 seconds back and the server time is now: age is counted from the
  // source time, and an age equal to the period is already stale.
  DataValue old(Variant(1.0), 0, now_ - base::TimeDelta::FromSeconds(10), now_);
  item.UpdateValue(old, NodeId());
  EXPECT_EQ(item.GetValue().qualifier, q::STALE);

  item.UpdateValue(Stamped(Variant(2.0)), NodeId());
  EXPECT_EQ(item.GetValue().qualifier, 0u);
  // The value is now 9.001 seconds old, as stamping it moved the clock by 1 ms. One more second
  // brings it to 10.001, past the period of 10.
  now_ = now_ + base::TimeDelta::FromSeconds(9);
  // The check is called by hand here, so the test depends on the moved clock and not on a running
  // timer.
  item.CheckStale();
  EXPECT_EQ(item.GetValue().qualifier, 0u);
  now_ = now_ + base::TimeDelta::FromSeconds(1);
  item.CheckStale();
  EXPECT_EQ(item.GetValue().qualifier, q::STALE);
  EXPECT_EQ(item.GetValue().value, Variant(2.0));

  // A value without a source time is stamped with the time it came: fresh.
  item.UpdateValue(DataValue(Variant(3.0), 0, {}, now_), NodeId());
  EXPECT_EQ(item.GetValue().qualifier, 0u);
  EXPECT_EQ(item.GetValue().source_time, now_);
}

// A value carries the time it was read or received: a source that goes
// offline and comes back hands its last value again with the time it read
// it; the item reports each change of quality at the time it came, so the
// value back is never Good with the time of before the outage.
TEST_F(DataItemTest, ValueBackAfterAnOutageCarriesTheTimeItCame) {
  scada::GenericVariable& source = AddSource(500);
  AnalogItem& item = AddAnalog(1000);
  Set(item.input1(), Variant(ItemRef(500)));
  item.Startup();
  const DataValue read = Stamped(Variant(7.0));
  source.SetValue(read);
  EXPECT_EQ(item.GetValue().source_time, read.source_time);

  const struct {
    const char* name;
    // The source's value, as a device hands it: the last one read, with
    // its times, or one with no source time.
    DataValue value;
    scada::Qualifier expected;
  } kSteps[] = {
      {"offline", DataValue(Variant(7.0), q::OFFLINE, read.source_time,
                            read.server_time),
       q::OFFLINE},
      {"online again, not read yet",
       DataValue(Variant(7.0), 0, read.source_time, read.server_time), 0},
      {"no source time", DataValue(Variant(8.0), 0, {}, {}), 0},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    // The step puts the clock well past the time of the last read, so a kept old time and a new
    // one cannot be confused.
    now_ = now_ + base::TimeDelta::FromSeconds(30);
    source.SetValue(step.value);
    // The first two steps bring the same value 7 with the times of the first read, so only the
    // quality differs. That is enough for the item to stamp it anew.
    EXPECT_EQ(item.GetValue().qualifier, step.expected);
    EXPECT_EQ(item.GetValue().source_time, now_);
    EXPECT_GE(item.GetValue().server_time, now_);
    EXPECT_EQ(item.GetChangeTime(), now_);
  }

  // An older value of another quality that is a change of value stays
  // older: it is not taken.
  const DataValue held = item.GetValue();
  // Value and quality both differ here, so the value is not stamped anew, keeps the old read time
  // and loses to the held one.
  source.SetValue(DataValue(Variant(1.0), q::OFFLINE, read.source_time,
                            read.server_time));
  EXPECT_EQ(item.GetValue(), held);
}

TEST_F(DataItemTest, StalePeriodsOutOfRange) {
  const struct {
    int period;
    int64_t age_seconds;
    bool stale;
  } kCases[] = {
      {0, 1000000, false},
      {-5, 0, false},
      {3000, 2999, false},
      {3000, 3000, true},
      {std::numeric_limits<int>::max(), 100000000, false},
  };
  AnalogItem& item = AddAnalog(1000);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.period);
    Set(item.stale_period(), Variant(int32_t{c.period}));
    // Both times are passed in, so no value and no started item are needed.
    EXPECT_EQ(item.IsStale(now_ - base::TimeDelta::FromSeconds(c.age_seconds),
                           now_),
              c.stale);
  }
}

TEST_F(DataItemTest, TimerMarksStaleInRealTime) {
  AnalogItem& item = AddAnalog(1000);
  Set(item.stale_period(), Variant(int32_t{1}));
  item.Startup();
  item.UpdateValue(Stamped(Variant(1.0)), NodeId());
  // The item's clock jumps 5 seconds, past the period of 1, so the value counts as stale at the
  // next check. Only the timer that triggers the check runs in real time.
  now_ = now_ + base::TimeDelta::FromSeconds(5);
  // An upper bound only: the loop ends as soon as the qualifier appears. A timer that does not
  // fire ends in a failed check instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(item.GetValue().qualifier & q::STALE) &&
         std::chrono::steady_clock::now() < deadline) {
    io_context_.run_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(item.GetValue().qualifier, q::STALE);
  item.Shutdown();
}

// Simulation.

TEST_F(DataItemTest, SwitchesToTheSimulationSignalAndBack) {
  scada::GenericVariable& source = AddSource(500);
  scada::GenericVariable& signal = AddSource(600);
  AnalogItem& item = AddAnalog(1000);
  Set(item.eu_lo(), Variant(0.0));
  Set(item.eu_hi(), Variant(200.0));
  Set(item.input1(), Variant(ItemRef(500)));
  // The signal is linked by a reference and not by an input. It is added before Startup, and until
  // the item is switched over it changes nothing, as the value 3.0 below shows.
  scada::AddReference(
      *scada::AsReferenceType(space_.GetNode(id::HasSimulationSignal)), item,
      signal);
  EXPECT_EQ(item.simulation_signal(), &signal);
  item.Startup();
  Publish(source, Variant(3.0));
  Publish(signal, Variant(0.25), q::SIMULATED);
  EXPECT_EQ(item.GetValue().value, Variant(3.0));

  Set(item.simulated_property(), Variant(true));
  EXPECT_TRUE(item.UpdateSimulated(false));
  // The level the signal published earlier applies at the switch: 0.25 of 0..200 is 50.
  EXPECT_EQ(item.GetValue().value, Variant(50.0));
  EXPECT_EQ(item.GetValue().qualifier, q::SIMULATED);
  // The source goes on publishing during the simulation. Its value is not shown, but it is there
  // at once after the switch back, without another publish.
  Publish(source, Variant(4.0));
  EXPECT_EQ(item.GetValue().value, Variant(50.0));

  Set(item.simulated_property(), Variant(false));
  // The other way to switch: a change of the property reported through OnModified.
  item.OnModified(0, {id::DataItemType_Simulated});
  EXPECT_FALSE(item.simulated());
  EXPECT_EQ(item.GetValue().value, Variant(4.0));
  EXPECT_EQ(item.GetValue().qualifier, 0u);
}

// Control.

TEST_F(DataItemTest, ControlSteps) {
  // The message is the phase, " - " and the outcome. Only a bad status replaces the word for done,
  // so an uncertain one reads like success. The select flag passes through to the output, and the
  // analog item adds its own flag.
  const struct {
    bool analog;
    uint32_t flags;
    StatusCode answer;
    std::u16string message;
    uint32_t sent_flags;
  } kCases[] = {
      {false, scada::WriteFlags::kSelect, StatusCode::Good,
       u"Подготовка к управлению - Выполнено", scada::WriteFlags::kSelect},
      {false, 0, StatusCode::Good, u"Управление - Выполнено", 0},
      {false, 0, StatusCode::Uncertain_StateWasNotChanged,
       u"Управление - Выполнено", 0},
      {true, 0, StatusCode::Good, u"Управление - Выполнено",
       scada::WriteFlags::kAnalog},
      {false, 0, StatusCode::Bad_Timeout,
       u"Управление - " + scada::ToLocalizedText(StatusCode::Bad_Timeout), 0},
  };
  DiscreteItem& discrete = AddDiscrete(1000);
  AnalogItem& analog = AddAnalog(1001);
  for (DataItem* item : {static_cast<DataItem*>(&discrete),
                         static_cast<DataItem*>(&analog)}) {
    // The output has the form of a device channel, with braces round it. The write must carry the
    // text without the braces, as a string id.
    Set(item->output(), Variant("{" + ItemRef(7) + "!Ctl}"));
    Set(item->severity(), Variant(int32_t{300}));
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.flags << " " << int(c.answer));
    notifier_.events.clear();
    services_.writes.clear();
    services_.callers.clear();
    // The fake answers before Write returns, so the status, the write and the event can all be
    // checked right after the call.
    services_.write_answer = c.answer;
    DataItem& item = c.analog ? static_cast<DataItem&>(analog) : discrete;
    Status result = StatusCode::Good_Pending;
    item.Write(scada::AttributeId::VALUE, Variant(true),
               scada::WriteFlags(c.flags), operator_,
               [&](Status&& status) { result = status; });
    EXPECT_EQ(result, Status(c.answer));
    ASSERT_EQ(services_.writes.size(), 1u);
    EXPECT_EQ(services_.writes[0].node_id, NodeId(ItemRef(7) + "!Ctl", 0));
    EXPECT_EQ(services_.writes[0].flags.raw(), c.sent_flags);
    // The output is written for no user: the operator is named, but its
    // rights do not go with the write.
    ASSERT_EQ(services_.callers.size(), 1u);
    EXPECT_FALSE(services_.callers[0].is_user());
    EXPECT_FALSE(services_.callers[0].is_server());
    EXPECT_EQ(services_.callers[0].user_id(), operator_);
    ASSERT_EQ(notifier_.events.size(), 1u);
    const scada::Event& event = notifier_.events[0];
    EXPECT_EQ(event.message, c.message);
    EXPECT_EQ(event.change_mask, 0x80u);
    EXPECT_EQ(event.severity, 300u);
    EXPECT_EQ(event.value, Variant(true));
    EXPECT_EQ(event.user_id, operator_);
    EXPECT_EQ(event.node_id, item.id());
    // The time is taken from the real clock when the answer arrives, so it can only be checked for
    // presence.
    EXPECT_FALSE(event.time.is_null());
  }
}

// A command that its device leaves unanswered is named in a Warning with
// its item, device and address; one item's repeats within a minute fold.
TEST_F(DataItemTest, TimedOutControlIsNamedInAWarning) {
  TestLogSink sink;
  DiscreteItem& item = AddDiscrete(1000);
  Set(item.output(), Variant("{" + ItemRef(7) + "!6001}"));
  services_.write_answer = StatusCode::Bad_Timeout;
  const char kMessage[] =
      "Control timed out: the device did not answer the command";
  for (int i = 0; i < 3; ++i) {
    Status result = StatusCode::Good_Pending;
    item.Write(scada::AttributeId::VALUE, Variant(true),
               scada::WriteFlags(i == 0 ? scada::WriteFlags::kSelect : 0),
               operator_, [&](Status&& status) { result = status; });
    EXPECT_EQ(result, Status(StatusCode::Bad_Timeout));
  }
  const auto records = sink.Find(kMessage);
  // Each command times out and returns its status to the caller. The limiter folds the log lines,
  // not the answers.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, kLogWarning);
  EXPECT_EQ(records[0].attributes.at("NodeId"), ItemRef(1000));
  EXPECT_EQ(records[0].attributes.at("Output"), ItemRef(7) + "!6001");
  // The output is split at the exclamation mark: the device stands before it and the address after
  // it.
  EXPECT_EQ(records[0].attributes.at("Device"), ItemRef(7));
  EXPECT_EQ(records[0].attributes.at("Address"), "6001");
  EXPECT_EQ(records[0].attributes.at("Phase"), "Select");
  // The command was true, but the line gives the number that stands for it.
  EXPECT_EQ(records[0].attributes.at("Value"), "1");

  // Other statuses are no time-out, and an Output naming an item leaves
  // the line to that item.
  services_.write_answer = StatusCode::Bad_Disconnected;
  AnalogItem& other = AddAnalog(1002);
  Set(other.output(), Variant(ItemRef(7) + "!5001"));
  other.Write(scada::AttributeId::VALUE, Variant(2.5), scada::WriteFlags(),
              operator_, [](Status&&) {});
  services_.write_answer = StatusCode::Bad_Timeout;
  // There is no exclamation mark in this output, so the item logs nothing although the write does
  // time out.
  Set(other.output(), Variant(ItemRef(1000)));
  other.Write(scada::AttributeId::VALUE, Variant(2.5), scada::WriteFlags(),
              operator_, [](Status&&) {});
  EXPECT_EQ(sink.Find(kMessage).size(), 1u);
}

TEST_F(DataItemTest, RefusedWritesRaiseNoEvent) {
  const struct {
    const char* output;
    scada::AttributeId attribute;
    uint32_t status;
  } kCases[] = {
      {"", scada::AttributeId::VALUE, 0x800C0000},
      {"1 + 2", scada::AttributeId::VALUE, 0x800C0000},
      {"SCADA.7", scada::AttributeId::DISPLAY_NAME, 0x80200000},
  };
  AnalogItem& item = AddAnalog(1000);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.output);
    Set(item.output(), Variant(c.output));
    Status result = StatusCode::Good_Pending;
    item.Write(c.attribute, Variant(1.0), scada::WriteFlags(), operator_,
               [&](Status&& status) { result = status; });
    EXPECT_EQ(result.full_code(), c.status);
  }
  // Each refusal comes before anything is forwarded, and without a forwarded command there is no
  // completed step to report.
  EXPECT_TRUE(services_.writes.empty());
  EXPECT_TRUE(notifier_.events.empty());
}

TEST_F(DataItemTest, ForwardingLoopsAreRefused) {
  // Writes now reach the target item inside the call, so a loop returns while the first item is
  // still forwarding.
  services_.route = true;
  // Output names the item itself; then A → B → A.
  AnalogItem& self = AddAnalog(1000);
  Set(self.output(), Variant(ItemRef(1000)));
  AnalogItem& a = AddAnalog(1001);
  AnalogItem& b = AddAnalog(1002);
  Set(a.output(), Variant(ItemRef(1002)));
  Set(b.output(), Variant(ItemRef(1001)));
  for (DataItem* item : {static_cast<DataItem*>(&self),
                         static_cast<DataItem*>(&a)}) {
    notifier_.events.clear();
    Status result = StatusCode::Good_Pending;
    item->Write(scada::AttributeId::VALUE, Variant(1.0), scada::WriteFlags(),
                operator_, [&](Status&& status) { result = status; });
    // For A, the write goes to B and back to A, which refuses it. That status returns through B to
    // the caller of A, so the refusal at the end of the chain is what the caller sees.
    EXPECT_EQ(result, Status(StatusCode::Bad_WrongMethodId));
    // Only the completed steps of the items that forwarded report.
    for (const scada::Event& event : notifier_.events)
      EXPECT_NE(event.message.find(u"Управление - "), std::u16string::npos);
  }

  // A method forwarded to the channel's item, which is the item itself.
  Set(self.input1(), Variant(ItemRef(1000)));
  self.Startup();
  Status result = StatusCode::Good_Pending;
  // A method other than WriteManual goes to the channel's item, here the item itself. The second
  // arrival is refused, so only one call is recorded.
  self.Call(NodeId(1, 7), {}, operator_,
            [&](Status&& status) { result = status; });
  EXPECT_EQ(result, Status(StatusCode::Bad_WrongMethodId));
  EXPECT_EQ(services_.calls, std::vector<NodeId>{ItemId(1000)});
}

TEST_F(DataItemTest, MethodsGoToTheSelectedChannel) {
  AddSource(500);
  AnalogItem& item = AddAnalog(1000);
  Status result = StatusCode::Good_Pending;
  item.Startup();
  item.Call(NodeId(1, 7), {}, operator_,
            [&](Status&& status) { result = status; });
  // Without an input there is no channel to send the method to, and the caller is told so at once.
  EXPECT_EQ(result, Status(StatusCode::Bad_Disconnected));

  Set(item.input2(), Variant(ItemRef(500)));
  // The method follows the channel in use, which is the second one here because the first input is
  // empty.
  item.OnModified(0, {id::Input2});
  item.Call(NodeId(1, 7), {}, operator_,
            [&](Status&& status) { result = status; });
  EXPECT_EQ(result, Status());
  EXPECT_EQ(services_.calls, std::vector<NodeId>{ItemId(500)});
}

// History.

TEST_F(DataItemTest, HistoryReadsGoToTheDatabase) {
  AnalogItem& item = AddAnalog(1000);
  Status status = StatusCode::Good_Pending;
  item.HistoryReadRaw({ItemId(1000)},
                      [&](Status&& s, std::vector<DataValue>&&,
                          std::vector<char>&&) { status = s; });
  // Without a linked database the answer comes inside the call and needs no io_context.
  EXPECT_EQ(status, Status(StatusCode::Bad));

  // The database is a node of the space, and the item finds it by the reference added next.
  ItemTestHistory& history = *space_.AddNode(std::make_unique<ItemTestHistory>());
  scada::AddReference(
      *scada::AsReferenceType(space_.GetNode(id::ObjectHistoricalDb)), item,
      history);
  EXPECT_EQ(item.historical_database(), &history);

  size_t values = 0;
  size_t events = 0;
  item.HistoryReadRaw({ItemId(1000)},
                      [&](Status&& s, std::vector<DataValue>&& v,
                          std::vector<char>&&) { values = v.size(); });
  // No node is passed: the item puts in its own id, which the fake records.
  item.HistoryReadEvents({}, {}, {},
                         [&](Status&& s, std::vector<scada::Event>&& e) {
                           events = e.size();
                         });
  // The answers arrive on the io thread.
  EXPECT_EQ(values, 0u);
  // The fake answered long before, so the two results were waiting in the io_context. run()
  // returns when no work is left, so both have arrived by the checks below.
  io_context_.run();
  EXPECT_EQ(values, 1u);
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(history.event_reads, std::vector<NodeId>{ItemId(1000)});
}

}  // namespace
