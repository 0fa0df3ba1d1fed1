// Tests of the command processor: the command table over all its rows, the
// token checks, routing and refusals, the command transaction, the record of
// commands with their passwords masked, and the small commands, availability,
// trace and process commands that it owns.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "dispatch/dispatch.h"
#include "contract/adm_server_rows.h"
#include "dispatch/show.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "session/comm_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "contract/admstart.h"
#include "tests/command/authority_rows.h"
#include "tests/command/parser_keywords.h"
#include "tests/kernel/out_test_support.h"
#include "tests/kernel/source_messages.h"
#include "tests/table/local_db_fixture.h"
#include "tools/help_file.h"

namespace {

// The rows as the command language defines them: verb, object ("-" none),
// verb minimum, object minimum, schedulable, served in the storage agent.
const char* const kRows[ADM_COMMAND_ROWS] = {
    "ACTIVATE POLICYSET 3 2 1 0",
    "ACCEPT DATE 3 1 1 1",
    "ASSIGN DEFMGMTCLASS 2 5 1 0",
    "AUDIT VOLUME 3 1 1 0",
    "BACKUP DB 2 2 1 0",
    "BACKUP DEVCONFIG 2 7 1 0",
    "BACKUP STGPOOL 2 3 1 0",
    "BACKUP VOLHISTORY 2 4 1 0",
    "BEGIN EVENTLOGGING 3 2 1 1",
    "CANCEL PROCESS 3 2 1 1",
    "CANCEL SESSION 3 2 1 1",
    "CANCEL RESTORE 3 4 1 0",
    "CANCEL EXPIRATION 3 3 1 0",
    "CLOSE CURSOR 2 3 0 0",
    "COMMIT - 6 0 1 1",
    "CONVERT ARCHIVE 4 1 1 0",
    "CONVERT PNXFILESPACE 4 4 1 0",
    "COPY CLOPTSET 3 3 1 0",
    "COPY DOMAIN 3 2 1 0",
    "COPY MGMTCLASS 3 2 1 0",
    "COPY POLICYSET 3 2 1 0",
    "COPY PROFILE 3 5 1 0",
    "COPY SCRIPT 3 3 1 0",
    "COPY SCHEDULE 3 3 1 0",
    "COPY SERVERGROUP 3 7 1 0",
    "CREATE SQLTABLE 3 4 1 0",
    "DEFINE ASSOCIATION 3 5 1 0",
    "DEFINE BACKUPSET 3 9 1 0",
    "DEFINE CLIENTACTION 3 7 1 0",
    "DEFINE CLIENTOPT 3 7 1 0",
    "DEFINE CLOPTSET 3 3 1 0",
    "DEFINE COPYGROUP 3 2 1 0",
    "DEFINE CURSOR 3 3 0 0",
    "DEFINE DBBACKUPTRIGGER 3 3 1 0",
    "DEFINE DBCOPY 3 3 1 0",
    "DEFINE DBVOLUME 3 3 1 0",
    "DEFINE DEVCLASS 3 3 1 0",
    "DEFINE DOMAIN 3 2 1 0",
    "DEFINE EVENTSERVER 3 9 1 0",
    "DEFINE GRPMEMBER 3 6 1 0",
    "DEFINE KEYRING 3 3 1 0",
    "DEFINE LOGCOPY 3 4 1 0",
    "DEFINE LOGVOLUME 3 4 1 0",
    "DEFINE MACHINE 3 2 1 0",
    "DEFINE MACHNODEASSOCIATION 3 9 1 0",
    "DEFINE MGMTCLASS 3 2 1 0",
    "DEFINE POLICYSET 3 2 1 0",
    "DEFINE PROFASSOCIATION 3 9 1 0",
    "DEFINE PROFILE 3 5 1 0",
    "DEFINE RECMEDMACHASSOCIATION 3 11 1 0",
    "DEFINE RECOVERYMEDIA 3 9 1 0",
    "DEFINE SCHEDULE 3 3 1 0",
    "DEFINE SCRIPT 3 3 1 0",
    "DEFINE SERVER 3 3 1 0",
    "DEFINE SERVERGROUP 3 7 1 0",
    "DEFINE STGPOOL 3 3 1 0",
    "DEFINE SPACETRIGGER 3 6 1 0",
    "DEFINE SUBSCRIPTION 3 8 1 0",
    "DEFINE VOLUME 3 1 1 0",
    "DELETE ASSOCIATION 3 5 1 0",
    "DELETE BACKUPSET 3 9 1 0",
    "DELETE CLIENTOPT 3 7 1 0",
    "DELETE CLOPTSET 3 3 1 0",
    "DELETE COPYGROUP 3 2 1 0",
    "DELETE CURSOR 3 3 0 0",
    "DELETE DBBACKUPTRIGGER 3 3 1 0",
    "DELETE DBVOLUME 3 3 1 0",
    "DELETE DEVCLASS 3 3 1 1",
    "DELETE DOMAIN 3 2 1 0",
    "DELETE EVENT 3 2 1 0",
    "DELETE EVENTSERVER 3 9 1 0",
    "DELETE FILESPACE 3 2 1 0",
    "DELETE GRPMEMBER 3 6 1 0",
    "DELETE LOGVOLUME 3 4 1 0",
    "DELETE MACHINE 3 2 1 0",
    "DELETE MACHNODEASSOCIATION 3 9 1 0",
    "DELETE MGMTCLASS 3 2 1 0",
    "DELETE POLICYSET 3 2 1 0",
    "DELETE PROFASSOCIATION 3 9 1 0",
    "DELETE PROFILE 3 5 1 0",
    "DELETE RECMEDMACHASSOCIATION 3 11 1 0",
    "DELETE RECOVERYMEDIA 3 9 1 0",
    "DELETE SCHEDULE 3 3 1 0",
    "DELETE SCRIPT 3 3 1 0",
    "DELETE SERVER 3 3 1 0",
    "DELETE SERVERGROUP 3 7 1 0",
    "DELETE SPACETRIGGER 3 6 1 0",
    "DELETE STGPOOL 3 3 1 0",
    "DELETE SUBSCRIBER 3 8 1 0",
    "DELETE SUBSCRIPTION 3 8 1 0",
    "DELETE VOLUME 3 1 1 0",
    "DELETE VOLHISTORY 3 4 1 0",
    "XDUMP DB 2 2 1 0",
    "DISABLE EVENTS 4 2 1 0",
    "DISABLE SESSIONS 4 2 1 1",
    "DISPLAY CURSOR 4 3 1 0",
    "DISPLAY DBBACKUPVOLUMES 4 3 1 0",
    "DROP SQLTABLE 4 4 1 0",
    "ENABLE EVENTS 2 2 1 0",
    "ENABLE SESSIONS 2 2 1 1",
    "END EVENTLOGGING 3 2 1 0",
    "EXTEND DB 3 2 1 0",
    "EXTEND LOG 3 3 1 0",
    "EXPIRE INVENTORY 4 1 1 0",
    "EXPORT SERVER 3 1 1 0",
    "EXPORT POLICY 3 1 1 0",
    "EXPORT NODE 3 1 1 0",
    "EXPORT ADMIN 3 1 1 0",
    "EXPORT USERID 3 1 1 0",
    "FETCH NEXT 1 1 0 0",
    "GENERATE BACKUPSET 3 9 1 0",
    "GENERATE VOLUMELIST 3 3 1 0",
    "GRANT AUTHORITY 2 4 1 0",
    "HALT - 4 0 1 1",
    "IDSETQUIETMODE - 6 0 1 0",
    "IMPORT NODE 2 1 1 0",
    "IMPORT ADMIN 2 1 1 0",
    "IMPORT USERID 2 1 1 0",
    "IMPORT POLICY 2 1 1 0",
    "IMPORT SERVER 2 1 1 0",
    "HELP - 1 0 1 1",
    "INSERT MACHINE 2 2 0 0",
    "ISSUE MESSAGE 3 2 1 0",
    "ISSUE MSG 3 3 1 0",
    "LOCK ADMIN 4 1 1 0",
    "LOCK USERID 4 1 1 0",
    "LOCK NODE 4 1 1 0",
    "LOCK PROFILE 4 5 1 1",
    "MACRO - 5 0 0 1",
    "MOVE DATA 3 1 1 0",
    "MOVE NODEDATA 3 4 1 0",
    "MOVE RVXEDIA 3 3 1 0",
    "MOVE GRPMEMBER 3 6 1 0",
    "NOTIFY SUBSCRIBERS 4 8 1 0",
    "PING SERVER 3 6 0 0",
    "PREPARE - 1 0 1 0",
    "OPEN CURSOR 2 3 0 0",
    "QUERY ACTLOG 1 2 0 1",
    "QUERY ADMIN 1 2 1 1",
    "QUERY USERID 1 1 1 1",
    "QUERY ASSOCIATION 1 5 1 0",
    "QUERY AUDITOCCUPANCY 1 6 1 0",
    "QUERY BACKUPSET 1 9 1 0",
    "QUERY BACKUPSETCONTENTS 1 10 1 0",
    "QUERY CLOPTSET 1 3 1 0",
    "QUERY CONTENT 1 3 1 0",
    "QUERY COPYGROUP 1 2 1 0",
    "QUERY CURSOR 1 3 1 0",
    "QUERY DB 1 2 1 0",
    "QUERY DBBACKUPTRIGGER 1 3 1 0",
    "QUERY DBVOLUME 1 3 1 0",
    "QUERY DEVCLASS 1 3 1 1",
    "QUERY DOMAIN 1 2 1 0",
    "QUERY RVXEDIA 1 3 1 0",
    "QUERY RVXSTATUS 1 5 1 0",
    "QUERY ENABLED 1 2 1 1",
    "QUERY EVENT 1 2 1 0",
    "QUERY EVENTRULES 1 6 1 1",
    "QUERY EVENTSERVER 1 9 1 1",
    "QUERY FILESPACE 1 2 1 0",
    "QUERY LOG 1 3 1 0",
    "QUERY LOGVOLUME 1 4 1 0",
    "QUERY MACHINE 1 2 1 0",
    "QUERY MGMTCLASS 1 2 1 0",
    "QUERY NODE 1 1 1 1",
    "QUERY OCCUPANCY 1 3 1 0",
    "QUERY OPTION 1 3 1 1",
    "QUERY POLICYSET 1 2 1 0",
    "QUERY PROCESS 1 2 1 1",
    "QUERY PROFILE 1 5 1 0",
    "QUERY RBSOCCUPANCY 1 6 1 0",
    "QUERY RECOVERYMEDIA 1 9 1 0",
    "QUERY RESTORE 1 4 1 0",
    "QUERY RPFILE 1 3 1 0",
    "QUERY RPFCONTENT 1 4 1 0",
    "QUERY SCHEDULE 1 3 1 0",
    "QUERY SCRIPT 1 3 1 0",
    "QUERY SERVER 1 3 1 1",
    "QUERY SERVERGROUP 1 7 1 0",
    "QUERY SESSION 1 2 1 1",
    "QUERY SQLSESSION 1 3 1 0",
    "QUERY SPACETRIGGER 1 6 1 0",
    "QUERY STATUS 1 2 1 1",
    "QUERY STGPOOL 1 3 1 0",
    "QUERY SUBSCRIBER 1 8 1 0",
    "QUERY SUBSCRIPTION 1 8 1 0",
    "QUERY SYSTEM 1 3 1 1",
    "QUERY TRACE 1 2 1 1",
    "QUERY VOLUME 1 1 1 0",
    "QUERY VOLHISTORY 1 4 1 0",
    "QUERY VOLUMEUSAGE 1 7 1 0",
    "QUIT - 4 0 1 1",
    "RECONCILE VOLUMES 3 1 1 0",
    "REDUCE DB 3 2 1 0",
    "REDUCE LOG 3 3 1 0",
    "REGISTER ADMIN 3 1 1 0",
    "REGISTER USERID 3 1 1 0",
    "REGISTER NODE 3 1 1 0",
    "REMOVE ADMIN 3 1 1 0",
    "REMOVE USERID 3 1 1 0",
    "REMOVE NODE 3 1 1 0",
    "RENAME ADMIN 3 1 1 0",
    "RENAME USERID 3 1 1 0",
    "RENAME FILESPACE 3 2 1 0",
    "RENAME NODE 3 1 1 0",
    "RENAME SCRIPT 3 3 1 0",
    "RENAME SERVERGROUP 3 7 1 0",
    "RENAME STGPOOL 3 3 1 0",
    "RESET BUFPOOL 3 4 1 0",
    "RESET DBMAXUTILIZATION 3 3 1 0",
    "RESET LOGCONSUMPTION 3 4 1 0",
    "RESET LOGMAXUTILIZATION 3 4 1 0",
    "RESTORE STGPOOL 7 3 1 0",
    "RESTORE VOLUME 7 1 1 0",
    "REVOKE AUTHORITY 3 4 1 0",
    "ROLLBACK - 8 0 1 1",
    "RUN - 2 0 1 0",
    "SAVE VOLHISTORY 2 4 1 0",
    "SALVAGE VOLUME 2 1 1 0",
    "SELECT - 6 0 1 0",
    "SET ACCOUNTING 1 3 1 1",
    "SET ACNT 1 3 1 1",
    "SET ACTLOGRETENTION 1 3 1 0",
    "SET AUTHENTICATION 1 2 1 0",
    "SET CLIENTACTDURATION 1 10 1 0",
    "SET CONFIGMANAGER 1 7 1 0",
    "SET CONFIGREFRESH 1 7 1 0",
    "SET CROSSDEFINE 1 5 1 1",
    "SET RVXCMDFILENAME 1 7 1 0",
    "SET RVXCOPYSTGPOOL 1 7 1 0",
    "SET RVXCOURIERNAME 1 6 1 0",
    "SET RVXDBBACKUPEXPIREDAYS 1 6 1 0",
    "SET RVXFILEPROCESS 1 8 1 0",
    "SET RVXINSTRPREFIX 1 9 1 0",
    "SET RVXNOTMOUNTABLENAME 1 8 1 0",
    "SET RVXPLANPREFIX 1 8 1 0",
    "SET RVXPLANVPOSTFIX 1 8 1 0",
    "SET RVXPRIMSTGPOOL 1 7 1 0",
    "SET RVXRPFEXPIREDAYS 1 8 1 0",
    "SET RVXVAULTNAME 1 5 1 0",
    "SET INVALIDPWLIMIT 1 8 1 1",
    "SET LOGMODE 1 4 1 0",
    "SET EVENTRETENTION 1 2 1 0",
    "SET MAXCMDRETRIES 1 7 1 0",
    "SET MAXSCHEDSESSIONS 1 6 1 0",
    "SET MINPWLENGTH 1 4 1 1",
    "SET OBJECTRANGE 1 3 1 0",
    "SET PASSEXP 1 5 1 1",
    "SET QUERYSCHEDPERIOD 1 8 1 0",
    "SET RANDOMIZE 1 4 1 0",
    "SET REGISTRATION 1 3 1 1",
    "SET RETRYPERIOD 1 6 1 0",
    "SET SCHEDMODES 1 8 1 0",
    "SET SERVERNAME 1 4 1 0",
    "SET SERVERPASSWORD 1 7 1 0",
    "SET SERVERHLADDRESS 1 7 1 0",
    "SET SERVERLLADDRESS 1 7 1 0",
    "SET SERVERURL 1 7 1 0",
    "SET SQLDATETIMEFORMAT 1 11 1 0",
    "SET SQLDISPLAYMODE 1 7 1 0",
    "SET SQLMATHMODE 1 7 1 0",
    "SET SUBFILE 1 7 1 0",
    "SET SUMMARYRETENTION 1 3 1 0",
    "SET WEBAUTHTIMEOUT 1 3 1 0",
    "SETDIAG CONMSGTIME 4 1 1 0",
    "SETOPT - 6 0 1 1",
    "SETRAWNODE - 10 0 0 0",
    "SETRECORD - 9 0 0 0",
    "DELRECORD - 9 0 0 0",
    "ADDRECORD - 9 0 0 0",
    "TRACE VEKTRCFM 2 1 1 1",
    "TRACE BEGIN 2 1 1 1",
    "TRACE DISABLE 2 1 1 1",
    "TRACE ENABLE 2 3 1 1",
    "TRACE END 2 3 1 1",
    "TRACE FLUSH 2 1 1 1",
    "TRACE LIST 2 1 1 1",
    "UNLOCK ADMIN 6 1 1 0",
    "UNLOCK USERID 6 1 1 0",
    "UNLOCK NODE 6 1 1 0",
    "UNLOCK PROFILE 6 5 1 1",
    "UPDATE ADMIN 3 1 1 0",
    "UPDATE USERID 3 1 1 0",
    "UPDATE BACKUPSET 3 9 1 0",
    "UPDATE CLIENTOPT 3 7 1 0",
    "UPDATE CLOPTSET 3 3 1 0",
    "UPDATE COPYGROUP 3 2 1 0",
    "UPDATE DBBACKUPTRIGGER 3 3 1 0",
    "UPDATE DEVCLASS 3 3 1 1",
    "UPDATE DOMAIN 3 2 1 0",
    "UPDATE MACHINE 3 2 1 0",
    "UPDATE MGMTCLASS 3 2 1 0",
    "UPDATE NODE 3 1 1 0",
    "UPDATE POLICYSET 3 2 1 0",
    "UPDATE PROFILE 3 5 1 0",
    "UPDATE RECOVERYMEDIA 3 9 1 0",
    "UPDATE SCHEDULE 3 3 1 0",
    "UPDATE SCRIPT 3 3 1 0",
    "UPDATE SERVER 3 3 1 0",
    "UPDATE SERVERGROUP 3 7 1 0",
    "UPDATE SPACETRIGGER 3 6 1 0",
    "UPDATE STGPOOL 3 3 1 0",
    "UPDATE VOLUME 3 1 1 0",
    "UPDATE VOLHISTORY 3 4 1 0",
    "VALIDATE POLICYSET 3 2 1 0",
    "VARY ONLINE 3 2 1 1",
    "VARY OFFLINE 3 2 1 1",
    "AUDIT RECLAIM 3 7 1 0",
    "CLEANUP RECLAIM 5 7 1 0",
    "DELETE RECLAIM 3 7 1 0",
    "REMOVE RECLAIM 3 7 1 0",
    "CLEANUP ARCHDIR 5 7 1 0",
    "QUERY ARCHDIRCLEANUP 1 8 1 0",
    "CANCEL ARCHDIRCLEANUP 3 8 1 0",
    "RECREATE BITVECTORS 8 10 1 0",
    "DAUDIT - 4 0 1 1",
    "DDELETE ALLOBJECTS 4 4 1 1",
    "DDEFINE GROUP 4 5 1 1",
    "DDEFINE GROUPMEMBER 4 6 1 1",
    "DDEFINE CLASS 4 2 1 1",
    "DDEFINE OPERATION 4 2 1 1",
    "DDEFINE PARAMETER 4 5 1 1",
    "DDEFINE PARM 4 4 1 1",
    "DDEFINE TASKMEMBER 4 5 1 1",
    "DDEFINE TASK 4 4 1 1",
    "AUDIT ARCHDESCRIPTIONS 3 5 1 0",
    "CKPT - 4 0 1 1",
    "CHECK DATE 5 4 1 1",
    "DELETE ARCHDESCRIPTIONS 3 5 1 0",
    "DELETE OBJECT 3 6 1 0",
    "EVGEN - 4 0 1 1",
    "FLUSH - 5 0 1 1",
    "FNUM - 4 0 1 1",
    "HTML - 4 0 1 0",
    "ISDAMAGED - 3 0 0 1",
    "MAKEDAMAGED - 5 0 0 1",
    "MAKEUNDAMAGED - 5 0 0 1",
    "QRY CLOPTSET 3 8 0 0",
    "QRY CLOPTIONS 3 9 0 0",
    "QUIESCE TXNS 7 4 1 1",
    "RESOLVE - 7 0 1 1",
    "REPAIR VOLSEG 6 6 1 0",
    "RESTART TXNS 7 4 1 1",
    "SET CONTEXTMESSAGING 1 4 1 0",
    "RESET BACKUPOPTIMIZATION 3 7 1 0",
};

// Whether the database server gives transactions.
bool gServerGivesTxn = true;

// A command line run in a role, the code it answers and a part of its text.
struct RoleCase {
  // The command line as an issuer types it, in any case and with any abbreviation the command
  // table takes. RunInRoles also uses it to label failures.
  const char* text;
  // Handed to pkSetServerRole before the command runs. With 0 the program acts as the storage
  // agent, where a row whose agentServed is 0 answers RC_NOTAVAILABLE with BQX3604E; with 1 it
  // acts as the server and those rows reach their own handlers.
  int role;
  int rc;
  // Searched for with std::string::find, so it must not be null. An empty string is found at
  // position 0 of any text: such a case checks the return code only.
  const char* shown;
};

// What one command gave back. The code starts at -1, so an Outcome that was not filled in does not
// look like a success, which is 0.
struct Outcome {
  int rc = -1;
  std::string text;  // every line of the command's output
};

// A database server that gives transactions (or none, with
// gServerGivesTxn false) and answers nothing else: the agent's commands that
// need no rows.
class ScriptedTxnServer : public ::testing::Test {
 protected:
  // Installs transaction callbacks that always answer at once, then starts the transaction layer
  // on top of them. The callbacks have to be in place first, and the vector that was there before
  // is kept for TearDown to put back.
  void SetUp() override {
    SmTmClientVector server{};
    // The lambda reads the global at each call, not when it is installed, so a test can switch
    // transactions off in the middle of its body. It captures nothing, which is why the switch is
    // a global and not a member. The 7 only has to differ from 0: it makes the begin fail, and the
    // command then answers RC_NOTXN.
    server.tmBegin = [](tmidx*) { return gServerGivesTxn ? 0 : 7; };
    server.tmEnd = [](uint32_t, uint32_t, int) { return 0; };
    savedTm_ = smSetTmClientVector(&server);
    // A failed ASSERT here only leaves this function. CommandTestOn::SetUp asks HasFatalFailure
    // afterwards so that it does not go on without a transaction layer.
    ASSERT_EQ(tmInit(10, 0), 0);
  }
  void TearDown() override { smSetTmClientVector(&savedTm_); }
  SmTmClientVector savedTm_{};
};

// A database with the authority tables: the console administrator holds
// system authority, ADMIN1 is registered without any.
class AuthorityDatabase : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    // A fatal failure in the base leaves only the base's own SetUp, so it is asked for here;
    // without a working database each table call below would add a failure of its own and hide the
    // first one.
    if (HasFatalFailure()) return;
    // This first call creates the six authority tables; the second finds them and only inserts.
    // Both commit before any command runs, so commands see the rows from transactions of their
    // own. The ids must differ: System.Administrators is keyed by id, so an ADMIN1 with id 1 would
    // find the console's row and hold system authority.
    authrows::Register("SERVER_CONSOLE", 1, authrows::kSystem);
    // ADMIN1 gets a row in Administrators and none in the authority tables. The tests use it for
    // the answer RC_NOAUTH, which differs from the RC_ERROR an unregistered name gets.
    authrows::Register("ADMIN1", 2, authrows::kNone);
  }
};

