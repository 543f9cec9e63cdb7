/*
 * Tests the signal mostly by hand: the fixture writes the properties, calls Start, sets a test
 * clock, calls Tick and reads back the published value. The timer plays no part in this, because
 * the io_context runs only in the last test, which measures real time. Other tests call the static
 * LevelAt directly, compare the guide's text with the enumeration, or watch the values through a
 * monitored item.
 */
#include "server/items/simulation_signal.h"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <climits>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_factory.h"
#include "core/address_space/plain_node_factory_for_testing.h"
#include "core/address_space/variable_handle.h"
#include "core/scada_node_ids.h"
#include "core/type_model/scada_address_space.h"
#include "gtest/gtest.h"

namespace {

using scada::DataValue;
using scada::Variant;

using PlainModelFactory = PlainNodeFactoryForTesting;

using DeclarationBuilder = UnlinkedNodeBuilderForTesting;

// The signal keeps a pointer to `clock_` and its timer uses `io_context_`, so `signal_` is
// declared last and is destroyed before them.
class SimulationSignalTest : public ::testing::Test {
 protected:
  SimulationSignalTest() : space_(nullptr) {
    PlainModelFactory factory(space_);
    // The type model must be in the space before the signal is built, since the signal's
    // constructor takes its four properties from the declarations there.
    CreateScadaAddressSpace(space_, factory);
    DeclarationBuilder builder(space_);
    signal_ = std::make_unique<SimulationSignal>(builder, io_context_,
                                                 nullptr, &clock_);
  }

  void Configure(int type, int period, int phase, int update_interval = 1000) {
    // An ASSERT leaves only this lambda: a refused write fails the test, but Configure still goes
    // on to the next property and to Start.
    auto set = [](scada::Property<int>& property, int value) {
      ASSERT_EQ(property.SetValue(DataValue(Variant(int32_t{value}), 0, {}, {})),
                scada::StatusCode::Good);
    };
    set(signal_->type(), type);
    set(signal_->period(), period);
    set(signal_->phase(), phase);
    set(signal_->update_interval(), update_interval);
    signal_->Start();
  }

  // The level at `ms` milliseconds of the monotonic clock.
  double LevelAt(int64_t ms) {
    clock_.SetNowTicks(base::TimeTicks() + base::TimeDelta::FromMilliseconds(ms));
    signal_->Tick();
    const DataValue value = signal_->GetValue();
    EXPECT_EQ(value.qualifier, scada::qualifier::SIMULATED);
    EXPECT_EQ(value.status_code, scada::StatusCode::Good);
    EXPECT_EQ(value.value.type(), Variant::DOUBLE);
    // -1 lies outside the range of levels, so the fallback cannot pass for a real one.
    return value.value.GetOr(-1.0);
  }

