/*
 * Exercises `DirectoryTree` and `AsioTaskRunner` against a real temporary directory and a real
 * io_context. A test prepares files, builds a tree, changes the disk and then compares lookups,
 * contents and recorded reports with what it expects. Changes reach the tree in two ways: through
 * a direct `OnPathChanged` call, which finishes before it returns, or through the watcher, whose
 * callbacks run while the test pumps the io_context. A tree made by the fixture reports to the
 * shared recorder, so the test unregisters that recorder before the tree goes.
 */
#include "server/node_managers/directory_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "base/functional/bind.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "server/logging/test_log_sink.h"

namespace {

namespace fs = std::filesystem;

// Records what a tree reports.
class DtRecorder : public FileObserver {
 public:
  // A change of the root has an empty path and is recorded as plain "dir:".
  void OnDirectoryChanged(const base::string16& path) override {
    calls.push_back("dir:" + base::UTF16ToUTF8(path));
  }
  void OnFileChanged(const base::string16& path) override {
    calls.push_back("file:" + base::UTF16ToUTF8(path));
  }
  // Empties the record as it returns it, so that the next check sees just the calls made since.
  std::vector<std::string> Take() { return std::exchange(calls, {}); }
  std::vector<std::string> calls;
};

// A temporary directory of its own, removed at the end.
class DtTempDir {
 public:
  DtTempDir() {
    std::string pattern =
        (fs::temp_directory_path() / "directory_tree_XXXXXX").string();
    // mkdtemp replaces the X's inside `pattern` itself, so the path is copied from it after the
    // call.
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~DtTempDir() {
    // Errors go into a code that is not checked at the end: a destructor must not throw.
    std::error_code ec;
    // Unlocked first, so that the removal can enter everything.
    for (auto i = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && i != fs::recursive_directory_iterator(); i.increment(ec)) {
      // is_directory and chmod both follow links; without the symlink test a link to a foreign
      // directory would change that directory's mode. The chmod comes before the increment that
      // descends into the directory.
      if (i->is_directory(ec) && !i->is_symlink(ec))
        chmod(i->path().c_str(), 0755);
    }
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The io_context outlives a tree made in a test body, which the tree needs because it keeps a
// reference to it: the body's locals go before the fixture's members.
class DirectoryTreeTest : public testing::Test {
 protected:
  fs::path Path(const std::string& relative) const {
    return dir_.path() / relative;
  }
  // The stream is a temporary, closed at the end of the statement, so the content is on disk on
  // return. Parent directories must exist already; an existing file is replaced.
  void Write(const std::string& relative, const std::string& content) {
    std::ofstream(Path(relative), std::ios::binary) << content;
  }
  void MakeDir(const std::string& relative) {
    fs::create_directories(Path(relative));
  }
  // Sets the last-write time to a fixed second, so that a change of time
  // never depends on the clock's resolution.
  void SetTime(const std::string& relative, time_t seconds) {
    // The first element is the access time, the second the last-write time that the tree reads.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path(relative).c_str(), times,
                        AT_SYMLINK_NOFOLLOW),
              0);
  }
  // `target` is stored as text and resolved from the directory that holds the link, so it may be
  // relative, dangling or circular.
  void Link(const std::string& target, const std::string& relative) {
    fs::create_symlink(target, Path(relative));
  }

  // The recorder is added after the constructor has finished the first scan. The caller must
  // remove it before the tree is destroyed.
  std::unique_ptr<DirectoryTree> MakeTree() {
    auto tree = std::make_unique<DirectoryTree>(
        io_context_, base::FilePath(dir_.path().string()));
    tree->AddObserver(recorder_);
    return tree;
  }
  // Stands in for the watcher: the path is the root's own, which becomes an empty relative path,
  // so the root is rescanned before this returns.
  void Rescan(DirectoryTree& tree) {
    tree.OnPathChanged(base::FilePath(dir_.path().string()), false);
  }

  // The relative paths of the whole tree, depth first, "/" for directories.
  static std::vector<std::string> Listing(const DirectoryTree& tree) {
    std::vector<std::string> listing;
    // A std::function, because the lambda has to call itself by name.
    std::function<void(const base::string16&)> walk =
        [&](const base::string16& path) {
          for (const base::string16& child : tree.ListChildren(path)) {
            const bool is_dir = tree.GetEntryInfo(child)->is_directory;
            listing.push_back(base::UTF16ToUTF8(child) + (is_dir ? "/" : ""));
            if (is_dir) walk(child);
          }
        };
    walk(u"");
    return listing;
  }

  // Runs the io_context until `condition` holds or 30 s have passed.
  bool RunUntil(const std::function<bool()>& condition) {
    // The guard of an earlier call stopped the io_context as it went.
    io_context_.restart();
    // Without the guard an io_context that runs out of work stops, and the loop below would spin
    // instead of waiting.
    auto guard = boost::asio::make_work_guard(io_context_);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Runs at most one handler and waits at most 20 ms, so that the condition and the deadline
      // are looked at again soon.
      io_context_.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static std::string Content(const std::optional<std::vector<char>>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
  }

  boost::asio::io_context io_context_;
  DtTempDir dir_;
  DtRecorder recorder_;
};

TEST_F(DirectoryTreeTest, EmptyPathGivesAnEmptyRootWithoutWatch) {
  DirectoryTree tree(io_context_, base::FilePath());
  EXPECT_TRUE(tree.root().children.empty());
  ASSERT_NE(tree.GetEntryInfo(u""), nullptr);
  EXPECT_TRUE(tree.GetEntryInfo(u"")->is_directory);
  EXPECT_EQ(tree.FindEntry(u"a"), nullptr);
  EXPECT_TRUE(tree.ListChildren(u"").empty());
  // poll runs whatever is ready without waiting; zero means that the constructor left no handler
  // behind.
  EXPECT_EQ(io_context_.poll(), 0u);
}

TEST_F(DirectoryTreeTest, FirstScanReadsTheWholeTree) {
  Write("a.txt", "hello");
  SetTime("a.txt", 1000000000);
  MakeDir("sub/deeper");
  Write("sub/b.bin", std::string(3, '\0'));
  Write("sub/deeper/c", "c");
  Write("sub/Файл", "x");
  auto tree = MakeTree();

  std::vector<std::string> listing = Listing(*tree);
  // Enumeration order is up to the file system. In byte order "sub/" precedes "sub\b.bin", as '/'
  // is 0x2F and '\' is 0x5C.
  std::sort(listing.begin(), listing.end());
  EXPECT_EQ(listing, (std::vector<std::string>{
                         "a.txt", "sub/", "sub\\b.bin", "sub\\deeper/",
                         "sub\\deeper\\c", "sub\\Файл"}));

  const DirectoryEntryInfo* file = tree->GetEntryInfo(u"a.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->is_directory);
  EXPECT_EQ(file->size, 5u);
  // 2001-09-09 01:46:40 UTC in 100-ns ticks since 1601.
  EXPECT_EQ(file->last_write_time,
            1000000000LL * 10000000 + 116444736000000000LL);
  const DirectoryEntryInfo* dir = tree->GetEntryInfo(u"sub");
  ASSERT_NE(dir, nullptr);
  EXPECT_TRUE(dir->is_directory);
  EXPECT_EQ(dir->size, 0u);
  EXPECT_EQ(dir->last_write_time, 0);

  // Both separators; names compared exactly; no empty, "." or ".." step.
  base::string16 matched;
  // Either separator is accepted, even mixed in one path, but the matched path is joined with "\".
  EXPECT_NE(tree->FindEntry(u"sub/deeper\\c", &matched), nullptr);
  EXPECT_EQ(matched, u"sub\\deeper\\c");
  // "A.txt" fails on case alone. "a.txt\x" finds its first name, then stops because a file has
  // nothing below it.
  for (const char16_t* path :
       {u"A.txt", u"sub\\\\b.bin", u"\\a.txt", u"sub\\", u".", u"sub\\.",
        u"sub\\deeper\\..\\b.bin", u"a.txt\\x", u"missing"}) {
    EXPECT_EQ(tree->FindEntry(path), nullptr) << base::UTF16ToUTF8(path);
  }
  EXPECT_TRUE(tree->ListChildren(u"a.txt").empty());

  EXPECT_EQ(Content(tree->ReadFile(u"a.txt")), "hello");
  EXPECT_EQ(Content(tree->ReadFile(u"sub\\deeper\\c")), "c");
  EXPECT_EQ(Content(tree->ReadFile(u"sub\\Файл")), "x");
  // Five bytes against a limit of four: the file is refused as a whole, not cut short.
  EXPECT_EQ(Content(tree->ReadFile(u"a.txt", 4)), "<none>");
  EXPECT_EQ(Content(tree->ReadFile(u"sub")), "<none>");
  EXPECT_EQ(Content(tree->ReadFile(u"missing")), "<none>");
  // The first scan reports nothing.
  EXPECT_TRUE(recorder_.calls.empty());
  tree->RemoveObserver(recorder_);
}

TEST_F(DirectoryTreeTest, RescanReportsTopLevelChangesOnly) {
  Write("keep", "k");
  SetTime("keep", 1000);
  Write("gone1", "1");
  Write("gone2", "2");
  MakeDir("known");
  Write("known/inner", "i");
  SetTime("known/inner", 1000);
  Write("swap", "file first");
  auto tree = MakeTree();

  // Nothing new, gone or retimed: nothing.
  Rescan(*tree);
  EXPECT_TRUE(recorder_.Take().empty());

  // A top-level file with a new time: only its own report. A retimed file
  // in a known subdirectory is not looked at.
  SetTime("keep", 2000);
  SetTime("known/inner", 2000);
  // `known` itself counts as unchanged, because a directory's time is held as 0 in both scans, and
  // a kept directory is not entered.
  Rescan(*tree);
  EXPECT_EQ(recorder_.Take(), (std::vector<std::string>{"file:keep"}));

  // Two files gone, a file turned into a directory and a new subdirectory
  // with contents: one report for the root; the new and swapped entries
  // come last, their contents read at once.
  fs::remove(Path("gone1"));
  fs::remove(Path("gone2"));
  fs::remove(Path("swap"));
  MakeDir("swap");
  Write("swap/in", "s");
  MakeDir("new/deep");
  Write("new/deep/f", "f");
  Rescan(*tree);
  // New subtrees are scanned without notification, so neither `swap` nor `new` gets a report of
  // its own.
  EXPECT_EQ(recorder_.Take(), (std::vector<std::string>{"dir:"}));
  std::vector<base::string16> top = tree->ListChildren(u"");
  ASSERT_EQ(top.size(), 4u);
  // The two halves are sorted apart, so the comparison still proves that the kept entries come
  // before the added ones.
  std::sort(top.begin(), top.begin() + 2);  // enumeration order
  std::sort(top.begin() + 2, top.end());
  EXPECT_EQ(top, (std::vector<base::string16>{u"keep", u"known", u"new",
                                              u"swap"}));
  EXPECT_TRUE(tree->GetEntryInfo(u"swap")->is_directory);
  EXPECT_NE(tree->FindEntry(u"swap\\in"), nullptr);
  EXPECT_NE(tree->FindEntry(u"new\\deep\\f"), nullptr);

  // And back: the directory becomes a file again.
  fs::remove_all(Path("swap"));
  Write("swap", "file again");
  Rescan(*tree);
  EXPECT_EQ(recorder_.Take(), (std::vector<std::string>{"dir:"}));
  EXPECT_FALSE(tree->GetEntryInfo(u"swap")->is_directory);
  EXPECT_EQ(tree->ListChildren(u"").back(), u"swap");

  // A path outside the directory changes nothing.
  fs::remove(Path("keep"));
  // "/" relative to the temporary directory is a chain of ".." steps, which match no child, so no
  // scan runs. The deleted `keep` still being listed shows that.
  tree->OnPathChanged(base::FilePath("/"), false);
  EXPECT_NE(tree->FindEntry(u"keep"), nullptr);
  EXPECT_TRUE(recorder_.Take().empty());
  tree->RemoveObserver(recorder_);
}

TEST_F(DirectoryTreeTest, FollowsTheRealDirectoryThroughInotify) {
  Write("first", "1");
  auto tree = MakeTree();
  auto has = [&](const char16_t* path) { return tree->FindEntry(path); };

  Write("appears", "new");
  ASSERT_TRUE(RunUntil([&] { return has(u"appears"); }));
  // The content comes from the disk at the time of the call, not from the size that the scan
  // noted.
  EXPECT_EQ(Content(tree->ReadFile(u"appears")), "new");

  recorder_.Take();
  SetTime("appears", 1234567);
  // 1234567 s is 12345670000000 ticks after 1970, so the entry must reach 116457081670000000.
  ASSERT_TRUE(RunUntil([&] {

    return tree->GetEntryInfo(u"appears")->last_write_time ==
           1234567LL * 10000000 + 116444736000000000LL;
  }));
  // Looks for the report among the others instead of comparing the whole list, as the number of
  // watcher events for one change is not fixed.
  EXPECT_NE(std::find(recorder_.calls.begin(), recorder_.calls.end(),
                      "file:appears"),
            recorder_.calls.end());

  // A file and a directory swap names.
  MakeDir("dir");
  // Written before the io_context runs again, so the scan that first meets `dir` finds the file in
  // it. A later rescan of the root would not enter the then known directory.
  Write("dir/inside", "i");
  ASSERT_TRUE(RunUntil([&] { return has(u"dir\\inside"); }));
  // No handler runs between the three renames, so the next scan sees the finished swap: both names
  // have changed kind, and both entries are replaced.
  fs::rename(Path("dir"), Path("tmp"));
  fs::rename(Path("first"), Path("dir"));
  fs::rename(Path("tmp"), Path("first"));
  ASSERT_TRUE(RunUntil([&] {
    return has(u"first\\inside") && has(u"dir") &&
           !tree->GetEntryInfo(u"dir")->is_directory;
  }));
  EXPECT_EQ(Content(tree->ReadFile(u"dir")), "1");

  fs::remove(Path("appears"));
  ASSERT_TRUE(RunUntil([&] { return !has(u"appears"); }));
  tree->RemoveObserver(recorder_);
}

TEST_F(DirectoryTreeTest, LinksAreFollowedOnlyInsideAndNeverInCircles) {
  DtTempDir outside;
  std::ofstream(outside.path() / "secret") << "foreign";
  fs::create_directory(outside.path() / "folder");
  std::ofstream(outside.path() / "folder" / "file") << "foreign";

  MakeDir("a/b");
  Write("a/b/file", "inside");
  Link(".", "self");
  Link("..", "a/b/up");        // an ancestor
  Link("../..", "a/b/root");   // the root itself, from below
  Link("../../a", "a/b/again");  // an ancestor by name
  Link((outside.path() / "secret").string(), "out_file");
  Link(outside.path().string(), "out_dir");
  // Both temporary directories have the same parent, so this target climbs out of the tree and
  // down into `outside`.
  Link("../" + outside.path().filename().string(), "out_relative");
  Link("a/b/file", "in_file");
  MakeDir("c");
  Write("c/file2", "also inside");
  Link("c", "in_dir");  // another directory inside: listed and read
  // This link fails its status call with ENOENT and the next one with ELOOP; both errors skip the
  // entry instead of failing the scan.
  Link("nowhere", "dangling");
  Link("loop", "loop");
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);

  auto tree = MakeTree();
  std::vector<std::string> listing = Listing(*tree);
  std::sort(listing.begin(), listing.end());
  // file2 appears under both `c` and `in_dir`: the scan refuses just the directories it is
  // currently inside, and the first of the two has been left when the second is entered.
  EXPECT_EQ(listing, (std::vector<std::string>{
                         "a/", "a\\b/", "a\\b\\file", "c/", "c\\file2",
                         "in_dir/", "in_dir\\file2", "in_file"}));
  EXPECT_EQ(Content(tree->ReadFile(u"in_file")), "inside");
  EXPECT_EQ(Content(tree->ReadFile(u"in_dir\\file2")), "also inside");

  // A listed file that becomes a link outside, or a FIFO, is not read (and
  // the read does not wait for a writer).
  fs::remove(Path("in_file"));
  // No rescan follows, so the entry still reads as a file. The target is a regular file too; the
  // real path of the opened descriptor is what gives it away.
  Link((outside.path() / "secret").string(), "in_file");
  EXPECT_EQ(Content(tree->ReadFile(u"in_file")), "<none>");
  fs::remove(Path("a/b/file"));
  ASSERT_EQ(mkfifo(Path("a/b/file").c_str(), 0600), 0);
  EXPECT_EQ(Content(tree->ReadFile(u"a\\b\\file")), "<none>");
  // Removed since the scan: still listed, not read.
  Write("later", "l");
  Rescan(*tree);
  fs::remove(Path("later"));
  EXPECT_NE(tree->FindEntry(u"later"), nullptr);
  EXPECT_EQ(Content(tree->ReadFile(u"later")), "<none>");
  tree->RemoveObserver(recorder_);
}

TEST_F(DirectoryTreeTest, SparseFileOverTheLimitIsListedButNotRead) {
  {
    std::ofstream file(Path("sparse"), std::ios::binary);
  }
  // Extends the file without writing data, so that a size of 104857601 bytes needs hardly any disk
  // space.
  fs::resize_file(Path("sparse"), DirectoryTree::kMaxFileSize + 1);
  Write("exact", "");
  fs::resize_file(Path("exact"), 4096);
  auto tree = MakeTree();
  ASSERT_NE(tree->GetEntryInfo(u"sparse"), nullptr);
  EXPECT_EQ(tree->GetEntryInfo(u"sparse")->size,
            DirectoryTree::kMaxFileSize + 1);
  EXPECT_FALSE(tree->ReadFile(u"sparse"));
  // A file exactly at the limit passes: after 4096 bytes the buffer grows to 4097, one past the
  // limit, and the next read returns 0, which ends the loop.
  EXPECT_EQ(tree->ReadFile(u"exact", 4096).value().size(), 4096u);
  EXPECT_FALSE(tree->ReadFile(u"exact", 4095));
  tree->RemoveObserver(recorder_);
}

TEST_F(DirectoryTreeTest, LookupsInLargeDirectoriesFollowRescans) {
  for (int i = 0; i < 100; ++i)
    Write("f" + std::to_string(i), std::to_string(i));
  auto tree = MakeTree();
  // With 100 children, above the threshold of 32, the first lookup builds a name index that the
  // following ones use.
  for (int i = 0; i < 100; ++i) {
    const base::string16 name = base::UTF8ToUTF16("f" + std::to_string(i));
    EXPECT_EQ(Content(tree->ReadFile(name)), std::to_string(i));
  }
  for (int i = 0; i < 50; ++i) fs::remove(Path("f" + std::to_string(i)));
  for (int i = 0; i < 10; ++i) Write("g" + std::to_string(i), "new");
  // Removals move the kept entries to new positions, so an index surviving this scan would send
  // `f50` to the wrong child. The 60 entries left are enough for a new index.
  Rescan(*tree);
  EXPECT_EQ(tree->FindEntry(u"f0"), nullptr);
  EXPECT_EQ(tree->FindEntry(u"f49"), nullptr);
  EXPECT_EQ(Content(tree->ReadFile(u"f50")), "50");
  EXPECT_EQ(Content(tree->ReadFile(u"f99")), "99");
  EXPECT_EQ(Content(tree->ReadFile(u"g9")), "new");
  EXPECT_EQ(tree->ListChildren(u"").size(), 60u);
  tree->RemoveObserver(recorder_);
}

TEST_F(DirectoryTreeTest, NamesThatAreNotUtf8AreKeptApartByTheirBytes) {
  // The literal is split because "a" is a hex digit and would otherwise become part of the escape.
  Write("\xff" "a", "1");
  Write("\xfe" "a", "2");
  auto tree = MakeTree();
  ASSERT_EQ(tree->ListChildren(u"").size(), 2u);
  // Both invalid bytes convert to the same UTF-16 text, so the names on disk are all that tells
  // the two entries apart.
  EXPECT_EQ(tree->root().children[0].name, tree->root().children[1].name);
  Rescan(*tree);
  // Matching by the converted name would merge the two files here and report a change.
  EXPECT_EQ(tree->ListChildren(u"").size(), 2u);
  EXPECT_TRUE(recorder_.Take().empty());
  tree->RemoveObserver(recorder_);
}

// Runs `body` as an unprivileged user: as root in a child process that
// became "nobody", whose test failures become its exit status.
void DtRunUnprivileged(const std::function<void()>& body) {
  // Root passes permission checks whatever the mode bits say, so the body would prove nothing
  // under it.
  if (geteuid() != 0) {
    body();
    return;
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process may no longer change it. Status 2 tells a
    // failed switch from a failed test, which gives 1.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    body();
    // _exit skips destructors, so the child does not remove the temporary directory that the
    // parent still uses, nor does it go on with the remaining tests.
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DirectoryTreeTest, UnreadableDirectoriesAndFailedRescans) {
  // mkdtemp gives the directory to its owner alone; the unprivileged child has to create files in
  // it.
  chmod(dir_.path().c_str(), 0777);
  const std::string root = dir_.path().string();
  DtRunUnprivileged([&] {
    fs::create_directory(root + "/locked");
    std::ofstream(root + "/locked/hidden") << "h";
    fs::create_directory(root + "/searchless");
    std::ofstream(root + "/searchless/entry") << "e";
    std::ofstream(root + "/plain") << "p";
    chmod((root + "/locked").c_str(), 0);
    // Readable but not searchable: the entries' status cannot be read.
    chmod((root + "/searchless").c_str(), 0600);

    // Such a directory fails the first scan.
    try {
      // `locked` cannot be opened and merely reads as empty. `searchless` can be enumerated, but
      // the status of its entry fails with a permission error, which is thrown.
      DirectoryTree failing(io_context_, base::FilePath(root));
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find("directory_entry::status"),
                std::string::npos);
    }

    chmod((root + "/searchless").c_str(), 0700);
    DirectoryTree tree(io_context_, base::FilePath(root));
    // The unreadable directory is listed, empty.
    ASSERT_NE(tree.GetEntryInfo(u"locked"), nullptr);
    EXPECT_TRUE(tree.ListChildren(u"locked").empty());
    EXPECT_NE(tree.FindEntry(u"searchless\\entry"), nullptr);

    // A rescan that fails keeps the entries and says why, with the path.
    fs::rename(root + "/searchless", root + "/moved");
    // The rename is what makes the rescan fail: `moved` is new and so gets read, whereas a known
    // directory that lost its permissions would not be opened again.
    chmod((root + "/moved").c_str(), 0600);
    TestLogSink log;
    tree.OnPathChanged(base::FilePath(root), false);
    EXPECT_NE(tree.FindEntry(u"searchless\\entry"), nullptr);
    EXPECT_EQ(tree.FindEntry(u"moved"), nullptr);
    const std::vector<TestLogRecord> errors = log.Find("Can't read directory");
    // Exactly one record, as the io_context does not run in this test and no watcher callback can
    // add another.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].severity, 3);
    EXPECT_EQ(errors[0].attributes.at("Path"), root);
    chmod((root + "/moved").c_str(), 0700);
    chmod((root + "/locked").c_str(), 0700);
  });
}

TEST(AsioTaskRunnerTest, RunsTasksInOrderOnTheIoContext) {
  boost::asio::io_context io_context;
  std::vector<int> order;
  auto runner = AsioTaskRunner::Create(io_context);
  // Posted past the runner, to show that a task without delay queues behind work already there.
  boost::asio::post(io_context, [&] { order.push_back(1); });
  EXPECT_TRUE(runner->PostTask(FROM_HERE, base::BindOnce([&] {
                                 order.push_back(2);
                               })));
  EXPECT_TRUE(runner->PostDelayedTask(
      FROM_HERE, base::BindOnce([&] { order.push_back(3); }),
      base::TimeDelta::FromMilliseconds(1)));
  EXPECT_TRUE(runner->RunsTasksInCurrentSequence());
  // Posting must not run a task inline, even on the thread that will run it.
  EXPECT_TRUE(order.empty());
  // Returns when no work is left, which includes the 1 ms timer.
  io_context.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // A delayed task still waiting when the io_context goes never runs.
  bool ran = false;
  {
    boost::asio::io_context short_lived;
    auto other = AsioTaskRunner::Create(short_lived);
    other->PostDelayedTask(FROM_HERE, base::BindOnce([&] { ran = true; }),
                           base::TimeDelta::FromSeconds(3600));
    // Runs what is ready without waiting, so the timer is still pending when the scope ends. The
    // io_context then destroys the handler, and the closure with it, unrun.
    short_lived.poll();
  }
  EXPECT_FALSE(ran);
}

}  // namespace
