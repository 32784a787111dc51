// The routines as the program compiles them: what each writes to standard
// output, what it leaves in the number, and what it returns.
//
// The test links the very object file of the program, with main renamed
// (refbump_main) so that GoogleTest's own main can stand beside it. It runs
// a table of values (0, -1, 1, the largest and smallest of each width,
// 2^32), null pointers, repeated calls, and main itself. A failed write
// (standard output unbuffered on /dev/full, or on Windows a pipe whose
// reader has gone) changes neither the increments nor the result codes.
// Its fixtures (tests/CMakeLists.txt) build this file again on a faulty
// module: one whose ref8 gives up when printf reports the failed write must
// fail FailedWrite (<tree>.routines.faulty.checked-write), and routines that
// add two must fail the table of values (<tree>.routines.faulty.adds-two).
// In the sanitizer tree, sanitizers_test.cpp is built in beside it; under
// wine the tests are listed from the sources, and unlinked_test.cpp's is
// listed too (<tree>.routines.faulty.Unlinked.IsListedButNotBuilt).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h> // NOLINT(modernize-deprecated-headers): the C runtime's stdout, as the routines use it
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <array>
#include <limits>
#include <string>

extern "C" int ref4(int *number);
extern "C" int ref8(long long *number);
extern "C" int refbump_main(void); // the program's main, renamed for this test

