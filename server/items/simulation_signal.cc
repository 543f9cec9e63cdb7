/*
 * Publishes a simulated level computed from the clock. Start copies the properties, with limits
 * applied, into the effective fields, arms the timer and ticks once; Tick then works from those
 * fields, so an edited property counts only after the next Start. LevelAt keeps no state between
 * ticks: a late or missed tick delays a value but does not shift the wave.
 */
#include "server/items/simulation_signal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "core/data_value.h"
#include "core/scada_node_ids.h"

SimulationSignal::SimulationSignal(scada::NodeBuilder& builder,
                                   boost::asio::io_context& io_context,
                                   const scada::DataType* data_type,
                                   const base::TickClock* tick_clock)
    : scada::BaseVariable(data_type),
      type_(builder, *this, scada::id::Type),
      period_(builder, *this, scada::id::Period),
      phase_(builder, *this, scada::id::Phase),
      update_interval_(builder, *this, scada::id::UpdateInterval),
      tick_clock_(tick_clock),
      timer_(io_context) {}

SimulationSignal::~SimulationSignal() = default;

void SimulationSignal::Startup() { Start(); }

void SimulationSignal::OnModified(
    scada::AttributeMask changed_attributes,
    const scada::PropertyIds& changed_properties) {
  Start();
}

void SimulationSignal::Start() {
  effective_type_ = type_.value();
  // The minimum also keeps the divisor in LevelAt above zero: a Period of 0 becomes 50.
  effective_period_ = base::TimeDelta::FromMilliseconds(
      std::max(period_.value(), kMinIntervalMs));
  // No lower bound: a negative phase shifts the wave the other way.
  effective_phase_ = std::min(
      base::TimeDelta::FromMilliseconds(phase_.value()), effective_period_);
  // 64-bit: intervals above 2,147 ms do not wrap when they become
  // nanoseconds.
  effective_update_interval_ = base::TimeDelta::FromMilliseconds(
      std::max(update_interval_.value(), kMinIntervalMs));
  timer_.StartRepeating(effective_update_interval_, [this] { Tick(); });
  Tick();
}

void SimulationSignal::Tick() {
  const int64_t t =
      (tick_clock_->NowTicks() - base::TimeTicks()).InMilliseconds();
  const double level =
      LevelAt(effective_type_, t, effective_period_.InMilliseconds(),
              effective_phase_.InMilliseconds());
  // Read once, so that both timestamps of the value are equal.
  const base::Time now = base::Time::Now();
  SetValue(scada::DataValue(level, scada::qualifier::SIMULATED, now, now));
}

// static
double SimulationSignal::LevelAt(int type, int64_t t, int64_t period_ms,
                                 int64_t phase_ms) {
  // A floor remainder: 0 <= d < period also when t + phase is negative.
  int64_t d = (t + phase_ms) % period_ms;
  // In C++ the remainder takes the sign of the dividend: t 100 with phase -300 and period 1000
  // gives -200, moved here to 800.
  if (d < 0) d += period_ms;
  const double f = static_cast<double>(d) / static_cast<double>(period_ms);
  switch (type) {
    case TRIANGLE:
      return 1 - std::fabs(f - 0.5) * 2;
    case SQUARE:
      // Integer halves: an odd period of 51 ms is low for 25 ms and high for 26.
      return d < period_ms / 2 ? 0.0 : 1.0;
    case SINE:
      return std::sin(2 * std::numbers::pi * f) * 0.5 + 0.5;
    case COSINE:
      return std::cos(2 * std::numbers::pi * f) * 0.5 + 0.5;
    default:
      return (std::rand() % 1000) / 1000.0;
  }
}