// Everything a command test needs apart from its source of transactions and authority rows, which
// the base class supplies. Setup runs base first and teardown runs base last, because commands and
// their cleanup use what the base installs. Since the base depends on the template parameter, its
// members are reached through this-> or Base::.
template <class Base>
class CommandTestOn : public Base {
 protected:
  CommandTestOn() : service_(srcmsg::WithSourceMessages(srcmsg::NumbersUpTo(29316))) {}

  // Brings up the base, the message service, the process table and the trace, in that order, and
  // puts the switches that tests change into a known state. The ASSERTs stop at the first step
  // that fails, and the test body is then not run.
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    options_ = service_.options();
    // With this option on, starting a trace into a named file asks for system authority. The trace
    // test relies on it: ADMIN1 is refused when it names a file and allowed when it names none.
    options_->reqSysAuthOutFile = 1;
    ASSERT_EQ(procInit(), 0);
    ASSERT_EQ(TrInitMem(), 0);
    TrInitThrd();
    // The pause after a recorded HALT passes quickly.
    pkSetClockForTest(50, 0);
    // The switch is a global shared by all tests of the program, so each test starts from the
    // value that gives transactions, whatever ran before it.
    gServerGivesTxn = true;
    savedRole_ = pkIsServerRole();
  }
  // Undoes in the reverse direction what a test may have changed: the open transaction first, then
  // clock, role, transaction switch and recording, and the base last.
  void TearDown() override {
    // A test that runs commands without implied commit can leave a transaction open in command_.
    // It has to end here, while the base's transaction callbacks or database are still installed;
    // after Base::TearDown there would be nothing to end it with.
    admCleanupTxn(&command_);
    pkSetClockForTest(1, 0);
    pkSetServerRole(savedRole_);
    gServerGivesTxn = true;
    // Recording is a setting of the whole program, and the masking test turns it off. Left off, it
    // would make later checks of the recorded commands fail.
    admSetCommandRecording(1);
    Base::TearDown();
  }

  // Each case run in its role (0 the server role, 1 the agent): its code,
  // and the text it must show; the server role again afterwards.
  template <size_t N>
  void RunInRoles(const RoleCase (&cases)[N]) {
    // The checks are EXPECTs, so a failing case does not stop the others, and the trace line names
    // the command and role it belongs to. Every case sets its role, so cases for both roles can
    // stand in any order.
    for (const RoleCase& c : cases) {
      SCOPED_TRACE(std::string(c.text) + " role " + std::to_string(c.role));
      pkSetServerRole(c.role);
      Outcome out = Run(c.text);
      EXPECT_EQ(out.rc, c.rc) << out.text;
      EXPECT_NE(out.text.find(c.shown), std::string::npos) << out.text;
    }
    pkSetServerRole(0);
  }

  // Runs one command as `admin` and collects its output.
  Outcome Run(const std::string& text, const char* admin = "SERVER_CONSOLE", int impliedCommit = 1, int prompt = 0,
              int checkOnly = 0, int operatorAuthority = 1) {
    // Each command gets a stream of its own, while the descriptor command_ is shared by all
    // commands of a test. That is what lets a test follow a transaction from one command to the
    // next: txnStarted, rollback and schedulable keep what the last command left in them.
    OutputStream* stream = outtest::Open(0, 1);
    command_.outputStream = stream;
    // The descriptor borrows the caller's characters together with their length; it takes no copy
    // here. The string only has to live until Run returns, which a temporary argument does.
    command_.commandText = text.c_str();
    command_.commandLength = static_cast<int32_t>(text.size());
    // Cuts a name that is too long for the field and ends it with a null in every case.
    std::snprintf(command_.adminName, sizeof command_.adminName, "%s", admin);
    command_.operatorAuthority = operatorAuthority;
    Outcome out;
    // With checkOnly set the command is parsed and resolved but its handler is not run. With
    // prompt set, commands that want a confirmation answer RC_PROMPTED instead of acting; tests of
    // HALT and ACCEPT DATE depend on that.
    out.rc = admCommand(&command_, 2, impliedCommit, prompt, checkOnly);
    // Flushing has to come before the reading, and closing after it: the text is collected from
    // the flushed stream while that stream is still open.
    outFlush(stream, 0, out.rc);
    out.text = outtest::ReadCommandOutput(stream);
    outCloseStream(stream);
    // The stream is closed, but the descriptor lives on until TearDown hands it to admCleanupTxn.
    // Clearing the pointer keeps later users of the descriptor away from the closed stream.
    command_.outputStream = nullptr;
    return out;
  }

  outtest::OutputService service_;
  // Points into the options that service_ holds; it is set in SetUp and not owned here.
  ServerOptions* options_ = nullptr;
  int savedRole_ = 0;
  // The one descriptor behind all Run calls of a test, standing for an issuer's session. It starts
  // zeroed, which means no transaction is open.
  admCmdDesc command_{};
};
// Commands in the agent over a database server that only gives
// transactions; and commands whose issuer's authority is checked on rows.
using CommandTest = CommandTestOn<ScriptedTxnServer>;
using CommandDbTest = CommandTestOn<AuthorityDatabase>;

