// The backup queries in the storage agent: this process is the agent, its
// database server is this test program in the server role on loopback.
// The rows are seeded through the agent's table calls (they go to the
// server) and the queries give the responses the server role gives.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inventory/im_access.h"
#include "tests/inventory/agent_seeded.h"
#include "tests/inventory/backup_seed.h"

namespace {

class AgentBackupQueries : public agentinv::SeededAgentFixture {};

TEST_F(AgentBackupQueries, GiveTheResponsesOfTheServerRole) {
  bkseed::CheckPasses();
  if (HasFailure()) return;
  bkseed::CheckPointInTime();
  if (HasFailure()) return;
  bkseed::CheckResume(3);
  if (HasFailure()) return;
  bkseed::CheckAccess(4);
  if (HasFailure()) return;
  bkseed::CheckQueryAnswers(7);
  if (HasFailure()) return;
  // A file space under deletion in this agent answers as empty.
  bkseed::Request r{0, 99, "*"};
  r.fs = 2;
  ASSERT_FALSE(bkseed::RunQuery(r).empty());
  auto* pair = static_cast<imFsPair*>(PK_ALLOC(sizeof(imFsPair)));
  *pair = imFsPair{5, 2, nullptr};
  im::Anchor()->fsDeletionList = pair;
  EXPECT_TRUE(bkseed::RunQuery(r).empty());
}

// The node row as a rename at the server leaves it: the old name's row gone
// and the same row under the new name (its id unchanged); or the row gone.
void RenameNodeRow(const char* from, const char* to) {
  ASSERT_TRUE(bkseed::InTxn([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Nodes", &h), 0);
    ColumnVector row[48]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    row[0] = bkseed::Str(from);
    ASSERT_EQ(tbDelete(h, row, buffer, sizeof buffer), 0);
    if (to == nullptr) return;
    row[0] = bkseed::Str(to);
    ASSERT_EQ(tbInsert(h, row), 0);
  }));
}

void DefineRule(const char* node, const char* user) {
  ASSERT_TRUE(bkseed::InTxn([&](tmTxnDesc* t) {
    std::string hl = bkseed::Enc("/d"), ll = bkseed::Enc("ann*"), users = bkseed::Enc(user);
    ImAuthRuleDef def{5, 0, hl.data(), 2, ll.data(), 4, 0};
    ASSERT_EQ(imDefineAuth(t, &def, "ann", 3, 1, node, static_cast<int32_t>(std::strlen(node)), users.data(),
                           static_cast<int32_t>(users.size())),
              0);
  }));
}

// The open of a query of node 5's file space `fs` by session node `sessNode`.
int OpenResult(int32_t sessNode, int32_t fs) {
  bkseed::Request r{0, 0, "/d"};
  r.fs = fs;
  r.sessNode = sessNode;
  std::string hl = bkseed::Enc(r.hl), ll = bkseed::Enc(r.ll);
  tmTxnDesc* t = nullptr;
  EXPECT_EQ(tmBegin(&t), 0);
  auto q = std::make_unique<BackupQuery>();
  bkseed::Fill(q.get(), r, hl, ll);
  int rc = imOpenBackupQuery(t, q.get());
  imCloseBackupQuery(q.get());
  tmAbort(t);
  return rc;
}

// A query of a node's own files reads the session's node name only where a
// version needs it (a rule's test), and then as the server has it now: a
// rename or removal at the server between two queries is seen by the next.
TEST_F(AgentBackupQueries, ANodeRenamedOrRemovedAtTheServerIsSeenByTheNextQuery) {
  const int32_t fs = 4;
  bkseed::Seed({
      {41, 5, fs, 1, 1, "/d", "dir", bkseed::Day(1, 1), {}, "ann"},
      {42, 5, fs, 1, 2, "/d", "annfile", bkseed::Day(1, 1), {}, "ann"},
      {43, 5, fs, 1, 2, "/d", "bobfile", bkseed::Day(1, 1), {}, "bob"},
  });
  if (HasFatalFailure()) return;
  DefineRule("ALPHA", "bob");
  DefineRule("BRAVO", "*");
  if (HasFatalFailure()) return;
  struct Case {
    const char* what;
    std::function<void()> change;
    int32_t sessNode;
    std::string owner;
    std::vector<uint32_t> expected;  // empty with `refused`
    int refused;
  } cases[] = {
      {"the rule naming ALPHA lets its owner bob see ann's file", [] {}, 5, "bob", {41, 42, 43}, 0},
      {"the node's every owner", [] {}, 5, "", {41, 42, 43}, 0},
      {"BRAVO through its rule", [] {}, 6, "", {42}, 0},
      {"renamed ALPHA2: the rule names another node", [] { RenameNodeRow("ALPHA", "ALPHA2"); }, 5, "bob", {41, 43},
       0},
      {"renamed: the node's own rows stay its own", [] {}, 5, "", {41, 42, 43}, 0},
      {"a rule naming the new name", [] { DefineRule("ALPHA2", "bob"); }, 5, "bob", {41, 42, 43}, 0},
      {"renamed back: the first rule again", [] { RenameNodeRow("ALPHA2", "ALPHA"); }, 5, "bob", {41, 42, 43}, 0},
      {"BRAVO renamed BRAVO2: its rule names another node", [] { RenameNodeRow("BRAVO", "BRAVO2"); }, 6, "", {}, 0},
      {"BRAVO2 removed: its query is refused at the open", [] { RenameNodeRow("BRAVO2", nullptr); }, 6, "", {},
       IM_INTERNAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    if (HasFatalFailure()) return;
    if (c.refused != 0) {
      EXPECT_EQ(OpenResult(c.sessNode, fs), c.refused);
      continue;
    }
    bkseed::Request r{0, 0, "/d"};
    r.fs = fs;
    r.sessNode = c.sessNode;
    r.sessOwner = c.owner;
    EXPECT_EQ(bkseed::Ids(bkseed::RunQuery(r)), c.expected);
  }
}

}  // namespace
