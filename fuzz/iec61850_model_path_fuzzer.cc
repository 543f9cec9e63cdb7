// Model paths of an IEC 61850 device as clients send them: the first line of
// the input is a path below the Model node, the further lines are what the
// server's directory answers when it is browsed. The path runs through the
// attribute rules, Read of every attribute, Browse over a fake session, a
// call and a monitored item fed with a value; the whole input also goes in
// as a node id of its own. Nothing may crash, and ids that are no model node
// must be answered Bad_WrongNodeId.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/device/iec61850/device_fixture_for_testing.h"
#include "server/device/iec61850/model.h"
#include "server/device/iec61850/model_node_manager.h"
#include "server/device/iec61850/variable_registry.h"

namespace {

class ModelPathFuzzer : public iec61850::test_util::Iec61850DeviceTestBase {
 public:
  ModelPathFuzzer() : device_(AddDevice()) {
    device_.Startup();
    ReportState(true);
  }

  void Run(std::string_view input) {
    const size_t end_of_line = input.find('\n');
    const std::string path(input.substr(0, end_of_line));
    std::vector<std::string> children;
    if (end_of_line != std::string_view::npos) {
      std::string_view rest = input.substr(end_of_line + 1);
      while (!rest.empty()) {
        const size_t next = rest.find('\n');
        children.emplace_back(rest.substr(0, next));
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
      }
    }

    // The rules alone.
    iec61850::GetPathNodeClass(path);
    iec61850::GetPathTypeDefinition(path);
    iec61850::GetPathBrowseName(path);
    iec61850::GetPathDisplayName(path);
    iec61850::GetPathDataType(path);

    const scada::NodeId model_path =
        scada::MakeNestedNodeId(device_.model().id(), path);
    const scada::NodeId raw(std::string(input), 0);
    for (const scada::NodeId& node_id : {model_path, raw}) {
      std::string_view found;
      const bool is_model_node = device_.model().GetPath(node_id, found);
      Read(node_id, is_model_node);
      Browse(node_id, is_model_node, children);
      Call(node_id);
      Monitor(node_id, found);
    }
  }

 private:
  void Read(const scada::NodeId& node_id, bool is_model_node) {
    std::vector<scada::ReadValueId> ids;
    for (uint32_t attribute = 1; attribute <= 22; ++attribute)
      ids.push_back({node_id, static_cast<scada::AttributeId>(attribute)});
    manager().Read(ids, [&](scada::Status&& status,
                            std::vector<scada::DataValue>&& values) {
      if (!status.good() || values.size() != ids.size()) std::abort();
      for (const scada::DataValue& value : values) {
        if (!is_model_node &&
            value.status_code != scada::StatusCode::Bad_WrongNodeId)
          std::abort();
      }
    });
  }

  void Browse(const scada::NodeId& node_id, bool is_model_node,
              const std::vector<std::string>& children) {
    bool done = false;
    manager().Browse(
        {{node_id, scada::BrowseDirection::Both, scada::id::References, true}},
        [&](scada::Status&& status,
            std::vector<scada::BrowseResult>&& results) {
          done = true;
          if (results.size() != 1) std::abort();
          if (!is_model_node &&
              results[0].status_code != scada::StatusCode::Bad_WrongNodeId)
            std::abort();
        });
    for (auto& browse : sessions_->browses)
      browse.callback(IED_ERROR_OK, {{0, children}});
    sessions_->browses.clear();
    Poll();
    if (!done) std::abort();
  }

  void Call(const scada::NodeId& node_id) {
    manager().Call(node_id, scada::id::Select, {scada::Variant(true)}, {},
                   [](scada::Status&&) {});
    Poll();
    sessions_->calls.clear();
  }

  void Monitor(const scada::NodeId& node_id, std::string_view path) {
    auto item = manager().CreateMonitoredItem({node_id}, {});
    if (!item) return;
    item->set_data_change_handler([](const scada::DataValue&) {});
    item->Subscribe();
    const base::Time now = base::Time::Now();
    device_.registry().ApplyValues(
        {std::string(path)},
        {scada::DataValue(scada::Variant(1.0), 0, now, now)});
  }

  iec61850::ModelNodeManager& manager() {
    return device_.model().node_manager();
  }

  iec61850::Device& device_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ModelPathFuzzer* fuzzer = new ModelPathFuzzer;
  fuzzer->Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
