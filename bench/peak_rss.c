/* Runs a command and prints its peak RSS in KiB and its minor page faults. A small C parent,
 * because the peak of a child includes what it had mapped before exec: a forked interpreter would
 * show its own size. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 1;
  fprintf(stderr, "%ld %ld\n", usage.ru_minflt, usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
