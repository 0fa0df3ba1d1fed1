// PREPARE in the server role's program: a plan over a FILE pool, a copy
// pool, two machines, BOOT media, instruction files and a database backup
// to the FILE class, whose table of contents matches its stanzas and whose
// scripts pass ksh -n; a plan without any of these; the refusals (a second
// PREPARE that finds its plan name taken by a link, a bad prefix, no
// system authority).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::Flat;

constexpr int kBoundMs = 60000;

bool Type(zoztest::ServerRole& server, const std::string& line, const std::string& answer) {
  return zoztest::TypeAndCount(server, line, answer, 600);
}

zoztest::ProcResult Admin(const zoztest::TempDir& dir, int port, const std::string& command,
                          const std::string& id = "joe") {
  const std::string passwordFile = dir.file(id + ".pw");
  std::ofstream(passwordFile) << (id == "joe" ? "JOESECRET\n" : "ANNSECRET\n");
  chmod(passwordFile.c_str(), 0600);
  zoztest::ProcOptions po;
  po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozadmin";
  po.timeoutMs = kBoundMs;
  return zoztest::RunProgram({"-port=" + std::to_string(port), "-id=" + id, "-passwordfile=" + passwordFile, command},
                             po);
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The plan files (not the temporary ones) in a directory.
std::vector<std::string> Plans(const std::string& dir) {
  std::vector<std::string> plans;
  zoztest::ProcOptions po;
  po.program = "/bin/ls";
  for (std::string line : {zoztest::RunProgram({dir}, po).out}) {
    std::istringstream s(line);
    std::string name;
    while (s >> name)
      if (name.size() == 15 && name[8] == '.' && name.find(".tmp") == std::string::npos) plans.push_back(name);
  }
  return plans;
}

// The stanza names in the order of their "begin" lines.
std::vector<std::string> Stanzas(const std::string& plan) {
  std::vector<std::string> names;
  std::istringstream s(plan);
  std::string line;
  while (std::getline(s, line))
    if (line.rfind("begin ", 0) == 0) names.push_back(line.substr(6));
  return names;
}

// The lines of the table of contents.
std::vector<std::string> Contents(const std::string& plan) {
  std::vector<std::string> names = {"PLANFILE.DESCRIPTION", "PLANFILE.TABLE.OF.CONTENTS"};
  const size_t from = plan.find("begin PLANFILE.TABLE.OF.CONTENTS");
  const size_t to = plan.find("end PLANFILE.TABLE.OF.CONTENTS");
  std::istringstream s(plan.substr(from, to - from));
  std::string line;
  while (std::getline(s, line))
    if (line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') names.push_back(line.substr(2));
  return names;
}

// The body of a stanza.
std::string Body(const std::string& plan, const std::string& name) {
  const size_t from = plan.find("begin " + name + "\n");
  const size_t to = plan.find("end " + name + "\n");
  if (from == std::string::npos || to == std::string::npos) return "";
  const size_t start = plan.find('\n', from) + 2;
  return plan.substr(start, to - start);
}

class PrepareSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start(Config())) << server_.output();
    ASSERT_TRUE(Type(server_, "register admin joe joesecret", "BQX2068I")) << server_.output();
    ASSERT_TRUE(Type(server_, "grant authority joe classes=system", "BQX2076I")) << server_.output();
    ASSERT_TRUE(Type(server_, "register admin ann annsecret", "BQX2068I")) << server_.output();
  }
  zoztest::ServerRoleConfig Config() {
    zoztest::ServerRoleConfig c;
    c.extraOptions = "VOLUMEHISTORY " + dir_.file("volhist.out") + "\n";
    return c;
  }
  std::string Prepare(const std::string& args = "") {
    zoztest::ProcResult r = Admin(client_, server_.port(), "prepare planprefix=" + plans_ + "/ " + args + " wait=yes");
    return r.out + r.err;
  }
  zoztest::TempDir dir_;
  zoztest::TempDir client_;
  zoztest::ServerRole server_{dir_.path()};
  std::string plans_ = dir_.file("plans");
};

