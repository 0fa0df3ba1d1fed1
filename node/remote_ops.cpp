// Remote operations of a client node session: the node and file-system
// queries of a NAS client, the start of a remote operation (NAS or
// server-free), the end of its definitions, its progress, the query and
// cancellation of running operations, and the server-free global
// attributes. The data of these operations moves through a data mover under
// the bitfile layer's control, never through the session. See node/README.md
// ("Remote operations").
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "node/legacy_int.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "node/remote_int.h"
#include "node/sf.h"
#include "san/na.h"
#include "san/spi.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace node {


}  // namespace node

namespace {

using namespace node;

constexpr uint32_t kHeader = 12;
// Both the start of the variable area and the whole length of the start answer, since that answer
// carries no texts.
constexpr uint32_t kInitRespLength = 49;
// Total length announced and sent for the end-of-definitions answer. Its own fields and token end
// at 116, and NdDoRemoteOpEndDef fills the rest with zeros.
constexpr uint32_t kEndDefRespLength = 5386;
constexpr uint32_t kProgressRespLength = 73;
// One extent is a 4-byte disk handle, an 8-byte offset and an 8-byte length, so 4 + 8 + 8 = 20.
constexpr int kExtentRecord = 20;
constexpr uint32_t kLockClass = 85000;

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }
void Msg(int number, const SessionDescriptor* s) { outMsgf(number, Num(s), s->nodeName, s->platform); }

// An answer verb with the extended header and the format level at 12.
struct ExtAnswer {
  // Put may resize this vector and so move its storage. Take bytes.data() afresh for each write
  // instead of keeping the pointer across a Put.
  std::vector<unsigned char> bytes;
  // `area` is where the variable area starts in the verb. `at` is the next free byte counted from
  // `area`, and it is this relative value that goes into the offset half of a pair.
  uint32_t area, at = 0;
  // The buffer starts zeroed and at least `areaStart` long, so the fixed fields below the area can
  // be written at once, before or after the texts, and a pair that is left alone reads as offset
  // 0, length 0.
  ExtAnswer(uint32_t code, uint32_t areaStart, uint32_t fixedLength = 0)
      : bytes(fixedLength > areaStart ? fixedLength : areaStart, 0), area(areaStart) {
    bytes[2] = SM_VERB_EXTENDED_MARK;
    bytes[3] = SM_VERB_MAGIC;
    SetFour(bytes.data() + 4, code);
    SetTwo(bytes.data() + 12, 1);
  }
  // Appends data and records its offset and length in the pair at `pairAt`. With the area at 67, a
  // 5-byte name put at pair 14 and then a 3-byte domain at pair 18 give the pairs (0, 5) and (5,
  // 3) and a buffer of 75 bytes. Empty data still writes its pair, with length 0.
  void Put(uint32_t pairAt, const void* data, size_t n) {
    if (bytes.size() < area + at + n) bytes.resize(area + at + n);
    SetTwo(bytes.data() + pairAt, at);
    SetTwo(bytes.data() + pairAt + 2, static_cast<uint32_t>(n));
    if (n > 0) std::memcpy(bytes.data() + area + at, data, n);
    at += static_cast<uint32_t>(n);
  }
  void PutText(uint32_t pairAt, const char* text) { Put(pairAt, text, std::strlen(text)); }
  // Must come last: a later Put would not be counted in the length and could move the storage
  // behind the returned pointer. A caller that passes `fixedTotal` must see to it that the buffer
  // really holds that many bytes.
  unsigned char* Finish(uint32_t fixedTotal = 0) {
    SetFour(bytes.data() + 8, fixedTotal != 0 ? fixedTotal : static_cast<uint32_t>(bytes.size()));
    return bytes.data();
  }
};

// Sends an answer; -1 (after message 480) when it could not be sent.
int SendAnswer(SessionDescriptor* s, unsigned char* verb) {
  if (SmSendVerb(s, verb) == 0 && SmFlushVerb(s) == 0) return 0;
  Msg(480, s);
  return -1;
}

// A text field of a remote-operation verb into `out` (cut to `size` - 1):
// false when it leaves the verb.
bool TextField(const unsigned char* verb, uint32_t pairAt, uint32_t area, char* out, size_t size) {
  // Leaves an empty string behind when the field is refused, so a caller that goes on to print it
  // has a terminated text.
  out[0] = '\0';
  const unsigned char* data = nullptr;
  uint32_t n = 0;
  if (!ZeltField(verb, pairAt, area, 0xFFFF, &data, &n)) return false;
  // The cut is not reported. A 70-byte name read into a 65-byte buffer keeps its first 64 bytes
  // and the result is still true.
  if (n >= size) n = static_cast<uint32_t>(size - 1);
  if (n > 0) std::memcpy(out, data, n);
  out[n] = '\0';
  return true;
}