// Gives the full name in the form the messages and admResolveCommand use, for example "QUERY
// STATUS", or the verb alone for a row without an object, such as "HALT".
std::string Name(const AdmCommandRow& row) {
  return row.object != nullptr ? std::string(row.verb) + " " + row.object : std::string(row.verb);
}

// ---------------------------------------------------------------------------
// The command table
// ---------------------------------------------------------------------------

TEST_F(CommandTest, EveryRowResolvesAtItsMinimumsAndNotOneLetterShort) {
  // Sums the agentServed marks over all rows, to be compared with a fixed total after the loop.
  int served = 0;
  for (int i = 0; i < ADM_COMMAND_ROWS; ++i) {
    const AdmCommandRow& row = CommandTable[i];
    SCOPED_TRACE("row " + std::to_string(i + 1) + " " + Name(row));
    char expected[64];
    // Writes the row in the form of kRows, so that one string comparison covers all six
    // properties. Rows are compared by position, so a row added to the table, or moved in it,
    // needs the same change in kRows.
    std::snprintf(expected, sizeof expected, "%s %s %u %u %d %d", row.verb, row.object ? row.object : "-",
                  row.verbMinimum, row.objectMinimum, row.schedulable, row.agentServed);
    EXPECT_STREQ(expected, kRows[i]);
    served += row.agentServed;

    // Takes exactly the minimum number of letters. For "ACTIVATE POLICYSET 3 2" the verb becomes
    // "ACT" and the object "PO", and those two must be enough to find the row.
    std::string verb(row.verb, row.verbMinimum);
    std::string object = row.object ? std::string(row.object, row.objectMinimum) : "";
    char name[ADM_COMMAND_NAME_SIZE] = "";
    if (row.object == nullptr || !(std::strcmp(row.verb, "SHOW") == 0)) {
      EXPECT_EQ(admResolveCommand(verb.c_str(), row.object ? object.c_str() : nullptr, name), 0);
      EXPECT_EQ(Name(row), name);
    }
    // Typed as a command, in lower case, it resolves to the row too.
    std::string typed = verb + (row.object ? " " + object : "");
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The last argument asks for a check only. That makes it possible to type every row here: HALT
    // does not stop anything, and rows that the agent would refuse with RC_NOTAVAILABLE answer 0
    // as well.
    Outcome checked = Run(typed, "SERVER_CONSOLE", 1, 0, 1);
    EXPECT_EQ(checked.rc, 0) << checked.text;
    EXPECT_EQ(command_.schedulable, row.schedulable);

    // A minimum of 1 has no shorter form: one letter less would be an empty verb.
    if (row.verbMinimum > 1) {
      std::string shorter(row.verb, row.verbMinimum - 1);
      // Two results are right for a verb one letter short: it resolves to nothing, or it resolves
      // to another command. Only reaching this same row is an error.
      if (admResolveCommand(shorter.c_str(), row.object ? object.c_str() : nullptr, name) == 0) {
        EXPECT_NE(Name(row), name) << shorter;
      }
    }
    if (row.object != nullptr && row.objectMinimum > 1) {
      // The shortened object often is a valid abbreviation of another row. DELETE VOLHISTORY needs
      // four letters of its object; with three, "VOL" resolves to DELETE VOLUME, whose object
      // needs one. That is allowed, and so the name is compared and not the return code.
      std::string shorter(row.object, row.objectMinimum - 1);
      if (admResolveCommand(verb.c_str(), shorter.c_str(), name) == 0) {
        EXPECT_NE(Name(row), name) << shorter;
      }
    }
  }
  // The total of the last column of kRows. It changes whenever a row is given to the storage agent
  // or taken from it.
  EXPECT_EQ(served, 69);
  EXPECT_STREQ(CommandRCTable[14].name, "RC_NOTAVAILABLE");
  EXPECT_STREQ(CommandRCTable[11].severity, "WARNING");
  // Position 20 holds code 21, so a return code cannot simply be used as an index into this table.
  EXPECT_EQ(CommandRCTable[20].code, 21);  // no row for 20
}

TEST_F(CommandTest, EachRoleRunsItsHandlerOrAnswersNotAvailable) {
  // Goes through the whole table once per role. Rows whose handler refuses the command are run to
  // see the refusal; the others are only checked for which handler they have.
  for (int role : {0, 1}) {
    pkSetServerRole(role);
    for (int i = 0; i < ADM_COMMAND_ROWS; ++i) {
      const AdmCommandRow& row = CommandTable[i];
      AdmCommandHandler handler = admRowHandler(row);
      bool agentLeaves = role == 0 && row.agentServed == 0;
      // Checks both directions: a row the agent leaves to its database server has this handler,
      // and no other row has it in either role.
      EXPECT_EQ(handler == AdmDBCUnsup, agentLeaves) << Name(row);
      // Leaves out every row that has a real handler. Running those here would carry out commands
      // such as HALT, with their effects on the test program.
      if (!agentLeaves && handler != AdmNotAvailable) continue;
      SCOPED_TRACE("role " + std::to_string(role) + " " + Name(row));
      // The commands are typed by name alone, without the parameters they would need. That is
      // enough, since the refusal comes before any handler looks at parameters. SELECT is given
      // the rest of a statement.
      std::string typed = Name(row) + (std::strcmp(row.verb, "SELECT") == 0 ? " * from nodes" : "");
      Outcome out = Run(typed);
      // Both refusals share this code, so only the message tells them apart: BQX3604E for a
      // command the agent leaves to its server, and BQX2037E, followed by the command's name, for
      // one without a handler.
      EXPECT_EQ(out.rc, RC_NOTAVAILABLE) << out.text;
      if (agentLeaves) {
        EXPECT_NE(out.text.find("BQX3604E"), std::string::npos) << out.text;
      } else {
        EXPECT_NE(out.text.find("BQX2037E " + Name(row)), std::string::npos) << out.text;
      }
      EXPECT_EQ(out.text.find("not yet implemented"), std::string::npos);
    }
  }
  // The platform table's commands run their handlers: nothing is mounted.
  Outcome mount = Run("q mount");
  // The loop above ended with role 1, so this runs in the server role. Finding nothing to show is
  // not an error for QUERY MOUNT: the message comes with RC_OK.
  EXPECT_EQ(mount.rc, RC_OK);
  EXPECT_NE(mount.text.find("BQX2034E QUERY MOUNT"), std::string::npos) << mount.text;
}

// ---------------------------------------------------------------------------
// Parsing, routing and refusals
// ---------------------------------------------------------------------------

