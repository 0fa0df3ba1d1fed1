// The 8MM, 4MM, DLT and ECARTRIDGE device types: thin modules over the
// generic tape volume engine (device/pvr_tape_engine.cpp). Each adds its
// block sizes, the density format chosen for FORMAT=DRIVE, the estimated
// capacity from its row of the Device Support Table, the recognition of
// its drives, its device-class attributes and, for some, simpler append
// and waste queries, the DLT label format, and the ECARTRIDGE display,
// loader and older volume attributes. See device/README.md ("Tape
// volumes").
#include <cstdio>
#include <cstring>

#include "device/pvr_calls.h"
#include "device/pvr_files_int.h"
#include "device/pvr_int.h"
#include "device/pvr_platform.h"
#include "device/pvr_tape.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

// One entry per device type, handed by reference to the shared functions below, so that a single
// body of code serves each type. The PVR_TAPE_ROWS macro binds a Kind to the thin functions placed
// in the call vectors.
struct Kind {
  int devType;
  // Block size of a volume unless it is a used bit-file volume, whose size is stored in its
  // attributes, or the import/export case in BlockSize applies.
  uint32_t defaultBlock;
  uint32_t labelBlock;
  // Must equal the word at offset 20 of the probed device information; GetModel turns down the
  // drive otherwise.
  uint32_t group;
  const char* name;       // table and drive traces
  const char* volText;    // volume diagnostics
  int traceClass;
};

// 32768 is 32 KB and 262144 is 256 KB. A used bit-file volume keeps the block size recorded in its
// attributes, so a change here affects only volumes that are started afterwards or are of another
// use.
constexpr Kind k8mm{DEVTYPE_8MM, 32768, 32768, 1, "8MM", "8MM", TR_PVR8MMBASE};
constexpr Kind k4mm{DEVTYPE_4MM, 32768, 32768, 2, "4MM", "4mm", TR_PVR4MMBASE};
constexpr Kind kDlt{DEVTYPE_DLT, 262144, 262144, 4, "DLT", "DLT", TR_PVRDLTBASE};
constexpr Kind kEcart{DEVTYPE_ECARTRIDGE, 262144, 262144, 14, "ECART", "ECART", TR_PVRECARTBASE};

// Decides whether a used volume's format, block size and header format come from its stored
// attributes. CheckAttributes, BlockSize, Format and Open must agree on this test, because the
// first one vouches for the buffer that the others read.
bool BitFileUse(int use) { return use == MPUSE_BITFILE || use == MPUSE_BITFILE_NBH; }
// The low word goes first in HiLo64. For example, 0x100000002 becomes low 2 and high 1.
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

// Returns null after a trace when the table has no row for the type, so callers must test the
// result.
const DevSupInfoTable* Row(const Kind& k) {
  const DevSupInfoTable* row = pvrlib::MmsDevSupFindEntry(k.devType);
  if (row == nullptr) TRACE(k.traceClass, "Could not find entry for %s in the Device Support Table.\n", k.name);
  return row;
}

