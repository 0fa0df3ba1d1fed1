// The bitfile layer's front of the sequential data streams: each call
// turns the caller's intended use into the stream use and mount-point
// priority, runs the stream operation on the bitfile session's
// storage-service session, and turns its result into the bitfile layer's.
#include "bitfile/bf_int.h"
#include "kernel/out.h"
#include "storage/ss.h"
#include "storage/ss_stream.h"
#include "storage/ss_records.h"

namespace {

// Which operation a result comes from.
enum Op { kOpenOut = 1, kWrite = 2, kCloseOut = 4, kOpenIn = 8, kRead = 16 };
constexpr int kAll = kOpenOut | kWrite | kCloseOut | kOpenIn | kRead;

// One row: a storage-layer result, the bitfile result it becomes and, as a mask of Op bits, the
// operations it may come from. A row whose mask lacks the operation at hand is passed over even
// when the code matches.
struct Translation {
  int stream;
  int bitfile;
  int ops;
};

// Rows are tried from the top and the first match wins, so if a code were listed twice with
// overlapping masks, the upper row would decide. Success has a row as well, so 0 takes the same
// path as the errors.
const Translation kTable[] = {
    {0, 0, kAll},
    {23, BF_SD_NO_MOUNT_POINT, kOpenOut | kOpenIn},
    {24, BF_SD_NO_MOUNT_POINT, kOpenOut | kOpenIn},
    {25, BF_SD_UNAVAILABLE, kAll},
    {29, BF_SD_READ_ERROR, kOpenIn | kRead},
    {31, BF_SD_WRITE_ERROR, kOpenOut | kWrite | kCloseOut},
    {280, BF_SD_WRITE_ERROR, kWrite},
    {32, BF_SD_DEVICE, kAll},
    {33, BF_SD_NO_VOLUMES, kOpenOut | kWrite},
    {34, BF_SD_CANCELLED, kOpenOut | kOpenIn},
    {101, BF_SD_NO_CLASS, kOpenOut | kOpenIn},
    {105, BF_SD_DISK_CLASS, kOpenOut | kOpenIn},
    {140, BF_SD_BAD_VOLNAME, kOpenOut | kOpenIn},
    {154, BF_SD_VOL_IN_USE, kAll},
    {167, BF_SD_NO_NAMED_VOL, kOpenIn | kRead},
    {240, BF_SD_BAD_HEADER, kOpenIn | kRead},
    {241, BF_SD_OTHER_EXPORT, kOpenIn | kRead},
    {242, BF_SD_OUT_OF_SEQUENCE, kOpenIn | kRead},
    {262, BF_LOCK_REFUSED, kAll},
    {263, BF_NO_MEMORY, kAll},
    {267, BF_INTERNAL, kAll},
};

// For example, 29 from a read meets the mask 8 | 16 = 24, and 24 & 16 is nonzero, so the result is
// BF_SD_READ_ERROR. The same 29 from a write gives 24 & 2 = 0 and ends in the diagnostic and
// BF_INTERNAL. Code 267 also becomes BF_INTERNAL, but without a diagnostic, because it has a row.
int Translate(int rc, Op op, const char* operation) {
  for (const Translation& t : kTable)
    if (t.stream == rc && (t.ops & op) != 0) return t.bitfile;
  OUT_DIAG("Unexpected result code (%d) from %s.~", rc, operation);
  return BF_INTERNAL;
}

// Stream use and mount-point priority of an intended use: false for none.
bool Use(int intendedUse, int* streamUse, int* priority) {
  // Both arrays are indexed by the intended use and must stay in step: 3 gives stream use 5 with
  // priority 1, while 4 gives stream use 3 with priority 4.
  static const int kUse[BF_SD_INTENDED_USES] = {0, 1, 2, 5, 3, 4, 6, 7};
  static const int kPriority[BF_SD_INTENDED_USES] = {3, 3, 1, 1, 4, 4, 4, 3};
  if (intendedUse < 0 || intendedUse >= BF_SD_INTENDED_USES) {
    OUT_DIAG("Unexpected intended Use: %d.~", intendedUse);
    return false;
  }
  *streamUse = kUse[intendedUse];
  *priority = kPriority[intendedUse];
  return true;
}

// The handle arrives untyped, so BfIsSession has to accept it before the cast. Null stands for a
// refused handle, and callers must test for it.
ssSession* SsSessionOf(void* session) {
  if (session == nullptr || BfIsSession(session) == 0) return nullptr;
  return static_cast<bfSession*>(session)->ssSess;
}

// The checks an open of either direction makes first: the stream cleared,
// the intended use known (its use and priority), the storage session of
// the bitfile session there; false (after the diagnostic for a session)
// when one fails.
bool OpenFront(void* bfSession, int intendedUse, asSdStream** stream, int* use, int* priority, ssSession** ss) {
  // Cleared ahead of the first check that can fail, so a refused open leaves the caller with null
  // and not with an old pointer.
  if (stream != nullptr) *stream = nullptr;
  if (!Use(intendedUse, use, priority)) return false;
  *ss = SsSessionOf(bfSession);
  // A null stream pointer is refused here under the same diagnostic, before the storage call could
  // be given it as the place for its result.
  if (*ss == nullptr || stream == nullptr) {
    OUT_DIAG("Invalid bitfile session for a sequential data stream.~");
    return false;
  }
  return true;
}

}  // namespace

