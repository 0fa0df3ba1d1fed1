// pvr: volumes as files, the FILE device type and its platform file I/O
// (also used by REMOVABLEFILE and the FILE library type).
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/pvr.h"

// One open of a volume file: read/write for mount mode 1, else read-only;
// `create` adds create-and-truncate (mode 0600). A failed open without
// `create` is tried once more with the last component lower-cased. 0 with
// the descriptor, or 30 (errno kept).
int PvrFioOpen(const char* path, int mountMode, int create, int* handle);
int PvrFioClose(int handle);                          // 0 or 30
int PvrFioSeek(int handle, HiLo64 offset);            // 0 when at exactly `offset`, else 30
int PvrFioTell(int handle, HiLo64* offset);           // 0 or 30
// One read: 0 with the bytes read (0 at the end of the file), or 30.
int PvrFioRead(int handle, void* buffer, int size, int* bytesRead);
// One write: 0 with the bytes written; a full file system (ENOSPC, or the
// file-size limit EFBIG) is 0 with 0 bytes; any other failure 30.
int PvrFioWrite(int handle, const void* data, int size, int* bytesWritten);
int PvrFioSync(int handle);                           // fsync: 0 or 30

// The extension of FILE scratch names for a use (".BFS", ".DBB", ...; ""
// for a use without one).
const char* FileScratchExtension(int use);
// A volume name to its full path (a simple name under the class's
// DIRECTORY): non-zero on success.
int FileResolveVolName(pvrClassDesc* cls, const char* name, char* out, int outSize);
// A new scratch name of the class into `nameOut` (PVR_FULL_NAME_SIZE
// bytes) with its length: 0, or 4 when none can be formed. ".BFS" names
// count up from `start`; others use the time.
int FileGenerateScratchName(pvrClassDesc* cls, const char* extension, uint32_t start, char* nameOut,
                            int* nameLength);
// 1 when the file exists in one of its spellings (last component lower
// case, upper case, as given), with that spelling in `pathOut`
// (PVR_FULL_NAME_SIZE bytes); else 0 with the lower-case spelling.
int FileDoesVolExist(const char* name, char* pathOut);
// Field 13 the open file's descriptor, 17 the maximum size: 0, else 30.
int FileGetVolInfo(int field, pvrMountDesc* mp, void* buffer);
// The directory through which this server reaches the FILE volumes of the
// class's library (its drive path in a SHARED library): 1 with the
// directory in `out`, 0 when there is none.
int PvrGetDriveMappingDir(pvrClassDesc* cls, char* out, size_t outSize);
