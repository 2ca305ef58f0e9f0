/* The floor for pagelinks' link report: writes each line of its standard input to its
 * standard output with a write(2) of its own, as the program writes and flushes every
 * line on its own. Fed the link lines that pagelinks printed for a page, it costs what
 * those lines cost on this machine whatever the program does, start-up aside. Built by
 * bench/side_by_side.py. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  size_t capacity = 1 << 20, used = 0;
  char* all = malloc(capacity);
  if (all == NULL) return 2;
  for (;;) {
    if (used == capacity) {
      capacity *= 2;
      char* more = realloc(all, capacity);
      if (more == NULL) return 2;
      all = more;
    }
    ssize_t got = read(0, all + used, capacity - used);
    if (got < 0) return 3;
    if (got == 0) break;
    used += (size_t)got;
  }
  for (size_t at = 0; at < used;) {
    const char* end = memchr(all + at, '\n', used - at);
    size_t line = end != NULL ? (size_t)(end - (all + at)) + 1 : used - at;
    for (size_t done = 0; done < line;) {
      ssize_t n = write(1, all + at + done, line - done);
      if (n <= 0) return 4;
      done += (size_t)n;
    }
    at += line;
  }
  free(all);
  return 0;
}
