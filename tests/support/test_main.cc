// The main of every test executable. It leaves with _Exit after the tests, so process-wide
// objects are not destroyed while tasks that tests started (detached writers, pollers) still run,
// the same way the service itself ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
