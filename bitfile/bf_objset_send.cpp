// The backup-set context, its media events and the sender: a backup set is
// read from its volumes through an input stream and handed verb by verb to
// a sink (a client's restore of the set, a query of its contents, the
// diagnostic display).
#include <cstdio>
#include <cstring>

#include "bitfile/bf_objset_int.h"
#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "storage/ss_records.h"
#include "table/tb.h"

namespace {

// Opening builds a zeroed context, hooks the session's media events to it, opens the input stream
// and consumes the set header. Sending then loops over the verbs that follow, reading each one's
// 12 header bytes and then its body into one shared buffer before the sink sees it. The order is
// bfOpenSendObjSet, bfSendObjSet, bfCloseSendObjSet, and the close is needed after a failed open
// too, because the context is handed out before the later steps can fail. The context's mutex
// covers the wait counters and slots that BfMediaEvent updates. The diagnostic display drives the
// same three calls with a sink that counts verbs.
constexpr const char* kSendRequest = "Send Object Set";

void ClearWait(BfBackupSetParms* c, int slot) {
  c->waitFlag[slot] = 0;
  c->waitVol[slot][0] = '\0';
}

// A null name is stored as an empty string, and a name longer than the slot is cut; the flag, not
// the name, tells whether the slot is waiting.
void SetWait(BfBackupSetParms* c, int slot, const char* name) {
  c->waitFlag[slot] = 1;
  std::snprintf(c->waitVol[slot], sizeof c->waitVol[slot], "%s", name != nullptr ? name : "");
}

// The clock is set only when the count leaves zero, so overlapping waits share the start of the
// first one: going from 1 to 2 leaves waitStart alone. The test must therefore come before the
// addition. BfMediaEvent calls this with the mutex held.
void CountUp(BfBackupSetParms* c, int n) {
  if (c->waitCount == 0) pkGetTime(&c->waitStart);
  c->waitCount += n;
}

// The floor at zero absorbs an end event whose begin was not counted. Without it a count of 1
// reduced by 2 would stay at -1, and the next CountUp would not see zero and would not restart the
// clock.
void CountDown(BfBackupSetParms* c, int n) {
  c->waitCount -= n;
  if (c->waitCount < 0) c->waitCount = 0;
}

// Reads exactly `length` bytes of the set: 0, or the code after its
// message.
int ReadObjSetStream(BfBackupSetParms* c, unsigned char* buffer, int32_t length) {
  // A verb that is only its 12-byte header has a body length of 0, which counts as read without
  // touching the stream.
  if (length <= 0) return 0;
  // A reader set in the context replaces the stream entirely, so c->stream may be null then; its
  // codes go through the same switch as the stream's.
  int rc = c->reader != nullptr ? c->reader(c->readerData, buffer, length) : bfReadSdData(c->stream, buffer, length);
  switch (rc) {
    case 0: return 0;
    case BF_SD_DEVICE: outMsgf(3514, c->requestName); return rc;
    case BF_SD_UNAVAILABLE: outMsgf(3517, c->requestName); return rc;
    case BF_SD_VOL_IN_USE: outMsgf(3515, c->requestName); return rc;
    case BF_SD_NO_NAMED_VOL: outMsgf(3527, c->requestName, "BackupSet"); return rc;
    case BF_NO_MEMORY: outMsgf(3519, c->requestName); return rc;
    case 5:
    case 6: outMsgf(3528, c->requestName); return rc;
    // A code not listed above is reported with its number and folded into BF_INTERNAL, so callers
    // see only 0, the listed codes or BF_INTERNAL.
    default:
      OUT_DIAG("Error %d encountered in reading backupset data.~", rc);
      outMsgf(3520, c->requestName);
      return BF_INTERNAL;
  }
}

// Traces a verb the sender hands on.
void TraceVerb(const unsigned char* verb, int32_t length) {
  if (!TR_ENABLED(TR_OBJSET)) return;
  const uint32_t type = GetFour(verb + 4);
  // The fixed part must be present before the field pairs below are read; the last one read starts
  // at byte 52, well inside 149 bytes.
  if (type != VB_ObjectInsNorm || length < 149) {
    TRACE(TR_OBJSET, "Sending verb type 0x%x, length %d.\n", type, length);
    return;
  }
  // A field located by its (offset, length) pair, offsets from byte 149,
  // shown only when it lies inside the verb.
  auto field = [&](int at, char* out, size_t room) {
    const uint32_t off = GetTwo(verb + at), len = GetTwo(verb + at + 2);
    out[0] = '\0';
    // Both values are 16-bit, so the unsigned sum cannot wrap. In a verb of 200 bytes, offset 40
    // with length 11 ends exactly at 200 and is shown, while length 12 gives 201 and leaves the
    // text empty.
    if (149u + off + len > static_cast<uint32_t>(length)) return;
    std::snprintf(out, room, "%.*s", static_cast<int>(len), reinterpret_cast<const char*>(verb + 149 + off));
  };
  char node[80], owner[80], fs[1100], hl[1100], ll[1100];
  field(14, node, sizeof node);
  field(52, owner, sizeof owner);
  field(26, fs, sizeof fs);
  field(36, hl, sizeof hl);
  field(40, ll, sizeof ll);
  TRACE(TR_OBJSET, "Sending object: node %s, owner %s, type %d, file space %s, names %s %s.\n", node, owner,
        verb[35], fs, hl, ll);
}

int ShowSink(void* data, const unsigned char* verb, int32_t length);

// The sink data of ShowSink: n is indexed by the number VerbName gives a type, so the array size,
// VerbName and the printed totals must change together.
struct ShowCounts {
  int32_t n[6];
  OutputStream* out;
};

}  // namespace

