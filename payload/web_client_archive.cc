// zel_web_archive OUT: writes the sample web-client archive "ZEL.zip".
//
// The archive has the shape of the application's real one: every entry lies
// under the top folder "ZEL", which holds the four client folders; names use
// "\" as the separator; each folder has an entry of its own (recorded as a
// Unix folder, mode 0777) before the entries inside it; files are recorded
// with mode 0666. Entry times are fixed, so the same sources always give the
// same bytes.
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Entry {
  const char* name;
  const char* content;  // nullptr for a folder
};

const char kLfPage[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>ZEL Centre Login</title></head>\n"
    "<body><h1>ZEL Centre Login</h1><form><input name=\"user\"><input name=\"password\" "
    "type=\"password\"><button>Sign in</button></form></body></html>\n";
const char kLearnerPage[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>ZEL Learner Login</title>"
    "<script src=\"assets/app.js\"></script></head>\n"
    "<body><h1>ZEL Learner Login</h1><form><input name=\"learner\"><button>Start</button></form>"
    "</body></html>\n";
const char kLearnerScript[] = "document.title = document.title + ' (ready)';\n";
const char kBiometricPage[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>ZEL Biometric Client</title>"
    "</head>\n<body><h1>ZEL Biometric Client</h1></body></html>\n";
const char kCreatorPage[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>ZEL Local Content Creator</title>"
    "</head>\n<body><h1>ZEL Local Content Creator</h1></body></html>\n";

const Entry kEntries[] = {
    {"ZEL\\", nullptr},
    {"ZEL\\biometricClient\\", nullptr},
    {"ZEL\\biometricClient\\index.html", kBiometricPage},
    {"ZEL\\learnerClient\\", nullptr},
    {"ZEL\\learnerClient\\index.html", kLearnerPage},
    {"ZEL\\learnerClient\\assets\\", nullptr},
    {"ZEL\\learnerClient\\assets\\app.js", kLearnerScript},
    {"ZEL\\lfClient\\", nullptr},
    {"ZEL\\lfClient\\index.html", kLfPage},
    {"ZEL\\localContentCreator\\", nullptr},
    {"ZEL\\localContentCreator\\index.html", kCreatorPage},
};

// 2024-01-09 13:05:22 as an MS-DOS date and time.
constexpr zip_uint16_t kDosDate = ((2024 - 1980) << 9) | (1 << 5) | 9;
constexpr zip_uint16_t kDosTime = (13 << 11) | (5 << 5) | (22 / 2);

[[noreturn]] void Fail(const std::string& what, zip_t* archive) {
  std::fprintf(stderr, "zel_web_archive: %s: %s\n", what.c_str(),
               archive ? zip_strerror(archive) : "cannot create");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zel_web_archive OUT\n");
    return 2;
  }
  std::remove(argv[1]);
  int code = 0;
  zip_t* archive = zip_open(argv[1], ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) Fail(argv[1], nullptr);
  for (const Entry& entry : kEntries) {
    const char* content = entry.content ? entry.content : "";
    zip_source_t* source = zip_source_buffer(archive, content, std::char_traits<char>::length(content), 0);
    if (source == nullptr) Fail(entry.name, archive);
    zip_int64_t index = zip_file_add(archive, entry.name, source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      Fail(entry.name, archive);
    }
    auto at = static_cast<zip_uint64_t>(index);
    zip_uint32_t mode = entry.content ? (S_IFREG | 0666) : (S_IFDIR | 0777);
    if (zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
        zip_file_set_dostime(archive, at, kDosTime, kDosDate, 0) != 0 ||
        zip_set_file_compression(archive, at, entry.content ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) {
      Fail(entry.name, archive);
    }
  }
  if (zip_close(archive) != 0) Fail(argv[1], archive);
  return 0;
}
