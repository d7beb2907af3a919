#include <algorithm>

#include "common/fs/files.h"
#include "common/fs/folder.h"

namespace zelk::fs {

bool isPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Result<Folder> Folder::openParentOf(const std::filesystem::path& root, const std::filesystem::path& file, bool create,
                                    unsigned mode) {
    const std::filesystem::path rel = file.parent_path().lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") {
        return Error(pathText(file) + " does not lie below " + pathText(root));
    }
    return open(root, rel == "." ? std::filesystem::path() : rel, create, mode);
}

Result<size_t> removeAtomicWriteTemps(const Folder& folder, const std::vector<std::string>& targets) {
    auto names = folder.list();
    if (!names) return names.error();
    size_t removed = 0;
    Status first;
    for (const std::string& name : *names) {
        const bool ours = std::any_of(targets.begin(), targets.end(),
                                      [&](const std::string& t) { return isAtomicWriteTemp(name, t); });
        if (!ours) continue;
        // A link or folder of that name is no temporary file of ours: left alone.
        auto info = folder.stat(name);
        if (!info || info->kind != EntryKind::file) continue;
        auto gone = folder.remove(name);
        if (gone && *gone) {
            ++removed;
        } else if (!gone && first) {
            first = gone.error();
        }
    }
    if (!first) return first.error();
    return removed;
}

}  // namespace zelk::fs
