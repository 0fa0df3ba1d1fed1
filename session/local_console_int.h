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
// Raises the console job counter and returns its new value (the number of
// a "!" command or of a scheduled command).
int NextConsoleJob();
// The console output of the loop and of the formatters (the test's file or
// standard output).
FILE* ConsoleFile();

}  // namespace sm
