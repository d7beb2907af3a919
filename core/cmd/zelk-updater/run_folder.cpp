#include "run_folder.h"

#include "common/base/random.h"
#include "common/base/strings.h"
#include "common/fs/files.h"
#include "updater_log.h"

namespace zelk::updater {
namespace {

using update::EntryType;
using update::Folder;
using update::FolderAccess;

bool isRunFolderName(std::string_view name) {
    if (!startsWith(name, kRunFolderPrefix) || name.size() == kRunFolderPrefix.size()) return false;
    return name.substr(kRunFolderPrefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

// The updater's own folder in temp: made private when missing; refused when a link stands in its
// place or (Linux) another user owns it or may write to it.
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

}  // namespace

Result<RunFolder> RunFolder::create(const std::filesystem::path& temp) {
    auto base = Folder::open(temp, FolderAccess::write);
    if (!base) return base.error();
    Error last("mkdir " + fs::pathText(temp / std::filesystem::path(kWorkFolder) / "zelk-update-*") + ": file exists");
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Opened again each time: another run may have removed it, empty, meanwhile.
        auto work = openWorkFolder(*base, true);
        if (!work) return work.error();
        uint32_t n = 0;
        if (auto st = randomFill(reinterpret_cast<uint8_t*>(&n), sizeof n); !st) return st.error();
        const std::string name = std::string(kRunFolderPrefix) + std::to_string(n);
        auto run = work->makeHeldFolder(name, 0700);
        if (run) return RunFolder(std::move(*base), std::move(*work), std::move(*run), name);
        last = run.error();
    }
    return last;
}

void RunFolder::remove() {
    if (!work_.isOpen()) return;
    // Windows deletes a folder only once the handle that holds it is closed.
    run_ = Folder();
    if (auto st = update::removeTree(work_, name_); !st) logf("temporary folder left: " + st.error().message());
    work_ = Folder();
    // Fails while another run's folder is in it.
    static_cast<void>(temp_.removeFolder(kWorkFolder));
}

void removeOldRunFolders(const std::filesystem::path& temp) {
    auto base = Folder::open(temp, FolderAccess::write);
    if (!base) return;
    auto work = openWorkFolder(*base, false);
    if (!work || !work->isOpen()) {
        if (!work) logf("old temporary folders: " + work.error().message());
        return;
    }
    auto names = work->list();
    if (!names) return;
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
            logf("old temporary folder left: " + removed.error().message());
        } else if (*removed) {
            logf("removed the temporary folder of an earlier run: " + fs::pathText(work->pathOf(name)));
        }
    }
    // Gone with the last run's folder; kept while another run's (or anything else) is in it.
    *work = Folder();
    static_cast<void>(base->removeFolder(kWorkFolder));
}

}  // namespace zelk::updater
