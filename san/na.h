// na: SAN paths, data movers and SAN disks. Each part keeps its declarations
// in a section of its own.
#pragma once

// ===========================================================================
// Start-up of the SAN paths
// ===========================================================================

// Creates the SAN-topology anchor (slot 30); `utility` is 1 in the stand-alone
// modes. 0, or non-zero on failure.
int naInit(int utility);

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of the data mover and path catalogue with their column counts,
// for the database's column registry: the number of tables (3), with the list
// in *list.
int naGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

#include "kernel/date.h"
#include "kernel/sqltab.h"

struct tmTxnDesc;
struct AuditControl;  // contract/admstart.h

// Creates the data mover, path and disk tables: 0, or non-zero.
int naInstall(tmTxnDesc* transaction, PackedDate installDate);
// Audits the SAN tables (`reserved` 0): 0, or non-zero.
int naAudit(const char* auditName, int reserved, AuditControl* control);

// ===========================================================================
// Data movers and SAN disks
// ===========================================================================

#include <cstddef>
#include <cstdint>

// Data-mover types.
constexpr int NA_DM_NAS = 1;
constexpr int NA_DM_SCSI = 3;

// Return codes of the data-mover and disk calls.
constexpr int NA_RC_NOT_FOUND = 1;    // naTestDatamover
constexpr int NA_RC_FAILED = 2;
constexpr int NA_RC_LOCK = 3;
constexpr int NA_RC_NO_MOVER = 10;    // data mover unknown or none usable
constexpr int NA_RC_NO_DISK = 30;     // disk not in the list
constexpr int NA_RC_BAD_DISK = 31;    // disk unknown or not usable

// Attribute bits of a data-mover definition or update (NaMoverAttr.mask).
constexpr uint32_t NA_DM_MASK_TYPE = 0x0001;
constexpr uint32_t NA_DM_MASK_WWN = 0x0002;
constexpr uint32_t NA_DM_MASK_SERIAL = 0x0004;
constexpr uint32_t NA_DM_MASK_COPYTHREADS = 0x0008;
constexpr uint32_t NA_DM_MASK_HLADDRESS = 0x0010;
constexpr uint32_t NA_DM_MASK_LLADDRESS = 0x0020;
constexpr uint32_t NA_DM_MASK_USERID = 0x0040;
constexpr uint32_t NA_DM_MASK_PASSWORD = 0x0080;
constexpr uint32_t NA_DM_MASK_ONLINE = 0x0100;
constexpr uint32_t NA_DM_MASK_DATAFORMAT = 0x0200;
// Attribute bits of a disk update (NaDiskAttr.mask).
constexpr uint16_t NA_DISK_MASK_WWN = 0x1;
constexpr uint16_t NA_DISK_MASK_SERIAL = 0x2;
constexpr uint16_t NA_DISK_MASK_ONLINE = 0x4;
// Data formats of a data mover (the texts are messages 23639 + format).
constexpr int NA_DM_FORMAT_NATIVE = 0;
constexpr int NA_DM_FORMAT_NAS_DUMP = 1;
constexpr int NA_DM_FORMAT_NONBLOCK = 2;
constexpr int NA_DM_FORMAT_HMZ_DUMP = 3;

// The attributes of a data mover.
struct NaMoverAttr {
  char name[65];
  int32_t type;
  char wwn[17];
  char serial[65];
  int32_t copyThreads;
  int32_t online;
  char hlAddress[1025];
  int32_t llAddress;
  char userId[65];
  char password[65];
  int32_t dataFormat;
  uint32_t mask;
  char badKeyword[33];
};

// The attributes of a SAN disk.
struct NaDiskAttr {
  char diskName[65];
  char nodeName[65];
  char wwn[17];
  char serial[65];
  int32_t online;
  uint16_t mask;  // 0x1 WWN, 0x2 SERIAL, 0x4 ONLINE
};

// One disk of a client's server-free request as the client reports it.
struct NaClientDiskInfo {
  int32_t blockLength;
  uint32_t handle;  // out: the mover-to-disk path handle
};

struct tmTxnDesc;

