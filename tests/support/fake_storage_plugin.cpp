/*
 * Answers the plug-in function vector from memory: stored and retrieved bytes, a tape held as a
 * list of blocks, file systems and devices. The constructor places the vector and a handle into
 * the record at ANCHOR_PLUGIN; SessInit finds the instance by that handle, and later calls find it
 * by their session through Enter. Tests script and inspect an instance through methods that take
 * its mutex_. Where both locks are needed, registryMutex comes before mutex_. Call counts and
 * scripted failures are kept by slot number, so the number in each entry must match the one the
 * tests use.
 */
#include "tests/support/fake_storage_plugin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/pk.h"
#include "tests/support/sim_scsi_target.h"

namespace fakespi {

// Made by SessInit, owned by the instance's sessions_, and deleted by SessTerm or with the
// instance.
struct FakeSession {
  FakeStoragePlugin* owner;
  // Kept per session, so each new session lists the file systems from the first.
  size_t fsCursor = 0;
  std::string scsiName;                      // the SCSI device opened (slot 23), or ""
  // Handed out by the SCSI target; it is dropped here, not deleted.
  zoztest::SimInitiator* initiator = nullptr;
};

// A mark lies on the tape as a block with this text, so a data block of the same bytes would count
// as a mark.
const std::string FakeStoragePlugin::kMark = "\x01TM";

namespace {

// Guards `instances`. Enter and SessInit hold it while they search, so an instance cannot be
// unregistered under them.
std::mutex registryMutex;
FakeStoragePlugin* instances[2] = {nullptr, nullptr};  // types 1 and 3

// The index serves both `instances` and the parts of the plug-in record; -1 is for types that have
// no part.
int IndexOf(int type) { return type == SPI_TYPE_NAS ? 0 : type == SPI_TYPE_SERVERFREE ? 1 : -1; }

SpiFuncs MakeVector() {
  // Entries that are not set below stay null.
  SpiFuncs f{};
  f.spiSessInit = FakeStoragePlugin::SessInit;
  f.spiSessTerm = FakeStoragePlugin::SessTerm;
  f.spiBeginStore = FakeStoragePlugin::BeginStore;
  f.spiStoreSeg = FakeStoragePlugin::StoreSeg;
  f.spiBeginRtrv = FakeStoragePlugin::BeginRtrv;
  f.spiRtrvSeg = FakeStoragePlugin::RtrvSeg;
  f.spiTapeOpen = FakeStoragePlugin::TapeOpen;
  f.spiTapeREW = FakeStoragePlugin::TapeREW;
  f.spiTapeFSF = FakeStoragePlugin::TapeFSF;
  f.spiTapeBSF = FakeStoragePlugin::TapeBSF;
  f.spiTapeEOF = FakeStoragePlugin::TapeEOF;
  f.spiTapeOFF = FakeStoragePlugin::TapeOFF;
  f.spiTapeWriteLabel = FakeStoragePlugin::TapeWriteLabel;
  f.spiTapeReadLabel = FakeStoragePlugin::TapeReadLabel;
  f.spiTapeClose = FakeStoragePlugin::TapeClose;
  f.spiGetNextFilesystem = FakeStoragePlugin::GetNextFilesystem;
  f.spiGetNasInfo = FakeStoragePlugin::GetNasInfo;
  f.spiValidateDevice = FakeStoragePlugin::ValidateDevice;
  f.spiConfigGetTapeInfo = FakeStoragePlugin::ConfigGetTapeInfo;
  f.spiGetScsiState = FakeStoragePlugin::GetScsiState;
  f.spiRemoteIoctl = FakeStoragePlugin::RemoteIoctl;
  f.spiScsiOpen = FakeStoragePlugin::ScsiOpen;
  f.spiScsiClose = FakeStoragePlugin::ScsiClose;
  return f;
}

}  // namespace

FakeStoragePlugin::FakeStoragePlugin(int pluginType)
    : type_(pluginType), handle_(0x5A00u + static_cast<uint32_t>(pluginType)) {
  std::lock_guard<std::mutex> registry(registryMutex);
  int index = IndexOf(pluginType);
  // A second instance of a type would overwrite the first one's part of the record, so this ends
  // the test at once.
  if (index < 0 || instances[index] != nullptr) {
    std::fprintf(stderr, "FakeStoragePlugin: type %d is not 1 or 3, or has an instance already\n", pluginType);
    std::abort();
  }
  // Both types share one record. The instance that finds none creates it and owns it; a record
  // that was already there is filled in but not owned.
  auto* record = static_cast<SpiPluginRecord*>(pkGetAnchor(ANCHOR_PLUGIN));
  if (record == nullptr) {
    record = new SpiPluginRecord{};
    pkSetAnchor(ANCHOR_PLUGIN, record);
    ownRecord_ = true;
  }
  record->part[index].funcs = MakeVector();
  record->part[index].handle = handle_;
  instances[index] = this;
}

FakeStoragePlugin::~FakeStoragePlugin() {
  std::lock_guard<std::mutex> registry(registryMutex);
  int index = IndexOf(type_);
  auto* record = static_cast<SpiPluginRecord*>(pkGetAnchor(ANCHOR_PLUGIN));
  // Emptied while the registry is locked, so the record no longer leads to this instance.
  if (record != nullptr) record->part[index] = SpiPluginPart{};
  instances[index] = nullptr;
  FakeStoragePlugin* other = instances[1 - index];
  // Ownership passes to the other instance while one lives, so the record stays valid for it; the
  // last one clears the anchor before deleting. A record that was there beforehand is left in
  // place.
  if (ownRecord_) {
    if (other != nullptr) {
      other->ownRecord_ = true;
    } else {
      pkSetAnchor(ANCHOR_PLUGIN, nullptr);
      delete record;
    }
  }
  // Frees the sessions that were not terminated.
  for (FakeSession* s : sessions_) delete s;
}

// Holds for one call: a second setting for the slot before that call replaces the first.
void FakeStoragePlugin::FailNext(int slot, int rc) {
  std::lock_guard<std::mutex> lock(mutex_);
  failNext_[slot] = rc;
}

// Counts the calls that were made to fail as well, but not those with a session that is not open.
int FakeStoragePlugin::Calls(int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find(slot);
  return it == calls_.end() ? 0 : it->second;
}

int FakeStoragePlugin::OpenSessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(sessions_.size());
}

