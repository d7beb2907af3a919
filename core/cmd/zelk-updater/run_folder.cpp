#include "run_folder.h"

#include "common/base/random.h"
#include "common/fs/files.h"
#include "common/update/run_folders.h"
#include "updater_log.h"

namespace zelk::updater {

using update::Folder;
using update::FolderAccess;

Result<RunFolder> RunFolder::create(const std::filesystem::path& temp) {
    auto base = Folder::open(temp, FolderAccess::write);
    if (!base) return base.error();
    Error last("mkdir " + fs::pathText(temp / std::filesystem::path(update::kWorkFolder) / "zelk-update-*") +
               ": file exists");
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Opened again each time: another run may have removed it, empty, meanwhile.
        auto work = update::openWorkFolder(*base, true);
        if (!work) return work.error();
        uint32_t n = 0;
        if (auto st = randomFill(reinterpret_cast<uint8_t*>(&n), sizeof n); !st) return st.error();
        const std::string name = std::string(update::kRunFolderPrefix) + std::to_string(n);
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
    static_cast<void>(temp_.removeFolder(update::kWorkFolder));
}

}  // namespace zelk::updater
