#include "app/services/update_service_copy.h"

#include "common/base/random.h"
#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/guard/program_folder.h"
#include "common/log/log.h"

namespace zelk::app {
namespace {

using update::EntryType;
using update::File;
using update::Folder;
using update::FolderAccess;

constexpr size_t kCopyBlock = 1 << 20;
constexpr size_t kNameDigits = 16;

Result<std::string> randomFolderName() {
    uint8_t b[kNameDigits / 2];
    if (auto st = randomFill(b, sizeof b); !st) return st.error();
    std::string name(kUpdaterCopyFolderPrefix);
    for (uint8_t byte : b) {
        name += "0123456789abcdef"[byte >> 4];
        name += "0123456789abcdef"[byte & 0xF];
    }
    return name;
}

// The updater's bytes into the new file, flushed.
Status copyInto(File& from, File& to) {
    std::string buffer(kCopyBlock, '\0');
    while (true) {
        auto n = from.read(buffer.data(), buffer.size());
        if (!n) return n.error();
        if (*n == 0) break;
        if (auto st = to.write(std::string_view(buffer.data(), *n)); !st) return st;
    }
    return to.sync();
}

// The copy in folder, written and closed, then open again for reading only: from then on no
// process can write it (on Windows nor rename nor delete it) while it is held.
Result<File> writeCopy(const Folder& folder, const std::filesystem::path& updater, const std::string& fileName) {
    auto source = Folder::open(updater.parent_path(), FolderAccess::read);
    if (!source) return source.error();
    auto from = source->openFile(fs::pathText(updater.filename()));
    if (!from) return from.error();
    {
        auto to = folder.createFile(fileName, 0700);
        if (!to) return to.error();
        if (auto st = copyInto(*from, *to); !st) return st.error();
    }
    return folder.openFile(fileName);
}

}  // namespace

bool isUpdaterCopyFolderName(std::string_view name) {
    if (!startsWith(name, kUpdaterCopyFolderPrefix)) return false;
    const std::string_view digits = name.substr(kUpdaterCopyFolderPrefix.size());
    return digits.size() == kNameDigits && digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<UpdaterCopy> UpdaterCopy::make(const std::filesystem::path& machineFolder, const std::filesystem::path& updater,
                                      const std::string& fileName) {
    auto machine = Folder::open(machineFolder, FolderAccess::write);
    if (!machine) return machine.error();
    auto name = randomFolderName();
    if (!name) return name.error();
    auto folder = machine->makeAdminFolder(*name);
    if (!folder) return folder.error();
    auto file = writeCopy(*folder, updater, fileName);
    // Checked as it is, copy and all, while both are held: the folders above included, so no
    // other user can move the machine folder aside and put another in its place either.
    Status safe = file ? guard::checkAdminOnlyFolder(folder->path()) : Status(file.error());
    if (!safe && file && !keepsAccessLists(folder->path())) {
        log::line("update: the system keeps no access lists for " + fs::pathText(folder->path()) +
                  "; the updater's copy there is as safe as the system allows (" + safe.error().message() + ")");
        safe = {};
    }
    if (!safe) {
        // Windows removes what is open only once it is closed.
        if (file) *file = File();
        *folder = Folder();
        static_cast<void>(update::removeTree(*machine, *name));
        return safe.error();
    }
    const std::filesystem::path path = folder->pathOf(fileName);
    return UpdaterCopy(std::move(*folder), std::move(*file), path);
}

std::vector<std::string> removeOldUpdaterCopies(const std::filesystem::path& machineFolder) {
    std::vector<std::string> notes;
    auto machine = Folder::open(machineFolder, FolderAccess::write);
    if (!machine) return notes;
    auto names = machine->list();
    if (!names) return notes;
    for (const auto& name : *names) {
        if (!isUpdaterCopyFolderName(name)) continue;
        auto type = machine->type(name);
        if (!type) continue;
        if (*type == EntryType::link) {
            static_cast<void>(machine->removeFile(name));
            continue;
        }
        if (*type != EntryType::folder) continue;
        auto removed = machine->removeTreeUnlessHeld(name);
        if (!removed) {
            notes.push_back("an old copy of the updater left: " + removed.error().message());
        } else if (*removed) {
            notes.push_back("removed an old copy of the updater: " + fs::pathText(machine->pathOf(name)));
        }
    }
    return notes;
}

}  // namespace zelk::app
