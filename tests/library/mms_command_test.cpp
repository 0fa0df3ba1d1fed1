// The library, drive, mount, request and media command handlers over a real
// server-role catalogue: authority before syntax, the syntax check and the
// handlers' refusals with their messages, QUERY LIBRARY and QUERY DRIVE
// with FORMAT on catalogue rows, operator requests answered and cancelled,
// MOVE MEDIA and QUERY MEDIA keywords and defaults (the media layer is not
// built: an in-process double records what it is asked), and every row
// kind of PvrTranslateResult.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "library/mms_cmd.h"
#include "recovery/rvx.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/command/command_output.h"
#include "tests/kernel/opt_test_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/library/mms_command_support.h"
#include "tests/library/mms_lib_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;

using mmstest::Call;
using mmstest::Outcome;

// One table row of a handler test. The members after messages have defaults, so a row may stop
// there and then runs as SERVER_CONSOLE with no text search. name goes into the descriptor's
// commandName, while line is what the parser splits into tokens, so the two have to be kept in
// step by hand.
struct Case {
  AdmCommandHandler handler;
  std::string line;
  const char* name;
  int rc;
  // Compared as a whole vector: a missing, extra or reordered number fails the row, and an empty
  // list demands that the handler wrote no numbered message.
  std::vector<int> messages;  // the message numbers of the output, in order
  // JOE and OPER are the two administrators that SetUp inserts, so a row that wants to show an
  // authority refusal names one of them.
  const char* admin = "SERVER_CONSOLE";
  const char* text = nullptr;  // also looked for in the output
};

// Runs each row through Call, which gives it its own descriptor, stream and transaction. A row
// that succeeds is committed and can be seen by later rows. The checks are EXPECTs, so one failing
// row does not hide the results of the rows after it.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The trace carries the command line and the issuer, because the same line can stand in a
    // table twice with different results, as DISMOUNT VOLUME does for JOE and OPER.
    SCOPED_TRACE(c.line + " as " + c.admin);
    Outcome out = Call(c.handler, c.line, c.name, c.admin);
    EXPECT_EQ(out.rc, c.rc) << out.text;
    EXPECT_EQ(opttest::MessageNumbers(out.text), c.messages) << out.text;
    if (c.text != nullptr) {
      EXPECT_NE(out.text.find(c.text), std::string::npos) << out.text;
    }
  }
}

// What MOVE MEDIA and QUERY MEDIA handed to the media layer.
struct MediaAsked {
  // Counted rather than flagged, so that a test can tell one call from two, and a refusal from a
  // call whose arguments happened to be defaults.
  int calls = 0;
  std::string volume, pool, location, commandText, commandFile;
  // Set by the queryMedia double only. It keeps apart a null volume pointer and a volume that was
  // passed.
  bool volumeGiven = false;
  MmsMediaStatus status{};
  // The starting values are ones the tests do not expect from a handler, so an argument that was
  // not recorded shows up as a failure. access starts at -2 because -1 is a real value there:
  // QUERY MEDIA passes it when no access is asked for.
  int checkLabel = -1, remove = -1, bulk = -1, fullName = -1, append = -1, state = -1, access = -2, days = -1,
      format = -1;
  // The one member that flows the other way: a test sets it before the command, and both doubles
  // return it to the handler as the result of the media layer.
  int answer = 0;
};
// The lambdas of the double capture nothing, so they reach the record through this function-local
// static. It outlives the single test, which is why SetUp resets it and a test that runs several
// commands resets it between them.
MediaAsked& Asked() {
  static MediaAsked asked;
  return asked;
}
// Building a std::string from a null pointer is undefined, so null becomes a visible marker. This
// also lets a test tell a keyword that was left out from one with a value, as MOVE MEDIA does for
// commandText.
std::string Text(const char* text) { return text != nullptr ? text : "<none>"; }

// Builds the call vector that SetUp installs in place of the media layer. Both entries only write
// their arguments to Asked() and return its answer; entries that are not assigned stay
// value-initialised. The two argument lists differ in order: state follows pool in queryMedia but
// comes after append in moveMedia, so the lists can't be copied from one to the other.
mm::MediaCallVector MediaLayerDoubleForTest() {
  mm::MediaCallVector v{};
  v.moveMedia = [](tmTxnDesc*, OutputStream*, const char*, const char*, const char* volume, const char* pool,
                   int checkLabel, int, const MmsMediaStatus* status, int remove, int bulk, const char* location,
                   const char* commandText, const char* commandFile, int fullName, int append, int state, int access,
                   int days) {
    MediaAsked& a = Asked();
    ++a.calls;
    a.volume = Text(volume);
    a.pool = Text(pool);
    a.checkLabel = checkLabel;
    // Copied by value, because the test reads it after the handler has returned and the handler's
    // own structure may be gone by then.
    a.status = *status;
    a.remove = remove;
    a.bulk = bulk;
    a.location = Text(location);
    a.commandText = Text(commandText);
    a.commandFile = Text(commandFile);
    a.fullName = fullName;
    a.append = append;
    a.state = state;
    a.access = access;
    a.days = days;
    return a.answer;
  };
  v.queryMedia = [](tmTxnDesc*, OutputStream*, const char*, const char* volume, const char* pool, int state, int,
                    const MmsMediaStatus* status, int format, const char* location, const char* commandText,
                    const char* commandFile, int fullName, int append, int access, int days) {
    MediaAsked& a = Asked();
    ++a.calls;
    // Recorded before Text turns a null pointer into the marker string.
    a.volumeGiven = volume != nullptr;
    a.volume = Text(volume);
    a.pool = Text(pool);
    a.state = state;
    a.status = *status;
    a.format = format;
    a.location = Text(location);
    a.commandText = Text(commandText);
    a.commandFile = Text(commandFile);
    a.fullName = fullName;
    a.append = append;
    a.access = access;
    a.days = days;
    return a.answer;
  };
  return v;
}

// Turns the flags into one string in a fixed order, each word followed by a blank.
// WHERESTATUS=EMP,FIL gives "empty filling ", and would give the same if typed the other way
// round. One comparison therefore also catches a flag that is set but should not be.
std::string Status(const MmsMediaStatus& s) {
  std::string out;
  if (s.all) out += "all ";
  if (s.empty) out += "empty ";
  if (s.filling) out += "filling ";
  if (s.full) out += "full ";
  return out;
}

// A constant instead of the current time, so that the seeded library rows are the same in every
// run.
constexpr PackedDate kWhen{124, 3, 9, 14, 5, 6};

