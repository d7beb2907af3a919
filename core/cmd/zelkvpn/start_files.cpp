#include "core/cmd/zelkvpn/start_files.h"

#include "common/base/random.h"
#include "common/fs/files.h"
#include "common/fs/folder.h"
#include "common/fs/machine_folder.h"
#include "common/log/log.h"
#include "core/config/data_dir.h"
#include "core/config/protected_folder.h"

namespace zelk::cmd {
namespace {

// A folder of this run's own in a temporary folder no user can change (config::runFolderParent),
// closed to everyone else.
Result<std::filesystem::path> runFolder() {
    uint8_t rnd[4];
    if (auto st = randomFill(rnd, sizeof rnd); !st) return st.error();
    std::string name = "zelkvpn-core-";
    for (uint8_t b : rnd) name += {"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 0xF]};
    auto parent = config::runFolderParent();
    if (!parent) return parent.error();
    const std::filesystem::path dir = *parent / name;
    if (auto st = fs::createPrivateDir(dir); !st) return st.error();
    return dir;
}

}  // namespace

Result<CoreFiles> openCoreFiles() {
    CoreFiles files;
    auto dir = config::protectedUserFolder();
    if (dir) {
        files.dir = *dir;
    } else {
        files.unprotected = dir.error().message();
        auto run = runFolder();
        if (!run) return Error::wrap("no folder for the core's files", run.error());
        files.dir = *run;
        log::line("start: no protected folder for the core's files (" + files.unprotected +
                  "); settings, profiles and logs are kept for this run only, in " + fs::pathText(files.dir) +
                  " (removed when the core ends), and the data folder's files stay where they are");
    }
    if (auto logs = fs::Folder::open(files.dir, "logs", true, 0700); !logs) return logs.error();
    return files;
}

void removeRunFolder(const CoreFiles& files) {
    if (files.unprotected.empty()) return;
    // The folder is this run's own (0700, or Administrators and SYSTEM only) in a folder where no
    // user can rename it: nothing in it is another's, and the walk follows no link.
    std::error_code ec;
    std::filesystem::remove_all(files.dir, ec);
    if (ec) log::line("core: the folder of this run's files " + fs::pathText(files.dir) + " stays: " + ec.message());
}

void moveUserFiles(const std::filesystem::path& dataDir, const std::filesystem::path& coreDir) {
    auto to = fs::Folder::open(coreDir, "");
    if (!to) {
        log::line("start: nothing moved from the data folder: " + to.error().message());
        return;
    }
    std::optional<fs::Folder> from;
    for (const std::string_view name : kMovedFiles) {
        auto there = to->stat(name);
        if (!there || there->kind != fs::EntryKind::missing) continue;
        if (!from) {
            auto opened = config::openDataFolder(dataDir);
            if (!opened) {
                if (opened.error().code() != fs::kNotFound) {
                    log::line("start: the data folder's files were not moved: " + opened.error().message());
                }
                return;
            }
            from = std::move(*opened);
        }
        auto data = from->read(name, kMovedFileMaxBytes);
        if (!data) {
            if (data.error().code() != fs::kNotFound) {
                log::line("start: " + fs::pathText(from->pathOf(name)) + " was not moved: " + data.error().message());
            }
            continue;
        }
        if (auto st = to->writeAtomic(name, *data, 0600); !st) {
            log::line("start: " + fs::pathText(from->pathOf(name)) + " was not moved: " + st.error().message());
            continue;
        }
        const auto removed = from->remove(name);
        log::line("start: moved " + std::string(name) + " from the data folder " + fs::pathText(from->path()) + " to " +
                  fs::pathText(coreDir) + (removed ? std::string() : "; its old copy stays: " + removed.error().message()));
    }
}

void removeLeftoverTemps(const std::filesystem::path& root, const std::filesystem::path& rel,
                         const std::vector<std::string>& names) {
    auto folder = fs::Folder::open(root, rel);
    Result<size_t> removed = folder ? fs::removeAtomicWriteTemps(*folder, names) : Result<size_t>(folder.error());
    if (!removed) {
        log::line("start: leftover temporary files: " + removed.error().message());
    } else if (*removed > 0) {
        log::line("start: removed " + std::to_string(*removed) + " leftover temporary files");
    }
}

std::unique_ptr<platform::JournalStore> openJournal(const std::filesystem::path& dataDir, std::string& noFolder) {
    const std::string name(platform::kJournalFileName);
    auto machine = fs::machineFolderPath();
    if (!machine || !config::liesInMachineFolder(dataDir, *machine)) {
        auto data = config::openDataFolder(dataDir);
        const auto removed = data ? data->remove(name) : Result<bool>(false);
        if (removed && *removed) {
            log::line(
                "start: a network journal in the data folder was removed unread (the journal lives in a folder "
                "only administrators can write)");
        }
    }
    auto dir = config::protectedDataFolder();
    if (!dir) {
        noFolder = dir.error().message();
        log::line("start: no protected folder for the network journal: " + noFolder +
                  "; network changes are recorded in memory only, and a connect with the kill switch on is refused");
        return nullptr;
    }
    removeLeftoverTemps(dir->parent_path(), dir->filename(), {name});
    return platform::journalFile(*dir / name);
}

}  // namespace zelk::cmd