SpiConnection FakeStoragePlugin::LastConnection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The texts point into this instance and hold until the next SessInit changes them. The password
  // is left null here; LastPassword() gives it.
  return SpiConnection{lastAddress_.c_str(), lastUser_.c_str(), nullptr, lastPort_};
}

std::string FakeStoragePlugin::LastPassword() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastPassword_;
}

// Applies to the next StoreSeg that gets to its transfer, which then clears it; rc 0 means no
// failure.
void FakeStoragePlugin::SetStoreResult(int rc, uint64_t afterBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  storeRc_ = rc;
  storeAfter_ = afterBytes;
}

std::string FakeStoragePlugin::Stored() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stored_;
}

int FakeStoragePlugin::BeginStoreCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return beginStore_;
}

// The data stays after a retrieve: each RtrvSeg delivers it again from the first byte.
void FakeStoragePlugin::SetRetrieveData(const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  rtrvData_ = data;
}

void FakeStoragePlugin::SetRetrieveResult(int rc, uint64_t afterBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  rtrvRc_ = rc;
  rtrvAfter_ = afterBytes;
}

int FakeStoragePlugin::BeginRtrvCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return beginRtrv_;
}

// Changes just the byte count that store and retrieve report, not the data. It replaces the former
// value and stays until set again.
void FakeStoragePlugin::AddToByteCount(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  extraBytes_ = bytes;
}

void FakeStoragePlugin::SetDrive(const std::string& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  drive_ = device;
}

void FakeStoragePlugin::SetWriteProtected(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeProtected_ = on;
}

// A new tape starts at its first block and ends the unloaded state, but the drive must still be
// opened by TapeOpen.
void FakeStoragePlugin::LoadTape(const std::vector<std::string>& blocks) {
  std::lock_guard<std::mutex> lock(mutex_);
  tape_ = blocks;
  position_ = 0;
  unloaded_ = false;
}

std::vector<std::string> FakeStoragePlugin::Tape() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tape_;
}

size_t FakeStoragePlugin::Position() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return position_;
}

bool FakeStoragePlugin::DriveOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return driveOpen_;
}

int FakeStoragePlugin::LastOpenMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openMode_;
}

bool FakeStoragePlugin::Unloaded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unloaded_;
}

// The order of these calls is the order in which a session gets the file systems.
void FakeStoragePlugin::AddFilesystem(const std::string& name, const std::string& text, uint64_t capacity,
                                      uint64_t occupancy) {
  std::lock_guard<std::mutex> lock(mutex_);
  filesystems_.push_back(Filesystem{name, text, capacity, occupancy});
}

