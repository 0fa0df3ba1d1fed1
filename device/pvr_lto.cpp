// The LTO front (row 21 of both vectors): an LTO class holds drives of the
// Kltape driver (device type 20, the native engine) and of the product's
// driver (device type 22, the generic engine); the front mounts each
// volume and hands every operation to the row of the drive that holds it.
// Also LTO on the product driver (row 22) on the generic tape engine. Both
// engines use the same positions and block headers. See device/README.md
// ("Native tape volumes").
#include <cstring>

#include "device/pvr_calls.h"
#include "device/pvr_int.h"
#include "device/pvr_kltape.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

// Longest volume name accepted here. Buffers that must hold a terminated name or label of this
// length need one byte more.
constexpr int kMaxName = 32;
constexpr uint32_t kExportBlock = 32760;
constexpr uint32_t kLargeBlock = 262144;
// 16777216 bytes, the largest block size CheckAttributes accepts from stored attributes.
constexpr uint32_t kMaxBlock = 16u << 20;

bool BitfileUse(int use) { return use == MPUSE_BITFILE || use == MPUSE_BITFILE_NBH; }
// Object set volumes and the NBH bitfile use have no block headers. The append and waste checks
// then expect a header size of 0.
bool HasHeaders(const pvrMountDesc* mp) { return mp->mpUse != MPUSE_OBJECTSET && mp->mpUse != MPUSE_BITFILE_NBH; }
// Splits a value with the low word first: 4294967301 gives {5, 1}. OLtoSkipForward joins the words
// the other way round.
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
// 0 stands for "no format given", also when there is no class; the drive or the medium then
// decides the format.
uint32_t ClassFormat(const pvrMountDesc* mp) {
  return mp->devClass != nullptr ? static_cast<uint32_t>(mp->devClass->format) : 0;
}
uint64_t ClassCapacity(const pvrMountDesc* mp) {
  const pvrClassDesc* c = mp->devClass;
  return c != nullptr ? (static_cast<uint64_t>(c->estCapacity.hi) << 32) | c->estCapacity.lo : 0;
}

// Gate for everything that later reads the attributes. Only a filled bitfile volume has to bring
// them; other uses and empty volumes pass with 0. The words used are the version at offset 0,
// format at 4, block size at 8 and header format at 24. Once this returns 0 for a filled bitfile
// volume, callers read those offsets without testing the pointer again.
int CheckAttributes(int use, int empty, const char* attr, const int* attrLen, const char* where) {
  if (!BitfileUse(use) || empty != 0) return 0;
  const int length = attrLen != nullptr ? *attrLen : 0;
  const int version = attr != nullptr && length >= 4 ? static_cast<int>(GetFour(attr)) : 0;
  // Words are read only when the given length covers them; a short or null record yields 0 and
  // fails the test below.
  const uint32_t block = attr != nullptr && length >= 12 ? GetFour(attr + 8) : 0;
  if (length != PVR_VOLATTR_SIZE || version != 5 || block == 0 || block > kMaxBlock) {
    TRACE(TR_PVRNTP, "%s: ", where);
    OUT_DIAG("Bad volume attributes: ver=%d, len=%d.~", version, length);
    return 21;
  }
  return 0;
}

// Call after CheckAttributes has passed, because the last line reads the attributes unguarded.
// Import/export and object set volumes in mode 1 get 32760 bytes even when empty; other empty
// volumes and other uses get 262144; a filled bitfile volume keeps the block size it was written
// with.
uint32_t BlockSize(int mountMode, int use, int empty, const char* attr) {
  if ((use == MPUSE_IMPORTEXPORT || use == MPUSE_OBJECTSET) && mountMode == 1) return kExportBlock;
  if (empty != 0 || !BitfileUse(use)) return kLargeBlock;
  return GetFour(attr + 8);
}

// Fills the record that a later open of the volume passes to CheckAttributes, so version 5 and the
// offsets must stay in step with it. The caller's buffer must hold PVR_VOLATTR_SIZE bytes. The 2
// at offset 24 is the header format the open gives an empty volume.
void NewAttributes(uint32_t format, uint32_t block, char* attr, int* attrLen) {
  if (attr == nullptr || attrLen == nullptr) return;
  std::memset(attr, 0, PVR_VOLATTR_SIZE);
  SetFour(attr, 5);
  SetFour(attr + 4, format);
  SetFour(attr + 8, block);
  SetFour(attr + 24, 2);
  *attrLen = PVR_VOLATTR_SIZE;
}

