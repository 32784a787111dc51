// Each routine against one bare printf of the same text and value: their
// ratio is what the routine adds to the one output call it has to make.
// Run with standard output on /dev/null.

#include <benchmark/benchmark.h>

#include <cstdio>

extern "C" int ref4(int *number);
extern "C" int ref8(long long *number);

namespace {

// Both sides of a pair count up from the same start, so their lines grow
// alike; the bare side adds as the routine does, without overflow.
void routine_ref4(benchmark::State &state)
{
    int number = 42;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ref4(&number));
    }
}

void bare_printf4(benchmark::State &state)
{
    int number = 42;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::printf("ref4: entered with %d\n", number));
        number = static_cast<int>(static_cast<unsigned int>(number) + 1U);
        benchmark::ClobberMemory();
    }
}

void routine_ref8(benchmark::State &state)
{
    long long number = 12345678901234;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ref8(&number));
    }
}

void bare_printf8(benchmark::State &state)
{
    long long number = 12345678901234;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::printf("ref8: entered with %lld\n", number));
        number = static_cast<long long>(static_cast<unsigned long long>(number) + 1U);
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK(routine_ref4);
BENCHMARK(bare_printf4);
BENCHMARK(routine_ref8);
BENCHMARK(bare_printf8);
