/*
 * Installs, checks and removes a systemd unit by writing its file and driving systemctl as a child
 * process, and runs the server as that unit's process. Installing builds the unit text first,
 * swaps it into place, has systemd reload and enable it, then starts or restarts it and queries
 * its state; a failed reload or enable puts the disk back. Removing goes the other way: stop,
 * disable, delete, reload. The systemctl calls share one helper that bounds the time spent on the
 * child's output and turns a failure into one line of text. The running side depends on the stop
 * signals being blocked before any thread exists, so that one dedicated thread can collect them
 * while the calling thread works.
 */
#include "server/service_host.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/files/path_service.h"
#include "base/threading/platform_thread.h"
#include "common/win_util.h"
#include "server/node_managers/server_path_keys.h"
#include "server/process.h"

extern char** environ;

namespace {

bool ServiceHasControlCharacter(const std::string& text) {
  // Read as unsigned char: with a signed char, UTF-8 bytes from 0x80 up would be negative, compare
  // below 0x20 and make every non-ASCII path fail.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// One word of ExecStart=, quoted, with what systemd would interpret escaped.
std::string ServiceQuoteWord(const std::string& text) {
  // The quotes keep a word with spaces together as one argument. For example /opt/a b$c%d becomes
  // "/opt/a b$$c%%d" with the quotes included.
  std::string quoted = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '$':
        quoted += "$$";
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

// For unit lines that take the rest of the line as their value: no quotes are added and only the
// percent sign is doubled, so "50% load" becomes "50%% load" and systemd shows it as it was.
std::string ServiceEscapeSpecifiers(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

// ok is true only for a normal exit with status 0. output may be filled even when ok is false, so
// callers test ok first.
struct SystemctlResult {
  bool ok = false;
  std::string output;
  // systemctl's first non-empty stderr line, or why it could not run.
  std::string error;
};

// Skips blank lines, also those ending in CRLF: "\r\n\nFailed\nmore" gives "Failed". Text without
// a final newline still yields its last line, and text with only blank lines gives an empty
// string.
std::string ServiceFirstLine(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) return line;
    begin = end + 1;
  }
  return std::string();
}

// Runs systemctl to its end and collects both output streams. It doesn't throw on a failed run:
// each failure comes back in error with ok still false, which lets the installer undo its work
// first. The arguments are taken by value because argv needs writable character pointers into
// strings that live until the spawn.
SystemctlResult RunSystemctl(const ServiceEnvironment& environment,
                             std::vector<std::string> arguments) {
  SystemctlResult result;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends from leaking into the child, or into a process another
  // thread spawns meanwhile. A leaked write end would hold back the end of file that the read loop
  // waits for.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = FormatWindowsError(errno);
    return result;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = FormatWindowsError(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made here don't carry the close-on-exec flag, so the child keeps them as its
  // stdout and stderr while the original pipe ends vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The server blocks its stop signals and ignores SIGPIPE; systemctl gets
  // the ordinary dispositions back.
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, unlike a handler, so clearing the mask alone
  // would not be enough.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1})
    sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string program = environment.systemctl;
  argv.push_back(program.data());
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Searches the PATH when the name holds no slash. It returns the error number instead of setting
  // errno, hence the separate variable.
  const int spawn_error = posix_spawnp(&pid, program.c_str(), &actions,
                                       &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must drop its copies of the write ends, or the reads below would never see end of
  // file after systemctl exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawn_error != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.error = "cannot be run: " + FormatWindowsError(spawn_error);
    return result;
  }

  std::string error_text;
  // One deadline covers the whole call. A steady clock keeps a change of the system time from
  // shortening or stretching it.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(environment.systemctl_timeout_ms);
  bool timed_out = false;
  // Both pipes are read in turn as data comes. Reading one to its end first could hang: systemctl
  // would block on the other pipe once it was full and never finish.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &error_text};
  while (fds[0].fd != -1 || fds[1].fd != -1) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, so less than one millisecond left already
    // counts as timed out. It also keeps a negative value from poll, which would take it as wait
    // forever.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A zero revents means this pipe has nothing to report, and reading it would block past the
      // deadline.
      if (fds[i].fd == -1 || fds[i].revents == 0) continue;
      char buffer[4096];
      // Data beyond the bound is still read and dropped, so that systemctl doesn't stall on a full
      // pipe. The size is tested before the append, so a sink can end slightly above 65536 bytes,
      // by less than one buffer.
      const ssize_t read_size = read(fds[i].fd, buffer, sizeof(buffer));
      if (read_size > 0) {
        // Bounded: only the first lines matter.
        if (sinks[i]->size() < 65536) sinks[i]->append(buffer, read_size);
      } else if (read_size == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe goes on alone; the loop ends when
        // both are -1.
        fds[i].fd = -1;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd != -1) close(fd.fd);
  }
  // Killed before the wait below, which has no time limit of its own. The wait is still needed
  // after the kill, or the child would stay a zombie.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    result.error = environment.systemctl + " did not finish in time";
    return result;
  }
  // WEXITSTATUS means something only after a normal exit, so death by a signal is ruled out first.
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!result.ok) {
    result.error = ServiceFirstLine(error_text);
    if (result.error.empty()) {
      result.error =
          WIFEXITED(status)
              ? environment.systemctl + " exited with status " +
                    std::to_string(WEXITSTATUS(status))
              : environment.systemctl + " ended by signal " +
                    std::to_string(WTERMSIG(status));
    }
  }
  return result;
}

