// Helpers of the media-management tests: the kernel, the output service (the
// console written to a file) and the platform options of the option tests,
// the transaction manager, the media-management block built by MmsInitPart1,
// and libraries made by hand on its list (without the catalogue the loaders
// read), plus a recording double of the start-up's neighbours.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "device/pvr.h"
#include "kernel/pk.h"
#include "kernel/pk_int.h"
#include "kernel/tm.h"
#include "kernel/tm_int.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "san/na.h"
#include "tests/kernel/opt_test_support.h"

namespace mmstest {

// What the start-up asked of its neighbours.
struct NeighbourLog {
  std::mutex mutex;
  std::vector<std::string> threads;  // names of the threads started
  std::vector<std::string> calls;    // loader calls in order
  std::vector<std::string> summaries;  // "activity|volume|use|library|drive|start set|end set"
  int loadLibsResult = 0;
  int loadDrivesResult = 0;
  void (*duringLoadLibs)(tmTxnDesc*) = nullptr;
};
inline NeighbourLog& Log() {
  static NeighbourLog log;
  return log;
}

inline void Record(const char* call) {
  std::lock_guard<std::mutex> g(Log().mutex);
  Log().calls.push_back(call);
}

// The neighbours double: records, starts the operator-request agents for
// real (other threads are only recorded), and the loaders answer as set.
inline mm::MmsNeighbourVector NeighboursDoubleForTest() {
  mm::MmsNeighbourVector v = mm::DefaultNeighbours();
  v.beginThread = [](PkThreadEntry entry, void* argument, const char* name) -> int {
    {
      std::lock_guard<std::mutex> g(Log().mutex);
      Log().threads.push_back(name);
    }
    if (entry != mm::RemAgent && entry != mm::PollAgent) return 0;
    return mm::DefaultNeighbours().beginThread(entry, argument, name);
  };
  v.loadLibs = [](tmTxnDesc* t) -> int {
    Record("loadLibs");
    if (Log().duringLoadLibs != nullptr) Log().duringLoadLibs(t);
    return Log().loadLibsResult;
  };
  v.loadDrives = [](tmTxnDesc*) -> int {
    Record("loadDrives");
    return Log().loadDrivesResult;
  };
  v.loadDriveMaps = [](tmTxnDesc*) -> int {
    Record("loadDriveMaps");
    return 0;
  };
  v.loadSharedLibrary = [](tmTxnDesc*) -> int {
    Record("loadSharedLibrary");
    return 0;
  };
  v.logSummary = [](ActivitySummary s) {
    std::lock_guard<std::mutex> g(Log().mutex);
    Log().summaries.push_back(std::string(s.activity) + "|" + s.volumeName + "|" + s.lastUse + "|" +
                              s.libraryName + "|" + s.driveName + "|" + (s.startTime.year != 0 ? "start" : "-") +
                              "|" + (s.endTime.year != 0 ? "end" : "-"));
  };
  v.initLibs = []() -> int {
    Record("initLibs");
    return 0;
  };
  v.lockUniverse = [](tmTxnDesc*, int) -> int {
    Record("lockUniverse");
    return 0;
  };
  return v;
}

// The kernel, the output service and the options; the transaction manager.
// A library on the list of the media-management block (as the loaders
// will make them).
inline MmsLibDesc* AddLibraryForTest(const char* name, int libType) {
  auto* lib = static_cast<MmsLibDesc*>(PK_ALLOC(sizeof(MmsLibDesc)));
  std::memset(lib, 0, sizeof *lib);
  std::strncpy(lib->name, name, sizeof lib->name - 1);
  lib->libType = libType;
  lib->mode = 1;
  MmsGlobals* g = MmsGetGlobals();
  MmsLockMutex();
  lib->prev = g->libTail;
  if (g->libTail != nullptr) g->libTail->next = lib;
  else g->libHead = lib;
  g->libTail = lib;
  MmsUnlockMutex();
  return lib;
}

class MmsFixture : public opttest::OptionFixture {
 protected:
  void SetUp() override {
    opttest::OptionFixture::SetUp();
    if (HasFatalFailure()) return;
    PkThreadInit(nullptr);
    platform_->msgInterval = 1;
    if (pkGetAnchor(ANCHOR_TXN) == nullptr) {
      ASSERT_EQ(tmInit(8, 0), 0);
    }
    {
      std::lock_guard<std::mutex> g(Log().mutex);
      Log().threads.clear();
      Log().calls.clear();
      Log().summaries.clear();
      Log().loadLibsResult = 0;
      Log().loadDrivesResult = 0;
      Log().duringLoadLibs = nullptr;
    }
    mm::MmsNeighbourVector v = NeighboursDoubleForTest();
    mm::SetNeighboursForTest(&v);
    // The database server's transactions (the agent begins and ends its own
    // at the server): a double that grants every one.
    SmTmClientVector server{};
    server.tmBegin = [](tmidx* index) -> int {
      index->word0 = 1;
      index->word1 = 1;
      return 0;
    };
    server.tmEnd = [](uint32_t, uint32_t, int) -> int { return 0; };
    savedServer_ = smSetTmClientVector(&server);
  }
  void TearDown() override {
    smSetTmClientVector(&savedServer_);
    pkSetClockForTest(1, 0);
    mm::SetNeighboursForTest(nullptr);
    for (int t = 0; t < MMS_LIB_TYPES; ++t) MmsSetLibRowForTest(t, nullptr);
    opttest::OptionFixture::TearDown();
  }

