// Start-up and stop of the real server executable on a fresh data folder
// (SQLite configuration, empty), against the cost of starting and reaping a
// trivial process. Reports the server's peak resident memory as a counter.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "benchmark/benchmark.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

pid_t Spawn(const char* program, const std::string& arg,
            const std::string& output, const std::string& runtime_dir) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    execl(program, program, arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// VmHWM of a running process, in KiB.
long PeakResidentKiB(pid_t pid) {
  std::istringstream status(
      ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::string MakeDataDir() {
  char pattern[] = "/tmp/server_bench_XXXXXX";
  if (!mkdtemp(pattern)) return std::string();
  std::string dir = pattern;
  std::ofstream(dir + "/server.json")
      << R"({"configuration": {"dir": "${DIR_PARAM}/config", "driver": )"
         R"("SQLite"}, "history": {"dir": "${DIR_PARAM}/history"}, )"
         R"("log": {"dir": "${DIR_PARAM}/logs"}})";
  return dir;
}

void BM_SpawnTrue(benchmark::State& state) {
  for (auto _ : state) {
    pid_t pid = Spawn("/bin/true", "", "/dev/null", "/tmp");
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond);

void BM_ServerStartAndStop(benchmark::State& state) {
  const std::string dir = MakeDataDir();
  const std::string output = dir + "/console.txt";
  long peak_kib = 0;
  for (auto _ : state) {
    // The previous run's output must not be taken for this one's.
    unlink(output.c_str());
    pid_t pid = Spawn(SCADA_SERVER_PATH, "--param=" + dir + "/server.json",
                      output, dir);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadFile(output).find("Running...") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    peak_kib = PeakResidentKiB(pid);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("server did not stop cleanly");
  }
  state.counters["peak_rss_KiB"] = static_cast<double>(peak_kib);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_ServerStartAndStop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