// "systemctl enable KelvarnosteScadaServer.service", as the user would
// type it to try again.
std::string SystemctlCommand(const ServiceEnvironment& environment,
                             const std::vector<std::string>& arguments) {
  std::string command = environment.systemctl;
  for (const std::string& argument : arguments) command += " " + argument;
  return command;
}

// Runs systemctl and throws "<what>: <command> failed: <systemctl's
// message>" when it fails; systemctl's message ends the line as it wrote
// it.
void RunSystemctlOrThrow(const ServiceEnvironment& environment,
                         const std::vector<std::string>& arguments,
                         const std::string& what) {
  // The message reads, for example, "Can't stop the service: systemctl stop x.service failed:
  // Access denied".
  const SystemctlResult result = RunSystemctl(environment, arguments);
  if (result.ok) return;
  throw std::runtime_error(what + ": " +
                           SystemctlCommand(environment, arguments) +
                           " failed: " + result.error);
}

// Called before install and uninstall change anything. The directory is what counts: creating,
// renaming and unlinking a file need write permission there, not on the file itself.
void ServiceCheckDirectoryWritable(const ServiceEnvironment& environment) {
  if (access(environment.unit_directory.c_str(), W_OK) == 0) return;
  // Saved at once, because building the message may change errno.
  const int error = errno;
  std::string text = "Can't write unit files in " +
                     environment.unit_directory + ": " +
                     FormatWindowsError(error);
  if (error == EACCES || error == EPERM)
    text += " (installing and removing the service need root)";
  throw std::runtime_error(text);
}

// Writes `text` to `path` through a file beside it renamed over it: the
// file is never seen half written. The system's text on failure.
std::string WriteUnitFile(const std::string& path, const std::string& text) {
  // Beside the target means on the same file system, where rename replaces the old file in one
  // step; across file systems it would fail.
  const std::string temporary = path + ".new";
  // Clears a leftover of an interrupted run, which would make the O_EXCL open below fail. O_EXCL
  // in turn ensures that the file written is newly created and not reached through a link.
  unlink(temporary.c_str());
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return FormatWindowsError(errno);
  size_t written = 0;
  int write_error = 0;
  while (written < text.size()) {
    const ssize_t result =
        write(fd, text.data() + written, text.size() - written);
    if (result < 0) {
      if (errno == EINTR) continue;
      write_error = errno;
      break;
    }
    // write may take only part of the text; the next round goes on from there.
    written += static_cast<size_t>(result);
  }
  // Some file systems report a write error only at close. An earlier write error is kept, being
  // the first cause.
  if (close(fd) != 0 && errno != EINTR && write_error == 0) write_error = errno;
  // Reached with no error so far, so an incomplete file never replaces the unit. On any failure
  // the temporary file is removed and the old unit is left as it was.
  if (write_error == 0 && rename(temporary.c_str(), path.c_str()) != 0)
    write_error = errno;
  if (write_error == 0) return std::string();
  unlink(temporary.c_str());
  return FormatWindowsError(write_error);
}

