// Internals of the background process table (kernel/process_table.cpp) that
// its tests reach. See kernel/proc.h and kernel/README.md ("Background
// processes").
#pragma once

namespace proc {

// Removes an empty process table from anchor slot 18, so that the next
// procInit starts a new run (numbers from 1). 0, or -1 while processes are
// registered (nothing changes then).
int ResetTableForTest();

}  // namespace proc
