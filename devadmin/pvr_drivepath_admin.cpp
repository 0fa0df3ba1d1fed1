// The device steps of defining or updating a path, a library's control
// devices or a drive's device, which the SAN layer hands down
// (san/na_calls.h), and a drive's recorded identity. The library manager's
// answers come through the device layer's drive-path vector
// (device/pvr_drivepath.h), so the device layer's tests put in their
// doubles here too.
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "devadmin/devadmin.h"
#include "device/pvr.h"
#include "device/pvr_drivepath.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "library/mm.h"
#include "san/na.h"

namespace {

const pvr::DrivePathVector& V() { return pvr::DrivePaths(); }

constexpr int kMaxDevices = 8;
constexpr size_t kMaxDeviceName = 64;

}  // namespace

// ---------------------------------------------------------------------------
// Device steps of a path definition
// ---------------------------------------------------------------------------

int pvrTestLib(tmTxnDesc* t, const char* library, int* exists, int* libType) {
  return MmsTestLib(t, library, exists, libType);
}

int pvrTestDrive(tmTxnDesc* t, const char* library, const char* drive, int* exists) {
  return MmsTestDrive(t, library, drive, exists);
}

int pvrDoesRemoteSupportLib(tmTxnDesc* t, const char* library, int destType) {
  if (destType != NA_DEST_LIBRARY && destType != NA_DEST_DRIVE) {
    OUT_DIAG("Invalid destination type %d received.", destType);
    return 0;
  }
  int exists = 0, libType = -1;
  if (t == nullptr || MmsTestLib(t, library, &exists, &libType) != 0 || exists == 0) return 0;
  if (destType == NA_DEST_LIBRARY) return libType == MMS_LIBTYPE_SCSI ? 1 : 0;
  return libType == MMS_LIBTYPE_SCSI || libType == MMS_LIBTYPE_661X || libType == MMS_LIBTYPE_ACSLS ? 1 : 0;
}

int pvrValidateDevice(tmTxnDesc*, const char* destName, int, const char* sourceName, int, int moverType,
                      char* device) {
  TRACE(TR_MMSDRIVE, "Validate the device %s from source %s to destination %s.", device != nullptr ? device : "",
        sourceName != nullptr ? sourceName : "", destName != nullptr ? destName : "");
  if (moverType != NA_DM_NAS) return 0;
  if (device == nullptr) return 21;
  void* session = pvrRemoteInitDesc(nullptr, sourceName, NA_DM_NAS);
  if (session == nullptr) return 20;
  int rc = PvrRemoteStartSession(session);
  if (rc != 0) {
    pvrRemoteFreeDesc(session);
    return rc;
  }
  char newName[65] = "";
  rc = PvrRemoteValidateDevice(session, device, newName);
  PvrRemoteEndSession(session);
  pvrRemoteFreeDesc(session);
  if (rc == 75) {
    outMsgf(8871, device, newName);
    StrCopyCut(device, kMaxDeviceName + 1, newName);
    return 0;
  }
  return rc;
}

int pvrUpdateLibrary(admCmdDesc* cmd, tmTxnDesc* t, void* catalogueArgs, const char* library,
                     const char* sourceName, int sourceKind, int moverType, const char* deviceList) {
  const char* list = deviceList != nullptr ? deviceList : "";
  TRACE(TR_MMSLIB, "Defining path from %s to %s -- device = %s ", sourceName != nullptr ? sourceName : "",
        library != nullptr ? library : "", list);
  std::vector<std::string> devices;
  size_t start = 0;
  bool bad = false;
  size_t badLength = 0;
  for (;;) {
    size_t comma = std::strchr(list + start, ',') != nullptr
                       ? static_cast<size_t>(std::strchr(list + start, ',') - list)
                       : std::strlen(list);
    std::string name(list + start, comma - start);
    if (name.empty() || name.size() > kMaxDeviceName) {
      bad = true;
      badLength = name.size();
    }
    devices.push_back(name);
    if (list[comma] == '\0') break;
    start = comma + 1;
  }
  if (bad || devices.size() > kMaxDevices) {
    TRACE(TR_MMSLIB, "Error in device string -- device count = %d, device len = %d",
          static_cast<int>(devices.size()), static_cast<int>(badLength));
    if (cmd != nullptr) outTextf(cmd->outputStream, 8366, cmd->commandName, "DEVICE");
    return 3;
  }
  TRACE(TR_MMSLIB, "Found %d devices", static_cast<int>(devices.size()));
  std::vector<const char*> names;
  for (const std::string& d : devices) {
    TRACE(TR_MMSLIB, "device = %s ", d.c_str());
    names.push_back(d.c_str());
  }
  PvrRemoteSource source{};
  StrCopyCut(source.sourceName, sizeof source.sourceName, sourceName);
  source.kind = sourceKind;
  const int dmType = sourceKind != 0 ? moverType : 0;
  int rc = V().updateLib(cmd, t, catalogueArgs, library, names.data(), static_cast<int>(names.size()), &source,
                         dmType);
  if (rc != 0) return V().translateResult(cmd, rc, library, nullptr, -1);
  return 0;
}

