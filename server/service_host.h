// The server as a systemd service: installing and removing its unit, and
// running as the unit's process ("--service"), telling systemd when it is
// ready and when it stops.
//
// The unit is written to $SCADA_SYSTEMD_UNIT_DIR, else /etc/systemd/system,
// and `systemctl` is $SCADA_SYSTEMCTL, else "systemctl" from the PATH; the
// variables exist so that tests can run the installer against a temporary
// directory and a fake systemctl.

#ifndef SERVER_SERVICE_HOST_H_
#define SERVER_SERVICE_HOST_H_

#include <string>
#include <vector>

class Process;

namespace base {
class CommandLine;
}

struct ServiceDescriptor {
  std::string name;          // the unit is name + ".service"
  std::string display_name;  // the unit's Description=
  Process* process = nullptr;
};

// What the installer needs from the system, filled by `FromProcess` and
// replaceable in tests.
struct ServiceEnvironment {
  // The unit directory and systemctl from the variables above.
  static ServiceEnvironment FromProcess();

  std::string unit_directory;
  std::string systemctl;
  std::string executable;  // absolute
  // Absolute; empty when the service reads the default parameters file.
  std::string parameters_path;
  std::string working_directory;
  // How long one systemctl call may take before it is killed.
  int systemctl_timeout_ms = 150000;
};

// A failed start is tried again after kServiceRestartSec seconds, at most
// kServiceStartLimitBurst starts in kServiceStartLimitIntervalSec seconds;
// then systemd leaves the unit failed.
inline constexpr int kServiceRestartSec = 30;
inline constexpr int kServiceStartLimitIntervalSec = 600;
inline constexpr int kServiceStartLimitBurst = 5;

// "SERVICE_STOPPED", ..., "UNKNOWN_<state>".
std::string ServiceStateName(int state);

// The unit file's text. Throws `std::runtime_error` when a path holds a
// control character, which no unit line can carry.
std::string MakeServiceUnit(const ServiceDescriptor& descriptor,
                            const ServiceEnvironment& environment);

// The unit file's path.
std::string ServiceUnitPath(const ServiceDescriptor& descriptor,
                            const ServiceEnvironment& environment);

// True when the unit file exists.
bool IsServiceInstalled(const ServiceDescriptor& descriptor,
                        const ServiceEnvironment& environment);

// Writes and enables the unit, then starts it and checks that it runs. A
// unit already installed is rewritten, and the service is restarted on it
// (a re-install mends a unit of an earlier installation). True when it
// replaced a unit. Throws `std::runtime_error` on failure.
bool InstallService(const ServiceDescriptor& descriptor,
                    const ServiceEnvironment& environment);

// Stops, disables and removes the unit. False, calling nothing, when no
// unit is installed. Throws `std::runtime_error` on failure.
bool UninstallService(const ServiceDescriptor& descriptor,
                      const ServiceEnvironment& environment);

// Sends `state` ("READY=1", ...) to the socket in $NOTIFY_SOCKET (a path,
// or "@" and an abstract name). False when the variable is unset or the
// datagram cannot be sent.
bool NotifyServiceManager(const std::string& state);

// Runs the service's process on the calling thread until SIGTERM or SIGINT
// (which `main` has blocked before any thread started). Returns the exit
// code: 0 after a run, 1 when the process could not start.
class ServiceHost {
 public:
  void AddService(ServiceDescriptor* descriptor);
  int Run(const base::CommandLine& command_line);

 private:
  std::vector<ServiceDescriptor*> services_;
};

#endif  // SERVER_SERVICE_HOST_H_