// Fixture of the handler tests: a catalogue with two administrators of limited authority, the
// media manager set up, and the media layer replaced by the recording double. Libraries come in
// two separate forms, rows written by SeedLib and descriptors in memory made by AddDrive or
// Request; a test has to create the form its command reads.
class MmsCommands : public mmstest::LibraryDbFixture {
 protected:
  // The media manager has to be up before rows are inserted and the double is installed, since the
  // handlers under test use all three.
  void SetUp() override {
    SetUpMediaManager();
    // A fatal assertion inside a helper returns only from that helper, so it has to be asked for
    // here; otherwise the inserts would run on a catalogue that was not opened.
    if (HasFatalFailure()) return;
    // JOE has no authority, OPER operator authority only.
    std::vector<ColumnVector> row(12);
    // Only the name and the administrator number are filled in, and the other ten columns stay
    // default. The number links to the authority tables: 7 appears in none of the rows inserted
    // here, so JOE is known but has no authority.
    row[0] = Str("JOE");
    row[1] = Int32(7);
    Insert("Administrators", row);
    // Replaces all twelve columns, so nothing of JOE's row is carried into OPER's.
    row.assign(12, ColumnVector{});
    row[0] = Str("OPER");
    row[1] = Int32(8);
    Insert("Administrators", row);
    // This row, keyed by OPER's number 8, is what makes OPER an operator. Without it the OPER rows
    // that expect a syntax message would end in RC_NOAUTH.
    Insert("Operator.Administrators", {Int32(8), {}, {}, {}, {}});
    // The record is static and may still hold the calls and the answer of the previous test.
    Asked() = MediaAsked{};
    media_ = MediaLayerDoubleForTest();
    // The address of a fixture member is handed over, so the vector lives as long as the test
    // does. TearDown has to withdraw it before the fixture object is destroyed.
    mm::SetMediaCallsForTest(&media_);
  }
  // Undoes the set-up: first the double, then the requests, then the libraries they refer to, and
  // the catalogue last.
  void TearDown() override {
    mm::SetMediaCallsForTest(nullptr);
    // googletest calls TearDown even after a fatal failure in SetUp, so the media manager may not
    // exist at this point.
    if (MmsGetGlobals() != nullptr) {
      MmsLockMutex();
      // Requests are stopped before the libraries are destroyed, because each was started with
      // pointers to library_ and drive_. Cancelled requests are in the list too: their descriptors
      // are still read by the test after the cancel command.
      for (OpRequest* r : requests_) OpReqStop(r);
      MmsDestroyLibs();
      MmsUnlockMutex();
    }
    admtest::AdmDbFixture::TearDown();
  }

  // Writes a catalogue row only and creates no descriptor in memory. That is enough for QUERY
  // LIBRARY, but QUERY DRIVE finds a drive only after AddDrive.
  static void SeedLib(const char* name, int type) {
    // The ASSERTs inside the lambda leave the lambda, not the calling test, so a failed insert is
    // reported while the test goes on.
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "MMS.Libraries", &h), 0);
      ColumnVector row[MMS_LIB_COLUMNS] = {};
      unsigned char date[PACKED_DATE_LENGTH];
      DateToBytes(kWhen, date);
      // Columns 0, 1, 5 and 6 take the name, type, date and administrator; the rest stay default.
      // ADMIN1 is the value by which the tests tell the detailed format from the standard one.
      row[0] = Str(name);
      row[1] = Int32(type);
      row[5] = admtest::Bytes(date, PACKED_DATE_LENGTH);
      row[6] = Str("ADMIN1");
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  // A library and one drive of it in memory (cleaning frequency NONE).
  static void AddDrive(const char* library, int libType, const char* drive) {
    MmsLibAttribs attribs{};
    attribs.libType = libType;
    MmsLibDesc* lib = nullptr;
    // Held from the creation of the library until its drive is linked, so that the list is not
    // seen with a library whose drive is still missing.
    MmsLockMutex();
    ASSERT_EQ(MmsCreateLibDesc(library, static_cast<int>(std::strlen(library)), &attribs, 1, &lib), 0);
    MmsInsertIntoLibList(lib);
    MmsDriveAttrs driveAttribs{};
    // This is the value that the detailed QUERY DRIVE shows as NONE, the word the test looks for
    // to tell the two formats apart.
    driveAttribs.cleanFreq = -1;
    driveAttribs.element = 0xFFFF;
    MmsDriveDesc* d = nullptr;
    EXPECT_EQ(MmsCreateDriveDesc(library, static_cast<int>(std::strlen(library)), drive,
                                 static_cast<int>(std::strlen(drive)), &driveAttribs, &d, 1),
              0);
    // A failed creation has already been reported by the EXPECT; the check keeps a null descriptor
    // out of the drive list.
    if (d != nullptr) MmsInsertIntoDriveList(lib, d);
    MmsUnlockMutex();
  }

  // An operator mount request of a library in memory.
  OpRequest* Request(const char* volume) {
    // The library and the drive are set up by the first call only. Later calls reuse them, so two
    // requests of one test belong to the same library and the same drive.
    if (library_ == nullptr) {
      MmsLibAttribs attribs{};
      EXPECT_EQ(MmsCreateLibDesc("LIB1", 4, &attribs, 1, &library_), 0);
      MmsLockMutex();
      MmsInsertIntoLibList(library_);
      MmsUnlockMutex();
      // The drive is a plain fixture member and is not linked into the library's drive list. It is
      // cleared and given just a library and a display name, and it stays valid for as long as the
      // requests point to it.
      std::memset(&drive_, 0, sizeof drive_);
      drive_.library = library_;
      std::strcpy(drive_.displayName, "DRIVE1");
    }
    OpRequest* r = nullptr;
    MmsLockMutex();
    EXPECT_EQ(OpReqStart(0, 8, 0, volume, static_cast<int>(std::strlen(volume)), 1, 30, 3, &drive_, library_,
                         nullptr, &r),
              0);
    // Remembered so that TearDown can stop it. On failure null is returned and nothing is stored,
    // so the caller has to test the result before using it.
    if (r != nullptr) requests_.push_back(r);
    MmsUnlockMutex();
    return r;
  }

  mm::MediaCallVector media_{};
  // Null until the first Request, which links the new library into the list that TearDown clears
  // with MmsDestroyLibs. The fixture must not free it a second time.
  MmsLibDesc* library_ = nullptr;
  MmsDriveDesc drive_{};
  std::vector<OpRequest*> requests_;
};