void FakeStoragePlugin::SetNasInfo(const std::string& first, const std::string& second) {
  std::lock_guard<std::mutex> lock(mutex_);
  nasFirst_ = first;
  nasSecond_ = second;
}

void FakeStoragePlugin::AddDevice(const std::string& name, bool isLibrary) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[name] = isLibrary;
}

// ValidateDevice then answers 23 with the corrected name for this device.
void FakeStoragePlugin::RenameDevice(const std::string& name, const std::string& corrected) {
  std::lock_guard<std::mutex> lock(mutex_);
  renamed_[name] = corrected;
}

void FakeStoragePlugin::SetTapeInfo(const std::string& device, int number) {
  std::lock_guard<std::mutex> lock(mutex_);
  tapeInfo_[device] = number;
}

// The caller holds mutex_. The call is counted first, and a scripted failure is erased as it is
// taken, so the next call goes through.
bool FakeStoragePlugin::TakeFailure(int slot, int* rc) {
  ++calls_[slot];
  auto it = failNext_.find(slot);
  if (it == failNext_.end()) return false;
  *rc = it->second;
  failNext_.erase(it);
  return true;
}

// After TapeOFF the drive is still open but not ready, so the tape calls that ask here fail until
// LoadTape.
int FakeStoragePlugin::DriveReady() const { return driveOpen_ && !unloaded_ ? 0 : kNotOpen; }

// The instance whose open session `session` is, with its mutex locked; the
// caller unlocks it. Null (nothing locked) with *rc = kNoSession otherwise.
FakeStoragePlugin* FakeStoragePlugin::Enter(void* session, int slot, int* rc, FakeSession** out) {
  std::lock_guard<std::mutex> registry(registryMutex);
  for (FakeStoragePlugin* p : instances) {
    if (p == nullptr) continue;
    // Locked under the registry lock and kept when that one is released on return; FAKE_ENTER
    // adopts it, so it is unlocked when the entry returns.
    p->mutex_.lock();
    // The pointer is compared with the open sessions and not followed, so a session already
    // terminated just gives kNoSession.
    auto it = p->sessions_.find(static_cast<FakeSession*>(session));
    if (it != p->sessions_.end()) {
      *rc = 0;
      // Leaves *rc at 0 when nothing is scripted; the session's instance is returned either way,
      // and FAKE_ENTER then acts on the code.
      p->TakeFailure(slot, rc);
      if (out != nullptr) *out = *it;
      return p;
    }
    p->mutex_.unlock();
  }
  *rc = kNoSession;
  return nullptr;
}

// Runs `body` on the session's instance unless the session is not open or
// a failure was scripted for the slot.
#define FAKE_ENTER(session, slot)                                       \
  int rc = 0;                                                           \
  FakeSession* fs = nullptr;                                            \
  FakeStoragePlugin* self = Enter((session), (slot), &rc, &fs);         \
  if (self == nullptr) return rc;                                       \
  std::lock_guard<std::mutex> held(self->mutex_, std::adopt_lock);      \
  (void)fs;                                                             \
  if (rc != 0) return rc

int FakeStoragePlugin::SessInit(uint32_t handle, void** session, int flags, const SpiConnection* conn) {
  (void)flags;
  std::lock_guard<std::mutex> registry(registryMutex);
  FakeStoragePlugin* self = nullptr;
  for (FakeStoragePlugin* p : instances)
    if (p != nullptr && p->handle_ == handle) self = p;
  // These calls end before the count, so Calls(1) does not include them.
  if (self == nullptr || session == nullptr || conn == nullptr) return kNoSession;
  std::lock_guard<std::mutex> lock(self->mutex_);
  // Noted before the scripted failure is taken, so a test can check the connection of a refused
  // session too. Null texts are kept as empty ones.
  self->lastAddress_ = conn->hlAddress != nullptr ? conn->hlAddress : "";
  self->lastUser_ = conn->userId != nullptr ? conn->userId : "";
  self->lastPassword_ = conn->password != nullptr ? conn->password : "";
  self->lastPort_ = conn->port;
  int rc = 0;
  // A failed start makes no session and leaves *session untouched.
  if (self->TakeFailure(1, &rc)) return rc;
  auto* s = new FakeSession{self, 0, "", nullptr};
  self->sessions_.insert(s);
  *session = s;
  return 0;
}

int FakeStoragePlugin::SessTerm(void* session) {
  // A scripted failure returns here, so the session stays open and can be terminated again.
  FAKE_ENTER(session, 2);
  self->sessions_.erase(fs);
  delete fs;
  return 0;
}

