#include "common/guard/user_folder.h"

#include <system_error>

#include "common/fs/files.h"

namespace zelk::guard {
namespace {

Status ownedBy(const fs::Folder& folder, const std::string& user) {
    auto owner = folder.owner();
    if (!owner) return owner.error();
    if (*owner == user) return {};
    return Error(fs::pathText(folder.path()) + " belongs to another user (" + *owner + ")", kNotTheUsers);
}

}  // namespace

Result<fs::Folder> openUserFolder(const std::filesystem::path& dir, bool create) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(dir, ec);
    if (ec) return Error(fs::pathText(dir) + ": " + ec.message());
    abs = abs.lexically_normal();
    // "C:\Data\" and "C:\Data" are one folder.
    if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
    auto user = fs::runningUser();
    if (!user) return user.error();
    auto at = fs::Folder::open(abs.root_path(), {});
    if (!at) return at.error();
    fs::Folder folder = std::move(*at);
    for (const auto& part : abs.relative_path()) {
        const std::string name = fs::pathText(part);
        if (create) {
            auto info = folder.stat(name);
            if (!info) return info.error();
            if (info->kind == fs::EntryKind::missing) {
                // A folder the user could not have made there is not made for them either.
                if (auto st = ownedBy(folder, *user); !st) {
                    return Error::wrap("no folder is made for the user in " + fs::pathText(folder.path()), st.error());
                }
                auto made = folder.subForUser(name);
                if (!made) return made.error();
                folder = std::move(*made);
                continue;
            }
        }
        auto next = folder.sub(name);
        if (!next) return next.error();
        folder = std::move(*next);
    }
    if (auto st = ownedBy(folder, *user); !st) return st.error();
    return folder;
}

}  // namespace zelk::guard
