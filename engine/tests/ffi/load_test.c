/* Loads zelk_engine.dll by path, the way a host application does, finds all 20 exports and
 * checks their answers without an engine, after an init, and (with --no-runtime, in a process
 * whose task runtime cannot be built) without a runtime.
 * Usage: engine_ffi_load_test <path to zelk_engine.dll> [--no-runtime] */

#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "engine/src/ffi/zelk_engine.h"

static int failures = 0;

#define CHECK(cond)                                                         \
    do {                                                                    \
        if (!(cond)) {                                                      \
            fprintf(stdout, "FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                     \
        }                                                                   \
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
                        elevated ? "Invalid adapter name: Invalid parameter: Null pointer"
                                 : "Administrator privileges required to create Wintun adapter. Please run as Administrator."));
    if (elevated) {
        CHECK(api.init_wintun("") == 6);
        CHECK(text_equals(api.get_last_wintun_error(),
                          "Wintun initialization failed: Invalid parameter: Adapter name is empty"));
        /* No wintun.dll here: the adapter cannot be created. */
        CHECK(api.init_wintun("ZelkVPN") == 5);
        CHECK(text_contains(api.get_last_wintun_error(), "Wintun initialization failed: Windows Wintun error: Failed to load wintun.dll."));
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
    CHECK(strstr(err, "Failed to initialize engine: Invalid configuration: Invalid port range: 9-1 (start > end)\n") != NULL);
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

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <zelk_engine.dll> [--no-runtime]\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stdout, "FAILED: cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    if (!bind_all(lib)) return 1;

    if (argc > 2 && strcmp(argv[2], "--no-runtime") == 0) {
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
