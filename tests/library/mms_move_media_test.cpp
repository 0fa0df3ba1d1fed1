// MOVE MEDIA, QUERY MEDIA and the MEDIA table on a SCSI library of the
// simulated changer: the FULL and EMPTY defaults, DAYS 0 and 1, a fully
// named volume, the three REMOVE modes, the release of volumes outside the
// library (an empty scratch volume deleted from its pool), CANCEL PROCESS,
// the command file (and one named by a link), a command-line value with a
// control character, and the MEDIA rows with their null columns. The
// storage pool's volumes are catalogue rows whose sequential-store status
// the in-process double of tests/storage/ss_test_support.h answers.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

#include "kernel/proc.h"
#include "kernel/wildcard.h"
#include "library/mm_int.h"
#include "library/mm_sql.h"
#include "library/mms_cmd.h"
#include "recovery/rvx.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "tests/command/command_output.h"
#include "tests/library/scsi_row_support.h"
#include "tests/storage/ss_test_support.h"
#include "tests/support/sql_row_value.h"
#include "tests/support/test_clock.h"

namespace scsitest {
namespace {

// What the sequential store knows of a volume, and what it was asked.
struct SeqVolume {
  int status = 2;  // 0 EMPTY, 1 FILLING, 2 FULL
  int access = 0;
  int scratch = 0;
  int moveState = 8;
  std::string location;
  PackedDate lastWrite{};
};
struct SeqStore {
  std::mutex mutex;
  std::map<int32_t, SeqVolume> volumes;
  std::vector<std::string> updates;  // "volId access location state"
  std::vector<int32_t> deleted;
};
SeqStore& Store() {
  static SeqStore store;
  return store;
}

bool Contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// What `body` writes to a command's output stream.
std::string Output(const std::function<void(OutputStream*)>& body) {
  OutputStream* stream = outtest::Open(0, 1);
  body(stream);
  outFlush(stream, 0, 0);
  std::string text = cmdtest::ReadOutput(stream);
  outCloseStream(stream);
  return text;
}

std::string Encoded(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  EncodePattern(buffer.data(), static_cast<int>(text.size()));
  return std::string(buffer.data(), text.size());
}

// Threads started by media management, counted when they end.
std::atomic<int> gThreadsEnded{0};
struct Started {
  PkThreadEntry entry;
  void* argument;
};
int CountingThread(void* argument) {
  Started s = *static_cast<Started*>(argument);
  delete static_cast<Started*>(argument);
  int rc = s.entry(s.argument);
  gThreadsEnded.fetch_add(1);
  return rc;
}

using TestValue = zoztest::SqlRowValue;

PackedDate DaysBefore(PackedDate day, int days) {
  // The ordinary morning is in the middle of July: no month is crossed.
  day.day = static_cast<uint8_t>(day.day - days);
  return day;
}

class MoveMedia : public ScsiLibType {
 protected:
  void SetUp() override {
    ScsiLibType::SetUp();
    if (HasFatalFailure()) return;
    zoztest::ClockAt(zoztest::kOrdinaryMorning);
    {
      std::lock_guard<std::mutex> g(Store().mutex);
      Store().volumes.clear();
      Store().updates.clear();
      Store().deleted.clear();
    }
    mm::MmsNeighbourVector n = mm::DefaultNeighbours();
    n.beginThread = [](PkThreadEntry entry, void* argument, const char* name) -> int {
      int number = 0;
      return pkBeginNamedThread(CountingThread, new Started{entry, argument}, nullptr, &number, name);
    };
    mm::SetNeighboursForTest(&n);
    StartCommands("ADMIN", 7);
    StartStorage();
    if (HasFatalFailure()) return;
    std::vector<ColumnVector> row(MMS_LIB_COLUMNS);
    row[0] = tbStringColumn("LIB1");
    row[1] = tbInt32Column(MMS_LIBTYPE_SCSI);
    Insert("MMS.Libraries", row);
  }
  void TearDown() override {
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    ScsiLibType::TearDown();
  }

