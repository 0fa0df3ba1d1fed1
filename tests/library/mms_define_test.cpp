// Library and drive definition, update and deletion over a real server-role
// catalogue, through a library type of the tests' own in the vector: the
// rows and descriptors at commit and abort, overlapping updates, the
// refusals, the changes of mode 1 at once, and the parameter parsers as
// tables of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "device/pvr.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/command/command_output.h"
#include "tests/kernel/out_test_support.h"
#include "tests/library/mms_lib_fixture.h"

namespace {

using localdb::Str;

// What the library type of the tests was asked, and what it answers.
struct TypeLog {
  // Entries stand in call order. Tests compare the whole vector, look at its last entry or count
  // one entry, so an extra or reordered call shows up.
  std::vector<std::string> calls;  // "BeginDefineLib L1", "EndDefineLib L1 1", ...
  // Returned by the Begin halves after they have noted the call. A value other than 0 makes the
  // operation fail with that same code, as the 77 of the L2 definition shows.
  int beginResult = 0;
};
// One log for the whole process, because the lambdas in the call vector capture nothing and have
// no other way to reach it. SetUp replaces it with a fresh one for each test.
TypeLog& Log() {
  static TypeLog log;
  return log;
}
void Note(const std::string& call) { Log().calls.push_back(call); }

// Lays the attributes marked in `from` over those in `to`; unmarked ones keep their old value. A
// change with only MMS_LA_SERIAL and "SECOND", merged over a SCSI library, gives libType SCSI with
// serial "SECOND".
void MergeLib(const MmsLibAttribs* from, MmsLibAttribs* to) {
  const uint32_t p = from->present;
  if (p & MMS_LA_LIBTYPE) to->libType = from->libType;
  if (p & MMS_LA_SHARED) to->shared = from->shared;
  if (p & MMS_LA_SCRATCHCAT) to->scratchCategory = from->scratchCategory;
  if (p & MMS_LA_PRIVATECAT) to->privateCategory = from->privateCategory;
  if (p & MMS_LA_SERIAL) std::memcpy(to->serial, from->serial, sizeof to->serial);
  if (p & MMS_LA_WWN) std::memcpy(to->wwn, from->wwn, sizeof to->wwn);
  if (p & MMS_LA_PRIMARY) std::memcpy(to->primaryLibManager, from->primaryLibManager, sizeof to->primaryLibManager);
  // One bit covers both the count and the array, so the device list is replaced as a whole and not
  // appended to.
  if (p & MMS_LA_DEVICES) {
    to->deviceCount = from->deviceCount;
    std::memcpy(to->devices, from->devices, sizeof to->devices);
  }
  // The bits accumulate, so the result is marked both for what the library already had and for
  // what was asked now.
  to->present |= p;
}

// The library type of the tests: validation merges, Begin halves answer as
// set, every call is noted.
MmsLibCallVector LibTypeDoubleForTest() {
  MmsLibCallVector r{};
  r.ValidateLibAttribs = [](MmsLibAttribs* current, MmsLibAttribs* requested, void* result, int*) {
    // The result arrives untyped and is cast to the attribute structure of the kind being
    // validated. A null `current` means a definition, which merges onto empty attributes; an
    // update starts from what the library has.
    auto* out = static_cast<MmsLibAttribs*>(result);
    *out = current != nullptr ? *current : MmsLibAttribs{};
    MergeLib(requested, out);
    return 0;
  };
  r.ValidateDriveAttribs = [](MmsLibDesc*, MmsDriveDesc* current, MmsDriveAttrs* requested, void* result,
                              int* bad) {
    // For an update the result starts from the attributes read back out of the descriptor; for a
    // definition it starts as a copy of the request.
    auto* out = static_cast<MmsDriveAttrs*>(result);
    if (current != nullptr) mm::drive::RetrieveAttribs(current, out);
    else *out = *requested;
    // The one refusal this validation makes. It gives the drive tests a fixed pair to look for:
    // return code 166 and 8 in `bad`.
    if ((requested->present & MMS_DA_ACSID) != 0) {
      *bad = 8;
      return 166;
    }
    // On an update the result holds the drive's old values at this point, so the requested ones
    // are laid over them. On a definition these copies change nothing, since the result already
    // equals the request.
    if (requested->present & MMS_DA_ONLINE) out->online = requested->online;
    if (requested->present & MMS_DA_SERIAL) std::memcpy(out->serial, requested->serial, sizeof out->serial);
    if (requested->present & MMS_DA_ELEMENT) out->element = requested->element;
    out->present |= requested->present;
    return 0;
  };
  r.BeginDefineLib = [](tmTxnDesc*, MmsLibDesc* lib) {
    // The call is noted before the answer is given, so a Begin half that is told to fail still
    // appears in the log.
    Note(std::string("BeginDefineLib ") + lib->name);
    lib->libInfoBuild = 1;
    return Log().beginResult;
  };
  // The End halves append the commit flag to the note: 1 after a commit, 0 after an abort. An
  // aborted definition of L1 therefore reads "EndDefineLib L1 0".
  r.EndDefineLib = [](MmsLibDesc* lib, int commit) {
    Note(std::string("EndDefineLib ") + lib->name + " " + std::to_string(commit));
  };
  // The update halves receive an update record and not the descriptor, so the name is reached
  // through the record's library or drive pointer.
  r.BeginUpdateLib = [](tmTxnDesc*, MmsLibUpdate* u) {
    Note(std::string("BeginUpdateLib ") + u->library->name);
    return Log().beginResult;
  };
  r.EndUpdateLib = [](MmsLibUpdate* u, int commit) {
    Note(std::string("EndUpdateLib ") + u->library->name + " " + std::to_string(commit));
  };
  r.BeginDeleteLib = [](tmTxnDesc*, MmsLibDesc* lib) {
    Note(std::string("BeginDeleteLib ") + lib->name);
    return Log().beginResult;
  };
  r.EndDeleteLib = [](MmsLibDesc* lib, int commit) {
    Note(std::string("EndDeleteLib ") + lib->name + " " + std::to_string(commit));
  };
  r.BeginDefineDrive = [](tmTxnDesc*, MmsDriveDesc* d) {
    Note(std::string("BeginDefineDrive ") + d->name);
    return Log().beginResult;
  };
  r.EndDefineDrive = [](MmsDriveDesc* d, int commit) {
    Note(std::string("EndDefineDrive ") + d->name + " " + std::to_string(commit));
  };
  r.BeginUpdateDrive = [](tmTxnDesc*, MmsDriveUpdate* u) {
    Note(std::string("BeginUpdateDrive ") + u->drive->name);
    return Log().beginResult;
  };
  r.EndUpdateDrive = [](MmsDriveUpdate* u, int commit) {
    Note(std::string("EndUpdateDrive ") + u->drive->name + " " + std::to_string(commit));
  };
  r.BeginDeleteDrive = [](tmTxnDesc*, MmsDriveDesc* d) {
    Note(std::string("BeginDeleteDrive ") + d->name);
    return Log().beginResult;
  };
  r.EndDeleteDrive = [](MmsDriveDesc* d, int commit) {
    Note(std::string("EndDeleteDrive ") + d->name + " " + std::to_string(commit));
  };
  return r;
}

// The path layer is reached through the neighbours: a double that answers
// the path test as set and records path definitions.
struct PathState {
  // Starts as "no path", the answer that lets deletions go on. With 0 a path exists and the
  // deletion is refused, and another code such as 3 comes back to the caller of MmsDeleteLib
  // unchanged.
  int testResult = NA_RC_NO_PATH;
  // Each entry is "type:destination:devices", for example "3:OLDROW:/dev/lb0,/dev/lb1".
  std::vector<std::string> defined;
};
PathState& Paths() {
  static PathState state;
  return state;
}
mm::MmsNeighbourVector PathLayerDoubleForTest() {
  // Starts from the default neighbours and replaces three entries, so calls to the other
  // neighbours behave as they do by default.
  mm::MmsNeighbourVector v = mm::DefaultNeighbours();
  v.lockUniverse = [](tmTxnDesc*, int) { return 0; };
  // Gives back only the return code; the output arguments are left as the caller set them.
  v.testPath = [](tmTxnDesc*, const char*, char*, const char*, int*, int*, int, int*) { return Paths().testResult; };
  v.defineServerPath = [](tmTxnDesc*, const char*, int type, const char* dest, const char*, const char* devices) {
    Paths().defined.push_back(std::to_string(type) + ":" + dest + ":" + devices);
    return 0;
  };
  return v;
}

// A command descriptor of a text, its output captured.
class Command {
 public:
  // `positional` is the index of the first keyword token, so it must equal the number of words in
  // front of the parameters: 3 for "DEFINE LIBRARY L1", 4 for "DEFINE DRIVE L1 D1". The text is
  // copied into a member first, so a temporary string may be passed in.
  Command(const std::string& text, int positional) : text_(text) {
    admCmdDesc& c = cmd_;
    int32_t count = 0;
    admParseCommand(text_.c_str(), static_cast<int32_t>(text_.size()), c.tokenBuffer, c.tokens, c.values, &count,
                    ADM_TOKEN_BUFFER_SIZE);
    c.tokenCount = count;
    c.firstKeyword = positional;
    c.positionalCount = positional;
    // The name is built from the first two tokens, as in "DEFINE LIBRARY". The count is tested
    // because a command of one word has no second token to print.
    std::snprintf(c.commandName, sizeof c.commandName, "%s %s", c.tokens[0], count > 1 ? c.tokens[1] : "");
    c.outputStream = outtest::Open(0, 1);
  }
  // The stream opened by the constructor belongs to this object, so the text must be read through
  // Output() before the object goes out of scope.
  ~Command() { outCloseStream(cmd_.outputStream); }
  admCmdDesc* get() { return &cmd_; }
  std::string Output() {
    // Text may still sit in the stream's buffer, so it is flushed before the captured output is
    // read.
    outFlush(cmd_.outputStream, 0, 0);
    return cmdtest::ReadOutput(cmd_.outputStream);
  }

