// A storage plug-in of the tests, never part of the program: a vector and a
// module handle put into the plug-in record of anchor slot 29 for plug-in
// type 1 or 3 while an instance lives (one instance per type at a time; the
// record is taken out again when no instance is left). It offers
//   - sessions (slots 1 and 2), failing with 22 or 24 on request;
//   - store and retrieve of a segment through the caller's reader and writer
//     callbacks (slots 4 to 7), ending with a scripted result (0, 1 volume
//     full, 2 I/O error, 3 cancelled, 28, 99) and a 64-bit byte count;
//   - tape operations on one scripted drive (slots 8 to 16): the tape is a
//     sequence of blocks and tape marks with a position;
//   - NAS queries (slots 19 and 27);
//   - device-name validation (slot 28: 0 for a known name, 23 with the
//     corrected name for a renamed one, 12 for an unknown one);
//   - the device number of a drive (slot 30);
//   - SCSI pass-through (slots 21 to 24) to the devices of a simulated SCSI
//     target: a session opens a device name (slot 23), learns its SCSI id
//     and LUN (slot 21) and has CDBs executed on it (slot 22), as an
//     initiator of its own.
// The other slots are empty (null). Any slot can be made to fail once with a
// given result. Calls on a session that is not open answer kNoSession.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "san/spi.h"

namespace zoztest {
class SimScsiTarget;
}

namespace fakespi {

constexpr int kNoSession = 1;     // the session handle is not an open session
constexpr int kNotOpen = 5;       // the drive is not open (or unloaded)
constexpr int kTapeMark = 8;      // a read met a tape mark (and passed it): the plug-in code of a tape mark
constexpr int kEndOfData = 3;     // a read or space met the end of the data
constexpr int kWriteProtect = 4;  // a write on a write-protected cartridge
constexpr int kUnknownDevice = 1; // slot 8 or 30 with a name the drive does not have
constexpr int kEndOfFilesystems = 7;
constexpr uint32_t kChunk = 65536;  // bytes asked of a reader or given to a writer at a time

struct FakeSession;

class FakeStoragePlugin {
 public:
  explicit FakeStoragePlugin(int pluginType);
  ~FakeStoragePlugin();
  FakeStoragePlugin(const FakeStoragePlugin&) = delete;
  FakeStoragePlugin& operator=(const FakeStoragePlugin&) = delete;

  uint32_t Handle() const { return handle_; }
  int PluginType() const { return type_; }

  // The next call of `slot` returns `rc` and does nothing else.
  void FailNext(int slot, int rc);
  int Calls(int slot) const;

  // Sessions.
  int OpenSessions() const;
  // The connection record of the last spiSessInit, without its password;
  // its strings stay valid until the next spiSessInit.
  SpiConnection LastConnection() const;
  std::string LastPassword() const;

  // Store: the bytes taken from the reader; the result of the next store,
  // given once `afterBytes` bytes were read (the whole data for 0); the
  // amount added to the byte count reported (to reach past 32 bits).
  void SetStoreResult(int rc, uint64_t afterBytes);
  std::string Stored() const;
  int BeginStoreCount() const;  // the count of the last spiBeginStore
  // Retrieve: the bytes given to the writer and the result of the next
  // retrieve, given once `afterBytes` bytes were written.
  void SetRetrieveData(const std::string& data);
  void SetRetrieveResult(int rc, uint64_t afterBytes);
  int BeginRtrvCount() const;
  void AddToByteCount(uint64_t bytes);

  // The scripted drive: its device name, a write-protected cartridge, the
  // tape contents (data blocks; an empty string is not a block) and position.
  void SetDrive(const std::string& device);
  void SetWriteProtected(bool on);
  void LoadTape(const std::vector<std::string>& blocks);  // "\x01TM" entries are tape marks
  static const std::string kMark;
  std::vector<std::string> Tape() const;
  size_t Position() const;
  bool DriveOpen() const;
  int LastOpenMode() const;
  bool Unloaded() const;

  // NAS queries.
  void AddFilesystem(const std::string& name, const std::string& text, uint64_t capacity, uint64_t occupancy);
  void SetNasInfo(const std::string& first, const std::string& second);