// The process token: the process number and the network date it started.
void MakeToken(int32_t process, PackedDate start, unsigned char* token) {
  // Needs 11 bytes at `token`: 4 for the process number and 7 for the date. ReadToken takes the
  // same layout apart when the client sends the token back.
  SetFour(token, static_cast<uint32_t>(process));
  SmConvertToNetDate(start, token + 4);
}

// Accepts a token of exactly 11 bytes. *process is set before the date is converted, so the
// outputs count only when the result is true.
bool ReadToken(const unsigned char* verb, int32_t* process, PackedDate* start) {
  const unsigned char* data = nullptr;
  uint32_t n = 0;
  if (!ZeltField(verb, 14, 50, 11, &data, &n) || n != 11) return false;
  *process = static_cast<int32_t>(GetFour(data));
  return SmConvertFromNetDate(data + 4, start) == 0;
}

// Turns the internal status set by GetProcessInfo into the one the client reads. Running (0)
// becomes 1, ended well (1) becomes 2, failed (5) becomes 6 through the default, and not found (6)
// becomes 7.
int StatusCode(int internal) {
  switch (internal) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 5;
    case 3: return 3;
    case 4: return 4;
    case 6: return 7;
    default: return 6;
  }
}

// The error class of a completion code.
int ErrorClass(int32_t code) { return code == 0 ? 0 : code == 18 ? 0 : 1; }

// The process's information: 0 running (its extended status in *info), 1 or
// 2 not found (status 6 and class 1 or 2); internal status and class out.
int GetProcessInfo(int32_t process, PackedDate start, int report, procExtInfo* info, int* status, int* errorClass) {
  *errorClass = 0;
  // The live process is asked first. The summary is consulted only when no extended status can be
  // had, which is how an ended process is still found.
  if (procGetExtStatus(process, start, info, report) == 0) {
    *status = 0;
    return 0;
  }
  AdmProcSumInfo sum{};
  int rc = admGetProcSumInfo(process, start, &sum);
  if (rc == 0) {
    // A summary that records no outcome counts as code 0 and so as status 1. A recorded failure
    // becomes code 1, which gives status 5 and error class 1.
    int32_t code = sum.hasSuccessful ? (sum.successful ? 0 : 1) : 0;
    if (code == 0) *status = 1;
    else if (code == 18) *status = 3;
    else {
      *status = 5;
      *errorClass = ErrorClass(code);
    }
    // An ended process that has a summary returns 0 just like a running one. The caller has to
    // tell them apart by *status.
    return 0;
  }
  *status = 6;
  *errorClass = rc == ADM_PROC_SUM_NONE ? 2 : 1;
  return rc == ADM_PROC_SUM_NONE ? 2 : 1;
}

RemoteOpState* StateOf(NodeLoop* loop) { return static_cast<RemoteOpState*>(loop->remoteOp); }

// Allocates the state on first use and hands back the same block afterwards, until EndRemoteOp
// releases it. On a failed allocation loop->remoteOp stays null, so StateOf keeps returning null
// too.
RemoteOpState* EnsureState(NodeLoop* loop) {
  if (loop->remoteOp == nullptr) {
    auto* state = static_cast<RemoteOpState*>(PK_ALLOC(sizeof(RemoteOpState)));
    if (state == nullptr) return nullptr;
    // The zeroing matters because ForgetHandle may be the next thing to run on this block, and it
    // looks at the handle and the queue.
    std::memset(state, 0, sizeof *state);
    loop->remoteOp = state;
  }
  return StateOf(loop);
}


// The server-free start: 0, or the result for the answer.
int SfRemoteOpInit(NodeLoop* loop, const unsigned char* verb, SfDiskList* disks) {
  // Relies on NdDoRemoteOpInit having filled state->nodeName and having put its own transaction
  // into loop->txn. The checks go from node to list to disks, and the first that fails decides the
  // result.
  SessionDescriptor* s = loop->s;
  if (!spiIsAvailable(SPI_TYPE_SERVERFREE)) return 240;
  RemoteOpState* state = StateOf(loop);
  int rc = admGetNodeIdForNodeName(loop->txn, state->nodeName, &state->nodeId);
  if (rc == ADM_NODE_NOT_REGISTERED) return 23;
  if (rc != 0) return 1;
  const unsigned char* list = nullptr;
  uint32_t length = 0;
  if (!ZeltField(verb, 25, 57, 0xFFFF, &list, &length)) return 39;
  rc = ParseDiskList(list, length, disks);
  if (rc != 0) return rc;
  // These pointers refer to the names inside `disks`, so the list has to stay in place until
  // naDisksExist has returned.
  std::vector<const char*> names;
  for (int i = 0; i < disks->count; ++i) names.push_back(disks->names[i]);
  if (!naDisksExist(state->nodeName, names.data(), disks->count, 1)) return 238;
  (void)s;
  return 0;
}

