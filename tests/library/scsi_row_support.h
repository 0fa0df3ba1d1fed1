// The fixture of the tests of the SCSI library type's row: the simulated
// changer with its two drives on a device row whose label reads answer by
// cartridge and whose drives are ready when they hold a cartridge that is
// no cleaner, a mount point of a device class of the library, and the
// library on line with its element configuration built.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "device/ps_dev.h"
#include "tests/database/db_test_support.h"
#include "tests/library/scsi_lib_support.h"
#include "tests/support/test_clock.h"
#include "tests/library/mms_test_support.h"

namespace scsitest {

using dbtest::ConsoleDuring;

constexpr int kRow = 24;  // an unused row of the device vectors

inline int KwOp(int fd, int16_t operation) {
  DdTapeOpRecord op{operation, {}, 0};
  return psDevIoctl(fd, KWIOCTOP, &op);
}

// Labels read by cartridge; a drive is ready when the simulated drive holds
// a cartridge.
struct Labels {
  std::mutex mutex;
  zoztest::SimScsiTarget* target = nullptr;
  std::map<std::string, std::string> labels;  // cartridge -> label
  std::set<std::string> cleaners;             // never ready
};
inline Labels& TheLabels() {
  static Labels labels;
  return labels;
}

inline PvrCallVectorGen DeviceDoubleForTest() {
  PvrCallVectorGen row{};
  row.TestReady = [](MmsDriveDesc* drive, pvrMountDesc*) -> int {
    {
      std::lock_guard<std::mutex> g(TheLabels().mutex);
      // A cleaner cleans and unloads itself; the drive is never ready.
      if (TheLabels().cleaners.count(TheLabels().target->ElementVolume("lib", drive->element)) != 0) {
        for (int i = 0; i < 3 && KwOp(drive->fd, 5) != 0; ++i) {
        }
        return 0;
      }
    }
    for (int i = 0; i < 3; ++i)
      if (KwOp(drive->fd, 6) == 0) return 1;
    return 0;
  };
  // An empty drive has nothing to unload.
  row.EjectVolume = [](MmsDriveDesc* drive, pvrMountDesc*) -> int {
    {
      std::lock_guard<std::mutex> g(TheLabels().mutex);
      if (TheLabels().target->ElementVolume("lib", drive->element).empty()) return 0;
    }
    for (int i = 0; i < 3; ++i)
      if (KwOp(drive->fd, 5) == 0) return 0;
    return 30;
  };
  row.ReadLabel = [](MmsDriveDesc* drive, pvrMountDesc*, char* label, void* side) -> int {
    std::lock_guard<std::mutex> g(TheLabels().mutex);
    if (side != nullptr) *static_cast<int*>(side) = 0;
    auto it = TheLabels().labels.find(TheLabels().target->ElementVolume("lib", drive->element));
    if (it == TheLabels().labels.end()) return 77;
    std::snprintf(label, MMS_VOLNAME_SIZE, "%s", it->second.c_str());
    return 0;
  };
  return row;
}

class ScsiLibType : public ScsiLibFixture {
 protected:
  void SetUp() override {
    ScsiLibFixture::SetUp();
    if (HasFatalFailure()) return;
    zoztest::ClockSpeed(20000);
    row_ = DeviceDoubleForTest();
    saved_ = PvrSetGenRowForTest(kRow, &row_);
    {
      std::lock_guard<std::mutex> g(TheLabels().mutex);
      TheLabels().target = target.get();
      TheLabels().labels = {{"C1", "VOL001"}, {"C2", "VOL002"}};
      TheLabels().cleaners.clear();
    }
    ASSERT_EQ(BuildConfig(lib), 0);
    lib->mode = 0;
    lib->online = 1;
    lib->libInfoBuild = 1;
    lib->basicCfgBuilt = 1;
    config()->libInfo->robotEject = 0;
    for (MmsDriveDesc* d : drives) {
      d->devType = kRow;
      d->pathDevType = kRow;
      d->model = 0;
      d->fd = -1;
      d->state = MMS_DRIVE_EMPTY;
      ASSERT_NE(DriveState(d), nullptr);
    }
    std::snprintf(drives[0]->device, sizeof drives[0]->device, "/sim/drv0");
    std::snprintf(drives[1]->device, sizeof drives[1]->device, "/sim/drv1");
    cls_ = mmstest::NewClassDesc();
    std::snprintf(cls_->library, sizeof cls_->library, "LIB1");
    cls_->devType = kRow;
    mp_ = mmstest::NewLocalMountDesc(cls_.get());
  }
  void TearDown() override {
    for (MmsDriveDesc* d : drives)
      if (d != nullptr) PvrCloseDrive(d);
    PvrSetGenRowForTest(kRow, saved_);
    if (cls_ != nullptr) DestroyLatch(&cls_->latch);
    ScsiLibFixture::TearDown();
  }
  // A mount through the row: the return code and the console.
  int Mount(const char* volume, int scratch, int mode, std::string* console, char* name = nullptr) {
    MmsMountReq request{};
    request.scratch = scratch;
    request.mode = mode;
    request.usage = 1;
    char buffer[MMS_VOLNAME_SIZE] = "";
    std::snprintf(buffer, sizeof buffer, "%s", volume);
    int rc = -1;
    *console = ConsoleDuring([&] { rc = ScsiMountVolume(buffer, nullptr, &request, mp_.get()); });
    if (name != nullptr) std::snprintf(name, MMS_VOLNAME_SIZE, "%s", buffer);
    return rc;
  }

