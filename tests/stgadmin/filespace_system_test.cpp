// File spaces, occupancy and volume usage in real processes on loopback:
// zozclient backs files up to the FILE pool of the server-role program; an
// administrator's client lists where they lie (QUERY FILESPACE, QUERY
// OCCUPANCY, the OCCUPANCY and VOLUMEUSAGE views, SHOW VOLUMEUSAGE),
// renames the file space and back (the restore gives every file back byte
// for byte), and removes it with DELETE FILESPACE, waiting and not.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/stgadmin/stgadmin_system_support.h"

namespace {

constexpr int kBoundMs = 60000;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class FilespaceSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.output();
    volumes_ = dir_.file("vols");
    std::filesystem::create_directory(volumes_);
    std::vector<std::pair<std::string, std::string>> commands = {
        {"register admin joe JOESECRET", "BQX2068I"},
        {"grant authority joe classes=system", "BQX2076I"},
        {"register admin ann ANNSECRET", "BQX2068I"},
    };
    for (const auto& step : stgtest::FilePoolCommands(volumes_, "1M")) commands.push_back(step);
    for (const auto& [command, reply] : commands) {
      ASSERT_TRUE(Type(server_, command, reply)) << command << server_.output();
    }
    for (const char* name : {"joe", "ann"}) {
      std::string upper = name == std::string("joe") ? "JOESECRET\n" : "ANNSECRET\n";
      dir_.write(std::string(name) + ".pw", upper);
      chmod(dir_.file(std::string(name) + ".pw").c_str(), 0600);
    }
    dir_.write("node.pw", "NODESECRET\n");
    chmod(dir_.file("node.pw").c_str(), 0600);
  }

  zoztest::ProcResult Admin(const std::string& command, const std::string& who = "joe") {
    server_.Console(0);  // what the server wrote so far is read: its console pipe never fills
    zoztest::ProcOptions po;
    po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozadmin";
    po.timeoutMs = 120000;
    return zoztest::RunProgram(
        {"-port=" + std::to_string(server_.port()), "-id=" + who, "-passwordfile=" + dir_.file(who + ".pw"), command},
        po);
  }

  zoztest::ProcResult Client(const std::vector<std::string>& words) {
    return stgtest::RunNodeClient(server_.port(), dir_.file("node.pw"), words, 120000);
  }

  // Backs up three files, one spanning FILE volumes.
  void BackUp() {
    const std::string source = dir_.file("source");
    std::filesystem::create_directories(source);
    files_ = {{"empty.dat", ""}, {"small.txt", "a line of text\n"}, {"large.bin", std::string((3u << 20) / 2 + 17, 'x')}};
    std::vector<std::string> words = {"backup"};
    for (const auto& [name, data] : files_) {
      dir_.write("source/" + name, data);
      words.push_back(source + "/" + name);
    }
    const size_t from = server_.process()->out().size();
    zoztest::ProcResult stored = Client(words);
    ASSERT_EQ(stored.status, 0) << stored.out << stored.err << server_.output();
    // The node is open until its session has ended (RENAME refuses it then).
    ASSERT_TRUE(server_.process()->waitForOutput("BQX0403I", kBoundMs, from)) << server_.output();
  }

  zoztest::TempDir dir_;
  zoztest::ServerRole server_;
  std::string volumes_;
  std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(FilespaceSystem, TheCommandsRefuseWhatTheirRulesExclude) {
  BackUp();
  const std::string hex55(55, 'A'), hex56g = std::string(55, 'A') + "G";
  const struct {
    std::string command, message;
  } refusals[] = {
      {"delete filespace node1", "BQX2022E"},
      {"delete filespace node1 /zozclient extra", "BQX2023E"},
      {"delete filespace node1 * nametype=unicode", "BQX2020E DELETE FILESPACE: Invalid parameter - NAMETYPE"},
      {"delete filespace node1 /zozclient codetype=unicode", "BQX2020E DELETE FILESPACE: Invalid parameter - CODETYPE"},
      {"delete filespace node1 /zozclient data=images type=archive", "BQX0829E"},
      {"delete filespace node1 /zozclient delpct=0", "BQX2020E"},
      {"delete filespace node1 /zozclient delpct=101", "BQX2020E"},
      {"delete filespace node1 /zozclient type=an", "BQX2020E"},
      {"delete filespace node1 /zozclient wait=yes", "BQX2043E"},
      {"delete filespace node1 /nosuch", "BQX0852E"},
      {"delete filespace nosuch /zozclient", "BQX2146E"},
      {"delete filespace node1 99 nametype=fsid", "BQX2020E DELETE FILESPACE: Invalid parameter - 99"},
      {"delete filespace node1 1x nametype=fsid", "BQX2020E DELETE FILESPACE: Invalid parameter - 1x"},
      {"delete filespace " + std::string(65, 'N') + " /a", "BQX2143E"},
      {"rename filespace node1 /zozclient", "BQX2022E"},
      {"rename filespace node1 /nosuch /x", "BQX0852E"},
      {"rename filespace node1 /zozclient 414 newnametype=hexadecimal", "BQX2020E"},
      {"rename filespace node1 /zozclient /x colour=red", "BQX2020E"},
      {"query filespace a b c", "BQX2023E"},
      {"query filespace node1 /zozclient codetype=unicode", "BQX2020E"},
      {"query filespace node1 nametype=unicode", "BQX2020E"},
      {"query filespace nosuch", "BQX2034E"},
      {"query filespace * * codetype=unicode", "BQX2034E"},
      {"query occupancy node1 type=an", "BQX2020E"},
      {"query occupancy node1 nametype=server", "BQX2020E"},
      {"query occupancy nosuch", "BQX2034E"},
      {"query occupancy node1 type=archive", "BQX2034E"},
      {"query occupancy * stgpool=" + std::string(31, 'P'), "BQX2340E"},
      {"query occupancy * devclass=" + std::string(31, 'C'), "BQX2343E"},
      {"query volumeusage node1", "BQX2022E"},
      {"query volumeusage node1 extobjid=" + hex55, "QUERY VOLUMEUSAGE: Invalid external object ID entered."},
      {"query volumeusage node1 extobjid=" + hex56g, "QUERY VOLUMEUSAGE: Invalid external object ID entered."},
      {"query volumeusage node1 extobjid=" + std::string(64, 'a'), "BQX2034E"},
      {"reset backupoptimization", "BQX2022E"},
      {"reset backupoptimization nosuchvol", "BQX2401E"},
      {"show volumeusage nosuch*", "SHOW VOLUMEUSAGE completed - no volumes found."},
  };
  for (const auto& r : refusals) EXPECT_TRUE(Type(server_, r.command, r.message)) << r.command << server_.output();
  // Policy authority is required to delete or rename; the queries need none.
  EXPECT_TRUE(Has(Admin("delete filespace node1 /zozclient", "ann").out, "BQX2035E"));
  EXPECT_TRUE(Has(Admin("rename filespace node1 /zozclient /other", "ann").out, "BQX2035E"));
  EXPECT_TRUE(Has(Admin("query filespace", "ann").out, "/zozclient"));
  // Nothing was deleted.
  EXPECT_TRUE(Has(Client({"list"}).out, "large.bin"));
}

