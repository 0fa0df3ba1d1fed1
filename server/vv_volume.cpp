// Virtual volumes: sequential volumes of the SERVER device type whose
// contents live on another server as numbered archive objects of this
// server's node. The device layer opens, positions, reads, writes, flushes
// and closes them like tapes; each flush ends one object. See
// server/README.md ("Volumes on another server").
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "server/cc.h"
#include "server/sv_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"

namespace {

uint64_t U64(HiLo64 v) { return static_cast<uint64_t>(v.hi) << 32 | v.lo; }
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

void Register(SmServSess* d) {
  tmRegisterVVolTxn(nullptr, 0, d->volumeName, d->session != nullptr ? static_cast<int32_t>(d->session->sessNum) : 0);
}

// The position a reader holds: the offset of the buffer and what of it was
// read.
uint64_t ReadPosition(const SmServSess* d) { return d->byteOffset + static_cast<uint64_t>(d->bufIndex); }

// Forgets the buffer of a reader, keeping the position.
void EmptyReadBuffer(SmServSess* d) {
  d->byteOffset = ReadPosition(d);
  d->bufIndex = d->bufLength = d->prevLength = 0;
}

bool Reading(const SmServSess* d) { return d->openMode != 0; }

int Retrieve(SmServSess* d, int lookup) {
  return d->openMode == SM_OPEN_VV_WHOLE ? sv::BeginFullObjRtrv(d, lookup) : sv::BeginPartialObjRtrv(d, lookup);
}

}  // namespace

SmServSess* smServOpenVolume(const char* volName, const char* server, int openMode, uint32_t capLow,
                             uint32_t capHigh, int32_t, const char* useWord, const char* className,
                             const char* prefix, int retryPeriod, int retryInterval) {
  TRACE(TR_SESSION, "In open volume, volume <%s>\n", volName != nullptr ? volName : "");
  sv::InstallExchanges();
  SmServSess* d = sm::CreateSessionDesc(server, volName, sv::kFsName, retryPeriod, retryInterval);
  if (d == nullptr) return nullptr;
  StrCopyCut(d->className, sizeof d->className, className);
  StrCopyCut(d->useCode, sizeof d->useCode, useWord);
  StrCopyCut(d->prefix, sizeof d->prefix, prefix);
  if (std::strcmp(d->useCode, "RPF") == 0 || std::strcmp(d->useCode, "RPFS") == 0) d->levelByte = 106;
  d->openMode = openMode;
  d->maxCapacity = static_cast<uint64_t>(capHigh) << 32 | capLow;
  d->msgStream = nullptr;
  d->objectNumber = 1;
  d->bufIndex = openMode == 0 ? 4 : 0;
  int rc = sm::StartConversation(d, 0);
  if (rc == 0) {
    Register(d);
    if (openMode != 0) {
      if (d->fsId == 0) {
        TRACE(TR_SESSION, "Filespace ID is NULL.\n");
        rc = 2;
      } else if (sv::CheckVolExists(d) != 0) {
        TRACE(TR_SESSION, "Volume does not exist.\n");
        rc = 2;
      }
      if (rc != 0) outMsgf(4371, d->targetName);
      d->convState = SM_CONV_READY;
    } else if (d->readOnly != 0) {
      outMsgf(4370, d->targetName);
      rc = 1;
    } else {
      rc = d->fsId != 0 ? sv::MarkVolumeForDelete(d) : 4;
      if (rc == 0)
        TRACE(TR_SESSION, "Creation of new volume caused existing volume to be marked for deletion\n");
      if (rc == 4) rc = 0;
      if (rc == 0) rc = sv::BeginObjectInsert(d);
    }
  }
  if (rc != 0) {
    smServClose(d);
    return nullptr;
  }
  return d;
}

