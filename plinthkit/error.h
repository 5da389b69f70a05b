// The system's error type, as the support library and the program use it.
// It is defined in the platform layer so that OS errors are turned into it
// where they arise.
#pragma once

#include "platform/error.h"

namespace plinthkit {

using Error = platform::Error;
using platform::OsError;

}  // namespace plinthkit
