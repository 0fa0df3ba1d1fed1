// The SCSI library type's picture of a medium changer: the one route to the
// changer (opening the autochanger, issuing a request with its retries,
// reporting a failure with its sense data), the element configuration built
// from the changer, the refreshes of the slot and port tables, the audits,
// and the barcode rules. See library/README.md, "SCSI libraries".
#include <cstring>
#include <string>

#include "device/pvr.h"
#include "device/pvr_tape.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "library/scsi_int.h"
#include "san/dd.h"

namespace mm::scsi {

namespace {

// The four opens are separated by three pauses, so a changer that cannot be opened costs about 15
// seconds before OpenAutoDevice gives up.
constexpr int kOpenAttempts = 4;
constexpr int kOpenPauseMs = 5000;
constexpr int kNotReadyPauseMs = 15000;
constexpr int kNotReadyRetries = 5760;   // 24 hours of 15-second pauses
constexpr int kImmediateRetries = 20;
constexpr int kPortRetries = 5;
constexpr int kSenseShown = 80;
// Elements are addressed by 16 bits: no changer holds more.
constexpr int64_t kElementSpace = 65536;

// The three readers copy bytes with memcpy because the fields sit in raw byte buffers, where a
// cast pointer could be misaligned. The value is taken in the byte order of the host.
int32_t Int32At(const unsigned char* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t Word32At(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint16_t Word16At(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

const char* LibName(const MmsAutoDesc* a) { return a != nullptr && a->library != nullptr ? a->library->name : ""; }

// The barcode of an element record into `destination`: the state.
int RecordBarcode(const unsigned char* rec, int tagValidAt, int lengthAt, int textAt, uint16_t elem,
                  char* destination, size_t size) {
  // The destination is emptied first, so a record without a valid tag leaves an empty string and
  // state 0, not the text of an earlier cartridge.
  destination[0] = '\0';
  if (rec[tagValidAt] == 0) return 0;
  int length = Int32At(rec + lengthAt);
  // The record holds 36 bytes of text whatever length the changer claims.
  if (length > 36) length = 36;
  if (length < 0) length = 0;
  return CopyValidBarcode(reinterpret_cast<const char*>(rec + textAt), length, elem, destination, size);
}

// The barcode of a slot's or port's element record into its information,
// for an element known and available whose record has one; else none.
// Whether it has one.
template <class Info>
bool TakeBarcode(const unsigned char* rec, Info* e) {
  // The use code must already be set from the same record, because it decides whether the barcode
  // is read at all. Byte 15 says whether a tag is present, the length is at 16 and the text starts
  // at 20.
  if (e->useCode != USE_UNKNOWN && e->useCode != USE_UNAVAILABLE && rec[15] != 0) {
    e->barcodeState = RecordBarcode(rec, 15, 16, 20, e->elem, e->barcode, sizeof e->barcode);
  } else {
    e->barcodeState = 0;
    e->barcode[0] = '\0';
  }
  return e->barcodeState != 0;
}

// The inventory of one kind (or all four when every count is given).
int Inventory(MmsAutoDesc* a, int drives, int slots, int ports, int transports, unsigned char* driveBuf,
              unsigned char* slotBuf, unsigned char* portBuf, unsigned char* transportBuf, int wait,
              unsigned char* error, int* errorPresent) {
  // A kind with a count of zero goes out with a null buffer, so callers that want one kind can
  // pass zero and nullptr for the rest. The caller reports a failure itself, since only it holds
  // the error record.
  DdInventoryRecordWide r{};
  r.compcode = 0;
  r.drives = drives;
  r.slots = slots;
  r.ieports = ports;
  r.transports = transports;
  r.driveEntries = drives > 0 ? driveBuf : nullptr;
  r.slotEntries = slots > 0 ? slotBuf : nullptr;
  r.ieEntries = ports > 0 ? portBuf : nullptr;
  r.transportEntries = transports > 0 ? transportBuf : nullptr;
  return ExecuteAutoOp(a, ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, &r, static_cast<int>(sizeof r), wait, error,
                       errorPresent);
}

// Null comes back both for a count of zero or less and for a failed allocation. A caller for whom
// zero is legal must look at the count to tell the two apart, as GetEltInfo does for ports and
// transports.
unsigned char* Buffer(int count, size_t each) {
  if (count <= 0) return nullptr;
  auto* p = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(count) * each));
  if (p != nullptr) std::memset(p, 0, static_cast<size_t>(count) * each);
  return p;
}
void FreeBuffer(unsigned char* p) {
  if (p != nullptr) PK_FREE(p);
}

void FreeLibInfo(ScsiLibInfo* info) {
  if (info == nullptr) return;
  if (info->product != nullptr) PK_FREE(info->product);
  PK_FREE(info);
}

// Pointers and counts are reset together, so no count outlives its table and a second call does
// nothing. It takes no lock: for a configuration in use the caller must hold its mutex. The mutex
// and the barcode flag are left alone.
void FreeTables(ScsiLibConfig* c) {
  if (c->drives != nullptr) PK_FREE(c->drives);
  if (c->slotInfo != nullptr) PK_FREE(c->slotInfo);
  if (c->transports != nullptr) PK_FREE(c->transports);
  if (c->ports != nullptr) PK_FREE(c->ports);
  FreeLibInfo(c->libInfo);
  c->drives = nullptr;
  c->slotInfo = nullptr;
  c->transports = nullptr;
  c->ports = nullptr;
  c->libInfo = nullptr;
  c->driveCount = c->slotCount = c->transportCount = c->portCount = 0;
}

// Two requests feed one record: the inquiry gives product and revision, the library information
// gives the behaviour flags. On success the caller owns the record and its product string; on
// failure the output stays null and the error has already been reported.
int GetLibraryInfo(MmsAutoDesc* a, ScsiLibInfo** out) {
  *out = nullptr;
  unsigned char error[SCSI_ERROR_RECORD];
  int present = 0;
  unsigned char inquiry[252] = {};
  int rc = ExecuteAutoOp(a, ORVA_DDIOC_INQUIRY, inquiry, static_cast<int>(DdRecordSize(ORVA_DDIOC_INQUIRY)), 0,
                         error, &present);
  if (rc != 0) {
    ShowDiagMessage(a, ORVA_DDIOC_INQUIRY, present ? error : nullptr);
    return rc;
  }
  unsigned char info[80] = {};
  rc = ExecuteAutoOp(a, ORVA_LBIOC_LIBRARY_INFO, info, static_cast<int>(sizeof info), 0, error, &present);
  if (rc != 0) {
    ShowDiagMessage(a, ORVA_LBIOC_LIBRARY_INFO, present ? error : nullptr);
    return rc;
  }
  auto* li = static_cast<ScsiLibInfo*>(PK_ALLOC(sizeof(ScsiLibInfo)));
  char* product = static_cast<char*>(PK_ALLOC(17));
  if (li == nullptr || product == nullptr) {
    TRACE(TR_MMSSCSI, "No memory for library device list entry.\n");
    if (li != nullptr) PK_FREE(li);
    if (product != nullptr) PK_FREE(product);
    return MMS_RC_NO_MEMORY;
  }
  std::memset(li, 0, sizeof *li);
  // The 16 product bytes carry no terminator of their own, hence the 17-byte allocation and the
  // zero written behind them.
  std::memcpy(product, inquiry + 20, 16);
  product[16] = '\0';
  li->product = product;
  // The order of this list is the order of the words in the reply. The nine words start at byte 8:
  // robotEject is read at 8, invUnreliable at 12, and so on to stackableMagazine at 40. Moving an
  // entry would silently swap flags.
  int32_t* words[] = {&li->robotEject, &li->invUnreliable, &li->skipAudits,   &li->posToElem,
                      &li->slotToSlot, &li->magazine,      &li->robotInitiate, &li->robotInvert,
                      &li->stackableMagazine};
  for (int i = 0; i < 9; ++i) *words[i] = Int32At(info + 8 + 4 * i);
  char revision[5] = {};
  std::memcpy(revision, inquiry + 36, 4);
  TRACE(TR_MMSSCSI,
        "Library %s product %s revision %s: robot eject %d, inv unreliable %d, skip audits %d, pos to elem %d, "
        "slot to slot %d, magazine %d, robot initiate %d, robot invert %d, stackable Magazine %d.\n",
        LibName(a), product, revision, li->robotEject, li->invUnreliable, li->skipAudits, li->posToElem,
        li->slotToSlot, li->magazine, li->robotInitiate, li->robotInvert, li->stackableMagazine);
  *out = li;
  return 0;
}

// The four outputs are written only on success. The counts are passed on as the changer gave them;
// BuildConfig checks their range before anything is allocated from them.
int GetEltCount(MmsAutoDesc* a, int* drives, int* slots, int* transports, int* ports) {
  DdElementCountRecord r{};
  unsigned char error[SCSI_ERROR_RECORD];
  int present = 0;
  int rc = ExecuteAutoOp(a, ORVA_LBIOC_RETURN_ELEMENT_COUNT, &r, static_cast<int>(sizeof r), 0, error, &present);
  if (rc != 0) {
    ShowDiagMessage(a, ORVA_LBIOC_RETURN_ELEMENT_COUNT, present ? error : nullptr);
    return rc;
  }
  *drives = r.drives;
  *slots = r.slots;
  *transports = r.transports;
  *ports = r.ieports;
  TRACE(TR_MMSSCSI, "Library %s: %d drives, %d slots, %d chgr, %d ports.\n", LibName(a), r.drives, r.slots,
        r.transports, r.ieports);
  return 0;
}

// The element tables of a new configuration from one inventory of all kinds.
int GetEltInfo(MmsAutoDesc* a, ScsiLibConfig* c) {
  // The counts in the configuration must be set and its arrays allocated before this runs. Drive
  // records have their own size, so the drive buffer is stepped differently from the other three.
  unsigned char* d = Buffer(c->driveCount, SCSI_DRIVE_RECORD);
  unsigned char* s = Buffer(c->slotCount, SCSI_ELEMENT_RECORD);
  unsigned char* p = Buffer(c->portCount, SCSI_ELEMENT_RECORD);
  unsigned char* t = Buffer(c->transportCount, SCSI_ELEMENT_RECORD);
  int rc = 0;
  // BuildConfig has already refused fewer than one drive or slot, so a null buffer for these means
  // no memory. Ports and transports may be absent, and then null is the normal result.
  if (d == nullptr || s == nullptr || (c->portCount > 0 && p == nullptr) || (c->transportCount > 0 && t == nullptr))
    rc = MMS_RC_NO_MEMORY;
  unsigned char error[SCSI_ERROR_RECORD];
  int present = 0;
  if (rc == 0) {
    rc = Inventory(a, c->driveCount, c->slotCount, c->portCount, c->transportCount, d, s, p, t, 0, error, &present);
    if (rc != 0) ShowDiagMessage(a, ORVA_LBIOC_LIBRARY_INVENTORY, present ? error : nullptr);
  }
  if (rc == 0) {
    for (int i = 0; i < c->driveCount; ++i) {
      c->drives[i].elem = Word16At(d + i * SCSI_DRIVE_RECORD);
      c->drives[i].state = 0;
    }
    for (int i = 0; i < c->slotCount; ++i) {
      const unsigned char* rec = s + i * SCSI_ELEMENT_RECORD;
      ScsiSlotInfo& e = c->slotInfo[i];
      e.elem = Word16At(rec);
      // Only address and use code are taken here. Barcodes stay empty until RefreshSlotInfo reads
      // them.
      e.barcodeState = 0;
      e.barcode[0] = '\0';
      int accessible = 0;
      e.useCode = UseCodeOf(rec, &accessible);
    }
    for (int i = 0; i < c->portCount; ++i) {
      ScsiPortInfo& e = c->ports[i];
      e.elem = Word16At(p + i * SCSI_ELEMENT_RECORD);
      // Ports start as unknown whatever the inventory says, because their contents are read afresh
      // by RefreshEEInfo.
      e.useCode = USE_UNKNOWN;
      e.barcodeState = 0;
      e.barcode[0] = '\0';
      e.operatorInserted = 0;
      e.accessible = 1;
    }
    for (int i = 0; i < c->transportCount; ++i) c->transports[i] = Word16At(t + i * SCSI_ELEMENT_RECORD);
  }
  FreeBuffer(d);
  FreeBuffer(s);
  FreeBuffer(p);
  FreeBuffer(t);
  return rc;
}

// Each count is checked on its own before the sum, which is made in 64 bits. With 40000 slots and
// 30000 drives both counts pass, but the sum of 70000 exceeds 65536 and the set is refused.
bool CountsFit(int drives, int slots, int transports, int ports) {
  for (int n : {drives, slots, transports, ports})
    if (n < 0 || n >= kElementSpace) return false;
  return static_cast<int64_t>(drives) + slots + transports + ports <= kElementSpace;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

const char* UseCodeName(int useCode) {
  // The array is indexed by use code, so its order must follow the values of the USE_ constants. A
  // code outside 0 to 5 yields "?" instead of reading past the array.
  static const char* const kNames[] = {"Empty", "Full", "Unknown", "Unavailable", "Allocated", "Cleaner"};
  return useCode >= 0 && useCode <= 5 ? kNames[useCode] : "?";
}

// The type is checked before the cast, since another library type may keep something else in the
// extension. The result is also null before CreateConfigRecord has run, so callers test it.
ScsiLibConfig* Config(const MmsLibDesc* library) {
  return library != nullptr && library->libType == MMS_LIBTYPE_SCSI
             ? static_cast<ScsiLibConfig*>(library->libraryExtension)
             : nullptr;
}

// A second call keeps the existing record and succeeds. The record is zeroed before the mutex is
// created, as zeroing later would wipe the mutex, and it is attached to the library only when
// complete.
int CreateConfigRecord(MmsLibDesc* library) {
  if (library->libraryExtension != nullptr) return 0;
  auto* c = static_cast<ScsiLibConfig*>(PK_ALLOC(sizeof(ScsiLibConfig)));
  if (c == nullptr) return MMS_RC_NO_MEMORY;
  std::memset(c, 0, sizeof *c);
  pkCreateMutex(&c->mutex);
  library->libraryExtension = c;
  return 0;
}

// The drive states hang on the drives, not on the record, so the drive list is walked to free
// them. The mutex goes last before the record itself; no other thread may still be using the
// configuration.
void FreeConfigRecord(MmsLibDesc* library) {
  ScsiLibConfig* c = Config(library);
  if (c == nullptr) return;
  FreeTables(c);
  for (MmsDriveDesc* d = library->driveHead; d != nullptr; d = d->next) {
    if (d->libTypeData != nullptr) PK_FREE(d->libTypeData);
    d->libTypeData = nullptr;
  }
  pkDestroyMutex(&c->mutex);
  PK_FREE(c);
  library->libraryExtension = nullptr;
}

// The state is created on first use and then reused, so null means either no drive or no memory.
// FreeConfigRecord releases it.
ScsiDriveState* DriveState(MmsDriveDesc* drive) {
  if (drive == nullptr) return nullptr;
  if (drive->libTypeData == nullptr) {
    auto* s = static_cast<ScsiDriveState*>(PK_ALLOC(sizeof(ScsiDriveState)));
    if (s == nullptr) return nullptr;
    std::memset(s, 0, sizeof *s);
    s->loadedHome = SCSI_NO_HOME;
    drive->libTypeData = s;
  }
  return static_cast<ScsiDriveState*>(drive->libTypeData);
}

// The state is reset in place and not freed, so pointers obtained earlier from DriveState stay
// valid. The starting values must match those set there.
void ClearDriveState(MmsDriveDesc* drive) {
  if (drive == nullptr || drive->libTypeData == nullptr) return;
  auto* s = static_cast<ScsiDriveState*>(drive->libTypeData);
  std::memset(s, 0, sizeof *s);
  s->loadedHome = SCSI_NO_HOME;
}

// ---------------------------------------------------------------------------
// Changer access
// ---------------------------------------------------------------------------

const char* LibIoctlString(uint32_t request) {
  // The table holds only the narrow forms of the inventory requests. The wide forms are mapped
  // onto them before the search and would otherwise show as UNKNOWN.
  static const struct {
    uint32_t code;
    const char* name;
  } kNames[] = {
      {0x80146C01u, "RETURN_ELEMENT_COUNT"}, {0xC0246C02u, "LIBRARY_INVENTORY"},
      {0xC0306C09u, "XDRIVE_INVENTORY"},     {0xC0086C04u, "LIBRARY_AUDIT"},
      {0xC0106C03u, "MOVE_MEDIUM"},          {0xC02C6C07u, "POSITION"},
      {0xC00C6C05u, "EXTEND_RETRACT_IO_PT"}, {0xC0406C0Au, "LIBRARY_INVENTORY_RANGE"},
      {0x80506C06u, "LIBRARY_INFO"},         {0x805C6401u, "INQUIRY"},
      {0x81146402u, "RETURN_ERR"},           {0x80086407u, "RESERVE_CONTROL"},
  };
  // The inventory requests go out in their form with 8-byte pointers.
  if (request == ORVA_LBIOC_LIBRARY_INVENTORY_WIDE) request = ORVA_LBIOC_LIBRARY_INVENTORY;
  if (request == ORVA_LBIOC_XDRIVE_INVENTORY_WIDE) request = ORVA_LBIOC_XDRIVE_INVENTORY;
  if (request == ORVA_LBIOC_LIBRARY_INVENTORY_RANGE_WIDE) request = ORVA_LBIOC_LIBRARY_INVENTORY_RANGE;
  for (const auto& n : kNames)
    if (n.code == request) return n.name;
  return "UNKNOWN";
}

// The completion code is the 32-bit word at byte 4 of the error record. Without a record the
// result is -1.
int32_t ErrorCompletion(const unsigned char* errorRecord) {
  return errorRecord != nullptr ? Int32At(errorRecord + 4) : -1;
}

// Passed to MmsAcquireAuto as the routine that opens the changer. On success it stores the handle
// and marks the changer online.
int OpenAutoDevice(MmsAutoDesc* a) {
  int value = 0;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    int descriptor = -1;
    int rc = PvrOpenAutoDevice(a, 1, 0, &descriptor);
    if (rc == 0) {
      a->handle = descriptor;
      a->online = 1;
      return 0;
    }
    // When the open fails, the descriptor variable carries the error number, which is kept for the
    // message after the last attempt.
    value = descriptor;
    TRACE(TR_MMSSCSI, "Open of library device %s failed (attempt %d), error %d.\n", a->dev, attempt, value);
    if (attempt < kOpenAttempts) pkDelayThread(kOpenPauseMs);
  }
  // The operator message is given only when the changer goes from online to offline, so later
  // failed opens of a changer already offline leave only trace lines.
  if (a->online != 0) {
    a->online = 0;
    outMountMsgf(8840, a->dev, value);
  }
  return SCSI_RC_DEVICE_ERROR;
}

void CloseAutoDevice(MmsAutoDesc* a) {
  if (a == nullptr) return;
  PvrCloseAutoDevice(a);
  a->handle = -1;
}

// The first transport serves as the robot for moves and port retraction. Address 0 is returned
// when the configuration has no transport.
uint16_t GetChangerElement(const ScsiLibConfig* c) {
  return c != nullptr && c->transportCount > 0 && c->transports != nullptr ? c->transports[0] : 0;
}

// Issues the request until it succeeds or its failure is final. Each kind of retry has its own
// counter, never reset within a call, so a run of one kind does not use up another's allowance.
// The caller's error buffer must hold SCSI_ERROR_RECORD bytes, and errorPresent says whether it
// was filled by the last failure.
int ExecuteAutoOp(MmsAutoDesc* a, uint32_t request, void* record, int recordLength, int waitAllowed,
                  unsigned char* error, int* errorPresent) {
  int notReady = 0, immediate = 0, port = 0;
  for (;;) {
    *errorPresent = 0;
    TRACE(TR_MMSSCSI, "Issuing ioctl %s (%.8X) on library device %s.\n", LibIoctlString(request), request, a->dev);
    if (PvrLibAutoIoctl(a, request, record, recordLength) == 0) return 0;
    // The details of a failure are fetched by a second request on the same device. If that one
    // fails too, errorPresent stays 0 and ShowDiagMessage must be given null instead of the
    // buffer.
    std::memset(error, 0, SCSI_ERROR_RECORD);
    if (PvrLibAutoIoctl(a, ORVA_DDIOC_RETURN_ERR, error, static_cast<int>(SCSI_ERROR_RECORD)) != 0) {
      TRACE(TR_MMSSCSI, "I/O failed on %s; no error status.\n", a->dev);
      return SCSI_RC_DEVICE_ERROR;
    }
    *errorPresent = 1;
    const int32_t cc = ErrorCompletion(error);
    TRACE(TR_MMSSCSI, "ioctl %s on library device %s: completion code %d.\n", LibIoctlString(request), a->dev, cc);
    switch (cc) {
      case CC_UNKNOWN_DEVICE:
      case CC_INVALID:
        // An audit with option 2 that is rejected as invalid gets its own return code, so that
        // AuditSlots can fall back to option 1. The option is the second 32-bit word of the audit
        // record.
        if (request == ORVA_LBIOC_LIBRARY_AUDIT && recordLength >= 8 &&
            Int32At(static_cast<const unsigned char*>(record) + 4) == 2)
          return SCSI_RC_AUDIT_OPTION;
        return SCSI_RC_DEVICE_ERROR;
      case CC_NOT_READY:
        // Without leave to wait, a changer that is not ready fails at once. With it the call may
        // block for a day, so callers must not hold the configuration mutex. The operator is told
        // once, on the first wait.
        if (waitAllowed == 0 || notReady >= kNotReadyRetries) return SCSI_RC_DEVICE_ERROR;
        if (notReady == 0) outMountMsgf(8446, LibName(a));
        ++notReady;
        pkDelayThread(kNotReadyPauseMs);
        continue;
      case CC_RETRY_A:
      case CC_RETRY_B:
      case CC_RETRY_C:
        // These codes are retried without a pause, so the request goes out at most 21 times on
        // their account: once and 20 retries. The continue statements here restart the outer loop,
        // not the switch.
        if (immediate >= kImmediateRetries) return SCSI_RC_DEVICE_ERROR;
        ++immediate;
        continue;
      case CC_PORT_OPEN: {
        // An open port is answered by retracting the first port and issuing the request again. The
        // retraction goes straight to the device, so it cannot recurse into this loop, and its
        // result is ignored because the repeated request shows whether it helped.
        if (port >= kPortRetries) return SCSI_RC_DEVICE_ERROR;
        ++port;
        ScsiLibConfig* c = Config(a->library);
        if (c != nullptr && c->portCount > 0 && c->ports != nullptr) {
          DdExtendRetractRecord retract{0, 1, c->ports[0].elem, GetChangerElement(c)};
          (void)PvrLibAutoIoctl(a, ORVA_LBIOC_EXTEND_RETRACT_IO_PT, &retract, static_cast<int>(sizeof retract));
        }
        continue;
      }
      case CC_AUDIT_OPEN:
        // Not retried here: ValidateEEInfo recognises this code and decides whether to refresh the
        // ports and audit again.
        return SCSI_RC_AUDIT_NOT_READY;
      default:
        return SCSI_RC_DEVICE_ERROR;
    }
  }
}

// Null means that no error record was obtained, and a message without sense data is shown.
// Otherwise the sense length is the word at byte 16 and the sense itself starts at byte 20.
void ShowDiagMessage(MmsAutoDesc* a, uint32_t request, const unsigned char* error) {
  if (error == nullptr) {
    outMountMsgf(8310, LibName(a));
    return;
  }
  int length = Int32At(error + 16);
  // The sense lies in the error record: never read past its end.
  const int room = static_cast<int>(SCSI_ERROR_RECORD) - 20;
  if (length > room) length = room;
  if (length > kSenseShown) length = kSenseShown;
  if (length < 0) length = 0;
  const unsigned char* sense = error + 20;
  // A field the sense is too short to hold is shown as 255. With 13 bytes of sense, for example,
  // key and asc are real and ascq is 255.
  const int key = length > 2 ? sense[2] : 255;
  const int asc = length > 12 ? sense[12] : 255;
  const int ascq = length > 13 ? sense[13] : 255;
  std::string text;
  // Room for two hex digits, the dot and the terminator.
  char hex[4];
  for (int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02X.", sense[i]);
    text += hex;
  }
  if (text.empty()) text = "**NONE**";
  char description[OUT_MAX_MESSAGE + 1] = "";
  const int32_t cc = ErrorCompletion(error);
  pvrDiagCc(cc, description);
  // The sense key is the low four bits of its byte; the upper bits are flags. A byte of 0x83 gives
  // key 3, a medium error, and so message 8943, as does key 4, a hardware error. A missing key,
  // 255, gives 15 and message 8300.
  const int low = key & 0x0F;
  outMountMsgf(low == 3 || low == 4 ? 8943 : 8300, LibName(a), LibIoctlString(request), static_cast<int>(cc), key,
               asc, ascq, text.c_str(), description);
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

int UseCodeOf(const unsigned char* rec, int* accessible) {
  // The order of the tests sets the priority. State 0x204 is unavailable although the cleaner bit
  // is set, while 0x200 alone is a cleaner even when byte 8 says the element is not accessible.
  // The unknown bits come before the full byte, so state 0x1 with byte 9 set is unknown, not full.
  const uint32_t state = Word32At(rec + 4);
  *accessible = rec[8] != 0 ? 1 : 0;
  if (state & 0x4u) return USE_UNAVAILABLE;
  if (state & 0x200u) return USE_CLEANER;
  if (*accessible == 0) return USE_UNAVAILABLE;
  if (state & 0x80000001u) return USE_UNKNOWN;
  if (rec[9] != 0) return USE_FULL;
  return USE_EMPTY;
}

// The new tables are built aside and exchanged for the old ones only when everything has
// succeeded, so a failure leaves the present configuration as it was. The requests here may not
// wait: a changer that is not ready makes the build fail at once.
int BuildConfig(MmsLibDesc* library) {
  ScsiLibConfig* c = Config(library);
  if (c == nullptr) return MMS_RC_INTERNAL;
  if (library->libInfoBuild == 1) {
    TRACE(TR_MMSSCSI, "Configuration for library %s already exists.\n", library->name);
    return 0;
  }
  MmsAutoDesc* a = nullptr;
  int rc = MmsAcquireAuto(library, 0, OpenAutoDevice, &a);
  if (rc != 0) return rc;
  ScsiLibInfo* info = nullptr;
  rc = GetLibraryInfo(a, &info);
  unsigned char error[SCSI_ERROR_RECORD];
  int present = 0;
  // A changer whose inventory is unreliable is audited before its elements are counted and read,
  // so that the tables rest on a fresh audit.
  if (rc == 0 && info->invUnreliable != 0) {
    DdAuditRecord audit{0, 0};
    rc = ExecuteAutoOp(a, ORVA_LBIOC_LIBRARY_AUDIT, &audit, static_cast<int>(sizeof audit), 0, error, &present);
    if (rc != 0) ShowDiagMessage(a, ORVA_LBIOC_LIBRARY_AUDIT, present ? error : nullptr);
  }
  int drives = 0, slots = 0, transports = 0, ports = 0;
  if (rc == 0) rc = GetEltCount(a, &drives, &slots, &transports, &ports);
  if (rc == 0 && !CountsFit(drives, slots, transports, ports)) {
    OUT_DIAG("Library %s reports element counts outside the element space: %d drives, %d slots, %d chgr, "
             "%d ports.~",
             library->name, drives, slots, transports, ports);
    rc = SCSI_RC_DEVICE_ERROR;
  }
  // At least one drive and one slot are required. Transports and ports may be zero, and their
  // tables then stay null.
  if (rc == 0 && (drives < 1 || slots < 1)) {
    outMountMsgf(8823, library->name, drives, slots);
    rc = SCSI_RC_DEVICE_ERROR;
  }
  // Starting with null pointers lets the failure path call FreeTables however far the build got.
  ScsiLibConfig built{};
  if (rc == 0) {
    built.driveCount = drives;
    built.slotCount = slots;
    built.transportCount = transports;
    built.portCount = ports;
    built.drives = static_cast<ScsiDriveElem*>(PK_ALLOC(sizeof(ScsiDriveElem) * static_cast<size_t>(drives)));
    built.slotInfo = static_cast<ScsiSlotInfo*>(PK_ALLOC(sizeof(ScsiSlotInfo) * static_cast<size_t>(slots)));
    if (transports > 0)
      built.transports = static_cast<uint16_t*>(PK_ALLOC(sizeof(uint16_t) * static_cast<size_t>(transports)));
    if (ports > 0) built.ports = static_cast<ScsiPortInfo*>(PK_ALLOC(sizeof(ScsiPortInfo) * static_cast<size_t>(ports)));
    if (built.drives == nullptr || built.slotInfo == nullptr || (transports > 0 && built.transports == nullptr) ||
        (ports > 0 && built.ports == nullptr)) {
      rc = MMS_RC_NO_MEMORY;
    } else {
      std::memset(built.drives, 0, sizeof(ScsiDriveElem) * static_cast<size_t>(drives));
      std::memset(built.slotInfo, 0, sizeof(ScsiSlotInfo) * static_cast<size_t>(slots));
      if (built.ports != nullptr) std::memset(built.ports, 0, sizeof(ScsiPortInfo) * static_cast<size_t>(ports));
      rc = GetEltInfo(a, &built);
    }
  }
  if (rc == 0) {
    // Only the exchange is done under the mutex; the slow requests are already finished.
    // FreeTables releases the old tables and library information, and the record then owns the new
    // ones.
    pkAcquireMutex(&c->mutex);
    FreeTables(c);
    c->driveCount = built.driveCount;
    c->slotCount = built.slotCount;
    c->transportCount = built.transportCount;
    c->portCount = built.portCount;
    c->drives = built.drives;
    c->slotInfo = built.slotInfo;
    c->transports = built.transports;
    c->ports = built.ports;
    c->libInfo = info;
    c->barcodePresent = 0;
    pkReleaseMutex(&c->mutex);
  } else {
    // The library information is attached first so that FreeTables releases it along with the
    // partial tables. It is null if reading it was what failed.
    built.libInfo = info;
    FreeTables(&built);
  }
  MmsReleaseAuto(a, CloseAutoDevice);
  return rc;
}

// The tables go but the record and its mutex stay, unlike in FreeConfigRecord. Clearing the flag
// lets BuildConfig run again.
void DestroyConfig(MmsLibDesc* library) {
  ScsiLibConfig* c = Config(library);
  if (c != nullptr) {
    pkAcquireMutex(&c->mutex);
    FreeTables(c);
    pkReleaseMutex(&c->mutex);
  }
  library->libInfoBuild = 0;
}

// ---------------------------------------------------------------------------
// Slots and ports
// ---------------------------------------------------------------------------

int ValidateSlotInfo(MmsLibDesc* library, int force, int auditOption) {
  // An explicit audit option always audits and then refreshes. Otherwise an unreliable inventory
  // is audited only when forced. A reliable one is refreshed first and audited only if a slot is
  // still unknown and the library does not skip audits. Each audit is followed by a refresh,
  // because the audit itself does not change the slot table.
  ScsiLibConfig* c = Config(library);
  if (c == nullptr || c->libInfo == nullptr) return MMS_RC_INTERNAL;
  int rc;
  if (auditOption != 0) {
    rc = AuditSlots(library, auditOption, 0);
    return rc != 0 ? rc : RefreshSlotInfo(library);
  }
  if (c->libInfo->invUnreliable != 0) {
    if (force != 0) {
      rc = AuditSlots(library, 0, 0);
      if (rc != 0) return rc;
    }
    return RefreshSlotInfo(library);
  }
  rc = RefreshSlotInfo(library);
  if (rc != 0 || c->libInfo->skipAudits != 0 || AnySlotsUnknown(library) == 0) return rc;
  rc = AuditSlots(library, 0, 0);
  return rc != 0 ? rc : RefreshSlotInfo(library);
}

int RefreshSlotInfo(MmsLibDesc* library) {
  ScsiLibConfig* c = Config(library);
  if (c == nullptr || c->slotInfo == nullptr) return MMS_RC_INTERNAL;
  pkAcquireMutex(&c->mutex);
  // The flag is cleared before the changer is asked, so a refresh that fails leaves it at 0.
  c->barcodePresent = 0;
  // The mutex is released during the request, which may wait a long time. The table can be
  // replaced meanwhile, so the update below is bounded by both this count and the current one.
  const int count = c->slotCount;
  pkReleaseMutex(&c->mutex);
  MmsAutoDesc* a = nullptr;
  int rc = MmsAcquireAuto(library, 1, OpenAutoDevice, &a);
  if (rc != 0) return rc;
  unsigned char* s = Buffer(count, SCSI_ELEMENT_RECORD);
  if (s == nullptr) {
    MmsReleaseAuto(a, CloseAutoDevice);
    return MMS_RC_NO_MEMORY;
  }
  unsigned char error[SCSI_ERROR_RECORD];
  int present = 0;
  rc = Inventory(a, 0, count, 0, 0, nullptr, s, nullptr, nullptr, 1, error, &present);
  if (rc != 0) ShowDiagMessage(a, ORVA_LBIOC_LIBRARY_INVENTORY, present ? error : nullptr);
  MmsReleaseAuto(a, CloseAutoDevice);
  if (rc == 0) {
    int found = 0;
    pkAcquireMutex(&c->mutex);
    for (int i = 0; i < count && i < c->slotCount; ++i) {
      const unsigned char* rec = s + i * SCSI_ELEMENT_RECORD;
      ScsiSlotInfo& e = c->slotInfo[i];
      const uint16_t address = Word16At(rec);
      // Record i must describe table entry i. A different address means the table no longer
      // matches the changer, so the update stops there; entries before it keep their new values.
      if (e.elem != address) {
        OUT_DIAG("Element address mismatch; slotInfo.elem = %d, slotInv.addr = %d~", e.elem, address);
        rc = SCSI_RC_DEVICE_ERROR;
        break;
      }
      int accessible = 0;
      // Entries marked allocated or cleaner keep their mark, since the inventory would otherwise
      // overwrite it with plain full or empty. The others take the changer's view, and this must
      // precede TakeBarcode, which tests the use code.
      if (e.useCode != USE_ALLOCATED && e.useCode != USE_CLEANER) e.useCode = UseCodeOf(rec, &accessible);
      if (TakeBarcode(rec, &e)) found = 1;
    }
    if (found) c->barcodePresent = 1;
    pkReleaseMutex(&c->mutex);
  }
  FreeBuffer(s);
  return rc;
}

int AnySlotsUnknown(MmsLibDesc* library) {
  ScsiLibConfig* c = Config(library);
  if (c == nullptr) return 0;
  int any = 0;
  pkAcquireMutex(&c->mutex);
  for (int i = 0; i < c->slotCount && any == 0; ++i)
    if (c->slotInfo[i].useCode == USE_UNKNOWN) any = 1;
  pkReleaseMutex(&c->mutex);
  return any;
}

// Kind 1 asks for option 1, kind 3 for option 2, and any other kind for option 0.
int AuditSlots(MmsLibDesc* library, int kind, int quiet) {
  int option = kind == 1 ? 1 : kind == 3 ? 2 : 0;
  MmsAutoDesc* a = nullptr;
  int rc = MmsAcquireAuto(library, 1, OpenAutoDevice, &a);
  if (rc != 0) return rc;
  unsigned char error[SCSI_ERROR_RECORD];
  int present = 0;
  DdAuditRecord audit{0, option};
  rc = ExecuteAutoOp(a, ORVA_LBIOC_LIBRARY_AUDIT, &audit, static_cast<int>(sizeof audit), 1, error, &present);
  // A library that does not know option 2 is audited with option 1 instead, and only the result of
  // that second audit counts.
  if (rc == SCSI_RC_AUDIT_OPTION && option == 2) {
    TRACE(TR_MMSSCSI, "Auditing library with barcode = 2 not supported by library.\n");
    option = 1;
    audit = DdAuditRecord{0, option};
    rc = ExecuteAutoOp(a, ORVA_LBIOC_LIBRARY_AUDIT, &audit, static_cast<int>(sizeof audit), 1, error, &present);
  }
  // With quiet set, a not-ready audit is returned without a message, so that the caller can try
  // again before the operator sees a failure. Other failures are still shown.
  if (rc != 0 && !(rc == SCSI_RC_AUDIT_NOT_READY && quiet != 0))
    ShowDiagMessage(a, ORVA_LBIOC_LIBRARY_AUDIT, present ? error : nullptr);
  MmsReleaseAuto(a, CloseAutoDevice);
  return rc;
}

// The port contents are first declared unknown, so stale entries are not used if a later step
// fails. Without barcodes that is all that is done.
int ValidateEEInfo(MmsLibDesc* library, int withBarcodes) {
  ScsiLibConfig* c = Config(library);
  if (c == nullptr) return MMS_RC_INTERNAL;
  pkAcquireMutex(&c->mutex);
  for (int i = 0; i < c->portCount; ++i) {
    c->ports[i].useCode = USE_UNKNOWN;
    c->ports[i].barcodeState = 0;
    c->ports[i].barcode[0] = '\0';
  }
  pkReleaseMutex(&c->mutex);
  if (withBarcodes == 0) return 0;
  int rc = AuditSlots(library, 3, 1);
  // The first audit was quiet because one more try follows. The refresh between them sends an
  // inventory through ExecuteAutoOp, which retracts the port if the changer reports it open. The
  // second audit reports its failure.
  if (rc == SCSI_RC_AUDIT_NOT_READY) {
    (void)RefreshEEInfo(library);
    rc = AuditSlots(library, 3, 0);
  }
  return rc != 0 ? rc : RefreshEEInfo(library);
}

int RefreshEEInfo(MmsLibDesc* library) {
  ScsiLibConfig* c = Config(library);
  if (c == nullptr) return MMS_RC_INTERNAL;
  pkAcquireMutex(&c->mutex);
  // A library without ports gets an internal error, so callers should not ask for a refresh there.
  const int count = c->ports != nullptr ? c->portCount : 0;
  pkReleaseMutex(&c->mutex);
  if (count <= 0) return MMS_RC_INTERNAL;
  MmsAutoDesc* a = nullptr;
  int rc = MmsAcquireAuto(library, 1, OpenAutoDevice, &a);
  if (rc != 0) return rc;
  unsigned char* p = Buffer(count, SCSI_ELEMENT_RECORD);
  if (p == nullptr) {
    MmsReleaseAuto(a, CloseAutoDevice);
    return MMS_RC_NO_MEMORY;
  }
  unsigned char error[SCSI_ERROR_RECORD];
  int present = 0;
  rc = Inventory(a, 0, 0, count, 0, nullptr, nullptr, p, nullptr, 1, error, &present);
  if (rc != 0) ShowDiagMessage(a, ORVA_LBIOC_LIBRARY_INVENTORY, present ? error : nullptr);
  MmsReleaseAuto(a, CloseAutoDevice);
  if (rc == 0) {
    int found = 0;
    pkAcquireMutex(&c->mutex);
    for (int i = 0; i < count && i < c->portCount; ++i) {
      const unsigned char* rec = p + i * SCSI_ELEMENT_RECORD;
      ScsiPortInfo& e = c->ports[i];
      // Unlike a slot, a port takes its address and use code from the record each time, with no
      // comparison and no mark to preserve.
      e.elem = Word16At(rec);
      e.operatorInserted = rec[10] != 0 ? 1 : 0;
      int accessible = 0;
      e.useCode = UseCodeOf(rec, &accessible);
      e.accessible = accessible;
      if (TakeBarcode(rec, &e)) found = 1;
    }
    // The flag is only raised here, never cleared, since the slots may have set it.
    if (found) c->barcodePresent = 1;
    pkReleaseMutex(&c->mutex);
  }
  FreeBuffer(p);
  return rc;
}

// Asks for a move from the slot to itself and reads the answer from the outcome. Success or a full
// destination means a cartridge is there, an empty source means none is. For any other outcome the
// output is left untouched and an error is returned.
int TestSlotFull(MmsLibDesc* library, uint16_t slot, int* full) {
  ScsiLibConfig* c = Config(library);
  MmsAutoDesc* a = nullptr;
  int rc = MmsAcquireAuto(library, 1, OpenAutoDevice, &a);
  if (rc != 0) return rc;
  DdMoveRecord move{0, GetChangerElement(c), slot, slot, 0, 0};
  unsigned char error[SCSI_ERROR_RECORD];
  int present = 0;
  rc = ExecuteAutoOp(a, ORVA_LBIOC_MOVE_MEDIUM, &move, static_cast<int>(sizeof move), 0, error, &present);
  const int32_t cc = present ? ErrorCompletion(error) : -1;
  if (rc == 0 || cc == CC_DESTINATION_FULL) {
    *full = 1;
    rc = 0;
  } else if (cc == CC_SOURCE_EMPTY) {
    *full = 0;
    rc = 0;
  } else {
    ShowDiagMessage(a, ORVA_LBIOC_MOVE_MEDIUM, present ? error : nullptr);
    rc = SCSI_RC_DEVICE_ERROR;
  }
  MmsReleaseAuto(a, CloseAutoDevice);
  return rc;
}

// Returns 1 with the bare label, or 0 with an empty destination. Blanks around the label are
// dropped: "  ABC123  " becomes "ABC123".
int CopyValidBarcode(const char* text, int length, int element, char* destination, size_t size) {
  if (destination == nullptr || size == 0) return 0;
  destination[0] = '\0';
  if (text == nullptr || length <= 0) return 0;
  // Labels have at most 32 characters, so the 33rd byte must be a blank or a terminator. The
  // message shows at most 36 bytes, the text a record holds.
  if (length > 32 && text[32] != ' ' && text[32] != '\0') {
    outMountMsgf(8821, element, std::string(text, static_cast<size_t>(length > 36 ? 36 : length)).c_str(), 32);
    return 0;
  }
  if (length > 32) length = 32;
  // The test leaves room for the terminator: a length of 32 needs a destination of at least 33
  // bytes.
  if (static_cast<size_t>(length) >= size) {
    OUT_DIAG("Illegal barcode copy length in slot %d, len=%d.~", element, length);
    return 0;
  }
  int i = 0;
  while (i < length && text[i] == ' ') ++i;
  if (i >= length || text[i] == '\0') {
    TRACE(TR_MMSSCSI, "Barcode for volume in slot %d is all blanks.\n", element);
    return 0;
  }
  // Characters from '#' to '}' are copied, and only blanks or a terminator may follow. For "AB CD"
  // the copy stops after AB, the blank is skipped, and the C makes the label illegal.
  size_t n = 0;
  while (i < length && text[i] >= '#' && text[i] <= '}') destination[n++] = text[i++];
  destination[n] = '\0';
  while (i < length && text[i] == ' ') ++i;
  if (i >= length || text[i] == '\0') return 1;
  OUT_DIAG("Illegal non-alphanumeric character '%c' embedded in label '%s' for volume in slot %d.~", text[i],
           destination, element);
  // The part already copied is wiped, so a rejected label cannot be mistaken for a short valid
  // one.
  destination[0] = '\0';
  return 0;
}

}  // namespace mm::scsi