// A defined data mover: 0 with its online flag; 1 when not defined (or not
// readable), `*online` 0.
int naTestDatamover(tmTxnDesc* transaction, const char* name, int* online);
// The mover's row: 0, or 10.
int naObtainDmAttr(tmTxnDesc* transaction, const char* name, NaMoverAttr* out);
int naGetDMType(const char* name, int* type);
int NaGetDataMover(tmTxnDesc* transaction, const char* name, NaMoverAttr* out);
int NaGetDiskAttr(tmTxnDesc* transaction, const char* diskName, const char* nodeName, NaDiskAttr* out);
// From the lists.
int naGetDMHandle(const char* name, uint32_t* handle);
int naGetDMNameViaHandle(uint32_t handle, char* name);
int naGetDMSizes(uint32_t handle, uint32_t* maxInline, uint32_t* maxHeld);
int NaGetDmWwn(const char* name, char* wwn);
int NaIsDatamoverValid(const char* name, int* resolved);
int naInitDmAddr();
// The data mover for an operation of `type` (1 NAS: the node itself; 3
// server-free: the first online mover reaching the node's first disk and
// the drive): 0 with the name (65 bytes), 10.
int naObtainDmName(const char* nodeName, int type, const char* const* diskNames, const char* library,
                   const char* drive, char* moverName);
// The same as node registration and removal ask it (`purpose` 1: the node's
// own): 10 when the node has none.
int naObtainDmName(const char* nodeName, int purpose, char* name);
// Checks a client's disks for a server-free operation through `moverName`
// and hands back their path handles: 0, 31.
int naGetDiskHandle(tmTxnDesc* transaction, const char* moverName, const char* nodeName,
                    const char* const* diskNames, int count, NaClientDiskInfo* diskInfo,
                    const char* const* serials, const int32_t* luns);
int naGetDiskBS(uint32_t pathHandle, int32_t* blockLength);
// 1 when every disk is defined and online, else 0.
int naDisksExist(const char* nodeName, const char* const* diskNames, int count, int report);

// ===========================================================================
// Paths
// ===========================================================================

// Source and destination types of a path.
constexpr int NA_DEST_DRIVE = 1;
constexpr int NA_DEST_DISK = 2;
constexpr int NA_DEST_LIBRARY = 3;
constexpr int NA_DEST_DATAMOVER = 4;
constexpr int NA_SOURCE_SERVER = 2;
constexpr int NA_SOURCE_DATAMOVER = 3;
// The source name of this server's own paths.
constexpr const char* NA_LOCAL_SERVER = "$$LOCALSERVER$$";
// Codes of the path calls.
constexpr int NA_RC_NO_PATH = 6;
constexpr int NA_RC_PATH_EXISTS = 7;
constexpr int NA_RC_QUERY_END = 8;
constexpr int NA_RC_NO_MEMORY = 11;
constexpr int NA_RC_NO_SOURCE = 14;
constexpr int NA_RC_NO_DEST = 15;
constexpr int NA_RC_IN_USE = 18;
constexpr int NA_RC_LIB_TYPE = 21;
constexpr int NA_RC_DEVICE_UPDATE = 34;
constexpr int NA_RC_NO_WWN = 36;
constexpr int NA_RC_SCSI_DEVICE = 37;
constexpr int NA_RC_NO_DEVICE = 27;
constexpr int NA_RC_PATH_OFFLINE = 39;

// Attribute bits of a path definition or update.
constexpr uint32_t NA_PATH_SOURCE = 0x0001;
constexpr uint32_t NA_PATH_SOURCE_TYPE = 0x0002;
constexpr uint32_t NA_PATH_DEST = 0x0004;
constexpr uint32_t NA_PATH_DEST_TYPE = 0x0008;
constexpr uint32_t NA_PATH_LIBRARY = 0x0010;
constexpr uint32_t NA_PATH_NODE = 0x0020;
constexpr uint32_t NA_PATH_DEVICE = 0x0040;
constexpr uint32_t NA_PATH_DEVID = 0x0080;
constexpr uint32_t NA_PATH_LUN = 0x0100;
constexpr uint32_t NA_PATH_INITIATOR = 0x0200;
constexpr uint32_t NA_PATH_DIRECTORY = 0x0400;
constexpr uint32_t NA_PATH_ONLINE = 0x0800;
constexpr uint32_t NA_PATH_EXTMGR = 0x1000;