// The estimated capacity in bytes of a format (and, for 8MM, a media type).
uint64_t DefaultCapacity(const Kind& k, uint32_t format, int32_t mediaType) {
  // A result of 0 stands for "no estimate": no row, no capacity list or, for types other than 8MM,
  // no entry matching the format.
  const DevSupInfoTable* row = Row(k);
  if (row == nullptr || row->capacity == nullptr) return 0;
  const DevSupCapacity& c = *row->capacity;
  uint64_t megabytes = 0;
  // 8MM capacity depends on the cartridge, so its entries are keyed by media type. The other types
  // are keyed by density format bits.
  if (k.devType == DEVTYPE_8MM) {
    bool found = false;
    // The search runs from the end and stops at the first hit, so of two entries with the same key
    // the later one in the table wins.
    for (int i = c.capacityCount - 1; i >= 0 && !found; --i)
      if (c.capacities[i].first == static_cast<uint32_t>(mediaType)) {
        megabytes = c.capacities[i].second;
        found = true;
      }
    // An unlisted media type still gets the table's default capacity, whereas an unlisted format
    // in the other branch gives 0.
    if (!found) {
      TRACE(k.traceClass, "Could not match %u with 8MM entries in the Device Support Table.\n",
            static_cast<unsigned>(mediaType));
      megabytes = c.defaultCapacity;
    }
    // The multiplier applies only if the table lists this very pair of format and media type.
    // Without the pair the plain media capacity stands.
    bool paired = false;
    for (int i = row->typePairCount - 1; i >= 0 && !paired; --i)
      paired = row->typePairs[i].first == format && row->typePairs[i].second == static_cast<uint32_t>(mediaType);
    if (paired) {
      uint32_t multiplier = 0;
      // There is no early stop here, so the entry with the lowest index wins, the reverse of the
      // searches above. A multiplier of 0 counts as none and leaves the capacity unchanged.
      for (int i = row->typePair2Count - 1; i >= 0; --i)
        if (row->typePairs2[i].first == format) multiplier = row->typePairs2[i].second;
      if (multiplier != 0) megabytes *= multiplier;
    }
  } else {
    bool found = false;
    // An entry matches when it holds all the bits of the requested format: format 0x4 matches an
    // entry of 0x6, but format 0x6 does not match an entry of 0x4. Format 0 is excluded explicitly
    // because it would otherwise match every entry.
    for (int i = c.capacityCount - 1; i >= 0 && !found; --i)
      if ((c.capacities[i].first & format) == format && format != 0) {
        megabytes = c.capacities[i].second;
        found = true;
      }
    if (!found) {
      TRACE(k.traceClass, "Could not match %.8X with %s entries in the Device Support Table.\n", format, k.name);
      return 0;
    }
  }
  // The ratio needs an exact format match, not a bit test. The last matching entry decides, and a
  // ratio of 0 leaves the figure as it is instead of wiping it out.
  for (int i = c.ratioCount - 1; i >= 0; --i)
    if (c.ratios[i].first == format) {
      if (c.ratios[i].second != 0) megabytes *= c.ratios[i].second;
      break;
    }
  // Megabytes to bytes: 20000 becomes 20000 * 1048576 = 20971520000, which is why the sum is kept
  // in 64 bits.
  return megabytes << 20;
}

// Builds the version 5 record: version at offset 0, format at 4, block size at 8 and header format
// at 24, with the remaining bytes zero. CheckAttributes, Format, BlockSize and Open read the same
// offsets, so the layout must change in all of them together. The buffer must have room for
// PVR_VOLATTR_SIZE bytes.
void WriteAttributes(char* attr, int* attrLen, uint32_t format, uint32_t blockSize, uint32_t hdrFormat) {
  std::memset(attr, 0, PVR_VOLATTR_SIZE);
  SetFour(attr, 5);
  SetFour(attr + 4, format);
  SetFour(attr + 8, blockSize);
  SetFour(attr + 24, hdrFormat);
  *attrLen = PVR_VOLATTR_SIZE;
}

// Guards the later reads of the attributes. Only a used bit-file volume has to bring a record; for
// other volumes the buffer is not looked at and may be null.
int CheckAttributes(int empty, int use, const char* attr, const int* attrLen) {
  if (empty == 0 && BitFileUse(use)) {
    const int length = attrLen != nullptr ? *attrLen : 0;
    // A null buffer or a length under 4 yields version 0, which fails the test below. Once this
    // function returns 0 for a used bit-file volume, attr is therefore known to be non-null and of
    // full length.
    const int version = attr != nullptr && length >= 4 ? static_cast<int>(GetFour(attr)) : 0;
    if (length != PVR_VOLATTR_SIZE || version != 5) {
      OUT_DIAG("Bad volume attributes: ver=%d, len=%d.~", version, length);
      return 21;
    }
  }
  return 0;
}

uint32_t BlockSize(const Kind& k, int mode, int use, int empty, const char* attr) {
  // This case comes first, so it holds for empty and used volumes alike. In any other mode these
  // two uses fall through to the type's default block size.
  if ((use == MPUSE_IMPORTEXPORT || use == MPUSE_OBJECTSET) && mode == 1) return 32760;
  if (empty != 0 || !BitFileUse(use)) return k.defaultBlock;
  // Reads the buffer without a null test, so CheckAttributes must have succeeded first, as it has
  // in Open and Reopen.
  return GetFour(attr + 8);
}

// A result of 0 means that no density is fixed yet, either because the class names none or because
// there is no class. Open and Reopen then ask the drive for its highest density.
uint32_t Format(pvrMountDesc* mp, int use, int empty, const char* attr) {
  if (empty != 0 || !BitFileUse(use)) return mp->devClass != nullptr ? static_cast<uint32_t>(mp->devClass->format) : 0;
  return GetFour(attr + 4);
}

