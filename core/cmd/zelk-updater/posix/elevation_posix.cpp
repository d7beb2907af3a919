// Elevation on Linux: the folder probe is real; being root counts as administrator; an elevated
// copy cannot be started (there is no consent prompt to hand over to).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/base/random.h"
#include "platform.h"

namespace zelk::updater {
namespace {

class PosixElevation final : public Elevation {
public:
    bool needsAdmin(const std::filesystem::path& folder) override {
        // A file without a name (O_TMPFILE) asks the same question and leaves nothing behind,
        // however the run ends; file systems without it get the named probe.
        const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (unnamed >= 0) {
            ::close(unnamed);
            return false;
        }
        if (errno == EACCES || errno == EPERM) return true;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
        uint32_t n = 0;
        if (!randomFill(reinterpret_cast<uint8_t*>(&n), sizeof n)) return false;
        const std::filesystem::path probe = folder / (".zelk-admin-check-" + std::to_string(n));
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return errno == EACCES || errno == EPERM;
        ::close(fd);
        ::unlink(probe.c_str());
        return false;
    }

    bool isAdmin() override { return ::geteuid() == 0; }

    Status relaunchAsAdmin(const std::vector<std::string>&) override { return Error("elevation not supported"); }
};

}  // namespace

std::unique_ptr<Elevation> systemElevation() { return std::make_unique<PosixElevation>(); }

}  // namespace zelk::updater
