/*
 * Keeps one process-wide map from box name to resource box, guarded by a mutex. RegisterBox adds
 * boxes and ends the process on a repeated name. FindBox answers from the map and, on a miss,
 * looks for the box in an archive appended to the executable, then in a folder beside it. It
 * stores what it finds, so later lookups return the same pointer.
 */
#include "updater/resourcebox/box_registry.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/os.h"

namespace updater::resourcebox {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<const platform::ResourceBox>> boxes;
};

// Never destroyed: the file server's threads read boxes until the process ends.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

void RegisterBox(platform::ResourceBox box) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (registry.boxes.count(box.name())) {
    std::string line = "resource box \"" + box.name() + "\" is registered twice\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // stderr is flushed by hand first, because _Exit ends the process at once without running exit
    // handlers and need not flush streams.
    std::_Exit(2);
  }
  // The name is copied before box is moved from, so the map key is never read from a moved-from
  // box.
  std::string name = box.name();
  registry.boxes[name] = std::make_unique<const platform::ResourceBox>(std::move(box));
}

FindResult FindBox(const std::string& name) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (auto it = registry.boxes.find(name); it != registry.boxes.end()) {
    return {it->second.get(), plinthkit::Error()};
  }
  const platform::PathResult& executable = platform::ExecutablePath();
  platform::BoxResult found;
  if (executable.err.ok()) {
    found = platform::AppendedArchiveBox(name, executable.path);
    // The folder is tried only when the appended archive holds no box of that name.
    if (!found.box) found = platform::FolderBox(name, platform::ExecutableFolder() + "/" + name);
  }
  if (!found.box) {
    return {nullptr, plinthkit::Error("could not locate box \"" + name + "\"")};
  }
  auto& slot = registry.boxes[name];
  slot = std::make_unique<const platform::ResourceBox>(std::move(*found.box));
  return {slot.get(), plinthkit::Error()};
}

}  // namespace updater::resourcebox
