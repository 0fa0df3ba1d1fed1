// The device configuration files: the choice of the file read, the reader's
// lines (continuation, damaged files, identity lines and password forms, the
// lines kept for components not built), the rewrite (order, atomic
// replacement, mode 0600, refused targets and values) and a child killed
// around the rename. Real files in temporary directories.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "device/pvr.h"
#include "devadmin/devadmin.h"
#include "kernel/opt.h"
#include "kernel/pk.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "contract/sm_srvdef.h"
#include "startup/adm_init_int.h"
#include "contract/admstart.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/kernel/source_messages.h"
#include "tests/support/own_identity.h"
#include "tests/support/process.h"
#include "tests/support/terminal_program.h"
#include "tests/storage/ss_library_teardown.h"

namespace {

using zoztest::ConsoleHas;
using namespace std::string_literals;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char above 127 can have.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

using zoztest::StoredPasswordHex;
using sstest::DestroyLibraries;
// The hex form depends on the name as well as the password. The case with OTHERNAME relies on
// that: its hex, read under the name A1, is not decoded and becomes the password itself.
std::string StoredHex(const std::string& name, const std::string& password) {
  return StoredPasswordHex(name, password);
}

// The returned text becomes a std::string before the local buffer goes out of scope, so callers
// hold no pointer into this frame.
std::string Name() {
  char name[ADM_CMD_NAME_SIZE];
  return admGetServerName(name);
}
// The buffer has one byte more than those of the other getters here. A nonzero return code is
// reported as an absent password, which leaves the second field of the identity string blank.
std::string Password() {
  char password[ADM_CMD_NAME_SIZE + 1];
  return admGetSrvpassword(password) == 0 ? password : "";
}
std::string Hla() {
  char text[ADM_CMD_NAME_SIZE];
  return admGetServerHla(text);
}
std::string Lla() {
  char text[ADM_CMD_NAME_SIZE];
  return admGetServerLla(text);
}
// The listed server definitions, oldest first: "NAME hla lla serverpw".
std::vector<std::string> Servers() {
  std::vector<std::string> list;
  // Each entry is inserted at the front, which turns the chain round: the head, which is the
  // newest definition, ends up last in the vector. The password is compared in its clear form.
  for (const admServerAttributes* s = admServerListHead(); s != nullptr; s = s->next)
    list.insert(list.begin(), std::string(s->serverName) + " " + s->hlAddress + " " + s->llAddress + " " +
                                  s->serverPassword);
  return list;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. A file that
// cannot be examined gives 0, so a comparison with 0600 also fails when the file is missing. stat
// follows links, so the mode would be that of a link's target.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Numbers of the messages the fixture loads; they match the digits of the identifiers the cases
// look for, such as 1437 for BQX1437E. The order has no effect, and the repeated 2020 collapses in
// the set.
const std::set<int> kMessages = {8365, 8366, 8367, 8405, 8415, 8416, 8417, 8497, 8498, 8500, 8924, 2020,
                                 132,  1432, 1433, 2119, 901,  902,  1434, 1435, 1436, 1437, 1438, 1443, 1444, 1445, 1446, 1656,
                                 2000, 2002, 2003, 2004, 2005, 2020, 2022, 2023, 2024, 2142, 2144, 24940};

// Server identity, server list, kept lines and libraries are process-wide, so SetUp clears the
// first three and TearDown clears all four; otherwise one test would see what another had read. A
// test normally calls Write and List, then Process, and examines the result through the getters
// above and Console.
class Devconfig : public ::testing::Test {
 protected:
  Devconfig() : service_(srcmsg::WithSourceMessages(kMessages)) {}
  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    // ENABLEFILELIBRARIES as its default (YES).
    service_.options()->enableFileLibraries = 1;
    // The administrative variables are made only when absent, and made_ records that, so TearDown
    // drops just what this fixture created.
    if (admGetVars() == nullptr) {
      made_ = true;
      ASSERT_EQ(admInitPart1(0, DATE_NONE), 0);
    }
    // Restoring a zeroed identity is how the tests forget a name, password and addresses; the same
    // step is used within a test to read a file back from nothing.
    AdmServerIdentity empty{};
    admRestoreServerIdentity(&empty);
    admServerListResetForTest();
    ss::ClearKeptDevconfigLines();
    // Libraries and drives of the files are defined in memory.
    if (MmsGetGlobals() == nullptr) {
      ASSERT_EQ(MmsInitPart1(1), 0);
    }
  }
  void TearDown() override {
    // Libraries go first and the administrative variables last: the identity and the server list
    // are cleared while the variables still exist.
    DestroyLibraries();
    admServerListResetForTest();
    ss::ClearKeptDevconfigLines();
    AdmServerIdentity empty{};
    admRestoreServerIdentity(&empty);
    if (made_) adm::DropVarsForTest();
    // The option points into pointers_, which is destroyed before service_ because it is declared
    // after it. Clearing it here keeps the options from holding a dangling pointer.
    service_.options()->devConfig = nullptr;
  }
  // The DEVCONFIG list (names relative to the server directory).
  void List(const std::vector<std::string>& names) {
    // The option takes plain char pointers, so the strings are copied into a member that outlives
    // the call. Pointers are taken only after that copy is complete, since a later change to
    // names_ could move the text.
    names_ = names;
    pointers_.clear();
    // The loop variable must be a reference: data() of a copy would dangle after the iteration.
    for (std::string& n : names_) pointers_.push_back(n.data());
    // A null pointer ends the list. List({}) therefore gives an array holding just the terminator,
    // which the reader and the writer both report as 269.
    pointers_.push_back(nullptr);
    service_.options()->devConfig = pointers_.data();
  }
  void Write(const std::string& name, const std::string& content) { service_.dir().write(name, content); }
  std::string Read(const std::string& name) { return service_.dir().read(name); }
  std::string Path(const std::string& name) { return service_.dir().file(name); }
  std::string Console() { return service_.console(); }
  // The class id handed back is discarded; callers judge the outcome by the return code and by
  // what the file left in memory.
  int Process(const char* deviceClass = "") {
    int32_t id = -1;
    return ssProcessDevconfig("Storage Service", deviceClass, &id);
  }

  outtest::OutputService service_;
  bool made_ = false;
  std::vector<std::string> names_;
  std::vector<char*> pointers_;
};

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

struct ReadCase {
  // Also becomes the GoogleTest name of the case, so it must be unique and made of letters and
  // digits.
  const char* name;
  // Keyed by the name used in the list. A name that is in the list but not here stands for a file
  // that cannot be opened.
  std::map<std::string, std::string> files;  // absent from the map: missing
  std::vector<std::string> list;
  int rc;
  // What is left after the whole list was tried, not after the first file; "|||" means a failed
  // file left no identity behind.
  std::string identity;                      // "name|password|hla|lla"
  std::vector<std::string> servers;
  std::vector<std::string> issued;
  // Mostly clear passwords, which must not reach the console, and warnings that would be out of
  // place.
  std::vector<std::string> notIssued;
};

const std::string kLong(1490, 'x');

// GoogleTest calls this while registering the parameterized tests, before any fixture's SetUp, so
// nothing here may depend on the state SetUp prepares. StoredHex is used at that point too.
std::vector<ReadCase> ReadCases() {
  // The name has to precede the password and the addresses, as the cases PasswordBeforeName and
  // AddressBeforeName show. Both passwords are in stored form, each made under the name it belongs
  // to.
  const std::string good = "SET STANAME AGENT1\nSET STAPASSWORD " + StoredHex("AGENT1", "AGPW") +
                           "\nSET STAHLADDRESS 127.0.0.1\nSET STALLADDRESS port9\n"
                           "DEFINE SERVER DB1 HLADDRESS=10.0.0.1 LLADDRESS=1500 SERVERPA=" +
                           StoredHex("DB1", "DBPW") + "\n";
  // The address written as port9 is expected as PORT9: the reader folds the value to upper case.
  // The password is expected decoded.
  const std::string goodId = "AGENT1|AGPW|127.0.0.1|PORT9";
  const std::string goodServer = "DB1 10.0.0.1 1500 DBPW";
  // Codes in the table: 269 for no list, 270 when no listed file can be opened, 272 for an
  // identity line with a bad value or order, 273 for other lines or library definitions the reader
  // rejects. With several files, a later good one turns the result into 0. The length cases sit on
  // both sides of the limit: 14 + 1486 = 1500 characters pass, while two physical lines of 815 and
  // 800 characters, each short enough alone, fail once joined. The s suffix on the NulByte text
  // keeps the characters after the zero.
  return {
      {"NoOption", {}, {}, 269, "|||", {}, {"BQX1437E"}, {}},
      {"FirstMissingSecondUsed", {{"b.cfg", good}}, {"a.cfg", "b.cfg"}, 0, goodId, {goodServer},
       {"BQX1438W Device configuration file a.cfg"}, {"BQX1437E", "AGPW", "DBPW"}},
      {"BothMissing", {}, {"a.cfg", "b.cfg"}, 270, "|||", {}, {"BQX1438W Device configuration file a.cfg", "BQX1437E"},
       {"file b.cfg could"}},
      {"CommentsAndEmptyLines", {{"a.cfg", "/* header */\n\n   \n" + good}}, {"a.cfg"}, 0, goodId, {goodServer}, {}, {}},
      {"ContinuationByHyphenAndBackslash",
       {{"a.cfg", "SET STANAME AG-\nENT1   \nSET STAHLADDRESS 10.1.\\\n2.3\n"}}, {"a.cfg"}, 0, "AGENT1||10.1.2.3|",
       {}, {}, {}},
      {"PhysicalLineOfExactly1500", {{"a.cfg", "SET STANAME A1" + std::string(1486, ' ') + "\n"}}, {"a.cfg"}, 0,
       "A1|||", {}, {}, {}},
      {"PhysicalLineOver1500IsNeverTwoCommands",
       {{"a.cfg", "/* " + kLong + " */ SET STANAME EVIL\nSET STANAME A1\n"}}, {"a.cfg"}, 273, "|||", {},
       {"Command length too long"}, {}},
      {"JoinedLineOver1500", {{"a.cfg", "SET STANAME A1 " + std::string(800, 'y') + "-\n" + std::string(800, 'z') +
                                            "\n"}},
       {"a.cfg"}, 273, "|||", {}, {"Command length too long"}, {}},
      {"NulByte", {{"a.cfg", "SET STANAME A1\nSET STAH\0LADDRESS X\n"s}}, {"a.cfg"}, 273, "|||", {},
       {"BQX1446E Device configuration file a.cfg holds a zero character on line 2"}, {}},
      {"DataMoverAndTheNextFile", {{"a.cfg", "DEFINE DATAMOVER DM1 TYPE=NAS\n"}, {"b.cfg", good}}, {"a.cfg", "b.cfg"}, 0,
       goodId, {goodServer}, {"BQX2000E Invalid command - DEFINE DATAMOVER", "BQX1438W"}, {}},
      {"FirstFailsAfterItsServerLines",
       {{"a.cfg", "SET STANAME OLD1\nSET STAPASSWORD OLDPW\nDEFINE SERVER OLDSRV HLA=h LLA=1 SERVERPA=X1\n"
                  "DEFINE STGPOOL P1 DISK\n"},
        {"b.cfg", good}},
       {"a.cfg", "b.cfg"}, 0, goodId, {goodServer}, {"DEFINE STGPOOL"}, {"OLDPW"}},
      {"OnlyFileInError", {{"a.cfg", "SET STANAME OLD1\nDEFINE SERVER S1 HLA=h LLA=1 SERVERPA=X1\nQUERY X\n"}}, {"a.cfg"},
       273, "|||", {}, {"BQX2000E Invalid command - QUERY"}, {}},
      {"ClearPassword", {{"a.cfg", "SET SERVERNAME a1\nSET SERVERPASSWORD secret1\n"}}, {"a.cfg"}, 0, "A1|SECRET1||",
       {}, {}, {"SECRET1", "secret1"}},
      {"HexThatIsNoStoredFormIsTheClearPassword", {{"a.cfg", "SET STANAME A1\nSET STAPASSWORD 18ABCDEF\n"}},
       {"a.cfg"}, 0, "A1|18ABCDEF||", {}, {}, {}},
      {"StoredFormUnderAnotherNameIsTakenAsWritten",
       {{"a.cfg", "SET STANAME A1\nSET STAPASSWORD " + StoredHex("OTHERNAME", "PW!") + "\n"}}, {"a.cfg"}, 0,
       "A1|" + Upper(StoredHex("OTHERNAME", "PW!")) + "||", {}, {}, {}},
      {"InvalidPasswordIsMasked", {{"a.cfg", "SET STANAME A1\nSET STAPASSWORD pw*bad\n"}}, {"a.cfg"}, 272, "|||", {},
       {"BQX2144E SET STAPASSWORD: Invalid password - ?***?"}, {"pw*bad", "PW*BAD"}},
      {"PasswordBeforeName", {{"a.cfg", "SET STAPASSWORD PW1\nSET STANAME A1\n"}}, {"a.cfg"}, 272, "|||", {},
       {"Server name must be set before the password"}, {"PW1"}},
      {"AddressBeforeName", {{"a.cfg", "SET STAHLADDRESS h\n"}}, {"a.cfg"}, 272, "|||", {},
       {"Server name must be set before the high-level address"}, {}},
      {"NameTooLong", {{"a.cfg", "SET STANAME " + std::string(65, 'N') + "\n"}}, {"a.cfg"}, 272, "|||", {},
       {"BQX2142E"}, {}},
      {"NameOutsideTheAlphabet", {{"a.cfg", "SET STANAME A*1\n"}}, {"a.cfg"}, 272, "|||", {}, {"BQX2142E"}, {}},
      {"AddressWithABlank", {{"a.cfg", "SET STANAME A1\nSET STAHLADDRESS \"a b\"\n"}}, {"a.cfg"}, 272, "|||", {},
       {"BQX2020E SET STAHLADDRESS: Invalid parameter - a b"}, {}},
      {"LowLevelAddressTooLong", {{"a.cfg", "SET STANAME A1\nSET STALLADDRESS " + std::string(33, '1') + "\n"}},
       {"a.cfg"}, 272, "|||", {}, {"BQX2020E"}, {}},
      {"ExtraWord", {{"a.cfg", "SET STANAME A1 B1\n"}}, {"a.cfg"}, 272, "|||", {}, {"BQX2023E SET STANAME: Extra"}, {}},
      {"MissingValue", {{"a.cfg", "SET STANAME\n"}}, {"a.cfg"}, 272, "|||", {}, {"BQX2022E SET STANAME"}, {}},
      {"BadFirstWord", {{"a.cfg", "HELLO WORLD\n"}}, {"a.cfg"}, 273, "|||", {}, {"BQX2000E Invalid command - HELLO"},
       {}},
      {"MissingQuote", {{"a.cfg", "SET STANAME \"A1\n"}}, {"a.cfg"}, 273, "|||", {}, {"BQX2002E", "BQX0902E"}, {}},
      {"KeywordWithoutValue", {{"a.cfg", "DEFINE SERVER S1 HLA= LLA=1\n"}}, {"a.cfg"}, 273, "|||", {},
       {"BQX2004E Missing value for keyword parameter - HLA"}, {}},
      {"LoneEquals", {{"a.cfg", "DEFINE SERVER S1 HLA = h\n"}}, {"a.cfg"}, 273, "|||", {}, {"BQX2005E"}, {}},
      {"WordBeginningWithEqualsAfterAPasswordIsMasked",
       {{"a.cfg", "DEFINE SERVER S1 HLA=h LLA=1 SERVERPASSWORD =topsecret\n"}}, {"a.cfg"}, 273, "|||", {},
       {"BQX2003E Illegal use of keyword parameter character (=) - ?***?"}, {"topsecret"}},
      {"DeviceClassLineWithTooFewWords", {{"a.cfg", "DEFINE DEVCLASS DEVTYPE=FILE\n"}}, {"a.cfg"}, 273, "|||", {},
       {"BQX2022E DEFINE DEVCLASS", "BQX0901E"}, {}},
      {"KeptLinesDrawNoWarning",
       {{"a.cfg", "SET STANAME A1\nDEFINE DEVCLASS FILECLASS DEVTYPE=FILE LIBRARY=LIB1\n"
                  "DEFINE LIBRARY LIB1 LIBTYPE=FILE\nDEFINE LIBRARY LIB2 LIBTYPE=SHARED\nDEFINE DRIVE LIB1 DR1\n"
                  "/* LIBRARYINVENTORY SCSI LIB1 VOL1 1 100*/\nDEFINE PATH A1 DR1 SRCTYPE=SERVER DESTTYPE=DRIVE "
                  "LIBRARY=LIB1 DEVICE=/dev/x ONLINE=YES\n"}},
       {"a.cfg"}, 0, "A1|||", {},
       {},
       {"DEVCLASS lines are kept", "LIBRARY lines are kept", "DRIVE lines are kept", "PATH lines are kept",
        "LIBRARYINVENTORY lines are kept"}},
      // Libraries and drives defined in memory, and the checks at the end.
      {"ALibraryWithoutDrivesStops", {{"a.cfg", "SET STANAME A1\nDEFINE LIBRARY LIB1 LIBTYPE=FILE\n"}}, {"a.cfg"},
       273, "|||", {}, {"BQX8498E"}, {}},
      {"DrivesWithoutAPathStop",
       {{"a.cfg", "SET STANAME A1\nDEFINE LIBRARY LIB1 LIBTYPE=FILE\nDEFINE DRIVE LIB1 DR1 ONLINE=YES\n"}},
       {"a.cfg"}, 273, "|||", {}, {"BQX8500E"}, {}},
      {"ADriveNameOf31CharactersStops",
       {{"a.cfg", "SET STANAME A1\nDEFINE LIBRARY LIB1 LIBTYPE=FILE\nDEFINE DRIVE LIB1 " + std::string(31, 'D') +
                      "\n"}},
       {"a.cfg"}, 273, "|||", {}, {"BQX8405E"}, {}},
      {"ALibraryValueThatWouldChangeTheLineStops",
       {{"a.cfg", "SET STANAME A1\nDEFINE LIBRARY LIB1 LIBTYPE=FILE SERIAL=\"A=B\"\n"}}, {"a.cfg"}, 273, "|||", {},
       {"BQX8366E DEFINE LIBRARY: The value of parameter SERIAL", "BQX0901E"}, {}},
      {"AParameterTheLibraryTypeRefusesStops",
       {{"a.cfg", "SET STANAME A1\nDEFINE LIBRARY LIB1 LIBTYPE=FILE SCRATCHCATEGORY=5\n"}}, {"a.cfg"}, 273, "|||",
       {}, {"BQX8416E DEFINE LIBRARY: Parameter SCRATCHCATEGORY is not allowed"}, {}},
      {"ADriveParameterThatIsNotValidStops",
       {{"a.cfg", "SET STANAME A1\nDEFINE LIBRARY LIB1 LIBTYPE=FILE\nDEFINE DRIVE LIB1 DR1 ELEMENT=70000\n"}},
       {"a.cfg"}, 273, "|||", {}, {"BQX8366E DEFINE DRIVE: The value of parameter ELEMENT", "BQX0901E"}, {}},
  };
}

class DevconfigRead : public Devconfig, public ::testing::WithParamInterface<ReadCase> {};

// Runs one row of the table: create the files, set the list, read, then compare the code, the
// identity, the servers and the console. The expectations do not stop the test, so one run shows
// every difference of a row.
TEST_P(DevconfigRead, ReadsTheFileThatSucceeds) {
  const ReadCase& c = GetParam();
  for (const auto& [name, content] : c.files) Write(name, content);
  List(c.list);
  EXPECT_EQ(Process(), c.rc) << Console();
  EXPECT_EQ(Name() + "|" + Password() + "|" + Hla() + "|" + Lla(), c.identity) << Console();
  EXPECT_EQ(Servers(), c.servers);
  // Taken once after the read, so both loops judge the same text.
  std::string console = Console();
  for (const std::string& text : c.issued) EXPECT_TRUE(ConsoleHas(console, text)) << text << "\n" << console;
  // The failure message prints the whole console, since the text alone would not show where an
  // unwanted value came from.
  for (const std::string& text : c.notIssued) EXPECT_FALSE(ConsoleHas(console, text)) << text << "\n" << console;
}

INSTANTIATE_TEST_SUITE_P(Cases, DevconfigRead, ::testing::ValuesIn(ReadCases()),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST_F(Devconfig, OnlyRegularFilesAreReadAndPasswordFilesOthersMayReadAreNamed) {
  ASSERT_EQ(mkdir(Path("dir.cfg").c_str(), 0700), 0);
  Write("real.cfg", "SET STANAME A1\nSET STAPASSWORD PW1\n");
  // The link leads to the very file that is accepted under its own name, so its refusal comes from
  // being a link and not from its content.
  ASSERT_EQ(symlink(Path("real.cfg").c_str(), Path("link.cfg").c_str()), 0);
  // Mode 0644 lets group and others read the password line. That draws a warning but does not stop
  // the file from being used.
  ASSERT_EQ(chmod(Path("real.cfg").c_str(), 0644), 0);
  // The two unusable entries come first, so the reader has to pass over both before it reaches the
  // regular file.
  List({"dir.cfg", "link.cfg", "real.cfg"});
  EXPECT_EQ(Process(), 0);
  std::string console = Console();
  EXPECT_TRUE(ConsoleHas(console, "BQX1445W Device configuration file dir.cfg is not a regular file")) << console;
  EXPECT_TRUE(ConsoleHas(console, "BQX1445W Device configuration file link.cfg is not a regular file")) << console;
  EXPECT_TRUE(ConsoleHas(console, "BQX1443W File real.cfg holds passwords")) << console;
  EXPECT_EQ(Name(), "A1");
}

// The class sought gets its id from the storage services; without them it
// cannot be defined, and nothing the file set stays.
TEST_F(Devconfig, AClassSoughtNeedsAClassIdOfTheStorageServices) {
  // The name line comes before the class line and has taken effect by the time the class fails,
  // which is what makes the check for an absent name meaningful. OTHER is not sought and causes no
  // error.
  Write("a.cfg", "SET STANAME A1\nDEFINE DEVCLASS OTHER DEVTYPE=FILE\nDEFINE DEVCLASS FILECLASS DEVTYPE=FILE\n");
  List({"a.cfg"});
  // The class is given in lower case while the file has FILECLASS; the message about the class id
  // shows that the line was still recognized as the one sought.
  EXPECT_EQ(Process("fileclass"), 267);
  EXPECT_EQ(Name(), "");
  EXPECT_TRUE(ConsoleHas(Console(), "no device class id can be assigned")) << Console();
}

TEST_F(Devconfig, LibrariesAndDrivesAreDefinedInMemoryAndAFileThatFailsLeavesNone) {
  // The library is written as lib1 but the drive and path refer to LIB1, so the lookup must ignore
  // the case of the definition. LIB2 stands last, after the drive and the path, which matters for
  // the order checked in the rewritten file.
  const std::string lines =
      "SET STANAME A1\nDEFINE LIBRARY lib1 LIBTYPE=FILE\nDEFINE DRIVE LIB1 DR1 ONLINE=NO\n"
      "DEFINE PATH A1 DR1 SRCTYPE=SERVER DESTTYPE=DRIVE LIBRARY=LIB1 DEVICE=FILE\nDEFINE LIBRARY LIB2 LIBTYPE=FILE\n";
  // The bad line is at the end, so the library and the drive have been read before the file fails
  // and must be taken back.
  Write("bad.cfg", lines + "DEFINE STGPOOL P1 DISK\n");
  Write("good.cfg", lines);
  // Folds presence and type into one value: -1 for a library that does not exist, otherwise its
  // type. MmsTestLibtype itself returns 0 in both cases, so its return code does not tell them
  // apart.
  auto library = [](const char* name) {
    int exists = -1, type = -1;
    EXPECT_EQ(MmsTestLibtype(name, &exists, &type), 0);
    return exists != 0 ? type : -1;
  };
  List({"bad.cfg"});
  EXPECT_EQ(Process(), 273);
  EXPECT_EQ(library("LIB1"), -1);
  List({"good.cfg"});
  ASSERT_EQ(Process(), 0) << Console();
  EXPECT_EQ(library("LIB1"), MMS_LIBTYPE_FILE);
  // Only the first library of a file that names none is taken.
  EXPECT_EQ(library("LIB2"), -1);
  // The descriptors belong to the library tables, so they are looked up and read only while the
  // mutex is held. It is released before the rewrite below.
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc("LIB1", 0);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->mode, 1);
  MmsDriveDesc* drive = MmsFindDriveDesc("LIB1", "DR1");
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->mode, 1);
  // Comes from ONLINE=NO on the drive line.
  EXPECT_EQ(drive->online, 0);
  MmsUnlockMutex();
  // The storage agent writes back every library line of its file.
  ASSERT_EQ(ssRefreshDevconfigFiles(nullptr), 0) << Console();
  // The writer groups lines by kind: LIB2, read last, moves up beside the first library and ahead
  // of the drive. Kept lines retain their spelling, so lib1 stays in lower case although it is
  // found as LIB1.
  std::string text = Read("good.cfg");
  EXPECT_NE(text.find("\nDEFINE LIBRARY lib1 LIBTYPE=FILE\nDEFINE LIBRARY LIB2 LIBTYPE=FILE\nDEFINE DRIVE LIB1 DR1"),
            std::string::npos)
      << text;
  // Without this the library from the previous read would still be there, and the last check could
  // not tell whether the server role had defined it.
  DestroyLibraries();
  // The server role's start-up loads them from its catalogue: the lines
  // are read past.
  pkSetServerRole(1);
  EXPECT_EQ(Process(), 0) << Console();
  // The role is process-wide, so it is set back for the tests that follow.
  pkSetServerRole(0);
  EXPECT_EQ(library("LIB1"), -1);
}

