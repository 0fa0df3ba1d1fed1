// Policy in the server role, on a database formatted in a temporary
// directory with the local table backend: the install, the start-up, the
// cache over the local tables (fill, shared fills, limits, invalidation,
// class ids 1 and 2, the retention rule), the counted opens of storage
// agents, membership and the lock keys.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kernel/tm.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "tests/table/local_db_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;
using localdb::Text;

class PolicyServer : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    PackedDate date{126, 12, 1, 10, 0, 0};
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(pmInstall(t, date, 0), 0); }));
  }
  void TearDown() override {
    pmTerm();
    LocalDbFixture::TearDown();
  }

  // The STANDARD row of the id table `table` fetched into row[3] (the
  // table left open in *h), in transaction t.
  static void FetchStandard(tmTxnDesc* t, const char* table, TableHandle** h, ColumnVector* row,
                            unsigned char* buffer) {
    ASSERT_EQ(tbOpen(t, table, h), 0);
    row[0] = Str("STANDARD");
    row[1] = ColumnVector{};
    row[2] = ColumnVector{};
    ASSERT_EQ(tbFetch(*h, row, buffer, TB_ROW_BUFFER_SIZE), 0);
  }
  // The migration destination stored in the row of class AAA (set ACTIVE
  // of domain OLD).
  static std::string ClassAaaDestination() {
    std::string destination;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, pm::kClasses, &h), 0);
      ColumnVector row[15] = {Str("AAA"), Str("ACTIVE"), Str("OLD")};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
      destination = Text(row[10]);
    });
    return destination;
  }
  static int Rows(const char* table) {
    int n = -1;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0) << table;
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ColumnVector row[22];
      n = 0;
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
    });
    return n;
  }

  static void Insert(const char* table, std::vector<ColumnVector> row) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      row.resize(22);
      ASSERT_EQ(tbInsert(h, row.data()), 0) << table;
    }));
  }

  static ColumnVector Short(int16_t v) {
    ColumnVector c{};
    c.type = TB_COL_INT16;
    c.value = static_cast<uint16_t>(v);
    return c;
  }

  // A domain with an active set holding one class and its backup and archive
  // groups (class id `mcId`, copy-group id 1).
  static void Domain(const char* name, int32_t mcId, int16_t backGrace = 7, int16_t archGrace = 70) {
    ColumnVector none{};
    Insert(pm::kDomains, {Str(name), none, Int32(0), Str("S1"), Str("MC"), Int32(mcId), none, none, none,
                          Short(backGrace), Short(archGrace)});
    Insert(pm::kSets, {Str(name), Str("ACTIVE"), none, Str("MC")});
    Insert(pm::kClasses, {Str(name), Str("ACTIVE"), Str("MC"), Int32(mcId), Str("A class"), none, none, Short(1),
                          Short(5), Short(2), Str("MIGPOOL")});
    Insert(pm::kGroups, {Str(name), Str("ACTIVE"), Str("MC"), Short(1), Str("STANDARD"), Int32(mcId), Int32(1),
                         Short(0), Short(1), Short(2), Short(3), Short(4), Short(5), Short(6), Short(0), Str("BPOOL")});
    Insert(pm::kGroups, {Str(name), Str("ACTIVE"), Str("MC"), Short(2), Str("STANDARD"), Int32(mcId), Int32(1),
                         Short(10000), Short(2), Short(2), none, none, none, none, Short(99), Str("APOOL")});
  }

  static void Member(int32_t node, const char* domain) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(pmAddNodeId(t, node, domain), 0); }));
  }

  static int32_t Opens(uint32_t handle) {
    int32_t opens = -1;
    pm::PmCacheCounts(handle, &opens, nullptr, nullptr);
    return opens;
  }
};

