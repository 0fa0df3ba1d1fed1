// Test support: the child half of a test that runs its own test program
// again as the program in the server role (with the clock, helpers or
// environment the test set up before), instead of the built program.
#pragma once

#include <unistd.h>

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace zoztest {

// The program in the server role, in this process: does not return.
[[noreturn]] inline void RunServerRole() {
  char program[4096];
  ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
  program[n > 0 ? n : 0] = '\0';
  char role[] = "-serverrole";
  char* argv[] = {program, role, nullptr};
  kvoservExit(kvoservMain(2, argv));
}

}  // namespace zoztest
