// The download limit of this machine: the best copying chunked sender we could write. Each connection gets its
// own thread and blocking socket; after the request head it writes 32 KiB chunk frames of zeros, 32 frames to
// one writev (size line, block, line end each: 1 MiB a call), for the given number of seconds, then the last
// chunk, and closes. The block is an untouched read-only anonymous mapping, whose pages all read as the
// kernel's one zero page, so the copy into the socket reads 4 KiB that stay in cache. The frames per writev can
// be lowered to compare with a sender that writes one frame a call.
//
//   limit_sender PORT [SECONDS] [FRAMES_PER_WRITEV]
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
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { blockBytes = 32 * 1024, maxFramesPerWritev = 32, piecesPerFrame = 3, listenBacklog = 1024 };
static const char* zeros;
static int seconds = 10;
static int framesPerWritev = maxFramesPerWritev;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int writeAll(int fd, struct iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    size_t left = (size_t)n;
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = (char*)iov->iov_base + left;
      iov->iov_len -= left;
    }
  }
  return 0;
}

static void* serve(void* arg) {
  int fd = (int)(long)arg;
  char head[16384];
  size_t have = 0;
  while (have < sizeof head - 1) {
    ssize_t n = recv(fd, head + have, sizeof head - 1 - have, 0);
    if (n <= 0) goto done;
    have += (size_t)n;
    head[have] = 0;
    if (strstr(head, "\r\n\r\n")) break;
  }
  static const char reply[] =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct iovec h = {(void*)reply, sizeof reply - 1};
  if (writeAll(fd, &h, 1) != 0) goto done;
  double until = now() + seconds;
  char sizeLine[16];
  int sizeLen = snprintf(sizeLine, sizeof sizeLine, "%x\r\n", blockBytes);
  struct iovec frames[maxFramesPerWritev * piecesPerFrame];
  while (now() < until) {
    // writeAll moves through the array, so it is filled again for every call.
    for (int i = 0; i < framesPerWritev; ++i) {
      frames[piecesPerFrame * i] = (struct iovec){sizeLine, (size_t)sizeLen};
      frames[piecesPerFrame * i + 1] = (struct iovec){(void*)zeros, blockBytes};
      frames[piecesPerFrame * i + 2] = (struct iovec){(void*)"\r\n", 2};
    }
    if (writeAll(fd, frames, framesPerWritev * piecesPerFrame) != 0) goto done;
  }
  struct iovec last = {(void*)"0\r\n\r\n", 5};
  (void)writeAll(fd, &last, 1);
done:
  close(fd);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: limit_sender PORT [SECONDS] [FRAMES_PER_WRITEV]\n");
    return 2;
  }
  if (argc > 2) seconds = atoi(argv[2]);
  if (argc > 3) framesPerWritev = atoi(argv[3]);
  if (framesPerWritev < 1 || framesPerWritev > maxFramesPerWritev) {
    fprintf(stderr, "limit_sender: frames per writev must be 1..%d\n", maxFramesPerWritev);
    return 2;
  }
  void* block = mmap(NULL, blockBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    perror("limit_sender: mmap");
    return 1;
  }
  zeros = block;
  signal(SIGPIPE, SIG_IGN);
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[1]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, listenBacklog) != 0) {
    perror("limit_sender: listen");
    return 1;
  }
  for (;;) {
    int fd = accept(ls, NULL, NULL);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_t t;
    if (pthread_create(&t, NULL, serve, (void*)(long)fd) != 0) {
      close(fd);
      continue;
    }
    pthread_detach(t);
  }
}
