// The Run key on Linux: an INI file standing in for the registry, with Win32's result
// codes, so the operations above it run unchanged. Every call reads the file afresh and every
// change rewrites it whole (atomically), so two processes see each other's changes.
//
//   ; HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run
//   [Run]
//   ZelkVPN=1:2200...0000        type, then the data bytes in hex
//   [Access]
//   Deny=write                   or "all"; absent: full access

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "app/services/run_key.h"
#include "common/base/strings.h"
#include "common/encoding/encoding.h"
#include "common/fs/files.h"

namespace zelk::app::autostart {
namespace {

struct StoredValue {
    uint32_t type = kRegSz;
    std::vector<uint8_t> data;
};

struct IniRegistry {
    std::map<std::string, StoredValue> values;
    std::string deny;  // "", "write" or "all"
};

// Value names are kept as text in the file; the stand-in takes ASCII names only (the app's
// one name is "ZelkVPN").
std::optional<std::string> asciiName(const std::u16string& name) {
    std::string out;
    for (char16_t c : name) {
        if (c < 0x20 || c > 0x7E || c == '=' || c == '[' || c == ';') return std::nullopt;
        out += char(c);
    }
    return out;
}

constexpr int32_t kErrorInvalidHandle = 6;
constexpr int32_t kErrorInvalidParameter = 87;

class IniRunKey final : public RunKeyApi {
public:
    explicit IniRunKey(std::filesystem::path file) : _file(std::move(file)) {}

    bool initialize(std::string& error) override {
        if (_bound) {
            error = "the stand-in registry is bound already";
            return false;
        }
        _bound = true;
        return true;
    }

    int32_t openRunKey(uint32_t access, KeyHandle& key) override {
        key = 0;
        const auto registry = read();
        if (!registry) return kErrorAccessDenied;
        if (registry->deny == "all" || (registry->deny == "write" && (access & kKeySetValue))) return kErrorAccessDenied;
        key = ++_lastHandle;
        _open[key] = access;
        return kErrorSuccess;
    }

    int32_t setValue(KeyHandle key, const std::u16string& name, uint32_t type, const std::vector<uint8_t>& data) override {
        if (int32_t rc = check(key, kKeySetValue); rc != kErrorSuccess) return rc;
        auto registry = read();
        if (!registry) return kErrorAccessDenied;
        const auto text = asciiName(name);
        if (!text) return kErrorInvalidParameter;
        registry->values[*text] = StoredValue{type, data};
        return write(*registry);
    }

    int32_t deleteValue(KeyHandle key, const std::u16string& name) override {
        if (int32_t rc = check(key, kKeySetValue); rc != kErrorSuccess) return rc;
        auto registry = read();
        if (!registry) return kErrorAccessDenied;
        const auto text = asciiName(name);
        if (!text || registry->values.erase(*text) == 0) return kErrorFileNotFound;
        return write(*registry);
    }

    int32_t queryValue(KeyHandle key, const std::u16string& name) override {
        if (int32_t rc = check(key, kKeyQueryValue); rc != kErrorSuccess) return rc;
        const auto registry = read();
        if (!registry) return kErrorAccessDenied;
        const auto text = asciiName(name);
        return text && registry->values.count(*text) ? kErrorSuccess : kErrorFileNotFound;
    }

    int32_t closeKey(KeyHandle key) override { return _open.erase(key) ? kErrorSuccess : kErrorInvalidHandle; }

private:
    // A key opened without the access a call needs answers access denied, as Windows does.
    int32_t check(KeyHandle key, uint32_t needed) const {
        const auto it = _open.find(key);
        if (it == _open.end()) return kErrorInvalidHandle;
        return (it->second & needed) ? kErrorSuccess : kErrorAccessDenied;
    }

    // Nothing when the file is there but cannot be read (the registry refuses such a caller).
    std::optional<IniRegistry> read() const {
        IniRegistry registry;
        auto text = fs::readFile(_file);
        if (!text) {
            if (text.error().code() == fs::kNotFound) return registry;
            return std::nullopt;
        }
        std::string section;
        for (const std::string& raw : split(*text, "\n")) {
            const std::string line(trimSpace(raw));
            if (line.empty() || line[0] == ';') continue;
            if (line.front() == '[' && line.back() == ']') {
                section = line.substr(1, line.size() - 2);
                continue;
            }
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = line.substr(0, eq);
            const std::string value = line.substr(eq + 1);
            if (section == "Access" && name == "Deny") registry.deny = toLowerAscii(value);
            if (section != "Run") continue;
            const size_t colon = value.find(':');
            int64_t type = 0;
            if (colon == std::string::npos || !parseInt64(value.substr(0, colon), type)) continue;
            auto data = encoding::hexDecode(value.substr(colon + 1));
            if (!data) continue;
            registry.values[name] = StoredValue{uint32_t(type), std::move(*data)};
        }
        return registry;
    }

    int32_t write(const IniRegistry& registry) const {
        std::string text = "; HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\n[Run]\n";
        for (const auto& [name, value] : registry.values) {
            text += name + "=" + std::to_string(value.type) + ":" + encoding::hexEncode(value.data) + "\n";
        }
        if (!registry.deny.empty()) text += "[Access]\nDeny=" + registry.deny + "\n";
        if (!fs::createDirs(_file.parent_path())) return kErrorAccessDenied;
        return fs::writeFileAtomic(_file, text, 0600) ? kErrorSuccess : kErrorAccessDenied;
    }

    std::filesystem::path _file;
    bool _bound = false;
    KeyHandle _lastHandle = 0;
    std::map<KeyHandle, uint32_t> _open;
};

std::filesystem::path defaultFile() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        return std::filesystem::path(xdg) / "zelkvpn" / "run-key.ini";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : ".") / ".config" / "zelkvpn" / "run-key.ini";
}

}  // namespace

std::unique_ptr<RunKeyApi> makeIniRunKeyApi(std::filesystem::path file) {
    return std::make_unique<IniRunKey>(std::move(file));
}

std::unique_ptr<RunKeyApi> makeSystemRunKeyApi() { return makeIniRunKeyApi(defaultFile()); }

}  // namespace zelk::app::autostart