int FakeStoragePlugin::BeginStore(void* session, int count) {
  FAKE_ENTER(session, 4);
  self->beginStore_ = count;
  // A new store begins empty; the StoreSeg calls after it append, so Stored() holds their segments
  // joined together.
  self->stored_.clear();
  return 0;
}

int FakeStoragePlugin::StoreSeg(void* session, SpiReader reader, void* context, uint64_t* bytes, void* moverArg) {
  (void)moverArg;
  // mutex_ stays locked while the reader runs, so a reader must not call methods of this instance
  // that lock it: that would deadlock.
  FAKE_ENTER(session, 5);
  if (bytes != nullptr) *bytes = 0;
  if (reader == nullptr || bytes == nullptr) return 99;
  uint64_t total = 0;
  int result = self->storeRc_;
  std::vector<char> buffer(kChunk);
  for (;;) {
    // With a failure set after 0 bytes the loop ends before the reader is called at all.
    if (result != 0 && total >= self->storeAfter_) break;
    uint32_t want = kChunk;
    // Asks for no more than is left up to the failure point: for 100 bytes, when kChunk is larger,
    // the first read asks for 100, the total reaches 100 and the loop ends. A source that runs dry
    // earlier still gets the scripted code.
    if (result != 0) want = static_cast<uint32_t>(std::min<uint64_t>(kChunk, self->storeAfter_ - total));
    uint32_t got = 0;
    if (reader(context, buffer.data(), want, &got) != 0) {
      // A reader's error takes the place of a scripted result.
      result = 2;
      break;
    }
    if (got == 0) break;
    // A reader that claims more than was asked must not lead to a read past the buffer.
    got = std::min(got, want);
    self->stored_.append(buffer.data(), got);
    total += got;
  }
  // Cleared on every way out of the loop, so the scripted result serves one segment even when the
  // reader failed first.
  self->storeRc_ = 0;
  self->storeAfter_ = 0;
  *bytes = total + self->extraBytes_;
  return result;
}

int FakeStoragePlugin::BeginRtrv(void* session, int count) {
  FAKE_ENTER(session, 6);
  self->beginRtrv_ = count;
  return 0;
}

int FakeStoragePlugin::RtrvSeg(void* session, SpiWriter writer, void* context, uint64_t* bytes) {
  // The writer runs under mutex_, with the same bound on what it may call as the reader of
  // StoreSeg.
  FAKE_ENTER(session, 7);
  if (bytes != nullptr) *bytes = 0;
  if (writer == nullptr || bytes == nullptr) return 99;
  // A failure point past the end is cut to the data's size: with 50 bytes of data and a failure
  // after 100, all 50 are delivered and the code is still returned.
  uint64_t limit = self->rtrvRc_ != 0 ? std::min<uint64_t>(self->rtrvAfter_, self->rtrvData_.size())
                                      : self->rtrvData_.size();
  int result = self->rtrvRc_;
  uint64_t total = 0;
  while (total < limit) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, limit - total));
    // A piece that the writer refuses is not added to the total.
    if (writer(context, self->rtrvData_.data() + total, n) != 0) {
      result = 2;
      break;
    }
    total += n;
  }
  self->rtrvRc_ = 0;
  self->rtrvAfter_ = 0;
  *bytes = total + self->extraBytes_;
  return result;
}

int FakeStoragePlugin::TapeOpen(void* session, const char* device, int mode) {
  FAKE_ENTER(session, 8);
  // The instance has a single drive, and opening it does not move the tape: a reopened drive goes
  // on at the old position.
  if (device == nullptr || self->drive_ != device) return kUnknownDevice;
  self->driveOpen_ = true;
  self->openMode_ = mode;
  return 0;
}

int FakeStoragePlugin::TapeREW(void* session) {
  FAKE_ENTER(session, 9);
  if ((rc = self->DriveReady()) != 0) return rc;
  self->position_ = 0;
  return 0;
}

// On the blocks A, mark, B from position 0, a count of 1 stops at 2, in front of B. A count of 2
// finds no second mark, leaves the position at 3, the end, and returns kEndOfData.
int FakeStoragePlugin::TapeFSF(void* session, int count) {
  FAKE_ENTER(session, 10);
  if ((rc = self->DriveReady()) != 0) return rc;
  for (int i = 0; i < count; ++i) {
    while (self->position_ < self->tape_.size() && self->tape_[self->position_] != kMark) ++self->position_;
    if (self->position_ >= self->tape_.size()) return kEndOfData;
    ++self->position_;  // past the mark
  }
  return 0;
}

