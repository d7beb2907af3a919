#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/base/random.h"

namespace zelk {

Status randomFill(uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = getrandom(data + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::string("getrandom: ") + std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace zelk
