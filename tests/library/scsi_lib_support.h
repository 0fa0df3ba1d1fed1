// Helpers of the SCSI library tests: a simulated changer (two drives, ten
// slots, an entry/exit port) with cartridges whose barcodes are valid,
// blank, 33 characters long or hold an illegal character, reached through
// the platform device seam; a scripted layer on the changer's device name
// that makes chosen requests fail with a completion code and sense data or
// rewrites their answers; a server-role catalogue; and a SCSI library
// descriptor with two drives, this server's paths to the library and its
// drives rows of the program's own path layer.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/ps_dev.h"
#include "device/pvr.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "library/scsi_int.h"
#include "san/dd.h"
#include "san/na.h"
#include "san/na_int.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/support/path_rows_support.h"
#include "tests/support/process.h"
#include "tests/support/sim_scsi_seam.h"
#include "tests/library/mms_lib_fixture.h"

namespace scsitest {

using namespace mm::scsi;

// Slot n of the tests sits at element 1000 + n, so barcode VOL003 is in element 1003. BuildTarget
// hands only kPort to the changer layout; the slot and drive addresses here therefore have to
// agree with the layout's own defaults. MakeLibrary computes kDrive0 + i, which needs the two
// drive elements to be adjacent.
constexpr uint16_t kFirstSlot = 1000;
constexpr uint16_t kPort = 10;
constexpr uint16_t kDrive0 = 500;
constexpr uint16_t kDrive1 = 501;

// Polls `done` for up to a minute of real time.
inline bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::yield();
  }
  // One last look after the deadline, so a condition that came true between the final poll and the
  // end of the minute still counts.
  return done();
}

// The changer's device name seen by the program, layered over the
// simulated changer's own name.
class ScriptedChangerDoubleForTest {
 public:
  // A spent fault stays in the list with count 0 and is passed over; only Clear removes it.
  struct Fault {
    uint32_t code;        // request that fails
    int count;            // times it fails
    int32_t compcode;
    std::vector<uint8_t> sense;
    std::function<bool(const void*)> when;  // null: every request of the code
  };
  // The handler carries `this` as its context, so the object has to stay at its address for as
  // long as the name is registered.
  ScriptedChangerDoubleForTest(const std::string& name, const std::string& raw) : name_(name), raw_(raw) {
    PsDevHandler h{};
    h.context = this;
    h.open = &Open;
    h.close = &Close;
    h.ioctl = &Ioctl;
    psDevSetHandlerForTest(name.c_str(), &h);
  }
  // The destructor body runs before the members are destroyed, so the handler is replaced while
  // the mutex and the maps its callbacks use still exist.
  ~ScriptedChangerDoubleForTest() { psDevSetHandlerForTest(name_.c_str(), nullptr); }

  // Faults are tried in the order they were added. After Fail(code, 1, 412) and Fail(code, 1, 314)
  // the first request ends with 412, the second with 314 and the third reaches the changer.
  void Fail(uint32_t code, int count, int32_t compcode, std::vector<uint8_t> sense = {}) {
    std::lock_guard<std::mutex> g(mutex_);
    faults_.push_back(Fault{code, count, compcode, std::move(sense), nullptr});
  }
  // A move from `source` fails, as a changer answers for an empty source.
  void FailMoveFrom(uint16_t source, int count, int32_t compcode) {
    std::lock_guard<std::mutex> g(mutex_);
    // The cast holds because Ioctl compares the request code first and calls the predicate only
    // for a move, whose argument is a DdMoveRecord.
    faults_.push_back(Fault{ORVA_LBIOC_MOVE_MEDIUM, count, compcode, {}, [source](const void* record) {
                              return static_cast<const DdMoveRecord*>(record)->source == source;
                            }});
  }
  // The answer of every later `code` request passes through `rewrite`.
  void Rewrite(uint32_t code, std::function<void(void*)> rewrite) {
    // One rewrite is kept per code: a second call replaces the first. It stays in force until
    // Clear.
    std::lock_guard<std::mutex> g(mutex_);
    rewrites_[code] = std::move(rewrite);
  }
  // The next `count` opens fail; the clock of every open is kept.
  void FailOpens(int count) {
    std::lock_guard<std::mutex> g(mutex_);
    // Sets the number and does not add to it; FailOpens(0) ends the failures early.
    failOpens_ = count;
  }
  // Returns a copy made under the lock, so a test can look at it while another thread goes on
  // opening the device.
  std::vector<int64_t> OpenTimesMs() {
    std::lock_guard<std::mutex> g(mutex_);
    return openTimes_;
  }
  std::vector<uint32_t> Issued() {
    std::lock_guard<std::mutex> g(mutex_);
    return issued_;
  }
  // Counts attempts, failed ones included. The fetch of error data (ORVA_DDIOC_RETURN_ERR) is not
  // recorded and so never counts.
  int Count(uint32_t code) {
    int n = 0;
    for (uint32_t c : Issued()) n += c == code ? 1 : 0;
    return n;
  }
  // Failures already reported but not yet fetched, the open times and the remaining failing opens
  // survive this call.
  void Clear() {
    std::lock_guard<std::mutex> g(mutex_);
    faults_.clear();
    rewrites_.clear();
    issued_.clear();
  }

