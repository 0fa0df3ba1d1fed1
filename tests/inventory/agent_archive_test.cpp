// Archive copies in the storage agent: this process is the agent, its
// database server is this test program in the server role on loopback.
// Copies are written with the agent's table calls (they go to the server);
// a description query on a node that is not converted converts it first
// and then answers through the index, as in the server role.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "inventory/im_access.h"
#include "inventory/im_archive.h"
#include "inventory/im_arqry.h"
#include "inventory/im_convert.h"
#include "inventory/im_queue.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "tests/inventory/agent_seeded.h"
#include "tests/inventory/archive_rows.h"
#include "tests/inventory/archive_verbs.h"
#include "tests/inventory/backup_seed.h"
#include "tests/kernel/thread_test_util.h"
#include "tests/road/counting_relay.h"

namespace {

using bkseed::Day;
using bkseed::InTxn;

class AgentArchive : public agentinv::SeededAgentFixture {
 protected:
  // One copy of node 5 in file space 1 (the rows an insert writes).
  static void Copy(tmTxnDesc* t, uint64_t id, int type, const char* ll, const char* descr, PackedDate date,
                   uint64_t size, int indexed = 0) {
    archrows::CopyRow c;
    c.type = type;
    c.hl = "/d";
    c.ll = ll;
    c.id = id;
    c.date = date;
    c.description = descr;
    c.size = size;
    ASSERT_EQ(archrows::InsertCopy(t, c, indexed), 0);
  }

  // The query over every name of every type in file space 1 (`any` the
  // pattern that matches all).
  static void AllOfFileSpace1(ArchiveQuery* q, const std::string& any) {
    q->fsId = 1;
    q->objType = 0;
    q->hlPattern = any.data();
    q->hlLength = 1;
    q->llPattern = any.data();
    q->llLength = 1;
  }
  static std::vector<uint64_t> Query(const std::string& descr, int* opened) {
    std::vector<uint64_t> out;
    EXPECT_TRUE(InTxn([&](tmTxnDesc* t) {
      auto q = std::make_unique<ArchiveQuery>();
      std::string any(1, WILDCARD_MATCH_ANY);
      ASSERT_EQ(imInitArchiveQuery(t, q.get(), 5, "ALPHA", 5, "", 0, nullptr, 0, any.data(), 1, descr.data(),
                                   static_cast<int32_t>(descr.size())),
                0);
      if (Literal(descr) && !q->isConverted) {
        ASSERT_EQ(imConvertArchive(q.get(), 5, Day(2, 1)), 0);
      }
      AllOfFileSpace1(q.get(), any);
      ASSERT_EQ(imOpenArchiveQuery(t, q.get()), 0);
      *opened = q->nextFn == imGetNextArchConverted ? 2 : 1;
      while (q->nextFn(q.get()) == 0) out.push_back(q->curObjId);
      imCloseArchiveQuery(q.get());
    }));
    return out;
  }
  static bool Literal(const std::string& s) { return !s.empty() && s.find(WILDCARD_MATCH_ANY) == std::string::npos; }
};

TEST_F(AgentArchive, ADescriptionQueryConvertsTheNodeAndReadsTheIndex) {
  ASSERT_EQ(procInit(), 0);
  ASSERT_TRUE(InTxn([](tmTxnDesc* t) {
    Copy(t, 10, 2, "/b", "d1", Day(1, 3), 100);
    Copy(t, 11, 2, "/a", "d1", Day(1, 3), 0);
    Copy(t, 12, 1, "", "d1", Day(1, 3), 0);
    Copy(t, 13, 2, "/c", "d2", Day(1, 3), 100);
  }));
  int opened = 0;
  // By name: the table, directories first.
  EXPECT_EQ(Query(std::string(1, WILDCARD_MATCH_ANY), &opened), (std::vector<uint64_t>{12, 11, 10, 13}));
  EXPECT_EQ(opened, 1);
  // A literal description converts the node, then walks its index.
  auto got = Query("d1", &opened);
  EXPECT_EQ(opened, 2) << Console();
  EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), (std::set<uint64_t>{10, 11, 12}));
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(Query("d2", &opened), (std::vector<uint64_t>{13}));
  ASSERT_TRUE(InTxn([](tmTxnDesc* t) {
    int converted = 0;
    ASSERT_EQ(ImIsArchConverted(t, 5, 1, nullptr, &converted), 0);
    EXPECT_EQ(converted, 1);
    AccessRuleCache* cache = nullptr;
    EXPECT_EQ(imRetrieveArchive(t, 10, 5, "ALPHA", "", 0, &cache), 0);
    EXPECT_EQ(imRetrieveArchive(t, 11, 5, "ALPHA", "", 0, &cache), 10);
    EXPECT_EQ(imRetrieveArchive(t, 99, 5, "ALPHA", "", 0, &cache), 8);
    if (cache != nullptr) ImDestroyAuthCache(&cache);
  }));
}