 private:
  std::string text_;
  admCmdDesc cmd_{};
};

// Puts the doubles in place around every test. The library rows and the neighbours are
// process-wide, so what SetUp installs TearDown has to take out again, or later tests would run
// against the doubles.
class MmsDefine : public mmstest::LibraryDbFixture {
 protected:
  void SetUp() override {
    SetUpMediaManager();
    // A fatal assertion inside SetUpMediaManager returns from that function only. Without this
    // test the set-up would carry on over a media manager that is half built.
    if (HasFatalFailure()) return;
    // The log and the path state are statics that outlive a test. Without the reset, a beginResult
    // of 77 or a path answer of 0 would leak into the next one.
    Log() = TypeLog{};
    Paths() = PathState{};
    mm::MmsNeighbourVector v = PathLayerDoubleForTest();
    mm::SetNeighboursForTest(&v);
    MmsLibCallVector row = LibTypeDoubleForTest();
    // The three types share one row of doubles, while types outside this list keep their own. The
    // former row is saved under its type number so that TearDown can put it back.
    for (int type : {MMS_LIBTYPE_SCSI, MMS_LIBTYPE_ACSLS, MMS_LIBTYPE_LEGACY}) saved_[type] = MmsSetLibRowForTest(type, &row);
  }
  void TearDown() override {
    // Libraries are destroyed while the doubles are still installed, since they were created
    // through them. The rows, the neighbours and then the database fixture follow.
    mmstest::DestroyLibrariesWhenRunning();
    for (int type : {MMS_LIBTYPE_SCSI, MMS_LIBTYPE_ACSLS, MMS_LIBTYPE_LEGACY}) MmsSetLibRowForTest(type, &saved_[type]);
    mm::SetNeighboursForTest(nullptr);
    admtest::AdmDbFixture::TearDown();
  }

