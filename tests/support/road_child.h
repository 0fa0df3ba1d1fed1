// Test support: the child halves of the road's system tests, where the test
// program runs again as the program in the server role (its helpers asked
// through files of its working directory, since no command does what they
// do).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "identity/adm.h"
#include "inventory/im.h"
#include "kernel/tm.h"
#include "policy/pm.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace zoztest {

// Writes `text` into the file `name` of the working directory at once
// (through a temporary file renamed over it).
inline void TellFile(const std::string& name, const std::string& text) {
  std::ofstream(name + ".tmp") << text;
  std::rename((name + ".tmp").c_str(), name.c_str());
}

// The file space "/fs" of the node named in "seed-fs", added in a
// transaction of its own; "fs-seeded" gets its id, the default management
// class's id and that class's backup copy group's id ("-1 0 0" when it
// could not be added).
inline void SeedFileSpaceAsked() {
  std::string name;
  std::ifstream("seed-fs") >> name;
  std::remove("seed-fs");
  int32_t nodeId = -1, fsId = -1, cgId = 0;
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) == 0) {
    int rc = admGetNodeIdForNodeName(txn, name.c_str(), &nodeId);
    if (rc == 0) rc = imAddFs(txn, nodeId, "/fs", 3, "EXT4", 4, nullptr, 0, '/', 0, 0, 0, 0, 0);
    if (rc == 0) rc = imGetFsId(txn, nodeId, "/fs", 3, &fsId);
    uint32_t domain = 0;
    if (rc == 0 && (rc = pmOpenDomain(nodeId, &domain)) == 0) {
      rc = pmGetCgIdByDomainId(domain, PM_DEFAULT_MC_ID, 1, &cgId);
      pmCloseDomain(domain);
    }
    if (rc == 0 && tmEnd(txn) == 0) {
      TellFile("fs-seeded",
               std::to_string(fsId) + " " + std::to_string(PM_DEFAULT_MC_ID) + " " + std::to_string(cgId) + "\n");
      return;
    }
    if (rc != 0) tmAbort(txn);
  }
  TellFile("fs-seeded", "-1 0 0\n");
}

// The program in the server role, in this process: does not return.
[[noreturn]] inline void RunServerRole() {
  char program[4096];
  ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
  program[n > 0 ? n : 0] = '\0';
  char role[] = "-serverrole";
  char* argv[] = {program, role, nullptr};
  kvoservExit(kvoservMain(2, argv));
}

}  // namespace zoztest