// Logs a failed ownership check and turns it into the result for the answer. An unregistered
// administrator and a refused one both give 27 but leave different messages, 530 and 553.
int AuthOwnerResult(SessionDescriptor* s, int rc) {
  switch (rc) {
    case 0: return 0;
    case ADM_AUTH_NO_NODE: Msg(530, s); return 23;
    case ADM_AUTH_NOT_REGISTERED: Msg(530, s); return 27;
    case ADM_AUTH_TABLE_FAILURE: Msg(530, s); return 1;
    case ADM_AUTH_REFUSED: outMsgf(553, Num(s), s->adminId, s->nodeName); return 27;
    default: OUT_DIAG("Unexpected value returned from admAuthOwner (%d).~", rc); return 1;
  }
}

}  // namespace

namespace node {

// Drops what the state holds but not the state itself. A null state is accepted because
// NdDoRemoteOpEndDef comes here even when no operation was started. The handle is cleared so that
// a second call does not terminate it again.
void ForgetHandle(RemoteOpState* state) {
  if (state == nullptr) return;
  if (state->handle != nullptr) bfTerminateRemote(&state->handle);
  state->handle = nullptr;
  // Runs whether or not there was a handle, also on a state that has just been zeroed and has
  // never had entries queued.
  imDestroyUpdateQueue(&state->queue);
}

// Returns 0, 39 for a malformed or empty list, or 18 when there are more entries than `out` has
// room for. After a failure `out` may hold the entries read so far.
int ParseDiskList(const unsigned char* list, uint32_t length, SfDiskList* out) {
  std::memset(out, 0, sizeof *out);
  uint32_t at = 0;
  // An entry with a 5-byte name and a 3-byte text takes 2 + 5 + 4 + 2 + 3 + 4 = 20 bytes. `at`
  // never passes `length`, so the unsigned difference `length - at` used in the checks below
  // cannot wrap.
  while (at < length) {
    // Each entry: 2-byte length and the disk name, a 4-byte word, 2-byte
    // length and the identifying text, a 4-byte LUN; every part must lie
    // inside the list.
    if (length - at < 2) return 39;
    uint32_t nameLength = GetTwo(list + at);
    at += 2;
    // The added 4 covers the word after the name, so one test admits both reads. Unlike the text
    // further down, the name may not be empty.
    if (nameLength == 0 || nameLength > 64 || length - at < nameLength + 4) return 39;
    // Tested before the first copy of an entry, because `count` is the index that all four arrays
    // are written at.
    if (out->count >= static_cast<int>(sizeof out->names / sizeof out->names[0])) return 18;
    // No terminator is copied. The bytes after the name come from the zeroing at the start of the
    // function.
    std::memcpy(out->names[out->count], list + at, nameLength);
    at += nameLength;
    out->words[out->count] = GetFour(list + at);
    at += 4;
    if (length - at < 2) return 39;
    uint32_t textLength = GetTwo(list + at);
    at += 2;
    if (textLength > 64 || length - at < textLength + 4) return 39;
    std::memcpy(out->texts[out->count], list + at, textLength);
    at += textLength;
    out->luns[out->count] = static_cast<int32_t>(GetFour(list + at));
    at += 4;
    ++out->count;
  }
  return out->count == 0 ? 39 : 0;
}

// Returns the number of extents in the list, not the number stored, or -1 when the length is no
// multiple of 20. A 60-byte list with `max` 2 fills two entries and returns 3, so the caller must
// compare the result with `max` before it reads `out`.
int ParseExtents(const unsigned char* list, uint32_t length, SfExtent* out, int max) {
  if (length % kExtentRecord != 0) return -1;
  int count = static_cast<int>(length / kExtentRecord);
  for (int i = 0; i < count && i < max; ++i) {
    const unsigned char* e = list + i * kExtentRecord;
    out[i].diskHandle = GetFour(e);
    // The high half comes first. The words 1 and 0 give 4294967296. The cast before the shift is
    // needed, as shifting a 32-bit value by 32 is undefined.
    out[i].offset = (static_cast<uint64_t>(GetFour(e + 4)) << 32) | GetFour(e + 8);
    out[i].length = (static_cast<uint64_t>(GetFour(e + 12)) << 32) | GetFour(e + 16);
  }
  return count;
}

// Turns a bitfile-layer code into the result sent to the client. `report` 0 keeps the mapping but
// suppresses the messages, and `serverFree` matters for code 134 alone.
int HandleBfRc(NodeLoop* loop, int rc, int report, int serverFree) {
  SessionDescriptor* s = loop->s;
  auto msg = [&](int number) {
    if (report) Msg(number, s);
  };
  switch (rc) {
    case 0: return 0;
    case 1:
    case 11:
    case 87: msg(530); return 1;
    case 7:
    case 133: return 49;
    case 13: return 29;
    case 14: msg(525); return 9;
    case 15: msg(525); return 12;
    case 16:
    case 17: msg(535); return 12;
    case 20:
    case 21:
    case 22: {
      // The state may be missing here, in which case the message is given an empty destination.
      RemoteOpState* state = StateOf(loop);
      if (report) outMsgf(552, Num(s), s->nodeName, s->platform, state != nullptr ? state->destination : "");
      return 29;
    }
    case 40: msg(550); return 48;
    case 82: msg(551); return 233;
    case 83: msg(529); return 18;
    case 84: msg(528); return 1;
    case 90: msg(550); return 49;
    case 113: msg(550); return 232;
    // Code 134 has a meaning of its own for server-free operations, with result 240. For a NAS
    // operation it falls through and is treated as unknown, giving result 1.
    case 134:
      if (serverFree) {
        msg(550);
        return 240;
      }
      [[fallthrough]];
    default:
      if (report) {
        OUT_DIAG("Unknown result code (%d) from bf component.~", rc);
        Msg(530, s);
      }
      return 1;
  }
}

// The handle and queue live inside the state, so they are released before the block is freed.
// Clearing loop->remoteOp lets EnsureState allocate a new one and makes a second call do nothing.
void EndRemoteOp(NodeLoop* loop) {
  RemoteOpState* state = StateOf(loop);
  if (state == nullptr) return;
  ForgetHandle(state);
  PK_FREE(state);
  loop->remoteOp = nullptr;
}

int NdDoQryAuthNodes(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  // A verb too short to hold the selector counts as selector 0, which lists every node kind.
  int selector = SmGetVerbLength(verb) > 14 ? verb[14] : 0;
  // Selector 1 asks for node kind 4, selector 2 for kind 1 and selector 3 for kind 3. For other
  // values -1 switches the filter off.
  int wanted = selector == 1 ? 4 : selector == 2 ? 1 : selector == 3 ? 3 : -1;
  AdmNodeIdList list{};
  if (admGetAllNodeIds(loop->txn, &list) != 0) {
    Msg(530, s);
    return 1;
  }
  int sent = 0, result = 0;
  for (int32_t i = 0; i < list.count && result == 0; ++i) {
    char name[65] = {};
    if (admNodeNameForId(loop->txn, list.ids[i], name) != 0) {
      Msg(530, s);
      result = 1;
      break;
    }
    // ADM_AUTH_REFUSED matches none of the branches below, so a node that the administrator may
    // not act for is passed over without message or error. The codes that do match set `result`
    // and thereby end the loop.
    int rc = admAuthOwner(loop->txn, s->adminId, name);
    if (rc == ADM_AUTH_NO_NODE) {
      Msg(530, s);
      result = 23;
    } else if (rc == ADM_AUTH_NOT_REGISTERED) {
      Msg(530, s);
      result = 2;
    } else if (rc == ADM_AUTH_TABLE_FAILURE) {
      Msg(530, s);
      result = 1;
    } else if (rc == 0) {
      NodeAttributes attrs{};
      if (admGetNodeAttrs(loop->txn, name, &attrs) != 0) {
        Msg(530, s);
        result = 1;
        break;
      }
      if (wanted >= 0 && attrs.nodeKind != wanted) continue;
      ExtAnswer a(VERB_QryAuthNodesResp, 67);
      a.PutText(14, name);
      a.PutText(18, attrs.domainName);
      a.PutText(22, attrs.platformName);
      SetFour(a.bytes.data() + 26, static_cast<uint32_t>(attrs.daysSinceLastAccess));
      SetFour(a.bytes.data() + 30, static_cast<uint32_t>(attrs.daysSincePasswordSet));
      a.bytes[34] = static_cast<unsigned char>(attrs.locked != 0 ? 1 : 0);
      if (SendAnswer(s, a.Finish()) != 0) {
        result = -1;
        break;
      }
      // Counted after the answer has gone out, so a node that was filtered out or whose answer
      // failed does not reach QueryEnd as sent.
      ++sent;
    }
  }
  // Failures inside the loop leave it by `break` or through `result` instead of returning, so that
  // the id list is released here.
  if (list.ids != nullptr) PK_FREE(list.ids);
  return QueryEnd(result, sent);
}

int NdDoRemoteFSQry(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  char node[65];
  if (!TextField(verb, 14, 50, node, sizeof node)) return 39;
  // Unlike NdDoRemoteOpInit, this does not tell the failure codes apart: whatever admAuthOwner
  // reports, the client gets 27 and message 553 is written.
  if (admAuthOwner(loop->txn, s->adminId, node) != 0) {
    outMsgf(553, Num(s), s->adminId, node);
    return 27;
  }
  uint32_t handle = spiGetHandle(SPI_TYPE_NAS);
  if (handle == 0) {
    OUT_DIAG("spiGetHandle failed.\n");
    return 1;
  }
  SpiFuncs* funcs = spiGetFuncs(SPI_TYPE_NAS);
  // All three functions are checked before a session is opened, including the one that ends it, so
  // an opened session can be closed again.
  if (funcs == nullptr || funcs->spiSessInit == nullptr || funcs->spiSessTerm == nullptr ||
      funcs->spiGetNextFilesystem == nullptr) {
    OUT_DIAG("spiGetFuncs failed.\n");
    return 1;
  }
  char mover[65] = {};
  int rc = naObtainDmName(node, 1, mover);
  if (rc == NA_RC_NO_MOVER) return 50;
  if (rc != 0) {
    Msg(530, s);
    return 1;
  }
  NaMoverAttr attrs{};
  rc = naObtainDmAttr(loop->txn, mover, &attrs);
  if (rc != 0) {
    // The wipe also covers a failed look-up, since the structure may have been partly filled by
    // then.
    pkWipe(attrs.password, sizeof attrs.password);
    if (rc == 3) {
      Msg(551, s);
      return 233;
    }
    Msg(530, s);
    return 1;
  }
  // The mover's row keeps its password enciphered: the filer's sign-on
  // gets it deciphered, and only for the call.
  char clear[NA_DM_PASSWORD_MAX + 1] = "";
  void* session = nullptr;
  rc = naRevealMoverPassword(mover, attrs.password, clear, sizeof clear);
  // The enciphered copy is not needed after this call, so it is wiped whether or not the
  // deciphering worked.
  pkWipe(attrs.password, sizeof attrs.password);
  if (rc == 0) {
    // The connection only points at `clear` and at the fields of `attrs`. The clear password may
    // therefore be wiped after spiSessInit has returned, not before.
    SpiConnection conn{attrs.hlAddress, attrs.userId, clear, attrs.llAddress};
    rc = funcs->spiSessInit(handle, &session, 0, &conn);
  } else {
    // A password that cannot be deciphered takes the path of a failed sign-on. As -1 is neither 22
    // nor 24, it ends in the general message and result 1.
    rc = -1;
  }
  pkWipe(clear, sizeof clear);
  if (rc != 0) {
    if (rc == 22) {
      outMsgf(4728, attrs.hlAddress);
      return 234;
    }
    if (rc == 24) {
      outMsgf(4729, attrs.hlAddress);
      return 235;
    }
    OUT_DIAG("NAS Filespace Query Failed. NAS Plugin failed to Initialize.~");
    return 1;
  }
  int result = 0;
  // Sends one answer for each listed file system until the plug-in returns 7, the end of the list.
  // Each way out is a `break`, so that spiSessTerm below is reached.
  for (;;) {
    char name[SPI_FS_NAME_SIZE] = {}, text[SPI_FS_TEXT_SIZE] = {};
    uint64_t capacity = 0, occupancy = 0;
    rc = funcs->spiGetNextFilesystem(session, name, text, &capacity, &occupancy);
    if (rc == 7) break;
    if (rc != 0) {
      OUT_DIAG("NAS Filespace Query Failed. NAS Plugin unable to retrieve file space information.~");
      result = 234;
      break;
    }
    // PutText measures with strlen, so both texts must end inside their buffers even if the
    // plug-in filled them to the last byte.
    name[SPI_FS_NAME_SIZE - 1] = '\0';
    text[SPI_FS_TEXT_SIZE - 1] = '\0';
    // A file system without a name, or with neither capacity nor
    // occupancy (offline), is not listed.
    if (name[0] == '\0' || (capacity == 0 && occupancy == 0)) continue;
    ExtAnswer a(VERB_QryRemoteFSResp, 70);
    a.PutText(14, name);
    a.PutText(18, text);
    // The two 64-bit numbers go out as high and low words. A capacity of 5368709120 is sent as 1
    // and 1073741824.
    SetFour(a.bytes.data() + 22, static_cast<uint32_t>(capacity >> 32));
    SetFour(a.bytes.data() + 26, static_cast<uint32_t>(capacity));
    SetFour(a.bytes.data() + 30, static_cast<uint32_t>(occupancy >> 32));
    SetFour(a.bytes.data() + 34, static_cast<uint32_t>(occupancy));
    if (SendAnswer(s, a.Finish()) != 0) {
      result = -1;
      break;
    }
  }
  funcs->spiSessTerm(session);
  return result;
}

// Works in three stages: read the verb into the state, check node and mover in a transaction of
// its own, then open the bitfile operation. Each stage runs only while `result` is 0, and the
// answer is sent in every case. The state outlives the call, because NdDoRemoteOpEndDef continues
// from it.
int NdDoRemoteOpInit(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  int result = 0;
  RemoteOpState* state = EnsureState(loop);
  SfDiskList* disks = nullptr;
  if (state == nullptr) {
    result = 18;
  } else {
    // An operation left from an earlier start is ended first. Zeroing the state before that would
    // lose its handle and queue.
    ForgetHandle(state);
    std::memset(state, 0, sizeof *state);
    state->type = length > 14 ? verb[14] : 0;
    state->direction = length > 15 ? verb[15] : 0;
    // Directions 1 and 2 store, and any other value is handled as a retrieve. A destination is
    // read from the verb for a store only.
    bool store = state->direction == 1 || state->direction == 2;
    if (!TextField(verb, 21, 57, state->nodeName, sizeof state->nodeName) ||
        (store && !TextField(verb, 17, 57, state->destination, sizeof state->destination)))
      result = 39;
  }
  tmTxnDesc* txn = nullptr;
  if (result == 0 && tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning transaction for session %d.\n", Num(s));
    txn = nullptr;
    result = 1;
  }
  if (result == 0) {
    // Helpers such as SfRemoteOpInit take the transaction from the loop. The loop's own one is put
    // back before this one is ended, whatever the result.
    tmTxnDesc* saved = loop->txn;
    loop->txn = txn;
    if (state->type == SPI_TYPE_NAS) {
      result = AuthOwnerResult(s, admAuthOwner(txn, s->adminId, state->nodeName));
      if (result == 0) {
        NodeAttributes attrs{};
        // A node whose attributes cannot be read and a node of another kind get the same result,
        // 47.
        if (admGetNodeAttrs(txn, state->nodeName, &attrs) != 0 || attrs.nodeKind != ADM_NODE_KIND_NAS) {
          OUT_DIAG("Remote Operation is not valid for node %s.~", state->nodeName);
          result = 47;
        }
      }
    } else if (state->type == SPI_TYPE_SERVERFREE) {
      // Serves the checks in SfRemoteOpInit only. It is not kept in the state and is freed before
      // the answer is built.
      disks = static_cast<SfDiskList*>(PK_ALLOC(sizeof(SfDiskList)));
      if (disks == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "lunList", static_cast<int>(sizeof(SfDiskList)));
        result = 18;
      } else {
        result = SfRemoteOpInit(loop, verb, disks);
      }
    } else {
      result = 231;
    }
    if (result == 0) {
      int rc = naObtainDmName(state->nodeName, 1, state->mover);
      if (rc == NA_RC_NO_MOVER) result = 50;
      else if (rc != 0) {
        Msg(530, s);
        result = 1;
      }
    }
    loop->txn = saved;
    // The transaction is committed before the bitfile layer is called. A failed commit sets
    // `result` and so keeps the operation from being opened.
    if (result == 0) {
      if (tmEnd(txn) != 0) result = 1;
    } else {
      tmAbort(txn);
    }
  }
  if (result == 0) {
    bool store = state->direction == 1 || state->direction == 2;
    // A server-free operation runs in the client's own bitfile session.
    state->handle = state->type == SPI_TYPE_SERVERFREE ? s->bfSession : nullptr;
    int rc = store ? bfInitStoreRemote(state->mover, state->type, state->destination, 1, nullptr, nullptr,
                                       &state->handle)
                   : bfInitRtrvRemote(state->mover, state->type, 1, nullptr, nullptr, &state->handle);
    // After a failure the handle must not be terminated, so it is cleared before the ForgetHandle
    // below can see it.
    if (rc != 0) state->handle = nullptr;
    result = HandleBfRc(loop, rc, 1, state->type == SPI_TYPE_SERVERFREE);
  }
  if (result != 0 && state != nullptr) ForgetHandle(state);
  if (disks != nullptr) PK_FREE(disks);
  ExtAnswer a(VERB_RemoteOpInitResp, kInitRespLength, kInitRespLength);
  // Level 1 is for clients with bit 0x80 set and bit 0x40 clear. A clientLevel of 0x80 gives 1,
  // while 0xC0 and 0 both give 2.
  bool levelOne = (s->clientLevel & 0x80) != 0 && (s->clientLevel & 0x40) == 0;
  SetTwo(a.bytes.data() + 12, levelOne ? 1 : 2);
  SetTwo(a.bytes.data() + 14, static_cast<uint32_t>(result));
  SetTwo(a.bytes.data() + 16, 0);
  SetTwo(a.bytes.data() + 18, 0);
  if (SendAnswer(s, a.Finish(kInitRespLength)) != 0) return -1;
  return result;
}