// The whole text of the file at `path`; false when it cannot be read.
bool ReadUnitFile(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t result = read(fd, buffer, sizeof(buffer));
    // An interrupted read is repeated. Only a result of 0, the end of the file, counts as success;
    // after a read error the text may hold a part of the file.
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) {
      close(fd);
      return result == 0;
    }
    text->append(buffer, static_cast<size_t>(result));
  }
}

// The unit's state as the service control manager's numbers.
int ServiceStateFromActiveState(const std::string& active_state) {
  // The numbers are those ServiceStateName turns into names. Unknown or empty text falls through
  // to 1, so a state that can't be read is never taken for running.
  if (active_state == "active") return 4;
  if (active_state == "activating" || active_state == "reloading") return 2;
  if (active_state == "deactivating") return 3;
  return 1;  // inactive, failed
}

void WaitForServiceStart(const std::string& unit,
                         const ServiceEnvironment& environment) {
  // Type=notify: `systemctl start` has already waited for READY=1 or the
  // failure, so one query tells the outcome.
  SystemctlResult shown =
      RunSystemctl(environment, {"show", "-p", "ActiveState", unit});
  if (!shown.ok) {
    throw std::runtime_error(
        "Can't check that the service runs: " +
        SystemctlCommand(environment, {"show", "-p", "ActiveState", unit}) +
        " failed: " + shown.error + "; see: systemctl status " + unit);
  }
  std::string active_state;
  const std::string key = "ActiveState=";
  // Cuts the value out of the "key=value" line. For "ActiveState=active\n" the key is 12 long and
  // the newline is at 18, so 18 - 0 - 12 = 6 characters remain: "active".
  const size_t position = shown.output.find(key);
  if (position != std::string::npos) {
    size_t end = shown.output.find('\n', position);
    if (end == std::string::npos) end = shown.output.size();
    active_state = shown.output.substr(position + key.size(),
                                       end - position - key.size());
  }
  const int state = ServiceStateFromActiveState(active_state);
  if (state == 4) return;
  // Reported apart from a failure, since the unit may still come up; nothing is stopped or removed
  // here.
  if (state == 2) {
    throw std::runtime_error(
        "The service is still starting (ActiveState=" + active_state +
        "); see: systemctl status " + unit + "; journalctl -u " + unit);
  }
  // In systemd's own words: the unit is installed and enabled but did not
  // stay active; its journal holds the server's Error.
  throw std::runtime_error(
      "The service did not stay running (ActiveState=" +
      (active_state.empty() ? std::string("unknown") : active_state) +
      "); the unit stays installed and enabled; see: systemctl status " +
      unit + "; journalctl -u " + unit);
}

}  // namespace

