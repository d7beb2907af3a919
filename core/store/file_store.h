#pragma once
// The profile list in one file, profiles.dat in the data folder, protected for the current user
// (the data-protection API on Windows). A file whose data is bad is moved aside and the store
// starts empty; a failure of the machine itself (an unreadable file, a protector that does not
// work at all) is returned, so the start-up stops instead of throwing the user's data away.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/base/result.h"
#include "common/protect/data_protector.h"
#include "core/profile/profile.h"

namespace zelk::store {

// The largest profiles.dat an import may make, and the code of the error that refuses more.
inline constexpr size_t kMaxStoreBytes = size_t{16} << 20;
inline constexpr int kStoreFull = 28;  // ENOSPC's number

class FileStore {
public:
    FileStore(std::filesystem::path path, DataProtector& protector);

    const std::filesystem::path& Path() const { return path_; }

    Result<std::vector<profile::Profile>> LoadAll();
    // Writes {"version": 1, "profiles": [...]} protected, to a temporary file renamed over the
    // old one (0600, folder 0700). A file that would be larger than maxBytes is not written
    // (kStoreFull). Callers serialise their calls.
    Status SaveAll(const std::vector<profile::Profile>& profiles, size_t maxBytes = SIZE_MAX);

private:
    Status moveCorruptFile(const char* reason);
    // Tells a blob the protector refuses from a protector that cannot work here at all.
    bool protectorWorks();

    std::filesystem::path path_;
    DataProtector& protector_;
};

// The JSON text inside the protected file.
std::string encodePayload(const std::vector<profile::Profile>& profiles);
Result<std::vector<profile::Profile>> decodePayload(std::string_view text);

}  // namespace zelk::store
