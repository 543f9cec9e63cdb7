// The program's entry, apart from `main` itself so that the process can be
// started the same way from a test harness: prepares the process (command
// line, directories, parameters file, log output), then installs, removes
// or runs the service, or runs in the console. "--help" (or "-h") only
// prints the usage. Main thread.

#ifndef SERVER_SERVER_MAIN_H_
#define SERVER_SERVER_MAIN_H_

// Exit statuses (as `main` returns them; the shell sees them modulo 256).
inline constexpr int kExitOk = 0;
// The command line could not be parsed, or another console instance runs.
inline constexpr int kExitCommandLineOrSecondInstance = -1;
// The parameters file could not be loaded.
inline constexpr int kExitParametersNotLoaded = -2;
// Install or uninstall failed.
inline constexpr int kExitInstallFailed = -4;
// The server could not start (console or service run): a service manager
// and a script both see the failure, and the log names its cause.
inline constexpr int kExitStartFailed = 1;
// An unknown option, or an option that lacks its value.
inline constexpr int kExitUsage = 2;

inline constexpr char kServiceName[] = "KelvarnosteScadaServer";
inline constexpr char kServiceDisplayName[] = "Kelvarnoste SCADA Server";
inline constexpr char kServerVersion[] = "2.0.52.1918";

int ServerMain(int argc, char** argv);

#endif  // SERVER_SERVER_MAIN_H_