int pvrUpdateDrive(admCmdDesc* cmd, tmTxnDesc* t, void* catalogueArgs, const char* library, const char* drive,
                   const char* device) {
  int rc = V().updateDrive(cmd, t, catalogueArgs, library, drive, device, 65535);
  if (rc != 0) return V().translateResult(cmd, rc, library, drive, -1);
  return 0;
}

int pvrUpdateRemoteDrive(admCmdDesc* cmd, tmTxnDesc*, const char* library, const char* drive,
                         const char* sourceName, int moverType, const char* device) {
  TRACE(TR_MMSDRIVE, "Updating remote drive %s in library %s.", drive != nullptr ? drive : "",
        library != nullptr ? library : "");
  if (moverType != NA_DM_NAS) {
    TRACE(TR_MMSDRIVE, "Data mover is not for a NAS filer.");
    return 0;
  }
  int libType = 0;
  if (V().libraryType(library, &libType) != 0) {
    OUT_DIAG("Could not find library descriptor for library %s", library);
    return 71;
  }
  if (libType != MMS_LIBTYPE_661X) {
    TRACE(TR_MMSDRIVE, "Library %s is not a 661X library.", library);
    return 0;
  }
  char own[65] = "";
  admup::admGetServerName(own);
  int sourceType = NA_SOURCE_SERVER, destType = NA_DEST_DRIVE;
  int rc = naTestPath(nullptr, drive, own, library, &sourceType, &destType, 0, nullptr);
  if (rc == 0) return 0;
  if (rc != NA_RC_NO_PATH) {
    OUT_DIAG("naTestPath failed. rc=%d", rc);
    return 21;
  }
  MmsLockMutex();
  MmsDriveDesc* d = MmsFindDriveDesc(library, drive);
  void* session = d != nullptr ? d->remoteSession : nullptr;
  MmsUnlockMutex();
  if (d == nullptr) {
    OUT_DIAG("Could not find drive descriptor for drive %s", drive);
    return 146;
  }
  bool opened = false;
  if (session == nullptr) {
    session = pvrRemoteInitDesc(nullptr, sourceName, NA_DM_NAS);
    if (session == nullptr) return 20;
    if (PvrRemoteStartSession(session) != 0) {
      pvrRemoteFreeDesc(session);
      OUT_DIAG("Could not start a remote session for data mover %s", sourceName);
      return 21;
    }
    opened = true;
  }
  rc = FlagGetRemoteDevNo(session, d, device);
  if (opened) {
    PvrRemoteEndSession(session);
    pvrRemoteFreeDesc(session);
  }
  if (rc != 0) return V().translateResult(cmd, rc, library, drive, libType);
  return 0;
}

int pvrGetDriveSerial(tmTxnDesc* t, const char* library, const char* drive, char* out) {
  return MmsGetDriveSerial(t, library, drive, out);
}

int pvrGetDriveWWN(tmTxnDesc* t, const char* library, const char* drive, char* out) {
  return MmsGetDriveWWN(t, library, drive, out);
}
