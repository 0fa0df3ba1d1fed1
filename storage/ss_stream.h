// ss_stream: sequential data streams over whole volumes of a device class
// (export and import, database dumps, backups and snapshots, backup sets).
#pragma once

#include <cstdint>

struct ssSession;

// ===========================================================================
// Sequential data streams over whole volumes of a device class
// (storage/ss_stream.cpp, storage/ss_stream_header.cpp)
// ===========================================================================

#include "kernel/strutil.h"

struct asSdStream;

// Stream uses: 0 export and import, 1 database dump and load, 2 database
// backup, 3 (no caller), 4 recovery-plan file, 5 database snapshot, 6
// recovery-plan file snapshot, 7 backup set.
constexpr int SS_SD_USES = 8;
// Results of the streams besides those of sequential storage.
enum SsSdResult {
  SS_SD_NO_MP_NOW = 23,
  SS_SD_NO_DRIVES = 24,
  SS_SD_READ_ERROR = 29,
  SS_SD_WRITE_ERROR = 31,
  SS_SD_DEVICE = 32,
  SS_SD_NO_OUTPUT_VOL = 33,
  SS_SD_NO_CLASS = 101,
  SS_SD_DISK_CLASS = 105,
  SS_SD_NO_NAMED_VOL = 167,
  SS_SD_BAD_HEADER = 240,
  SS_SD_OTHER_EXPORT = 241,
  SS_SD_OUT_OF_SEQUENCE = 242,
  SS_SD_LIBRARY = 280,
};
// The longest stream header a volume may announce; a longer one makes the
// volume's header invalid.
constexpr int32_t SS_SD_MAX_HEADER_LENGTH = 32768;

// `volNames` is a list ended by a null or empty entry (or null); it must
// stay valid while the stream is open. The header bytes are copied.
int ssOpenOutputSdStream(ssSession* session, const char* className, const char* const* volNames, int scratch,
                         int streamUse, int priority, const unsigned char* header, int32_t headerLength,
                         asSdStream** stream);
int ssWriteSdData(asSdStream* stream, const void* data, int32_t length);
// Closes the stream (null does nothing) and hands the names of the volumes
// written to *volumesUsed (an slist the caller frees, or null).
int ssCloseOutputSdStream(asSdStream* stream, int abort, slist* volumesUsed);
// 1 when the stream has already used a volume of that name (it wrote or read
// it to the end), else 0; sequential storage refuses such a volume again.
int ssSdStreamUsedVol(const asSdStream* stream, const char* volName);
int ssOpenInputSdStream(ssSession* session, const char* className, const char* const* volNames, int streamUse,
                        int namedOnly, int priority, int seqCheck, asSdStream** stream);
int ssReadSdData(asSdStream* stream, void* buffer, int32_t length);
int ssReadSdDataX(asSdStream* stream, void* buffer, int32_t length, int32_t* count);
int ssCloseInputSdStream(asSdStream* stream);
int ssGetSdHeader(asSdStream* stream, unsigned char** header, int32_t* headerLength, int32_t* volsProcessed);
void ssCancelSdMediaWaits(ssSession* session, const char* text);
