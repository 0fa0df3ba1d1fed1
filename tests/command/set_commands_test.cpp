// The SET commands and SETOPT through the command processor in the server
// role, on a database formatted in a temporary directory: the value rules as
// tables of cases, the settings reaching the administration record only at
// commit, the per-object password periods, the server password re-keyed
// with the name, and SETOPT's option file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "dbbackup/ic.h"
#include "identity/ident.h"
#include "kernel/opt.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "contract/sm_srvdef.h"
#include "tests/support/command_fixture.h"
#include "tests/support/process.h"

namespace {

using localdb::Int32;
using localdb::Str;

// Each test gets its own option file and a zeroed options record, which SetUp fills from that file
// and installs under ANCHOR_SERVER_OPTIONS for the commands to find. Tests send command text
// through Run or RunCases, check return code and message, then look at the effect in up to three
// places: the values in memory, the database row as fetched again, and the option file. TearDown
// undoes the setup in a fixed order.
class SetCommands : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(false);
    // A fatal assertion inside SetUpCommands only leaves that function, so without this check
    // setup would go on after a failed start.
    if (HasFatalFailure()) return;
    dir_.write("server.opt", "COMMMETHOD TCPIP\n");
    // Zeroed memory matters at the end: TearDown frees a member only when its pointer is not null.
    options_ = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
    ReadOptions(dir_.file("server.opt").c_str(), options_);
    // pkSetAnchor answers the record it stores, not the one it replaces.
    saved_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, options_);
    AddUnprivilegedAdmin();
  }
  // This also runs after a SetUp that stopped early, when options_ is still null. Commands and the
  // activity log stop first, then the base fixture, and only then is the options record given up.
  void TearDown() override {
    StopCommands();
    AdmActivityLogHalt();
    // The options go last: the engine's latches read them until it stops.
    AdmDbFixture::TearDown();
    // The anchor is put back before the record is freed, so it never points at released memory.
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, saved_);
    if (options_ != nullptr) {
      if (options_->volHistory != nullptr) PK_FREE(options_->volHistory);
      if (options_->devConfig != nullptr) PK_FREE(options_->devConfig);
      if (options_->mutex != nullptr) pkDestroyMutex(&options_->mutex);
      std::free(options_);
    }
  }

  // As the fixture's Run, but without an implied commit (`implied` 0) the
  // command joins the descriptor's open transaction.
  schedtest::Outcome Run(const std::string& text, const char* admin = "SERVER_CONSOLE", int implied = 1,
                         int prompt = 0) {
    // A fresh descriptor keeps one command's state out of the next. With `implied` 0 the
    // descriptor is kept, which is how a later "rollback" or "commit" finds the work of earlier
    // calls. A call with 1 in between would overwrite the descriptor of the open transaction.
    if (implied) command_ = admCmdDesc{};
    return schedtest::RunCommand(&command_, text, admin, implied, prompt);
  }
  // Returns -99 when no row has the key, which stays distinct from -1, the fallback handed to
  // tbIntColumn. The column counts from 0 and is not checked, so it must be below the 24 fetched
  // here.
  static int32_t Column(const char* key, int column) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    if (!Fetch("Administrative.Attributes", {Str(key)}, 24, &row, &buffer)) return -99;
    return tbIntColumn(row[static_cast<size_t>(column)], -1);
  }

  zoztest::TempDir dir_;
  // Owned by the fixture: allocated in SetUp, freed in TearDown. Tests read it directly to see
  // what SETOPT changed.
  ServerOptions* options_ = nullptr;
  void* saved_ = nullptr;
};

