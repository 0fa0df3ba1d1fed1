// The SERVER device type through its rows over a double of the
// virtual-volume sessions: open modes and attributes, the one retry after a
// lost session and the failed state until REOPEN, positions in both byte
// orders, scratch names one second apart under their own mutex, the
// attribute rules and the conversion of older attributes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contract/sm_outbound.h"
#include "tests/device/device_test_support.h"
#include "tests/device/volfile_support.h"

namespace {

using volfile::Cap;
using volfile::U64;

// What the session double was asked and how it answers.
struct SessionLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  int openMode = -1;
  std::string useWord;
  bool refuseOpen = false;
  // The session's current position, moved by the doubles for setPos, write and flush, and the
  // object count it reports.
  uint64_t object = 1, offset = 0, objects = 3;
  std::vector<int> readResults;    // one per call, then 0
  std::vector<int> setPosResults;  // one per call, then 0
  std::vector<std::pair<uint64_t, uint64_t>> setPosArgs;
  std::vector<int> retryDuring;    // the mount point's retry mark at each call
  // Lets the doubles see the retry mark while a call runs; it must be set before a read or a
  // positioning.
  pvrMountDesc* mp = nullptr;
  int writeTake = -1;              // bytes a write takes (-1: all)
  int cancels = 0;
};
SessionLog* gLog = nullptr;
// One address stands for every open session; the doubles never look inside it.
SmServSess gSession{};

// Takes the next scripted result. An exhausted list answers 0, so a test lists results up to its
// last failure and later calls succeed.
int Next(std::vector<int>& results) {
  if (results.empty()) return 0;
  int rc = results.front();
  results.erase(results.begin());
  return rc;
}

pvr::ServSessionVector ServSessionDoubleForTest() {
  pvr::ServSessionVector v{};
  v.openVolume = [](const char* volName, const char* server, int mode, uint32_t, uint32_t, int32_t,
                    const char* useWord, const char*, const char*, int, int) -> SmServSess* {
    gLog->calls.push_back(std::string("open ") + volName + " " + server);
    gLog->openMode = mode;
    gLog->useWord = useWord;
    return gLog->refuseOpen ? nullptr : &gSession;
  };
  v.reopen = [](SmServSess*, int mode, uint32_t, uint32_t, const char*, const char*) -> int {
    gLog->calls.push_back("reopen");
    gLog->openMode = mode;
    // Mode 0 is the one an empty volume is opened with; on a reopen the session refuses it with 2.
    return mode == 0 ? 2 : 0;
  };
  v.getPos = [](SmServSess*, HiLo64* object, HiLo64* offset) {
    *object = Cap(gLog->object);
    *offset = Cap(gLog->offset);
  };
  v.setPos = [](SmServSess*, HiLo64 object, HiLo64 offset, HiLo64* skip) -> int {
    // The target is recorded before the result is known, so a failed attempt leaves its trace for
    // comparison with the retry.
    gLog->setPosArgs.push_back({U64(object), U64(offset) + U64(*skip)});
    gLog->retryDuring.push_back(gLog->mp->retry);
    int rc = Next(gLog->setPosResults);
    // Only a success moves the position and uses up the skip. After a failure the caller's skip is
    // intact, and a retry can aim at the same place.
    if (rc == 0) {
      gLog->object = U64(object);
      gLog->offset = U64(offset) + U64(*skip);
      *skip = HiLo64{0, 0};
    }
    return rc;
  };
  v.read = [](SmServSess*, void* buffer, int size, int* got) -> int {
    gLog->retryDuring.push_back(gLog->mp->retry);
    int rc = Next(gLog->readResults);
    // With result 7 a read of 100 delivers 50 bytes and says so. With another failure the reported
    // count is 0.
    int n = rc == 0 ? size : size / 2;  // a lost session has read half
    std::memset(buffer, 'r', static_cast<size_t>(n));
    *got = rc == 0 || rc == 7 ? n : 0;
    return rc;
  };
  v.write = [](SmServSess*, const void*, int size, int* taken) -> int {
    *taken = gLog->writeTake < 0 ? size : gLog->writeTake;
    gLog->offset += static_cast<uint64_t>(*taken);
    return 0;
  };
  v.flush = [](SmServSess*) -> int {
    gLog->calls.push_back("flush");
    // A flush ends the current object, so the position moves to the start of the next one.
    ++gLog->object;
    gLog->offset = 0;
    return 0;
  };
  v.volumeObjects = [](SmServSess*, HiLo64* count) { *count = Cap(gLog->objects); };
  v.deleteVolume = [](const char* volName, const char* server, const char* prefix, int period, int interval) -> int {
    gLog->calls.push_back(std::string("delete ") + volName + " " + server + " " + prefix + " " +
                          std::to_string(period) + " " + std::to_string(interval));
    return 0;
  };
  v.cancelRetry = [](SmServSess*) -> int {
    ++gLog->cancels;
    return 0;
  };
  v.close = [](SmServSess*) -> int {
    gLog->calls.push_back("close");
    return 0;
  };
  return v;
}