// Starts the operation that NdDoRemoteOpInit prepared and answers with the token of the process
// that carries it out. The client later passes that token to the progress and cancel verbs.
int NdDoRemoteOpEndDef(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  RemoteOpState* state = StateOf(loop);
  char node[65];
  int result = 0;
  if (!TextField(verb, 14, 50, node, sizeof node)) result = 39;
  // The comparison is exact, including case, and it is made with the session's node, not with the
  // name kept in the state.
  if (result == 0 && std::strcmp(node, s->nodeName) != 0) {
    OUT_DIAG("Remote Op EndDef failed. Invalid Node name, %s, specified in RemoteOpEndDef Verb.~", node);
    result = 23;
  }
  if (result == 0 && state == nullptr) result = 1;
  // The mover is looked up once more because its definition may have gone since the start. The
  // name itself is not used further, as the handle already stands for the opened operation.
  if (result == 0 && state->type == SPI_TYPE_NAS) {
    char mover[65] = {};
    int rc = naObtainDmName(s->nodeName, 1, mover);
    if (rc == NA_RC_NO_MOVER) result = 50;
    else if (rc != 0) {
      Msg(530, s);
      result = 1;
    }
  }
  int32_t process = 0;
  PackedDate start{};
  if (result == 0) {
    bool store = state->direction == 1 || state->direction == 2;
    // A store takes the update queue from the state along, while a retrieve has none.
    int rc = store ? bfStoreRemote(state->handle, s->nodeName, s->adminId, 0, &state->queue, &process, nullptr, &start)
                   : bfRtrvRemote(state->handle, s->nodeName, s->adminId, 0, &process, nullptr, &start);
    // The bitfile layer ended the operation on a failure.
    if (rc != 0) state->handle = nullptr;
    result = HandleBfRc(loop, rc, 1, state->type == SPI_TYPE_SERVERFREE);
  }
  ExtAnswer a(VERB_RemoteOpEndDefResp, 105, 105);
  if (result != 0) {
    // Status 6 is what StatusCode gives for a failed process. The byte after it carries the result
    // code here instead of an error class.
    a.bytes[71] = 6;
    a.bytes[72] = static_cast<unsigned char>(result);
    ForgetHandle(state);
  } else {
    SetFour(a.bytes.data() + 14, static_cast<uint32_t>(process));
    SmConvertToNetDate(start, a.bytes.data() + 18);
    unsigned char token[11];
    MakeToken(process, start, token);
    a.Put(25, token, sizeof token);
    a.bytes[29] = static_cast<unsigned char>(state->direction);
    int type = state->type;
    // The client numbers the first two types the other way round: 1 is sent as 2 and 2 as 1. Types
    // 3 and 4 are unchanged and the rest become 0.
    a.bytes[30] = static_cast<unsigned char>(type == 1 ? 2 : type == 2 ? 1 : type == 3 || type == 4 ? type : 0);
    procExtInfo info{};
    int status = 0, errorClass = 0;
    // The return value can be ignored, because status and error class are set on every path, also
    // when the process has already ended or is not found.
    GetProcessInfo(process, start, 1, &info, &status, &errorClass);
    a.bytes[71] = static_cast<unsigned char>(StatusCode(status));
    a.bytes[72] = static_cast<unsigned char>(errorClass);
    state->handle = nullptr;  // the background process owns the operation now
  }
  // The token ends at 105 + 11 = 116, so the buffer is stretched to hold as many bytes as the
  // length field announces.
  if (a.bytes.size() < kEndDefRespLength) a.bytes.resize(kEndDefRespLength);
  // The total length field is always 5386.
  if (SendAnswer(s, a.Finish(kEndDefRespLength)) != 0) return -1;
  return result;
}

