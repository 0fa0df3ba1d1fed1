// The objects of a started remote operation: a backup insert (the image a
// data mover is to store), a retrieve (the image to restore), and the
// reference verbs that follow each. See node/README.md ("Remote
// operations").
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "inventory/im.h"
#include "inventory/im_backup.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "node/legacy_int.h"
#include "node/node_int.h"
#include "node/remote_int.h"
#include "san/na.h"
#include "san/spi.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace node {

namespace {

// Offset in the insert verb where its texts begin. At a field's position two bytes give an offset
// counted from here and the next two a length, so offset 10 with length 5 means bytes 89 to 93 of
// the verb.
constexpr uint32_t kBackInsEnhVar = 79;
constexpr uint32_t kRefArea = 50;
// A NAS restore reference: its texts follow its 58-byte fixed part.
constexpr uint32_t kNdmpRstArea = 58;
constexpr uint32_t kRtrvArea = 10;
constexpr int kPoolNameSize = 30 + 1;
constexpr int kImage = 13, kImageDelta = 14;
constexpr int kInvImage = 11;
// Limit on the extents kept over all RemoteDataRef verbs of one RecvRemoteRef call, not per verb.
constexpr int kMaxExtents = 4096;
// Least amount by which the reference buffer grows, so that a run of small verbs does not
// reallocate for each one.
constexpr size_t kRefGrowth = 65536;

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }
void Msg(int number, const SessionDescriptor* s) { outMsgf(number, Num(s), s->nodeName, s->platform); }

// A remote retrieve whose object could not be resolved (`rc` not 0): 44
// when it is not there, else 1 after message 530.
int NotResolved(const SessionDescriptor* s, int rc) {
  if (rc == IM_NOT_FOUND) {
    OUT_DIAG("Remote Retrieve Failed: Requested Object not found.~");
    return 44;
  }
  Msg(530, s);
  return 1;
}

// Null while the loop has no started operation; both entry points below test for that and return
// 1.
RemoteOpState* StateOf(NodeLoop* loop) { return static_cast<RemoteOpState*>(loop->remoteOp); }

// A text field of the insert's variable area (the session layer checked
// its place): pointer and length.
void InsertField(const unsigned char* verb, int position, const char** bytes, int32_t* length) {
  *length = static_cast<int32_t>(GetTwo(verb + position + 2));
  *bytes = reinterpret_cast<const char*>(verb + kBackInsEnhVar + GetTwo(verb + position));
}

// The checks of a NAS image insert; a delta without a base becomes a full
// image (the type byte is rewritten). 0 or a reason; *baseId the delta's
// base.
int NasBackIns(NodeLoop* loop, unsigned char* verb, uint64_t* baseId) {
  SessionDescriptor* s = loop->s;
  *baseId = 0;
  const int type = verb[8];
  if (type != kImage && type != kImageDelta) {
    OUT_DIAG("Remote Backup Operation Failed. Invalid Object Type received.~");
    return 47;
  }
  const int32_t fsId = static_cast<int32_t>(GetFour(verb + 4));
  if (type == kImageDelta) {
    const char *hl = nullptr, *ll = nullptr;
    int32_t hlLength = 0, llLength = 0;
    InsertField(verb, 9, &hl, &hlLength);
    InsertField(verb, 13, &ll, &llLength);
    unsigned char token[65] = {};
    // Goes in as the room for the token, one less than the buffer, and comes back as the length
    // found. A successful lookup with length 0 is handled like a missing base.
    int32_t tokenLength = 64;
    int rc = imGetImageBaseObjectId(loop->txn, s->nodeId, fsId, hl, hlLength, ll, llLength, kInvImage,
                                    static_cast<int32_t>(GetFour(verb + 17)), baseId, &tokenLength, token);
    if (rc == IM_NO_BASE || (rc == 0 && tokenLength == 0)) {
      // Without a base to build on, the image is stored as a full image.
      verb[8] = kImage;
      *baseId = 0;
    } else if (rc != 0) {
      Msg(530, s);
      return 1;
    }
  }
  // Reached for full images and deltas alike, and only after the base lookup, so a rejected type
  // or failed lookup never marks a backup start for the file space.
  int rc = imUpdateFsBackupStart(loop->txn, s->nodeId, fsId);
  switch (rc) {
    case 0: return 0;
    case IM_FS_NOT_DEFINED: return 20;
    case IM_LOG_FULL: return 16;
    case IM_DB_FULL: return 17;
    default: return 1;
  }
}