TEST(DevconfigMask, PasswordValuesNeverShow) {
  // The abbreviated keyword SERVERPA is masked like the full one, and a quoted value with a blank
  // is replaced as a whole. NODENAME after it stays, so masking ends with the value.
  EXPECT_EQ(pvrMaskDevconfigLine("DEFINE SERVER S1 HLA=h PASSWORD=abc SERVERPA=\"x y\" NODENAME=N"),
            "DEFINE SERVER S1 HLA=h PASSWORD=?***? SERVERPA=?***? NODENAME=N");
  // In the SET form every word after the keyword is masked, in case the password was typed with a
  // blank. The keyword is recognized in lower case and keeps its spelling.
  EXPECT_EQ(pvrMaskDevconfigLine("set stapassword abc def"), "set stapassword ?***? ?***?");
  EXPECT_EQ(pvrMaskDevconfigLine("SET STANAME A1"), "SET STANAME A1");
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

const std::string kDeviceLines =
    "DEFINE LIBRARY LIB1 LIBTYPE=FILE\n"
    "DEFINE DRIVE LIB1 DR1 ONLINE=Yes\n"
    "/* LIBRARYINVENTORY SCSI LIB1 VOL1 1 100*/\n"
    "DEFINE PATH AGENT1 DR1 SRCTYPE=SERVER DESTTYPE=DRIVE LIBRARY=LIB1 DEVICE=/dev/rmt0 ONLINE=YES\n";

TEST_F(Devconfig, ASetStorageServerFileReadsBackToTheSameIdentityListAndDeviceLines) {
  // The file as the SETSTORAGESERVER mode appends it, with a low-level
  // address and the lines of components not built added.
  Write("kvosta.opt", "");
  std::snprintf(service_.options()->optionFilePath, sizeof service_.options()->optionFilePath, "%s",
                Path("kvosta.opt").c_str());
  // Both names are listed but only the first is read; the rewrite then has to bring b.cfg to the
  // same content.
  List({Path("a.cfg"), Path("b.cfg")});
  ASSERT_EQ(admAppendServer("DB1", "DBPW", "10.0.0.1", "1500", "AGENT1", "AGPW", "127.0.0.1"), 0) << Console();
  // This form uses the STA keywords and SERVERPA. The rewrite below uses the SERVER keywords and
  // SERVERPASSWORD, so the test covers reading one form and writing the other.
  EXPECT_EQ(Read("a.cfg"), "SET STANAME AGENT1\nSET STAPASSWORD " + StoredHex("AGENT1", "AGPW") +
                               "\nSET STAHLADDRESS 127.0.0.1\nDEFINE SERVER DB1 HLADDRESS=10.0.0.1 LLADDRESS=1500 "
                               "SERVERPA=" + StoredHex("DB1", "DBPW") + "\n");
  // Continued over two physical lines, so a reader that handled them separately would meet
  // MOUNTLIMIT=2 as a command.
  const std::string classLine = "DEFINE DEVCLASS FILECLASS DEVTYPE=FILE LIBRARY=LIB1 -\n   MOUNTLIMIT=2\n";
  Write("a.cfg", Read("a.cfg") + "SET STALLADDRESS 1501\n" + classLine + kDeviceLines);
  // Loosened on purpose: the mode 0600 found after the rewrite must then come from the rewrite and
  // not from the earlier append.
  ASSERT_EQ(chmod(Path("a.cfg").c_str(), 0644), 0);
  ASSERT_EQ(Process(), 0) << Console();
  ASSERT_EQ(ssRefreshDevconfigFiles(nullptr), 0) << Console();
  std::string text = Read("a.cfg");
  EXPECT_EQ(Read("b.cfg"), text);
  EXPECT_EQ(Mode(Path("a.cfg")), 0600u);
  EXPECT_EQ(Mode(Path("b.cfg")), 0600u);
  // rfind with position 0 can match only at the start, so this tests that the file begins with a
  // comment.
  EXPECT_EQ(text.rfind("/* ", 0), 0u) << text;
  // The header's own text is not compared. If there were no newline, find would give npos and
  // adding 1 would wrap to 0, so the comparison below would run on the whole text and fail.
  size_t header = text.find('\n') + 1;
  // Device class lines come from the catalogue of classes, which the
  // storage services keep (none are started here): the line read is not
  // written back.
  EXPECT_EQ(text.substr(header),
            "DEFINE SERVER DB1 COMMMETHOD=TCPIP HLADDRESS=10.0.0.1 LLADDRESS=1500  SERVERPASSWORD=" +
                StoredHex("DB1", "DBPW") + "\nSET SERVERNAME AGENT1\nSET SERVERPASSWORD " +
                StoredHex("AGENT1", "AGPW") + "\nSET SERVERHLADDRESS 127.0.0.1\nSET SERVERLLADDRESS 1501\n" +
                kDeviceLines);
  EXPECT_EQ(text.find("AGPW"), std::string::npos);

  // Read back from nothing: the same identity and list.
  AdmServerIdentity empty{};
  // Identity and server list are cleared, but the kept device lines are not. Since c.cfg must
  // equal the first text, the second read has to replace those lines and not add to them.
  admRestoreServerIdentity(&empty);
  admServerListResetForTest();
  List({Path("b.cfg")});
  ASSERT_EQ(Process(), 0) << Console();
  EXPECT_EQ(Name() + "|" + Password() + "|" + Hla() + "|" + Lla(), "AGENT1|AGPW|127.0.0.1|1501");
  EXPECT_EQ(Servers(), std::vector<std::string>{"DB1 10.0.0.1 1500 DBPW"});
  uint64_t bytes = 0;
  ASSERT_EQ(ssWriteDevconfig(nullptr, "c.cfg", "w", &bytes), 0);
  EXPECT_EQ(Read("c.cfg"), text);
  // The count covers the header as well as the definitions.
  EXPECT_EQ(bytes, text.size());
}

TEST_F(Devconfig, AKeptLineEndingInAContinuationAtTheEndJoinsNothingWhenWritten) {
  // The library line is last in the file and ends in a hyphen with no newline. Written back it
  // moves ahead of the drive line, so a hyphen left on it would join DEFINE DRIVE to the library
  // definition on the next read.
  Write("a.cfg", "SET STANAME A1\nDEFINE DRIVE LIB1 DR1\nDEFINE PATH A1 DR1 SRCTYPE=SERVER DESTTYPE=DRIVE "
                 "LIBRARY=LIB1 DEVICE=FILE\nDEFINE LIBRARY LIB1 LIBTYPE=FILE -");
  List({"a.cfg"});
  ASSERT_EQ(Process(), 0) << Console();
  ASSERT_EQ(ssRefreshDevconfigFiles(nullptr), 0) << Console();
  std::string text = Read("a.cfg");
  EXPECT_NE(text.find("SET SERVERNAME A1\nDEFINE LIBRARY LIB1 LIBTYPE=FILE\nDEFINE DRIVE LIB1 DR1\nDEFINE PATH"),
            std::string::npos)
      << text;
}

TEST_F(Devconfig, WritingRefusesLinksBadModesAndValuesThatWouldReadOtherwise) {
  ASSERT_TRUE(zoztest::RunIdentityLine("SET SERVERNAME AGENT1") == 0);
  Write("target.cfg", "old\n");
  ASSERT_EQ(symlink(Path("target.cfg").c_str(), Path("link.cfg").c_str()), 0);
  uint64_t bytes = 0;
  // Both modes are tried because they open the file differently: replacing would swap the link for
  // a file, appending would write through it into target.cfg.
  EXPECT_EQ(ssWriteDevconfig(nullptr, "link.cfg", "w", &bytes), 270);
  EXPECT_EQ(ssWriteDevconfig(nullptr, "link.cfg", "a", &bytes), 270);
  EXPECT_TRUE(ConsoleHas(Console(), "BQX1436E Unable to open device configuration file link.cfg")) << Console();
  EXPECT_EQ(Read("target.cfg"), "old\n");
  EXPECT_EQ(ssWriteDevconfig(nullptr, "x.cfg", "r+", &bytes), 267);
  EXPECT_TRUE(ConsoleHas(Console(), "Invalid mode access used to open file 'x.cfg'")) << Console();
  // Still 0 after three refused calls, so a refusal counts nothing as written.
  EXPECT_EQ(bytes, 0u);

  // Appending creates the file with mode 0600 and adds to it.
  ASSERT_EQ(ssWriteDevconfig(nullptr, "plan.cfg", "a", &bytes), 0);
  ASSERT_EQ(ssWriteDevconfig(nullptr, "plan.cfg", "a", &bytes), 0);
  EXPECT_EQ(Mode(Path("plan.cfg")), 0600u);
  // The count equals the whole file after two appends, not just the part the second one added.
  EXPECT_EQ(Read("plan.cfg").size(), bytes);

  // A definition whose address holds a blank would read back as two words.
  std::string line = "DEFINE SERVER S1 HLADDRESS=\"a b\" LLADDRESS=1 SERVERPA=PW1";
  // The descriptor borrows the text of line, which must stay unchanged until the command has been
  // processed. The remaining fields are zero.
  admCmdDesc command{};
  command.commandText = line.c_str();
  command.commandLength = static_cast<int32_t>(line.size());
  int context = 0, rc = 0;
  // The definition itself is accepted with the blank in its address; the refusal comes later, when
  // the writer checks that the line would read back the same.
  ASSERT_EQ(admProcessServer(&command, nullptr, &context, &rc), 0);
  Write("keep.cfg", "old\n");
  EXPECT_EQ(ssWriteDevconfig(nullptr, "keep.cfg", "w", &bytes), 271);
  // The old content survives because the refusal comes before the file is replaced.
  EXPECT_EQ(Read("keep.cfg"), "old\n");
  List({"keep.cfg"});
  // The refresh passes on the writer's 271, whereas an empty list, tried next, gives 269.
  EXPECT_EQ(ssRefreshDevconfigFiles(nullptr), 271);
  EXPECT_TRUE(ConsoleHas(Console(), "BQX1435E Unable to write to device configuration file keep.cfg")) << Console();
  List({});
  EXPECT_EQ(ssRefreshDevconfigFiles(nullptr), 269);
  EXPECT_TRUE(ConsoleHas(Console(), "BQX1434E")) << Console();
}

TEST_F(Devconfig, TheAgentKeepsItsIdentityWhenItsDatabaseServersRowIsLoaded) {
  ASSERT_EQ(zoztest::RunIdentityLine("SET SERVERNAME AGENT1"), 0);
  // Only column 9, the server name, is filled; value holds its length, 8 for DBSERVER. The row is
  // loaded here in the agent role, where the name already set wins. The server role child below
  // loads a similar row with the opposite outcome.
  ColumnVector row[24] = {};
  char name[] = "DBSERVER";
  row[9].type = TB_COL_STRING;
  row[9].pointer = name;
  row[9].value = 8;
  admLoadServerIdentity(admGetVars(), row);
  EXPECT_EQ(Name(), "AGENT1");
}

// ---------------------------------------------------------------------------
// Children: the rewrite killed around its rename; the server role
// ---------------------------------------------------------------------------

zoztest::ProcResult RunChild(const std::string& test, const std::string& dir, const std::string& stage) {
  // Starts this same test program again for a single test, so that a kill or a changed role
  // affects the child alone. The directory and the stage travel in environment variables, which
  // the child test reads at its start.
  zoztest::ProcOptions options;
  options.dir = dir;
  options.setEnv["ZOZTEST_DEVCONFIG_DIR"] = dir;
  options.setEnv["ZOZTEST_DEVCONFIG_STAGE"] = stage;
  options.setEnv["TMPDIR"] = dir;  // a killed child's scratch folders go with the caller's
  options.timeoutMs = 30000;
  const char* before = std::getenv("ZOZ_PROGRAM");
  // Copied because the pointer from getenv may no longer be valid after the setenv below.
  std::string saved = before != nullptr ? before : "";
  setenv("ZOZ_PROGRAM", zoztest::SelfPath().c_str(), 1);
  zoztest::ProcResult result =
      zoztest::RunProgram({"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"}, options);
  // A variable that was not set before is removed again and not left as an empty one, so later
  // tests see the environment as it was.
  if (before != nullptr) setenv("ZOZ_PROGRAM", saved.c_str(), 1);
  else unsetenv("ZOZ_PROGRAM");
  return result;
}

// Both are globals because the hook is a lambda without captures. The counter is raised before it
// is compared, so its first value is 1 and a stop value of 0 lets the rewrite run to its end.
int gStopAt = 0;
int gHookCalls = 0;

TEST_F(Devconfig, DISABLED_RewriteChild) {
  const char* dir = std::getenv("ZOZTEST_DEVCONFIG_DIR");
  const char* stage = std::getenv("ZOZTEST_DEVCONFIG_STAGE");
  if (dir == nullptr || stage == nullptr) GTEST_SKIP();
  // Full paths into the caller's directory: the fixture's own directory is a different one, and
  // the caller could not examine the files there.
  List({std::string(dir) + "/one.cfg", std::string(dir) + "/two.cfg"});
  ASSERT_EQ(Process(), 0) << Console();
  // Changed after the read, so the rewritten files differ from the old ones and the caller can
  // tell them apart.
  ASSERT_EQ(zoztest::RunIdentityLine("SET SERVERNAME NEWNAME"), 0);
  gStopAt = std::atoi(stage);
  ss::SetDevconfigRewriteHook([](int, const char*) {
    // SIGKILL cannot be caught, so no destructor or cleanup runs and the files stay exactly as
    // they were at that moment.
    if (++gHookCalls == gStopAt) kill(getpid(), SIGKILL);
  });
  // With a stage from 1 to 4 the process ends inside this call; the lines after it are reached
  // only with stage 0.
  EXPECT_EQ(ssRefreshDevconfigFiles(nullptr), 0);
  ss::SetDevconfigRewriteHook(nullptr);
}

TEST(DevconfigCrash, EachFileReadsWholeOldOrNewWhenTheWriterIsKilledAroundTheRename) {
  const std::string old =
      "SET STANAME OLDNAME\nDEFINE LIBRARY LIB1 LIBTYPE=FILE\nDEFINE DRIVE LIB1 DR1\n"
      "DEFINE PATH OLDNAME DR1 SRCTYPE=SERVER DESTTYPE=DRIVE LIBRARY=LIB1 DEVICE=FILE\n";
  std::string fresh;
  {
    zoztest::TempDir d;
    d.write("one.cfg", old);
    d.write("two.cfg", old);
    // Stage 0 is an uninterrupted run that supplies the new content for the comparisons below, so
    // the expected text need not be spelled out with its header.
    zoztest::ProcResult r = RunChild("Devconfig.DISABLED_RewriteChild", d.path(), "0");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fresh = d.read("one.cfg");
    ASSERT_EQ(d.read("two.cfg"), fresh);
    // Makes sure that the new text carries the new name; if it equalled the old one, the stage
    // checks would prove nothing.
    ASSERT_NE(fresh.find("SET SERVERNAME NEWNAME\nDEFINE LIBRARY LIB1 LIBTYPE=FILE\nDEFINE DRIVE LIB1 DR1\n"),
              std::string::npos)
        << fresh;
  }
  // Hook calls: one before and one after the rename of each file in turn.
  struct Expect {
    int stage;
    bool oneNew;
    bool twoNew;
  };
  // Stage 1 stops before the first rename, so both files are old. Stage 2 is just after it and
  // stage 3 just before the second, which look the same from outside: one.cfg new, two.cfg old.
  // Stage 4 comes after the second rename, so both are new.
  for (Expect e : {Expect{1, false, false}, Expect{2, true, false}, Expect{3, true, false}, Expect{4, true, true}}) {
    SCOPED_TRACE("stage " + std::to_string(e.stage));
    zoztest::TempDir d;
    d.write("one.cfg", old);
    d.write("two.cfg", old);
    zoztest::ProcResult r = RunChild("Devconfig.DISABLED_RewriteChild", d.path(), std::to_string(e.stage));
    // A normal exit here would mean that the hook was called fewer times than the stage requires.
    ASSERT_EQ(r.signal, SIGKILL) << r.status << r.out << r.err;
    // Compared as whole texts, so a partly written file matches neither side and fails.
    EXPECT_EQ(d.read("one.cfg"), e.oneNew ? fresh : old);
    EXPECT_EQ(d.read("two.cfg"), e.twoNew ? fresh : old);
  }
}

// Prints what it finds and leaves the judgement to the caller, which compares the output. The role
// is not set back because the process runs just this test.
TEST_F(Devconfig, DISABLED_ServerRoleChild) {
  const char* dir = std::getenv("ZOZTEST_DEVCONFIG_DIR");
  if (dir == nullptr) GTEST_SKIP();
  pkSetServerRole(1);
  List({std::string(dir) + "/srv.cfg"});
  ASSERT_EQ(Process(), 0) << Console();
  // The prefixes FILE, SERVER and ROW tell the caller which step a line belongs to.
  std::printf("FILE %s|%s|%s\n", Name().c_str(), Password().c_str(), Hla().c_str());
  for (const std::string& s : Servers()) std::printf("SERVER %s\n", s.c_str());
  // Its own attribute row: a name there wins, an empty address keeps the
  // file's.
  ColumnVector row[24] = {};
  char name[] = "ROWNAME";
  row[9].type = TB_COL_STRING;
  row[9].pointer = name;
  row[9].value = 7;
  admLoadServerIdentity(admGetVars(), row);
  // The row fills only the name column, so the address printed here is still the one from the
  // file.
  std::printf("ROW %s|%s\n", Name().c_str(), Hla().c_str());
  std::fflush(stdout);
}

TEST(DevconfigServerRole, TheServerRoleTakesItsIdentityAndTheAgentsDefinitionFromItsFile) {
  zoztest::TempDir d;
  // The agent's password is stored under the agent's name and the server's own under SRV1; both
  // must come out in clear form in the child's output.
  d.write("srv.cfg", "SET SERVERNAME SRV1\nSET SERVERPASSWORD " + StoredHex("SRV1", "SRVPW") +
                         "\nSET SERVERHLADDRESS 10.0.0.9\nDEFINE SERVER AGENT1 HLADDRESS=127.0.0.1 LLADDRESS=1501 "
                         "SERVERPASSWORD=" + StoredHex("AGENT1", "AGPW") + "\n");
  zoztest::ProcResult r = RunChild("Devconfig.DISABLED_ServerRoleChild", d.path(), "");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("FILE SRV1|SRVPW|10.0.0.9\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SERVER AGENT1 127.0.0.1 1501 AGPW\n"), std::string::npos) << r.out;
  // Shows both halves of the rule in one line: the name from the row and the address from the
  // file.
  EXPECT_NE(r.out.find("ROW ROWNAME|10.0.0.9\n"), std::string::npos) << r.out;
}

}  // namespace
