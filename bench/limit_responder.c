// The small-request limit of this machine: the least an HTTP/1.1 responder can do. One thread per core, each
// with its own SO_REUSEPORT listener and edge-triggered epoll set; a connection is registered once for its life
// and gets one fixed reply per complete request head, read until a short read.
//
//   limit_responder PORT [THREADS]
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// About the size of the service's own /api/status reply.
static const char reply[] =
    "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: application/json\r\n"
    "Date: Thu, 01 Jan 2026 00:00:00 GMT\r\nContent-Length: 56\r\n\r\n"
    "{\"running\":true,\"uptime_sec\":12345,\"version\":\"limit-0\"}\n";
static int port;

struct conn {
  int fd;
  int matched;  // bytes of "\r\n\r\n" matched at the end of what was read
};

static int listener(void) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(ls, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, 1024) != 0) {
    perror("limit_responder: listen");
    exit(1);
  }
  return ls;
}

static void serve(struct conn* c) {
  char buf[16384];
  char out[64 * (sizeof reply - 1)];
  for (;;) {
    ssize_t n = read(c->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      close(c->fd);
      free(c);
      return;
    }
    size_t replies = 0;
    for (ssize_t i = 0; i < n; ++i) {
      char want = (c->matched % 2 == 0) ? '\r' : '\n';
      if (buf[i] == want) {
        if (++c->matched == 4) {
          c->matched = 0;
          ++replies;
        }
      } else {
        c->matched = buf[i] == '\r' ? 1 : 0;
      }
    }
    while (replies > 0) {
      size_t batch = replies < 64 ? replies : 64;
      for (size_t r = 0; r < batch; ++r) memcpy(out + r * (sizeof reply - 1), reply, sizeof reply - 1);
      if (send(c->fd, out, batch * (sizeof reply - 1), MSG_NOSIGNAL) < 0) break;
      replies -= batch;
    }
    if ((size_t)n < sizeof buf) return;  // a short read drained the socket
  }
}

static void* run(void* arg) {
  (void)arg;
  int ls = listener();
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  struct epoll_event events[256];
  for (;;) {
    int k = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < k; ++i) {
      if (events[i].data.ptr == NULL) {
        for (;;) {
          int fd = accept4(ls, NULL, NULL, SOCK_NONBLOCK);
          if (fd < 0) break;
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct conn* c = calloc(1, sizeof *c);
          c->fd = fd;
          struct epoll_event cev = {.events = EPOLLIN | EPOLLRDHUP | EPOLLET, .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
      } else {
        serve(events[i].data.ptr);
      }
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: limit_responder PORT [THREADS]\n");
    return 2;
  }
  port = atoi(argv[1]);
  long threads = argc > 2 ? atol(argv[2]) : sysconf(_SC_NPROCESSORS_ONLN);
  if (threads < 1) threads = 1;
  pthread_t t;
  for (long i = 1; i < threads; ++i) pthread_create(&t, NULL, run, NULL);
  run(NULL);
  return 0;
}
