// The calls of the media commands up the floors, to the offsite-movement
// services of disaster recovery, through the vector the start-up fills
// (library/README.md, "Calls up the floors").
#include <cstring>

#include "kernel/op_vector.h"
#include "library/mm.h"
#include "library/mm_int.h"

namespace {

// The kernel's store of operation vectors, constant-initialised, so the
// start-up may fill it from a load-time initialiser of its own.
constinit pk::OpVector<MmOffsiteCalls> gCalls;

}  // namespace

// Each call below copies the vector into a local first, so the pointer tested for null is the same
// pointer that is then called, even if another vector is set in between.
void mmSetOffsiteCalls(const MmOffsiteCalls* calls) { gCalls.Set(calls); }

// With the slot empty, *full is set to 0 before the failure is returned, so a caller that looks at
// it finds a defined value.
int MmsOrmChkFullNameSpec(const char* pattern, int* full) {
  const MmOffsiteCalls calls = gCalls.Get();
  if (calls.ormChkFullNameSpec != nullptr) return calls.ormChkFullNameSpec(pattern, full);
  if (full != nullptr) *full = 0;
  return ORM_FAILED;
}

// With the slot empty, the query is left as the caller passed it, so only the return code tells
// that nothing was opened.
int MmsOrmOpenQueryVolume(tmTxnDesc* transaction, VolumeQuery* query, const char* volPattern,
                          const char* poolPattern) {
  const MmOffsiteCalls calls = gCalls.Get();
  if (calls.ormOpenQueryVolume == nullptr) return ORM_FAILED;
  return calls.ormOpenQueryVolume(transaction, query, volPattern, poolPattern);
}

// On ORM_FAILED from an empty slot none of the outputs (devLib, batchList, state, date) has been
// written; a caller must test the code before reading them.
int MmsOrmGetCurCpVolState(tmTxnDesc* transaction, const VolumeQuery* volume, PvrDevLibDesc* devLib,
                           PvrExtLibEntry** batchList, int* state, PackedDate* date) {
  const MmOffsiteCalls calls = gCalls.Get();
  if (calls.ormGetCurCpVolState == nullptr) return ORM_FAILED;
  return calls.ormGetCurCpVolState(transaction, volume, devLib, batchList, state, date);
}

int MmsOrmAddVolToSingleStgVolList(OrmStgVolList* list, const char* volName) {
  const MmOffsiteCalls calls = gCalls.Get();
  if (calls.ormAddVolToSingleStgVolList == nullptr) return ORM_FAILED;
  return calls.ormAddVolToSingleStgVolList(list, volName);
}

int MmsOrmAddVolToMultiStgVolList(OrmStgVolList* list, const VolumeQuery* volume, const char* library) {
  const MmOffsiteCalls calls = gCalls.Get();
  if (calls.ormAddVolToMultiStgVolList == nullptr) return ORM_FAILED;
  return calls.ormAddVolToMultiStgVolList(list, volume, library);
}

// There is no code to return, so an empty slot makes this a silent no-op and the list stays as it
// was.
void MmsOrmFreeSingleStgVolList(OrmStgVolList* list) {
  const MmOffsiteCalls calls = gCalls.Get();
  if (calls.ormFreeSingleStgVolList != nullptr) calls.ormFreeSingleStgVolList(list);
}

void MmsOrmFreeMultiStgVolList(OrmStgVolList* list) {
  const MmOffsiteCalls calls = gCalls.Get();
  if (calls.ormFreeMultiStgVolList != nullptr) calls.ormFreeMultiStgVolList(list);
}

void MmsOrmInitCmdInfo(CommandFileDescriptor* info, int maxLineLen, int append) {
  const MmOffsiteCalls calls = gCalls.Get();
  if (calls.ormInitCmdInfo != nullptr) {
    calls.ormInitCmdInfo(info, maxLineLen, append);
  } else if (info != nullptr) {
    // No file open, so the close that follows has nothing to do.
    std::memset(info, 0, sizeof *info);
    // The zeroing leaves fd at 0, which is a valid descriptor (standard input), so -1 has to be
    // stored after it.
    info->fd = -1;
  }
}

// An empty slot answers with the open-failure code rather than ORM_FAILED, so the caller handles
// it like a file that would not open.
int MmsOrmOpenCmdFile(const char* defaultSetting, const char* given, CommandFileDescriptor* info,
                      const char* defaultName, const char* command) {
  const MmOffsiteCalls calls = gCalls.Get();
  if (calls.ormOpenCmdFile == nullptr) return ORM_FILE_OPEN_FAILED;
  return calls.ormOpenCmdFile(defaultSetting, given, info, defaultName, command);
}

void MmsOrmCloseCmdFile(CommandFileDescriptor* info) {
  const MmOffsiteCalls calls = gCalls.Get();
  if (calls.ormCloseCmdFile != nullptr) calls.ormCloseCmdFile(info);
}

// An empty slot counts as a failed write; neither the command file nor `output` receives anything.
int MmsOrmWriteCmd(const char* templateText, const char* volume, const char* location, CommandFileDescriptor* info,
                   const PvrDevLibDesc* devLib, const char* suffix, OutputStream* output) {
  const MmOffsiteCalls calls = gCalls.Get();
  if (calls.ormWriteCmd == nullptr) return ORM_WRITE_FAILED;
  return calls.ormWriteCmd(templateText, volume, location, info, devLib, suffix, output);
}
