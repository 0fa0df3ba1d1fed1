// Backup sets in the inventory: the set descriptor, the rows that record a
// set, their probes, update and partial deletion, the verification of the
// file space lists, and the generation of a set (server role).
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"

struct tmTxnDesc;
struct OutputStream;
struct admCmdDesc;

constexpr uint8_t IM_OBJSET_OBJTYPE = 6;     // object type of a backup set
constexpr int16_t IM_OBJSET_COPYTYPE = 5;    // copy type of a backup set
constexpr uint8_t IM_OBJSET_SETTYPE = 7;     // set type written in the set's header
constexpr int IM_OBJSET_FSLIST_MAX = 512;    // the file space list as stored
constexpr int IM_OBJSET_VARPART_MAX = 1950;  // the variable parts of the set's row

// Results of the backup-set calls beyond the inventory's common ones.
constexpr int IM_OBJSET_COUNTED = 9;     // partial deletion without the fix flag
constexpr int IM_OBJSET_COMPLETE = 26;   // partial deletion of a complete set
constexpr int IM_OBJSET_TOO_LONG = 34;   // the set's row cannot be made to fit
constexpr int IM_OBJSET_CANCELLED = 24;  // a generation was cancelled

// Row presence mask of imTestObjectSet and imDeleteObjectSetEntries.
constexpr uint32_t IM_OBJSET_HAS_OBJIDS = 0x01;
constexpr uint32_t IM_OBJSET_HAS_ARCHIVE = 0x02;
constexpr uint32_t IM_OBJSET_HAS_EXPIRING = 0x04;
constexpr uint32_t IM_OBJSET_HAS_DESCR = 0x08;
constexpr uint32_t IM_OBJSET_HAS_BYDESCR = 0x10;    // "Arch.Objs.ByDescription"
constexpr uint32_t IM_OBJSET_HAS_DESCROBJ = 0x20;   // "Arch.Description.Objects"

// Which file spaces a generation takes.
constexpr int32_t IM_CODETYPE_ALL = 1;
constexpr int32_t IM_CODETYPE_UNICODE = 2;
constexpr int32_t IM_CODETYPE_NONUNICODE = 3;

constexpr int IM_OBJSET_NAME_SIZE = 55 + 1;
constexpr int IM_OBJSET_NODE_SIZE = 64 + 1;
constexpr int IM_OBJSET_PLATFORM_SIZE = 16 + 1;
constexpr int IM_OBJSET_DOMAIN_SIZE = 30 + 1;
constexpr int IM_OBJSET_DESCR_SIZE = 255 + 1;
constexpr int IM_OBJSET_CMDTEXT_SIZE = 1503 + 1;
constexpr int IM_OBJSET_OBJINFO_SIZE = 255;
constexpr int IM_OBJSET_OWNER_SIZE = 64 + 1;
constexpr int IM_OBJSET_DEVCLASS_SIZE = 31 + 1;

// The backup-set descriptor: one per set being defined, generated, tested
// or deleted, owned by its caller (a generation takes it over).
struct ObjectSetDesc {
  int32_t nodeId;
  OutputStream* outStream;  // the issuing command's stream
  char devClass[IM_OBJSET_DEVCLASS_SIZE];
  uint64_t unused64;
  int32_t codeType;  // IM_CODETYPE_*
  char* fsList;      // the chosen file spaces joined by "," (PK_ALLOC)
  slist fsNameList;  // the file spaces asked for
  slist volumeList;  // the volumes given, or null
  int32_t scratch;
  int32_t wait;
  char nodeName[IM_OBJSET_NODE_SIZE];
  int32_t nodeNameLen;
  char platform[IM_OBJSET_PLATFORM_SIZE];
  int32_t platformLen;
  char domain[IM_OBJSET_DOMAIN_SIZE];
  int32_t domainLen;
  char setName[IM_OBJSET_NAME_SIZE];
  int32_t setNameLen;
  uint8_t objType;
  char description[IM_OBJSET_DESCR_SIZE];
  int32_t descriptionLen;
  char cmdText[IM_OBJSET_CMDTEXT_SIZE];
  int32_t cmdTextLen;
  unsigned char objInfo[IM_OBJSET_OBJINFO_SIZE];
  int32_t objInfoLen;
  int32_t retention;  // days, 10000 for no limit
  PackedDate setDate;
  uint64_t objId;
  char nodeNameCopy[IM_OBJSET_NODE_SIZE];
  char setNameCopy[IM_OBJSET_NAME_SIZE];
  char cmdTextCopy[IM_OBJSET_CMDTEXT_SIZE];
  int32_t cmdTextCopyLen;
  int32_t fsId;  // 0x3FFFFFFF
  int32_t cgId;
  int32_t mcId;
  char owner[IM_OBJSET_OWNER_SIZE];
  int32_t ownerLen;
  int32_t setValue;  // 1 when `retention` is the set's own
  uint8_t setFlag;   // 0 no delta objects, 1 deltas allowed, 2 Unicode file spaces
};