// The node row of the session's node under another name (its id unchanged),
// or gone, as a rename or a removal at the server leaves it; `to` null
// removes it and keeps it in *kept (with its texts in *keptTexts) for a
// later rename back.
void MoveNodeRow(const char* from, const char* to, std::vector<ColumnVector>* kept,
                 std::vector<unsigned char>* keptTexts) {
  ASSERT_TRUE(InTxn([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Nodes", &h), 0);
    ColumnVector row[48]{};
    if (from != nullptr) {
      keptTexts->assign(TB_ROW_BUFFER_SIZE, 0);
      row[0] = bkseed::Str(from);
      ASSERT_EQ(tbDelete(h, row, keptTexts->data(), static_cast<int>(keptTexts->size())), 0);
      kept->assign(row, row + 48);
    } else {
      std::copy(kept->begin(), kept->end(), row);
    }
    if (to == nullptr) return;
    row[0] = bkseed::Str(to);
    ASSERT_EQ(tbInsert(h, row), 0);
  }));
}

// An archive query of the session node's own copies reads the session's
// node name only where a copy needs it (a rule's test), and then as the
// server has it now: a rename is seen by the next query, and a node removed
// at the server still answers its own copies (the copies another owner may
// see only through a rule are refused, after message 883).
TEST_F(AgentArchive, ASessionNodeRenamedOrRemovedAtTheServerIsSeenByTheNextQuery) {
  ASSERT_EQ(procInit(), 0);
  ASSERT_TRUE(InTxn([](tmTxnDesc* t) {
    archrows::CopyRow c;
    c.hl = "/d";
    c.date = Day(1, 3);
    c.description = "d";
    for (auto [id, type, ll, owner] : {std::tuple{30, 1, "", "ann"}, std::tuple{31, 2, "annfile", "ann"},
                                       std::tuple{32, 2, "bobfile", "bob"}}) {
      c.id = static_cast<uint64_t>(id);
      c.type = type;
      c.ll = ll;
      c.owner = owner;
      ASSERT_EQ(archrows::InsertCopy(t, c), 0);
    }
    // ann's files under /d may be read by user bob of node ALPHA.
    std::string hl = bkseed::Enc("/d"), ll = bkseed::Enc("ann*"), users = bkseed::Enc("bob");
    ImAuthRuleDef def{5, 0, hl.data(), 2, ll.data(), 4, 0};
    ASSERT_EQ(imDefineAuth(t, &def, "ann", 3, 2, "ALPHA", 5, users.data(), static_cast<int32_t>(users.size())), 0);
  }));
  auto query = [](const std::string& owner, int* opened) {
    std::vector<uint64_t> out;
    EXPECT_TRUE(InTxn([&](tmTxnDesc* t) {
      auto q = std::make_unique<ArchiveQuery>();
      std::string any(1, WILDCARD_MATCH_ANY);
      ASSERT_EQ(imInitArchiveQuery(t, q.get(), 5, "ALPHA", 5, owner.data(), static_cast<int32_t>(owner.size()),
                                   nullptr, 0, any.data(), 1, any.data(), 1),
                0);
      q->fsId = 1;
      q->hlPattern = q->llPattern = any.data();
      q->hlLength = q->llLength = 1;
      *opened = imOpenArchiveQuery(t, q.get());
      if (*opened == 0)
        while (q->nextFn(q.get()) == 0) out.push_back(q->curObjId);
      imCloseArchiveQuery(q.get());
    }));
    return out;
  };
  std::vector<ColumnVector> kept;
  std::vector<unsigned char> keptTexts;
  struct Case {
    const char* what;
    const char* from;  // the node row moved before the query (null: none)
    const char* to;
    std::string owner;
    std::vector<uint64_t> expected;
  } cases[] = {
      {"bob reads ann's file through the rule naming ALPHA", nullptr, nullptr, "bob", {30, 31, 32}},
      {"the node's every owner", nullptr, nullptr, "", {30, 31, 32}},
      {"renamed ALPHA2: the rule names another node", "ALPHA", "ALPHA2", "bob", {30, 32}},
      {"renamed: the node's own copies stay its own", nullptr, nullptr, "", {30, 31, 32}},
      {"removed: the node itself still reads its own copies", "ALPHA2", nullptr, "", {30, 31, 32}},
      {"removed: no rule can grant bob ann's file", nullptr, nullptr, "bob", {30, 32}},
      {"back as ALPHA: the rule grants again", nullptr, "ALPHA", "bob", {30, 31, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.from != nullptr || c.to != nullptr) MoveNodeRow(c.from, c.to, &kept, &keptTexts);
    if (HasFatalFailure()) return;
    int opened = -1;
    EXPECT_EQ(query(c.owner, &opened), c.expected) << Console();
    EXPECT_EQ(opened, 0) << Console();
  }
}

TEST_F(AgentArchive, AQueryByNameGivesEveryCopyOnceInOrderAcrossAnswersAndBatches) {
  // 41 directories and 470 files: more rows of each type than the answers
  // of 8, 32, 128 and 255 rows and the query's reads of 32 rows end on,
  // the first type ending just past an answer of 8 + 32.
  ASSERT_EQ(procInit(), 0);
  std::vector<uint64_t> expected;
  ASSERT_TRUE(InTxn([&](tmTxnDesc* t) {
    char name[16];
    for (int i = 0; i < 41; ++i) {
      std::snprintf(name, sizeof name, "/e%03d", i);
      Copy(t, 1000 + static_cast<uint64_t>(i), 1, name, "dirs", Day(1, 3), 0);
      expected.push_back(1000 + static_cast<uint64_t>(i));
    }
    for (int i = 0; i < 470; ++i) {
      std::snprintf(name, sizeof name, "/f%04d", i);
      Copy(t, 5000 + static_cast<uint64_t>(i), 2, name, "files", Day(1, 3), 10);
      expected.push_back(5000 + static_cast<uint64_t>(i));
    }
  }));
  int opened = 0;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Query(std::string(1, WILDCARD_MATCH_ANY), &opened), expected) << round << Console();
    EXPECT_EQ(opened, 1);
  }
}