  void StartStorage() {
    ss::Term();
    sstest::Log().Clear();
    SsNeighbourVector v = sstest::NeighboursDoubleForTest();
    v.pvrResolveVolName = [](int32_t, const char* name, char* full) {
      std::snprintf(full, SS_VOL_NAME_SIZE, "%s", name);
      return 1;
    };
    v.asGetVolStatus = [](tmTxnDesc*, int32_t volId, SsVolStatus* status) {
      std::memset(status, 0, sizeof *status);
      std::lock_guard<std::mutex> g(Store().mutex);
      const SeqVolume& s = Store().volumes[volId];
      status->status = s.status;
      status->access = s.access;
      status->scratch = s.scratch;
      status->moveState = s.moveState;
      status->lastWriteDate = s.lastWrite;
      std::snprintf(status->location, sizeof status->location, "%s", s.location.c_str());
      return 0;
    };
    v.asUpdateVolAccess = [](tmTxnDesc*, int32_t volId, int32_t access, const char* location, const char* date,
                             int32_t state) {
      std::lock_guard<std::mutex> g(Store().mutex);
      SeqVolume& s = Store().volumes[volId];
      s.access = access;
      if (location != nullptr) s.location = location;
      if (state != -999) s.moveState = state;
      Store().updates.push_back(std::to_string(volId) + " " + std::to_string(access) + " \"" +
                                (location != nullptr ? location : "-") + "\" " + std::to_string(state) +
                                (date != nullptr ? " dated" : ""));
      return 0;
    };
    v.asDeleteVol = [](tmTxnDesc*, int32_t volId, const char*) {
      std::lock_guard<std::mutex> g(Store().mutex);
      Store().deleted.push_back(volId);
      return 0;
    };
    ss::SetNeighboursForTest(&v);
    ASSERT_EQ(ssInit(0), 0);
    if (pvrVars() == nullptr) {
      // The device layer's block without a new media-management block (the
      // library is in the one there).
      auto* v = static_cast<PVRV*>(pkAllocTracked("pvrinit", __LINE__, sizeof(PVRV)));
      ASSERT_NE(v, nullptr);
      std::memset(v, 0, sizeof *v);
      pkCreateMutex(&v->mutex);
      pkCreateCondition(&v->idleCond);
      pkSetAnchor(ANCHOR_DEVICE, v);
    }
    DefinePool("TAPEC", "TAPEPOOL", "LIB1");
  }