  boost::asio::io_context io_context_;
  AddressSpaceImpl2 space_;
  base::TestTickClock clock_;
  std::unique_ptr<SimulationSignal> signal_;
};

// Configure is not called here: the values are those the constructor left.
TEST_F(SimulationSignalTest, DefaultsComeFromTheTypeModel) {
  EXPECT_EQ(signal_->type().value(), 0);
  EXPECT_EQ(signal_->period().value(), 60000);
  EXPECT_EQ(signal_->phase().value(), 0);
  EXPECT_EQ(signal_->update_interval().value(), 1000);
  EXPECT_EQ(signal_->period().GetDisplayName(), u"Период, мс");
}

// The guide names each waveform by its number as the signal makes it: a
// reader who sets `Type` 1 for a sawtooth would get a triangle.
TEST_F(SimulationSignalTest, GuideNamesTheWaveformsAsMade) {
  std::ifstream in(std::string(SCADA_SOURCE_DIR) + "/docs/configuring.md");
  std::string row;
  for (std::string line; std::getline(in, line);) {
    // A file that cannot be opened yields no lines, so `row` stays empty and the assertion after
    // the loop reports it.
    if (line.starts_with("| `Type` | INTEGER |")) row = line;
  }
  ASSERT_FALSE(row.empty()) << "no row of `Type` in docs/configuring.md";
  const std::pair<int, const char*> kNames[] = {
      {SimulationSignal::RANDOM, "0 random"},
      {SimulationSignal::TRIANGLE, "1 triangle"},
      {SimulationSignal::SQUARE, "2 square"},
      {SimulationSignal::SINE, "3 sine"},
      {SimulationSignal::COSINE, "4 cosine"},
  };
  for (const auto& [type, name] : kNames) {
    // Compares the digit that opens the text with the enumerator; this works while the numbers
    // have a single digit.
    EXPECT_EQ(name[0] - '0', type);
    EXPECT_NE(row.find(name), std::string::npos) << name << " in " << row;
  }
  // The shapes the names promise, at the quarters of a period.
  const struct {
    int type;
    double levels[4];
  } kShapes[] = {
      {SimulationSignal::TRIANGLE, {0, 0.5, 1, 0.5}},
      {SimulationSignal::SQUARE, {0, 0, 1, 1}},
  };
  for (const auto& shape : kShapes) {
    // 4000 is a whole number of periods, so quarter 1 is t = 4250, 250 ms into the period, where
    // the triangle is at 0.5 and the square still at 0.
    for (int quarter = 0; quarter < 4; ++quarter) {
      EXPECT_NEAR(SimulationSignal::LevelAt(shape.type, 4000 + quarter * 250,
                                            1000, 0),
                  shape.levels[quarter], 1e-12)
          << shape.type << " at quarter " << quarter;
    }
  }
}

// Goes through the properties and Start, so that the limits on period and phase are tested along
// with the formulas.
TEST_F(SimulationSignalTest, WaveformsAtExactTimes) {
  const struct {
    int type;
    int period;
    int phase;
    int64_t t;
    double level;
  } kCases[] = {
      // Triangle: 0 at whole periods, 1 half-way, 0.5 at the quarters.
      {1, 1000, 0, 5000, 0},
      {1, 1000, 0, 5250, 0.5},
      {1, 1000, 0, 5500, 1},
      {1, 1000, 0, 5750, 0.5},
      // Square: 0 for the first half of each period, 1 for the rest.
      {2, 1000, 0, 5000, 0},
      {2, 1000, 0, 5499, 0},
      {2, 1000, 0, 5500, 1},
      {2, 1000, 0, 5999, 1},
      // Sine and cosine over 4 s.
      {3, 4000, 0, 8000, 0.5},
      {3, 4000, 0, 9000, 1},
      {3, 4000, 0, 10000, 0.5},
      {3, 4000, 0, 11000, 0},
      {4, 4000, 0, 8000, 1},
      {4, 4000, 0, 10000, 0},
      // Periods of 50 ms or less act as 50 ms.
      {2, 20, 0, 5010, 0},
      {2, 20, 0, 5025, 1},
      {2, -5, 0, 5049, 1},
      // The phase shifts the wave earlier, by at most one period.
      {1, 1000, 300, 5000, 0.6},
      {1, 1000, 1500, 5000, 0},
      {1, 1000, 1500, 5250, 0.5},
      // A negative phase before the clock has gone that far stays in the
      // period: -200 ms is 800 ms into it.
      {1, 1000, -300, 100, 0.4},
      {2, 1000, -300, 100, 1},
      {1, 1000, INT_MIN, 100, 0.904},  // -2147483548 is 452 ms into one
      {3, 4000, -1000, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " period "
                                    << c.period << " phase " << c.phase
                                    << " t " << c.t);
    // For example, phase 300 at t 5000 is 300 ms into the period: 1 - |0.3 - 0.5| * 2 = 0.6. Phase
    // 1500 is cut to the period of 1000 and so acts as phase 0.
    Configure(c.type, c.period, c.phase);
    const double level = LevelAt(c.t);
    EXPECT_NEAR(level, c.level, 1e-12);
    // The tolerance above would accept a level slightly outside the range; these two checks do
    // not.
    EXPECT_GE(level, 0);
    EXPECT_LE(level, 1);
  }
}

TEST_F(SimulationSignalTest, RandomLevelsInThousandths) {
  // 7 and -1 match no waveform and take the same default branch as 0.
  for (int type : {0, 7, -1}) {
    Configure(type, 1000, 0);
    for (int i = 0; i < 200; ++i) {
      const double level = LevelAt(5000 + i);
      ASSERT_GE(level, 0);
      // The highest level is 999 / 1000; 1 itself is not reached.
      ASSERT_LE(level, 0.999);
      const double thousandths = level * 1000;
      // Most thousandths have no exact binary form, so the product may miss the whole number by a
      // rounding error.
      ASSERT_NEAR(thousandths, std::round(thousandths), 1e-6);
    }
  }
}

TEST_F(SimulationSignalTest, ValuesCarryWallClockTimeAndReachSubscribers) {
  auto item = scada::CreateMonitoredItem(signal_->GetVariableHandle());
  std::vector<DataValue> values;
  item->set_data_change_handler(
      [&](const DataValue& value) { values.push_back(value); });
  item->Subscribe();

  // The two wall-clock readings enclose both Start and the later Tick, so the last value's time
  // must fall between them.
  const base::Time before = base::Time::Now();
  Configure(2, 1000, 0);
  // 500 ms is the first moment of the square's high half, hence the 1.0 expected below.
  clock_.SetNowTicks(base::TimeTicks() + base::TimeDelta::FromMilliseconds(500));
  signal_->Tick();
  const base::Time after = base::Time::Now();
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back().value, Variant(1.0));
  EXPECT_EQ(values.back().qualifier, scada::qualifier::SIMULATED);
  EXPECT_GE(values.back().source_time, before);
  EXPECT_LE(values.back().source_time, after);
  EXPECT_EQ(values.back().server_time, values.back().source_time);

