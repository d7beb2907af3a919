#include "common/base/free_memory.h"

namespace zelk {

// The Windows heap already hands blocks past its own threshold (512 KiB on 64-bit) to
// VirtualAlloc and frees them back, and decommits large free ranges.
void returnLargeBlocksWhenFreed() {}

}  // namespace zelk
