// Built into the routine tests of the sanitizer tree alone: the routines' own
// object is instrumented there, so a fault in the memory that a routine reads
// stops the process with the sanitizer's report. Built without the
// sanitizers, these calls would go through and the tests fail. The tree is
// the sanitizer tree when its preset sets REFBUMP_SANITIZE (linux64-sanitize),
// and a tree named -sanitize without it does not configure; there every
// routine test runs with ASan and UBSan (signed overflow among its checks)
// stopping the process at the first fault.

#include <gtest/gtest.h>

#include <array>
#include <memory>

extern "C" int ref4(int *number);
extern "C" int ref8(long long *number);

namespace {

TEST(SanitizersDeathTest, AddressSanitizerStopsAReadPastAHeapBlock)
{
    const auto three_bytes = std::make_unique<char[]>(3);
    EXPECT_DEATH(ref4(reinterpret_cast<int *>(three_bytes.get())), "AddressSanitizer: heap-buffer-overflow");
}

TEST(SanitizersDeathTest, UndefinedBehaviorSanitizerStopsAMisalignedRead)
{
    alignas(8) std::array<char, 16> bytes{};
    EXPECT_DEATH(ref8(reinterpret_cast<long long *>(&bytes[1])), "runtime error: load of misaligned address");
}

} // namespace
