// Offsite movement with real processes: this test program started again
// as the program in the server role, over a simulated SCSI changer with two
// drives, cartridges labelled and checked in, node data backed up into a
// FILE pool and copied by BACKUP STGPOOL onto tape copy pools. MOVE
// RVXEDIA checks the copy volume out into the entry/exit port and takes it
// to the vault, writing a command line; QUERY RVXEDIA shows the states; a
// second check-out into the full port ends the process with 6688; an empty
// volume in the vault comes back through ONSITERETRIEVE as READWRITE; a
// move cancelled while it waits for the operator completes its volume and
// ends with 6749. The RVXEDIA view's rows are read through its callbacks in
// the server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/tm.h"
#include "recovery/rvx.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/sim_scsi_target.h"
#include "tests/support/sim_tape_library.h"
#include "tests/support/sql_row_value.h"
#include "tests/support/terminal_program.h"
#include "tests/support/node_files.h"

namespace {

constexpr int kBoundMs = 240000;
constexpr const char* kServerEnv = "ZOZTEST_OFFSITE_SERVER";
constexpr uint16_t kPort = 10;
const std::vector<std::string> kBarcodes = {"TAP000", "TAP001", "TAP002", "TAP003"};

// The child's helper "rvxedia": the rows of the RVXEDIA view, read through
// its callbacks in a transaction of their own, into "rvxedia-rows" (one
// line a row, columns by "|", nulls as "-", then "end" and the code).
void ViewRowsAsked() {
  std::remove("rvxedia");
  std::ostringstream out;
  tmTxnDesc* t = nullptr;
  void* cursor = nullptr;
  int rc = tmBegin(&t);
  if (rc == 0) rc = rvxRVXEDIA_Open(nullptr, t, &cursor);
  if (rc == 0) rc = rvxRVXEDIA_Reset(cursor, t, nullptr, 0, 0);
  int degree = 0;
  ormRVXEDIA_Columns(&degree);
  while (rc == 0) {
    std::vector<zoztest::SqlRowValue> values(static_cast<size_t>(degree));
    std::vector<SqlValue*> row;
    for (zoztest::SqlRowValue& v : values) row.push_back(&v.value);
    rc = rvxRVXEDIA_Fetch(cursor, t, row.data());
    if (rc != 0) break;
    for (size_t i = 0; i < values.size(); ++i)
      if (i != 2) out << (values[i].isNull ? "-" : values[i].text) << "|";
    out << "\n";
  }
  if (cursor != nullptr) rvxRVXEDIA_Close(cursor, t);
  if (t != nullptr) tmEnd(t);
  out << "end " << rc << "\n";
  zoztest::TellFile("rvxedia-rows", out.str());
}

TEST(OffsiteChild, DISABLED_Serve) {
  if (std::getenv(kServerEnv) == nullptr) GTEST_SKIP() << "runs only as the server of Offsite";
  static std::unique_ptr<zoztest::SimScsiSeam> seam = zoztest::SimScsiSeam::FromEnvironment();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(20),
                                    {{"seed-fs", zoztest::SeedFileSpaceAsked, "SeedFileSpace"},
                                     {"rvxedia", ViewRowsAsked, "ViewRowsAsked"}});
}

bool Succeeded(const std::string& out) {
  return out.find("successfully") != std::string::npos && out.find("unsuccessfully") == std::string::npos;
}

