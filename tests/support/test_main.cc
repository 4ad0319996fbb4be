// The main of every test executable. It leaves with _Exit after the tests, so process-wide
// objects are not destroyed while tasks that tests started (detached writers, pollers) still run,
// the same way the service itself ends. _Exit skips the leak checker of an address-sanitizer
// build, so such a build runs it here, while those tasks are still alive and what they hold is
// still reachable, and a leak fails the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define PAY_LEAK_CHECK 1
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
#ifdef PAY_LEAK_CHECK
  if (__lsan_do_recoverable_leak_check() != 0) {
    std::fprintf(stderr, "test program: the leak checker found leaks (report above)\n");
    if (rc == 0) rc = 1;
  }
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