int NdDoRemoteOpProgress(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  int32_t process = 0;
  PackedDate start{};
  ExtAnswer a(VERB_RemoteOpProgressResp, kProgressRespLength, kProgressRespLength);
  // These stand when the token cannot be read: the client then sees status 7 and class 1, and the
  // process number and date stay zero.
  int status = 6, errorClass = 1;
  if (ReadToken(verb, &process, &start)) {
    procExtInfo info{};
    GetProcessInfo(process, start, 0, &info, &status, &errorClass);
    SetFour(a.bytes.data() + 14, static_cast<uint32_t>(process));
    SmConvertToNetDate(start, a.bytes.data() + 18);
  }
  a.bytes[37] = static_cast<unsigned char>(StatusCode(status));
  a.bytes[38] = static_cast<unsigned char>(errorClass);
  // An unknown process is told to the client in the answer only. The return value speaks of
  // nothing but the sending.
  return SendAnswer(s, a.Finish(kProgressRespLength));
}

int NdDoRemoteOpQry(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  int filter = SmGetVerbLength(verb) > 18 ? verb[18] : 0;
  (void)filter;
  procExtInfoQuery query{};
  procOpenExtInfoQry(loop->txn, s->adminId, &query);
  int result = 0;
  while (procGetNextExtInfo(&query) == 0) {
    // The direction of a process is the bitfile layer's; every process the
    // administrator may see is listed for filter 0.
    ExtAnswer a(VERB_RemoteOpQryResp, 117);
    a.PutText(75, query.record.nodeName);
    if (SendAnswer(s, a.Finish()) != 0) {
      result = -1;
      // Leaves the loop instead of returning, so that the query opened above is closed.
      break;
    }
  }
  procCloseExtInfoQry(&query);
  return result;
}