TEST_F(SetCommands, ValuesAreCheckedAndReachTheRecordAtCommit) {
  // The cases run in order on one database, so the checks below see the sum of the accepted ones.
  // 00030 is refused although its value is 30, and JOE is refused with the very text that succeeds
  // on the next line, which leaves authority as the only difference. "set conte on" shows that a
  // setting's name may be shortened.
  RunCases({
      {"set actlogretention 10000", RC_SYNTAX, "BQX2140E"},
      {"set actlogretention 00030", RC_SYNTAX, "BQX2140E"},
      {"set actlogretention 3x", RC_SYNTAX, "BQX2140E"},
      {"set actlogretention", RC_SYNTAX, "BQX2022E"},
      {"set actlogretention 30 40", RC_SYNTAX, "BQX2023E"},
      {"set actlogretention 30", RC_NOAUTH, "BQX2035E", "JOE"},
      {"set actlogretention 30", RC_OK, "BQX2090I"},
      {"set passexp 0", RC_SYNTAX, "BQX2141E"},
      {"set passexp 45", RC_OK, "BQX2092I"},
      {"set minpwlength 65", RC_SYNTAX, "BQX2139E"},
      {"set minpwlength 8", RC_OK, "BQX2138I"},
      {"set webauthtimeout", RC_OK, "BQX2198I"},
      {"set invalidpwlimit 3", RC_OK, "BQX2175I"},
      {"set accounting maybe", RC_SYNTAX, "BQX2020E"},
      {"set accounting on", RC_OK, "BQX2091I"},
      {"set authentication off", RC_OK, "BQX2095I"},
      {"set registration open", RC_OK, "BQX2093I"},
      {"set subfile client", RC_OK, "BQX2288I"},
      {"set contextmessaging maybe", RC_SYNTAX, "BQX2020E"},
      {"set conte on", RC_OK, "BQX4445I"},
      {"set summaryretention 12", RC_OK, "BQX2259I"},
      {"set serverurl http://host:1580/", RC_OK, "BQX2134I"},
      {"set serverlladdress 1500", RC_OK, "BQX2133I"},
      {"set servername bad$name", RC_SYNTAX, "BQX2142E"},
  });
  // The pointer is kept across later commands: the long URL set at the end is read through it, so
  // Vars() has to go on naming the same record.
  admVars* v = Vars();
  EXPECT_EQ(v->actLogRetention, 30);
  EXPECT_EQ(AdmActivityLogRunning(), 1) << "a retention rising from 0 starts the activity log";
  EXPECT_EQ(v->passExpiration, 45);
  EXPECT_EQ(v->minPwLength, 8);
  // The command gave no number, and 10 is what the setting then holds.
  EXPECT_EQ(v->webAuthTimeout, 10);
  EXPECT_EQ(v->invalidPwLimit, 3);
  EXPECT_EQ(v->accounting, 1);
  EXPECT_EQ(v->authentication, 0);
  EXPECT_EQ(v->registration, 1);
  EXPECT_EQ(v->subfile, 1);
  EXPECT_EQ(v->contextMessaging, 1);
  // Column 23 is the last of the 24 fetched. The Column checks show that a value reached the table
  // as well as memory; summary retention has a row under its own key.
  EXPECT_EQ(Column("ADGAKEY", 23), 1);
  EXPECT_EQ(v->summaryRetention, 12);
  EXPECT_STREQ(v->serverUrl, "http://host:1580/");
  EXPECT_STREQ(v->serverLlAddress, "1500");
  EXPECT_EQ(Column("ADGAKEY", 8), 30);
  EXPECT_EQ(Column("ADGAKEY", 10), 3);
  EXPECT_EQ(Column("SUMMARY_RETENTION", 1), 12);
  // The URL shows in QUERY STATUS and the STATUS table; one of 200
  // characters is kept whole.
  schedtest::Outcome status = Run("query status");
  EXPECT_NE(status.text.find("http://host:1580/"), std::string::npos) << status.text;
  const std::string longUrl = "http://" + std::string(193, 'u');
  ASSERT_EQ(Run("set serverurl " + longUrl).rc, RC_OK);
  EXPECT_EQ(std::string(v->serverUrl), longUrl);
}