// The volume history and the storage-pool volumes: names in `used` exist.
std::vector<std::string> gUsedNames;
pvr::ServNameVector NamesDoubleForTest() {
  pvr::ServNameVector v{};
  v.isVolumeUsed = [](tmTxnDesc*, const char*, int* used) -> int {
    *used = 0;
    return 0;
  };
  // 0 means the name belongs to a storage-pool volume and is taken; 145 means there is none, so
  // the name is free.
  v.getVolId = [](tmTxnDesc*, const char* name, int32_t*) -> int {
    for (const std::string& u : gUsedNames)
      if (u == name) return 0;
    return 145;
  };
  return v;
}

class ServerType : public volfile::Fixture {
 protected:
  ServerType() : volfile::Fixture(DEVTYPE_SERVER) {}
  void SetUp() override {
    volfile::Fixture::SetUp();
    if (HasFatalFailure()) return;
    log_ = std::make_unique<SessionLog>();
    gLog = log_.get();
    gLog->mp = &mp_;
    pvr::ServSessionVector v = ServSessionDoubleForTest();
    pvr::SetServSessionsForTest(&v);
    pvr::ServNameVector n = NamesDoubleForTest();
    pvr::SetServNamesForTest(&n);
    gUsedNames.clear();
    std::strcpy(cls_.serverName, "SRV2");
    std::strcpy(cls_.prefix, "ORVA");
    // These class values reach the session's delete call unchanged and are checked there as "10
    // 30".
    cls_.retryPeriod = 10;
    cls_.retryInterval = 30;
    cls_.maxCapacity = Cap(524288000);
  }
  void TearDown() override {
    // Must come before the doubles and gLog go: the dismount closes the session, and the close
    // double writes to the log.
    if (mp_.volume != nullptr) io_->Dismount(&mp_);
    pvr::SetServSessionsForTest(nullptr);
    pvr::SetServNamesForTest(nullptr);
    gLog = nullptr;
    volfile::Fixture::TearDown();
  }
  int Read(int size, int* got) {
    buffer_.assign(static_cast<size_t>(size), '\0');
    return io_->Read(&mp_, buffer_.data(), size, got);
  }
  std::unique_ptr<SessionLog> log_;
  std::string buffer_;
};

