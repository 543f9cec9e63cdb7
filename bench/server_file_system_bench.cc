// The directory tree's full scan of 100,000 files (100 directories of
// 1,000) against a plain readdir + stat walk of the same tree, in one run.
// The tree's figure includes what the server pays at start-up besides the
// walk: its entries (names as UTF-16) and the directory watch.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/node_managers/directory_tree.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 1000;

// Made once per process, removed at exit.
const std::string& BenchTree() {
  static const std::string* const tree = [] {
    std::string pattern =
        (fs::temp_directory_path() / "file_system_bench_XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    for (int d = 0; d < kDirectories; ++d) {
      const std::string dir = pattern + "/dir" + std::to_string(d);
      mkdir(dir.c_str(), 0755);
      for (int f = 0; f < kFilesPerDirectory; ++f) {
        const std::string file = dir + "/file" + std::to_string(f) + ".dat";
        const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) abort();
        close(fd);
      }
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(BenchTree(), ec);
    });
    return new std::string(pattern);
  }();
  return *tree;
}

// The baseline: every entry's status, nothing kept.
void WalkDirectory(int dir_fd, int64_t& files) {
  DIR* dir = fdopendir(dir_fd);
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' &&
        (entry->d_name[1] == '\0' ||
         (entry->d_name[1] == '.' && entry->d_name[2] == '\0')))
      continue;
    struct stat status;
    if (fstatat(dirfd(dir), entry->d_name, &status, 0) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      const int child = openat(dirfd(dir), entry->d_name,
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child >= 0) WalkDirectory(child, files);
    } else {
      files += 1;
    }
  }
  closedir(dir);
}

void BM_ReadDirStatWalk(benchmark::State& state) {
  const std::string& tree = BenchTree();
  for (auto _ : state) {
    int64_t files = 0;
    WalkDirectory(open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                  files);
    if (files != kDirectories * kFilesPerDirectory)
      state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kDirectories *
                          kFilesPerDirectory);
}
BENCHMARK(BM_ReadDirStatWalk)->Unit(benchmark::kMillisecond);

void BM_DirectoryTreeScan(benchmark::State& state) {
  const std::string& tree = BenchTree();
  boost::asio::io_context io_context;
  for (auto _ : state) {
    DirectoryTree directory_tree(io_context, base::FilePath(tree));
    if (directory_tree.root().children.size() != kDirectories)
      state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kDirectories *
                          kFilesPerDirectory);
}
BENCHMARK(BM_DirectoryTreeScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
