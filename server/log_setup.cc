#include "server/log_setup.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/strings/string16.h"
#include "base/strings/sys_string_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "common/format.h"
#include "server/log_repeat_fold.h"
#include "server/logging/due_warnings.h"
#include "server/logging/fold_by_kind.h"
#include "server/logging/log.h"

namespace logging = boost::log;
namespace sinks = boost::log::sinks;

namespace {

// Marks the record of a repeat report (its value: true).
constexpr char kFoldReportAttribute[] = "FoldReport";

using FileSink = sinks::synchronous_sink<sinks::text_file_backend>;
using ConsoleSink = sinks::synchronous_sink<sinks::text_ostream_backend>;

// What a line shows of a record, every value cleaned (CleanLogValue).
struct RecordParts {
  int level = kLogInfo;
  std::string line_id;
  std::string channel;
  // The message and " | Name = value" for each further attribute that has
  // a text.
  std::string text;
  boost::posix_time::ptime time_stamp;
  // The message alone; the kind a record folded by kind is folded by.
  std::string message;
  std::string kind;
  bool fold_by_kind = false;
  bool audit = false;
};

RecordParts ReadRecord(const logging::record_view& record) {
  RecordParts parts;
  std::string message;
  std::string kind = kFoldByMessage;
  bool report = false;
  std::vector<std::pair<std::string, std::string>> extras;
  for (const auto& [name, value] : record.attribute_values()) {
    const std::string key = name.string();
    if (key == "Severity") {
      if (auto v = value.extract<int>()) parts.level = v.get();
      continue;
    }
    if (key == "TimeStamp") {
      if (auto v = value.extract<boost::posix_time::ptime>())
        parts.time_stamp = v.get();
      continue;
    }
    if (key == kFoldByAttribute) {
      parts.fold_by_kind = true;
      kind = LogAttributeToString(value);
      continue;
    }
    if (key == kAuditAttribute) {
      parts.audit = true;
      continue;
    }
    if (key == kFoldReportAttribute) {
      report = true;
      continue;
    }
    std::string text = LogAttributeToString(value);
    if (key == "Channel")
      parts.channel = CleanLogValue(text, kMaxLogValueSize);
    else if (key == "LineID")
      parts.line_id = std::move(text);
    else if (key == "Message")
      message = std::move(text);
    else if (!text.empty())
      extras.emplace_back(CleanLogValue(key, kMaxLogValueSize),
                          CleanLogValue(text, kMaxLogValueSize));
  }
  // A report's text is a record's line, cleaned when it was folded: its
  // separators stay.
  message = report ? CleanLogValue(message, kMaxLogReportSize, '|')
                   : CleanLogValue(message, kMaxLogMessageSize);
  // What a logged-in client's request makes the server say folds by kind,
  // but for what must stay: Warnings and worse.
  if (ScopedClientRequest::active() && parts.level < kLogWarning)
    parts.fold_by_kind = true;
  if (parts.audit) parts.fold_by_kind = false;
  parts.text = message;
  parts.kind = kind == kFoldByMessage ? message
                                      : CleanLogValue(kind, kMaxLogMessageSize);
  parts.message = std::move(message);
  for (const auto& [name, text] : extras)
    parts.text += " | " + name + " = " + text;
  return parts;
}

// The one sink of the core for the program's own output: it folds
// repeated records (LogRepeatFold) and hands the rest to the file and
// console sinks it holds. Repeat reports are logged as records of their
// own, which pass through unfolded.
class RepeatFoldingSink : public sinks::sink {
 public:
  RepeatFoldingSink()
      : sink(/*cross_thread=*/false),
        fold_(std::make_shared<LogRepeatFold>()) {}

  void Add(boost::shared_ptr<sinks::sink> output) {
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.push_back(std::move(output));
  }
  void Remove(const boost::shared_ptr<sinks::sink>& output) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(outputs_, output);
  }
  void SetTickClock(const base::TickClock* clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    fold_ = std::make_shared<LogRepeatFold>(clock);
  }

  // Logs the counts not yet reported.
  void ReportAll() { WriteReports(fold()->TakeAll()); }
  // Logs the counts that are due now.
  void ReportDue() { WriteReports(fold()->TakeDue()); }

