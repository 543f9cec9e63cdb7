/*
 * Runs a whole server on the test thread and checks what reaches its observers, what it leaves on
 * disk and what survives a restart. Each test makes a fixture, which empties the data folder,
 * prepares any files it needs, and then starts the server. Events raised through the event manager
 * are looked for after the io_context has been polled, so a Poll stands between raising and
 * checking. Observers are locals passed by reference, and each is removed while its server still
 * runs.
 */
#include "server/testing/in_process_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "server/logging/test_log_sink.h"
#include "server/node_managers/root_node_manager.h"
#include "server/node_managers/server_event_manager.h"
#include "server/server.h"

namespace {

namespace fs = std::filesystem;
using scada::NodeId;
using ::testing::ElementsAre;

// Copies each event as it arrives, so a later acknowledgement shows up as a further entry and
// leaves the earlier ones as they were.
class RecordingServerObserver : public EventObserver {
 public:
  void OnEvent(const scada::Event& event) override { events.push_back(event); }
  std::vector<scada::Event> events;
};

// Leaves acknowledge_id unset: the number the tests later see is the server's.
scada::Event MessageEvent(const char16_t* message) {
  scada::Event event;
  event.time = base::Time::Now();
  event.node_id = scada::id::System;
  event.message = message;
  return event;
}

std::vector<scada::Event> ReadAllEvents(InProcessServer& fixture) {
  // Answered on the database's worker: the result crosses threads.
  std::mutex mutex;
  std::vector<scada::Event> result;
  bool done = false;
  fixture.server()->root_node_manager().HistoryReadEvents(
      scada::id::RootFolder, {}, {}, scada::EventFilter{3},
      [&](scada::Status&& status, std::vector<scada::Event>&& events) {
        EXPECT_TRUE(status.good());
        std::lock_guard lock(mutex);
        result = std::move(events);
        done = true;
      });
  // The lock is taken anew for each check and let go in between; held across the wait, it would
  // keep the callback from ever storing its result.
  EXPECT_TRUE(fixture.RunUntil([&] {
    std::lock_guard lock(mutex);
    return done;
  }));
  std::lock_guard lock(mutex);
  return result;
}

TEST(InProcessServerTest, EventsAreNumberedStoredAcknowledgedAndReloaded) {
  InProcessServer fixture;
  RecordingServerObserver observer;
  {
    // The reference stays inside this block because Rebuild destroys the server it names.
    Server& server = fixture.Start();
    server.event_manager().AddObserver(observer);
    fixture.Poll();
    server.event_manager().NotifyEvent(MessageEvent(u"first"));
    server.event_manager().NotifyEvent(MessageEvent(u"second"));
    fixture.Poll();
    ASSERT_EQ(observer.events.size(), 2u);
    EXPECT_EQ(observer.events[0].acknowledge_id, 1u);
    EXPECT_EQ(observer.events[1].acknowledge_id, 2u);

    server.root_node_manager().Acknowledge(1, scada::id::RootUser);
    fixture.Poll();
    ASSERT_EQ(observer.events.size(), 3u);
    EXPECT_TRUE(observer.events[2].acked);
    EXPECT_EQ(observer.events[2].message, u"first");
    EXPECT_EQ(observer.events[2].acknowledged_user_id, scada::id::RootUser);
    server.event_manager().RemoveObserver(observer);
  }
  EXPECT_TRUE(fs::exists(fixture.history_dir() + "/System/history"));

  // The same files: the unacknowledged event keeps its id, and a new one
  // takes the first free id.
  Server& server = fixture.Rebuild();
  fixture.Poll();
  // Ids 1 and 2 were given out and 1 was acknowledged, so only 2 is loaded again.
  EXPECT_THAT(
      [&] {
        std::vector<uint32_t> ids;
        for (auto& [id, event] : server.event_manager().unacked_events())
          ids.push_back(id);
        return ids;
      }(),
      ElementsAre(2));
  // The observer still holds the three events of the first server.
  observer.events.clear();
  server.event_manager().AddObserver(observer);
  server.event_manager().NotifyEvent(MessageEvent(u"third"));
  fixture.Poll();
  ASSERT_EQ(observer.events.size(), 1u);
  // Id 1 is used again, so an id tells apart only the events still unacknowledged.
  EXPECT_EQ(observer.events[0].acknowledge_id, 1u);

  const std::vector<scada::Event> stored = ReadAllEvents(fixture);
  // Three records for three messages: the acknowledgement changed the first record and added none.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored[0].acked);
  EXPECT_FALSE(stored[1].acked);
  EXPECT_EQ(stored[1].acknowledge_id, 2u);
  EXPECT_EQ(stored[2].message, u"third");
  server.event_manager().RemoveObserver(observer);
}

TEST(InProcessServerTest, ConfiguredDatabaseGetsItsOwnFile) {
  InProcessServer fixture;
  // Written before Start, as the fixture refuses to touch the configuration while a server runs.
  // The row's ID, 5, names the folder looked for below; "7" goes into the SQL as it stands.
  fixture.WriteConfigurationRow("HistoricalDatabaseType", NodeId(5, 6),
                                scada::id::HistoricalDatabases, "archive",
                                {{"Depth", "7"}});
  fixture.Start();
  EXPECT_TRUE(fixture.RunUntil(
      [&] { return fs::exists(fixture.history_dir() + "/5/history"); }));
  fixture.Stop();
  EXPECT_TRUE(fs::exists(fixture.history_dir() + "/System/history"));
}

TEST(InProcessServerTest, BrokenSystemFileIsAnErrorAndTheServerRuns) {
  InProcessServer fixture;
  fs::create_directories(fixture.history_dir() + "/System");
  // The temporary stream closes at the end of the statement, so all 8192 bytes are in the file
  // before the server opens it. They lack the SQLite header, hence the "not a database" error
  // below.
  std::ofstream(fixture.history_dir() + "/System/history")
      << std::string(8192, 'x');
  // Made before Start to catch what is logged while the file is being opened.
  TestLogSink log;
  Server& server = fixture.Start();
  RecordingServerObserver observer;
  server.event_manager().AddObserver(observer);
  fixture.Poll();
  server.event_manager().NotifyEvent(MessageEvent(u"still delivered"));
  fixture.Poll();
  EXPECT_EQ(observer.events.size(), 1u);
  server.event_manager().RemoveObserver(observer);
  fixture.Stop();

  auto errors = log.Find("Can't open");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].severity, 3);
  EXPECT_EQ(errors[0].attributes["ErrorString"],
            fixture.history_dir() + "/System/history: file is not a database");
  EXPECT_EQ(log.Find(ServerEventManager::kUnackedEventsReadError).size(), 1u);
  // The file is left as it was.
  EXPECT_EQ(fs::file_size(fixture.history_dir() + "/System/history"), 8192u);
}

}  // namespace
