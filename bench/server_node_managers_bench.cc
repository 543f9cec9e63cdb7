// Routing and start-up costs of the node managers, each beside a baseline
// measured in the same run:
// - a batched Read through the root (split per owner, merged in batch
//   order) against the same batch handed straight to the one manager;
// - ordering configuration records by parent against building the same
//   ordered map alone;
// - the start order of an address space against a plain walk over its
//   nodes;
// - nodes created through node management (made, written to SQLite,
//   started and announced) against the configuration database's own insert
//   loop on a file of the same kind;
// - values delivered to a quality field item against a plain value item on
//   the same handle;
// - configured nodes deleted through node management, at two sizes so that
//   the ratio shows the growth: a chain of folders, a folder of children,
//   and an old chain among four times as many newer nodes of its type (each
//   deleted node leaves the type's list of instances), against the delete of
//   a chain of the newest nodes.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/variable_handle.h"
#include "core/scada_node_ids.h"
#include "core/services/address_space_util.h"
#include "core/standard_node_ids.h"
#include "core/type_model/scada_address_space.h"
#include "server/node_managers/derived_variables.h"
#include "server/node_managers/node_factory_impl.h"
#include "server/node_managers/root_node_manager.h"
#include "server/node_managers/row_database_for_testing.h"
#include "server/node_managers/server_node_manager.h"
#include "server/node_managers/test_history_directory.h"
#include "server/storage/configuration/sqlite_configuration_database.h"

namespace {

namespace id = scada::id;
using scada::NodeId;

// Answers reads at once with one good value per id; nothing else is used.
class SyncNodeManager : public NodeManager {
 public:
  explicit SyncNodeManager(scada::NamespaceIndex owned) : owned_(owned) {}

  bool OwnsNode(const NodeId& node_id) const override {
    return node_id.namespace_index() == owned_;
  }
  void Read(const std::vector<scada::ReadValueId>& value_ids,
            scada::ReadCallback callback) override {
    std::vector<scada::DataValue> values(
        value_ids.size(),
        scada::DataValue(scada::Variant(1), 0, base::Time(), base::Time()));
    callback(scada::StatusCode::Good, std::move(values));
  }

  void Call(const NodeId&, const NodeId&, const std::vector<scada::Variant>&,
            const NodeId&, scada::StatusCallback) override {}
  void Browse(const std::vector<scada::BrowseDescription>&,
              scada::BrowseCallback) override {}
  void TranslateBrowsePath(const NodeId&, const scada::RelativePath&,
                           scada::TranslateBrowsePathCallback) override {}
  void Subscribe(scada::ViewEvents&) override {}
  void Unsubscribe(scada::ViewEvents&) override {}
  void CreateNode(const NodeId&, const NodeId&, scada::NodeClass, const NodeId&,
                  scada::NodeAttributes, const scada::Caller&,
                  scada::CreateNodeCallback) override {}
  void ModifyNodes(const std::vector<std::pair<NodeId, scada::NodeAttributes>>&,
                   const scada::Caller&, scada::ModifyNodesCallback) override {}
  void DeleteNode(const NodeId&, bool, const scada::Caller&,
                  scada::NodeIdsCallback) override {}
  void ChangePassword(const NodeId&, const scada::LocalizedText&,
                      const scada::LocalizedText&, const scada::Caller&,
                      scada::StatusCallback) override {}
  void AddReference(const NodeId&, const NodeId&, const NodeId&,
                    const scada::Caller&, scada::StatusCallback) override {}
  void DeleteReference(const NodeId&, const NodeId&, const NodeId&,
                       const scada::Caller&, scada::StatusCallback) override {}
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId&, const scada::MonitoringParameters&) override {
    return nullptr;
  }
  void Write(const scada::WriteValue&, const scada::Caller&,
             scada::StatusCallback) override {}
  void Acknowledge(uint32_t, const NodeId&) override {}
  void HistoryReadRaw(const scada::HistoryReadRawDetails&,
                      scada::HistoryReadRawCallback) override {}
  void HistoryReadEvents(const NodeId&, base::Time, base::Time,
                         const scada::EventFilter&,
                         scada::HistoryReadEventsCallback) override {}

