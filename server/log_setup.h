// Where the program's log records go and how a record reads. `SetupLogging`
// installs, once at start-up on the main thread, a rotating log file and a
// console sink in the process-wide Boost.Log core; `FormatLogRecord` is the
// one text form of a record:
//
//   #12 [2020-Mar-06 10:15:02.123456] [Info] Server: Opening... | Path = /x
//
// Sinks serialise their own output, so records from any thread come out as
// whole lines. Both sinks sit behind one repeat fold (log_repeat_fold.h):
// a record repeated (same channel, severity, message and attributes) within
// 10 s is written once, and its count follows as one "repeated N times:
// <text>" record every 60 s, once the record is quiet for 10 s, and at the
// end of the run (`ReportLogRepeats`).

#ifndef SERVER_LOG_SETUP_H_
#define SERVER_LOG_SETUP_H_

#include <boost/log/attributes/attribute_value.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/sink.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/files/file_path.h"
#include "base/time/time.h"

namespace base {
class TickClock;
}

struct LogSettings {
  // "…/server.log"; the files take this name with the time of opening and a
  // counter inserted before the extension. Empty: no file output.
  base::FilePath file_path;
  // Byte counts, 64-bit so that limits of 4 GiB and more stay what they say.
  uint64_t max_file_size = uint64_t{10} << 20;
  uint64_t max_total_size = uint64_t{100} << 20;
  uint64_t max_file_count = 1000;
  // Console records are those of severity Info and above.
  bool console = true;
  // The wall clock whose local midnight starts a new file: the first record
  // of a new local day goes to a new file. Null: `base::Time::Now`. Tests
  // set their own.
  std::function<base::Time()> clock;
  // The clock of the repeat fold. Null: the monotonic clock (or the one a
  // previous call set). Tests set their own; not owned.
  const base::TickClock* tick_clock = nullptr;
};

// The sinks that `SetupLogging` added to the core (null when not added), so
// that a test can take them out again.
struct LogSinks {
  boost::shared_ptr<boost::log::sinks::sink> file;
  boost::shared_ptr<boost::log::sinks::sink> console;
};

// Registers the common attributes (LineID, TimeStamp, process and thread
// ids) and adds the sinks that `settings` asks for. A console sink added by
// an earlier call is not added twice. When the log directory cannot be made
// or written, the program runs without a log file and one Error record with
// "Path" (the folder) and "ErrorString" says why.
LogSinks SetupLogging(const LogSettings& settings);

// Logs the repeat counts not yet reported; at the end of the run.
void ReportLogRepeats();

// Logs the repeat counts that are due now although no record came to bring
// them, and the counts rate-limited warnings hold back (`DueWarnings`);
// every second from the process's io loop.
void ReportDueLogRepeats();

// Reports the repeats, takes the sinks out of the log output and forgets the
// console sink, so that a later `SetupLogging` adds a new one. For tests.
void RemoveLogSinks(const LogSinks& sinks);

// Writes one record's line (without a trailing newline). The time stamp is
// left out for the console. Every value (the channel, the message, each
// attribute's name and text) is cleaned by `CleanLogValue` here, whatever
// wrote it, so that no client text can break a line or pose as another
// line or attribute for a tool that reads the log.
void FormatLogRecord(const boost::log::record_view& record,
                     bool with_time_stamp, std::ostream& out);

// The longest value and message a line carries; longer ones are cut.
inline constexpr size_t kMaxLogValueSize = 1024;
inline constexpr size_t kMaxLogMessageSize = 4096;
// A repeat report carries a whole line's text.
inline constexpr size_t kMaxLogReportSize = 16384;

// `text` with each control character (C0, DEL, and the line breaks U+0085,
// U+2028 and U+2029 in UTF-8) and each '|' (the field separator) replaced by
// '?', cut after `max_size` bytes with "..." added. Bytes 0x80-0xFF
// otherwise pass: the log's text is in code page 1251. `keep` '|' keeps the
// separators of a text made of cleaned values.
std::string CleanLogValue(std::string_view text, size_t max_size,
                          char keep = '\0');

// The text of an extra attribute value, by its exact type: bool as "0"/"1",
// integers in decimal, float and double as the shortest text that reads
// back, narrow strings unchanged, wide strings and paths in code page 1251.
// Any other type (thread ids, node ids, ...) gives empty text.
std::string LogAttributeToString(const boost::log::attribute_value& value);

// "dir/server.log" -> "dir/server_%Y-%m-%d_%H-%M-%S-%N.log".
std::string MakeLogFileNamePattern(const base::FilePath& path);

#endif  // SERVER_LOG_SETUP_H_
