// The calls of the media commands up the floors, to the offsite-movement
// services of disaster recovery, through the vector the start-up fills
// (library/README.md, "Calls up the floors").
#include <cstring>

#include "library/mm.h"
#include "library/mm_int.h"

namespace {

// Zero-initialised before any load-time initialiser runs, so the start-up
// may fill it from its own.
MmOffsiteCalls gCalls;

}  // namespace

void mmSetOffsiteCalls(const MmOffsiteCalls* calls) { gCalls = calls != nullptr ? *calls : MmOffsiteCalls{}; }

int MmsOrmChkFullNameSpec(const char* pattern, int* full) {
  if (gCalls.ormChkFullNameSpec != nullptr) return gCalls.ormChkFullNameSpec(pattern, full);
  if (full != nullptr) *full = 0;
  return ORM_FAILED;
}

int MmsOrmOpenQueryVolume(tmTxnDesc* transaction, VolumeQuery* query, const char* volPattern,
                          const char* poolPattern) {
  if (gCalls.ormOpenQueryVolume == nullptr) return ORM_FAILED;
  return gCalls.ormOpenQueryVolume(transaction, query, volPattern, poolPattern);
}

int MmsOrmGetCurCpVolState(tmTxnDesc* transaction, const VolumeQuery* volume, PvrDevLibDesc* devLib,
                           PvrExtLibEntry** batchList, int* state, PackedDate* date) {
  if (gCalls.ormGetCurCpVolState == nullptr) return ORM_FAILED;
  return gCalls.ormGetCurCpVolState(transaction, volume, devLib, batchList, state, date);
}

int MmsOrmAddVolToSingleStgVolList(OrmStgVolList* list, const char* volName) {
  if (gCalls.ormAddVolToSingleStgVolList == nullptr) return ORM_FAILED;
  return gCalls.ormAddVolToSingleStgVolList(list, volName);
}

int MmsOrmAddVolToMultiStgVolList(OrmStgVolList* list, const VolumeQuery* volume, const char* library) {
  if (gCalls.ormAddVolToMultiStgVolList == nullptr) return ORM_FAILED;
  return gCalls.ormAddVolToMultiStgVolList(list, volume, library);
}

void MmsOrmFreeSingleStgVolList(OrmStgVolList* list) {
  if (gCalls.ormFreeSingleStgVolList != nullptr) gCalls.ormFreeSingleStgVolList(list);
}

void MmsOrmFreeMultiStgVolList(OrmStgVolList* list) {
  if (gCalls.ormFreeMultiStgVolList != nullptr) gCalls.ormFreeMultiStgVolList(list);
}

void MmsOrmInitCmdInfo(CommandFileDescriptor* info, int maxLineLen, int append) {
  if (gCalls.ormInitCmdInfo != nullptr) {
    gCalls.ormInitCmdInfo(info, maxLineLen, append);
  } else if (info != nullptr) {
    // No file open, so the close that follows has nothing to do.
    std::memset(info, 0, sizeof *info);
    info->fd = -1;
  }
}

int MmsOrmOpenCmdFile(const char* defaultSetting, const char* given, CommandFileDescriptor* info,
                      const char* defaultName, const char* command) {
  if (gCalls.ormOpenCmdFile == nullptr) return ORM_FILE_OPEN_FAILED;
  return gCalls.ormOpenCmdFile(defaultSetting, given, info, defaultName, command);
}

void MmsOrmCloseCmdFile(CommandFileDescriptor* info) {
  if (gCalls.ormCloseCmdFile != nullptr) gCalls.ormCloseCmdFile(info);
}

int MmsOrmWriteCmd(const char* templateText, const char* volume, const char* location, CommandFileDescriptor* info,
                   const PvrDevLibDesc* devLib, const char* suffix, OutputStream* output) {
  if (gCalls.ormWriteCmd == nullptr) return ORM_WRITE_FAILED;
  return gCalls.ormWriteCmd(templateText, volume, location, info, devLib, suffix, output);
}
