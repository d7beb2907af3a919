#include "app/services/stores.h"

#include <QDir>
#include <QFileInfo>

#include "common/fs/files.h"
#include "common/fs/machine_folder.h"
#include "common/guard/user_folder.h"

namespace zelk::app {
namespace {

std::filesystem::path toPath(const QString& s) { return fs::pathFromText(QDir::cleanPath(s).toStdString()); }

// The folders the app takes as the system gives them.
std::vector<std::filesystem::path> knownRoots() {
    std::vector<std::filesystem::path> roots;
    if (auto machine = fs::machineFolderPath()) roots.push_back(machine->parent_path());
    roots.push_back(toPath(QDir::tempPath()));
    return roots;
}

// The user's own folders: whatever names them (APPDATA, USERPROFILE, the shell's folder settings)
// is the user's to change, so the app data folder and anything below one of these is taken only as
// the user's own (guard::openUserFolder).
std::vector<std::filesystem::path> userRoots() {
    std::vector<std::filesystem::path> roots;
    for (const char* name : {"APPDATA", "USERPROFILE"}) {
        const QString v = qEnvironmentVariable(name);
        if (!v.isEmpty()) roots.push_back(toPath(v));
    }
    roots.push_back(toPath(appDataFolder()));
    return roots;
}

bool below(const std::filesystem::path& dir, const std::filesystem::path& root) {
    const auto rel = dir.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

QString appDataFolder() {
    QString base = qEnvironmentVariable("APPDATA");
    if (base.isEmpty()) base = QDir::tempPath();
    return QDir::cleanPath(base + QStringLiteral("/ZelkVPN"));
}

QString coreLogFolder() {
    auto dir = fs::machineUserFolderPath();
    if (!dir) return {};
    return QString::fromStdString(fs::pathText(*dir / "logs"));
}

std::string fileNameOf(const QString& file) { return QFileInfo(file).fileName().toStdString(); }

Result<fs::Folder> openFolder(const QString& folder, bool create) {
    const std::filesystem::path dir = toPath(QFileInfo(folder).absoluteFilePath());
    for (const auto& root : userRoots()) {
        if (dir == root || below(dir, root)) return guard::openUserFolder(dir, create);
    }
    std::optional<std::filesystem::path> best;
    for (const auto& root : knownRoots()) {
        // The outermost known root holding the folder: every folder below it is checked (a
        // user's AppData swapped for a junction shows too).
        if (below(dir, root) && (!best || below(*best, root))) best = root;
    }
    const std::filesystem::path root = best ? *best : dir;
    // The root is taken as the system gives it, made when missing.
    if (create) {
        if (auto st = fs::createDirs(root, 0700); !st) return st.error();
    }
    const std::filesystem::path rel = dir.lexically_relative(root);
    return fs::Folder::open(root, rel == "." ? std::filesystem::path() : rel, create, 0700);
}

Result<fs::Folder> openFolderOf(const QString& file, bool create) {
    return openFolder(QFileInfo(file).absolutePath(), create);
}

}  // namespace zelk::app
