// Unpacking: the secure-browser bundles come from the update server as zip
// archives. Each input is unpacked into a fresh folder, and nothing may land
// outside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/utilities/zipper.h"

namespace fs = std::filesystem;

namespace {

fs::path work;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/unzip_fuzz.XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  work = pattern;
  // Into a file of the work folder and at error level: the debug lines of
  // every run would drown the fuzzer's own output.
  plinthkit::logginghelper::Init((work / "logs/updater.log").string(), true, 1, 1, 1, false);
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = work / "input.zip";
  const fs::path target = work / "outer/target";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::remove_all(work / "outer");
  fs::create_directories(work / "outer");
  (void)updater::utilities::Unzip(archive.string(), target.string());
  // Whatever the archive names, only the target folder gets anything.
  for (const auto& entry : fs::directory_iterator(work / "outer")) {
    if (entry.path() != target) std::abort();
  }
  fs::remove_all(work / "outer");
  return 0;
}