// Tape has one side, so twoSided is set to 0 whenever it is wanted. The table estimate depends on
// v->fmt, so the format must be settled before this is called.
void Capacity(const Kind& k, pvrMountDesc* mp, const GtsVolDesc* v, int* twoSided, HiLo64* estCapacity) {
  if (twoSided != nullptr) *twoSided = 0;
  if (estCapacity == nullptr) return;
  const pvrClassDesc* c = mp->devClass;
  // An estimate set in the device class overrides the table, even if the table has a better match
  // for the mounted volume.
  if (c != nullptr && (c->attrMask & PvrAttrBit(PVR_ATTR_ESTCAPACITY)) != 0) *estCapacity = c->estCapacity;
  else *estCapacity = H64(DefaultCapacity(k, v->fmt, v->mtype));
}

// Opens a volume through the engine and then settles what can be known only once a drive holds it:
// density, estimated capacity and header format. For an empty volume the outcome is written back
// as attributes, which a later open of the volume must present again.
int Open(const Kind& k, pvrMountDesc* mp, const char* volName, int volNameLen, int mountMode, int use, int empty,
         int* twoSided, HiLo64* estCapacity, char* attr, int* attrLen, const char* poolName, int volId) {
  if (mp == nullptr) return 21;
  // Checked before the engine is called, so that bad attributes are refused without a mount to
  // undo.
  int rc = CheckAttributes(empty, use, attr, attrLen);
  if (rc != 0) return rc;
  const uint32_t lbs = BlockSize(k, mountMode, use, empty, attr);
  uint32_t format = Format(mp, use, empty, attr);
  char name[MMS_VOLNAME_SIZE] = "";
  int length = volNameLen > 0 && volNameLen <= 4096 ? volNameLen : 0;
  if (volNameLen > 4096) return 21;
  if (length > 0) std::memcpy(name, volName, static_cast<size_t>(length));
  // The length goes by pointer and the name in a local buffer, so the caller's name is not changed
  // from here. A length of zero or less passes an empty name.
  rc = PvrGtsOpen(mp, name, &length, mountMode, use, empty, poolName, volId, format, lbs, 0);
  if (rc != 0) return rc;
  GtsVolDesc* v = PvrGtsVol(mp);
  // The density can be chosen only now, because it depends on the drive that the engine put into
  // the mount point.
  if (format == 0) {
    rc = PvrHighestDensityFormat(mp->drive, mountMode, k.devType, &format);
    if (rc != 0) {
      // The engine's open has already succeeded, so this failure has to undo it. The volume is
      // dismounted first and its descriptor freed afterwards.
      pvrlib::MmsDismountVolume(mp->drive, mp->volName, mp);
      PvrGtsFreeVolume(mp);
      return rc;
    }
    // Stored in the descriptor before Capacity and WriteAttributes run, since both take the format
    // from there.
    v->fmt = format;
  }
  Capacity(k, mp, v, twoSided, estCapacity);
  // The header format is 2 for an empty volume, the recorded value for a used bit-file volume and
  // 3 for other used volumes. SeekAppend and FmmQueryWaste derive header and position sizes from
  // it.
  if (empty != 0) v->hdrFormat = 2;
  else if (BitFileUse(use)) v->hdrFormat = static_cast<int32_t>(GetFour(attr + 24));
  else v->hdrFormat = 3;
  // Records v->fmt rather than the requested format, so a density chosen from the drive is the one
  // a later open reads back.
  if (empty != 0 && attr != nullptr && attrLen != nullptr)
    WriteAttributes(attr, attrLen, v->fmt, lbs, static_cast<uint32_t>(v->hdrFormat));
  return 0;
}

// Takes over a volume that is still mounted. It repeats the checks and choices of Open, but goes
// through the engine's reopen and needs no volume name, pool or volume number.
int Reopen(const Kind& k, pvrMountDesc* mp, int mountMode, int use, int empty, int* twoSided, HiLo64* estCapacity,
           char* attr, int* attrLen) {
  // The engine's volume descriptor must still exist from the earlier open.
  if (mp == nullptr || PvrGtsVol(mp) == nullptr) return 21;
  int rc = CheckAttributes(empty, use, attr, attrLen);
  if (rc != 0) return rc;
  const uint32_t lbs = BlockSize(k, mountMode, use, empty, attr);
  rc = PvrGtsReopen(mp, lbs, 0);
  if (rc != 0) return rc;
  GtsVolDesc* v = PvrGtsVol(mp);
  uint32_t format = Format(mp, use, empty, attr);
  if (format == 0) {
    rc = PvrHighestDensityFormat(mp->drive, mountMode, k.devType, &format);
    // Unlike Open, this leaves the volume mounted on failure. pvrOpen reacts to a failed reopen by
    // marking the mount point for dismount and closing it.
    if (rc != 0) return rc;
  }
  v->fmt = format;
  Capacity(k, mp, v, twoSided, estCapacity);
  // An emptied volume starts again with header format 2 and fresh attributes. For a used one the
  // header format set by the earlier open stays in force.
  if (empty != 0) {
    v->hdrFormat = 2;
    if (attr != nullptr && attrLen != nullptr) WriteAttributes(attr, attrLen, v->fmt, lbs, 2);
  }
  return 0;
}

