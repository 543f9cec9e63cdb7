// Test helper: a configuration database whose rows live in a map by node
// id, for node manager tests and benchmarks that need no file. Each kind of
// write can be made to fail or to throw. Single-threaded. Header only.

#ifndef SERVER_NODE_MANAGERS_ROW_DATABASE_FOR_TESTING_H_
#define SERVER_NODE_MANAGERS_ROW_DATABASE_FOR_TESTING_H_

#include <map>
#include <stdexcept>
#include <vector>

#include "server/storage/configuration/configuration_database.h"

// Keeps configuration rows in an ordered map that tests can fill and inspect directly, since
// `rows` and the failure switches are public. Each writing call first passes its own switch to
// `Fail`, so a refused or throwing write leaves the map and the id counter as they were; reads
// have no switch. `GenerateNodeId` only hands out an id: the row appears with `InsertNode`, and
// `UpdateNode` and `DeleteNode` then find it by that id.
class RowDatabase : public ConfigurationDatabase {
 public:
  enum class Mode { kOk, kBad, kThrow };

  bool IsNew() const override { return false; }
  void RegisterTable(const TableSchema&) override {}
  std::vector<scada::NodeState> ReadTable(
      const scada::NodeId& type_id) override {
    std::vector<scada::NodeState> result;
    for (const auto& [node_id, row] : rows)
      if (row.type_definition_id == type_id) result.push_back(row);
    return result;
  }
  GeneratedNodeId GenerateNodeId(const scada::NodeId& type_id) override {
    // Tested before `next_id++`, so a failed call uses up no number: if it was the first call, the
    // next good one still gives 100.
    if (Fail(generate)) return {scada::StatusCode::Bad_WrongTypeId, {}};
    return {scada::StatusCode::Good, scada::NodeId(next_id++, 14)};
  }
  scada::Status InsertNode(const scada::NodeState& state) override {
    if (Fail(insert)) return scada::StatusCode::Bad;
    rows[state.node_id] = state;
    return scada::StatusCode::Good;
  }
  scada::Status UpdateNode(
      const scada::NodeId& node_id, const scada::NodeId&,
      const scada::NodeAttributes& attributes,
      const scada::NodeProperties& properties,
      const std::vector<scada::ReferenceDescription>& references) override {
    if (Fail(update)) return scada::StatusCode::Bad;
    auto i = rows.find(node_id);
    if (i == rows.end()) return scada::StatusCode::Bad_WrongNodeId;
    // An empty display name means "leave as it is", so an update cannot clear the name.
    if (!attributes.display_name.empty())
      i->second.attributes.display_name = attributes.display_name;
    for (const auto& property : properties) {
      auto& list = i->second.properties;
      // Replaces by property id: the old entry goes and the new one lands at the end of the list;
      // properties not named in the update stay.
      std::erase_if(list, [&](const scada::NodeProperty& p) {
        return p.first == property.first;
      });
      list.push_back(property);
    }
    for (const auto& reference : references) {
      auto& list = i->second.references;
      std::erase_if(list, [&](const scada::ReferenceDescription& r) {
        return r.reference_type_id == reference.reference_type_id;
      });
      // A null target only removes, as the old references of that type are already gone. Of two
      // references of one type in a single call, the later one wins.
      if (!reference.node_id.IsNull()) list.push_back(reference);
    }
    return scada::StatusCode::Good;
  }
  scada::Status DeleteNode(const scada::NodeId& node_id,
                           const scada::NodeId&) override {
    if (Fail(erase)) return scada::StatusCode::Bad;
    return rows.erase(node_id) ? scada::StatusCode::Good
                               : scada::StatusCode::Bad_WrongNodeId;
  }

  std::map<scada::NodeId, scada::NodeState> rows;
  uint32_t next_id = 100;
  Mode generate = Mode::kOk;
  Mode insert = Mode::kOk;
  Mode update = Mode::kOk;
  Mode erase = Mode::kOk;

 private:
  static bool Fail(Mode mode) {
    if (mode == Mode::kThrow) throw std::runtime_error("disk on fire");
    return mode == Mode::kBad;
  }
};

#endif  // SERVER_NODE_MANAGERS_ROW_DATABASE_FOR_TESTING_H_
