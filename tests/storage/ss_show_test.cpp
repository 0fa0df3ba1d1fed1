// The storage services' displays line by line: SHOW SSSESSION and SSVARS,
// a session's lines, a pool's, the leased volumes, SHOW VOLINUSE and the
// context report. The stores are the in-process double of
// tests/storage/ss_test_support.h.
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "tests/kernel/out_test_support.h"
#include "tests/database/db_test_support.h"
#include "tests/storage/ss_local_fixture.h"
#include "tests/storage/ss_test_support.h"
#include "tests/support/command_fixture.h"
#include "tests/table/local_db_fixture.h"
#include "tests/support/stream_records.h"

namespace {

using namespace sstest;

// Tests capture a display as separate lines and mostly compare whole lines, leading blanks
// included, so a changed space or comma in a display fails here. Ids are expected as literal
// numbers, which makes the order of definitions inside a test part of what it checks.
class SsShow : public StartedStorageFixture {
 protected:
  // The lines a display writes to a stream of its own.
  static std::vector<std::string> Lines(const std::function<void(OutputStream*)>& show) {
    OutputStream* stream = outtest::Open(0, 1);
    show(stream);
    // Flushed first so that text the stream still buffers reaches its records. The records are
    // read while the stream is open and copied into a string that outlives the close.
    outFlush(stream, 0, 0);
    // The records joined as written; "~" and "\n" end a line.
    std::string text = zoztest::JoinedRecords(stream);
    outCloseStream(stream);
    // With one terminator left, the split below needs a single search. A "~" inside displayed text
    // would end a line too.
    for (char& c : text)
      if (c == '~') c = '\n';
    std::vector<std::string> lines;
    size_t at = 0;
    // A terminator ends a line and does not start another: "a~b\n" gives "a" and "b", then `at` is
    // 4, the text's size, and the loop stops. Two terminators in a row give an empty line.
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      // A last line without a terminator is kept; `at` then passes the size and ends the loop.
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  // SHOW VOLINUSE's lines for `volume`, removed from the in-use list when
  // `remove`.
  static std::vector<std::string> VolumeInUse(tmTxnDesc* t, const char* volume, int remove) {
    return Lines([&](OutputStream* s) { ssShowVolumeInUse(s, t, volume, remove); });
  }
  // Matches a whole line only. A negative check therefore shows that this exact line is absent,
  // not that its words appear nowhere.
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }
  // The brackets make leading and trailing blanks visible in a failure message.
  static std::string All(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += "[" + l + "]\n";
    return text;
  }
};

TEST_F(SsShow, SessionsAndVariables) {
  // Must come before ssBeginSession below, since the display takes no session argument and reports
  // whatever is active.
  std::vector<std::string> none = Lines([](OutputStream* s) { ssShowSessions(s); });
  EXPECT_TRUE(Has(none, "No storage service sessions active.")) << All(none);
  EXPECT_FALSE(Has(none, "Storage Service Sessions:")) << All(none);

  std::vector<std::string> vars = Lines([](OutputStream* s) { ssShowVars(s); });
  EXPECT_TRUE(Has(vars, "Storage Service Global Variables:")) << All(vars);
  // Counters of a fresh start. The ids handed out in the other tests follow from them: the first
  // class and pool get 1, the first volume gets 2.
  EXPECT_TRUE(Has(vars,
                  "LastClassId=0, HwmClassId=1, LastPoolId=0, HwmPoolId=1, LastCopyPoolId=0, LwmCopyPoolId=-1, "
                  "LastVolId=1, HwmVolId=2"))
      << All(vars);

  // A session in configuration 3 that fell back to one block split in
  // halves, with a leased volume and an excluded volume.
  ssSession s{};
  // The session is zeroed, so what is not set here shows as 0 or False in the expected line.
  s.SessId = 7;
  s.bufConfig = SS_BUF_MEDIUM;
  s.transBufSize = 32768;
  unsigned char block[4];
  s.buf1 = block;
  ssLeasedVol lease{};
  std::snprintf(lease.volName, sizeof lease.volName, "VOL1");
  lease.volId = 12;
  lease.mode = 1;
  // The session only borrows the lease, the block and the volume list from this stack frame. It is
  // displayed and never passed to ssEndSession.
  s.leasedVols = &lease;
  int32_t excluded[] = {5, 9};
  s.srcVolList = excluded;
  s.srcVolCount = 2;
  std::vector<std::string> one = Lines([&](OutputStream* out) { ShowSession(out, &s, ""); });
  EXPECT_TRUE(Has(one,
                  "Session 7 --> BufConfig=Medium, TransBufSize=32768, SplitBuf=True, WrCount=0, "
                  "WrBufIsEmpty=False, WrBufIsFull=False, SourceRc=0, SinkRc=0, AuxCreated=False, "
                  "AuxBegin=False, AuxIsSink=False, AuxIdle=False, AuxTerminate=False"))
      << All(one);
  EXPECT_TRUE(Has(one, "   Leased Volumes:VOL1(12)(Delete)")) << All(one);
  EXPECT_TRUE(Has(one, "   Excluded VolIds: 5 9")) << All(one);

  // A simultaneous-write session shows its buffer queue as it stands.
  struct QueueCase {
    // Front and rear are both 1 in the first and the last case, so they cannot tell an empty queue
    // from a full one. The used count does: 0 of 3 is empty, 3 of 3 is full, 2 of 3 is neither.
    int32_t slots, used, front, rear, counter, eod, pending;
    const char* line;
  } queues[] = {
      {3, 0, 1, 1, 0, 0, 2,
       "BufQNumSlots=3, BufQNumUsedSlots=0, BufQFront=1, BufQRear=1, SourceBufCounter=0, SourceReachedEOD=False, "
       "BufQIsFull=False, BufQIsEmpty=True"},
      {3, 2, 2, 1, 7, 0, 2,
       "BufQNumSlots=3, BufQNumUsedSlots=2, BufQFront=2, BufQRear=1, SourceBufCounter=7, SourceReachedEOD=False, "
       "BufQIsFull=False, BufQIsEmpty=False"},
      {3, 3, 1, 1, 9, 1, 1,
       "BufQNumSlots=3, BufQNumUsedSlots=3, BufQFront=1, BufQRear=1, SourceBufCounter=9, SourceReachedEOD=True, "
       "BufQIsFull=True, BufQIsEmpty=False"},
  };
  for (const QueueCase& q : queues) {
    ssSession sw{};
    sw.SessId = 8;
    sw.swEnabled = 1;
    sw.bufQNumSlots = q.slots;
    sw.BufQNumUsedSlots = q.used;
    sw.BufQFront = q.front;
    sw.BufQRear = q.rear;
    sw.SourceBufCounter = q.counter;
    sw.bufQEodSignalled = q.eod;
    // Shown as NumSinksCreated, while the pending acknowledgements are shown as NumSinksNotDone.
    // In the last case one of the two sinks is done, so 1 remains.
    sw.numSinksStarted = 2;
    sw.swPendingAcks = q.pending;
    std::vector<std::string> shown = Lines([&](OutputStream* out) { ShowSession(out, &sw, ""); });
    // Searched as a part of the text, because the queue's values need not fill a line of their
    // own.
    EXPECT_NE(All(shown).find(q.line), std::string::npos) << q.line << "\n" << All(shown);
    EXPECT_TRUE(Has(shown, "   NumSinksCreated=2, NumSinksNotDone=" + std::to_string(q.pending) + "."))
        << All(shown);
  }

  ssSession* live = nullptr;
  // Unlike the hand-built sessions above, this one is registered with the storage services, so
  // ssShowSessions can find it.
  ASSERT_EQ(ssBeginSession(1, nullptr, &live), 0);
  std::vector<std::string> listed = Lines([](OutputStream* out) { ssShowSessions(out); });
  EXPECT_TRUE(Has(listed, "Storage Service Sessions:")) << All(listed);
  EXPECT_TRUE(Has(listed, "   Leased Volumes: (none)")) << All(listed);
  EXPECT_TRUE(Has(listed, "   Excluded VolIds: (none)")) << All(listed);
  // The context report of this thread names its session.
  int32_t thread = pkGetThreadId();
  // The report takes a thread id and no stream, so its text is caught from the console. It must
  // run on the thread that began the session, and before the session ends.
  std::string report = dbtest::ConsoleDuring([&] { EXPECT_EQ(ssReportContext(&thread), 0); });
  EXPECT_NE(report.find("Generating ssSession Context Report:"), std::string::npos) << report;
  EXPECT_NE(report.find("Storage Service Sessions:"), std::string::npos) << report;
  EXPECT_NE(report.find("No storage service segments found."), std::string::npos) << report;
  ssEndSession(live);
}

TEST_F(SsShow, PoolsAndLeasedVolumes) {
  int32_t id = 0;
  ASSERT_EQ(ssAssignClassId(&id), 0);
  InTransaction([&](tmTxnDesc* t) {
    // The pool names this class, so the class is defined first; both happen in one transaction.
    ASSERT_EQ(ssDefineDevClass(t, "A", "FILE1", id, nullptr, 0, nullptr), 0);
    PoolAttribs a{};
    // Only attributes named in the mask count as given. The others are zero in `a`, yet the pool
    // shows 90, 70 and 60 for HighMig, LowMig and Reclaim.
    a.givenMask = SS_PA_MAXSCRATCH;
    a.maxScratch = 5;
    ASSERT_EQ(ssDefinePool(t, "A", "SEQ1", "FILE1", 0, &a), 0);
  });
  std::vector<std::string> pools = Lines([](OutputStream* s) { ssShowPools(s); });
  const char* expected[] = {
      "  -> Pool SEQ1(1): Strategy=30, ClassId=1, ClassName=FILE1,",
      "        Next=0, ReclaimPool=0, HighMig=90, LowMig=70, MigProcess=1, Access=0,",
      "        MaxSize=0, Cache=0, Collocate=0, Reclaim=60, MaxScratch=5,",
      "        ReuseDelay=0, crcData=False, verifyData=True",
      "        Index=0, OpenCount=0, CreatePending=False, DeletePending=False",
  };
  // Each line is looked for separately, so their order is not checked.
  for (const char* line : expected) EXPECT_TRUE(Has(pools, line)) << line << "\n" << All(pools);

  InTransaction([](tmTxnDesc* t) {
    // Defined as "v1" but looked up and shown as "V1".
    ASSERT_EQ(ssDefineVolume(t, "A", "SEQ1", "v1", 0, "", nullptr, nullptr), 0);
  });
  ssSession* s = nullptr;
  ASSERT_EQ(ssBeginSession(1, nullptr, &s), 0);
  InTransaction([&](tmTxnDesc* t) {
    int32_t volId = 0, holder = 0;
    ASSERT_EQ(ssGetVolId(t, "V1", &volId), 0);
    // The lease is still listed after this transaction has ended, as it belongs to the session.
    // The 3 comes back as Tag=3.
    ASSERT_EQ(ssLeaseVolId(s, t, volId, 0, 3, &holder), 0);
  });
  std::vector<std::string> leased = Lines([](OutputStream* out) { ssShowLeasedVols(out); });
  EXPECT_TRUE(Has(leased, "  Volume V1(2) --> Mode=Access, PoolId=1, Strategy=30, SessId=" +
                              std::to_string(s->SessId) + ", Tag=3"))
      << All(leased);
  ssEndSession(s);
}

TEST_F(SsShow, VolumeInUse) {
  InTransaction([](tmTxnDesc* t) {
    ASSERT_EQ(ssDefinePool(t, "A", "DISKPOOL", "DISK", 0, nullptr), 0);
    ASSERT_EQ(ssDefineVolume(t, "A", "DISKPOOL", "/d/a", 0, "", nullptr, nullptr), 0);
  });
  std::vector<std::string> disk, unknown;
  InTransaction([&](tmTxnDesc* t) {
    disk = VolumeInUse(t, "/d/a", 0);
    unknown = VolumeInUse(t, "TAPE9", 0);
  });
  // For a disk volume the display stops here, before the "Checking volume" line. A name the
  // catalogue lacks goes on as sequential, with volume and pool id 0.
  EXPECT_TRUE(Has(disk, "Volume /d/a is not sequential.")) << All(disk);
  EXPECT_FALSE(Has(disk, "Checking volume /d/a, volId=2, poolId=1, strategy=10.")) << All(disk);
  EXPECT_TRUE(Has(unknown, "Checking volume TAPE9, volId=0, poolId=0, strategy=30.")) << All(unknown);
  EXPECT_TRUE(Has(unknown, "Volume TAPE9 is not currently in use.")) << All(unknown);

  // A volume that sequential storage holds, released with removal.
  static bool held;
  // Static so that the lambdas below can use it without a capture, and assigned here so that a
  // repeated run of the test starts with the volume held again.
  held = true;
  // A copy of the vector in force, so that only the two calls replaced below differ.
  SsNeighbourVector v = ss::Neighbours();
  v.asFindAcquiredVol = [](const char*, SsAcquiredVol* e) {
    e->open = 1;
    e->intendedUse = 1;
    e->acquireMode = 2;
    return held ? 1 : 0;
  };
  v.asReleaseVol = [](const char*) { held = false; };
  ss::SetNeighboursForTest(&v);
  std::vector<std::string> kept, removed;
  InTransaction([&](tmTxnDesc* t) {
    // The plain report comes first: the removal clears `held`, after which the lookup answers 0.
    kept = VolumeInUse(t, "TAPE9", 0);
    removed = VolumeInUse(t, "TAPE9", 1);
  });
  EXPECT_TRUE(Has(kept, "Sequential volume TAPE9 is currently in use.")) << All(kept);
  EXPECT_FALSE(Has(kept, "Attempting to remove volume TAPE9 from the in-use list/table.")) << All(kept);
  EXPECT_TRUE(Has(removed, "Attempting to remove volume TAPE9 from the in-use list/table.")) << All(removed);
  EXPECT_TRUE(Has(removed, "Removal successful.")) << All(removed);
}

// SHOW VOLINUSE through the command processor: its syntax, the names it
// does not know, and the report of a volume of the catalogue.
class SsShowCommand : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(false);
    // A fatal assertion leaves only the function it is in, so the failure has to be checked before
    // going on.
    if (HasFatalFailure()) return;
    AddUnprivilegedAdmin();
    // Storage services are stopped before the double goes in, so that ssInit starts them on it.
    ss::Term();
    InstallNeighboursDouble();
    ASSERT_EQ(ssInit(0), 0);
    DefineSeqPoolWithVolume(InTransaction);
  }
  void TearDown() override {
    // Stopped while the double is still installed; the null vector then brings back the real
    // neighbours.
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    StopCommands();
    AdmDbFixture::TearDown();
  }
};

TEST_F(SsShowCommand, ShowVolInUseChecksItsWordsAndReportsTheVolume) {
  // An unknown name is refused by the command, though ssShowVolumeInUse itself reports on one.
  // Removing a volume that is not in use still answers RC_OK. The last row repeats the fifth under
  // another administrator and is refused.
  RunCases({
      {"show volinuse", RC_SYNTAX, "BQX2022E"},
      {"show volinuse v1 extra", RC_SYNTAX, "BQX2023E"},
      {"show volinuse v1 remove=no", RC_SYNTAX, "BQX2020E"},
      {"show volinuse nosuch", RC_NOTFOUND, "BQX2401E"},
      {"show volinuse v1", RC_OK, "Checking volume V1, volId=2, poolId=1, strategy=30."},
      {"show volumeinuse V1 remove=yes", RC_OK, "Volume V1 is not currently in use."},
      {"show volinuse v1", RC_NOAUTH, "BQX2035E", "JOE"},
  });
}

}  // namespace
