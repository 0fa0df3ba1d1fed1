// The records of the libraries, drives and control devices that media
// management keeps and the device layer reads: the descriptors, their
// attribute records, the mount request a device type hands to the library
// type and the Device Support Information Table. Media management
// (library/mm.h) creates, fills and frees them; the drive engines read them
// and keep their own words in a drive descriptor.
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "kernel/pk.h"

struct tmTxnDesc;

// Library type codes (`libType` of a library).
enum MmsLibTypeCode {
  MMS_LIBTYPE_MANUAL = 0,
  MMS_LIBTYPE_SCSI = 1,
  MMS_LIBTYPE_661X = 2,
  MMS_LIBTYPE_EXTERNAL = 3,
  MMS_LIBTYPE_ACSLS = 4,
  MMS_LIBTYPE_LEGACY = 5,
  MMS_LIBTYPE_RSM = 6,
  MMS_LIBTYPE_FILE = 7,
  MMS_LIBTYPE_SHARED = 8,
};

// Media-management return codes used by the core.
enum MmsResult {
  MMS_RC_NO_MEMORY_INIT = 130,   // start-up without memory
  MMS_RC_NO_MEMORY = 131,
  MMS_RC_INTERNAL = 132,         // internal or catalogue failure
  MMS_RC_NO_LIBRARY = 145,
  MMS_RC_NOT_SUPPORTED = 150,    // the library type has no such operation
  MMS_RC_LIB_DELETING = 242,
};

// Change states of a library descriptor.
constexpr int MMS_LIB_BEING_DELETED = 2;

// Library states and the autochanger of an automated library. Every field
// of these records is read and written under the media-management mutex.
constexpr int MMS_LIB_STABLE = 0;
constexpr int MMS_LIB_BEING_UPDATED = 1;

struct MmsDriveDesc;
struct MmsAutoDesc;

// One control device (medium changer, control point) of a library.
struct MmsAutoDesc {
  MmsAutoDesc* prev;
  MmsAutoDesc* next;
  char dev[65];              // device name of the control device
  struct MmsLibDesc* library;
  int32_t handle;            // open device, -1 while closed
  int32_t busy;              // one operation holds it
  int32_t online;
  char sourceName[65];       // server or data mover it is reached from; "$$LOCALSERVER$$" this server
  int32_t sourceType;        // 2 server, 3 data mover
  int32_t dmType;            // 1 NAS data mover, 0 a server
};

// A library, on the libList of the media-management block (library/
// mms_library.cpp creates and destroys it).
struct MmsLibDesc {
  MmsLibDesc* prev;
  MmsLibDesc* next;
  int32_t mode;              // 0 from the catalogue, 1 in memory only
  int32_t changeState;       // MMS_LIB_STABLE, MMS_LIB_BEING_UPDATED, MMS_LIB_BEING_DELETED
  char name[32];             // library name, 1 to 30 characters
  int32_t libType;           // MmsLibTypeCode
  int32_t online;
  int32_t referenceCount;    // operations using the library; never below 0
  void* libraryExtension;    // the library type's own record
  int32_t acsId;
  uint16_t scratchCategory;
  uint16_t privateCategory;
  char externalManager[4100];
  int32_t lanFree;
  int32_t lanFreePathExists;
  int32_t obeyMountRetention;
  char mediaType[65];
  char primaryLibManager[65];
  char secondaryLibManager[65];
  char wwn[17];
  char serial[65];
  int32_t shared;            // this server manages the library for library clients
  int32_t noDrives;          // 1 while driveList is empty
  int32_t basicCfgBuilt;
  int32_t libInfoBuild;
  int32_t definingPathToLibrary;
  int32_t addLibPath;        // a path change's Begin call runs: path tests and marks are skipped
  int32_t updateCount;
  ConditionHandle updateDone;
  int32_t initializing;
  ConditionHandle initDone;
  MmsDriveDesc* driveHead;   // the drive list
  MmsDriveDesc* driveTail;
  int32_t allDrivesAlike;
  ConditionHandle driveAvailable;
  int32_t borrowedDrives;
  int32_t driveListBusy;     // the drive-list mark
  ConditionHandle driveListFree;
  MmsAutoDesc* autoHead;     // the autochanger list
  MmsAutoDesc* autoTail;
  ConditionHandle autochangerFree;
  int32_t autoLabel;
  int32_t autoLabelOverwrite;
  int32_t remoteLib;
  void* remoteSession;
  tmTxnDesc* txnContext;     // the transaction of a define, update or delete in progress
  // SHARED libraries (library/mms_shared_lib.cpp).
  int32_t initialized;       // initialised with its library manager
  int32_t drivesFromManager; // no drives of its own: each mount brings its drive
};

