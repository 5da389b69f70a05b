/*
 * Tests both checks on this test program's own executable and on copies with one field altered.
 * Each case goes through the in-memory check and through a file written to a temporary folder, and
 * both must give the same message.
 */
#include "platform/executable_image.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/test_support.h"

namespace platform {
namespace {

using testing_support::ReadFileOrEmpty;
using testing_support::ScopedTempDir;
using testing_support::WriteFileOrDie;

// This test program itself: an executable for this machine.
std::string OwnImage() { return ReadFileOrEmpty("/proc/self/exe"); }

// Overwrites two bytes at `offset` in host byte order, the order in which the header fields are
// read back.
std::string WithHalf(std::string image, size_t offset, uint16_t value) {
  std::memcpy(&image[offset], &value, sizeof value);
  return image;
}

TEST(ExecutableImageTest, OnlyAProgramOfThisMachinesClassOrderAndArchitecturePasses) {
  const std::string own = OwnImage();
  // The image must be longer than a 64-bit header so that the field offsets used below fall inside
  // it.
  ASSERT_GT(own.size(), sizeof(Elf64_Ehdr));
  std::string other_class = own;
  other_class[EI_CLASS] = ELFCLASS32;
  std::string other_order = own;
  other_order[EI_DATA] = ELFDATA2MSB;
  struct Case {
    const char* name;
    std::string image;
    std::string want;  // "" for no error
  } cases[] = {
      {"this program", own, ""},
      {"random bytes", testing_support::PatternBytes(4096),
       "not a program for this machine: no ELF header"},
      {"a shell script", "#!/bin/sh\necho replaced\n",
       "not a program for this machine: no ELF header"},
      {"empty", "", "not a program for this machine: no ELF header"},
      {"an ELF of the other class", other_class, "not a program for this machine: another ELF class"},
      {"an ELF of the other byte order", other_order,
       "not a program for this machine: another byte order"},
      {"an ELF for another architecture", WithHalf(own, offsetof(Elf64_Ehdr, e_machine), EM_AARCH64),
       "not a program for this machine: ELF machine 183, this machine is 62"},
      {"an object file, not an executable", WithHalf(own, offsetof(Elf64_Ehdr, e_type), ET_REL),
       "not a program for this machine: ELF type 1 is not an executable"},
      {"a cut header", own.substr(0, 20), "not a program for this machine: a cut ELF header"},
  };
  // Each case runs twice, so the file check, which reads at most a header's bytes, must reach the
  // same verdict as the whole image.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, CheckExecutableImage(c.image).message());
    ScopedTempDir dir;
    WriteFileOrDie(dir.path() + "/image", c.image);
    EXPECT_EQ(c.want, CheckExecutableFile(dir.path() + "/image").message());
  }
  // A missing file gives the open error from OsError, not an ELF refusal.
  EXPECT_EQ("open /nonexistent/image: No such file or directory",
            CheckExecutableFile("/nonexistent/image").message());
}

}  // namespace
}  // namespace platform
