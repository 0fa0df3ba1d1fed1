// Helpers of the 661X library tests: the simulated library manager behind
// the fake daemon, a library LIB3 with two drives of the tests' cartridge
// device type whose cartridges the simulator puts in as it mounts them, a
// server-role catalogue, and a mount point of a class of the library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/pvr.h"
#include "kernel/opt.h"
#include "library/flag_int.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "san/hmzatl.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/database/db_test_support.h"
#include "tests/library/lib_cartridge_support.h"
#include "tests/library/scsi_lib_support.h"
#include "tests/support/fake_hmz_daemon.h"
#include "tests/support/process.h"
#include "tests/support/sim_661x_library.h"
#include "tests/support/test_clock.h"
#include "tests/library/mms_lib_fixture.h"
#include "tests/library/mms_test_support.h"

namespace flagtest {

using namespace mm::flag;
using zoztest::Sim661xLibrary;

constexpr int32_t kDev0 = 0x0A10;
constexpr int32_t kDev1 = 0x0A11;
constexpr uint16_t kScratch = 301;
constexpr uint16_t kPrivate = 300;

using scsitest::Eventually;

// What the cartridges of the simulated library say when a drive reads them.
struct Labels {
  std::mutex mutex;
  std::map<std::string, std::string> label;  // volume -> label ("" = the volume's name)
  std::set<std::string> unreadable;
  std::set<std::string> neverReady;          // not loaded into the drive when mounted
  std::map<std::string, int> notReadyMounts; // mounts of the volume that do not load it
  std::map<int32_t, std::string> devices;    // device number -> device file
};
inline Labels& Cartridges() {
  static Labels labels;
  return labels;
}

class FlagLibFixture : public mmstest::LibraryDbFixture {
 protected:
  void SetUp() override {
    SetUpMediaManager();
    if (HasFatalFailure()) return;
    std::snprintf(Vars()->serverName, sizeof Vars()->serverName, "%s", "SERVER1");
    // The program's path layer with this server's paths to the library and
    // its drives.
    scsitest::StartPaths(&savedSan_);
    if (HasFatalFailure()) return;
    scsitest::PathRow("LIB3", NA_DEST_LIBRARY, "", "ATL1", 1);
    scsitest::PathRow("LIB3:DRIVE0", NA_DEST_DRIVE, "LIB3", "/sim/f0", 2);
    scsitest::PathRow("LIB3:DRIVE1", NA_DEST_DRIVE, "LIB3", "/sim/f1", 3);
    scsitest::ReloadPaths();
    mm::MmsNeighbourVector v = mm::DefaultNeighbours();
    v.beginThread = [](PkThreadEntry, void*, const char* name) -> int {
      std::lock_guard<std::mutex> g(ThreadsMutex());
      Threads().push_back(name);
      return 0;
    };
    mm::SetNeighboursForTest(&v);
    {
      std::lock_guard<std::mutex> g(ThreadsMutex());
      Threads().clear();
    }
    daemon = std::make_unique<zoztest::FakeHmzDaemon>(dir.file("hmz.sock"));
    ASSERT_TRUE(daemon->ok());
    daemon->Descriptor("ATL1", 7);
    HmzSetSocketPathForTest(dir.file("hmz.sock").c_str());
    sim = std::make_unique<Sim661xLibrary>(daemon.get());
    sim->AddDrive(kDev0);
    sim->AddDrive(kDev1);
    {
      std::lock_guard<std::mutex> g(Cartridges().mutex);
      Cartridges().label.clear();
      Cartridges().unreadable.clear();
      Cartridges().neverReady.clear();
      Cartridges().notReadyMounts.clear();
      Cartridges().devices = {{kDev0, "/sim/f0"}, {kDev1, "/sim/f1"}};
    }
    sim->onMount = [](int32_t device, const std::string& volume) {
      std::string file;
      libtest::Cartridge c;
      {
        std::lock_guard<std::mutex> g(Cartridges().mutex);
        if (Cartridges().neverReady.count(volume) != 0) return;
        if (auto n = Cartridges().notReadyMounts.find(volume); n != Cartridges().notReadyMounts.end() && n->second > 0) {
          n->second -= 1;
          return;
        }
        file = Cartridges().devices[device];
        auto it = Cartridges().label.find(volume);
        c.labelA = it != Cartridges().label.end() ? it->second : volume;
        c.unreadable = Cartridges().unreadable.count(volume) != 0;
      }
      libtest::Insert(file, c);
    };
    row_ = libtest::CartridgeRowForTest();
    savedRow_ = PvrSetGenRowForTest(libtest::kCartridgeRow, &row_);
    files_ = std::make_unique<libtest::DeviceFilesForTest>(std::vector<std::string>{"/sim/f0", "/sim/f1"});
    // A platform record of the test's own: ALLOWDDR, AUTOLABELSCRATCHTAPES
    // and ALLOW661XRESERVEDCAT NO unless a test says otherwise.
    platform_ = static_cast<PlatformOptions*>(std::calloc(1, sizeof(PlatformOptions)));
    ASSERT_NE(platform_, nullptr);
    savedPlatform_ = pkGetAnchor(ANCHOR_PLATFORM_OPTIONS);
    pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, platform_);
    if (savedPlatform_ != nullptr) {
      *platform_ = *static_cast<PlatformOptions*>(savedPlatform_);
    } else {
      psOptionsDefaults();
      platform_->consoleOutput = 1;
    }
    platform_->allowDdr = 0;
    platform_->autoLabelScratchTapes = 0;
    platform_->allow661xReservedCat = 0;
    // The device layer's block (dynamic drive recovery takes its mutex),
    // without a second media-management block.
    if (pvrVars() == nullptr) {
      auto* pv = static_cast<PVRV*>(pkAllocTracked("pvrinit", __LINE__, sizeof(PVRV)));
      ASSERT_NE(pv, nullptr);
      std::memset(pv, 0, sizeof *pv);
      pkCreateMutex(&pv->mutex);
      pkCreateCondition(&pv->idleCond);
      pkSetAnchor(ANCHOR_DEVICE, pv);
    }
    zoztest::ClockSpeed(5000);
    MmsSetLibRowForTest(MMS_LIBTYPE_661X, MmsFlagLibRow());
    MakeLibrary();
  }