int bfOpenOutputSdStream(void* bfSession, const char* className, const char* const* volNames, int scratch,
                         int intendedUse, const unsigned char* header, int32_t headerLength, asSdStream** stream) {
  int use = 0, priority = 0;
  ssSession* ss = nullptr;
  // A refusal here bypasses Translate, since OpenFront has already written the diagnostic.
  if (!OpenFront(bfSession, intendedUse, stream, &use, &priority, &ss)) return BF_INTERNAL;
  int rc = ssOpenOutputSdStream(ss, className, volNames, scratch, use, priority, header, headerLength, stream);
  return Translate(rc, kOpenOut, "ssOpenOutputSdStream");
}

int bfWriteSdData(asSdStream* stream, const void* data, int32_t length) {
  return Translate(ssWriteSdData(stream, data, length), kWrite, "asWriteOutputSdStream");
}

int bfCloseOutputSdStream(asSdStream* stream, int abort, slist* volumesUsed) {
  return Translate(ssCloseOutputSdStream(stream, abort, volumesUsed), kCloseOut, "ssCloseOutputSdStream");
}

int bfOpenInputSdStream(void* bfSession, const char* className, const char* const* volNames, int intendedUse,
                        int namedOnly, int seqCheck, asSdStream** stream) {
  int use = 0, priority = 0;
  ssSession* ss = nullptr;
  if (!OpenFront(bfSession, intendedUse, stream, &use, &priority, &ss)) return BF_INTERNAL;
  // The priority goes between namedOnly and seqCheck here, while the output open takes it right
  // after the use. These arguments are ints, so a swapped pair would still compile.
  int rc = ssOpenInputSdStream(ss, className, volNames, use, namedOnly, priority, seqCheck, stream);
  return Translate(rc, kOpenIn, "ssOpenInputSdStream");
}

int bfReadSdData(asSdStream* stream, void* buffer, int32_t length) {
  return Translate(ssReadSdData(stream, buffer, length), kRead, "asReadInputSdStream");
}

int bfReadSdDataX(asSdStream* stream, void* buffer, int32_t length, int32_t* count) {
  return Translate(ssReadSdDataX(stream, buffer, length, count), kRead, "asReadInputSdStream");
}

int bfCloseInputSdStream(asSdStream* stream) {
  int rc = ssCloseInputSdStream(stream);
  // A failed close shows up in the diagnostic but not in the return value, which is 0 either way.
  if (rc != 0) OUT_DIAG("Unexpected result code (%d) from ssCloseInputSdStream.~", rc);
  return 0;
}

int bfCancelSdMediaWaits(void* bfSession, const char* text) {
  ssSession* ss = SsSessionOf(bfSession);
  // A handle that is not a valid session is passed over without a diagnostic, and the caller still
  // gets 0.
  if (ss != nullptr) ssCancelSdMediaWaits(ss, text);
  return 0;
}

int bfGetSdHeader(asSdStream* stream, unsigned char** header, int32_t* headerLength, int32_t* volsProcessed) {
  int rc = ssGetSdHeader(stream, header, headerLength, volsProcessed);
  if (rc == 0) return 0;
  // SS_INTERNAL is passed on without a diagnostic; other failures are logged first. Both end as
  // BF_INTERNAL, so kTable is not consulted.
  if (rc != SS_INTERNAL) OUT_DIAG("Unexpected result code (%d) from ssGetSdHeader.~", rc);
  return BF_INTERNAL;
}
