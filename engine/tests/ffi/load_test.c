/* Loads zelk_engine.dll by path, the way a host application does, finds all 20 exports and
 * checks their answers. Without a wintun.dll beside the program ("absent"): without an engine,
 * after an init, and (with --no-runtime, in a process whose task runtime cannot be built)
 * without a runtime. With --present, run from the folder that holds the stand-in wintun.dll:
 * in a network namespace of its own, a real TUN device comes up, a datagram goes through the
 * tunnel and back, the statistics count it, and stop takes the device away.
 * Usage: engine_ffi_load_test <path to zelk_engine.dll> [--no-runtime | --present <winsim>] */

#define _GNU_SOURCE

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/src/ffi/zelk_engine.h"

static int failures = 0;

#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stdout, "FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                       \
        }                                                                     \
    } while (0)

/* One pointer per export, filled from the library by name. */
static struct {
    __typeof__(&zelk_vpn_init) vpn_init;
    __typeof__(&zelk_vpn_start) vpn_start;
    __typeof__(&zelk_vpn_stop) vpn_stop;
    __typeof__(&zelk_vpn_cleanup) vpn_cleanup;
    __typeof__(&zelk_vpn_is_running) vpn_is_running;
    __typeof__(&zelk_vpn_get_stats) vpn_get_stats;
    __typeof__(&zelk_vpn_get_logs) vpn_get_logs;
    __typeof__(&zelk_get_version) get_version;
    __typeof__(&zelk_free_string) free_string;
    __typeof__(&zelk_safe_init) safe_init;
    __typeof__(&zelk_set_log_level) set_log_level;
    __typeof__(&zelk_test_load) test_load;
    __typeof__(&zelk_parse_vless_url) parse_vless_url;
    __typeof__(&zelk_config_to_vless_url) config_to_vless_url;
    __typeof__(&zelk_vpn_get_last_wintun_error) get_last_wintun_error;
    __typeof__(&zelk_windows_init_wintun) init_wintun;
    __typeof__(&zelk_windows_start_session) start_session;
    __typeof__(&zelk_windows_stop_session) stop_session;
    __typeof__(&zelk_windows_send_packet) send_packet;
    __typeof__(&zelk_windows_receive_packet) receive_packet;
} api;

static int bind_export(void* lib, const char* name, void* slot) {
    void* sym = dlsym(lib, name);
    if (sym == NULL) {
        fprintf(stdout, "FAILED: export %s not found\n", name);
        ++failures;
        return 0;
    }
    memcpy(slot, &sym, sizeof sym); /* object to function pointer, the POSIX way */
    return 1;
}

static int bind_all(void* lib) {
    int ok = 1;
    ok &= bind_export(lib, "zelk_vpn_init", &api.vpn_init);
    ok &= bind_export(lib, "zelk_vpn_start", &api.vpn_start);
    ok &= bind_export(lib, "zelk_vpn_stop", &api.vpn_stop);
    ok &= bind_export(lib, "zelk_vpn_cleanup", &api.vpn_cleanup);
    ok &= bind_export(lib, "zelk_vpn_is_running", &api.vpn_is_running);
    ok &= bind_export(lib, "zelk_vpn_get_stats", &api.vpn_get_stats);
    ok &= bind_export(lib, "zelk_vpn_get_logs", &api.vpn_get_logs);
    ok &= bind_export(lib, "zelk_get_version", &api.get_version);
    ok &= bind_export(lib, "zelk_free_string", &api.free_string);
    ok &= bind_export(lib, "zelk_safe_init", &api.safe_init);
    ok &= bind_export(lib, "zelk_set_log_level", &api.set_log_level);
    ok &= bind_export(lib, "zelk_test_load", &api.test_load);
    ok &= bind_export(lib, "zelk_parse_vless_url", &api.parse_vless_url);
    ok &= bind_export(lib, "zelk_config_to_vless_url", &api.config_to_vless_url);
    ok &= bind_export(lib, "zelk_vpn_get_last_wintun_error", &api.get_last_wintun_error);
    ok &= bind_export(lib, "zelk_windows_init_wintun", &api.init_wintun);
    ok &= bind_export(lib, "zelk_windows_start_session", &api.start_session);
    ok &= bind_export(lib, "zelk_windows_stop_session", &api.stop_session);
    ok &= bind_export(lib, "zelk_windows_send_packet", &api.send_packet);
    ok &= bind_export(lib, "zelk_windows_receive_packet", &api.receive_packet);
    return ok;
}

