// Backup sets in real processes on loopback: zozclient backs files up to
// the FILE pool of the server-role program; an administrator's client
// generates a backup set of the node, finds it with QUERY BACKUPSET and
// removes it with DELETE BACKUPSET, which gives its FILE volumes back.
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

size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

class BackupSetSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.output();
    volumes_ = dir_.file("vols");
    std::filesystem::create_directory(volumes_);
    ASSERT_TRUE(Type(server_, "register admin joe JOESECRET", "BQX2068I")) << server_.output();
    ASSERT_TRUE(Type(server_, "grant authority joe classes=system", "BQX2076I")) << server_.output();
    ASSERT_TRUE(Type(server_,
                     "define devclass fileclass devtype=file directory=" + volumes_ + " maxcapacity=1M mountlimit=4",
                     "BQX2203I"))
        << server_.output();
    ASSERT_TRUE(Type(server_, "define stgpool filepool fileclass maxscratch=20", "BQX2200I")) << server_.output();
    ASSERT_TRUE(Type(server_, "update copygroup standard standard standard standard type=backup destination=filepool",
                     "BQX1532I"))
        << server_.output();
    ASSERT_TRUE(Type(server_, "activate policyset standard standard", "BQX1519I")) << server_.output();
    ASSERT_TRUE(Type(server_, "register node node1 NODESECRET", "BQX2060I")) << server_.output();
    dir_.write("joe.pw", "JOESECRET\n");
    dir_.write("node.pw", "NODESECRET\n");
    chmod(dir_.file("joe.pw").c_str(), 0600);
    chmod(dir_.file("node.pw").c_str(), 0600);
  }

  zoztest::ProcResult Admin(const std::string& command) {
    zoztest::ProcOptions po;
    po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozadmin";
    po.timeoutMs = 120000;
    return zoztest::RunProgram(
        {"-port=" + std::to_string(server_.port()), "-id=joe", "-passwordfile=" + dir_.file("joe.pw"), command}, po);
  }

  zoztest::ProcResult Client(const std::vector<std::string>& words) {
    return stgtest::RunNodeClient(server_.port(), dir_.file("node.pw"), words, 120000);
  }

  // Backs up a few files, one spanning FILE volumes; their names.
  std::vector<std::string> BackUp() {
    const std::string source = dir_.file("source");
    std::filesystem::create_directory(source);
    std::vector<std::string> names = {"empty.dat", "small.txt", "large.bin"};
    dir_.write("source/empty.dat", "");
    dir_.write("source/small.txt", "a line of text\n");
    dir_.write("source/large.bin", std::string((3u << 20) / 2 + 17, 'x'));
    std::vector<std::string> words = {"backup"};
    for (const std::string& n : names) words.push_back(source + "/" + n);
    zoztest::ProcResult stored = Client(words);
    EXPECT_EQ(stored.status, 0) << stored.out << stored.err << server_.output();
    return names;
  }

  zoztest::TempDir dir_;
  zoztest::ServerRole server_;
  std::string volumes_;
};

// The set's name: the prefix, a dot and the object id, as QUERY BACKUPSET
// lists it.
std::string SetNameIn(const std::string& text, const std::string& prefix) {
  size_t at = text.find(prefix + ".");
  if (at == std::string::npos) return "";
  size_t end = at + prefix.size() + 1;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(at, end - at);
}

