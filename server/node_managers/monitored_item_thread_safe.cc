#include "server/node_managers/monitored_item_thread_safe.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "core/data_value.h"
#include "core/event.h"
#include "core/status.h"

struct MonitoredItemThreadSafe::State {
  CreateItem create_item;
  // Set when the wrapper is released, on whichever thread that happens. The
  // state itself lives on until the posted reset, so every task and handler
  // checks this first: nothing is created or delivered for a released
  // wrapper. Shared with the handlers given to the inner item, which need
  // not die with it.
  std::shared_ptr<std::atomic<bool>> released =
      std::make_shared<std::atomic<bool>>(false);
  // io thread only.
  std::shared_ptr<scada::MonitoredItem> inner;
};

MonitoredItemThreadSafe::MonitoredItemThreadSafe(
    boost::asio::io_context& io_context, CreateItem create_item)
    : io_context_(io_context), state_(std::make_shared<State>()) {
  state_->create_item = std::move(create_item);
}

MonitoredItemThreadSafe::~MonitoredItemThreadSafe() {
  state_->released->store(true);
  // The last reference goes to the io thread, and the inner item with it.
  // Posted even from the io thread: the wrapper may be released by one of
  // its own handlers, while the inner item is still delivering.
  std::shared_ptr<State> state = std::move(state_);
  boost::asio::post(io_context_,
                    [state = std::move(state)]() mutable { state.reset(); });
}

void MonitoredItemThreadSafe::Subscribe() {
  // Taken on the caller's thread, so that the io thread never reads this
  // wrapper's fields.
  scada::DataChangeHandler data_change_handler = this->data_change_handler();
  scada::EventHandler event_handler = this->event_handler();
  set_data_change_handler(nullptr);
  set_event_handler(nullptr);

  boost::asio::dispatch(
      io_context_, [weak_state = std::weak_ptr<State>(state_),
                    data_change_handler = std::move(data_change_handler),
                    event_handler = std::move(event_handler)]() mutable {
        std::shared_ptr<State> state = weak_state.lock();
        if (!state || state->released->load()) return;
        state->inner = state->create_item ? state->create_item() : nullptr;
        if (!state->inner) {
          if (data_change_handler)
            data_change_handler(scada::DataValue(scada::StatusCode::Bad));
          else if (event_handler)
            event_handler(scada::StatusCode::Bad, scada::Event());
          return;
        }
        if (data_change_handler) {
          state->inner->set_data_change_handler(
              [released = state->released,
               handler = std::move(data_change_handler)](
                  const scada::DataValue& data_value) {
                if (!released->load()) handler(data_value);
              });
        }
        if (event_handler) {
          state->inner->set_event_handler(
              [released = state->released,
               handler = std::move(event_handler)](
                  const scada::Status& status, const scada::Event& event) {
                if (!released->load()) handler(status, event);
              });
        }
        state->inner->Subscribe();
      });
}