// A drive, one per drive of a library, on the drive list of its library
// (library/mms_drive.cpp creates and destroys it).
struct MmsDriveDesc {
  MmsDriveDesc* prev;
  MmsDriveDesc* next;
  int32_t mode;              // 0 from this server's catalogue, 1 in memory only
  char name[32];             // drive name, 1 to 30 characters, upper case
  char device[68];           // device special file through the current path; "FILE" for a FILE drive
  char displayName[100];     // "name (device)", used in messages
  char wwn[20];
  char serial[68];
  MmsLibDesc* library;       // the owning library
  void* libTypeData;         // the library type's data for the drive
  int32_t pathDevType;       // device type through the path in use
  int32_t devType;           // device type code; 0xFFFF while not yet determined
  int32_t model;             // 0 identified by a device type, 26, 27, 999 FILE
  uint32_t readFormats;      // recording formats the drive can read
  uint32_t writeFormats;     // recording formats the drive can write
  uint16_t element;          // element address; 0xFFFF none
  int32_t acsDriveId[4];     // each 0xFFFF for none
  int32_t updateCount;
  int32_t fd;                // the open device, -1 when closed
  char allocatedTo[65];      // library manager side: the client the drive is allocated to
  PackedDate confirmDate;
  int32_t missedConfirms;
  // Library manager side: the owner was read from the catalogue when the
  // drive was loaded at start-up (given by an earlier run of this server),
  // and this run has neither given the drive since nor had it confirmed.
  int32_t ownerFromCatalogue;
  int32_t polled;
  int32_t pollTimedWait;
  int32_t stopPoll;
  ConditionHandle pollCondition;
  int32_t online;
  PackedDate offlineDate;
  int32_t inUse;
  int32_t checking;          // the identification is being queried
  char inquiryString[4097];
  uint8_t inquiryDevType;    // 127 unknown
  int32_t priorReadFailed;
  int32_t priorWriteFailed;
  int32_t priorLocateFailed;
  int32_t deviceWords[3];
  int32_t lastErrno;         // the system error of the last failed read or write
  int32_t readLogSense[7];
  int32_t writeLogSense[7];
  int32_t diagSwitches[3];
  int32_t needsClean;
  int32_t cleanFreq;         // gigabytes; 0 ASNEEDED, -1 NONE
  int32_t bytesProc;         // kilobytes since the last cleaning
  char ownerVolume[4097];
  int32_t state;             // MmsDriveState
  int32_t descState;         // 0 none, 1 update pending, 2 delete pending
  int32_t confirmFailures;
  PackedDate mountDate;      // when the volume in the drive was mounted
  int32_t mountUse;          // MpUse of that mount
  int32_t remoteDrive;
  char pathSrcName[68];
  int32_t pathSrcType;
  int32_t reqSrcType;
  void* remoteSession;       // the data mover session of a remote drive, else null
  char mappingDir[4100];     // the storage agent's directory of a FILE drive
  char mountManager[65];     // SHARED library: the library manager that assigned the drive to the
                             // volume in it; empty when none
};

// Drive states.
enum MmsDriveState {
  MMS_DRIVE_UNKNOWN = 0,
  MMS_DRIVE_LOADED = 1,
  MMS_DRIVE_UNLOADED = 2,
  MMS_DRIVE_EMPTY = 3,
  MMS_DRIVE_RESERVED = 4,
  MMS_DRIVE_UNAVAILABLE = 5,
};

// The library attribute record: parameters parsed from a command, read from
// a row or retrieved from a descriptor.
constexpr int MMS_MAX_AUTO_DEVICES = 8;
// Presence bits.
enum MmsLibAttrBits : uint32_t {
  MMS_LA_LIBTYPE = 0x1,
  MMS_LA_DEVICES = 0x2,
  MMS_LA_SCRATCHCAT = 0x4,
  MMS_LA_PRIVATECAT = 0x8,
  MMS_LA_EXTMANAGER = 0x10,
  MMS_LA_ACSID = 0x20,
  MMS_LA_MEDIATYPE = 0x40,
  MMS_LA_SHARED = 0x80,
  MMS_LA_PRIMARY = 0x100,
  MMS_LA_SECONDARY = 0x200,
  MMS_LA_WWN = 0x400,
  MMS_LA_SERIAL = 0x800,
  MMS_LA_LANFREE = 0x1000,
  MMS_LA_OBEYMOUNTRET = 0x2000,
  MMS_LA_PATHSOURCE = 0x4000,
  MMS_LA_AUTOLABEL = 0x8000,
  MMS_LA_OLDCATEGORY = 0x10000,
};
struct MmsLibAttribs {
  int32_t libType;           // first: the library types read it
  uint32_t present;          // MmsLibAttrBits
  int32_t deviceCount;
  char devices[MMS_MAX_AUTO_DEVICES][65];
  uint16_t oldCategory;
  uint16_t scratchCategory;
  uint16_t privateCategory;
  int32_t lanFree;
  int32_t obeyMountRetention;
  char externalManager[4097];
  int32_t acsId;
  char mediaType[65];
  int32_t shared;
  char primaryLibManager[65];
  char secondaryLibManager[65];
  char wwn[17];
  char serial[65];
  const char* sourceName;    // the path source (a reference to the caller's text)
  int32_t sourceType;
  int32_t dmType;
  uint8_t autoLabel;         // 0 NO, 1 YES, 2 OVERWRITE
};