TEST_F(CommandTest, ResolutionParsingRoutingAndRefusals) {
  // The cases stand close to the edges of the rules. "QUERY S" fails where "Q SE" resolves,
  // because SESSION needs two letters; ACCEPT needs three. The same routed text gets BQX1712E from
  // the console and BQX1703E from ADMIN1, so the issuer is looked at before the target. An unknown
  // verb of 40 letters is shown cut to 31.
  struct Case {
    std::string text;
    const char* admin;
    int checkOnly;
    int rc;
    std::string shown;  // a part of the output, or "" for none
  } cases[] = {
      {"q sess", "SERVER_CONSOLE", 1, 0, ""},
      {"Q SE", "SERVER_CONSOLE", 1, 0, ""},
      {"QUERY S", "SERVER_CONSOLE", 0, RC_UNKNOWN, "BQX2000E Invalid command - QUERY S."},
      {"QUERY DRMEDIA", "SERVER_CONSOLE", 0, RC_UNKNOWN, "BQX2000E Invalid command - QUERY DRMEDIA."},
      {"q drm x", "ADMIN1", 0, RC_UNKNOWN, "BQX2000E Invalid command - QUERY DRM."},
      {"ACC D", "SERVER_CONSOLE", 1, 0, ""},
      {"AC D", "SERVER_CONSOLE", 0, RC_UNKNOWN, "BQX2000E"},
      {"SETRAWNOD", "SERVER_CONSOLE", 0, RC_UNKNOWN, "BQX2000E"},
      {"MACRO", "SERVER_CONSOLE", 0, RC_SYNTAX, "BQX2000E Invalid command - MACRO."},
      {"define script nightly", "SERVER_CONSOLE", 0, RC_NOTAVAILABLE, "BQX3604E"},
      {"query", "SERVER_CONSOLE", 0, RC_SYNTAX, "BQX2021E"},
      {"SRV1: q status", "SERVER_CONSOLE", 0, RC_SYNTAX, "BQX1712E"},
      // Without the server tables here the targets cannot be resolved.
      {"SRV1: q status", "ADMIN1", 0, RC_ERROR, "BQX1703E"},
      {"(GRP) q status", "ADMIN1", 0, RC_ERROR, "BQX1703E"},
      {"(GRP q status", "ADMIN1", 0, RC_UNKNOWN, "BQX2000E Invalid command - (GRP."},
      {"SRV1 :q", "ADMIN1", 0, RC_UNKNOWN, "BQX2000E Invalid command - SRV1."},
      {"SRV1:SRV2:q status", "ADMIN1", 0, RC_SYNTAX, "BQX1684E"},
      {"SRV1:show locks", "ADMIN1", 0, RC_SYNTAX, "BQX2000E Invalid command - SRV1:show locks."},
      {"update node a password=", "SERVER_CONSOLE", 0, RC_SYNTAX, "BQX2004E Missing value for keyword parameter - PASSWORD."},
      {"update node a 'b", "SERVER_CONSOLE", 0, RC_SYNTAX, "BQX2002E"},
      {"update node a = b", "SERVER_CONSOLE", 0, RC_SYNTAX, "BQX2005E"},
      {"update node a =b", "SERVER_CONSOLE", 0, RC_SYNTAX, "BQX2003E Illegal use of keyword parameter character (=) - =b."},
      {"", "SERVER_CONSOLE", 0, RC_SYNTAX, ""},
      {"   ", "SERVER_CONSOLE", 0, RC_SYNTAX, ""},
      {"a b c d e f g h i j k l m n o p q r s t u", "SERVER_CONSOLE", 0, RC_SYNTAX, "BQX2000E Invalid command - A."},
      {"q " + std::string(1600, 'x'), "SERVER_CONSOLE", 0, RC_SYNTAX, "BQX2000E Invalid command - Q."},
      {std::string(40, 'v'), "SERVER_CONSOLE", 0, RC_SYNTAX, "BQX2000E Invalid command - " + std::string(31, 'V') + "."},
      {"q " + std::string(40, 'o'), "SERVER_CONSOLE", 0, RC_SYNTAX, "BQX2020E"},
      {"commit x", "SERVER_CONSOLE", 0, RC_SYNTAX, "BQX2023E COMMIT: Extra parameter - x."},
  };
  for (const Case& c : cases) {
    // One case carries a token of 1600 letters, so only the first 60 characters of a command go
    // into the failure label.
    SCOPED_TRACE(c.text.substr(0, 60));
    Outcome out = Run(c.text, c.admin, 1, 0, c.checkOnly);
    EXPECT_EQ(out.rc, c.rc) << out.text;
    if (!c.shown.empty()) {
      // A syntax error without an expected text must leave the output empty: that holds for the
      // empty and the all-blank command line. The cases with rc 0 and no text are not held to
      // that.
      EXPECT_NE(out.text.find(c.shown), std::string::npos) << out.text;
    } else if (c.rc == RC_SYNTAX) {
      EXPECT_EQ(out.text, "");
    }
  }
  // A quoted token with doubled quotes, a value holding "=".
  admCmdDesc d{};
  // After the C++ escapes this reads x "a""b""c" k=b=c, which are three tokens.
  const std::string text = "x \"a\"\"b\"\"c\" k=b=c";
  int32_t count = 0;
  // Calls the parser directly and uses a descriptor only as storage. Tokens and values are
  // parallel arrays: the value of a keyword parameter stands at the same index as its keyword.
  ASSERT_EQ(admParseCommand(text.c_str(), static_cast<int32_t>(text.size()), d.tokenBuffer, d.tokens, d.values,
                            &count, ADM_TOKEN_BUFFER_SIZE), 0);
  // The outer quotes are dropped and each doubled quote inside becomes one, which leaves a"b"c.
  EXPECT_STREQ(d.tokens[1], "a\"b\"c");
  // Only the first equals sign separates keyword and value, so k=b=c gives the keyword k and the
  // value b=c.
  EXPECT_STREQ(d.values[2], "b=c");
}

TEST_F(CommandDbTest, TheAliasOfHaltRunsHaltAndHaltWithConfirmationPendingOnlyPrompts) {
  // Gives HALT a second name through the options. The lower-case "stopnow" below shows that the
  // alias is matched without regard to case, like the commands of the table.
  std::snprintf(options_->aliasHalt, sizeof options_->aliasHalt, "STOPNOW");
  for (const char* typed : {"stopnow", "HALT"}) {
    // The last argument sets prompt, so the command stops at its question. Without it, an
    // authorised HALT would really begin to stop the server inside the test program.
    Outcome out = Run(typed, "SERVER_CONSOLE", 1, 1);
    EXPECT_EQ(out.rc, RC_PROMPTED) << typed << out.text;
    EXPECT_NE(out.text.find("2234"), std::string::npos) << out.text;
  }
  // Being asked for confirmation must not have started the halt already.
  EXPECT_EQ(admHalting(), 0);
  // This one runs without prompt, so only the refusal of the parameter keeps the server up. The
  // next check shows that the first parameter q is accepted and that the one after it is the extra
  // one.
  EXPECT_EQ(Run("halt x").rc, RC_SYNTAX);
  EXPECT_NE(Run("halt q x").text.find("BQX2023E HALT: Extra parameter - x."), std::string::npos);
  // Neither prompt nor operator authority is given, so the authority check must answer before
  // anything is stopped. The name is looked up on the rows of the fixture, which is why this test
  // needs the database.
  Outcome refused = Run("halt", "ADMIN1", 1, 0, 0, 0);
  EXPECT_EQ(refused.rc, RC_NOAUTH);
  EXPECT_NE(refused.text.find("BQX2035E HALT: Administrator ADMIN1"), std::string::npos) << refused.text;
  EXPECT_EQ(admHalting(), 0);
}

TEST_F(CommandTest, WithoutATransactionIndexEveryCommandGets16ButHaltRuns) {
  // From here on the begin callback answers 7 instead of 0, so no command can get a transaction
  // index.
  gServerGivesTxn = false;
  Outcome status = Run("q status");
  EXPECT_EQ(status.rc, RC_NOTXN);
  // The message holds the full name for the typed "q status": the command is resolved before its
  // transaction is begun.
  EXPECT_NE(status.text.find("BQX2038E QUERY STATUS"), std::string::npos) << status.text;
  // With a transaction this command answers RC_NOTAVAILABLE in the agent, as other tests show. The
  // different code here proves that the transaction is begun before the handler is chosen and run.
  EXPECT_EQ(Run("define script x").rc, RC_NOTXN);
  // HALT goes on without a transaction: its own checks answer.
  Outcome halt = Run("halt x");
  EXPECT_EQ(halt.rc, RC_SYNTAX);
  EXPECT_NE(halt.text.find("BQX2023E HALT"), std::string::npos) << halt.text;
  // The failed begin leaves no transaction open, yet the descriptor is marked for rollback; the
  // two fields are independent and have to be checked together.
  EXPECT_EQ(command_.txnStarted, 0);
  EXPECT_EQ(command_.rollback, 1);
  // Only the session's mark of operator authority decides then.
  EXPECT_EQ(Run("halt", "ADMIN1", 1, 1, 0, 0).rc, RC_NOAUTH);
  // The same issuer with the mark set gets past the authority check and as far as the question.
  // Prompt is set in both calls, so HALT stops nothing here.
  EXPECT_EQ(Run("halt", "ADMIN1", 1, 1, 0, 1).rc, RC_PROMPTED);
}

TEST_F(CommandTest, TheTransactionStatesOfAnIssuerWithoutImpliedCommit) {
  // Zero as the third argument means no implied commit: the command begins a transaction and
  // leaves it open for the commands that follow, until COMMIT or ROLLBACK ends it.
  EXPECT_EQ(Run("q status", "SERVER_CONSOLE", 0).rc, RC_OK);
  EXPECT_EQ(command_.txnStarted, 1);
  EXPECT_EQ(Run("define script x", "SERVER_CONSOLE", 0).rc, RC_NOTAVAILABLE);
  // A command that fails inside an open transaction marks the whole transaction for rollback. It
  // stays open, and the commands below meet it in that state.
  EXPECT_EQ(command_.rollback, 1);
  // In a transaction marked for rollback even COMMIT is refused, as it would keep the work of a
  // series that failed. The refusals leave the transaction open, so they can be repeated; only
  // ROLLBACK gets the issuer out.
  for (const char* refused : {"q status", "commit"}) {
    Outcome out = Run(refused, "SERVER_CONSOLE", 0);
    EXPECT_EQ(out.rc, RC_NOTXN) << refused;
    EXPECT_NE(out.text.find("BQX2029E"), std::string::npos) << out.text;
    EXPECT_EQ(command_.txnStarted, 1);
  }
  EXPECT_EQ(Run("rollback", "SERVER_CONSOLE", 0).rc, RC_OK);
  EXPECT_EQ(command_.txnStarted, 0);
  // After the rollback a new command begins afresh, and with no failure in between the COMMIT is
  // taken.
  EXPECT_EQ(Run("q status", "SERVER_CONSOLE", 0).rc, RC_OK);
  EXPECT_EQ(Run("commit", "SERVER_CONSOLE", 0).rc, RC_OK);
  EXPECT_EQ(command_.txnStarted, 0);

  // A failed transaction meeting an implied commit is rolled back.
  EXPECT_EQ(Run("define script x", "SERVER_CONSOLE", 0).rc, RC_NOTAVAILABLE);
  // The message now is BQX2030E instead of BQX2029E, and the failed transaction is ended by this
  // command. The command itself still is not run, so the issuer has to give it again.
  Outcome out = Run("q status", "SERVER_CONSOLE", 1);
  EXPECT_EQ(out.rc, RC_NOTXN);
  EXPECT_NE(out.text.find("BQX2030E"), std::string::npos) << out.text;
  EXPECT_EQ(command_.txnStarted, 0);
}

// ---------------------------------------------------------------------------
// Recording and masking
// ---------------------------------------------------------------------------

