/* The floor for pagelinks' HTTP fetch: the least a client can do to get a page over plain
 * HTTP with the same 4000-byte reads. It connects to 127.0.0.1:PORT, sends one request
 * that asks the server to close afterwards, and reads everything with plain recv calls of
 * 4000 bytes into a buffer that doubles as it fills. No parsing, no printing. Built by
 * bench/fetch_http.py. Usage: fetch_floor PORT PATH */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: fetch_floor PORT PATH\n");
    return 2;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[1]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("connect");
    return 1;
  }
  char request[512];
  int n = snprintf(request, sizeof request,
                   "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n", argv[2],
                   argv[1]);
  if (send(fd, request, (size_t)n, MSG_NOSIGNAL) != n) {
    perror("send");
    return 1;
  }
  size_t cap = 4000, len = 0;
  char* buf = malloc(cap);
  for (;;) {
    if (cap - len < 4000) {
      cap *= 2;
      buf = realloc(buf, cap);
      if (buf == NULL) return 3;
    }
    ssize_t r = recv(fd, buf + len, 4000, 0);
    if (r < 0) {
      perror("recv");
      return 1;
    }
    if (r == 0) break;
    len += (size_t)r;
  }
  close(fd);
  printf("%zu\n", len);
  free(buf);
  return 0;
}