// The bitfile layer's result of a define: translated; the layer ended the
// operation on a failure, so the handle is forgotten.
int DefineResult(NodeLoop* loop, RemoteOpState* state, int rc) {
  if (rc != 0) state->handle = nullptr;
  return HandleBfRc(loop, rc, 1, state->type == SPI_TYPE_SERVERFREE);
}

// Runs the insert in a fixed order: checks, inventory queueing, reading of the reference verbs,
// then the define in the bitfile layer. Any result other than 0 makes NdDoRemoteBackIns drop the
// bitfile handle.
int InsertSteps(NodeLoop* loop, unsigned char* verb, RemoteOpState* state) {
  SessionDescriptor* s = loop->s;
  if (state->type != SPI_TYPE_NAS && state->type != SPI_TYPE_SERVERFREE) return 1;
  uint64_t size = 0, objId = 0;
  char pool[kPoolNameSize] = {};
  int rc = NdInitBackInsE(loop, verb, &size, pool, &objId);
  if (rc != 0) return rc;
  if (size == 0) return 5;
  // The destination was fixed when the operation started, so an insert that resolves to another
  // pool is refused before anything is queued.
  if (std::strcmp(pool, state->destination) != 0) {
    if (state->type == SPI_TYPE_NAS) {
      OUT_DIAG("Remote Backup Operation Failed. Invalid Copy Group Destination.~");
      return 49;
    }
    outMsgf(1770, Num(s), pool, state->destination);
    return 239;
  }
  // For NAS the header length stays 0 and the size stays as NdInitBackInsE gave it; the
  // server-free call gets the addresses of both and may set them.
  uint64_t baseId = 0;
  uint32_t headerLength = 0;
  if (state->type == SPI_TYPE_NAS) rc = NasBackIns(loop, verb, &baseId);
  else rc = NdCreateBackInsNormE(loop, verb, &size, objId, kBackInsNormEAlignment, &headerLength, &baseId);
  if (rc != 0) return rc;
  // The inserts of the operation gather in its own queue.
  void* sessionQueue = loop->queue;
  // With session queue Q, the first insert moves Q into the state and leaves the loop with null
  // afterwards. A later insert lends Q to the loop for the one call and then puts the loop's own
  // queue back.
  if (state->queue == nullptr) {
    state->queue = sessionQueue;
    sessionQueue = nullptr;
  }
  loop->queue = state->queue;
  rc = NdQueueBackInsE(loop, verb, baseId, objId, size, headerLength);
  // Restored before rc is tested, so a failed insert does not leave the operation's queue in the
  // loop.
  loop->queue = sessionQueue;
  if (rc != 0) {
    OUT_DIAG("Remote Backup Operation Failed. Unable to queue object for database insertion, rc=%d\n", rc);
    return rc;
  }
  const int32_t fsId = static_cast<int32_t>(GetFour(verb + 4));
  char fsName[BF_REMOTE_FS_NAME_SIZE] = {};
  if (imGetFsName(loop->txn, s->nodeId, fsId, fsName) != 0) {
    Msg(530, s);
    return 1;
  }
  // The unsigned cast makes a negative id large, so one comparison rejects both ends: 7 stays 7,
  // while -1 becomes 4294967295 and yields 0.
  const int32_t clusterFs = static_cast<uint32_t>(fsId) <= 1073741822u ? fsId : 0;
  References refs;
  // The reference verbs come next on the session and must be read before the define. NAS passes
  // keep as false, so they are only consumed; for server-free a bad extent list ends the insert
  // here.
  rc = RecvRemoteRef(loop, state->type == SPI_TYPE_SERVERFREE, &refs);
  if (rc != 0) return rc;
  BfRemoteImage image{};
  // Reads the type byte after NasBackIns may have rewritten it, so a delta that found no base is
  // defined as a full image.
  image.fullImage = verb[8] == kImage ? 1 : 0;
  std::snprintf(image.fsName, sizeof image.fsName, "%s", fsName);
  std::snprintf(image.nodeName, sizeof image.nodeName, "%s", s->nodeName);
  return DefineResult(loop, state,
                      bfDefineStoreRemote(state->handle, objId, size, s->nodeId, clusterFs, &image));
}

