// zel_box_tool: the build's tool for the resource box payloads.
//
//   zel_box_tool manifest TEMPLATE PAYLOAD_DIR OUT
//     Writes the artifact manifest OUT on one line: the entries of TEMPLATE in
//     their order, each entry but the first with "hashChecksum" set to the
//     decimal XXH64 of the payload file that its "artifactName" names.
//
//   zel_box_tool embed PAYLOAD_DIR OUT_S OUT_CC
//     Checks the payload folder (every box file present, the manifest's
//     checksums matching the files) and writes the assembly file that carries
//     the files' bytes with .incbin and the table of names, sizes and times
//     (from PAYLOAD_DIR/box_index.json, never from the files' own times).
//
// Any problem ends the tool with status 1 and one line naming it.
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/xxhash64.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The files that embed requires in the payload folder and for which the index must give a time;
// the order here only decides which missing one is reported first.
constexpr const char* kBoxFiles[] = {"ZEL.zip", "ZELLauncher.exe", "sync_client.json",
                                     "windows-386.json", "windows-amd64.json"};
// The manifest that embed checks against the payload files; it is itself one of the box files.
constexpr char kManifest[] = "windows-amd64.json";
constexpr char kIndex[] = "box_index.json";

// Every problem ends here with one line and status 1; each command writes its outputs only after
// all checks, so a failed check leaves them untouched.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "zel_box_tool: %s\n", message.c_str());
  std::exit(1);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The stream is closed before its state is tested, so an error while flushing the last bytes also
// counts as a failure.
void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) Fail("cannot write " + path.string());
}

// ordered_json keeps each object's keys in document order, so the manifest command writes the
// fields in the template's order.
ordered_json ReadJson(const fs::path& path) {
  try {
    return ordered_json::parse(ReadFile(path));
  } catch (const std::exception& e) {
    Fail(path.string() + " is not valid JSON: " + e.what());
  }
}

// Reads in 1 MiB chunks; the last read comes up short and ends the loop, but gcount still reports
// its bytes, so they are hashed first. A read of zero bytes adds nothing.
uint64_t FileChecksum(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path.string());
  platform::Xxh64Stream stream;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    stream.Update(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  return stream.Digest();
}

// The value of `key` in `object`, matched exactly or else without regard to case.
const ordered_json* Field(const ordered_json& object, const std::string& key) {
  // A non-object entry, such as a number in the list, yields nullptr, which callers treat as an
  // absent field.
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // A case-blind match returns the first matching key in the object's order; for example,
  // "ArtifactName" is found when asking for "artifactName".
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (lower(it.key()) == lower(key)) return &it.value();
  }
  return nullptr;
}

std::string TextField(const ordered_json& object, const std::string& key) {
  const ordered_json* value = Field(object, key);
  // A missing or non-string value gives "". A numeric hashChecksum therefore reads as "" and
  // cannot match.
  return value && value->is_string() ? value->get<std::string>() : "";
}

int Manifest(const fs::path& template_path, const fs::path& payload_dir, const fs::path& out) {
  ordered_json entries = ReadJson(template_path);
  if (!entries.is_array() || entries.empty()) Fail(template_path.string() + ": not a list of entries");
  // Entry 0 is copied unchanged; messages count entries from 1, hence i + 1.
  for (size_t i = 1; i < entries.size(); ++i) {
    std::string name = TextField(entries[i], "artifactName");
    fs::path file = payload_dir / name;
    if (name.empty() || !fs::is_regular_file(file)) {
      Fail(template_path.string() + ": entry " + std::to_string(i + 1) + " names \"" + name +
           "\", which " + payload_dir.string() + " lacks");
    }
    // The checksum is stored as a decimal string, not a JSON number.
    entries[i]["hashChecksum"] = std::to_string(FileChecksum(file));
  }
  // dump() without an indent writes the whole list on one line.
  WriteFile(out, entries.dump());
  return 0;
}