// ---------------------------------------------------------------------------
// Authority, syntax and the handlers' own refusals
// ---------------------------------------------------------------------------

TEST_F(MmsCommands, AuthorityComesBeforeSyntaxAndEveryRefusalHasItsMessage) {
  // No library exists here, so a command that got past its syntax check would end in another
  // message than the one listed. DISMOUNT VOLUME without a volume shows the order of checks: JOE
  // gets 2035, OPER, who has the authority, gets 2022. Request numbers run from 1 to 999: 0 and
  // 1000 are refused with 8344 as malformed, while 999 is well formed and gives 8346 because no
  // such request is open. For 2020 rows the text is the keyword the message has to name.
  RunCases({
      // Authority first: a command that is also malformed is refused for
      // its issuer.
      {pvrCmdDismountVolume, "DISMOUNT VOLUME", "DISMOUNT VOLUME", RC_NOAUTH, {2035}, "JOE"},
      {mmsCmdCancelRequest, "CANCEL REQUEST", "CANCEL REQUEST", RC_NOAUTH, {2035}, "JOE"},
      {mmsCmdReply, "REPLY 5", "REPLY", RC_NOAUTH, {2035}, "JOE"},
      {mmsCmdDefineLib, "DEFINE LIBRARY", "DEFINE LIBRARY", RC_NOAUTH, {2035}, "JOE"},
      {mmsCmdDefineDrive, "DEFINE DRIVE LIB1 DRV1", "DEFINE DRIVE", RC_NOAUTH, {2035}, "OPER"},
      {mmsCmdDeleteLib, "DELETE LIBRARY LIB1", "DELETE LIBRARY", RC_NOAUTH, {2035}, "OPER"},
      {mmsCmdCleanDrive, "CLEAN DRIVE LIB1 DRV1", "CLEAN DRIVE", RC_NOAUTH, {2035}, "JOE"},
      {mmsCmdAuditLib, "AUDIT LIBRARY LIB1", "AUDIT LIBRARY", RC_NOAUTH, {2035}, "JOE"},
      {pvrCmdDdtStart, "DDTRACE START LIB1", "DDTRACE START", RC_NOAUTH, {2035}, "OPER"},
      {pvrCmdDdtGet, "DDTRACE GET LIB1 DRV1", "DDTRACE GET", RC_NOAUTH, {2035}, "JOE"},
      // CheckSyntax.
      {pvrCmdQMount, "QUERY MOUNT A B", "QUERY MOUNT", RC_SYNTAX, {2024}},
      {pvrCmdQMount, "QUERY MOUNT format=d", "QUERY MOUNT", RC_SYNTAX, {2020}, "SERVER_CONSOLE", "FORMAT"},
      {pvrCmdDismountVolume, "DISMOUNT VOLUME", "DISMOUNT VOLUME", RC_SYNTAX, {2022}, "OPER"},
      {mmsCmdDeleteLib, "DELETE LIBRARY LIB1 FORCE=YES", "DELETE LIBRARY", RC_SYNTAX, {2020}, "SERVER_CONSOLE",
       "FORCE"},
      {mmsCmdDefineDrive, "DEFINE DRIVE LIB1", "DEFINE DRIVE", RC_SYNTAX, {2022}},
      {pvrCmdDdtEnd, "DDTRACE END", "DDTRACE END", RC_SYNTAX, {2022}},
      {pvrCmdDdtEnd, "DDTRACE END LIB1 DRV1 X", "DDTRACE END", RC_SYNTAX, {2024}},
      // Request numbers.
      {mmsCmdQRequest, "QUERY REQUEST 0", "QUERY REQUEST", RC_SYNTAX, {8344}},
      {mmsCmdQRequest, "QUERY REQUEST 1000", "QUERY REQUEST", RC_SYNTAX, {8344}},
      {mmsCmdQRequest, "QUERY REQUEST X1", "QUERY REQUEST", RC_SYNTAX, {8344}},
      {mmsCmdQRequest, "QUERY REQUEST 999", "QUERY REQUEST", RC_NOTFOUND, {8346}},
      {mmsCmdCancelRequest, "CANCEL REQUEST A", "CANCEL REQUEST", RC_SYNTAX, {8344}, "OPER"},
      {mmsCmdCancelRequest, "CANCEL REQUEST 5 PER", "CANCEL REQUEST", RC_SYNTAX, {2020}, "OPER", "PER"},
      {mmsCmdCancelRequest, "CANCEL REQUEST 5 FOREVER", "CANCEL REQUEST", RC_SYNTAX, {2020}, "OPER", "FOREVER"},
      {mmsCmdReply, "REPLY 0", "REPLY", RC_SYNTAX, {8344}, "OPER"},
      {mmsCmdReply, "REPLY 5 FORMAT=X", "REPLY", RC_SYNTAX, {2020}, "OPER", "FORMAT"},
      {mmsCmdReply, "REPLY 5 LABEL=\"\"", "REPLY", RC_SYNTAX, {2004}, "OPER", "LABEL="},
      {mmsCmdReply, "REPLY 5 LABEL=V/1", "REPLY", RC_SYNTAX, {8822}, "OPER", "V/1"},
      // Names and keywords of the library and drive commands.
      {mmsCmdDefineLib, "DEFINE LIBRARY BAD/NAME", "DEFINE LIBRARY", RC_SYNTAX, {8401}, "SERVER_CONSOLE",
       "BAD/NAME"},
      {mmsCmdDefineLib, "DEFINE LIBRARY " + std::string(31, 'L'), "DEFINE LIBRARY", RC_SYNTAX, {8401}},
      {mmsCmdDefineDrive, "DEFINE DRIVE LIB1 DRV/1", "DEFINE DRIVE", RC_SYNTAX, {8405}, "SERVER_CONSOLE", "DRV/1"},
      {mmsCmdCleanDrive, "CLEAN DRIVE LIB/1 DRV1", "CLEAN DRIVE", RC_SYNTAX, {8401}},
      {mmsCmdCleanDrive, "CLEAN DRIVE LIB1 DRV/1", "CLEAN DRIVE", RC_SYNTAX, {8405}},
      {mmsCmdUpdateLib, "UPDATE LIBRARY LIB1", "UPDATE LIBRARY", RC_SYNTAX, {2022}},
      {mmsCmdUpdateDrive, "UPDATE DRIVE LIB1 DRV1", "UPDATE DRIVE", RC_SYNTAX, {2022}},
      {mmsCmdAuditLib, "AUDIT LIBRARY LIB1 CHECK=YES", "AUDIT LIBRARY", RC_SYNTAX, {2020}, "SERVER_CONSOLE",
       "CHECK"},
      {mmsCmdAuditLib, "AUDIT LIBRARY LIB1 CHECKLABEL=MAYBE", "AUDIT LIBRARY", RC_SYNTAX, {8366}, "SERVER_CONSOLE",
       "CHECKLABEL"},
      {mmsCmdQLib, "QUERY LIBRARY * FORMAT=WIDE", "QUERY LIBRARY", RC_SYNTAX, {8366}, "SERVER_CONSOLE", "FORMAT"},
      {mmsCmdQLib, "QUERY LIBRARY * COLOUR=RED", "QUERY LIBRARY", RC_SYNTAX, {2020}, "SERVER_CONSOLE", "COLOUR"},
      {mmsCmdQDrive, "QUERY DRIVE * * FORMAT=\"\"", "QUERY DRIVE", RC_SYNTAX, {2004}},
      {mmsCmdQDrive, "QUERY DRIVE A B C", "QUERY DRIVE", RC_SYNTAX, {2024}},
  });
}

