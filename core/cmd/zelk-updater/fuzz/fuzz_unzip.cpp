// libFuzzer target: unpacking a package, whose entries (names, types, sizes, compressed data)
// are the fuzzer's. Each input is written as the package file and unpacked into a folder of
// its own; nothing may appear beside that folder, whatever the entries say.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "package.h"
#include "unzip.h"

namespace {

namespace fsys = std::filesystem;

const fsys::path& workFolder() {
    static const fsys::path folder = [] {
        const fsys::path base = fsys::exists("/dev/shm") ? fsys::path("/dev/shm") : fsys::temp_directory_path();
        fsys::path p = base / ("zelk-fuzz-unzip-" + std::to_string(::getpid()));
        fsys::remove_all(p);
        fsys::create_directories(p);
        return p;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelk::updater;
    const fsys::path& work = workFolder();
    const fsys::path target = work / "out";
    fsys::create_directories(target);
    {
        auto folder = zelk::update::Folder::open(work, zelk::update::FolderAccess::write);
        auto out = zelk::update::Folder::open(target, zelk::update::FolderAccess::write);
        if (!folder || !out) std::abort();
        auto package = PackageFile::create(*folder, "package.zip");
        if (!package) std::abort();
        if (!package->write(std::string_view(reinterpret_cast<const char*>(data), size)) || !package->flush()) std::abort();
        (void)unzip(std::move(*package), *out);
    }
    for (const auto& entry : fsys::directory_iterator(work)) {
        const auto name = entry.path().filename();
        if (name != "out" && name != "package.zip") std::abort();  // an entry got out
    }
    std::error_code ec;
    fsys::remove_all(target, ec);
    fsys::remove(work / "package.zip", ec);
    (void)safeEntryPath(std::string_view(reinterpret_cast<const char*>(data), std::min<size_t>(size, 260)));
    return 0;
}
