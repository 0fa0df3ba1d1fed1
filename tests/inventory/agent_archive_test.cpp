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
#include "kernel/proc.h"
#include "kernel/wildcard.h"
#include "tests/inventory/agent_seeded.h"
#include "tests/inventory/backup_seed.h"

namespace {

using bkseed::Day;
using bkseed::InTxn;

class AgentArchive : public agentinv::SeededAgentFixture {
 protected:
  // One copy of node 5 in file space 1 (the rows an insert writes).
  static void Copy(tmTxnDesc* t, uint64_t id, int type, const char* ll, const char* descr, PackedDate date,
                   uint64_t size) {
    ColumnVector arch[15] = {}, ids[12] = {}, exp[8] = {};
    unsigned char d1[PACKED_DATE_LENGTH], d2[PACKED_DATE_LENGTH];
    im::Int32(arch[0], 5);
    im::Int32(arch[1], 1);
    im::Int8(arch[2], static_cast<uint8_t>(type));
    im::Text(arch[3], "/d");
    im::Text(arch[4], ll);
    im::Int32(arch[5], 1);
    im::Int64(arch[6], id);
    im::Date(arch[7], d1, date);
    im::Text(arch[9], "ann");
    im::Text(arch[10], descr);
    im::Int32(arch[11], 1);
    im::Int64(ids[0], id);
    im::Int16(ids[1], 2);
    ids[2] = arch[0];
    ids[3] = arch[1];
    ids[4] = arch[2];
    ids[5] = arch[3];
    ids[6] = arch[4];
    ids[7] = arch[5];
    im::Int64(ids[8], size);
    im::Int16(ids[9], 0);
    exp[0] = arch[0];
    exp[1] = arch[1];
    im::Int16(exp[2], 2);
    exp[3] = arch[5];
    exp[4] = arch[11];
    im::Date(exp[5], d2, date);
    exp[6] = arch[6];
    ASSERT_EQ(InsertTables(t, 0, date, nullptr, arch, ids, exp), 0);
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

}  // namespace
