// refbump: two routines that take a number by reference, print the value it
// held on entry and add one to it in place, and a main that runs each once.

// <stdio.h>, not <cstdio>: on MinGW, libstdc++'s configuration turns on
// mingw's own printf for every file that includes one of its headers, and the
// program's printf is to be the C runtime's.
#include <stdio.h> // NOLINT(modernize-deprecated-headers)

static_assert(sizeof(int) == 4, "ref4 takes a 4-byte number");
static_assert(sizeof(long long) == 8, "ref8 takes an 8-byte number");

// C linkage keeps the names undecorated, so C code and other callers linked
// into the program find them as plain ref4 and ref8. Never inlined: main
// really calls each routine, so a breakpoint or a probe on ref4 or ref8 stops
// there (Clang would otherwise fold both into main).
extern "C" {

[[gnu::noinline]] int ref4(int *number)
{
    if (number == nullptr) {
        printf("ref4: no number passed!");
        return -1;
    }
    printf("ref4: entered with %d\n", *number);
    // Add in unsigned arithmetic, which wraps by definition; converting back
    // to int is modular since C++20, so the largest value becomes the smallest.
    *number = static_cast<int>(static_cast<unsigned int>(*number) + 1U);
    return 1;
}

[[gnu::noinline]] int ref8(long long *number)
{
    if (number == nullptr) {
        printf("ref8: no number passed!");
        return -1;
    }
    printf("ref8: entered with %lld\n", *number);
    *number = static_cast<long long>(static_cast<unsigned long long>(*number) + 1U);
    return 1;
}

}

int main()
{
    int number4 = 42;
    // Beyond the 4-byte range, so a line cut to 4 bytes would show at once.
    long long number8 = 12345678901234;
    const int result4 = ref4(&number4);
    return result4 + ref8(&number8);
}
