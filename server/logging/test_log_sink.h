// Test helper: records the message, severity, channel and string
// attributes of every Boost.Log record written while it exists. Any thread.

#ifndef SERVER_LOGGING_TEST_LOG_SINK_H_
#define SERVER_LOGGING_TEST_LOG_SINK_H_

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct TestLogRecord {
  // Stays -1 when a record has no int `Severity` attribute, which keeps that case apart from
  // `kLogDebug`, 0.
  int severity = -1;
  std::string channel;
  std::string message;
  // The attributes that hold a std::string or a uint64_t (as decimal).
  std::map<std::string, std::string> attributes;
};

class TestLogSink {
 public:
  TestLogSink() : backend_(boost::make_shared<Backend>()) {
    sink_ = boost::make_shared<Sink>(backend_);
    boost::log::core::get()->add_sink(sink_);
  }
  // The core shares ownership of the sink, so without this call it would go on collecting records
  // after this object is gone.
  ~TestLogSink() { boost::log::core::get()->remove_sink(sink_); }

  // Returns a copy made under the lock, so that a test can walk it while other threads still log.
  std::vector<TestLogRecord> Records() const {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    return backend_->records;
  }

  // The records with this message.
  std::vector<TestLogRecord> Find(const std::string& message) const {
    std::vector<TestLogRecord> found;
    for (const TestLogRecord& record : Records()) {
      if (record.message == message) found.push_back(record);
    }
    return found;
  }

 private:
  // `synchronized_feeding` makes the frontend serialize the calls to `consume`; `mutex` is still
  // needed because `Records` reads `records` without going through the frontend.
  struct Backend : boost::log::sinks::basic_sink_backend<
                       boost::log::sinks::synchronized_feeding> {
    void consume(const boost::log::record_view& view) {
      TestLogRecord record;
      for (const auto& [name, value] : view.attribute_values()) {
        std::string key = name.string();
        // `extract` matches the exact stored type, so a value fits at most one branch. A record
        // marked with `FoldByKind()` ends up with "FoldBy" -> "kind" in `attributes`; an int other
        // than `Severity` is dropped, as are values of other types.
        if (auto text = boost::log::extract<std::string>(value)) {
          if (key == "Channel")
            record.channel = *text;
          else if (key == "Message")
            record.message = *text;
          else
            record.attributes[key] = *text;
        } else if (auto level = boost::log::extract<int>(value)) {
          if (key == "Severity") record.severity = *level;
        } else if (auto count = boost::log::extract<uint64_t>(value)) {
          record.attributes[key] = std::to_string(*count);
        }
      }
      // Taken only once the record is built, so that readers wait for no more than the append.
      std::lock_guard<std::mutex> lock(mutex);
      records.push_back(std::move(record));
    }

    std::mutex mutex;
    std::vector<TestLogRecord> records;
  };
  using Sink = boost::log::sinks::synchronous_sink<Backend>;

  boost::shared_ptr<Backend> backend_;
  boost::shared_ptr<Sink> sink_;
};

#endif  // SERVER_LOGGING_TEST_LOG_SINK_H_