  // The smallest valid definition: only the type is marked as present. Tests that need more add
  // their bits with |=, which keeps the type bit.
  static MmsLibAttribs Lib(int type) {
    MmsLibAttribs a{};
    a.libType = type;
    a.present = MMS_LA_LIBTYPE;
    return a;
  }
  // `present` stays 0 although the device type is filled in. Tests then set the bits for just the
  // attributes they mean to give.
  static MmsDriveAttrs Drive() {
    MmsDriveAttrs a{};
    a.devType = DEVTYPE_LTO;
    a.inquiryDevType = 127;
    return a;
  }
  // Runs `body` in a transaction that is committed or aborted.
  static int InTxn(bool commit, const std::function<void(tmTxnDesc*)>& body) {
    // A failed ASSERT inside `body` returns from the lambda alone, so the transaction is still
    // ended or aborted below. For a commit the result is that of tmEnd; for an abort it is 0
    // whatever happens, so the outer check carries meaning only when committing.
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    body(t);
    if (commit) return tmEnd(t);
    tmAbort(t);
    return 0;
  }
  static bool Row(const char* table, std::vector<ColumnVector> key, int columns) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    // Only the existence of the row is reported. Tests that look into the columns call Fetch
    // themselves and keep the row and its buffer alive while they read.
    return Fetch(table, key, columns, &row, &buffer);
  }
  static bool LibRow(const char* name) { return Row("MMS.Libraries", {Str(name)}, MMS_LIB_COLUMNS); }
  static bool DriveRow(const char* lib, const char* drive) {
    return Row("MMS.Drives", {Str(lib), Str(drive)}, MMS_DRIVE_COLUMNS);
  }
  // Looks the descriptor up under the mutex and returns the bare pointer after letting go of it.
  // The lookup adds nothing to referenceCount, which is why tests can read the count through it.
  // The pointer must not be used once a deletion has been committed.
  static MmsLibDesc* Desc(const char* name) {
    MmsLockMutex();
    MmsLibDesc* d = MmsFindLibDesc(name, 0);
    MmsUnlockMutex();
    return d;
  }
  // Finds committed drives only: a drive whose definition is still pending gives null here, unlike
  // a library, which Desc finds at once.
  static MmsDriveDesc* DriveDesc(const char* lib, const char* drive) {
    MmsLockMutex();
    MmsDriveDesc* d = MmsFindDriveDesc(lib, drive);
    MmsUnlockMutex();
    return d;
  }
  // A committed SCSI library with one drive.
  void LibraryWithDrive(const char* lib, const char* drive) {
    MmsLibAttribs a = Lib(MMS_LIBTYPE_SCSI);
    // The type starts at -1, which is no answer, so the check at the end proves that the drive
    // definition reported the type of its library.
    int bad = 0, type = -1;
    ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { ASSERT_EQ(MmsDefineLib(t, "ADMIN1", lib, &a, 0, &bad), 0); }), 0);
    MmsDriveAttrs d = Drive();
    // A separate transaction, so the library is already committed when the drive is added to it.
    ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) {
                ASSERT_EQ(MmsDefineDrive(t, "ADMIN1", lib, drive, &d, 0, &bad, &type), 0);
              }),
              0);
    EXPECT_EQ(type, MMS_LIBTYPE_SCSI);
  }

  // Indexed by library type. Only the entries of the three types replaced in SetUp are filled and
  // put back.
  MmsLibCallVector saved_[MMS_LIB_TYPES] = {};
};

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

struct ParseCase {
  // What follows "DEFINE LIBRARY L1 " on the command line.
  std::string parameters;
  int rc;
  std::string message;  // a message number the output holds, "" none
  // Run only when rc is 0; after a refusal the attributes are not looked at.
  std::function<void(const MmsLibAttribs&)> check = nullptr;
};

TEST_F(MmsDefine, ParseLibCases) {
  // Keywords may be shortened (SE, SER, PRIM, LIBT), but values may not: SC and OVER are refused.
  // The cases sit on the limits. A category of 0 or 65280 is refused where 1 and 65279 pass, and
  // an ACSID of 127 is refused where 126 passes. For WWN the two kinds of error differ: 17
  // hexadecimal digits give 8366, a character that is not one gives 2020.
  const std::vector<ParseCase> cases = {
      {"LIBTYPE=SCSI", 0, "", [](const MmsLibAttribs& a) { EXPECT_EQ(a.libType, MMS_LIBTYPE_SCSI); }},
      {"libt=file", 0, "", [](const MmsLibAttribs& a) { EXPECT_EQ(a.libType, MMS_LIBTYPE_FILE); }},
      {"LIBTYPE=SC", 3, "8366"},
      {"LIBTYPE=SCSI LIBTYPE=MANUAL", 3, "8367"},
      {"COLOUR=RED", 3, "2020"},
      {"LIBTYPE=SCSI SHARED", 3, "2004"},
      {"SCRATCHCATEGORY=0", 3, "8366"},
      {"SCRATCHCATEGORY=65280", 3, "8366"},
      {"SCRATCHCATEGORY=ABC", 3, "8366"},
      {"SCRATCHCAT=65279 PRIVATECAT=1", 0, "",
       [](const MmsLibAttribs& a) {
         EXPECT_EQ(a.scratchCategory, 65279);
         EXPECT_EQ(a.privateCategory, 1);
         // Equality and not a bit test, so the case also fails if the parser marks a keyword that
         // was not written.
         EXPECT_EQ(a.present, MMS_LA_SCRATCHCAT | MMS_LA_PRIVATECAT);
       }},
      {"ACSID=126", 0, ""},
      {"ACSID=127", 3, "8366"},
      {"SE=srv2", 0, "", [](const MmsLibAttribs& a) { EXPECT_STREQ(a.secondaryLibManager, "SRV2"); }},
      {"SER=abc9", 0, "", [](const MmsLibAttribs& a) { EXPECT_STREQ(a.serial, "ABC9"); }},
      {"PRIM=srv1 SHARED=yes", 0, "",
       [](const MmsLibAttribs& a) {
         EXPECT_STREQ(a.primaryLibManager, "SRV1");
         EXPECT_EQ(a.shared, 1);
       }},
      {"WWN=0a1b", 0, "", [](const MmsLibAttribs& a) { EXPECT_STREQ(a.wwn, "0A1B"); }},
      {"WWN=12G4", 3, "2020"},
      {"WWN=0123456789ABCDEF0", 3, "8366"},
      // Values written unquoted into the device configuration line.
      {"SERIAL=\"A B\"", 3, "8366"},
      {"PRIMARYLIBMANAGER=\"SRV1=X\"", 3, "8366"},
      {"SECONDARYLIBMANAGER='SRV\"2'", 3, "8366"},
      {"AUTOLABEL=OVERWRITE", 0, "", [](const MmsLibAttribs& a) { EXPECT_EQ(a.autoLabel, 2); }},
      {"AUTOLABEL=OVER", 3, "8366"},
      {"LANFREE=N OBEYMOUNTRETENTION=Y", 0, "",
       [](const MmsLibAttribs& a) {
         EXPECT_EQ(a.lanFree, 0);
         EXPECT_EQ(a.obeyMountRetention, 1);
       }},
      {"MEDIATYPE=\"Tape Media\"", 0, "", [](const MmsLibAttribs& a) { EXPECT_STREQ(a.mediaType, "Tape Media"); }},
      // Values written in double quotes into the device configuration line.
      {"MEDIATYPE='Tape\"Media'", 3, "8366"},
      {"EXTERNALMANAGER='/opt/mgr\" MEDIATYPE=X'", 3, "8366"},
      {"EXTERNALMANAGER=\"/opt/ext mgr\"", 0, "",
       [](const MmsLibAttribs& a) { EXPECT_STREQ(a.externalManager, "/opt/ext mgr"); }},
  };
  for (const ParseCase& c : cases) {
    // The 3 counts DEFINE, LIBRARY and L1; the parser starts reading keywords after them.
    Command cmd("DEFINE LIBRARY L1 " + c.parameters, 3);
    MmsLibAttribs a{};
    EXPECT_EQ(MmsParseLib(cmd.get(), &a), c.rc) << c.parameters;
    std::string out = cmd.Output();
    // A case with no message demands an empty output, so a command that succeeds but still prints
    // something fails here.
    if (c.message.empty()) EXPECT_EQ(out, "") << c.parameters;
    else EXPECT_NE(out.find(c.message), std::string::npos) << c.parameters << ": " << out;
    if (c.rc == 0 && c.check) c.check(a);
  }
}

