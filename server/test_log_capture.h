// Test helper: collects the lines that the program's record format gives
// for every record logged while it exists. Any thread.

#ifndef SERVER_TEST_LOG_CAPTURE_H_
#define SERVER_TEST_LOG_CAPTURE_H_

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "server/log_setup.h"

// Adds a sink of its own to the Boost.Log core for the object's lifetime. The sink formats each
// record into stream_, which Lines() splits at line breaks and Texts() then strips of the record
// numbers.
class TestLogCapture {
 public:
  explicit TestLogCapture(bool with_time_stamp = false) {
    // Registers the common attributes only.
    LogSettings settings;
    settings.console = false;
    SetupLogging(settings);

    auto backend =
        boost::make_shared<boost::log::sinks::text_ostream_backend>();
    // The null deleter leaves stream_ to this object, which owns it as a member.
    backend->add_stream(
        boost::shared_ptr<std::ostream>(&stream_, boost::null_deleter()));
    backend->auto_flush(true);
    sink_ = boost::make_shared<Sink>(backend);
    sink_->set_formatter(
        [with_time_stamp](const boost::log::record_view& record,
                          boost::log::formatting_ostream& out) {
          std::ostringstream line;
          FormatLogRecord(record, with_time_stamp, line);
          out << line.str();
        });
    boost::log::core::get()->add_sink(sink_);
  }

  // The core shares ownership of the sink, so without this removal it would go on writing to a
  // destroyed stream_.
  ~TestLogCapture() { boost::log::core::get()->remove_sink(sink_); }

  std::vector<std::string> Lines() {
    // Holds the backend's lock while stream_ is copied, because other threads may be logging. A
    // message with a line break in it comes out as several lines.
    auto backend = sink_->locked_backend();
    std::vector<std::string> lines;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The lines without the "#<number> " prefix.
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const std::string& line : Lines()) {
      // The cut is at the first space: "#12 [Debug] text" becomes "[Debug] text".
      size_t space = line.find(' ');
      texts.push_back(space == std::string::npos ? line
                                                 : line.substr(space + 1));
    }
    return texts;
  }

 private:
  using Sink = boost::log::sinks::synchronous_sink<
      boost::log::sinks::text_ostream_backend>;

  std::ostringstream stream_;
  boost::shared_ptr<Sink> sink_;
};

#endif  // SERVER_TEST_LOG_CAPTURE_H_