// NAS: the base image and the delta to apply after it.
int NasRemoteRtrv(NodeLoop* loop, RemoteOpState* state, uint64_t objId) {
  SessionDescriptor* s = loop->s;
  References refs;
  int rc = RecvRemoteRef(loop, true, &refs);
  if (rc != 0) return rc;
  BfRemoteImage image{};
  if (!refs.data.empty()) {
    // The first reference verb names the destination first.
    char texts[3][BF_REMOTE_FS_NAME_SIZE] = {};
    // The kept verbs lie end to end, so the buffer starts with the first one. Its field
    // descriptors are read at 14, 18 and 22.
    const unsigned char* first = refs.data.data();
    for (int i = 0; i < 3; ++i) {
      const unsigned char* data = nullptr;
      uint32_t n = 0;
      if (ZeltField(first, 14 + 4 * i, kNdmpRstArea, BF_REMOTE_FS_NAME_SIZE - 1, &data, &n) && n > 0)
        std::memcpy(texts[i], data, n);
    }
    std::snprintf(image.destName, sizeof image.destName, "%s", texts[0]);
  }
  uint64_t baseId = 0, deltaId = 0;
  // A deltaId of 0 means that the base alone restores the object; otherwise both images are
  // needed.
  rc = imResolveDeltaBasePair(loop->txn, objId, &baseId, &deltaId);
  if (rc != 0) return NotResolved(s, rc);
  int copyType = 0;
  int32_t fsId = 0;
  char node[65] = {}, objName[IM_OBJ_NAME_SIZE] = {};
  // Looks up the base, not the requested object, and writes the file space name straight into the
  // image that both defines use.
  rc = imResolveObject(loop->txn, baseId, &copyType, node, image.fsName, objName, nullptr, 1, &fsId);
  if (rc == IM_NO_MEMORY) {
    Msg(529, s);
    return 18;
  }
  if (rc != 0) return NotResolved(s, rc);
  state->direction = deltaId != 0 ? 4 : 3;
  image.fullImage = 1;
  // The base must be defined before its delta. If this fails, DefineResult has already cleared the
  // handle, so the delta must not be attempted.
  rc = DefineResult(loop, state, bfDefineRtrvRemote(state->handle, baseId, &image));
  if (rc != 0 || deltaId == 0) return rc;
  image.fullImage = 0;
  return DefineResult(loop, state, bfDefineRtrvRemote(state->handle, deltaId, &image));
}

// Server-free: the object's disk image.
int SfRemoteRtrv(NodeLoop* loop, RemoteOpState* state, uint64_t objId) {
  SessionDescriptor* s = loop->s;
  const unsigned hi = static_cast<unsigned>(objId >> 32), lo = static_cast<unsigned>(objId);
  int copyType = 0;
  int32_t fsId = 0;
  char node[65] = {}, fsName[BF_REMOTE_FS_NAME_SIZE] = {}, objName[IM_OBJ_NAME_SIZE] = {};
  if (imResolveObject(loop->txn, objId, &copyType, node, fsName, objName, nullptr, 1, &fsId) != 0) {
    OUT_DIAG("Server free retrieve failed for objId(%d.%d)~", hi, lo);
    return 1;
  }
  // HiLo64 takes the low word first, whereas the messages print the high word first: id 8589934597
  // is built as {5, 2} and shown as 2.5.
  HiLo64 size{}, id{lo, hi};
  int32_t headerLength = 0;
  if (imGetObjectSize(s, id, &size, &headerLength) != 0) {
    OUT_DIAG("Server free retrieve failed for objId (%d.%d)~", hi, lo);
    return 1;
  }
  References refs;
  int rc = RecvRemoteRef(loop, true, &refs);
  if (rc != 0) return rc;
  BfRemoteImage image{};
  image.sfValue = static_cast<int32_t>(s->sessNum);
  std::snprintf(image.nodeName, sizeof image.nodeName, "%s", s->nodeName);
  std::snprintf(image.fsName, sizeof image.fsName, "%s", fsName);
  // Here the destination is the object's own name from the inventory; a NAS retrieve takes it from
  // the reference verb instead.
  std::snprintf(image.destName, sizeof image.destName, "%s", objName);
  return DefineResult(loop, state, bfDefineRtrvRemote(state->handle, objId, &image));
}

}  // namespace

