// The authority checks over real authority rows, id assignment from the
// stored marks (also across a killed process), the node conversion state,
// password validity and the context-thread registry.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "tests/command/adm_db_fixture.h"

namespace {

using admtest::AdmDbFixture;
using admtest::Int16;
using admtest::Int8;
using localdb::Int32;
using localdb::Str;

// Checks the administration services against authority, attribute and node rows in a real
// database. The authority tests seed administrators and run each check in a transaction. The id
// tests compare the ids handed out with the stored marks, make one update fail, and kill a child
// process while it is assigning. The others cover conversion states, passwords and context
// threads. The administration record holds the id ranges and the thread history, and tests that
// change these directly take its mutexes first.
constexpr int kAdminColumns = 12;

// Seeds one administrator for each kind of authority: 10 has unrestricted policy, 11 policy over
// DOMA, 12 owns node 500, 13 has access to node 500 and is an operator, 14 has unrestricted
// storage, and 15 has nothing.
class AuthorityTest : public AdmDbFixture {
 protected:
  void SetUp() override {
    AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    AddAdmin("POLALL", 10);
    AddAdmin("POLA", 11);
    AddAdmin("OWNER", 12);
    AddAdmin("OPER", 13);
    AddAdmin("STGALL", 14);
    AddAdmin("NOAUTH", 15);
    // A null domain makes the authority unrestricted, while the next row limits administrator 11
    // to DOMA. The storage row of administrator 14 works the same way with a null pool.
    Insert("Policy.Administrators", {Int32(10), ColumnVector{}, {}, {}, {}, {}});
    Insert("Policy.Administrators", {Int32(11), Str("DOMA"), {}, {}, {}, {}});
    // The fifth column tells an owner, 1, from mere access, 2; admAuthClient keeps the two apart
    // even though both rows name node 500.
    Insert("Client.Administrators", {Int32(12), Int32(500), {}, {}, Int8(1), {}});
    Insert("Client.Administrators", {Int32(13), Int32(500), {}, {}, Int8(2), {}});
    Insert("Operator.Administrators", {Int32(13), {}, {}, {}, {}});
    Insert("Storage.Administrators", {Int32(14), ColumnVector{}, {}, {}, {}, {}});
  }

  static void AddAdmin(const char* name, int32_t id) {
    // Only the name and the id are filled in; the authority tables refer to the administrator by
    // that id.
    std::vector<ColumnVector> row(kAdminColumns);
    row[0] = Str(name);
    row[1] = Int32(id);
    Insert("Administrators", row);
  }