// "2024-01-09 13:16:43" (UTC) as seconds since 1970.
int64_t ParseTime(const std::string& text, const std::string& what) {
  struct tm tm = {};
  char rest = 0;
  // sscanf returns 6 only when all six numbers are read and nothing follows. A trailing character
  // fills rest and gives 7, and a malformed part gives fewer. %2d also accepts single digits, such
  // as "2024-1-9 1:2:3".
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &rest) != 6) {
    Fail(std::string(kIndex) + ": time of " + what + " is not \"YYYY-MM-DD hh:mm:ss\": \"" + text +
         "\"");
  }
  // tm counts years from 1900 and months from 0, so "2024-01-09 13:16:43" becomes tm_year 124 and
  // tm_mon 0. timegm reads the fields as UTC, whatever the local zone, giving 1704806203.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm));
}

// Builds a double-quoted literal that both the assembler's .incbin and the generated C++ source
// read the same way.
std::string CString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void CheckManifest(const fs::path& payload_dir) {
  fs::path manifest_path = payload_dir / kManifest;
  ordered_json entries = ReadJson(manifest_path);
  if (!entries.is_array()) Fail(manifest_path.string() + ": not a list of entries");
  for (size_t i = 1; i < entries.size(); ++i) {
    std::string name = TextField(entries[i], "artifactName");
    std::string listed = TextField(entries[i], "hashChecksum");
    fs::path file = payload_dir / name;
    if (name.empty() || !fs::is_regular_file(file)) {
      Fail(manifest_path.string() + ": entry " + std::to_string(i + 1) + " names \"" + name +
           "\", which the payload folder lacks");
    }
    // The listed and actual checksums are compared as text, so "0123" does not match 123.
    std::string actual = std::to_string(FileChecksum(file));
    if (listed != actual) {
      Fail(manifest_path.string() + ": checksum of " + name + " is listed as \"" + listed +
           "\" but the file's XXH64 is " + actual);
    }
  }
}