  void TearDown() override {
    if (MmsGetGlobals() != nullptr) {
      MmsLockMutex();
      for (MmsDriveDesc* d : drives)
        if (d != nullptr) {
          if (d->fd >= 0) PvrCloseDrive(d);
          FreeDrivePart(d);
        }
      MmsDestroyLibs();
      MmsUnlockMutex();
    }
    if (platform_ != nullptr) {
      pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, savedPlatform_);
      std::free(platform_);
      platform_ = nullptr;
    }
    files_.reset();
    PvrSetGenRowForTest(libtest::kCartridgeRow, savedRow_);
    sim.reset();
    daemon.reset();
    HmzSetSocketPathForTest(nullptr);
    if (cls_ != nullptr) DestroyLatch(&cls_->latch);
    mm::SetNeighboursForTest(nullptr);
    scsitest::StopPaths(savedSan_);
    zoztest::ClockSpeed(1.0);
    pkSetClockForTest(1, 0);
    admtest::AdmDbFixture::TearDown();
  }

  static std::mutex& ThreadsMutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Threads() {
    static std::vector<std::string> t;
    return t;
  }

  void MakeLibrary() {
    MmsLibAttribs attribs{};
    attribs.libType = MMS_LIBTYPE_661X;
    attribs.present = MMS_LA_LIBTYPE | MMS_LA_SCRATCHCAT | MMS_LA_PRIVATECAT;
    attribs.scratchCategory = kScratch;
    attribs.privateCategory = kPrivate;
    ASSERT_EQ(MmsCreateLibDesc("LIB3", 4, &attribs, 1, &lib), 0);
    lib->libType = MMS_LIBTYPE_661X;
    lib->scratchCategory = kScratch;
    lib->privateCategory = kPrivate;
    MmsLockMutex();
    ASSERT_EQ(CreateConfig(lib), 0);
    MmsInsertIntoLibList(lib);
    // The control point, as the library's initialisation finds it.
    ASSERT_EQ(MmsInitAuto(lib), 0);
    MmsUnlockMutex();
    for (int i = 0; i < 2; ++i) {
      MmsDriveAttrs a{};
      a.present = MMS_DA_ONLINE;
      a.online = 1;
      a.devType = libtest::kCartridgeRow;
      const std::string name = "DRIVE" + std::to_string(i);
      MmsDriveDesc* d = nullptr;
      MmsLockMutex();
      int rc = MmsCreateDriveDesc("LIB3", 4, name.c_str(), static_cast<int>(name.size()), &a, &d, 1);
      if (rc == 0) {
        d->online = 1;
        d->devType = libtest::kCartridgeRow;
        d->model = 0;
        d->fd = -1;
        d->state = MMS_DRIVE_EMPTY;
        std::snprintf(d->device, sizeof d->device, "/sim/f%d", i);
        MmsInsertIntoDriveList(lib, d);
        CreateDrivePart(d);
        DrivePart(d)->deviceNumber = i == 0 ? kDev0 : kDev1;
      }
      MmsUnlockMutex();
      ASSERT_EQ(rc, 0);
      drives[i] = d;
    }
  }

  // A mount point of a class of LIB3.
  pvrMountDesc* MountPoint() {
    if (cls_ == nullptr) {
      cls_ = mmstest::NewClassDesc();
      cls_->name = className_;
      cls_->compatNext = cls_.get();  // a ring of its own
      cls_->mountLimit = PVR_MOUNTLIMIT_DRIVES;
      std::snprintf(cls_->library, sizeof cls_->library, "%s", "LIB3");
      cls_->devType = libtest::kCartridgeRow;
      cls_->mountWait = 60;
    }
    mp_ = mmstest::NewLocalMountDesc(cls_.get());
    return mp_.get();
  }

  // An inventory row of LIB3 (status 0 scratch, 1 private).
  void AddRow(const char* volume, int status) {
    ASSERT_EQ(MmsCreateInvEntry("LIB3", volume, status, nullptr, 0, nullptr, 0, nullptr), 0);
  }
  // -1 when there is no row.
  int RowStatus(const char* volume, int* use = nullptr) {
    int exists = 0, status = -1, u = -1;
    InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(MmsLockUniverse(t, 3), 0);
      ASSERT_EQ(MmsTestLibVolume(t, "LIB3", volume, &exists, &status, &u), 0);
    });
    if (use != nullptr) *use = u;
    return exists != 0 ? status : -1;
  }

  // The records of the library requests of one function code.
  std::vector<std::vector<uint8_t>> RecordsOf(uint32_t function) {
    std::vector<std::vector<uint8_t>> out;
    for (const Sim661xLibrary::Request& r : sim->Requests())
      if (r.function == function) out.push_back(r.record);
    return out;
  }

  // A control point of LIB3, opened.
  MmsAutoDesc* ControlPoint() {
    MmsAutoDesc* cp = nullptr;
    EXPECT_EQ(MmsAcquireAuto(lib, 1, OpenControlPoint, &cp), 0);
    return cp;
  }

  zoztest::TempDir dir;
  std::unique_ptr<zoztest::FakeHmzDaemon> daemon;
  std::unique_ptr<Sim661xLibrary> sim;
  MmsLibDesc* lib = nullptr;
  MmsDriveDesc* drives[2] = {nullptr, nullptr};

 private:
  PvrCallVectorGen row_{};
  const PvrCallVectorGen* savedRow_ = nullptr;
  std::unique_ptr<libtest::DeviceFilesForTest> files_;
  std::unique_ptr<pvrClassDesc> cls_;
  char className_[8] = "CART3";
  std::unique_ptr<pvrMountDesc> mp_;
  PlatformOptions* platform_ = nullptr;
  void* savedPlatform_ = nullptr;
  void* savedSan_ = nullptr;
};

}  // namespace flagtest