// The current position as the append position (4MM, DLT, ECARTRIDGE).
int SeekAppend(const Kind& k, pvrMountDesc* mp, char* position, int* length, HiLo64* wasted) {
  // The tape is not moved here: the current position is checked and declared to be the append
  // point. The caller must therefore have positioned the volume just before, with no read or write
  // in between.
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr || position == nullptr || length == nullptr || wasted == nullptr) return 30;
  // Length of the block header in bytes: 16 for header format 1 and 48 for the others.
  const int32_t hdr = v->hdrFormat == 1 ? 16 : 48;
  TRACE(k.traceClass, "Seeking append position for %s volume %s from %u.%u.\n", k.volText, mp->volName,
        static_cast<unsigned>(v->nextBlock), static_cast<unsigned>(v->bufOffset));
  // A lost position gives 30 without a message, while the checks that follow report the broken
  // rule and give 21.
  if (v->positionLost != 0) return 30;
  if (v->lastOp != GTS_POS) {
    OUT_DIAG("Last operation not a POS operation for %s volume %s.~", k.volText, mp->volName);
    return 21;
  }
  if (v->nextBlock == pvr::kUnknownBlock) {
    OUT_DIAG("Next block is unknown for %s volume %s.~", k.volText, mp->volName);
    return 21;
  }
  // Volumes of these two uses carry no block headers, so the offset check is waived for them and
  // the position is built with offset 0.
  const bool noHeaders = mp->mpUse == MPUSE_OBJECTSET || mp->mpUse == MPUSE_BITFILE_NBH;
  // Appending has to start right behind a block header. With header format 2, for instance, the
  // buffer offset must be exactly 48.
  if (v->bufOffset != hdr && !noHeaders) {
    OUT_DIAG("Not positioned past block header for %s volume %s.~", k.volText, mp->volName);
    return 21;
  }
  *wasted = HiLo64{0, 0};
  PvrGtsBuildPos(v, k.devType, static_cast<uint32_t>(v->nextBlock), noHeaders ? 0u : static_cast<uint32_t>(hdr),
                 position, length);
  // The append point becomes the end of the tape's data, and nothing before it counts as unflushed
  // any more.
  v->eotBlock = v->nextBlock;
  v->unflushed = 0;
  return 0;
}

// Confirms that a position handed in by the caller agrees with where the volume stands. A success
// reports zero waste.
int FmmQueryWaste(pvrMountDesc* mp, const char* position, int length, HiLo64* wasted) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr || position == nullptr || wasted == nullptr) return 30;
  // Two different sizes: expected is the length of the position value, hdr the length of the block
  // header. They differ for header format 1 (12 against 16) and are both 48 for the others.
  const uint32_t expected = v->hdrFormat == 1 ? 12 : 48;
  const uint32_t hdr = v->hdrFormat == 1 ? 16 : 48;
  if (v->nextBlock == pvr::kUnknownBlock) {
    OUT_DIAG("Next block is unknown for 4mm volume %s.~", mp->volName);
    return 21;
  }
  if (length != static_cast<int>(expected)) {
    OUT_DIAG("Position value %d not expected size (%d).~", length, static_cast<int>(expected));
    return 21;
  }
  uint32_t block, offset;
  // A 12-byte position holds block and offset as plain words at 4 and 8, which may need their
  // bytes swapped. The longer form holds them at 8 and 12 and is read through GetFour.
  if (v->hdrFormat == 1) {
    char copy[12];
    std::memcpy(copy, position, 12);
    // Swapped in the local copy, because the caller's position is const and may be used again.
    if (pvr::SameByteOrder() == 0) PvrGtsFlipPos(copy);
    std::memcpy(&block, copy + 4, 4);
    std::memcpy(&offset, copy + 8, 4);
  } else {
    block = GetFour(position + 8);
    offset = GetFour(position + 12);
  }
  const bool noHeaders = mp->mpUse == MPUSE_OBJECTSET || mp->mpUse == MPUSE_BITFILE_NBH;
  // Both checks must pass before any state changes. The offset is checked first, with the header
  // length taken into account only for volumes that have headers.
  if (int rc = pvr::CheckWasteOffset(!noHeaders, false, offset, hdr); rc != 0) return rc;
  if (int rc = pvr::CheckWasteBlock(block, v->nextBlock); rc != 0) return rc;
  // After a write the block number held for the buffer no longer applies, so it is marked unknown.
  if (v->lastOp == GTS_WRITE) v->bufBlock = pvr::kUnknownBlock;
  *wasted = HiLo64{0, 0};
  return 0;
}