  // An LTO class of `library` (in the catalogue and the device layer) and
  // a sequential pool of it whose overflow location is "SHELF 9".
  void DefinePool(const char* className, const char* pool, const std::string& library) {
    int32_t classId = 0;
    ASSERT_EQ(ssAssignClassId(&classId), 0);
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(ssDefineDevClass(t, "A", className, classId, nullptr, 0, nullptr), 0); });
    std::vector<unsigned char> places(3 * 64);
    int32_t devType = DEVTYPE_LTO;
    int32_t none = 0;
    DevClassAttrib items[3] = {{PVR_ATTR_NONE, 4, &places[0]}, {PVR_ATTR_DEVTYPE, 4, &places[64]},
                               {PVR_ATTR_LIBRARY, static_cast<int32_t>(library.size()), &places[128]}};
    std::memcpy(&places[0], &none, 4);
    std::memcpy(&places[64], &devType, 4);
    std::memcpy(&places[128], library.data(), library.size());
    void* desc = nullptr;
    ASSERT_EQ(pvrDefineDevClass(classId, className, items, 3, &desc), 0);
    pvrEndDefineDevClass(classId, desc, 1);
    PoolAttribs seq{};
    seq.givenMask = SS_PA_MAXSCRATCH | SS_PA_OVFLOCATION;
    seq.ovfLocation = "SHELF 9";
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(ssDefinePool(t, "A", pool, className, 0, &seq), 0); });
  }

  // A pool volume with its store status; `home` non-zero also checks it in.
  int32_t Volume(const char* name, SeqVolume status, uint16_t home = 0, const char* pool = "TAPEPOOL") {
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(ssDefineVolume(t, "A", pool, name, 0, "", nullptr, nullptr), 0); });
    int32_t volId = 0;
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(ssGetVolId(t, name, &volId), 0); });
    {
      std::lock_guard<std::mutex> g(Store().mutex);
      Store().volumes[volId] = status;
    }
    if (home != 0) {
      AddVolume(name, 1, home);
      ReleaseSlot(lib, home, USE_FULL);
    }
    return volId;
  }
  static SeqVolume Status(int status, int daysAgo = -1, int scratch = 0) {
    SeqVolume s;
    s.status = status;
    s.scratch = scratch;
    if (daysAgo >= 0) s.lastWrite = DaysBefore(zoztest::kOrdinaryMorning, daysAgo);
    return s;
  }

  struct Run {
    int rc = -1;
    std::string console;
    int process = 0;
  };
  // MOVE MEDIA with `volume` in TAPEPOOL, waited for until its thread ended
  // (`during` runs meanwhile with the process number).
  Run Move(const char* volume, int state, MmsMediaStatus status, int remove, int bulk, int days,
           const char* location = nullptr, const char* cmd = nullptr, const char* cmdFile = nullptr,
           const std::function<void(int)>& during = nullptr, int checkLabel = 0, const char* pool = "TAPEPOOL") {
    Run out;
    const size_t mark = dbtest::Console::Get().mark();
    const int ended = gThreadsEnded.load();
    const std::string pattern = Encoded(volume);
    int full = 0;
    ormChkFullNameSpec(pattern.c_str(), &full);
    const int access = state == 8 ? 1 : 0;
    out.rc = MmsMoveMedia(nullptr, nullptr, "move media", "ADMIN", pattern.c_str(), pool, checkLabel, 1, &status,
                          remove, bulk, location, cmd, cmdFile, full, 0, state, access, days);
    if (out.rc == 0) {
      std::smatch m;
      std::string text = dbtest::Console::Get().since(mark);
      if (std::regex_search(text, m, std::regex("BQX0609I MOVE MEDIA: The command runs as process ([0-9]+)")))
        out.process = std::stoi(m[1]);
      if (during) during(out.process);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (gThreadsEnded.load() == ended && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      EXPECT_NE(gThreadsEnded.load(), ended) << "the process did not end";
    }
    out.console = dbtest::Console::Get().since(mark);
    for (char& c : out.console)
      if (c == '\n') c = ' ';
    return out;
  }
  static MmsMediaStatus Only(int empty, int filling, int full) { return MmsMediaStatus{0, empty, filling, full}; }
  std::vector<std::string> Updates() {
    std::lock_guard<std::mutex> g(Store().mutex);
    std::vector<std::string> out = Store().updates;
    Store().updates.clear();
    return out;
  }
  void EmptyPort() { ASSERT_TRUE(target->PutInElement("lib", kPort, "")); }
  // The number of the first operator request, once there is one (0 when
  // none came within the bound).
  static int WaitForRequest() {
    MmsGlobals* g = MmsGetGlobals();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      pkAcquireMutex(&g->mutex);
      const int number = g->opReqHead != nullptr ? g->opReqHead->reqNum : 0;
      pkReleaseMutex(&g->mutex);
      if (number != 0 || std::chrono::steady_clock::now() >= limit) return number;
      std::this_thread::yield();
    }
  }
};