// The database server with its clock running fast: the deadlock
// detector's pass of five minutes comes every second.
TEST(ArchiveLockServerChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_DBSERVER") == nullptr) GTEST_SKIP();
  pkSetClockForTest(300, 0);
  agentinv::ServeAsDatabaseServer();
}

class AgentArchiveLocks : public AgentArchive {
 protected:
  const char* ChildTest() const override { return "ArchiveLockServerChild.DISABLED_Serve"; }
};

using agentinv::HeldElsewhere;

TEST_F(AgentArchiveLocks, ALockRefusedInAChainLeavesNoLaterLockAndTheTransactionGoesOn) {
  ASSERT_EQ(procInit(), 0);
  ASSERT_TRUE(InTxn([](tmTxnDesc* t) {
    Copy(t, 20, 2, "/a", "d1", Day(1, 3), 100);
    Copy(t, 21, 2, "/b", "d1", Day(1, 3), 100);
  }));
  std::string any(1, WILDCARD_MATCH_ANY);
  auto init = [&](tmTxnDesc* t, ArchiveQuery* q, bool openedNext = false) {
    auto initQuery = openedNext ? imInitArchiveQueryOpenedNext : imInitArchiveQuery;
    int rc = initQuery(t, q, 5, "ALPHA", 5, "", 0, nullptr, 0, any.data(), 1, any.data(), 1);
    q->fsId = 1;
    q->objType = 0;
    q->hlPattern = q->llPattern = any.data();
    q->hlLength = q->llLength = 1;
    return rc;
  };
  struct Lock {
    uint32_t type;
    const char* key;
    int mode = xLock;  // asked in this mode by the probe
  };
  enum Held { kInventory, kNode, kFileSpace };
  struct Case {
    const char* what;
    bool atOpen;             // refused at the query's open, else at its conversion check
    Held held;               // what the other holds exclusively
    std::vector<Lock> free;  // the locks after the refused one, none of them the query's
    bool openedNext = false;  // the check's read left to the open, in front of its locks
  };
  const Case cases[] = {
      {"the node's lock refused at the open", true, kNode, {{im::LOCK_FILESPACE, "5.1"}}},
      {"the inventory's lock refused at the open", true, kInventory,
       {{im::LOCK_NODE, "5"}, {im::LOCK_FILESPACE, "5.1"}}},
      {"the inventory's lock refused at the conversion check", false, kInventory, {{im::LOCK_NODE, "5"}}},
      // The check's shared lock of the node went with its read, before the
      // file space's locks: only the chain's intent lock is left of it.
      {"the file space's lock refused at the open behind the check's read", true, kFileSpace,
       {{im::LOCK_NODE, "5", ixLock}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The query's transaction is the older, the deadlock's victim: it
    // holds a lock the other then waits for.
    tmTxnDesc* query = nullptr;
    ASSERT_EQ(tmBegin(&query), 0);
    ASSERT_EQ(ImLockGlobalAttr(query, xLock), 0) << Console();
    auto q = std::make_unique<ArchiveQuery>();
    if (c.atOpen) {
      ASSERT_EQ(init(query, q.get(), c.openedNext), 0) << Console();
    }
    tmTxnDesc* other = nullptr;
    ASSERT_EQ(tmBegin(&other), 0);
    if (c.held == kFileSpace) {
      ASSERT_EQ(ImLockFsId(other, 5, 1, xLock), 0) << Console();
    } else {
      ASSERT_EQ(ImLockInventory(other, c.held == kNode ? ixLock : xLock), 0) << Console();
    }
    if (c.held == kNode) {
      ASSERT_EQ(ImLockNodeId(other, 5, xLock), 0) << Console();
    }
    // The query's locks go to the server together: the one the other
    // holds is waited for, those after it are served once it is refused.
    std::atomic<int> refused{-1}, otherLocked{-1};
    std::thread asker([&] { refused = c.atOpen ? imOpenArchiveQuery(query, q.get()) : init(query, q.get()); });
    std::thread waiter([&] { otherLocked = ImLockGlobalAttr(other, xLock); });
    EXPECT_TRUE(zoztest::PollUntil([&] { return refused.load() != -1; }, 60000)) << Console();
    asker.join();
    EXPECT_EQ(refused.load(), IM_LOCK_REFUSED) << Console();
    imCloseArchiveQuery(q.get());
    // Nothing after the refused lock is the query's, while the other still
    // waits (for the query's own lock).
    for (const Lock& l : c.free) EXPECT_FALSE(HeldElsewhere(l.type, l.key, l.mode)) << l.key;
    EXPECT_EQ(otherLocked.load(), -1);
    // The query's transaction goes on: it gives up its lock, the other gets
    // it and ends, and a query in the same transaction opens and answers,
    // holding the file space while it reads.
    tmUnlock(query, im::LOCK_GLOBAL_ATTR, 0, nullptr, 0);
    waiter.join();
    EXPECT_EQ(otherLocked.load(), 0) << Console();
    EXPECT_EQ(tmEnd(other), 0) << Console();
    auto again = std::make_unique<ArchiveQuery>();
    ASSERT_EQ(init(query, again.get()), 0) << Console();
    ASSERT_EQ(imOpenArchiveQuery(query, again.get()), 0) << Console();
    EXPECT_TRUE(HeldElsewhere(im::LOCK_FILESPACE, "5.1"));
    std::vector<uint64_t> got;
    while (again->nextFn(again.get()) == 0) got.push_back(again->curObjId);
    imCloseArchiveQuery(again.get());
    EXPECT_EQ(got, (std::vector<uint64_t>{20, 21}));
    EXPECT_EQ(tmEnd(query), 0) << Console();
    for (const Lock& l : {Lock{im::LOCK_NODE, "5"}, Lock{im::LOCK_FILESPACE, "5.1"}})
      EXPECT_FALSE(HeldElsewhere(l.type, l.key)) << l.key << " after the end";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// A client transaction's archive changes sent as one batch
// ---------------------------------------------------------------------------

namespace {

using archverbs::Verb;

struct Arch {
  const char* hl;
  const char* ll;
  int type;
  const char* descr;
};

class AgentArchiveBatch : public AgentArchive {
 protected:
  void SetUp() override {
    AgentArchive::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(pmOpenDomain(5, &domain_), 0) << Console();
  }
  void TearDown() override {
    if (domain_ != 0) pmCloseDomain(domain_);
    AgentArchive::TearDown();
  }

  static std::vector<unsigned char> ArchIns(int32_t fs, const Arch& a, uint64_t size) {
    auto v = Verb(0x89, 47, {{9, a.hl}, {13, a.ll}, {25, "ann"}, {29, a.descr}, {33, "info"}});
    SetFour(v.data() + 4, static_cast<uint32_t>(fs));
    v[8] = static_cast<unsigned char>(SmConvertToNetObjType(a.type));
    SetFour(v.data() + 17, 1);
    SetFour(v.data() + 21, 15);
    SetFour(v.data() + 41, static_cast<uint32_t>(size));
    return v;
  }
  // The self-describing form names the file space, class and copy group.
  static std::vector<unsigned char> ArchInsNorm(const char* fsName, const Arch& a) {
    auto v = Verb(0x92, 70,
                  {{5, "ALPHA"}, {9, "LINUX"}, {13, "STANDARD"}, {30, "STANDARD"}, {34, "STANDARD"}, {17, fsName},
                   {22, a.hl}, {26, a.ll}, {38, "ann"}, {42, a.descr}, {46, "info"}});
    v[21] = static_cast<unsigned char>(SmConvertToNetObjType(a.type));
    return v;
  }
  static std::vector<unsigned char> ById(unsigned char code, size_t fixed, int at, uint64_t id,
                                         const std::vector<std::pair<int, std::string>>& texts = {}) {
    auto v = Verb(code, fixed, texts);
    SetFour(v.data() + at, static_cast<uint32_t>(id >> 32));
    SetFour(v.data() + at + 4, static_cast<uint32_t>(id));
    return v;
  }

  // One transaction of archive changes: through a session's batch (the
  // database server applies them) or by the local apply, whose table calls
  // go to the server too.
  void Transaction(bool sent, const std::function<void(void*, std::vector<std::vector<unsigned char>>*)>& body,
                   int expected = 0) {
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    SessionDescriptor client{};
    client.nodeId = 5;
    std::strcpy(client.owner, "ann");
    PackedDate date = Day(3, 1);
    void* q = imCreateUpdateQueue(5, "ann", t, &date, sent ? &client : nullptr);
    ASSERT_NE(q, nullptr);
    std::vector<std::vector<unsigned char>> verbs;
    body(q, &verbs);
    if (HasFatalFailure()) return;
    if (sent) {
      for (auto& v : verbs) ASSERT_EQ(smQueueInBatch(v.data(), &client), 0);
    }
    int rc = imUpdateInventory(q, sent ? &client : nullptr, t);
    imDestroyUpdateQueue(&q);
    EXPECT_EQ(rc, expected) << Console();
    if (rc == 0) {
      ASSERT_EQ(tmEnd(t), 0) << Console();
    } else {
      tmAbort(t);
    }
  }

  static InvObjDesc Key(int32_t fs, const Arch& a) {
    InvObjDesc o{};
    o.nodeId = 5;
    o.fsId = fs;
    o.objType = static_cast<uint8_t>(a.type);
    o.hlName = a.hl;
    o.hlLength = static_cast<int32_t>(std::strlen(a.hl));
    o.llName = a.ll;
    o.llLength = static_cast<int32_t>(std::strlen(a.ll));
    o.cgId = 1;
    return o;
  }
  void Insert(void* q, int32_t fs, const Arch& a, uint64_t id, uint64_t size) {
    InvObjDesc o = Key(fs, a);
    ASSERT_EQ(imQueueArchiveInsert(q, &o, id, domain_, size, "ann", 3, "info", 4, a.descr,
                                   static_cast<int32_t>(std::strlen(a.descr)), 15, 0, 0, 0),
              0);
  }

  // The copies of a file space as text (the server dates its changes by
  // its own clock: only whether a date is zero is compared), the names its
  // index rows hold, and its expiration rows.
  static std::vector<std::string> Rows(int32_t fs) {
    std::vector<std::string> out;
    EXPECT_TRUE(InTxn([&](tmTxnDesc* t) {
      ColumnVector row[15];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ColumnVector low[1] = {};
      im::Int32(low[0], 5);
      auto text = [](const ColumnVector& c) {
        return c.type == TB_COL_STRING ? std::string(static_cast<const char*>(c.pointer), c.value) : std::string();
      };
      for (const char* table : {"Archive.Objects", "Arch.Description.Objects", "Expiring.Objects"}) {
        TableHandle* h = nullptr;
        ASSERT_EQ(tbOpen(t, table, &h), 0);
        bool index = table[5] == 'D';
        ASSERT_EQ(tbSearchBounds(h, low, 1, 0, low, 1, 0), 0);
        while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
          if (tbIntColumn(row[index ? 2 : 1], 0) != fs) continue;
          std::string s = std::string(table) + ":";
          if (table[0] == 'A' && !index) {
            for (int c : {2, 3, 4, 5, 8, 9, 10, 11, 12}) s += std::to_string(row[c].type) + "=" + text(row[c]) + "|";
            s += im::IsZeroDate(row[7]) ? "deleted" : "live";
          } else if (index) {
            s += std::to_string(tbIntColumn(row[1], 0)) + "|" + text(row[4]) + text(row[5]);
          } else {
            s += im::GetDate(row[5]).year == 0 ? "zero" : "dated";
          }
          out.push_back(s);
        }
      }
    }));
    return out;
  }

  uint32_t domain_ = 0;
};

TEST_F(AgentArchiveBatch, ArchiveChangesTravelInTheBatchAndLeaveTheRowsOfALocalApply) {
  // The node converted and reorganised: every change keeps its index too.
  ASSERT_TRUE(InTxn([](tmTxnDesc* t) {
    ASSERT_EQ(InsertTombstone(&t, 5), 0);
    ASSERT_EQ(InsertReorgTombstone(&t, 5), 0);
  }));
  const Arch a{"/d/", "a", 2, "tax"}, b{"/d/", "b", 2, "tax"}, dir{"/d/", "sub", 1, "photos"},
      norm{"/n/", "self", 2, "photos"};
  // File space 1 through the batch (ids 101 to 104), file space 2 by the
  // local apply (ids 201 to 204).
  for (bool sent : {true, false}) {
    int32_t fs = sent ? 1 : 2;
    uint64_t base = sent ? 100 : 200;
    Transaction(sent, [&](void* q, std::vector<std::vector<unsigned char>>* verbs) {
      Insert(q, fs, a, base + 1, 4096);
      Insert(q, fs, b, base + 2, 0);
      Insert(q, fs, dir, base + 3, 0);
      Insert(q, fs, norm, base + 4, 10);
      verbs->push_back(ArchIns(fs, a, 4096));
      verbs->push_back(ArchIns(fs, b, 0));
      verbs->push_back(ArchIns(fs, dir, 0));
      verbs->push_back(ArchInsNorm(sent ? "/fs" : "/other", norm));
    });
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(Rows(1), Rows(2));
  EXPECT_EQ(Rows(1).size(), 12u) << "four copies, index rows and expiration rows";

  // A rename, a deletion by the owner and a new archive date.
  const Arch renamed{"/e/", "z", 2, "tax"};
  for (bool sent : {true, false}) {
    int32_t fs = sent ? 1 : 2;
    uint64_t base = sent ? 100 : 200;
    Transaction(sent, [&](void* q, std::vector<std::vector<unsigned char>>* verbs) {
      InvObjDesc to = Key(fs, renamed);
      to.cgId = 0;
      ASSERT_EQ(imQueueArchiveRename(q, base + 1, &to), 0);
      ASSERT_EQ(imQueueArchiveObjectDelete(q, base + 2), 0);
      ASSERT_EQ(imQueueArchiveUpdInsDate(q, base + 3), 0);
      auto rename = ById(0x98, 42, 10, base + 1, {{18, renamed.hl}, {22, renamed.ll}});
      SetFour(rename.data() + 5, static_cast<uint32_t>(fs));
      rename[9] = static_cast<unsigned char>(SmConvertToNetObjType(2));
      verbs->push_back(rename);
      verbs->push_back(ById(0x88, 12, 4, base + 2));
      auto update = ById(0x8A, 26, 4, base + 3);
      SetTwo(update.data() + 12, 0x8);
      verbs->push_back(update);
    });
    if (HasFatalFailure()) return;
  }
  std::vector<std::string> sent = Rows(1);
  EXPECT_EQ(sent, Rows(2));
  auto has = [&](const std::string& part) {
    for (const std::string& r : sent)
      if (r.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("|/e/z")) << "the index follows the rename";
  EXPECT_FALSE(has("|/d/a"));
  EXPECT_TRUE(has("deleted"));
  EXPECT_TRUE(has("Expiring.Objects:zero"));

  // A change the server cannot make (no such copy) fails the commit and
  // takes the batch's other change with it.
  Transaction(true,
              [&](void* q, std::vector<std::vector<unsigned char>>* verbs) {
                ASSERT_EQ(imQueueArchiveObjectDelete(q, 104), 0);
                ASSERT_EQ(imQueueArchiveObjectDelete(q, 999), 0);
                verbs->push_back(ById(0x88, 12, 4, 104));
                verbs->push_back(ById(0x88, 12, 4, 999));
              },
              8);
  EXPECT_EQ(Rows(1), sent);
}

// A literal description's walk through the agent, its database server
// reached through a relay that counts the round trips: the copies of one
// run of consecutive ids (other descriptions' ids and names among them,
// some deleted, one renamed and one given another owner after the
// conversion) and of sparse ids come back as the server holds them, in
// the index's order, and the run's copies cost a round trip for a range of
// ids and one for a range of copies, not one for each 120 keys.
class AgentArchiveRanges : public agentinv::Relayed<AgentArchive> {
 protected:
  struct Copied {
    uint64_t id;
    std::string hl, ll, owner, description;
    PackedDate date;
  };
  // The walk of `descr` in file space 1 (the node converted): every copy
  // it gives, and the round trips it took in *trips (of them releases
  // alone in *bareUnlocks).
  std::vector<Copied> Walk(const std::string& descr, long* trips, long* bareUnlocks = nullptr) {
    std::vector<Copied> out;
    relay_.WaitQuiet(100);
    long before = relay_.Trips();
    EXPECT_TRUE(InTxn([&](tmTxnDesc* t) {
      auto q = std::make_unique<ArchiveQuery>();
      std::string any(1, WILDCARD_MATCH_ANY);
      ASSERT_EQ(imInitArchiveQuery(t, q.get(), 5, "ALPHA", 5, "", 0, nullptr, 0, any.data(), 1, descr.data(),
                                   static_cast<int32_t>(descr.size())),
                0);
      ASSERT_EQ(q->isConverted, 1);
      AllOfFileSpace1(q.get(), any);
      ASSERT_EQ(imOpenArchiveQuery(t, q.get()), 0);
      ASSERT_EQ(q->nextFn, imGetNextArchConverted);
      int rc = 0;
      while ((rc = q->nextFn(q.get())) == 0)
        out.push_back(Copied{q->curObjId, std::string(q->curHlName, static_cast<size_t>(q->curHlLength)),
                             std::string(q->curLlName, static_cast<size_t>(q->curLlLength)),
                             std::string(q->curOwner, static_cast<size_t>(q->curOwnerLength)),
                             std::string(q->curDescription, static_cast<size_t>(q->curDescriptionLength)),
                             q->curInsDate});
      EXPECT_EQ(rc, 1) << Console();
      imCloseArchiveQuery(q.get());
    }));
    relay_.WaitQuiet(100);
    *trips = relay_.Trips() - before;
    if (bareUnlocks != nullptr) *bareUnlocks = relay_.BareUnlocks(before);
    return out;
  }
};

// The walk in both index forms (the parameter: the object-id form, where
// the copies' keys come with their ids, else the reorganised one, which
// holds them in its rows).
class AgentArchiveRangeForms : public AgentArchiveRanges, public testing::WithParamInterface<bool> {};

TEST_P(AgentArchiveRangeForms, ConsecutiveAndSparseIdsComeBackAsStoredInFewRoundTrips) {
  ASSERT_EQ(procInit(), 0);
  const bool objIdForm = GetParam();
  // The object-id form: the node converted before its copies, which are
  // indexed as they are written (a node is only reorganised by a
  // conversion or its first backup set).
  if (objIdForm) {
    ASSERT_TRUE(InTxn([&](tmTxnDesc* t) { ASSERT_EQ(InsertTombstone(&t, 5), 0) << Console(); }));
  }
  const int indexed = objIdForm ? 1 : 0;
  // The run: ids 1000 to 1599, every tenth of another description; its
  // names in the order of its ids, so the other description's copies lie
  // among the run's in the table too. Then 80 copies of ids three apart.
  std::map<uint64_t, Copied> stored;
  auto copy = [&](tmTxnDesc* t, uint64_t id, const char* prefix, const std::string& descr) {
    char ll[16];
    std::snprintf(ll, sizeof ll, "/%s%05llu", prefix, static_cast<unsigned long long>(id));
    // Copy() names every copy under "/d".
    Copy(t, id, 2, ll, descr.c_str(), Day(1, 3), 100, indexed);
    stored[id] = Copied{id, "/d", ll, "ann", descr, Day(1, 3)};
  };
  ASSERT_TRUE(InTxn([&](tmTxnDesc* t) {
    for (uint64_t id = 1000; id < 1600; ++id) copy(t, id, "f", id % 10 == 5 ? "other" : "run");
    for (uint64_t k = 0; k < 80; ++k) copy(t, 3000 + 3 * k, "g", "run");
    copy(t, 5000, "h", "one");
  }));
  if (HasFatalFailure()) return;
  // The reorganised form: the conversion, by a first description query.
  int opened = 0;
  EXPECT_EQ(Query("one", &opened), (std::vector<uint64_t>{5000}));
  ASSERT_EQ(opened, 2) << Console();
  // Deleted, renamed and given another owner after the conversion: the
  // index follows each change.
  ASSERT_TRUE(InTxn([&](tmTxnDesc* t) {
    for (uint64_t id : {1100, 1101, 1102, 1103, 1104, 1450, 3012}) {
      ASSERT_EQ(imDeleteArchive(t, id, 5, nullptr, 0), 0) << id << Console();
      stored.erase(id);
    }
    InvObjDesc names{};
    names.nodeId = 5;
    names.fsId = 1;
    names.objType = 2;
    names.hlName = "/d";
    names.hlLength = 2;
    names.llName = "/zz";
    names.llLength = 3;
    names.cgId = 1;
    ASSERT_EQ(imRenameArchive(t, 1200, &names, 5, nullptr, 0), 0) << Console();
    stored[1200].ll = "/zz";
    ASSERT_EQ(imUpdateArchiveOwner(t, 1300, "bob", 3, 5, nullptr, 0), 0) << Console();
    stored[1300].owner = "bob";
  }));
  if (HasFatalFailure()) return;

  long fixed = 0, trips = 0, bare = -1;
  ASSERT_EQ(Walk("one", &fixed, &bare).size(), 1u);
  // The conversion check's releases go behind its fetch of the tombstone.
  EXPECT_EQ(bare, 0);
  for (int round = 0; round < 2; ++round) {
    std::vector<Copied> got = Walk("run", &trips);
    // In the index's order: by id (the object-id form) or by name, the
    // copies whose index entries a change moved after the others: the
    // owner's change (another entry of the description), and in the
    // reorganised form the rename before it.
    std::vector<Copied> expected;
    for (const auto& [id, c] : stored)
      if (c.description == "run" && (objIdForm || id != 1200) && id != 1300) expected.push_back(c);
    if (!objIdForm) expected.push_back(stored[1200]);
    expected.push_back(stored[1300]);
    ASSERT_EQ(got.size(), expected.size()) << round << Console();
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "round " << round << " row " << i << " id " << expected[i].id);
      EXPECT_EQ(got[i].id, expected[i].id);
      EXPECT_EQ(got[i].hl, expected[i].hl);
      EXPECT_EQ(got[i].ll, expected[i].ll);
      EXPECT_EQ(got[i].owner, expected[i].owner);
      EXPECT_EQ(got[i].description, expected[i].description);
      EXPECT_EQ(std::memcmp(&got[i].date, &expected[i].date, sizeof(PackedDate)), 0);
    }
    // The walk of one copy: the query's own exchanges (its transaction,
    // locks, the policy domain's), the conversion check's releases behind
    // its fetch, its four tables opened together with the node's index
    // form read after them, the description's and the index's bounds with
    // their first rows: 17 (22 or 23 with the releases alone and the opens
    // one by one). 593 copies more: the run's in steps of 255 index rows,
    // each step one trip for its reads that need nothing of its answers
    // (the next step's index rows, the copies' range, the ids' window),
    // the object-id form's first step a trip more for its copies, and the
    // rows by key of both forms (the sparse ones, the renamed one) a trip
    // or two: 7 trips more than one copy, 10 or 11 in the object-id form,
    // where a trip for each scan of a step took 11 or 12 and 15 to 21. A
    // trip may count twice where the server answered before the rest of
    // its requests reached the relay.
    EXPECT_LE(fixed, 19) << "the walk of one copy took " << fixed << " round trips";
    EXPECT_LE(trips - fixed, objIdForm ? 12 : 9) << "the walk took " << trips << " round trips, one copy " << fixed;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, AgentArchiveRangeForms, testing::Values(false, true));

}  // namespace