// The attributes of a path.
struct NaPathAttr {
  char sourceName[65];
  char destName[131];
  int32_t sourceType;
  int32_t destType;
  char libraryOrNode[65];
  char device[65];
  char externalManager[1025];
  char lun[25];
  int32_t initiatorId;
  char directory[129];
  int32_t online;
  int32_t internal;
  int32_t force;
  uint32_t mask;
};

struct TableHandle;

// A path query: the filters, then the fields of the row last fetched.
struct NaPathQuery {
  // filters
  char sourceName[65];
  char destName[131];
  int32_t sourceType;
  int32_t destType;
  char library[65];
  char node[65];
  // results
  char outSource[65];
  char outDest[131];
  char outSourceType[16];
  char outDestType[16];
  char outLibrary[65];
  char outNode[65];
  char outDevice[65];
  char outExternalManager[1025];
  char outLun[25];
  int32_t outInitiatorId;
  char outDirectory[129];
  int32_t outOnline;
  char outUpdatedBy[65];
  PackedDate outUpdated;
  // the scan
  TableHandle* handle;
  tmTxnDesc* transaction;
};

int naOpenQueryPath(tmTxnDesc* transaction, NaPathQuery* query);
// 0 with the next row's fields, 8 at the end, 2.
int naGetNextPath(NaPathQuery* query);
int naCloseQueryPath(NaPathQuery* query);

// The path query as media management uses it: the paths from one source to
// destinations of one type.
struct naPathEntry {
  char driveName[65];
  char libraryName[65];
  char deviceName[4097];
  int32_t online;
  char directory[4097];  // the directory a FILE drive has for the source; empty for none
};
struct naPathQuery;
// 0 with the query; naGetNextPath 0 with the next path, non-zero at the end.
int naOpenQueryPath(tmTxnDesc* transaction, const char* sourceName, int sourceType, int destType,
                    naPathQuery** query);
int naGetNextPath(naPathQuery* query, naPathEntry* entry);
void naCloseQueryPath(naPathQuery* query);

// A path to the destination (source filled in when `sourceName`, 65 bytes,
// is empty; an empty destination, 131 bytes, likewise): 0; 6 none; 2, 3.
// `online` (may be null) receives the path's online flag.
int naTestPath(tmTxnDesc* transaction, const char* destName, char* sourceName, const char* library,
               int* sourceType, int* destType, int onlineRequired, int* online);
int naObtainPathAttr(tmTxnDesc* transaction, const char* sourceName, const char* destName, const char* library,
                     int sourceType, int destType, NaPathAttr* out);
int NaGetPathAttr(tmTxnDesc* transaction, const char* fullSource, const char* fullDest, int sourceType,
                  int destType, NaPathAttr* out);
// The device name (or list) of the path, else its external manager: 0; 27.
// `markInUse` is only traced.
int naGetDevice(tmTxnDesc* transaction, const char* sourceName, const char* destName, const char* library,
                int sourceType, int destType, char* device, size_t deviceSize, int markInUse);
int naTestAnyDrivePath(tmTxnDesc* transaction, const char* sourceName, const char* library, int* found);
int naTestSrvfreePath(const char* library, int* found);
int NaFindPathFromDest(tmTxnDesc* transaction, const char* fullDest, int destType, char* source, int* sourceType,
                       int* online);
// In-use marks (memory only).
int naSetPathInUse(const char* sourceName, const char* destName, const char* library, int sourceType, int destType,
                   const char* unused);
int naResetInUse(const char* sourceName, const char* destName, const char* library, int sourceType, int destType,
                 const char* device);
int naIsPathInUse(const char* sourceName, const char* destName, const char* library, int sourceType, int destType,
                  const char* unused);
int naGetPathHandle(uint32_t moverHandle, const char* destName, const char* library, int destType,
                    uint32_t* handle);
int naGetPathNameViaHandle(uint32_t handle, char* source, char* dest, char* library);
// Name forms: the source as stored and searched (65 bytes; in the server
// role a server source naming this server is "$$LOCALSERVER$$", any other as
// given); the full destination (131 bytes).
void NaFixSourceName(const char* name, int sourceType, char* out);
void NaFixDestName(const char* name, const char* libraryOrNode, int destType, char* out);
void NaSplitDriveDestName(const char* dest, char* library, char* name);
void NaParseLun(const char* text, int32_t values[4]);
int naProcessPath(const char* line);