int Embed(const fs::path& payload_dir, const fs::path& out_s, const fs::path& out_cc) {
  for (const char* name : kBoxFiles) {
    if (!fs::is_regular_file(payload_dir / name)) {
      Fail("payload file " + (payload_dir / name).string() + " is missing");
    }
  }
  ordered_json index = ReadJson(payload_dir / kIndex);
  // A missing "box" field gives "", which ParseTime rejects, so the index must carry a box time.
  int64_t box_time = ParseTime(TextField(index, "box"), "the box");

  // The index order is kept: the file at position i gets symbol suffix i and row i of kFiles.
  std::vector<std::pair<std::string, int64_t>> files;
  if (const ordered_json* listed = Field(index, "files"); listed && listed->is_array()) {
    for (const ordered_json& entry : *listed) {
      std::string name = TextField(entry, "name");
      files.emplace_back(name, ParseTime(TextField(entry, "modified"), name));
    }
  }
  // Every box file must have a time; the index may list further files, which are embedded too once
  // they are found present.
  for (const char* name : kBoxFiles) {
    bool found = false;
    for (const auto& file : files) found = found || file.first == name;
    if (!found) Fail(std::string(kIndex) + " gives no time for " + name);
  }
  for (const auto& file : files) {
    if (!fs::is_regular_file(payload_dir / file.first)) {
      Fail("payload file " + (payload_dir / file.first).string() + " is missing");
    }
  }
  std::vector<std::pair<std::string, int64_t>> folders;
  if (const ordered_json* listed = Field(index, "folders"); listed && listed->is_array()) {
    for (const ordered_json& entry : *listed) {
      std::string path = TextField(entry, "path");
      folders.emplace_back(path, ParseTime(TextField(entry, "modified"), "folder \"" + path + "\""));
    }
  }
  bool has_root = false;
  for (const auto& folder : folders) has_root = has_root || folder.first.empty();
  // When the index has no folder with path "", a root folder is put first with the box time, so
  // kFolders always has a root.
  if (!has_root) folders.insert(folders.begin(), {"", box_time});

  CheckManifest(payload_dir);

  std::string s = "# Generated by zel_box_tool from " + payload_dir.string() + "\n";
  s += "\t.section .rodata.zel_box,\"a\",@progbits\n";
  for (size_t i = 0; i < files.size(); ++i) {
    // An absolute path lets the assembler find the file whatever folder it runs in; .incbin copies
    // the bytes at assembly time.
    std::string path = fs::absolute(payload_dir / files[i].first).string();
    s += "\t.balign 64\n\t.globl zel_box_data_" + std::to_string(i) + "\n";
    s += "zel_box_data_" + std::to_string(i) + ":\n";
    s += "\t.incbin " + CString(path) + "\n";
    s += "zel_box_end_" + std::to_string(i) + ":\n";
    s += "\t.byte 0\n";  // keeps an empty file's symbol apart from the next one
  }
  // The sizes are 8-aligned .quad values computed by the assembler as end minus start, matching
  // the extern const uint64_t declared in the C++ file.
  s += "\t.balign 8\n";
  for (size_t i = 0; i < files.size(); ++i) {
    std::string n = std::to_string(i);
    s += "\t.globl zel_box_size_" + n + "\nzel_box_size_" + n + ":\n";
    s += "\t.quad zel_box_end_" + n + " - zel_box_data_" + n + "\n";
  }
  // The empty .note.GNU-stack section marks the object as not needing an executable stack.
  s += "\t.section .note.GNU-stack,\"\",@progbits\n";

  std::string cc = "// Generated by zel_box_tool from " + payload_dir.string() + "\n";
  cc += "#include \"platform/resource_box.h\"\n\n";
  for (size_t i = 0; i < files.size(); ++i) {
    std::string n = std::to_string(i);
    cc += "extern \"C\" const char zel_box_data_" + n + "[];\n";
    cc += "extern \"C\" const uint64_t zel_box_size_" + n + ";\n";
  }
  cc += "\nnamespace platform {\nnamespace {\n\n";
  cc += "const CarriedFile kFiles[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    std::string n = std::to_string(i);
    // Each row holds the name, the data symbol, the address of the size symbol and the modified
    // time in seconds.
    cc += "    {" + CString(files[i].first) + ", zel_box_data_" + n + ", &zel_box_size_" + n + ", " +
          std::to_string(files[i].second) + "},\n";
  }
  cc += "};\n\n";
  // A folder lists its files in index order, then its subfolders.
  auto parent_of = [](const std::string& path) {
    // For example, "a/b/c.txt" has parent "a/b", and a top-level "c.txt" has parent "", the root.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  };
  auto base_of = [](const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  };
  // With files "a.txt" and "sub/b.txt" and folders "" and "sub", this gives kEntries0 = {"a.txt",
  // "sub/", nullptr} and kEntries1 = {"b.txt", nullptr}.
  for (size_t f = 0; f < folders.size(); ++f) {
    cc += "const char* const kEntries" + std::to_string(f) + "[] = {";
    for (const auto& file : files) {
      if (parent_of(file.first) == folders[f].first) cc += CString(base_of(file.first)) + ", ";
    }
    for (const auto& folder : folders) {
      if (!folder.first.empty() && parent_of(folder.first) == folders[f].first) {
        cc += CString(base_of(folder.first) + "/") + ", ";
      }
    }
    cc += "nullptr};\n";
  }
  cc += "\nconst CarriedFolder kFolders[] = {\n";
  for (size_t f = 0; f < folders.size(); ++f) {
    std::string n = std::to_string(f);
    // The count is the array length minus one, leaving out the nullptr terminator.
    cc += "    {" + CString(folders[f].first) + ", " + std::to_string(folders[f].second) +
          ", kEntries" + n + ", sizeof kEntries" + n + " / sizeof kEntries" + n + "[0] - 1},\n";
  }
  cc += "};\n\n";
  cc += "const CarriedPayload kPayload = {" + std::to_string(box_time) + ", kFiles, " +
        std::to_string(files.size()) + ", kFolders, " + std::to_string(folders.size()) + "};\n\n";
  cc += "}  // namespace\n\nconst CarriedPayload& CarriedBoxPayload() { return kPayload; }\n\n";
  cc += "}  // namespace platform\n";

  // Both outputs are written only after every check has passed.
  WriteFile(out_s, s);
  WriteFile(out_cc, cc);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Exactly three operands must follow the command word; anything else prints the usage and
  // returns 2, apart from Fail's status 1.
  if (args.size() == 4 && args[0] == "manifest") return Manifest(args[1], args[2], args[3]);
  if (args.size() == 4 && args[0] == "embed") return Embed(args[1], args[2], args[3]);
  std::fprintf(stderr,
               "usage: zel_box_tool manifest TEMPLATE PAYLOAD_DIR OUT\n"
               "       zel_box_tool embed PAYLOAD_DIR OUT_S OUT_CC\n");
  return 2;
}
