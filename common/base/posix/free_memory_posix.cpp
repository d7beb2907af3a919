#include "common/base/free_memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelk {

void returnLargeBlocksWhenFreed() {
#if defined(__GLIBC__)
    // Setting either fixes both: glibc stops moving them after each free of a mapped block.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
#endif
}

}  // namespace zelk