int RecvRemoteRef(NodeLoop* loop, bool keep, References* refs) {
  SessionDescriptor* s = loop->s;
  // The first failure is held while reading goes on, so the remaining reference verbs are consumed
  // and do not reach the session loop as if they were new requests.
  int result = 0;
  for (;;) {
    unsigned char* verb = SmRecvVerb(s);
    if (verb == nullptr) {
      outMsgf(3174, s->nodeName);
      return -1;
    }
    const uint32_t code = SmGetVerbCode(verb);
    const uint32_t length = SmGetVerbLength(verb);
    if (code == VERB_Confirm) {
      SmAnchor* smv = smGetAnchor();
      // The response is sent under the anchor's mutex when there is an anchor, and without a lock
      // otherwise. The mutex is released before rc is tested, so the error return does not keep
      // it.
      if (smv != nullptr) pkAcquireMutex(&smv->mutex);
      int rc = SmSendConfirmResp(s, 1);
      if (smv != nullptr) pkReleaseMutex(&smv->mutex);
      if (rc != 0) return -1;
      continue;
    }
    if (code == VERB_Ping) {
      // A bare four-byte verb whose length field counts itself. It is flushed at once because the
      // loop goes straight back to waiting for input.
      unsigned char answer[4] = {0, 4, VERB_Ping, SM_VERB_MAGIC};
      if (SmSendVerb(s, answer) != 0 || SmFlushVerb(s) != 0) return -1;
      continue;
    }
    if (code == VERB_RemoteRefNDMPBck || code == VERB_RemoteRefNDMPRst) {
      if (keep && result == 0) {
        try {
          // From an empty buffer a 200-byte verb reserves 65536 bytes, enough for 327 such verbs;
          // a verb longer than that reserves its own length.
          if (refs->data.capacity() < refs->data.size() + length)
            refs->data.reserve(refs->data.size() + std::max<size_t>(length, kRefGrowth));
          refs->data.insert(refs->data.end(), verb, verb + length);
        } catch (...) {
          outMsgf(132, __FILE__, __LINE__, "Remote Operation processing", static_cast<int>(length));
          result = 18;
        }
      }
      continue;
    }
    if (code == VERB_RemoteDataRef) {
      if (keep && refs->keepExtents && result == 0) {
        const unsigned char* list = nullptr;
        uint32_t n = 0;
        // Sized for the longest list the field can hold: 65535 / 20 gives 3276 entries, plus one.
        std::vector<SfExtent> extents(0xFFFF / 20 + 1);
        // Stays -1 when the field cannot be read, so that case and a malformed list both end as
        // 39.
        int count = -1;
        if (ZeltField(verb, 14, kRefArea, 0xFFFF, &list, &n))
          count = ParseExtents(list, n, extents.data(), static_cast<int>(extents.size()));
        if (count < 0) {
          result = 39;
        } else {
          for (int i = 0; i < count && result == 0; ++i) {
            int32_t blockLength = 0;
            // An extent is taken only if its disk reports a positive block size. The limit counts
            // extents from earlier verbs too: after a list of 3000, a second one of 3000 stops
            // with 18 once 1096 are added.
            if (naGetDiskBS(extents[i].diskHandle, &blockLength) != 0 || blockLength <= 0) result = 1;
            else if (refs->extents.size() >= static_cast<size_t>(kMaxExtents)) result = 18;
            else refs->extents.push_back(extents[i]);
          }
        }
        // Extents added before the failure stay in the vector, so callers must go by the result or
        // this flag, not by whether the vector is empty.
        if (result != 0) refs->keepExtents = false;
      }
      continue;
    }
    if (SmPushVerb(s, verb) != 0) {
      OUT_DIAG("Cannot push verb after Remote Reference verb.\n");
      return 1;
    }
    return result;
  }
}

int NdDoRemoteBackIns(NodeLoop* loop, unsigned char* verb) {
  RemoteOpState* state = StateOf(loop);
  if (state == nullptr) return 1;
  int rc = InsertSteps(loop, verb, state);
  // Covers failures before the define, where the bitfile operation is still open. After a failed
  // define the handle is already null.
  if (rc != 0) ForgetHandle(state);
  return rc;
}

int NdDoRemoteRtrv(NodeLoop* loop, unsigned char* verb) {
  RemoteOpState* state = StateOf(loop);
  if (state == nullptr) return 1;
  const unsigned char* data = nullptr;
  uint32_t n = 0;
  // The field limit of 8 bounds the id from above and the test of n refuses a shorter one, so both
  // GetFour calls below stay inside the field.
  if (!ZeltField(verb, 6, kRtrvArea, 8, &data, &n) || n != 8) {
    ForgetHandle(state);
    return 39;
  }
  // The high word comes first: words 2 and 5 give 2 * 4294967296 + 5 = 8589934597.
  const uint64_t objId = (static_cast<uint64_t>(GetFour(data)) << 32) | GetFour(data + 4);
  int rc = 0;
  if (state->type == SPI_TYPE_NAS) rc = NasRemoteRtrv(loop, state, objId);
  else if (state->type == SPI_TYPE_SERVERFREE) rc = SfRemoteRtrv(loop, state, objId);
  if (rc != 0) ForgetHandle(state);
  return rc;
}

}  // namespace node