  static int Run(const std::function<int(tmTxnDesc*)>& check) {
    // -1 is none of the expected results, so a transaction whose body did not run cannot pass for
    // a granted or refused check.
    int rc = -1;
    InTransaction([&](tmTxnDesc* tid) { rc = check(tid); });
    return rc;
  }
};

TEST_F(AuthorityTest, EachCheckFollowsItsRule) {
  // 0 means granted, 15 a registered administrator without the authority, and 4 a name that is not
  // registered. System authority carries over to the policy check but not to the client check.
  struct Case {
    const char* what;
    std::function<int(tmTxnDesc*)> check;
    int expected;
  } cases[] = {
      {"console system", [](tmTxnDesc* t) { return admAuthSystem(t, "SERVER_CONSOLE"); }, 0},
      {"system passes policy", [](tmTxnDesc* t) { return admAuthPolicy(t, "SERVER_CONSOLE", "X"); }, 0},
      {"no system", [](tmTxnDesc* t) { return admAuthSystem(t, "POLALL"); }, 15},
      {"unrestricted policy, any domain", [](tmTxnDesc* t) { return admAuthPolicy(t, "POLALL", "DOMB"); }, 0},
      {"unrestricted policy, no domain", [](tmTxnDesc* t) { return admAuthPolicy(t, "POLALL", nullptr); }, 0},
      {"policy over A, for A", [](tmTxnDesc* t) { return admAuthPolicy(t, "POLA", "DOMA"); }, 0},
      {"policy over A, for B", [](tmTxnDesc* t) { return admAuthPolicy(t, "POLA", "DOMB"); }, 15},
      {"policy over A, no domain", [](tmTxnDesc* t) { return admAuthPolicy(t, "POLA", nullptr); }, 15},
      {"any policy, restricted", [](tmTxnDesc* t) { return admAuthANYPolicy(t, "POLA"); }, 0},
      {"any policy, unrestricted", [](tmTxnDesc* t) { return admAuthANYPolicy(t, "POLALL"); }, 0},
      {"any policy, none", [](tmTxnDesc* t) { return admAuthANYPolicy(t, "NOAUTH"); }, 15},
      {"unrestricted storage", [](tmTxnDesc* t) { return admAuthStorage(t, "STGALL", "POOL1"); }, 0},
      {"any storage", [](tmTxnDesc* t) { return admAuthANYStorage(t, "STGALL"); }, 0},
      {"storage, none", [](tmTxnDesc* t) { return admAuthStorage(t, "POLA", "POOL1"); }, 15},
      {"operator", [](tmTxnDesc* t) { return admAuthOperator(t, "OPER"); }, 0},
      {"analyst, none", [](tmTxnDesc* t) { return admAuthAnalyst(t, "OPER"); }, 15},
      {"client owner", [](tmTxnDesc* t) { return admAuthClient(t, "OWNER", 500, 1); }, 0},
      {"owner row asked as access", [](tmTxnDesc* t) { return admAuthClient(t, "OWNER", 500, 0); }, 15},
      {"access row", [](tmTxnDesc* t) { return admAuthClient(t, "OPER", 500, 0); }, 0},
      {"system does not count for client", [](tmTxnDesc* t) { return admAuthClient(t, "SERVER_CONSOLE", 500, 1); },
       15},
      {"unregistered", [](tmTxnDesc* t) { return admAuthSystem(t, "NOBODY"); }, 4},
      {"unregistered client", [](tmTxnDesc* t) { return admAuthClient(t, "NOBODY", 500, 1); }, 4},
      {"test admin", [](tmTxnDesc* t) { return admTestAdmin(t, "OPER"); }, 0},
      {"test unregistered", [](tmTxnDesc* t) { return admTestAdmin(t, "NOBODY"); }, 4},
      // The configuration manager's name alone, from outside any
      // configuration refresh, grants nothing.
      {"config manager name alone", [](tmTxnDesc* t) { return admAuthSystem(t, ADM_CONFIG_MANAGER); }, 4},
  };
  // Each check gets a transaction of its own, and the trace names the row that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.check), c.expected);
  }
}

TEST_F(AuthorityTest, TheConfigManagerPassesOnlyInsideAConfigurationRefresh) {
  // Between begin and end the name passes without a row in Administrators, even for client
  // authority over a node that was never seeded.
  admBeginConfigRefresh();
  EXPECT_EQ(Run([](tmTxnDesc* t) { return admAuthSystem(t, "$$CONFIG_MANAGER$$"); }), 0);
  EXPECT_EQ(Run([](tmTxnDesc* t) { return admAuthClient(t, "$$CONFIG_MANAGER$$", 1, 1); }), 0);
  EXPECT_EQ(Run([](tmTxnDesc* t) { return admTestAdmin(t, "$$CONFIG_MANAGER$$"); }), 0);
  // A name that only begins with it is an ordinary (unregistered) name.
  EXPECT_EQ(Run([](tmTxnDesc* t) { return admAuthSystem(t, "$$CONFIG_MANAGER$$X"); }), 4);
  admEndConfigRefresh();
  // The same call that gave 0 inside the refresh gives 4 again, so every begin needs its end.
  EXPECT_EQ(Run([](tmTxnDesc* t) { return admAuthSystem(t, "$$CONFIG_MANAGER$$"); }), 4);
}