TEST_F(SetCommands, ARolledBackSetLeavesTheServerAsItWas) {
  ASSERT_EQ(Run("set invalidpwlimit 5", "SERVER_CONSOLE", 0).rc, RC_OK);
  ASSERT_EQ(Run("set passexp 77", "SERVER_CONSOLE", 0).rc, RC_OK);
  EXPECT_EQ(Vars()->invalidPwLimit, 0) << "nothing changes before the commit";
  ASSERT_EQ(Run("rollback", "SERVER_CONSOLE", 0).rc, RC_OK);
  EXPECT_EQ(Vars()->invalidPwLimit, 0);
  EXPECT_EQ(Vars()->passExpiration, 90);
  // The limit was never committed, so its column still yields the fallback -1, while the password
  // period in column 6 still holds 90.
  EXPECT_EQ(Column("ADGAKEY", 10), -1);
  EXPECT_EQ(Column("ADGAKEY", 6), 90);
  // The same command followed by a commit does take effect, so the unchanged values above are due
  // to the rollback and not to a command that does nothing.
  ASSERT_EQ(Run("set invalidpwlimit 5", "SERVER_CONSOLE", 0).rc, RC_OK);
  ASSERT_EQ(Run("commit", "SERVER_CONSOLE", 0).rc, RC_OK);
  EXPECT_EQ(Vars()->invalidPwLimit, 5);
}

TEST_F(SetCommands, PassexpWithListsSetsEachObjectsOwnPeriod) {
  // The nodes are inserted straight into the table under upper-case names, and the commands below
  // name them in lower case.
  for (auto [name, id] : {std::pair{"A", 5}, std::pair{"B", 6}}) {
    std::vector<ColumnVector> row(ADM_NODE_COLUMNS);
    row[0] = Str(name);
    row[1] = Int32(id);
    row[3] = Str("STANDARD");
    Insert("Nodes", row);
  }
  // Traced through: the first case gives A and B the period 0, which the command refuses without a
  // list. The second raises A to 20 and gives JOE 20; its unknown names bring a message but
  // neither fail the command nor stop the known ones. "node=none" matches no node here, and the
  // server-wide period becomes 30.
  RunCases({
      {"set passexp 0 node=a,b", RC_OK, "BQX2199I"},
      {"set passexp 20 node=a,nosuch admin=joe,nobody", RC_OK, "BQX2146E"},
      {"set passexp 30 node=none", RC_OK, "BQX2092I"},
      {"set passexp 30 node=bad$", RC_SYNTAX, "BQX2143E"},
      {"set passexp 30 admin=bad$", RC_SYNTAX, "BQX2154E"},
      {"set passexp 30 color=red", RC_SYNTAX, "BQX2020E"},
  });
  // -99 stands for no row at all, so the check on NOBODY proves that no entry was made for an
  // unknown administrator.
  auto period = [](int kind, const char* name) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    if (!Fetch("Extended.Attrs", {Int32(kind), Str(name)}, ADM_EXT_ATTR_COLUMNS, &row, &buffer)) return -99;
    return tbIntColumn(row[2], -1);
  };
  EXPECT_EQ(period(ADM_EXT_NODE_PASSEXP, "A"), 20);
  EXPECT_EQ(period(ADM_EXT_NODE_PASSEXP, "B"), 0);
  EXPECT_EQ(period(ADM_EXT_ADMIN_PASSEXP, "JOE"), 20);
  EXPECT_EQ(period(ADM_EXT_ADMIN_PASSEXP, "NOBODY"), -99);
  EXPECT_EQ(Vars()->passExpiration, 30);
}

