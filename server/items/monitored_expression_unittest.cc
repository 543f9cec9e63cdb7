#include "server/items/monitored_expression.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "core/address_space/variable_handle.h"
#include "gtest/gtest.h"

namespace {

using scada::DataValue;
using scada::NodeId;
using scada::Variant;
namespace qualifier = scada::qualifier;

// Maps item texts (string ids as a formula writes them, or the server text
// form of other ids) to plain handles, and remembers what it was asked and
// the items it made.
class FakeMonitoredItemService : public scada::MonitoredItemService {
 public:
  std::shared_ptr<scada::VariableHandleImpl> Add(const std::string& text) {
    auto handle = scada::VariableHandleImpl::Create();
    handles_[text] = handle;
    return handle;
  }

  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params) override {
    EXPECT_EQ(value_id.attribute_id, scada::AttributeId::VALUE);
    const std::string text = value_id.node_id.is_string()
                                 ? value_id.node_id.GetStringId()
                                 : scada::NodeIdToScadaString(value_id.node_id);
    requests.push_back(text);
    auto i = handles_.find(text);
    if (i == handles_.end()) return nullptr;
    std::shared_ptr<scada::MonitoredItem> item =
        scada::CreateMonitoredItem(i->second);
    made.push_back(item);
    return item;
  }

  // Items that someone still holds.
  int LiveItems() const {
    int count = 0;
    for (const auto& item : made) count += !item.expired();
    return count;
  }

  std::vector<std::string> requests;
  std::vector<std::weak_ptr<scada::MonitoredItem>> made;

 private:
  std::map<std::string, std::shared_ptr<scada::VariableHandleImpl>> handles_;
};

// Subscribes to a channel source and keeps what it delivers.
struct Receiver {
  explicit Receiver(std::shared_ptr<scada::MonitoredItem> item)
      : item(std::move(item)) {
    if (!this->item) return;
    this->item->set_data_change_handler(
        [this](const DataValue& value) { values.push_back(value); });
    this->item->Subscribe();
  }
  const DataValue& last() const { return values.back(); }

  std::shared_ptr<scada::MonitoredItem> item;
  std::vector<DataValue> values;
};

DataValue Value(Variant value, scada::Qualifier q = 0, int64_t seconds = 1) {
  const base::Time time =
      base::Time::UnixEpoch() + base::TimeDelta::FromSeconds(seconds);
  return DataValue(std::move(value), q, time, time);
}

class MonitoredExpressionTest : public ::testing::Test {
 protected:
  FakeMonitoredItemService service_;
};

TEST_F(MonitoredExpressionTest, RecomputesOnEveryChange) {
  auto a = service_.Add("TS.1");
  auto b = service_.Add("TS.2");
  NodeId single(5, 5);
  const base::Time before = base::Time::Now();
  Receiver receiver(CreateChannelSource(service_, "TS.1 * 2 + TS.2", &single));
  EXPECT_TRUE(single.IsNull());
  ASSERT_TRUE(receiver.item);
  EXPECT_EQ(service_.requests, (std::vector<std::string>{"TS.1", "TS.2"}));

  // Empty until every item has a value.
  ASSERT_EQ(receiver.values.size(), 1u);
  EXPECT_TRUE(receiver.last().value.is_null());
  a->UpdateData(Value(1.0));
  EXPECT_TRUE(receiver.last().value.is_null());
  b->UpdateData(Value(int32_t{3}));
  EXPECT_EQ(receiver.last().value, Variant(5.0));
  EXPECT_EQ(receiver.last().qualifier, 0u);
  EXPECT_EQ(receiver.last().status_code, scada::StatusCode::Good);
  // The computation time, not the inputs' times.
  const base::Time after = base::Time::Now();
  EXPECT_GE(receiver.last().source_time, before);
  EXPECT_LE(receiver.last().source_time, after);
  EXPECT_EQ(receiver.last().server_time, receiver.last().source_time);
  const size_t count = receiver.values.size();

  // One value per change. Only the not-good bits reach the result, as BAD.
  const struct {
    scada::Qualifier input;
    scada::Qualifier result;
  } kQualifiers[] = {
      {qualifier::STALE, qualifier::BAD},
      {qualifier::OFFLINE | qualifier::MANUAL, qualifier::BAD},
      {qualifier::MISCONFIGURED, qualifier::BAD},
      {qualifier::BAD, qualifier::BAD},
      {qualifier::MANUAL | qualifier::BACKUP | qualifier::SIMULATED |
           qualifier::SPORADIC | qualifier::WithLimit(0, qualifier::HIHI),
       0},
  };
  int64_t seconds = 2;
  for (const auto& c : kQualifiers) {
    const double input = static_cast<double>(seconds);
    a->UpdateData(Value(input, c.input, seconds++));
    EXPECT_EQ(receiver.last().value, Variant(input * 2 + 3));
    EXPECT_EQ(receiver.last().qualifier, c.result) << c.input;
  }
  EXPECT_EQ(receiver.values.size(), count + std::size(kQualifiers));
}

