// The administration's first step gives the kernel its context-thread calls:
// SHOW LOGPINNED, on a real database and log volume, finds the background
// process of a pinning transaction begun by a child thread of the process's
// thread (the child's parent is listed through those calls); with the
// administration's variables dropped the calls are gone and the child alone
// names neither session nor process.
#include <atomic>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "startup/adm_init_int.h"
#include "contract/admstart.h"
#include "tests/database/db_engine_test_support.h"

namespace {

// A background process whose thread starts a child that begins a
// transaction, writes one record and holds it until it is released.
struct Family {
  std::atomic<int> ready{0};
  std::atomic<int> release{0};
  int32_t process = 0;
};

int QueryFamily(int32_t, void*, char* status) {
  std::strcpy(status, "holding a transaction in a child thread");
  return 0;
}
int CancelFamily(int32_t, void*, const char*) { return 0; }

int ChildThread(void* arg) {
  auto* f = static_cast<Family*>(arg);
  tmTxnDesc* tid = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0 || dbParticipate(tid) != 0) return 1;
  unsigned char record[DB_LOGREC_HDR_SIZE + 8] = {};
  DbBuildLogRecHdr(record, DBLOGREC_UPDATE, DBLOGREC_REDO, 0, 77, Lsn{0, 0}, Lsn{0, 0}, 9);
  Lsn lsn{0, 0};
  dbLogWrite(tid, record, sizeof(record), &lsn);
  f->ready = 1;
  for (int i = 0; i < 20000 && f->release == 0; ++i) pkDelayThread(1);
  tmAbort(tid);
  return 0;
}

int ParentThread(void* arg) {
  auto* f = static_cast<Family*>(arg);
  if (procBeginProcess("LOG FAMILY", f, QueryFamily, CancelFamily, nullptr, &f->process, "LOG FAMILY", nullptr) != 0)
    return 1;
  int child = 0;
  if (pkBeginNamedThread(ChildThread, f, nullptr, &child, "LogFamilyChild") == 0) pkJoinThread(child);
  procEndProcess(f->process, 0);
  return 0;
}

class AdmContextThreads : public dbengine::DbEngineFixture {
 protected:
  void SetUp() override {
    DbEngineFixture::SetUp();
    StartEngine(9, 9);
  }
  void TearDown() override {
    adm::DropVarsForTest();
    DbEngineFixture::TearDown();
  }
  static std::string Show(int expected) {
    return dbtest::ConsoleDuring([&] { EXPECT_EQ(dbShowLogPinned(nullptr, 0, 0), expected); });
  }
};

TEST_F(AdmContextThreads, ShowLogPinnedFindsTheProcessOfThePinningThreadsParent) {
  ASSERT_EQ(procInit(), 0);
  ASSERT_EQ(admInitPart1(0, DATE_NONE), 0);
  EXPECT_EQ(pkIsContextReportingOn(), 0) << "context reports stay off";

  Family f;
  int parent = 0;
  ASSERT_EQ(pkBeginNamedThread(ParentThread, &f, nullptr, &parent, "LogFamilyParent"), 0);
  ASSERT_TRUE(WaitFor([&] { return f.ready.load() == 1; }));
  dbForceWaitCkpt();
  std::string text = Show(95);
  EXPECT_NE(text.find("Process " + std::to_string(f.process) + " is assoicated with this transaction."),
            std::string::npos)
      << text;

  // The variables dropped: the kernel lists no relative, and the child's
  // thread has neither session nor process of its own.
  adm::DropVarsForTest();
  text = Show(99);
  EXPECT_NE(text.find("No session or process assoicated with this transaction can be located"), std::string::npos)
      << text;

  f.release = 1;
  pkJoinThread(parent);
}

}  // namespace
