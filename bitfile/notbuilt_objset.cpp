// Stand-ins until the backup-set stream and the bitfile look-up of the
// storage-pool processes are built: each call goes to the vector a test
// installed, or answers that it is not available (a failure, never "no
// data"), so a generation ends at its header and records nothing.
#include <mutex>

#include "bitfile/bf_int.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

namespace {

// Passes each backup-set or look-up call to an installed vector of functions, or fails with a
// diagnostic when that entry is null. Outputs are cleared before the choice, so they are defined
// on either path. The vector starts with all entries null, and each entry is tested by itself, so
// a vector may be filled in part.
constexpr int kNotAvailable = 2;

// Held while bfSetObjSetVector exchanges the vector, so two exchanges cannot mix.
std::mutex vectorMutex;
BfObjSetVector installed{};

int NotAvailable(const char* what) {
  OUT_DIAG("%s is not available in this build.~", what);
  return kNotAvailable;
}

}  // namespace

namespace bf {

// Gives a reference to the live vector, not a copy, so a later exchange shows through it.
const BfObjSetVector& ObjSetVector() { return installed; }

}  // namespace bf

// Copies the caller's vector, which need not outlive the call; null empties all entries. The old
// vector is returned, so a caller can put it back afterwards.
BfObjSetVector bfSetObjSetVector(const BfObjSetVector* vector) {
  std::lock_guard<std::mutex> guard(vectorMutex);
  BfObjSetVector before = installed;
  installed = vector != nullptr ? *vector : BfObjSetVector{};
  return before;
}

ZOZ_NOT_BUILT int bfInitObjSet(int32_t processNumber, const unsigned char* headerVerb, int32_t headerLength,
                               const char* deviceClass, slist volumes, int scratch, void* bfSession,
                               void** setContext) {
  // Without an installed entry the context stays null, which bfCloseObjectSet relies on.
  if (setContext != nullptr) *setContext = nullptr;
  if (installed.initObjSet != nullptr)
    return installed.initObjSet(processNumber, headerVerb, headerLength, deviceClass, volumes, scratch, bfSession,
                                setContext);
  return NotAvailable("The backup-set stream");
}

ZOZ_NOT_BUILT int bfWriteObjectSet(void* setContext, int action, const unsigned char* verb,
                                   const unsigned char* tocRecord, int32_t length, uint32_t valueLow,
                                   uint32_t valueHigh, uint64_t* bytesWritten, void* callerRecord) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  if (installed.writeObjectSet != nullptr)
    return installed.writeObjectSet(setContext, action, verb, tocRecord, length, valueLow, valueHigh, bytesWritten,
                                    callerRecord);
  return NotAvailable("The backup-set stream");
}

ZOZ_NOT_BUILT int bfCloseObjectSet(void* setContext, slist* volumesWritten) {
  if (volumesWritten != nullptr) *volumesWritten = nullptr;
  if (installed.closeObjectSet != nullptr) return installed.closeObjectSet(setContext, volumesWritten);
  // A null context means no set was opened, so closing it succeeds; a failed bfInitObjSet can be
  // followed by a close without a second error.
  return setContext == nullptr ? 0 : NotAvailable("The backup-set stream");
}

ZOZ_NOT_BUILT int bfExistsBitfile(tmTxnDesc* transaction, const char* caller, OutputStream* stream,
                                  uint32_t objIdLow, uint32_t objIdHigh, uint64_t* value) {
  if (value != nullptr) *value = 0;
  if (installed.existsBitfile != nullptr)
    return installed.existsBitfile(transaction, caller, stream, objIdLow, objIdHigh, value);
  return NotAvailable("The bitfile look-up");
}
