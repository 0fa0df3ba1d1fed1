// Inventory work killed part way: the parent hands its database to a child
// (a fork and exec of this test program) and kills it with SIGKILL once the
// child's output shows a mark; the child starts the engine on the parent's
// volumes with one trace class on its standard output.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "kernel/tr.h"
#include "tests/support/process.h"
#include "tests/table/local_db_fixture.h"

namespace imkill {

class KillFixture : public localdb::LocalDbFixture {
 protected:
  // Runs the child test `child` on this database (its directory in the
  // environment variable `dirVariable`), kills it when `mark` appears, and
  // takes the database back with restart recovery.
  void KillChildAt(const char* child, const char* dirVariable, const char* mark) {
    tbSetBackendVector(nullptr);
    HaltEngine();
    DbObjTerm();
    zoztest::ProcOptions options;
    options.setEnv = {{dirVariable, dir_.path()}, {"TMPDIR", dir_.path()}};
    auto process = zoztest::StartTestChild(child, options);
    bool marked = process->waitForOutput(mark, 30000);
    process->signal(SIGKILL);
    zoztest::ProcResult result = process->wait(20000);
    ASSERT_TRUE(marked) << zoztest::Describe(result);
    ASSERT_FALSE(result.timedOut) << "the child did not end after SIGKILL";
    ASSERT_EQ(result.signal, SIGKILL) << zoztest::Describe(result);
    RestartEngine();
    MountLocalTables();
  }
};

// The child's fixture: the engine is started by StartEngine, not SetUp.
class KilledChild : public localdb::LocalDbFixture {
 protected:
  void SetUp() override { dbengine::DbEngineFixture::SetUp(); }
  // The engine on the volumes in `dir`, the tables and the trace class
  // `traceClass`; a failure ends the child with 3 or 4.
  void StartEngine(const char* dir, const char* traceClass) {
    if (chdir(dir) != 0) _exit(3);
    if (lvmInit(0, 0, 0, 0) != 0) _exit(3);
    pkSetServerRole(1);
    if (tmInit(8, 0) != 0) _exit(3);
    if (dbInit(0, 64, 0, 0, 0, 0, 0, 0, 0) != 0) _exit(3);
    MountLocalTables();
    if (HasFatalFailure()) _exit(3);
    if (TrInitMem() != 0 || TrBegin(nullptr, nullptr, 0, 0) != 0 || TrEnable(nullptr, traceClass) != 0) _exit(4);
  }
};

}  // namespace imkill
