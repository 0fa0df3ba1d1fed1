// Declarations shared by the server definition commands
// (server/srvdef_cmds.cpp) and the definitions received from a
// configuration manager (server/srvdef_managed.cpp).
#pragma once

#include "server/srvdef_cmds.h"

struct tmTxnDesc;

namespace srvdef_int {

// Inserts the two rows of a new definition (node name empty: this server's
// own; `allowReplace` into the information row): 0, 7, 11, 12 or 14.
int SetConnRow(tmTxnDesc* transaction, const ServerParsed& parsed, const char* administrator, int allowReplace);

}  // namespace srvdef_int
