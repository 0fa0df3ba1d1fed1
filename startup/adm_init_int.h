// Internals of the administration initialisation (kernel/adm_init.cpp) that
// its tests reach. See kernel/admstart.h and kernel/README.md
// ("Administration initialisation").
#pragma once

namespace adm {

// Removes the administration record from anchor slot 14 and clears
// initComplete, so that a test starts from step 1 again.
void DropVarsForTest();

}  // namespace adm