// Clears the descriptor: object type 6, file space 0x3FFFFFFF, owner the
// match-any byte 24, everything else 0 or empty.
void imInitObjectSetDesc(ObjectSetDesc* descriptor);

// Writes the set's rows ("Archive.Objects", "Object.Ids", "Expiring.Objects"
// and its description entry, always indexed): 0, 17, 34 (after message
// 914), or the code of the row writes.
int imInsertObjset(tmTxnDesc* transaction, ObjectSetDesc* descriptor, uint32_t sizeLow, uint32_t sizeHigh);

// Sets the set's retention and, unless `flag` is 255, its flag byte: 0, 8,
// 14, 15, 16, 17, 19.
int imUpdateObjectSet(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, uint8_t objType, const char* setName,
                      int32_t retention, uint8_t flag);

// The set's object id, date and flag byte (each output may be null): 0, 8,
// 17, 19.
int imGetObjectSetAttrs(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, uint8_t objType, const char* setName,
                        int32_t setNameLen, uint64_t* objId, PackedDate* date, uint8_t* flag);

// Whether the set exists: 0 and 1 or 0, 17, 19.
int imObjectSetExists(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, uint8_t objType, const char* setName,
                      int32_t setNameLen, int* exists);

// The rows of the set that exist (IM_OBJSET_HAS_*), the descriptor refreshed
// from them: 0, 14, 17, 19.
int imTestObjectSet(tmTxnDesc* transaction, ObjectSetDesc* descriptor, uint32_t* mask);

// Deletes the rows named in `mask` (each bit cleared once its row is gone,
// `counter` raised for each): 0, 9 (counted only, without `fix`), 14, 15,
// 16, 17, 19, 26 (the set is complete).
int imDeleteObjectSetEntries(tmTxnDesc* transaction, int fix, ObjectSetDesc* descriptor, uint32_t* mask,
                             int32_t* counter);

// The verification of a node's backup-set file space lists (no command row
// names it): a CommandRC code; the run continues on its own thread.
int imVerifyBackupSet(admCmdDesc* command);

// ---------------------------------------------------------------------------
// Generation (server role)
// ---------------------------------------------------------------------------

// Runs the generation of the set that `descriptor` describes as the process
// "GENERATE BACKUPSET"; the run takes the descriptor and its lists over and
// frees them. Without `wait`: 0 and the process number once the run has
// started; with `wait`: the run's code (0, 8, 19; a cancelled run 24).
int imGenerateObjectSet(ObjectSetDesc* descriptor, int32_t* processNumber);

// The process's callbacks.
int ImQueryGenObjSet(int32_t number, void* record, char* status);
int ImQueryGenObjSetCounts(int32_t number, void* record, int32_t* items, HiLo64* bytes);
int ImCancelGenObjSet(int32_t number, void* record, const char* administrator);

// Called back by the backup-set writer for each logical file it meets in
// the stored data it copies: the object's record in `verbBuf` (32768
// bytes) with its length, and `include` 1 when it is to be written: 0, 19,
// 24 (cancelled), or the code of the base test.
int imIncludeObjInSet(void* record, uint32_t objIdLow, uint32_t objIdHigh, unsigned char* verbBuf,
                      int32_t* verbLength, int* include);
// Records an object written by the writer in the set's table of contents:
// 0, 16, 19.
int imRecordObjInTOC(void* record, const unsigned char* verb, int32_t verbLength, uint32_t bytesLow,
                     uint32_t bytesHigh);
