/*
 * Tests the registry's lookup order and its one-registration rule. Registered and found boxes stay
 * for the whole process, so each test uses its own name, built with the process id.
 * FolderBesideProgram places a one-file folder beside the test executable for the disk fallback
 * and removes it again.
 */
#include "updater/resourcebox/box_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/os.h"
#include "tests/test_support.h"

namespace updater::resourcebox {
namespace {

namespace fs = std::filesystem;

// A box folder beside the test program, removed again afterwards.
class FolderBesideProgram {
 public:
  explicit FolderBesideProgram(const std::string& name)
      : path_(platform::ExecutableFolder() + "/" + name) {
    testing_support::WriteFileOrDie(path_ + "/on-disk.txt", "from disk");
  }
  ~FolderBesideProgram() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

 private:
  std::string path_;
};

platform::ResourceBox OneFileBox(const std::string& name, std::string_view bytes) {
  // A box whose root folder lists one file "f" holding bytes; all times are default BoxTime
  // values.
  return platform::ResourceBox(name, platform::BoxTime(), {{"", platform::BoxTime(), {{"f", false}}}},
                               {{"f", bytes, platform::BoxTime()}});
}

TEST(BoxRegistryTest, RegisteredBoxComesBeforeAFolderOnDisk) {
  std::string name = "zel-registry-test-" + std::to_string(getpid());
  // The folder exists, so a lookup that went to disk first would see on-disk.txt rather than f.
  FolderBesideProgram folder(name);
  RegisterBox(OneFileBox(name, "registered"));
  FindResult found = FindBox(name);
  ASSERT_TRUE(found.err.ok()) << found.err.message();
  ASSERT_NE(nullptr, found.box->FindFile("f"));
  EXPECT_EQ("registered", found.box->FindFile("f")->bytes);
  EXPECT_EQ(nullptr, found.box->FindFile("on-disk.txt"));
}

TEST(BoxRegistryTest, UnregisteredBoxIsReadFromTheFolderBesideTheProgramOnce) {
  std::string name = "zel-registry-disk-" + std::to_string(getpid());
  FolderBesideProgram folder(name);
  FindResult first = FindBox(name);
  ASSERT_TRUE(first.err.ok()) << first.err.message();
  ASSERT_NE(nullptr, first.box->FindFile("on-disk.txt"));
  EXPECT_EQ("from disk", first.box->FindFile("on-disk.txt")->bytes);
  // The second lookup gives the same pointer, so the box found on disk was stored rather than read
  // again.
  EXPECT_EQ(first.box, FindBox(name).box);
}

TEST(BoxRegistryTest, BoxFoundNowhereIsAnError) {
  FindResult found = FindBox("zel-no-such-box");
  EXPECT_EQ(nullptr, found.box);
  EXPECT_EQ("could not locate box \"zel-no-such-box\"", found.err.message());
}

TEST(BoxRegistryDeathTest, SecondRegistrationOfANameEndsWithStatusTwo) {
  // The threadsafe style re-runs the test program for the child, so the child's registry holds
  // neither "twice" nor the other tests' boxes before the two registrations.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RegisterBox(OneFileBox("twice", "a"));
        RegisterBox(OneFileBox("twice", "b"));
      },
      testing::ExitedWithCode(2), "^resource box \"twice\" is registered twice\n$");
}

}  // namespace
}  // namespace updater::resourcebox