// Definition, update and deletion.
struct admCmdDesc;
int naDefinePath(admCmdDesc* command, tmTxnDesc* transaction, const char* adminName, const char* sourceName,
                 const char* destName, NaPathAttr* attr);
int naUpdatePath(admCmdDesc* command, tmTxnDesc* transaction, const char* adminName, const char* sourceName,
                 const char* destName, NaPathAttr* attr);
int naDeletePath(tmTxnDesc* transaction, const char* sourceName, const char* destName, NaPathAttr* attr);
// The keywords of a DEFINE PATH line or command into `attr`: 0, or 3 after
// message 2004, 2020 or 1736.
int NaParsePathAttr(admCmdDesc* command, NaPathAttr* attr);
// Storage authority for the SAN commands: 0, or the command's return code
// after 2035 or 2032.
int naCmdAuthorized(admCmdDesc* command);
// The server role's DEFINE PATH and DELETE PATH commands.
int naCmdDefinePath(admCmdDesc* command);
int naCmdDeletePath(admCmdDesc* command);
int getPathHandle(const char* fullSource, const char* fullDest, int sourceType, int destType, uint32_t* handle);

// The paths the system defines for itself.
int naMarkPathOffline(tmTxnDesc* transaction, const char* sourceName, const char* destName, int sourceType,
                      int destType, const char* library);
// A path from this server to a drive or library (device list), or to a
// library driven by an external manager: 0; 7 when it exists.
int naDefineServerPath(tmTxnDesc* transaction, const char* administrator, int destType, const char* destName,
                       const char* library, const char* deviceList);
int naDefineExtMgrPath(tmTxnDesc* transaction, const char* administrator, int destType, const char* library,
                       const char* unused, const char* externalManager);
int naUpdateServerPath(tmTxnDesc* transaction, const char* administrator, int destType, const char* drive,
                       const char* library, const char* device);
int naDeleteServerPath(tmTxnDesc* transaction, const char* destName, const char* library, int destType,
                       int skipMoverCheck);
int naDeleteAllDrivePaths(const char* drive, const char* library);
int naUpdatePathWwn(const char* destName, const char* libraryOrNode, const char* wwnHex, int destType);
int naIsDmInitiator(uint32_t pathHandle);

// ===========================================================================
// The server role's start: the three lists from the catalogue
// ===========================================================================

// In a transaction of its own: 0 (also without the anchor), -1.
int naLoadLists();

// ===========================================================================
// SAN discovery (san/na_discover.cpp)
// ===========================================================================

struct OutputStream;
struct NaMoverAttr;

// A SCSI device seen on the SAN; the list of a discovery is linked through
// next and belongs to its caller (naReleaseSanDesc).
struct naSanInfo {
  naSanInfo* next;
  int32_t version;        // 1
  int32_t deviceType;     // peripheral device type; 31 until identified
  char portName[65];
  char vendor[9];
  char product[17];
  char serial[65];
  char deviceName[65];
  char nodeWwn[17];       // 16 hexadecimal digits
  char portWwn[17];
  int32_t scsiPort, scsiBus, scsiTarget, lun;
  int32_t fcId;
  int32_t matched;
  int32_t fromMapping;
  int32_t isDataMover;
  uint32_t engineCapabilities[11];
  naSanInfo* parent;
};

// Results of a discovery.
constexpr int NA_SAN_RC_FAILED = 35;
constexpr int NA_SAN_RC_BUSY = 38;
constexpr int NA_SAN_RC_NO_MEMORY = 11;
constexpr int NA_SAN_RC_NOT_FOUND = 33;

// Asks the adapters of the function table (24 entries, may be null) which
// devices they see; `*list` must be empty. 0 (also when nothing could be
// asked), 35, 38 (another discovery runs after 30 tries 500 ms apart), 11.
int naDiscoverDevices(void* const* hbaFunctions, naSanInfo** list);
void naReleaseSanDesc(naSanInfo** list);
// A discovery with the anchor's table; 38 after message 1745.
int GetSANList(naSanInfo** list);
// The SCSI address (and, when `capabilities` is given, the 11 engine
// parameters) of the SCSI data mover whose serial number is the mover's:
// 0, 33 not seen, or a discovery's failure.
int NaFindDMScsiAddr(const NaMoverAttr* mover, int32_t* port, int32_t* bus, int32_t* target, int32_t* lun,
                     uint32_t* capabilities);
