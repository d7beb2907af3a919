#include "run.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "common/base/random.h"
#include "common/fs/files.h"
#include "common/update/folder.h"
#include "common/update/install_record.h"
#include "common/update/run_folders.h"
#include "common/update/url_rule.h"
#include "common/update/version.h"
#include "events.h"
#include "run_folder.h"
#include "unzip.h"
#include "updater_log.h"

namespace zelk::updater {
namespace {

// Clean-ups registered as the run goes; they run in reverse order on every way out.
class Cleanups {
public:
    ~Cleanups() { runAll(); }
    void add(std::function<void()> f) { stack_.push_back(std::move(f)); }
    void runAll() {
        while (!stack_.empty()) {
            auto f = std::move(stack_.back());
            stack_.pop_back();
            f();
        }
    }

private:
    std::vector<std::function<void()>> stack_;
};

std::filesystem::path absoluteAppDir(const std::string& value, std::error_code& ec) {
    std::filesystem::path appDir = std::filesystem::absolute(fs::pathFromText(value), ec);
    if (ec) return {};
    appDir = appDir.lexically_normal();
    if (appDir.has_relative_path() && !appDir.has_filename()) appDir = appDir.parent_path();
    return appDir;
}

// A run without a manifest only finishes what an install that ended half way left (its record,
// or its record folder after a clean-up cut short), so the app can hand such a folder over
// without offering an update again.
bool holdsInterruptedInstall(const std::string& appDirValue) {
    std::error_code ec;
    const std::filesystem::path appDir = absoluteAppDir(appDirValue, ec);
    if (ec || appDirValue.empty()) return false;
    const auto state = update::installRecordState(appDir);
    return state == update::InstallRecordState::interrupted || state == update::InstallRecordState::needsRepair;
}

// The program --launch names, inside the application folder only: a relative path of plain
// names (the rule package entries follow: no "..", no drive, no leading separator), walked
// without following a link or junction, however the value is written; the program itself a
// regular file. A program that is not there yet passes unless mustExist; then it must be in the
// package (payload) when one is given.
Result<std::filesystem::path> launchTarget(const update::Folder& app, const std::string& value, bool mustExist,
                                           const update::Folder* payload = nullptr) {
    const Error refused("launch path not allowed: " + value);
    auto parts = safeEntryPath(value);
    if (!parts || parts->empty()) return refused;
    // The kind of the program in root: a file, missing, or anything else (refused).
    auto look = [&](const update::Folder& root) -> Result<update::EntryType> {
        update::Folder folder;
        const update::Folder* at = &root;
        for (size_t i = 0; i + 1 < parts->size(); ++i) {
            auto type = at->type((*parts)[i]);
            if (!type) return type.error();
            if (*type == update::EntryType::missing) return update::EntryType::missing;
            if (*type != update::EntryType::folder) return refused;
            auto next = at->openFolder((*parts)[i]);
            if (!next) return refused;
            folder = std::move(*next);
            at = &folder;
        }
        auto type = at->type(parts->back());
        if (!type) return type.error();
        if (*type != update::EntryType::file && *type != update::EntryType::missing) return refused;
        return *type;
    };
    auto inApp = look(app);
    if (!inApp) return inApp.error();
    if (*inApp == update::EntryType::missing && mustExist) {
        if (!payload) return refused;
        auto inPackage = look(*payload);
        if (!inPackage) return inPackage.error();
        if (*inPackage != update::EntryType::file) return refused;
    }
    std::filesystem::path program = app.path();
    for (const auto& part : *parts) program /= fs::pathFromText(part);
    return program;
}

class Run {
public:
    Run(const Options& o, RunContext& ctx) : o_(o), ctx_(ctx) {}

    int execute();

private:
    // The one way a run ends in failure.
    int exitf(const std::string& message) {
        const std::string line = message + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        logf(message);
        emitError(message);
        cleanups_.runAll();
        return 1;
    }

    enum class Progress { Unchanged, Indeterminate, Determinate };
    // The window (when there is one) gets status, detail and progress mode first; the event
    // carries the same two texts.
    void step(const char* status, const char* detail, Progress mode) {
        if (ui_) {
            ui_->SetStatus(status);
            ui_->SetDetail(detail);
            if (mode != Progress::Unchanged) ui_->SetIndeterminate(mode == Progress::Indeterminate);
        }
        emitStatus(status, detail);
    }

    // Puts back what the record holds, reported as a step of its own (window, event and log);
    // fails when some of it could not be put back, the record then left for a later run with a
    // note for the app. A record folder without its record is only cleared.
    Status rollBack(ChangeRecord& record, const char* detail);
    // Steps 16 to 18: the launch, "done" and the clean-ups.
    int finish(bool installed);

