#include "server/server_main.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/files/path_service.h"
#include "base/json/values.h"
#include "base/process/command_line.h"
#include "base/threading/at_exit.h"
#include "base/threading/platform_thread.h"
#include "server/console_host.h"
#include "server/crash_report.h"
#include "server/log_setup.h"
#include "server/logging/log.h"
#include "server/parameters.h"
#include "server/server_paths.h"
#include "server/server_process.h"
#include "server/service_host.h"

namespace logging = boost::log;

namespace {

void PrintUsage(const base::FilePath& default_parameters_path) {
  std::printf(
      "Usage: scada_server [--param=FILE] [--install | --uninstall | "
      "--service]\n"
      "  --param=FILE  the parameters file (default: \"%s\")\n"
      "  --install     install the systemd unit, enable and start it, then "
      "exit;\n"
      "                an installed unit is rewritten and the service "
      "restarted\n"
      "  --uninstall   stop, disable and remove the systemd unit, then exit "
      "(needs\n"
      "                no parameters file)\n"
      "  --service     run in the foreground as the systemd service does\n"
      "  --help, -h    print this text and exit\n"
      "Without --install, --uninstall or --service the server runs in the "
      "console until Ctrl-C, Esc or SIGTERM.\n",
      default_parameters_path.value().c_str());
  std::fflush(stdout);
}

// The options the program knows; anything else is a mistake that must not
// start a server on defaults.
constexpr const char* kKnownSwitches[] = {"param",   "install", "uninstall",
                                          "service", "help",    "h"};

// Empty when the command line is usable, else the one line that says why.
std::string CheckCommandLine(const base::CommandLine& command_line) {
  for (const auto& [name, value] : command_line.GetSwitches()) {
    bool known = false;
    for (const char* switch_name : kKnownSwitches) known |= name == switch_name;
    if (!known) return "Unknown option --" + name;
  }
  // "--param FILE" leaves the switch empty and FILE as a plain argument.
  if (command_line.HasSwitch("param") &&
      command_line.GetSwitchValuePath("param").empty())
    return "Option --param needs a value: --param=FILE";
  if (!command_line.GetArgs().empty())
    return "Unexpected argument " + command_line.GetArgs().front();
  return std::string();
}

void SetConsoleTitle() {
  if (!isatty(STDOUT_FILENO)) return;
  std::printf("\033]0;%s %s\007", kServiceDisplayName, kServerVersion);
  std::fflush(stdout);
}

int UninstallServiceUnit(BoostLogger& logger,
                         const ServiceDescriptor& descriptor) {
  BOOST_LOG_SEV(logger, kLogInfo)
      << logging::add_value("ServiceName", std::string(kServiceDisplayName))
      << "Uninstall service";
  const ServiceEnvironment environment = ServiceEnvironment::FromProcess();
  try {
    const bool removed = UninstallService(descriptor, environment);
    BOOST_LOG_SEV(logger, kLogInfo)
        << logging::add_value("Path", ServiceUnitPath(descriptor, environment))
        << (removed ? "The service was stopped and its unit removed"
                    : "The service is not installed: nothing to uninstall");
  } catch (const std::runtime_error& error) {
    BOOST_LOG_SEV(logger, kLogError) << error.what();
    return kExitInstallFailed;
  }
  return kExitOk;
}

}  // namespace