TEST_F(CommandTest, NoPasswordReachesTheLogTheIssuerTheTraceOrARoutedText) {
  const std::string trace = service_.dir().path() + "/admcmd.trc";
  // Turns on the trace of the command processor before the trace file is opened, so that the
  // commands below are written to it. Each password is distinct, so a leak can be traced back to
  // its command.
  ASSERT_EQ(TrEnable(nullptr, "ADMCMD"), 0);
  ASSERT_EQ(TrBegin(nullptr, trace.c_str(), 0, 0), 0);
  // The cases reach the password in different ways: by position, by full and shortened keyword,
  // behind a server or group prefix, after a tab, and in lines that fail to parse. The record
  // always shows the resolved command name in capitals, with the parameters as they were typed.
  struct Case {
    std::string text;
    const char* admin;
    const char* recorded;  // the record's text, "" when not recorded
  } cases[] = {
      {"register node alice Secret01", "SERVER_CONSOLE", "REGISTER NODE alice ?***?"},
      {"REG N alice Secret02 contact=\"x y\"", "SERVER_CONSOLE", "REGISTER NODE alice ?***? contact=\"x y\""},
      {"register userid u Secret03", "SERVER_CONSOLE", "REGISTER USERID u ?***?"},
      {"update admin bob Secret04", "SERVER_CONSOLE", "UPDATE ADMIN bob ?***?"},
      {"upd adm bob PassW=Secret05", "SERVER_CONSOLE", "UPDATE ADMIN bob PassW=?***?"},
      {"upd node n1 pa=Secret06", "SERVER_CONSOLE", "UPDATE NODE n1 pa=?***?"},
      {"set serverpassword Secret07", "SERVER_CONSOLE", "SET SERVERPASSWORD ?***?"},
      {"def serv s2 serverpa=Secret08", "SERVER_CONSOLE", "DEFINE SERVER s2 serverpa=?***?"},
      {"define keyring k Secret09", "SERVER_CONSOLE", "DEFINE KEYRING k ?***?"},
      {"SRV1: reg node a Secret10", "ADMIN1", "SRV1: REGISTER NODE a ?***?"},
      {"(GRP) set serverp Secret11", "ADMIN1", "GRP: SET SERVERPASSWORD ?***?"},
      {"SRV1:SRV2:reg node a Secret12", "ADMIN1", ""},
      {"SRV1:show x password=Secret13", "ADMIN1", ""},
      {"reg node a\tb Secret14", "SERVER_CONSOLE", "REGISTER NODE a b ?***?"},
      {"update node a 'Secret15", "SERVER_CONSOLE", ""},
      // A keyword at the password's place is shown as typed.
      {"update node alice maxnummp=2", "SERVER_CONSOLE", "UPDATE NODE alice maxnummp=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome out = Run(c.text, c.admin);
    // This holds for every case, recorded or not: messages about a failed command quote parts of
    // its text and must quote them masked.
    EXPECT_EQ(out.text.find("Secret"), std::string::npos) << out.text;
    // An empty text only skips the search in the console. That no password is there is checked for
    // all cases together after the loop.
    if (c.recorded[0] != '\0') {
      // The console wraps long lines.
      std::string console = service_.console();
      for (char& ch : console)
        if (ch == '\n') ch = ' ';
      // The blank at the end closes the comparison: the record must stop after the expected text,
      // so anything left over behind the mask would be noticed. At the end of a line that blank is
      // the newline replaced above.
      EXPECT_NE(console.find(std::string("issued command: ") + c.recorded + " "), std::string::npos) << console;
    }
  }
  // This command is refused for its two server names, and the message quotes what was typed. The
  // quote must carry the mask in place of the password.
  EXPECT_NE(Run("SRV1:SRV2:reg node a Secret12", "ADMIN1").text.find("reg node a ?***?"), std::string::npos);
  // Ends the trace before the file is read, so that everything written is in it.
  ASSERT_EQ(TrEnd(nullptr), 0);
  TrDisable(nullptr, "ADMCMD");
  std::ifstream in(trace);
  std::stringstream traced;
  traced << in.rdbuf();
  // Proves that commands were traced at all. Without this check an empty file would pass the
  // search for passwords below.
  EXPECT_NE(traced.str().find("Command: "), std::string::npos);
  EXPECT_EQ(traced.str().find("Secret"), std::string::npos) << traced.str();
  EXPECT_EQ(service_.console().find("Secret"), std::string::npos) << service_.console();
  // The case with a tab between two words is recorded with a blank in its place, so no tab from a
  // command line gets into the log.
  EXPECT_EQ(service_.console().find('\t'), std::string::npos);

  // The routed text as the routing layer builds it.
  char buffer[ADM_TOKEN_BUFFER_SIZE];
  // Writable arrays, because the token pointers are of type char* and string literals cannot be
  // assigned to them.
  char register_[] = "REGISTER", node[] = "NODE", name[] = "a", password[] = "Secret16";
  char* tokens[ADM_MAX_TOKENS] = {register_, node, name, password};
  char* values[ADM_MAX_TOKENS] = {};
  // The routed form carries the text as typed together with its tokens. 19 is the length of "reg
  // node a Secret16".
  AdmRoutedCommand routed{"reg node a Secret16", 19, "REGISTER NODE", tokens, values, 4, 4, 4};
  int32_t length = 0;
  ASSERT_EQ(admHidePassword(&routed, buffer, &length, sizeof buffer), 0);
  // Only the returned length is used to build the string, so the check covers exactly what would
  // be sent.
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)).find("Secret"), std::string::npos) << buffer;
  // A missing command is answered with a code of its own and is not read.
  EXPECT_EQ(admHidePassword(nullptr, buffer, &length, sizeof buffer), 14);

  // Run files switch recording off.
  admSetCommandRecording(0);
  Run("q status");
  // No other command of this test is QUERY STATUS, so the record could only come from the call
  // just made.
  EXPECT_EQ(service_.console().find("issued command: QUERY STATUS"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Small commands
// ---------------------------------------------------------------------------

TEST_F(CommandTest, SmallCommandsAnswerAsTheyShould) {
  // The cases pair the two roles where they differ. ISSUE MESSAGE is a row the agent does not
  // serve, so its parameters are checked only with role 1, and with role 0 even a correct line
  // answers BQX3604E. The commands for the database engine answer BQX2039E in either role as long
  // as no engine calls are installed.
  const RoleCase cases[] = {
      {"fnum 1234567 12 2", 0, RC_OK, "Number: 1234567, W=12, D=2 -->"},
      {"fnum 1 2", 0, RC_SYNTAX, "BQX2022E FNUM"},
      {"resolve q se", 0, RC_OK, "Resolves to -->QUERY SESSION<--"},
      {"resolve show", 0, RC_OK, "Unknown command."},
      {"resolve", 0, RC_SYNTAX, "BQX2022E RESOLVE"},
      {"ckpt", 0, RC_NOTAVAILABLE, "BQX2039E CKPT"},
      {"flush", 1, RC_NOTAVAILABLE, "BQX2039E FLUSH"},
      {"quiesce txns", 0, RC_NOTAVAILABLE, "BQX2039E QUIESCE TXNS"},
      {"restart txns", 1, RC_NOTAVAILABLE, "BQX2039E RESTART TXNS"},
      {"issue message w Careful", 1, RC_OK, "Careful"},
      {"issue message x Careful", 1, RC_SYNTAX, "BQX2020E ISSUE MESSAGE: Invalid parameter - x."},
      {"issue message w", 1, RC_SYNTAX, "BQX2022E"},
      {"issue message w a b", 1, RC_SYNTAX, "BQX2023E"},
      {"issue message w Careful", 0, RC_NOTAVAILABLE, "BQX3604E"},
      {"evgen 99999", 0, RC_SYNTAX, "BQX2020E"},
  };
  RunInRoles(cases);

  // The engine's calls once it is there.
  static int quiesceTries = 0;
  // Starts zeroed, so the engine offers only the two calls set below.
  AdmDbVector db{};
  db.forceFlush = [] {};
  // Fails four times and succeeds from the fifth call on. The counter is static because the lambda
  // captures nothing, and it runs on between commands: the first QUIESCE must give up within four
  // calls, and the second one reaches the call that succeeds.
  db.quiesceUpdateTxns = [] { return ++quiesceTries >= 5 ? 0 : -1; };
  AdmDbVector before = admSetDbVector(&db);
  EXPECT_NE(Run("flush").text.find("Buffer pool dirty pages flushed."), std::string::npos);
  Outcome quiesce = Run("quiesce txns");
  EXPECT_EQ(quiesce.rc, RC_ERROR);
  EXPECT_NE(quiesce.text.find("Retry 2 in quiescing"), std::string::npos) << quiesce.text;
  // Giving up is reported on top of the retries, and the command ends with RC_ERROR.
  EXPECT_NE(quiesce.text.find("Failed to quiesce database update txns."), std::string::npos);
  EXPECT_EQ(Run("quiesce txns").rc, RC_OK);
  // Puts back the calls that were installed before, so that later tests meet the same state as
  // this one did.
  admSetDbVector(&before);

  // EVGEN gives each insert the type its text takes.
  EXPECT_EQ(Run("evgen 940").rc, RC_OK);
  // Message 940 takes a number, and EVGEN fills it with 0.
  EXPECT_NE(service_.console().find("Cancel request accepted for process 0."), std::string::npos);
  EXPECT_EQ(Run("evgen 2017").rc, RC_OK);
  // The inserts of message 2017 are texts, and each is filled with the same sample words. A number
  // passed for a text insert would be used as a pointer.
  EXPECT_NE(service_.console().find("Administrator TEST PARAMETER issued command: TEST PARAMETER"), std::string::npos);

  // QUERY SYSTEM: the banner before each of its 19 commands, failing or not.
  Outcome system = Run("q system");
  EXPECT_EQ(system.rc, RC_OK);
  size_t banners = 0;
  // Each search begins one character after the last hit, so every banner is counted once and the
  // loop ends at the first search that finds none.
  for (size_t at = system.text.find("*** --->"); at != std::string::npos; at = system.text.find("*** --->", at + 1))
    ++banners;
  EXPECT_EQ(banners, 19u) << system.text;
}

// ---------------------------------------------------------------------------
// Availability, status, options
// ---------------------------------------------------------------------------


// ACCEPT DATE needs system authority on the rows: the console administrator
// is only prompted, ADMIN1 (registered without authority) is refused and an
// administrator that is not registered gets the failure.
TEST_F(CommandDbTest, AcceptDateChecksSystemAuthorityOnTheRows) {
  // Prompt is set, so the command passes the authority check and stops at its question, before any
  // date is accepted.
  Outcome prompted = Run("accept date", "SERVER_CONSOLE", 1, 1);
  EXPECT_EQ(prompted.rc, RC_PROMPTED) << prompted.text;
  EXPECT_NE(prompted.text.find("893"), std::string::npos) << prompted.text;
  Outcome refused = Run("accept date", "ADMIN1");
  EXPECT_EQ(refused.rc, RC_NOAUTH);
  EXPECT_NE(refused.text.find("BQX2035E ACCEPT DATE: Administrator ADMIN1"), std::string::npos) << refused.text;
  // A name without a row in Administrators is a different case from a registered one without
  // authority: the check itself fails, and the code is RC_ERROR and not RC_NOAUTH.
  Outcome unknown = Run("accept date", "NOBODY");
  EXPECT_EQ(unknown.rc, RC_ERROR);
  EXPECT_NE(unknown.text.find("BQX2032E ACCEPT DATE"), std::string::npos) << unknown.text;
}
TEST_F(CommandDbTest, SessionsStatusAndOptions) {
  PackedDate now;
  LocalDate(&now);
  // Gives the administration its start state and the current date before sessions are enabled,
  // disabled and shown.
  ASSERT_EQ(admInitPart1(1, now), 0);
  EXPECT_EQ(Run("disable sessions").rc, RC_OK);
  EXPECT_EQ(admServerDisabled(), 1);
  EXPECT_NE(Run("enable sess").text.find("BQX2096I"), std::string::npos);
  EXPECT_EQ(admServerDisabled(), 0);
  // Neither this command nor the next may change anything: one has a parameter too many, the other
  // an issuer without authority. The check after them shows that sessions are still enabled.
  EXPECT_EQ(Run("disable sessions now").rc, RC_SYNTAX);
  EXPECT_EQ(Run("disable sessions", "ADMIN1", 1, 0, 0, 0).rc, RC_NOAUTH);
  EXPECT_EQ(admServerDisabled(), 0);

  Outcome status = Run("q status");
  EXPECT_EQ(status.rc, RC_OK);
  EXPECT_NE(status.text.find("Linux/i386"), std::string::npos) << status.text;
  EXPECT_NE(status.text.find("Availability"), std::string::npos) << status.text;
  // The default format and the graphical one are told apart by this mark alone; here it must be
  // missing, and with format=gui it must be there.
  EXPECT_EQ(status.text.find("(GUI)"), std::string::npos);
  Outcome gui = Run("q status format=gui");
  EXPECT_NE(gui.text.find("(GUI)"), std::string::npos) << gui.text;
  // Other queries know a detailed format, but QUERY STATUS refuses it.
  EXPECT_EQ(Run("q status format=detailed").rc, RC_SYNTAX);
  EXPECT_EQ(Run("q status a b").rc, RC_SYNTAX);

  // The asterisk is a wildcard and the case of the pattern does not matter: txn* finds
  // TxnGroupMax.
  Outcome txn = Run("q option txn*");
  EXPECT_EQ(txn.rc, RC_OK) << txn.text;
  EXPECT_NE(txn.text.find("TxnGroupMax"), std::string::npos) << txn.text;
  // A pattern without a match is answered with RC_SYNTAX, unlike QUERY MOUNT, which reports an
  // empty result with RC_OK.
  Outcome none = Run("q option nosuchoption*");
  EXPECT_EQ(none.rc, RC_SYNTAX);
  EXPECT_NE(none.text.find("BQX2034E QUERY OPTION"), std::string::npos) << none.text;
  EXPECT_EQ(Run("q option a b").rc, RC_SYNTAX);
  EXPECT_EQ(Run("q option x=y").rc, RC_SYNTAX);
}

// ---------------------------------------------------------------------------
// Trace and process commands
// ---------------------------------------------------------------------------

TEST_F(CommandDbTest, TraceAndProcessCommandsCheckTheirTokensAndAuthority) {
  const std::string file = service_.dir().path() + "/t.trc";
  // The trace size is tried on both sides of its range: 0 and 65536 are refused here, and 65535 is
  // accepted further down. The keyword cannot be shortened to MAXS. Process 4711 does not exist,
  // yet ADMIN1 gets RC_NOAUTH for it, so authority is checked before the process is looked up.
  struct Case {
    std::string text;
    const char* admin;
    int rc;
    const char* shown;
  } cases[] = {
      {"trace begin " + file + " MAXSIZE=0", "SERVER_CONSOLE", RC_SYNTAX, "BQX2020E"},
      {"trace begin " + file + " MAXSIZE=65536", "SERVER_CONSOLE", RC_SYNTAX, "BQX2020E"},
      {"trace begin " + file + " MAXS=10", "SERVER_CONSOLE", RC_SYNTAX, "BQX2020E"},
      {"trace begin " + file + " MAXSIZE=1 x", "SERVER_CONSOLE", RC_SYNTAX, "BQX2023E"},
      {"trace vektrcfm", "SERVER_CONSOLE", RC_SYNTAX, "BQX2508E"},
      {"trace begin " + file, "ADMIN1", RC_NOAUTH, "BQX2035E"},
      {"trace enable", "SERVER_CONSOLE", RC_SYNTAX, "BQX2022E"},
      {"q trace x", "SERVER_CONSOLE", RC_SYNTAX, "BQX2023E"},
      {"cancel process 0", "SERVER_CONSOLE", RC_SYNTAX, "BQX2020E"},
      {"cancel process x", "SERVER_CONSOLE", RC_SYNTAX, "BQX2020E"},
      {"cancel process", "SERVER_CONSOLE", RC_SYNTAX, "BQX2022E"},
      {"cancel process 1 2", "SERVER_CONSOLE", RC_SYNTAX, "BQX2023E"},
      {"cancel process 4711", "SERVER_CONSOLE", RC_NOTFOUND, "BQX0942E"},
      {"cancel process 4711", "ADMIN1", RC_NOAUTH, "BQX2035E"},
      {"q process", "SERVER_CONSOLE", RC_NOTFOUND, ""},
      {"q process 4711", "SERVER_CONSOLE", RC_NOTFOUND, "BQX0942E"},
      {"q process x=1", "SERVER_CONSOLE", RC_SYNTAX, "BQX2020E QUERY PROCESS: Invalid parameter - X."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome out = Run(c.text, c.admin);
    EXPECT_EQ(out.rc, c.rc) << out.text;
    EXPECT_NE(out.text.find(c.shown), std::string::npos) << out.text;
  }
  // None of the refused commands above may have started a trace on its way.
  EXPECT_EQ(TrIsActive(), 0);
  EXPECT_EQ(Run("trace enable admcmd").rc, RC_OK);
  // The largest size that is accepted, one below the 65536 refused above.
  EXPECT_EQ(Run("trace begin " + file + " MAXSIZE=65535").rc, RC_OK);
  EXPECT_EQ(TrIsActive(), 1);
  EXPECT_NE(Run("q trace").text.find(file), std::string::npos);
  EXPECT_EQ(Run("trace end").rc, RC_OK);
  EXPECT_EQ(TrIsActive(), 0);
  EXPECT_EQ(Run("trace disable").rc, RC_OK);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // A trace can hold what issuers typed, so only the owner may read or write its file. The mask
  // takes the file type bits out of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Without a file name the trace needs no authority.
  options_->reqSysAuthOutFile = 1;
  EXPECT_EQ(Run("trace begin", "ADMIN1").rc, RC_OK);
  EXPECT_EQ(Run("trace end", "ADMIN1").rc, RC_OK);
}

// ---------------------------------------------------------------------------
// HELP
// ---------------------------------------------------------------------------

class HelpTest : public CommandTest {
 protected:
  // Puts a help file where the command looks for it, in the service's directory. The default name
  // is the one read with role 0. Binary mode keeps offsets in the file exact, and truncation
  // removes whatever a longer earlier file left behind.
  void Write(const std::string& bytes, const std::string& name = "kvoserv.hlp") {
    std::ofstream out(service_.dir().path() + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A menu interleaved with topics, a menu entry continued by a second one.
  static std::vector<helpfile::Topic> Topics() {
    using helpfile::Topic;
    // A topic's last field is the index in this list of the topic that continues it, and 0 means
    // none. Entry 2 goes on at entry 3. Menu numbers count the menu entries only, so "help 2"
    // means entry 2 here although QUERY NODE stands between the two entries.
    std::vector<Topic> t = {
        {helpfile::kMenuType, "First menu entry", "first text\n", 0},
        {helpfile::kTopicType, "QUERY NODE", "query node text\n", 0},
        {helpfile::kMenuType, "Second menu entry", "second part one~", 3},
        {helpfile::kTopicType, "Second (continued)", "second part two\n", 0},
        {helpfile::kTopicType, "BQX2017", "message 2017 text\n", 0},
        {helpfile::kTopicType, "BQZ2100", "message 2100 text\n", 0},
        {helpfile::kTopicType, "MEMORY", "memory text\n", 0},
        {helpfile::kTopicType, "ALL ABOUT QUERY STATUS", "status text\n", 0},
    };
    return t;
  }
};

TEST_F(HelpTest, TheMenuEntriesMessagesAndCommands) {
  Write(helpfile::Build(Topics()));
  // A number is taken as a menu entry or as a message depending on its size: 0 and 3 miss the menu
  // of two entries, while 2017 and 2999 are looked up as messages. Message 2100 is found although
  // its topic starts with BQZ, and "h q stat" finds the topic whose title only ends with the
  // command. "q nothing" is no command, whereas HALT is one without a topic.
  struct Case {
    const char* text;
    int rc;
    std::string shown;
  } cases[] = {
      {"help", RC_OK, "  1 - First menu entry~\n  2 - Second menu entry~\n"},
      {"help 2", RC_OK, "second part one~\nsecond part two~\n"},
      {"help 1", RC_OK, "first text~\n"},
      {"help 0", RC_SYNTAX, "BQX2303E"},
      {"help 3", RC_SYNTAX, "BQX2303E"},
      {"help 3X", RC_SYNTAX, "BQX2302E"},
      {"help 2017", RC_OK, "message 2017 text"},
      {"help 2100", RC_OK, "message 2100 text"},
      {"help BQX2017I", RC_OK, "message 2017 text"},
      {"help 2999", RC_NOTFOUND, "BQX2307E"},
      {"help q node", RC_OK, "query node text"},
      {"h q stat", RC_OK, "status text"},
      {"help memo", RC_OK, "memory text"},
      {"help q nothing", RC_SYNTAX, "BQX2305E"},
      {"help halt", RC_NOTFOUND, "BQX2306E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome out = Run(c.text);
    EXPECT_EQ(out.rc, c.rc) << out.text;
    EXPECT_NE(out.text.find(c.shown), std::string::npos) << out.text;
  }
  // The language's own file comes before the general one.
  ASSERT_EQ(mkdir((service_.dir().path() + "/en_US").c_str(), 0700), 0);
  Write(helpfile::Build({{helpfile::kMenuType, "Own language", "x\n", 0}}), "en_US/kvoen_US.hlp");
  EXPECT_NE(Run("help").text.find("Own language"), std::string::npos);
}

TEST_F(HelpTest, ABadFileIsReportedAndNeverReadOutsideItself) {
  // Nothing has been written yet, so this is the answer when there is no help file at all.
  Outcome none = Run("help");
  EXPECT_EQ(none.rc, RC_IOERROR);
  EXPECT_NE(none.text.find("BQX2300E"), std::string::npos) << none.text;

  std::vector<helpfile::Topic> looping = Topics();
  looping[3].continuation = 2;  // back to the entry that began the chain
  std::vector<helpfile::Topic> outside = Topics();
  // The table has eight entries, so index 500 lies far outside it.
  outside[2].continuation = 500;
  std::vector<helpfile::Topic> self = Topics();
  // An entry 0 continued by 0 is an ordinary entry, since 0 ends a chain. The entry that continues
  // itself has to be another one, and entry 2 is used for it.
  self[0].continuation = 0;
  self[2].continuation = 2;
  const std::string good = helpfile::Build(Topics());
  std::string longText = good;
  // Overwrites a field of four bytes in the first table entry. The value is 15 below the largest
  // signed 32-bit number, so adding a text offset above 15 to it would overflow such a number; a
  // bounds check that adds first would be passed by mistake.
  helpfile::PutFour(&longText, helpfile::kHeaderRecordSize + 8, 0x7FFFFFF0u);  // entry 0's length
  // The codes show how far the reading got. Damage to a chain or a text is found when that topic
  // is shown and gives RC_IOERROR; a file cut in its header or table cannot be loaded and gives
  // RC_NOMEMORY for any request.
  struct Case {
    const char* what;
    std::string bytes;
    const char* text;
    int rc;
    const char* shown;
  } cases[] = {
      {"looping chain", helpfile::Build(looping), "help 2", RC_IOERROR, "BQX2304E"},
      {"chain outside the table", helpfile::Build(outside), "help 2", RC_IOERROR, "BQX2304E"},
      {"entry continued by itself", helpfile::Build(self), "help 2", RC_IOERROR, "BQX2304E"},
      {"text past the end", longText, "help 1", RC_IOERROR, "BQX2304E"},
      {"cut in the texts", good.substr(0, good.size() - 20), "help memo", RC_IOERROR, "BQX2304E"},
      {"cut in the table", good.substr(0, 200), "help", RC_NOMEMORY, "BQX2301E"},
      {"cut in the header", good.substr(0, 3), "help", RC_NOMEMORY, "BQX2301E"},
      {"empty", "", "help", RC_NOMEMORY, "BQX2301E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case replaces the file completely, so no case depends on the one before it, and the
    // file has to be read anew for each command.
    Write(c.bytes);
    Outcome out = Run(c.text);
    EXPECT_EQ(out.rc, c.rc) << out.text;
    EXPECT_NE(out.text.find(c.shown), std::string::npos) << out.text;
  }
}

TEST_F(HelpTest, TheBuiltHelpFileServesTheMenuAndTheAgentsCommands) {
  std::ifstream in(std::string(ZOZ_SOURCE_DIR) + "/command/help.txt");
  std::stringstream source;
  source << in.rdbuf();
  // Sends the help source through the same parser and builder as the test files above, so a source
  // they cannot handle shows up here.
  Write(helpfile::Build(helpfile::Parse(source.str())));
  EXPECT_NE(Run("help").text.find("  1 - Using the HELP command"), std::string::npos);
  Outcome two = Run("help 2");
  EXPECT_NE(two.text.find("BQX2037E"), std::string::npos) << two.text;  // the continued part
  for (const char* command : {"help halt", "help q status", "help q option", "help q sess", "help enable sess"}) {
    Outcome out = Run(command);
    EXPECT_EQ(out.rc, RC_OK) << command << out.text;
  }
}

// The help files the build makes: in both roles every row of the command
// table has its topic, which gives the command's syntax: its name with the
// capitals of its shortest abbreviation, then every keyword its parser
// accepts in the same form, and what the command does (never the name alone
// that the compiler gives a command the help sources miss); the commands the
// agent leaves to its database server say so, the server's BACKUP DB,
// PREPARE, MOVE DATA and EXPIRE INVENTORY give their syntax, and every
// message with an identifier has its topic.
TEST_F(HelpTest, TheBuiltHelpFilesHaveATopicForEveryCommandAndMessage) {
  const std::vector<parserkw::Source> program = parserkw::ReadProgram(ZOZ_SOURCE_DIR, ZOZ_BINARY_DIR);
  // Maps each command name to the name of its handler by reading the source text of the table.
  // Handlers of the two smaller tables are added below, and the scan for keywords starts from all
  // of them.
  std::map<std::string, std::string> handlers =
      parserkw::Handlers(parserkw::ReadText(std::string(ZOZ_SOURCE_DIR) + "/dispatch/command_table.cpp"));
  const std::map<std::string, std::string> platform =
      parserkw::Handlers(parserkw::ReadText(std::string(ZOZ_SOURCE_DIR) + "/devadmin/pvr_platform_cmds.cpp"));
  // Insert does not replace an entry that is already there, so for a name in both tables the
  // handler of the command table counts.
  handlers.insert(platform.begin(), platform.end());
  // Has to agree with platformRows further down, which lists the same ten commands by hand. A
  // command added to the platform table stops the test here until it is listed there too.
  ASSERT_EQ(platform.size(), 10u);
  const std::map<std::string, std::string> serverRole =
      parserkw::Handlers(parserkw::ReadText(std::string(ZOZ_SOURCE_DIR) + "/dispatch/server_role_table.cpp"));
  handlers.insert(serverRole.begin(), serverRole.end());
  int serverRoleCount = 0;
  const AdmCommandRow* serverRoleRows = admServerRoleRows(&serverRoleCount);
  // Compares the rows read from the source with those the program holds, so rows the text scan
  // misses do not go unchecked.
  ASSERT_EQ(serverRole.size(), static_cast<size_t>(serverRoleCount));
  size_t withKeywords = 0;
  std::map<std::string, std::map<std::string, int>> keywords;
  for (const auto& [name, handler] : handlers) {
    // Gives each keyword the parser accepts with the number of letters it needs at least. A
    // command without keywords gets an empty map, and its keyword check has nothing to do.
    keywords[name] = parserkw::Keywords(program, handler);
    if (!keywords[name].empty()) ++withKeywords;
  }
  EXPECT_GT(withKeywords, 120u);  // the scan reads the parsers, not nothing
  // The syntax a topic must give: its first line begins with the command's
  // name in the capitals of its abbreviation, and it names every keyword.
  auto checkSyntax = [&](const std::string& name, const std::string& abbreviated, const std::string& text) {
    SCOPED_TRACE(name + "\n" + text);
    // Searching backwards from position 0 can only match at the start, so this asks whether the
    // text begins with the abbreviated name.
    EXPECT_EQ(text.rfind(abbreviated, 0), 0u);
    // The name must end there too: either the text is over, or a blank or the line mark follows.
    // Otherwise a longer word that begins alike would pass.
    EXPECT_TRUE(text.size() == abbreviated.size() || text[abbreviated.size()] == ' ' ||
                text[abbreviated.size()] == '~');
    EXPECT_EQ(text.find("The capitals are the shortest abbreviation"), std::string::npos);
    EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 2);  // the syntax and what the command does
    // The word must appear with the capitals of its minimum, so a keyword whose minimum changes in
    // the parser fails here until the help text follows.
    for (const auto& [keyword, minimum] : keywords[name])
      EXPECT_TRUE(parserkw::HasWord(text, parserkw::Abbreviated(keyword, minimum))) << keyword << "/" << minimum;
  };
  for (int role : {0, 1}) {
    // Each role reads a help file of its own name, and both are checked with the same loops.
    const std::string file = role == 0 ? "kvoserv.hlp" : "kvosrvr.hlp";
    SCOPED_TRACE(file);
    std::ifstream in(std::string(ZOZ_BINARY_DIR) + "/" + file, std::ios::binary);
    ASSERT_TRUE(in.good());
    std::stringstream bytes;
    bytes << in.rdbuf();
    // Copies the built file under its own name into the service's directory, where HELP reads it
    // in the role set next.
    Write(bytes.str(), file);
    pkSetServerRole(role);
    for (int i = 0; i < ADM_COMMAND_ROWS; ++i) {
      const AdmCommandRow& row = CommandTable[i];
      Outcome out = Run("help " + Name(row));
      EXPECT_EQ(out.rc, RC_OK) << Name(row) << "\n" << out.text;
      EXPECT_EQ(out.text.find("BQX2306E"), std::string::npos) << out.text;
      // Puts the minimum number of letters in capitals and the rest in small ones: ACTIVATE
      // POLICYSET with 3 and 2 becomes "ACTivate POlicyset".
      std::string abbreviated = parserkw::Abbreviated(row.verb, static_cast<int>(row.verbMinimum));
      if (row.object != nullptr)
        abbreviated += " " + parserkw::Abbreviated(row.object, static_cast<int>(row.objectMinimum));
      checkSyntax(Name(row), abbreviated, out.text);
      if (role == 0 && row.agentServed == 0) {
        EXPECT_NE(out.text.find("BQX3604E"), std::string::npos) << Name(row) << "\n" << out.text;
      }
    }
    // The platform table's commands, which both roles run.
    const struct {
      const char* name;
      const char* abbreviated;
    } platformRows[] = {{"QUERY MOUNT", "Query MOunt"},     {"QUERY REQUEST", "Query REQuest"},
                        {"CANCEL REQUEST", "CANcel REQuest"}, {"REPLY", "REPly"},
                        {"QUERY LIBRARY", "Query LIBRary"}, {"QUERY DRIVE", "Query DRive"},
                        {"DDTRACE START", "DDTrace STart"}, {"DDTRACE END", "DDTrace END"},
                        {"DDTRACE GET", "DDTrace GET"},     {"QUERY MEDIA", "Query MEDia"}};
    // The expected abbreviations are written out by hand, since these commands have no row in
    // CommandTable to take the minimums from. The count check ties each name to the platform
    // source.
    for (const auto& p : platformRows) {
      ASSERT_EQ(platform.count(p.name), 1u) << p.name;
      Outcome out = Run(std::string("help ") + p.name);
      EXPECT_EQ(out.rc, RC_OK) << p.name << "\n" << out.text;
      EXPECT_EQ(out.text.find("BQX3604E"), std::string::npos) << out.text;
      checkSyntax(p.name, p.abbreviated, out.text);
    }
    // The server role's own rows (libraries, drives, paths): the program
    // runs them in the server role only, but both files give their syntax,
    // and the agent's says where they run.
    for (int i = 0; i < serverRoleCount; ++i) {
      const AdmCommandRow& row = serverRoleRows[i];
      Outcome out = Run("help " + Name(row));
      EXPECT_EQ(out.rc, RC_OK) << Name(row) << "\n" << out.text;
      // Every row of this table is expected to have an object; the test for a null object made for
      // CommandTable is not repeated here.
      std::string abbreviated = parserkw::Abbreviated(row.verb, static_cast<int>(row.verbMinimum)) + " " +
                                parserkw::Abbreviated(row.object, static_cast<int>(row.objectMinimum));
      checkSyntax(Name(row), abbreviated, out.text);
      // Compares two truth values, so it covers both files: the note has to be in the agent's
      // topic and must not be in the server's.
      EXPECT_EQ(out.text.find("has no such command") != std::string::npos, role == 0) << Name(row) << out.text;
    }
    // Whole topics: a command both roles run, one the agent leaves to its
    // database server, one not built, one of the platform table.
    const std::string domain =
        "DEFine DOmain domain_name [DESCription=text] [BACKRETention=30|days] [ARCHRETention=365|days]~\n"
        "Defines a policy domain. Needs system authority.~\n";
    const struct {
      const char* text;
      std::string topic;
    } whole[] = {
        {"help q sess",
         "Query SEssion [session_number] [Format=Standard|Detailed|Gui] [MINTIMethreshold=minutes]~\n"
         "    [MAXTHRoughput=kilobytes_per_second]~\n"
         "Shows the sessions of the server.~\n"},
        {"help def dom",
         role == 0 ? domain + "The storage agent leaves this command to its database server (message BQX3604E).~\n"
                   : domain},
        {"help export node",
         "EXPort Node~\nExports client nodes and their data.~\n" +
             std::string(role == 0 ? "The storage agent leaves this command to its database server (message "
                                     "BQX3604E).~\n"
                                   : "This command is not part of this build: it is answered by message BQX2037E.~\n")},
        {"help can req",
         "CANcel REQuest request_number|ALl [PERManent]~\n"
         "Cancels mount requests; PERMANENT marks the volume as not available.~\n"},
    };
    for (const auto& w : whole) {
      Outcome out = Run(w.text);
      EXPECT_EQ(out.rc, RC_OK) << w.text;
      // Compares the whole text and not a part, so an extra line, a missing line or a changed line
      // break in these topics is noticed as well.
      EXPECT_EQ(out.text, w.topic) << w.text;
    }
    // Identifiers above 19999 are printed in hexadecimal: 71ac is 7*4096 + 1*256 + 10*16 + 12 =
    // 29100, so all five spellings must lead to the same topic. The trailing E of 71ACE is the
    // severity letter and not a fifth digit.
    struct Case {
      const char* text;
      const char* shown;
    } cases[] = {
        {"help 2306", "BQX2306E No help is available for the command %s."},
        {"help bqx2017i", "BQX2017I"},
        {"help 8999", "not part"},  // no message 8999: 2307
        // A message above 19999 by the identifier the console prints, with
        // and without its letter, by its hexadecimal digits and by number.
        {"help BQX71acE", "BQX71acE Database backup stream"},
        {"help bqx71ac", "BQX71acE Database backup stream"},
        {"help 71ac", "BQX71acE Database backup stream"},
        {"help 71ACE", "BQX71acE Database backup stream"},
        {"help 29100", "BQX71acE Database backup stream"},
        // The stand-alone modes, which are no commands of a running server.
        {"help restore db", "A stand-alone mode"},
        {"help dumpdb", "A stand-alone mode"},
        {"help 4", "RESTORE DB"},  // the menu entry of the stand-alone modes
    };
    for (const Case& c : cases) {
      Outcome out = Run(c.text);
      // The text "not part" marks the one case that must fail and is not looked for in the output.
      // There the code and BQX2307E are checked instead.
      if (std::string(c.shown) == "not part") {
        EXPECT_EQ(out.rc, RC_NOTFOUND) << out.text;
        EXPECT_NE(out.text.find("BQX2307E"), std::string::npos) << out.text;
      } else {
        EXPECT_EQ(out.rc, RC_OK) << c.text << "\n" << out.text;
        EXPECT_NE(out.text.find(c.shown), std::string::npos) << c.text << "\n" << out.text;
      }
    }
  }
  // The loop above ended with role 1 and its help file, so these syntax lines are read from the
  // server's topics.
  const struct {
    const char* text;
    const char* shown;
  } syntax[] = {{"help backup db", "BAckup DB DEVclass=class"},
                {"help prepare", "Prepare [DEVclass=class] [PLANPrefix=prefix]"},
                {"help move data", "MOVe Data volume_name [STGpool=pool_name]"},
                {"help expire inventory", "EXPIre Inventory [Quiet=No|Yes]"}};
  for (const auto& c : syntax) {
    Outcome out = Run(c.text);
    EXPECT_EQ(out.rc, RC_OK) << c.text << "\n" << out.text;
    EXPECT_NE(out.text.find(c.shown), std::string::npos) << c.text << "\n" << out.text;
  }
  pkSetServerRole(0);
}

// ---------------------------------------------------------------------------
// SHOW
// ---------------------------------------------------------------------------

TEST_F(CommandTest, ShowMatchesItsSubcommandsAndChecksTheirArgumentsInBothRoles) {
  // Arguments are checked before the role matters for some subcommands: "dbpagelsn X" gives the
  // same syntax error in both, while a correct "lsnf hex" is left to the database server by the
  // agent. For THREADLAUNCH the numbers are depth and children per thread, so "6 2" asks for
  // 1+2+4+8+16+32+64 = 127 threads.
  const RoleCase cases[] = {
      // ARCHIVES needs one letter; the agent leaves it to its database server.
      {"show a", 0, RC_NOTAVAILABLE, "BQX3604E"},
      {"show a", 1, RC_NOTAVAILABLE, "BQX2037E SHOW"},
      // AF is short of AFFINITYCLUSTER and no platform command either.
      {"show af", 0, RC_UNKNOWN, "BQX2000E Invalid command - SHOW AF."},
      {"show af", 1, RC_UNKNOWN, "BQX2000E Invalid command - SHOW AF."},
      {"show xyzzy", 1, RC_UNKNOWN, "BQX2000E Invalid command - SHOW XYZZY."},
      {"show", 0, RC_SYNTAX, "BQX2022E SHOW"},
      {"show lsn", 1, RC_SYNTAX, "BQX2022E SHOW"},
      {"show lsnf decimal", 0, RC_SYNTAX, "BQX2020E SHOW: Invalid parameter - DECIMAL."},
      {"show lsnf hex", 0, RC_NOTAVAILABLE, "BQX3604E"},
      // The server role without a running log says so.
      {"show lsnf hex", 1, RC_NOTAVAILABLE, "BQX2039E SHOW"},
      {"show logstats", 1, RC_NOTAVAILABLE, "BQX2039E SHOW"},
      {"show dbpagelsn X", 1, RC_SYNTAX, "Invalid page X."},
      {"show dbpagelsn X", 0, RC_SYNTAX, "Invalid page X."},
      {"show lvmdna disk", 0, RC_SYNTAX, "BQX2020E SHOW: Invalid parameter - DISK."},
      {"show smpbit 1", 0, RC_SYNTAX, "BQX2022E"},
      {"show threadlaunch A", 0, RC_SYNTAX, "BQX2020E SHOW: Invalid parameter - A."},
      // A tree of 127 threads is more than one command may start.
      {"show threadlaunch 6 2", 1, RC_SYNTAX, "BQX2020E SHOW: Invalid parameter - 2."},
      {"show threadlaunch 1 2 3", 1, RC_SYNTAX, "BQX2022E"},
      {"show sqltables", 0, RC_OK, "No mapped tables found."},
      {"show time", 1, RC_OK, "UTC (GMT) Date/Time is: "},
      {"show time", 0, RC_OK, "Server Date/Time"},
      {"show time", 1, RC_OK, "Last Noted Date/Time is: "},
      {"show numsessions", 0, RC_OK, ""},
      {"show sspool", 1, RC_NOTAVAILABLE, "BQX2037E"},
      {"show datamover", 0, RC_OK, "No data mover have been defined."},
      // A REMOVEVOL value that is no number removes nothing.
      {"show scratchvolerr removevol=abc", 0, RC_OK, "No entries found on scratch volume error list"},
      {"show scratchvolumeerr removevol=12", 1, RC_OK, "Didn't find entry 12"},
      {"show asvol", 0, RC_OK, "No acquired removable volumes."},
      {"show asmounted", 1, RC_OK, "No mounted (or mount in progress) volumes."},
      {"show asqueued", 0, RC_OK, "Mount point queue empty."},
  };
  RunInRoles(cases);
}

TEST_F(CommandTest, ShowAffinityClusterDeleteFreesOnlyTheClustersNoSessionBelongsTo) {
  // Keeps the program's session anchor and clears it, so that smInit sets up one that belongs to
  // this test alone. The old one is put back as the last step.
  void* saved = pkGetAnchor(ANCHOR_SESSION);
  pkSetAnchor(ANCHOR_SESSION, nullptr);
  ASSERT_EQ(smInit(25, 0, 0), 0);
  SmAnchor* smv = smGetAnchor();
  SessionDescriptor* member = BeginSession();
  ASSERT_NE(member, nullptr);
  // A live session that belongs to cluster 6. It is the only thing that keeps that cluster, as its
  // count of remaining members is 0.
  member->affinityId = 6;
  // The three clusters cover the cases of the rule: 5 has no session and none remaining, 6 has a
  // live session, and 7 has no session but two remaining. Only 5 may go.
  for (auto [id, remaining] : {std::pair<int, int>{5, 0}, {6, 0}, {7, 2}}) {
    // Allocated with PK_ALLOC because a cluster in this list is given back with PK_FREE, as the
    // loop at the end of the test does.
    auto* k = static_cast<SmAffinityCluster*>(PK_ALLOC(sizeof(SmAffinityCluster)));
    ASSERT_NE(k, nullptr);
    *k = SmAffinityCluster{};
    // Copies the eight letters without a terminating null; the field is a mark to compare and not
    // a string.
    std::memcpy(k->eyeCatcher, "AFFNDESC", 8);
    k->affinityId = static_cast<uint16_t>(id);
    k->sessionCount = 2;
    k->remaining = remaining;
    pkCreateCondition(&k->condition);
    // The cluster is created now, which gives the age of 0 minutes expected in the listing.
    LocalDate(&k->created);
    // Each cluster is put at the head, so the list runs 7, 6, 5, the reverse of the order in the
    // loop.
    k->next = smv->affinityList;
    smv->affinityList = k;
  }
  Outcome listed = Run("show affinitycluster");
  EXPECT_EQ(listed.rc, RC_OK) << listed.text;
  EXPECT_NE(listed.text.find("Affinity Cluster #5, (0 Min old)"), std::string::npos) << listed.text;
  EXPECT_NE(listed.text.find("End of Affinity Cluster List. (3)"), std::string::npos) << listed.text;
  // A cluster that a session still counts on (its member lives, or members
  // remain to count down) stays valid.
  Outcome deleted = Run("show affinitycluster delete");
  EXPECT_EQ(deleted.rc, RC_OK) << deleted.text;
  EXPECT_NE(deleted.text.find("Deleting Affinity Cluster List..."), std::string::npos) << deleted.text;
  std::vector<int> kept;
  for (SmAffinityCluster* k = smv->affinityList; k != nullptr; k = k->next) kept.push_back(k->affinityId);
  // The survivors keep their order, which shows that cluster 5 was taken from the end of the list
  // without disturbing the links before it.
  EXPECT_EQ(kept, (std::vector<int>{7, 6}));
  EXPECT_NE(Run("show affi").text.find("End of Affinity Cluster List. (2)"), std::string::npos);

  // The session ends before the clusters are freed, because it still belongs to cluster 6.
  EndSession(member);
  while (SmAffinityCluster* k = smv->affinityList) {
    // The head moves on before the cluster is freed, so the list does not point at freed memory.
    // Its condition is destroyed first, while the cluster still exists.
    smv->affinityList = k->next;
    pkDestroyCondition(&k->condition);
    PK_FREE(k);
  }
  comm::ResetOpenRoutines();
  // The session layer of this test has to be taken down while its own anchor is still set; only
  // then does the old anchor come back.
  EXPECT_EQ(sm::ResetForTest(), 0);
  pkSetAnchor(ANCHOR_SESSION, saved);
}

TEST_F(CommandTest, ShowThreadLaunchEndsItsThreadsOnTheProgramClock) {
  // 300 s of the program's clock last 1.5 s here: long enough for the
  // second command to find the first launch's threads still running.
  pkSetClockForTest(200, 0);
  // The count covers all test threads of the program, so the numbers below are right only if none
  // is left from an earlier command.
  ASSERT_EQ(admShowTestThreads(), 0);
  Outcome out = Run("show threadlaunch 1 1");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  // Depth 1 with one child each gives the first thread and its child. In the same way "5 2" would
  // be 1+2+4+8+16+32 = 63 threads.
  EXPECT_EQ(admShowTestThreads(), 2);
  // A second launch that would pass the cap while the first still runs is
  // refused: 2 + 63 > 64.
  EXPECT_EQ(Run("show threadlaunch 5 2").rc, RC_SYNTAX);
  // Waiting has a limit, so a thread that does not end makes the next check fail instead of
  // holding up the test run for good.
  int64_t start = pkMonotonicMs();
  while (admShowTestThreads() > 0 && pkMonotonicMs() - start < 3600 * 1000) pkDelayThread(1000);
  EXPECT_EQ(admShowTestThreads(), 0);

  // The other thread tests: the joined chains have ended when SHOW returns,
  // the detached ones end on their own; TRYMUTEX waits for both its threads.
  for (const char* test : {"show outjoin", "show outparent", "show outdetach", "show outchild", "show trymutex"}) {
    Outcome ran = Run(test);
    EXPECT_EQ(ran.rc, RC_OK) << test << ran.text;
  }
  // The limit is counted anew for the detached threads, which can outlive the SHOW commands that
  // started them.
  start = pkMonotonicMs();
  while (admShowTestThreads() > 0 && pkMonotonicMs() - start < 3600 * 1000) pkDelayThread(1000);
  EXPECT_EQ(admShowTestThreads(), 0);
  pkSetClockForTest(50, 0);
}

TEST_F(CommandDbTest, ShowNeedsSystemAuthorityAndPrintsTheRunningLog) {
  // The same command without authority is refused before any of the log is shown.
  Outcome refused = Run("show logstats", "ADMIN1");
  EXPECT_EQ(refused.rc, RC_NOAUTH) << refused.text;
  EXPECT_NE(refused.text.find("BQX2035E SHOW: Administrator ADMIN1"), std::string::npos) << refused.text;
  Outcome stats = Run("show logstats");
  EXPECT_EQ(stats.rc, RC_OK) << stats.text;
  EXPECT_NE(stats.text.find("Log status information"), std::string::npos) << stats.text;
  EXPECT_NE(stats.text.find("HeadLsn:"), std::string::npos) << stats.text;
  EXPECT_EQ(Run("show lsnf offset").rc, RC_OK);
  EXPECT_EQ(Run("show lsnf hex").rc, RC_OK);
  Outcome vars = Run("show logv");
  EXPECT_EQ(vars.rc, RC_OK) << vars.text;
  // Only asks for some output, as the values differ from run to run.
  EXPECT_FALSE(vars.text.empty());

  // SHOW CONFIGURATION runs its 31 commands in order, a failing one not
  // stopping the series.
  Outcome config = Run("show config");
  EXPECT_EQ(config.rc, RC_OK) << config.text;
  size_t at = 0;
  int headers = 0;
  while ((at = config.text.find("*** ---> ", at)) != std::string::npos) {
    ++headers;
    // Steps over the nine characters of the header mark, so that each header is found once.
    at += 9;
  }
  EXPECT_EQ(headers, 31) << config.text;
  EXPECT_LT(config.text.find("*** ---> SHOW TIME"), config.text.find("*** ---> SHOW FORMATDEVCLASS"));
  EXPECT_NE(config.text.find("UTC (GMT) Date/Time is:"), std::string::npos) << config.text;

  // SHOW TRANSFERSTATS reaches the bitfile layer's display: its own checks
  // of the pool name answer.
  EXPECT_EQ(Run("show transferstats").rc, RC_SYNTAX);
  // The name has 31 letters, three times ten and one more, and is refused for its length.
  Outcome longName = Run("show transferstats ABCDEFGHIJABCDEFGHIJABCDEFGHIJX");
  EXPECT_NE(longName.text.find("2340"), std::string::npos) << longName.text;
}

}  // namespace