TEST_F(ServerType, OpenModesByUseAndTheAttributesOfAnEmptyVolume) {
  char good[PVR_VOLATTR_SIZE] = {};
  SetFour(good, 5);
  struct Case {
    int use, mode, empty, expected;
  };
  // An empty storage-pool volume opens its session with mode 0, one with data with 2, even when
  // opened for reading. The other listed uses give 0 for writing and 1 for reading. Use 6 is not
  // among them and gets 1 although it is opened for writing.
  const Case cases[] = {
      {MPUSE_BITFILE, 1, 1, 0}, {MPUSE_BITFILE, 1, 0, 2}, {MPUSE_BITFILE_NBH, 0, 0, 2}, {MPUSE_DBBACKUP, 1, 0, 0},
      {MPUSE_DBBACKUP, 0, 0, 1}, {MPUSE_RPFS, 1, 0, 0},   {MPUSE_OBJECTSET, 0, 0, 1},  {6, 1, 0, 1},
  };
  for (const Case& c : cases) {
    char attr[PVR_VOLATTR_SIZE];
    // Copied afresh for each case because Open writes attributes into the caller's buffer.
    std::memcpy(attr, good, sizeof attr);
    int length = PVR_VOLATTR_SIZE;
    ASSERT_EQ(Open("VOL1", c.mode, c.use, c.empty, nullptr, 7, attr, &length), 0) << c.use;
    EXPECT_EQ(gLog->openMode, c.expected) << c.use << "/" << c.mode << "/" << c.empty;
    if (c.empty != 0) {
      EXPECT_EQ(length, PVR_VOLATTR_SIZE);
      std::vector<uint32_t> words;
      // The attributes are read as fourteen four-byte words, the first of them being version 5.
      for (int i = 0; i < 14; ++i) words.push_back(GetFour(attr + 4 * i));
      EXPECT_EQ(words, (std::vector<uint32_t>{5, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
    }
    ASSERT_EQ(io_->Dismount(&mp_), 0);
  }
  EXPECT_TRUE(Issued(8340));

  // A storage-pool volume with data needs version-5 attributes.
  char old[PVR_VOLATTR_SIZE] = {};
  SetFour(old, 3);
  int length = 20;
  EXPECT_EQ(Open("VOL1", 1, MPUSE_BITFILE, 0, nullptr, 7, old, &length), 21);
  // No session: 4, nothing attached.
  gLog->refuseOpen = true;
  EXPECT_EQ(Open("VOL1", 1, MPUSE_DBBACKUP, 1), 4);
  EXPECT_EQ(mp_.volume, nullptr);
  // The double still refuses sessions, which would give 4. The 21 shows that the length of the
  // name is checked before a session is asked for.
  EXPECT_EQ(Open(std::string(4097, 'V'), 1, MPUSE_DBBACKUP, 1), 21);
}

TEST_F(ServerType, TheStandInOpensNoSession) {
  pvr::SetServSessionsForTest(nullptr);
  EXPECT_EQ(Open("VOL1", 1, MPUSE_DBBACKUP, 1), 4);
  EXPECT_EQ(mp_.volume, nullptr);
}

TEST_F(ServerType, ALostSessionIsRetriedOnceThenTheVolumeFailsUntilReopen) {
  ASSERT_EQ(Open("VOL1", 0, MPUSE_DBBACKUP, 0), 0);
  int got = 0;
  // Lost once: the rest is read again with the mount point marked retrying.
  gLog->readResults = {7, 0};
  // The first attempt delivers 50 of 100 bytes, the retry the other 50. The mark is 0 during the
  // first call, 1 during the second, and cleared afterwards.
  ASSERT_EQ(Read(100, &got), 0);
  EXPECT_EQ(got, 100);
  EXPECT_EQ(gLog->retryDuring, std::vector<int>({0, 1}));
  EXPECT_EQ(mp_.retry, 0);
  // Another failure may be skipped.
  gLog->readResults = {5};
  // Result 5 is not a lost session: there is no second attempt, and the volume stays usable for
  // the next read.
  EXPECT_EQ(Read(100, &got), 31);
  // Lost, and the retry fails: every operation is 32 until REOPEN.
  gLog->readResults = {7, 7};
  EXPECT_EQ(Read(100, &got), 32);
  EXPECT_EQ(got, 75);  // both attempts count (50, then 25)
  char position[20];
  int length = 0;
  HiLo64 skip{};
  int written = 0;
  // The script is used up and the double would answer 0, so this 32 comes from the failed state
  // that the volume remembers.
  EXPECT_EQ(Read(10, &got), 32);
  EXPECT_EQ(Write("abc", &written), 32);
  EXPECT_EQ(io_->Flush(&mp_), 32);
  EXPECT_EQ(io_->GetPos(&mp_, position, &length), 32);
  EXPECT_EQ(io_->SeekAppendPos(&mp_, position, &length, &skip), 32);
  // The home position is still given in the failed state; going to it is what fails.
  ASSERT_EQ(io_->GetHomePos(&mp_, position, &length), 0);
  EXPECT_EQ(io_->Pos(&mp_, position, 20, &skip), 32);
  int two = -1;
  HiLo64 cap{};
  char attr[PVR_VOLATTR_SIZE];
  int attrLen = 0;
  // REOPEN ends the failed state. The session is asked for mode 1, as in an open for reading, and
  // the read after it succeeds.
  ASSERT_EQ(io_->Reopen(&mp_, 0, MPUSE_DBBACKUP, 0, 0, &two, &cap, attr, &attrLen), 0);
  EXPECT_EQ(gLog->openMode, 1);
  EXPECT_EQ(Read(10, &got), 0);
  // The session refuses an insert: REOPEN for writing an empty volume is 4.
  EXPECT_EQ(io_->Reopen(&mp_, 1, MPUSE_DBBACKUP, 1, 0, &two, &cap, attr, &attrLen), 4);
  // The mount point's cancel reaches the session.
  EXPECT_EQ(PvrCancelRetry(&mp_), 0);
  EXPECT_EQ(gLog->cancels, 1);
}

TEST_F(ServerType, PositionsAndTheirRetryInTheOtherByteOrder) {
  ASSERT_EQ(Open("VOL1", 0, MPUSE_DBBACKUP, 0), 0);
  gLog->object = 0x0102;
  gLog->offset = 0x0304;
  char same[20], other[20];
  int length = 0;
  ASSERT_EQ(io_->GetPos(&mp_, same, &length), 0);
  EXPECT_EQ(length, 20);
  // The position holds a 1 in its first four bytes, then the object at 4 and the offset at 12,
  // eight bytes each. 0x0102 appears as 2, 1 in the host's low-byte-first order.
  EXPECT_EQ(std::vector<unsigned char>(same, same + 20),
            (std::vector<unsigned char>{1, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 4, 3, 0, 0, 0, 0, 0, 0}));
  pvr::SetByteOrderForTest([] { return 0; });
  ASSERT_EQ(io_->GetPos(&mp_, other, &length), 0);
  // In the other order each number is reversed over its own width: the leading 1 over two bytes,
  // with two zero bytes after it, object and offset over eight.
  EXPECT_EQ(std::vector<unsigned char>(other, other + 20),
            (std::vector<unsigned char>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 3, 4}));
  // The retry positions to the same place: the caller's buffer is read, not
  // converted in place.
  gLog->setPosResults = {7, 0};
  HiLo64 skip = Cap(6);
  ASSERT_EQ(io_->Pos(&mp_, other, 20, &skip), 0);
  EXPECT_EQ(U64(skip), 0u);
  // 0x0304 plus the skip of 6 is 0x030A. Equal targets show that the failed attempt neither used
  // up the skip nor changed the position.
  EXPECT_EQ(gLog->setPosArgs, (std::vector<std::pair<uint64_t, uint64_t>>{{0x0102, 0x030A}, {0x0102, 0x030A}}));
  EXPECT_EQ(gLog->retryDuring, std::vector<int>({0, 1}));
  EXPECT_EQ(std::vector<unsigned char>(other, other + 20),
            (std::vector<unsigned char>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 3, 4}));
  gLog->setPosResults = {9};
  // Result 9 fails this call without a retry. The volume is still usable, as the next positioning
  // reaches the session and fails there twice.
  EXPECT_EQ(io_->Pos(&mp_, other, 20, &skip), 31);
  gLog->setPosResults = {7, 7};
  EXPECT_EQ(io_->Pos(&mp_, other, 20, &skip), 32);
  EXPECT_EQ(io_->GetPos(&mp_, other, &length), 32);
}

TEST_F(ServerType, AShortWriteIsTheEndOfTheVolume) {
  ASSERT_EQ(Open("VOL1", 1, MPUSE_BITFILE, 1), 0);
  int written = 0;
  ASSERT_EQ(Write("12345", &written), 0);
  EXPECT_EQ(written, 5);
  // From here the session takes 2 bytes of a write. For 5 bytes the call returns 0 with a count of
  // 2, and the data taken so far is flushed.
  gLog->writeTake = 2;
  ASSERT_EQ(Write("12345", &written), 0);
  EXPECT_EQ(written, 2);
  EXPECT_TRUE(Issued(8341));
  EXPECT_EQ(gLog->calls.back(), "flush");
  // The object count goes into the attributes.
  unsigned char attr[PVR_VOLATTR_SIZE];
  int length = 0;
  // A count above 32 bits shows that both halves go into the attributes and come out again.
  gLog->objects = 0x100000002ULL;
  ASSERT_EQ(ServCheckAttribs(&mp_, attr, &length), 0);
  EXPECT_EQ(length, PVR_VOLATTR_SIZE);
  HiLo64 count{};
  ASSERT_EQ(ServGetVolAttribs(attr, length, &count), 0);
  EXPECT_EQ(U64(count), 0x100000002ULL);
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  EXPECT_EQ(gLog->calls.back(), "close");
}

// Scratch names: "server.use.time", one second apart, taken under their own
// mutex so that the device layer's stays free.
TEST_F(ServerType, ScratchNamesAreOneSecondApartWithoutHoldingTheLayersMutex) {
  std::vector<std::string> names(2);
  // Stays -1 if the watcher never finds the scratch mutex held, which then fails the check at the
  // end.
  std::atomic<int> layerFree{-1};
  std::thread watcher([&] {
    // Once a name is being taken, the device layer's mutex is free at once.
    for (int i = 0; i < 30000; ++i) {  // bounded: at least 30 s
      // Getting the mutex means that no name is being taken at the moment; it is released at once
      // so that the openers are not held up.
      if (pkTryMutex(pvr::ServScratchMutex()) == 1) {
        pkReleaseMutex(pvr::ServScratchMutex());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // Asked once, while an opener holds the scratch mutex. The result is 1 only if naming does
      // not hold the layer's mutex at the same time.
      int got = pkTryMutex(&pvrVars()->mutex);
      if (got == 1) pkReleaseMutex(&pvrVars()->mutex);
      layerFree = got;
      return;
    }
  });
  // The names themselves, taken by two threads at once.
  std::vector<std::thread> openers;
  std::vector<int> results(2, -1);
  std::vector<pvrMountDesc> mps(2);
  for (int i = 0; i < 2; ++i) {
    mps[static_cast<size_t>(i)].devClass = &cls_;
    // The index is captured by value, since the loop changes it while the threads run. Each thread
    // writes its own elements of the vectors, so they need no lock.
    openers.emplace_back([&, i] {
      int two = 0, length = 0;
      HiLo64 cap{};
      char attr[PVR_VOLATTR_SIZE];
      pvrMountDesc* mp = &mps[static_cast<size_t>(i)];
      results[static_cast<size_t>(i)] =
          io_->Open(mp, "", 0, 0, 1, MPUSE_BITFILE, 1, 0, &two, &cap, attr, &length, nullptr, 0, 0);
      names[static_cast<size_t>(i)] = mp->volName;
    });
  }
  for (std::thread& t : openers) t.join();
  watcher.join();
  EXPECT_EQ(layerFree.load(), 1);
  ASSERT_EQ(results, std::vector<int>({0, 0}));
  long long times[2];
  for (int i = 0; i < 2; ++i) {
    const std::string& n = names[static_cast<size_t>(i)];
    ASSERT_EQ(n.rfind("SRV2.BFS.", 0), 0u) << n;
    // "SRV2.BFS." has 9 characters; the digits of the time follow.
    times[i] = std::stoll(n.substr(9));
  }
  EXPECT_GE(std::llabs(times[0] - times[1]), 1) << names[0] << " " << names[1];
  // TearDown looks after mp_ alone, so these two mount points have to be dismounted here.
  for (pvrMountDesc& mp : mps) io_->Dismount(&mp);
}

TEST_F(ServerType, ScratchNamesInUseAreSkippedAndUsesWithoutAWordLeaveItEmpty) {
  pkSetClockForTest(100, 0);  // the second between names passes quickly
  ASSERT_EQ(Open("", 1, MPUSE_RPFS, 1), 0);
  std::string first = mp_.volName;
  EXPECT_EQ(first.rfind("SRV2.RPFS.", 0), 0u) << first;
  EXPECT_EQ(first.size(), std::string("SRV2.RPFS.").size() + 9);
  EXPECT_EQ(gLog->useWord, "RPFS");
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  ASSERT_EQ(Open("", 1, 6, 1), 0);
  // A use without a word leaves its part empty, but both dots stay: "SRV2..", then the time.
  EXPECT_EQ(std::string(mp_.volName).rfind("SRV2..", 0), 0u) << mp_.volName;
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  // Every name is a storage-pool volume already: the naming gives up with 4.
  gUsedNames.clear();
  pvr::ServNameVector n = NamesDoubleForTest();
  // This double finds every name it is asked for, so no candidate is ever free and the naming has
  // to stop by itself.
  n.getVolId = [](tmTxnDesc*, const char*, int32_t*) -> int { return 0; };
  pvr::SetServNamesForTest(&n);
  EXPECT_EQ(Open("", 1, MPUSE_BITFILE, 1), 4);
  // The clock setting applies to the process and would otherwise speed up later tests.
  pkSetClockForTest(1, 0);
}

TEST_F(ServerType, AttributeRulesAndOlderAttributes) {
  using pvrtest::Items;
  int bad = 0;
  Items none;
  none.Int(PVR_ATTR_DEVTYPE, DEVTYPE_SERVER);
  // Without an existing class the server name is required, and 40 reports it as missing. The same
  // list passes once a class is given.
  EXPECT_EQ(gen_->ValidateAttribs(DEVTYPE_SERVER, nullptr, none.data(), none.countAddress(), &bad), 40);
  EXPECT_EQ(bad, PVR_ATTR_SERVERNAME);
  EXPECT_EQ(gen_->ValidateAttribs(DEVTYPE_SERVER, &cls_, none.data(), none.countAddress(), &bad), 0);
  Items drives;
  drives.Int(PVR_ATTR_MOUNTLIMIT, 9999);
  // 41 reports a value that is not accepted, 42 below an attribute that this device type does not
  // take; `bad` names the attribute in both cases.
  EXPECT_EQ(gen_->ValidateAttribs(DEVTYPE_SERVER, &cls_, drives.data(), drives.countAddress(), &bad), 41);
  EXPECT_EQ(bad, PVR_ATTR_MOUNTLIMIT);
  Items directory;
  directory.Int(PVR_ATTR_MOUNTLIMIT, 2).Text(PVR_ATTR_DIRECTORY, "/x");
  EXPECT_EQ(gen_->ValidateAttribs(DEVTYPE_SERVER, &cls_, directory.data(), directory.countAddress(), &bad), 42);
  EXPECT_EQ(bad, PVR_ATTR_DIRECTORY);

  DevClassAttrRecord r{};
  Items set;
  set.Int(PVR_ATTR_DEVTYPE, DEVTYPE_SERVER).Text(PVR_ATTR_SERVERNAME, "SRV9").Int(PVR_ATTR_RETRYPERIOD, 3);
  ASSERT_EQ(gen_->ExtractAttribs(set.data(), set.count(), &r, 1), 0);
  // The list sets the server name and the retry period. The other values checked here are defaults
  // written into a zeroed record.
  EXPECT_EQ(r.mountLimit, 1);
  EXPECT_EQ(r.mountRetention, 2);
  EXPECT_EQ(r.retryPeriod, 3);
  EXPECT_EQ(r.retryInterval, 30);
  EXPECT_EQ(U64(r.maxCapacity), 524288000u);
  EXPECT_STREQ(r.prefix, "ORVA");
  EXPECT_STREQ(r.serverName, "SRV9");

  // Versions 1 (12 bytes) and 3 (20 bytes), in the host's order.
  unsigned char v1[PVR_VOLATTR_SIZE] = {};
  uint16_t one = 1;
  // High half 1 and low half 7 make 0x100000007. Version 1 keeps the halves at 4 and 8, version 3
  // at 12 and 16, low half first in both.
  uint32_t low = 7, high = 1;
  std::memcpy(v1, &one, 2);
  std::memcpy(v1 + 4, &low, 4);
  std::memcpy(v1 + 8, &high, 4);
  int length = 12;
  // Converts in place and raises the length from 12 to the full size, so the buffer must have that
  // size from the start.
  ASSERT_EQ(gen_->ConvVolAttr(DEVTYPE_SERVER, v1, &length), 0);
  EXPECT_EQ(length, PVR_VOLATTR_SIZE);
  HiLo64 count{};
  ServGetVolAttribs(v1, length, &count);
  EXPECT_EQ(U64(count), 0x100000007ULL);
  unsigned char v3[PVR_VOLATTR_SIZE] = {};
  uint16_t three = 3;
  std::memcpy(v3, &three, 2);
  std::memcpy(v3 + 12, &low, 4);
  std::memcpy(v3 + 16, &high, 4);
  length = 20;
  ASSERT_EQ(gen_->ConvVolAttr(DEVTYPE_SERVER, v3, &length), 0);
  ServGetVolAttribs(v3, length, &count);
  EXPECT_EQ(U64(count), 0x100000007ULL);
  length = 16;
  EXPECT_EQ(gen_->ConvVolAttr(DEVTYPE_SERVER, v3, &length), 21);

  // Names: upper case of the allowed characters.
  char out[PVR_FULL_NAME_SIZE];
  // Lower case is folded to upper case in this type's names, and the pattern match below folds the
  // name likewise. A slash is not allowed and gives 0.
  EXPECT_EQ(gen_->ResolveVolName(&cls_, "srv2.bfs.1", out, sizeof out), 1);
  EXPECT_STREQ(out, "SRV2.BFS.1");
  EXPECT_EQ(gen_->ResolveVolName(&cls_, "a/b", out, sizeof out), 0);
  EXPECT_EQ(gen_->MatchVolName(&cls_, "srv2.bfs.1", "SRV2.*"), 1);

  // DELETE marks the volume on the target with the class's values.
  EXPECT_EQ(WithCallerLocks(gen_->DeleteVolume, "VOLD"), 0);
  EXPECT_EQ(gLog->calls.back(), "delete VOLD SRV2 ORVA 10 30");
}

}  // namespace