int NdDoRemoteOpCancel(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  int32_t process = 0;
  PackedDate start{};
  procExtInfo info{};
  // The process has to be running, since its extended status supplies the node name for the
  // ownership check below. An unreadable token and an ended process both give 2.
  if (!ReadToken(verb, &process, &start) || procGetExtStatus(process, start, &info, 0) != 0) return 2;
  // A session without an administrator id acts under its node name, for this check as well as for
  // the cancellation itself.
  if (admAuthOwner(loop->txn, s->adminId[0] != '\0' ? s->adminId : s->nodeName, info.nodeName) != 0) {
    outMsgf(553, Num(s), s->adminId, info.nodeName);
    return 27;
  }
  int rc = procCancelProcess(process, s->adminId[0] != '\0' ? s->adminId : s->nodeName);
  switch (rc) {
    case 0: outMsgf(940, static_cast<int>(process)); return 0;
    case PROC_NOT_FOUND: outMsgf(942, "Cancel Remote Operation", static_cast<int>(process)); return 2;
    // Repeating a cancellation is not an error for the client: it gets 0 as on the first time, and
    // just the message differs.
    case PROC_ALREADY_CANCELLED: outMsgf(941, static_cast<int>(process)); return 0;
    case PROC_NOT_CANCELLABLE: outMsgf(943, static_cast<int>(process)); return 47;
    default: OUT_DIAG("Unnexpected return code from procCancelProcess: %d~", rc); return 1;
  }
}

}  // namespace node

