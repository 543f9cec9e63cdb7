#include "server/sessions/history_stub.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "core/services/test_model.h"
#include "server/sessions/session_test_util.h"

namespace {

using namespace sessions_test;
using scada::test::N;

base::Time HistoryTestTime(int64_t microseconds) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(microseconds));
}

std::vector<char> Point(const std::string& text) {
  return std::vector<char>(text.begin(), text.end());
}

class HistoryStubTest : public testing::Test {
 protected:
  HistoryStubTest() { stub_->SetDetached(false); }

  protocol::Request RawRead(uint32_t request_id, scada::NumericId node,
                            const std::string& continuation_point = {}) {
    protocol::Request request;
    request.set_request_id(request_id);
    auto& read = *request.mutable_history_read_raw();
    ToProtocol(N(node), *read.mutable_node_id());
    read.set_from_time(10);
    read.set_to_time(20);
    read.set_max_count(5);
    if (!continuation_point.empty())
      read.set_continuation_point(continuation_point);
    return request;
  }

  // Completes raw read `index` from a worker thread and runs what that
  // posted to the io thread.
  void CompleteRaw(size_t index, std::vector<scada::DataValue> values,
                   const std::string& continuation_point) {
    history_.CompleteRaw(index, scada::Status(), std::move(values),
                         Point(continuation_point));
    io_context_.restart();
    io_context_.poll();
  }

  boost::asio::io_context io_context_;
  std::shared_ptr<RecordingLogger> logger_ =
      std::make_shared<RecordingLogger>();
  RecordingSender sender_;
  RecordingHistoryService history_;
  std::unique_ptr<HistoryStub> stub_ =
      std::make_unique<HistoryStub>(history_, sender_, io_context_, logger_);
};

TEST_F(HistoryStubTest, ContinuationPointResumesTheFirstRead) {
  protocol::Request first = RawRead(1, 5001);
  auto& filter = *first.mutable_history_read_raw()->mutable_aggregate_filter();
  filter.set_interval(1000);
  // Counts beyond 32 bits ask for the most, not for their low bits.
  first.mutable_history_read_raw()->set_max_count((uint64_t{1} << 32) + 3);
  stub_->OnRequest(first);
  ASSERT_EQ(history_.raw_reads.size(), 1u);
  const scada::HistoryReadRawDetails& sent = history_.raw_reads[0];
  EXPECT_EQ(sent.node_id, N(5001));
  EXPECT_EQ(sent.from, HistoryTestTime(10));
  EXPECT_EQ(sent.to, HistoryTestTime(20));
  EXPECT_EQ(sent.max_count, 0xFFFFFFFFu);
  EXPECT_EQ(sent.aggregate_filter.interval,
            base::TimeDelta::FromMicroseconds(1000));
  EXPECT_TRUE(sent.continuation_point.empty());
  EXPECT_EQ(logger_->Count("History read raw request 1 node SCADA.5001"), 1);

  scada::DataValue value(scada::Variant(1.0), 0, HistoryTestTime(11),
                         HistoryTestTime(11));
  CompleteRaw(0, {value}, "cp1");
  ASSERT_EQ(sender_.messages.size(), 1u);
  const auto& result =
      sender_.messages[0].responses(0).history_read_raw_result();
  EXPECT_EQ(result.value_size(), 1);
  EXPECT_EQ(result.continuation_point(), "cp1");
  EXPECT_EQ(
      logger_->Count("History read raw request 1 completed with status Good"),
      1);
  EXPECT_EQ(stub_->open_read_count(), 1u);

  // The point alone, with another node, reads on the first read's node.
  stub_->OnRequest(RawRead(2, 42, "cp1"));
  ASSERT_EQ(history_.raw_reads.size(), 2u);
  EXPECT_EQ(history_.raw_reads[1].node_id, N(5001));
  EXPECT_EQ(history_.raw_reads[1].continuation_point, Point("cp1"));
  EXPECT_FALSE(history_.raw_reads[1].release_continuation_point);
  EXPECT_EQ(stub_->open_read_count(), 0u);

  // Nothing returned and no point: no result field.
  CompleteRaw(1, {}, "");
  EXPECT_FALSE(sender_.messages[1].responses(0).has_history_read_raw_result());
}

TEST_F(HistoryStubTest, ReleasingReadPassesTheStoredDetails) {
  stub_->OnRequest(RawRead(1, 5001));
  CompleteRaw(0, {}, "cp");
  protocol::Request release = RawRead(2, 1, "cp");
  release.mutable_history_read_raw()->set_release_continuation_point(true);
  stub_->OnRequest(release);
  ASSERT_EQ(history_.raw_reads.size(), 2u);
  EXPECT_EQ(history_.raw_reads[1].node_id, N(5001));
  EXPECT_TRUE(history_.raw_reads[1].release_continuation_point);
}