namespace bf {

// Before the transaction is begun, a failure frees everything and leaves *context null. After that
// a failure returns an error with *context set, and the caller must free the partly built record.
int CreateBackupSetParm(BfBackupSetParms** context) {
  *context = nullptr;
  auto* c = static_cast<BfBackupSetParms*>(PK_ALLOC(sizeof(BfBackupSetParms)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "BF BackupSet Parms", static_cast<int>(sizeof(BfBackupSetParms)));
    return BF_NO_MEMORY;
  }
  // FreeBackupSetParm relies on this zeroing: it tells what was acquired by non-null pointers, so
  // it can run on a context that is only partly built.
  std::memset(c, 0, sizeof *c);
  pkCreateMutex(&c->mutex);
  c->scratch = 1;
  c->ioBuffer = static_cast<unsigned char*>(PK_ALLOC(BF_SET_IO_SIZE));
  if (c->ioBuffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Backupset ioBuffer", BF_SET_IO_SIZE);
    FreeBackupSetParm(c);
    return BF_NO_MEMORY;
  }
  c->ioSize = BF_SET_IO_SIZE;
  c->sendMode = 3;
  LocalDate(&c->created);
  *context = c;
  if (tmBegin(&c->txn) != 0) {
    // Cleared so that FreeBackupSetParm does not end a transaction that never began.
    c->txn = nullptr;
    OUT_DIAG("Error beginning transaction for generate backupset.~");
    return BF_INTERNAL;
  }
  const char* names[3] = {"AF.Bitfiles", "AF.Segments", "AF.Vol.Segments"};
  TableHandle** handles[3] = {&c->afBitfiles, &c->afSegments, &c->afVolSegments};
  for (int i = 0; i < 3; ++i) {
    int rc = tbOpen(c->txn, names[i], handles[i]);
    if (rc != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, names[i]);
      return BF_INTERNAL;
    }
  }
  if (bfVolListInit(&c->processed) != 0 || bfVolListInit(&c->deferred) != 0) return BF_NO_MEMORY;
  return 0;
}

// Accepts null and partly built contexts. The volumes list, the session and the stream are not
// released here: the list and session stay the caller's, and bfCloseSendObjSet closes the stream
// first.
void FreeBackupSetParm(BfBackupSetParms* c) {
  if (c == nullptr) return;
  // The session outlives the context: its media events must not reach the
  // freed record.
  if (c->bfSession != nullptr && BfIsSession(c->bfSession) != 0) {
    ssSession* ss = static_cast<bfSession*>(c->bfSession)->ssSess;
    // Unregisters only while the session still points at this context; a registration made since
    // for other user data is left in place. This comes before the mutex is destroyed because the
    // callback locks it.
    if (ss != nullptr && ss->eventUserData == c) ssRegisterEventFunc(ss, nullptr, 0, nullptr);
  }
  pkDestroyMutex(&c->mutex);
  if (c->ioBuffer != nullptr) PK_FREE(c->ioBuffer);
  if (c->objVerb != nullptr) PK_FREE(c->objVerb);
  if (c->headerCopy != nullptr) PK_FREE(c->headerCopy);
  bfDestroyVolList(&c->processed);
  bfDestroyVolList(&c->deferred);
  // logIds may be borrowed, so it is freed only when logOwned says the context holds it.
  if (c->logOwned != 0 && c->logIds != nullptr) PK_FREE(c->logIds);
  if (c->deferredObjs != nullptr) PK_FREE(c->deferredObjs);
  if (c->txn != nullptr) tmEnd(c->txn);
  PK_FREE(c);
}

