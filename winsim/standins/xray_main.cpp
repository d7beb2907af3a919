// xray.exe for Linux: takes "run -c <file>", checks the file is a JSON configuration with
// a SOCKS inbound, listens on that inbound's address and port and answers SOCKS5 greetings
// until it is ended. It never connects anywhere: every CONNECT is refused. Its error log (where
// the configuration puts it) says which configuration it read: the file and the first outbound's
// server, so tests can tell whose configuration a proxy program runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int failStart(const std::string& file, const std::string& why) {
    std::cout << "Failed to start: main: failed to load config files: [" << file << "] > " << why << "\n";
    return 23;
}

// Appends one line; with no line, only makes sure the file exists, as xray opens its logs at start.
void appendLine(const std::string& path, const std::string& line = "") {
    if (path.empty()) return;
    std::ofstream out(path, std::ios::app);
    if (!line.empty()) out << line << "\n";
}

// One SOCKS5 exchange: greeting answered with "no authentication", the request refused.
void serve(int fd) {
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n >= 2 && buf[0] == 5) {
        const unsigned char choose[] = {5, 0};
        send(fd, choose, sizeof choose, MSG_NOSIGNAL);
        if (recv(fd, buf, sizeof buf, 0) > 0) {
            const unsigned char refused[] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
            send(fd, refused, sizeof refused, MSG_NOSIGNAL);
        }
    }
    close(fd);
}

// "address:port" of the first outbound's first server; "none" without one.
std::string firstServer(const nlohmann::json& config) {
    const auto outbounds = config.value("outbounds", nlohmann::json::array());
    if (!outbounds.is_array() || outbounds.empty() || !outbounds[0].is_object()) return "none";
    const auto settings = outbounds[0].value("settings", nlohmann::json::object());
    if (!settings.is_object()) return "none";
    const auto vnext = settings.value("vnext", nlohmann::json::array());
    if (!vnext.is_array() || vnext.empty() || !vnext[0].is_object()) return "none";
    return vnext[0].value("address", std::string("?")) + ":" + std::to_string(vnext[0].value("port", 0));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 3 || args[0] != "run" || (args[1] != "-c" && args[1] != "-config")) {
        std::cout << "Usage: xray run -c <config.json>\n";
        return 1;
    }
    const std::string file = args[2];
    std::ifstream in(file);
    if (!in) return failStart(file, "open " + file + ": The system cannot find the file specified.");
    std::stringstream ss;
    ss << in.rdbuf();
    nlohmann::json config;
    try {
        config = nlohmann::json::parse(ss.str());
    } catch (const std::exception& e) {
        return failStart(file, std::string("infra/conf/serial: failed to decode config: ") + e.what());
    }
    std::string listenAddr;
    int port = 0;
    if (config.contains("inbounds") && config["inbounds"].is_array()) {
        for (const auto& inbound : config["inbounds"]) {
            if (!inbound.is_object() || inbound.value("protocol", "") != "socks") continue;
            listenAddr = inbound.value("listen", "0.0.0.0");
            if (inbound.contains("port") && inbound["port"].is_number_integer()) port = inbound["port"].get<int>();
            break;
        }
    }
    if (port <= 0 || port > 65535) return failStart(file, "no SOCKS inbound with a port");

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, listenAddr.c_str(), &addr.sin_addr) != 1)
        return failStart(file, "invalid listen address " + listenAddr);
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(server, 16) != 0) {
        std::cout << "Failed to start: app/proxyman/inbound: failed to listen TCP on " << port
                  << " > transport/internet: failed to listen on address: " << listenAddr << ":" << port << " > listen tcp "
                  << listenAddr << ":" << port << ": bind: " << std::strerror(errno) << "\n";
        return 23;
    }

    std::string errorLog;
    if (config.contains("log") && config["log"].is_object()) {
        errorLog = config["log"].value("error", "");
        appendLine(config["log"].value("access", ""));
    }
    std::cout << "Xray 1.8.24 (Xray, Penetrates Everything.) stand-in\nA unified platform for anti-censorship.\n"
              << std::flush;
    appendLine(errorLog, "[Warning] core: Xray 1.8.24 started");
    appendLine(errorLog, "[Info] config: " + file + " outbound " + firstServer(config));

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    while (!g_stop) {
        pollfd p{server, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            const int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) serve(fd);
        }
    }
    close(server);
    return 0;
}
