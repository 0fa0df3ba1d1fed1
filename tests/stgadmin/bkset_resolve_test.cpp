// The definition of a backup set rebuilt from the command text its
// volume-history entry keeps, on a scratch database through the real
// command table: DEFINE and GENERATE texts give node, set name and
// description; other commands and bad names are refused; a node removed
// since gives node id 0 and the set is still named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "inventory/im_objset.h"
#include "stgadmin/adm_bkset.h"
#include "tests/database/db_test_support.h"
#include "tests/support/command_fixture.h"

namespace {

class BkSetResolve : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(true);
    if (HasFatalFailure()) return;
    // The node row with what the name look-up reads of it.
    std::vector<ColumnVector> row(ADM_NODE_COLUMNS);
    row[0] = localdb::Str("NODE1");
    row[1] = localdb::Int32(5);
    row[3] = localdb::Str("STANDARD");
    row[28] = admtest::Int16(ADM_NODETYPE_CLIENT);
    Insert("Nodes", row);
  }
  void TearDown() override {
    StopCommands();
    AdmDbFixture::TearDown();
  }
  int Resolve(const std::string& text, ObjectSetDesc* d, std::string* console = nullptr) {
    int rc = -1;
    std::string shown = dbtest::ConsoleDuring([&] {
      rc = admResolveObjectSet(nullptr, PackedDate{126, 5, 4, 3, 2, 1}, 4711, static_cast<int32_t>(text.size()),
                               text.c_str(), d);
    });
    if (console != nullptr) *console = shown;
    return rc;
  }
};

TEST_F(BkSetResolve, KeptCommandTextsGiveTheSetOrARefusal) {
  struct Case {
    std::string text;
    int rc;
    std::string node, set, description, shown;
  };
  const Case cases[] = {
      {"generate backupset node1 weekly devclass=file scratch=yes description=\"first week\"", 0, "NODE1",
       "WEEKLY.4711", "first week", ""},
      {"DEFINE BACKUPSET Node1 copy devclass=file volumes=a,b", 0, "NODE1", "COPY.4711", "", ""},
      {"gen backupset node1 p * devc=file", 0, "NODE1", "P.4711", "", ""},
      {"gen backups node1 p devc=file", 14, "", "", "", "BQX2020E"},
      {"define backupset gone copy devclass=file volumes=a", 0, "GONE", "COPY.4711", "", "BQX2146E"},
      {"query backupset node1 weekly", 14, "", "", "", "BQX2020E"},
      {"generate backupset node1", 14, "", "", "", "BQX2022E"},
      {"generate backupset none weekly devclass=file", 14, "", "", "", "BQX2143E"},
      {"generate backupset node1 bad/prefix devclass=file", 14, "", "", "", "BQX2214E"},
      {"generate backupset node1 weekly devclass=file description=" + std::string(256, 'x'), 14, "", "", "",
       "BQX2215E"},
      {"not a command at all", 14, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ObjectSetDesc d{};
    std::string console;
    EXPECT_EQ(Resolve(c.text, &d, &console), c.rc) << console;
    if (!c.shown.empty()) {
      EXPECT_NE(console.find(c.shown), std::string::npos) << console;
    }
    if (c.rc != 0) continue;
    EXPECT_EQ(std::string(d.nodeName, d.nodeNameLen), c.node);
    EXPECT_EQ(std::string(d.setName, d.setNameLen), c.set);
    EXPECT_EQ(std::string(d.description, d.descriptionLen), c.description);
    EXPECT_EQ(d.objId, 4711u);
    EXPECT_EQ(d.fsId, 0x3FFFFFFF);
    EXPECT_EQ(std::string(d.cmdText, d.cmdTextLen), c.text);
    EXPECT_EQ(d.nodeId == 0, c.node == "GONE") << d.nodeId;
  }
}

}  // namespace