// The row of the drive that holds the mount point's volume, or null after
// the trace.
const PvrCallVectorIO* DriveRow(pvrMountDesc* mp) {
  if (mp == nullptr || mp->drive == nullptr) {
    TRACE(TR_PVRNTP, "No Drive Descriptor.\n");
    return nullptr;
  }
  const int t = mp->drive->devType;
  // Only the two drive types are forwarded to; another type, such as the front's own 21, gets no
  // row.
  if (t != DEVTYPE_LTO_NATIVE && t != DEVTYPE_LTO_OTHER) return nullptr;
  return PvrIORow(t);
}

// The volume record must go back to the engine that made it, so the drive type selects the free
// routine. A mount point without a drive takes the native one.
void FreeEngineVolume(pvrMountDesc* mp) {
  if (mp->drive != nullptr && mp->drive->devType == DEVTYPE_LTO_OTHER) PvrGtsFreeVolume(mp);
  else NtpFreeVolume(mp);
  mp->volume = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// The front
// ---------------------------------------------------------------------------

namespace {

// The engine is unknown until a drive has been assigned, so the volume is mounted first and the
// drive's row opens it afterwards. The label is read last, through the opened volume.
int LtoOpen(pvrMountDesc* mp, const char* volName, int volNameLen, int side, int mountMode, int use, int empty,
            int firstUse, int* twoSided, HiLo64* estCapacity, char* volAttr, int* volAttrLen, const char* poolName,
            int volId, int serverId) {
  if (mp == nullptr) return 21;
  TRACE(TR_PVRNTP, "Entering LTO open.\n");
  uint32_t format = ClassFormat(mp);
  if (BitfileUse(use) && empty == 0) {
    int rc = CheckAttributes(use, empty, volAttr, volAttrLen, "pvrlto");
    if (rc != 0) return rc;
    // A filled volume must get a drive that supports the format it was written in, so its stored
    // format replaces the class's in the mount request.
    format = GetFour(volAttr + 4);
  }
  char name[MMS_VOLNAME_SIZE] = "";
  bool named = false;
  int rc = NtpMountName(volName, volNameLen, kMaxName, TR_PVRNTP, use, mountMode, volId, name, &named);
  if (rc != 0) return rc;
  TRACE(TR_PVRNTP, "Opening tape volume %s; fmt=%.8X.\n", name, static_cast<unsigned>(format));
  // Without a name the request asks for a scratch volume, and the mount writes the chosen name
  // into the buffer.
  MmsMountReq request{0, named ? 0 : 1, empty, use, static_cast<int32_t>(format), mountMode};
  rc = pvrlib::MmsMountVolume(name, poolName, &request, mp);
  if (rc != 0) return rc;
  TRACE(TR_PVRNTP, "Mounted volume %s.\n", name);
  const PvrCallVectorIO* row = DriveRow(mp);
  if (row == nullptr || row->Open == nullptr) {
    if (mp->drive != nullptr) pvrlib::MmsDismountVolume(mp->drive, name, mp);
    return 21;
  }
  // The engine gets the name from the mount buffer, not the caller's argument, so a scratch volume
  // is opened under its real name.
  rc = row->Open(mp, name, static_cast<int>(strnlen(name, kMaxName)), side, mountMode, use, empty, firstUse,
                 twoSided, estCapacity, volAttr, volAttrLen, poolName, volId, serverId);
  if (rc != 0) return rc;
  char label[kMaxName + 1] = "";
  if (PvrReadLabel(mp->drive, mp, label, nullptr) != 0) {
    // The volume is already open in the engine here, so a failed label read needs both steps: the
    // dismount, then the release of the engine's record.
    pvrlib::MmsDismountVolume(mp->drive, mp->volName, mp);
    FreeEngineVolume(mp);
    return 3;
  }
  return 0;
}

// Defines one forwarding method per slot. The row is looked up again on each call, so the mount
// point's current drive decides. A missing row or an empty slot gives 21. Args must repeat Params
// in order.
#define LTO_FORWARD(Slot, Params, Args)   \
  int Lto##Slot Params {                  \
    const PvrCallVectorIO* row = DriveRow(mp); \
    if (row == nullptr || row->Slot == nullptr) return 21; \
    return row->Slot Args;                \
  }

LTO_FORWARD(Reopen,
            (pvrMountDesc * mp, int mode, int use, int empty, int first, int* two, HiLo64* cap, char* attr, int* len),
            (mp, mode, use, empty, first, two, cap, attr, len))
LTO_FORWARD(GetHomePos, (pvrMountDesc * mp, char* p, int* l), (mp, p, l))
LTO_FORWARD(GetPos, (pvrMountDesc * mp, char* p, int* l), (mp, p, l))
LTO_FORWARD(Pos, (pvrMountDesc * mp, const char* p, int l, HiLo64* d), (mp, p, l, d))
LTO_FORWARD(Read, (pvrMountDesc * mp, void* b, int n, int* got), (mp, b, n, got))
LTO_FORWARD(Write, (pvrMountDesc * mp, const void* b, int n, int* done), (mp, b, n, done))
LTO_FORWARD(Flush, (pvrMountDesc * mp), (mp))
LTO_FORWARD(Dismount, (pvrMountDesc * mp), (mp))
LTO_FORWARD(SeekAppendPos, (pvrMountDesc * mp, char* p, int* l, HiLo64* w), (mp, p, l, w))
LTO_FORWARD(QueryWaste, (pvrMountDesc * mp, const char* p, int l, HiLo64* w), (mp, p, l, w))
LTO_FORWARD(SkipForward, (pvrMountDesc * mp, uint32_t lo, uint32_t hi), (mp, lo, hi))
LTO_FORWARD(PrepareClose, (pvrMountDesc * mp), (mp))
LTO_FORWARD(SetPos, (pvrMountDesc * mp, int a, uint32_t lo, uint32_t hi), (mp, a, lo, hi))

// ---------------------------------------------------------------------------
// LTO on the product driver
// ---------------------------------------------------------------------------

int SettleMediaFormat(pvrMountDesc* mp, GtsVolDesc* v, int mountMode, uint32_t* format) {
  // Fits the requested format to the mounted medium while keeping the compressed or uncompressed
  // choice; 0 counts as compressed. A request for 8 on media type 387 becomes 2, and a request for
  // 1 on type 394 becomes 4.
  const bool compressed = *format == 2 || *format == 8 || *format == 0;
  if (v->mtype == 387) {
    *format = compressed ? 2 : 1;
  } else if (v->mtype == 394) {
    *format = compressed ? 8 : 4;
  } else {
    OUT_DIAG("Could not determine media type, using drive's highest known format~");
    // With an unknown medium a non-zero request is kept; only 0 is replaced by the drive's highest
    // format.
    if (*format == 0) return PvrHighestDensityFormat(mp->drive, mountMode, DEVTYPE_LTO_OTHER, format);
  }
  return 0;
}

int OLtoOpen(pvrMountDesc* mp, const char* volName, int volNameLen, int, int mountMode, int use, int empty, int, int*,
             HiLo64* estCapacity, char* volAttr, int* volAttrLen, const char* poolName, int volId, int) {
  if (mp == nullptr) return 21;
  int rc = CheckAttributes(use, empty, volAttr, volAttrLen, "pvrotherlto");
  if (rc != 0) return rc;
  const uint32_t block = BlockSize(mountMode, use, empty, volAttr);
  uint32_t format = empty != 0 || !BitfileUse(use) ? ClassFormat(mp) : GetFour(volAttr + 4);
  char name[MMS_VOLNAME_SIZE] = "";
  // A null or empty name becomes length 0, and one over 32 bytes is refused before the copy. The
  // zeroed buffer keeps the copied name terminated.
  int length = volNameLen > 0 && volNameLen <= kMaxName && volName != nullptr ? volNameLen : 0;
  if (volNameLen > kMaxName) return 21;
  if (length > 0) std::memcpy(name, volName, static_cast<size_t>(length));
  rc = PvrGtsOpen(mp, name, &length, mountMode, use, empty, poolName, volId, format, block, 0);
  if (rc != 0) return rc;
  GtsVolDesc* v = PvrGtsVol(mp);
  v->reserved = empty;
  // The medium type is in the engine's volume record, so the format can be settled only after the
  // engine's open. The capacity and the new attributes below depend on the settled value.
  rc = SettleMediaFormat(mp, v, mountMode, &format);
  if (rc != 0) {
    pvrlib::MmsDismountVolume(mp->drive, mp->volName, mp);
    PvrGtsFreeVolume(mp);
    return rc;
  }
  v->fmt = format;
  const uint64_t est = ClassCapacity(mp);
  if (estCapacity != nullptr) *estCapacity = H64(est != 0 ? est : OLtoDefaultCapacity(format));
  // The header format selects the header size and the position layout: 2 for an empty volume, the
  // stored word for a filled bitfile volume, 3 for other uses.
  if (empty != 0) v->hdrFormat = 2;
  else if (BitfileUse(use)) v->hdrFormat = static_cast<int32_t>(GetFour(volAttr + 24));
  else v->hdrFormat = 3;
  // Stores the settled format, not the requested one, so that the next open of the filled volume
  // starts from what was used.
  if (empty != 0) NewAttributes(format, block, volAttr, volAttrLen);
  return 0;
}

// Reuses the existing volume record and does not consult the medium type again; only a format of 0
// is resolved, from the drive. A filled volume keeps the header format already in the record.
int OLtoReopen(pvrMountDesc* mp, int mountMode, int use, int empty, int, int*, HiLo64* estCapacity, char* volAttr,
               int* volAttrLen) {
  int rc = CheckAttributes(use, empty, volAttr, volAttrLen, "pvrotherlto");
  if (rc != 0) return rc;
  const uint32_t block = BlockSize(mountMode, use, empty, volAttr);
  rc = PvrGtsReopen(mp, block, 0);
  if (rc != 0) return rc;
  GtsVolDesc* v = PvrGtsVol(mp);
  v->reserved = empty;
  uint32_t format = empty != 0 || !BitfileUse(use) ? ClassFormat(mp) : GetFour(volAttr + 4);
  if (format == 0) {
    rc = PvrHighestDensityFormat(mp->drive, mountMode, DEVTYPE_LTO_OTHER, &format);
    if (rc != 0) return rc;
  }
  v->fmt = format;
  const uint64_t est = ClassCapacity(mp);
  if (estCapacity != nullptr) *estCapacity = H64(est != 0 ? est : OLtoDefaultCapacity(format));
  if (empty != 0) {
    v->hdrFormat = 2;
    NewAttributes(format, block, volAttr, volAttrLen);
  }
  return 0;
}

// Header format 1 has 20-byte headers, the others 48. Volumes without headers give 0.
uint32_t OLtoHdrSize(const pvrMountDesc* mp, const GtsVolDesc* v) {
  if (!HasHeaders(mp)) return 0;
  return v->hdrFormat == 1 ? 20u : 48u;
}

// Turns the current position into the append position and moves no tape. It therefore insists on a
// preceding POS, a known next block and, with headers, a buffer offset just past the header. With
// next block 120 and header format 2 the result is block 120, offset 48. Nothing is wasted, so
// that count is 0.
int OLtoSeekAppendPos(pvrMountDesc* mp, char* position, int* length, HiLo64* wasted) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr || position == nullptr || length == nullptr || wasted == nullptr || v->positionLost != 0)
    return 30;
  if (v->lastOp != GTS_POS) {
    OUT_DIAG("Last operation not a POS operation for LTO volume %s.~", mp->volName);
    return 21;
  }
  if (v->nextBlock == pvr::kUnknownBlock) {
    OUT_DIAG("Next block is unknown for LTO volume %s.~", mp->volName);
    return 21;
  }
  const uint32_t hdr = OLtoHdrSize(mp, v);
  if (HasHeaders(mp) && v->bufOffset != static_cast<int32_t>(hdr)) {
    OUT_DIAG("Not positioned past block header for LTO volume %s.~", mp->volName);
    return 21;
  }
  TRACE(TR_PVRNTP, "Seeking append position for LTO volume %s from %u.%u.\n", mp->volName,
        static_cast<unsigned>(v->nextBlock), static_cast<unsigned>(v->bufOffset));
  v->unflushed = 0;
  *wasted = HiLo64{0, 0};
  NtpBuildTapePos(position, length, static_cast<uint32_t>(v->nextBlock), hdr, v->hdrFormat);
  // Remembers the append block as the end of the written data.
  v->eotBlock = v->nextBlock;
  return 0;
}