// The drive attribute record.
enum MmsDriveAttrBits : uint32_t {
  MMS_DA_DEVICE = 0x01,
  MMS_DA_ELEMENT = 0x02,
  MMS_DA_ONLINE = 0x04,
  MMS_DA_ACSID = 0x08,
  MMS_DA_CLEANFREQ = 0x10,
  MMS_DA_BYTESPROC = 0x20,
  MMS_DA_ALLOCATED = 0x40,
  MMS_DA_OWNERVOL = 0x80,
  MMS_DA_MAPPINGDIR = 0x100,
  MMS_DA_WWN = 0x200,
  MMS_DA_SERIAL = 0x400,
  MMS_DA_INQUIRY = 0x800,
};
struct MmsDriveAttrs {
  uint32_t present;          // MmsDriveAttrBits
  char device[68];
  int32_t devType;
  int32_t model;
  uint32_t readFormats;
  uint32_t writeFormats;
  uint16_t element;
  int32_t online;
  int32_t cleanFreq;
  int32_t bytesProc;
  int32_t acsDriveId[4];
  char acsText[16];
  char allocatedTo[65];
  char ownerVolume[4103];
  int32_t spare;
  char mappingDir[4097];
  char wwn[17];
  char serial[65];
  char inquiryString[4097];
  uint8_t inquiryDevType;    // 127 not given
};

// The mount request a device type hands to the library type, unchanged.
struct MmsMountReq {
  int32_t side;     // 0 side A, else side B
  int32_t scratch;  // 1: a scratch volume; its name is written to the buffer
  int32_t empty;    // the caller's empty flag
  int32_t usage;    // MpUse
  int32_t format;   // recording format the drive must support; 0 for FILE
  int32_t mode;     // 0 read-only, else read/write
};

// The volume name buffer holds at least MMS_VOLNAME_SIZE bytes.
constexpr int MMS_VOLNAME_SIZE = 4096 + 1;

// The text that stands for this server as a path source.
constexpr const char* MMS_LOCAL_SERVER = "$$LOCALSERVER$$";

// ===========================================================================
// Device Support Information Table
// ===========================================================================

struct DevSupPair {
  uint32_t first;
  uint32_t second;
};
struct DevSupFormat {
  uint32_t code;       // bit in the drives' capability masks
  uint32_t oldCode;    // number in version-1 volume attributes; 0 for newer formats
  char name[20];       // FORMAT keyword value; empty when it cannot be named
  int32_t twoSidedA;
  int32_t twoSidedB;
  int32_t compression;
};
struct DevSupCapacity {
  uint32_t defaultCapacity;  // megabytes
  uint32_t reserved;
  int32_t capacityCount;
  int32_t ratioCount;
  DevSupPair* capacities;    // key -> megabytes (sides for the optical types)
  DevSupPair* ratios;        // format mask -> compression ratio
};
struct DevSupLabelFormats {
  int32_t count;
  DevSupPair* pairs;         // media type -> format bit to write
};
struct DevSupModel {
  uint32_t readFormats;
  uint32_t writeFormats;
  char productId[20];
};
// One device type of the table; the block ends with devType 26.
struct DevSupInfoTable {
  int32_t devType;
  char name[20];
  int32_t outputCode;
  int32_t minAbbrev;
  uint32_t libKinds;         // 1 SCSI, 2 661X, 4 a third kind
  uint32_t platforms;        // this platform tests the value 4
  int32_t formatCount;
  int32_t modelCount;
  int32_t ejectPairCount;
  int32_t typePairCount;
  int32_t typePair2Count;
  DevSupFormat* formats;
  DevSupCapacity* capacity;
  DevSupLabelFormats* labelFormats;
  DevSupModel* models;
  DevSupPair* ejectPairs;
  DevSupPair* typePairs;
  DevSupPair* typePairs2;
  int32_t idleMounts;
};
constexpr int DEVSUP_END = 26;
constexpr int DEVSUP_PLATFORM_HERE = 4;