int ValidateAttribs(int devType, pvrClassDesc* existing, DevClassAttrib* items, int* count, int* badIndex) {
  return pvr::ValidateClassAttribs(devType, existing, items, count, badIndex,
                                   PvrAttrBit(PVR_ATTR_MAXCAPACITY) | PvrAttrBit(PVR_ATTR_DRIVELETTER));
}

// The second mask is the first plus DEVTYPE and ESTCAPACITY, so those two can be extracted but are
// not in the mask used for defaults.
int ExtractAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* r, int defaults) {
  const uint32_t defaultMask = PvrAttrBit(PVR_ATTR_FORMAT) | PvrAttrBit(PVR_ATTR_MOUNTWAIT) |
                               PvrAttrBit(PVR_ATTR_MOUNTLIMIT) | PvrAttrBit(PVR_ATTR_MOUNTRETENTION) |
                               PvrAttrBit(PVR_ATTR_PREFIX) | PvrAttrBit(PVR_ATTR_LIBRARY);
  return pvr::ExtractClassAttribs(items, count, r, defaults, defaultMask,
                                  defaultMask | PvrAttrBit(PVR_ATTR_DEVTYPE) | PvrAttrBit(PVR_ATTR_ESTCAPACITY),
                                  "ORVA");
}

// Decides whether a probed drive belongs to this type and, if so, picks up its format masks. The
// record's formats and model are written only after both checks pass.
int GetModel(const Kind& k, void* probe) {
  auto* p = static_cast<PvrModelRecord*>(probe);
  if (p == nullptr) return 30;
  uint32_t group = 0;
  // Copied bytewise because the device information is a byte area with no promise of alignment for
  // a 32-bit word.
  std::memcpy(&group, p->deviceInfo + 20, 4);
  if (p->iocInfo[0] != 'm') {
    TRACE(k.traceClass, "Invalid device type (%d) for %s drive.\n", static_cast<int>(p->iocInfo[0]), k.name);
    return 30;
  }
  if (group != k.group) {
    TRACE(k.traceClass, "Error: Drive %s device group is %d\n", p->deviceName, static_cast<int>(group));
    return 30;
  }
  std::memcpy(&p->readFormats, p->deviceInfo + 8, 4);
  std::memcpy(&p->writeFormats, p->deviceInfo + 12, 4);
  TRACE(k.traceClass, "RF=%.8X, WF=%.8X\n", p->readFormats, p->writeFormats);
  p->model = 0;
  return 0;
}

// Writes a label in a density the drive can handle. 8MM, 4MM and ECARTRIDGE use the drive's lowest
// density, while DLT first asks which medium is loaded and looks up the density for it.
int WriteLabel(const Kind& k, MmsDriveDesc* drive, const void* label) {
  const char* name = static_cast<const char*>(label);
  if (drive == nullptr || name == nullptr) return 30;
  uint32_t format = 0;
  if (k.devType != DEVTYPE_DLT) {
    int rc = PvrLowestDensityFormat(drive, 1, k.devType, &format);
    if (rc != 0) return rc;
    return PvrGtsWriteLabel(drive, 0, k.labelBlock, format, name);
  }
  int32_t media = 0;
  int rc = PvrTapeGetMediaType(drive, &media, nullptr);
  if (rc != 0) {
    TRACE(k.traceClass, "Could not obtain the media type for volume mounted on DLT drive %s.\n",
          pvrlib::MmsGetDriveString(drive));
    return rc;
  }
  const DevSupInfoTable* row = pvrlib::MmsDevSupFindEntry(k.devType);
  if (row != nullptr && row->labelFormats != nullptr) {
    // Searched from the end, and the first entry for the medium decides. If the drive cannot write
    // that density, the label fails; no further entry is tried.
    for (int i = row->labelFormats->count - 1; i >= 0; --i) {
      const DevSupPair& pair = row->labelFormats->pairs[i];
      if (pair.first != static_cast<uint32_t>(media)) continue;
      // The drive's write formats are a bit mask, so one shared bit is enough to accept the
      // density.
      if ((drive->writeFormats & pair.second) != 0) {
        TRACE(k.traceClass, "Using density format %.8X.\n", pair.second);
        return PvrGtsWriteLabel(drive, 0, 262144, pair.second, name);
      }
      TRACE(k.traceClass, "Drive %s cannot write using density format %.8X on volume %s.\n",
            pvrlib::MmsGetDriveString(drive), pair.second, name);
      outMsgf(9751, drive->device);
      return 30;
    }
  }
  // Reached when the type has no row, the row has no label formats or the medium is not listed.
  // This returns 21, against 30 for a drive that cannot write the density.
  TRACE(k.traceClass, "Could not find entry for %s in the Device Support Table.\n", "DLT");
  outMsgf(9751, drive->device);
  return 21;
}