// ---------------------------------------------------------------------------
// Server-free global attributes
// ---------------------------------------------------------------------------

int sfSetServerFree(admCmdDesc* command) {
  // Changes no attribute: it writes output 2000 with the command's name, if there is a command,
  // and returns 2 either way.
  if (command != nullptr) outTextf(command->outputStream, 2000, command->commandName);
  return 2;
}

int sfGetStatusInfo(int32_t* status, int32_t* second) {
  // Both values are reported as 0, and a caller may pass null for one it does not want.
  if (status != nullptr) *status = 0;
  if (second != nullptr) *second = 0;
  return 0;
}

int sfQueryEngine(const char* /*name*/, int32_t* answer, int /*flag*/) {
  if (answer != nullptr) *answer = 0;
  return 0;
}

int sfGetDmSessCount(const char* /*mover*/, int32_t* count) {
  if (count != nullptr) *count = 0;
  return 0;
}

void* sfGetCurAttribP() { return nullptr; }

// Every caller locks the same key, so `mode` alone decides who has to wait for whom. The lock is
// taken for the given transaction, and any failure of tmLock comes back as -1.
int SfLockGlobalAttr(tmTxnDesc* transaction, int mode) {
  return tmLock(transaction, kLockClass, 0, nullptr, 0, mode, 1) == 0 ? 0 : -1;
}
