#include "unzip.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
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

struct Entry {
    zip_uint64_t index = 0;
    std::string name;
    std::vector<std::string> parts;  // the cleaned path below the target
    std::string key;                 // the cleaned path as Windows compares it
    bool folder = false;
    uint64_t size = 0;
};

Error unsafe(std::string_view name) { return Error("unsafe path in zip: " + std::string(name)); }

uint16_t le16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t le32(const std::string& b, size_t at) { return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16; }
uint64_t le64(const std::string& b, size_t at) { return le32(b, at) | static_cast<uint64_t>(le32(b, at + 4)) << 32; }

// Reads byte ranges of the package through the zip reader's own source.
class SourceReader {
public:
    explicit SourceReader(zip_source_t* src) : src_(src) { open_ = zip_source_open(src_) == 0; }
    ~SourceReader() {
        if (open_) zip_source_close(src_);
    }
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;

    Result<uint64_t> size() {
        zip_stat_t st;
        zip_stat_init(&st);
        if (!open_ || zip_source_stat(src_, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return Error("unreadable archive");
        return st.size;
    }
    Result<std::string> read(uint64_t offset, size_t size) {
        std::string out(size, '\0');
        if (offset > static_cast<uint64_t>(INT64_MAX) ||
            zip_source_seek(src_, static_cast<zip_int64_t>(offset), SEEK_SET) != 0) {
            return Error("unreadable archive");
        }
        size_t have = 0;
        while (have < size) {
            const zip_int64_t n = zip_source_read(src_, out.data() + have, size - have);
            if (n <= 0) return Error("unreadable archive");
            have += static_cast<size_t>(n);
        }
        return out;
    }

private:
    zip_source_t* src_;
    bool open_ = false;
};

// The entry names exactly as the central directory stores them, NULs included, in its order:
// APPNOTE.TXT 4.3.16 (end of central directory), 4.3.14 and 4.3.15 (the ZIP64 end record and its
// locator), 4.3.12 (the central directory headers). Only the names are read here; libzip reads
// everything else, but it turns a NUL inside a name into a blank.
Result<std::vector<std::string>> storedNames(zip_source_t* src) {
    constexpr uint32_t kEnd = 0x06054b50, kEnd64 = 0x06064b50, kLocator64 = 0x07064b50, kHeader = 0x02014b50;
    constexpr uint64_t kMaxDirectory = 64 << 20;
    const Error unreadable("unreadable central directory in zip");
    SourceReader reader(src);
    auto size = reader.size();
    if (!size) return size.error();
    const uint64_t tailSize = std::min<uint64_t>(*size, 22 + 0xFFFF);
    auto tail = reader.read(*size - tailSize, static_cast<size_t>(tailSize));
    if (!tail) return tail.error();
    size_t at = tail->size() < 22 ? std::string::npos : tail->size() - 22;
    while (at != std::string::npos && !(le32(*tail, at) == kEnd && at + 22 + le16(*tail, at + 20) <= tail->size())) {
        at = at == 0 ? std::string::npos : at - 1;
    }
    if (at == std::string::npos) return unreadable;
    uint64_t count = le16(*tail, at + 10), dirSize = le32(*tail, at + 12), dirOffset = le32(*tail, at + 16);
    if (count == 0xFFFF || dirSize == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF) {
        const uint64_t endAt = *size - tailSize + at;
        if (endAt < 20) return unreadable;
        auto locator = reader.read(endAt - 20, 20);
        if (!locator || le32(*locator, 0) != kLocator64) return unreadable;
        auto end64 = reader.read(le64(*locator, 8), 56);
        if (!end64 || le32(*end64, 0) != kEnd64) return unreadable;
        count = le64(*end64, 32);
        dirSize = le64(*end64, 40);
        dirOffset = le64(*end64, 48);
    }
    if (dirSize > kMaxDirectory || dirOffset > *size || dirSize > *size - dirOffset) return unreadable;
    auto dir = reader.read(dirOffset, static_cast<size_t>(dirSize));
    if (!dir) return dir.error();
    std::vector<std::string> names;
    size_t pos = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (dir->size() - pos < 46 || le32(*dir, pos) != kHeader) return unreadable;
        const size_t nameLen = le16(*dir, pos + 28), rest = size_t{le16(*dir, pos + 30)} + le16(*dir, pos + 32);
        if (dir->size() - pos - 46 < nameLen + rest) return unreadable;
        names.push_back(dir->substr(pos + 46, nameLen));
        pos += 46 + nameLen + rest;
    }
    return names;
}

// A name as an error line shows it: a NUL as \0.
std::string shown(std::string_view stored) {
    std::string out;
    for (char c : stored) out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
}

// Classifies one entry without writing anything; stored is its name as the archive stores it.
Result<Entry> inspect(zip_t* z, zip_uint64_t index, const std::string& stored) {
    Entry e;
    e.index = index;
    // A name whose stored length differs from its text holds a NUL, which the reader turned
    // into a blank: "a\0b.txt" would be written as "a b.txt".
    const char* raw = zip_get_name(z, index, ZIP_FL_ENC_RAW);
    if (!raw) return Error(zip_strerror(z));
    if (stored.find('\0') != std::string::npos || std::strlen(raw) != stored.size()) return unsafe(shown(stored));
    // The name as stored is checked before the reader converts it: a name that is not flagged
    // as UTF-8 and is not valid UTF-8 is taken for code page 437, whose glyphs would turn a
    // control character into a harmless-looking one ("a\x01b" into "a☺b").
    if (auto checked = safeEntryPath(raw); !checked) return checked.error();
    const char* converted = zip_get_name(z, index, ZIP_FL_ENC_GUESS);
    if (!converted) return Error(zip_strerror(z));
    e.name = converted;
    auto components = safeEntryPath(e.name);
    if (!components) return unsafe(raw);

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

    e.key = upperCaseName(join(*components, "\\"));
    e.parts = std::move(*components);
    return e;
}

// The folder the first count parts name below target, made as needed, no link followed.
Result<update::Folder> folderFor(const update::Folder& target, const std::vector<std::string>& parts, size_t count) {
    update::Folder folder;
    const update::Folder* at = &target;
    for (size_t i = 0; i < count; ++i) {
        auto type = at->type(parts[i]);
        if (!type) return type.error();
        if (*type == update::EntryType::missing) {
            if (auto st = at->makeFolder(parts[i]); !st) return st.error();
        }
        auto next = at->openFolder(parts[i]);
        if (!next) return next.error();
        folder = std::move(*next);
        at = &folder;
    }
    if (count == 0) return Error("no folder to open");
    return folder;
}

Status extract(zip_t* z, const Entry& e, const update::Folder& target) {
    if (e.parts.empty()) return {};  // the root itself
    if (e.folder) {
        auto folder = folderFor(target, e.parts, e.parts.size());
        return folder ? Status{} : Status(folder.error());
    }
    update::Folder parent;
    if (e.parts.size() > 1) {
        auto made = folderFor(target, e.parts, e.parts.size() - 1);
        if (!made) return made.error();
        parent = std::move(*made);
    }
    const update::Folder& folder = e.parts.size() > 1 ? parent : target;
    std::unique_ptr<zip_file_t, EntryCloser> in(zip_fopen_index(z, e.index, 0));
    if (!in) return Error("open " + e.name + " in zip: " + zip_strerror(z));
    auto out = folder.createFile(e.parts.back(), 0644);
    if (!out) return out.error();
    std::string buf(1 << 20, '\0');
    uint64_t written = 0;
    while (true) {
        const zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
        if (n < 0) return Error("read " + e.name + " in zip: " + zip_file_strerror(in.get()));
        if (n == 0) break;
        written += static_cast<uint64_t>(n);
        // The reader stops at the recorded size and checks the CRC; this guards the cap.
        if (written > e.size) return Error("entry larger than recorded in zip: " + e.name);
        if (auto st = out->write(std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
    }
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

Status unzip(PackageFile package, const update::Folder& target) {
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
    auto stored = storedNames(src);
    Archive z(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!z) {
        zip_source_free(src);
        const std::string msg = zip_error_strerror(&err);
        zip_error_fini(&err);
        return Error(msg);
    }
    zip_error_fini(&err);
    if (!stored) return stored.error();

    // Every name is checked before the first byte is written.
    std::vector<Entry> entries;
    std::set<std::string> keys;
    uint64_t total = 0;
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    if (count < 0 || static_cast<uint64_t>(count) != stored->size()) return Error("unreadable central directory in zip");
    for (zip_int64_t i = 0; i < count; ++i) {
        auto e = inspect(z.get(), static_cast<zip_uint64_t>(i), (*stored)[static_cast<size_t>(i)]);
        if (!e) return e.error();
        if (!e->key.empty() && !keys.insert(e->key).second) return Error("duplicate entry in zip: " + e->name);
        total += e->size;
        if (total > kMaxUnpackedSize) return Error("package too large when unpacked");
        entries.push_back(std::move(*e));
    }
    for (const auto& e : entries) {
        if (auto st = extract(z.get(), e, target); !st) return st;
    }
    return {};
}

}  // namespace zelk::updater
