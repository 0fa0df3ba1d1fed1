// The state of one MOVE MEDIA process, QUERY MEDIA command or MEDIA table
// scan, and the services they share (library/mms_media.cpp).
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "library/mm.h"

struct OutputStream;
struct VolumeQuery;
struct tmTxnDesc;

// Volume states of the media commands (the offsite-movement state of a
// storage-pool volume).
constexpr int MMS_MEDIA_INLIB = 8;     // MOUNTABLEINLIB
constexpr int MMS_MEDIA_NOTINLIB = 9;  // MOUNTABLENOTINLIB
constexpr int MMS_MEDIA_RELEASED = 11; // released for check-in
constexpr int MMS_MEDIA_ALL = 99;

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
