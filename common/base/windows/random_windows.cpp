#include <windows.h>
#include <bcrypt.h>

#include "common/base/random.h"

namespace zelk {

Status randomFill(uint8_t* data, size_t size) {
    // BCryptGenRandom with the system-preferred generator (no algorithm handle to open).
    while (size > 0) {
        const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
        const NTSTATUS st = BCryptGenRandom(nullptr, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (st < 0) return Error("BCryptGenRandom failed");
        data += chunk;
        size -= chunk;
    }
    return {};
}

}  // namespace zelk