// static
ServiceEnvironment ServiceEnvironment::FromProcess() {
  // parameters_path isn't set here; it stays empty unless the caller fills it, and then no --param
  // is written to the unit.
  ServiceEnvironment environment;
  const char* directory = getenv("SCADA_SYSTEMD_UNIT_DIR");
  // A variable that is set but empty counts as unset.
  environment.unit_directory =
      directory && *directory ? directory : "/etc/systemd/system";
  const char* systemctl = getenv("SCADA_SYSTEMCTL");
  environment.systemctl = systemctl && *systemctl ? systemctl : "systemctl";

  std::string executable(256, '\0');
  for (;;) {
    const ssize_t length =
        readlink("/proc/self/exe", executable.data(), executable.size());
    if (length < 0) {
      executable.clear();
      break;
    }
    // readlink cuts a long path without an error and adds no terminator. A result that fills the
    // buffer may be cut, so only a shorter one is accepted: a path of 256 bytes fails the test at
    // size 256 and is read again at 512.
    if (static_cast<size_t>(length) < executable.size()) {
      executable.resize(length);
      break;
    }
    executable.resize(executable.size() * 2);
  }
  environment.executable = executable;

  base::FilePath working_directory;
  // The parameters directory is preferred and the server data directory is the fallback. With
  // neither, the field stays empty and the unit gets no WorkingDirectory= line.
  if (base::PathService::Get(DIR_PARAM, &working_directory) ||
      base::PathService::Get(DIR_SERVER_DATA, &working_directory)) {
    environment.working_directory = working_directory.value();
  }
  return environment;
}

std::string ServiceUnitPath(const ServiceDescriptor& descriptor,
                            const ServiceEnvironment& environment) {
  std::string path = environment.unit_directory;
  // Adds the slash only where it is missing: "/tmp/units" and "/tmp/units/" both give
  // "/tmp/units/x.service" for the name x.
  if (!path.empty() && path.back() != '/') path += '/';
  return path + descriptor.name + ".service";
}

std::string ServiceStateName(int state) {
  // A number outside 1 to 7 keeps its value in the text, such as UNKNOWN_9.
  switch (state) {
    case 1:
      return "SERVICE_STOPPED";
    case 2:
      return "SERVICE_START_PENDING";
    case 3:
      return "SERVICE_STOP_PENDING";
    case 4:
      return "SERVICE_RUNNING";
    case 5:
      return "SERVICE_CONTINUE_PENDING";
    case 6:
      return "SERVICE_PAUSE_PENDING";
    case 7:
      return "SERVICE_PAUSED";
    default:
      return "UNKNOWN_" + std::to_string(state);
  }
}

std::string MakeServiceUnit(const ServiceDescriptor& descriptor,
                            const ServiceEnvironment& environment) {
  // Checked before any text is built, because a newline in a value would end its line and let the
  // rest be read as a directive of its own.
  for (const std::string* text :
       {&descriptor.display_name, &environment.executable,
        &environment.parameters_path, &environment.working_directory}) {
    if (ServiceHasControlCharacter(*text)) {
      throw std::runtime_error(
          "Can't write the unit file: a path or the description holds a "
          "control character (a newline?), which no unit line can carry");
    }
  }
  // systemd refuses to start a unit with a relative path in these lines.
  for (const std::string* path :
       {&environment.executable, &environment.parameters_path,
        &environment.working_directory}) {
    // Empty paths pass, as the parameters path and the working directory are optional.
    if (!path->empty() && path->front() != '/') {
      throw std::runtime_error("Can't write the unit file: the path \"" +
                               *path + "\" is not absolute");
    }
  }
  std::string exec_start =
      ServiceQuoteWord(environment.executable) + " --service";
  // The option and its path are quoted as one word, so a path with spaces arrives as a single
  // argument.
  if (!environment.parameters_path.empty())
    exec_start += " " + ServiceQuoteWord("--param=" + environment.parameters_path);

  // At boot the endpoints' addresses may not be up yet: the unit waits for
  // the network, and a failed start (exit 1) is tried again after a pause,
  // at most kStartLimitBurst times in kStartLimitInterval, so that a broken
  // configuration ends in the failed state instead of a loop.
  std::string unit =
      "[Unit]\nDescription=" +
      ServiceEscapeSpecifiers(descriptor.display_name) +
      "\nWants=network-online.target\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=" +
      std::to_string(kServiceStartLimitIntervalSec) +
      "\nStartLimitBurst=" + std::to_string(kServiceStartLimitBurst) +
      "\n\n[Service]\nType=notify\nExecStart=" + exec_start + "\n";
  // Left out when empty; the path is written without quotes, so only its percent signs are
  // escaped.
  if (!environment.working_directory.empty()) {
    unit += "WorkingDirectory=" +
            ServiceEscapeSpecifiers(environment.working_directory) + "\n";
  }
  // on-failure matches the exit codes of ServiceHost::Run: 1 is tried again, while 0 after an
  // ordinary stop is not. With starts that fail at once, 30 seconds apart, the fifth comes after
  // about 120 seconds, well inside the 600 second window, so a sixth is refused.
  unit +=
      "Restart=on-failure\nRestartSec=" + std::to_string(kServiceRestartSec) +
      "\nTimeoutStopSec=60\n\n[Install]\nWantedBy=multi-user.target\n";
  return unit;
}