// The lines are well formed and come from the console, so authority and syntax pass and the answer
// comes from the layer below. DDTRACE differs from the others: its 145 is returned as it is,
// whereas PvrTranslateResult would turn 145 into 8409 and RC_NOTFOUND.
TEST_F(MmsCommands, ChangesOfAnUnknownLibraryAreRefusedByTheLibraryLayer) {
  // The handlers hand the definitions to the library layer, whose refusal
  // comes back translated (8409 and RC_NOTFOUND for a library it does not
  // know).
  RunCases({
      {mmsCmdDeleteLib, "DELETE LIBRARY lib1", "DELETE LIBRARY", RC_NOTFOUND, {8409}},
      {mmsCmdDefineDrive, "DEFINE DRIVE lib1 drv1", "DEFINE DRIVE", RC_NOTFOUND, {8409}},
      {mmsCmdDeleteDrive, "DELETE DRIVE LIB1 DRV1", "DELETE DRIVE", RC_NOTFOUND, {8409}},
      {mmsCmdCleanDrive, "CLEAN DRIVE LIB1 DRV1", "CLEAN DRIVE", RC_NOTFOUND, {8409}},
      {mmsCmdAuditLib, "AUDIT LIBRARY LIB1 CHECKLABEL=B", "AUDIT LIBRARY", RC_NOTFOUND, {8409}},
      // The device-driver trace with system authority reaches the device
      // layer, which does not know the library (145; its 8366 goes to the
      // console).
      {pvrCmdDdtStart, "DDTRACE START lib1 drv1", "DDTRACE START", 145, {}},
  });
}

// ---------------------------------------------------------------------------
// Queries, mounts and requests
// ---------------------------------------------------------------------------

TEST_F(MmsCommands, LibraryAndDriveQueriesShowTheCatalogueInBothFormats) {
  // Two libraries of different names and types, so that a pattern can be shown to select one and
  // leave out the other.
  SeedLib("LIB1", MMS_LIBTYPE_FILE);
  SeedLib("TAPE2", MMS_LIBTYPE_SCSI);

  // The pattern is typed in lower case and still matches LIB1, so names are compared without
  // regard to the case typed.
  Outcome standard = Call(mmsCmdQLib, "QUERY LIBRARY lib*", "QUERY LIBRARY");
  EXPECT_EQ(standard.rc, RC_OK) << standard.text;
  EXPECT_NE(standard.text.find("LIB1"), std::string::npos) << standard.text;
  EXPECT_EQ(standard.text.find("TAPE2"), std::string::npos) << standard.text;
  // The administrator of the last change belongs to the detailed format; its absence here and its
  // presence below prove that FORMAT is obeyed.
  EXPECT_EQ(standard.text.find("ADMIN1"), std::string::npos) << standard.text;
  Outcome detailed = Call(mmsCmdQLib, "QUERY LIBRARY LIB1 f=d", "QUERY LIBRARY");
  EXPECT_EQ(detailed.rc, RC_OK) << detailed.text;
  EXPECT_NE(detailed.text.find("ADMIN1"), std::string::npos) << detailed.text;

  // The drives are those in memory.
  AddDrive("LIB1", MMS_LIBTYPE_FILE, "DRV1");
  AddDrive("TAPE2", MMS_LIBTYPE_SCSI, "TDRV");
  // The first pattern takes every library and the second selects by drive name, so only TDRV of
  // TAPE2 is listed.
  Outcome drives = Call(mmsCmdQDrive, "QUERY DRIVE * tdr*", "QUERY DRIVE");
  EXPECT_EQ(drives.rc, RC_OK) << drives.text;
  EXPECT_NE(drives.text.find("TDRV"), std::string::npos) << drives.text;
  EXPECT_EQ(drives.text.find("DRV1"), std::string::npos) << drives.text;
  // The cleaning frequency is a detailed column, so its NONE must not appear in the standard
  // format.
  EXPECT_EQ(drives.text.find("NONE"), std::string::npos) << drives.text;
  // With the drive name left out, the drives of the named library are listed.
  Outcome detailedDrives = Call(mmsCmdQDrive, "QUERY DRIVE TAPE2 FORMAT=DETAILED", "QUERY DRIVE");
  EXPECT_EQ(detailedDrives.rc, RC_OK) << detailedDrives.text;
  EXPECT_NE(detailedDrives.text.find("NONE"), std::string::npos) << detailedDrives.text;

  // The same message 2034 comes with two codes: a library or drive query that matches nothing
  // returns RC_NOTFOUND, while QUERY MOUNT with nothing mounted counts as a success.
  RunCases({
      {mmsCmdQLib, "QUERY LIBRARY NOSUCH", "QUERY LIBRARY", RC_NOTFOUND, {2034}},
      {mmsCmdQDrive, "QUERY DRIVE LIB1 NOSUCH", "QUERY DRIVE", RC_NOTFOUND, {2034}},
      // Nothing is mounted: 2034 and RC_OK.
      {pvrCmdQMount, "QUERY MOUNT", "QUERY MOUNT", RC_OK, {2034}},
      {pvrCmdQMount, "QUERY MOUNT vol*", "QUERY MOUNT", RC_OK, {2034}},
      {pvrCmdDismountVolume, "DISMOUNT VOLUME VOL1", "DISMOUNT VOLUME", RC_NOTFOUND, {8347}, "OPER", "VOL1"},
  });
}