TEST_F(MoveMedia, DefaultsDaysAndAFullyNamedVolume) {
  const int32_t v1 = Volume("VOL001", Status(2, 3), 1001);   // FULL, used 3 days ago
  Volume("VOL002", Status(1, 3), 1002);                      // FILLING
  Volume("VOL003", Status(0, 3), 1003);                      // EMPTY
  const int32_t v4 = Volume("VOL004", Status(2, 1), 1004);   // FULL, used yesterday
  const int32_t v5 = Volume("VOL005", Status(2), 1005);      // FULL, never used
  const int32_t v6 = Volume("OUT006", Status(0, 3, 1));      // outside, EMPTY scratch
  const int32_t v7 = Volume("OUT007", Status(0, 3));         // outside, EMPTY private
  Volume("OUT008", Status(2, 3));                            // outside, FULL
  const MmsMediaStatus fullOnly = Only(0, 0, 1), emptyOnly = Only(1, 0, 0);

  // FULL by default in the library; DAYS=1 passes over yesterday's and the
  // never-used volume; the given location is recorded with READONLY.
  Run r = Move("*", 8, fullOnly, 1, 1, 1, "VAULT A");
  ASSERT_EQ(r.rc, 0) << r.console;
  EXPECT_TRUE(Contains(r.console, "BQX6696I")) << r.console;
  EXPECT_TRUE(Contains(r.console, "CHECKOUT LIBVOLUME of volume VOL001 from library LIB1 ended; location VAULT A")) << r.console;
  EXPECT_TRUE(Contains(r.console, "Volume VOL001 has been moved from MOUNTABLEINLIB to MOUNTABLENOTINLIB")) << r.console;
  EXPECT_TRUE(Contains(r.console, "MOVE MEDIA: 1 volumes were processed")) << r.console;
  EXPECT_TRUE(Contains(r.console, "BQX0611I")) << r.console;
  EXPECT_EQ(Updates(), std::vector<std::string>{std::to_string(v1) + " 1 \"VAULT A\" 9 dated"});
  EXPECT_EQ(target->ElementVolume("lib", kPort), "C1");
  EXPECT_FALSE(ReadVolume("VOL001").found);
  EmptyPort();

  // A fully named volume: DAYS=0 takes one never used; the pool's overflow
  // location stands in for a missing one.
  r = Move("VOL005", 8, fullOnly, 1, 1, 0);
  ASSERT_EQ(r.rc, 0) << r.console;
  EXPECT_EQ(Updates(), std::vector<std::string>{std::to_string(v5) + " 1 \"SHELF 9\" 9 dated"});
  EXPECT_FALSE(ReadVolume("VOL005").found);
  EmptyPort();
  // A fully named volume that does not qualify: nothing, with 6691.
  r = Move("VOL002", 8, fullOnly, 1, 1, 0);
  EXPECT_TRUE(Contains(r.console, "BQX6691I")) << r.console;
  EXPECT_TRUE(Updates().empty());
  EXPECT_TRUE(ReadVolume("VOL002").found);

  // Outside the library EMPTY by default: released for check-in with no
  // location; the empty scratch volume leaves its pool (6684).
  r = Move("*", 9, emptyOnly, 1, 0, 0);
  ASSERT_EQ(r.rc, 0) << r.console;
  EXPECT_TRUE(Contains(r.console, "Volume OUT006 has been deleted from its storage pool")) << r.console;
  EXPECT_TRUE(Contains(r.console, "Volume OUT007 has been moved from MOUNTABLENOTINLIB to CHECKIN")) << r.console;
  EXPECT_TRUE(Contains(r.console, "MOVE MEDIA: 2 volumes were processed")) << r.console;
  EXPECT_EQ(Updates(), (std::vector<std::string>{std::to_string(v6) + " 0 \"\" 11 dated",
                                                 std::to_string(v7) + " 0 \"\" 11 dated"}));
  {
    std::lock_guard<std::mutex> g(Store().mutex);
    EXPECT_EQ(Store().deleted, std::vector<int32_t>{v6});
  }
  // A volume released for check-in is never picked again.
  r = Move("*", 9, emptyOnly, 1, 0, 0);
  EXPECT_TRUE(Contains(r.console, "BQX6691I")) << r.console;
  // DAYS=1 in the library again: yesterday's volume still stays.
  r = Move("*", 8, fullOnly, 1, 1, 1);
  EXPECT_TRUE(Contains(r.console, "BQX6691I")) << r.console;
  EXPECT_TRUE(ReadVolume("VOL004").found);
  (void)v4;
}

