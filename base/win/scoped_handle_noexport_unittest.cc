// Built into an executable that does not export GetHandleVerifier, as a
// program linked without ENABLE_EXPORTS: the verifier then only closes.

#include <fcntl.h>
#include <unistd.h>

#include "base/win/scoped_handle.h"
#include "base/win/scoped_handle_verifier.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

TEST(ScopedHandleWithoutExportTest, VerifierOnlyCloses) {
  internal::ScopedHandleVerifier* verifier =
      internal::ScopedHandleVerifier::Get();
  EXPECT_FALSE(verifier->enabled());

  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  {
    ScopedHandle owner(fds[0]);
    ScopedHandle intruder(fds[0]);  // Not caught without the export.
    EXPECT_EQ(fds[0], intruder.Take());
  }
  EXPECT_EQ(-1, fcntl(fds[0], F_GETFD));  // Closed by its owner all the same.
  close(fds[1]);
}

}  // namespace
}  // namespace base::win
