// Inside the inventory: the records written into a backup set between the
// stored data of its objects, and what their builders read.
#pragma once

#include <cstdint>

#include "inventory/im_objset.h"
#include "table/tb.h"

struct tmTxnDesc;

namespace im {

constexpr int kVerbBufSize = 32768;
constexpr uint32_t kVerbObjectSetInsNorm = 0x1100;
constexpr uint32_t kVerbObjectInsNorm = 0x1000;
constexpr uint32_t kVerbObjectSetTOCIndex = 0x1300;
constexpr int kSetHeaderFixed = 122;
constexpr int kObjInsNormFixed = 149;
constexpr int kTOCIndexLength = 36;

// One chosen file space of a set.
struct ObjSetFsEntry {
  int32_t fsId;
  char name[1033];
  char type[33];
  unsigned char info[512];
  int32_t infoLength;
  uint8_t delimiter;
};

// The set's attributes as its records carry them (texts not terminated
// where a length is given).
struct ObjSetAttrs {
  const char* nodeName;
  int32_t nodeNameLen;
  const char* platform;
  int32_t platformLen;
  const char* domain;
  int32_t domainLen;
  const char* setName;
  int32_t setNameLen;
  const char* fsList;  // terminated, or null
  const char* description;
  int32_t descriptionLen;
  const char* cmdText;
  int32_t cmdTextLen;
  int32_t retention;
  PackedDate date;
  uint64_t objId;
  uint8_t setFlag;
};

// The names the object builder looked up last (valid for the whole run).
struct ObjSetCaches {
  bool cgValid, mcValid, fsValid;
  int32_t cgId;
  char cgName[33];
  int32_t mcId;
  char mcName[33];
  int32_t fsId;
  char fsName[1033];
  char fsType[33];
  uint8_t delimiter;
};

// ObjectSetInsNorm, the set's header: 0 and its length, or 19.
int BuildObjSetHeader(const ObjSetAttrs& set, unsigned char* buffer, int32_t* length);
// ObjectInsNorm in the file space form: 0 and its length, or 19.
int BuildFsInsNorm(const ObjSetAttrs& set, const ObjSetFsEntry& fs, unsigned char* buffer, int32_t* length);
// ObjectInsNorm of one "Backup.Objects" row (as ImGetBackupRow gives it),
// with the caller's 64-bit value; takes the verb sequence and adds 1 to
// it: 0, or 19 after a diagnostic.
int BuildObjInsNormVerb(const ObjSetAttrs& set, ObjSetCaches* caches, uint64_t* verbSequence, unsigned char* buffer,
                        int32_t* length, const ColumnVector* row, tmTxnDesc* transaction, uint32_t valueLow,
                        uint32_t valueHigh);
// ObjectSetTOCIndex with the length of the table of contents written.
int BuildTOCIndex(unsigned char* buffer, int32_t* length, uint64_t tocLength);
// The width of the two counts of a generation's status: 6, 9, 13 or 20,
// the least that holds both.
int ObjSetStatusWidth(uint32_t written, uint32_t failed);

// Commits a transaction of the backup-set work: 0, or 21 after message
// 2183 (it was aborted) or 107.
int CommitObjSetTxn(tmTxnDesc* transaction);

// While set, the verification hands its thread to this function instead of
// detaching it (tests join it).
extern int (*VerifyBkSetThreadHook)(int threadNumber);

}  // namespace im
