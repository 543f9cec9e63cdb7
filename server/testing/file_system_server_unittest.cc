/*
 * Starts a server in the test process and checks its file folder from three sides: the node's type
 * and view service, a browse through the root node manager, and a read of a file name below it.
 * Both requests answer through callbacks, so the test runs the io thread until a flag set at the
 * callback's end shows that it got there.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/address_space/address_space_impl2.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "server/node_managers/file_node_manager.h"
#include "server/node_managers/root_node_manager.h"
#include "server/server.h"
#include "server/testing/in_process_server.h"

namespace {

// The server publishes no directory: its FileSystem folder is the file
// folder with its manager started, and shows nothing.
TEST(FileSystemServerTest, TheServerShowsAnEmptyFileSystemFolder) {
  InProcessServer fixture;
  Server& server = fixture.Start();
  // The cast gives null for a missing node as well as for one of another type.
  auto* folder = dynamic_cast<FileSystemFolder*>(
      server.address_space().GetNode(scada::id::FileSystem));
  ASSERT_NE(folder, nullptr);
  EXPECT_NE(folder->GetViewService(), nullptr);

  bool browsed = false;
  server.root_node_manager().Browse(
      {{scada::id::FileSystem, scada::BrowseDirection::Forward,
        scada::id::HierarchicalReferences, true}},
      [&](scada::Status&& status, std::vector<scada::BrowseResult>&& results) {
        EXPECT_TRUE(status.good());
        // A failed ASSERT leaves just the lambda, so the flag stays false and the wait below fails
        // too.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].status_code, scada::StatusCode::Good);
        EXPECT_TRUE(results[0].references.empty());
        browsed = true;
      });
  ASSERT_TRUE(fixture.RunUntil([&] { return browsed; }));

  bool read = false;
  server.root_node_manager().Read(
      {{scada::MakeNestedNodeId(scada::id::FileSystem, "server.log"),
        scada::AttributeId::NODE_CLASS}},
      [&](scada::Status&&, std::vector<scada::DataValue>&& values) {
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].status_code, scada::StatusCode::Bad_WrongNodeId);
        read = true;
      });
  ASSERT_TRUE(fixture.RunUntil([&] { return read; }));
}

}  // namespace