TEST_F(HistoryStubTest, UnknownContinuationPointIsRefused) {
  // Another session's point, or one already used, never reaches the
  // history service.
  stub_->OnRequest(RawRead(1, 5001, "theirs"));
  EXPECT_TRUE(history_.raw_reads.empty());
  ASSERT_EQ(sender_.messages.size(), 1u);
  EXPECT_EQ(sender_.messages[0].responses(0).ShortDebugString(),
            "request_id: 1 status { code: 2147483648 }");
}

TEST_F(HistoryStubTest, OpenReadsAreBoundedAndReleased) {
  for (size_t i = 0; i <= HistoryStub::kMaxOpenReads; ++i) {
    stub_->OnRequest(RawRead(static_cast<uint32_t>(i), 5001));
    CompleteRaw(history_.raw_reads.size() - 1, {},
                "cp" + std::to_string(100 + i));
  }
  // The oldest was released to make room, as a part of the client's
  // request: a client can make one release per read, and what the service
  // logs for it must fold in the log.
  EXPECT_EQ(stub_->open_read_count(), HistoryStub::kMaxOpenReads);
  ASSERT_EQ(history_.release_count(), 1u);
  EXPECT_EQ(history_.raw_reads.back().continuation_point, Point("cp100"));
  EXPECT_TRUE(history_.raw_reads_for_client.back());

  // Detaching releases the rest; later points are released at once.
  stub_->SetDetached(true);
  EXPECT_EQ(stub_->open_read_count(), 0u);
  EXPECT_EQ(history_.release_count(), HistoryStub::kMaxOpenReads + 1);
  stub_->OnRequest(RawRead(50, 5001));
  CompleteRaw(history_.raw_reads.size() - 1, {}, "late");
  EXPECT_EQ(stub_->open_read_count(), 0u);
  EXPECT_EQ(history_.raw_reads.back().continuation_point, Point("late"));
  EXPECT_TRUE(history_.raw_reads.back().release_continuation_point);
}

TEST_F(HistoryStubTest, DestructionReleasesInSignedByteOrder) {
  // 0x80 is negative as a signed byte, so it sorts before 0x01; a prefix
  // sorts before the longer point.
  const std::string points[] = {"\x01", std::string("\x80", 1), "\x01\x02"};
  for (size_t i = 0; i < 3; ++i) {
    stub_->OnRequest(RawRead(static_cast<uint32_t>(i), 5001));
    CompleteRaw(i, {}, points[i]);
  }
  stub_.reset();
  ASSERT_EQ(history_.raw_reads.size(), 6u);
  EXPECT_EQ(history_.raw_reads[3].continuation_point, Point(points[1]));
  EXPECT_EQ(history_.raw_reads[4].continuation_point, Point(points[0]));
  EXPECT_EQ(history_.raw_reads[5].continuation_point, Point(points[2]));
  for (size_t i = 3; i < 6; ++i) {
    EXPECT_TRUE(history_.raw_reads[i].release_continuation_point);
    EXPECT_EQ(history_.raw_reads[i].node_id, N(5001));
  }
}

TEST_F(HistoryStubTest, CompletionAfterTheStubIsGoneSendsNothing) {
  stub_->OnRequest(RawRead(1, 5001));
  stub_.reset();
  CompleteRaw(0, {}, "cp");
  EXPECT_TRUE(sender_.messages.empty());
}

protocol::Request EventRead(uint32_t request_id,
                            const std::string& continuation_point = {}) {
  protocol::Request request;
  request.set_request_id(request_id);
  auto& read = *request.mutable_history_read_events();
  ToProtocol(scada::NodeId(84, 0), *read.mutable_node_id());
  read.set_from_time(10);
  read.set_to_time(20);
  read.mutable_filter()->set_unacked(true);
  if (!continuation_point.empty())
    read.set_continuation_point(continuation_point);
  return request;
}

TEST_F(HistoryStubTest, EventReads) {
  struct Case {
    bool with_filter;
    bool acked;
    bool unacked;
    uint32_t expected;
  } cases[] = {
      {false, false, false, 0},
      {true, true, false, 1},
      {true, false, true, 2},
      {true, true, true, 3},
  };
  for (const Case& c : cases) {
    protocol::Request request;
    request.set_request_id(8);
    auto& read = *request.mutable_history_read_events();
    ToProtocol(N(5000), *read.mutable_node_id());
    if (c.with_filter) {
      read.mutable_filter()->set_acked(c.acked);
      read.mutable_filter()->set_unacked(c.unacked);
    }
    stub_->OnRequest(request);
  }

  // One read at the service at a time: each answer starts the next.
  scada::Event event;
  event.message = u"\u0421\u043E\u0431\u044B\u0442\u0438\u0435";
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(history_.event_filters.size(), i + 1);
    EXPECT_EQ(history_.event_filters[i], cases[i].expected);
    EXPECT_EQ(stub_->queued_read_count(), std::size(cases) - i - 1);
    history_.CompleteEvents(
        i, i == 1 ? scada::Status(scada::StatusCode::Bad) : scada::Status(),
        i == 0 ? std::vector<scada::Event>{event, event}
               : std::vector<scada::Event>{});
    io_context_.restart();
    io_context_.poll();
  }
  EXPECT_EQ(logger_->Count("History read events request 8 node SCADA.5000"), 4);
  ASSERT_EQ(sender_.messages.size(), 4u);
  EXPECT_EQ(sender_.messages[0]
                .responses(0)
                .history_read_events_result()
                .event_size(),
            2);
  EXPECT_FALSE(
      sender_.messages[1].responses(0).has_history_read_events_result());
  EXPECT_EQ(
      logger_->Count("History read events request 8 completed with status Bad"),
      1);
}