  // sinks::sink:
  bool will_consume(const logging::attribute_value_set& attributes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& output : outputs_)
      if (output->will_consume(attributes)) return true;
    return false;
  }

  void consume(const logging::record_view& record) override {
    std::vector<boost::shared_ptr<sinks::sink>> outputs;
    std::shared_ptr<LogRepeatFold> fold;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outputs = outputs_;
      fold = fold_;
    }
    if (!t_reporting) {
      // The same text: the message and the attributes alike.
      const RecordParts parts = ReadRecord(record);
      std::vector<LogRepeatFold::Repeat> due;
      bool write = true;
      if (parts.fold_by_kind) {
        write = fold->AdmitKind(parts.channel, parts.level, parts.kind, &due);
      } else {
        // An audit record names who and where: one client's repeats of it
        // are counted past the first few a minute, as a Warning's are, and
        // its kind (one account's logins from any address) is bounded too.
        write = fold->Admit(parts.channel, parts.level, parts.text, &due,
                            parts.audit, parts.kind);
      }
      WriteReports(due);
      if (!write) return;
    }
    for (const auto& output : outputs) {
      if (output->will_consume(record.attribute_values()))
        output->consume(record);
    }
  }

  void flush() override {
    std::vector<boost::shared_ptr<sinks::sink>> outputs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outputs = outputs_;
    }
    for (const auto& output : outputs) output->flush();
  }

 private:
  static void WriteReports(const std::vector<LogRepeatFold::Repeat>& repeats) {
    for (const LogRepeatFold::Repeat& repeat : repeats) {
      t_reporting = true;
      BoostLogger logger = MakeBoostLogger(repeat.source);
      BOOST_LOG_SEV(logger, repeat.severity)
          << logging::add_value(kFoldReportAttribute, true)
          << LogRepeatFold::ReportText(repeat);
      t_reporting = false;
    }
  }

  std::shared_ptr<LogRepeatFold> fold() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fold_;
  }

  // Set while this thread logs a report, which is never folded itself.
  static thread_local bool t_reporting;

  std::mutex mutex_;
  std::vector<boost::shared_ptr<sinks::sink>> outputs_;
  std::shared_ptr<LogRepeatFold> fold_;
};

thread_local bool RepeatFoldingSink::t_reporting = false;

std::mutex g_console_mutex;
boost::shared_ptr<sinks::sink> g_console_sink;

// Made and added to the core once; never removed.
RepeatFoldingSink& FoldingSink() {
  static RepeatFoldingSink* const folding = [] {
    auto sink = boost::make_shared<RepeatFoldingSink>();
    logging::core::get()->add_sink(sink);
    return sink.get();
  }();
  return *folding;
}

// The text up to the last separator, without the separators before it.
std::string GetParentDirectory(const std::string& path) {
  size_t end = path.find_last_of("/\\");
  if (end == std::string::npos) return std::string();
  while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  return end == 0 ? std::string("/") : path.substr(0, end);
}

std::string WideToAnsi(const std::wstring& wide) {
  base::string16 text;
  text.reserve(wide.size());
  for (wchar_t c : wide) {
    if (static_cast<uint32_t>(c) < 0x10000) {
      text.push_back(static_cast<base::char16>(c));
    } else if (static_cast<uint32_t>(c) <= 0x10FFFF) {
      // Outside the BMP: a surrogate pair, which 1251 turns into '?'.
      uint32_t v = static_cast<uint32_t>(c) - 0x10000;
      text.push_back(static_cast<base::char16>(0xD800 + (v >> 10)));
      text.push_back(static_cast<base::char16>(0xDC00 + (v & 0x3FF)));
    } else {
      text.push_back(0xFFFD);
    }
  }
  return base::SysWideToNativeMB(text);
}

template <class T>
bool TryInteger(const logging::attribute_value& value, std::string* out) {
  if (auto v = value.extract<T>()) {
    *out = std::to_string(v.get());
    return true;
  }
  return false;
}

// The console shows UTF-8; the record's text is in code page 1251.
void FormatConsoleRecord(const logging::record_view& record,
                         logging::formatting_ostream& out) {
  std::ostringstream line;
  FormatLogRecord(record, /*with_time_stamp=*/false, line);
  out << base::UTF16ToUTF8(base::SysNativeMBToWide(line.str()));
}