TEST_F(MonitoredExpressionTest, UnmonitorableItemFailsWholeFormula) {
  auto a = service_.Add("TS.1");
  a->UpdateData(Value(1.0));
  Receiver receiver(CreateChannelSource(service_, "TS.1 + TS.9 + TS.1"));
  ASSERT_TRUE(receiver.item);
  ASSERT_FALSE(receiver.values.empty());
  EXPECT_TRUE(receiver.last().qualifier & qualifier::FAILED);
  // It stopped at the missing item, and let go of what it had made.
  EXPECT_EQ(service_.requests, (std::vector<std::string>{"TS.1", "TS.9"}));
  EXPECT_EQ(service_.LiveItems(), 0);
  const size_t count = receiver.values.size();
  a->UpdateData(Value(2.0, 0, 2));
  EXPECT_EQ(receiver.values.size(), count);
}

TEST_F(MonitoredExpressionTest, FailedInputIsDroppedInItsOwnHandler) {
  auto a = service_.Add("TS.1");
  auto b = service_.Add("TS.2");
  a->UpdateData(Value(1.0));
  b->UpdateData(Value(2.0));
  Receiver receiver(CreateChannelSource(service_, "TS.1 + TS.2"));
  EXPECT_EQ(receiver.last().value, Variant(3.0));
  EXPECT_EQ(service_.LiveItems(), 2);

  a->SetFailed();
  EXPECT_EQ(receiver.last().qualifier, qualifier::BAD);
  EXPECT_EQ(service_.LiveItems(), 1);

  // The dropped source is not heard again; the other one still is, and the
  // record keeps its FAILED value.
  const size_t count = receiver.values.size();
  a->UpdateData(Value(10.0, 0, 5));
  EXPECT_EQ(receiver.values.size(), count);
  b->UpdateData(Value(5.0, 0, 5));
  EXPECT_EQ(receiver.values.size(), count + 1);
  EXPECT_EQ(receiver.last().qualifier, qualifier::BAD);
}

