// Declarations shared by the device types that keep volumes as files (FILE,
// REMOVABLEFILE, SERVER) and their tests: the byte-order question, the
// platform operations of removable media, and the virtual-volume session
// calls of SERVER volumes. See device/README.md ("Volumes as files").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "device/pvr_int.h"
#include "contract/sm_outbound.h"

namespace pvr {

// 1 when this program and the database server have the same byte order.
// Tests put in an answer of their own (null: the database client's);
// returns the function in force before.
int SameByteOrder();
typedef int (*ByteOrderFunc)();
ByteOrderFunc SetByteOrderForTest(ByteOrderFunc function);

// The drive-mapping directory in force for PvrGetDriveMappingDir: tests put
// in a function of their own (null: the stand-in's); returns the one before.
typedef int (*DriveMappingFunc)(pvrClassDesc* cls, char* out, size_t outSize);
DriveMappingFunc SetDriveMappingForTest(DriveMappingFunc function);

// The start of a FILE volume's write-back (sync_file_range with
// SYNC_FILE_RANGE_WRITE): 0, or -1 with errno. Tests put in a function of
// their own (null: the system's); returns the one before.
typedef int (*WriteBackFunc)(int handle, uint64_t offset, uint64_t length);
WriteBackFunc SetWriteBackForTest(WriteBackFunc function);

// The sync of a FILE volume (its flush's, and the one ahead of the flush
// after a transfer's last write): 0, or -1 with errno. Tests put in a
// function of their own (null: the system's fsync); returns the one before.
typedef int (*VolumeSyncFunc)(int handle);
VolumeSyncFunc SetVolumeSyncForTest(VolumeSyncFunc function);

// FILE volume names: the name seen through this server's drive-mapping
// directory, expanded; 0 when the expansion would leave that directory or
// cannot be formed (nothing may then be opened, created or removed).
int FileApplyDriveDir(char* out, size_t outSize, const char* volName, pvrClassDesc* cls);

// ---------------------------------------------------------------------------
// Removable media (device/pvr_removable.cpp): the platform operations go
// through this vector; production uses the system's statfs, mount table and
// umount, a test puts in its own file systems, table and unmount record.
// ---------------------------------------------------------------------------
constexpr long RFILE_FS_ISO9660 = 0x9660;
constexpr long RFILE_FS_EXT2 = 0xEF53;
struct RfilePlatform {
  // 0 with the file-system type of the file system mounted at `directory`,
  // or -1 with errno.
  int (*statfsType)(const char* directory, long* type);
  // umount(2): 0, or -1 with errno.
  int (*unmount)(const char* directory);
  // The system mount table, "/etc/mtab" in production.
  const char* mountTable;
};
const RfilePlatform& Rfile();
RfilePlatform SetRfilePlatformForTest(const RfilePlatform* platform);

// ---------------------------------------------------------------------------
// Virtual-volume sessions of SERVER volumes (device/pvr_server.cpp). The
// calls go through this vector; the program's are the server role's
// sessions, through PvrServerCalls (device/pvr_calls.h). Unit tests put in
// a double.
// ---------------------------------------------------------------------------
struct ServSessionVector {
  SmServSess* (*openVolume)(const char* volName, const char* server, int openMode, uint32_t capLow,
                            uint32_t capHigh, int32_t volId, const char* useWord, const char* className,
                            const char* prefix, int retryPeriod, int retryInterval);
  int (*reopen)(SmServSess* s, int openMode, uint32_t capLow, uint32_t capHigh, const char* useWord,
                const char* prefix);
  void (*getPos)(SmServSess* s, HiLo64* object, HiLo64* offset);
  int (*setPos)(SmServSess* s, HiLo64 object, HiLo64 offset, HiLo64* bytesToSkip);
  int (*read)(SmServSess* s, void* buffer, int size, int* bytesRead);
  int (*write)(SmServSess* s, const void* data, int size, int* bytesTaken);
  int (*flush)(SmServSess* s);
  void (*volumeObjects)(SmServSess* s, HiLo64* count);
  int (*deleteVolume)(const char* volName, const char* server, const char* prefix, int retryPeriod,
                      int retryInterval);
  int (*cancelRetry)(SmServSess* s);
  int (*close)(SmServSess* s);
};
ServSessionVector ServSessions();
ServSessionVector SetServSessionsForTest(const ServSessionVector* vector);

// The names of SERVER scratch volumes are taken one second apart under
// this mutex of their own (never the PVRV mutex).
MutexHandle* ServScratchMutex();

// The SERVER volume names' neighbours: the volume history and the
// storage-pool volumes. Tests put in answers of their own (null: the
// program's); returns the vector before.
struct ServNameVector {
  int (*isVolumeUsed)(tmTxnDesc* transaction, const char* volName, int* used);
  int (*getVolId)(tmTxnDesc* transaction, const char* volName, int32_t* volId);
};
ServNameVector SetServNamesForTest(const ServNameVector* vector);

}  // namespace pvr
