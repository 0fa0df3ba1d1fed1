// The recovery plan on a target server: source SRCS has a SERVER device
// class naming target TGTT, which knows SRCS as a node of type SERVER whose
// archive copies go to a FILE pool. PREPARE DEVCLASS= stores the plan on
// TGTT; QUERY RPFILE lists it from both ends, QUERY RPFCONTENT prints it
// from the source byte for byte as the local plan kept for the comparison,
// and the read-back file "testrest" holds the same bytes; a stopped target
// fails the store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/session/admin_test_support.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"

namespace {

using zoztest::ServerGroup;

constexpr int kS = 0, kT = 1;
constexpr int kBoundMs = 120000;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The command's output through the administrative client, as it prints it.
std::string Admin(ServerGroup& group, int i, const std::string& command, const std::string& dir) {
  const std::string passwordFile = dir + "/joe.pw";
  std::ofstream(passwordFile) << "JOESECRET\n";
  chmod(passwordFile.c_str(), 0600);
  zoztest::ProcOptions po;
  po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozadmin";
  po.timeoutMs = kBoundMs;
  zoztest::ProcResult r = zoztest::RunProgram(
      {"-port=" + std::to_string(group.port(i)), "-id=joe", "-passwordfile=" + passwordFile, command}, po);
  return r.out + r.err;
}

// The plan files (15-character names) in a directory.
std::vector<std::string> Plans(const std::string& dir) {
  std::vector<std::string> plans;
  if (!std::filesystem::exists(dir)) return plans;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.size() == 15 && n[8] == '.') plans.push_back(e.path().string());
  }
  return plans;
}

// Each line without the blanks at its end.
std::string Trimmed(const std::string& text) {
  std::istringstream s(text);
  std::string line, out;
  while (std::getline(s, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    out += line + "\n";
  }
  return out;
}

// The message lines of a command's output.
std::string Messages(const std::string& text) {
  std::istringstream s(text);
  std::string line, out;
  while (std::getline(s, line))
    if (line.rfind("BQX", 0) == 0) out += line + "\n";
  return out;
}

class RpfTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    group_.AddToDefinition(kS, kT, "PASSWORD=VVNODEPW");
    ASSERT_TRUE(group_.Start()) << group_.error();
    ASSERT_TRUE(group_.Type(kT, "register node SRCS vvnodepw type=server", "BQX2060I")) << group_.server(kT).output();
    const std::string tvols = dir_.file("tvols");
    std::filesystem::create_directory(tvols);
    for (const std::string& line :
         {"define devclass tfile devtype=file directory=" + tvols + " maxcapacity=4M mountlimit=8",
          std::string("define stgpool tpool tfile maxscratch=50"),
          std::string("update copygroup standard standard standard standard type=archive destination=tpool"),
          std::string("activate policyset standard standard")})
      ASSERT_TRUE(group_.Type(kT, line, "BQX")) << group_.server(kT).output();
    for (int i : {kS, kT}) {
      ASSERT_TRUE(group_.Type(i, "register admin joe joesecret", "BQX2068I")) << group_.server(i).output();
      ASSERT_TRUE(group_.Type(i, "grant authority joe classes=system", "BQX2076I")) << group_.server(i).output();
      ASSERT_TRUE(group_.Type(i, "register admin ann annsecret", "BQX2068I")) << group_.server(i).output();
    }
    // No mount retention: a virtual volume kept mounted on the source holds
    // the target's volume, and a read on the target waits for it.
    ASSERT_TRUE(group_.Type(
        kS, "define devclass vvclass devtype=server servername=TGTT maxcapacity=4M mountlimit=2 mountretention=0",
        "BQX2203I"))
        << group_.server(kS).output();
    std::filesystem::create_directory(plans_);
  }
  std::string Prepare(const std::string& cls, const std::string& more = "") {
    return Admin(group_, kS, "prepare devclass=" + cls + " planprefix=" + plans_ + "/ wait=yes " + more, dir_.path());
  }
  // The plan object name that message 6905 gave.
  static std::string StoredName(const std::string& out) {
    const size_t at = out.find("BQX6905I");
    if (at == std::string::npos) return "";
    const size_t from = out.find("TGTT.", at);
    if (from == std::string::npos) return "";
    return out.substr(from, 20);
  }
  zoztest::TempDir dir_;
  ServerGroup group_{{"SRCS", "TGTT"}};
  std::string plans_ = dir_.file("plans");
};

