// Test support: the child halves of the road's system tests, where the test
// program runs again as the program in the server role (its helpers asked
// through files of its working directory, since no command does what they
// do).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "identity/ident.h"
#include "inventory/im_xi.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "contract/sm.h"
#include "tests/support/request_watch.h"
#include "tests/support/server_role_child.h"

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

// The ids of the node named in "seed-ids": "ids-seeded" gets the default
// management class's id and that class's backup copy group's id (-1 when
// the node or its domain is not found).
inline void SeedDefaultIdsAsked() {
  std::string name;
  std::ifstream("seed-ids") >> name;
  std::remove("seed-ids");
  int32_t nodeId = -1, cgId = -1, archiveCgId = -1;
  uint32_t domain = 0;
  if (admGetNodeId(name.c_str(), &nodeId) == 0 && pmOpenDomain(nodeId, &domain) == 0) {
    if (pmGetCgIdByDomainId(domain, PM_DEFAULT_MC_ID, 1, &cgId) != 0) cgId = -1;
    if (pmGetCgIdByDomainId(domain, PM_DEFAULT_MC_ID, 2, &archiveCgId) != 0) archiveCgId = -1;
    pmCloseDomain(domain);
  }
  // The default class, its backup copy group and its archive copy group.
  TellFile("ids-seeded", std::to_string(PM_DEFAULT_MC_ID) + " " + std::to_string(cgId) + " " +
                             std::to_string(archiveCgId) + "\n");
}

// A helper of the child, run on a thread of its own (named `thread`) when
// the test writes the file `asked` into the working directory.
struct AskedHelper {
  const char* asked;
  void (*run)();
  const char* thread;
};

namespace child {
inline std::atomic<int>& Busy() {
  static std::atomic<int> busy{0};
  return busy;
}
inline std::vector<AskedHelper>& Helpers() {
  static std::vector<AskedHelper> helpers;
  return helpers;
}
inline int RunHelper(void* helper) {
  static_cast<const AskedHelper*>(helper)->run();
  Busy() = 0;
  return 0;
}
}  // namespace child

// The program in the server role with its helpers: for `bound`, once the
// server's start-up is complete, the first helper whose file the test wrote
// runs, one helper at a time. Does not return.
[[noreturn]] inline void RunServerRoleWithHelpers(std::chrono::steady_clock::duration bound,
                                                  std::vector<AskedHelper> helpers) {
  child::Helpers() = std::move(helpers);
  std::thread([bound] {
    WatchRequests(bound, [] {
      struct stat st;
      for (AskedHelper& h : child::Helpers()) {
        if (child::Busy() == 0 && stat(h.asked, &st) == 0 && smInitializationIsComplete()) {
          child::Busy() = 1;
          int number = 0;
          pkBeginNamedThread(child::RunHelper, &h, nullptr, &number, h.thread);
          return;
        }
      }
    });
  }).detach();
  RunServerRole();
}

}  // namespace zoztest