TEST_F(PolicyServer, InstallWritesTheDefaultPolicyAndLoadFormatOnlyTheTables) {
  const std::map<std::string, int> expected = {
      {pm::kAttributes, 1}, {pm::kDomains, 1}, {pm::kStgPoolLimits, 0}, {pm::kMembers, 0}, {pm::kSets, 2},
      {pm::kClasses, 2},    {pm::kGroups, 4},  {pm::kClassIds, 1},      {pm::kGroupIds, 1}};
  for (const auto& [table, count] : expected) EXPECT_EQ(Rows(table.c_str()), count) << table;

  // The STANDARD class and group ids, and the grace retentions.
  InTransaction([](tmTxnDesc* t) {
    int32_t id = 0;
    EXPECT_EQ(pmGetMcId(t, "STANDARD", &id), 0);
    EXPECT_EQ(id, 15);
    EXPECT_EQ(pmGetCgId(t, "STANDARD", &id), 0);
    EXPECT_EQ(id, 1);
    char name[PM_NAME_SIZE];
    EXPECT_EQ(pmGetMcName(t, 15, name), 0);
    EXPECT_STREQ(name, "STANDARD");
    EXPECT_EQ(pmGetMcName(t, 2, name), 0);
    EXPECT_STREQ(name, "GRACE_PERIOD");
    EXPECT_EQ(pmGetMcId(t, "GRACE_PERIOD", &id), PM_NOT_FOUND);
    EXPECT_EQ(pmGetMcId(t, "DEFAULT", &id), 0);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(pmGetCgName(t, 7, name), PM_NOT_FOUND);
    EXPECT_STREQ(name, "");
  });

}

class PolicyLoadFormat : public localdb::LocalDbFixture {};

TEST_F(PolicyLoadFormat, GivesTheNineEmptyTables) {
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(pmInstall(t, PackedDate{126, 1, 1, 0, 0, 0}, 1), 0); }));
  const DbTableCols* list = nullptr;
  int n = pmGetColumnCounts(&list);
  for (int i = 0; i < n; ++i) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, list[i].tableName, &h), 0) << list[i].tableName;
      int columns = 0;
      tbGetAttr(h, &columns, nullptr, nullptr);
      EXPECT_EQ(columns, list[i].numCols) << list[i].tableName;
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[22];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      EXPECT_EQ(tbFetchNext(h, row, buffer, sizeof buffer), TB_NOT_FOUND) << list[i].tableName;
    });
  }
}