TEST_F(SetCommands, TheServerPasswordIsStoredEncipheredAndFollowsANewName) {
  schedtest::Outcome out = Run("set serverpassword bad!one");
  EXPECT_EQ(out.rc, RC_SYNTAX);
  // The refused password must not be echoed in the reply; a mask appears in its place. The search
  // is for the upper-case form because commands fold the password, as "secret" coming back as
  // "SECRET" shows.
  EXPECT_EQ(out.text.find("BAD!ONE"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("?***?"), std::string::npos) << out.text;
  ASSERT_EQ(Run("set serverpassword secret").rc, RC_OK);
  // The encryption key is computed from the server name, so a rename after the password is set
  // must encipher the stored bytes again, or they could no longer be read.
  ASSERT_EQ(Run("set servername newname").rc, RC_OK);
  char clear[ADM_CMD_NAME_SIZE] = {};
  ASSERT_EQ(admGetSrvpassword(clear), 0);
  EXPECT_STREQ(clear, "SECRET");
  EXPECT_STREQ(Vars()->serverName, "NEWNAME");
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Fetch("Administrative.Attributes", {Str("ADGAKEY")}, 24, &row, &buffer));
  // The column holds exactly the 6 bytes of the password, with no terminator, so the comparisons
  // below pass an explicit length.
  ASSERT_EQ(row[16].value, 6u);
  EXPECT_NE(std::memcmp(row[16].pointer, "SECRET", 6), 0) << "stored in the clear";
  uint32_t key = 0;
  AdmServerGetEncryptionKey("NEWNAME", &key);
  unsigned char plain[7] = {};
  // With 1 as the fourth argument the call turns the stored bytes back into clear text. Success
  // with the key of NEWNAME proves the row followed the rename.
  ASSERT_EQ(AdmEncryptPassword(key, static_cast<const unsigned char*>(row[16].pointer), 6, 1, plain), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), 6), "SECRET");
}

TEST_F(SetCommands, SetoptChangesOnlySettableOptionsAndAppendsNameAndNumber) {
  // A name may be shortened to "txng", but "txng1" is no beginning of an option name and is
  // refused. The file check below expects the full name even where the short one was typed, and no
  // trace of the refused cases.
  RunCases({
      {"setopt txngroupmax 3", RC_SYNTAX, "BQX2044E"},
      {"setopt txngroupmax 12X", RC_SYNTAX, "BQX2044E"},
      {"setopt txngroupmax 12;rm", RC_SYNTAX, "BQX2044E"},
      {"setopt txng1 256", RC_SYNTAX, "BQX2020E"},
      {"setopt nosuch 256", RC_SYNTAX, "BQX2020E"},
      {"setopt txngroupmax", RC_SYNTAX, "BQX2022E"},
      {"setopt txngroupmax 256 9", RC_SYNTAX, "BQX2023E"},
      {"setopt language ameng", RC_NOTAVAILABLE, "Parser not yet implemented"},
      {"setopt txng 256", RC_NOAUTH, "BQX2035E", "JOE"},
      {"setopt txng 256", RC_OK, "BQX4702I"},
      {"setopt movebatchsize 40", RC_OK, "BQX4700I"},
  });
  EXPECT_EQ(options_->txnGroupMax, 256);
  EXPECT_EQ(options_->moveBatchSize, 40);
  // Each option a whole line of its own, ending in a newline.
  EXPECT_EQ(dir_.read("server.opt"), "COMMMETHOD TCPIP\nTXNGROUPMAX 256\nMOVEBATCHSIZE 40\n");

  // With confirmation pending nothing changes.
  schedtest::Outcome out = Run("setopt maxsessions 77", "SERVER_CONSOLE", 1, 1);
  EXPECT_EQ(out.rc, RC_PROMPTED);
  EXPECT_NE(options_->maxSessions, 77);
  EXPECT_EQ(dir_.read("server.opt").find("MAXSESSIONS"), std::string::npos);
}

// An option file whose last line has no newline: the first SETOPT ends that
// line, and the file of two SETOPTs is read again with both values.
TEST_F(SetCommands, TwoSetoptsLeaveAnOptionFileThatIsReadAgain) {
  dir_.write("server.opt", "COMMMETHOD TCPIP");
  EXPECT_EQ(Run("setopt txngroupmax 300").rc, RC_OK);
  EXPECT_EQ(Run("setopt idletimeout 30").rc, RC_OK);
  EXPECT_EQ(dir_.read("server.opt"), "COMMMETHOD TCPIP\nTXNGROUPMAX 300\nIDLETIMEOUT 30\n");
  // A second, zeroed record is filled from the file alone, so the values cannot come from the
  // options the commands changed in memory.
  ServerOptions* again = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
  ASSERT_NE(again, nullptr);
  ReadOptions(dir_.file("server.opt").c_str(), again);
  EXPECT_EQ(again->txnGroupMax, 300);
  EXPECT_EQ(again->idleTimeout, 30);
  if (again->mutex != nullptr) pkDestroyMutex(&again->mutex);
  std::free(again);
}