TEST_F(MmsCommands, RequestsAreListedAnsweredAndCancelled) {
  OpRequest* first = Request("VOLA");
  OpRequest* second = Request("VOLB");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The number is given out when the request starts, so it is read from the descriptor instead of
  // being written into the command line.
  const std::string one = std::to_string(first->reqNum);
  Outcome listed = Call(mmsCmdQRequest, "QUERY REQUEST", "QUERY REQUEST");
  EXPECT_EQ(listed.rc, RC_OK) << listed.text;
  EXPECT_NE(listed.text.find("VOLA"), std::string::npos) << listed.text;
  EXPECT_NE(listed.text.find("VOLB"), std::string::npos) << listed.text;

  // Only the first keyword of a REPLY is looked at.
  Outcome replied = Call(mmsCmdReply, "REPLY " + one + " LABEL=VOL1 FORMAT=X", "REPLY", "OPER");
  EXPECT_EQ(replied.rc, RC_OK) << replied.text;
  EXPECT_EQ(opttest::MessageNumbers(replied.text), std::vector<int>({8499})) << replied.text;
  // The reply is seen in the request itself: it is marked as answered and holds the label from the
  // command. FORMAT=X passed unnoticed as the second keyword, although as the first one it is
  // refused with 2020.
  EXPECT_EQ(first->replied, 1);
  EXPECT_STREQ(first->labelPrompt, "VOL1");

  // ALL needs two letters; AL cancels every request.
  Outcome all = Call(mmsCmdCancelRequest, "CANCEL REQUEST al permanent", "CANCEL REQUEST", "OPER");
  EXPECT_EQ(all.rc, RC_OK) << all.text;
  // The first request is cancelled although it was already answered: ALL does not leave out
  // replied requests.
  EXPECT_EQ(first->cancelled, 1);
  EXPECT_EQ(second->cancelled, 1);
  // The descriptors still exist until TearDown, but cancelled requests are no longer listed, so
  // the query finds nothing.
  EXPECT_EQ(Call(mmsCmdQRequest, "QUERY REQUEST", "QUERY REQUEST").rc, RC_NOTFOUND);
}

// ---------------------------------------------------------------------------
// MOVE MEDIA and QUERY MEDIA
// ---------------------------------------------------------------------------

TEST_F(MmsCommands, MoveMediaDefaultsFollowTheState) {
  // Each row gives a command line and what the handler must pass on for it. Without keywords the
  // status is full, access 1 and state 8. WHERESTATE=MOUNTABLENOTINLIB changes all three, to
  // empty, 0 and 9. FULL=NO adds filling to full, and an explicit WHERESTATUS replaces the default
  // status.
  struct MoveCase {
    std::string line;
    std::string status;
    int access;
    int state;
  } const cases[] = {
      {"MOVE MEDIA V* STGPOOL=p1", "full ", 1, 8},
      {"MOVE MEDIA V* STG=P1 WHERESTATE=MOUNTABLENOTINLIB", "empty ", 0, 9},
      {"MOVE MEDIA V* STG=P1 FULL=NO", "filling full ", 1, 8},
      {"MOVE MEDIA V* STG=P1 WHERESTATUS=EMP,FIL ACCESS=READW", "empty filling ", 0, 8},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.line);
    // Reset for each row, so that the call count of 1 belongs to this row and no value is left
    // over from the one before.
    Asked() = MediaAsked{};
    Outcome out = Call(mmsCmdMoveMedia, c.line, "MOVE MEDIA", "OPER");
    EXPECT_EQ(out.rc, RC_OK) << out.text;
    // Fatal, because without a call the record holds only its starting values and the checks below
    // would say nothing useful.
    ASSERT_EQ(Asked().calls, 1);
    EXPECT_EQ(Status(Asked().status), c.status);
    EXPECT_EQ(Asked().access, c.access);
    EXPECT_EQ(Asked().state, c.state);
    // These defaults are the same for all four rows. The record starts at -1, so a 0 here was
    // really passed by the handler.
    EXPECT_EQ(Asked().checkLabel, 1);
    EXPECT_EQ(Asked().remove, 1);
    EXPECT_EQ(Asked().bulk, 0);
    EXPECT_EQ(Asked().days, 0);
    // V* holds a wildcard and so is not a full name; vol1 further down gives 1.
    EXPECT_EQ(Asked().fullName, 0);
    // The first row types the pool as p1, so this also checks that the pool name is folded to
    // upper case.
    EXPECT_EQ(Asked().pool, "P1");
  }
  // Values kept as typed, the full name, bulk removal and the days.
  Asked() = MediaAsked{};
  // REMOVE=BULK sets two arguments, remove and bulk, both to 1. DAYS=0012 is read as decimal 12;
  // its leading zeros are accepted because the value has only four digits, whereas 00001 with five
  // is refused in the next test. The keywords may be shortened, as CHECKL is.
  Outcome out = Call(mmsCmdMoveMedia,
                     "MOVE MEDIA vol1 STG=P1 OVFLOC=\"Vault b\" REMOVE=BULK CHECKL=NO DAYS=0012 APPEND=Y "
                     "CMDFILENAME=/tmp/Out.mac",
                     "MOVE MEDIA");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  // Unlike the pool, the volume name reaches the media layer in the case it was typed.
  EXPECT_EQ(Asked().volume, "vol1");
  EXPECT_EQ(Asked().fullName, 1);
  EXPECT_EQ(Asked().location, "Vault b");
  EXPECT_EQ(Asked().commandFile, "/tmp/Out.mac");
  // A command file name alone does not create a command text; the pointer stays null.
  EXPECT_EQ(Asked().commandText, "<none>");
  EXPECT_EQ(Asked().remove, 1);
  EXPECT_EQ(Asked().bulk, 1);
  EXPECT_EQ(Asked().checkLabel, 0);
  EXPECT_EQ(Asked().days, 12);
  EXPECT_EQ(Asked().append, 1);
}