  SmTmClientVector savedServer_{};

  // MmsInitPart1 with the block in slot 121.
  MmsGlobals* InitPart1() {
    EXPECT_EQ(MmsInitPart1(1), 0);
    return MmsGetGlobals();
  }

  // A library on the list (as the loaders will make them).
  MmsLibDesc* AddLibrary(const char* name, int libType) { return AddLibraryForTest(name, libType); }
};

// Takes each of `libraries` down: its drives out of its list and freed, the
// library out of the library list and freed.
inline void DestroyLibraries(const std::vector<MmsLibDesc*>& libraries) {
  for (MmsLibDesc* lib : libraries) {
    MmsLockMutex();
    while (MmsDriveDesc* d = lib->driveHead) {
      MmsRemoveFromDriveList(lib, d);
      MmsDestroyDriveDesc(d);
    }
    RemoveFromLibList(lib);
    MmsUnlockMutex();
    DestroyLibDesc(lib);
  }
}

// A library `name` of type `libType`, made by the component and online:
// nullptr, and a failure of the calling test, when it could not be made.
// The caller puts it on the library list.
inline MmsLibDesc* NewOnlineLibrary(const char* name, int libType) {
  MmsLibAttribs a{};
  a.libType = libType;
  a.present = MMS_LA_LIBTYPE;
  MmsLibDesc* lib = nullptr;
  EXPECT_EQ(MmsCreateLibDesc(name, static_cast<int>(std::strlen(name)), &a, 1, &lib), 0);
  if (lib != nullptr) lib->online = 1;
  return lib;
}

// The drive `drive` of the library `library` with `attrs`, made by the
// component, empty and on the drive list of `lib`, which then has drives
// (the caller holds the component's mutex): nullptr, and a failure of the
// calling test, when it could not be made. `prepare` sees the drive before
// it goes on the list.
inline MmsDriveDesc* AddEmptyDrive(MmsLibDesc* lib, const char* library, const char* drive, MmsDriveAttrs attrs,
                                   void (*prepare)(MmsDriveDesc*) = nullptr) {
  MmsDriveDesc* d = nullptr;
  EXPECT_EQ(MmsCreateDriveDesc(library, static_cast<int>(std::strlen(library)), drive,
                               static_cast<int>(std::strlen(drive)), &attrs, &d, 1),
            0);
  if (d == nullptr) return nullptr;
  d->state = MMS_DRIVE_EMPTY;
  if (prepare != nullptr) prepare(d);
  MmsInsertIntoDriveList(lib, d);
  lib->noDrives = 0;
  return d;
}

// A device class descriptor, zeroed, with its latch made.
inline std::unique_ptr<pvrClassDesc> NewClassDesc() {
  auto cls = std::make_unique<pvrClassDesc>();
  std::memset(cls.get(), 0, sizeof(pvrClassDesc));
  CreateLatch(&cls->latch);
  return cls;
}

// A mount descriptor, zeroed, for the device class `cls`.
inline std::unique_ptr<pvrMountDesc> NewMountDesc(pvrClassDesc* cls) {
  auto mp = std::make_unique<pvrMountDesc>();
  std::memset(mp.get(), 0, sizeof(pvrMountDesc));
  mp->devClass = cls;
  return mp;
}

// The same with this server as the source of the paths to the drives.
inline std::unique_ptr<pvrMountDesc> NewLocalMountDesc(pvrClassDesc* cls) {
  std::unique_ptr<pvrMountDesc> mp = NewMountDesc(cls);
  std::snprintf(mp->srcName, sizeof mp->srcName, "%s", MMS_LOCAL_SERVER);
  mp->srcType = NA_SOURCE_SERVER;
  return mp;
}

}  // namespace mmstest