TEST_F(FilespaceSystem, WhereTheDataLieRenameAndDeletion) {
  BackUp();
  zoztest::ProcResult fs = Admin("query filespace");
  EXPECT_EQ(fs.status, 0) << fs.out << fs.err;
  EXPECT_TRUE(Has(fs.out, "NODE1")) << fs.out;
  EXPECT_TRUE(Has(fs.out, "/zozclient")) << fs.out;
  EXPECT_TRUE(Has(Admin("query filespace node1 * format=detailed").out, "/zozclient"));
  EXPECT_TRUE(Has(Admin("query filespace * 1 nametype=fsid").out, "/zozclient"));

  // The occupancy of the backup data: three files in FILEPOOL, shown alike
  // by the command and the view.
  zoztest::ProcResult occ = Admin("query occupancy node1");
  EXPECT_EQ(occ.status, 0) << occ.out << occ.err;
  EXPECT_TRUE(Has(occ.out, "FILEPOOL")) << occ.out;
  EXPECT_TRUE(Has(occ.out, "Bkup")) << occ.out;
  zoztest::ProcResult rows = Admin("select node_name, type, filespace_name, stgpool_name, num_files from occupancy");
  EXPECT_TRUE(Has(rows.out, "FILEPOOL")) << rows.out << rows.err;
  EXPECT_TRUE(Has(rows.out, "/zozclient")) << rows.out;
  EXPECT_TRUE(Has(rows.out, "NUM_FILES: 3")) << rows.out;
  // The command's row of the pool gives the same count of files.
  EXPECT_TRUE(Has(occ.out, "Number of Files: 3")) << occ.out;
  EXPECT_TRUE(Has(Admin("query occupancy node1 stgpool=nosuch").out, "BQX2034E"));
  EXPECT_TRUE(Has(Admin("query occupancy node1 devclass=fileclass").out, "FILEPOOL"));

  // The FILE volumes that hold them.
  zoztest::ProcResult show = Admin("show volumeusage node1");
  EXPECT_TRUE(Has(show.out, "SHOW VOLUMEUSAGE started.")) << show.out;
  EXPECT_TRUE(Has(show.out, "in use by node NODE1")) << show.out << server_.Console(1000);
  EXPECT_TRUE(Has(show.out, volumes_)) << show.out;
  zoztest::ProcResult usage = Admin("select node_name, copy_type, filespace_name, volume_name from volumeusage");
  EXPECT_TRUE(Has(usage.out, volumes_)) << usage.out << usage.err;
  EXPECT_TRUE(Has(usage.out, "BACKUP")) << usage.out;

  // Renamed, the file space's data are the client's no more under its old
  // name; renamed back, every file is restored byte for byte.
  zoztest::ProcResult renamed = Admin("rename filespace node1 /zozclient /moved");
  EXPECT_TRUE(Has(renamed.out, "BQX0822I")) << renamed.out << renamed.err;
  EXPECT_TRUE(Has(Admin("query filespace node1 /moved").out, "/moved"));
  EXPECT_FALSE(Has(Client({"list"}).out, "large.bin"));
  EXPECT_TRUE(Has(Admin("rename filespace node1 /moved /moved").out, "BQX0823E"));
  EXPECT_TRUE(Has(Admin("rename filespace node1 /moved /zozclient").out, "BQX0822I"));
  const std::string restored = dir_.file("restored");
  std::filesystem::create_directory(restored);
  zoztest::ProcResult back = Client({"restore", restored});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  // Each file comes back under its whole path.
  for (const auto& [name, data] : files_)
    EXPECT_EQ(dir_.read("restored" + dir_.file("source") + "/" + name), data) << name;

  // DELETE FILESPACE WAIT=YES ends with the deletion.
  zoztest::ProcResult deleted = Admin("delete filespace node1 /zozclient wait=yes");
  EXPECT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(Has(deleted.out, "BQX0800I")) << deleted.out;
  EXPECT_TRUE(Has(deleted.out, "(fsId=")) << deleted.out;
  EXPECT_FALSE(Has(Client({"list"}).out, "large.bin"));
  EXPECT_TRUE(Has(Admin("query occupancy node1").out, "BQX2034E"));
  EXPECT_TRUE(Has(Admin("query filespace node1").out, "BQX2034E"));

  // WAIT=NO answers at once with the process number; the process ends by
  // itself and takes the file space.
  BackUp();
  zoztest::ProcResult started = Admin("delete filespace node1 *");
  EXPECT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_TRUE(Has(started.out, "BQX0800I")) << started.out;
  // Polled with a bound; the console is read as it goes, so that the
  // server never waits on a full console pipe.
  bool gone = false;
  for (int i = 0; i < 120 && !gone; ++i) {
    gone = Has(Admin("query filespace node1").out, "BQX2034E") && Has(Admin("query process").out, "BQX0944E");
    server_.Console(10);
  }
  EXPECT_TRUE(gone) << Admin("query process").out << server_.Console(1000);
  EXPECT_FALSE(Has(Client({"list"}).out, "large.bin"));
}

}  // namespace
