#include "plinthkit/filehelper/file_helper.h"

#include <utility>

#include "platform/path_parts.h"

namespace plinthkit::filehelper {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the leading volume: a drive letter and ":" (2), or a network
// share "\\server\share" up to the next separator; 0 when there is none.
size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsAsciiLetter(path[0])) return 2;
  if (path.size() < 5 || !IsSeparator(path[0]) || !IsSeparator(path[1]) || IsSeparator(path[2]) ||
      path[2] == '.') {
    return 0;
  }
  size_t n = 3;
  while (n < path.size() && !IsSeparator(path[n])) ++n;
  // One separator after the server, then a share name of its own.
  if (n + 1 >= path.size() || IsSeparator(path[n + 1]) || path[n + 1] == '.') return 0;
  n += 1;
  while (n < path.size() && !IsSeparator(path[n])) ++n;
  return n;
}

// Lexical cleaning with Windows rules; the result uses "\" only.
std::string CleanLexical(std::string_view path) {
  size_t volume_length = VolumeLength(path);
  std::string volume(path.substr(0, volume_length));
  std::string_view rest = path.substr(volume_length);
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  if (rest.empty()) {
    // A share alone is complete; a drive alone or nothing means "here".
    if (volume_length > 1 && IsSeparator(path[0]) && IsSeparator(path[1])) return volume;
    return std::string(path) + ".";
  }

  // Under a root a ".." at the top is dropped; a relative path keeps it.
  bool rooted = IsSeparator(rest[0]);
  platform::PathParts walked = platform::WalkPathParts(
      rest, "\\/", rooted ? platform::PartAbove::kDrop : platform::PartAbove::kKeep);
  std::string out = rooted ? "\\" : "";
  for (size_t i = 0; i < walked.parts.size(); ++i) {
    if (i > 0) out += '\\';
    out.append(walked.parts[i]);
  }
  if (out.empty()) out.assign(1, '.');
  return volume + out;
}

std::string Escaped(std::string_view path) {
  static constexpr std::pair<char, char> kEscapes[] = {{'\n', 'n'}, {'\t', 't'}, {'\r', 'r'},
                                                       {'\b', 'b'}, {'\a', 'a'}, {'\v', 'v'}};
  std::string text(path);
  for (const auto& [control, letter] : kEscapes) {
    std::string next;
    next.reserve(text.size());
    for (char c : text) {
      if (c == control) {
        next += '\\';
        next += letter;
      } else {
        next += c;
      }
    }
    text = std::move(next);
  }
  return text;
}

std::string WithSlashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::string escaped = Escaped(path);
  std::string cleaned = WithSlashes(CleanLexical(escaped));
  if (!escaped.empty() && IsSeparator(escaped.back())) cleaned += '/';
  return cleaned;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  if (folder.empty() && name.empty()) return "";
  if (folder.empty()) return WithSlashes(CleanLexical(name));
  if (name.empty()) return WithSlashes(CleanLexical(folder));
  std::string joined(folder);
  joined += '/';
  joined.append(name);
  return WithSlashes(CleanLexical(joined));
}

bool FileAvailabilityCheck(const std::string& path) { return platform::StatFile(path).err.ok(); }

FileInfoResult FileInfo(const std::string& path) {
  auto [status, err] = platform::StatFile(path);
  return {std::move(status), std::move(err)};
}

Error RenameFile(const std::string& old_path, const std::string& new_path) {
  return platform::RenamePath(old_path, new_path);
}

Error DeleteFile(const std::string& path) { return platform::RemovePath(path); }

ReadFileResult ReadFile(const std::string& path) { return platform::ReadFile(path); }

}  // namespace plinthkit::filehelper
