/* The Windows smoke test's driver of zelk_engine.dll: loads the library from its own folder,
 * starts the engine with the configuration file named on the command line (a REALITY server on
 * loopback that echoes the VLESS stream), hands the adapter IPv4 packets as the system would
 * and checks that each comes back through the server byte for byte. The adapter is the
 * in-memory wintun.dll beside it (wintun_memory.c). Prints one line "PROBE ok ..." on success
 * and "PROBE failed: ..." otherwise; the exit code says the same. */

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int32_t (*init_fn)(const char*);
typedef int32_t (*void_fn)(void);
typedef char* (*text_fn)(void);
typedef void (*free_fn)(char*);
typedef int (*deliver_fn)(const uint8_t*, uint32_t);
typedef int32_t (*take_fn)(uint8_t*, uint32_t, uint32_t);

enum { kPackets = 24, kEchoWaitMs = 30000 };

static int fail(const char* what, long code) {
    printf("PROBE failed: %s (%ld)\n", what, code);
    fflush(stdout);
    return 1;
}

/* An export, as the generic function pointer C casts to any other without a warning. */
typedef void (*any_fn)(void);

static any_fn need(HMODULE m, const char* name) {
    FARPROC f = GetProcAddress(m, name);
    if (!f) {
        printf("PROBE failed: %s is not exported\n", name);
        exit(1);
    }
    return (any_fn)f;
}

static char* read_file(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* text = malloc((size_t)n + 1);
    if (text && fread(text, 1, (size_t)n, f) != (size_t)n) {
        free(text);
        text = NULL;
    }
    if (text) text[n] = '\0';
    fclose(f);
    return text;
}

static uint16_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += (uint32_t)(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

/* An IPv4 UDP packet from the adapter's address to a documentation address, payload seeded by
 * its number so each packet differs. */
static uint32_t make_packet(uint8_t* p, int number) {
    const uint32_t payload = 200 + (uint32_t)number * 53;
    const uint32_t total = 20 + 8 + payload;
    memset(p, 0, total);
    p[0] = 0x45;
    p[2] = (uint8_t)(total >> 8);
    p[3] = (uint8_t)total;
    p[4] = (uint8_t)number;
    p[8] = 64;
    p[9] = 17;
    const uint8_t src[4] = {10, 77, 0, 2}, dst[4] = {198, 51, 100, 7};
    memcpy(p + 12, src, 4);
    memcpy(p + 16, dst, 4);
    const uint16_t sum = checksum(p, 20);
    p[10] = (uint8_t)(sum >> 8);
    p[11] = (uint8_t)sum;
    p[20] = 0xc3;
    p[21] = 0x50; /* source port 50000 */
    p[22] = 0x00;
    p[23] = 0x09; /* discard */
    p[24] = (uint8_t)((8 + payload) >> 8);
    p[25] = (uint8_t)(8 + payload);
    for (uint32_t i = 0; i < payload; ++i) p[28 + i] = (uint8_t)(i * 7 + (uint32_t)number);
    return total;
}

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: engine_probe <config.json>", 0);
    char* config = read_file(argv[1]);
    if (!config) return fail("cannot read the configuration", 0);

    WCHAR path[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return fail("GetModuleFileNameW", (long)GetLastError());
    WCHAR* slash = wcsrchr(path, L'\\');
    if (!slash) return fail("no folder in the program path", 0);
    wcscpy(slash + 1, L"zelk_engine.dll");
    HMODULE engine = LoadLibraryExW(path, NULL, 0);
    if (!engine) return fail("LoadLibraryExW zelk_engine.dll", (long)GetLastError());

    init_fn init = (init_fn)need(engine, "zelk_vpn_init");
    void_fn start = (void_fn)need(engine, "zelk_vpn_start");
    void_fn stop = (void_fn)need(engine, "zelk_vpn_stop");
    void_fn cleanup = (void_fn)need(engine, "zelk_vpn_cleanup");
    void_fn running = (void_fn)need(engine, "zelk_vpn_is_running");
    text_fn stats = (text_fn)need(engine, "zelk_vpn_get_stats");
    free_fn release = (free_fn)need(engine, "zelk_free_string");

    int32_t rc = init(config);
    if (rc != 0) return fail("zelk_vpn_init", rc);
    rc = start();
    if (rc != 0) return fail("zelk_vpn_start", rc);
    if (running() != 1) return fail("zelk_vpn_is_running after a start", running());

    /* The engine loaded wintun.dll from this folder; its driver side is ours to play. */
    HMODULE wintun = GetModuleHandleW(L"wintun.dll");
    if (!wintun) return fail("wintun.dll is not loaded", (long)GetLastError());
    deliver_fn deliver = (deliver_fn)need(wintun, "ZelkSmokeDeliver");
    take_fn take = (take_fn)need(wintun, "ZelkSmokeTakeSent");

    static uint8_t sent[2048], back[2048];
    long bytes = 0;
    for (int i = 0; i < kPackets; ++i) {
        const uint32_t size = make_packet(sent, i);
        if (!deliver(sent, size)) return fail("ZelkSmokeDeliver", i);
        const int32_t got = take(back, sizeof back, kEchoWaitMs);
        if (got < 0) return fail("no packet came back through the server", i);
        if ((uint32_t)got != size || memcmp(sent, back, size) != 0) return fail("the packet came back changed", i);
        bytes += (long)size;
    }

    char* figures = stats();
    printf("PROBE stats %s\n", figures ? figures : "(none)");
    if (figures) release(figures);
    rc = stop();
    if (rc != 0) return fail("zelk_vpn_stop", rc);
    rc = cleanup();
    if (rc != 0) return fail("zelk_vpn_cleanup", rc);
    printf("PROBE ok packets=%d bytes=%ld\n", kPackets, bytes);
    fflush(stdout);
    free(config);
    return 0;
}