// The ReadLabel slot: the engine's, with a label block size of 0.
int ReadLabelSlot(MmsDriveDesc* drive, pvrMountDesc* mp, char* volNameOut, void* flag) {
  return PvrGtsReadLabel(drive, mp, 0, volNameOut, static_cast<int*>(flag));
}

// The engine's slots in the vector's forms.
int SkipForwardSlot(pvrMountDesc* mp, uint32_t low, uint32_t high) {
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. High 1 and
  // low 0 give 4294967296.
  return PvrGtsSkipForward(mp, (static_cast<uint64_t>(high) << 32) | low);
}
// The engine call takes only the low word of the block count; the high word is unnamed and unused.
int SetPosSlot(pvrMountDesc* mp, int action, uint32_t low, uint32_t) { return PvrGtsSetPos(mp, action, low); }
int DecodeSenseSlot(MmsDriveDesc* drive, void* sense, void* length) {
  // A null length is passed on as 0.
  return PvrTapeDecodeCompCode(drive, static_cast<const uint8_t*>(sense),
                               length != nullptr ? *static_cast<const int*>(length) : 0);
}
int ErrorHandlerSlot(pvrMountDesc* mp, void* rc, void* operation, void* position, void* length) {
  // These three are dereferenced below and so must be present. The position is only handed on, so
  // it is not tested.
  if (rc == nullptr || operation == nullptr || length == nullptr) return 30;
  return PvrGtsErrorHandler(mp, *static_cast<const int*>(rc), *static_cast<const int*>(operation),
                            static_cast<const char*>(position), *static_cast<const int*>(length));
}
int GetVolInfoSlot(int field, void* mp, void* out) {
  return PvrGtsGetVolInfo(field, PvrGtsVol(static_cast<pvrMountDesc*>(mp)), out);
}

// ECARTRIDGE only.
int ECartAutoLoadScratch(MmsDriveDesc* drive) {
  // Two gates must open before the load is tried: the support table must list the drive's formats,
  // and the drive's own inquiry data must show the feature. A closed gate gives 30.
  if (drive == nullptr) return 30;
  const DevSupInfoTable* row = pvrlib::MmsDevSupFindEntry(DEVTYPE_ECARTRIDGE);
  if (row == nullptr) return 30;
  uint32_t value = 0;
  for (int i = row->typePairCount - 1; i >= 0; --i) {
    const DevSupPair& pair = row->typePairs[i];
    // An entry counts only if the drive can both read and write one of its formats. The loop does
    // not stop at a hit, so the lowest matching entry sets the value, which then serves only as a
    // yes or no.
    if ((pair.first & drive->readFormats) != 0 && (pair.first & drive->writeFormats) != 0) value = pair.second;
  }
  if (value == 0) {
    TRACE(TR_PVRECARTBASE, "Will not attempt auto load -- drive does not support CSL.\n");
    return 30;
  }
  // From here on the drive is open, so each way out has to close it.
  int rc = PvrOpenDrive(drive, 0, 0);
  if (rc != 0) return rc;
  uint8_t inquiry[252] = {};
  if (PvrAutoIoctl(drive->fd, pvr::ORVA_DDIOC_INQUIRY, inquiry) != 0) {
    PvrCloseDrive(drive);
    return 30;
  }
  rc = 30;
  // The feature shows in the lowest bit of inquiry byte 60. With the bit clear, rc keeps the 30
  // set above and no load is issued.
  if ((inquiry[60] & 0x01) != 0) {
    TRACE(TR_PVRECARTBASE, "Attempt auto load -- drive does support CSL.\n");
    uint8_t result[4] = {};
    // Starts at -1 so that a failed request cannot pass for success. Only a returned word of 0
    // gives 0.
    int32_t word = -1;
    if (PvrTapeIoctl(drive->fd, pvr::ORVA_MTIOC_LOAD, result, sizeof result) == 0) std::memcpy(&word, result, 4);
    rc = word == 0 ? 0 : 30;
  }
  PvrCloseDrive(drive);
  return rc;
}

