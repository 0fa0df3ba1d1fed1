// The recovery plan's services in this process: the stanza framing and the
// text writer with a failing write, the file-name rules, the disk types,
// the plan-name check that never follows a link, and the volume creation
// script checked by ksh and run on volume names that hold shell syntax.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kernel/opt.h"
#include "kernel/proc.h"
#include "recovery/rvx_int.h"
#include "recovery/rvx_plan_int.h"
#include "tests/support/command_fixture.h"
#include "tests/recovery/rvx_command_fixture.h"
#include "tests/support/sql_row_value.h"
#include "tests/support/process.h"

namespace {

class Plan : public rvxtest::RecoveryCommandsFixture {
 protected:
  void SetUp() override {
    RecoveryCommandsFixture::SetUp();
    if (HasFatalFailure()) return;
    AddUnprivilegedAdmin();
    admCmdDesc command{};
    std::snprintf(command.commandName, sizeof command.commandName, "PREPARE");
    command.commandText = "prepare";
    parms_ = rvxPrCreateRecord(&command);
    ASSERT_NE(parms_, nullptr);
  }
  void TearDown() override {
    RvxPrFailWriteForTest(0);
    rvxPrFreeRecord(parms_);
    StopCommands();
    CommandFixture::TearDown();
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  rvxPrParms* parms_ = nullptr;
  zoztest::TempDir dir_;
};

TEST_F(Plan, StanzaFramingAndAFailedWriteThatLeavesTheSizeAsItWas) {
  const std::string path = dir_.file("frame");
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  char display[256];
  ASSERT_EQ(RvxPrGetDisplayName(10, display), 0);
  EXPECT_STREQ(display, "RECOVERY.SCRIPT.DISASTER.RECOVERY.MODE script");
  ASSERT_EQ(RvxPrGetDisplayName(20, display), 0);
  EXPECT_STREQ(display, "PRIMARY.VOLUMES.REPLACEMENT macro");
  ASSERT_EQ(RvxPrGetDisplayName(13, display), 0);
  EXPECT_STREQ(display, "LOG.VOLUMES");
  EXPECT_EQ(psRvxPrGetStanzaName(29, display), RVXPR_ERROR);
  ASSERT_EQ(RvxPrBeginStanza(f, parms_, "DB.VOLUMES"), 0);
  ASSERT_EQ(rvxPrWriteText("/v/db1\n", f, parms_), 0);
  ASSERT_EQ(RvxPrEndStanza(f, parms_, "DB.VOLUMES", 1), 0);
  const uint32_t size = parms_->planSize.lo;
  RvxPrFailWriteForTest(1);
  EXPECT_EQ(rvxPrWriteText("lost\n", f, parms_), RVXPR_WRITE_FAILED);
  EXPECT_EQ(parms_->planSize.lo, size);
  std::fclose(f);
  std::string expected_sep;
  for (int i = 0; i < 73; ++i) expected_sep += i % 2 == 0 ? '*' : '-';
  const std::string text = Read(path);
  EXPECT_EQ(text, "begin DB.VOLUMES\n\n/v/db1\n\nend DB.VOLUMES\n\n" + expected_sep + "\n\n");
  EXPECT_EQ(size, text.size());
}

TEST_F(Plan, FileNameRules) {
  setenv("ZOZUZAR_DIR", dir_.path().c_str(), 1);
  const std::string d = dir_.path() + "/";
  char out[RVXPR_NAME_SIZE];
  struct Case {
    const char* prefix;
    std::string fq;  // empty: refused with 60
  } prefixes[] = {
      {"", d}, {"plans/", d + "plans/"}, {"plan", d + "plan"}, {"/x//y/../z", "/x/z"}, {".", ""}, {"a b", ""},
  };
  for (const Case& c : prefixes) {
    const int rc = psRvxPrBuildFqPrefix(c.prefix, out, sizeof out, "PREPARE");
    if (std::string(c.prefix) == ".") {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(out[std::strlen(out) - 1], '/') << out;
      continue;
    }
    if (c.fq.empty()) {
      EXPECT_EQ(rc, RVXPR_NOT_QUALIFIED) << c.prefix;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.prefix;
    EXPECT_EQ(std::string(out), c.fq) << c.prefix;
  }
  unsetenv("ZOZUZAR_DIR");
  struct Join {
    const char* first;
    const char* name;
    const char* full;
  } joins[] = {{"/p/", "DB.VOLUMES", "/p/DB.VOLUMES"}, {"/p/plan", "DB.VOLUMES", "/p/plan.DB.VOLUMES"},
               {"", "X", ".X"}};
  for (const Join& j : joins) {
    ASSERT_EQ(psRvxPrBuildFullFn(j.first, j.name, out, sizeof out, "PREPARE"), 0);
    EXPECT_STREQ(out, j.full);
  }
  char small[8];
  EXPECT_EQ(psRvxPrBuildFullFn("/p/", "LONGNAME", small, sizeof small, "PREPARE"), RVXPR_NAME_TOO_LONG);
  EXPECT_EQ(psRvxPrBuildFullFn("/p/", "ABCD", small, sizeof small, "PREPARE"), 0);
  const PackedDate date{126, 1, 2, 3, 4, 5};
  ASSERT_EQ(psRvxPrGenRecPlanFileName(&date, "/p/", out, "PREPARE"), 0);
  EXPECT_STREQ(out, "/p/20260102.030405");
  ASSERT_EQ(psRvxPrGenRecPlanFileName(&date, "/p/plan", out, "PREPARE"), 0);
  EXPECT_STREQ(out, "/p/plan.20260102.030405");
}

TEST_F(Plan, DiskTypesAndAPlanNameThatALinkHolds) {
  const std::string regular = dir_.file("vol"), fifo = dir_.file("fifo"), link = dir_.file("link");
  std::ofstream(regular) << "x";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(dir_.file("nowhere").c_str(), link.c_str()), 0);
  struct Case {
    std::string name;
    int rc;
    int type;
  } cases[] = {
      {regular, 0, 0}, {"/dev/null", 0, 1}, {fifo, RVXPR_ERROR, -1}, {dir_.file("missing"), RVXPR_NOT_FOUND, -1}};
  for (const Case& c : cases) {
    int type = -1;
    EXPECT_EQ(GetDiskType(c.name.c_str(), &type), c.rc) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  EXPECT_EQ(psRvxPrValidFileName(regular.c_str()), RVXPR_EXISTS);
  EXPECT_EQ(psRvxPrValidFileName(link.c_str()), RVXPR_EXISTS);  // a dangling link counts
  EXPECT_EQ(psRvxPrValidFileName(dir_.file("free").c_str()), 0);
}

TEST_F(Plan, VolumeScriptQuotesEveryNameAndRunsNoCommandFromOne) {
  // The script makes each volume an empty file of its size and its header's
  // megabyte, for the program's FORMAT mode; no name runs a command.
  const std::string names[] = {"it's", "a;b", "$(touch X)", "back`touch X`"};
  dbLogVolList db{}, log{};
  for (const std::string& n : names) {
    std::ofstream(dir_.file(n)) << "old";
    ASSERT_EQ(RvxPrAddEntryToDbLogVolList(dir_.file(n).c_str(), 4, &db), 0);
  }
  ASSERT_EQ(RvxPrAddEntryToDbLogVolList((dir_.file("new") + "\nline").c_str(), 4, &log), 0);
  const std::string script = dir_.file("create.ksh");
  FILE* f = std::fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(psRvxPrLogDbVolsCreate(&db, &log, f, dir_.path().c_str(), "", parms_), 0);
  std::fclose(f);
  RvxPrFreeDbLogVolList(&db);
  RvxPrFreeDbLogVolList(&log);
  const std::string text = Read(script);
  EXPECT_EQ(text.find("\nline"), std::string::npos) << "a name with a line feed is left out";
  EXPECT_NE(text.find("'" + dir_.file("it") + "'\\''s'"), std::string::npos) << text;
  EXPECT_EQ(text.find("kvofmt"), std::string::npos) << text;
  zoztest::ProcOptions po;
  po.program = "/usr/bin/ksh";
  po.timeoutMs = 30000;
  EXPECT_EQ(zoztest::RunProgram({"-n", script}, po).status, 0) << text;
  po.dir = dir_.path();
  zoztest::ProcResult r = zoztest::RunProgram({script}, po);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  struct stat st;
  EXPECT_NE(stat(dir_.file("X").c_str(), &st), 0) << "a volume name ran a command";
  for (const std::string& n : names) {
    ASSERT_EQ(stat(dir_.file(n).c_str(), &st), 0) << n;
    EXPECT_EQ(st.st_size, 5 << 20) << n;
  }
}

TEST_F(Plan, PoolMacrosQuoteANameThatIsNotOnePlainWord) {
  stgPoolList copy{}, primary{};
  stgPoolEntry* pool = nullptr;
  ASSERT_EQ(RvxPrAddEntryToStgPoolList(&copy, "COPYPOOL", "FILECLASS", 0, &pool), 0);
  pool->recovery = 1;
  ASSERT_EQ(RvxPrAddEntryToVolList("/v/off1", "Vault", 1.0, 0, 0, &pool->offsite), 0);
  ASSERT_EQ(RvxPrAddEntryToVolList("it's on", "", 1.0, 0, 0, &pool->onsite), 0);
  ASSERT_EQ(RvxPrAddEntryToStgPoolList(&copy, "IDLE", "FILECLASS", 0, &pool), 0);  // not for the recovery
  ASSERT_EQ(RvxPrAddEntryToVolList("/v/idle", "Vault", 1.0, 0, 0, &pool->offsite), 0);
  ASSERT_EQ(RvxPrAddEntryToStgPoolList(&primary, "DISKPOOL", "DISK", 0, &pool), 0);
  ASSERT_EQ(RvxPrAddEntryToVolList("/d/a b", "", 8.0, 0, 0, &pool->onsite), 0);
  const std::string path = dir_.file("macros");
  RvxPrPlan plan{};
  plan.parms = parms_;
  plan.file = std::fopen(path.c_str(), "w");
  ASSERT_NE(plan.file, nullptr);
  ASSERT_EQ(CpyStgPoolVolsAvail(&plan, &copy), 0);
  ASSERT_EQ(CpyStgPoolVolsDestroyed(&plan, &copy), 0);
  ASSERT_EQ(PrimaryVolsDestroyed(&plan, &primary), 0);
  std::fclose(plan.file);
  RvxPrFreeStgPoolList(&copy);
  RvxPrFreeStgPoolList(&primary);
  const std::string text = Read(path);
  const char* lines[] = {
      "\n upd vol /v/off1 acc=READO wherestg=COPYPOOL\n",
      "\n upd vol 'it''s on' acc=UNAVAIL wherestg=COPYPOOL\n /* del vol 'it''s on' */\n",
      "\n vary offline '/d/a b' wait=yes\n upd vol '/d/a b' acc=DESTROYED wherestg=DISKPOOL\n\n",
  };
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("/v/idle"), std::string::npos) << text;
  EXPECT_EQ(parms_->stanzaCount, 2);  // three stanzas begun
}

TEST_F(Plan, ListOrdersAndDuplicates) {
  dbBackVolList backups{};
  const char* adds[][3] = {{"V3", "FILE", "VAULT"}, {"V1", "TAPE", "VAULT"}, {"V2", "FILE", "VAULT"},
                           {"V0", "FILE", "SHELF"}};
  for (const auto& a : adds) ASSERT_EQ(RvxPrAddEntryToDbBackVolList(&backups, a[0], a[1], a[2]), 0);
  EXPECT_EQ(RvxPrAddEntryToDbBackVolList(&backups, "V2", "FILE", "VAULT"), RVXPR_ERROR);  // a duplicate
  std::string order;
  for (const dbBackVolEntry* e = backups.first; e != nullptr; e = e->next) order += std::string(e->volName) + " ";
  EXPECT_EQ(order, "V0 V2 V3 V1 ");  // by location, device class, name
  RvxPrFreeDbBList(&backups);
  spReqVolEntry* required = nullptr;
  ASSERT_EQ(AddEntryToSPReqVolList("VAULT", "CP2", "FILE", "B", &required), 0);
  ASSERT_EQ(AddEntryToSPReqVolList("VAULT", "CP1", "FILE", "C", &required), 0);
  ASSERT_EQ(AddEntryToSPReqVolList("VAULT", "CP1", "FILE", "A", &required), 0);
  ASSERT_EQ(AddEntryToSPReqVolList("VAULT", "CP1", "FILE", "A", &required), 0);  // listed once
  ASSERT_EQ(AddEntryToSPReqVolList("COURIER", "CP1", "FILE", "D", &required), 0);
  order.clear();
  for (const spReqVolEntry* l = required; l != nullptr; l = l->next)
    for (const reqVolEntry* r = l->pools; r != nullptr; r = r->next)
      for (const nameEntry* n = r->volumes; n != nullptr; n = n->next)
        order += std::string(l->location) + "/" + r->poolName + "/" + n->name + " ";
  EXPECT_EQ(order, "COURIER/CP1/D VAULT/CP1/A VAULT/CP1/C VAULT/CP2/B ");
  RvxPrFreeSpReqVolList(&required);
  rvxMdQueryDesc m{};
  machEntry* machines = nullptr;
  for (auto [name, priority] : {std::pair{"B", 10}, std::pair{"A", 20}, std::pair{"A0", 10}}) {
    std::snprintf(m.name, sizeof m.name, "%s", name);
    m.priority_ = static_cast<int16_t>(priority);
    ASSERT_EQ(RvxPrAddEntryToMachList(&m, &machines), 0);
  }
  order.clear();
  for (const machEntry* e = machines; e != nullptr; e = e->next) order += std::string(e->name) + " ";
  EXPECT_EQ(order, "A0 B A ");  // by priority, then name
  RvxPrFreeMachList(&machines);
}

TEST_F(Plan, ProgressAsTheProcessQueryShowsIt) {
  char status[PROC_STATUS_SIZE];
  auto shown = [&] {
    rvxPrQuery(1, parms_, status);
    return std::string(status);
  };
  EXPECT_NE(shown().find(" 0 "), std::string::npos) << status;  // before the first stanza
  RvxPrUpdateProcessInfo(parms_, "PLANFILE.DESCRIPTION");
  EXPECT_NE(shown().find(" 0 "), std::string::npos) << status;  // during it
  RvxPrUpdateProcessInfo(parms_, "PLANFILE.TABLE.OF.CONTENTS");
  RvxPrUpdateProcessInfo(parms_, "RECOVERY.VOLUMES.REQUIRED");
  EXPECT_NE(shown().find("2 of the recovery plan: RECOVERY.VOLUMES.REQUIRED"), std::string::npos) << status;
  rvxPrCancel(1, parms_, "SYSTEM");
  EXPECT_NE(shown().find("cancelled"), std::string::npos) << status;
  EXPECT_EQ(RvxPrProcessCancelled(parms_), 1);
}

// The process in this program, started from the console, on a database
// that has no storage services running: each way out leaves no file behind.
class PrepareProcess : public Plan {
 protected:
  void SetUp() override {
    Plan::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(InstallRecovery());
    saved_ = pkGetAnchor(ANCHOR_PLATFORM_OPTIONS);
    platform_ = static_cast<PlatformOptions*>(std::calloc(1, sizeof(PlatformOptions)));
    pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, platform_);
    std::snprintf(platform_->executablePath, sizeof platform_->executablePath, "/proc/self/exe");
    std::snprintf(platform_->optionFilePath, sizeof platform_->optionFilePath, "%s", dir_.file("none.opt").c_str());
    plans_ = dir_.file("plans");
    ASSERT_EQ(Run("REGISTER ADMIN BOSS BOSSWORD").rc, RC_OK);
    ASSERT_EQ(Run("GRANT AUTHORITY BOSS CLASSES=SYSTEM").rc, RC_OK);
    ASSERT_EQ(mkdir(plans_.c_str(), 0700), 0);
  }
  void TearDown() override {
    rvx::DropVarsForTest();
    Plan::TearDown();
    pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, saved_);
    std::free(platform_);
  }
  void* saved_ = nullptr;
  PlatformOptions* platform_ = nullptr;
  // Runs PREPARE as an administrator with system authority, which waits for
  // its process and sees its messages.
  schedtest::Outcome Prepare(const std::string& prefix = "") {
    schedtest::Outcome o = Run("PREPARE PLANPREFIX=" + (prefix.empty() ? plans_ + "/" : prefix) + " WAIT=YES", "BOSS");
    EXPECT_EQ(rvxGetVars()->prepareRunning, 0);
    return o;
  }
  std::string Files() {
    zoztest::ProcOptions po;
    po.program = "/bin/ls";
    return zoztest::RunProgram({"-A", plans_}, po).out;
  }
  std::string plans_;
};