int FakeStoragePlugin::TapeBSF(void* session, int count) {
  FAKE_ENTER(session, 11);
  if ((rc = self->DriveReady()) != 0) return rc;
  for (int i = 0; i < count; ++i) {
    // Back over the previous mark: the position is then in front of it.
    size_t at = self->position_;
    while (at > 0 && self->tape_[at - 1] != kMark) --at;
    // On the blocks A, mark, B from position 3, a count of 1 stops at 1, in front of the mark. One
    // more finds no mark before it, so the tape stands at its start and the call returns
    // kEndOfData.
    if (at == 0) {
      self->position_ = 0;
      return kEndOfData;
    }
    self->position_ = at - 1;
  }
  return 0;
}

int FakeStoragePlugin::TapeEOF(void* session, int count) {
  FAKE_ENTER(session, 12);
  if ((rc = self->DriveReady()) != 0) return rc;
  if (self->writeProtected_) return kWriteProtect;
  // Writing drops whatever lay from the position on, as on a real tape; a count of 0 therefore
  // only cuts the tape here.
  self->tape_.resize(self->position_);
  for (int i = 0; i < count; ++i) self->tape_.push_back(kMark);
  self->position_ = self->tape_.size();
  return 0;
}

int FakeStoragePlugin::TapeOFF(void* session) {
  FAKE_ENTER(session, 13);
  if ((rc = self->DriveReady()) != 0) return rc;
  // The blocks are kept, so Tape() still shows what was written, and the drive stays open until
  // TapeClose.
  self->unloaded_ = true;
  self->position_ = 0;
  return 0;
}

int FakeStoragePlugin::TapeWriteLabel(void* session, const char* buffer, int length, int* written) {
  FAKE_ENTER(session, 14);
  if (written != nullptr) *written = 0;
  if ((rc = self->DriveReady()) != 0) return rc;
  if (self->writeProtected_) return kWriteProtect;
  if (buffer == nullptr || length <= 0 || written == nullptr) return 1;
  // The label replaces everything from the position on and becomes the last block: written at
  // position 0, it is the whole tape.
  self->tape_.resize(self->position_);
  self->tape_.emplace_back(buffer, static_cast<size_t>(length));
  self->position_ = self->tape_.size();
  *written = length;
  return 0;
}

int FakeStoragePlugin::TapeReadLabel(void* session, char* buffer, int length, int* got) {
  FAKE_ENTER(session, 15);
  if (got != nullptr) *got = 0;
  if ((rc = self->DriveReady()) != 0) return rc;
  if (buffer == nullptr || length < 0 || got == nullptr) return 1;
  if (self->position_ >= self->tape_.size()) return kEndOfData;
  // The position moves before the block is looked at, so a mark is passed as well. Reading a label
  // block followed by a mark gives the label, then kTapeMark, then kEndOfData.
  const std::string& block = self->tape_[self->position_++];
  if (block == kMark) return kTapeMark;
  // A block longer than the buffer is cut, and its rest is skipped: the next read starts at the
  // next block.
  size_t n = std::min(block.size(), static_cast<size_t>(length));
  std::memcpy(buffer, block.data(), n);
  *got = static_cast<int>(n);
  return 0;
}

int FakeStoragePlugin::TapeClose(void* session) {
  FAKE_ENTER(session, 16);
  // Asks for an open drive, not a ready one, so that a drive can be closed after its tape was
  // unloaded.
  if (!self->driveOpen_) return kNotOpen;
  self->driveOpen_ = false;
  return 0;
}

int FakeStoragePlugin::GetNextFilesystem(void* session, char* name, char* text, uint64_t* capacity,
                                         uint64_t* occupancy) {
  FAKE_ENTER(session, 19);
  if (name == nullptr || text == nullptr || capacity == nullptr || occupancy == nullptr) return 1;
  // The cursor does not go back, so a session at the end keeps getting kEndOfFilesystems unless a
  // file system is added; a new session lists them again.
  if (fs->fsCursor >= self->filesystems_.size()) return kEndOfFilesystems;
  const Filesystem& f = self->filesystems_[fs->fsCursor++];
  std::snprintf(name, SPI_FS_NAME_SIZE, "%s", f.name.c_str());
  std::snprintf(text, SPI_FS_TEXT_SIZE, "%s", f.text.c_str());
  *capacity = f.capacity;
  *occupancy = f.occupancy;
  return 0;
}