  // A property change takes effect at once.
  ASSERT_EQ(signal_->type().SetValue(DataValue(Variant(int32_t{4}), 0, {}, {})),
            scada::StatusCode::Good);
  // The clock still stands at 500 ms, where the square gave 1, so a level of 0 shows that the new
  // type is in effect.
  signal_->OnModified(0, {scada::id::Type});
  EXPECT_NEAR(values.back().value.GetOr(-1.0), 0.0, 1e-12);  // cosine at 1/2
  clock_.SetNowTicks(base::TimeTicks() + base::TimeDelta::FromMilliseconds(1000));
  ASSERT_EQ(signal_->period().SetValue(DataValue(Variant(int32_t{4000}), 0, {}, {})),
            scada::StatusCode::Good);
  // At 1000 ms the former period of 1000 would give a cosine of 1; 0.5 comes only from the new
  // period of 4000.
  signal_->Startup();
  EXPECT_NEAR(values.back().value.GetOr(-1.0), 0.5, 1e-12);  // cosine at 1/4
}

TEST_F(SimulationSignalTest, UpdateIntervalBounds) {
  const struct {
    int setting;
    int64_t effective_ms;
  } kCases[] = {
      {0, 50}, {-100, 50}, {20, 50}, {1000, 1000},
      // Beyond 2,147 ms the interval no longer fits 32 bits in nanoseconds.
      {3000, 3000}, {INT_MAX, INT_MAX},
  };
  for (const auto& c : kCases) {
    // 3000 ms is 3,000,000,000 ns, above the 32-bit limit of 2,147,483,647. The test reads the
    // interval in effect and does not wait for it.
    Configure(1, 1000, 0, c.setting);
    EXPECT_EQ(signal_->update_interval_in_effect(),
              base::TimeDelta::FromMilliseconds(c.effective_ms))
        << c.setting;
  }
}

TEST_F(SimulationSignalTest, TimerTicksAtTheUpdateInterval) {
  int ticks = 0;
  auto item = scada::CreateMonitoredItem(signal_->GetVariableHandle());
  item->set_data_change_handler([&](const DataValue&) { ++ticks; });
  item->Subscribe();

  // A long interval: nothing more than the value of Start.
  Configure(0, 1000, 0, 3000);
  // Drops whatever Subscribe and Start delivered, so that only timer ticks are counted from here.
  ticks = 0;
  // Long enough for two ticks at the 50 ms minimum, yet far short of 3000 ms, so an interval cut
  // short would show.
  io_context_.run_for(std::chrono::milliseconds(120));
  EXPECT_EQ(ticks, 0);

  // UpdateInterval 0 ticks every 50 ms, not as fast as it can.
  io_context_.restart();
  Configure(0, 1000, 0, 0);
  ticks = 0;
  const auto start = std::chrono::steady_clock::now();
  // Ends the loop with a failure, not a hang, if the timer never fires; a slow machine still has
  // ample time for three ticks.
  const auto deadline = start + std::chrono::seconds(30);
  while (ticks < 3 && std::chrono::steady_clock::now() < deadline)
    io_context_.run_one_for(std::chrono::milliseconds(100));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(ticks, 3);
  // Three intervals make 150 ms. The 10 ms of slack is there because `start` is read after
  // Configure has already armed the timer.
  EXPECT_GE(elapsed, std::chrono::milliseconds(140));
}

}  // namespace