TEST_F(MmsDefine, ParseLibOptions) {
  // The platform options, with ALLOW661XRESERVEDCAT YES.
  PlatformOptions platform{};
  // The option blocks are found through anchors. Each is saved, pointed at a local object and put
  // back before that object is gone, so later tests do not read freed memory.
  void* savedPlatform = pkGetAnchor(ANCHOR_PLATFORM_OPTIONS);
  pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, &platform);
  PlatformOptions* p = psPlatformOptions();
  // Makes sure the accessor reads the anchor just set. Otherwise the flag below would go into some
  // other block and the case would prove nothing.
  ASSERT_EQ(p, &platform);
  // Raises the top category from 65279 to 65535. The two blocks that follow test both sides of the
  // new limit.
  p->allow661xReservedCat = 1;
  {
    Command cmd("DEFINE LIBRARY L1 SCRATCHCATEGORY=65535", 3);
    MmsLibAttribs a{};
    EXPECT_EQ(MmsParseLib(cmd.get(), &a), 0) << cmd.Output();
    EXPECT_EQ(a.scratchCategory, 65535);
  }
  {
    Command cmd("DEFINE LIBRARY L1 SCRATCHCATEGORY=65536", 3);
    MmsLibAttribs a{};
    EXPECT_EQ(MmsParseLib(cmd.get(), &a), 3);
  }
  pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, savedPlatform);
  // The server options, with ENABLEFILELIBRARIES NO.
  auto options = std::make_unique<ServerOptions>();
  void* savedOptions = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, options.get());
  ServerOptions* o = optServerOptions();
  ASSERT_EQ(o, options.get());
  // LIBTYPE=FILE parses cleanly in ParseLibCases; with this option off, the same text is refused
  // with 8924.
  o->enableFileLibraries = 0;
  {
    Command cmd("DEFINE LIBRARY L1 LIBTYPE=FILE", 3);
    MmsLibAttribs a{};
    EXPECT_EQ(MmsParseLib(cmd.get(), &a), 3);
    EXPECT_NE(cmd.Output().find("8924"), std::string::npos);
  }
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions);
}

struct DriveCase {
  std::string parameters;
  int rc;
  // Text the output must contain. Mostly a message number, but in the case that gives ELEMENT
  // together with ACSDRVID it is the name of the keyword in conflict.
  std::string message;
  std::function<void(const MmsDriveAttrs&)> check = nullptr;
};

TEST_F(MmsDefine, ParseDriveCases) {
  // CLEANFREQUENCY takes 1 to 9999 as numbers, while the words ASNEEDED and NONE are stored as 0
  // and -1. That is why a written 0 is refused although 0 is a valid stored value. The WWN of a
  // drive is stricter than that of a library: 15 digits are refused here, while a library accepts
  // 4.
  const std::vector<DriveCase> cases = {
      {"ELEMENT=70000", 3, "8366"},
      {"ELEMENT=65535", 0, "", [](const MmsDriveAttrs& a) { EXPECT_EQ(a.element, 65535); }},
      {"ELEMENT=10 ACSDRVID=1,2,3,4", 3, "ACSDRVID"},
      {"ACSDRVID=1,2,3,4", 0, "",
       [](const MmsDriveAttrs& a) {
         // The text is kept as it was written, next to the four numbers taken from it.
         EXPECT_STREQ(a.acsText, "1,2,3,4");
         EXPECT_EQ(a.acsDriveId[3], 4);
       }},
      {"ACSDRVID=1,2,3", 3, "8366"},
      {"CLEANFREQUENCY=0", 3, "8366"},
      {"CLEANFREQUENCY=10000", 3, "8366"},
      {"CLEANFREQUENCY=asneeded", 0, "", [](const MmsDriveAttrs& a) { EXPECT_EQ(a.cleanFreq, 0); }},
      {"CLEANFREQUENCY=NONE", 0, "", [](const MmsDriveAttrs& a) { EXPECT_EQ(a.cleanFreq, -1); }},
      {"CLEANFREQ=9999", 0, "", [](const MmsDriveAttrs& a) { EXPECT_EQ(a.cleanFreq, 9999); }},
      {"ONLINE=n", 0, "",
       [](const MmsDriveAttrs& a) {
         EXPECT_EQ(a.online, 0);
         EXPECT_EQ(a.present, MMS_DA_ONLINE);
         // The structure was zeroed before the call, so this value was put there by the parser: no
         // device type was learned from the command.
         EXPECT_EQ(a.devType, 0xFFFF);
       }},
      {"ONLINE=MAYBE", 3, "8366"},
      {"ONLINE=YES ONLINE=NO", 3, "8367"},
      // A keyword with no value ends the walk before any later keyword is read.
      {"ONLINE=YES SERIAL COLOUR=RED", 3, "2004"},
      {"WWN=0123456789ABCDE", 3, "8366"},
      {"WWN=0123456789ABCDEG", 3, "2020"},
      {"WWN=0123456789abcdef", 0, "", [](const MmsDriveAttrs& a) { EXPECT_STREQ(a.wwn, "0123456789ABCDEF"); }},
      {"SERIAL=sn01", 0, "", [](const MmsDriveAttrs& a) { EXPECT_STREQ(a.serial, "SN01"); }},
      {"SERIAL=\"SN 01\"", 3, "8366"},
      {"SERIAL='SN\"01'", 3, "8366"},
      {"SERIAL=" + std::string(65, 'S'), 3, "8366"},
      {"DEVICE=/dev/tape0", 3, "2020"},
  };
  for (const DriveCase& c : cases) {
    // The 4 counts DEFINE, DRIVE, L1 and D1.
    Command cmd("DEFINE DRIVE L1 D1 " + c.parameters, 4);
    MmsDriveAttrs a{};
    EXPECT_EQ(MmsParseDrive(cmd.get(), &a), c.rc) << c.parameters;
    std::string out = cmd.Output();
    if (c.message.empty()) EXPECT_EQ(out, "") << c.parameters;
    else EXPECT_NE(out.find(c.message), std::string::npos) << c.parameters << ": " << out;
    if (c.rc == 0 && c.check) c.check(a);
  }
}

// ---------------------------------------------------------------------------
// Libraries
// ---------------------------------------------------------------------------