void FormatFileRecord(const logging::record_view& record,
                      logging::formatting_ostream& out) {
  std::ostringstream line;
  FormatLogRecord(record, /*with_time_stamp=*/true, line);
  out << line.str();
}

// Names the folder: the files themselves are "server_<date>-<N>.log",
// never the "server.log" that the settings carry as their pattern.
void ReportFileSinkError(const std::string& directory,
                         const std::string& error) {
  BoostLogger logger = MakeBoostLogger(std::string());
  BOOST_LOG_SEV(logger, kLogError)
      << logging::add_value("Path", base::FilePath(directory))
      << logging::add_value("ErrorString", error)
      << "Can't write log files to the folder";
}

// Makes the log directory and checks that files can be created in it, so
// that a failure is reported once now rather than swallowed at every record.
bool PrepareLogDirectory(const std::string& directory, std::string* error) {
  boost::system::error_code ec;
  boost::filesystem::create_directories(directory, ec);
  if (ec && !boost::filesystem::is_directory(directory)) {
    // A file in the folder's place: the cause, not "File exists".
    boost::system::error_code ignored;
    *error = boost::filesystem::exists(directory, ignored) ? "Not a directory"
                                                           : ec.message();
    return false;
  }
  if (!boost::filesystem::is_directory(directory)) {
    *error = "Not a directory";
    return false;
  }
  if (access(directory.c_str(), W_OK | X_OK) != 0) {
    *error = std::system_category().message(errno);
    return false;
  }
  return true;
}

// The backend's time-based rotation: true at the first record of a new
// local day. Boost's own midnight rotation reads the system clock, which a
// test cannot move. Any change of date counts, also a clock set back.
class LocalDayChange {
 public:
  explicit LocalDayChange(std::function<base::Time()> clock)
      : clock_(std::move(clock)), day_(Today()) {}

  bool operator()() {
    const int today = Today();
    if (today == day_) return false;
    day_ = today;
    return true;
  }

 private:
  int Today() const {
    base::Time::Exploded now;
    (clock_ ? clock_() : base::Time::Now()).LocalExplode(&now);
    return (now.year * 100 + now.month) * 100 + now.day_of_month;
  }

  std::function<base::Time()> clock_;
  int day_;
};

boost::shared_ptr<sinks::sink> AddFileSink(const LogSettings& settings) {
  const std::string path = settings.file_path.value();
  std::string directory = GetParentDirectory(path);
  if (directory.empty()) directory = ".";

  std::string error;
  if (!PrepareLogDirectory(directory, &error)) {
    ReportFileSinkError(directory, error);
    return nullptr;
  }

  try {
    auto backend = boost::make_shared<sinks::text_file_backend>(
        logging::keywords::file_name =
            MakeLogFileNamePattern(settings.file_path),
        logging::keywords::rotation_size = settings.max_file_size,
        logging::keywords::time_based_rotation = LocalDayChange(settings.clock),
        logging::keywords::auto_flush = true);
    backend->set_file_collector(sinks::file::make_collector(
        logging::keywords::target = directory,
        logging::keywords::max_size = settings.max_total_size,
        logging::keywords::max_files = settings.max_file_count,
        logging::keywords::min_free_space = 0));
    // Continues the counter after the files left by earlier runs.
    backend->scan_for_files();

    auto sink = boost::make_shared<FileSink>(backend);
    sink->set_formatter(&FormatFileRecord);
    // A disk that fills up later must not take the server down with it.
    sink->set_exception_handler(logging::make_exception_suppressor());
    FoldingSink().Add(sink);
    return sink;
  } catch (const std::exception& e) {
    ReportFileSinkError(directory, e.what());
    return nullptr;
  }
}

boost::shared_ptr<sinks::sink> AddConsoleSink() {
  auto backend = boost::make_shared<sinks::text_ostream_backend>();
  backend->add_stream(
      boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
  backend->auto_flush(true);
  auto sink = boost::make_shared<ConsoleSink>(backend);
  sink->set_formatter(&FormatConsoleRecord);
  sink->set_filter(logging::expressions::attr<int>("Severity") >= kLogInfo);
  sink->set_exception_handler(logging::make_exception_suppressor());
  FoldingSink().Add(sink);
  return sink;
}

}  // namespace

