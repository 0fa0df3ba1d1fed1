// Archive copies in the storage agent: this process is the agent, its
// database server is this test program in the server role on loopback.
// Copies are written with the agent's table calls (they go to the server);
// a description query on a node that is not converted converts it first
// and then answers through the index, as in the server role.
#include <memory>
#include <set>

#include "inventory/im_archive.h"
#include "inventory/im_arqry.h"
#include "inventory/im_convert.h"
#include "kernel/wildcard.h"
#include "tests/inventory/agent_seeded.h"
#include "tests/inventory/archive_rows.h"
#include "tests/inventory/backup_seed.h"

namespace {

using bkseed::Day;
using bkseed::InTxn;

class AgentArchive : public agentinv::SeededAgentFixture {
 protected:
  // One copy of node 5 in file space 1 (the rows an insert writes).
  static void Copy(tmTxnDesc* t, uint64_t id, int type, const char* ll, const char* descr, PackedDate date,
                   uint64_t size) {
    archrows::CopyRow c;
    c.type = type;
    c.hl = "/d";
    c.ll = ll;
    c.id = id;
    c.date = date;
    c.description = descr;
    c.size = size;
    ASSERT_EQ(archrows::InsertCopy(t, c), 0);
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
      q->fsId = 1;
      q->objType = 0;
      q->hlPattern = any.data();
      q->hlLength = 1;
      q->llPattern = any.data();
      q->llLength = 1;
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

}  // namespace