TEST_F(MoveMedia, RemoveModesAndTheOperatorsReply) {
  struct Case {
    const char* volume;
    uint16_t home;
    const char* cartridge;
    int remove, bulk;
    bool atPort;
    bool reply;
  };
  const std::vector<Case> cases = {
      {"VOL001", 1001, "C1", 0, 0, false, false},  // REMOVE=NO: stays in its slot
      {"VOL002", 1002, "C2", 1, 1, true, false},   // REMOVE=BULK: to the port
      {"VOL003", 1003, "C3", 1, 0, true, true},    // REMOVE=YES: the operator takes it out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    EmptyPort();
    Volume(c.volume, Status(2, 3), c.home);
    std::atomic<int> replied{0};
    Run r = Move(c.volume, 8, Only(0, 0, 1), c.remove, c.bulk, 0, "VAULT", nullptr, nullptr, [&](int) {
      if (!c.reply) return;
      const int number = WaitForRequest();
      ASSERT_NE(number, 0);
      EXPECT_EQ(OpReqReply(number, nullptr, "REPLY", nullptr), 0);
      replied = 1;
    });
    ASSERT_EQ(r.rc, 0) << r.console;
    EXPECT_EQ(replied.load(), c.reply ? 1 : 0);
    EXPECT_TRUE(Contains(r.console, "MOVE MEDIA: 1 volumes were processed")) << r.console;
    EXPECT_EQ(target->ElementVolume("lib", c.atPort ? kPort : c.home), c.cartridge) << r.console;
    EXPECT_FALSE(ReadVolume(c.volume).found);
    EXPECT_EQ(Updates().size(), 1u);
  }
}

TEST_F(MoveMedia, CancelProcessStopsBeforeTheNextVolume) {
  Volume("VOL001", Status(2, 3), 1001);
  Volume("VOL002", Status(2, 3), 1002);
  std::string status;
  Run r = Move("*", 8, Only(0, 0, 1), 1, 0, 0, "VAULT", nullptr, nullptr, [&](int process) {
    ASSERT_NE(process, 0);
    // The first volume waits for the operator: the process says so, is
    // cancelled, and the reply lets the first volume finish.
    const int number = WaitForRequest();
    ASSERT_NE(number, 0);
    status = Output([&](OutputStream* out) { EXPECT_EQ(procQueryProcess(out, "QUERY PROCESS", process), 0); });
    EXPECT_EQ(procCancelProcess(process, "ADMIN"), 0);
    EXPECT_EQ(OpReqReply(number, nullptr, "REPLY", nullptr), 0);
  });
  ASSERT_EQ(r.rc, 0) << r.console;
  EXPECT_TRUE(Contains(status, "0 volumes processed; checking out volume VOL001")) << status;
  EXPECT_TRUE(Contains(r.console, "BQX6749I")) << r.console;
  EXPECT_TRUE(Contains(r.console, "MOVE MEDIA: 1 volumes were processed")) << r.console;
  EXPECT_FALSE(ReadVolume("VOL001").found);
  EXPECT_TRUE(ReadVolume("VOL002").found);
  EXPECT_EQ(Updates().size(), 1u);
}

// The check-outs of an ACSLS library: what its row was asked, batch by batch.
struct AcslsLog {
  std::mutex mutex;
  std::vector<int> batches;
};
AcslsLog& Acsls() {
  static AcslsLog log;
  return log;
}

