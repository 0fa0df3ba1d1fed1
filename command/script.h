// Server scripts as other components reach them: the match of stored script
// names (command/scripts.cpp). The rest of the scripts' code is
// command/script_int.h.
#pragma once

#include <string>
#include <vector>

struct tmTxnDesc;

namespace adm::script {

// The names of the stored scripts that match one of the comma-separated
// wildcard patterns (upper-cased): 0, or a table code.
int admMatchScripts(tmTxnDesc* transaction, const char* patterns, std::vector<std::string>* names);

}  // namespace adm::script
