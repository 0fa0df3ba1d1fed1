// Device types: their names and codes, the folding of the three LTO codes,
// and the recording-format and support answers of the Device Support Table
// (media management keeps the table). See device/README.md ("Device types").
#include <cstring>

#include "device/pvr_int.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "device/pvr_platform.h"
#include "device/pvr_media.h"

namespace {

const DevSupInfoTable* FindEntry(int devType) { return pvrlib::MmsDevSupFindEntry(PvrConvertIfOpenFormat(devType)); }

const DevSupInfoTable* LookUp(int devType) {
  const DevSupInfoTable* e = FindEntry(devType);
  if (e == nullptr)
    TRACE(TR_PVRVOL, "Could not find entry for %s in the Device Support Table.\n", PvrDevTypeString(devType));
  return e;
}

bool Supports(const MmsDriveDesc* drive, int mode, uint32_t code) {
  if ((drive->readFormats & code) != code) return false;
  return mode != 1 || (drive->writeFormats & code) == code;
}

}  // namespace

int PvrConvertIfOpenFormat(int devType) {
  return devType == DEVTYPE_LTO_NATIVE || devType == DEVTYPE_LTO_OTHER ? DEVTYPE_LTO : devType;
}

const char* PvrDevTypeString(int devType) {
  if (devType == DEVTYPE_FILE) return "FILE";
  if (devType == DEVTYPE_SERVER) return "SERVER";
  if (devType == DEVTYPE_RETIRED || devType == DEVTYPE_RETIRED_OLD) return "OMI_STK";
  const DevSupInfoTable* e = FindEntry(devType);
  if (e == nullptr) {
    TRACE(TR_PVRCLASS, "Could not find entry for %d in the Device Support Table.\n", devType);
    return "";
  }
  return e->name;
}

int PvrDevTypeSupported(int devType) {
  if (devType == DEVTYPE_FILE || devType == DEVTYPE_SERVER) return 1;
  if (PvrPlatformSupportsDevClass(devType) == 0) return 0;
  if (devType >= 8 && pvrNewDevicesEnabled() == 0) return 0;
  return 1;
}

int PvrDevTypeCode(const char* text, int32_t* devType) {
  if (text == nullptr || devType == nullptr) return 0;
  int code = -1;
  if (Abbrev(text, "FILE", 4)) {
    code = DEVTYPE_FILE;
  } else if (Abbrev(text, "SERVER", 6)) {
    code = DEVTYPE_SERVER;
  } else {
    int found = -1;
    if (pvrlib::MmsDevSupMatchDevType(text, &found) == 1) code = found;
  }
  if (code < 0) return 0;
  *devType = code;
  if (PvrDevTypeSupported(code) == 0) {
    outMsgf(8746, PvrDevTypeString(code));
    return 0;
  }
  return 1;
}

int PvrHighestDensityFormat(const MmsDriveDesc* drive, int mode, int devType, uint32_t* format) {
  const DevSupInfoTable* e = LookUp(devType);
  if (e == nullptr || drive == nullptr || format == nullptr) return 21;
  if (e->formatCount == 0) {
    *format = 0;
    return 0;
  }
  for (int i = e->formatCount - 1; i >= 0; --i) {
    if (Supports(drive, mode, e->formats[i].code)) {
      *format = e->formats[i].code;
      TRACE(TR_PVRVOL, "Highest density format = %.8X.\n", *format);
      return 0;
    }
  }
  TRACE(TR_PVRVOL, "Could not find highest density format for drive (RF=%.8X, WF=%.8X).\n", drive->readFormats,
        drive->writeFormats);
  return 21;
}

int PvrLowestDensityFormat(const MmsDriveDesc* drive, int mode, int devType, uint32_t* format) {
  const DevSupInfoTable* e = LookUp(devType);
  if (e == nullptr || drive == nullptr || format == nullptr) return 21;
  if (e->formatCount == 0) {
    *format = 0;
    return 0;
  }
  for (int i = 0; i < e->formatCount; ++i) {
    if (Supports(drive, mode, e->formats[i].code)) {
      *format = e->formats[i].code;
      TRACE(TR_PVRVOL, "Lowest density format = %.8X.\n", *format);
      return 0;
    }
  }
  TRACE(TR_PVRVOL, "Could not find lowest density format for drive (RF=%.8X, WF=%.8X).\n", drive->readFormats,
        drive->writeFormats);
  return 21;
}

int PvrDensityFormatMatch(int devType, uint32_t formatCode) {
  if (formatCode == 0) return 1;
  const DevSupInfoTable* e = LookUp(devType);
  if (e == nullptr) return 0;
  for (int i = 0; i < e->formatCount; ++i)
    if (e->formats[i].code == formatCode) return 1;
  TRACE(TR_PVRVOL, "Could not find density format %.8X.\n", formatCode);
  return 0;
}

int PvrConvertFormat(int devType, uint32_t value, uint32_t* newFormat) {
  if (newFormat == nullptr) return 21;
  if (value == 0) {
    *newFormat = 0;
    return 0;
  }
  const DevSupInfoTable* e = LookUp(devType);
  if (e == nullptr) return 21;
  for (int i = e->formatCount - 1; i >= 0; --i) {
    if (e->formats[i].code == value || e->formats[i].oldCode == value) {
      *newFormat = e->formats[i].code;
      TRACE(TR_PVRVOL, "Returning new format %.8X.\n", *newFormat);
      return 0;
    }
  }
  TRACE(TR_PVRVOL, "Could not find density format %d.\n", static_cast<int>(value));
  return 21;
}

int PvrIsTwoSidedOptical(const MmsDriveDesc* drive) {
  if (drive == nullptr) return 0;
  int t = drive->devType;
  if (t != DEVTYPE_OPTICAL && t != DEVTYPE_WORM && t != DEVTYPE_WORM12 && t != DEVTYPE_WORM14) return 0;
  const DevSupInfoTable* e = LookUp(t);
  if (e == nullptr) return 0;
  int twoSided = 0;
  for (int i = 0; i < e->formatCount && twoSided == 0; ++i) {
    const DevSupFormat& f = e->formats[i];
    bool usable = (drive->readFormats & f.code) == f.code || (drive->writeFormats & f.code) == f.code;
    if (usable && f.twoSidedA != 0 && f.twoSidedB != 0) twoSided = 1;
  }
  TRACE(TR_PVRVOL, "IsTwoSided = %d.\n", twoSided);
  return twoSided;
}

int PvrLibrarySupportsDevType(int devType, uint32_t libraryTypeBit) {
  const DevSupInfoTable* e = LookUp(devType);
  if (e == nullptr) return 0;
  int yes = (e->libKinds & libraryTypeBit) != 0 ? 1 : 0;
  TRACE(TR_PVRVOL, "Library support for %s = %d.\n", PvrDevTypeString(devType), yes);
  return yes;
}

int PvrSupportsIdleMPs(int devType) {
  if (devType == DEVTYPE_SERVER) return 1;
  const DevSupInfoTable* e = LookUp(devType);
  if (e == nullptr) return 0;
  int yes = e->idleMounts != 0 ? 1 : 0;
  TRACE(TR_PVRVOL, "Support for idle mount points for %s = %d.\n", PvrDevTypeString(devType), yes);
  return yes;
}
