// The answer to a request whose size depends on the address space rather
// than on the request (the values of a Read, the references of a Browse),
// built against the largest message a client takes.
//
// `AnswerWriter` writes the bytes of one protocol::Message holding one
// Response whose result is a list, item by item, so that the answer is
// never held parsed (a parsed reference takes about eight times its
// serialised size). `ListAnswer` fills such a writer from a service in
// fetches of a few nodes, each fetch in an io turn of its own so that other
// clients are served between them. It stops before the message would pass
// its size: the node that does not fit and every node after it are not
// fetched, and each is answered with a Bad_ResponseTooLarge item, so that
// the client asks for them again in smaller requests.
//
// The memory it takes while built is told as it grows (`Params::hold`), so
// that it counts against what its client may hold from the first fetch on,
// not only once built; when told it may grow no further (its client went,
// or was closed for what it holds), it stops the same way.
//
// io thread only, but service completions may come on any thread: they are
// posted to the io thread.

#ifndef SERVER_SESSIONS_LIST_ANSWER_H_
#define SERVER_SESSIONS_LIST_ANSWER_H_

#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"

// The bare code of a node past the point where an answer stopped; the
// client asks for it again in a smaller request. Numbered as OPC UA's
// BadResponseTooLarge. The server's table of codes has no row for it, so
// logs and operators' texts read it as an error.
inline constexpr scada::StatusCode kBadResponseTooLarge =
    static_cast<scada::StatusCode>(0x80B9);

class AnswerWriter {
 public:
  // `result_field` is the Response field of the result (read_result,
  // browse_result), `item_field` the repeated field of the items in it.
  AnswerWriter(uint32_t request_id, int result_field, int item_field,
               size_t max_message_size);

  // Appends `item` when it fits with `reserve` bytes left for what follows;
  // false, nothing appended, when it does not.
  bool TryAppend(const google::protobuf::MessageLite& item, size_t reserve);
  // Appends `item` whatever its size: for items whose room was reserved.
  void Append(const google::protobuf::MessageLite& item);
  // Drops the items appended so far.
  void Clear();
  // The bytes `item` takes in the list.
  size_t ItemSize(const google::protobuf::MessageLite& item) const;
  // The memory the answer takes now.
  size_t held() const { return buffer_.capacity(); }
  // The memory it may take once `item` is appended (at least as much as
  // it will).
  size_t HeldAfter(const google::protobuf::MessageLite& item) const;
  // The same once `bytes` more are appended.
  size_t HeldAfter(size_t bytes) const;
  // The message: the response with `status` and the items. The writer is
  // spent afterwards; the bytes live as long as it does.
  std::string_view Finish(const scada::Status& status);

 private:
  // Room for the message's and the response's own fields before the items.
  static constexpr size_t kHeaderRoom = 32;

  const uint32_t request_id_;
  const int result_field_;
  const int item_field_;
  // Of the items together.
  const size_t max_items_size_;
  // kHeaderRoom bytes, then the items.
  std::string buffer_;
};

