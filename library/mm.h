// mm: libraries, drives and media. Each part keeps its declarations in a
// section of its own.
#pragma once

// ===========================================================================
// Library client sessions (the session-type handlers call this)
// ===========================================================================

struct SessionDescriptor;

// The session loop of a library client server (type 16) until it ends.
void SmLibraryServerSession(SessionDescriptor* session);

// ===========================================================================
// Called by the device layer (device/pvr.h)
// ===========================================================================

#include <cstdint>
#include <cstdio>

#include "kernel/date.h"

struct tmTxnDesc;
struct PvrRemoteSource;

// Start-up phases and install of media management: 0, or an error code
// (install: non-zero when its tables cannot be created).
int MmsInitPart1(int startType);
int MmsInitPart2(int startType);
int MmsInstall(tmTxnDesc* transaction, PackedDate installDate);

// Library types.
enum MmsLibType {
  MMS_LIB_MANUAL = 0,
  MMS_LIB_SCSI = 1,
  MMS_LIB_661X = 2,
  MMS_LIB_EXTERNAL = 3,
  MMS_LIB_ACSLS = 4,
  MMS_LIB_RSM = 6,
  MMS_LIB_FILE = 7,
  MMS_LIB_SHARED = 8,
};

// A drive of a library, as the device layer reads it.
struct MmsDriveDesc {
  char name[31];
  char libraryName[31];
  char deviceName[4097];    // device special file
  int32_t devType;
  int32_t descriptor;       // open descriptor, -1 when not open
  int32_t isOpen;
  uint32_t readFormats;     // read-format mask
  uint32_t writeFormats;    // write-format mask
  void* remoteSession;      // data-mover session, or null for a local drive
};

// The Device Support Table: one entry per device type, ended by an entry of
// device type 26.
struct DevSupFormat {
  uint32_t code;        // bit mask, one bit per format
  uint32_t altValue;    // the value by which an older definition named it
  int32_t twoSidedA;    // both non-zero for a two-sided format
  int32_t twoSidedB;
  const char* name;     // FORMAT value of DEFINE DEVCLASS
};
struct DevSupInfo {
  int32_t devType;
  const char* name;
  int32_t minLength;        // shortest abbreviation of the name
  uint32_t libTypeMask;     // bit n: a library of type n may hold drives of this type
  int32_t numFormats;
  const DevSupFormat* formats;  // lowest density first
  int32_t idleMPs;          // 1: the type keeps idle mount points
  int32_t enabled;          // 1: supported on this platform
};
extern const DevSupInfo* DevSupInfoTable;

int MmsTestLibraryAutomated(const char* library);
int MmsTestLibtypeLanfree(const char* library, int* exists, int* libType, int* lanFree, int* cachedLanFree);
int MmsCheckDrivesForMP(const char* library, int devType, int* usable, int* polled,
                        const PvrRemoteSource* remoteSource);
int MmsAcquireDriveList(const char* library);
void MmsReleaseDriveList(const char* library);
int MmsAcquireDrivePath(void* unused, MmsDriveDesc* drive, const char* sourceName, int* sourceType, int* out,
                        int a, int b);
int MmsCheckAvailableDrives(const char* library, int devType, int* count, int* second,
                            const PvrRemoteSource* remoteSource);
int MmsIsValidLibName(const char* name);
int MmsServerInUse(const char* server);
const char* MmsGetDriveString(const MmsDriveDesc* drive);
int MmsWriteLibs(tmTxnDesc* transaction, FILE* file, int options);
int MmsWriteDrives(tmTxnDesc* transaction, FILE* file, int options);
int MmsWriteLibInventory(tmTxnDesc* transaction, FILE* file, int options);
