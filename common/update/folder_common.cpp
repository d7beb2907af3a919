#include <mutex>
#include <utility>

#include "common/fs/files.h"
#include "common/update/folder.h"
#include "common/update/folder_internal.h"

namespace zelk::update {
namespace {

std::mutex hookMutex;
FileOpHook& currentHook() {
    static FileOpHook hook;
    return hook;
}

}  // namespace

void setFileOpHook(FileOpHook hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    currentHook() = std::move(hook);
}

Status fileOpHook(FileOp op, const std::filesystem::path& path) {
    FileOpHook hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = currentHook();
    }
    if (!hook) return {};
    return hook(op, path);
}

Status checkComponent(std::string_view name) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return Error("not a single path component: \"" + std::string(name) + "\"");
    }
    return {};
}

std::filesystem::path Folder::pathOf(std::string_view name) const { return path_ / fs::pathFromText(name); }

Result<Folder> openBelow(const Folder& root, const std::vector<std::string>& parts) {
    if (parts.empty()) return Error("no path below " + fs::pathText(root.path()));
    auto folder = root.openFolder(parts.front());
    for (size_t i = 1; folder && i < parts.size(); ++i) folder = folder->openFolder(parts[i]);
    return folder;
}

Status removeTree(const Folder& parent, std::string_view name) {
    auto type = parent.type(name);
    if (!type) return type.error();
    if (*type == EntryType::missing) return {};
    if (*type != EntryType::folder) return parent.removeFile(name);
    auto folder = parent.openFolder(name);
    if (!folder) {
        // Swapped for a link since it was looked at: the link itself goes.
        if (folder.error().code() == kLinkRefused) return parent.removeFile(name);
        return folder.error();
    }
    Status first;
    auto names = folder->list();
    if (!names) return names.error();
    for (const auto& child : *names) {
        if (auto st = removeTree(*folder, child); !st && first) first = st;
    }
    // Windows removes a folder only once no handle without delete sharing is open on it.
    *folder = Folder();
    if (auto st = parent.removeFolder(name); !st && first) first = st;
    return first;
}

}  // namespace zelk::update
