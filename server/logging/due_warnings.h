// The one periodic flush of the counts that rate-limited warnings hold back
// (`LogRateLimiter::TakeDue`): a source registers itself while it lives, and
// the process's every-second timer (the one that writes the log's repeat
// counts, `ReportDueLogRepeats`) calls `FlushAll`, so that a burst that
// stopped inside its minute is still written about a minute later without
// a timer of its own in every component. Any thread.

#ifndef SERVER_LOGGING_DUE_WARNINGS_H_
#define SERVER_LOGGING_DUE_WARNINGS_H_

#include <mutex>
#include <set>

class DueWarnings {
 public:
  class Source {
   public:
    // Writes the counts whose time has come. Called under the registry's
    // lock: it must not register or unregister anything.
    virtual void FlushDue() = 0;

   protected:
    ~Source() = default;
  };

  static void Add(Source* source) {
    std::lock_guard<std::mutex> lock(Mutex());
    Sources().insert(source);
  }
  // Waits for a flush of `source` that is running.
  static void Remove(Source* source) {
    std::lock_guard<std::mutex> lock(Mutex());
    Sources().erase(source);
  }
  static void FlushAll() {
    std::lock_guard<std::mutex> lock(Mutex());
    for (Source* source : Sources()) source->FlushDue();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
  }
  static std::set<Source*>& Sources() {
    static std::set<Source*>* const sources = new std::set<Source*>;
    return *sources;
  }
};

#endif  // SERVER_LOGGING_DUE_WARNINGS_H_