int FakeStoragePlugin::GetNasInfo(void* session, const char** texts) {
  FAKE_ENTER(session, 27);
  if (texts == nullptr) return 1;
  // The caller's array needs two entries. The texts belong to the instance and hold until
  // SetNasInfo changes them.
  texts[0] = self->nasFirst_.c_str();
  texts[1] = self->nasSecond_.c_str();
  return 0;
}

int FakeStoragePlugin::ValidateDevice(void* session, const char* device, int isLibrary, char* corrected) {
  FAKE_ENTER(session, 28);
  if (device == nullptr) return 12;
  auto renamed = self->renamed_.find(device);
  // Checked before the known devices, so a renamed device gets 23 even if it was also added as a
  // device.
  if (renamed != self->renamed_.end()) {
    // The caller's buffer must take 65 bytes: up to 64 characters and the terminator.
    if (corrected != nullptr) std::snprintf(corrected, 65, "%s", renamed->second.c_str());
    return 23;
  }
  auto known = self->devices_.find(device);
  // A known device of the other kind, such as a drive asked for as a library, is refused just like
  // an unknown one.
  if (known == self->devices_.end() || known->second != (isLibrary != 0)) return 12;
  return 0;
}

int FakeStoragePlugin::ConfigGetTapeInfo(void* session, const char* device, int* result) {
  FAKE_ENTER(session, 30);
  if (device == nullptr || result == nullptr) return 1;
  auto it = self->tapeInfo_.find(device);
  if (it == self->tapeInfo_.end()) return kUnknownDevice;
  *result = it->second;
  return 0;
}

}  // namespace fakespi

namespace fakespi {

// The target is not owned. It must outlive the sessions that use it, since their initiators come
// from it.
void FakeStoragePlugin::AttachScsiTarget(zoztest::SimScsiTarget* target) {
  std::lock_guard<std::mutex> lock(mutex_);
  scsiTarget_ = target;
}

// Links the name used by the program to the target's own device name; the id and LUN are what
// GetScsiState reports. A second call for a name replaces the first.
void FakeStoragePlugin::AddScsiDevice(const std::string& name, const std::string& simDevice, int scsiId, int lun) {
  std::lock_guard<std::mutex> lock(mutex_);
  scsiDevices_[name] = ScsiDevice{simDevice, scsiId, lun};
}

int FakeStoragePlugin::ScsiOpen(void* session, const char* device) {
  FAKE_ENTER(session, 23);
  if (device == nullptr || self->scsiTarget_ == nullptr) return kUnknownDevice;
  auto it = self->scsiDevices_.find(device);
  if (it == self->scsiDevices_.end()) return kUnknownDevice;
  // One device to a session: a second open takes the place of the first, with a new initiator.
  fs->scsiName = device;
  // Each session is an initiator of its own.
  fs->initiator = self->scsiTarget_->Initiator(it->second.simDevice, "SPI" + std::to_string(++self->scsiSessions_));
  return 0;
}

int FakeStoragePlugin::ScsiClose(void* session) {
  FAKE_ENTER(session, 24);
  // Succeeds also when the session has no device open.
  fs->scsiName.clear();
  fs->initiator = nullptr;
  return 0;
}

int FakeStoragePlugin::GetScsiState(void* session, int* scsiId, int* lun) {
  FAKE_ENTER(session, 21);
  // Looked up by name at each call, so an entry replaced by AddScsiDevice shows its new numbers in
  // sessions already open.
  auto it = self->scsiDevices_.find(fs->scsiName);
  if (it == self->scsiDevices_.end()) return kNotOpen;
  if (scsiId != nullptr) *scsiId = it->second.scsiId;
  if (lun != nullptr) *lun = it->second.lun;
  return 0;
}

int FakeStoragePlugin::RemoteIoctl(void* session, DdExecRequest* request, DdExecReply* reply) {
  zoztest::SimInitiator* initiator = nullptr;
  {
    // The macro's returns leave the whole function, so a scripted failure or an unknown session
    // never reaches the target. Its lock ends with this block, which is why the initiator is
    // copied to a variable outside it.
    FAKE_ENTER(session, 22);
    if (fs->initiator == nullptr) return kNotOpen;
    initiator = fs->initiator;
  }
  // The command runs outside the plug-in's mutex: the target locks its
  // devices itself.
  return zoztest::SimScsiTarget::Execute(initiator, request, reply);
}

}  // namespace fakespi