// QUERY SAN: type filter 0 all, 1 disks, 2 drives, 3 changers, 99 others;
// format 1 standard, 2 detailed. `shown` is set when rows were written.
int naQuerySAN(OutputStream* output, int typeFilter, int format, int* shown);
// The checks of the discovery thread against a discovered list: nonzero
// when they changed a recorded object (2 when a transaction could not be
// started).
int CheckDataMovers(naSanInfo* list);
int CheckDisks(naSanInfo* list);
int CheckTapePaths(naSanInfo* list);
// The LUN scan of a gateway (nothing calls it): its LUNs from 1 on, asked
// through the table's REPORT LUNS and INQUIRY entries, inserted after it.
int FindDevices(void* const* table, uint32_t handle, naSanInfo* gateway);
// The discovery thread (nothing in the program starts it).
void NaDiscoverThread(void* argument);
// Helpers.
void ConvertWWNtoString(const uint8_t wwn[8], char* text);  // 17 bytes
int CompareWWN(const uint32_t wwn[2], const char* text);     // 1 when equal
void InitializeFuncs(void** table);
// The device-type text of a peripheral device type.
const char* NaSanTypeText(int deviceType, char* buffer, int size);

// The SQL table SAN.
constexpr int NA_SAN_COLUMNS = 12;
extern const SqlColumnDesc naSAN_ColumnVect[NA_SAN_COLUMNS];
SQL_TABLE_CALLBACKS(naSAN)

// ===========================================================================
// Defining, updating, deleting and querying data movers and SAN disks
// (san/na_mover_cmds.cpp)
// ===========================================================================

// Codes of the definitions beside those above.
constexpr int NA_RC_DB_FULL = 4;           // the table's 5, passed on swapped
constexpr int NA_RC_LOG_FULL = 5;          // the table's 4
constexpr int NA_RC_HAS_PATHS = 7;
constexpr int NA_RC_MOVER_EXISTS = 9;
constexpr int NA_RC_BAD_KEYWORD = 16;
constexpr int NA_RC_MOVER_IN_USE = 17;
constexpr int NA_RC_NO_NODE = 23;
constexpr int NA_RC_NOT_NAS = 28;
constexpr int NA_RC_DISK_EXISTS = 29;
constexpr int NA_RC_DISK_IN_USE = 32;
constexpr int NA_RC_COPYTHREADS = 40;
constexpr int NA_RC_PASSWORD_LENGTH = 41;  // a NAS password longer than NA_DM_PASSWORD_MAX

// The longest NAS data-mover password: its stored (enciphered) form fills
// the column's 64 characters.
constexpr int NA_DM_PASSWORD_MAX = 31;

// Definition, update and deletion inside the caller's transaction; the
// lists change at commit. A NAS mover's password is handed over in the
// clear and stored enciphered; `attr->password` holds the stored form after
// the call.
int naDefineDataMover(tmTxnDesc* transaction, const char* adminName, const char* moverName, NaMoverAttr* attr);
int naUpdateDataMover(tmTxnDesc* transaction, const char* adminName, const char* moverName, NaMoverAttr* attr);
int naDeleteDataMover(tmTxnDesc* transaction, const char* moverName);
int naDefineDisk(tmTxnDesc* transaction, const char* adminName, const char* diskName, const char* nodeName,
                 NaDiskAttr* attr);
int naUpdateDisk(tmTxnDesc* transaction, const char* adminName, const char* diskName, const char* nodeName,
                 NaDiskAttr* attr);
int naDeleteDisk(tmTxnDesc* transaction, const char* diskName, const char* nodeName);

// The clear password in `password` (`size` bytes) replaced by its stored
// form in place, the clear text wiped: 0, 41 when it is longer than
// NA_DM_PASSWORD_MAX, 2.
int naSealMoverPassword(const char* moverName, char* password, size_t size);
// The clear password of a NAS mover from its stored form (`clear` at least
// NA_DM_PASSWORD_MAX + 1 bytes), for the data-mover session's sign-on only;
// the caller wipes it after use: 0, 2 when it cannot be deciphered.
int naRevealMoverPassword(const char* moverName, const char* stored, char* clear, size_t clearSize);

