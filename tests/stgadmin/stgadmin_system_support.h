// Helpers of the storage administration system tests: the console commands
// that give a server a FILE pool for NODE1's backups, and the node client
// program run against a server.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace stgtest {

// A FILE device class of volumes of `capacity` in `volumes`, its pool
// FILEPOOL as the destination of the standard backup copy group, and
// NODE1 (password NODESECRET) registered: each command with the reply that
// says it was done.
inline std::vector<std::pair<std::string, std::string>> FilePoolCommands(const std::string& volumes,
                                                                          const std::string& capacity) {
  return {
      {"define devclass fileclass devtype=file directory=" + volumes + " maxcapacity=" + capacity + " mountlimit=4",
       "BQX2203I"},
      {"define stgpool filepool fileclass maxscratch=20", "BQX2200I"},
      {"update copygroup standard standard standard standard type=backup destination=filepool", "BQX1532I"},
      {"activate policyset standard standard", "BQX1519I"},
      {"register node node1 NODESECRET", "BQX2060I"},
  };
}

// The node client program as NODE1 (its password in `passwordFile`)
// against the server on `port`, with `words`.
inline zoztest::ProcResult RunNodeClient(int port, const std::string& passwordFile,
                                         const std::vector<std::string>& words, int timeoutMs) {
  zoztest::ProcOptions po;
  po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozclient";
  po.timeoutMs = timeoutMs;
  std::vector<std::string> args = {"-port=" + std::to_string(port), "-node=node1", "-passwordfile=" + passwordFile};
  args.insert(args.end(), words.begin(), words.end());
  return zoztest::RunProgram(args, po);
}

}  // namespace stgtest