TEST_F(MoveMedia, AnAcslsLibrarysVolumesAreCheckedOutFortyTwoAtATime) {
  DefinePool("ACSC", "ACSPOOL", "ACS1");
  std::vector<ColumnVector> row(MMS_LIB_COLUMNS);
  row[0] = tbStringColumn("ACS1");
  row[1] = tbInt32Column(MMS_LIBTYPE_ACSLS);
  Insert("MMS.Libraries", row);
  MmsLibAttribs attribs{};
  attribs.libType = MMS_LIBTYPE_ACSLS;
  MmsLibDesc* acs = nullptr;
  ASSERT_EQ(MmsCreateLibDesc("ACS1", 4, &attribs, 1, &acs), 0);
  acs->libType = MMS_LIBTYPE_ACSLS;
  MmsLockMutex();
  MmsInsertIntoLibList(acs);
  MmsUnlockMutex();
  {
    std::lock_guard<std::mutex> g(Acsls().mutex);
    Acsls().batches.clear();
  }
  // The row checks out every volume of the batch but ACS007.
  MmsLibCallVector acsRow{};
  acsRow.CheckoutVolume = [](MmsCheckoutReq* r) -> int {
    std::lock_guard<std::mutex> g(Acsls().mutex);
    Acsls().batches.push_back(r->volumeCount);
    for (int i = 0; i < r->volumeCount; ++i) r->volumeStatus[i] = std::strcmp(r->volumeList[i], "ACS007") == 0 ? 0 : 1;
    return 0;
  };
  const MmsLibCallVector saved = MmsSetLibRowForTest(MMS_LIBTYPE_ACSLS, &acsRow);
  for (int i = 1; i <= 45; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "ACS%03d", i);
    Volume(name, Status(2, 3), 0, "ACSPOOL");
    ASSERT_EQ(MmsCreateInvEntry("ACS1", name, 1, nullptr, 0, nullptr, 0, nullptr), 0);
  }
  Run r = Move("*", 8, Only(0, 0, 1), 1, 0, 0, "VAULT", nullptr, nullptr, nullptr, 0, "ACSPOOL");
  MmsSetLibRowForTest(MMS_LIBTYPE_ACSLS, &saved);
  ASSERT_EQ(r.rc, 0) << r.console;
  {
    std::lock_guard<std::mutex> g(Acsls().mutex);
    EXPECT_EQ(Acsls().batches, (std::vector<int>{42, 3}));
  }
  EXPECT_TRUE(Contains(r.console, "CHECKOUT LIBVOLUME failed for volume ACS007 in library ACS1")) << r.console;
  EXPECT_TRUE(Contains(r.console, "MOVE MEDIA: 44 volumes were processed")) << r.console;
  const std::vector<std::string> updates = Updates();
  EXPECT_EQ(updates.size(), 44u);
  for (const std::string& u : updates) EXPECT_NE(u.find(" 1 \"VAULT\" 9 dated"), std::string::npos) << u;
}

