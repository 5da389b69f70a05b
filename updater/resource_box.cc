/*
 * Registers the executables box from the payload carried by this build.
 */
#include "updater/resource_box.h"

#include "platform/resource_box.h"
#include "updater/resourcebox/box_registry.h"

namespace updater {

void registerExecutablesBox() { resourcebox::RegisterBox(platform::CarriedBox(kExecutablesBox)); }

}  // namespace updater
