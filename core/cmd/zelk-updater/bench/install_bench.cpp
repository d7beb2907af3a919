// zelk_updater_install_bench: how long the updater takes to install a package the size of the
// program folder (115 MB unpacked, in 120 files from 100 KB to 12 MB, half of each file random
// bytes, half text, so the zip holds about 60 MB) over an installed older version of the same
// files, against what the three plain tools take for the same work without any of the updater's
// guarantees: curl -o (download), sha256sum (checksum) and unzip -o (unpacked over a copy of the
// same folder). cloudsim serves the signed package on loopback, each side downloads it once a
// run. Prints every run, then the median of each side.
//
//   zelk_updater_install_bench [runs] [updater]   (default 5 runs, the test build of the updater)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/zip_builder.h"

namespace {

namespace stdfs = std::filesystem;
using zelk::updater::testing::runProgram;

constexpr size_t kFiles = 120;
constexpr size_t kUnpacked = 115'000'000;

// Sizes from 100 KB to 12 MB that add up to kUnpacked: a few large libraries, many small files.
std::vector<size_t> fileSizes() {
    std::vector<size_t> sizes;
    size_t total = 0;
    for (size_t i = 0; i < kFiles; ++i) {
        const size_t size = i < 6 ? 12'000'000 : 100'000 + (i * 7919) % 400'000;
        sizes.push_back(size);
        total += size;
    }
    sizes.back() += kUnpacked - std::min(total, kUnpacked);
    return sizes;
}

std::string contents(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (size_t i = 0; i < size / 2; ++i) out[i] = static_cast<char>(random());
    const std::string text = "QString QObject::tr(const char *sourceText) const; // ";
    for (size_t i = size / 2; i < size; ++i) out[i] = text[i % text.size()];
    return out;
}

std::string name(size_t i) {
    if (i < 6) return "Qt6Module" + std::to_string(i) + ".dll";
    return (i % 3 == 0 ? "plugins/" : i % 3 == 1 ? "data/" : "bin/") + std::string("file") + std::to_string(i) + ".bin";
}

void writeTree(const stdfs::path& root, uint32_t seed) {
    const auto sizes = fileSizes();
    for (size_t i = 0; i < sizes.size(); ++i) {
        const stdfs::path p = root / name(i);
        stdfs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << contents(sizes[i], seed + static_cast<uint32_t>(i));
    }
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string updater = argc > 2 ? argv[2] : ZELK_TEST_UPDATER;
    const stdfs::path root = stdfs::temp_directory_path() / ("zelk-install-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(root / "packages");
    stdfs::create_directories(root / "tmp");

    // The package: the new version of every file.
    writeTree(root / "new", 2000);
    std::vector<zelk::updater::testing::ZipEntry> entries;
    for (size_t i = 0; i < kFiles; ++i) {
        std::ifstream in(root / "new" / name(i), std::ios::binary);
        entries.push_back({name(i), std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
    }
    const stdfs::path package = root / "packages" / "zelkvpn-win-2.0.0.zip";
    zelk::updater::testing::writeZip(package, entries);
    entries.clear();
    writeTree(root / "old", 1000);
    std::printf("package %.1f MB, unpacked %.1f MB in %zu files\n", stdfs::file_size(package) / 1e6, kUnpacked / 1e6,
                kFiles);

    zelk::updater::testing::Child cloudsim(ZELK_CLOUDSIM,
                                           {"--port", "0", "--offer-version", "2.0.0", "--packages",
                                            (root / "packages").string(), "--update-key", ZELK_TEST_SEED_HEX},
                                           true);
    const std::string ready = cloudsim.readLine();
    const std::string prefix = "cloudsim: listening on https://localhost:";
    if (ready.rfind(prefix, 0) != 0) {
        std::fprintf(stderr, "cloudsim did not start: %s\n", ready.c_str());
        return 1;
    }
    const std::string base = "https://localhost:" + ready.substr(prefix.size());
    const zelk::updater::testing::Environment env = {
        {"PATH", "/usr/bin:/bin"}, {"TMPDIR", (root / "tmp").string()}, {"SSL_CERT_FILE", ZELK_DEV_CA_FILE}};

    std::vector<double> updaterRuns, toolRuns;
    for (int run = 0; run < runs; ++run) {
        // The updater over the installed old version.
        stdfs::remove_all(root / "app");
        stdfs::copy(root / "old", root / "app", stdfs::copy_options::recursive);
        ::sync();
        auto started = std::chrono::steady_clock::now();
        const auto installed = runProgram(updater,
                                          {"--manifest", base + "/updates/zelkvpn-win/update.json", "--app-dir",
                                           (root / "app").string(), "--wait-for", "zelk-bench-absent.exe", "--ui=false"},
                                          env);
        const double updaterSeconds = seconds(std::chrono::steady_clock::now() - started);
        if (installed.exitCode != 0) {
            std::fprintf(stderr, "the updater failed: %s\n", installed.err.c_str());
            return 1;
        }

        // The plain tools over the same old version.
        stdfs::remove_all(root / "app");
        stdfs::copy(root / "old", root / "app", stdfs::copy_options::recursive);
        stdfs::remove(root / "tmp" / "update.zip");
        ::sync();
        started = std::chrono::steady_clock::now();
        const bool ok = runProgram("/usr/bin/curl",
                                   {"-sf", "--cacert", ZELK_DEV_CA_FILE, "-o", (root / "tmp" / "update.zip").string(),
                                    base + "/updates/zelkvpn-win/zelkvpn-win-2.0.0.zip"},
                                   env)
                                .exitCode == 0 &&
                        runProgram("/usr/bin/sha256sum", {(root / "tmp" / "update.zip").string()}, env).exitCode == 0 &&
                        runProgram("/usr/bin/unzip",
                                   {"-o", "-q", (root / "tmp" / "update.zip").string(), "-d", (root / "app").string()}, env)
                                .exitCode == 0;
        const double toolSeconds = seconds(std::chrono::steady_clock::now() - started);
        if (!ok) {
            std::fprintf(stderr, "curl, sha256sum or unzip failed\n");
            return 1;
        }
        updaterRuns.push_back(updaterSeconds);
        toolRuns.push_back(toolSeconds);
        std::printf("run %d: updater %.2f s, curl + sha256sum + unzip %.2f s\n", run + 1, updaterSeconds, toolSeconds);
    }
    std::printf("median of %d: updater %.2f s, curl + sha256sum + unzip %.2f s\n", runs, median(updaterRuns),
                median(toolRuns));
    stdfs::remove_all(root);
    return 0;
}
