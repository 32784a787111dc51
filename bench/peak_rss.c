/* peak_rss PROGRAM [ARG...]: runs PROGRAM with its output on /dev/null and
   address randomisation off (as setarch -R does), and prints its peak
   resident memory in KiB, as the kernel counts it. With the layout fixed,
   the count is the same in every run; with it random, it wanders by some
   per cent with where the pieces land.

   The kernel's count for a child includes what the child held before exec,
   so a child forked from a large parent (a Python benchmark script, say)
   reports the parent's size. This program is small and static, so the peak
   is the program's own.

   Where the system refuses to turn address randomisation off (Docker's
   default seccomp profile allows personality() only its plain values), it
   says so and exits with 3, so that a caller can tell that refusal from a
   failed measure: with the layout random, the count is no fixed figure. */
#define _DEFAULT_SOURCE /* wait4 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/* The status when the system refuses personality(). */
enum { REFUSED = 3 };

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: peak_rss PROGRAM [ARG...]\n");
        return 2;
    }
    /* (the child inherits it, through exec too; glibc's personality()
       returns the kernel's -errno as it is, setting errno on some targets
       alone) */
    errno = 0;
    int persona = personality(ADDR_NO_RANDOMIZE);
    if (persona < 0) {
        fprintf(stderr, "peak_rss: personality(ADDR_NO_RANDOMIZE), which turns address randomisation off: %s\n",
                strerror(errno != 0 ? errno : -persona));
        return REFUSED;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("peak_rss: fork");
        return 1;
    }
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0) {
            perror("peak_rss: /dev/null");
            _exit(127);
        }
        execv(argv[1], argv + 1);
        perror("peak_rss: exec");
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child) {
        perror("peak_rss: wait4");
        return 1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        return 1;
    }
    printf("%ld\n", usage.ru_maxrss);
    return 0;
}