int OLtoQueryWaste(pvrMountDesc* mp, const char* position, int length, HiLo64* wasted) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr || position == nullptr || wasted == nullptr) return 30;
  uint32_t block = 0, offset = 0;
  // Decoded before the checks so that the trace can show block and offset; both stay 0 if decoding
  // fails, which is reported further down.
  const bool decoded = NtpDecodeTapePos(position, length, v->hdrFormat, &block, &offset);
  TRACE(TR_PVRNTP, "Querying wasted space for LTO volume %s from %u.%u.\n", mp->volName, block, offset);
  if (v->nextBlock == pvr::kUnknownBlock) {
    OUT_DIAG("Next block is unknown for LTO volume %s.~", mp->volName);
    return 21;
  }
  if (!decoded) {
    OUT_DIAG("Position value %d not expected size (%d).~", length, v->hdrFormat == 1 ? 12 : 48);
    return 21;
  }
  const uint32_t hdr = OLtoHdrSize(mp, v);
  // The offset must suit the header size and the block must suit the next block; a non-zero code
  // from either check goes back unchanged.
  if (int rc = pvr::CheckWasteOffset(HasHeaders(mp), false, offset, hdr); rc != 0) return rc;
  if (int rc = pvr::CheckWasteBlock(block, v->nextBlock); rc != 0) return rc;
  // After a write the buffer is no longer taken to hold a known block.
  if (v->lastOp == GTS_WRITE) v->bufBlock = pvr::kUnknownBlock;
  *wasted = HiLo64{0, 0};
  return 0;
}