TEST_F(MmsDefine, DefineLibraryAtCommitAndAbort) {
  MmsLibAttribs a = Lib(MMS_LIBTYPE_SCSI);
  a.present |= MMS_LA_SERIAL;
  std::strcpy(a.serial, "SN1");
  int bad = 0;
  // Inside its transaction the new library can already be found by name. The abort has to take the
  // descriptor out again, and the definition that follows reuses the name to show that nothing was
  // left behind.
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) {
              EXPECT_EQ(MmsDefineLib(t, "ADMIN1", "L1", &a, 0, &bad), 0);
              EXPECT_NE(Desc("L1"), nullptr);
            }),
            0);
  EXPECT_EQ(Desc("L1"), nullptr);
  EXPECT_FALSE(LibRow("L1"));
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { EXPECT_EQ(MmsDefineLib(t, "ADMIN1", "L1", &a, 0, &bad), 0); }), 0);
  MmsLibDesc* lib = Desc("L1");
  ASSERT_NE(lib, nullptr);
  EXPECT_STREQ(lib->serial, "SN1");
  EXPECT_EQ(lib->mode, 0);
  EXPECT_TRUE(LibRow("L1"));
  // Every Begin has its End, with the outcome as the last figure: the aborted attempt first, then
  // the committed one.
  EXPECT_EQ(Log().calls, (std::vector<std::string>{"BeginDefineLib L1", "EndDefineLib L1 0", "BeginDefineLib L1",
                                                   "EndDefineLib L1 1"}));
  // A second definition of the name, and a Begin half that fails.
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsDefineLib(t, "ADMIN1", "L1", &a, 0, &bad), 143); }), 0);
  // Makes the Begin half refuse. The definition must return the same 77 and leave no descriptor of
  // L2 in the list.
  Log().beginResult = 77;
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsDefineLib(t, "ADMIN1", "L2", &a, 0, &bad), 77); }), 0);
  EXPECT_EQ(Desc("L2"), nullptr);
}

TEST_F(MmsDefine, DefineOfALibraryBeingDeletedIs242) {
  MmsLibAttribs a = Lib(MMS_LIBTYPE_SCSI);
  int bad = 0;
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { ASSERT_EQ(MmsDefineLib(t, "ADMIN1", "L1", &a, 0, &bad), 0); }), 0);
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) {
              // Until the commit the deletion only marks the library, so both a new definition and
              // an update of the name are turned away within the same transaction.
              ASSERT_EQ(MmsDeleteLib(t, "L1"), 0);
              EXPECT_EQ(MmsDefineLib(t, "ADMIN1", "L1", &a, 0, &bad), MMS_RC_LIB_DELETING);
              EXPECT_EQ(MmsUpdateLib(t, "ADMIN1", "L1", &a, &bad, nullptr), MMS_RC_LIB_DELETING);
            }),
            0);
  // The aborted deletion leaves it stable and usable.
  MmsLibDesc* lib = Desc("L1");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->changeState, MMS_LIB_STABLE);
  EXPECT_TRUE(LibRow("L1"));
  int32_t type = -1;
  MmsLibDesc* found = nullptr;
  ASSERT_EQ(FindLibType("L1", &type, &found), 0);
  // The lookup took a reference on the library. If it were kept, the deletion below would be
  // refused with 172, as for a library in use.
  MmsReleaseLibRef(found);
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { ASSERT_EQ(MmsDeleteLib(t, "L1"), 0); }), 0);
  EXPECT_EQ(Desc("L1"), nullptr);
  EXPECT_FALSE(LibRow("L1"));
  EXPECT_EQ(Log().calls.back(), "EndDeleteLib L1 1");
}

TEST_F(MmsDefine, OverlappingUpdatesEndTogether) {
  MmsLibAttribs a = Lib(MMS_LIBTYPE_SCSI);
  int bad = 0, type = -1;
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { ASSERT_EQ(MmsDefineLib(t, "ADMIN1", "L1", &a, 0, &bad), 0); }), 0);
  MmsLibDesc* lib = Desc("L1");
  ASSERT_NE(lib, nullptr);
  MmsLibAttribs first{}, second{};
  // Both updates change the same attribute, so the final serial tells which of them was applied
  // last.
  first.present = second.present = MMS_LA_SERIAL;
  std::strcpy(first.serial, "FIRST");
  std::strcpy(second.serial, "SECOND");
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) {
              ASSERT_EQ(MmsUpdateLib(t, "ADMIN1", "L1", &first, &bad, &type), 0);
              EXPECT_EQ(type, MMS_LIBTYPE_SCSI);
              // A user of the library does not stop a second update while
              // one is in progress.
              lib->referenceCount = 1;
              ASSERT_EQ(MmsUpdateLib(t, "ADMIN1", "L1", &second, &bad, &type), 0);
              // Put back before the commit, so the rest of the test sees a library that nobody
              // uses.
              lib->referenceCount = 0;
              EXPECT_EQ(lib->changeState, MMS_LIB_BEING_UPDATED);
              // Counts the updates in progress. The library becomes stable only when the count is
              // back at 0, and one commit ends both here.
              EXPECT_EQ(lib->updateCount, 2);
              // The descriptor keeps its old, empty serial until the commit. The updates are then
              // applied in the order they were made: FIRST, then SECOND.
              EXPECT_STREQ(lib->serial, "");
              // A deletion does not join updates in progress: it is refused with 243.
              EXPECT_EQ(MmsDeleteLib(t, "L1"), 243);
            }),
            0);
  EXPECT_EQ(lib->changeState, MMS_LIB_STABLE);
  EXPECT_EQ(lib->updateCount, 0);
  EXPECT_STREQ(lib->serial, "SECOND");
  // Stable but in use: 172.
  lib->referenceCount = 1;
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsUpdateLib(t, "ADMIN1", "L1", &first, &bad, &type), 172); }),
            0);
  // Cleared again, or the update below would meet the same 172.
  lib->referenceCount = 0;
  // An aborted update changes nothing.
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { ASSERT_EQ(MmsUpdateLib(t, "ADMIN1", "L1", &first, &bad, &type), 0); }),
            0);
  EXPECT_STREQ(lib->serial, "SECOND");
  EXPECT_EQ(lib->changeState, MMS_LIB_STABLE);
}