class Offsite : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = std::make_unique<zoztest::SimScsiTarget>(dir_.file("sim"));
    ASSERT_TRUE(zoztest::BuildSimTapeLibrary(*target_, kBarcodes, 8ull << 20, false));
    zoztest::ServerRoleConfig config;
    config.serverName = "SERVER1";
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\nVOLUMEHISTORY volhist.out\n";
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=OffsiteChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv[kServerEnv] = "1";
    zoztest::SimTapeEnvironment(*target_, false, &config);
    server_ = std::make_unique<zoztest::ServerRole>();
    ASSERT_TRUE(server_->Start(config)) << server_->output();
    // The console's first prompt: from here on each prompt ends a command.
    ASSERT_TRUE(server_->process()->waitForOutput("VEK:", kBoundMs, 0)) << server_->output();
    const std::string volumes = dir_.file("vols");
    std::filesystem::create_directory(volumes);
    const std::vector<std::pair<std::string, std::string>> setup = {
        {"define library lib1 libtype=scsi", "BQX8400I"},
        {"define path server1 lib1 srctype=server desttype=library device=/sim/lib0", "BQX1720I"},
        {"define drive lib1 drive0 element=500", "BQX8404I"},
        {"define path server1 drive0 srctype=server desttype=drive library=lib1 device=/sim/drv0", "BQX1720I"},
        {"define drive lib1 drive1 element=501", "BQX8404I"},
        {"define path server1 drive1 srctype=server desttype=drive library=lib1 device=/sim/drv1", "BQX1720I"},
        {"define devclass tapec devtype=lto library=lib1 mountretention=0", "BQX2203I"},
        {"define devclass fileclass devtype=file directory=" + volumes + " maxcapacity=4M", "BQX2203I"},
        {"define stgpool filepool fileclass maxscratch=20", "BQX2200I"},
        {"define stgpool copypool tapec pooltype=copy maxscratch=1", "BQX2200I"},
        {"define stgpool copy2 tapec pooltype=copy maxscratch=1", "BQX2200I"},
        {"update copygroup standard standard standard standard type=backup destination=filepool", "BQX1532I"},
        {"activate policyset standard standard", "BQX1519I"},
        {"register node NODE1 nodepw", "BQX2060I"},
    };
    for (const auto& [command, answer] : setup) ASSERT_TRUE(Type(command, answer)) << command << "\n" << Tail();
    std::string out = Process("label libvolume lib1 search=yes labelsource=barcode checkin=scratch");
    ASSERT_NE(out.find("ended successfully"), std::string::npos) << out;
  }
  void TearDown() override {
    if (HasFailure() && server_ != nullptr) std::fprintf(stderr, "SERVER OUTPUT:\n%s\n", Tail().c_str());
    if (server_ != nullptr && server_->process() != nullptr) server_->Halt(kBoundMs);
  }

  std::string Tail() const {
    const std::string out = server_->output();
    return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
  }
  // Types a command and waits for `expected` and for the prompt that ends
  // the command: a message the command prints after `expected` (the volume
  // history's warning after a definition, the "runs as process" line after
  // a quick process ended) lands before the next command's output.
  bool Type(const std::string& command, const std::string& expected, size_t* from = nullptr) {
    const size_t start = server_->process()->out().size();
    if (from != nullptr) *from = start;
    return server_->process()->writeInput(command + "\n") &&
           server_->process()->waitForOutput(expected, kBoundMs, start) &&
           server_->process()->waitForOutput("VEK:", kBoundMs, start);
  }
  // The console from the command to `last` and the prompt after it, lines
  // joined.
  std::string Answer(const std::string& command, const std::string& last) {
    size_t from = 0;
    EXPECT_TRUE(Type(command, last, &from)) << command << "\n" << Tail();
    const size_t at = server_->process()->out().find(last, from);
    if (at != std::string::npos) server_->process()->waitForOutput("VEK:", kBoundMs, at);
    std::string text = server_->process()->out().substr(from);
    for (char& c : text)
      if (c == '\n') c = ' ';
    return text;
  }
  // A command that starts a process: the console to the process's end.
  std::string Process(const std::string& command) {
    size_t from = 0;
    EXPECT_TRUE(Type(command, "BQX0984I", &from)) << command << "\n" << Tail();
    // The end: 985, or 987 with the count of volumes.
    size_t end = std::string::npos;
    for (int i = 0; i < kBoundMs / 100 && end == std::string::npos; ++i) {
      const std::string& out = server_->process()->out();
      for (const char* m : {"BQX0985I", "BQX0987I"}) end = std::min(end, out.find(m, from));
      if (end == std::string::npos) server_->process()->waitForOutput(std::string(1, '\x01'), 100);
    }
    EXPECT_TRUE(end != std::string::npos && server_->process()->waitForOutput("successfully", kBoundMs, end))
        << command << "\n" << Tail();
    std::string text = server_->process()->out().substr(from);
    for (char& c : text)
      if (c == '\n') c = ' ';
    return text;
  }
  std::string Ask(const std::string& request, const std::string& text, const std::string& answer) {
    const std::string dir = server_->dir();
    std::remove((dir + "/" + answer).c_str());
    zoztest::TellFile(dir + "/" + request, text + "\n");
    for (int i = 0; i < kBoundMs / 50; ++i) {
      std::ifstream in(dir + "/" + answer);
      std::string line;
      if (std::getline(in, line) && !line.empty()) return line;
      server_->process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return "";
  }
  // The RVXEDIA view's rows, as the child read them.
  std::string ViewRows() {
    const std::string dir = server_->dir();
    std::remove((dir + "/rvxedia-rows").c_str());
    std::ofstream(dir + "/rvxedia") << "1\n";
    for (int i = 0; i < kBoundMs / 50; ++i) {
      std::ifstream in(dir + "/rvxedia-rows");
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("end ") != std::string::npos) return text;
      server_->process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return "";
  }
  // Node data into the FILE pool, then a copy of it on one cartridge of
  // each copy pool.
  void FillCopyPools() {
    std::istringstream in(Ask("seed-fs", "NODE1", "fs-seeded"));
    int fs = 0, mc = 0, cg = 0;
    ASSERT_TRUE(in >> fs >> mc >> cg) << Tail();
    zoztest::NodeClient node;
    ASSERT_NO_FATAL_FAILURE(
        zoztest::ConnectAndSignOn(node, server_->port(), "NODE1", "NODEPW", [&] { return Tail(); }));
    ASSERT_TRUE(node.BeginTxn());
    for (const char* ll : {"/a", "/b", "/c"}) {
      zoztest::BackInsFields f;
      f.fsId = static_cast<uint32_t>(fs);
      f.mcId = static_cast<uint32_t>(mc);
      f.cgId = static_cast<uint32_t>(cg);
      f.hl = "/data";
      f.ll = ll;
      f.owner = "owner";
      f.objInfo = zoztest::ToBytes("attrs");
      ASSERT_TRUE(node.BackIns(f, zoztest::Pattern(50000, 7), true, true));
    }
    auto end = node.EndTxn(1, false, kBoundMs);
    ASSERT_TRUE(end && end->vote == 1) << Tail();
    node.SignOff();
    ASSERT_TRUE(node.WaitClosed());
    for (const char* pool : {"copypool", "copy2"}) {
      const std::string out = Answer(std::string("backup stgpool filepool ") + pool + " wait=yes", "BQX1214I");
      ASSERT_NE(out.find("BQX1214I"), std::string::npos) << out;
    }
  }
  // The cartridge of a copy pool, from QUERY RVXEDIA.
  std::string VolumeOf(const std::string& pool) {
    const std::string out = Answer("query rvxedia * copystgpool=" + pool + " format=detailed", "Library Name:");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Volume Name: (TAP00[0-9])"))) return "";
    return m[1];
  }
  // The slot or port element that holds `volume`, -1 for none.
  int ElementOf(const std::string& volume) const {
    if (target_->ElementVolume("lib", kPort) == volume) return kPort;
    for (uint16_t slot = zoztest::kSimTapeFirstSlot; slot < zoztest::kSimTapeFirstSlot + 10; ++slot)
      if (target_->ElementVolume("lib", slot) == volume) return slot;
    return -1;
  }

  zoztest::TempDir dir_;
  std::unique_ptr<zoztest::SimScsiTarget> target_;
  std::unique_ptr<zoztest::ServerRole> server_;
};