int OLtoSkipForward(pvrMountDesc* mp, uint32_t low, uint32_t high) {
  return PvrGtsSkipForward(mp, (static_cast<uint64_t>(high) << 32) | low);
}
int OLtoSetPos(pvrMountDesc* mp, int action, uint32_t low, uint32_t) { return PvrGtsSetPos(mp, action, low); }

int OLtoReadLabel(MmsDriveDesc* drive, pvrMountDesc* mp, char* out, void* flag) {
  int local = 0;
  // The flag is optional for the caller; the engine gets a local one in its place.
  return PvrGtsReadLabel(drive, mp, 0, out, flag != nullptr ? static_cast<int*>(flag) : &local);
}

int OLtoWriteLabel(MmsDriveDesc* drive, const void* label, int) {
  uint32_t format = 0;
  // The label is written in the lowest format the drive offers for mode 1. If none is found, the
  // call ends before anything is written.
  int rc = PvrLowestDensityFormat(drive, 1, DEVTYPE_LTO_OTHER, &format);
  if (rc != 0) return rc;
  return PvrGtsWriteLabel(drive, 0, kLargeBlock, format, static_cast<const char*>(label));
}

int OLtoDecodeSense(MmsDriveDesc* drive, void* sense, void* length) {
  return PvrTapeDecodeCompCode(drive, static_cast<const uint8_t*>(sense),
                               length != nullptr ? *static_cast<const int*>(length) : 0);
}
int OLtoErrorHandler(pvrMountDesc* mp, void* rc, void* operation, void* position, void* length) {
  // The generic slot passes values by pointer, so each one dereferenced below must be present. The
  // position goes on as it is.
  if (rc == nullptr || operation == nullptr || length == nullptr) return 30;
  return PvrGtsErrorHandler(mp, *static_cast<const int*>(rc), *static_cast<const int*>(operation),
                            static_cast<const char*>(position), *static_cast<const int*>(length));
}
int OLtoPrepareClose(pvrMountDesc* mp) { return PvrGtsPrepareClose(mp); }