 private:
  // `fd` is the descriptor the program holds for the scripted name; the simulated changer gets a
  // descriptor of its own, and fds_ maps the first to the second.
  static int Open(void* context, const char*, int flags, int fd) {
    auto* self = static_cast<ScriptedChangerDoubleForTest*>(context);
    {
      std::lock_guard<std::mutex> g(self->mutex_);
      PkTime now{};
      pkGetTime(&now);
      // Milliseconds from the program's clock: 12 seconds and 345678 microseconds give 12345. The
      // time is noted before the failure check, so refused opens show the spacing of retries too.
      self->openTimes_.push_back(static_cast<int64_t>(now.seconds) * 1000 + now.microseconds / 1000);
      if (self->failOpens_ > 0) {
        --self->failOpens_;
        errno = EIO;
        return -1;
      }
    }
    // The mutex is not held here, since this call goes back into the device layer to open the raw
    // name.
    int raw = psDevOpen(self->raw_.c_str(), flags);
    if (raw < 0) return -1;
    std::lock_guard<std::mutex> g(self->mutex_);
    self->fds_[fd] = raw;
    return 0;
  }
  static int Close(void* context, int fd) {
    auto* self = static_cast<ScriptedChangerDoubleForTest*>(context);
    int raw = -1;
    {
      std::lock_guard<std::mutex> g(self->mutex_);
      raw = self->fds_[fd];
      self->fds_.erase(fd);
      // A descriptor number can be used again, and its next owner must not inherit an old failure.
      self->pending_.erase(fd);
    }
    return raw >= 0 ? psDevClose(raw) : 0;
  }
  static int Ioctl(void* context, int fd, unsigned long request, void* argument) {
    auto* self = static_cast<ScriptedChangerDoubleForTest*>(context);
    const auto code = static_cast<uint32_t>(request);
    int raw = -1;
    std::function<void(void*)> rewrite;
    {
      std::lock_guard<std::mutex> g(self->mutex_);
      raw = self->fds_[fd];
      // A scripted failure is told in two steps: the request itself returns -1, then this request
      // fetches the completion code and sense data kept for the descriptor. Fetching does not use
      // them up, so a second fetch gives the same answer. With nothing kept, the question goes on
      // to the simulated changer.
      if (code == ORVA_DDIOC_RETURN_ERR) {
        auto p = self->pending_.find(fd);
        if (p != self->pending_.end()) {
          auto* e = static_cast<last_io_status*>(argument);
          std::memset(e, 0, sizeof *e);
          e->status = 5;
          e->compcode = p->second.compcode;
          e->num_sense = static_cast<int32_t>(p->second.sense.size());
          if (!p->second.sense.empty())
            std::memcpy(e->sense, p->second.sense.data(), std::min<size_t>(p->second.sense.size(), sizeof e->sense));
          return 0;
        }
      } else {
        // Recorded before the faults are looked at, so a request that is made to fail still
        // appears in Issued.
        self->issued_.push_back(code);
        // A new request replaces the result of the one before; otherwise a later success would
        // still report the old completion code.
        self->pending_.erase(fd);
        for (Fault& f : self->faults_) {
          if (f.code != code || f.count <= 0 || (f.when && !f.when(argument))) continue;
          --f.count;
          // The whole fault is copied, so its code and sense data can still be fetched after Clear
          // has emptied the list.
          self->pending_[fd] = f;
          errno = EIO;
          return -1;
        }
        auto r = self->rewrites_.find(code);
        // The function is copied out under the lock and run after it is released, so it may call
        // this object's own methods without a deadlock, and a Clear meanwhile cannot destroy it.
        if (r != self->rewrites_.end()) rewrite = r->second;
      }
    }
    int rc = psDevIoctl(raw, request, argument);
    // A failed request keeps its argument as the changer left it.
    if (rc == 0 && rewrite) rewrite(argument);
    return rc;
  }

  std::string name_, raw_;
  std::mutex mutex_;
  std::map<int, int> fds_;
  std::map<int, Fault> pending_;
  std::vector<Fault> faults_;
  std::map<uint32_t, std::function<void(void*)>> rewrites_;
  std::vector<uint32_t> issued_;
  std::vector<int64_t> openTimes_;
  int failOpens_ = 0;
};

