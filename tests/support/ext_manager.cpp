/*
 * Gives tests the path that the build sets in ZOZ_EXTMGR_PATH, else a bare program name.
 */
#include "tests/support/ext_manager.h"

#ifndef ZOZ_EXTMGR_PATH
#define ZOZ_EXTMGR_PATH "zozextmgr"
#endif

std::string zoztest::ExtManagerProgramPath() { return ZOZ_EXTMGR_PATH; }