TEST_F(MoveMedia, CommandFilesAndControlCharacters) {
  zoztest::TempDir dir;
  // Command files lie under the server directory.
  setenv("ZOZUZAR_DIR", dir.path().c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("ZOZUZAR_DIR"); }
  } unset;
  const std::string file = dir.file("media.cmds");
  const std::string link = dir.file("media.link");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  Volume("VOL001", Status(2, 3), 1001);
  Volume("VOL002", Status(2, 3), 1002);
  const char* cmd = "checkin libvolume lib1 &VOL status=private";

  // A file named by a link is refused before anything moves.
  Run r = Move("VOL001", 8, Only(0, 0, 1), 1, 1, 0, "VAULT", cmd, link.c_str());
  EXPECT_TRUE(Contains(r.console, "BQX6777E")) << r.console;
  EXPECT_TRUE(ReadVolume("VOL001").found);
  EXPECT_EQ(target->ElementVolume("lib", 1001), "C1");
  EXPECT_TRUE(Updates().empty());

  // A template or location with a control character is refused at once.
  std::string console;
  int rc = 0;
  console = dbtest::ConsoleDuring([&] {
    const MmsMediaStatus s = Only(0, 0, 1);
    rc = MmsMoveMedia(nullptr, nullptr, "move media", "ADMIN", Encoded("*").c_str(), "TAPEPOOL", 0, 1, &s, 1, 1, "VAULT\nQUIT", cmd,
                      file.c_str(), 0, 0, 8, 1, 0);
  });
  EXPECT_EQ(rc, 186);
  EXPECT_TRUE(Contains(console, "BQX6779E")) << console;

  r = Move("*", 8, Only(0, 0, 1), 0, 0, 0, "VAULT", cmd, file.c_str());
  ASSERT_EQ(r.rc, 0) << r.console;
  EXPECT_TRUE(Contains(r.console, "BQX6763I")) << r.console;
  std::ifstream written(file);
  const std::string lines((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(lines, "checkin libvolume lib1 VOL001 status=private\ncheckin libvolume lib1 VOL002 status=private\n");
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(MoveMedia, QueryMediaAndTheMediaTable) {
  SeqVolume inLib = Status(2, 3);
  inLib.location = "OLD PLACE";
  Volume("VOL001", inLib, 1001);
  SeqVolume outside = Status(0, 3);
  outside.location = "VAULT";
  Volume("OUT002", outside);
  Volume("OUT003", Status(1, 3));  // outside, without a location

  zoztest::TempDir dir;
  struct Case {
    int state;
    int format;
    std::vector<const char*> shown;
  };
  for (const Case& c : std::vector<Case>{
           {8, 1, {"VOL001", "Mountable in library", "LIB1"}},
           {9, 1, {"OUT002", "VAULT", "OUT003", "?"}},
           {99, 3, {" move media VOL001 \\", "primstgpool=TAPEPOOL"}},
       }) {
    const MmsMediaStatus any{1, 0, 0, 0};
    std::string console;
    int rc = -1;
    console = Output([&](OutputStream* out) {
      InTransaction([&](tmTxnDesc* t) {
        rc = MmsQueryMedia(t, out, "QUERY MEDIA", Encoded("*").c_str(), "TAPEPOOL", c.state, 1, &any, c.format, nullptr,
                           nullptr, nullptr, 0, 0, -1, 0);
      });
    });
    EXPECT_EQ(rc, 0) << console;
    for (const char* s : c.shown) EXPECT_TRUE(Contains(console, s)) << s << "\n" << console;
    if (c.state == 8) {
      EXPECT_FALSE(Contains(console, "OUT00")) << console;
      EXPECT_FALSE(Contains(console, "OLD PLACE")) << console;
    }
  }

  // The MEDIA rows: LOCATION is null in the library, LIB_NAME outside it.
  void* cursor = nullptr;
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(mmsMEDIA_Open(nullptr, t, &cursor), 0);
  std::map<std::string, std::vector<std::string>> rows;
  for (int n = 0; n < 10; ++n) {
    TestValue values[MMS_MEDIA_DEGREE];
    SqlValue* pointers[MMS_MEDIA_DEGREE];
    for (int i = 0; i < MMS_MEDIA_DEGREE; ++i) pointers[i] = &values[i].value;
    int rc = mmsMEDIA_Fetch(cursor, t, pointers);
    if (rc == SQL_NO_MORE_ROWS) break;
    ASSERT_EQ(rc, 0);
    std::vector<std::string> row;
    for (int i : {1, 3, 4, 5, 6, 7}) row.push_back(values[i].isNull ? "<null>" : values[i].text);
    rows[values[0].text] = row;
  }
  ASSERT_EQ(mmsMEDIA_Reset(cursor, t, nullptr, 0, 0), 0);
  {
    TestValue values[MMS_MEDIA_DEGREE];
    SqlValue* pointers[MMS_MEDIA_DEGREE];
    for (int i = 0; i < MMS_MEDIA_DEGREE; ++i) pointers[i] = &values[i].value;
    EXPECT_EQ(mmsMEDIA_Fetch(cursor, t, pointers), 0) << "the reset starts again";
  }
  mmsMEDIA_Close(cursor, t);
  tmAbort(t);
  using R = std::vector<std::string>;
  EXPECT_EQ(rows["VOL001"], (R{"MOUNTABLEINLIB", "<null>", "TAPEPOOL", "LIB1", "FULL", "READWRITE"}));
  EXPECT_EQ(rows["OUT002"], (R{"MOUNTABLENOTINLIB", "VAULT", "TAPEPOOL", "<null>", "EMPTY", "READWRITE"}));
  EXPECT_EQ(rows["OUT003"], (R{"MOUNTABLENOTINLIB", "<null>", "TAPEPOOL", "<null>", "FILLING", "READWRITE"}));
  EXPECT_EQ(rows.size(), 3u);
}

}  // namespace
}  // namespace scsitest