int ECartDisplayMessage(MmsDriveDesc* drive, const char* volName, int kind) {
  if (drive == nullptr) return 30;
  // One control byte followed by two display fields of 8 characters, at offsets 1 and 9. The blank
  // fill pads short texts and leaves both fields empty when no text is placed.
  uint8_t request[17];
  std::memset(request, ' ', sizeof request);
  request[0] = kind == 1 ? 0x50 : 0x20;
  auto place = [&](int at, const char* text) {
    size_t n = text != nullptr ? strnlen(text, 8) : 0;
    // Centres the text in its field and cuts it at 8 characters. A 6-character name at 9 gets one
    // leading blank, (8 - 6) / 2 = 1, and fills bytes 10 to 15; with 7 characters the spare blank
    // comes last.
    std::memcpy(request + at + (8 - n) / 2, text, n);
  };
  if (kind == 1) {
    place(1, "* ORVA *");
    place(9, volName);
  }
  return PvrTapeIoctl(drive->fd, pvr::ORVA_MTIOC_DISPLAY, request, sizeof request) == 0 ? 0 : 30;
}

// Turns records of versions 1 to 3 into the version 5 record that CheckAttributes demands. The
// result replaces the input in the same buffer, which must therefore hold PVR_VOLATTR_SIZE bytes
// even though the old record has only 8 or 20.
int ECartConvVolAttr(int, unsigned char* attr, int* attrLen) {
  if (attr == nullptr || attrLen == nullptr) return 21;
  uint16_t version = 0;
  // These older records keep the version in two bytes, not the four of version 5.
  if (*attrLen >= 2) std::memcpy(&version, attr, 2);
  // The 8-byte records have no block size, so 262144 is assumed for them. Only version 3 brings
  // its own.
  uint32_t format = 0, blockSize = 262144;
  if (*attrLen >= 8) std::memcpy(&format, attr + 4, 4);
  // Version 1 holds the format in an earlier coding that has to be converted, while versions 2 and
  // 3 already hold it as used today. Version and length must fit together, so a version 2 record
  // of 20 bytes is refused.
  if (version == 1 && *attrLen == 8) {
    uint32_t converted = 0;
    if (PvrConvertFormat(DEVTYPE_ECARTRIDGE, format, &converted) != 0) return 21;
    format = converted;
  } else if (version == 2 && *attrLen == 8) {
  } else if (version == 3 && *attrLen == 20) {
    std::memcpy(&blockSize, attr + 8, 4);
  } else {
    OUT_DIAG("Bad volume attributes: ver=%d, len=%d.~", static_cast<int>(version), *attrLen);
    return 21;
  }
  // All old fields must have been read by now, since this clears the buffer first. Header format 1
  // gives these volumes 16-byte block headers in SeekAppend.
  WriteAttributes(reinterpret_cast<char*>(attr), attrLen, format, blockSize, 1);
  return 0;
}

}  // namespace

// The way in for callers that know only the device type number. A type not handled here gives 0,
// the same as a missing table entry.
uint64_t PvrTapeDefaultCapacity(int devType, uint32_t format, int32_t mediaType) {
  switch (devType) {
    case DEVTYPE_8MM: return DefaultCapacity(k8mm, format, mediaType);
    case DEVTYPE_4MM: return DefaultCapacity(k4mm, format, mediaType);
    case DEVTYPE_DLT: return DefaultCapacity(kDlt, format, mediaType);
    case DEVTYPE_ECARTRIDGE: return DefaultCapacity(kEcart, format, mediaType);
    default: return 0;
  }
}