TEST_F(PolicyServer, StartRemovesATemporarySetAndHandsOutTheStoredMarkFirst) {
  // A "$$ACTIVE$$" set left by an import, with a class and two groups, and
  // the class-id mark at 24.
  ColumnVector none{};
  Insert(pm::kSets, {Str("STANDARD"), Str("$$ACTIVE$$"), none, Str("STANDARD")});
  Insert(pm::kClasses, {Str("STANDARD"), Str("$$ACTIVE$$"), Str("STANDARD"), Int32(15), none, none, none, Short(3),
                        Short(0), Short(1), Str("SPACEMGPOOL")});
  for (int16_t type : {1, 2})
    Insert(pm::kGroups, {Str("STANDARD"), Str("$$ACTIVE$$"), Str("STANDARD"), Short(type), Str("STANDARD"),
                         Int32(15), Int32(1)});
  // Bring the reference counts in line with the extra rows.
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
    for (const char* table : {pm::kClassIds, pm::kGroupIds}) {
      TableHandle* h = nullptr;
      ColumnVector row[3];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_NO_FATAL_FAILURE(FetchStandard(t, table, &h, row, buffer));
      row[2] = Int32(tbIntColumn(row[2], 0) + (std::strcmp(table, pm::kClassIds) == 0 ? 1 : 2));
      ASSERT_EQ(tbUpdate(h, row, 2), 0);
    }
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, pm::kAttributes, &h), 0);
    ColumnVector row[7] = {Str("PMGAKEY"), Int32(24)};
    ASSERT_EQ(tbUpdate(h, row, 1), 0);
  }));
  ASSERT_EQ(Rows(pm::kSets), 3);

  ASSERT_EQ(pmInit(-1), 0);
  EXPECT_EQ(Rows(pm::kSets), 2);
  EXPECT_EQ(Rows(pm::kClasses), 2);
  EXPECT_EQ(Rows(pm::kGroups), 4);
  InTransaction([](tmTxnDesc* t) {
    for (const char* table : {pm::kClassIds, pm::kGroupIds}) {
      TableHandle* h = nullptr;
      ColumnVector row[3];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_NO_FATAL_FAILURE(FetchStandard(t, table, &h, row, buffer));
      EXPECT_EQ(tbIntColumn(row[2], -1), std::strcmp(table, pm::kClassIds) == 0 ? 2 : 4) << table;
    }
  });

  auto storedMark = [] {
    int32_t mark = -1;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, pm::kAttributes, &h), 0);
      ColumnVector row[7] = {Str("PMGAKEY")};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
      mark = tbIntColumn(row[1], -1);
    });
    return mark;
  };
  EXPECT_EQ(storedMark(), 24);
  int32_t id = 0;
  ASSERT_EQ(pm::GetNextMcId(&id), 0);
  EXPECT_EQ(id, 24);
  EXPECT_EQ(storedMark(), 32);
  for (int32_t want = 25; want < 32; ++want) {
    ASSERT_EQ(pm::GetNextMcId(&id), 0);
    EXPECT_EQ(id, want);
  }
  EXPECT_EQ(storedMark(), 32);
  ASSERT_EQ(pm::GetNextMcId(&id), 0);
  EXPECT_EQ(id, 32);
  EXPECT_EQ(storedMark(), 40);
  // Copy-group ids: the installed mark 16 first, the block then ends at 32.
  ASSERT_EQ(pm::GetNextCgId(&id), 0);
  EXPECT_EQ(id, 16);
}

TEST_F(PolicyServer, DeletionNamesWhatIsMissingAndACountAtZeroStays) {
  ASSERT_EQ(pmInit(-1), 0);
  Insert(pm::kGroupIds, {Str("SPARE"), Int32(2), Int32(0)});
  InTransaction([](tmTxnDesc* t) {
    EXPECT_EQ(pm::PmDelPolicySet(t, "NONE", "STANDARD"), 1);
    EXPECT_EQ(pm::PmDelPolicySet(t, "STANDARD", "NONE"), 2);
    EXPECT_EQ(pm::PmDelMgmtClass(t, "STANDARD", "STANDARD", "NONE"), 12);
    EXPECT_EQ(pm::PmDelCopyGroup(t, "STANDARD", "STANDARD", "STANDARD", "OTHER", PM_COPY_BACKUP), 14);
  });
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(pm::RemoveCgId(t, "SPARE"), PM_FAILED); });
  EXPECT_NE(text.find("Usage count went below zero for copy group SPARE"), std::string::npos) << text;
  EXPECT_EQ(tmEnd(t), 0);
  int32_t id = 0;
  InTransaction([&](tmTxnDesc* tx) { EXPECT_EQ(pmGetCgId(tx, "SPARE", &id), 0); });
  EXPECT_EQ(id, 2);
  // Deleting the STANDARD set removes its class and groups and lowers the
  // counts of the names, which keep their ids.
  ASSERT_TRUE(InTransaction([](tmTxnDesc* tx) { EXPECT_EQ(pm::PmDelPolicySet(tx, "STANDARD", "STANDARD"), 0); }));
  EXPECT_EQ(Rows(pm::kClasses), 1);
  EXPECT_EQ(Rows(pm::kGroups), 2);
  InTransaction([&](tmTxnDesc* tx) {
    EXPECT_EQ(pmGetMcId(tx, "STANDARD", &id), 0);
    EXPECT_EQ(id, 15);
  });
}

