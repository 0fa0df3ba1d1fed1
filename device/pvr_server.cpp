// The SERVER device type: a sequential volume kept on another server as
// objects of this server, one virtual-volume session per open volume. Fills
// row 17 of both operation vectors and the three calls the device layer's
// core makes of SERVER volumes (cancel a retry, the object count in the
// volume attributes). See device/README.md ("Volumes as files").
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/pvr_calls.h"
#include "device/pvr_files_int.h"
#include "device/pvr_int.h"
#include "device/pvr_road_calls.h"
#include "kernel/op_vector.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "contract/sm_outbound.h"
#include "contract/sm_srvdef.h"
#include "table/tb.h"

namespace {

constexpr int kNameMax = 4096;
// Two bytes of format, two of zeros, eight for the object number and eight for the offset.
constexpr int kPositionLength = 20;

// One open SERVER volume, the mount point's device-type volume record.
struct ServVolDesc {
  // The class's capacity as it was at open. ServReopen passes this value to the session, so a
  // later change of the class does not reach an open volume.
  HiLo64 maxCapacity;
  SmServSess* session;  // null when none could be opened
  int32_t reserved[2];
  int32_t failed;       // a lost session was not recovered: every I/O answers 32 until REOPEN
  char volName[kNameMax + 1];
};

ServVolDesc* Desc(pvrMountDesc* mp) { return mp != nullptr ? static_cast<ServVolDesc*>(mp->volume) : nullptr; }
uint64_t U64(HiLo64 v) { return static_cast<uint64_t>(v.hi) << 32 | v.lo; }
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

// The session calls and the naming neighbours. The sessions are the server
// role's, reached through the vector the start-up fills; an empty slot
// answers as a server role that is not there (device/pvr_calls.h).
constinit pk::OpVector<PvrServerCalls> gServerCalls;

// The null session makes ServOpen answer 4, so with an empty open slot no volume gets as far as
// the other calls.
SmServSess* AbsentOpen(const char*, const char*, int, uint32_t, uint32_t, int32_t, const char*, const char*,
                       const char*, int, int) {
  return nullptr;
}
int AbsentReopen(SmServSess*, int, uint32_t, uint32_t, const char*, const char*) { return 7; }
// Outputs are set even with no server role, so callers never work with unset positions or counts.
void AbsentGetPos(SmServSess*, HiLo64* object, HiLo64* offset) {
  if (object != nullptr) *object = HiLo64{0, 0};
  if (offset != nullptr) *offset = HiLo64{0, 0};
}
int AbsentSetPos(SmServSess*, HiLo64, HiLo64, HiLo64* bytesToSkip) {
  // This clears the caller's skip count, one reason why ServPos saves it before the call.
  if (bytesToSkip != nullptr) *bytesToSkip = HiLo64{0, 0};
  return 7;
}
int AbsentRead(SmServSess*, void*, int, int* bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  return 7;
}
int AbsentWrite(SmServSess*, const void*, int, int* bytesTaken) {
  if (bytesTaken != nullptr) *bytesTaken = 0;
  return 7;
}
int AbsentSession(SmServSess*) { return 7; }
void AbsentObjects(SmServSess*, HiLo64* count) {
  if (count != nullptr) *count = HiLo64{0, 0};
}
int AbsentDelete(const char*, const char*, const char*, int, int) { return 7; }
int AbsentClose(SmServSess*) { return 0; }

constexpr PvrServerCalls kAbsentServer = {
    .smServOpenVolume = AbsentOpen,
    .smServReopen = AbsentReopen,
    .smServGetPos = AbsentGetPos,
    .smServSetPos = AbsentSetPos,
    .smServRead = AbsentRead,
    .smServWrite = AbsentWrite,
    .smServFlush = AbsentSession,
    .smServVolumeObjects = AbsentObjects,
    .smServDeleteVolume = AbsentDelete,
    .smServCancelRetry = AbsentSession,
    .smServClose = AbsentClose,
};

pvr::ServSessionVector ProgramSessions() {
  // Built afresh for each call, so functions set later by pvrSetServerCalls take effect at once.
  // Each empty slot is filled from kAbsentServer, and callers need no null tests.
  const PvrServerCalls c = gServerCalls.GetFilled(kAbsentServer);
  return pvr::ServSessionVector{
      .openVolume = c.smServOpenVolume,
      .reopen = c.smServReopen,
      .getPos = c.smServGetPos,
      .setPos = c.smServSetPos,
      .read = c.smServRead,
      .write = c.smServWrite,
      .flush = c.smServFlush,
      .volumeObjects = c.smServVolumeObjects,
      .deleteVolume = c.smServDeleteVolume,
      .cancelRetry = c.smServCancelRetry,
      .close = c.smServClose,
  };
}
// A test's double of the sessions, in force while `gSessionsForTest` holds.
bool gSessionsForTest = false;
pvr::ServSessionVector gTestSessions{};
// Returns the vector by value, so one call works on a consistent set even if a test swaps the
// double meanwhile.
pvr::ServSessionVector Sessions() { return gSessionsForTest ? gTestSessions : ProgramSessions(); }

pvr::ServNameVector DefaultNames() {
  return pvr::ServNameVector{.isVolumeUsed = PvrRoadIsVolumeUsed, .getVolId = PvrRoadGetVolId};
}
pvr::ServNameVector gNames = DefaultNames();

// The word becomes the middle part of a scratch name and also goes to the session. An unknown use
// gives an empty word, and a scratch name with two dots in a row.
const char* UseWord(int use) {
  switch (use) {
    case MPUSE_BITFILE:
    case MPUSE_BITFILE_NBH:
      return "BFS";
    case MPUSE_DBBACKUP:
      return "DBB";
    case MPUSE_LOGARCHIVE:
      return "LGA";
    case MPUSE_IMPORTEXPORT:
      return "EXP";
    case MPUSE_DUMPLOADDB:
      return "DMP";
    case MPUSE_RPF:
      return "RPF";
    case MPUSE_DBSNAPSHOT:
      return "DBS";
    case MPUSE_RPFS:
      return "RPFS";
    case MPUSE_OBJECTSET:
      return "OST";
    default:
      return "";
  }
}

bool StoragePoolUse(int use) { return use == MPUSE_BITFILE || use == MPUSE_BITFILE_NBH; }

// 0 insert, 1 whole objects, 2 parts of objects.
int WhatOpenMode(int use, int mountMode, int empty) {
  // Storage pool volumes are judged by emptiness alone and ignore the mount mode: an empty one
  // gives 0, a filled one 2.
  if (StoragePoolUse(use)) return empty != 0 ? 0 : 2;
  // The ranges rest on the numeric order of the MPUSE constants, so a new constant placed inside
  // one of them is treated like its neighbours.
  if ((use >= MPUSE_DBBACKUP && use <= MPUSE_DUMPLOADDB) || (use >= MPUSE_RPF && use <= MPUSE_OBJECTSET))
    return mountMode == 1 ? 0 : 1;
  return 1;
}

// The version-5 attributes of a SERVER volume with its object count.
void BuildAttribs(char* volAttr, int* volAttrLen, uint64_t objects) {
  unsigned char* a = reinterpret_cast<unsigned char*>(volAttr);
  // Writes the full PVR_VOLATTR_SIZE bytes, so the buffer must be that large even when the
  // caller's present attributes are shorter. The count is split high half first: one object leaves
  // bytes 12 to 15 zero and puts 1 at byte 16.
  std::memset(a, 0, PVR_VOLATTR_SIZE);
  SetFour(a, 5);
  SetFour(a + 12, static_cast<uint32_t>(objects >> 32));
  SetFour(a + 16, static_cast<uint32_t>(objects));
  SetFour(a + 24, 4);
  *volAttrLen = PVR_VOLATTR_SIZE;
}

bool GoodAttribs(const char* volAttr, int volAttrLen) {
  // The length is tested before the version is read, so a short buffer is never read past its end.
  return volAttr != nullptr && volAttrLen == PVR_VOLATTR_SIZE &&
         GetFour(reinterpret_cast<const unsigned char*>(volAttr)) == 5;
}
int AttribVersion(const char* volAttr, int volAttrLen) {
  // Serves the diagnostics about bad attributes, so it accepts any length and gives 0 when there
  // are too few bytes for a version.
  return volAttr != nullptr && volAttrLen >= 4 ? static_cast<int>(GetFour(volAttr)) : 0;
}

// A SERVER position: format 1 (16 bits), 2 zero bytes, the object number
// and the offset (64 bits each), in this platform's order; each field
// reversed when the database server's order differs.
void PutField(unsigned char* at, uint64_t value, int length, bool reverse) {
  // The value 1 in two bytes is stored as 1, 0, or as 0, 1 when reversed. Only the bytes inside a
  // field change places; the fields stay where they are.
  for (int i = 0; i < length; ++i) at[reverse ? length - 1 - i : i] = static_cast<unsigned char>(value >> (8 * i));
}
uint64_t GetField(const unsigned char* at, int length, bool reverse) {
  uint64_t value = 0;
  // Starts from the highest byte and shifts down, undoing PutField when called with the same
  // length and `reverse`.
  for (int i = length - 1; i >= 0; --i) value = value << 8 | at[reverse ? length - 1 - i : i];
  return value;
}
void EncodePosition(HiLo64 object, HiLo64 offset, char* position) {
  bool reverse = pvr::SameByteOrder() == 0;
  unsigned char b[kPositionLength] = {};
  PutField(b, 1, 2, reverse);
  // Object and offset start at bytes 4 and 12; ServPos reads them at the same places, so the two
  // must change together.
  PutField(b + 4, U64(object), 8, reverse);
  PutField(b + 12, U64(offset), 8, reverse);
  std::memcpy(position, b, kPositionLength);
}

int ServResolveVolName(pvrClassDesc*, const char* name, char* out, int outSize) {
  if (name == nullptr) return 0;
  size_t n = strnlen(name, kNameMax + 1);
  if (n > static_cast<size_t>(kNameMax)) return 0;
  // The check runs on an upper-cased copy, so lower-case input is accepted and the caller's text
  // is not altered. A null `out` asks for the check alone.
  std::string upper(name, n);
  StrUpper(upper.data());
  if (IsAlphaNumericStr(upper.c_str()) == 0) return 0;
  if (out != nullptr) {
    if (outSize <= static_cast<int>(n)) return 0;
    std::memcpy(out, upper.c_str(), n + 1);
  }
  return 1;
}

int ServMatchVolName(pvrClassDesc*, const char* volName, const char* pattern) {
  if (volName == nullptr || pattern == nullptr) return 0;
  // Only the volume name is upper-cased. The pattern is matched as given.
  std::string upper(volName, strnlen(volName, kNameMax));
  StrUpper(upper.data());
  return pvr::MatchText(upper.c_str(), pattern);
}

// A scratch name "server.use.time" one second apart from every other: the
// time is read and a second waited under a mutex of its own, so no mount
// or latch of the device layer waits behind it. 0, or 4.
int GenerateScratchName(pvrClassDesc* cls, int use, char* nameOut, int* nameLength) {
  // Two limits end the search: five names refused as invalid, or a hundred names in all. Names
  // already in use count only toward the second.
  constexpr int kMostResolves = 5;
  constexpr int kMostNames = 100;
  int refused = 0;
  for (int names = 0; names < kMostNames; ++names) {
    if (names > 0) pkDelayThread(500);
    MutexHandle* m = pvr::ServScratchMutex();
    // The wait happens while the mutex is held. If one caller reads second 100, the next cannot
    // read the clock before second 101, so two callers in this process do not build names from the
    // same second.
    pkAcquireMutex(m);
    long long seconds = static_cast<long long>(pkNow());
    pkDelayThread(1000);
    pkReleaseMutex(m);
    char digits[32];
    std::snprintf(digits, sizeof digits, "%lld", seconds);
    size_t n = std::strlen(digits);
    // Keeps the last nine digits: at 1700000123 a BFS volume on server SRV is named
    // "SRV.BFS.700000123".
    std::string name = std::string(cls->serverName) + "." + UseWord(use) + "." + (n > 9 ? digits + n - 9 : digits);
    char resolved[kNameMax + 1];
    if (ServResolveVolName(cls, name.c_str(), resolved, sizeof resolved) == 0) {
      TRACE(TR_PVRFILE, "Scratch name %s is not a valid volume name.\n", name.c_str());
      if (++refused >= kMostResolves) return 4;
      continue;
    }
    tmTxnDesc* txn = nullptr;
    int rc = tmBeginNamed(__FILE__, __LINE__, &txn);
    if (rc != 0) {
      outMsgf(108, __FILE__, __LINE__, rc, "Volume.History");
      return 4;
    }
    int used = 0;
    // Any failure of the history lookup gives up, including the answer of an empty road slot. A
    // name that cannot be checked is never handed out.
    if (gNames.isVolumeUsed(txn, resolved, &used) != 0) {
      tmAbort(txn);
      return 4;
    }
    int32_t volId = 0;
    // The name is free only if the history does not use it and the id lookup answers exactly 145;
    // any other answer counts as in use.
    bool unknown = used == 0 && gNames.getVolId(txn, resolved, &volId) == 145;
    // The transaction only served the two lookups, so it is aborted on every path and there is
    // nothing to commit.
    tmAbort(txn);
    if (!unknown) {
      TRACE(TR_PVRFILE, "Scratch name %s is in use.\n", resolved);
      continue;
    }
    // The caller's buffer must hold kNameMax + 1 bytes, as the one in ServOpen does.
    std::strcpy(nameOut, resolved);
    *nameLength = static_cast<int>(std::strlen(resolved));
    return 0;
  }
  return 4;
}

// ---------------------------------------------------------------------------
// The volume operations (row 17 of PvrCallVectorIO)
// ---------------------------------------------------------------------------

int ServOpen(pvrMountDesc* mp, const char* volName, int volNameLen, int, int mountMode, int usageFlag,
             int emptyFlag, int, int* twoSided, HiLo64* estCapacity, char* volAttr, int* volAttrLen, const char*,
             int volId, int) {
  if (mp == nullptr || mp->devClass == nullptr || twoSided == nullptr || estCapacity == nullptr ||
      volAttrLen == nullptr)
    return 21;
  pvrClassDesc* cls = mp->devClass;
  // A filled storage pool volume must bring version 5 attributes; an empty one gets new ones
  // below, and other uses are not checked.
  if (StoragePoolUse(usageFlag) && emptyFlag == 0 && !GoodAttribs(volAttr, *volAttrLen)) {
    OUT_DIAG("Bad volume attributes: ver=%d, len=%d.", AttribVersion(volAttr, *volAttrLen), *volAttrLen);
    return 21;
  }
  char name[kNameMax + 1] = "";
  // A length of zero or less asks for a scratch name. This can take seconds, because each try
  // waits at least one.
  if (volNameLen <= 0) {
    int length = 0;
    if (GenerateScratchName(cls, usageFlag, name, &length) != 0) return 4;
  } else {
    if (volNameLen > kNameMax || volName == nullptr) return 21;
    std::memcpy(name, volName, static_cast<size_t>(volNameLen));
    name[volNameLen] = '\0';
  }
  int openMode = WhatOpenMode(usageFlag, mountMode, emptyFlag);
  auto* d = static_cast<ServVolDesc*>(PK_ALLOC(sizeof(ServVolDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ServVolDesc", static_cast<int>(sizeof(ServVolDesc)));
    return 20;
  }
  std::memset(d, 0, sizeof *d);
  d->maxCapacity = cls->maxCapacity;
  std::strcpy(d->volName, name);
  d->session = Sessions().openVolume(name, cls->serverName, openMode, cls->maxCapacity.lo, cls->maxCapacity.hi, volId,
                                    UseWord(usageFlag), cls->name != nullptr ? cls->name : "", cls->prefix,
                                    cls->retryPeriod, cls->retryInterval);
  // Nothing in mp has been changed yet, so a failed open only has to free the record.
  if (d->session == nullptr) {
    TRACE(TR_PVRFILE, "No session for SERVER volume %s on server %s.\n", name, cls->serverName);
    PK_FREE(d);
    return 4;
  }
  *twoSided = 0;
  *estCapacity = cls->maxCapacity;
  // A volume opened empty starts with an object count of 1. ServCheckAttribs later replaces it
  // with the session's own count.
  if (emptyFlag != 0 && volAttr != nullptr) BuildAttribs(volAttr, volAttrLen, 1);
  std::strcpy(mp->volName, name);
  mp->volNameLen = static_cast<int32_t>(std::strlen(name));
  mp->volume = d;
  outMsgf(8340, "SERVER", name);
  return 0;
}

int ServReopen(pvrMountDesc* mp, int mountMode, int usageFlag, int emptyFlag, int, int* twoSided,
               HiLo64* estCapacity, char* volAttr, int* volAttrLen) {
  ServVolDesc* d = Desc(mp);
  if (d == nullptr || mp->devClass == nullptr || twoSided == nullptr || estCapacity == nullptr) return 4;
  pvrClassDesc* cls = mp->devClass;
  int length = volAttrLen != nullptr ? *volAttrLen : 0;
  // Unlike ServOpen, a reopen only notes bad attributes and carries on.
  if (StoragePoolUse(usageFlag) && emptyFlag == 0 && !GoodAttribs(volAttr, length))
    OUT_DIAG("Bad volume attributes: ver=%d, len=%d.", AttribVersion(volAttr, length), length);
  *twoSided = 0;
  *estCapacity = cls->maxCapacity;
  if (emptyFlag != 0 && volAttr != nullptr && volAttrLen != nullptr) BuildAttribs(volAttr, volAttrLen, 1);
  d->reserved[0] = d->reserved[1] = 0;
  // The only place that lifts the block set by a lost session; without it every read, write and
  // position call would go on answering 32.
  d->failed = 0;
  int rc = Sessions().reopen(d->session, WhatOpenMode(usageFlag, mountMode, emptyFlag), d->maxCapacity.lo,
                            d->maxCapacity.hi, UseWord(usageFlag), cls->prefix);
  if (rc != 0) {
    TRACE(TR_PVRFILE, "Reopen of SERVER volume %s failed, rc=%d.\n", d->volName, rc);
    return 4;
  }
  return 0;
}

int CurrentPosition(ServVolDesc* d, char* position, int* positionLen) {
  HiLo64 object{}, offset{};
  // Asks the session and not the record, so the answer follows each read, write or positioning.
  // All three position queries end here.
  Sessions().getPos(d->session, &object, &offset);
  EncodePosition(object, offset, position);
  *positionLen = kPositionLength;
  return 0;
}

int ServGetHomePos(pvrMountDesc* mp, char* position, int* positionLen) {
  ServVolDesc* d = Desc(mp);
  if (d == nullptr || position == nullptr || positionLen == nullptr) return 21;
  // Home is wherever the session stands when asked, not a fixed zero as on a REMOVABLEFILE volume,
  // so the moment of the call matters.
  return CurrentPosition(d, position, positionLen);
}

int ServGetPos(pvrMountDesc* mp, char* position, int* positionLen) {
  ServVolDesc* d = Desc(mp);
  if (d == nullptr || position == nullptr || positionLen == nullptr) return 32;
  if (d->failed != 0) {
    OUT_DIAG("Error getting position of SERVER volume %s.", d->volName);
    return 32;
  }
  return CurrentPosition(d, position, positionLen);
}

int ServSeekAppendPos(pvrMountDesc* mp, char* position, int* positionLen, HiLo64* amtWasted) {
  ServVolDesc* d = Desc(mp);
  if (d == nullptr || position == nullptr || positionLen == nullptr || amtWasted == nullptr) return 32;
  if (d->failed != 0) {
    OUT_DIAG("Error finding position of SERVER volume %s.", d->volName);
    return 32;
  }
  *amtWasted = HiLo64{0, 0};
  // The append position is the session's current one; nothing is moved, and no space counts as
  // wasted.
  return CurrentPosition(d, position, positionLen);
}

int ServPos(pvrMountDesc* mp, const char* position, int positionLen, HiLo64* bytesToSkip) {
  ServVolDesc* d = Desc(mp);
  if (d == nullptr || position == nullptr || bytesToSkip == nullptr) return 32;
  // Answer 31 means this request failed while the volume stays usable; 32 means the volume is out
  // of use until a reopen.
  if (positionLen != kPositionLength) {
    OUT_DIAG("Invalid position length %d for SERVER volume %s.", positionLen, d->volName);
    return 31;
  }
  // A copy is converted: a retry with the caller's buffer sees it unchanged.
  bool reverse = pvr::SameByteOrder() == 0;
  const auto* b = reinterpret_cast<const unsigned char*>(position);
  HiLo64 object = H64(GetField(b + 4, 8, reverse));
  HiLo64 offset = H64(GetField(b + 12, 8, reverse));
  if (d->failed != 0) return 32;
  // The first attempt may already have changed the skip count. The retry has to start from the
  // caller's value, or it would land at the wrong offset.
  const HiLo64 skip = *bytesToSkip;
  int rc = Sessions().setPos(d->session, object, offset, bytesToSkip);
  if (rc == 7) {
    *bytesToSkip = skip;
    // Marks the mount point as retrying around the second attempt. The two calls must stay paired,
    // or the mount point would keep looking busy with a retry.
    PvrChangeMpRetry(mp, 1);
    rc = Sessions().setPos(d->session, object, offset, bytesToSkip);
    PvrChangeMpRetry(mp, 0);
    // Any failure of the retry, not just another 7, puts the volume out of use.
    if (rc != 0) d->failed = 1;
  }
  if (rc == 0) return 0;
  OUT_DIAG("Error positioning SERVER volume %s to %llu:%llu.", d->volName,
           static_cast<unsigned long long>(U64(object)), static_cast<unsigned long long>(U64(offset)));
  return d->failed != 0 ? 32 : 31;
}

int ServRead(pvrMountDesc* mp, void* buffer, int numBytes, int* bytesRead) {
  ServVolDesc* d = Desc(mp);
  if (d == nullptr || bytesRead == nullptr || numBytes < 0) return 32;
  *bytesRead = 0;
  if (d->failed != 0) return 32;
  int got = 0;
  int rc = Sessions().read(d->session, buffer, numBytes, &got);
  if (rc == 7) {
    // A count outside 0 to numBytes cannot be used as a place in the buffer, so the retry then
    // starts from its beginning.
    if (got < 0 || got > numBytes) got = 0;
    int more = 0;
    PvrChangeMpRetry(mp, 1);
    // Continues behind what has arrived: with 300 of 1000 bytes read, it asks for 700 at buffer +
    // 300. The sum is reported even when the read finally fails.
    rc = Sessions().read(d->session, static_cast<char*>(buffer) + got, numBytes - got, &more);
    PvrChangeMpRetry(mp, 0);
    if (more > 0 && more <= numBytes - got) got += more;
    if (rc != 0) d->failed = 1;
  }
  *bytesRead = got;
  if (rc == 0) return 0;
  OUT_DIAG("Error reading from SERVER volume %s.", d->volName);
  return d->failed != 0 ? 32 : 31;
}

int ServFlush(pvrMountDesc* mp) {
  ServVolDesc* d = Desc(mp);
  if (d == nullptr) return 30;
  if (d->failed != 0) return 32;
  // A failed flush answers 30 and is not tried again; neither is a failed write. Only positioning
  // and reading have a second attempt.
  int rc = Sessions().flush(d->session);
  if (rc != 0) {
    OUT_DIAG("Error flushing SERVER volume %s. rc=%d", d->volName, rc);
    return 30;
  }
  return 0;
}

int ServWrite(pvrMountDesc* mp, const void* buffer, int numBytes, int* bytesWritten) {
  ServVolDesc* d = Desc(mp);
  if (d == nullptr || bytesWritten == nullptr || numBytes < 0) return 30;
  *bytesWritten = 0;
  if (d->failed != 0) return 32;
  int taken = 0;
  int rc = Sessions().write(d->session, buffer, numBytes, &taken);
  if (rc != 0) {
    OUT_DIAG("ServWrite: Error writing SERVER volume %s. rc=%d", d->volName, rc);
    return 30;
  }
  *bytesWritten = taken;
  // Taking less than offered means the volume is full. The accepted part is flushed at once so
  // that it is on the other server before the caller moves on; if that fails the answer is 30,
  // with bytesWritten already set.
  if (taken < numBytes) {
    outMsgf(8341, "SERVER", d->volName);
    return ServFlush(mp) == 0 ? 0 : 30;
  }
  return 0;
}

int ServDismount(pvrMountDesc* mp) {
  ServVolDesc* d = Desc(mp);
  if (mp == nullptr) return 30;
  int rc = 0;
  // Also runs for a volume marked failed, since its session still has to be closed. The record is
  // freed even when the close fails, so a dismount cannot be repeated.
  if (d != nullptr && d->session != nullptr && Sessions().close(d->session) != 0) {
    OUT_DIAG("Error closing SERVER volume %s.", d->volName);
    rc = 30;
  }
  if (d != nullptr) PK_FREE(d);
  mp->volume = nullptr;
  return rc;
}

int ServQueryWaste(pvrMountDesc*, const char*, int, HiLo64* amtWasted) {
  if (amtWasted != nullptr) *amtWasted = HiLo64{0, 0};
  return 0;
}

// ---------------------------------------------------------------------------
// The services (row 17 of PvrCallVectorGen)
// ---------------------------------------------------------------------------


int ServValidateAttribs(int, pvrClassDesc* existing, DevClassAttrib* items, int* count, int* badIndex) {
  if (items == nullptr || count == nullptr || badIndex == nullptr) return 21;
  bool serverName = false;
  for (int i = 0; i < *count; ++i) {
    const DevClassAttrib& item = items[i];
    int rc = 0;
    switch (item.index) {
      case PVR_ATTR_NONE:
      case PVR_ATTR_DEVTYPE:
      case PVR_ATTR_MOUNTRETENTION:
      case PVR_ATTR_MAXCAPACITY:
      case PVR_ATTR_PREFIX:
      case PVR_ATTR_RETRYPERIOD:
      case PVR_ATTR_RETRYINTERVAL:
        break;
      case PVR_ATTR_MOUNTLIMIT:
        // This special limit is refused with 41, a value error, while an attribute that does not
        // belong to the type gets 42.
        if (pvr::AttribInt(item) == PVR_MOUNTLIMIT_DRIVES) rc = 41;
        break;
      case PVR_ATTR_SERVERNAME: {
        serverName = true;
        int32_t id = 0;
        // The id itself is not used. The call only shows whether this server has one, without
        // which a server name is refused.
        if (admGetServerId(&id) != 0) rc = 41;
        break;
      }
      default:
        rc = 42;
    }
    if (rc != 0) {
      *badIndex = item.index;
      return rc;
    }
  }
  // A new class must name its server; a change to an existing one may leave it out and keep the
  // old name.
  if (existing == nullptr && !serverName) {
    *badIndex = PVR_ATTR_SERVERNAME;
    return 40;
  }
  return 0;
}

// The attributes a server class keeps.
const pvr::AttribPlace kServAttribPlaces[] = {
    pvr::kDevTypePlace,
    pvr::kMountLimitPlace,
    pvr::kMountRetentionPlace,
    pvr::kZeroedCapacityPlace,
    pvr::kPrefixPlace,
    {PVR_ATTR_SERVERNAME, pvr::AttribStore::Text, offsetof(DevClassAttrRecord, serverName),
     sizeof(DevClassAttrRecord::serverName)},
    {PVR_ATTR_RETRYPERIOD, pvr::AttribStore::Int, offsetof(DevClassAttrRecord, retryPeriod), 0},
    {PVR_ATTR_RETRYINTERVAL, pvr::AttribStore::Int, offsetof(DevClassAttrRecord, retryInterval), 0},
};

int ServExtractAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* r, int defaults) {
  if (r == nullptr) return 21;
  // The defaults and their mask bits go in first, then the given items overwrite them.
  if (defaults != 0) {
    r->mountLimit = 1;
    r->mountRetention = 2;
    r->retryPeriod = 10;
    r->retryInterval = 30;
    // 500 * 1048576.
    r->maxCapacity = H64(524288000);
    std::strcpy(r->prefix, "ORVA");
    r->serverName[0] = '\0';
    r->attrMask = PvrAttrBit(PVR_ATTR_MOUNTLIMIT) | PvrAttrBit(PVR_ATTR_MOUNTRETENTION) |
                  PvrAttrBit(PVR_ATTR_RETRYPERIOD) | PvrAttrBit(PVR_ATTR_RETRYINTERVAL) |
                  PvrAttrBit(PVR_ATTR_MAXCAPACITY) | PvrAttrBit(PVR_ATTR_PREFIX) | PvrAttrBit(PVR_ATTR_SERVERNAME);
  }
  pvr::StoreClassAttribs(items, count, r, kServAttribPlaces, "");
  return 0;
}

int ServDeleteVolume(pvrClassDesc* cls, const char* volName) {
  if (cls == nullptr || volName == nullptr) return 21;
  // Everything the session call needs is copied while the caller's locks hold. After their release
  // the class may be changed or removed, so cls is not used again.
  char server[sizeof cls->serverName];
  char prefix[sizeof cls->prefix];
  std::memcpy(server, cls->serverName, sizeof server);
  std::memcpy(prefix, cls->prefix, sizeof prefix);
  int period = cls->retryPeriod;
  int interval = cls->retryInterval;
  pvr::ReleaseCallerLocks(cls);
  return Sessions().deleteVolume(volName, server, prefix, period, interval);
}

int ServRejectVolume(pvrClassDesc* cls, const char* volName) {
  // No session is involved: a rejection only gives up the locks and tells the operator.
  pvr::ReleaseCallerLocks(cls);
  outMsgf(8449, volName != nullptr ? volName : "");
  return 0;
}

int ServConvVolAttr(int, unsigned char* volAttr, int* volAttrLen) {
  if (volAttr == nullptr || volAttrLen == nullptr) return 21;
  uint16_t version = 0;
  // The old formats carry a 16-bit version in memory order. Fewer than two bytes leave it 0, which
  // is refused below.
  if (*volAttrLen >= 2) std::memcpy(&version, volAttr, 2);
  auto word = [&](int i) {
    uint32_t w = 0;
    std::memcpy(&w, volAttr + 4 * i, 4);
    return w;
  };
  uint64_t objects = 0;
  // Both old formats keep the low half of the count before the high half: words 1 and 2 in version
  // 1, words 3 and 4 in version 3. Words of 5 and 0 mean five objects.
  if (version == 1 && *volAttrLen == 12) {
    objects = static_cast<uint64_t>(word(2)) << 32 | word(1);
  } else if (version == 3 && *volAttrLen == 20) {
    objects = static_cast<uint64_t>(word(4)) << 32 | word(3);
  } else {
    OUT_DIAG("Bad volume attributes: ver=%d, len=%d.", static_cast<int>(version), *volAttrLen);
    return 21;
  }
  // Converts in place, so the count had to be read out first, and the buffer must have room for
  // the longer new form.
  BuildAttribs(reinterpret_cast<char*>(volAttr), volAttrLen, objects);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Calls of the device layer's core, and the test hooks
// ---------------------------------------------------------------------------

int ServCancelRetry(pvrMountDesc* mp) {
  ServVolDesc* d = Desc(mp);
  // With no session there is no retry to cancel, and that counts as success.
  if (d == nullptr || d->session == nullptr) return 0;
  return Sessions().cancelRetry(d->session) == 0 ? 0 : 30;
}

int ServCheckAttribs(pvrMountDesc* mp, unsigned char* volAttr, int* volAttrLen) {
  ServVolDesc* d = Desc(mp);
  if (d == nullptr || d->session == nullptr || volAttr == nullptr || volAttrLen == nullptr) return 30;
  HiLo64 count{};
  // The count is fetched anew from the session, and the caller's attributes are overwritten with
  // it.
  Sessions().volumeObjects(d->session, &count);
  BuildAttribs(reinterpret_cast<char*>(volAttr), volAttrLen, U64(count));
  return 0;
}

int ServGetVolAttribs(const unsigned char* volAttr, int volAttrLen, HiLo64* value) {
  if (value == nullptr) return 21;
  // The count ends at byte 19, so anything shorter than 20 bytes reads as zero objects, with
  // success.
  if (volAttr == nullptr || volAttrLen < 20) {
    *value = HiLo64{0, 0};
    return 0;
  }
  *value = HiLo64{GetFour(volAttr + 16), GetFour(volAttr + 12)};
  return 0;
}

namespace pvr {

ServSessionVector ServSessions() { return Sessions(); }

ServSessionVector SetServSessionsForTest(const ServSessionVector* vector) {
  // With no double in force this is a snapshot of the program's vector. Pass null to go back to
  // the live one; passing the snapshot would install it as a double.
  ServSessionVector before = Sessions();
  gSessionsForTest = vector != nullptr;
  gTestSessions = vector != nullptr ? *vector : ServSessionVector{};
  return before;
}

ServNameVector SetServNamesForTest(const ServNameVector* vector) {
  ServNameVector before = gNames;
  gNames = vector != nullptr ? *vector : DefaultNames();
  return before;
}

MutexHandle* ServScratchMutex() {
  // A local static is initialised once even when two threads come first together, so all callers
  // share one mutex.
  static MutexHandle* m = [] {
    auto* h = new MutexHandle{};  // lives to the end of the process
    pkCreateMutex(h);
    return h;
  }();
  return m;
}

}  // namespace pvr

void pvrSetServerCalls(const PvrServerCalls* calls) { gServerCalls.Set(calls); }

// ---------------------------------------------------------------------------
// The rows
// ---------------------------------------------------------------------------

const PvrCallVectorIO ServVectorIO = {
    .Open = ServOpen,
    .Reopen = ServReopen,
    .GetHomePos = ServGetHomePos,
    .GetPos = ServGetPos,
    .Pos = ServPos,
    .Read = ServRead,
    .Write = ServWrite,
    .Flush = ServFlush,
    .Dismount = ServDismount,
    .SeekAppendPos = ServSeekAppendPos,
    .QueryWaste = ServQueryWaste,
    .AccessSide = nullptr,
    .SkipForward = nullptr,
    .PrepareClose = nullptr,
    .ForceEOD = nullptr,
    .SetPos = nullptr,
};

// The drive and label slots are null, as a volume reached over a session has neither.
const PvrCallVectorGen ServVectorGen = {
    .ResolveVolName = ServResolveVolName,
    .MatchVolName = ServMatchVolName,
    .ValidateAttribs = ServValidateAttribs,
    .ExtractAttribs = ServExtractAttribs,
    .DeleteVolume = ServDeleteVolume,
    .RejectVolume = ServRejectVolume,
    .GetDriveName = nullptr,
    .GetModel = nullptr,
    .TestReady = nullptr,
    .EjectVolume = nullptr,
    .ReadLabel = nullptr,
    .WriteLabel = nullptr,
    .AutoLoadScratch = nullptr,
    .DisplayMessage = nullptr,
    .GetVolInfo = nullptr,
    .ConvVolAttr = ServConvVolAttr,
    .DecodeSense = nullptr,
    .ErrorHandler = nullptr,
};