/* Standard error of the calls between capture_begin and capture_end, kept in a file. */
static int saved_stderr = -1;
static FILE* capture_file = NULL;
static char captured[65536];

static void capture_begin(void) {
    fflush(stderr);
    capture_file = tmpfile();
    saved_stderr = dup(2);
    dup2(fileno(capture_file), 2);
}

static const char* capture_end(void) {
    fflush(stderr);
    dup2(saved_stderr, 2);
    close(saved_stderr);
    rewind(capture_file);
    size_t n = fread(captured, 1, sizeof captured - 1, capture_file);
    captured[n] = '\0';
    fclose(capture_file);
    fputs(captured, stderr); /* still shown in the test's output */
    return captured;
}

static int count_of(const char* text, const char* piece) {
    int n = 0;
    for (const char* p = strstr(text, piece); p != NULL; p = strstr(p + 1, piece)) ++n;
    return n;
}

/* Takes a returned text, compares or searches it, and gives it back. */
static int text_equals(char* text, const char* expected) {
    int ok = text != NULL && strcmp(text, expected) == 0;
    if (!ok) fprintf(stdout, "  got: %s\n  expected: %s\n", text ? text : "(null)", expected);
    api.free_string(text);
    return ok;
}

static int text_contains(char* text, const char* piece) {
    int ok = text != NULL && strstr(text, piece) != NULL;
    if (!ok) fprintf(stdout, "  got: %s\n  expected to contain: %s\n", text ? text : "(null)", piece);
    api.free_string(text);
    return ok;
}

static const char* const kLink =
    "vless://550e8400-e29b-41d4-a716-446655440000@example.com:443?type=tcp&security=reality&pbk=PK&sni=sni.test";
static const char* const kConfig =
    "{\"vless\":{\"address\":\"127.0.0.1\",\"port\":443,\"uuid\":\"550e8400-e29b-41d4-a716-446655440000\"},"
    "\"tun\":{\"address\":\"10.0.0.2\",\"netmask\":\"255.255.255.0\",\"mtu\":1400}}";
static const char* const kFreshStats =
    "{\"bytes_received\":0,\"bytes_sent\":0,\"connection_time\":0,\"last_activity\":0,"
    "\"packets_received\":0,\"packets_sent\":0}";

/* The exports that never need the runtime or an engine. */
static void check_small_exports(void) {
    CHECK(api.test_load() == 42);
    CHECK(text_equals(api.get_version(), "0.1.0"));
    for (unsigned level = 0; level <= 255; ++level) CHECK(api.set_log_level((uint8_t)level) == (level <= 4 ? 0 : 6));
    api.free_string(NULL);
    capture_begin();
    CHECK(api.safe_init() == 0);
    CHECK(strstr(capture_end(), "ZelkVPN: Safe initialization complete\n") != NULL);

    CHECK(text_contains(api.parse_vless_url(kLink), "\"name\": \"zelk0\""));
    CHECK(text_contains(api.parse_vless_url(kLink), "\"routing_rules\": [],\n  \"log_level\": 2\n}"));
    CHECK(api.parse_vless_url("VLESS://x") == NULL);
    CHECK(api.parse_vless_url(NULL) == NULL);
    CHECK(api.parse_vless_url("vless://\xff") == NULL);
    CHECK(text_equals(api.config_to_vless_url(kConfig, NULL),
                      "vless://550e8400-e29b-41d4-a716-446655440000@127.0.0.1:443?type=tcp&security=none"));
    CHECK(text_equals(api.config_to_vless_url(kConfig, ""),
                      "vless://550e8400-e29b-41d4-a716-446655440000@127.0.0.1:443?type=tcp&security=none#"));
    CHECK(text_equals(api.config_to_vless_url(kConfig, "\xff"),
                      "vless://550e8400-e29b-41d4-a716-446655440000@127.0.0.1:443?type=tcp&security=none"));
    CHECK(api.config_to_vless_url("{}", "n") == NULL);
    CHECK(api.config_to_vless_url(NULL, "n") == NULL);
}