TEST_F(PolicyServer, AnAgentsStartLeavesTheServersTemporarySetsAlone) {
  // The agent's transactions and locks answered as the database server
  // would grant them; its table calls reach these tables.
  Insert(pm::kSets, {Str("STANDARD"), Str("$$ACTIVE$$")});
  Insert(pm::kClasses, {Str("AAA"), Str("ACTIVE"), Str("OLD"), Int32(16)});
  SmTmClientVector agent{};
  agent.tmBegin = [](tmidx* index) {
    index->word0 = 1;
    index->word1 = 2;
    return 0;
  };
  agent.tmEnd = [](uint32_t, uint32_t, int) { return 0; };
  agent.tmLock = [](uint32_t, uint32_t, uint32_t, uint32_t, const void*, uint16_t, int, int) { return 0; };
  agent.flushOpQueueImmediate = [](uint32_t, uint32_t) { return 0; };
  SmTmClientVector before = smSetTmClientVector(&agent);
  pkSetServerRole(0);
  int rc = pmInit(-1);
  pkSetServerRole(1);
  smSetTmClientVector(&before);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(Rows(pm::kSets), 3) << "the import's set stays";
  EXPECT_EQ(ClassAaaDestination(), "SPACEMGPOOL") << "the class row is completed in both roles";
}

TEST_F(PolicyServer, StartCompletesClassRowsWithoutMigrationDestinationAndFailsWithoutTheMarks) {
  // Sorts before "STANDARD": the scan meets it first.
  Insert(pm::kClasses, {Str("AAA"), Str("ACTIVE"), Str("OLD"), Int32(16)});
  ASSERT_EQ(pmInit(-1), 0);
  EXPECT_EQ(ClassAaaDestination(), "SPACEMGPOOL");
  pmTerm();
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, pm::kAttributes, &h), 0);
    ColumnVector row[7] = {Str("PMGAKEY")};
    ASSERT_EQ(tbDelete(h, row, nullptr, 0), 0);
  }));
  std::string text = dbtest::ConsoleDuring([] { EXPECT_EQ(pmInit(-1), -1); });
  EXPECT_NE(text.find("Error 2 fetch from table Policy.Attributes"), std::string::npos) << text;
}