TEST_F(PrepareProcess, AFailedPlanLeavesNoFileAndASecondOneIsRefusedWhileOneRuns) {
  // A write that fails at once, in the scripts, around the volume history
  // and device configuration copies, in the last stanza.
  for (int failAt : {1, 90, 160, 175, 215}) {
    RvxPrFailWriteForTest(failAt);
    const schedtest::Outcome o = Prepare();
    const std::string& console = o.text;
    EXPECT_EQ(o.rc, RC_ERROR) << console;
    EXPECT_EQ(Files(), "") << failAt;
    const size_t failed = console.find("BQX6953E");
    EXPECT_NE(failed, std::string::npos) << failAt << console;
    EXPECT_NE(console.find("BQX6951E", failed), std::string::npos) << failAt << console;
  }
  RvxPrFailWriteForTest(0);
  EXPECT_EQ(Prepare().rc, RC_OK);
  const std::string plan = Files();
  ASSERT_EQ(plan.size(), 16u) << plan;  // the plan's name alone
  struct stat st;
  ASSERT_EQ(stat((plans_ + "/" + plan.substr(0, 15)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Two machines that hold the server: refused after the description.
  ASSERT_EQ(Run("DEFINE MACHINE M1 ORVASERVER=YES").rc, RC_OK);
  ASSERT_EQ(Run("DEFINE MACHINE M2").rc, RC_OK);
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, rvx::kMachDef, &h), 0);
    ColumnVector key[14] = {admtest::Int16(50), localdb::Str("NONE"), localdb::Str("NONE"), localdb::Str("NONE"),
                            localdb::Str("M2")};
    char buffer[TB_ROW_BUFFER_SIZE];
    ASSERT_EQ(tbDelete(h, key, buffer, sizeof buffer), 0);
    key[6] = admtest::Int16(1);
    ASSERT_EQ(tbInsert(h, key), 0);
  }));
  const std::string console = Prepare(plans_ + "/m.").text;
  EXPECT_NE(console.find("BQX2032E"), std::string::npos) << console;
  EXPECT_NE(console.find("BQX6951E"), std::string::npos) << console;
  EXPECT_EQ(Files(), plan);  // the earlier plan alone
  EXPECT_EQ(rvxPrSetPrepareRunning(), 0);
  EXPECT_EQ(rvxPrSetPrepareRunning(), 1);
  schedtest::Outcome o = Run("PREPARE");
  EXPECT_EQ(o.rc, RC_INUSE);
  EXPECT_NE(o.text.find("6970"), std::string::npos) << o.text;
  rvxPrResetPrepareRunning();
  o = Run("PREPARE DEVCLASS=NOSUCH");
  EXPECT_EQ(o.rc, RC_NOTFOUND) << o.text;
  o = Run("PREPARE WAIT=YES");
  EXPECT_EQ(o.rc, RC_SYNTAX) << o.text;
  EXPECT_EQ(Run("PREPARE", "JOE").rc, RC_NOAUTH);
}

}  // namespace
