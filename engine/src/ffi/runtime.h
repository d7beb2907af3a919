#pragma once
// RUNTIME: the process-wide task runtime the engine exports run their work on.

#include "engine/src/lib/task_runtime.h"

namespace zelk::engine {

// Made by the first call that needs it (concurrent first callers wait for that one creation)
// and kept until the process ends. Null for good when it could not be made: the failure is
// reported once, on standard error and in a message box.
TaskRuntime* shared_runtime();

}  // namespace zelk::engine