  PvrCallVectorGen row_{};
  const PvrCallVectorGen* saved_ = nullptr;
  std::unique_ptr<pvrClassDesc> cls_;
  std::unique_ptr<pvrMountDesc> mp_;
};

// The operator: each request waiting for an answer is acted on (`act` with
// its type and how many answers came before) and answered with REPLY (the
// answer's label from `labels` when given), or cancelled with CANCEL
// REQUEST.
class OperatorForTest {
 public:
  explicit OperatorForTest(std::function<void(int type, int index)> act, std::vector<std::string> labels = {},
                           bool cancel = false)
      : act_(std::move(act)), labels_(std::move(labels)), cancel_(cancel) {
    thread_ = std::thread([this] { Run(); });
  }
  ~OperatorForTest() {
    stop_ = true;
    thread_.join();
  }
  std::vector<int> Types() {
    std::lock_guard<std::mutex> g(mutex_);
    return types_;
  }

 private:
  void Run() {
    MmsGlobals* g = MmsGetGlobals();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!stop_ && std::chrono::steady_clock::now() < limit) {
      int number = 0, type = -1;
      pkAcquireMutex(&g->mutex);
      for (OpRequest* r = g->opReqHead; r != nullptr; r = r->next) {
        if (r->replied == 0 && r->cancelled == 0 && r->complete == 0) {
          number = r->reqNum;
          type = r->type;
          break;
        }
      }
      pkReleaseMutex(&g->mutex);
      if (number == 0) {
        std::this_thread::yield();
        continue;
      }
      int index = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        index = static_cast<int>(types_.size());
        types_.push_back(type);
      }
      act_(type, index);
      if (cancel_) {
        EXPECT_EQ(OpReqCancel(number, 0, "ADMIN", "CANCEL REQUEST", 1, nullptr), 0);
      } else {
        const size_t i = static_cast<size_t>(index);
        EXPECT_EQ(OpReqReply(number, nullptr, "REPLY", i < labels_.size() ? labels_[i].c_str() : nullptr), 0);
      }
    }
  }
  std::function<void(int, int)> act_;
  std::vector<std::string> labels_;
  bool cancel_;
  std::mutex mutex_;
  std::vector<int> types_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace scsitest
