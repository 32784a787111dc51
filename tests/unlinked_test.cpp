// Never compiled: the Windows trees list their routine tests from the
// sources, and this one is listed beside the routine tests but is in no
// program, as a test left out of the build would be. Its run must fail.
TEST(Unlinked, IsListedButNotBuilt) {}
