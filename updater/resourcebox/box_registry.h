// The box registry: a process-wide table from box name to resource box.
//
// Boxes are registered when the program starts, before any other thread
// runs; afterwards any thread may look them up. A name can be registered
// once. Registered boxes live until the process ends.
#pragma once

#include <string>

#include "platform/resource_box.h"
#include "plinthkit/error.h"

namespace updater::resourcebox {

// Enters `box` under its name. When a box of that name is already
// registered, the process stops at once with status 2 and a line naming the
// box on the error stream; nothing is logged.
void RegisterBox(platform::ResourceBox box);

struct FindResult {
  const platform::ResourceBox* box = nullptr;
  plinthkit::Error err;
};

// Looks a box up: first among the registered boxes, then in a zip archive
// appended to the program's own executable (entries under "NAME/"), then as
// the folder NAME beside the executable. A box found the second or third way
// is kept for the rest of the run.
FindResult FindBox(const std::string& name);

}  // namespace updater::resourcebox