    const Options& o_;
    RunContext& ctx_;
    std::filesystem::path appDir_;
    // Every change to the application folder goes through this handle, no link followed.
    update::Folder app_;
    // Declared before the clean-ups, which remove and close them: they outlive them.
    std::optional<RunFolder> runFolder_;
    std::optional<PackageFile> package_;
    std::optional<update::Folder> payload_;
    Cleanups cleanups_;
    std::shared_ptr<updaterUI> ui_;
};

Status Run::rollBack(ChangeRecord& record, const char* detail) {
    if (!record.hasRecord()) {
        // The record went and the run ended before its kept files and the update window's old
        // files did.
        logf("clearing what an earlier update left");
        removeAsideFiles(app_);
        auto st = record.rollBack(ctx_.copyRetry);
        if (!st) noteRollbackFailure(app_, st.error().message());
        return st;
    }
    logf("rolling back " + std::to_string(record.size()) + " changes");
    step("Rolling back update", detail, Progress::Indeterminate);
    auto st = record.rollBack(ctx_.copyRetry);
    if (st) {
        logf("rollback complete");
        step("Update rolled back", "The previous version was restored", Progress::Unchanged);
    } else {
        logf("rollback incomplete: " + st.error().message());
        noteRollbackFailure(app_, st.error().message());
        step("Rollback incomplete", "The next update tries again", Progress::Unchanged);
    }
    return st;
}

int Run::execute() {
    // What killed runs left in the temporary folder goes first, whatever this run goes on to do
    // (refused for its options, or only handing over to the elevated copy); the notes reach the
    // log once it is open.
    std::error_code tempError;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(tempError);
    std::vector<std::string> leftovers;
    if (!tempError) leftovers = update::removeOldRunFolders(temp);

    // 1. Without a manifest, only a folder that holds an interrupted install has work to do.
    const bool restoreOnly = o_.manifest.empty() && holdsInterruptedInstall(o_.appDir);
    if ((o_.manifest.empty() && !restoreOnly) || o_.appDir.empty()) return exitf("manifest and app-dir are required");

    // 2.
    if (initLogger(o_.appDir).open) cleanups_.add(closeLogger);
    logf("zelk-updater started");
    for (const std::string& note : leftovers) logf(note);

    // 3.
    if (o_.ui) ui_ = ctx_.startUI();
    if (ui_) {
        cleanups_.add([ui = ui_] { ui->Close(); });
        step("Preparing update", "Checking update details", Progress::Unchanged);
    }

    // 4.
    std::error_code ec;
    appDir_ = absoluteAppDir(o_.appDir, ec);
    if (ec) return exitf("resolve app-dir: " + ec.message());
    const std::filesystem::path& appDir = appDir_;
    const std::filesystem::path lockPath = appDir / "updating.lock";

    // 5.
    if (!o_.elevated && ctx_.elevation.needsAdmin(appDir) && !ctx_.elevation.isAdmin()) {
        logf("elevation required");
        if (auto st = ctx_.elevation.relaunchAsAdmin(ctx_.args); !st) {
            std::filesystem::remove(lockPath, ec);
            return exitf("elevate: " + st.error().message());
        }
        cleanups_.runAll();
        return 0;
    }

    // 6.
    cleanups_.add([lockPath] {
        std::error_code ignored;
        std::filesystem::remove(lockPath, ignored);
    });
    const std::vector<std::string> names = splitCSV(o_.waitFor);
    auto app = update::Folder::open(appDir, update::FolderAccess::write);
    if (!app) return exitf("resolve app-dir: " + app.error().message());
    app_ = std::move(*app);
    // What runs that ended early left in the program folder: elevation probes.
    removeOldProbes(app_);
    // The program to start at the end is checked before anything changes.
    if (!o_.launch.empty()) {
        if (auto program = launchTarget(app_, o_.launch, false); !program) return exitf(program.error().message());
    }
    // An install that ended half way (its record held by no running update): taken now, so no
    // other run starts on it, and put back once the app's programs are gone.
    auto interrupted = ChangeRecord::resume(app_);
    if (!interrupted) {
        if (interrupted.error().code() != update::kRecordInUse) noteRollbackFailure(app_, interrupted.error().message());
        return exitf("restore interrupted update: " + interrupted.error().message());
    }

    // 7. Any wait past the grace period ends the same way, so a huge value changes nothing.
    step("Closing Zelk VPN", "Waiting for the app to exit", Progress::Indeterminate);
    const auto timeout = std::chrono::seconds(std::clamp<int64_t>(o_.timeout, -1, 86400));
    if (auto st = waitForProcesses(names, appDir, timeout, ctx_.processes, ctx_.timer); !st) {
        return exitf("wait for processes: " + st.error().message());
    }
    if (*interrupted) {
        if ((*interrupted)->hasRecord()) logf("found the record of an interrupted update");
        if (auto st = rollBack(**interrupted, "Restoring the files of an interrupted update"); !st) {
            // Let go of the record before the lock goes: a start of the app in between must not
            // find it held.
            interrupted->reset();
            return exitf("restore interrupted update: " + st.error().message());
        }
    }
    if (restoreOnly) return finish(false);

    // 8.
    step("Contacting update server", "Fetching update manifest", Progress::Indeterminate);
    auto manifest = fetchManifest(o_.manifest, ctx_.source);
    if (!manifest) return exitf("fetch manifest: " + manifest.error().message());

    // 9.
    if (manifest->url.empty() || manifest->sha256.empty()) return exitf("manifest missing url or sha256");
    if (auto st = update::ensureAllowedURL(manifest->url, ctx_.source.host); !st) {
        return exitf("manifest url not allowed: " + st.error().message());
    }

    // 10.
    if (!o_.currentVersion.empty()) {
        auto cmp = update::compareVersions(manifest->version, o_.currentVersion);
        if (!cmp) return exitf("version compare: " + cmp.error().message());
        if (*cmp <= 0) {
            return exitf("refusing downgrade (current=" + o_.currentVersion + ", manifest=" + manifest->version + ")");
        }
    }

    // 11.
    if (tempError) return exitf("temp dir: " + tempError.message());
    auto runFolder = RunFolder::create(temp);
    if (!runFolder) return exitf("temp dir: " + runFolder.error().message());
    auto& run = runFolder_.emplace(std::move(*runFolder));
    cleanups_.add([this] { runFolder_->remove(); });
    auto created = PackageFile::create(run.folder(), "update.zip");
    if (!created) return exitf("download: " + created.error().message());
    auto& package = package_.emplace(std::move(*created));
    // Runs before the folder's removal: Windows refuses to delete a file that is still open.
    cleanups_.add([this] { package_->close(); });

    // 12.
    step("Downloading update", "Starting download", Progress::Determinate);
    if (auto st = downloadFile(manifest->url, ctx_.source, package, ui_.get()); !st) {
        return exitf("download: " + st.error().message());
    }

    // 13.
    step("Verifying package", "Checking integrity", Progress::Indeterminate);
    if (auto st = verifySHA256(package, manifest->sha256); !st) return exitf("sha256: " + st.error().message());

    // 14.
    step("Installing update", "Extracting files", Progress::Indeterminate);
    if (auto st = run.folder().makeFolder("payload", 0700); !st) return exitf("unzip: " + st.error().message());
    auto opened = run.folder().openFolder("payload");
    if (!opened) return exitf("unzip: " + opened.error().message());
    auto& payload = payload_.emplace(std::move(*opened));
    // Closed before the folder's removal: Windows removes a folder only once no handle is open.
    cleanups_.add([this] { payload_.reset(); });
    if (auto st = unzip(std::move(package), payload); !st) return exitf("unzip: " + st.error().message());
    // The program to start is a file, in the folder or in the package, before anything is installed.
    if (!o_.launch.empty()) {
        if (auto program = launchTarget(app_, o_.launch, true, &payload); !program) {
            return exitf(program.error().message());
        }
    }

    // 15. Every change is recorded before it is made; a failure puts them all back.
    step("Installing update", "Applying changes", Progress::Indeterminate);
    auto record = ChangeRecord::begin(app_);
    if (!record) return exitf("copy: " + record.error().message());
    Status copied = copyDir(payload, app_, *record, ctx_.copyRetry);
    if (copied) copied = record->commit();
    if (!copied) {
        {
            ChangeRecord held = std::move(*record);
            static_cast<void>(rollBack(held, "Restoring the previous version"));
        }  // let go of before the lock goes
        return exitf("copy: " + copied.error().message());
    }
    return finish(true);
}

int Run::finish(bool installed) {
    // 16. The path was checked before the install, and is again now that the files are there.
    if (!o_.launch.empty()) {
        step("Finishing up", "Launching Zelk VPN", Progress::Indeterminate);
        auto program = launchTarget(app_, o_.launch, false);
        if (!program) return exitf("launch: " + program.error().message());
        if (auto st = launchProgram(*program, appDir_); !st) return exitf("launch: " + st.error().message());
    }

    // 17, 18.
    if (installed) logf("update complete");
    emitDone();
    cleanups_.runAll();
    return 0;
}

}  // namespace

int runUpdate(const Options& options, RunContext& ctx) {
    Run run(options, ctx);
    return run.execute();
}

}  // namespace zelk::updater
