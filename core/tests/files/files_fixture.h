#pragma once
// The built core in a home whose data folder belongs to another user (uid 65534, the stand-in
// for the user-level processes of a split administrator token), with the planting done by that
// user alone; and what a file outside looked like, to tell that nothing touched it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json/json.h"
#include "core/tests/support/core_process.h"
#include "winsim/host.h"

namespace zelk::testing {

inline constexpr uid_t kOtherUser = 65534;

// Runs fn in a child process as kOtherUser; true when fn returned true there.
bool runAsOtherUser(const std::function<bool()>& fn);

// A child process of kOtherUser running fn until stop() or destruction.
class OtherUserProcess {
public:
    explicit OtherUserProcess(const std::function<void()>& fn);
    ~OtherUserProcess();
    void stop();

private:
    pid_t pid_ = -1;
};

// A proxy configuration of the user's: a SOCKS inbound on port, a server of theirs, its logs in
// logDir.
std::string theirProxyConfiguration(const std::filesystem::path& logDir, uint16_t port);

// As the user: puts text at dir/name, and puts it back whenever anything else replaces it (watched
// with inotify; its own replacement is told apart by the rename's cookie). Runs until its process
// is killed.
void keepPuttingBack(const std::filesystem::path& dir, const std::string& name, const std::string& text);

// The file's text; "" when it cannot be read.
std::string textOf(const std::filesystem::path& path);

// Bytes, size, mode, owner and modification time of every file below dir (links as links), by
// path relative to dir.
std::map<std::string, std::string> snapshotOf(const std::filesystem::path& dir);

// A core home whose simulated host lies beside the homes' folders (not in the data folder, which
// here is the other user's), with the given app.json members (no DataDir unless given).
class FilesHome {
public:
    FilesHome();
    ~FilesHome();
    CoreHome home;
    std::filesystem::path hostState() const { return home.root() / "winsim-host.json"; }
    // app.json in the default data folder, written as the user would: HTTPListen on a free port
    // plus the members given.
    void writeAppJson(const json::Json& members) const;
    // Hands the default data folder (and what is in it) to kOtherUser; cores then start as the
    // elevated half of that user's token (CoreProcess::ElevatedFor), whose folder it is.
    void giveDataFolderAway();

    // Starts the core; false when it does not come up.
    bool start();
    std::unique_ptr<CoreProcess> core;
    uint16_t port = 0;
    std::shared_ptr<winsim::Host> host() const;

    // Imports the connectable link; its id.
    std::string importLink() const;
    bool setKillSwitch(bool on) const;

private:
    bool elevatedForOther_ = false;
    std::string oldState_;
    std::string oldLog_;
    std::string oldTemp_;
};

}  // namespace zelk::testing