TEST_F(MmsCommands, MediaCommandsRefuseBeforeTheMediaLayerIsCalled) {
  // The rows with a blank or overlong CMD run as the console, since an operator using CMD is
  // refused with 2035 before the value is looked at. DAYS=10000 and DAYS=00001 are both refused,
  // the second although its value is 1, because both have five digits. WHERESTATE=ALL and
  // MOUNTABLE are refused for MOVE MEDIA, which takes fewer states than the query.
  RunCases({
      // Authority: operator, else storage; CMD while REQSYSAUTHOUTFILE is
      // YES needs system authority.
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1", "MOVE MEDIA", RC_NOAUTH, {2035}, "JOE"},
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1 CMD=\"checkin &vol\"", "MOVE MEDIA", RC_NOAUTH, {2035}, "OPER"},
      {mmsCmdQueryMedia, "QUERY MEDIA STG=P1 FORMAT=CMD CMD=X", "QUERY MEDIA", RC_NOAUTH, {2035}, "OPER"},
      // Tokens.
      {mmsCmdMoveMedia, "MOVE MEDIA", "MOVE MEDIA", RC_SYNTAX, {2022}, "OPER"},
      {mmsCmdMoveMedia, "MOVE MEDIA V1 V2 STG=P1", "MOVE MEDIA", RC_SYNTAX, {2023}, "OPER", "V2"},
      {mmsCmdMoveMedia, "MOVE MEDIA V*", "MOVE MEDIA", RC_SYNTAX, {2022}, "OPER"},
      {mmsCmdQueryMedia, "QUERY MEDIA V1 V2 STG=P1", "QUERY MEDIA", RC_SYNTAX, {2023}},
      {mmsCmdQueryMedia, "QUERY MEDIA V*", "QUERY MEDIA", RC_SYNTAX, {2022}},
      // Values.
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=" + std::string(31, 'P'), "MOVE MEDIA", RC_SYNTAX, {2340}, "OPER"},
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1 DAYS=10000", "MOVE MEDIA", RC_SYNTAX, {6643}, "OPER", "DAYS"},
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1 DAYS=00001", "MOVE MEDIA", RC_SYNTAX, {6643}, "OPER"},
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1 DAYS=1X", "MOVE MEDIA", RC_SYNTAX, {6643}, "OPER"},
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1 REMOVE=MAYBE", "MOVE MEDIA", RC_SYNTAX, {6643}, "OPER", "MAYBE"},
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1 WHERESTATUS=EMPTY,GONE", "MOVE MEDIA", RC_SYNTAX, {6643}, "OPER",
       "GONE"},
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1 WHERESTATUS=\"\"", "MOVE MEDIA", RC_SYNTAX, {2020}, "OPER"},
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1 WHERESTATE=ALL", "MOVE MEDIA", RC_SYNTAX, {6643}, "OPER"},
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1 WHERESTATE=MOUNTABLE", "MOVE MEDIA", RC_SYNTAX, {6643}, "OPER"},
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1 CMD=\"   \"", "MOVE MEDIA", RC_SYNTAX, {6643}},
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1 CMD=" + std::string(256, 'c'), "MOVE MEDIA", RC_SYNTAX, {6687}},
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1 TOLOC=" + std::string(256, 'l'), "MOVE MEDIA", RC_SYNTAX, {6611},
       "OPER"},
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1 FORMAT=CMD", "MOVE MEDIA", RC_SYNTAX, {2020}, "OPER", "FORMAT"},
      {mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1 WHEREACCESS=READO", "MOVE MEDIA", RC_SYNTAX, {2020}, "OPER"},
      {mmsCmdQueryMedia, "QUERY MEDIA STG=P1 TOLOC=X", "QUERY MEDIA", RC_SYNTAX, {2020}},
      {mmsCmdQueryMedia, "QUERY MEDIA STG=P1 FORMAT=CMD", "QUERY MEDIA", RC_SYNTAX, {6766}},
      {mmsCmdQueryMedia, "QUERY MEDIA STG=P1 FORMAT=TABLE", "QUERY MEDIA", RC_SYNTAX, {6643}},
  });
  // The record is not reset between the rows, so one check at the end covers the whole table: no
  // refused command may have reached the double.
  EXPECT_EQ(Asked().calls, 0);
}

TEST_F(MmsCommands, QueryMediaDefaultsAndItsNothingMatched) {
  // JOE has no authority and is still served: QUERY MEDIA asks for system authority only when CMD
  // is used.
  Outcome out = Call(mmsCmdQueryMedia, "QUERY MEDIA STG=P*", "QUERY MEDIA", "JOE");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  // Without a volume a null pointer is passed on, not a pattern that matches everything.
  EXPECT_FALSE(Asked().volumeGiven);
  EXPECT_EQ(Status(Asked().status), "all ");
  // 99 stands for every state; WHERESTATE=A below gives the same value as leaving the keyword out.
  EXPECT_EQ(Asked().state, 99);
  // -1 means no selection by access, while READO gives 1 and READW gives 0.
  EXPECT_EQ(Asked().access, -1);
  EXPECT_EQ(Asked().format, 1);
  EXPECT_EQ(Asked().fullName, 0);

  Asked() = MediaAsked{};
  out = Call(mmsCmdQueryMedia, "QUERY MEDIA V1 STG=P1 FORMAT=CMD CMD=\"Checkin &VOL\" WHEREACC=READO WHERESTATE=A",
             "QUERY MEDIA");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(Asked().format, 7);
  // The command text keeps its mixed case, as it is meant for a generated command and not for a
  // comparison with names.
  EXPECT_EQ(Asked().commandText, "Checkin &VOL");
  EXPECT_EQ(Asked().access, 1);
  EXPECT_EQ(Asked().state, 99);
  EXPECT_EQ(Asked().fullName, 1);

  // Nothing matched: 11 and no message of the command's own.
  Asked() = MediaAsked{};
  // The double returns this code as if the media layer had matched nothing.
  Asked().answer = MMS_RC_NO_LIBRARY;
  out = Call(mmsCmdQueryMedia, "QUERY MEDIA STG=P1 FORMAT=D", "QUERY MEDIA");
  EXPECT_EQ(out.rc, RC_NOTFOUND);
  // The handler returns RC_NOTFOUND without a message, so this code must not go through the
  // general translation, which would add one.
  EXPECT_TRUE(opttest::MessageNumbers(out.text).empty()) << out.text;
  // Any other failure is translated.
  Asked().answer = MMS_RC_NO_UNIVERSE;
  // The answer set above also holds for moveMedia, since both doubles return the same member. The
  // result is the 2033 and RC_NOLOCK that the table below lists for code 142.
  out = Call(mmsCmdMoveMedia, "MOVE MEDIA V* STG=P1", "MOVE MEDIA");
  EXPECT_EQ(out.rc, RC_NOLOCK);
  EXPECT_EQ(opttest::MessageNumbers(out.text), std::vector<int>({2033})) << out.text;
}