// Turns begin and end events into slot flags, volume names and the count of open waits. Events 1
// and 2 begin and end a mount-point wait, 3 to 10 pair up as begin (odd) and end (even), and 20 to
// 23 mark volumes in use. Everything runs under the mutex, so there is no early return between
// acquire and release.
void BfMediaEvent(void* context, int event, void* record) {
  auto* c = static_cast<BfBackupSetParms*>(context);
  if (c == nullptr) return;
  pkAcquireMutex(&c->mutex);
  if (event == 1 || event == 2) {
    auto* r = static_cast<ssMpWaitEvent*>(record);
    // A null record yields kind 0, which the range check turns away before r is used.
    const int kind = r != nullptr ? r->waitKind : 0;
    if (kind < 1 || kind > 3) {
      OUT_DIAG("Invalid mount point wait type %d encountered by BackupSet.~", kind);
    } else if (event == 1) {
      // Kind 1 concerns the input side, 2 the output side and 3 both, so kind 3 counts as two
      // waits. The end event subtracts the same amount, which keeps the count balanced.
      CountUp(c, kind == 3 ? 2 : 1);
      if (kind != 2) SetWait(c, BF_WAIT_IN_MP, r->inputName);
      if (kind != 1) SetWait(c, BF_WAIT_OUT_MP, r->outputName);
    } else {
      if (kind != 2) ClearWait(c, BF_WAIT_IN_MP);
      if (kind != 1) ClearWait(c, BF_WAIT_OUT_MP);
      CountDown(c, kind == 3 ? 2 : 1);
    }
  } else if ((event >= 3 && event <= 10) || (event >= 20 && event <= 23)) {
    auto* r = static_cast<ssVolEventRecord*>(record);
    const char* name = r != nullptr ? r->volName : "";
    int slot = 0;
    bool begins = false;
    bool counted = true;
    switch (event) {
      case 3: case 4: slot = BF_WAIT_IN_MOUNT; begins = event == 3; break;
      case 5: case 6: slot = BF_WAIT_OUT_MOUNT; begins = event == 5; break;
      case 7: case 8: slot = BF_WAIT_IN_VOL; begins = event == 7; break;
      case 9: case 10: slot = BF_WAIT_OUT_VOL; begins = event == 9; break;
      // A volume in use is a state, not a wait: it sets the slot but must not move waitCount or
      // the wait clock.
      case 20: case 21: slot = BF_IN_VOL_IN_USE; begins = event == 20; counted = false; break;
      default: slot = BF_OUT_VOL_IN_USE; begins = event == 22; counted = false; break;
    }
    if (begins) {
      if (counted) CountUp(c, 1);
      SetWait(c, slot, name);
    } else {
      ClearWait(c, slot);
      if (counted) CountDown(c, 1);
    }
  } else {
    OUT_DIAG("Unexpected Session Media event type - %d.~", event);
  }
  pkReleaseMutex(&c->mutex);
}