// The rows: the module functions by type, the engine's directly.
#define PVR_TAPE_ROWS(Prefix, K, SeekSlot, QuerySlot, SkipSlot, SetPosRow, AutoLoad, Display, VolInfo, Conv)        \
  namespace {                                                                                                    \
  int Prefix##Open(pvrMountDesc* mp, const char* volName, int volNameLen, int, int mountMode, int use, int empty, \
                   int, int* twoSided, HiLo64* estCapacity, char* attr, int* attrLen, const char* pool, int volId, \
                   int) {                                                                                        \
    return Open(K, mp, volName, volNameLen, mountMode, use, empty, twoSided, estCapacity, attr, attrLen, pool,   \
                volId);                                                                                          \
  }                                                                                                              \
  int Prefix##Reopen(pvrMountDesc* mp, int mountMode, int use, int empty, int, int* twoSided, HiLo64* estCapacity, \
                     char* attr, int* attrLen) {                                                                 \
    return Reopen(K, mp, mountMode, use, empty, twoSided, estCapacity, attr, attrLen);                           \
  }                                                                                                              \
  [[maybe_unused]] int Prefix##SeekAppendPos(pvrMountDesc* mp, char* position, int* length, HiLo64* wasted) {    \
    return SeekAppend(K, mp, position, length, wasted);                                                          \
  }                                                                                                              \
  int Prefix##ValidateAttribs(int, pvrClassDesc* existing, DevClassAttrib* items, int* count, int* badIndex) {   \
    return ValidateAttribs(K.devType, existing, items, count, badIndex);                                         \
  }                                                                                                              \
  int Prefix##GetModel(void* probe) { return GetModel(K, probe); }                                               \
  int Prefix##WriteLabel(MmsDriveDesc* drive, const void* label, int) { return WriteLabel(K, drive, label); }    \
  }                                                                                                              \
  const PvrCallVectorIO Prefix##VectorIO = {                                                                     \
      .Open = Prefix##Open,                                                                                      \
      .Reopen = Prefix##Reopen,                                                                                  \
      .GetHomePos = PvrGtsGetHomePos,                                                                            \
      .GetPos = PvrGtsGetPos,                                                                                    \
      .Pos = PvrGtsPos,                                                                                          \
      .Read = PvrGtsRead,                                                                                        \
      .Write = PvrGtsWrite,                                                                                      \
      .Flush = PvrGtsFlush,                                                                                      \
      .Dismount = PvrGtsDismount,                                                                                \
      .SeekAppendPos = SeekSlot,                                                                                 \
      .QueryWaste = QuerySlot,                                                                                   \
      .AccessSide = nullptr,                                                                                     \
      .SkipForward = SkipSlot,                                                                                   \
      .PrepareClose = PvrGtsPrepareClose,                                                                        \
      .ForceEOD = PvrGtsForceEOD,                                                                                \
      .SetPos = SetPosRow,                                                                                       \
  };                                                                                                             \
  const PvrCallVectorGen Prefix##VectorGen = {                                                                   \
      .ResolveVolName = PvrGtsResolveVolName,                                                                    \
      .MatchVolName = PvrGtsMatchVolName,                                                                        \
      .ValidateAttribs = Prefix##ValidateAttribs,                                                                \
      .ExtractAttribs = ExtractAttribs,                                                                          \
      .DeleteVolume = PvrGtsDeleteVolume,                                                                        \
      .RejectVolume = PvrGtsRejectVolume,                                                                        \
      .GetDriveName = PvrGtsGetDriveName,                                                                        \
      .GetModel = Prefix##GetModel,                                                                              \
      .TestReady = PvrGtsTestReady,                                                                              \
      .EjectVolume = PvrGtsEjectVolume,                                                                          \
      .ReadLabel = ReadLabelSlot,                                                                                \
      .WriteLabel = Prefix##WriteLabel,                                                                          \
      .AutoLoadScratch = AutoLoad,                                                                               \
      .DisplayMessage = Display,                                                                                 \
      .GetVolInfo = VolInfo,                                                                                     \
      .ConvVolAttr = Conv,                                                                                       \
      .DecodeSense = DecodeSenseSlot,                                                                            \
      .ErrorHandler = ErrorHandlerSlot,                                                                          \
  };

// A null slot means that the type lacks the operation. Only 8MM fills SkipForward; where it is
// null, pvrSkipForward reads over the data instead. 8MM also uses the engine's append query, which
// leaves its generated SeekAppendPos unused, hence the maybe_unused mark in the macro.
PVR_TAPE_ROWS(Emm, k8mm, PvrGtsSeekAppendPos, PvrGtsQueryWaste, SkipForwardSlot, nullptr, nullptr, nullptr, nullptr,
              nullptr)
PVR_TAPE_ROWS(Fmm, k4mm, FmmSeekAppendPos, FmmQueryWaste, nullptr, SetPosSlot, nullptr, nullptr, nullptr, nullptr)
PVR_TAPE_ROWS(Dlt, kDlt, DltSeekAppendPos, PvrGtsQueryWaste, nullptr, SetPosSlot, nullptr, nullptr, nullptr, nullptr)
PVR_TAPE_ROWS(ECart, kEcart, ECartSeekAppendPos, PvrGtsQueryWaste, nullptr, SetPosSlot, ECartAutoLoadScratch,
              ECartDisplayMessage, GetVolInfoSlot, ECartConvVolAttr)