  // Device names and numbers.
  void AddDevice(const std::string& name, bool isLibrary);
  void RenameDevice(const std::string& name, const std::string& corrected);
  void SetTapeInfo(const std::string& device, int number);

  // SCSI pass-through: `name` (as slot 23 opens it) is the target's device
  // `simDevice` at SCSI id `scsiId` and LUN `lun`. The target is not owned.
  void AttachScsiTarget(zoztest::SimScsiTarget* target);
  void AddScsiDevice(const std::string& name, const std::string& simDevice, int scsiId, int lun);

  // Entry points (static: the vector holds plain functions).
  static int SessInit(uint32_t handle, void** session, int flags, const SpiConnection* conn);
  static int SessTerm(void* session);
  static int BeginStore(void* session, int count);
  static int StoreSeg(void* session, SpiReader reader, void* context, uint64_t* bytes, void* moverArg);
  static int BeginRtrv(void* session, int count);
  static int RtrvSeg(void* session, SpiWriter writer, void* context, uint64_t* bytes);
  static int TapeOpen(void* session, const char* device, int mode);
  static int TapeREW(void* session);
  static int TapeFSF(void* session, int count);
  static int TapeBSF(void* session, int count);
  static int TapeEOF(void* session, int count);
  static int TapeOFF(void* session);
  static int TapeWriteLabel(void* session, const char* buffer, int length, int* written);
  static int TapeReadLabel(void* session, char* buffer, int length, int* got);
  static int TapeClose(void* session);
  static int GetNextFilesystem(void* session, char* name, char* text, uint64_t* capacity, uint64_t* occupancy);
  static int GetNasInfo(void* session, const char** texts);
  static int ValidateDevice(void* session, const char* device, int isLibrary, char* corrected);
  static int ConfigGetTapeInfo(void* session, const char* device, int* result);
  static int GetScsiState(void* session, int* scsiId, int* lun);
  static int RemoteIoctl(void* session, DdExecRequest* request, DdExecReply* reply);
  static int ScsiOpen(void* session, const char* device);
  static int ScsiClose(void* session);

 private:
  struct Filesystem {
    std::string name, text;
    uint64_t capacity, occupancy;
  };
  // The instance of an open session (its mutex held), or null. `slot` is
  // counted; a failure scripted for it is put into `rc`.
  static FakeStoragePlugin* Enter(void* session, int slot, int* rc, FakeSession** out);
  bool TakeFailure(int slot, int* rc);  // mutex held
  int DriveReady() const;               // mutex held: 0 or kNotOpen

  int type_;
  uint32_t handle_;
  bool ownRecord_ = false;
  mutable std::mutex mutex_;
  std::map<int, int> failNext_;
  std::map<int, int> calls_;
  std::set<FakeSession*> sessions_;
  std::string lastAddress_, lastUser_, lastPassword_;
  int lastPort_ = 0;
  int storeRc_ = 0;
  uint64_t storeAfter_ = 0;
  std::string stored_;
  int beginStore_ = -1, beginRtrv_ = -1;
  std::string rtrvData_;
  int rtrvRc_ = 0;
  uint64_t rtrvAfter_ = 0;
  uint64_t extraBytes_ = 0;
  std::string drive_ = "/dev/faketape0";
  bool writeProtected_ = false;
  std::vector<std::string> tape_;
  size_t position_ = 0;
  bool driveOpen_ = false;
  bool unloaded_ = false;
  int openMode_ = -1;
  std::vector<Filesystem> filesystems_;
  std::string nasFirst_ = "5.0", nasSecond_ = "FAKE NAS";
  std::map<std::string, bool> devices_;
  std::map<std::string, std::string> renamed_;
  std::map<std::string, int> tapeInfo_;
  struct ScsiDevice {
    std::string simDevice;
    int scsiId, lun;
  };
  zoztest::SimScsiTarget* scsiTarget_ = nullptr;
  std::map<std::string, ScsiDevice> scsiDevices_;
  int scsiSessions_ = 0;
};

}  // namespace fakespi
