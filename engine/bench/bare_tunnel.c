/* A bare user-space tunnel, the TUN bench's baseline for the engine's TUN path: the packets read
 * from a TUN device go over one TCP connection as they are, back to back, and what comes back is
 * cut into packets by their IP length and written to the device. No crypto, no protocol header,
 * no router: what any user-space tunnel pays at least for the device and the socket. It moves
 * packets the way the bench's packet gateway does at the far end: what the device holds, up to
 * 256 KiB, leaves in one socket write; a socket read of up to 256 KiB is written out packet by
 * packet.
 *
 * Usage: zelk_bare_tunnel <device name> <server IPv4 address> <port>
 * Creates the device (IFF_TUN, no packet information), connects, prints "ready" and carries
 * packets until the connection ends. The caller gives the device its address and routes. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kBatch = 256 * 1024, kMaxPacket = 65535 };

static int tun_fd = -1;
static int sock_fd = -1;

/* Device to connection: drains the device into one buffer, then one write. */
static void* carry_up(void* unused) {
    (void)unused;
    uint8_t* buf = malloc(kBatch + kMaxPacket);
    if (buf == NULL) return NULL;
    for (;;) {
        size_t used = 0;
        while (used < kBatch) {
            const ssize_t n = read(tun_fd, buf + used, kMaxPacket);
            if (n <= 0) break;
            used += (size_t)n;
        }
        if (used == 0) {
            struct pollfd p = {tun_fd, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
            continue;
        }
        for (size_t done = 0; done < used;) {
            const ssize_t w = send(sock_fd, buf + done, used - done, MSG_NOSIGNAL);
            if (w <= 0) {
                free(buf);
                return NULL;
            }
            done += (size_t)w;
        }
    }
    free(buf);
    return NULL;
}

/* The length of the IP packet at p (have bytes there), or 0 while its length is not complete;
 * -1 for bytes that are no IP packet. */
static long packet_length(const uint8_t* p, size_t have) {
    if (have < 1) return 0;
    if ((p[0] >> 4) == 4) {
        if (have < 4) return 0;
        const long len = ((long)p[2] << 8) | p[3];
        return len < 20 ? -1 : len;
    }
    if ((p[0] >> 4) == 6) {
        if (have < 6) return 0;
        return (((long)p[4] << 8) | p[5]) + 40;
    }
    return -1;
}

/* Connection to device: one read, then every whole packet in it to the device. */
static void carry_down(void) {
    uint8_t* buf = malloc(kBatch + kMaxPacket);
    if (buf == NULL) return;
    size_t have = 0;
    for (;;) {
        const ssize_t n = read(sock_fd, buf + have, kBatch + kMaxPacket - have);
        if (n <= 0) break;
        have += (size_t)n;
        size_t at = 0;
        for (;;) {
            const long len = packet_length(buf + at, have - at);
            if (len < 0) {
                fprintf(stderr, "zelk_bare_tunnel: the stream carries no IP packet\n");
                free(buf);
                return;
            }
            if (len == 0 || (size_t)len > have - at) break;
            /* A packet the device refuses (its queue is full) is dropped, as a device drops it. */
            (void)!write(tun_fd, buf + at, (size_t)len);
            at += (size_t)len;
        }
        memmove(buf, buf + at, have - at);
        have -= at;
    }
    free(buf);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: zelk_bare_tunnel <device name> <server IPv4 address> <port>\n");
        return 2;
    }
    tun_fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    struct ifreq req;
    memset(&req, 0, sizeof req);
    strncpy(req.ifr_name, argv[1], IFNAMSIZ - 1);
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (tun_fd < 0 || ioctl(tun_fd, TUNSETIFF, &req) != 0) {
        fprintf(stderr, "zelk_bare_tunnel: cannot create the TUN device %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    /* Reads take what the device holds and stop when it is empty. */
    fcntl(tun_fd, F_SETFL, fcntl(tun_fd, F_GETFL) | O_NONBLOCK);

    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons((uint16_t)atoi(argv[3]));
    sock_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (inet_pton(AF_INET, argv[2], &server.sin_addr) != 1 || sock_fd < 0 ||
        connect(sock_fd, (const struct sockaddr*)&server, sizeof server) != 0) {
        fprintf(stderr, "zelk_bare_tunnel: cannot connect to %s:%s: %s\n", argv[2], argv[3], strerror(errno));
        return 1;
    }
    const int one = 1;
    setsockopt(sock_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    pthread_t up;
    if (pthread_create(&up, NULL, carry_up, NULL) != 0) return 1;
    pthread_setname_np(up, "ctun-up");
    pthread_setname_np(pthread_self(), "ctun-down");
    printf("ready\n");
    fflush(stdout);
    carry_down();
    return 0;
}