// Must run first on a fresh stream, since it takes the set header that SendVerbs rejects. The
// fixed 122 bytes are read and checked, then the rest: a length of 200 leaves 78 bytes to read.
// The header stays in ioBuffer only until the next verb, hence the copy.
int ReadSetHeader(BfBackupSetParms* c) {
  unsigned char* io = c->ioBuffer;
  int rc = ReadObjSetStream(c, io, BF_SET_HEADER_FIXED);
  if (rc != 0) return rc;
  const uint32_t length = GetFour(io + 8);
  // The length comes from the volume: a set header this program cannot
  // hold ends the read before anything is copied.
  if (GetFour(io + 4) != VB_ObjectSetInsNorm || length < static_cast<uint32_t>(BF_SET_HEADER_FIXED) ||
      length > static_cast<uint32_t>(BF_SET_IO_SIZE)) {
    OUT_DIAG("Invalid backup set header: type 0x%x, length %u.~", GetFour(io + 4), length);
    return BF_INTERNAL;
  }
  rc = ReadObjSetStream(c, io + BF_SET_HEADER_FIXED, static_cast<int32_t>(length) - BF_SET_HEADER_FIXED);
  if (rc != 0) return rc;
  // The level at byte 82 is looked at only when byte 12 is nonzero; levels up to 3 pass and 4 is
  // refused.
  if (io[12] != 0 && io[82] > BF_SET_PROTOCOL_LEVEL) {
    TRACE(TR_OBJSET, "Object set protocol (%u) is too high.\n", static_cast<unsigned>(io[82]));
    return BF_SET_PROTOCOL_TOO_HIGH;
  }
  // Any nonzero answer to the header is a refusal here, including 91, which SendVerbs would take
  // as a stop without error.
  if (c->sink != nullptr && c->sink(c->sinkData, io, static_cast<int32_t>(length)) != 0) return BF_SEND_SINK_REFUSED;
  // Without a sink only the fixed part is kept, so headerCopyLength can be smaller than the length
  // recorded in the header itself.
  const int32_t keep = c->sink != nullptr ? static_cast<int32_t>(length) : BF_SET_HEADER_FIXED;
  c->headerCopy = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(keep)));
  if (c->headerCopy == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ObjectSetInsNormVerb", keep);
    return BF_NO_MEMORY;
  }
  std::memcpy(c->headerCopy, io, static_cast<size_t>(keep));
  c->headerCopyLength = keep;
  return 0;
}

// Ends with 0 at the table-of-contents index or when the sink answers 91; running out of data
// earlier is a read error. The sink gets a pointer into ioBuffer, which the next verb overwrites,
// so it must copy what it wants to keep.
int SendVerbs(BfBackupSetParms* c) {
  unsigned char* io = c->ioBuffer;
  for (;;) {
    int rc = ReadObjSetStream(c, io, BF_SET_VERB_HEADER);
    if (rc != 0) return rc;
    const uint32_t type = GetFour(io + 4);
    const uint32_t length = GetFour(io + 8);
    // The length comes from the volume: one outside the buffer ends the
    // send before anything is read into it.
    if (length < static_cast<uint32_t>(BF_SET_VERB_HEADER) || length > static_cast<uint32_t>(c->ioSize)) {
      OUT_DIAG("Invalid verb length %u in backupset.~", length);
      return BF_INTERNAL;
    }
    // The body is read even for verbs the send mode skips, because the next verb header follows it
    // in the stream. A length of 52 means 40 more bytes here.
    rc = ReadObjSetStream(c, io + BF_SET_VERB_HEADER, static_cast<int32_t>(length) - BF_SET_VERB_HEADER);
    if (rc != 0) return rc;
    bool last = false;
    switch (type) {
      case VB_ObjectInsNorm:
      case VB_FramedData:
      case VB_EndFramedData:
      case VB_ObjectSetTOC: break;
      case VB_ObjectSetTOCIndex: last = true; break;
      case VB_ObjectSetInsNorm:
        OUT_DIAG("Found VB_ObjectSetInsNorm verb out of sequence.~");
        return BF_INTERNAL;
      default:
        OUT_DIAG("Unknown verb type: %d.~", static_cast<int>(type));
        return BF_INTERNAL;
    }
    // Headers-only mode passes object headers and the closing index and drops file data and the
    // table of contents.
    if (c->sendMode != BF_SEND_HEADERS || type == VB_ObjectInsNorm || type == VB_ObjectSetTOCIndex) {
      TraceVerb(io, static_cast<int32_t>(length));
      int answer = c->sink != nullptr ? c->sink(c->sinkData, io, static_cast<int32_t>(length)) : 0;
      if (answer == BF_SEND_SINK_STOP) return 0;
      if (answer != 0) return BF_SEND_SINK_REFUSED;
    }
    if (last) {
      TRACE(TR_OBJSET, "No more objects in backupset.\n");
      return 0;
    }
  }
}

}  // namespace bf