TEST_F(MmsDefine, AttributesThatCannotChange) {
  int bad = 0, type = -1;
  MmsLibAttribs legacy = Lib(MMS_LIBTYPE_LEGACY);
  MmsLibAttribs shared = Lib(MMS_LIBTYPE_SCSI);
  shared.present |= MMS_LA_SHARED;
  shared.shared = 1;
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) {
              ASSERT_EQ(MmsDefineLib(t, "ADMIN1", "OLD", &legacy, 0, &bad), 0);
              ASSERT_EQ(MmsDefineLib(t, "ADMIN1", "SH", &shared, 0, &bad), 0);
            }),
            0);
  // `bad` is the attribute bit that a refused update is expected to name; 0 means that no
  // attribute is to blame.
  struct Case {
    const char* library;
    MmsLibAttribs change;
    int rc;
    int bad;
  };
  MmsLibAttribs toScsi = Lib(MMS_LIBTYPE_SCSI);
  MmsLibAttribs toAcsls = Lib(MMS_LIBTYPE_ACSLS);
  MmsLibAttribs notShared{};
  notShared.present = MMS_LA_SHARED;
  // A LEGACY library may become ACSLS but not SCSI, and a shared library cannot stop being shared.
  // The permitted change comes last because it alters the type of OLD, on which the first case
  // depends.
  const std::vector<Case> cases = {
      {"OLD", toScsi, 163, MMS_LA_LIBTYPE},
      {"SH", notShared, 163, MMS_LA_SHARED},
      {"NONE", toScsi, MMS_RC_NO_LIBRARY, 0},
      {"OLD", toAcsls, 0, 0},
  };
  // Taken by value because MmsUpdateLib is given a pointer to the change, which a const element
  // could not supply.
  for (Case c : cases) {
    // Cleared for each case, so that a bit left by an earlier refusal cannot be taken for the
    // answer of this one.
    bad = 0;
    // Committed even when the update is refused, which shows that a refusal leaves no pending work
    // for the commit to apply.
    ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { EXPECT_EQ(MmsUpdateLib(t, "ADMIN1", c.library, &c.change, &bad, &type), c.rc); }),
              0)
        << c.library;
    EXPECT_EQ(bad, c.bad) << c.library;
    // The library of the NONE case has no descriptor, so there is no state to check for it.
    if (MmsLibDesc* lib = Desc(c.library)) {
      EXPECT_EQ(lib->changeState, MMS_LIB_STABLE) << c.library;
    }
  }
  EXPECT_EQ(Desc("OLD")->libType, MMS_LIBTYPE_ACSLS);
}

TEST_F(MmsDefine, UpdateOfAnOlderRowDefinesItsPath) {
  // A row of an earlier level with its device list.
  std::vector<ColumnVector> old(MMS_LIB_COLUMNS);
  // The row is written directly into the table, with its device list in the third column.
  // MmsDefineLib is not used, so the descriptor has to be built by hand below.
  old[0] = Str("OLDROW");
  old[1] = localdb::Int32(MMS_LIBTYPE_SCSI);
  old[2] = Str("/dev/lb0,/dev/lb1");
  Insert("MMS.Libraries", old);
  MmsLibAttribs a = Lib(MMS_LIBTYPE_SCSI);
  MmsLibDesc* lib = nullptr;
  MmsLockMutex();
  // The descriptor is created and put into the list under one hold of the mutex. The 6 matches the
  // length of "OLDROW".
  ASSERT_EQ(MmsCreateLibDesc("OLDROW", 6, &a, 0, &lib), 0);
  MmsInsertIntoLibList(lib);
  MmsUnlockMutex();
  MmsLibAttribs serial{};
  serial.present = MMS_LA_SERIAL;
  std::strcpy(serial.serial, "S9");
  int bad = 0, type = 0;
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { ASSERT_EQ(MmsUpdateLib(t, "ADMIN1", "OLDROW", &serial, &bad, &type), 0); }),
            0);
  // The update asked only for a serial, yet the device list of the row was turned into a path
  // definition on the way.
  EXPECT_EQ(Paths().defined, std::vector<std::string>{"3:OLDROW:/dev/lb0,/dev/lb1"});
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Fetch("MMS.Libraries", {Str("OLDROW")}, MMS_LIB_COLUMNS, &row, &buffer));
  // The device list now lives in the path, so its column in the row must have become null.
  EXPECT_EQ(row[2].type, TB_COL_NULL);
  EXPECT_STREQ(lib->serial, "S9");
  int autochangers = 0;
  // Walks the chain of autochangers: the two devices in the list must have given two entries.
  for (MmsAutoDesc* x = lib->autoHead; x != nullptr; x = x->next) ++autochangers;
  EXPECT_EQ(autochangers, 2);
}

TEST_F(MmsDefine, DeleteLibraryRefusals) {
  LibraryWithDrive("L1", "D1");
  // The drive alone stops the deletion, even though the path double answers "no path". The later
  // refusals use L2, which has no drive, so that their own checks are reached.
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsDeleteLib(t, "L1"), 148); }), 0);
  MmsLibAttribs a = Lib(MMS_LIBTYPE_SCSI);
  int bad = 0;
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { ASSERT_EQ(MmsDefineLib(t, "ADMIN1", "L2", &a, 0, &bad), 0); }), 0);
  // The double now reports an existing path, which gives 254. The 3 set after it is neither
  // "found" nor "none", and is passed on as it is.
  Paths().testResult = 0;
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsDeleteLib(t, "L2"), 254); }), 0);
  Paths().testResult = 3;
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsDeleteLib(t, "L2"), 3); }), 0);
  Paths().testResult = NA_RC_NO_PATH;
  // Stands for a user of the library; the count goes back to 0 before the state is checked.
  Desc("L2")->referenceCount = 1;
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsDeleteLib(t, "L2"), 172); }), 0);
  Desc("L2")->referenceCount = 0;
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsDeleteLib(t, "NOSUCH"), MMS_RC_NO_LIBRARY); }), 0);
  EXPECT_EQ(Desc("L2")->changeState, MMS_LIB_STABLE);
}

TEST_F(MmsDefine, MemoryOnlyLibrariesChangeAtOnce) {
  MmsLibAttribs a = Lib(MMS_LIBTYPE_SCSI);
  int bad = 0, type = 0;
  // The null transaction goes with mode 1: there is no commit to wait for, so the descriptor can
  // be checked straight after the call and no row is written.
  ASSERT_EQ(MmsDefineLib(nullptr, "", "M1", &a, 1, &bad), 0);
  MmsLibDesc* lib = Desc("M1");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->mode, 1);
  EXPECT_EQ(lib->online, 1);
  EXPECT_FALSE(LibRow("M1"));
  MmsLibAttribs devices{};
  devices.present = MMS_LA_DEVICES;
  devices.deviceCount = 1;
  std::strcpy(devices.devices[0], "/dev/lb0");
  // The device list takes effect inside the call, and the library is already stable again when it
  // returns.
  ASSERT_EQ(MmsUpdateLib(nullptr, "", "M1", &devices, &bad, &type), 0);
  ASSERT_NE(lib->autoHead, nullptr);
  EXPECT_STREQ(lib->autoHead->dev, "/dev/lb0");
  EXPECT_EQ(lib->autoHead->library, lib);
  EXPECT_EQ(lib->changeState, MMS_LIB_STABLE);
  EXPECT_EQ(lib->definingPathToLibrary, 0);

  MmsDriveAttrs d = Drive();
  d.present = MMS_DA_ONLINE;
  d.online = 0;
  type = MMS_LIBTYPE_SCSI;
  ASSERT_EQ(MmsDefineDrive(nullptr, "", "M1", "MD1", &d, 1, &bad, &type), 0);
  MmsDriveDesc* drive = DriveDesc("M1", "MD1");
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->online, 0);
  // A flag and not a count: 0 while the library has a drive, 1 again once its last drive is
  // deleted.
  EXPECT_EQ(lib->noDrives, 0);
  EXPECT_EQ(MmsDefineDrive(nullptr, "", "M1", "MD1", &d, 1, &bad, &type), 144);
  MmsDriveAttrs on{};
  on.present = MMS_DA_ONLINE;
  on.online = 1;
  ASSERT_EQ(MmsUpdateDrive(nullptr, nullptr, "", "M1", "MD1", &on, &bad, &type), 0);
  EXPECT_EQ(drive->online, 1);
  EXPECT_EQ(drive->descState, 0);
  // The drive leaves the list at once as well, with no state in between for a test to see.
  ASSERT_EQ(MmsDeleteDrive(nullptr, "M1", "MD1"), 0);
  EXPECT_EQ(DriveDesc("M1", "MD1"), nullptr);
  EXPECT_EQ(lib->noDrives, 1);
}