TEST_F(BackupSetSystem, AGeneratedSetIsListedAndItsDeletionGivesItsVolumesBack) {
  const std::vector<std::string> names = BackUp();
  const size_t poolVolumes = CountFiles(volumes_);
  ASSERT_GE(poolVolumes, 1u);

  // WAIT=YES from the console is refused; from an administrator's session
  // the command ends with the process.
  ASSERT_TRUE(Type(server_, "generate backupset node1 set1 devclass=fileclass wait=yes", "BQX2043E"))
      << server_.output();
  // The keyword rules refuse before anything is written.
  const std::string base = "generate backupset node1 set1 ";
  const struct {
    std::string command, message;
  } refusals[] = {
      {base + "/zozclient devclass=fileclass codetype=unicode", "BQX2020E"},
      {base + "nametype=fsid devclass=fileclass", "BQX2020E"},
      {base + "devclass=fileclass scratch=no", "BQX2254E"},
      {base + "scratch=yes", "BQX2218E"},
      {base + "devclass=fileclass retention=10000", "BQX2217E"},
      {base + "devclass=nosuch", "BQX2351E"},
      {base + "devclass=disk", "BQX2216E"},
      {"generate backupset nosuch set1 devclass=fileclass", "BQX2146E"},
      {"generate backupset node1", "BQX2022E"},
  };
  for (const auto& r : refusals) EXPECT_TRUE(Type(server_, r.command, r.message)) << r.command << server_.output();
  EXPECT_EQ(CountFiles(volumes_), poolVolumes);
  zoztest::ProcResult generated = Admin("generate backupset node1 set1 devclass=fileclass scratch=yes wait=yes");
  EXPECT_EQ(generated.status, 0) << generated.out << generated.err << server_.output();
  EXPECT_NE(generated.out.find("BQX3501I"), std::string::npos) << generated.out << server_.output();
  EXPECT_GT(CountFiles(volumes_), poolVolumes);

  zoztest::ProcResult listed = Admin("query backupset");
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  const std::string set = SetNameIn(listed.out, "SET1");
  ASSERT_FALSE(set.empty()) << listed.out;
  EXPECT_NE(listed.out.find("NODE1"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("FILECLASS"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("No Description"), std::string::npos) << listed.out;

  // The set's contents, read from its volumes: every file the node backed up.
  zoztest::ProcResult contents = Admin("query backupsetcontents node1 " + set);
  EXPECT_EQ(contents.status, 0) << contents.out << contents.err << server_.output();
  for (const std::string& n : names) EXPECT_NE(contents.out.find("/" + n), std::string::npos) << n << contents.out;
  const struct {
    std::string command, message;
  } contentRefusals[] = {
      {"query backupsetcontents node1", "BQX2022E"},
      {"query backupsetcontents node1 " + set + " more", "BQX2023E"},
      {"query backupsetcontents nosuch " + set, "BQX2146E"},
      {"query backupsetcontents node1 nosuch.1", "BQX2034E"},
      {"query backupsetcontents node1 " + set + " type=all", "BQX2020E"},
  };
  for (const auto& r : contentRefusals)
    EXPECT_NE(Admin(r.command).out.find(r.message), std::string::npos) << r.command;

  // The volume history lists the set's volumes with the command that made
  // them, in QUERY VOLHISTORY and in the VOLHISTORY view.
  zoztest::ProcResult history = Admin("query volhistory type=backupset");
  EXPECT_NE(history.out.find("BACKUPSET"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("FILECLASS"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find(volumes_), std::string::npos) << history.out;
  zoztest::ProcResult rows = Admin("select type, volume_seq, devclass, volume_name from volhistory");
  EXPECT_NE(rows.out.find("BACKUPSET"), std::string::npos) << rows.out << rows.err;
  EXPECT_NE(rows.out.find("STGNEW"), std::string::npos) << rows.out;
  EXPECT_NE(Admin("query volhistory type=dbdump").out.find("BQX2034E"), std::string::npos);
  EXPECT_NE(Admin("query volhistory type=nosuch").out.find("BQX2469E"), std::string::npos);
  // A volume history file that cannot be written is named; the next is
  // written all the same.
  zoztest::ProcResult saved =
      Admin("backup volhistory filenames=" + dir_.file("nodir/a.hist") + "," + dir_.file("b.hist"));
  EXPECT_NE(saved.out.find("BQX2460E"), std::string::npos) << saved.out;
  EXPECT_NE(saved.out.find("BQX2461E"), std::string::npos) << saved.out;
  EXPECT_NE(saved.out.find("BQX2462I"), std::string::npos) << saved.out;
  EXPECT_NE(dir_.read("b.hist").find("BACKUPSET"), std::string::npos);
  // A second set of the same prefix gets a name of its own.
  generated = Admin("generate backupset node1 set1 devclass=fileclass wait=yes description=second");
  EXPECT_NE(generated.out.find("BQX3501I"), std::string::npos) << generated.out << server_.output();
  listed = Admin("query backupset node1 set1.* wheredescription=second");
  const std::string second = SetNameIn(listed.out, "SET1");
  ASSERT_FALSE(second.empty()) << listed.out;
  EXPECT_NE(second, set);
  EXPECT_EQ(listed.out.find(set + " "), std::string::npos) << listed.out;

  // Selections that take nothing, and the refusals of the selection.
  EXPECT_NE(Admin("query backupset node1 other*").out.find("BQX2034E"), std::string::npos);
  EXPECT_NE(Admin("query backupset * * wheredevclass=nosuch").out.find("BQX2034E"), std::string::npos);
  EXPECT_NE(Admin("query backupset * * begindate=today+1").out.find("BQX2034E"), std::string::npos);
  EXPECT_NE(Admin("query backupset * * begindate=today+2 enddate=today+1").out.find("BQX2171E"),
            std::string::npos);
  EXPECT_NE(Admin("query backupset * * whereretention=nolimit").out.find("BQX2034E"), std::string::npos);
  EXPECT_NE(Admin("query backupset * * whereretention=365").out.find(set), std::string::npos);

  // UPDATE changes the retention of the sets it selects.
  zoztest::ProcResult updated = Admin("update backupset node1 " + set + " retention=nolimit");
  EXPECT_NE(updated.out.find("BQX2367I"), std::string::npos) << updated.out;
  EXPECT_NE(Admin("query backupset * * whereretention=nolimit").out.find(set), std::string::npos);
  EXPECT_NE(Admin("update backupset node1 * preview=yes").out.find("BQX2256E"), std::string::npos);

  // A preview deletes nothing.
  zoztest::ProcResult preview = Admin("delete backupset node1 " + set + " preview=yes");
  EXPECT_NE(preview.out.find("BQX2366I"), std::string::npos) << preview.out;
  EXPECT_NE(Admin("query backupset").out.find(set), std::string::npos);

  const size_t withSets = CountFiles(volumes_);
  zoztest::ProcResult deleted = Admin("delete backupset node1 set1.*");
  EXPECT_NE(deleted.out.find("BQX2365I"), std::string::npos) << deleted.out << server_.Console(1000);
  zoztest::ProcResult after = Admin("query backupset");
  EXPECT_NE(after.out.find("BQX2034E"), std::string::npos) << after.out << deleted.out;
  // The sets' scratch volumes are given back; the pool keeps its own.
  EXPECT_LT(CountFiles(volumes_), withSets);
  EXPECT_EQ(CountFiles(volumes_), poolVolumes);
  EXPECT_EQ(Admin("query volhistory type=backupset").out.find("BACKUPSET "), std::string::npos);
  // The deletion rules refuse what does not apply.
  EXPECT_NE(Admin("delete volhistory todate=today type=all deletelatest=yes").out.find("BQX6986E"),
            std::string::npos);
  EXPECT_NE(Admin("delete volhistory todate=today type=dbbackup force=no").out.find("BQX2020E"), std::string::npos);
  EXPECT_NE(Admin("delete volhistory todate=today type=backupset").out.find("BQX2022E"), std::string::npos);
  EXPECT_NE(Admin("delete volhistory todate=today type=all devclass=disk").out.find("BQX6978E"), std::string::npos);
  zoztest::ProcResult pruned = Admin("delete volhistory todate=today type=stgnew");
  EXPECT_NE(pruned.out.find("BQX2467I"), std::string::npos) << pruned.out;
  EXPECT_NE(Admin("query volhistory type=stgnew").out.find("BQX2034E"), std::string::npos);
  // The files are still there for the client.
  zoztest::ProcResult files = Client({"list"});
  EXPECT_NE(files.out.find("large.bin"), std::string::npos) << files.out << files.err;
}


// A set copied onto another server: its FILE volumes put into the other
// server's device-class directory are recorded there by DEFINE BACKUPSET,
// which reads the set's header from them, and QUERY BACKUPSETCONTENTS then
// lists the same files. On the first server the set's own volumes are in
// use and refused.
TEST_F(BackupSetSystem, ASetCopiedToAnotherServerIsDefinedThereAndListsTheSameContents) {
  const std::vector<std::string> names = BackUp();
  zoztest::ProcResult generated = Admin("generate backupset node1 set1 devclass=fileclass scratch=yes wait=yes");
  ASSERT_NE(generated.out.find("BQX3501I"), std::string::npos) << generated.out << server_.output();
  const std::string set = SetNameIn(Admin("query backupset").out, "SET1");
  ASSERT_FALSE(set.empty());
  const std::string original = Admin("query backupsetcontents node1 " + set).out;
  // The set's volumes, in the order the volume history gives them.
  std::vector<std::string> volumes;
  std::string rows = Admin("select volume_seq, volume_name from volhistory where type='BACKUPSET' order by volume_seq").out;
  for (size_t at = rows.find(volumes_); at != std::string::npos; at = rows.find(volumes_, at + 1)) {
    size_t end = rows.find_first_of(" \n\r", at);
    volumes.push_back(rows.substr(at, end - at));
  }
  ASSERT_FALSE(volumes.empty()) << rows;
  auto joined = [](const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& v : list) text += (text.empty() ? "" : ",") + v;
    return text;
  };
  EXPECT_NE(Admin("define backupset node1 again devclass=fileclass volumes=" + joined(volumes)).out.find("BQX2405E"),
            std::string::npos);

  zoztest::TempDir otherDir;
  zoztest::ServerRole other(otherDir.path());
  ASSERT_TRUE(other.Start()) << other.output();
  const std::string otherVolumes = otherDir.file("vols");
  std::filesystem::create_directory(otherVolumes);
  std::vector<std::string> copies;
  // The history names a FILE volume by its path with the extension in
  // capitals; the file on disk has it in small letters.
  auto lower = [](std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
  };
  for (const std::string& v : volumes) {
    const std::string base = std::filesystem::path(v).filename().string();
    std::string source;
    for (const auto& e : std::filesystem::directory_iterator(volumes_))
      if (lower(e.path().filename().string()) == lower(base)) source = e.path().string();
    ASSERT_FALSE(source.empty()) << v;
    std::filesystem::copy_file(source, otherVolumes + "/" + std::filesystem::path(source).filename().string());
    copies.push_back(otherVolumes + "/" + base);
  }
  ASSERT_TRUE(Type(other, "define devclass fileclass devtype=file directory=" + otherVolumes + " maxcapacity=1M",
                   "BQX2203I"))
      << other.output();
  ASSERT_TRUE(Type(other, "register node node1 NODESECRET", "BQX2060I")) << other.output();
  const std::string define = "define backupset node1 copied devclass=fileclass volumes=" + joined(copies);
  for (const auto& [command, message] : std::vector<std::pair<std::string, std::string>>{
           {"define backupset node1 copied devclass=fileclass", "BQX2255E"},
           {"define backupset node1 copied volumes=" + joined(copies), "BQX2218E"},
           {"define backupset nosuch copied devclass=fileclass volumes=" + joined(copies), "BQX2146E"},
           {define + " retention=10001", "BQX2217E"},
           {define, "BQX2426I"}}) {
    EXPECT_TRUE(Type(other, command, message)) << command << other.output();
  }
  size_t from = other.process()->out().size();
  const std::string copied = "COPIED.";
  ASSERT_TRUE(other.process()->writeInput("query backupset\n"));
  ASSERT_TRUE(other.process()->waitForOutput(copied, kBoundMs, from)) << other.output();
  std::string listing = other.process()->out().substr(from);
  const std::string otherSet = SetNameIn(listing, "COPIED");
  ASSERT_FALSE(otherSet.empty()) << listing;
  from = other.process()->out().size();
  ASSERT_TRUE(other.process()->writeInput("query backupsetcontents node1 " + otherSet + "\n"));
  ASSERT_TRUE(other.process()->waitForOutput(names.back(), kBoundMs, from)) << other.output();
  std::string contents = zoztest::Flat(other.process()->out().substr(from));
  for (const std::string& n : names) {
    EXPECT_NE(contents.find("/" + n), std::string::npos) << n << contents;
    EXPECT_NE(original.find("/" + n), std::string::npos) << n << original;
  }
  EXPECT_EQ(other.Halt().status, 0) << other.output();
}

}  // namespace
