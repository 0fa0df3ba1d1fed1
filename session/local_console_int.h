// sm internals of the local console session (session/local_console.cpp):
// the seams its tests use. See session/README.md ("Local console session").
#pragma once

#include <cstdio>

namespace sm {

// Console output of the command loop and of the formatter goes to `file`
// (null: standard output).
void SetConsoleFileForTest(FILE* file);
// The next "!" command gets job number 1 again.
void ResetConsoleJobsForTest();

}  // namespace sm