static void check_wintun_exports(void) {
    const int elevated = geteuid() == 0;
    CHECK(api.init_wintun(NULL) == (elevated ? 6 : 8));
    CHECK(text_contains(api.get_last_wintun_error(),
                        elevated
                            ? "Invalid adapter name: Invalid parameter: Null pointer"
                            : "Administrator privileges required to create Wintun adapter. Please run as Administrator."));
    if (elevated) {
        CHECK(api.init_wintun("") == 6);
        CHECK(text_equals(api.get_last_wintun_error(),
                          "Wintun initialization failed: Invalid parameter: Adapter name is empty"));
        /* No wintun.dll here: the adapter cannot be created. */
        CHECK(api.init_wintun("ZelkVPN") == 5);
        CHECK(text_contains(api.get_last_wintun_error(),
                            "Wintun initialization failed: Windows Wintun error: Failed to load wintun.dll."));
    }
    CHECK(api.start_session() == 0);
    CHECK(api.stop_session() == 0);
    const uint8_t packet[20] = {0x45};
    CHECK(api.send_packet(NULL, 20) == 6);
    CHECK(api.send_packet(packet, 0) == 6);
    CHECK(api.send_packet(packet, sizeof packet) == 7);
    uint8_t* data = (uint8_t*)&failures;
    size_t len = 1234;
    CHECK(api.receive_packet(NULL, &len) == 6);
    CHECK(api.receive_packet(&data, NULL) == 6);
    CHECK(api.receive_packet(&data, &len) == 7);
    CHECK(data == (uint8_t*)&failures && len == 1234); /* untouched */
}

static void check_without_engine(void) {
    CHECK(api.vpn_is_running() == -1);
    CHECK(api.vpn_get_stats() == NULL);
    CHECK(api.vpn_get_logs(10) == NULL);
    capture_begin();
    CHECK(api.vpn_start() == 4);
    CHECK(api.vpn_stop() == 4);
    CHECK(api.vpn_cleanup() == 0);
    const char* err = capture_end();
    CHECK(strstr(err, "Failed to start engine: VPN engine not initialized\n") != NULL);
    CHECK(strstr(err, "Failed to stop engine: VPN engine not initialized\n") != NULL);
    CHECK(strstr(err, "cleanup") == NULL);

    capture_begin();
    CHECK(api.vpn_init(NULL) == 6);
    CHECK(api.vpn_init("\xff") == 6);
    CHECK(api.vpn_init("{}") == 1);
    CHECK(api.vpn_init("[") == 1);
    /* An invalid rule matcher fails the engine's construction: configuration rejected. */
    CHECK(api.vpn_init("{\"vless\":{\"address\":\"a\",\"port\":1,\"uuid\":\"550e8400e29b41d4a716446655440000\"},"
                       "\"tun\":{\"address\":\"a\",\"netmask\":\"m\"},\"routing_rules\":[{\"matcher\":{\"PortRange\":[9,1]},"
                       "\"action\":\"Block\",\"description\":\"\",\"priority\":0,\"enabled\":false}]}") == 1);
    err = capture_end();
    CHECK(count_of(err, "ZelkVPN: Safe initialization complete\n") == 5);
    CHECK(strstr(err, "Failed to parse config JSON: missing field `vless` at line 1 column 2\n") != NULL);
    CHECK(strstr(err, "Failed to initialize engine: Invalid configuration: Invalid port range: 9-1 (start > end)\n") !=
          NULL);
    CHECK(api.vpn_is_running() == -1);
}

