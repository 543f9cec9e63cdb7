// `Statistics`: the server's own load as live values, sampled once a
// second on the io thread: the process's CPU usage (percent of one CPU,
// ns=7 i=226, "Server!PCPU") and the machine's physical memory in use
// (percent, i=229, "Server!Mem"). i=227 ("Server!PMem") and i=228
// ("Server!CPU") resolve but never carry a value. The values have no nodes:
// they are reached only through the server monitored-item service. Owned by
// that service; io thread only.

#ifndef SERVER_NODE_MANAGERS_STATISTICS_H_
#define SERVER_NODE_MANAGERS_STATISTICS_H_

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>

#include "common/timer.h"
#include "core/address_space/variable_handle.h"
#include "core/node_id.h"
#include "server/logging/log.h"

namespace base {
class ProcessMetrics;
}

class Statistics {
 public:
  explicit Statistics(boost::asio::io_context& io_context);
  ~Statistics();

  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  // By numeric id, or by one of the four names (exactly, in any
  // namespace); null for any other id.
  std::shared_ptr<scada::VariableHandle> GetVariable(
      const scada::NodeId& id) const;

  // One sample, as the timer takes it.
  void Sample();

 private:
  BoostLogger logger_;
  std::map<scada::NodeId, std::shared_ptr<scada::VariableHandleImpl>>
      variables_;
  std::unique_ptr<base::ProcessMetrics> process_metrics_;
  Timer timer_;
};

#endif  // SERVER_NODE_MANAGERS_STATISTICS_H_