TEST_F(AuthorityTest, LogonAuthsStopAtTheDomainLookupAfterTheSystemBit) {
  // The policy domains are not built: the node's domain cannot be found.
  uint16_t bits = 0;
  // 14 comes from the domain look-up, but the system bit, 8, has been set by then, so a caller can
  // find bits filled in although the call failed.
  EXPECT_EQ(Run([&](tmTxnDesc* t) { return admGetAdminLogonAuths(t, "SERVER_CONSOLE", 500, &bits); }), 14);
  EXPECT_EQ(bits, 8);
  // Cleared so that the 0 checked below cannot be mistaken for a leftover of the first call.
  bits = 0;
  EXPECT_EQ(Run([&](tmTxnDesc* t) { return admGetAdminLogonAuths(t, "NOBODY", 500, &bits); }), 4);
  EXPECT_EQ(bits, 0);
}

// ---------------------------------------------------------------------------
// Id assignment
// ---------------------------------------------------------------------------

class IdTest : public AdmDbFixture {};

TEST_F(IdTest, IdsComeInBlocksOfEightWithTheMarkRaisedFirst) {
  // The stored mark and the range in memory are set to agree: 7 was the last id given and 8 is the
  // limit, so the next call has to raise the mark.
  Update("Administrative.Attributes", {Str("HWMNODEIDKEY")}, 24, 1, Int32(8));
  pkAcquireMutex(&Vars()->mutex);
  Vars()->nodeIdRange = AdmIdRange{7, 8, 1};
  pkReleaseMutex(&Vars()->mutex);
  int32_t id = 0;
  ASSERT_EQ(AdmAssignNodeId(&id), 0);
  EXPECT_EQ(id, 8);
  // The mark is stored as 8 + 8 = 16 by the time id 8 is returned, so a restart would go on from
  // 16 and skip 9 to 15 rather than give an id twice.
  EXPECT_EQ(Mark("HWMNODEIDKEY", 1), 16);
  for (int32_t expected = 9; expected <= 15; ++expected) {
    ASSERT_EQ(AdmAssignNodeId(&id), 0);
    EXPECT_EQ(id, expected);
    // Ids 9 to 15 come out of the reserved block, and the stored mark does not move.
    EXPECT_EQ(Mark("HWMNODEIDKEY", 1), 16);
  }
  ASSERT_EQ(AdmAssignNodeId(&id), 0);
  EXPECT_EQ(id, 16);
  // Id 16 reaches the limit, so the next block is reserved and the mark becomes 24.
  EXPECT_EQ(Mark("HWMNODEIDKEY", 1), 24);
}

TEST_F(IdTest, TheFirstAssignmentStartsFromTheStoredMarkOfEachRange) {
  // The install stores 1 for nodes and 2 for the others.
  int32_t node = 0, admin = 0, set = 0, server = 0;
  ASSERT_EQ(AdmAssignNodeId(&node), 0);
  ASSERT_EQ(AdmAssignAdminId(&admin), 0);
  ASSERT_EQ(AdmAssignOptSetId(&set), 0);
  ASSERT_EQ(AdmAssignSrvId(&server), 0);
  EXPECT_EQ(node, 1);
  EXPECT_EQ(admin, 2);
  EXPECT_EQ(set, 2);
  EXPECT_EQ(server, 2);
  // The first call reserves eight ids from the stored mark, 1 + 8 = 9 for nodes and 2 + 8 = 10 for
  // the others. Each mark is in its own row and its own column.
  EXPECT_EQ(Mark("HWMNODEIDKEY", 1), 9);
  EXPECT_EQ(Mark("HWMADMINIDKEY", 2), 10);
  EXPECT_EQ(Mark("HWMOPTSETIDKEY", 12), 10);
  EXPECT_EQ(Mark("HWMSRVIDKEY", 19), 10);
}

// The table calls of the real backend, with the update of the mark failing
// while `failUpdates` is set.
TbBackendVector g_real{};
// The number of updates still to fail, not a switch: with 1, the first update is refused and the
// next goes through.
int g_failUpdates = 0;
int FailingUpdate(TableHandle* handle, ColumnVector* row, int column) {
  if (g_failUpdates > 0) {
    --g_failUpdates;
    return TB_LOG_FULL;
  }
  return g_real.update(handle, row, column);
}

