// Runs one pipeline and reports its wall time and, from wait4 of each process, its CPU
// time and peak resident set:
//
//   measure_run STDIN_FILE DEADLINE_S CMD ARG... [ '|' CMD ARG... ]...
//
// prints one line: wall_ns cpu_us max_rss_kib status... (one status per process; a
// process killed by a signal shows as 128 + the signal number). The last process writes
// to /dev/null, and every standard error goes there too.
//
// It is a small C program rather than the benchmark script itself because the kernel
// carries the resident high-water mark of a process's image across exec: a command
// forked from a large interpreter would report the interpreter's size as its own peak.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxStages = 8 };

static pid_t pids[kMaxStages];
static int stageCount = 0;

static void killAll(int sig) {
  (void)sig;
  for (int i = 0; i < stageCount; ++i) kill(pids[i], SIGKILL);
}

static long long nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: measure_run STDIN_FILE DEADLINE_S CMD ARG... ['|' CMD ...]\n");
    return 2;
  }
  char** stages[kMaxStages];
  stages[stageCount++] = &argv[3];
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "|") == 0) {
      if (stageCount == kMaxStages || i + 1 == argc) return 2;
      argv[i] = NULL;
      stages[stageCount++] = &argv[i + 1];
    }
  }
  int devnull = open("/dev/null", O_RDWR);
  int input = strcmp(argv[1], "-") == 0 ? devnull : open(argv[1], O_RDONLY);
  if (devnull < 0 || input < 0) {
    perror("measure_run: open");
    return 2;
  }

  signal(SIGALRM, killAll);
  alarm((unsigned)atoi(argv[2]));
  long long start = nowNs();
  int upstream = input;
  for (int s = 0; s < stageCount; ++s) {
    int fds[2] = {-1, -1};
    int last = s == stageCount - 1;
    if (!last && pipe(fds) != 0) {
      perror("measure_run: pipe");
      killAll(0);
      return 2;
    }
    pid_t pid = fork();
    if (pid == 0) {
      dup2(upstream, 0);
      dup2(last ? devnull : fds[1], 1);
      dup2(devnull, 2);
      if (fds[0] >= 0) close(fds[0]);
      if (fds[1] >= 0) close(fds[1]);
      execvp(stages[s][0], stages[s]);
      _exit(127);
    }
    if (pid < 0) {
      perror("measure_run: fork");
      killAll(0);
      return 2;
    }
    pids[s] = pid;
    if (upstream != input) close(upstream);
    if (!last) {
      close(fds[1]);
      upstream = fds[0];
    }
  }

  int statuses[kMaxStages];
  double cpuUs = 0;
  long maxRss = 0;
  for (int s = 0; s < stageCount; ++s) {
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    while (wait4(pids[s], &status, 0, &usage) < 0) {
      if (errno != EINTR) break;
    }
    statuses[s] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    cpuUs += (double)usage.ru_utime.tv_sec * 1e6 + (double)usage.ru_utime.tv_usec +
             (double)usage.ru_stime.tv_sec * 1e6 + (double)usage.ru_stime.tv_usec;
    if (usage.ru_maxrss > maxRss) maxRss = usage.ru_maxrss;
  }
  long long wall = nowNs() - start;
  alarm(0);

  printf("%lld %.0f %ld", wall, cpuUs, maxRss);
  for (int s = 0; s < stageCount; ++s) printf(" %d", statuses[s]);
  printf("\n");
  return 0;
}
