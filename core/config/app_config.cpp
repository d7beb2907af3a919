#include "core/config/app_config.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/fs/folder.h"
#include "common/fs/machine_folder.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "core/config/data_dir.h"
#include "core/config/host_paths.h"
#include "core/config/settings.h"

namespace zelk::config {
namespace {

namespace ip = boost::asio::ip;

std::filesystem::path absoluteOf(const std::filesystem::path& p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    return (ec ? p : abs).lexically_normal();
}

// A program path from app.json: taken only when it names the program's own one, exeDir\bin\name
// (a relative path is taken from exeDir). Any other file, even one in the program's folder (the
// updater as the proxy program), is refused.
bool isOwnProgram(const std::string& value, const std::filesystem::path& exeDir, std::string_view name) {
    if (trimSpace(value).empty()) return false;
    std::filesystem::path p = fs::pathFromText(value);
    if (p.is_relative()) p = exeDir / p;
    return fs::pathText(absoluteOf(p)) == defaultBinaryPath(exeDir, name);
}

bool isIPv4Literal(const std::string& text) {
    boost::system::error_code ec;
    (void)ip::make_address_v4(text, ec);
    return !ec;
}

bool isLoopbackLiteral(const std::string& text) {
    boost::system::error_code ec;
    const ip::address a = ip::make_address(text, ec);
    return !ec && a.is_loopback();
}

}  // namespace

bool isValidTunName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == ' ' || name.back() == ' ') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
               c == '_' || c == '.';
    });
}

std::filesystem::path defaultDataDir() {
    if (auto appData = appDataFolder()) return *appData / "ZelkVPN";
    return tempFolder() / "ZelkVPN";
}

std::filesystem::path defaultExeDir() {
    if (auto exe = executablePath()) return exe->parent_path();
    return ".";
}

std::string defaultBinaryPath(const std::filesystem::path& exeDir, std::string_view name) {
    return fs::pathText(absoluteOf(exeDir / "bin" / fs::pathFromText(name)));
}

std::optional<ListenAddress> parseLoopbackListen(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    int64_t port = 0;
    if (portText.empty() || portText.find_first_not_of("0123456789") != std::string_view::npos ||
        !parseInt64(portText, port) || port > 65535) {
        return std::nullopt;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    ListenAddress out;
    out.port = static_cast<uint16_t>(port);
    if (equalFoldAscii(host, "localhost")) {
        out.ip = "127.0.0.1";
        return out;
    }
    boost::system::error_code ec;
    const ip::address addr = ip::make_address(std::string(host), ec);
    if (ec || !addr.is_loopback() || (addr.is_v6() && addr.to_v6().scope_id() != 0)) return std::nullopt;
    out.ip = addr.to_string();
    return out;
}

appConfig loadConfig() {
    auto machine = fs::machineFolderPath();
    return loadConfig(defaultDataDir(), defaultExeDir(), machine ? *machine : std::filesystem::path());
}

appConfig loadConfig(const std::filesystem::path& defaultData, const std::filesystem::path& exeDir,
                     const std::filesystem::path& machineFolder) {
    appConfig cfg;
    cfg.DataDir = fs::pathText(defaultData);
    cfg.XrayPath = defaultBinaryPath(exeDir, "xray.exe");
    cfg.Tun2SocksPath = defaultBinaryPath(exeDir, "tun2socks.exe");

    // The user writes app.json, and names the folder it lies in (APPDATA): read as a plain file of
    // a folder that is the user's own, reached through no link. A folder that is not is left
    // alone: nothing in it is read, moved or written.
    auto folder = openDataFolder(defaultData);
    if (!folder) {
        if (folder.error().code() != fs::kNotFound) {
            log::line("config: the default data folder " + fs::pathText(defaultData) +
                      " is not used: " + folder.error().message() + "; app.json is not read");
        }
        return cfg;
    }
    auto text = folder->read("app.json", kAppJsonMaxBytes);
    if (!text) {
        if (text.error().code() != fs::kNotFound) log::line("config: app.json not read: " + text.error().message());
        return cfg;
    }
    auto doc = json::parse(*text);
    if (!doc) return cfg;

    std::string xray;
    std::string tun2socks;
    std::string listen;
    std::string socksListen = cfg.LocalSocksListen;
    std::string tunName = cfg.TunName;
    std::string tunAddress = cfg.TunAddress;
    std::string tunGateway = cfg.TunGateway;
    std::string dataDir;
    json::FieldReader r(*doc);
    r.read("DataDir", dataDir).read("XrayPath", xray).read("Tun2SocksPath", tun2socks);
    r.read("LocalSocksListen", socksListen).read("LocalSocksPort", cfg.LocalSocksPort);
    r.read("TunName", tunName).read("TunAddress", tunAddress).read("TunGateway", tunGateway);
    std::vector<std::string> tunDNS = cfg.TunDNS;
    r.read("TunDNS", tunDNS).read("HTTPListen", listen);
    // The list goes onto netsh and PowerShell command lines: checked and written canonically
    // as the settings route does, else the built-in list stays.
    if (auto valid = checkedDNSFromFile(tunDNS, "config: TunDNS")) cfg.TunDNS = std::move(*valid);

    // The core runs elevated: app.json, which the user can write, must not choose which
    // programs it starts, where it reads and deletes files, nor open the API beyond the local
    // computer.
    if (!dataDir.empty()) cfg.DataDir = fs::pathText(checkedDataDir(dataDir, defaultData, machineFolder));
    const auto takeProgram = [&exeDir](const std::string& value, std::string_view name, const char* key) {
        if (value.empty() || isOwnProgram(value, exeDir, name)) return;
        log::line(std::string("config: ") + key + " " + quote(value) + " ignored: the program is bin\\" + std::string(name) +
                  " of the program folder");
    };
    takeProgram(xray, "xray.exe", "XrayPath");
    takeProgram(tun2socks, "tun2socks.exe", "Tun2SocksPath");
    // The adapter's name and addresses go onto the network commands of an elevated process; the
    // name also decides which adapter a clean-up removes.
    if (isValidTunName(tunName)) {
        cfg.TunName = tunName;
    } else {
        log::line("config: TunName " + quote(tunName) + " is not a valid adapter name; \"" + cfg.TunName + "\" is used");
    }
    const auto takeIPv4 = [](const std::string& value, std::string& field, const char* key) {
        // Empty takes the default later (the gateway follows the address).
        if (value.empty() || isIPv4Literal(value)) {
            field = value;
        } else {
            log::line(std::string("config: ") + key + " " + quote(value) + " is not an IPv4 address; ignored");
        }
    };
    takeIPv4(tunAddress, cfg.TunAddress, "TunAddress");
    takeIPv4(tunGateway, cfg.TunGateway, "TunGateway");
    // The proxy program's SOCKS inbound has no password: it must not be reachable from the network.
    if (isLoopbackLiteral(socksListen) || equalFoldAscii(socksListen, "localhost")) {
        cfg.LocalSocksListen = socksListen;
    } else {
        log::line("config: LocalSocksListen " + quote(socksListen) + " is not a loopback address; ignored");
    }
    if (!listen.empty()) {
        if (parseLoopbackListen(listen)) {
            cfg.HTTPListen = listen;
        } else {
            log::line("config: HTTPListen " + quote(listen) + " is not a loopback address; ignored");
        }
    }
    return cfg;
}

}  // namespace zelk::config
