#include "unzip.h"

#include <zip.h>

#include <memory>
#include <set>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "platform.h"

namespace zelk::updater {
namespace {

// Unix file types in the high half of the external attributes (the zip format's, whatever
// the host).
constexpr zip_uint32_t kTypeMask = 0170000, kTypeDir = 0040000, kTypeLink = 0120000;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Names Windows maps to devices whatever the extension or folder: "nul.txt" is NUL.
bool isDeviceName(std::string_view component) {
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    const std::string upper = toUpperAscii(base);
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (upper == device) return true;
    }
    if (upper.size() >= 4 && (startsWith(upper, "COM") || startsWith(upper, "LPT"))) {
        const std::string_view digit = std::string_view(upper).substr(3);
        // COM0-9 and LPT0-9, and the superscript digits 1-3 Windows also accepts.
        if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
        if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
    }
    return false;
}

bool unsafeComponent(std::string_view c, bool first) {
    if (c == ".." || (first && startsWith(c, ".."))) return true;
    if (c.back() == '.' || c.back() == ' ') return true;
    return isDeviceName(c);
}

struct ArchiveCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Entry {
    zip_uint64_t index = 0;
    std::string name;
    std::filesystem::path target;
    std::string key;  // the cleaned path as Windows compares it
    bool folder = false;
    uint64_t size = 0;
};

Error unsafe(std::string_view name) { return Error("unsafe path in zip: " + std::string(name)); }

// Classifies one entry without writing anything.
Result<Entry> inspect(zip_t* z, zip_uint64_t index, const std::filesystem::path& target) {
    Entry e;
    e.index = index;
    // The name as stored is checked before the reader converts it: a name that is not flagged
    // as UTF-8 and is not valid UTF-8 is taken for code page 437, whose glyphs would turn a
    // control character into a harmless-looking one ("a\x01b" into "a☺b").
    const char* raw = zip_get_name(z, index, ZIP_FL_ENC_RAW);
    if (!raw) return Error(zip_strerror(z));
    const std::string stored = raw;
    if (auto checked = safeEntryPath(stored); !checked) return checked.error();
    const char* converted = zip_get_name(z, index, ZIP_FL_ENC_GUESS);
    if (!converted) return Error(zip_strerror(z));
    e.name = converted;
    auto components = safeEntryPath(e.name);
    if (!components) return unsafe(stored);

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(z, index, 0, &opsys, &attributes);
    const zip_uint32_t unixMode = attributes >> 16;
    if (opsys == ZIP_OPSYS_UNIX && (unixMode & kTypeMask) == kTypeLink) return Error("symbolic link in zip: " + e.name);
    e.folder = isSeparator(e.name.back()) ||
               (opsys == ZIP_OPSYS_UNIX ? (unixMode & kTypeMask) == kTypeDir : (attributes & 0x10) != 0);
    if (components->empty() && !e.folder) return unsafe(e.name);

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0) return Error(zip_strerror(z));
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (!e.folder && e.size > kMaxEntrySize) return Error("entry too large in zip: " + e.name);

    // Component by component, so nothing in a name can re-root the path.
    e.target = target;
    for (const auto& c : *components) e.target /= fs::pathFromText(c);
    e.key = upperCaseName(join(*components, "\\"));
    return e;
}

Status extract(zip_t* z, const Entry& e) {
    if (e.folder) return fs::createDirs(e.target, 0755);
    if (auto st = fs::createDirs(e.target.parent_path(), 0755); !st) return st;
    std::unique_ptr<zip_file_t, EntryCloser> in(zip_fopen_index(z, e.index, 0));
    if (!in) return Error("open " + e.name + " in zip: " + zip_strerror(z));
    auto created = createTruncated(e.target, 0644);
    if (!created) return created.error();
    std::unique_ptr<std::FILE, FileCloser> out(*created);
    char buf[32768];
    uint64_t written = 0;
    while (true) {
        const zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
        if (n < 0) return Error("read " + e.name + " in zip: " + zip_file_strerror(in.get()));
        if (n == 0) break;
        written += static_cast<uint64_t>(n);
        // The reader stops at the recorded size and checks the CRC; this guards the cap.
        if (written > e.size) return Error("entry larger than recorded in zip: " + e.name);
        if (std::fwrite(buf, 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) {
            return Error("write " + fs::pathText(e.target) + ": write failed");
        }
    }
    if (std::fflush(out.get()) != 0) return Error("write " + fs::pathText(e.target) + ": write failed");
    return {};
}

}  // namespace

Result<std::vector<std::string>> safeEntryPath(std::string_view name) {
    if (name.empty() || isSeparator(name[0])) return unsafe(name);
    for (char ch : name) {
        const auto u = static_cast<unsigned char>(ch);
        if (std::string_view(":<>\"|?*").find(ch) != std::string_view::npos || u < 0x20 || u == 0x7F) return unsafe(name);
    }
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !isSeparator(name[end])) ++end;
        const std::string_view c = name.substr(start, end - start);
        if (!c.empty() && c != ".") {
            if (unsafeComponent(c, components.empty())) return unsafe(name);
            components.emplace_back(c);
        }
        start = end + 1;
    }
    return components;
}

Status unzip(PackageFile package, const std::filesystem::path& target) {
    zip_error_t err;
    zip_error_init(&err);
    std::FILE* file = package.release();
    // The reader sizes the archive from the file itself, so every written byte must be there.
    if (std::fflush(file) != 0) {
        std::fclose(file);
        return Error("read " + fs::pathText(package.path()) + ": flush failed");
    }
    zip_source_t* src = zip_source_filep_create(file, 0, -1, &err);
    if (!src) {
        std::fclose(file);
        const std::string msg = zip_error_strerror(&err);
        zip_error_fini(&err);
        return Error(msg);
    }
    Archive z(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!z) {
        zip_source_free(src);
        const std::string msg = zip_error_strerror(&err);
        zip_error_fini(&err);
        return Error(msg);
    }
    zip_error_fini(&err);

    // Every name is checked before the first byte is written.
    std::vector<Entry> entries;
    std::set<std::string> keys;
    uint64_t total = 0;
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto e = inspect(z.get(), static_cast<zip_uint64_t>(i), target);
        if (!e) return e.error();
        if (!e->key.empty() && !keys.insert(e->key).second) return Error("duplicate entry in zip: " + e->name);
        total += e->size;
        if (total > kMaxUnpackedSize) return Error("package too large when unpacked");
        entries.push_back(std::move(*e));
    }
    for (const auto& e : entries) {
        if (auto st = extract(z.get(), e); !st) return st;
    }
    return {};
}

}  // namespace zelk::updater