// ---------------------------------------------------------------------------
// Drives
// ---------------------------------------------------------------------------

TEST_F(MmsDefine, DefineDriveAtCommitAndAbort) {
  MmsLibAttribs a = Lib(MMS_LIBTYPE_SCSI);
  int bad = 0, type = -1;
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { ASSERT_EQ(MmsDefineLib(t, "ADMIN1", "L1", &a, 0, &bad), 0); }), 0);
  MmsDriveAttrs d = Drive();
  d.present = MMS_DA_ELEMENT;
  d.element = 257;
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) {
              ASSERT_EQ(MmsDefineDrive(t, "ADMIN1", "L1", "D1", &d, 0, &bad, &type), 0);
              // Unlike a library, a drive cannot be found before its definition is committed.
              EXPECT_EQ(DriveDesc("L1", "D1"), nullptr);
              // The pending definition holds a reference on the library, so the library counts as
              // in use meanwhile. The reference is given back after the abort and, further down,
              // after the commit.
              EXPECT_EQ(Desc("L1")->referenceCount, 1);
            }),
            0);
  EXPECT_EQ(DriveDesc("L1", "D1"), nullptr);
  EXPECT_FALSE(DriveRow("L1", "D1"));
  EXPECT_EQ(Desc("L1")->referenceCount, 0);
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { ASSERT_EQ(MmsDefineDrive(t, "ADMIN1", "L1", "D1", &d, 0, &bad, &type), 0); }),
            0);
  MmsDriveDesc* drive = DriveDesc("L1", "D1");
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->element, 257);
  // Neither value was in the request. A drive starts on line, and with a cleaning frequency of -1,
  // which is what the parser stores for NONE.
  EXPECT_EQ(drive->online, 1);
  EXPECT_EQ(drive->cleanFreq, -1);
  EXPECT_TRUE(DriveRow("L1", "D1"));
  EXPECT_EQ(Desc("L1")->referenceCount, 0);
  // Starts at -1 so that both answers, 1 and 0, are seen to be written by the calls.
  int taken = -1;
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) {
              EXPECT_EQ(MmsTestDriveElement(t, "L1", "D2", 257, &taken), 0);
              EXPECT_EQ(taken, 1);
              // The element belongs to D1 itself, so for D1 it does not count as taken; for D2 the
              // same 257 does.
              EXPECT_EQ(MmsTestDriveElement(t, "L1", "D1", 257, &taken), 0);
              EXPECT_EQ(taken, 0);
              int any = 0;
              EXPECT_EQ(MmsTestAnyDrive(t, "L1", &any), 0);
              EXPECT_EQ(any, 1);
            }),
            0);
  // The same question asked without a transaction, which must give the same answer for D2.
  EXPECT_EQ(MmsTestDriveElementNoDb("L1", "D2", 257, &taken), 0);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(MmsTestDriveElementNoDb("NOLIB", "D2", 257, &taken), MMS_RC_NO_LIBRARY);
  // Refusals.
  struct Case {
    const char* library;
    const char* drive;
    int rc;
  };
  MmsDriveAttrs acs = Drive();
  // Leads to the one refusal of the drive validation, 166 with 8 in `bad`.
  acs.present = MMS_DA_ACSID;
  for (Case c : std::vector<Case>{{"L1", "D1", 144}, {"NOLIB", "D9", MMS_RC_NO_LIBRARY}}) {
    ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsDefineDrive(t, "ADMIN1", c.library, c.drive, &d, 0, &bad, &type), c.rc); }),
              0);
  }
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsDefineDrive(t, "ADMIN1", "L1", "D9", &acs, 0, &bad, &type), 166); }),
            0);
  EXPECT_EQ(bad, 8);
  // A refused definition must give back its reference too, or the library could never be deleted
  // afterwards.
  EXPECT_EQ(Desc("L1")->referenceCount, 0);
}