int smServReopen(SmServSess* d, int openMode, uint32_t capLow, uint32_t capHigh, const char* useWord,
                 const char* prefix) {
  if (d == nullptr) return 2;
  TRACE(TR_SESSION, "smServReopen: In reopen volume, volume <%s> with server state %d\n", d->volumeName,
        d->convState);
  // Answers still owed to pieces asked for ahead are read first, so that
  // the verbs below are answered by their own answers.
  if (d->connFailed == 0) sv::DropAhead(d);
  if (d->convState == SM_CONV_INSERT_DATA && d->connFailed == 0) {
    // The object being stored is abandoned: the target rolls it back.
    Register(d);
    int reason = -1;
    int rc = CommitTxn(d, &reason, 0);
    if (rc != 0 && d->connFailed == 0 && reason != 3) {
      TRACE(TR_SESSION, "smServReopen: Have reason %d from txn abort on volume <%s>.\n", reason, d->volumeName);
      IssueTxnMsg(d, reason);
    }
    d->convState = SM_CONV_INSERT;
  }
  if (openMode == 0) {
    TRACE(TR_SESSION, "smServReopen: Volume <%s> attempted to reopen with mode %d (insert) failing operation.\n",
          d->volumeName, openMode);
    return 2;
  }
  d->openMode = openMode;
  d->maxCapacity = static_cast<uint64_t>(capHigh) << 32 | capLow;
  d->convState = d->session != nullptr ? SM_CONV_READY : SM_CONV_NOT_SIGNED_ON;
  d->connFailed = 0;
  __atomic_store_n(&d->cancel, 0, __ATOMIC_RELEASE);
  d->bufIndex = 0;
  d->bufLength = 0;
  d->prevLength = 0;
  d->endOfObject = 0;
  d->objectFailed = 0;
  d->firstObjId = d->curObjId = d->objSize = 0;
  d->objectNumber = 1;
  d->byteOffset = d->skipTo = 0;
  d->objCount = d->bytesWritten = 0;
  StrCopyCut(d->useCode, sizeof d->useCode, useWord);
  StrCopyCut(d->prefix, sizeof d->prefix, prefix);
  if (d->session != nullptr && sm::DoPing(d) == 0) return 0;
  d->connFailed = 0;
  int rc = sm::RestartSession(d);
  if (rc == 0) {
    d->convState = SM_CONV_READY;
    return 0;
  }
  return d->connFailed != 0 || rc == 8 ? 8 : 2;
}

void smServGetPos(SmServSess* d, HiLo64* object, HiLo64* offset) {
  if (d == nullptr) return;
  if (object != nullptr) *object = H64(d->objectNumber);
  if (offset != nullptr) *offset = H64(Reading(d) ? ReadPosition(d) : d->byteOffset);
}

int smServSetPos(SmServSess* d, HiLo64 object, HiLo64 offset, HiLo64* bytesToSkip) {
  if (d == nullptr) return 2;
  uint64_t extra = bytesToSkip != nullptr ? U64(*bytesToSkip) : 0;
  if (!Reading(d)) {
    if (bytesToSkip != nullptr) *bytesToSkip = HiLo64{};
    return 0;
  }
  uint64_t target = U64(offset) + extra;
  uint64_t number = U64(object);
  if (d->connFailed != 0) {
    EmptyReadBuffer(d);
    d->objectNumber = number;
    d->byteOffset = target;
    d->skipTo = 0;
    int rc = sm::TryRecoverSession(d);
    if (rc != 0) return d->connFailed != 0 ? 7 : rc;
  }
  Register(d);
  int lookup = 0;
  bool retrieve = false;
  if (number != d->objectNumber || d->curObjId == 0) {
    d->curObjId = 0;
    lookup = 1;
    retrieve = true;
  } else if (d->bufLength > 0 && target == d->byteOffset) {
    d->bufIndex = 0;
  } else if (d->bufLength > 0 && target > d->byteOffset &&
             target < d->byteOffset + static_cast<uint64_t>(d->bufLength)) {
    d->bufIndex = static_cast<int>(target - d->byteOffset);
  } else if (target != ReadPosition(d) || d->convState != SM_CONV_RETRIEVE) {
    retrieve = true;
  }
  if (retrieve && !lookup && d->openMode == SM_OPEN_VV_WHOLE && d->convState == SM_CONV_RETRIEVE &&
      target > ReadPosition(d)) {
    // Forward in the object being received: the bytes up to the target are
    // passed over as they arrive.
    d->byteOffset += static_cast<uint64_t>(d->bufLength);
    d->bufIndex = d->bufLength = 0;
    d->skipTo = target;
    retrieve = false;
  }
  if (retrieve) {
    TRACE(TR_SESSION, "Change position for volume %s\n", d->volumeName);
    // A whole retrieve still running is read to its end first, so that the
    // verbs stay in step.
    while (d->convState == SM_CONV_RETRIEVE) {
      d->bufIndex = d->bufLength;
      int rc = sv::FetchRtrvBuffer(d);
      if (rc != 0) {
        if (d->connFailed != 0) return 7;
        break;
      }
    }
    d->objectNumber = number;
    d->byteOffset = target;
    d->bufIndex = d->bufLength = d->prevLength = 0;
    d->skipTo = 0;
    d->endOfObject = 0;
    int rc = Retrieve(d, lookup);
    if (rc != 0) return d->connFailed != 0 ? 7 : rc;
  }
  if (bytesToSkip != nullptr) *bytesToSkip = HiLo64{};
  return 0;
}