int LtoConvVolAttr(int devType, unsigned char* attr, int* length) { return NtpConvVolAttr(devType, attr, length); }

}  // namespace

// Accepts a drive only if the first information byte is 'm' and the device group is 15. The format
// masks and the model are set after both tests, so a refused record keeps its values.
int OLtoGetModel(void* record) {
  auto* p = static_cast<PvrModelRecord*>(record);
  if (p == nullptr) return 30;
  uint32_t group = 0;
  std::memcpy(&group, p->deviceInfo + 20, 4);
  if (p->iocInfo[0] != 'm') {
    TRACE(TR_PVRNTP, "Invalid device type (%d) for LTO drive.\n", static_cast<int>(p->iocInfo[0]));
    return 30;
  }
  if (group != 15) {
    TRACE(TR_PVRNTP, "Error: Drive %s device group is %d\n", p->deviceName, static_cast<int>(group));
    return 30;
  }
  // Copied bytewise because the words lie inside a byte array with no promise of alignment.
  std::memcpy(&p->readFormats, p->deviceInfo + 8, 4);
  std::memcpy(&p->writeFormats, p->deviceInfo + 12, 4);
  TRACE(TR_PVRNTP, "RF=%.8X, WF=%.8X\n", p->readFormats, p->writeFormats);
  p->model = 0;
  return 0;
}