TEST_F(PolicyServer, TheLocalFillGivesTheActiveSetWithClassIdsOneAndTwo) {
  ASSERT_EQ(pmInit(-1), 0);
  Domain("D1", 20);
  Member(5, "D1");
  uint32_t h = 0;
  ASSERT_EQ(pmOpenDomain(5, &h), 0);
  char text[PM_NAME_SIZE];
  EXPECT_EQ(pmGetDomainName(h, text), 0);
  EXPECT_STREQ(text, "D1");
  EXPECT_EQ(pmGetCacheMcName(h, 20, text), 0);
  EXPECT_STREQ(text, "MC");
  EXPECT_EQ(pmGetCacheMcName(h, 1, text), 0) << "class id 1 names the default class";
  EXPECT_STREQ(text, "MC");
  EXPECT_EQ(pmGetCacheMcName(h, 2, text), PM_NOT_CACHED);
  for (int32_t mc : {20, 1}) {
    EXPECT_EQ(pmGetDestination(h, mc, 1, PM_COPY_BACKUP, text), 0) << mc;
    EXPECT_STREQ(text, "BPOOL");
    EXPECT_EQ(pmGetDestination(h, mc, 1, PM_COPY_ARCHIVE, text), 0) << mc;
    EXPECT_STREQ(text, "APOOL");
    int16_t a = 0, b = 0;
    EXPECT_EQ(pmGetBackupVersions(h, mc, 1, &a, &b), 0);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
  }
  EXPECT_EQ(pmGetDestination(h, 2, 1, PM_COPY_BACKUP, text), PM_NOT_CACHED);
  EXPECT_EQ(pmGetSpaceMgDest(h, 20, text), 0);
  EXPECT_STREQ(text, "MIGPOOL");
  int32_t cg = -1;
  EXPECT_EQ(pmGetCgIdByDomainId(h, 20, PM_COPY_ARCHIVE, &cg), 0);
  EXPECT_EQ(cg, 1);

  // The retention rule, one case a row.
  struct Case {
    int32_t mcId, cgId;
    int16_t type;
    int rc;
    int16_t first, second;
  };
  const Case cases[] = {
      {20, 1, PM_COPY_BACKUP, 0, 5, 6},     // the group's retExtra and retOnly
      {1, 1, PM_COPY_BACKUP, 0, 5, 6},      // class id 1: the default class's copy
      {2, 0, PM_COPY_BACKUP, 0, 7, 7},      // class id 2: the backup grace retention twice
      {20, 9, PM_COPY_BACKUP, 20, 0, 0},    // the class now has another backup group
      {21, 1, PM_COPY_BACKUP, 6, 0, 0},     // no such class
      {20, 1, PM_COPY_ARCHIVE, 0, 99, 0},   // retVer
      {2, 0, PM_COPY_ARCHIVE, 0, 70, 0},    // the archive grace retention
      {20, 9, PM_COPY_ARCHIVE, 20, 0, 0},
  };
  for (const Case& c : cases) {
    int16_t first = 0, second = 0;
    int rc = c.type == PM_COPY_BACKUP ? pmGetBackupRetention(h, c.mcId, c.cgId, &first, &second)
                                      : pmGetArchiveRetention(h, c.mcId, c.cgId, &first);
    EXPECT_EQ(rc, c.rc) << c.mcId << "/" << c.cgId << "/" << c.type;
    if (rc == 0) {
      EXPECT_EQ(first, c.first) << c.mcId << "/" << c.type;
      if (c.type == PM_COPY_BACKUP) {
        EXPECT_EQ(second, c.second) << c.mcId;
      }
    }
  }
  int16_t r = 0;
  EXPECT_EQ(pmGetBackupRetention(h + 100, 2, 0, &r, &r), PM_NOT_CACHED);
  pmCloseDomain(h);
  std::string text2 = dbtest::ConsoleDuring([&] { pmCloseDomain(h + 100); });
  EXPECT_NE(text2.find("BQX3610"), std::string::npos) << text2;
}

TEST_F(PolicyServer, ConcurrentOpensShareOneFillAndAnUnknownNodeOpensNothing) {
  ASSERT_EQ(pmInit(-1), 0);
  Member(1, "STANDARD");
  std::vector<uint32_t> handles(8, 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (pmOpenDomain(1, &handles[static_cast<size_t>(i)]) != 0) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (uint32_t h : handles) EXPECT_EQ(h, handles[0]);
  EXPECT_EQ(Opens(handles[0]), 8);
  EXPECT_EQ(pm::PmCacheEntryCount(), 1u);
  for (uint32_t h : handles) pmCloseDomain(h);
  EXPECT_EQ(Opens(handles[0]), 0) << "idle on the ring, kept without a limit";
  uint32_t h = 0;
  std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(pmOpenDomain(99, &h), PM_FAILED); });
  EXPECT_NE(text.find("Node id 99 not found in table Policy.Domain.Members"), std::string::npos) << text;
  EXPECT_EQ(h, 0u);
}