bool IsServiceInstalled(const ServiceDescriptor& descriptor,
                        const ServiceEnvironment& environment) {
  struct stat info;
  return stat(ServiceUnitPath(descriptor, environment).c_str(), &info) == 0;
}

bool InstallService(const ServiceDescriptor& descriptor,
                    const ServiceEnvironment& environment) {
  ServiceCheckDirectoryWritable(environment);
  // Must be asked before the write, after which the file exists either way. The answer picks the
  // kind of undo, restart or start, and the return value.
  const bool replaced = IsServiceInstalled(descriptor, environment);
  // Throws on a bad path while the disk is still untouched.
  const std::string text = MakeServiceUnit(descriptor, environment);
  const std::string path = ServiceUnitPath(descriptor, environment);
  // The unit this one replaces, put back when systemd cannot take the new
  // one.
  std::string previous;
  if (replaced && !ReadUnitFile(path, &previous)) {
    throw std::runtime_error("Can't read the installed unit file " + path +
                             ": " + FormatWindowsError(errno));
  }
  if (const std::string error = WriteUnitFile(path, text); !error.empty())
    throw std::runtime_error("Can't write the unit file " + path + ": " +
                             error);

  const std::string unit = descriptor.name + ".service";
  // Without systemd (a container, WSL) neither step works: what the
  // install wrote is taken back, so that nothing half installed stays.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"daemon-reload"},
        std::vector<std::string>{"enable", unit}}) {
    // A first failure ends the loop by a throw, so enable is tried only after a successful reload.
    const SystemctlResult result = RunSystemctl(environment, arguments);
    if (result.ok) continue;
    std::string undone;
    // After a replacement the old text is written back; after a first install the file is deleted.
    // A failed undo doesn't hide the original error: both end up in one message.
    if (replaced) {
      undone = WriteUnitFile(path, previous).empty()
                   ? "the unit file " + path + " was put back as it was"
                   : "the unit file " + path + " could not be put back";
    } else {
      undone = unlink(path.c_str()) == 0
                   ? "the unit file " + path + " was removed"
                   : "the unit file " + path + " could not be removed";
    }
    // systemd, when there is one, forgets the unit taken back.
    if (arguments.front() != "daemon-reload")
      RunSystemctl(environment, {"daemon-reload"});
    throw std::runtime_error("Can't install the service (" + undone + "): " +
                             SystemctlCommand(environment, arguments) +
                             " failed: " + result.error);
  }
  // A running service of the old unit runs on the new one from here. The
  // unit stays installed and enabled when it does not start: its journal
  // says why, and once that is mended it starts again.
  RunSystemctlOrThrow(environment, {replaced ? "restart" : "start", unit},
                      "Can't start the service (the unit " + path +
                          " stays installed and enabled; see: systemctl "
                          "status " +
                          unit + "; journalctl -u " + unit + ")");
  WaitForServiceStart(unit, environment);
  return replaced;
}

