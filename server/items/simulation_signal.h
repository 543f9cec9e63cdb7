// `SimulationSignal`: a variable that produces test values by itself, a
// triangle, square, sine or cosine wave over its period, or random levels,
// always between 0 and 1 and marked SIMULATED. A data item linked to it
// takes its values while the item is simulated.
//
// Every signal reads the same monotonic clock, so signals of equal Period
// and Phase are in step and Phase shifts one against another. The clock is
// injectable for tests; the values carry the wall-clock time.
//
// Owned by the address space (made by the node factory); its timer runs on
// the io thread, and the signal takes no lock.

#ifndef SERVER_ITEMS_SIMULATION_SIGNAL_H_
#define SERVER_ITEMS_SIMULATION_SIGNAL_H_

#include <boost/asio/io_context.hpp>

#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "common/timer.h"
#include "core/address_space/node_builder.h"
#include "core/address_space/property.h"
#include "core/address_space/variable.h"

class SimulationSignal : public scada::BaseVariable {
 public:
  // The waveforms, as the Type property's enumeration numbers them. Any
  // other number also gives random levels.
  enum WaveType : int {
    RANDOM = 0,
    TRIANGLE = 1,
    SQUARE = 2,
    SINE = 3,
    COSINE = 4,
  };

  // The shortest period and update interval: smaller settings act as this.
  static constexpr int kMinIntervalMs = 50;

  // Builds the four properties from the type model's declarations, which
  // `builder` must find. `data_type` may be null.
  SimulationSignal(scada::NodeBuilder& builder,
                   boost::asio::io_context& io_context,
                   const scada::DataType* data_type,
                   const base::TickClock* tick_clock = base::DefaultTickClock());
  ~SimulationSignal() override;

  // Takes the properties into effect, restarts the timer at the update
  // interval and produces a value at once.
  void Start();

  // Produces the value of the current moment.
  void Tick();

  // The level of `type` at monotonic time `t` (whole milliseconds), for a
  // period in effect of `period_ms` (> 0) and a phase of `phase_ms`.
  static double LevelAt(int type, int64_t t, int64_t period_ms,
                        int64_t phase_ms);

  // The time between two values since the last Start.
  base::TimeDelta update_interval_in_effect() const {
    return effective_update_interval_;
  }

  scada::Property<int>& type() { return type_; }
  scada::Property<int>& period() { return period_; }
  scada::Property<int>& phase() { return phase_; }
  scada::Property<int>& update_interval() { return update_interval_; }

  // scada::Node: both (re)start the signal with the current properties.
  // Shutdown (of scada::Variable) leaves the timer running; it stops when
  // the node is destroyed.
  void Startup() override;
  void OnModified(scada::AttributeMask changed_attributes,
                  const scada::PropertyIds& changed_properties) override;

 private:
  // Type, Period ("Период, мс"), Phase ("Фаза, мс") and UpdateInterval
  // ("Обновление, мс"), in milliseconds.
  scada::Property<int> type_;
  scada::Property<int> period_;
  scada::Property<int> phase_;
  scada::Property<int> update_interval_;

  const base::TickClock* const tick_clock_;
  // In effect since the last Start.
  int effective_type_ = RANDOM;
  base::TimeDelta effective_period_ =
      base::TimeDelta::FromMilliseconds(kMinIntervalMs);
  base::TimeDelta effective_phase_;
  base::TimeDelta effective_update_interval_ =
      base::TimeDelta::FromMilliseconds(kMinIntervalMs);
  Timer timer_;
};

#endif  // SERVER_ITEMS_SIMULATION_SIGNAL_H_
