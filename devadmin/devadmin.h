// devadmin: the administration of the device layer, above the library
// manager: the reading of the device configuration file, the device
// layer's part of the database audit, its SQL tables, the device-driver
// trace and its platform commands (devadmin/pvr_cmd.h). The types the device configuration
// file's readers share are in device/pvr_devconfig.h; the storage services
// reach the reader through the vector declared there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "device/pvr.h"
#include "device/pvr_devconfig.h"
#include "kernel/sqltab.h"

struct AuditControl;  // contract/admstart.h

// Reads one device configuration file in two passes. `*file` is open for
// reading and is rewound for the second pass (it stays open); `fileName`
// names it in messages; `deviceClass` is the class sought (empty at start-up:
// device class lines are checked and read past; classes come from the
// catalogue). The class sought is defined and committed in the device layer
// from its line, its id in *classId. The identity lines go to the command
// processor and DEFINE SERVER lines to the server list as they are read; the
// lines of components not built go to `kept`. 0; 1 a line that a handler
// refused (or the file cannot be read again); 12 an error in the file (after
// its messages); the parser's or the definition's code for the class
// sought. On any result but 0 `kept` is emptied and a class this file
// defined is dropped.
int pvrProcessDevconfig(FILE** file, const char* fileName, const char* deviceClass, int32_t* classId,
                        PvrDevconfigKept* kept);
// The line with every password value replaced by "?***?": the values of
// keywords that abbreviate PASSWORD, SERVERPASSWORD or STAPASSWORD, and all
// words after the object of SET SERVERPASSWORD or SET STAPASSWORD.
std::string pvrMaskDevconfigLine(const std::string& line);

// The device-layer part of the database audit: 0, or non-zero.
int pvrAudit(const char* auditName, AuditControl* control);

// DDTRACE START, END and GET, the device driver's trace of a library (and
// drive): operation 1 start, 2 end, 3 get. A CommandRCTable code.
int pvrDdt(int operation, const char* library, const char* drive);

// Declares MEDIA, DRIVES, LIBRARIES, LIBVOLUMES and DEVCLASSES, then the
// disaster-recovery tables: 0, or -1 after the diagnostic.
int PvrInitSQL();

namespace pvr {
// The declaration of one SQL table by PvrInitSQL (the SQL engine's
// declaration in the schema ORVA); a test installs one that fails. Null
// puts back the engine's; returns the one before.
typedef int (*SqlDeclareFunc)(SqlDatabase* db, const char* table, int degree, const SqlColumnDesc* columns,
                              int indexDegree, const SqlIndexDesc* index, int unique, uint32_t estSize, int remarks,
                              GcDate date, GcTime time, SqlTableOpen open, SqlTableReset reset, SqlTableFetch fetch,
                              SqlTableClose close);
SqlDeclareFunc SetSqlDeclareForTest(SqlDeclareFunc function);
}  // namespace pvr

// ===========================================================================
// SHOW of the device layer (devadmin/pvr_show.cpp)
// ===========================================================================

// SHOW DEVCLASS, MP and PVRV; other objects go to the media layer's SHOW:
// -1 with fewer than two tokens, else 0 (`*rc` 0) or MmsShow's answer.
int pvrShow(admCmdDesc* command, int* rc);
const char* MpUseString(int use);
const char* MpReuseString(int reuse);
const char* MpStatusString(int status);

// The CAPACITY text of the DEVCLASSES table for a byte count: rounded up to
// K, M or G.
namespace pvr {
std::string DevClassCapacityText(uint64_t bytes);
}  // namespace pvr

// ===========================================================================
// Device-class output (devadmin/pvr_devclass_out.cpp): QUERY DEVCLASS, the SQL
// table DEVCLASSES, the DEFINE DEVCLASS line of the device configuration
// file and the device-class stanza of the recovery plan. The storage
// services, beneath, write the DEFINE DEVCLASS line through the vector of
// device/pvr_devconfig.h.
// ===========================================================================

struct DevClassQuery;  // storage/ss.h
struct SqlColumnDesc;
struct SqlValue;