TEST_F(Offsite, CopyVolumesGoToTheVaultAndComeBack) {
  FillCopyPools();
  if (HasFatalFailure()) return;
  const std::string first = VolumeOf("copypool"), second = VolumeOf("copy2");
  ASSERT_FALSE(first.empty()) << Tail();
  ASSERT_FALSE(second.empty()) << Tail();
  for (const std::string& v : {first, second})
    ASSERT_TRUE(server_->process()->waitForOutput("BQX8468I LTO volume " + v + " dismounted", kBoundMs, 0)) << Tail();
  std::string out = Answer("query rvxedia " + first, "BQX");
  EXPECT_NE(out.find("Mountable"), std::string::npos) << out;
  EXPECT_NE(out.find("LIB1"), std::string::npos) << out;
  ASSERT_GE(ElementOf(first), zoztest::kSimTapeFirstSlot) << first;

  // A state the table does not allow for a named volume.
  out = Process("move rvxedia " + first + " wherestate=mountable tostate=onsiteretrieve");
  EXPECT_NE(out.find("BQX6762E"), std::string::npos) << out;
  EXPECT_NE(out.find("ended unsuccessfully"), std::string::npos) << out;

  // To the vault: checked out into the port, the command written after
  // the move committed.
  out = Process("move rvxedia * copystgpool=copypool wherestate=mountable tostate=vault tolocation=\"SITE B\" remove=bulk "
                "cmd=\"checkin libvolume lib1 &VOL status=private\" cmdfilename=moves.cmds");
  EXPECT_NE(out.find("BQX6696I MOVE RVXEDIA: CHECKOUT LIBVOLUME started for volume " + first), std::string::npos)
      << out;
  EXPECT_NE(out.find("Volume " + first + " has been moved from MOUNTABLE to VAULT"), std::string::npos) << out;
  EXPECT_NE(out.find("BQX6763I"), std::string::npos) << out;
  EXPECT_TRUE(Succeeded(out)) << out;
  EXPECT_EQ(ElementOf(first), kPort);
  std::ifstream written(server_->dir() + "/moves.cmds");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()),
            "checkin libvolume lib1 " + first + " status=private\n");
  struct stat st {};
  ASSERT_EQ(stat((server_->dir() + "/moves.cmds").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  out = Answer("query rvxedia * format=detailed", "BQX");
  EXPECT_NE(out.find("SITE B"), std::string::npos) << out;
  EXPECT_NE(out.find("Vault"), std::string::npos) << out;
  out = Answer("query volume " + first + " format=detailed", "Access:");
  EXPECT_NE(out.find("Offsite"), std::string::npos) << out;
  // The view: the library name only for a volume in its library.
  out = ViewRows();
  EXPECT_NE(out.find(first + "|VAULT|SITE B|COPYPOOL|-|CopyStgPool|"), std::string::npos) << out;
  EXPECT_NE(out.find(second + "|MOUNTABLE|-|COPY2|LIB1|CopyStgPool|"), std::string::npos) << out;
  EXPECT_NE(out.find("end 100"), std::string::npos) << out;
  // Nothing more to move from the vault; a command file outside the
  // server directory is refused before anything moves.
  out = Process("move rvxedia " + first + " wherestate=vault");
  EXPECT_NE(out.find("0 volumes were processed"), std::string::npos) << out;
  out = Answer("query rvxedia * format=cmd cmd=\"x &VOL\" cmdfilename=/tmp/elsewhere.cmds", "BQX");
  EXPECT_NE(out.find("BQX9583E"), std::string::npos) << out;
  // An empty CMDFILENAME: the commands to the administrator's output; the
  // move-command format leaves out the volume in the vault.
  out = Answer("query rvxedia * format=cmd cmd=\"label &VOL at &LOC\" cmdfilename=\"\"", "label " + second + " at");
  EXPECT_NE(out.find("label " + first + " at SITE B"), std::string::npos) << out;
  out = Answer("query rvxedia * format=macro", "wherestate=MOUNTABLE");
  EXPECT_NE(out.find(" move rvxedia " + second + " \\"), std::string::npos) << out;
  EXPECT_EQ(out.find(" move rvxedia " + first), std::string::npos) << out;

  // The port holds the first cartridge: the second check-out finds it full.
  out = Process("move rvxedia " + second + " wherestate=mountable remove=bulk");
  EXPECT_NE(out.find("BQX6688E"), std::string::npos) << out;
  EXPECT_NE(out.find("ended unsuccessfully"), std::string::npos) << out;
  EXPECT_GE(ElementOf(second), zoztest::kSimTapeFirstSlot);
  out = Answer("query rvxedia " + second, "BQX");
  EXPECT_NE(out.find("Mountable"), std::string::npos) << out;

  // The operator empties the port. A move that waits for the operator to
  // take the cartridge shows its check-out in QUERY PROCESS; cancelled
  // then, the volume in progress completes and the process succeeds.
  ASSERT_TRUE(target_->PutInElement("lib", kPort, ""));
  size_t from = 0;
  ASSERT_TRUE(Type("move rvxedia " + second + " wherestate=mountable", "BQX8322I", &from)) << Tail();
  std::smatch m;
  std::string text = server_->process()->out().substr(from);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("BQX0609I MOVE RVXEDIA: The command runs as process ([0-9]+)")))
      << text;
  const std::string number = m[1];
  ASSERT_TRUE(std::regex_search(text, m, std::regex("BQX8322I ([0-9]+):"))) << text;
  const std::string request = m[1];
  out = Answer("query process " + number, "Checking out volume");
  EXPECT_NE(out.find("Checking out volume " + second), std::string::npos) << out;
  ASSERT_TRUE(Type("cancel process " + number, "BQX")) << Tail();
  out = Answer("query process " + number, "Cancel pending");
  ASSERT_TRUE(target_->PutInElement("lib", kPort, ""));
  ASSERT_TRUE(Type("reply " + request, "BQX6749I", &from)) << Tail();
  ASSERT_TRUE(server_->process()->waitForOutput("successfully", kBoundMs, from)) << Tail();
  text = server_->process()->out().substr(from);
  for (char& c : text)
    if (c == '\n') c = ' ';
  EXPECT_NE(text.find("Volume " + second + " has been moved from MOUNTABLE to NOTMOUNTABLE"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("unsuccessfully"), std::string::npos) << text;

  // An empty copy volume in the vault comes back and leaves the cycle.
  const std::string empty = "TAP003";
  ASSERT_TRUE(Type("define volume copypool " + empty + " access=offsite", "BQX2206I")) << Tail();
  out = Answer("query rvxedia " + empty, "BQX");
  EXPECT_NE(out.find("Vault retrieve"), std::string::npos) << out;
  out = Process("move rvxedia " + empty + " wherestate=vaultretrieve tostate=onsiteretrieve");
  EXPECT_NE(out.find("moved from VAULTRETRIEVE to ONSITERETRIEVE"), std::string::npos) << out;
  out = Answer("query volume " + empty + " format=detailed", "Access:");
  EXPECT_NE(out.find("Read/Write"), std::string::npos) << out;
  out = Answer("query rvxedia " + empty, "BQX");
  EXPECT_NE(out.find("BQX2034E"), std::string::npos) << out;
}