const PvrCallVectorIO LtoVectorIO = {
    .Open = LtoOpen,
    .Reopen = LtoReopen,
    .GetHomePos = LtoGetHomePos,
    .GetPos = LtoGetPos,
    .Pos = LtoPos,
    .Read = LtoRead,
    .Write = LtoWrite,
    .Flush = LtoFlush,
    .Dismount = LtoDismount,
    .SeekAppendPos = LtoSeekAppendPos,
    .QueryWaste = LtoQueryWaste,
    .AccessSide = nullptr,
    .SkipForward = LtoSkipForward,
    .PrepareClose = LtoPrepareClose,
    .ForceEOD = nullptr,
    .SetPos = LtoSetPos,
};

// The drive slots, such as GetModel, ReadLabel and ErrorHandler, are null: each drive has type 20
// or 22 and is served by that type's row. Callers must test a slot before using it.
const PvrCallVectorGen LtoVectorGen = {
    .ResolveVolName = PvrGtsResolveVolName,
    .MatchVolName = PvrGtsMatchVolName,
    .ValidateAttribs = NtpValidateAttribs,
    .ExtractAttribs = NtpExtractAttribs,
    .DeleteVolume = NtpDeleteVolume,
    .RejectVolume = NtpRejectVolume,
    .GetDriveName = NtpGetDriveName,
    .GetModel = nullptr,
    .TestReady = nullptr,
    .EjectVolume = nullptr,
    .ReadLabel = nullptr,
    .WriteLabel = nullptr,
    .AutoLoadScratch = nullptr,
    .DisplayMessage = nullptr,
    .GetVolInfo = nullptr,
    .ConvVolAttr = LtoConvVolAttr,
    .DecodeSense = nullptr,
    .ErrorHandler = nullptr,
};

// Slots that need no LTO rule point straight at the generic engine; the OLto functions add
// formats, header sizes or argument conversion.
const PvrCallVectorIO OLtoVectorIO = {
    .Open = OLtoOpen,
    .Reopen = OLtoReopen,
    .GetHomePos = PvrGtsGetHomePos,
    .GetPos = PvrGtsGetPos,
    .Pos = PvrGtsPos,
    .Read = PvrGtsRead,
    .Write = PvrGtsWrite,
    .Flush = PvrGtsFlush,
    .Dismount = PvrGtsDismount,
    .SeekAppendPos = OLtoSeekAppendPos,
    .QueryWaste = OLtoQueryWaste,
    .AccessSide = nullptr,
    .SkipForward = OLtoSkipForward,
    .PrepareClose = OLtoPrepareClose,
    .ForceEOD = nullptr,
    .SetPos = OLtoSetPos,
};

// The volume and attribute slots match the front's vector, so a volume is treated alike through
// either row; the drive slots are filled here.
const PvrCallVectorGen OLtoVectorGen = {
    .ResolveVolName = PvrGtsResolveVolName,
    .MatchVolName = PvrGtsMatchVolName,
    .ValidateAttribs = NtpValidateAttribs,
    .ExtractAttribs = NtpExtractAttribs,
    .DeleteVolume = NtpDeleteVolume,
    .RejectVolume = NtpRejectVolume,
    .GetDriveName = NtpGetDriveName,
    .GetModel = OLtoGetModel,
    .TestReady = PvrGtsTestReady,
    .EjectVolume = PvrGtsEjectVolume,
    .ReadLabel = OLtoReadLabel,
    .WriteLabel = OLtoWriteLabel,
    .AutoLoadScratch = nullptr,
    .DisplayMessage = nullptr,
    .GetVolInfo = nullptr,
    .ConvVolAttr = LtoConvVolAttr,
    .DecodeSense = OLtoDecodeSense,
    .ErrorHandler = OLtoErrorHandler,
};