static void check_with_engine(void) {
    capture_begin();
    CHECK(api.vpn_init(kConfig) == 0);
    CHECK(api.vpn_init(kConfig) == 99);
    CHECK(strstr(capture_end(), "Failed to initialize engine: VPN engine already initialized\n") != NULL);

    CHECK(api.vpn_is_running() == 0);
    CHECK(text_equals(api.vpn_get_stats(), kFreshStats));
    CHECK(text_equals(api.vpn_get_logs(0), "[]"));
    char* logs = api.vpn_get_logs((size_t)-1);
    CHECK(logs != NULL && logs[0] == '[' && logs[1] == '"' && strstr(logs, "\",\"[") != NULL);
    CHECK(logs != NULL && strstr(logs, "] INFO: Initializing TarvokVPN engine\"") != NULL);
    CHECK(logs != NULL && strstr(logs, "] INFO: Initialized router with 0 rules\"]") != NULL);
    api.free_string(logs);

    /* No adapter can be made here: the start fails as an adapter failure, never as a success. */
    capture_begin();
    CHECK(api.vpn_start() == 5);
    CHECK(api.vpn_stop() == 3);
    const char* err = capture_end();
    CHECK(strstr(err, "Failed to start engine: Windows Wintun error: Failed to load wintun.dll.") != NULL);
    CHECK(strstr(err, "Failed to stop engine: VPN is not running\n") != NULL);
    CHECK(api.vpn_is_running() == 0);
    CHECK(text_contains(api.vpn_get_logs(1), "] INFO: Creating Windows Wintun adapter\"]"));

    CHECK(api.vpn_cleanup() == 0);
    CHECK(api.vpn_is_running() == -1);
    CHECK(api.vpn_cleanup() == 0);

    /* A new engine gets a new log; a TUN address that is no address fails the start's check. */
    CHECK(api.vpn_init("{\"vless\":{\"address\":\"a\",\"port\":1,\"uuid\":\"550e8400e29b41d4a716446655440000\"},"
                       "\"tun\":{\"address\":\"10.0.0.300\",\"netmask\":\"m\"}}") == 0);
    CHECK(api.vpn_start() == 1);
    char* fresh = api.vpn_get_logs(1000);
    CHECK(fresh != NULL && count_of(fresh, "Initializing TarvokVPN engine") == 1);
    api.free_string(fresh);
    CHECK(api.vpn_cleanup() == 0);
}

static void check_without_runtime(void) {
    capture_begin();
    CHECK(api.vpn_init(kConfig) == 7);
    CHECK(api.vpn_start() == 7);
    CHECK(api.vpn_stop() == 7);
    CHECK(api.vpn_cleanup() == 7);
    CHECK(api.vpn_is_running() == -1);
    CHECK(api.vpn_get_stats() == NULL);
    CHECK(api.vpn_get_logs(5) == NULL);
    const char* err = capture_end();
    CHECK(count_of(err, "FATAL: Failed to create the task runtime: ") == 1);
    CHECK(count_of(err, "ZelkVPN Fatal Error") == 1);
    CHECK(strstr(err, "Failed to start engine") == NULL);
    check_small_exports();
}

/* ---- present: a real TUN device through the stand-in wintun.dll ---- */

/* ctest reads this exit code as "skipped"; CI sets ZELK_REQUIRE_NETNS to make it a failure. */
enum { kSkipCode = 77 };

extern char** environ;

static int run_command(const char* const* argv) {
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], NULL, NULL, (char* const*)argv, environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static void write_text(const char* path, const char* text) {
    FILE* f = fopen(path, "w");
    if (f != NULL) {
        fputs(text, f);
        fclose(f);
    }
}

/* This process alone in a new network namespace, loopback up and IPv6 off, before any thread
 * exists; NULL, or why it cannot be. */
