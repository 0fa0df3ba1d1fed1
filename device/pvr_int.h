// Declarations shared by the files of the device layer (device/README.md).
#pragma once

#include "device/pvr.h"
#include "kernel/sqltab.h"

struct SqlDatabase;

namespace pvr {

// The library layer's answers that the mount-point grants and the mount
// limit use. The defaults call media management; unit tests install doubles
// of the drive check. The setter copies the vector (null: the defaults) and
// returns the one in force before.
struct LibraryVector {
  // 0 with the library's type; non-zero when no such library is loaded.
  int (*libraryType)(const char* library, int* libType);
  // Keeps the library's drive list for this thread; usable and polled
  // drives of the device type for the path source. 0 or the library code.
  int (*checkDrives)(const char* library, int devType, int* usable, int* polled,
                     const PvrRemoteSource* remoteSource);
  void (*releaseDriveList)(const char* library);
  // 1 when mount point `mp` counts for a requester of this path source
  // while the library's drive list is held.
  int (*mountPointCounts)(const pvrMountDesc* mp, const char* sourceName, int sourceType);
  // Usable drives of the device type for the mount limit: 0 or the code.
  int (*availableDrives)(const char* library, int devType, int* count, const PvrRemoteSource* remoteSource);
};
const LibraryVector& Library();
LibraryVector SetLibraryVectorForTest(const LibraryVector* vector);

// The PVRV mutex for a scope.
class VarsLock {
 public:
  VarsLock();
  ~VarsLock();
  VarsLock(const VarsLock&) = delete;
  VarsLock& operator=(const VarsLock&) = delete;
};

// Latch of one class under the PVRV mutex.
void LatchShared(pvrClassDesc* cls);
void LatchExclusive(pvrClassDesc* cls);
void Unlatch(pvrClassDesc* cls);

// Waits until the class has no mount point (latch held exclusively; the
// wait releases it and takes it again).
void DrainClass(pvrClassDesc* cls);

// Finds a class by name; caller holds the PVRV mutex.
pvrClassDesc* FindDevClassByName(const char* name);

// Destroys a mount point (class latch and PVRV mutex held).
void DestroyMp(pvrMountDesc* mp);

// The end of an open volume on a mount point that is being released: the
// volume is given up and the mount point left Reserved (idle handling and
// dismounts are not in this build).
void RecycleVolume(pvrMountDesc* mp, int reuse);

// The declaration of one SQL table by PvrInitSQL (the SQL engine's
// declaration in the schema ORVA); a test installs one that fails. Null
// puts back the engine's; returns the one before.
typedef int (*SqlDeclareFunc)(SqlDatabase* db, const char* table, int degree, const SqlColumnDesc* columns,
                              int indexDegree, const SqlIndexDesc* index, int unique, uint32_t estSize, int remarks,
                              GcDate date, GcTime time, SqlTableOpen open, SqlTableReset reset, SqlTableFetch fetch,
                              SqlTableClose close);
SqlDeclareFunc SetSqlDeclareForTest(SqlDeclareFunc function);

}  // namespace pvr

// The idle-dismount thread's entry.
int PvrIdleThread(void* unused);

// The rows of the device types that keep their volumes as files
// (device/pvr_file.cpp, device/pvr_removable.cpp, device/pvr_server.cpp).
extern const PvrCallVectorIO FileVectorIO;
extern const PvrCallVectorGen FileVectorGen;
extern const PvrCallVectorIO RfileVectorIO;
extern const PvrCallVectorGen RfileVectorGen;
extern const PvrCallVectorIO ServVectorIO;
extern const PvrCallVectorGen ServVectorGen;
