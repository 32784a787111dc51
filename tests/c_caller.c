/* A C program that calls the routines: it declares them itself, by their
   plain names and the platform's default calling convention, and checks what
   they leave in its numbers. The routines' own output goes to standard output
   for the test to compare; a failed check is told on standard error. */
#include <limits.h>
#include <stddef.h>
#include <stdio.h>

int ref4(int *number);
int ref8(long long *number);

static int failures = 0;

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "c_caller: %s\n", what);
        failures++;
    }
}

int main(void)
{
    int small = 5;
    check(ref4(&small) == 1, "ref4 returns 1");
    check(small == 6, "ref4's increment is seen by its caller");

    int top4 = INT_MAX;
    ref4(&top4);
    check(top4 == INT_MIN, "ref4 wraps from the largest value to the smallest");

    long long top8 = LLONG_MAX;
    check(ref8(&top8) == 1, "ref8 returns 1");
    check(top8 == LLONG_MIN, "ref8 wraps from the largest value to the smallest");

    check(ref4(NULL) == -1, "ref4 answers null with -1");
    check(ref8(NULL) == -1, "ref8 answers null with -1");
    return failures == 0 ? 0 : 1;
}
