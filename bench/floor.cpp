// The floor of the benchmarks: a program that does nothing, compiled and
// linked as a deliverable is, so that what refbump adds is all that differs.
int main()
{
    return 0;
}