// This server's paths to a library and its drives, rows of the program's
// own path layer.
inline void StartPaths(void** saved) { pathtest::Start(saved); }
inline void StopPaths(void* saved) { pathtest::Stop(saved); }
inline void ReloadPaths() { pathtest::Reload(); }
// The source is fixed to this server; only the destination, its device name and the handle vary. A
// new row needs ReloadPaths after it, as SetUp does.
inline void PathRow(const char* dest, int destType, const char* library, const char* device, int handle) {
  pathtest::Row(NA_LOCAL_SERVER, NA_SOURCE_SERVER, dest, destType, library, device, handle);
}
inline void RemovePath(const char* dest, int destType, int handle) {
  pathtest::Remove(NA_LOCAL_SERVER, NA_SOURCE_SERVER, dest, destType, handle);
}

class ScsiLibFixture : public mmstest::LibraryDbFixture {
 protected:
  void SetUp() override {
    SetUpMediaManager();
    // A fatal assertion inside a helper leaves only that helper, so SetUp has to ask after each
    // one whether to go on.
    if (HasFatalFailure()) return;
    std::snprintf(Vars()->serverName, sizeof Vars()->serverName, "%s", "SERVER1");
    // The program's path layer with this server's paths to the library and
    // its drives.
    mm::SetNeighboursForTest(nullptr);
    StartPaths(&savedSan_);
    if (HasFatalFailure()) return;
    // The path names the scripted device, not /sim/raw-lib0, so what the program sends to the
    // library passes through `changer` first.
    PathRow("LIB1", NA_DEST_LIBRARY, "", "/sim/lib0", 1);
    PathRow("LIB1:DRIVE0", NA_DEST_DRIVE, "LIB1", "/sim/drv0", 2);
    PathRow("LIB1:DRIVE1", NA_DEST_DRIVE, "LIB1", "/sim/drv1", 3);
    ReloadPaths();
    BuildTarget();
    if (HasFatalFailure()) return;
    MakeLibrary();
  }
  void TearDown() override {
    // SetUp may have stopped before the media manager existed, so its state is released only if it
    // is there.
    if (MmsGetGlobals() != nullptr) {
      ClearDevconfigInv();
      MmsLockMutex();
      // The configuration record hangs on the descriptor, so it goes before MmsDestroyLibs takes
      // the library list down.
      if (lib != nullptr) FreeConfigRecord(lib);
      MmsDestroyLibs();
      MmsUnlockMutex();
    }
    SetNoReadDbForTest(0);
    // Taken down from the outside in: the scripted layer forwards to the names of the seam, and
    // the seam was given a bare pointer to the target.
    changer.reset();
    seam.reset();
    target.reset();
    mm::SetNeighboursForTest(nullptr);
    StopPaths(savedSan_);
    pkSetClockForTest(1, 0);
    admtest::AdmDbFixture::TearDown();
  }

  void* savedSan_ = nullptr;

  void BuildTarget() {
    target = std::make_unique<zoztest::SimScsiTarget>(simDir.file("target"));
    zoztest::SimChangerLayout layout;
    layout.drives = {"d0", "d1"};
    layout.ieports = 1;
    layout.firstIe = kPort;
    ASSERT_TRUE(target->AddDrive("d0", "Ultrium 2", "DRV0000001"));
    ASSERT_TRUE(target->AddDrive("d1", "Ultrium 2", "DRV0000002"));
    ASSERT_TRUE(target->AddChanger("lib", "Scalar 24", layout));
    // Slots 1000 to 1005: valid barcodes; 1006 blank; 1007 33 characters;
    // 1008 an illegal character; 1009 empty (1007's 33 characters are
    // written into its record by the tests that need them).
    const std::vector<std::string> tags = {"VOL000", "VOL001", "VOL002", "VOL003", "VOL004", "VOL005",
                                           "      ", "LONGTAG", "BAD\x01TAG"};
    // Cartridge Ci with barcode tags[i] goes into slot 1000 + i, so VOL001 is cartridge C1 in
    // element 1001. Tests that ask the target where a volume is compare with the C name, not the
    // barcode.
    for (size_t i = 0; i < tags.size(); ++i) {
      zoztest::SimCartridge c;
      c.volumeTag = tags[i];
      const std::string volume = "C" + std::to_string(i);
      ASSERT_TRUE(target->CreateCartridge(volume, c));
      ASSERT_TRUE(target->PutInElement("lib", static_cast<uint16_t>(kFirstSlot + i), volume));
    }
    seam = std::make_unique<zoztest::SimScsiSeam>(target.get());
    ASSERT_TRUE(seam->Register("/sim/raw-lib0", "lib"));
    ASSERT_TRUE(seam->Register("/sim/drv0", "d0"));
    ASSERT_TRUE(seam->Register("/sim/drv1", "d1"));
    changer = std::make_unique<ScriptedChangerDoubleForTest>("/sim/lib0", "/sim/raw-lib0");
  }

