// The SHOW lines of sequential storage against their exact text: acquired
// and mounted volumes, mount-point requests, the scratch-volume error list,
// the session's and pool's parts and the error-context report.
#include <functional>
#include <thread>
#include <string>

#include "kernel/out.h"
#include "tests/kernel/out_test_support.h"
#include "tests/sequential/as_test_support.h"
#include "tests/support/stream_records.h"
#include "storage/ss_records.h"
#include "sequential/as_admin.h"

namespace {

using astest::kPool;

// Captures what each display function writes and compares the whole text, so a changed label,
// separator or field order fails here. A test first brings storage, a session or a hand-built
// record into a known state, then hands the display to Text, which gives it a stream of its own
// and returns the joined records. The context report is the exception: it goes to the console and
// is searched there for single messages. Values known only at run time, such as session ids and
// pool counts, are spliced into the expected text.
class SeqShow : public astest::SeqFixture {
 protected:
  void SetUp() override {
    astest::SeqFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this test Start
    // would run on a half-built fixture.
    if (HasFatalFailure()) return;
    Start();
  }
  // What a display wrote to a stream of its own, records joined.
  static std::string Text(const std::function<void(OutputStream*)>& show) {
    OutputStream* stream = outtest::Open(0, 1);
    show(stream);
    // The flush comes before the records are read and the close after, because the records are
    // taken from the stream itself.
    outFlush(stream, 0, 0);
    std::string text = zoztest::JoinedRecords(stream);
    outCloseStream(stream);
    return text;
  }
};

TEST_F(SeqShow, AcquiredAndMountedVolumes) {
  EXPECT_EQ(Text(asShowAcquiredVols), "~No acquired removable volumes.~~");
  EXPECT_EQ(Text(asShowMountedVols), "~No mounted (or mount in progress) volumes.~~");
  DefineVolume("VOL1", 7, 1);
  ssSession* s = Session();
  ASSERT_NE(s, nullptr);
  asVolDesc* d = Acquire(s, 7, "VOL1");
  std::snprintf(d->className, sizeof d->className, "TAPE");
  std::snprintf(d->poolName, sizeof d->poolName, "TAPEPOOL");
  // Set by hand so that the expected line does not rest on what the acquisition leaves: mode 1
  // prints as Output, use 11 as Bitfile, reuse 1 as Remove and mountMode 1 as Read/Write.
  d->mode = 1;
  d->use = 11;
  d->isScratch = 1;
  d->nextSeqNum = 3;
  d->sideSeqNum = -1;
  d->reuse = 1;
  d->mountMode = 1;
  d->waiters = 0;
  d->posUncertain = 0;
  const std::string line = "Volume VOL1(7) --> SessId=" + std::to_string(s->SessId) +
                           ", Mode=Output, Use=Bitfile, ClassId=1, ClassName=TAPE, IsScratch=True, VolSeqNum=0, "
                           "Pool=TAPEPOOL(1), Allocated=False, NextSeqNum=3, PosUncertain=False, Open=False, "
                           "OpenInProg=False, MountMode=Read/Write, Reuse=Remove, IsFirstMount=False, IsEmpty=False, "
                           "IsNewScratch=False, PreemptAccess=False, Waiters=0, TwoSided=False, SideSeqNum=-1~~";
  EXPECT_EQ(Text(asShowAcquiredVols), "~Acquired removable volumes:~~" + line);
  // Being acquired is not enough for the mounted list; the same volume appears there once its open
  // flag is set below.
  EXPECT_EQ(Text(asShowMountedVols), "~No mounted (or mount in progress) volumes.~~");
  d->open = 1;
  std::string open = line;
  // "Open=False" is 10 characters long, and the search cannot stop at "OpenInProg=False", which
  // differs after "Open".
  open.replace(open.find("Open=False"), 10, "Open=True");
  EXPECT_EQ(Text(asShowMountedVols), "~Mounted (or mount in progress) volumes:~~" + open);
  EXPECT_STREQ(WhichUse(4), "Export");
  EXPECT_STREQ(WhichUse(2), "?");
  EXPECT_STREQ(WhichReuse(0), "Keep");
  EXPECT_STREQ(WhichReuse(5), "?");
  d->open = 0;
  AsReleaseVol(d, 0);
}

TEST_F(SeqShow, MountPointRequests) {
  EXPECT_EQ(Text(asShowMountQueues), "~Mount point queue empty.~~");
  struct Case {
    int32_t in, out;
    std::vector<std::pair<int, int32_t>> sw;  // slot, class
    std::string text;
  };
  // A class of -1 prints as Null. In the second case slots 0 and 2 are printed, while slot 3 with
  // class -1 is left out just like the empty slots.
  const std::vector<Case> cases = {
      {-1, 4, {}, "Priority 5 --> Sessid=9, InClassId=Null, OutClassId=4.~"},
      {3, -1, {{0, 7}, {2, 9}, {3, -1}},
       "Priority 5 --> Sessid=9, InClassId=3, OutClassId=Null.~SWClassId[0]=7 ,SWClassId[2]=9 .~"},
  };
  for (const Case& c : cases) {
    asMpReq r{};
    r.priority = 5;
    r.sessionId = 9;
    r.inClassId = c.in;
    r.outClassId = c.out;
    // Sized once and not grown afterwards, because the request keeps pointers to its elements.
    std::vector<ssSWClass> classes(AS_SW_CLASSES);
    for (auto [slot, id] : c.sw) {
      classes[static_cast<size_t>(slot)].classId = id;
      r.swClasses[slot] = &classes[static_cast<size_t>(slot)];
    }
    // A volume not acquired here prints the short form.
    std::snprintf(r.volName, sizeof r.volName, "NOTHERE");
    EXPECT_EQ(Text([&](OutputStream* o) {
                MutexHandle* m = as::Mutex();
                pkAcquireMutex(m);
                ShowMpReq(o, &r);
                pkReleaseMutex(m);
              }),
              c.text);
  }
}

TEST_F(SeqShow, ScratchVolumeErrorList) {
  options_->scratchVolError = 3;
  asVolDesc d{};
  d.volId = 12;
  std::snprintf(d.volName, sizeof d.volName, "SCR12");
  d.isScratch = 1;
  asNoteVolError(&d, 30);
  const std::string head = "Scratch Volume Error List\nMax 3 errors allowed\n\n";
  const std::string tail = "Scratch Volume Error Listing complete\n";
  // Volume 13 has no entry, so the display reports that and still lists volume 12 with its one
  // error.
  EXPECT_EQ(Text([](OutputStream* o) { asShowScratchVolError(o, 13); }),
            head + "Removing volId 13\nDidn't find entry 13\nVolId [12] for volume [SCR12] has [1] error(s).\n" + tail);
  // Depends on the call before it having kept the entry of volume 12; removing it leaves the list
  // empty.
  EXPECT_EQ(Text([](OutputStream* o) { asShowScratchVolError(o, 12); }),
            head + "Removing volId 12\nNo entries found on scratch volume error list\n" + tail);
}

TEST_F(SeqShow, SessionPoolAndContextReport) {
  ssSession* s = Session();
  ASSERT_NE(s, nullptr);
  // Only the output class is set, so the line shows 4 for WrMpClassId and still -1 for
  // RdMpClassId.
  As(s)->outClassId = 4;
  As(s)->forceRelease = 1;
  EXPECT_EQ(Text([&](OutputStream* o) { AsShowSession(o, As(s), ">"); }),
            ">   AS Extension: WrMpClassId=4, RdMpClassId=-1, ForceRelease=True.~");
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  ssPoolDesc* p = SsFindPool(kPool);
  pkReleaseMutex(m);
  ASSERT_NE(p, nullptr);
  // The counts come in the order defined, empty, scratch, the order in which the display prints
  // them.
  const std::vector<int32_t> c = Counts();
  EXPECT_EQ(Text([&](OutputStream* o) { AsShowPool(o, p); }),
            "        AS Extension: NumDefVols=" + std::to_string(c[0]) + ", NumEmptyVols=" + std::to_string(c[1]) +
                ",~        NumScratchVols=" + std::to_string(c[2]) + ", NumRsvdScratch=" +
                std::to_string(p->asExt->reservedScratchVols) + "~");
  int32_t thread = 4242;
  EXPECT_EQ(asVolReportContext(&thread), 0);
  EXPECT_NE(Console().find("(4242) Generating AS Vol Context Report: "), std::string::npos);
  EXPECT_NE(Console().find("(4242)  No mounted (or mount in progress) volumes."), std::string::npos);
  // The report never waits for the mutex: held elsewhere, it gives up.
  pkAcquireMutex(m);
  // Runs on a second thread because this one holds the mutex. The join comes before the release,
  // so the mutex stays held through all of the report's attempts.
  std::thread other([&] { EXPECT_EQ(asVolReportContext(&thread), -1); });
  other.join();
  pkReleaseMutex(m);
  EXPECT_NE(Console().find("(4242) Failed attempt #5 to get SSV->mutex"), std::string::npos);
}

}  // namespace
