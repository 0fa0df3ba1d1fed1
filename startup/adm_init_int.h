// Internals of the administration initialisation (startup/adm_init.cpp) that
// its tests reach. See contract/admstart.h and startup/README.md
// ("Administration initialisation").
#pragma once

namespace adm {

// Removes the administration record from anchor slot 14 and clears
// initComplete, so that a test starts from step 1 again.
void DropVarsForTest();

}  // namespace adm
