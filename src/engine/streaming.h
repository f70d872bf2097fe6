#pragma once

namespace tarnvale {

// Abandons every stream whose producer still runs and waits until those producers have ended.
// For the process's exit: a producer still running then would use pools and GDAL while static
// storage is torn down.
void end_streams();

} // namespace tarnvale