// Writes `text` and adds its length to *bytesWritten: 0, or 44 after the
// diagnostic of a short write.
int WriteLine(const char* text, FILE* file, HiLo64* bytesWritten);
// The DEFINE DEVCLASS line of a class row (none for the row without
// attributes): 0, 21 (no device type in the list) or 44.
int pvrWriteDevClass(void* context, const DevClassQuery* query, FILE* file, HiLo64* bytesWritten);
// The same line of a class's fixed fields, with its "\n".
std::string pvrDefineDevClassLine(const char* className, const DevClassAttrRecord& record);
// One recovery-plan stanza: 0, 20, 21 or 44.
int pvrRvxPrQueryDevClass(void* context, const DevClassQuery* query, FILE* file, HiLo64* bytesWritten);
// The device-type output name of a class (41-byte buffer) and whether it is
// a SERVER class: 0 or 21. Class 0 has the empty name of code 999.
int pvrRvxPrFindDevTypeOutput(int32_t classId, int* one, int* zero, char* nameOut, int* isServer);
// 1 for a SERVER class (its server name, 65 bytes, and MAXCAPACITY), else 0.
int pvrRvxPrGetDevSERVERInfo(const char* className, char* serverNameOut, HiLo64* maxCapacity);
// QUERY DEVCLASS: the command return code.
int pvrQueryDevClass(admCmdDesc* command);

// The SQL table DEVCLASSES: 20 master columns, of which the platform shows
// the degree; the column vector (PK_ALLOC, freed by the caller; null without
// memory) in master order without the hidden columns.
constexpr int PVR_DEVCLASSES_COLUMNS = 20;
extern const SqlColumnDesc pvrDEVCLASSES_MasterColumnVect[PVR_DEVCLASSES_COLUMNS];
int pvrDEVCLASSES_Degree();
SqlColumnDesc* pvrDEVCLASSES_ColumnVect();
int pvrDEVCLASSES_Open(void* userData, void* context, void** cursor);
int pvrDEVCLASSES_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount, int startInclusive);
int pvrDEVCLASSES_Fetch(void* cursor, void* context, SqlValue** row);
void pvrDEVCLASSES_Close(void* cursor, void* context);

// ===========================================================================
// The device steps of a path's and a drive's definition, which the SAN layer
// hands down (san/na_calls.h), and a drive's recorded identity
// (devadmin/pvr_drivepath_admin.cpp)
// ===========================================================================

int pvrTestLib(tmTxnDesc* transaction, const char* library, int* exists, int* libType);
int pvrTestDrive(tmTxnDesc* transaction, const char* library, const char* drive, int* exists);
// 1 when a data mover's path to the destination type may be defined for
// the library's type.
int pvrDoesRemoteSupportLib(tmTxnDesc* transaction, const char* library, int destType);
// `device` (65 bytes) may be replaced by the data mover's name for it.
int pvrValidateDevice(tmTxnDesc* transaction, const char* destName, int destType, const char* sourceName,
                      int sourceKind, int moverType, char* device);
int pvrUpdateLibrary(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                     const char* sourceName, int sourceKind, int moverType, const char* deviceList);
int pvrUpdateDrive(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                   const char* drive, const char* device);
int pvrUpdateRemoteDrive(admCmdDesc* command, tmTxnDesc* transaction, const char* library, const char* drive,
                         const char* sourceName, int moverType, const char* device);
// `out` holds 65 bytes.
int pvrGetDriveSerial(tmTxnDesc* transaction, const char* library, const char* drive, char* out);
int pvrGetDriveWWN(tmTxnDesc* transaction, const char* library, const char* drive, char* out);

// ===========================================================================
// FILE libraries of shared FILE classes (devadmin/pvr_filelib_admin.cpp)
// ===========================================================================

// After DEFINE DEVCLASS and UPDATE DEVCLASS of a shared FILE class: the FILE
// library and its drives up to the class's MOUNTLIMIT. The command return
// code (0, 3, or the code of a failed library or drive definition).
int pvrDoAdditionalDefines(admCmdDesc* cmd, void* ignored, const char* className, pvrClassDesc* cls);
int pvrDoAdditionalUpdates(admCmdDesc* cmd, int32_t classId, const char* className,
                           const DevClassAttrRecord* attrRecord);
