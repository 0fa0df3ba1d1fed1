// The volume history in the storage agent: this process is the agent, its
// database server is this test program started again in the server role on
// loopback with a VOLUMEHISTORY file. Entries the agent records land in the
// server's table; a volume recorded as an export or a database dump is in
// use for every caller that asks before labelling, checking in or taking it
// as scratch, and the storage-pool entries follow it; the agent's refresh
// request makes the server rewrite its file; a node session that sends
// the refresh verb is refused and rewrites nothing.
#include <sys/stat.h>

#include <string>

#include "dbbackup/ic.h"
#include "kernel/date.h"
#include "kernel/tm.h"
#include "table/tb_int.h"
#include "tests/inventory/agent_fixture.h"
#include "tests/support/node_client.h"

namespace {

constexpr int32_t kBase = 1780000000;

TEST(VolHistDbServerChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_DBSERVER") == nullptr) GTEST_SKIP();
  agentinv::ServeAsDatabaseServer();
}

class VolHistAgent : public agentinv::AgentFixture {
 protected:
  const char* ChildTest() const override { return "VolHistDbServerChild.DISABLED_Serve"; }
  std::string ExtraOptions() const override { return "VOLUMEHISTORY volhist.out\n"; }

  int Used(const char* volume) {
    int used = -1;
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    EXPECT_EQ(icIsVolumeUsed(t, volume, &used), 0);
    tmAbort(t);
    return used;
  }
  std::string HistoryFile() { return dir_.exists("volhist.out") ? dir_.read("volhist.out") : std::string(); }
  // Polls (bounded) until the server's file names `volume`.
  bool WaitForFile(const std::string& volume) {
    for (int i = 0; i < 600; ++i) {
      if (HistoryFile().find(volume) != std::string::npos) return true;
      usleep(50000);
    }
    return false;
  }
  bool Type(const std::string& command, const std::string& expected) {
    return zoztest::TypeAndWait(*server_, command, expected, 60000);
  }
};

TEST_F(VolHistAgent, EntriesGoToTheServerAndItsFileIsRewrittenOnRequest) {
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(icAddExportVolume(t, "/vols/EXPORT.VOL", "FILECLASS", 1, "export node * filedata=all",
                              ConvertFromTimeT(kBase)),
            0);
  ASSERT_EQ(icAddDumpVolume(t, "/vols/dump vol", "FILECLASS", 1, ConvertFromTimeT(kBase)), 0);
  // A storage-pool volume the server handed out and then deleted.
  ASSERT_EQ(icAddNewStgVol(t, "/vols/POOL.VOL", "FILECLASS", ConvertFromTimeT(kBase + 1)), 0);
  ASSERT_EQ(icAddDeletedStgVol(t, "/vols/POOL.VOL", "FILECLASS", ConvertFromTimeT(kBase + 2)), 0);
  ASSERT_EQ(tmEnd(t), 0);

  // What the device and library layers ask before they label, check in or
  // take a scratch volume.
  EXPECT_EQ(Used("/vols/EXPORT.VOL"), 1);
  EXPECT_EQ(Used("/vols/dump vol"), 1);
  EXPECT_EQ(Used("/vols/POOL.VOL"), 0);
  EXPECT_EQ(Used("/vols/OTHER.VOL"), 0);

  // The server's own table holds them, oldest first.
  ASSERT_EQ(tmBegin(&t), 0);
  icvhQueryDesc q{};
  q.start = DATE_NONE;
  q.end = DATE_LATEST;
  ASSERT_EQ(icOpenQueryVolHist(t, 0, &q, 0), 0);
  std::vector<int> types;
  while (icGetNextHistoryVolume(&q) == 0) types.push_back(q.type);
  icCloseQueryVolHist(&q);
  tmAbort(t);
  EXPECT_EQ(types, (std::vector<int>{ICVH_DBDUMP, ICVH_EXPORT, ICVH_STGNEW, ICVH_STGDELETE}));

  // A node's session may not ask for the rewrite: it is ended and the file
  // is not written.
  ASSERT_TRUE(Type("register node VHNODE nodepw", "BQX2060I")) << server_->output();
  {
    zoztest::NodeClient node;
    ASSERT_TRUE(node.Connect(server_->port()));
    zoztest::NodeSignOnOptions options;
    options.name = "VHNODE";
    options.password = "NODEPW";
    zoztest::NodeSignOn outcome;
    ASSERT_TRUE(node.SignOn(options, &outcome))
        << outcome.identified << " " << outcome.result << " " << outcome.authResult << "\n"
        << server_->output();
    unsigned char verb[64];
    int n = tb::BuildRefreshVolumeHistory(verb, sizeof verb);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(node.Send(zoztest::Bytes(verb, verb + n)));
    EXPECT_TRUE(node.WaitClosed(30000));
  }
  EXPECT_EQ(HistoryFile().find("EXPORT.VOL"), std::string::npos);

  // The agent's request: the server's refresh thread writes the file.
  ASSERT_EQ(icRefreshHistoryFiles(), 0);
  ASSERT_TRUE(WaitForFile("/vols/POOL.VOL")) << HistoryFile() << server_->output();
  std::string text = HistoryFile();
  EXPECT_NE(text.find("* export node * filedata=all\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" \"/vols/dump vol\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("STGDELETE"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(dir_.file("volhist.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