// A full database backup on a cartridge leaves for the vault too; as the
// newest series it stays in the vault.
TEST_F(Offsite, DatabaseBackupVolumesLeaveForTheVault) {
  size_t from = 0;
  ASSERT_TRUE(Type("backup db devclass=tapec type=full", "BQX4550I", &from)) << Tail();
  ASSERT_TRUE(server_->process()->waitForOutput("BQX0986I", kBoundMs, from)) << Tail();
  std::string out = Answer("query rvxedia * source=dbbackup format=detailed", "Library Name:");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Volume Name: (TAP00[0-9])"))) << out;
  const std::string volume = m[1];
  EXPECT_NE(out.find("DBBackup"), std::string::npos) << out;
  ASSERT_TRUE(server_->process()->waitForOutput("BQX8468I LTO volume " + volume + " dismounted", kBoundMs, 0))
      << Tail();
  out = Process("move rvxedia " + volume + " wherestate=mountable tostate=vault remove=bulk "
                "cmd=\"&VOL &VOLDSN\" cmdfilename=db.cmds");
  EXPECT_NE(out.find("Volume " + volume + " has been moved from MOUNTABLE to VAULT"), std::string::npos) << out;
  EXPECT_TRUE(Succeeded(out)) << out;
  EXPECT_EQ(ElementOf(volume), kPort);
  std::ifstream written(server_->dir() + "/db.cmds");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()),
            volume + " ORVA.DBB\n");  // the class's prefix and the suffix
  out = Answer("query rvxedia " + volume + " format=detailed", "Library Name:");
  EXPECT_NE(out.find("State: Vault"), std::string::npos) << out;
  EXPECT_NE(out.find("Location: VAULT"), std::string::npos) << out;
}

