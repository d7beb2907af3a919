#pragma once
// Protects data for the current user: only the same user on the same machine can read it back.
// Windows: the data-protection API (CryptProtectData, user scope). Elsewhere: AES-256-GCM under
// a per-user key file that only the owner can read.

#include <memory>
#include <string>
#include <string_view>

#include "common/base/result.h"

namespace zelk {

class DataProtector {
public:
    virtual ~DataProtector() = default;
    virtual Result<std::string> protect(std::string_view data) = 0;
    // Refuses data that this user's protector did not write, and data that was changed.
    virtual Result<std::string> unprotect(std::string_view blob) = 0;
};

// The protector of this host for the current user. Fails when the platform's facility cannot
// be loaded (Windows: "failed to load Crypt32.dll" / "failed to load Kernel32.dll").
Result<std::unique_ptr<DataProtector>> makeUserDataProtector();

}  // namespace zelk