// Queries. Filters: encoded wildcard patterns (null or empty for any).
struct NaMoverQuery {
  const char* namePattern;
  int32_t typeFilter;  // 0 any
  char name[65];
  int32_t type;        // 1 NAS, 3 SCSI, 0 other
  char wwn[17];
  char serial[65];
  int32_t copyThreads;
  char hlAddress[1025];
  char llAddress[16];
  char userId[65];
  int32_t dataFormat;
  int32_t online;
  char updatedBy[65];
  PackedDate updated;
  TableHandle* handle;
  tmTxnDesc* transaction;
};
struct NaDiskQuery {
  const char* nodePattern;
  const char* diskPattern;
  char diskName[65];
  char nodeName[65];
  char wwn[17];
  char serial[65];
  int32_t online;
  char updatedBy[65];
  PackedDate updated;
  TableHandle* handle;
  tmTxnDesc* transaction;
};
int naOpenQueryMover(tmTxnDesc* transaction, NaMoverQuery* query);
// 0 with the next row, 8 at the end, 2.
int naGetNextMover(NaMoverQuery* query);
int naCloseQueryMover(NaMoverQuery* query);
int naOpenQueryDisk(tmTxnDesc* transaction, NaDiskQuery* query);
int naGetNextDisk(NaDiskQuery* query);
int naCloseQueryDisk(NaDiskQuery* query);

// 17 when a path from the mover is in use, else 0 (or the query's code).
int FindAnyDatamoverPathInUse(tmTxnDesc* transaction, const char* moverName);
// The listed mover's maximum of concurrent copies: 0, 10 when not listed.
int GetDMMaxthreads(const char* moverName, int32_t* maximum);

// The server role's DEFINE, UPDATE, DELETE and QUERY DATAMOVER and DISK
// commands (san/na_mover_admin.cpp).
int naCmdDefineDataMover(admCmdDesc* command);
int naCmdUpdateDataMover(admCmdDesc* command);
int naCmdDeleteDataMover(admCmdDesc* command);
int naCmdQueryDataMover(admCmdDesc* command);
int naCmdDefineDisk(admCmdDesc* command);
int naCmdUpdateDisk(admCmdDesc* command);
int naCmdDeleteDisk(admCmdDesc* command);
int naCmdQueryDisk(admCmdDesc* command);

// ===========================================================================
// Device configuration lines (san/na_config.cpp)
// ===========================================================================

#include <cstdio>

struct ColumnVector;

// The lines of every row, `byteCount` increased by each line's length: 0,
// 2, 3 (lock refused) or 13 (a short write). Only the path lines are part of
// the file; SAN disks get no lines.
int naWritePath(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
int naWriteDataMover(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
int naWriteDisk(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
// One row's line (none for a row that gives no line): 0, 13.
int WritePathLine(const ColumnVector* row, FILE* file, uint64_t* byteCount);
int WriteMoverLine(const ColumnVector* row, FILE* file, uint64_t* byteCount);
int WriteDiskLine(const ColumnVector* row, FILE* file, uint64_t* byteCount);

// ===========================================================================
// SQL tables DATAMOVERS, PATHS and DISKS (san/na_sql.cpp) and SHOW output
// (san/na_show.cpp)
// ===========================================================================

// Declares DATAMOVERS, PATHS, SAN and DISKS: 0, or -1 after the diagnostic.
int naInitSQL();
constexpr int NA_DATAMOVERS_DEGREE = 12;
constexpr int NA_PATHS_DEGREE = 14;
constexpr int NA_DISKS_DEGREE = 7;
extern const SqlColumnDesc naDATAMOVERS_ColumnVect[NA_DATAMOVERS_DEGREE];
extern const SqlColumnDesc naPATHS_ColumnVect[NA_PATHS_DEGREE];
extern const SqlColumnDesc naDISKS_ColumnVect[NA_DISKS_DEGREE];
SQL_TABLE_CALLBACKS(naDATAMOVERS)
SQL_TABLE_CALLBACKS(naPATHS)
SQL_TABLE_CALLBACKS(naDISKS)

int naShowDataMover(OutputStream* stream, const char* name);
int naShowPath(OutputStream* stream, const char* sourceName, const char* destination);
int naShowPathQ(OutputStream* stream, const char* sourceName, const char* drive, const char* libraryManager);
int naShowDisk(OutputStream* stream, const char* diskName);
int naShowSan(OutputStream* stream);
// SHOW PATHQ's question to a library manager and the vectors of the calls
// up the floors: san/na_calls.h.