TEST_F(RpfTarget, APlanStoredOnTheTargetIsListedAndPrintedFromBothEnds) {
  const std::string out = Prepare("vvclass", "keeplocal=yes readback=yes");
  ASSERT_NE(out.find("BQX6905I"), std::string::npos) << out << group_.server(kS).output();
  const std::string name = StoredName(out);
  ASSERT_EQ(name.size(), 20u) << out;
  const std::vector<std::string> local = Plans(plans_);
  ASSERT_EQ(local.size(), 1u) << "the local plan is kept";
  const std::string plan = Read(local[0]);
  ASSERT_GT(plan.size(), 1000u);

  // The read-back file: the same bytes, mode 0600.
  const std::string back = group_.server(kS).dir() + "/testrest";
  EXPECT_EQ(Read(back), plan);
  struct stat st {};
  ASSERT_EQ(stat(back.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Listed on both ends, with the source's class on the target.
  const std::string source = Admin(group_, kS, "query rpfile devclass=vvclass format=detailed", dir_.path());
  EXPECT_NE(source.find(name), std::string::npos) << source;
  EXPECT_NE(source.find("RPFILE"), std::string::npos) << source;
  const std::string target = Admin(group_, kT, "query rpfile nodename=srcs format=detailed", dir_.path());
  EXPECT_NE(target.find(name), std::string::npos) << target;
  EXPECT_NE(target.find("VVCLASS"), std::string::npos) << target;

  // Printed whole from the source, as the local plan holds it.
  const std::string text = Trimmed(Admin(group_, kS, "query rpfcontent " + name + " devclass=vvclass", dir_.path()));
  EXPECT_NE(text.find(Trimmed(plan)), std::string::npos) << text.substr(0, 2000);
  // Printed whole on the target, by the source's node, the same bytes.
  const std::string onTarget =
      Trimmed(Admin(group_, kT, "query rpfcontent " + name + " nodename=srcs", dir_.path()));
  EXPECT_NE(onTarget.find(Trimmed(plan)), std::string::npos)
      << onTarget.substr(0, 2000) << group_.server(kT).output();
  // Chosen stanzas alone.
  const std::string some = Admin(
      group_, kS, "query rpfcontent " + name + " devclass=vvclass stanzas=server.requirements", dir_.path());
  EXPECT_NE(some.find("begin SERVER.REQUIREMENTS"), std::string::npos) << some;
  EXPECT_EQ(some.find("begin PLANFILE.DESCRIPTION"), std::string::npos) << some;
  const std::string bad = Admin(group_, kS, "query rpfcontent " + name + " devclass=vvclass stanzas=no.such", dir_.path());
  EXPECT_NE(bad.find("BQX6939E"), std::string::npos) << bad;

  // The volume history of the source holds the plan's volume.
  const std::string hist = Admin(group_, kS, "query volhistory type=rpfile", dir_.path());
  EXPECT_NE(hist.find(name), std::string::npos) << hist;

  // The SQL tables.
  const std::string stanzas = admintest::AskValues(group_.port(kS), "JOE", "JOESECRET", "select * from rvxstanza");
  std::istringstream rows(stanzas);
  int count = 0;
  for (std::string row; std::getline(rows, row);) count += row.empty() ? 0 : 1;
  EXPECT_EQ(count, 29) << stanzas;
  EXPECT_NE(stanzas.find("Machine.Recovery.Media"), std::string::npos);
  const std::string srpf =
      admintest::AskValues(group_.port(kS), "JOE", "JOESECRET", "select rpf_name, type from rvxsrpf");
  EXPECT_NE(srpf.find(name), std::string::npos) << srpf;
  const std::string trpf =
      admintest::AskValues(group_.port(kT), "JOE", "JOESECRET", "select rpf_name, devclass_name from rvxtrpf");
  EXPECT_NE(trpf.find(name), std::string::npos) << trpf;

  // Only system authority sees plans.
  for (const std::string& command : {std::string("query rpfile devclass=vvclass"),
                                     "query rpfcontent " + name + " devclass=vvclass"}) {
    const std::string refused = admintest::Ask(group_.port(kS), "ANN", "ANNSECRET", command);
    EXPECT_NE(refused.find("BQX2035E"), std::string::npos) << refused;
  }
  const struct {
    int server;
    const char* select;
  } views[] = {{kS, "select rpf_name from rvxsrpf"}, {kT, "select rpf_name from rvxtrpf"}};
  for (const auto& view : views) {
    const std::string hidden = admintest::Ask(group_.port(view.server), "ANN", "ANNSECRET", view.select);
    EXPECT_EQ(hidden.find(name), std::string::npos) << hidden;
    EXPECT_NE(hidden.find("BQX2956E"), std::string::npos) << hidden;
  }
}

// A plan longer than the class's capacity (a long general instructions
// file) goes on a second volume; the source prints it whole from both.
TEST_F(RpfTarget, APlanOfTwoVolumesIsReadWholeFromTheSource) {
  ASSERT_TRUE(group_.Type(kS,
                          "define devclass vvsmall devtype=server servername=TGTT maxcapacity=100K mountlimit=2 "
                          "mountretention=0",
                          "BQX2203I"))
      << group_.server(kS).output();
  const std::string instr = dir_.file("instr");
  std::filesystem::create_directory(instr);
  {
    std::ofstream general(instr + "/RECOVERY.INSTRUCTIONS.GENERAL");
    for (int i = 0; i < 2500; ++i) general << "Step " << i << ": call the recovery desk and read the run book aloud.\n";
  }
  const std::string out = Prepare("vvsmall", "keeplocal=yes instrprefix=" + instr + "/");
  ASSERT_NE(out.find("BQX6905I"), std::string::npos) << out << group_.server(kS).output();
  const std::string name = StoredName(out);
  const std::vector<std::string> local = Plans(plans_);
  ASSERT_EQ(local.size(), 1u);
  const std::string plan = Read(local[0]);
  ASSERT_GT(plan.size(), 150000u);

  // Two volumes in the source's volume history.
  const std::string hist = Admin(group_, kS, "query volhistory type=rpfile", dir_.path());
  size_t volumes = 0;
  for (size_t at = hist.find("Volume Name"); at != std::string::npos; at = hist.find("Volume Name", at + 1)) ++volumes;
  EXPECT_EQ(volumes, 2u) << hist;

  for (const auto& [server, command] : {std::pair{kS, "query rpfcontent " + name + " devclass=vvsmall"}}) {
    const std::string text = Trimmed(Admin(group_, server, command, dir_.path()));
    EXPECT_NE(text.find(Trimmed(plan)), std::string::npos)
        << command << "\n" << text.substr(0, 500) << "..." << text.substr(text.size() > 500 ? text.size() - 500 : 0)
        << Messages(text);
  }
}

// Of two plans, DELETE VOLHISTORY on the source releases the older one's
// volume on the target, which marks it for deletion.
TEST_F(RpfTarget, DeletingTheOlderPlanFromTheHistoryMarksItOnTheTarget) {
  const std::string first = StoredName(Prepare("vvclass"));
  ASSERT_EQ(first.size(), 20u);
  // Plans are named by the second: the next one begins in a later one.
  const std::time_t stored = std::time(nullptr);
  for (int i = 0; i < 100 && std::time(nullptr) <= stored; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string second = StoredName(Prepare("vvclass"));
  ASSERT_EQ(second.size(), 20u);
  ASSERT_NE(second, first);
  const std::string before = Admin(group_, kT, "query rpfile nodename=srcs", dir_.path());
  ASSERT_NE(before.find(first), std::string::npos) << before;
  ASSERT_NE(before.find(second), std::string::npos) << before;

  const std::string out = Admin(group_, kS, "delete volhistory type=rpfile todate=today", dir_.path());
  EXPECT_NE(out.find("BQX"), std::string::npos) << out;
  const std::string hist = Admin(group_, kS, "query volhistory type=rpfile", dir_.path());
  EXPECT_EQ(hist.find(first), std::string::npos) << hist;
  EXPECT_NE(hist.find(second), std::string::npos) << hist;
  // The target keeps the released plan for the grace period of the source's
  // file space, marked for deletion; the newer one stays unmarked.
  const std::string after = Admin(group_, kT, "query rpfile nodename=srcs format=detailed", dir_.path());
  const size_t older = after.find(first), newer = after.find(second);
  ASSERT_NE(older, std::string::npos) << after;
  ASSERT_NE(newer, std::string::npos) << after;
  EXPECT_NE(after.substr(older, 400).find("Marked For Deletion: Yes"), std::string::npos) << after;
  EXPECT_NE(after.substr(newer, 400).find("Marked For Deletion: No"), std::string::npos) << after;
}

TEST_F(RpfTarget, AStoppedTargetFailsTheStoreWithoutAHistoryEntry) {
  group_.Halt(kT);
  const std::string out = Prepare("vvclass");
  EXPECT_EQ(out.find("BQX6905I"), std::string::npos) << out;
  EXPECT_NE(out.find("BQX6979E"), std::string::npos) << out << group_.server(kS).output();
  EXPECT_TRUE(Plans(plans_).empty()) << "the local plan goes with the failed store";
  const std::string hist = Admin(group_, kS, "query volhistory type=rpfile", dir_.path());
  EXPECT_EQ(hist.find("TGTT."), std::string::npos) << hist;
  const std::string listed = Admin(group_, kS, "query rpfile devclass=vvclass", dir_.path());
  EXPECT_NE(listed.find("BQX4364E"), std::string::npos) << listed;
}

}  // namespace
