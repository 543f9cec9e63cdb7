// `MonitoredItemThreadSafe`: a monitored item that may be created and
// released on any thread while the item it stands for lives on the io
// thread. Subscribe hands the handlers to a task on the io thread, which
// makes the inner item there and subscribes it; notifications then run on
// the io thread. The task holds the wrapper's state weakly, and releasing
// the wrapper hands the inner item to the io thread to be destroyed there,
// so no node's subscription list is touched from another thread. Once
// released, no handler is called any more: a Subscribe task still queued
// does nothing, and notifications before the inner item's end are dropped.
//
// Owned by whoever asked the server node manager for it (a session, the OPC
// UA adapter); the io_context must outlive it.

#ifndef SERVER_NODE_MANAGERS_MONITORED_ITEM_THREAD_SAFE_H_
#define SERVER_NODE_MANAGERS_MONITORED_ITEM_THREAD_SAFE_H_

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

#include "core/address_space/variable_handle.h"

class MonitoredItemThreadSafe : public scada::MonitoredItem {
 public:
  // Makes the inner item on the io thread; null when the node or attribute
  // cannot be monitored.
  using CreateItem = std::function<std::shared_ptr<scada::MonitoredItem>()>;

  MonitoredItemThreadSafe(boost::asio::io_context& io_context,
                          CreateItem create_item);
  // The inner item is destroyed by a task posted to the io thread.
  ~MonitoredItemThreadSafe() override;

  // scada::MonitoredItem. Without an inner item, the data-change handler
  // (else the event handler) is called once with Bad.
  void Subscribe() override;

 private:
  struct State;

  boost::asio::io_context& io_context_;
  std::shared_ptr<State> state_;
};

#endif  // SERVER_NODE_MANAGERS_MONITORED_ITEM_THREAD_SAFE_H_