  void MakeLibrary() {
    MmsLibAttribs attribs{};
    attribs.libType = MMS_LIBTYPE_SCSI;
    ASSERT_EQ(MmsCreateLibDesc("LIB1", 4, &attribs, 1, &lib), 0);
    lib->libType = MMS_LIBTYPE_SCSI;
    ASSERT_EQ(CreateConfigRecord(lib), 0);
    MmsLockMutex();
    MmsInsertIntoLibList(lib);
    MmsUnlockMutex();
    for (int i = 0; i < 2; ++i) {
      MmsDriveAttrs a{};
      a.present = MMS_DA_ELEMENT | MMS_DA_ONLINE;
      a.element = static_cast<uint16_t>(kDrive0 + i);
      a.online = 1;
      a.devType = DEVTYPE_LTO;
      const std::string name = "DRIVE" + std::to_string(i);
      MmsDriveDesc* d = nullptr;
      MmsLockMutex();
      // The result is kept and asserted only after the unlock: a failing ASSERT_EQ returns at once
      // and would leave the mutex locked.
      int rc = MmsCreateDriveDesc("LIB1", 4, name.c_str(), static_cast<int>(name.size()), &a, &d, 1);
      if (rc == 0) {
        d->element = a.element;
        d->online = 1;
        MmsInsertIntoDriveList(lib, d);
      }
      MmsUnlockMutex();
      ASSERT_EQ(rc, 0);
      drives[i] = d;
    }
  }

  ScsiLibConfig* config() { return Config(lib); }
  // Gives -1 if the configuration has no slot with this element.
  int UseOfSlot(uint16_t element) {
    ScsiLibConfig* c = config();
    for (int i = 0; i < c->slotCount; ++i)
      if (c->slotInfo[i].elem == element) return c->slotInfo[i].useCode;
    return -1;
  }
  // Gives "-" for a slot without a barcode state and "?" for an element that is no slot.
  std::string BarcodeOfSlot(uint16_t element) {
    ScsiLibConfig* c = config();
    for (int i = 0; i < c->slotCount; ++i)
      if (c->slotInfo[i].elem == element) return c->slotInfo[i].barcodeState ? c->slotInfo[i].barcode : "-";
    return "?";
  }

  // An inventory row of the library with its element and use columns.
  void AddVolume(const char* volume, int status, uint16_t home, int inDrive = 0, uint16_t driveElement = 0,
                 int mediaKind = MEDIA_NOT_OPTICAL, int useCounter = 0, int elementBytes = 12) {
    // The row stores the first elementBytes bytes of this structure. Tests pass 8 in place of 12
    // to get a row with a shortened element column.
    LibVolElementData e{home, driveElement, inDrive, static_cast<int16_t>(mediaKind), 0};
    LibVolUseData u{};
    u.useCounter = useCounter;
    ASSERT_EQ(MmsCreateInvEntry("LIB1", volume, status, &e, elementBytes, &u, sizeof u, nullptr), 0);
  }
  struct VolumeRow {
    bool found = false;
    int status = -1;
    LibVolElementData element{};
    size_t elementBytes = 0;
    LibVolUseData use{};
  };
  // A volume without a row comes back with found false and status -1. The early return leaves only
  // the lambda, so the transaction helper still finishes.
  VolumeRow ReadVolume(const char* volume) {
    VolumeRow out;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "MMS.Lib.Inventory", &h), 0);
      ColumnVector row[MMS_INV_COLUMNS] = {};
      row[0] = tbStringColumn("LIB1");
      row[1] = tbStringColumn(volume);
      char buffer[TB_ROW_BUFFER_SIZE];
      if (tbFetch(h, row, buffer, sizeof buffer) != 0) return;
      out.found = true;
      out.status = tbIntColumn(row[2], -1);
      if (row[4].type == TB_COL_STRING) {
        // The stored length is kept as it is, while the copy is cut to the structure; a short
        // column leaves the remaining fields zero.
        out.elementBytes = row[4].value;
        std::memcpy(&out.element, row[4].pointer, std::min<size_t>(row[4].value, sizeof out.element));
      }
      if (row[7].type == TB_COL_STRING)
        std::memcpy(&out.use, row[7].pointer, std::min<size_t>(row[7].value, sizeof out.use));
    });
    return out;
  }

  // Declared before the target, whose files lie in this directory, so the directory is destroyed
  // after it.
  zoztest::TempDir simDir;
  std::unique_ptr<zoztest::SimScsiTarget> target;
  std::unique_ptr<zoztest::SimScsiSeam> seam;
  std::unique_ptr<ScriptedChangerDoubleForTest> changer;
  MmsLibDesc* lib = nullptr;
  MmsDriveDesc* drives[2] = {nullptr, nullptr};
};

}  // namespace scsitest
