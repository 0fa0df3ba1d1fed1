// The state of one MOVE MEDIA process, QUERY MEDIA command or MEDIA table
// scan, and the services they share (library/mms_media.cpp).
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "library/mm.h"
#include "library/mm_offsite.h"
#include "library/mms_cmd.h"

struct OutputStream;
struct VolumeQuery;
struct tmTxnDesc;

// Volume states of the media commands (the offsite-movement state of a
// storage-pool volume).
constexpr int MMS_MEDIA_INLIB = 8;     // MOUNTABLEINLIB
constexpr int MMS_MEDIA_NOTINLIB = 9;  // MOUNTABLENOTINLIB
constexpr int MMS_MEDIA_RELEASED = 11; // released for check-in
constexpr int MMS_MEDIA_ALL = 99;

// Volumes of an ACSLS library checked out at once.
constexpr int MMS_MEDIA_BATCH = 42;

// What MOVE MEDIA was asked (zeroed, owned by the descriptor).
struct MoveMediaRequest {
  char command[11];
  char volPattern[4097];
  char poolPattern[31];
  char admin[65];
  char location[256];
  char cmdTemplate[256];
  char cmdFile[4356];
  int32_t checkLabel;
  MmsMediaStatus status;
  int32_t remove;
  int32_t single;
  int32_t append;
  int32_t bulk;
  int16_t whereState;
  int32_t access;
  int32_t days;
};

struct MmsMediaDesc {
  MutexHandle mutex;  // guards the cancel flag, the progress fields and the counts
  PvrDevLibDesc* libAttribs;
  int32_t inLibraryKnown;
  PvrExtLibEntry* extBatches;
  int32_t processNumber;
  int32_t cancelled;
  int32_t macroWritten;
  int32_t processed;
  int32_t eligible;
  int32_t finalRc;
  int32_t whereState;
  // MOVE MEDIA only.
  MoveMediaRequest* request;
  OrmStgVolList single;
  OrmStgVolList multi;
  int32_t batchCount;             // names in the batch
  char** batchNames;              // MMS_MEDIA_BATCH entries
  int32_t* batchStatus;           // MMS_MEDIA_BATCH entries
  CommandFileDescriptor* cmdInfo;
  int32_t checkoutInProgress;
  int32_t batchInProgress;
  int32_t batchSize;
  char currentVolume[4097];
  char currentLibrary[31];
};

// Null after message 132.
MmsMediaDesc* MmsInitMoveDescriptor();
void MmsFreeMoveDescriptor(MmsMediaDesc* descriptor);
// Whether the volume at the query qualifies: 0 with *skip 0 and *state 8 or
// 9; 0 with *skip 1 when passed over; else a failure code (145, 150, 189,
// 209 or a resource code).
int MmsChkEligibleVolume(tmTxnDesc* transaction, VolumeQuery* query, const MmsMediaStatus* status,
                         const char* location, int whereState, int access, int days, MmsMediaDesc* descriptor,
                         const char* command, int* skip, int* state);
// The update date (the location change, else the last use) and the last
// use of a volume.
void MmsSetMediaDates(const VolumeQuery& query, PackedDate* updDate, PackedDate* lrd);
// Reports a volume's result (to `output`, else the console), keeps the
// first failure as the final code, and sets *stop when processing ends.
void MmsEndThisVol(int result, MmsMediaDesc* descriptor, const char* volume, const char* command,
                   OutputStream* output, const char* deviceClass, int* stop);
// The message of a failed command-line write: 186, or 132 for an
// unexpected code.
int MmsIssueWriteErrorMsg(int code, const char* command, const char* file, const char* volume, int lineLimit,
                          OutputStream* output);

// The message of a result of the storage services for a volume update:
// the media commands' code (145 -> 206, 152 -> 221, 164 -> 220, 166 -> 222,
// 262 -> 142, 263 -> 131, 264 -> 140, 265 -> 141, else 132).
int MmsTranslateRCfromSS(int rc);
// Whether the text holds a control character (a command line must not).
bool MmsHasControlChar(const char* text);