// ---------------------------------------------------------------------------
// PvrTranslateResult
// ---------------------------------------------------------------------------

TEST_F(MmsCommands, EveryKindOfTranslationRowGivesItsMessageAndCode) {
  // One code of the lower layers with the message and return code it becomes. libType and
  // attribute matter only where the message has such an insert and are 0 elsewhere. The code also
  // decides which name table the attribute belongs to: 160 to 163 take library attributes and 164
  // to 167 drive attributes, although the same bit has a different name in each.
  struct Row {
    int code;
    int libType;
    int attribute;
    int message;  // 0: none
    int rc;
    const char* text;  // an insert looked for, or null
  } const rows[] = {
      {3, 0, 0, 0, RC_SYNTAX, nullptr},
      {131, 0, 0, 2026, RC_NOMEMORY, "DEFINE LIBRARY"},
      {140, 0, 0, 2027, RC_NOLOG, nullptr},
      {141, 0, 0, 2028, RC_NODB, nullptr},
      {142, 0, 0, 2033, RC_NOLOCK, nullptr},
      {143, 0, 0, 8402, RC_EXISTS, "LIB1"},
      {144, 0, 0, 8406, RC_EXISTS, "Drive DRV1 is already defined in library LIB1"},
      {145, 0, 0, 8409, RC_NOTFOUND, "LIB1"},
      {146, 0, 0, 8414, RC_NOTFOUND, "DRV1"},
      {147, 0, 0, 2034, RC_NOTFOUND, nullptr},
      {148, 0, 0, 8411, RC_ISREFERENCED, "LIB1"},
      {149, 0, 0, 8413, RC_INUSE, "DRV1"},
      {150, MMS_LIBTYPE_FILE, 0, 8403, RC_SYNTAX, "library type FILE"},
      {152, 0, 0, 8419, RC_ERROR, "LIB1"},
      {153, 0, 0, 8418, RC_SYNTAX, "LIB1"},
      {154, 0, 0, 8420, RC_SYNTAX, "DRV1"},
      {158, MMS_LIBTYPE_SCSI, 0, 8494, RC_SYNTAX, "SCSI"},
      {159, 0, 0, 9796, RC_EXISTS, "holds volume VOL1"},
      {160, 0, MMS_LA_DEVICES, 8415, RC_SYNTAX, "Parameter DEVICE is required"},
      {161, 0, MMS_LA_PRIMARY, 8366, RC_SYNTAX, "PRIMARYLIBMANAGER"},
      {162, MMS_LIBTYPE_MANUAL, MMS_LA_SHARED, 8416, RC_SYNTAX, "SHARED is not allowed for library type MANUAL"},
      {163, 0, MMS_LA_LIBTYPE, 8365, RC_SYNTAX, "LIBTYPE"},
      {164, 0, MMS_DA_ELEMENT, 8415, RC_SYNTAX, "ELEMENT"},
      {165, 0, MMS_DA_ELEMENT, 8366, RC_SYNTAX, "ELEMENT"},
      {166, MMS_LIBTYPE_SCSI, MMS_DA_CLEANFREQ, 8417, RC_SYNTAX, "CLEANFREQUENCY"},
      {167, 0, MMS_DA_ACSID, 8365, RC_SYNTAX, "ACSDRVID"},
      {172, 0, 0, 8450, RC_INUSE, nullptr},
      {173, 0, 0, 8444, RC_ERROR, nullptr},
      {174, 0, 0, 8429, RC_ERROR, nullptr},
      {177, 0, 0, 8421, RC_ERROR, nullptr},
      {178, 0, 0, 8432, RC_ERROR, "VOL1"},
      {179, 0, 0, 8433, RC_ERROR, "VOL1"},
      {180, 0, 0, 8442, RC_INUSE, "VOL1"},
      {181, 0, 0, 8443, RC_INUSE, "VOL1"},
      {182, MMS_LIBTYPE_SCSI, 0, 8315, RC_ERROR, "drive DRV1 does not suit library type SCSI"},
      {184, 0, 0, 8466, RC_ERROR, nullptr},
      {185, 0, 0, 8464, RC_ERROR, nullptr},
      {186, 0, 0, 0, RC_OFILEWRITE, nullptr},
      {189, 0, 0, 0, RC_NOTAVAILABLE, nullptr},
      {190, 0, 0, 8744, RC_ERROR, nullptr},
      {193, 0, 0, 8744, RC_ERROR, nullptr},
      {198, 0, 0, 8833, RC_INUSE, "VOL1"},
      {201, 0, 0, 0, RC_OFILEOPEN, nullptr},
      {202, 0, 0, 0, RC_NOLOCK, nullptr},
      {208, 0, 0, 8797, RC_INUSE, nullptr},
      {210, 0, 0, 8811, RC_SYNTAX, nullptr},
      {211, 0, 0, 8816, RC_INUSE, "VOL1"},
      {231, 0, 0, 9787, RC_NOTFOUND, nullptr},
      {232, 0, 0, 9788, RC_NOTFOUND, "LIB1"},
      {233, 0, 0, 9789, RC_NOTFOUND, nullptr},
      {235, 0, 0, 9798, RC_ISREFERENCED, nullptr},
      {236, 0, 0, 9797, RC_NOTFOUND, "VOL1"},
      {237, 0, 0, 9799, RC_ERROR, nullptr},
      {238, 0, 0, 8849, RC_INUSE, "DRV1"},
      {239, 0, 0, 8869, RC_INUSE, "DRV1"},
      {242, 0, 0, 8754, RC_INUSE, nullptr},
      {243, 0, 0, 8755, RC_INUSE, nullptr},
      {251, 0, 0, 8937, RC_NOTFOUND, "Drive DRV1 in library LIB1"},
      {254, 0, 0, 8474, RC_ISREFERENCED, nullptr},
      {256, 0, 0, 1764, RC_NOTFOUND, "NAS-NDMP"},
      // The default row: below 3, above 256 and the codes without a row.
      {0, 0, 0, 2032, RC_ERROR, nullptr},
      {2, 0, 0, 2032, RC_ERROR, nullptr},
      {132, 0, 0, 2032, RC_ERROR, nullptr},
      {155, 0, 0, 2032, RC_ERROR, nullptr},
      {255, 0, 0, 2032, RC_ERROR, nullptr},
      {300, 0, 0, 2032, RC_ERROR, nullptr},
      {-1, 0, 0, 2032, RC_ERROR, nullptr},
  };
  // Each row gets a new descriptor and stream, so its output holds the message of that row only.
  // No transaction is begun, as the translation is called directly and not through a handler.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    admCmdDesc c{};
    c.outputStream = outtest::Open(0, 1);
    // Code 131 puts the command name into its message, so the descriptor needs one.
    std::snprintf(c.commandName, sizeof c.commandName, "DEFINE LIBRARY");
    // The three names are the same for every row and appear in the text where the message uses
    // them. For code 144 the result is "Drive DRV1 is already defined in library LIB1".
    EXPECT_EQ(PvrTranslateResult(&c, r.code, "LIB1", "DRV1", "VOL1", r.libType, r.attribute), r.rc);
    // The order matters, as in Call: flush what was written, read it, and only then close the
    // stream.
    outFlush(c.outputStream, 0, 0);
    std::string text = cmdtest::ReadOutput(c.outputStream);
    outCloseStream(c.outputStream);
    // Stays empty for message 0, so such a row fails if a message is written after all.
    std::vector<int> expected;
    if (r.message != 0) expected.push_back(r.message);
    EXPECT_EQ(opttest::MessageNumbers(text), expected) << text;
    if (r.text != nullptr) {
      EXPECT_NE(text.find(r.text), std::string::npos) << text;
    }
  }
  // The shorter form and a descriptor without output give the same codes.
  EXPECT_EQ(PvrTranslateResult(nullptr, 141, "LIB1", nullptr, nullptr, 0, 0), RC_NODB);
  // The shorter form leaves out the volume, library type and attribute.
  EXPECT_EQ(PvrTranslateResult(nullptr, 146, "LIB1", "DRV1"), RC_NOTFOUND);
  // Null names are accepted as well; the code alone decides the result.
  EXPECT_EQ(PvrTranslateResult(nullptr, 300, nullptr, nullptr), RC_ERROR);
}