 private:
  scada::NamespaceIndex owned_;
};

std::vector<scada::ReadValueId> MakeReadIds(int64_t count) {
  std::vector<scada::ReadValueId> ids;
  for (int64_t i = 0; i < count; ++i)
    ids.push_back({NodeId(static_cast<uint32_t>(i + 1), 1)});
  return ids;
}

void BM_DirectRead(benchmark::State& state) {
  SyncNodeManager manager(1);
  auto ids = MakeReadIds(state.range(0));
  for (auto _ : state) {
    manager.Read(ids, [](scada::Status&&, std::vector<scada::DataValue>&& v) {
      benchmark::DoNotOptimize(v.data());
    });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DirectRead)->Arg(1)->Arg(100)->Arg(10000);

void BM_RootRead(benchmark::State& state) {
  // The owner is second in the list, so every lookup asks two managers.
  SyncNodeManager other(2);
  SyncNodeManager manager(1);
  RootNodeManager root;
  root.AddNodeManager(other);
  root.AddNodeManager(manager);
  auto ids = MakeReadIds(state.range(0));
  for (auto _ : state) {
    root.Read(ids, [](scada::Status&&, std::vector<scada::DataValue>&& v) {
      benchmark::DoNotOptimize(v.data());
    });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RootRead)->Arg(1)->Arg(100)->Arg(10000);

// A forest of chains of ten, shuffled by id order: record i's parent is
// i + 1 except at the end of each chain.
std::vector<scada::NodeState> MakeRecords(int64_t count) {
  std::vector<scada::NodeState> records(count);
  for (int64_t i = 0; i < count; ++i) {
    records[i].node_id = NodeId(static_cast<uint32_t>(i + 1), 14);
    records[i].type_definition_id = id::TsFormatType;
    records[i].parent_id = (i + 1) % 10 == 0
                               ? id::TsFormats
                               : NodeId(static_cast<uint32_t>(i + 2), 14);
  }
  return records;
}

void BM_RecordMapBaseline(benchmark::State& state) {
  auto records = MakeRecords(state.range(0));
  for (auto _ : state) {
    std::map<NodeId, const scada::NodeState*> map;
    for (const auto& record : records)
      map.insert_or_assign(record.node_id, &record);
    std::vector<scada::NodeState> copy;
    copy.reserve(map.size());
    for (const auto& [key, record] : map) copy.push_back(*record);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecordMapBaseline)->Arg(10000)->Arg(100000);

void BM_SortByParent(benchmark::State& state) {
  auto records = MakeRecords(state.range(0));
  for (auto _ : state) {
    auto sorted = ServerNodeManager::SortByParent(records);
    benchmark::DoNotOptimize(sorted.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortByParent)->Arg(10000)->Arg(100000);

// The type model and `count` folders nested in chains of ten.
std::shared_ptr<AddressSpaceImpl2> MakeAddressSpace(int64_t count) {
  boost::asio::io_context io_context;
  auto address_space =
      std::make_shared<AddressSpaceImpl2>(std::make_shared<NestedLogger>());
  NodeFactoryImpl factory(NodeFactoryImplContext{io_context, address_space});
  CreateScadaAddressSpace(*address_space, factory);
  for (int64_t i = 0; i < count; ++i) {
    scada::NodeState state;
    state.node_id = NodeId(static_cast<uint32_t>(i + 1), 4000);
    state.type_definition_id = id::FolderType;
    state.parent_id = i % 10 == 0 ? id::ObjectsFolder
                                  : NodeId(static_cast<uint32_t>(i), 4000);
    state.reference_type_id = id::Organizes;
    factory.CreateNode(state);
  }
  return address_space;
}

void BM_NodeWalkBaseline(benchmark::State& state) {
  auto address_space = MakeAddressSpace(state.range(0));
  for (auto _ : state) {
    std::vector<scada::Node*> nodes;
    nodes.reserve(address_space->node_count());
    for (scada::Node& node : address_space->nodes()) nodes.push_back(&node);
    benchmark::DoNotOptimize(nodes.data());
  }
  state.SetItemsProcessed(state.iterations() * address_space->node_count());
}
BENCHMARK(BM_NodeWalkBaseline)->Arg(10000)->Arg(100000);

void BM_GetStartOrder(benchmark::State& state) {
  auto address_space = MakeAddressSpace(state.range(0));
  for (auto _ : state) {
    auto order = ServerNodeManager::GetStartOrder(*address_space);
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(state.iterations() * address_space->node_count());
}
BENCHMARK(BM_GetStartOrder)->Arg(10000)->Arg(100000);

// A fresh folder per run, removed with the object.
class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nm-bench-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~BenchFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  base::FilePath path() const { return base::FilePath(path_); }

 private:
  std::string path_;
};

scada::NodeState FormatState(uint32_t number) {
  scada::NodeState state;
  state.node_id = NodeId(number, 14);
  state.node_class = scada::NodeClass::Object;
  state.type_definition_id = id::TsFormatType;
  state.parent_id = id::TsFormats;
  state.reference_type_id = id::Organizes;
  state.attributes.display_name = u"format";
  return state;
}

void BM_InsertNodeBaseline(benchmark::State& state) {
  BenchFolder folder;
  auto database = std::make_shared<SqliteConfigurationDatabase>(folder.path());
  AddressSpaceImpl2 address_space(std::make_shared<NestedLogger>());
  GenericNodeFactory factory(address_space);
  CreateScadaAddressSpace(address_space, factory);
  for (const TableSchema& schema :
       ServerNodeManager::BuildTableSchemas(address_space)) {
    database->RegisterTable(schema);
  }
  uint32_t number = 1;
  for (auto _ : state) {
    if (database->InsertNode(FormatState(number++)).bad())
      state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertNodeBaseline)->Unit(benchmark::kMicrosecond);

void BM_CreateNode(benchmark::State& state) {
  TestHistoryDirectory();
  BenchFolder folder;
  boost::asio::io_context io_context;
  auto address_space =
      std::make_shared<AddressSpaceImpl2>(std::make_shared<NestedLogger>());
  ServerNodeManager manager(ServerNodeManagerContext{
      io_context, address_space, nullptr,
      std::make_shared<SqliteConfigurationDatabase>(folder.path())});
  manager.Startup();
  uint32_t number = 1;
  for (auto _ : state) {
    bool ok = false;
    manager.CreateNode(
        NodeId(number++, 14), id::TsFormats, scada::NodeClass::Object,
        id::TsFormatType, scada::NodeAttributes().SetDisplayName(u"format"),
        scada::Caller::Server(),
        [&](scada::Status&& status, const NodeId&) { ok = status.good(); });
    io_context.restart();
    io_context.poll();
    if (!ok) state.SkipWithError("create failed");
  }
  state.SetItemsProcessed(state.iterations());
  manager.Shutdown();
}
BENCHMARK(BM_CreateNode)->Unit(benchmark::kMicrosecond);

scada::NodeState FormatRow(uint32_t number, const NodeId& parent) {
  scada::NodeState row = FormatState(number);
  row.parent_id = parent;
  return row;
}

// Rows 1..count as a chain under the formats folder (`chain`) or as its
// children (`!chain`), numbered from `first`.
void AddFormats(RowDatabase& database, uint32_t first, uint32_t count,
                bool chain) {
  NodeId parent = id::TsFormats;
  for (uint32_t number = first; number < first + count; ++number) {
    database.rows[NodeId(number, 14)] = FormatRow(number, parent);
    if (chain) parent = NodeId(number, 14);
  }
}

// Starts a node manager on the rows (untimed), then times the delete of
// `root` and checks that `count` rows went with it.
void TimeDelete(benchmark::State& state,
                const std::function<void(RowDatabase&)>& fill,
                const NodeId& root, size_t count) {
  TestHistoryDirectory();
  for (auto _ : state) {
    state.PauseTiming();
    boost::asio::io_context io_context;
    auto address_space =
        std::make_shared<AddressSpaceImpl2>(std::make_shared<NestedLogger>());
    auto database = std::make_shared<RowDatabase>();
    fill(*database);
    const size_t before = database->rows.size();
    auto manager = std::make_unique<ServerNodeManager>(
        ServerNodeManagerContext{io_context, address_space, nullptr, database});
    manager->Startup();
    state.ResumeTiming();

    bool ok = false;
    manager->DeleteNode(root, false, scada::Caller::Server(),
                        [&](scada::Status&& status, std::vector<NodeId>&&) {
                          ok = status.good();
                        });
    io_context.poll();

    state.PauseTiming();
    if (!ok || before - database->rows.size() != count)
      state.SkipWithError("delete failed");
    manager->Shutdown();
    manager.reset();
    address_space.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// Baseline: a chain of the newest nodes of their type, of the same length.
void BM_DeleteNewestChainBaseline(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  TimeDelete(
      state,
      [count](RowDatabase& database) {
        AddFormats(database, 1, 4 * count, /*chain=*/false);
        AddFormats(database, 4 * count + 1, count, /*chain=*/true);
      },
      NodeId(4 * count + 1, 14), count);
}
BENCHMARK(BM_DeleteNewestChainBaseline)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

void BM_DeleteChain(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  TimeDelete(
      state,
      [count](RowDatabase& database) {
        AddFormats(database, 1, count, /*chain=*/true);
      },
      NodeId(1, 14), count);
}
BENCHMARK(BM_DeleteChain)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DeleteWideFolder(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  TimeDelete(
      state,
      [count](RowDatabase& database) {
        database.rows[NodeId(1, 14)] = FormatRow(1, id::TsFormats);
        for (uint32_t number = 2; number <= count; ++number)
          database.rows[NodeId(number, 14)] = FormatRow(number, NodeId(1, 14));
      },
      NodeId(1, 14), count);
}
BENCHMARK(BM_DeleteWideFolder)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

void BM_DeleteOldChainAmongNewer(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  TimeDelete(
      state,
      [count](RowDatabase& database) {
        AddFormats(database, 1, count, /*chain=*/true);
        AddFormats(database, count + 1, 4 * count, /*chain=*/false);
      },
      NodeId(1, 14), count);
}
BENCHMARK(BM_DeleteOldChainAmongNewer)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

// Publishes `state.iterations()` distinct values into `source`.
void PublishValues(benchmark::State& state, scada::VariableHandle& source,
                   const size_t& delivered) {
  double value = 0;
  const base::Time now = base::Time::Now();
  for (auto _ : state) {
    value += 1;
    source.UpdateData(scada::DataValue(
        scada::Variant(value),
        static_cast<scada::Qualifier>(static_cast<int>(value) % 2 *
                                      scada::qualifier::STALE),
        now, now));
  }
  if (delivered < static_cast<size_t>(state.iterations()))
    state.SkipWithError("values lost");
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainValueDelivery(benchmark::State& state) {
  auto source = scada::VariableHandleImpl::Create();
  auto item = scada::CreateMonitoredItem(source);
  size_t delivered = 0;
  item->set_data_change_handler([&](const scada::DataValue&) { ++delivered; });
  item->Subscribe();
  PublishValues(state, *source, delivered);
}
BENCHMARK(BM_PlainValueDelivery);

void BM_QualityFieldDelivery(benchmark::State& state) {
  auto source = scada::VariableHandleImpl::Create();
  auto item = scada::CreateMonitoredItem(DataValueFieldVariable::Create(
      source, scada::DataValueFieldRef::kQuality));
  size_t delivered = 0;
  item->set_data_change_handler([&](const scada::DataValue&) { ++delivered; });
  item->Subscribe();
  PublishValues(state, *source, delivered);
}
BENCHMARK(BM_QualityFieldDelivery);

}  // namespace

int main(int argc, char** argv) {
  // Every created node logs a Debug record; the figures are of the work
  // itself.
  boost::log::core::get()->set_logging_enabled(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
