#include "common/update/run_folders.h"

#include "common/base/strings.h"
#include "common/fs/files.h"

namespace zelk::update {

bool isRunFolderName(std::string_view name) {
    if (!startsWith(name, kRunFolderPrefix) || name.size() == kRunFolderPrefix.size()) return false;
    return name.substr(kRunFolderPrefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

Result<Folder> openWorkFolder(const Folder& temp, bool create) {
    const std::string name(kWorkFolder);
    auto type = temp.type(name);
    if (!type) return type.error();
    if (*type == EntryType::missing) {
        if (!create) return Folder();
        if (auto st = temp.makeFolder(name, 0700); !st) {
            // Made by another run meanwhile: taken as it is, after the checks below.
            auto now = temp.type(name);
            if (!now || *now != EntryType::folder) return st.error();
        }
    }
    auto work = temp.openFolder(name);
    if (!work) return work.error();
    if (auto st = work->checkOwnPrivate(); !st) return st.error();
    return work;
}

std::vector<std::string> removeOldRunFolders(const std::filesystem::path& temp) {
    std::vector<std::string> notes;
    auto base = Folder::open(temp, FolderAccess::write);
    if (!base) return notes;
    auto work = openWorkFolder(*base, false);
    if (!work || !work->isOpen()) {
        if (!work) notes.push_back("old temporary folders: " + work.error().message());
        return notes;
    }
    auto names = work->list();
    if (!names) return notes;
    for (const auto& name : *names) {
        if (!isRunFolderName(name)) continue;
        auto type = work->type(name);
        if (!type) continue;
        if (*type == EntryType::link) {
            static_cast<void>(work->removeFile(name));
            continue;
        }
        if (*type != EntryType::folder) continue;
        auto removed = work->removeTreeUnlessHeld(name);
        if (!removed) {
            notes.push_back("old temporary folder left: " + removed.error().message());
        } else if (*removed) {
            notes.push_back("removed the temporary folder of an earlier run: " + fs::pathText(work->pathOf(name)));
        }
    }
    // Gone with the last run's folder; kept while another run's (or anything else) is in it.
    *work = Folder();
    static_cast<void>(base->removeFolder(kWorkFolder));
    return notes;
}

}  // namespace zelk::update
