// Serves a session's history reads: raw or aggregated value reads and event
// reads, each in pages with continuation points, through the history
// service, whose work runs on a database worker. Every completion is brought
// back to the io thread. The stub remembers the parameters behind each value
// read's continuation point it handed out, so that a client continues a
// read with the point alone; an event read's point holds nothing open and
// comes back with the read's other fields.
//
// One read of a session is at the service at a time; the rest wait in the
// stub, in the order they came, up to kMaxQueuedReads and kMaxQueuedBytes of
// requests (further ones are answered Bad at once). Since each read is one
// bounded page, the database workers take the reads of different sessions in
// turn, and a session with a long backlog delays another's read by one page
// at most.
//
// An open continuation point holds a read transaction of the history
// database, so the stub bounds them: it passes on only points that it
// handed out itself (another session's, or an unknown one, is refused), it
// keeps at most kMaxOpenReads (a new one releases the oldest), and it
// releases them all when the session detaches or ends.
//
// Owned by its session. io thread only.

#ifndef SERVER_SESSIONS_HISTORY_STUB_H_
#define SERVER_SESSIONS_HISTORY_STUB_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "common/logger.h"
#include "core/history_service.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace protocol {
class HistoryReadEvents;
class HistoryReadRaw;
class Request;
}  // namespace protocol

class MessageSender;

class HistoryStub {
 public:
  static constexpr size_t kMaxOpenReads = 16;
  // Reads waiting behind the one at the service, and the encoded bytes of
  // their requests: one full message of them.
  static constexpr size_t kMaxQueuedReads = 10'000;
  static constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;

  HistoryStub(scada::HistoryService& history_service, MessageSender& sender,
              boost::asio::io_context& io_context,
              std::shared_ptr<Logger> logger);
  // Releases the open reads.
  ~HistoryStub();

  HistoryStub(const HistoryStub&) = delete;
  HistoryStub& operator=(const HistoryStub&) = delete;

  void OnRequest(const protocol::Request& request);

  // While detached no point is kept: each one returned is released at once,
  // and the waiting reads are dropped.
  void SetDetached(bool detached);

  size_t open_read_count() const { return open_reads_.size(); }
  size_t queued_read_count() const { return queue_.size(); }

 private:
  // Continuation points ordered byte by byte as signed characters, a prefix
  // first: the order in which they are released.
  struct SignedBytesLess {
    bool operator()(const std::vector<char>& a,
                    const std::vector<char>& b) const;
  };
  struct OpenRead {
    scada::HistoryReadRawDetails details;
    // Arrival order, to find the oldest.
    uint64_t sequence = 0;
  };

  struct QueuedRead {
    uint32_t request_id = 0;
    std::variant<std::shared_ptr<protocol::HistoryReadRaw>,
                 std::shared_ptr<protocol::HistoryReadEvents>>
        read;
    size_t bytes = 0;
  };

  void Enqueue(QueuedRead read);
  // Starts the waiting reads, one at a time, while none is at the service.
  void StartNext();
  void OnReadDone();
  void SendStatus(uint32_t request_id, scada::Status status);

  void HistoryReadRaw(uint32_t request_id,
                      const protocol::HistoryReadRaw& read);
  void HistoryReadEvents(uint32_t request_id,
                         const protocol::HistoryReadEvents& read);
  void OnHistoryReadRawResult(uint32_t request_id,
                              scada::HistoryReadRawDetails details,
                              scada::Status status,
                              std::vector<scada::DataValue> values,
                              std::vector<char> continuation_point);
  void OnHistoryReadEventsResult(uint32_t request_id, scada::Status status,
                                 std::vector<scada::Event> events,
                                 std::vector<char> continuation_point);

  // Tells the service to drop the read behind `continuation_point`.
  void Release(scada::HistoryReadRawDetails details,
               std::vector<char> continuation_point);
  void ReleaseAll();

  scada::HistoryService& history_service_;
  MessageSender& sender_;
  boost::asio::io_context& io_context_;
  std::shared_ptr<Logger> logger_;
  std::map<std::vector<char>, OpenRead, SignedBytesLess> open_reads_;
  uint64_t next_sequence_ = 0;
  std::deque<QueuedRead> queue_;
  size_t queued_bytes_ = 0;
  // A read is at the service.
  bool reading_ = false;
  // StartNext is on the stack: a read answered at once does not recurse.
  bool starting_ = false;
  bool detached_ = false;
  base::WeakPtrFactory<HistoryStub> weak_factory_{this};
};

#endif  // SERVER_SESSIONS_HISTORY_STUB_H_
