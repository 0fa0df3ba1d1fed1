// pvr: the sequential device layer. Device classes, mount points, the
// device-type modules with their operation vectors, labels and block headers,
// and the threads that serve the drives. Each part of the layer keeps its
// declarations in a section of its own.
#pragma once

// ===========================================================================
// Start-up of the device layer
// ===========================================================================

// Part 1 of the start-up: the device layer's global block (anchor slot 122)
// and the media-management globals (slot 121). `flag` is 1 at server start.
// 0, or non-zero on failure.
int pvrInitPart1(int flag);
// Part 2: libraries and drives (in the storage agent SHARED libraries built
// from the agent's paths), the operator-request agents, the library polling
// and idle-dismount threads. 0, or non-zero on failure.
int pvrInitPart2(int flag);

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of the library and drive catalogue with their column counts, for
// the database's column registry: the number of tables (4), with the list in
// *list.
int pvrGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

#include <cstddef>
#include <cstdint>

#include "kernel/date.h"

struct tmTxnDesc;
struct AuditControl;  // startup/admstart.h

// The size of a resolved volume name, terminator included.
constexpr int PVR_FULL_NAME_SIZE = 4096 + 1;

// pvrInitPart1, then pvrInitPart2, for the stand-alone modes: 0, or non-zero.
int pvrInit(int utility);
// Creates the media-management tables: 0, or -1.
int pvrInstall(tmTxnDesc* transaction, PackedDate installDate);
// Resolves a volume name for device class `classId` (0: no class, as for
// database and log volumes) into `fullName` (PVR_FULL_NAME_SIZE bytes): for a
// FILE class or no class a full path. Non-zero when resolved; 0 when the name
// is not valid for the class (the name itself is then copied to `fullName`).
// Class 0: the name expanded by PvrExpandPath; no device class exists in this
// build, so any other class answers 0.
int pvrResolveVolName(int32_t classId, const char* volumeName, char* fullName);
// 1 when the path begins with "/".
int PvrIsAbsolutePath(const char* path);
// The absolute, normalised form of `path` (a relative path under the current
// directory; "." and ".." resolved; at most 32 components (more: 0) and
// 4096 characters): 1, or 0 when it cannot be formed or does not fit the buffer
// (nothing written then).
int PvrExpandPath(const char* path, char* buffer, size_t bufferLength);
// Non-zero when the device type of the class is NAS.
int pvrTestNasDevType(const char* deviceClass);
// At the end of a stand-alone mode: every device class's mount retention
// becomes 0; returns when no mount point is allocated any more.
void pvrStandaloneHalt();
// The device-layer part of the database audit: 0, or non-zero.
int pvrAudit(const char* auditName, AuditControl* control);

// ===========================================================================
// Device configuration processing (device/devconfig_reader.cpp)
// ===========================================================================

#include <cstdio>
#include <string>
#include <vector>

// The kinds of line whose components are not in this build: their lines are
// kept as read (the physical lines of the command, each ended by "\n") and
// written back unchanged in their kinds' places when the file is rewritten,
// never applied.
enum PvrKeptKind {
  PVR_KEPT_DEVCLASS = 0,
  PVR_KEPT_LIBRARY = 1,
  PVR_KEPT_DRIVE = 2,
  PVR_KEPT_LIBINVENTORY = 3,
  PVR_KEPT_PATH = 4,
  PVR_KEPT_KINDS = 5,
};
struct PvrDevconfigKept {
  std::vector<std::string> lines[PVR_KEPT_KINDS];
  int32_t firstLine[PVR_KEPT_KINDS] = {};  // line number of the first of each kind
  bool holdsPassword = false;               // a password line or keyword was read
};

// Reads one device configuration file in two passes. `*file` is open for
// reading and is rewound for the second pass (it stays open); `fileName`
// names it in messages; `deviceClass` is the class sought (empty at start-up:
// device class lines are checked and read past). The identity lines go to the
// command processor and DEFINE SERVER lines to the server list as they are
// read; the lines of components not built go to `kept`. 0; 1 a line that a
// handler refused (or the file cannot be read again); 12 an error in the file
// (after its messages); 267 the class sought cannot be defined in this build.
// On any result but 0 `kept` is emptied.
int pvrProcessDevconfig(FILE** file, const char* fileName, const char* deviceClass, int32_t* classId,
                        PvrDevconfigKept* kept);
// The line with every password value replaced by "?***?": the values of
// keywords that abbreviate PASSWORD, SERVERPASSWORD or STAPASSWORD, and all
// words after the object of SET SERVERPASSWORD or SET STAPASSWORD.
std::string pvrMaskDevconfigLine(const std::string& line);

// ===========================================================================
// Volume deletion (the backup-set generation deletes the volumes of a failed
// run)
// ===========================================================================

// Dismounts the volume when it is idle and returns it to scratch or removes
// it (`final` 1; 0 does nothing): 0, 52 (no such operation for the device
// type), 21 (null name or unknown class), 53 or 20 (library volume).
int pvrDelete(int32_t classId, const char* volumeName, int32_t nameLength, int final);
// While a test has installed a function, pvrDelete calls it instead of
// answering that the layer is not available; returns the one before.
typedef int (*PvrDeleteFunc)(int32_t classId, const char* volumeName, int32_t nameLength, int final);
PvrDeleteFunc pvrSetDeleteFunc(PvrDeleteFunc function);
