#pragma once
// The core's own log file, logs\zelkvpn-core.log in its own folder (the user's folder in the
// machine folder): the same lines as its standard error, which the runner discards on Windows.
// The file stays below maxBytes: a write that reaches it moves the file to zelkvpn-core.old.log
// (replacing the one before, by a rename inside the folder) and the next line starts a new file,
// so the two hold at most twice maxBytes. The folder and the files are reached through fs::Folder:
// a link in their place is never written through, cut or renamed. The text is UTF-8: anything
// ill-formed (a system message in the ANSI code page) is written with U+FFFD in its place.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/result.h"

namespace zelk::logs {

inline constexpr std::string_view kCoreLogName = "zelkvpn-core.log";
inline constexpr std::string_view kCoreLogOldName = "zelkvpn-core.old.log";
inline constexpr uint64_t kCoreLogMaxBytes = 1024 * 1024;
// Lines written before the folder is known (the configuration names it) wait in memory, up to
// this many bytes; older ones are dropped first.
inline constexpr size_t kCoreLogPendingBytes = 64 * 1024;

class CoreLogFile {
public:
    explicit CoreLogFile(uint64_t maxBytes = kCoreLogMaxBytes);

    // From now on lines go to zelkvpn-core.log of the folder root\rel (made when missing; no
    // component below root may be a link), those written so far first.
    void open(const std::filesystem::path& root, const std::filesystem::path& rel);
    // Appends text (whole lines). Safe from any thread. A failed write is dropped: the log has
    // nowhere to report it.
    void write(std::string_view text);

    std::filesystem::path path() const;

private:
    void append(const std::string& text);

    const uint64_t maxBytes_;
    mutable std::mutex mu_;
    bool open_ = false;
    std::filesystem::path root_;
    std::filesystem::path rel_;
    std::string pending_;
};

}  // namespace zelk::logs