// The two functions share bit numbers but not names: 2 is DEVICE for a library and ELEMENT for a
// drive. The lookup is for exactly one bit, so 3, which combines 1 and 2, gives neither of their
// names.
TEST(MmsCommandNames, AttributeNamesOfMessages) {
  const struct {
    int bit;
    const char* lib;
    const char* drive;
  } names[] = {{1, "LIBTYPE", "DEVICE"},         {2, "DEVICE", "ELEMENT"},    {4, "SCRATCHCATEGORY", "ONLINE"},
               {8, "PRIVATECATEGORY", "ACSDRVID"}, {16, "EXTERNALMANAGER", "CLEANFREQUENCY"},
               {32, "ACSID", ""},                 {64, "MEDIATYPE", ""},       {128, "SHARED", ""},
               {256, "PRIMARYLIBMANAGER", ""},    {512, "SECONDARYLIBMANAGER", ""},
               {1024, "", ""},                    {0, "", ""},                 {3, "", ""}};
  for (const auto& n : names) {
    EXPECT_STREQ(LibAttribString(n.bit), n.lib) << n.bit;
    EXPECT_STREQ(DriveAttribString(n.bit), n.drive) << n.bit;
  }
}

}  // namespace

namespace {

// Gives MmsShow the signature of a command handler, so that RunCases can drive it. A nonzero
// return becomes RC_UNKNOWN; otherwise the code written through the pointer is handed on. rc
// starts at -1, so an object that is accepted but leaves rc unset does not pass for a success.
int ShowHandler(admCmdDesc* command) {
  int rc = -1;
  return MmsShow(command, &rc) != 0 ? RC_UNKNOWN : rc;
}

TEST_F(MmsCommands, ShowOfMediaManagementAndTheDevconfigRewrite) {
  // The repair reports its problems as plain text without a message number and still returns
  // RC_OK, so these rows have an empty message list and rely on text. The object name may be typed
  // in lower case but not shortened: FIXWORM is refused, fixwormlabels is accepted.
  RunCases({
      // FIXWORMLABELS is matched in full; other objects are not known here.
      {ShowHandler, "SHOW FIXWORM LIB1", "SHOW", RC_UNKNOWN, {}},
      {ShowHandler, "SHOW LIBRARIES", "SHOW", RC_UNKNOWN, {}},
      {ShowHandler, "SHOW", "SHOW", RC_UNKNOWN, {}},
      {ShowHandler, "SHOW fixwormlabels", "SHOW", RC_OK, {}, "SERVER_CONSOLE", "Library name is required."},
      // The repair reports on the output: here no library of the name.
      {ShowHandler, "SHOW FIXWORMLABELS lib1", "SHOW", RC_OK, {}, "SERVER_CONSOLE", "Library LIB1 does not exist."},
  });
  // The rewrite runs in a transaction of its own and reaches the storage
  // services, which find no DEVCONFIG file named here.
  std::string console = dbtest::ConsoleDuring([] { MmsRefreshDevconfigFile(); });
  // The rewrite is called without a command descriptor, so its message is looked for on the
  // console and not in a command's output.
  EXPECT_NE(console.find("BQX1434E"), std::string::npos) << console;
}

// The volume name tests of the media commands: a full name holds no
// wildcard, typed or encoded; a blank text is only blanks.
TEST(MediaNames, FullNamesAndBlankTexts) {
  // \x18 and \x19 are the encoded wildcards. In "\x19OL" the escape ends before the O, since O is
  // not a hexadecimal digit.
  const struct {
    const char* pattern;
    int full;
  } names[] = {{"VOL001", 1}, {"VOL*", 0}, {"V?L", 0}, {"VOL\x18", 0}, {"\x19OL", 0}, {"", 1}};
  for (const auto& c : names) {
    // The answer comes back through the pointer and the return value only reports success;
    // starting at -1 shows that full was really written.
    int full = -1;
    EXPECT_EQ(ormChkFullNameSpec(c.pattern, &full), 0);
    EXPECT_EQ(full, c.full) << c.pattern;
  }
  // Only the space counts as blank, so a lone tab does not, and letters between spaces make the
  // text non-blank.
  const struct {
    const char* text;
    bool blank;
  } texts[] = {{"", true}, {"   ", true}, {" a ", false}, {"\t", false}};
  // The brackets make the spaces of a failing text visible in the test output.
  for (const auto& c : texts) EXPECT_EQ(ormIsAllBlanks(c.text) != 0, c.blank) << "[" << c.text << "]";
}

}  // namespace
