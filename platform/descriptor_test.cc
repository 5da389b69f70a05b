/*
 * Checks that one descriptor passes through moves to exactly one owner, that the last owner's
 * scope closes it, that Release leaves it open, and that Close reports a failure with errno.
 */
#include "platform/descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {
namespace {

// fcntl with F_GETFD fails on a number that names no open descriptor.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(DescriptorTest, ExactlyOneOwnerClosesItOnce) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    Descriptor first(fd);
    Descriptor second(std::move(first));
    EXPECT_FALSE(first.valid());
    Descriptor third;
    third = std::move(second);
    EXPECT_EQ(fd, third.get());
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd));

  Descriptor failed(-1);
  EXPECT_FALSE(failed.valid());
  EXPECT_TRUE(failed.Close());

  int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  {
    Descriptor handed(kept);
    EXPECT_EQ(kept, handed.Release());
    EXPECT_FALSE(handed.valid());
  }
  // Release gave up ownership, so leaving the scope of handed did not close it.
  EXPECT_TRUE(IsOpen(kept));
  Descriptor closing(kept);
  EXPECT_TRUE(closing.Close());
  EXPECT_FALSE(closing.valid());
  EXPECT_FALSE(IsOpen(kept));

  // A close that fails says so, with errno: here a number that names no
  // open descriptor.
  Descriptor stale(kept);
  EXPECT_FALSE(stale.Close());
  EXPECT_EQ(EBADF, errno);
}

}  // namespace
}  // namespace platform
