// Entry point: command line, lock file and operating modes.
#include <cstdio>

int kvoservMain(int, char**) {
  std::printf("zozuzar: not started\n");
  return 0;
}