TEST_F(MmsDefine, UpdateDriveOfADriveInUse) {
  LibraryWithDrive("L1", "D1");
  MmsDriveDesc* drive = DriveDesc("L1", "D1");
  ASSERT_NE(drive, nullptr);
  // Puts the drive in use by setting the fields directly. In this state a new serial is refused
  // with 149, but taking the drive off line is allowed.
  drive->inUse = 1;
  drive->state = MMS_DRIVE_LOADED;
  int bad = 0, type = -1;
  MmsDriveAttrs serial{};
  serial.present = MMS_DA_SERIAL;
  std::strcpy(serial.serial, "SN7");
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsUpdateDrive(nullptr, t, "ADMIN1", "L1", "D1", &serial, &bad, &type), 149); }),
            0);
  EXPECT_EQ(drive->descState, 0);
  MmsDriveAttrs off{};
  off.present = MMS_DA_ONLINE;
  off.online = 0;
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) {
              EXPECT_EQ(MmsUpdateDrive(nullptr, t, "ADMIN1", "L1", "D1", &off, &bad, &type), 0);
              // The drive stays on line until the commit; in between, descState 1 shows that an
              // update is pending.
              EXPECT_EQ(drive->online, 1);
              EXPECT_EQ(drive->descState, 1);
            }),
            0);
  EXPECT_EQ(drive->online, 0);
  EXPECT_EQ(drive->descState, 0);
  EXPECT_EQ(drive->updateCount, 0);
  // An ONLINE-only change of a library that is not ACSLS skips the type.
  EXPECT_EQ(std::count(Log().calls.begin(), Log().calls.end(), "BeginUpdateDrive D1"), 0);
  // Back on line while the poll runs: 208.
  drive->inUse = 0;
  // The poll flag alone causes the refusal, since the drive is no longer in use.
  drive->polled = 1;
  MmsDriveAttrs on{};
  on.present = MMS_DA_ONLINE;
  on.online = 1;
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsUpdateDrive(nullptr, t, "ADMIN1", "L1", "D1", &on, &bad, &type), 208); }),
            0);
  EXPECT_EQ(drive->descState, 0);
  drive->polled = 0;
  // The serial of a drive not in use, committed; an aborted one changes nothing.
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { EXPECT_EQ(MmsUpdateDrive(nullptr, t, "ADMIN1", "L1", "D1", &serial, &bad, &type), 0); }),
            0);
  EXPECT_STREQ(drive->serial, "SN7");
  std::strcpy(serial.serial, "SN8");
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsUpdateDrive(nullptr, t, "ADMIN1", "L1", "D1", &serial, &bad, &type), 0); }),
            0);
  // The committed SN7 stays, because the update to SN8 was aborted.
  EXPECT_STREQ(drive->serial, "SN7");
  EXPECT_EQ(drive->descState, 0);
  EXPECT_EQ(Log().calls.back(), "EndUpdateDrive D1 0");
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Fetch("MMS.Drives", {Str("L1"), Str("D1")}, MMS_DRIVE_COLUMNS, &row, &buffer));
  // The column carries its length in `value`, so the string is built from pointer and length and
  // does not rely on a terminating zero.
  ASSERT_EQ(row[18].type, TB_COL_STRING);
  EXPECT_EQ(std::string(static_cast<const char*>(row[18].pointer), row[18].value), "SN7");
  // The committed change to off line reached the row, and neither the refused change back nor the
  // serial updates disturbed it. The default of -1 keeps a null column from passing as 0.
  EXPECT_EQ(tbIntColumn(row[8], -1), 0);
}

// A drive defined without a device learns its device type when a path
// gives it one: the identification of the new device is the drive's, in
// the descriptor and in its row, not the unknown type it was defined with.
TEST_F(MmsDefine, AnUpdateWithADeviceTakesTheIdentification) {
  mm::MmsNeighbourVector v = PathLayerDoubleForTest();
  v.getModel = [](PvrModelQuery* q) {
    // The identification is asked for with the type still unknown and with the device from the
    // update, which shows that the new device and not an old value is used.
    EXPECT_EQ(q->devType, 0xFFFF);
    EXPECT_STREQ(q->device, "/dev/rmt4");
    q->devType = DEVTYPE_LTO;
    q->model = 0;
    q->readFormats = 0x3;
    q->writeFormats = 0x1;
    return 0;
  };
  // Takes the place of the neighbours set in SetUp for this test; TearDown removes them in the
  // same way.
  mm::SetNeighboursForTest(&v);
  MmsLibAttribs a = Lib(MMS_LIBTYPE_SCSI);
  int bad = 0, type = -1;
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { ASSERT_EQ(MmsDefineLib(t, "ADMIN1", "L1", &a, 0, &bad), 0); }), 0);
  MmsDriveAttrs d = Drive();
  d.devType = 0xFFFF;
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { ASSERT_EQ(MmsDefineDrive(t, "ADMIN1", "L1", "D1", &d, 0, &bad, &type), 0); }),
            0);
  MmsDriveDesc* drive = DriveDesc("L1", "D1");
  ASSERT_NE(drive, nullptr);
  ASSERT_EQ(drive->devType, 0xFFFF);
  MmsDriveAttrs device{};
  device.present = MMS_DA_DEVICE;
  // The request does not know the type either, so DEVTYPE_LTO can come only from the getModel
  // answer above.
  device.devType = 0xFFFF;
  std::strcpy(device.device, "/dev/rmt4");
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { EXPECT_EQ(MmsUpdateDrive(nullptr, t, "ADMIN1", "L1", "D1", &device, &bad, &type), 0); }),
            0);
  EXPECT_EQ(drive->devType, DEVTYPE_LTO);
  EXPECT_EQ(drive->pathDevType, DEVTYPE_LTO);
  EXPECT_EQ(drive->readFormats, 0x3u);
  EXPECT_EQ(drive->writeFormats, 0x1u);
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Fetch("MMS.Drives", {Str("L1"), Str("D1")}, MMS_DRIVE_COLUMNS, &row, &buffer));
  // The row must agree with the descriptor, so the type learned from the device was also written
  // to the database.
  EXPECT_EQ(tbIntColumn(row[3], -1), DEVTYPE_LTO);
}

TEST_F(MmsDefine, DeleteDrive) {
  LibraryWithDrive("L1", "D1");
  MmsDriveDesc* drive = DriveDesc("L1", "D1");
  ASSERT_NE(drive, nullptr);
  // A drive that still has a path is refused with 235, and the refusal leaves its state at 0.
  Paths().testResult = 0;
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsDeleteDrive(t, "L1", "D1"), 235); }), 0);
  EXPECT_EQ(drive->descState, 0);
  Paths().testResult = NA_RC_NO_PATH;
  drive->inUse = 1;
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsDeleteDrive(t, "L1", "D1"), 149); }), 0);
  drive->inUse = 0;
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) {
              EXPECT_EQ(MmsDeleteDrive(t, "L1", "D1"), 0);
              // State 2 marks a pending deletion. A second deletion in the same transaction meets
              // it and gets 238, not "no such drive", because the descriptor stays in the list
              // until the commit.
              EXPECT_EQ(drive->descState, 2);
              EXPECT_EQ(MmsDeleteDrive(t, "L1", "D1"), 238);
            }),
            0);
  // The aborted deletion leaves the drive usable.
  EXPECT_EQ(DriveDesc("L1", "D1"), drive);
  EXPECT_EQ(drive->descState, 0);
  EXPECT_TRUE(DriveRow("L1", "D1"));
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { EXPECT_EQ(MmsDeleteDrive(t, "L1", "D1"), 0); }), 0);
  EXPECT_EQ(DriveDesc("L1", "D1"), nullptr);
  EXPECT_FALSE(DriveRow("L1", "D1"));
  // The last drive is gone, so the flag is set and the library deletion at the end no longer meets
  // the 148 refusal.
  EXPECT_EQ(Desc("L1")->noDrives, 1);
  ASSERT_EQ(InTxn(false, [&](tmTxnDesc* t) { EXPECT_EQ(MmsDeleteDrive(t, "L1", "D1"), MMS_RC_NO_DRIVE); }), 0);
  // With no drive left the library can go.
  ASSERT_EQ(InTxn(true, [&](tmTxnDesc* t) { EXPECT_EQ(MmsDeleteLib(t, "L1"), 0); }), 0);
  EXPECT_EQ(Desc("L1"), nullptr);
}

}  // namespace
