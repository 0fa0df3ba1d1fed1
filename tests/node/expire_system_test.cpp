// Inventory expiration with real processes: this test program started again
// as the program in the server role on loopback, versions of files backed
// up with their data through the project's client node into a FILE pool,
// then EXPIRE INVENTORY on the server's console. The versions the copy
// group keeps (VEREXISTS 2: the active version and one inactive) stay with
// their stored data, the one beyond them loses its inventory rows and its
// bitfile, and the node's queries and restores agree.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitfile/af_int.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/node/node_role_fixture.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"

namespace {

using zoztest::Bytes;
using zoztest::EndTxnAnswer;
using zoztest::NodeClient;

const std::string kAny = "\x18";

// The child: the program in the server role; "bitfiles" answers in
// "bitfiles-counted" with the number of AF.Bitfiles rows.
void CountBitfilesAsked() {
  std::remove("bitfiles");
  tmTxnDesc* t = nullptr;
  long rows = 0;
  int rc = tmBegin(&t);
  TableHandle* h = nullptr;
  ColumnVector none[1]{};
  if (rc == 0) rc = tbOpen(t, kAfBitfiles, &h);
  if (rc == 0) rc = tbSearchBounds(h, none, 0, 0, none, 0, 0);
  while (rc == 0) {
    ColumnVector row[9]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) break;
    ++rows;
  }
  if (t != nullptr) tmAbort(t);
  zoztest::TellFile("bitfiles-counted", rc != 0 ? "error " + std::to_string(rc) + "\n" : std::to_string(rows) + "\n");
}

TEST(ExpireSystemChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_EXPIRE_SYSTEM") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(10),
                                    {{"seed-fs", zoztest::SeedFileSpaceAsked, "SeedFileSpace"},
                                     {"bitfiles", CountBitfilesAsked, "CountBitfilesAsked"}});
}

class ExpireSystem : public nodetest::NodeRoleTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartRole(RoleConfig("ExpireSystemChild", "ZOZTEST_EXPIRE_SYSTEM"), dir_.path())) << server_->output();
    ASSERT_NO_FATAL_FAILURE(DefineFilePool(dir_.file("vols")));
  }
  // Backs `data` up as a new version of `ll` in a transaction of its own.
  void StoreVersion(NodeClient& node, const std::string& ll, const Bytes& data) {
    ASSERT_TRUE(node.BeginTxn());
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fsId_);
    f.mcId = static_cast<uint32_t>(mcId_);
    f.cgId = static_cast<uint32_t>(cgId_);
    f.hl = "/d";
    f.ll = ll;
    f.owner = "owner";
    f.objInfo = zoztest::ToBytes("attrs");
    ASSERT_TRUE(node.BackIns(f, data, true, true));
    auto end = node.EndTxn(1, false, 120000);
    ASSERT_TRUE(end.has_value() && end->vote == 1) << server_->output();
  }
  // Every version of the file space: its name and object id.
  std::multimap<std::string, uint64_t> Versions(NodeClient& node) {
    EndTxnAnswer end;
    std::multimap<std::string, uint64_t> out;
    for (const zoztest::Verb& v :
         node.Query(zoztest::BackQryVerb("NODE1", static_cast<uint32_t>(fsId_), 1, "/d", kAny, 0), &end))
      out.emplace(zoztest::TextAt(v, 13, 66),
                  (static_cast<uint64_t>(zoztest::FourAt(v.bytes, 29)) << 32) | zoztest::FourAt(v.bytes, 33));
    return out;
  }
  long Bitfiles() { return std::atol(Ask("bitfiles", "1", "bitfiles-counted").c_str()); }

  zoztest::TempDir dir_;
};

// Three versions of /x, two of /y and one of /z: the copy group keeps two
// versions of a file, so one version of /x goes with its bitfile and
// everything else stays and restores byte for byte.
TEST_F(ExpireSystem, TheKeptVersionsKeepTheirDataAndTheOthersLoseTheirBitfiles) {
  auto node = Node();
  std::map<uint64_t, Bytes> stored;
  const struct {
    const char* ll;
    int versions;
    size_t kept;
  } files[] = {{"/x", 3, 2}, {"/y", 2, 2}, {"/z", 1, 1}};
  uint8_t seed = 1;
  std::map<std::string, std::vector<Bytes>> sent;
  for (const auto& f : files)
    for (int v = 0; v < f.versions; ++v) {
      sent[f.ll].push_back(zoztest::Pattern(20000 + 1000 * static_cast<size_t>(v), seed++));
      StoreVersion(*node, f.ll, sent[f.ll].back());
    }
  const long before = Bitfiles();
  ASSERT_EQ(before, 6) << server_->output();

  size_t from = server_->process()->out().size();
  ASSERT_TRUE(Type("expire inventory wait=yes", "BQX2043E")) << server_->output();
  ASSERT_TRUE(Type("expire inventory", "BQX0812I")) << server_->output();
  const std::multimap<std::string, uint64_t> kept = Versions(*node);
  long expected = 0;
  for (const auto& f : files) {
    EXPECT_EQ(kept.count(f.ll), f.kept) << f.ll << "\n" << server_->output().substr(from);
    expected += static_cast<long>(f.kept);
  }
  EXPECT_EQ(Bitfiles(), expected) << server_->output().substr(from);

  // Each kept version restores as one of the versions stored under its
  // name, the kept versions of a name each a different one. (Which version
  // a version limit marks among those stored within one second follows the
  // inventory's order of equal insert dates.)
  std::map<std::string, std::vector<Bytes>> restored;
  for (const auto& [ll, id] : kept) {
    SCOPED_TRACE(ll);
    EndTxnAnswer end;
    std::vector<zoztest::RetrievedObject> got = node->Retrieve(zoztest::ObjRtrvVerb(11, {{id, 0, 0}}, false), &end);
    ASSERT_EQ(got.size(), 1u) << server_->output();
    EXPECT_EQ(got[0].status, 0);
    EXPECT_NE(std::find(sent[ll].begin(), sent[ll].end(), got[0].data), sent[ll].end())
        << got[0].data.size() << " bytes";
    EXPECT_EQ(std::find(restored[ll].begin(), restored[ll].end(), got[0].data), restored[ll].end());
    restored[ll].push_back(got[0].data);
  }
  // A second run finds nothing more to delete.
  from = server_->process()->out().size();
  ASSERT_TRUE(Type("expire inventory", "BQX0812I")) << server_->output();
  ASSERT_TRUE(server_->process()->waitForOutput("errors.", 60000, from)) << server_->output();
  EXPECT_NE(Console(from).find(", 0 backup versions"), std::string::npos) << Console(from);
  EXPECT_EQ(Versions(*node).size(), kept.size());
  node->SignOff();
}

}  // namespace