// FILE volumes are paths, in the case they were written: QUERY and MOVE
// RVXEDIA find a copy volume by the very name QUERY RVXEDIA * prints, a
// move that matches nothing says so and does not end as a success, and a
// database backup volume that comes back from the vault leaves the volume
// history and its file, with a message that names no storage pool.
TEST_F(Offsite, FileVolumesAreMovedByTheirOwnNames) {
  const std::string copies = dir_.file("copyvols");
  std::filesystem::create_directory(copies);
  for (const auto& [command, answer] : std::vector<std::pair<std::string, std::string>>{
           {"set rvxfileprocess yes", "BQX6601I"},
           {"define devclass copyclass devtype=file directory=" + copies + " maxcapacity=4M", "BQX2203I"},
           {"define stgpool filecopy copyclass pooltype=copy maxscratch=5", "BQX2200I"}})
    ASSERT_TRUE(Type(command, answer)) << command << "\n" << Tail();
  std::istringstream in(Ask("seed-fs", "NODE1", "fs-seeded"));
  int fs = 0, mc = 0, cg = 0;
  ASSERT_TRUE(in >> fs >> mc >> cg) << Tail();
  std::string out;
  {
    zoztest::NodeClient node;
    ASSERT_NO_FATAL_FAILURE(
        zoztest::ConnectAndSignOn(node, server_->port(), "NODE1", "NODEPW", [&] { return Tail(); }));
    ASSERT_TRUE(node.BeginTxn());
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fs);
    f.mcId = static_cast<uint32_t>(mc);
    f.cgId = static_cast<uint32_t>(cg);
    f.hl = "/data";
    f.ll = "/a";
    f.owner = "owner";
    f.objInfo = zoztest::ToBytes("attrs");
    ASSERT_TRUE(node.BackIns(f, zoztest::Pattern(50000, 7), true, true));
    auto end = node.EndTxn(1, false, kBoundMs);
    ASSERT_TRUE(end && end->vote == 1) << Tail();
    node.SignOff();
    ASSERT_TRUE(node.WaitClosed());
  }
  out = Answer("backup stgpool filepool filecopy wait=yes", "BQX1214I");
  ASSERT_TRUE(zoztest::ConsoleHas(out, "ended: 1 files")) << out;
  // A name as the console printed it, joined again where it was wrapped.
  auto Joined = [](const std::string& text) { return std::regex_replace(text, std::regex("- +"), ""); };
  out = Joined(Answer("query rvxedia * copystgpool=filecopy format=detailed", "VEK:"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Volume Name: (/\\S+)"))) << out;
  const std::string copy = m[1];
  ASSERT_TRUE(std::regex_search(copy, std::regex("[a-z]"))) << copy;

  out = Answer("query rvxedia " + copy, "VEK:");
  EXPECT_EQ(out.find("BQX2034E"), std::string::npos) << out;
  EXPECT_TRUE(zoztest::ConsoleHas(out, copy)) << out;
  out = Process("move rvxedia " + copy + " wherestate=mountable tostate=vault");
  EXPECT_TRUE(zoztest::ConsoleHas(out, "Volume " + copy + " has been moved from MOUNTABLE to VAULT")) << out;
  EXPECT_TRUE(Succeeded(out)) << out;
  out = Answer("query volume " + copy + " format=detailed", "Last Update Date/Time");
  EXPECT_TRUE(std::regex_search(out, std::regex("Location: VAULT"))) << out;
  EXPECT_EQ(out.find("Copy Frequency"), std::string::npos) << out;
  // A name that matches nothing.
  out = Process("move rvxedia " + copy + ".none wherestate=vault");
  EXPECT_NE(out.find("BQX6691I"), std::string::npos) << out;
  EXPECT_NE(out.find("unsuccessfully"), std::string::npos) << out;

  // A database backup on a FILE volume, to the vault and back once a newer
  // series has made it expire.
  size_t from = 0;
  ASSERT_TRUE(Type("backup db devclass=fileclass type=full", "BQX4550I", &from)) << Tail();
  ASSERT_TRUE(server_->process()->waitForOutput("BQX0986I", kBoundMs, from)) << Tail();
  out = Joined(Answer("query rvxedia * source=dbbackup format=detailed", "VEK:"));
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Volume Name: (/\\S+\\.[dD][bB][bB])"))) << out;
  const std::string db = m[1];
  out = Process("move rvxedia " + db + " wherestate=mountable tostate=vault source=dbbackup");
  EXPECT_TRUE(zoztest::ConsoleHas(out, "Volume " + db + " has been moved from MOUNTABLE to VAULT")) << out;
  ASSERT_TRUE(Type("backup db devclass=fileclass type=full", "BQX4550I", &from)) << Tail();
  ASSERT_TRUE(server_->process()->waitForOutput("BQX0986I", kBoundMs, from)) << Tail();
  ASSERT_TRUE(Type("set rvxdbbackupexpiredays 0", "BQX6601I")) << Tail();
  bool back = false;
  for (int i = 0; i < kBoundMs / 200 && !back; ++i) {
    back = Answer("query rvxedia " + db + " source=dbbackup", "VEK:").find("Vault retrieve") != std::string::npos;
    if (!back) server_->process()->waitForOutput(std::string(1, '\x01'), 200);
  }
  ASSERT_TRUE(back) << Tail();
  auto History = [&]() {
    std::ifstream file(server_->dir() + "/volhist.out");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  EXPECT_NE(History().find(db), std::string::npos) << History();
  out = Process("move rvxedia " + db + " wherestate=vaultretrieve tostate=onsiteretrieve source=dbbackup");
  EXPECT_NE(out.find("BQX6689I"), std::string::npos) << out;
  EXPECT_TRUE(zoztest::ConsoleHas(out, "Database backup volume " + db + " has been deleted from the volume history"))
      << out;
  EXPECT_EQ(out.find("from its storage pool"), std::string::npos) << out;
  EXPECT_TRUE(Succeeded(out)) << out;
  out = Answer("query volhistory type=dbbackup", "VEK:");
  EXPECT_FALSE(zoztest::ConsoleHas(out, db)) << out;
  bool rewritten = false;
  for (int i = 0; i < kBoundMs / 100 && !rewritten; ++i) {
    rewritten = History().find(db) == std::string::npos;
    if (!rewritten) server_->process()->waitForOutput(std::string(1, '\x01'), 100);
  }
  EXPECT_TRUE(rewritten) << History();
}

}  // namespace
