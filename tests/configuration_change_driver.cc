// Streams configuration changes through the default configuration database
// until it is killed, a change fails or the count is reached, and reports
// each one on stdout: "begin <op> <id> <name>" before the change and "done"
// once it returned Good (so it is in the file), or "failed" when it did not.
// Ops: "insert" a data group, "update" its display name, "delete" it.
//
// Usage: configuration_change_driver <configuration dir> <changes>
//            [<bytes the file may still grow>]
// With a growth limit the file size limit (RLIMIT_FSIZE) stops the stream;
// the driver then prints what memory holds, "memory <id>=<name>" per group,
// and "end".

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <exception>
#include <map>
#include <string>

#include "base/files/file_path.h"
#include "base/strings/utf_string_conversions.h"
#include "core/scada_node_ids.h"
#include "server/storage/configuration/memdb_configuration_database.h"

namespace {

scada::NodeState MakeGroup(uint32_t id, const std::string& name) {
  scada::NodeState node;
  node.node_id = scada::NodeId(id, 4);
  node.type_definition_id = scada::id::DataGroupType;
  node.parent_id = scada::id::DataItems;
  node.attributes.display_name = base::UTF8ToUTF16(name);
  return node;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <dir> <changes> [<growth>]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const long changes = atol(argv[2]);
  try {
    MemdbConfigurationDatabase database{base::FilePath(dir)};
    if (argc > 3) {
      struct stat info {};
      if (stat((dir + "/configuration.gb").c_str(), &info) != 0) return 3;
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{static_cast<rlim_t>(info.st_size + atol(argv[3])),
                         RLIM_INFINITY};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Groups that exist now; new ones continue after the stored ids.
    std::map<uint32_t, std::string> groups;
    uint32_t next_id = 1;
    for (const scada::NodeState& node :
         database.ReadTable(scada::id::DataGroupType)) {
      groups[node.node_id.GetNumericId()] =
          base::UTF16ToUTF8(node.attributes.display_name);
      next_id = std::max(next_id, node.node_id.GetNumericId() + 1);
    }

    for (long k = 0; k < changes; ++k) {
      // Mostly inserts, with an update and a delete now and then, of names
      // long enough that each commit writes a few hundred bytes.
      std::string op = "insert";
      uint32_t id = next_id;
      if (k % 5 == 3 && !groups.empty()) {
        op = "update";
        id = groups.rbegin()->first;
      } else if (k % 7 == 6 && !groups.empty()) {
        op = "delete";
        id = groups.begin()->first;
      }
      const std::string name = op + "-" + std::to_string(k) + "-" +
                               std::string(20 + k % 20, 'n');
      printf("begin %s %u %s\n", op.c_str(), id, name.c_str());
      fflush(stdout);
      scada::Status status;
      if (op == "insert") {
        status = database.InsertNode(MakeGroup(id, name));
      } else if (op == "update") {
        status = database.UpdateNode(
            scada::NodeId(id, 4), scada::id::DataGroupType,
            scada::NodeAttributes().SetDisplayName(base::UTF8ToUTF16(name)),
            {}, {});
      } else {
        status =
            database.DeleteNode(scada::NodeId(id, 4), scada::id::DataGroupType);
      }
      if (!status.good()) {
        printf("failed\n");
        break;
      }
      printf("done\n");
      fflush(stdout);
      if (op == "insert") {
        groups[id] = name;
        ++next_id;
      } else if (op == "update") {
        groups[id] = name;
      } else {
        groups.erase(id);
      }
    }

    // The limit holds for this output too; what memory holds must be told.
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &unlimited);
    for (const scada::NodeState& node :
         database.ReadTable(scada::id::DataGroupType)) {
      printf("memory %u=%s\n", node.node_id.GetNumericId(),
             base::UTF16ToUTF8(node.attributes.display_name).c_str());
    }
    printf("end\n");
    fflush(stdout);
  } catch (const std::exception& e) {
    printf("error %s\n", e.what());
    return 1;
  }
  return 0;
}
