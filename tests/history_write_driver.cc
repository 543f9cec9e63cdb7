// Writes values and events into a real historical database as fast as it
// can, printing the number of each value once it is handed to the database,
// so that a test can kill it at any moment and check what the file kept.
//
//   history_write_driver <history dir> <first number> [<clean stop count>]
//
// The database is ns=7 i=4242 ("<history dir>/4242/history"), without
// pruning. Value n has the source time n µs after 1601 and the wall-clock
// time as its server time; every tenth value also raises an event at the
// same time. At start the driver prints "items <count> <value>" for the last
// values saved by the previous clean stop. With a clean stop count it stops
// after that many values: it saves its last value as the item's last value,
// closes the file and prints "closed".

#include <stdio.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/synchronization/waitable_event.h"
#include "common/logger.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_builder_impl.h"
#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/type_model/scada_address_space.h"
#include "server/storage/history/historical_database_impl.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <history dir> <first> [<stop count>]\n",
            argv[0]);
    return 2;
  }
  const std::string history_dir = argv[1];
  const long long first = atoll(argv[2]);
  const long long stop_count = argc > 3 ? atoll(argv[3]) : -1;
  // The errors of a full disk are the test's to see on stderr.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  boost::asio::io_context io_context;
  auto address_space =
      std::make_shared<AddressSpaceImpl2>(std::make_shared<NestedLogger>());
  GenericNodeFactory factory(*address_space);
  CreateScadaAddressSpace(*address_space, factory);
  NodeBuilderImpl builder(*address_space);
  auto node = std::make_unique<HistoricalDatabaseImpl>(
      builder,
      HistoricalDatabaseContext{io_context, base::FilePath(history_dir)});
  node->SetNodeId(scada::NodeId(4242, 7));
  HistoricalDatabaseImpl& database = *node;
  scada::AddReference(*address_space, scada::id::HasTypeDefinition, database,
                      *address_space->GetNode(scada::id::HistoricalDatabaseType));
  if (scada::SetPropertyValue(
          database, scada::id::Depth,
          scada::Variant(HistoricalDatabaseImpl::kNoPruningDays))
          .bad()) {
    fprintf(stderr, "Depth not set\n");
    return 2;
  }
  database.Startup();

  const scada::NodeId item(1, 7);
  {
    base::WaitableEvent read;
    std::vector<scada::ItemInfo> items;
    database.GetItemsInfo([&](std::vector<scada::ItemInfo>&& result) {
      items = std::move(result);
      read.Signal();
    });
    read.Wait();
    double value = -1;
    if (!items.empty()) items.front().value.value.Get(value);
    printf("items %zu %.0f\n", items.size(), value);
  }

  auto time_of = [](long long n) {
    return base::Time::FromDeltaSinceWindowsEpoch(
        base::TimeDelta::FromMicroseconds(n + 1));
  };
  long long n = first;
  for (; stop_count < 0 || n < first + stop_count; ++n) {
    database.WriteValue(
        item, scada::DataValue(double(n), 0, time_of(n), base::Time::Now()));
    if (n % 10 == 0) {
      scada::Event event;
      event.time = time_of(n);
      event.node_id = item;
      event.acknowledge_id = static_cast<uint32_t>(n / 10 + 1);
      event.message = u"Значение";
      database.WriteEvent(event);
    }
    printf("%lld\n", n);
    // Keeps the queue short: a writer that outran the worker would see its
    // values dropped at the queue's cap.
    if (n % 10000 == 9999) {
      base::WaitableEvent drained;
      database.HistoryReadRaw(
          scada::HistoryReadRawDetails{},
          [&](scada::Status&&, std::vector<scada::DataValue>&&,
              std::vector<char>&&) { drained.Signal(); });
      drained.Wait();
    }
  }
  database.WriteItemsInfo(scada::ItemInfo{
      item, scada::DataValue(double(n - 1), 0, time_of(n - 1), base::Time::Now()),
      base::Time::Now()});
  database.Shutdown();
  database.WaitClosed();
  printf("closed\n");
  scada::DeleteAllReferences(database);
  return 0;
}