std::string MakeLogFileNamePattern(const base::FilePath& path) {
  const std::string& text = path.value();
  size_t name_start = text.find_last_of("/\\");
  name_start = name_start == std::string::npos ? 0 : name_start + 1;
  size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot < name_start) dot = text.size();
  return text.substr(0, dot) + "_%Y-%m-%d_%H-%M-%S-%N" + text.substr(dot);
}

std::string CleanLogValue(std::string_view text, size_t max_size, char keep) {
  std::string clean;
  clean.reserve(std::min(text.size(), max_size));
  for (size_t i = 0; i < text.size(); ++i) {
    if (clean.size() >= max_size) {
      clean += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    // UTF-8 line breaks that are not ASCII: U+0085, U+2028 and U+2029.
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\xC2\x85")) {
      clean += '?';
      i += 1;
    } else if (rest.starts_with("\xE2\x80\xA8") ||
               rest.starts_with("\xE2\x80\xA9")) {
      clean += '?';
      i += 2;
    } else if (byte < 0x20 || byte == 0x7F ||
               (byte == '|' && text[i] != keep)) {
      clean += '?';
    } else {
      clean += text[i];
    }
  }
  return clean;
}

std::string LogAttributeToString(const logging::attribute_value& value) {
  std::string text;
  if (auto v = value.extract<bool>()) return v.get() ? "1" : "0";
  if (TryInteger<short>(value, &text) ||
      TryInteger<unsigned short>(value, &text) ||
      TryInteger<int>(value, &text) || TryInteger<unsigned int>(value, &text) ||
      TryInteger<long>(value, &text) ||
      TryInteger<unsigned long>(value, &text) ||
      TryInteger<long long>(value, &text) ||
      TryInteger<unsigned long long>(value, &text)) {
    return text;
  }
  if (auto v = value.extract<double>()) return ToString(v.get());
  if (auto v = value.extract<float>()) return ToString(v.get());
  if (auto v = value.extract<std::string>()) return v.get();
  if (auto v = value.extract<base::string16>())
    return base::SysWideToNativeMB(v.get());
  if (auto v = value.extract<std::wstring>()) return WideToAnsi(v.get());
  if (auto v = value.extract<base::FilePath>())
    return base::SysWideToNativeMB(v.get().AsUTF16());
  return std::string();
}

void FormatLogRecord(const logging::record_view& record, bool with_time_stamp,
                     std::ostream& out) {
  const RecordParts parts = ReadRecord(record);
  out << '#' << parts.line_id << ' ';
  if (with_time_stamp) {
    out << '['
        << (parts.time_stamp.is_special()
                ? std::string()
                : boost::posix_time::to_simple_string(parts.time_stamp))
        << "] ";
  }
  out << '[' << SeverityName(parts.level) << "] ";
  if (!parts.channel.empty()) out << parts.channel << ": ";
  out << parts.text;
}

LogSinks SetupLogging(const LogSettings& settings) {
  static std::once_flag common_attributes;
  std::call_once(common_attributes, [] { logging::add_common_attributes(); });

  if (settings.tick_clock) FoldingSink().SetTickClock(settings.tick_clock);
  LogSinks sinks;
  if (settings.console) {
    std::lock_guard<std::mutex> lock(g_console_mutex);
    if (!g_console_sink) {
      g_console_sink = AddConsoleSink();
      sinks.console = g_console_sink;
    }
  }
  if (!settings.file_path.empty()) sinks.file = AddFileSink(settings);
  return sinks;
}

void ReportLogRepeats() { FoldingSink().ReportAll(); }

void ReportDueLogRepeats() {
  FoldingSink().ReportDue();
  DueWarnings::FlushAll();
}

void RemoveLogSinks(const LogSinks& sinks) {
  ReportLogRepeats();
  if (sinks.file) {
    FoldingSink().Remove(sinks.file);
    // Closes the current file so that it is collected like the others.
    if (auto file = boost::dynamic_pointer_cast<FileSink>(sinks.file))
      file->locked_backend()->rotate_file();
  }
  if (sinks.console) {
    FoldingSink().Remove(sinks.console);
    std::lock_guard<std::mutex> lock(g_console_mutex);
    if (g_console_sink == sinks.console) g_console_sink.reset();
  }
  // A test's clock must not outlive its test.
  FoldingSink().SetTickClock(nullptr);
}
