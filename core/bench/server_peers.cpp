#include "core/bench/server_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelk::bench {
namespace {

namespace fsys = std::filesystem;

std::string readText(const fsys::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const fsys::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

bool accepts(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// The first number after "name:" in a /proc status text.
uint64_t statusField(const std::string& text, const std::string& name) {
    const size_t at = text.find(name + ":");
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + name.size() + 1, nullptr, 10);
}

}  // namespace

Usage usageOf(const std::vector<pid_t>& pids) {
    Usage u;
    for (const pid_t pid : pids) {
        std::error_code ec;
        for (const auto& task : fsys::directory_iterator(fsys::path("/proc") / std::to_string(pid) / "task", ec)) {
            u.cpuNs += std::strtoull(readText(task.path() / "schedstat").c_str(), nullptr, 10);
            const std::string status = readText(task.path() / "status");
            u.switches += statusField(status, "voluntary_ctxt_switches") + statusField(status, "nonvoluntary_ctxt_switches");
        }
    }
    return u;
}

std::vector<pid_t> withChildren(pid_t pid) {
    std::vector<pid_t> out{pid};
    std::istringstream children(
        readText(fsys::path("/proc") / std::to_string(pid) / "task" / std::to_string(pid) / "children"));
    for (pid_t child; children >> child;) out.push_back(child);
    return out;
}

uint16_t freeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

std::optional<fsys::path> NginxPeer::program() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
        if (::access(p, X_OK) == 0) return fsys::path(p);
    }
    return std::nullopt;
}

NginxPeer::NginxPeer(const fsys::path& program, const std::map<std::string, std::string>& files, int workers) {
    std::string tmpl = (fsys::temp_directory_path() / "zelk-nginx-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    // Run as root, nginx's workers are "nobody": the files must be readable to everyone.
    ::chmod(dir_.c_str(), 0755);
    fsys::create_directories(dir_ / "www");
    ::chmod((dir_ / "www").c_str(), 0755);
    for (const auto& [name, bytes] : files) addFile(name, bytes);
    port_ = freeLoopbackPort();
    std::ostringstream conf;
    conf << "worker_processes " << workers << ";\n"
         << "daemon off;\n"
         << "pid " << (dir_ / "nginx.pid").string() << ";\n"
         << "error_log " << (dir_ / "error.log").string() << " warn;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n"
         << "  access_log off;\n"
         // Debian builds the temporary folders into /var/lib/nginx; these run without root too.
         << "  client_body_temp_path " << (dir_ / "body").string() << ";\n"
         << "  proxy_temp_path " << (dir_ / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (dir_ / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (dir_ / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (dir_ / "scgi").string() << ";\n"
         << "  types { }\n"
         << "  default_type application/json;\n"
         << "  sendfile on;\n"
         << "  tcp_nodelay on;\n"
         << "  keepalive_requests 100000000;\n"
         << "  keepalive_timeout 60s;\n"
         << "  open_file_cache max=64 inactive=60s;\n"
         << "  etag off;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    root " << (dir_ / "www").string() << ";\n"
         << "  }\n"
         << "}\n";
    writeText(dir_ / "nginx.conf", conf.str());

    const std::string prog = program.string(), prefix = dir_.string() + "/", confPath = (dir_ / "nginx.conf").string(),
                      errorLog = (dir_ / "error.log").string();
    const std::string versionOut = (dir_ / "version.txt").string();
    {
        // "nginx version: nginx/1.22.1" on standard error.
        const std::string cmd = prog + " -v 2>" + versionOut;
        if (std::system(cmd.c_str()) == 0) {
            version_ = readText(versionOut);
            if (const size_t at = version_.find("nginx/"); at != std::string::npos) version_ = version_.substr(at);
            while (!version_.empty() && (version_.back() == '\n' || version_.back() == '\r')) version_.pop_back();
        }
    }
    const char* argv[] = {prog.c_str(), "-p", prefix.c_str(), "-c", confPath.c_str(), "-e", errorLog.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int rc = posix_spawn(&pid_, prog.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + prog);
    for (int k = 0; k < 500 && !accepts(port_); ++k) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("nginx ended at start: " + readText(errorLog));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!accepts(port_)) throw std::runtime_error("nginx does not listen: " + readText(errorLog));
    // The workers are up once the master has as many children.
    for (int k = 0; k < 500 && withChildren(pid_).size() < static_cast<size_t>(workers) + 1; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void NginxPeer::addFile(const std::string& name, const std::string& bytes) {
    writeText(dir_ / "www" / name, bytes);
    ::chmod((dir_ / "www" / name).c_str(), 0644);
}

NginxPeer::~NginxPeer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);  // fast shutdown: the workers end with it
        int status = 0;
        for (int k = 0; k < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    std::error_code ec;
    fsys::remove_all(dir_, ec);
}

}  // namespace zelk::bench