TEST_F(PrepareSystem, PlanOfPoolsMachinesMediaAndABackupListsThemAndItsScriptsParse) {
  ASSERT_EQ(mkdir(plans_.c_str(), 0700), 0);
  const std::string vols = dir_.file("fvols"), instr = dir_.file("instr");
  ASSERT_EQ(mkdir(vols.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(instr.c_str(), 0700), 0);
  std::ofstream(instr + "/RECOVERY.INSTRUCTIONS.GENERAL") << "Call Joe's desk first.\n";
  const std::string setup[][2] = {
      {"define devclass fileclass devtype=file directory=" + vols + " maxcapacity=1M mountlimit=4", "BQX"},
      {"define stgpool filepool fileclass maxscratch=5", "BQX"},
      {"define stgpool copypool fileclass pooltype=copy maxscratch=5", "BQX"},
      {"define machine m1 priority=10 orvaserver=yes description=\"main box\"", "BQX"},
      {"define machine m2 priority=20", "BQX"},
      {"insert machine m1 1 characteristics=\"2 cpus\"", "BQX"},
      {"insert machine m1 1 recinstructions=\"boot from the kit\"", "BQX"},
      {"define recoverymedia bootkit type=boot volumenames=\"V1 V2\"", "BQX"},
      {"define recmedmachassociation bootkit m1", "BQX"},
      {"set rvxinstrprefix " + instr + "/", "BQX"},
  };
  for (const auto& s : setup) {
    zoztest::ProcResult r = Admin(client_, server_.port(), s[0]);
    ASSERT_EQ(r.status, 0) << s[0] << "\n" << r.out << r.err;
  }
  ASSERT_TRUE(Type(server_, "backup db devclass=fileclass type=full", "BQX4550I")) << server_.output();
  ASSERT_TRUE(server_.process()->waitForOutput("BQX0986I", kBoundMs)) << server_.output();
  const std::string out = Prepare();
  EXPECT_NE(out.find("BQX6900I"), std::string::npos) << out << server_.output();
  const std::vector<std::string> plans = Plans(plans_);
  ASSERT_EQ(plans.size(), 1u) << out;
  const std::string path = plans_ + "/" + plans[0];
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string plan = Read(path);
  const std::vector<std::string> stanzas = Stanzas(plan);
  EXPECT_EQ(Contents(plan), stanzas);
  EXPECT_EQ(stanzas.size(), 25u) << plan;  // 0 to 3, 8 to 28
  EXPECT_NE(Body(plan, "RECOVERY.INSTRUCTIONS.GENERAL").find("Call Joe's desk first."), std::string::npos);
  EXPECT_NE(Body(plan, "RECOVERY.VOLUMES.REQUIRED").find(vols), std::string::npos) << plan;
  EXPECT_NE(Body(plan, "RECOVERY.DEVICES.REQUIRED").find("FILECLASS"), std::string::npos) << plan;
  EXPECT_NE(Body(plan, "MACHINE.GENERAL.INFORMATION").find("BOOTKIT"), std::string::npos) << plan;
  EXPECT_NE(Body(plan, "MACHINE.CHARACTERISTICS").find("2 cpus"), std::string::npos) << plan;
  EXPECT_NE(Body(plan, "ZOZUZAR.OPT.FILE").find("DISABLESCHEDS YES"), std::string::npos) << plan;
  const std::string scripts[] = {"RECOVERY.SCRIPT.DISASTER.RECOVERY.MODE script", "RECOVERY.SCRIPT.NORMAL.MODE script",
                                 "LOGANDDB.VOLUMES.CREATE script", "LOGANDDB.VOLUMES.INSTALL script",
                                 "PRIMARY.VOLUMES.REPLACEMENT.CREATE script"};
  for (const std::string& name : scripts) {
    const std::string body = Body(plan, name);
    ASSERT_EQ(body.rfind("#!/bin/ksh\n", 0), 0u) << name << "\n" << body;
    const std::string file = dir_.file("check.ksh");
    std::ofstream(file) << body;
    zoztest::ProcOptions po;
    po.program = "/usr/bin/ksh";
    zoztest::ProcResult r = zoztest::RunProgram({"-n", file}, po);
    EXPECT_EQ(r.status, 0) << name << "\n" << body << r.err;
  }
  const std::string disaster = Body(plan, scripts[0]);
  // This installation's program in its role and its administrative client.
  EXPECT_NE(disaster.find("  ZOZADMIN='" + std::string(ZOZ_BINARY_DIR) + "/tests/support/zozadmin'\n"),
            std::string::npos)
      << disaster;
  EXPECT_NE(disaster.find("set +x\n\"$ZOZADMIN\" -id=\"$1\" -passwordfile=\"$2\" -port=\"$3\""), std::string::npos)
      << disaster;
  EXPECT_NE(disaster.find("/zozuzar' -serverrole restore db todate="), std::string::npos) << disaster;
  EXPECT_NE(disaster.find("/zozuzar' -serverrole quiet &"), std::string::npos) << disaster;
  EXPECT_EQ(plan.find("kvofmt"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("kvoadmc"), std::string::npos) << plan;
  EXPECT_NE(disaster.find("source=dbb"), std::string::npos) << disaster;
}

TEST_F(PrepareSystem, BarePlanRefusalsAndALinkAtThePlanNameThatIsNotFollowed) {
  ASSERT_EQ(mkdir(plans_.c_str(), 0700), 0);
  // No system authority; a prefix holding a blank.
  zoztest::ProcResult r = Admin(client_, server_.port(), "prepare wait=yes", "ann");
  EXPECT_NE((r.out + r.err).find("BQX2035E"), std::string::npos) << r.out << r.err;
  std::string out = Prepare("instrprefix='a b'");
  EXPECT_NE(out.find("BQX6959E"), std::string::npos) << out;
  EXPECT_NE(out.find("BQX6950E"), std::string::npos) << out;
  // Without backups, instructions, machines or copy pools: stanzas 0 to 2
  // and 8 to 24.
  out = Prepare();
  EXPECT_NE(out.find("BQX6900I"), std::string::npos) << out;
  EXPECT_NE(out.find("BQX6912W"), std::string::npos) << out;
  std::vector<std::string> plans = Plans(plans_);
  ASSERT_EQ(plans.size(), 1u);
  const std::string plan = Read(plans_ + "/" + plans[0]);
  EXPECT_EQ(Stanzas(plan).size(), 20u) << plan;
  EXPECT_EQ(Contents(plan), Stanzas(plan));
  EXPECT_NE(Body(plan, "RECOVERY.SCRIPT.DISASTER.RECOVERY.MODE script").find("# '"), std::string::npos);
  // Links planted at the names of the next seconds' plans: each PREPARE
  // refuses the name, and the file behind the link stays as it was.
  const std::string target = dir_.file("target");
  std::ofstream(target) << "keep";
  const time_t now = std::time(nullptr);
  for (int i = 0; i < 30; ++i) {
    const time_t at = now + i;
    struct tm t;
    localtime_r(&at, &t);
    char name[32];
    std::strftime(name, sizeof name, "%Y%m%d.%H%M%S", &t);
    symlink(target.c_str(), (plans_ + "/" + name).c_str());
  }
  out = Prepare();
  EXPECT_NE(out.find("BQX6952E"), std::string::npos) << out;
  EXPECT_NE(out.find("BQX6951E"), std::string::npos) << out;
  EXPECT_EQ(Read(target), "keep");
}

// The plan queries without a side say what is missing, with the return code
// of a missing parameter (3); with both sides the second is the extra one.
TEST_F(PrepareSystem, PlanQueriesWithoutASideNameTheKeywordsTheyNeed) {
  struct Case {
    const char* command;
    const char* message;
  };
  const Case cases[] = {
      {"query rpfile", "BQX2022E"},
      {"query rpfcontent someplan", "BQX2022E"},
      {"query rpfile devclass=x nodename=y", "BQX2020E"},
  };
  for (const Case& c : cases) {
    zoztest::ProcResult r = Admin(client_, server_.port(), c.command);
    const std::string out = Flat(r.out + r.err);
    EXPECT_EQ(r.status, 3) << c.command << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.command << "\n" << out;
    EXPECT_EQ(out.find("Invalid parameter - DEVCLASS"), std::string::npos) << c.command << "\n" << out;
    if (std::string(c.message) == "BQX2022E") {
      EXPECT_NE(out.find("Name DEVCLASS= for the plans this server stored on other servers, or NODENAME="),
                std::string::npos)
          << c.command << "\n" << out;
    }
  }
}

// A plan under its name is whole: its last stanza and separator are there.
bool Whole(const std::string& plan) {
  const std::string tail = "end ZOZUZAR.OPT.FILE\n\n";
  return plan.find(tail) != std::string::npos || plan.find("end MACHINE.") != std::string::npos;
}

TEST_F(PrepareSystem, AKillDuringPrepareLeavesNoPartialPlanUnderAPlanName) {
  ASSERT_EQ(mkdir(plans_.c_str(), 0700), 0);
  // Each seed gives the delay between the start of a PREPARE and the kill.
  for (unsigned seed : {7u, 23u, 61u}) {
    const int delayMs = static_cast<int>(seed * 37u % 120u);
    zoztest::ProcResult r = Admin(client_, server_.port(), "prepare planprefix=" + plans_ + "/");
    ASSERT_NE((r.out + r.err).find("BQX0609I"), std::string::npos) << r.out << r.err;
    usleep(static_cast<useconds_t>(delayMs) * 1000);  // the kill point, not a wait for a condition
    server_.Kill();
    for (const std::string& name : Plans(plans_))
      EXPECT_TRUE(Whole(Read(plans_ + "/" + name))) << "seed " << seed << ": " << name;
    ASSERT_TRUE(server_.Start(Config())) << "seed " << seed << "\n" << server_.output();
  }
  const size_t before = Plans(plans_).size();
  // Plans are named by the second: a killed PREPARE that finished in this
  // second holds its name, so the next one starts in the next second.
  const time_t last = std::time(nullptr);
  for (int i = 0; i < 300 && std::time(nullptr) == last; ++i) usleep(10000);
  const std::string out = Prepare();
  EXPECT_NE(out.find("BQX6900I"), std::string::npos) << out;
  EXPECT_EQ(Plans(plans_).size(), before + 1);
}

}  // namespace
