/*
 * A repeating timer drives Sample, which reads the load figures and pushes them into handles that
 * GetVariable has given out. The constructor makes one handle per id and none is replaced later,
 * so a holder keeps seeing new samples through the same handle.
 */
#include "server/node_managers/statistics.h"

#include <string>

#include "base/process/process_metrics.h"
#include "base/time/time.h"
#include "core/data_value.h"

namespace {

const scada::NodeId kStatisticsProcessCpu{226, 7};
const scada::NodeId kStatisticsProcessMemory{227, 7};
const scada::NodeId kStatisticsCpu{228, 7};
const scada::NodeId kStatisticsMemory{229, 7};

constexpr int64_t kStatisticsPeriodNs = 1000000000;

}  // namespace

Statistics::Statistics(boost::asio::io_context& io_context)
    : logger_(MakeBoostLogger("Statistics")),
      process_metrics_(base::ProcessMetrics::CreateProcessMetrics(
          base::GetCurrentProcessHandle())),
      timer_(io_context) {
  // The handles must exist before the timer starts, because Sample fetches them with at(), which
  // throws on a missing id.
  for (const scada::NodeId* id :
       {&kStatisticsProcessCpu, &kStatisticsProcessMemory, &kStatisticsCpu,
        &kStatisticsMemory}) {
    variables_.emplace(*id, scada::VariableHandleImpl::Create());
  }
  timer_.StartRepeating(kStatisticsPeriodNs, [this] { Sample(); });
}

Statistics::~Statistics() = default;

std::shared_ptr<scada::VariableHandle> Statistics::GetVariable(
    const scada::NodeId& id) const {
  scada::NodeId key = id;
  // An unknown name stays a string id and finds nothing, as the map holds only numeric ids.
  if (id.is_string()) {
    const std::string& name = id.GetStringId();
    if (name == "Server!CPU")
      key = kStatisticsCpu;
    else if (name == "Server!Mem")
      key = kStatisticsMemory;
    else if (name == "Server!PCPU")
      key = kStatisticsProcessCpu;
    else if (name == "Server!PMem")
      key = kStatisticsProcessMemory;
  }
  auto i = variables_.find(key);
  return i == variables_.end() ? nullptr : i->second;
}

void Statistics::Sample() {
  const base::Time now = base::Time::Now();

  base::SystemMemoryInfoKB memory;
  double memory_usage = 0.0;
  // A failed query or a zero total leaves 0.0. With total 8000 and available 2000 the result is
  // 6000 * 100.0 / 8000 = 75.
  if (base::GetSystemMemoryInfo(&memory) && memory.total != 0) {
    memory_usage = static_cast<double>(memory.total - memory.available) *
                   100.0 / memory.total;
  }
  const double cpu_usage = process_metrics_->GetCPUUsage();

  variables_.at(kStatisticsProcessCpu)
      ->UpdateData(scada::DataValue(cpu_usage, 0, now, now));
  variables_.at(kStatisticsMemory)
      ->UpdateData(scada::DataValue(memory_usage, 0, now, now));
}