// `Item` is what the service gives per node (scada::DataValue,
// scada::BrowseResult), `ProtocolItem` what the answer carries.
template <class Item, class ProtocolItem>
class ListAnswer
    : public std::enable_shared_from_this<ListAnswer<Item, ProtocolItem>> {
 public:
  using ItemsCallback = std::function<void(scada::Status, std::vector<Item>)>;

  struct Params {
    boost::asio::io_context& io_context;
    // Once it expires the answer is dropped, unsent.
    std::weak_ptr<void> owner;
    uint32_t request_id = 0;
    int result_field = 0;
    int item_field = 0;
    size_t node_count = 0;
    size_t nodes_per_fetch = 1;
    size_t max_message_size = 0;
    // Asks the service for nodes [begin, begin + count); the callback takes
    // one item per node, on any thread.
    std::function<void(size_t begin, size_t count, ItemsCallback callback)>
        fetch;
    std::function<void(const Item& item, ProtocolItem& target)> convert;
    // The item of a node that did not fit.
    ProtocolItem too_large;
    // The answer's memory grows from `before` to `now` bytes, or is given
    // back (`now` 0, just before `done`); false when it may not grow: the
    // nodes not yet fetched are answered `too_large`. Null: not told.
    std::function<bool(size_t before, size_t now)> hold;
    // Asked before the answer's memory grows to `will_hold` bytes: true
    // when it may now; false when it must wait for room, and then
    // `go_on`, which keeps the answer, must run once it may ask again.
    // Null: never waits.
    std::function<bool(size_t will_hold, std::function<void()> go_on)> room;
    // The whole answer and the number of nodes answered in full (the rest
    // got `too_large`). A Bad status of the service ends the answer with
    // that status and no items.
    std::function<void(std::string_view message, size_t answered)> done;
  };

  static void Start(Params params) {
    std::shared_ptr<ListAnswer> answer(new ListAnswer(std::move(params)));
    answer->FetchNext();
  }

 private:
  explicit ListAnswer(Params params)
      : params_(std::move(params)),
        writer_(params_.request_id, params_.result_field, params_.item_field,
                params_.max_message_size),
        too_large_size_(writer_.ItemSize(params_.too_large)) {}

  void FetchNext() {
    if (params_.owner.expired()) return;
    if (stopped_ || next_ == params_.node_count) {
      Finish(scada::Status());
      return;
    }
    size_t count = std::min(params_.nodes_per_fetch, params_.node_count - next_);
    // The items fetched are held, uncounted, until they are added. Their
    // size is known only once fetched: a large answer's first fetch takes
    // one node, and once their size is known a fetch takes about
    // kFetchBytes of them, room for them asked before it. A small answer
    // is fetched whole at once, as it always was.
    if (next_ == 0) {
      if (params_.node_count > kSmallAnswerNodes) count = 1;
    } else {
      const size_t average = std::max<size_t>(1, items_bytes_ / next_);
      count = std::min(count, std::max<size_t>(1, kFetchBytes / average));
      const size_t will_hold = writer_.HeldAfter(count * average);
      if (will_hold > writer_.held() && params_.room &&
          !params_.room(will_hold, [self = this->shared_from_this()] {
            self->FetchNext();
          })) {
        return;
      }
    }
    params_.fetch(next_, count,
                  [self = this->shared_from_this(), count](
                      scada::Status status, std::vector<Item> items) {
                    boost::asio::post(self->params_.io_context,
                                      [self, count, status,
                                       items = std::move(items)]() mutable {
                                        self->OnItems(count, status, items);
                                      });
                  });
  }

  void OnItems(size_t count, scada::Status status, std::vector<Item>& items) {
    if (params_.owner.expired()) return;
    if (status.bad() || items.size() != count) {
      Finish(status.bad() ? status : scada::Status(scada::StatusCode::Bad));
      return;
    }
    fetched_ = std::move(items);
    fetched_next_ = 0;
    AppendFetched();
  }

  // Appends the items fetched while there is room for what each makes the
  // answer hold. Where there is none yet, the answer waits for it without
  // the items not appended (they may be large, and nothing counts them):
  // they are fetched again once it may go on.
  void AppendFetched() {
    if (params_.owner.expired()) return;
    ProtocolItem item;
    for (; fetched_next_ < fetched_.size(); ++fetched_next_) {
      item.Clear();
      params_.convert(fetched_[fetched_next_], item);
      const size_t after = params_.node_count - next_ - 1;
      const size_t will_hold = writer_.HeldAfter(item);
      if (will_hold > writer_.held() && params_.room &&
          !params_.room(will_hold, [self = this->shared_from_this()] {
            self->FetchNext();
          })) {
        std::vector<Item>().swap(fetched_);
        fetched_next_ = 0;
        if (!Hold()) stopped_ = true;
        return;
      }
      if (!writer_.TryAppend(item, after * too_large_size_)) {
        stopped_ = true;
        break;
      }
      items_bytes_ += writer_.ItemSize(item);
      ++next_;
    }
    std::vector<Item>().swap(fetched_);
    fetched_next_ = 0;
    if (!Hold()) stopped_ = true;
    FetchNext();
  }

  // Tells what the answer holds now; false when it may not grow.
  bool Hold() {
    if (!params_.hold) return true;
    const size_t now = writer_.held();
    const size_t before = std::exchange(held_, now);
    return params_.hold(before, now);
  }

  void Finish(const scada::Status& status) {
    size_t answered = next_;
    if (status.bad()) {
      writer_.Clear();
      answered = 0;
    } else {
      for (size_t i = next_; i < params_.node_count; ++i)
        writer_.Append(params_.too_large);
    }
    // Sending copies the answer into what the connection holds, which is
    // counted there.
    if (params_.hold && held_ != 0) params_.hold(std::exchange(held_, 0), 0);
    params_.done(writer_.Finish(status), answered);
    // Sent: its bytes are the connection's now. Whoever still holds the
    // answer (a service keeping its callback) holds no copy of them.
    writer_.Clear();
  }

  const Params params_;
  AnswerWriter writer_;
  const size_t too_large_size_;
  // The first node not yet answered.
  size_t next_ = 0;
  // What the items of a fetch take, about.
  static constexpr size_t kFetchBytes = 1024 * 1024;
  // Nodes of an answer fetched whole at once.
  static constexpr size_t kSmallAnswerNodes = 16;
  // Of the items appended.
  size_t items_bytes_ = 0;
  // Items of the last fetch, and the first of them not yet appended.
  std::vector<Item> fetched_;
  size_t fetched_next_ = 0;
  // The memory last told to `params_.hold`.
  size_t held_ = 0;
  bool stopped_ = false;
};

#endif  // SERVER_SESSIONS_LIST_ANSWER_H_