TEST_F(IdTest, AFailedRaiseLeavesTheRangeAndTheNextCallRetries) {
  int32_t id = 0;
  ASSERT_EQ(AdmAssignNodeId(&id), 0);  // ids 1..8, mark 9
  // Uses up the first block, so that the next call cannot answer from memory and must update the
  // mark.
  for (int i = 2; i <= 8; ++i) ASSERT_EQ(AdmAssignNodeId(&id), 0);
  ASSERT_EQ(id, 8);
  g_real = tbSetBackendVector(nullptr);
  TbBackendVector faulty = g_real;
  faulty.update = FailingUpdate;
  tbSetBackendVector(&faulty);
  g_failUpdates = 1;
  // The refused update comes back to the caller as 11, and no id is assigned.
  EXPECT_EQ(AdmAssignNodeId(&id), 11);
  // Had last or limit moved, the retry would skip id 9 or hand out ids that the stored mark does
  // not cover.
  EXPECT_EQ(Vars()->nodeIdRange.last, 8);
  EXPECT_EQ(Vars()->nodeIdRange.limit, 9);
  EXPECT_EQ(Mark("HWMNODEIDKEY", 1), 9);
  ASSERT_EQ(AdmAssignNodeId(&id), 0);
  EXPECT_EQ(id, 9);
  // The retry reserves the block that failed before: 9 + 8 = 17.
  EXPECT_EQ(Mark("HWMNODEIDKEY", 1), 17);
  tbSetBackendVector(&g_real);
}

TEST_F(IdTest, ConcurrentAssignersNeverShareAnId) {
  constexpr int kThreads = 6, kEach = 20;
  std::vector<int32_t> ids(kThreads * kEach, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Thread t writes only to places t * 20 to t * 20 + 19, so the vector needs no lock.
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(AdmAssignNodeId(&ids[static_cast<size_t>(t * kEach + i)]), 0);
    });
  for (std::thread& t : threads) t.join();
  std::set<int32_t> unique(ids.begin(), ids.end());
  // A shared id would collapse in the set and leave fewer than 120 entries.
  EXPECT_EQ(unique.size(), ids.size());
  // The stored mark must lie above every id given out, or a restart could assign one of them
  // again.
  EXPECT_GT(Mark("HWMNODEIDKEY", 1), *unique.rbegin());
}

// A child assigns ids and reports each one it was handed; the parent kills
// it and, after the restart, gets only ids above every reported one.
class IdCrashChild : public AdmDbFixture {
 protected:
  // Goes straight to the engine fixture and leaves out the installation, because the child has to
  // work on the database its parent already installed.
  void SetUp() override { dbengine::DbEngineFixture::SetUp(); }
};