TEST_F(MonitoredExpressionTest, EvaluationErrorPublishesOneBadValue) {
  const struct {
    const char* name;
    Variant value;
  } kCases[] = {
      {"string", Variant("x")},
      {"array", Variant(std::vector<double>{1, 2})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeMonitoredItemService service;
    auto a = service.Add("TS.1");
    a->UpdateData(Value(1.0));
    Receiver receiver(CreateChannelSource(service, "TS.1 * 2"));
    EXPECT_EQ(receiver.last().value, Variant(2.0));
    const size_t count = receiver.values.size();
    const base::Time before = base::Time::Now();
    a->UpdateData(Value(c.value, 0, 2));
    ASSERT_EQ(receiver.values.size(), count + 1);
    EXPECT_TRUE(receiver.last().value.is_null());
    EXPECT_EQ(receiver.last().qualifier, qualifier::BAD);
    EXPECT_EQ(receiver.last().status_code, scada::StatusCode::Good);
    EXPECT_GE(receiver.last().source_time, before);
    // It recovers with the next good value.
    a->UpdateData(Value(4.0, 0, 3));
    EXPECT_EQ(receiver.last().value, Variant(8.0));
    EXPECT_EQ(receiver.last().qualifier, 0u);
  }

  // A stored value that breaks the formula already at creation.
  FakeMonitoredItemService service;
  service.Add("TS.1")->UpdateData(Value("x"));
  Receiver receiver(CreateChannelSource(service, "TS.1 + 1"));
  ASSERT_FALSE(receiver.values.empty());
  EXPECT_EQ(receiver.last().qualifier, qualifier::BAD);
}

TEST_F(MonitoredExpressionTest, SingleItemIsServedByTheNodeItself) {
  auto handle = service_.Add("TS.12");
  const DataValue raw =
      Value(4.0, qualifier::MANUAL | qualifier::WithLimit(0, qualifier::HI));
  handle->UpdateData(raw);
  for (const char* formula : {"TS.12", "{TS.12}", " TS.12 "}) {
    SCOPED_TRACE(formula);
    NodeId single;
    Receiver receiver(CreateChannelSource(service_, formula, &single));
    EXPECT_EQ(single, NodeId(12, 1));
    ASSERT_EQ(receiver.values.size(), 1u);
    // Unchanged: qualifier, manual and limit bits, times.
    EXPECT_EQ(receiver.last(), raw);
    EXPECT_EQ(service_.requests.back(), "TS.12");
  }
}

TEST_F(MonitoredExpressionTest, ChannelsWithoutSourceSayWhy) {
  using Kind = ChannelSourceProblem::Kind;
  service_.Add("Pump1");
  const struct {
    const char* formula;
    Kind kind;
    // The 1-based position of a syntax error, or the unresolved reference.
    size_t position;
    const char* reference;
  } kCases[] = {
      {"TS.12 +", Kind::kSyntax, 8, ""},
      {"{TS.1} * * 2", Kind::kSyntax, 10, ""},
      {"{TS.12", Kind::kSyntax, 1, ""},  // no ending bracket
      // A device channel inside a larger formula needs its braces.
      {"MODBUS_DEVICES.1!HOLDREG:1 * 2", Kind::kSyntax, 25, ""},
      // Only "<TABLE>.<n>!" starts a channel without braces.
      {"Pump!HOLDREG:1", Kind::kSyntax, 13, ""},
      {"Pump1", Kind::kUnresolved, 0, "Pump1"},  // no '.' or '!'
      {"{Pump 1}", Kind::kUnresolved, 0, "{Pump 1}"},
      {"TS.77", Kind::kUnresolved, 0, "TS.77"},
      {"MODBUS_DEVICES.9!HOLDREG:1", Kind::kUnresolved, 0,
       "MODBUS_DEVICES.9!HOLDREG:1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.formula);
    NodeId single(5, 5);
    ChannelSourceProblem problem;
    EXPECT_EQ(CreateChannelSource(service_, c.formula, &single, &problem),
              nullptr);
    EXPECT_EQ(problem.kind, c.kind);
    EXPECT_EQ(problem.kind == Kind::kSyntax ? problem.position : 0, c.position)
        << problem.error;
    EXPECT_EQ(problem.reference, c.reference);
    // Only a reference that has a node id form was looked up.
    const bool looked_up =
        c.kind == Kind::kUnresolved &&
        std::string(c.formula).find('.') != std::string::npos;
    EXPECT_EQ(single.IsNull(), !looked_up);
  }
  EXPECT_EQ(service_.requests,
            (std::vector<std::string>{"TS.77", "MODBUS_DEVICES.9!HOLDREG:1"}));

  // Inside a larger formula the service resolves such a reference itself;
  // one it cannot fails the formula, and the problem names it.
  service_.Add("Pump1")->UpdateData(Value(1.0));
  Receiver receiver(CreateChannelSource(service_, "Pump1 + 0"));
  EXPECT_EQ(receiver.last().value, Variant(1.0));
  ChannelSourceProblem problem;
  Receiver failed(
      CreateChannelSource(service_, "Pump1 + {TS.404}", nullptr, &problem));
  EXPECT_TRUE(failed.last().qualifier & qualifier::FAILED);
  EXPECT_EQ(problem.kind, Kind::kUnresolved);
  EXPECT_EQ(problem.reference, "{TS.404}");
}

// Device channels whose addresses hold characters of the formula language
// are single references without braces too.
TEST_F(MonitoredExpressionTest, DeviceChannelsWithoutBraces) {
  const char* kChannels[] = {
      "MODBUS_DEVICES.1!HOLDREG:1",
      "MODBUS_DEVICES.1!HOLDREG:FLOAT:1;SwapWords",
      "MODBUS_DEVICES.1!HOLDREG:UINT16:8:2+3",
      "IEC61850_DEV.1!Model!LD1/GGIO1$MX$AnIn1",
  };
  for (const char* channel : kChannels) {
    SCOPED_TRACE(channel);
    service_.Add(channel)->UpdateData(Value(7.0, qualifier::MANUAL));
    for (const std::string& formula :
         {std::string(channel), " " + std::string(channel) + "\t",
          "{" + std::string(channel) + "}"}) {
      NodeId single;
      ChannelSourceProblem problem;
      Receiver receiver(
          CreateChannelSource(service_, formula, &single, &problem));
      EXPECT_EQ(problem.kind, ChannelSourceProblem::Kind::kNone) << formula;
      EXPECT_EQ(single, NodeId(channel, 0)) << formula;
      ASSERT_FALSE(receiver.values.empty()) << formula;
      EXPECT_EQ(receiver.last(), Value(7.0, qualifier::MANUAL)) << formula;
    }
  }
}

TEST_F(MonitoredExpressionTest, BracedReferencesReachServiceWithoutBraces) {
  service_.Add("Pump 1")->UpdateData(Value(2.0));
  service_.Add("TS.3")->UpdateData(Value(3.0));
  Receiver receiver(CreateChannelSource(service_, "{Pump 1} * {TS.3}"));
  EXPECT_EQ(service_.requests, (std::vector<std::string>{"Pump 1", "TS.3"}));
  EXPECT_EQ(receiver.last().value, Variant(6.0));
  EXPECT_EQ(receiver.last().qualifier, 0u);
}

TEST_F(MonitoredExpressionTest, SameItemTwiceAndConstants) {
  auto a = service_.Add("TS.12");
  a->UpdateData(Value(2.0));
  Receiver twice(CreateChannelSource(service_, "TS.12 + TS.12"));
  EXPECT_EQ(service_.LiveItems(), 2);
  EXPECT_EQ(twice.last().value, Variant(4.0));

  // A constant is evaluated once and delivered on Subscribe.
  Receiver constant(CreateChannelSource(service_, "2*3 + TRUE"));
  ASSERT_EQ(constant.values.size(), 1u);
  EXPECT_EQ(constant.last().value, Variant(7.0));
  EXPECT_FALSE(constant.last().server_time.is_null());
}

TEST_F(MonitoredExpressionTest, OutputFedBackIntoInputEnds) {
  // A ← A: whoever receives the result writes it straight back into the
  // formula's own input, in the same call stack.
  auto a = service_.Add("TS.1");
  auto b = service_.Add("TS.2");
  a->UpdateData(Value(1.0));
  b->UpdateData(Value(1.0));
  std::shared_ptr<scada::MonitoredItem> item =
      CreateChannelSource(service_, "TS.1 + TS.2");
  int deliveries = 0;
  Variant last;
  item->set_data_change_handler([&](const DataValue& value) {
    ++deliveries;
    last = value.value;
    if (deliveries < 1000 && !value.value.is_null())
      a->UpdateData(value);
  });
  item->Subscribe();
  deliveries = 0;
  b->UpdateData(Value(5.0, 0, 2));
  // The outside change gives one value; its echo is stored, not
  // recomputed.
  EXPECT_EQ(deliveries, 1);
  EXPECT_EQ(a->last_value().value, last);

  // A ← B ← A: the echo passes through a second handle.
  deliveries = 0;
  auto relay = scada::CreateMonitoredItem(b);
  relay->set_data_change_handler([&](const DataValue& value) {
    if (++deliveries < 1000) a->UpdateData(value);
  });
  relay->Subscribe();
  b->UpdateData(Value(6.0, 0, 3));
  EXPECT_LT(deliveries, 10);
}

TEST_F(MonitoredExpressionTest, ReleasingTheResultInsideItsDeliveryIsSafe) {
  auto a = service_.Add("TS.1");
  a->UpdateData(Value(1.0));
  std::shared_ptr<scada::MonitoredItem> item =
      CreateChannelSource(service_, "TS.1 + 1");
  std::weak_ptr<scada::MonitoredItem> weak = item;
  item->set_data_change_handler([&](const DataValue& value) {
    if (value.value == Variant(3.0)) item.reset();
  });
  item->Subscribe();
  a->UpdateData(Value(2.0, 0, 2));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(service_.LiveItems(), 0);
  a->UpdateData(Value(3.0, 0, 3));
}

}  // namespace
