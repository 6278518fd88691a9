/* Runs the program its arguments name, in its own environment, and says on
   stderr, after whatever the program wrote there, the most memory it held
   at once: "peak memory: N KiB". The system counts in a process's peak the
   pages of the process that started it, which a child shares until it
   starts its program; this one holds next to none, unlike the benchmark. */

#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
  if (argc < 2) {
    return 127;
  }
  const pid_t child = fork();
  if (child == 0) {
    execve(argv[1], argv + 1, environ);
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {0};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) {
    return 127;
  }
  fprintf(stderr, "\npeak memory: %ld KiB\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
