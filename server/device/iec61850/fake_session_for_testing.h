// Test-only: an `iec61850::Session` that records what the device and the
// model ask of it, one line per operation, and keeps browse requests for
// the test to answer. Commands are answered at once with `command_error`.

#ifndef SERVER_DEVICE_IEC61850_FAKE_SESSION_FOR_TESTING_H_
#define SERVER_DEVICE_IEC61850_FAKE_SESSION_FOR_TESTING_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mms/mms_value.h"
#include "server/device/iec61850/session.h"

namespace iec61850::test_util {

// State that a test reads and steers while the device under test owns the session. Commands and
// subscriptions only leave a line in the calls, whereas a browse also leaves an entry that the
// test must answer itself.
struct FakeSessionLog {
  std::vector<std::string> calls;
  // Paths of one browse together with the callback that the test invokes, when it chooses, to
  // complete it.
  struct PendingBrowse {
    std::vector<mms::reference> paths;
    Session::BrowseCallback callback;
  };
  std::vector<PendingBrowse> browses;
  // Read at the moment of a command, so a test can change it between commands.
  IedClientError command_error = IED_ERROR_OK;

  // Returns the lines and leaves the list empty, so the next call shows just what happened since.
  // Pending browses are not touched.
  std::vector<std::string> Take() { return std::exchange(calls, {}); }
};

class FakeSession final : public Session {
 public:
  // The log is shared: a device may outlive the test's own reference.
  explicit FakeSession(std::shared_ptr<FakeSessionLog> log)
      : log_(std::move(log)) {}
  // Leaves a line so that a test can check when the session is released, and in what order
  // relative to other calls.
  ~FakeSession() override { log_->calls.push_back("destroy"); }

  void SubscribeRcb(const mms::reference& reference) override {
    log_->calls.push_back("subscribe " + reference);
  }
  void UnsubscribeRcb(const mms::reference& reference) override {
    log_->calls.push_back("unsubscribe " + reference);
  }
  void Browse(const std::vector<mms::reference>& paths,
              BrowseCallback callback) override {
    std::string call = "browse";
    // Two paths a and b give the line "browse a b".
    for (const auto& path : paths) call += " " + path;
    log_->calls.push_back(call);
    log_->browses.push_back({paths, std::move(callback)});
  }
  void Select(const mms::reference& reference, const MmsValue* value,
              ErrorCallback callback) override {
    Command("select", reference, value, std::move(callback));
  }
  void Operate(const mms::reference& reference, const MmsValue* value,
               ErrorCallback callback) override {
    Command("operate", reference, value, std::move(callback));
  }
  void Interrogate(const mms::reference& reference,
                   ErrorCallback callback) override {
    Command("interrogate", reference, nullptr, std::move(callback));
  }
  void InterrogateAll(ErrorCallback callback) override {
    Command("interrogate all", "", nullptr, std::move(callback));
  }

 private:
  // Writes a line such as "operate LD1/CSWI1$CO$Pos true" and then answers before returning.
  void Command(const std::string& name, const mms::reference& reference,
               const MmsValue* value, ErrorCallback callback) {
    std::string call = name;
    if (!reference.empty()) call += " " + reference;
    // A null value adds no text, which keeps commands without an argument distinct from those sent
    // with false.
    if (value) call += MmsValue_getBoolean(value) ? " true" : " false";
    // Logged before the answer, so a command issued from within the callback appears after this
    // one.
    log_->calls.push_back(call);
    if (callback) callback(log_->command_error);
  }

  const std::shared_ptr<FakeSessionLog> log_;
};

}  // namespace iec61850::test_util

#endif  // SERVER_DEVICE_IEC61850_FAKE_SESSION_FOR_TESTING_H_