static const char* enter_namespace(void) {
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    if (unshare(CLONE_NEWNET) != 0) return strerror(errno);
    write_text("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
    write_text("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
    const char* lo[] = {"ip", "link", "set", "lo", "up", NULL};
    if (run_command(lo) != 0) return "cannot bring loopback up";
    return NULL;
}

/* The far end: a plain VLESS server on 127.0.0.1 that answers the request header and sends each
 * IPv4 packet back with source and destination (addresses and ports) swapped, so that a
 * datagram sent into the tunnel comes back as the answer to its sender. The swap keeps the
 * checksums right: they add the fields up in any order. */
static int reflector_fd = -1;

static size_t request_header_length(const uint8_t* p, size_t n) {
    if (n < 22) return 0;
    size_t at = 18 + p[17] + 3; /* version, user id, addons length, addons, command, port */
    if (n < at + 1) return 0;
    switch (p[at++]) {
    case 1: at += 4; break;
    case 2: at += n > at ? 1 + (size_t)p[at] : 1; break;
    default: at += 16; break;
    }
    return n < at ? 0 : at;
}

static void swap_bytes(uint8_t* a, uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

static int send_all(int fd, const uint8_t* data, size_t n) {
    for (size_t done = 0; done < n;) {
        const ssize_t w = send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (w <= 0) return 0;
        done += (size_t)w;
    }
    return 1;
}

static void reflect(int fd) {
    static uint8_t buf[1 << 18];
    size_t have = 0, header = 0;
    while (header == 0) {
        const ssize_t n = read(fd, buf + have, sizeof buf - have);
        if (n <= 0) return;
        have += (size_t)n;
        header = request_header_length(buf, have);
    }
    const uint8_t response[2] = {0, 0};
    if (!send_all(fd, response, 2)) return;
    size_t start = header;
    for (;;) {
        while (have - start >= 4) {
            uint8_t* p = buf + start;
            const size_t length = ((size_t)p[2] << 8) | p[3];
            if ((p[0] >> 4) != 4 || length < 20) return;
            if (have - start < length) break;
            swap_bytes(p + 12, p + 16, 4);
            const size_t ihl = (size_t)(p[0] & 0x0f) * 4;
            if ((p[9] == 6 || p[9] == 17) && length >= ihl + 4) swap_bytes(p + ihl, p + ihl + 2, 2);
            if (!send_all(fd, p, length)) return;
            start += length;
        }
        memmove(buf, buf + start, have - start);
        have -= start;
        start = 0;
        const ssize_t n = read(fd, buf + have, sizeof buf - have);
        if (n <= 0) return;
        have += (size_t)n;
    }
}

static void* reflector(void* unused) {
    (void)unused;
    for (int c; (c = accept4(reflector_fd, NULL, NULL, SOCK_CLOEXEC)) >= 0;) {
        reflect(c);
        close(c);
    }
    return NULL;
}

static uint16_t start_reflector(void) {
    reflector_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(reflector_fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(reflector_fd, 4) != 0 ||
        getsockname(reflector_fd, (struct sockaddr*)&a, &len) != 0) {
        return 0;
    }
    pthread_t thread;
    if (pthread_create(&thread, NULL, reflector, NULL) != 0) return 0;
    pthread_detach(thread);
    return ntohs(a.sin_port);
}

/* A counter of the statistics JSON, or -1. */
static long long stat_of(const char* name) {
    char* text = api.vpn_get_stats();
    long long value = -1;
    char key[64];
    snprintf(key, sizeof key, "\"%s\":", name);
    const char* at = text != NULL ? strstr(text, key) : NULL;
    if (at != NULL) value = strtoll(at + strlen(key), NULL, 10);
    api.free_string(text);
    return value;
}

static int file_contains(const char* path, const char* piece) {
    static char text[65536];
    FILE* f = fopen(path, "r");
    if (f == NULL) return 0;
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    return strstr(text, piece) != NULL;
}

/* A datagram to the test host through the tunnel; whether its answer came back. */
static int udp_round_trip(void) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to = {0};
    to.sin_family = AF_INET;
    to.sin_port = htons(7);
    inet_pton(AF_INET, "10.99.0.1", &to.sin_addr);
    static const char kMessage[] = "through the tunnel";
    int ok = sendto(s, kMessage, sizeof kMessage, 0, (struct sockaddr*)&to, sizeof to) == (ssize_t)sizeof kMessage;
    struct pollfd p = {s, POLLIN, 0};
    ok = ok && poll(&p, 1, 10000) == 1;
    char got[64];
    struct sockaddr_in from = {0};
    socklen_t from_len = sizeof from;
    const ssize_t n = ok ? recvfrom(s, got, sizeof got, 0, (struct sockaddr*)&from, &from_len) : -1;
    close(s);
    return n == (ssize_t)sizeof kMessage && memcmp(got, kMessage, sizeof kMessage) == 0 &&
           from.sin_addr.s_addr == to.sin_addr.s_addr && from.sin_port == to.sin_port;
}

static void check_present(const char* winsim) {
    char dir[] = "/tmp/zelk-load-XXXXXX";
    CHECK(mkdtemp(dir) != NULL);
    char state[128], log[128];
    snprintf(state, sizeof state, "%s/host.json", dir);
    snprintf(log, sizeof log, "%s/commands.log", dir);
    const char* make_host[] = {winsim, "--state", state, "--host", "wired", "--show", NULL};
    CHECK(run_command(make_host) == 0);
    setenv("ZELK_WINSIM_STATE", state, 1);
    setenv("ZELK_WINSIM_LOG", log, 1);
    const uint16_t port = start_reflector();
    CHECK(port != 0);

    char config[512];
    snprintf(config, sizeof config,
             "{\"vless\":{\"address\":\"127.0.0.1\",\"port\":%u,\"uuid\":\"550e8400-e29b-41d4-a716-446655440000\"},"
             "\"tun\":{\"name\":\"zelk0\",\"address\":\"10.0.0.2\",\"netmask\":\"255.255.255.0\",\"mtu\":1500}}",
             (unsigned)port);
    CHECK(api.vpn_init(config) == 0);
    CHECK(api.vpn_start() == 0);
    CHECK(api.vpn_is_running() == 1);
    CHECK(if_nametoindex("zelk0") != 0);
    CHECK(file_contains(log, "netsh interface ip set address name=zelk0 static 10.0.0.2 255.255.255.0\n"));

    /* What netsh gave the adapter in the simulated host, given to the Linux device. */
    const char* address[] = {"ip", "addr", "add", "10.0.0.2/24", "dev", "zelk0", NULL};
    const char* route[] = {"ip", "route", "add", "10.99.0.0/24", "dev", "zelk0", NULL};
    CHECK(run_command(address) == 0 && run_command(route) == 0);
    CHECK(udp_round_trip());
    CHECK(stat_of("packets_sent") >= 1 && stat_of("packets_received") >= 1);
    CHECK(stat_of("bytes_sent") >= 46 && stat_of("last_activity") > 0);

    const long long sent = stat_of("packets_sent");
    CHECK(api.vpn_stop() == 0);
    CHECK(api.vpn_is_running() == 0);
    CHECK(if_nametoindex("zelk0") == 0);
    CHECK(stat_of("packets_sent") == sent);
    /* Started again, on a new device and connection. */
    CHECK(api.vpn_start() == 0);
    CHECK(if_nametoindex("zelk0") != 0);
    CHECK(api.vpn_stop() == 0);
    CHECK(api.vpn_cleanup() == 0);

    /* The Wintun exports on their own: a real adapter and session, then gone again. */
    CHECK(api.init_wintun("zelk1") == 0);
    CHECK(api.get_last_wintun_error() == NULL);
    CHECK(if_nametoindex("zelk1") != 0);
    uint8_t* data = NULL;
    size_t len = 0;
    CHECK(api.receive_packet(&data, &len) == 7); /* an empty ring */
    CHECK(api.stop_session() == 0);
    CHECK(if_nametoindex("zelk1") == 0);

    const char* remove[] = {"rm", "-rf", dir, NULL};
    run_command(remove);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <zelk_engine.dll> [--no-runtime | --present <winsim>]\n", argv[0]);
        return 2;
    }
    const int present = argc > 3 && strcmp(argv[2], "--present") == 0;
    if (present) {
        /* Before the library is loaded, so every thread it starts lives in the namespace. */
        const char* why = enter_namespace();
        if (why != NULL) {
            const char* require = getenv("ZELK_REQUIRE_NETNS");
            const int required = require != NULL && *require != '\0';
            fprintf(stderr, "%s: the present checks need TUN devices and network namespaces: %s\n",
                    required ? "FAILED" : "SKIPPED", why);
            return required ? 1 : kSkipCode;
        }
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stdout, "FAILED: cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    if (!bind_all(lib)) return 1;

    if (present) {
        check_present(argv[3]);
    } else if (argc > 2 && strcmp(argv[2], "--no-runtime") == 0) {
        check_without_runtime();
    } else {
        check_small_exports();
        check_wintun_exports();
        check_without_engine();
        check_with_engine();
    }
    fprintf(stdout, failures == 0 ? "all checks passed\n" : "%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
