/* wintun.dll for the Windows smoke test of zelk_engine.dll under wine, where no TUN driver
 * exists: Wintun's entry points with their C signatures over two in-memory packet queues. The
 * test program plays the driver through two extra exports: ZelkSmokeDeliver hands the session a
 * packet as if the system had sent it into the adapter, ZelkSmokeTakeSent waits for a packet
 * the session sent out of it. One adapter and one session at a time are enough here. */

#include <windows.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define WINTUN_API __declspec(dllexport)

typedef struct Packet {
    struct Packet* next;
    uint32_t size;
    uint8_t data[];
} Packet;

typedef struct Queue {
    Packet* head;
    Packet* tail;
} Queue;

typedef struct Session {
    CRITICAL_SECTION lock;
    HANDLE readable; /* Wintun's read-wait event: set while the receive queue holds packets */
    HANDLE sent;     /* set while the send queue holds packets */
    Queue received;  /* system -> session */
    Queue sending;   /* session -> system */
} Session;

static int g_adapter = 0; /* the one adapter's handle points here */
static Session* volatile g_session = NULL;

static void push(Queue* q, Packet* p) {
    p->next = NULL;
    if (q->tail) q->tail->next = p;
    else q->head = p;
    q->tail = p;
}

static Packet* pop(Queue* q) {
    Packet* p = q->head;
    if (p) {
        q->head = p->next;
        if (!q->head) q->tail = NULL;
    }
    return p;
}

static void drain(Queue* q) {
    Packet* p;
    while ((p = pop(q)) != NULL) free(p);
}

static Packet* from_data(const uint8_t* data) { return (Packet*)(data - offsetof(Packet, data)); }

WINTUN_API void* WintunCreateAdapter(const WCHAR* name, const WCHAR* type, const GUID* guid) {
    (void)name;
    (void)type;
    (void)guid;
    return &g_adapter;
}

WINTUN_API void* WintunOpenAdapter(const WCHAR* name) {
    (void)name;
    return &g_adapter;
}

WINTUN_API void WintunCloseAdapter(void* adapter) { (void)adapter; }

WINTUN_API void WintunGetAdapterLUID(void* adapter, uint64_t* luid) {
    (void)adapter;
    *luid = 0x0123456789abcdefULL;
}

WINTUN_API void* WintunStartSession(void* adapter, DWORD capacity) {
    (void)adapter;
    (void)capacity;
    Session* s = calloc(1, sizeof *s);
    if (!s) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    InitializeCriticalSection(&s->lock);
    s->readable = CreateEventW(NULL, TRUE, FALSE, NULL);
    s->sent = CreateEventW(NULL, TRUE, FALSE, NULL);
    g_session = s;
    return s;
}

WINTUN_API void WintunEndSession(void* session) {
    Session* s = session;
    if (!s) return;
    g_session = NULL;
    drain(&s->received);
    drain(&s->sending);
    CloseHandle(s->readable);
    CloseHandle(s->sent);
    DeleteCriticalSection(&s->lock);
    free(s);
}

WINTUN_API HANDLE WintunGetReadWaitEvent(void* session) { return ((Session*)session)->readable; }

WINTUN_API uint8_t* WintunReceivePacket(void* session, DWORD* size) {
    Session* s = session;
    EnterCriticalSection(&s->lock);
    Packet* p = pop(&s->received);
    if (!s->received.head) ResetEvent(s->readable);
    LeaveCriticalSection(&s->lock);
    if (!p) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return NULL;
    }
    *size = p->size;
    return p->data;
}

WINTUN_API void WintunReleaseReceivePacket(void* session, const uint8_t* packet) {
    (void)session;
    free(from_data(packet));
}

WINTUN_API uint8_t* WintunAllocateSendPacket(void* session, DWORD size) {
    (void)session;
    Packet* p = malloc(sizeof *p + size);
    if (!p) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return NULL;
    }
    p->size = size;
    return p->data;
}

WINTUN_API void WintunSendPacket(void* session, const uint8_t* packet) {
    Session* s = session;
    EnterCriticalSection(&s->lock);
    push(&s->sending, from_data(packet));
    SetEvent(s->sent);
    LeaveCriticalSection(&s->lock);
}

/* The driver's side, for the test program. 1 when the packet was queued. */
WINTUN_API int ZelkSmokeDeliver(const uint8_t* data, uint32_t size) {
    Session* s = g_session;
    if (!s) return 0;
    Packet* p = malloc(sizeof *p + size);
    if (!p) return 0;
    p->size = size;
    memcpy(p->data, data, size);
    EnterCriticalSection(&s->lock);
    push(&s->received, p);
    SetEvent(s->readable);
    LeaveCriticalSection(&s->lock);
    return 1;
}

/* The oldest packet the session sent, copied into out (at most cap bytes), waiting up to
 * timeout_ms for one; its length, or -1 when none came. */
WINTUN_API int32_t ZelkSmokeTakeSent(uint8_t* out, uint32_t cap, uint32_t timeout_ms) {
    Session* s = g_session;
    if (!s) return -1;
    if (WaitForSingleObject(s->sent, timeout_ms) != WAIT_OBJECT_0) return -1;
    EnterCriticalSection(&s->lock);
    Packet* p = pop(&s->sending);
    if (!s->sending.head) ResetEvent(s->sent);
    LeaveCriticalSection(&s->lock);
    if (!p) return -1;
    const uint32_t n = p->size < cap ? p->size : cap;
    memcpy(out, p->data, n);
    free(p);
    return (int32_t)n;
}