int smServRead(SmServSess* d, void* buffer, int size, int* bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  if (d == nullptr || buffer == nullptr || size < 0) return 2;
  auto* out = static_cast<unsigned char*>(buffer);
  int copied = 0;
  int rc = 0;
  bool recovered = false;  // one recovery a call: a fault that comes back is the caller's to retry
  while (copied < size) {
    if (d->connFailed != 0) {
      if (recovered) {
        rc = 2;
        break;
      }
      recovered = true;
      EmptyReadBuffer(d);
      d->skipTo = 0;
      rc = sm::TryRecoverSession(d);
      if (rc != 0) break;
    }
    Register(d);
    int held = d->bufLength - d->bufIndex;
    if (held > 0) {
      int n = held < size - copied ? held : size - copied;
      std::memcpy(out + copied, d->dataBuf + d->bufIndex, static_cast<size_t>(n));
      d->bufIndex += n;
      copied += n;
      continue;
    }
    if (d->openMode == SM_OPEN_VV_WHOLE) {
      if (d->endOfObject != 0 || d->convState != SM_CONV_RETRIEVE) break;
      rc = sv::FetchRtrvBuffer(d);
    } else {
      if (ReadPosition(d) >= d->objSize && d->objSize != 0) break;
      if (d->bufLength > 0) {
        d->byteOffset += static_cast<uint64_t>(d->bufLength);
        d->bufIndex = d->bufLength = 0;
      }
      rc = sv::FetchPartialRtrvBuffer(d);
    }
    if (rc != 0) {
      if (d->connFailed != 0) continue;  // recovered at the top of the loop
      break;
    }
  }
  if (bytesRead != nullptr) *bytesRead = copied;
  if (rc != 0) return d->connFailed != 0 ? 7 : rc;
  return 0;
}

namespace {

// A connection that broke before this object's first write (the previous
// object failed with it and the target rolled that one back): a new session
// carries the object, so a write after a cut does not fail on the old one.
// Nothing of an object in the middle of its insert is ever carried on: that
// object is lost with its session and fails.
int ReconnectBetweenObjects(SmServSess* d) {
  if (d->connFailed == 0 || d->convState != SM_CONV_INSERT) return 0;
  TRACE(TR_SESSION, "Session for volume %s lost between objects, starting a new one.\n", d->volumeName);
  if (sm::RestartSession(d) != 0) {
    d->connFailed = 1;
    return 2;
  }
  d->connFailed = 0;
  d->convState = SM_CONV_INSERT;
  Register(d);
  return 0;
}

}  // namespace

int smServWrite(SmServSess* d, const void* data, int size, int* bytesTaken) {
  if (bytesTaken != nullptr) *bytesTaken = 0;
  if (d == nullptr) return 2;
  if (!Reading(d) && ReconnectBetweenObjects(d) != 0) return 2;
  if (d->connFailed != 0) return 2;
  if (Reading(d)) {
    OUT_DIAG("Attempt to write to volume opened for read~");
    return 2;
  }
  if (size < 0 || (size > 0 && data == nullptr)) return 2;
  if (d->convState == SM_CONV_INSERT) {
    if (sv::BeginObjectInsert(d) != 0) return 2;
  }
  if (d->convState != SM_CONV_INSERT_DATA) return 2;
  const auto* in = static_cast<const unsigned char*>(data);
  int taken = 0;
  while (taken < size) {
    Register(d);
    if (d->bufIndex >= sv::kDataCapacity) {
      if (sv::FlushBuffer(d) != 0) {
        TRACE(TR_SESSION, "FlushBuffer: Error flushing buffer.~");
        if (bytesTaken != nullptr) *bytesTaken = taken;
        return 2;
      }
    }
    int room = sv::kDataCapacity - d->bufIndex;
    int n = room < size - taken ? room : size - taken;
    std::memcpy(d->dataBuf + d->bufIndex, in + taken, static_cast<size_t>(n));
    d->bufIndex += n;
    taken += n;
  }
  d->byteOffset += static_cast<uint64_t>(size);
  if (bytesTaken != nullptr) *bytesTaken = taken;
  return 0;
}