TEST_F(PolicyServer, TheCacheLimitEvictsIdleEntriesOnly) {
  Domain("A", 20);
  Domain("B", 21);
  Domain("C", 22);
  Domain("E", 23);
  Member(1, "A");
  Member(2, "B");
  Member(3, "C");
  Member(4, "E");
  struct Step {
    int limit;
    std::vector<int> hold;  // nodes opened and held
    int reopen;             // node closed and opened again
    bool newHandle;         // whether the reopen gets a new handle
    uint32_t entries;       // entries after the reopen
  };
  const Step steps[] = {
      {0, {}, 1, true, 1},           // 0: the last close releases the entry
      {1, {2}, 1, true, 2},          // 1: B held, A reloaded, cache grows past the limit
      {-1, {}, 1, false, 1},         // no limit: the idle entry is kept
      {2, {1, 2, 3}, 4, true, 4},    // three held: a fourth entry, nothing idle to evict
      {2, {}, 1, false, 1},          // within the limit: kept
  };
  for (const Step& s : steps) {
    pmTerm();
    ASSERT_EQ(pmInit(s.limit), 0);
    std::vector<uint32_t> held;
    for (int node : s.hold) {
      uint32_t h = 0;
      ASSERT_EQ(pmOpenDomain(node, &h), 0);
      held.push_back(h);
    }
    uint32_t first = 0, second = 0;
    ASSERT_EQ(pmOpenDomain(s.reopen, &first), 0);
    pmCloseDomain(first);
    ASSERT_EQ(pmOpenDomain(s.reopen, &second), 0);
    EXPECT_EQ(second != first, s.newHandle) << "limit " << s.limit;
    EXPECT_EQ(pm::PmCacheEntryCount(), s.entries) << "limit " << s.limit;
    pmCloseDomain(second);
    for (uint32_t h : held) pmCloseDomain(h);
  }
  // Limit 1: the idle entry of A is evicted when B is opened.
  pmTerm();
  ASSERT_EQ(pmInit(1), 0);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(pmOpenDomain(1, &a), 0);
  pmCloseDomain(a);
  ASSERT_EQ(pmOpenDomain(2, &b), 0);
  char name[PM_NAME_SIZE];
  EXPECT_EQ(pmGetDomainName(a, name), PM_NOT_CACHED);
  EXPECT_EQ(pm::PmCacheEntryCount(), 1u);
  pmCloseDomain(b);
}

TEST_F(PolicyServer, InvalidationAndAgentCountsGiveEveryOpenBack) {
  ASSERT_EQ(pmInit(-1), 0);
  Domain("A", 20);
  Domain("B", 21);
  Domain("C", 22);
  Member(1, "A");
  Member(2, "B");
  Member(3, "C");
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(pmOpenDomain(1, &a), 0);
  ASSERT_EQ(pmOpenDomain(2, &b), 0);
  ASSERT_EQ(pmOpenDomain(3, &c), 0);
  for (uint32_t h : {a, b, c}) ASSERT_EQ(pmIncrCount(h, "AGENT1"), 0);
  ASSERT_EQ(pmIncrCount(a, "AGENT1"), 0);
  ASSERT_EQ(pmIncrCount(a, "AGENT2"), 0);
  int32_t agent = 0;
  pm::PmCacheCounts(a, nullptr, &agent, "AGENT1");
  EXPECT_EQ(agent, 2) << "one counter, count 2";
  // Mode 2 gives one open back.
  ASSERT_EQ(pmOpenDomain(1, &a), 0);
  EXPECT_EQ(Opens(a), 2);
  EXPECT_EQ(pmDecrCount(a, "AGENT1", 2), 0);
  EXPECT_EQ(Opens(a), 1);
  pm::PmCacheCounts(a, nullptr, &agent, "AGENT1");
  EXPECT_EQ(agent, 1);
  // A's domain is invalidated while held: out of the name hash, still
  // reachable by handle; a new open builds a new entry.
  pm::PmInvalidateCachedDomain("A");
  uint32_t handle = 0;
  EXPECT_EQ(pmGetDomainIdForOpenDomain("A", &handle), PM_NOT_CACHED);
  char name[PM_NAME_SIZE];
  EXPECT_EQ(pmGetDomainName(a, name), 0);
  // Mode 1 for AGENT1 closes its opens of all three, the invalidated one
  // included: A (invalidated) is released, B and C go idle.
  EXPECT_EQ(pmDecrCount(0, "AGENT1", 1), 0);
  EXPECT_EQ(pmGetDomainName(a, name), PM_NOT_CACHED);
  EXPECT_EQ(Opens(b), 0);
  EXPECT_EQ(Opens(c), 0);
  // AGENT2's counted open went with the entry; nothing is closed twice.
  std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(pmDecrCount(0, "AGENT2", 1), 0); });
  EXPECT_EQ(text.find("BQX3610"), std::string::npos) << text;
  uint32_t again = 0;
  ASSERT_EQ(pmOpenDomain(1, &again), 0);
  EXPECT_NE(again, a);
  pmCloseDomain(again);
}

