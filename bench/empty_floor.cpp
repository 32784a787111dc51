// The first floor of the benchmarks: a program that does nothing, compiled
// and linked as a deliverable is. Against it, refbump's figures include what
// any call of printf costs.
int main()
{
    return 0;
}