bool UninstallService(const ServiceDescriptor& descriptor,
                      const ServiceEnvironment& environment) {
  // Comes before the permission check, so a user without root gets a plain false when there is
  // nothing to remove.
  if (!IsServiceInstalled(descriptor, environment)) return false;
  ServiceCheckDirectoryWritable(environment);

  const std::string unit = descriptor.name + ".service";
  const std::string path = ServiceUnitPath(descriptor, environment);
  const std::string stays = " (the unit file " + path + " stays)";
  // Stopping a unit that does not run succeeds; it waits for the stop.
  RunSystemctlOrThrow(environment, {"stop", unit},
                      "Can't stop the service" + stays);
  // Each step throws on failure, so the file is deleted only once the service is stopped and
  // disabled. That keeps the "stays" note in both messages true and lets the uninstall simply be
  // run again.
  RunSystemctlOrThrow(environment, {"disable", unit},
                      "Can't disable the service" + stays);
  if (unlink(path.c_str()) != 0) {
    throw std::runtime_error("Can't remove the unit file " + path + ": " +
                             FormatWindowsError(errno));
  }
  // The file is already gone if this fails, so a second uninstall would return false without
  // reloading; the message therefore names the state that is left.
  RunSystemctlOrThrow(environment, {"daemon-reload"},
                      "The unit file " + path + " was removed, but systemd "
                      "still knows the unit");
  return true;
}

bool NotifyServiceManager(const std::string& state) {
  const char* socket_name = getenv("NOTIFY_SOCKET");
  if (!socket_name || !*socket_name) return false;
  const size_t length = strlen(socket_name);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Leaves at least one byte free. As the address starts zeroed, that byte terminates a path.
  if (length >= sizeof(address.sun_path)) return false;
  memcpy(address.sun_path, socket_name, length);
  // The kernel takes every counted byte of an abstract name as part of it, so the length must be
  // exact: "@abc" gives 2 + 4 = 6 with a 2-byte family field. A path also counts its terminator:
  // "/run/n" gives 2 + 6 + 1 = 9.
  socklen_t address_length = sizeof(sa_family_t) + length;
  if (socket_name[0] == '@') {
    address.sun_path[0] = '\0';  // abstract namespace, not terminated
  } else {
    if (socket_name[0] != '/') return false;
    ++address_length;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // MSG_NOSIGNAL turns a broken socket into an error return instead of SIGPIPE.
  const ssize_t sent =
      sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&address), address_length);
  close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

// Only the pointer is kept, so the descriptor and its process must outlive the call to Run.
void ServiceHost::AddService(ServiceDescriptor* descriptor) {
  services_.push_back(descriptor);
}

int ServiceHost::Run(const base::CommandLine& command_line) {
  // Run serves only the first descriptor added; later ones are not looked at.
  if (services_.empty() || !services_.front()->process) return 1;
  Process* process = services_.front()->process;
  // The failure is in the log; systemd sees the exit code and no READY=1.
  if (!process->Start(command_line)) return 1;

  // The stop signals were blocked before any thread started; this thread
  // takes them. SIGUSR1 (blocked alike) only wakes it to leave.
  std::atomic<bool> quitting{false};
  // Started only after Start has succeeded, so the early returns above leave no thread to join. A
  // stop signal that comes during Start stays pending while blocked, and the first sigwait picks
  // it up.
  std::thread signal_thread([&] {
    base::PlatformThread::SetName("ServiceSignal");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    for (;;) {
      int signal_number = 0;
      if (sigwait(&set, &signal_number) != 0) continue;
      // Tested before the signal is looked at, so once the run is over no signal, not even a late
      // SIGTERM, leads to another Stop. A SIGUSR1 sent from outside during the run is ignored.
      if (quitting.load()) return;
      if (signal_number == SIGUSR1) continue;
      NotifyServiceManager("STOPPING=1");
      process->Stop();
    }
  });

  // Sent only after a successful Start, since Type=notify holds back systemctl start until this
  // arrives. Outside systemd the call returns false and the run goes on.
  NotifyServiceManager("READY=1");
  process->Run();
  // The flag must be set before the wake-up: otherwise the thread could take the SIGUSR1, see
  // quitting still false and wait again, and the join would never return.
  quitting.store(true);
  pthread_kill(signal_thread.native_handle(), SIGUSR1);
  signal_thread.join();
  return 0;
}