namespace {

// Runs one call with standard output captured; returns what it wrote.
template <typename Call>
std::string captured_output(Call call)
{
    testing::internal::CaptureStdout();
    call();
    return testing::internal::GetCapturedStdout();
}

#ifdef _WIN32
// A pipe whose reader has gone: every write to it fails.
int open_refusing_sink()
{
    std::array<int, 2> ends{};
    if (_pipe(ends.data(), 256, _O_BINARY) != 0) {
        return -1;
    }
    _close(ends[0]);
    return ends[1];
}
int duplicate(int fd) { return _dup(fd); }
int duplicate_onto(int fd, int onto) { return _dup2(fd, onto); }
int close_descriptor(int fd) { return _close(fd); }
#else
// Every write to /dev/full fails with ENOSPC.
int open_refusing_sink() { return open("/dev/full", O_WRONLY); }
int duplicate(int fd) { return dup(fd); }
int duplicate_onto(int fd, int onto) { return dup2(fd, onto); }
int close_descriptor(int fd) { return close(fd); }
#endif

// Runs call with standard output unbuffered and its descriptor on a sink that
// refuses every write, so that each printf fails at the call itself rather
// than at a later flush. Returns whether the sink refused a write of the
// test's own (fputs: on MinGW this file's printf is mingw's, which counts what
// it formats, not what was written). Nothing is asserted inside, since
// GoogleTest's own reports would go to the sink too.
template <typename Call>
bool with_refusing_stdout(Call call)
{
    fflush(stdout);
    const int saved = duplicate(1);
    const int sink = open_refusing_sink();
    if (saved < 0 || sink < 0 || duplicate_onto(sink, 1) < 0) {
        return false;
    }
    close_descriptor(sink);
    setvbuf(stdout, nullptr, _IONBF, 0);
    const bool refused = fputs("probe", stdout) == EOF;
    clearerr(stdout);
    call();
    clearerr(stdout);
    duplicate_onto(saved, 1);
    close_descriptor(saved);
    return refused;
}

template <typename Number>
struct BumpCase {
    const char *name;
    Number before;
    const char *line;
    Number after;
};

template <typename Number>
void expect_bump(int (*routine)(Number *), const BumpCase<Number> &c)
{
    Number number = c.before;
    int result = 0;
    const std::string output = captured_output([&] { result = routine(&number); });
    EXPECT_EQ(output, c.line);
    EXPECT_EQ(number, c.after);
    EXPECT_EQ(result, 1);
}

template <typename Number>
std::string case_name(const testing::TestParamInfo<BumpCase<Number>> &info)
{
    return info.param.name;
}

using Int4 = std::numeric_limits<int>;
using Int8 = std::numeric_limits<long long>;

class Ref4 : public testing::TestWithParam<BumpCase<int>> {};
class Ref8 : public testing::TestWithParam<BumpCase<long long>> {};

TEST_P(Ref4, PrintsTheValueOnEntryThenAddsOne) { expect_bump(ref4, GetParam()); }
TEST_P(Ref8, PrintsTheValueOnEntryThenAddsOne) { expect_bump(ref8, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Values, Ref4, testing::Values(
    BumpCase<int>{"zero", 0, "ref4: entered with 0\n", 1},
    BumpCase<int>{"minus_one", -1, "ref4: entered with -1\n", 0},
    BumpCase<int>{"one", 1, "ref4: entered with 1\n", 2},
    BumpCase<int>{"largest_wraps", Int4::max(), "ref4: entered with 2147483647\n", Int4::min()},
    BumpCase<int>{"smallest", Int4::min(), "ref4: entered with -2147483648\n", Int4::min() + 1}),
    case_name<int>);

INSTANTIATE_TEST_SUITE_P(Values, Ref8, testing::Values(
    BumpCase<long long>{"zero", 0, "ref8: entered with 0\n", 1},
    BumpCase<long long>{"minus_one", -1, "ref8: entered with -1\n", 0},
    BumpCase<long long>{"one", 1, "ref8: entered with 1\n", 2},
    BumpCase<long long>{"two_to_the_32", 4294967296LL, "ref8: entered with 4294967296\n", 4294967297LL},
    BumpCase<long long>{"low_word_all_ones", 4294967295LL, "ref8: entered with 4294967295\n", 4294967296LL},
    BumpCase<long long>{"largest_wraps", Int8::max(), "ref8: entered with 9223372036854775807\n", Int8::min()},
    BumpCase<long long>{"smallest", Int8::min(), "ref8: entered with -9223372036854775808\n", Int8::min() + 1}),
    case_name<long long>);

TEST(NullNumber, EachRoutineWritesOnlyItsMessageAndFails)
{
    const struct {
        const char *message;
        int (*call)();
    } cases[] = {
        {"ref4: no number passed!", [] { return ref4(nullptr); }},
        {"ref8: no number passed!", [] { return ref8(nullptr); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        int result = 0;
        const std::string output = captured_output([&] { result = c.call(); });
        EXPECT_EQ(output, c.message);
        EXPECT_EQ(output.size(), 23u); // no line feed after it
        EXPECT_EQ(result, -1);
    }
}

TEST(NullNumber, NextOutputContinuesOnTheSameLine)
{
    int number = 7;
    const std::string output = captured_output([&] {
        ref4(nullptr);
        ref4(&number);
    });
    EXPECT_EQ(output, "ref4: no number passed!ref4: entered with 7\n");
}

TEST(RepeatedCalls, Ref4SeesItsOwnIncrement)
{
    int number = 41;
    int first = 0;
    int second = 0;
    const std::string output = captured_output([&] {
        first = ref4(&number);
        second = ref4(&number);
    });
    EXPECT_EQ(output, "ref4: entered with 41\nref4: entered with 42\n");
    EXPECT_EQ(number, 43);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(RepeatedCalls, Ref8CarriesAcrossTheLowWord)
{
    long long number = 4294967295LL;
    const std::string output = captured_output([&] {
        ref8(&number);
        ref8(&number);
    });
    EXPECT_EQ(output, "ref8: entered with 4294967295\nref8: entered with 4294967296\n");
    EXPECT_EQ(number, 4294967297LL);
}

TEST(FailedWrite, ChangesNeitherTheIncrementNorTheResultCode)
{
    int number4 = 41;
    long long number8 = Int8::max();
    std::array<int, 4> results{};
    const bool refused = with_refusing_stdout([&] {
        results = {ref4(&number4), ref8(&number8), ref4(nullptr), ref8(nullptr)};
    });
    ASSERT_TRUE(refused) << "the sink took a write (or could not be set up), so nothing here failed";
    EXPECT_EQ(number4, 42);
    EXPECT_EQ(number8, Int8::min());
    EXPECT_EQ(results, (std::array<int, 4>{1, 1, -1, -1}));
}

TEST(Main, WritesBothLinesInOrderAndReturnsTwo)
{
    int result = 0;
    const std::string output = captured_output([&] { result = refbump_main(); });
    EXPECT_EQ(output, "ref4: entered with 42\nref8: entered with 12345678901234\n");
    EXPECT_EQ(result, 2);
}

} // namespace
