// The external library manager of the tests (tests/support/
// ext_manager_program.cpp): where it was built.
#pragma once

#include <string>

namespace zoztest {
// The absolute path of the built zozextmgr.
std::string ExtManagerProgramPath();
}  // namespace zoztest