TEST_F(PolicyServer, MembershipFollowsNodesAndLockKeysAreTheExactNames) {
  ASSERT_EQ(pmInit(-1), 0);
  auto nodes = [](const char* domain) {
    int32_t n = -1;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, pm::kDomains, &h), 0);
      ColumnVector row[17] = {Str(domain)};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
      n = tbIntColumn(row[2], -1);
    });
    return n;
  };
  Member(1, "STANDARD");
  Member(2, "STANDARD");
  EXPECT_EQ(nodes("STANDARD"), 2);
  // A domain never activated: 4, nothing changed.
  Insert(pm::kDomains, {Str("NEW"), {}, Int32(0)});
  InTransaction([](tmTxnDesc* t) {
    EXPECT_EQ(pmAddNodeId(t, 3, "NEW"), 4);
    EXPECT_EQ(pmAddNodeId(t, 3, "NONE"), 1);
    char name[PM_NAME_SIZE];
    EXPECT_EQ(pmDomainNameForNode(t, 3, name), 5);
    EXPECT_EQ(pmDomainNameForNode(t, 1, name), 0);
    EXPECT_STREQ(name, "STANDARD");
  });
  EXPECT_EQ(nodes("NEW"), 0);
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
    EXPECT_EQ(pmDeleteNodeId(t, 1), 0);
    EXPECT_EQ(pmDeleteNodeId(t, 2), 0);
    EXPECT_EQ(pmDeleteNodeId(t, 2), 5);
  }));
  EXPECT_EQ(nodes("STANDARD"), 0);
  // A count already 0: 10 with the diagnostic, and the abort keeps the row.
  Insert(pm::kMembers, {Int32(7), Str("STANDARD")});
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(pmDeleteNodeId(t, 7), PM_FAILED); });
  tmAbort(t);
  EXPECT_NE(text.find("Node count went negative for domain STANDARD"), std::string::npos) << text;
  InTransaction([](tmTxnDesc* tx) {
    char name[PM_NAME_SIZE];
    EXPECT_EQ(pmDomainNameForNode(tx, 7, name), 0);
  });

  // The set lock's key is the 15 bytes of STANDARD.ACTIVE.
  tmTxnDesc* holder = nullptr;
  ASSERT_EQ(tmBegin(&holder), 0);
  ASSERT_EQ(pm::PmLockPolicySet(holder, "STANDARD", "ACTIVE", xLock), 0);
  tmTxnDesc* other = nullptr;
  ASSERT_EQ(tmBegin(&other), 0);
  EXPECT_EQ(tmLock(other, pm::LOCK_SET, 0, "STANDARD.ACTIVE", 15, sLock, 0), TM_LOCK_BUSY);
  EXPECT_EQ(tmLock(other, pm::LOCK_SET, 0, "STANDARD.ACTIVEX", 15, sLock, 0), TM_LOCK_BUSY);
  EXPECT_EQ(tmLock(other, pm::LOCK_SET, 0, "STANDARD.ACTIVE", 14, sLock, 0), TM_LOCK_GRANTED);
  tmAbort(other);
  tmAbort(holder);

  // Domain names by pattern.
  InTransaction([](tmTxnDesc* tx) {
    char patterns[] = "st*,n?w";
    slist list = nullptr;
    ASSERT_EQ(pmMatchDomains(tx, patterns, &list), 0);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    for (int i = 0; list[i] != nullptr; ++i) names.emplace_back(list[i]);
    PK_FREE(list);
    EXPECT_EQ(names.size(), 2u);
  });
}

}  // namespace
