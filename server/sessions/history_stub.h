// Serves a session's history reads: raw or aggregated value reads in pages
// with continuation points, and event reads, through the history service,
// whose work runs on a database worker. Every completion is brought back to
// the io thread. The stub remembers the parameters behind each continuation
// point it handed out, so that a client continues a read with the point
// alone.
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
#include <map>
#include <memory>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "common/logger.h"
#include "core/history_service.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace protocol {
class Request;
}  // namespace protocol

class MessageSender;

class HistoryStub {
 public:
  static constexpr size_t kMaxOpenReads = 16;

  HistoryStub(scada::HistoryService& history_service, MessageSender& sender,
              boost::asio::io_context& io_context,
              std::shared_ptr<Logger> logger);
  // Releases the open reads.
  ~HistoryStub();

  HistoryStub(const HistoryStub&) = delete;
  HistoryStub& operator=(const HistoryStub&) = delete;

  void OnRequest(const protocol::Request& request);

  // While detached no point is kept: each one returned is released at once.
  void SetDetached(bool detached);

  size_t open_read_count() const { return open_reads_.size(); }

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

  void HistoryReadRaw(const protocol::Request& request);
  void HistoryReadEvents(const protocol::Request& request);
  void OnHistoryReadRawResult(uint32_t request_id,
                              scada::HistoryReadRawDetails details,
                              scada::Status status,
                              std::vector<scada::DataValue> values,
                              std::vector<char> continuation_point);
  void OnHistoryReadEventsResult(uint32_t request_id, scada::Status status,
                                 std::vector<scada::Event> events);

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
  bool detached_ = false;
  base::WeakPtrFactory<HistoryStub> weak_factory_{this};
};

#endif  // SERVER_SESSIONS_HISTORY_STUB_H_
