#include "base/win/scoped_handle.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

#include "base/win/scoped_handle_verifier.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

using internal::ScopedHandleVerifier;

// The fatal line of a verifier check at `line`.
#define VERIFIER_FATAL(line) \
  "FATAL:scoped_handle_verifier.cc\\(" #line "\\)\\] Check failed: false"

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A descriptor number that is not open, found without closing anything.
int FreeDescriptor() {
  for (int fd = 1000; fd > 2; --fd) {
    if (!IsOpen(fd) && errno == EBADF) return fd;
  }
  ADD_FAILURE() << "no free descriptor";
  return -1;
}

class ScopedHandleTest : public testing::Test {
 protected:
  void SetUp() override {
    // Death tests re-run the binary: the poll thread of other tests would
    // not survive a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(0, pipe2(fds_, O_CLOEXEC));
  }
  void TearDown() override {
    // Whatever a test left unowned.
    for (int fd : fds_) {
      if (fd != -1 && IsOpen(fd)) close(fd);
    }
  }
  int fds_[2] = {-1, -1};
};

TEST_F(ScopedHandleTest, ExportedVerifierIsTheActiveOneAndEnabled) {
  ScopedHandleVerifier* verifier = ScopedHandleVerifier::Get();
  ASSERT_NE(nullptr, verifier);
  EXPECT_TRUE(verifier->enabled());
  EXPECT_EQ(verifier, GetHandleVerifier());
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "GetHandleVerifier"),
            reinterpret_cast<void*>(&GetHandleVerifier));
  // The verifier lives in the test executable itself.
  Dl_info info;
  ASSERT_NE(0, dladdr(reinterpret_cast<void*>(&FreeDescriptor), &info));
  EXPECT_EQ(info.dli_fbase, verifier->GetModule());
}

TEST_F(ScopedHandleTest, ValidityOfDescriptorValues) {
  const struct {
    int handle;
    bool valid;
  } kCases[] = {{-1, false}, {0, true}, {1, true}, {1000, true}};
  for (const auto& c : kCases)
    EXPECT_EQ(c.valid, HandleTraits::IsHandleValid(c.handle)) << c.handle;
}

TEST_F(ScopedHandleTest, ClosesItsDescriptorExactlyOnce) {
  const int fd = fds_[0];
  {
    ScopedHandle handle(fd);
    EXPECT_TRUE(handle.IsValid());
    EXPECT_EQ(fd, handle.Get());
    // Setting the held value changes nothing: no close, no re-tracking.
    handle.Set(fd);
    EXPECT_TRUE(IsOpen(fd));
    EXPECT_EQ(fd, handle.Get());
  }
  EXPECT_FALSE(IsOpen(fd));
  fds_[0] = -1;

  ScopedHandle handle(fds_[1]);
  handle.Close();
  EXPECT_FALSE(handle.IsValid());
  EXPECT_FALSE(IsOpen(fds_[1]));
  fds_[1] = -1;
  handle.Close();  // Already empty: nothing to do.
}

TEST_F(ScopedHandleTest, InvalidValueLeavesHandleEmptyAndUntracked) {
  ScopedHandle first(-1);
  // A tracked -1 would make this a second registration of one value.
  ScopedHandle second(-1);
  EXPECT_FALSE(first.IsValid());
  EXPECT_EQ(-1, second.Get());

  // Adopting -1 closes what was held.
  ScopedHandle held(fds_[0]);
  held.Set(-1);
  EXPECT_FALSE(held.IsValid());
  EXPECT_FALSE(IsOpen(fds_[0]));
  fds_[0] = -1;
}

TEST_F(ScopedHandleTest, SetKeepsTheCallersErrno) {
  ScopedHandle handle(fds_[0]);
  errno = ENOENT;
  handle.Set(fds_[1]);  // Closes fds_[0] and adopts fds_[1].
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(IsOpen(fds_[0]));
  fds_[0] = -1;
  fds_[1] = -1;
}

TEST_F(ScopedHandleTest, MoveAndTakeHandOwnershipOver) {
  const int fd = fds_[0];
  ScopedHandle first(fd);
  ScopedHandle second(std::move(first));
  EXPECT_FALSE(first.IsValid());
  EXPECT_EQ(fd, second.Get());
  ScopedHandle third;
  third = std::move(second);
  EXPECT_EQ(fd, third.Get());

  // The verifier knows the new owner: a plain owner may adopt it after
  // Take, and the final close is not a foreign release.
  const int taken = third.Take();
  EXPECT_EQ(fd, taken);
  EXPECT_FALSE(third.IsValid());
  EXPECT_TRUE(IsOpen(fd));
  ScopedHandle fourth(taken);
  fourth.Close();
  EXPECT_FALSE(IsOpen(fd));
  fds_[0] = -1;
}

TEST_F(ScopedHandleTest, DescriptorOwnedTwiceIsFatal) {
  ScopedHandle owner(fds_[0]);
  EXPECT_DEATH({ ScopedHandle intruder(fds_[0]); }, VERIFIER_FATAL(168));
}

TEST_F(ScopedHandleTest, ReleasingUntrackedOrForeignDescriptorIsFatal) {
  int owner;
  int intruder;
  EXPECT_DEATH(
      VerifierTraits::StopTracking(FreeDescriptor(), &owner, nullptr, nullptr),
      VERIFIER_FATAL(184));
  ScopedHandle handle(fds_[0]);
  EXPECT_DEATH(
      VerifierTraits::StopTracking(fds_[0], &intruder, nullptr, nullptr),
      VERIFIER_FATAL(192));
}

TEST_F(ScopedHandleTest, CloseBehindTheOwnersBackIsFatal) {
  ScopedHandleVerifier* verifier = ScopedHandleVerifier::Get();
  // An untracked descriptor may be closed by anyone.
  verifier->OnHandleBeingClosed(fds_[1]);
  ScopedHandle handle(fds_[0]);
  EXPECT_DEATH(verifier->OnHandleBeingClosed(fds_[0]), VERIFIER_FATAL(218));
}

TEST_F(ScopedHandleTest, ClosingADescriptorThatIsNotOpenIsFatal) {
  const int free_fd = FreeDescriptor();
  EXPECT_DEATH(HandleTraits::CloseHandle(free_fd), VERIFIER_FATAL(73));
  // Disabling stops tracking only: the failed close still stops the process.
  EXPECT_DEATH(
      {
        ScopedHandleVerifier::Get()->Disable();
        HandleTraits::CloseHandle(free_fd);
      },
      VERIFIER_FATAL(73));
}

TEST_F(ScopedHandleTest, DisabledVerifierTracksNothing) {
  // In a child process, so that the other tests keep an enabled verifier.
  EXPECT_EXIT(
      {
        ScopedHandleVerifier::Get()->Disable();
        ScopedHandle owner(fds_[0]);
        ScopedHandle intruder(fds_[0]);  // Not caught any more...
        intruder.Take();
        int stranger;
        VerifierTraits::StopTracking(fds_[1], &stranger, nullptr, nullptr);
        _exit(owner.IsValid() ? 7 : 1);
      },
      testing::ExitedWithCode(7), "");
}

TEST_F(ScopedHandleTest, ThreadsAdoptAndCloseConcurrently) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        int fds[2];
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
        ScopedHandle read_end(fds[0]);
        ScopedHandle write_end(fds[1]);
        ScopedHandle moved(std::move(read_end));
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace base::win