TEST_F(SetCommands, SetdiagConmsgtimeSwitchesTheConsolesTimeStamps) {
  // A known start, so that the refusals below can be seen to leave it alone.
  options_->consoleTSOption = 0;
  // The option's name may be shortened, as "conm" is further down, but its value may not: even
  // "of", which could only mean off, is refused.
  RunCases({
      {"setdiag conmsgtime on", RC_NOAUTH, "BQX2035E", "JOE"},
      {"setdiag conmsgtime", RC_SYNTAX, "BQX2022E"},
      {"setdiag conmsgtime o", RC_SYNTAX, "BQX2044E"},
      {"setdiag conmsgtime of", RC_SYNTAX, "BQX2044E"},
      {"setdiag conmsgtime yes", RC_SYNTAX, "BQX2044E"},
      {"setdiag conmsgtime on off", RC_SYNTAX, "BQX2023E"},
  });
  EXPECT_EQ(GetConsoleTSOption(), 0) << "a refusal changes nothing";
  EXPECT_EQ(Run("setdiag conmsgtime ON").rc, RC_OK);
  EXPECT_EQ(GetConsoleTSOption(), 1);
  EXPECT_EQ(Run("setdiag conm off").rc, RC_OK);
  EXPECT_EQ(GetConsoleTSOption(), 0);
}

// SET LOGMODE asks storage authority, not system authority, and one of two
// words. No trigger is defined and no roll-forward is possible (no backup
// has run), so a pending confirmation asks nothing; each change is made and
// reported, and the mode it names is the one in force afterwards.
TEST_F(SetCommands, SetLogmodeChecksAuthorityAndValueAndReportsTheBackupsAnswer) {
  // STORE becomes a storage administrator through two rows tied by the number 8: one gives the
  // name its number, the other lists that number.
  std::vector<ColumnVector> row(12);
  row[0] = Str("STORE");
  row[1] = Int32(8);
  Insert("Administrators", row);
  Insert("Storage.Administrators", {Int32(8), ColumnVector{}, {}, {}, {}, {}});
  RunCases({
      {"set logmode normal", RC_NOAUTH, "BQX2035E", "JOE"},
      {"set logmode", RC_SYNTAX, "BQX2022E"},
      {"set logmode normal rollforward", RC_SYNTAX, "BQX2023E"},
      {"set logmode normal wait=yes", RC_SYNTAX, "BQX2023E"},
      {"set logmode mode=normal", RC_SYNTAX, "BQX2020E"},
      {"set logmode sometimes", RC_SYNTAX, "BQX2020E"},
      {"set logmode normalx", RC_SYNTAX, "BQX2020E"},
  });
  struct Case {
    const char* command;
    const char* admin;
    int prompt;
    const char* modeName;
    int mode;
  } cases[] = {
      {"set logmode r", "STORE", 0, "ROLLFORWARD", 2},
      {"set logmode rollforward", "SERVER_CONSOLE", 0, "ROLLFORWARD", 2},
      {"set logmode Normal", "SERVER_CONSOLE", 0, "NORMAL", 1},
      {"set logmode rollforward", "SERVER_CONSOLE", 1, "ROLLFORWARD", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    schedtest::Outcome out;
    // The outcome is declared outside the lambda because ConsoleDuring returns the console's text;
    // both go into the failure message.
    std::string console = dbtest::ConsoleDuring([&] { out = Run(c.command, c.admin, 1, c.prompt); });
    EXPECT_EQ(out.rc, RC_OK) << out.text << console;
    EXPECT_NE(out.text.find(std::string("BQX2294I The recovery log mode is set to ") + c.modeName),
              std::string::npos)
        << out.text;
    EXPECT_EQ(icGetLogMode(), c.mode);
  }
}

}  // namespace
