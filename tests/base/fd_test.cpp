/*
 * Checks that Fd owns one descriptor: it is closed by the destructor, by close, and when another
 * replaces it, while move and release hand it on open. The tests keep the raw number aside and ask
 * the system whether it is still open.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/error.h"

namespace pagelinks {
namespace {

// Reading the descriptor flags changes nothing and fails for a closed number. The system reuses
// numbers, so nothing may be opened between a close and this check.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int openNull() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_NE(fd, -1);
  return fd;
}

TEST(FdTest, EmptyByDefault) {
  Fd fd;
  EXPECT_EQ(fd.get(), -1);
  EXPECT_FALSE(fd.valid());
  fd.close();  // nothing to close, nothing raised
  fd.reset();
}

TEST(FdTest, DestructorCloses) {
  int raw = openNull();
  { Fd fd(raw); }
  EXPECT_FALSE(isOpen(raw));
}

TEST(FdTest, MovesLeaveTheSourceEmptyAndCloseWhatIsReplaced) {
  int a = openNull();
  int b = openNull();
  Fd first(a);
  Fd second(std::move(first));
  // The moved-from state is what is under test.
  EXPECT_EQ(first.get(), -1);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(second.get(), a);

  Fd third(b);
  // The target still owns b, which has to be closed here or it would leak.
  third = std::move(second);
  EXPECT_FALSE(isOpen(b));
  EXPECT_TRUE(isOpen(a));
  EXPECT_EQ(third.get(), a);
  EXPECT_EQ(second.get(), -1);  // NOLINT(bugprone-use-after-move): as above

  // Moving an object onto itself must not close the descriptor it goes on holding.
  Fd& self = third;
  third = std::move(self);
  EXPECT_TRUE(isOpen(a));
}

TEST(FdTest, ReleaseGivesUpWithoutClosing) {
  int raw = openNull();
  int released;
  {
    Fd fd(raw);
    released = fd.release();
    EXPECT_FALSE(fd.valid());
  }
  // Ownership is back with the test, which therefore has to close the number itself.
  EXPECT_EQ(released, raw);
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);
}

TEST(FdTest, ResetClosesTheOldAndKeepsTheSameOne) {
  int a = openNull();
  int b = openNull();
  Fd fd(a);
  fd.reset(a);
  EXPECT_TRUE(isOpen(a));
  fd.reset(b);
  EXPECT_FALSE(isOpen(a));
  EXPECT_EQ(fd.get(), b);
}

TEST(FdTest, ExplicitCloseReportsFailureAsOSError) {
  int raw = openNull();
  Fd fd(raw);
  fd.close();
  EXPECT_FALSE(isOpen(raw));
  EXPECT_FALSE(fd.valid());

  // A number that no open descriptor has: the close fails with EBADF.
  Fd stale(1 << 20);
  try {
    stale.close();
    ADD_FAILURE() << "nothing was raised";
  } catch (const OSError& err) {
    EXPECT_EQ(err.errorCode(), EBADF);
    EXPECT_EQ(err.kind(), "OSError");
  }
  // The object is empty even after a failed close, so its destructor has nothing left to close.
  EXPECT_FALSE(stale.valid());
}

}  // namespace
}  // namespace pagelinks
