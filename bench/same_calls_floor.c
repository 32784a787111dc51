/* The second floor: the least any program that does refbump's job can do.
   It makes the same two printf calls, with the same formats and values, and
   exits with the same status, compiled and linked as a deliverable is.
   Against it, refbump's figures are what its routines and main cost. */
#include <stdio.h>

int main(void)
{
    printf("ref4: entered with %d\n", 42);
    printf("ref8: entered with %lld\n", 12345678901234LL);
    return 2;
}