TEST_F(IdCrashChild, Run) {
  const char* dir = std::getenv("ZOZ_ID_CRASH_CHILD");
  // In an ordinary run the variable is not set and the test is skipped.
  if (dir == nullptr) GTEST_SKIP() << "runs only as the id crash test's child";
  int fd = std::atoi(std::getenv("ZOZ_ID_CRASH_FD"));
  // The parent's database directory becomes the current one before any part of the engine is
  // started.
  ASSERT_EQ(chdir(dir), 0);
  // The exit codes tell the parent's output apart: 3 for a failed start, 5 for a failed
  // assignment, 4 for a failed write. _exit also skips the fixture's teardown.
  if (lvmInit(0, 0, 0, 0) != 0) _exit(3);
  pkSetServerRole(1);
  if (tmInit(8, 0) != 0) _exit(3);
  if (dbInit(0, 64, 0, 0, 0, 0, 0, 0, 0) != 0) _exit(3);
  MountLocalTables();
  PackedDate now;
  LocalDate(&now);
  if (HasFatalFailure() || !StartVars(now)) _exit(3);
  // The loop has no normal end; it runs until the parent kills the process or a call fails.
  for (;;) {
    int32_t id = 0;
    if (AdmAssignNodeId(&id) != 0) _exit(5);
    // An id is reported only after it was assigned, so whatever the parent reads has really been
    // handed out.
    if (write(fd, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) _exit(4);
  }
}

TEST_F(IdTest, IdsHandedOutBeforeAKillAreNeverHandedOutAgain) {
  // Carried through all three runs, so an id from an earlier run would be noticed as well.
  int32_t highest = 0;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    tbSetBackendVector(nullptr);
    // The parent gives up its record and its engine first, because the child opens the same
    // database.
    adm::DropVarsForTest();
    HaltEngine();
    DbObjTerm();
    int fds[2];
    // Both ends close on exec; the child keeps the write end only because it is listed in keepFds.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Everything the child needs is prepared here, before the fork.
    zoztest::ProcOptions options;
    options.setEnv = {{"ZOZ_ID_CRASH_CHILD", dir_.path()},
                      {"ZOZ_ID_CRASH_FD", std::to_string(fds[1])},
                      {"TMPDIR", dir_.path()}};
    options.keepFds = {fds[1]};
    options.outputFile = dir_.file("child.out");
    std::unique_ptr<zoztest::Process> child = zoztest::StartTestChild("IdCrashChild.Run", options);
    // While the parent held its own copy of the write end, the draining loop below would never see
    // the end of the pipe.
    close(fds[1]);
    int received = 0;
    // 20, 27 and 34 ids, so the runs do not stop at the same point of a block of eight.
    int wanted = 20 + run * 7;
    pollfd p{fds[0], POLLIN, 0};
    // The time limit keeps a child that hangs from blocking the test; the check of received then
    // reports it.
    while (received < wanted && poll(&p, 1, 20000) > 0) {
      int32_t id = 0;
      if (read(fds[0], &id, sizeof id) != static_cast<ssize_t>(sizeof id)) break;
      EXPECT_GT(id, highest) << "an id was handed out twice";
      highest = id > highest ? id : highest;
      ++received;
    }
    // SIGKILL cannot be caught, so the child has no chance to save its range, and only what is
    // already stored counts.
    child->signal(SIGKILL);
    zoztest::ProcResult ended = child->wait(20000);
    // The child may have reported more ids between the last read and the kill. They were handed
    // out too, so the pipe is drained before the comparison.
    int32_t id = 0;
    while (read(fds[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) highest = id > highest ? id : highest;
    close(fds[0]);
    ASSERT_FALSE(ended.timedOut) << "the child did not end after SIGKILL";
    // Checked after the wait, so that the child's collected output can be shown with the failure.
    ASSERT_EQ(received, wanted) << dir_.read("child.out") << "\n" << "the child stopped handing out ids";
    RestartEngine();
    MountLocalTables();
    PackedDate now;
    LocalDate(&now);
    // The new administration record knows nothing of the child's range, so the next id must come
    // from the stored mark.
    ASSERT_TRUE(StartVars(now));
    ASSERT_EQ(AdmAssignNodeId(&id), 0);
    EXPECT_GT(id, highest) << "an id of the killed process came back";
    // The parent's own id counts as handed out for the next run.
    highest = id;
  }
}

// ---------------------------------------------------------------------------
// Conversion state, passwords, context threads
// ---------------------------------------------------------------------------

class ConvStateTest : public AdmDbFixture {
 protected:
  static void SeedNode(const char* name, int state) {
    std::vector<ColumnVector> row(ADM_NODE_COLUMNS);
    // Only the name has to differ between nodes here; each is given the same id, 77, and the state
    // goes into column 17.
    row[0] = Str(name);
    row[1] = Int32(77);
    row[17] = Int16(state);
    Insert("Nodes", row);
  }
};

TEST_F(ConvStateTest, TransitionsFollowTheTable) {
  // A refused change answers 14 and leaves the stored state as it was, so after equals stored in
  // those rows. Repeating 3 or 4 is accepted, going back from 3 to 2 is not, and 4 can be reached
  // from 0 but not from 1.
  struct Case {
    int stored, requested, result, after;
  } cases[] = {
      {2, 1, 14, 2}, {2, 3, 0, 3}, {3, 3, 0, 3}, {3, 2, 14, 3}, {4, 4, 0, 4}, {4, 1, 14, 4},
      {1, 2, 0, 2},  {1, 4, 14, 1}, {0, 4, 0, 4}, {0, 0, 14, 0}, {3, 5, 0, 5}, {4, 5, 0, 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a node of its own, so no state is left over from the case before.
    std::string name = "CONV" + std::to_string(n++);
    SCOPED_TRACE(name + ": " + std::to_string(c.stored) + " -> " + std::to_string(c.requested));
    SeedNode(name.c_str(), c.stored);
    EXPECT_EQ(admSetNodeConvState(name.c_str(), c.requested), c.result);
    // Starts outside the valid states, so a look-up that never filled it in would not pass.
    int32_t state = -1;
    EXPECT_EQ(admGetNodeConvState(name.c_str(), &state), 0);
    EXPECT_EQ(state, c.after);
  }
  // A stored value outside 1 to 5 reads as 0; an unknown node answers 1.
  SeedNode("ODD", 9);
  int32_t state = -1;
  EXPECT_EQ(admGetNodeConvState("ODD", &state), 0);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(admGetNodeConvState("NOSUCH", &state), 1);
  EXPECT_EQ(admSetNodeConvState("NOSUCH", 5), 1);
}

TEST_F(ConvStateTest, PasswordValidityAndTheMinimumLength) {
  // 64 characters is the longest password accepted; one more is refused.
  std::string longest(64, 'A');
  EXPECT_EQ(AdmIsValidPassword(longest.c_str()), 1);
  EXPECT_EQ(AdmIsValidPassword((longest + "A").c_str()), 0);
  EXPECT_EQ(AdmIsValidPassword("lower"), 0);
  EXPECT_EQ(AdmIsValidPassword(""), 0);
  EXPECT_EQ(AdmIsValidPassword("A_B.C-D+E&1"), 1);
  // SEVEN77 has 7 characters and EIGHT888 has 8, the two sides of the minimum.
  Vars()->minPwLength = 8;
  EXPECT_EQ(AdmIsValidPassword("SEVEN77"), 0);
  EXPECT_EQ(AdmIsValidPassword("EIGHT888"), 1);
  Vars()->minPwLength = 0;
}

TEST_F(ConvStateTest, ContextThreadRegistrationSuppressesNearRepeats) {
  EXPECT_EQ(admRegContextThread(5, "a.cpp", 100), 0);
  EXPECT_EQ(admRegContextThread(5, "a.cpp", 101), -1);  // producing a report now
  admUnRegContextThread(5);
  EXPECT_EQ(admRegContextThread(5, "a.cpp", 103), -1);  // 3 lines away, just now
  admUnRegContextThread(5);
  // 110 is ten lines from the accepted 100.
  EXPECT_EQ(admRegContextThread(5, "a.cpp", 110), 0);  // far enough
  admUnRegContextThread(5);
  EXPECT_EQ(admRegContextThread(5, "b.cpp", 110), 0);  // another file
  admUnRegContextThread(5);
  // A registration 300 seconds later is no repeat.
  pkAcquireMutex(&Vars()->contextMutex);
  // Ages the records instead of moving the clock. The same thread, file and line are then accepted
  // again, which shows that the age decides.
  for (contextThread* r = Vars()->threadHistory; r != nullptr; r = r->next) r->date = DecrSecs(r->date, 300);
  pkReleaseMutex(&Vars()->contextMutex);
  EXPECT_EQ(admRegContextThread(5, "a.cpp", 110), 0);
  admUnRegContextThread(5);
  // The history keeps the last 25 registrations.
  for (int i = 0; i < 40; ++i) {
    // Thread ids and line numbers differ from one registration to the next, so none of them counts
    // as a near repeat and the history really fills up.
    admRegContextThread(100 + i, "c.cpp", i * 10);
    admUnRegContextThread(100 + i);
  }
  int count = 0;
  for (contextThread* r = Vars()->threadHistory; r != nullptr; r = r->next) ++count;
  EXPECT_EQ(count, 25);
}

TEST_F(ConvStateTest, RemovingTheMiddleRecordKeepsTheOthersInOrder) {
  contextThread* list = nullptr;
  // New records go to the end, so the list reads 1, 2, 3 and the removal below hits the middle.
  for (int id : {1, 2, 3}) ASSERT_EQ(admAddContextThread(id, nullptr, 1, nullptr, &list, "f.cpp", id, nullptr, 0), 0);
  // Thread 2 is already listed, so the call answers 1 and adds no second record.
  EXPECT_EQ(admAddContextThread(2, "x", 1, nullptr, &list, nullptr, 0, nullptr, 0), 1);
  // The records were added with a null name, which is replaced by this fixed text.
  EXPECT_STREQ(list->threadName, "<<Thread Name Unavailable>>");
  EXPECT_EQ(admRemoveContextThread(2, &list, nullptr), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->threadId, 1);
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(list->next->threadId, 3);
  EXPECT_EQ(list->next->next, nullptr);
  // 1 means that the thread is not in the list, and -1 that no list was given.
  EXPECT_EQ(admRemoveContextThread(2, &list, nullptr), 1);
  EXPECT_EQ(admRemoveContextThread(2, nullptr, nullptr), -1);
  admDelContextThreadList(&list, nullptr);
  // Deleting the list also resets the caller's pointer, so no pointer to the removed records stays
  // behind.
  EXPECT_EQ(list, nullptr);
}

}  // namespace

namespace {

TEST_F(AuthorityTest, DeletingADomainOrPoolRemovesOnlyItsRows) {
  // Administrator 12 gets two domains, so that deleting DOMA has to pick out single rows and not
  // everything the administrator holds.
  Insert("Policy.Administrators", {Int32(12), Str("DOMA"), {}, {}, {}, {}});
  Insert("Policy.Administrators", {Int32(12), Str("DOMB"), {}, {}, {}, {}});
  Insert("Storage.Administrators", {Int32(12), Str("POOL1"), {}, {}, {}, {}});
  // Both changes are made in one transaction that ends before the look-ups, each of which opens
  // its own.
  InTransaction([](tmTxnDesc* t) {
    EXPECT_EQ(admDelDomainAuth(t, "DOMA"), 0);
    EXPECT_EQ(AdmRenameStgPoolAuth(t, "POOL1", "POOL2"), 0);
  });
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  EXPECT_FALSE(Fetch("Policy.Administrators", {Int32(11), Str("DOMA")}, 6, &row, &buffer));
  EXPECT_FALSE(Fetch("Policy.Administrators", {Int32(12), Str("DOMA")}, 6, &row, &buffer));
  EXPECT_TRUE(Fetch("Policy.Administrators", {Int32(12), Str("DOMB")}, 6, &row, &buffer));
  // The unrestricted row has a null domain and belongs to no single one, so it must survive the
  // deletion of DOMA.
  EXPECT_TRUE(Fetch("Policy.Administrators", {Int32(10), ColumnVector{}}, 6, &row, &buffer));
  EXPECT_FALSE(Fetch("Storage.Administrators", {Int32(12), Str("POOL1")}, 6, &row, &buffer));
  // The rename keeps the authority and moves it to the new pool name, so the row is found under
  // POOL2 and no longer under POOL1.
  EXPECT_TRUE(Fetch("Storage.Administrators", {Int32(12), Str("POOL2")}, 6, &row, &buffer));
  InTransaction([](tmTxnDesc* t) { EXPECT_EQ(AdmDelStgPoolAuth(t, "POOL2"), 0); });
  EXPECT_FALSE(Fetch("Storage.Administrators", {Int32(12), Str("POOL2")}, 6, &row, &buffer));
  // Deleting a pool spares the unrestricted storage authority in the same way.
  EXPECT_TRUE(Fetch("Storage.Administrators", {Int32(14), ColumnVector{}}, 6, &row, &buffer));
}

}  // namespace