TEST_F(HistoryStubTest, EventPagesCarryTheirContinuationPoints) {
  // The point goes to the service with the request's own fields: it holds
  // nothing open, so no session keeps a record of it.
  stub_->OnRequest(EventRead(1, "5:7"));
  ASSERT_EQ(history_.event_reads.size(), 1u);
  const scada::HistoryReadEventsDetails& sent = history_.event_reads[0];
  EXPECT_EQ(sent.node_id, scada::NodeId(84, 0));
  EXPECT_EQ(sent.from, HistoryTestTime(10));
  EXPECT_EQ(sent.to, HistoryTestTime(20));
  EXPECT_EQ(sent.filter.types, scada::EventFilter::kUnacked);
  EXPECT_EQ(sent.continuation_point, Point("5:7"));

  // A page that looked only at rows the filter did not select: no events,
  // and the point to go on from.
  history_.CompleteEvents(0, scada::Status(), {}, Point("9:12"));
  io_context_.restart();
  io_context_.poll();
  ASSERT_EQ(sender_.messages.size(), 1u);
  const auto& result =
      sender_.messages[0].responses(0).history_read_events_result();
  EXPECT_EQ(result.event_size(), 0);
  EXPECT_EQ(result.continuation_point(), "9:12");
}

TEST_F(HistoryStubTest, SessionsTakeTurnsAtTheService) {
  // A second session over the same service, whose reads it answers in the
  // order they came, as a database worker does.
  RecordingSender other_sender;
  HistoryStub other(history_, other_sender, io_context_, logger_);
  other.SetDetached(false);

  // One message of 100 event reads, then the other session's value read.
  for (uint32_t i = 1; i <= 100; ++i) stub_->OnRequest(EventRead(i));
  other.OnRequest(RawRead(500, 5001));
  EXPECT_EQ(history_.event_reads.size(), 1u);
  EXPECT_EQ(history_.raw_reads.size(), 1u);
  EXPECT_EQ(stub_->queued_read_count(), 99u);

  // The first page of the backlog, then the other session's read: it is
  // answered while 98 reads of the first session still wait.
  history_.CompleteEvents(0, scada::Status(), {}, {});
  CompleteRaw(0, {}, "");
  ASSERT_EQ(other_sender.messages.size(), 1u);
  EXPECT_EQ(other_sender.messages[0].responses(0).request_id(), 500u);
  EXPECT_EQ(stub_->queued_read_count(), 98u);
  EXPECT_EQ(history_.event_reads.size(), 2u);
}

TEST_F(HistoryStubTest, WaitingReadsAreBoundedAndDroppedOnDetach) {
  for (uint32_t i = 0; i < HistoryStub::kMaxQueuedReads + 2; ++i)
    stub_->OnRequest(EventRead(i));
  // One at the service, the most waiting, the last refused at once.
  EXPECT_EQ(history_.event_reads.size(), 1u);
  EXPECT_EQ(stub_->queued_read_count(), HistoryStub::kMaxQueuedReads);
  ASSERT_EQ(sender_.messages.size(), 1u);
  EXPECT_EQ(sender_.messages[0].responses(0).ShortDebugString(),
            "request_id: " + std::to_string(HistoryStub::kMaxQueuedReads + 1) +
                " status { code: 2147483648 }");
  EXPECT_EQ(logger_->Count("History read refused: more than 10000 reads or "
                           "16777216 bytes waiting in the session"),
            1);

  // Detaching drops what waits; the read at the service starts no other.
  stub_->SetDetached(true);
  EXPECT_EQ(stub_->queued_read_count(), 0u);
  history_.CompleteEvents(0, scada::Status(), {}, {});
  io_context_.restart();
  io_context_.poll();
  EXPECT_EQ(history_.event_reads.size(), 1u);

  // Waiting requests are bounded in bytes too: one longer than the bound
  // is refused even with nothing else waiting.
  stub_->SetDetached(false);
  stub_->OnRequest(EventRead(1));
  stub_->OnRequest(
      EventRead(2, std::string(HistoryStub::kMaxQueuedBytes, 'x')));
  EXPECT_EQ(stub_->queued_read_count(), 0u);
  EXPECT_EQ(history_.event_reads.size(), 2u);
  EXPECT_EQ(sender_.messages.back().responses(0).request_id(), 2u);
}

}  // namespace
