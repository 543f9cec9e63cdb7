// Reads through `Audit` against the same reads straight to the root node
// manager, in one run. The root routes to the server node manager over the
// server's own address space (type model and ten variables), which answers
// on the io thread: both variants run the io_context's ready handlers after
// each read, as the io thread would.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "server/audit.h"
#include "server/node_managers/root_node_manager.h"
#include "server/node_managers/server_node_manager.h"
#include "server/storage/configuration/configuration_database_factory.h"

namespace {

constexpr uint32_t kBenchVariables = 10;

// Drops each record it is given, so the audited run pays for what Audit does around a read and not
// for output.
class NullAuditLogger : public AuditLogger {
 public:
  void Write(const char*, const DurationStats&) override {}
};

// The server's node managers on a configuration of their own, started.
class BenchServer {
 public:
  // Builds from the bottom up: the node manager is given the address space and a database in the
  // new directory, and the root is given the node manager before Startup(). The variables come
  // after Startup() because they are hung under DataItems, a node this constructor does not add
  // itself.
  BenchServer() {
    boost::log::core::get()->set_logging_enabled(false);
    std::string pattern =
        (std::filesystem::temp_directory_path() / "server_bench_XXXXXX")
            .string();
    // mkdtemp() overwrites the six X in place, so it needs a writable string, and pattern then
    // holds the directory's real name.
    if (!mkdtemp(pattern.data())) abort();
    directory_ = pattern;
    address_space_ =
        std::make_shared<AddressSpaceImpl2>(std::make_shared<NestedLogger>());
    server_node_manager_ =
        std::make_unique<ServerNodeManager>(ServerNodeManagerContext{
            io_context_, address_space_, nullptr,
            CreateConfigurationDatabase("SQLite", base::FilePath(directory_))});
    root_ = std::make_shared<RootNodeManager>();
    root_->AddNodeManager(*server_node_manager_);
    root_->Startup();
    for (uint32_t i = 0; i < kBenchVariables; ++i) {
      scada::Node* variable =
          address_space_->AddNode(std::make_unique<scada::GenericVariable>(
              scada::NodeId(90000 + i, 7), scada::QualifiedName("v"), u"v",
              nullptr, scada::Variant(static_cast<double>(i))));
      scada::AddReference(*address_space_, scada::id::Organizes,
                          scada::id::DataItems, variable->id());
      ids_.push_back({variable->id()});
    }
  }
  // The root was handed the node manager by reference, so it goes first. The directory goes last,
  // after the manager that was given the database in it. With ec, a failed removal is reported
  // there instead of thrown out of the destructor.
  ~BenchServer() {
    root_->Shutdown();
    root_.reset();
    server_node_manager_.reset();
    address_space_.reset();
    std::error_code ec;
    std::filesystem::remove_all(directory_, ec);
  }

  boost::asio::io_context& io_context() { return io_context_; }
  const std::shared_ptr<RootNodeManager>& root() const { return root_; }
  const std::vector<scada::ReadValueId>& ids() const { return ids_; }

 private:
  boost::asio::io_context io_context_;
  std::string directory_;
  std::shared_ptr<AddressSpaceImpl2> address_space_;
  std::unique_ptr<ServerNodeManager> server_node_manager_;
  std::shared_ptr<RootNodeManager> root_;
  std::vector<scada::ReadValueId> ids_;
};

void RunReads(benchmark::State& state, scada::AttributeService& service,
              BenchServer& server) {
  size_t answered = 0;
  for (auto _ : state) {
    service.Read(server.ids(),
                 [&](scada::Status&&, std::vector<scada::DataValue>&& v) {
                   answered += v.size();
                 });
    server.io_context().poll();
    // poll() leaves the context stopped once it runs out of work, and a stopped context runs no
    // handlers; without restart() the next iteration's poll() would do nothing.
    server.io_context().restart();
  }
  // Each read asks for ten values, so 1,000 iterations must yield 10,000; a short or late answer
  // fails the run instead of passing as a fast one.
  if (answered != state.iterations() * kBenchVariables)
    state.SkipWithError("reads were not answered");
  // An item is one read of ten values, not one value.
  state.SetItemsProcessed(state.iterations());
}

void BM_ReadRootDirect(benchmark::State& state) {
  BenchServer server;
  RunReads(state, *server.root(), server);
}
BENCHMARK(BM_ReadRootDirect);

void BM_ReadThroughAudit(benchmark::State& state) {
  BenchServer server;
  // Declared after the server, so it is destroyed first and lets go of the root before
  // ~BenchServer() takes that down.
  auto audit = std::make_shared<Audit>(server.io_context(),
                                       std::make_shared<NullAuditLogger>(),
                                       server.root(), server.root());
  RunReads(state, *audit, server);
}
BENCHMARK(BM_ReadThroughAudit);

}  // namespace

BENCHMARK_MAIN();