int smServFlush(SmServSess* d) {
  if (d == nullptr) return 2;
  if (d->connFailed != 0) {
    // The object being stored went with the connection: the target rolled
    // it back, and the next write starts it again on a new session.
    if (d->convState == SM_CONV_INSERT_DATA) {
      d->convState = SM_CONV_INSERT;
      d->byteOffset = 0;
    }
    return 2;
  }
  if (d->convState != SM_CONV_INSERT_DATA) return 0;
  Register(d);
  if (d->bufIndex > 4 && sv::FlushBuffer(d) != 0) {
    if (d->connFailed != 0) {
      // As above: the object went with the connection.
      d->convState = SM_CONV_INSERT;
      d->byteOffset = 0;
    }
    return 2;
  }
  int reason = -1;
  int rc = CommitTxn(d, &reason, 1);
  if (rc != 0) {
    if (d->connFailed == 0) IssueTxnMsg(d, reason);
    // The object is gone on the target; the next write starts it again.
    d->convState = SM_CONV_INSERT;
    d->byteOffset = 0;
    return 2;
  }
  d->objCount++;
  rc = sv::UpdateFirstObjInfo(d);
  if (rc != 0) return rc;
  d->byteOffset = 0;
  d->objectNumber++;
  d->convState = SM_CONV_INSERT;
  return 0;
}

void smServVolumeObjects(SmServSess* d, HiLo64* count) {
  if (count != nullptr) *count = H64(d != nullptr ? d->objCount : 0);
}

int smServDeleteVolume(const char* volName, const char* server, const char* prefix, int retryPeriod,
                       int retryInterval) {
  if (smGetAnchor() == nullptr) return 0;
  sv::InstallExchanges();
  SmServSess* d = sm::CreateSessionDesc(server, volName, sv::kFsName, retryPeriod, retryInterval);
  if (d == nullptr) return 2;
  StrCopyCut(d->prefix, sizeof d->prefix, prefix);
  d->openMode = 0;
  int rc = sm::StartConversation(d, 1);
  if (rc == 0) {
    if (d->readOnly == 0) {
      rc = sv::MarkVolumeForDelete(d);
      if (rc == 4) {
        TRACE(TR_SESSION, "Nothing to delete on other server\n");
        rc = 0;
      }
    } else {
      outMsgf(4370, d->targetName);
      rc = 1;
    }
  }
  smServClose(d);
  return rc;
}

int smServCancelRetry(SmServSess* d) {
  if (d == nullptr) return 0;
  __atomic_store_n(&d->cancel, 1, __ATOMIC_RELEASE);
  TRACE(TR_SESSION, "Attempt cancel session\n");
  if (d->session != nullptr) return smCancelSessionPtr(d->session);
  return 0;
}

int smServParseObjInfo(const unsigned char* objInfo, int length, PackedDate* deletionDate, int* marked) {
  if (objInfo == nullptr) return 2;
  sv::ObjInfo info;
  if (sv::ParseInfo(objInfo, length, &info) != 0) return 2;
  if (deletionDate != nullptr) SmConvertFromNetDate(info.delDate, deletionDate);
  if (marked != nullptr) *marked = info.marked;
  return 0;
}

int smServParseFsInfo(const unsigned char* fsInfo, int length, uint32_t* gracePeriod) {
  if (fsInfo == nullptr) return 2;
  return sm::ParseFsInfo(fsInfo, length, gracePeriod) == 0 ? 0 : 2;
}