// On success the stream stands just after the set header, ready for bfSendObjSet. The returned
// header belongs to the context and is freed by the close. The volumes list is kept by pointer, so
// it must outlive the context.
int bfOpenSendObjSet(int32_t eventKey, int sendMode, const char* devClass, slist volumes, BfObjSetSink sink,
                     void* bfSession, void* sinkData, unsigned char** header, int32_t* headerLength,
                     void** context) {
  if (header != nullptr) *header = nullptr;
  if (headerLength != nullptr) *headerLength = 0;
  if (context == nullptr) return BF_INTERNAL;
  *context = nullptr;
  // Only a full send insists on a sink; headers-only may run without one, and the caller then has
  // the fixed header part to look at.
  if (sendMode == BF_SEND_ALL && sink == nullptr) {
    OUT_DIAG("Missing sinkFunc.~");
    return BF_INTERNAL;
  }
  if (sendMode != BF_SEND_ALL && sendMode != BF_SEND_HEADERS) {
    OUT_DIAG("Invalid send mode %d.~", sendMode);
    return BF_INTERNAL;
  }
  BfBackupSetParms* c = nullptr;
  int rc = bf::CreateBackupSetParm(&c);
  *context = c;
  if (rc != 0) return rc;
  c->requestName = kSendRequest;
  std::snprintf(c->devClass, sizeof c->devClass, "%s", devClass != nullptr ? devClass : "");
  c->volumes = volumes;
  c->sendMode = sendMode;
  c->sink = sink;
  c->sinkData = sinkData;
  c->bfSession = bfSession;
  c->eventKey = eventKey;
  // Registered before the stream is opened, so media waits raised during the open already reach
  // the context.
  bfRegisterEventFunc(bfSession, bf::BfMediaEvent, eventKey, c);
  rc = bfOpenInputSdStream(bfSession, c->devClass, volumes, 7, volumes != nullptr && volumes[0] != nullptr ? 1 : 0,
                           0, &c->stream);
  if (rc != 0) {
    // Cleared so that the close does not try to close a stream that failed to open.
    c->stream = nullptr;
    switch (rc) {
      case BF_SD_DEVICE: outMsgf(3514, c->requestName); break;
      case BF_SD_VOL_IN_USE: outMsgf(3515, c->requestName); break;
      case BF_SD_UNAVAILABLE: outMsgf(3517, c->requestName); break;
      case BF_SD_NO_CLASS: outMsgf(3509, c->requestName, c->devClass); break;
      case BF_SD_NO_MOUNT_POINT: outMsgf(3512, c->requestName); break;
      case BF_SD_DISK_CLASS: outMsgf(3510, c->requestName); break;
      case BF_SD_CANCELLED: outMsgf(3518, c->requestName); break;
      case BF_SD_NO_NAMED_VOL: outMsgf(3527, c->requestName, "BackupSet"); break;
      case BF_SD_BAD_VOLNAME: outMsgf(3511, c->requestName); break;
      case BF_NO_MEMORY: outMsgf(3519, c->requestName); break;
      default:
        OUT_DIAG("Error %d encountered in opening backupset stream.~", rc);
        outMsgf(3520, c->requestName);
        return BF_INTERNAL;
    }
    return rc;
  }
  rc = bf::ReadSetHeader(c);
  if (rc != 0) return rc;
  if (header != nullptr) *header = c->headerCopy;
  if (headerLength != nullptr) *headerLength = c->headerCopyLength;
  return 0;
}

int bfSendObjSet(void* context) {
  if (context == nullptr) return BF_INTERNAL;
  return bf::SendVerbs(static_cast<BfBackupSetParms*>(context));
}

// Accepts null. The session must still exist, because freeing the context looks into it to
// withdraw the event callback.
void bfCloseSendObjSet(void* context) {
  auto* c = static_cast<BfBackupSetParms*>(context);
  if (c == nullptr) return;
  if (c->stream != nullptr) bfCloseInputSdStream(c->stream);
  c->stream = nullptr;
  bf::FreeBackupSetParm(c);
}

// ---------------------------------------------------------------------------
// The diagnostic display of a backup set's verbs
// ---------------------------------------------------------------------------

namespace {

const char* VerbName(uint32_t type, int* index) {
  switch (type) {
    case VB_ObjectSetInsNorm: *index = 0; return "VB_ObjectSetInsNorm";
    case VB_ObjectInsNorm: *index = 1; return "VB_ObjectInsNorm";
    case VB_FramedData: *index = 2; return "VB_FramedData";
    case VB_EndFramedData: *index = 3; return "VB_EndFramedData";
    case VB_ObjectSetTOC: *index = 4; return "VB_ObjectSetTOC";
    case VB_ObjectSetTOCIndex: *index = 5; return "VB_ObjectSetTOCIndex";
    default: *index = -1; return nullptr;
  }
}

// Returns 0 in every case so the display never stops the send. The set header is counted as well,
// since ReadSetHeader passes it through the sink.
int ShowSink(void* data, const unsigned char* verb, int32_t length) {
  auto* counts = static_cast<ShowCounts*>(data);
  if (length < BF_SET_VERB_HEADER) return 0;
  int index = -1;
  const uint32_t type = GetFour(verb + 4);
  const char* name = VerbName(type, &index);
  if (name == nullptr) {
    outPrintf(counts->out, "Invalid verb type %d~", static_cast<int>(type));
    return 0;
  }
  outPrintf(counts->out, "Verb type is %s~", name);
  ++counts->n[index];
  return 0;
}

}  // namespace

