/* floor-relay: the least a proxy can do, as a yardstick for the bench.
 *
 * One thread, one epoll, one origin connection per client, bytes copied
 * both ways without looking at them (splice through a pipe when built
 * with -DUSE_SPLICE); a client that opens with CONNECT is answered 200
 * and tunnelled to the same origin.  No parsing, no policy, no pool:
 * whatever CPU this costs per request is what two loopback TCP hops cost
 * on the machine, and no real proxy can go below it.
 *
 * Built with -DTHREADED it is the same relay in the shape of a proxy whose
 * threads each block on one client: a thread per client polls its two
 * sockets and copies.  The difference between the two builds is what
 * sleeping and waking a thread per message costs.
 *
 *   cc -O2 -o floor-relay floor-relay.c   (or -DUSE_SPLICE, -DTHREADED -pthread)
 *   ./floor-relay LISTEN_PORT ORIGIN_PORT
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

struct end {
    int fd;
    int greeted; /* the client's first bytes were looked at for a CONNECT */
    struct end *peer;
    int pipe[2]; /* splice: bytes read from fd, not yet written to peer */
    size_t held;
};

static int origin_port;

static int connect_origin(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(origin_port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) < 0) {
        perror("connect");
        exit(1);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

static void close_pair(int ep, struct end *e)
{
    struct end *p = e->peer;
    epoll_ctl(ep, EPOLL_CTL_DEL, e->fd, NULL);
    epoll_ctl(ep, EPOLL_CTL_DEL, p->fd, NULL);
    close(e->fd);
    close(p->fd);
#ifdef USE_SPLICE
    close(e->pipe[0]); close(e->pipe[1]);
    close(p->pipe[0]); close(p->pipe[1]);
#endif
    /* Left allocated: an event for the peer may still be in this batch. */
    e->fd = p->fd = -1;
}

/* A full peer stalls the whole loop until it drains: simple, and wrk drains at once. */
static int writable(int fd)
{
    struct pollfd p = {fd, POLLOUT, 0};
    return errno == EAGAIN && poll(&p, 1, 10000) == 1 && !(p.revents & (POLLERR | POLLHUP));
}

/* A client that opens with CONNECT gets its 200 at once: the origin connection is already
 * there, made to the one origin whatever the request names. */
static int greet(struct end *e)
{
    char head[4096];
    e->greeted = 1;
    ssize_t n = recv(e->fd, head, sizeof head - 1, MSG_PEEK);
    if (n <= 0 || strncmp(head, "CONNECT ", n < 8 ? (size_t)n : 8) != 0) return 1;
    head[n] = '\0';
    char *end = strstr(head, "\r\n\r\n");
    if (end == NULL) return 0; /* a yardstick's client sends its head in one piece */
    static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    return recv(e->fd, head, (size_t)(end + 4 - head), 0) == end + 4 - head &&
           write(e->fd, ok, sizeof ok - 1) == sizeof ok - 1;
}

/* Moves what fd has to its peer; 0 when the pair is to be closed. */
static int pump(struct end *e)
{
#ifdef USE_SPLICE
    for (;;) {
        ssize_t n = splice(e->fd, NULL, e->pipe[1], NULL, 1 << 20, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) return 0;
        if (n < 0 && errno != EAGAIN) return 0;
        if (n > 0) e->held += (size_t)n;
        while (e->held > 0) {
            ssize_t w = splice(e->pipe[0], NULL, e->peer->fd, NULL, e->held, SPLICE_F_MOVE);
            if (w > 0)
                e->held -= (size_t)w;
            else if (w == 0 || !writable(e->peer->fd))
                return 0;
        }
        if (n < 0) return 1;
    }
#else
    static __thread char buf[256 * 1024];
    for (;;) {
        ssize_t n = read(e->fd, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) return errno == EAGAIN;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(e->peer->fd, buf + off, (size_t)(n - off));
            if (w > 0)
                off += w;
            else if (w == 0 || !writable(e->peer->fd))
                return 0;
        }
        if ((size_t)n < sizeof buf) return 1;
    }
#endif
}

#ifdef THREADED
static void *serve_client(void *arg)
{
    struct end *ce = arg, *oe = ce->peer;
    fcntl(ce->fd, F_SETFL, O_NONBLOCK);
    for (;;) {
        struct pollfd fds[2] = {{ce->fd, POLLIN, 0}, {oe->fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) break;
        if (fds[0].revents && !ce->greeted && !greet(ce)) break;
        if ((fds[0].revents && !pump(ce)) || (fds[1].revents && !pump(oe))) break;
    }
    close(ce->fd);
    close(oe->fd);
    free(ce);
    free(oe);
    return NULL;
}
#endif

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s LISTEN_PORT ORIGIN_PORT\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    origin_port = atoi(argv[2]);
    int ls = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr *)&a, sizeof a) < 0 || listen(ls, 1024) < 0) {
        perror("listen");
        return 1;
    }
    int ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
    struct epoll_event got[256];
    for (;;) {
        int n = epoll_wait(ep, got, 256, -1);
        for (int i = 0; i < n; i++) {
            struct end *e = got[i].data.ptr;
            if (e == NULL) {
#ifdef THREADED
                int c = accept4(ls, NULL, NULL, 0);
#else
                int c = accept4(ls, NULL, NULL, SOCK_NONBLOCK);
#endif
                if (c < 0) continue;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                struct end *ce = calloc(1, sizeof *ce), *oe = calloc(1, sizeof *oe);
                ce->fd = c;
                oe->fd = connect_origin();
                oe->greeted = -1; /* only the client's end opens with a request */
                ce->peer = oe;
                oe->peer = ce;
#ifdef USE_SPLICE
                if (pipe2(ce->pipe, O_NONBLOCK) < 0 || pipe2(oe->pipe, O_NONBLOCK) < 0) return 1;
                fcntl(ce->pipe[1], F_SETPIPE_SZ, 1 << 20); /* fewer, larger moves */
                fcntl(oe->pipe[1], F_SETPIPE_SZ, 1 << 20);
#endif
#ifdef THREADED
                pthread_t tid;
                pthread_create(&tid, NULL, serve_client, ce);
                pthread_detach(tid);
#else
                struct epoll_event ce_ev = {.events = EPOLLIN, .data.ptr = ce};
                struct epoll_event oe_ev = {.events = EPOLLIN, .data.ptr = oe};
                epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce_ev);
                epoll_ctl(ep, EPOLL_CTL_ADD, oe->fd, &oe_ev);
#endif
                continue;
            }
            if (e->fd >= 0 && !e->greeted && !greet(e))
                close_pair(ep, e);
            else if (e->fd >= 0 && !pump(e))
                close_pair(ep, e);
        }
    }
}