int ServerMain(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the
  // stop signals reach only the console host's `sigwait`.
  ConsoleHost::BlockStopSignals();
  signal(SIGPIPE, SIG_IGN);

  // The process stays in the "C" locale: numbers are formatted with ".".
  base::AtExitManager at_exit_manager;
  BoostLogger logger = MakeBoostLogger(std::string());

  // Records before the parameters are known (a missing parameters file)
  // already go to the console in the program's format.
  {
    LogSettings console_only;
    console_only.console = true;
    SetupLogging(console_only);
  }

  if (!base::CommandLine::Init(argc, argv)) {
    BOOST_LOG_SEV(logger, kLogError) << "Can't parse command line";
    return kExitCommandLineOrSecondInstance;
  }
  const base::CommandLine& command_line =
      *base::CommandLine::ForCurrentProcess();
  if (command_line.HasSwitch("help") || command_line.HasSwitch("h")) {
    PrintUsage(GetDefaultParametersPath());
    return kExitOk;
  }
  if (std::string mistake = CheckCommandLine(command_line); !mistake.empty()) {
    std::fprintf(stderr, "%s (see --help)\n", mistake.c_str());
    return kExitUsage;
  }

  RegisterServerPaths();

  const bool given_parameters_path = command_line.HasSwitch("param");
  base::FilePath parameters_path = command_line.GetSwitchValuePath("param");
  if (parameters_path.empty()) parameters_path = GetDefaultParametersPath();
  // Absolute from here on: "${DIR_PARAM}" and the systemd unit must not
  // depend on the folder the program was started from.
  {
    std::error_code ignored;
    const std::filesystem::path absolute =
        std::filesystem::absolute(parameters_path.value(), ignored);
    if (!absolute.empty())
      parameters_path = base::FilePath(absolute.lexically_normal().string());
  }

  const bool install = command_line.HasSwitch("install");
  ServiceDescriptor descriptor;
  descriptor.name = kServiceName;
  descriptor.display_name = kServiceDisplayName;
  // The unit's name is fixed: removing it needs no parameters file, and
  // says so on the console alone.
  if (command_line.HasSwitch("uninstall") && !install)
    return UninstallServiceUnit(logger, descriptor);
  // A unit that names a missing parameters file would install, then fail at
  // every start; say which file was looked for instead.
  if (install) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(parameters_path.value(), error)) {
      const int code = error ? error.value() : EISDIR;
      BOOST_LOG_SEV(logger, kLogError)
          << logging::add_value("Path", parameters_path)
          << logging::add_value("ErrorString",
                                std::system_category().message(code))
          << (given_parameters_path
                  ? "Can't find the parameters file"
                  : "Can't find the default parameters file: give "
                    "--param=FILE");
      return kExitInstallFailed;
    }
  }

  std::string error;
  std::vector<base::JSONDuplicateKey> duplicate_keys;
  std::unique_ptr<base::DictionaryValue> parameters =
      LoadParameters(parameters_path, &error, &duplicate_keys);
  if (!parameters) {
    BOOST_LOG_SEV(logger, kLogError)
        << logging::add_value("Path", parameters_path)
        << logging::add_value("ErrorMessage", error)
        << "Can't load parameters file";
    // Nothing was installed: the status of every failed install.
    return install ? kExitInstallFailed : kExitParametersNotLoaded;
  }

  // A value the server cannot use must not leave a default in force, such
  // as anonymous OPC UA sessions for "anonymous": "false": every such key is
  // named, and nothing starts or installs.
  const std::vector<WrongParameter> wrong = FindWrongParameters(*parameters);
  for (const WrongParameter& parameter : wrong) {
    BOOST_LOG_SEV(logger, kLogError)
        << logging::add_value("Path", parameters_path)
        << logging::add_value("Key", parameter.key)
        << logging::add_value("Value", parameter.value)
        << logging::add_value("Expected", parameter.expected)
        << "Wrong value in the parameters file";
  }
  // A section given twice keeps only its last copy: the first may be the
  // one meant ("host": "127.0.0.1" dropped opens the server to the
  // network), so neither is guessed at.
  bool section_twice = false;
  for (const base::JSONDuplicateKey& key : duplicate_keys) {
    if (!key.object) continue;
    section_twice = true;
    BOOST_LOG_SEV(logger, kLogError)
        << logging::add_value("Path", parameters_path)
        << logging::add_value("Key", key.path)
        << "Section given twice in the parameters file: write its keys in "
           "one";
  }
  if (!wrong.empty() || section_twice)
    return install ? kExitInstallFailed : kExitStartFailed;

  ApplyPathOverrides(parameters_path, *parameters);

  LogSettings log_settings;
  base::FilePath logs_dir;
  // Made by the log set-up, which reports a folder it cannot make or write
  // with its path and the system's text.
  std::string ignored_error;
  CreateServerDirectory(DIR_LOGS, &logs_dir, &ignored_error);
  log_settings.file_path = logs_dir.empty() ? base::FilePath("server.log")
                                            : logs_dir.Append("server.log");
  ReadLogLimits(*parameters, &log_settings);
  log_settings.console = true;
  // A server whose log cannot be written would run unseen; the one Error is
  // on the console.
  if (!SetupLogging(log_settings).file) return kExitStartFailed;
  for (const std::string& key : FindUnknownParameters(*parameters)) {
    BOOST_LOG_SEV(logger, kLogWarning)
        << logging::add_value("Path", parameters_path)
        << logging::add_value("Key", key)
        << logging::add_value("Default",
                              DescribeUnknownParameter(*parameters, key))
        << "Unknown key in the parameters file is ignored";
  }
  // The JSON reader keeps the last of a key given twice; the first may be
  // the one the user meant.
  for (const base::JSONDuplicateKey& key : duplicate_keys) {
    BOOST_LOG_SEV(logger, kLogWarning)
        << logging::add_value("Path", parameters_path)
        << logging::add_value("Key", key.path)
        << "Key given twice in the parameters file: the last value is used";
  }
  // Counts of folded repeats are written whichever way the run ends.
  struct RepeatsReportedAtEnd {
    ~RepeatsReportedAtEnd() { ReportLogRepeats(); }
  } repeats_reported_at_end;

  // From here on a crash leaves its report in the logs directory (the
  // current directory when that is unknown).
  CrashReporter crash_reporter(logs_dir);

  boost::asio::io_context io_context;
  ServerProcess process(logger, io_context, std::move(parameters));

  if (install) {
    BOOST_LOG_SEV(logger, kLogInfo)
        << logging::add_value("ServiceName", std::string(kServiceDisplayName))
        << "Install service";
    ServiceEnvironment environment = ServiceEnvironment::FromProcess();
    // The service reads the parameters file that the installation was given.
    if (given_parameters_path)
      environment.parameters_path = parameters_path.value();
    try {
      const bool replaced = InstallService(descriptor, environment);
      BOOST_LOG_SEV(logger, kLogInfo)
          << logging::add_value("Path",
                                ServiceUnitPath(descriptor, environment))
          << (replaced ? "The unit was rewritten and the service restarted"
                       : "The unit was installed and the service started");
    } catch (const std::runtime_error& error) {
      BOOST_LOG_SEV(logger, kLogError) << error.what();
      return kExitInstallFailed;
    }
    return kExitOk;
  }
  if (command_line.HasSwitch("service")) {
    base::PlatformThread::SetName("Service");
    descriptor.process = &process;
    ServiceHost host;
    host.AddService(&descriptor);
    return host.Run(command_line);
  }

  ConsoleHost console_host(io_context);
  console_host.set_process(&process);
  if (console_host.CheckSingleInstance(ConsoleHost::kInstanceName)) {
    // Said on the terminal only: the log files belong to the running one.
    std::fprintf(
        stderr, "Another instance holds the lock file %s\n",
        ConsoleHost::GetLockFilePath(ConsoleHost::kInstanceName).c_str());
    return kExitCommandLineOrSecondInstance;
  }
  SetConsoleTitle();
  // The cause of a failed start is in the log; the status tells a script or
  // a service manager that there was one.
  return console_host.Run(command_line) ? kExitOk : kExitStartFailed;
}