int bfShowBackupSet(admCmdDesc* cmd) {
  // Node name, backup-set name, request, device-class name and a quoted
  // list of volume names, after the two command words.
  if (cmd->tokenCount < 7) return admup::MissingArgument(cmd);
  if (cmd->tokenCount > 7) return admup::ExtraArgument(cmd, cmd->tokens[7]);
  OutputStream* out = cmd->outputStream;
  char fields[4][256];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(fields[i], sizeof fields[i], "%s", cmd->tokens[2 + i]);
    StrUpper(fields[i]);
  }
  char list[4096];
  std::snprintf(list, sizeof list, "%s", cmd->tokens[6]);
  // The list may come in quotes: 'A,B' or "A,B".
  char* cursor = list;
  const size_t n = std::strlen(list);
  // The length test keeps a lone quote from matching itself as both ends. For 'A,B' the closing
  // quote becomes the terminator and the cursor moves to A.
  if (n >= 2 && (list[0] == '\'' || list[0] == '"') && list[n - 1] == list[0]) {
    list[n - 1] = '\0';
    ++cursor;
  }
  slist volumes = nullptr;
  char item[4096];
  while (GetListItem(&cursor, item) != nullptr) {
    if (item[0] == '\0') continue;
    // A FILE volume is named by its path, whose case is its own; every
    // other volume name is folded to upper case.
    if (item[0] != '/') StrUpper(item);
    slist l = AddString(item, volumes);
    if (l == nullptr) break;
    volumes = l;
  }
  void* session = nullptr;
  if (bfBeginSession(BF_SESSION_OBJSET, &session) != 0) {
    if (volumes != nullptr) PK_FREE(volumes);
    return RC_ERROR;
  }
  outPrintf(out, "Node name         :  %s~", fields[0]);
  outPrintf(out, "BackupSet name    :  %s~", fields[1]);
  outPrintf(out, "Request           :  %s~", fields[2]);
  outPrintf(out, "Device Class name :  %s~", fields[3]);
  // With no volume named, the display ends after the names, and no stream is opened.
  if (volumes == nullptr) {
    TRACE(TR_OBJSET, "No volumes in volume list\n");
    bfEndSession(session);
    return RC_OK;
  }
  for (int i = 0; volumes[i] != nullptr; ++i) outPrintf(out, "Volume name       :  %s~", volumes[i]);
  ShowCounts counts{};
  counts.out = out;
  void* context = nullptr;
  // The request was folded to upper case, so a first letter s or S selects the full send. Any
  // other request leaves the framed-data, end-framed-data and table-of-contents totals at 0.
  const int mode = fields[2][0] == 'S' ? BF_SEND_ALL : BF_SEND_HEADERS;
  int rc = bfOpenSendObjSet(100, mode, fields[3], volumes, ShowSink, session, &counts, nullptr, nullptr, &context);
  if (rc == 0) rc = bfSendObjSet(context);
  // Called whatever the open returned, as it also frees the context of a failed open. It precedes
  // bfEndSession and the freeing of volumes because the context refers to both.
  bfCloseSendObjSet(context);
  outPrintf(out, "Number of objSetInsNorm verbs  : %d~", counts.n[0]);
  outPrintf(out, "Number of objInsNorm verbs     : %d~", counts.n[1]);
  outPrintf(out, "Number of framedData verbs     : %d~", counts.n[2]);
  outPrintf(out, "Number of endFramedData verbs  : %d~", counts.n[3]);
  outPrintf(out, "Number of objSetTOC verbs      : %d~", counts.n[4]);
  outPrintf(out, "Number of objSetTOCIncex verbs : %d~", counts.n[5]);
  bfEndSession(session);
  PK_FREE(volumes);
  return rc == 0 ? RC_OK : RC_ERROR;
}
