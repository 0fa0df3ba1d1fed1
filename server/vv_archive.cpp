// The node verbs that this server sends as a node of another server (the
// target) to keep archive objects there: the queries of a conversation's
// start, the file space "ORVA.SERVER", archive queries, inserts with their
// Data verbs, updates of the object information, renames, deletes and
// retrieves, and the target's transaction votes. The exchanges never open or
// close the session. See server/README.md ("Volumes on another server").
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"
#include "server/cc.h"
#include "server/sv_int.h"
#include "contract/sm_console.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"

namespace sv {

namespace {

constexpr int kCodePageEbcdic = 22;
constexpr int kDefaultTxnLimit = 4096;

void Put2(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void Put4(unsigned char* p, uint32_t v) {
  Put2(p, v >> 16);
  Put2(p + 2, v & 0xFFFF);
}
void Put8(unsigned char* p, uint64_t v) {
  Put4(p, static_cast<uint32_t>(v >> 32));
  Put4(p + 4, static_cast<uint32_t>(v));
}
uint32_t Get2(const unsigned char* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t Get4(const unsigned char* p) { return Get2(p) << 16 | Get2(p + 2); }
uint64_t Get8(const unsigned char* p) { return static_cast<uint64_t>(Get4(p)) << 32 | Get4(p + 4); }

// A verb under construction: fixed part zeroed, texts laid in the variable
// area as (offset, length) pairs.
struct Verb {
  unsigned char* b;
  uint32_t area;
  uint32_t used = 0;
  Verb(unsigned char* buffer, int code, uint32_t fixed) : b(buffer), area(fixed) {
    std::memset(b, 0, fixed);
    b[2] = static_cast<unsigned char>(code);
    b[3] = SM_VERB_MAGIC;
  }
  void Text(uint32_t pair, const void* bytes, size_t n) {
    if (area + used + n > SM_SERV_BUFFER_SIZE) n = 0;
    Put2(b + pair, used);
    Put2(b + pair + 2, static_cast<uint32_t>(n));
    if (n > 0) std::memcpy(b + area + used, bytes, n);
    used += static_cast<uint32_t>(n);
  }
  void Str(uint32_t pair, const char* text) { Text(pair, text, text != nullptr ? std::strlen(text) : 0); }
  uint32_t Done() {
    Put2(b, area + used);
    return area + used;
  }
};

// A name in the target's code page.
void TargetName(const SmServSess* d, const char* text, char* out, size_t size) {
  size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
  if (n > 0) std::memcpy(out, text, n);
  out[n] = '\0';
  if (d->targetCodePage == kCodePageEbcdic) ConvertToEbcdic(reinterpret_cast<unsigned char*>(out), static_cast<int>(n));
}

int Lost(SmServSess* d) {
  d->connFailed = 1;
  d->aheadCount = 0;  // whatever was asked for ahead went with the session
  return 2;
}

int Send(SmServSess* d, unsigned char* v, bool flush) {
  if (d->session == nullptr || SmSendVerb(d->session, v) != 0) return Lost(d);
  if (flush && SmFlushVerb(d->session) != 0) return Lost(d);
  return 0;
}

const unsigned char* Receive(SmServSess* d, uint32_t* code, uint32_t* length) {
  unsigned char* v = d->session != nullptr ? SmRecvVerb(d->session) : nullptr;
  if (v == nullptr) {
    sm::ReportAnswerTimeout(d);
    Lost(d);
    return nullptr;
  }
  *code = SmGetVerbCode(v);
  *length = SmGetVerbLength(v);
  return v;
}

// An answer out of sequence or malformed: message 444, the session lost.
int Protocol(SmServSess* d, uint32_t code) {
  outMsgf(444, d->session != nullptr ? static_cast<int>(d->session->sessNum) : 0, d->targetName, d->hlAddress,
          SmVerbType(code));
  return Lost(d);
}

// The text at `pair` of an answer whose variable area starts at `area`:
// false when it leaves the verb or exceeds `maximum`.
bool AnswerText(const unsigned char* v, uint32_t length, uint32_t area, uint32_t pair, uint32_t maximum,
                const unsigned char** bytes, uint32_t* n) {
  *bytes = nullptr;
  *n = 0;
  if (pair + 4 > length || area > length) return false;
  uint32_t offset = Get2(v + pair), size = Get2(v + pair + 2);
  if (size == 0) return true;
  if (size > maximum || offset > length - area || size > length - area - offset) return false;
  *bytes = v + area + offset;
  *n = size;
  return true;
}

// The EndTxn that closes a query: 0 committed, 4 aborted with reason 2 (nothing
// found), 2 another abort (after its message).
int QueryEnd(SmServSess* d, const unsigned char* v, uint32_t length) {
  if (length < 6) return Protocol(d, VERB_EndTxn);
  if (v[4] == 1) return 0;
  if (v[5] == 2) return 4;
  IssueTxnMsg(d, v[5]);
  return 2;
}

void TraceNames(const char* hl, const char* ll, const char* indent) {
  TRACE(TR_SESSION, "%s   hl: %s\n", indent, hl);
  TRACE(TR_SESSION, "%s   ll: %s\n", indent, ll);
}

int Commit(SmServSess* d, int* reason) {
  *reason = -1;
  return CommitTxn(d, reason, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// OBJINFO, dates and names
// ---------------------------------------------------------------------------

void NetNow(unsigned char* out) {
  PackedDate now;
  LocalDate(&now);
  SmConvertToNetDate(now, out);
}

void NetMax(unsigned char* out) { SmConvertToNetDate(DATE_LATEST, out); }

int LayInfo(unsigned char* r, uint64_t size, uint64_t firstId, uint64_t count, const char* className,
            const unsigned char* insDate, const unsigned char* delDate, int marked) {
  size_t n = className != nullptr ? strnlen(className, kClassMax) : 0;
  std::memset(r, 0, 45);
  r[0] = 1;
  Put8(r + 1, size);
  r[10] = marked != 0 ? 1 : 2;
  Put8(r + 11, firstId);
  Put8(r + 19, count);
  if (insDate != nullptr) std::memcpy(r + 27, insDate, 7);
  if (delDate != nullptr) std::memcpy(r + 34, delDate, 7);
  Put2(r + 41, 0);
  Put2(r + 43, static_cast<uint32_t>(n));
  if (n > 0) std::memcpy(r + 45, className, n);
  return 45 + static_cast<int>(n);
}

int ParseInfo(const unsigned char* r, int length, ObjInfo* out) {
  std::memset(out, 0, sizeof(*out));
  if (r == nullptr || length < 1) {
    outMsgf(4374);
    OUT_DIAG("Invalid OBJINFO length %d <%d>\n", length, 45);
    return 2;
  }
  if (r[0] != 1) {
    outMsgf(4374);
    OUT_DIAG("Invalid version in OBJINFO %d\n", r[0]);
    return 2;
  }
  if (length < 45) {
    outMsgf(4374);
    OUT_DIAG("Invalid OBJINFO length %d <%d>\n", length, 45);
    return 2;
  }
  uint32_t offset = Get2(r + 41), n = Get2(r + 43);
  if (45u + offset + n > static_cast<uint32_t>(length)) {
    outMsgf(4374);
    OUT_DIAG("Invalid OBJINFO length %d <%u>\n", length, 45u + offset + n);
    return 2;
  }
  out->size = Get8(r + 1);
  out->attr = r[9] == 1 ? 1 : 0;
  out->marked = r[10] == 1 ? 1 : 0;
  out->firstId = Get8(r + 11);
  out->count = Get8(r + 19);
  std::memcpy(out->insDate, r + 27, 7);
  std::memcpy(out->delDate, r + 34, 7);
  uint32_t keep = n < static_cast<uint32_t>(kClassMax) ? n : kClassMax;
  std::memcpy(out->className, r + 45 + offset, keep);
  out->className[keep] = '\0';
  return 0;
}

void VolumeNames(const SmServSess* d, uint64_t number, char* hl, char* ll) {
  std::snprintf(hl, kHlMax + 1, "%s/%s", d->prefix, d->volumeName);
  char digits[24];
  std::snprintf(digits, sizeof digits, "%" PRIu64, number);
  std::snprintf(ll, kLlMax + 1, "%s.OBJ.%s", d->useCode, digits);
}

int TxnLimit(const SmServSess* d) { return d->txnGroupMax > 0 ? d->txnGroupMax : kDefaultTxnLimit; }

// ---------------------------------------------------------------------------
// Transactions and the queries at the start of a conversation
// ---------------------------------------------------------------------------

int DoEndTxn(SmServSess* d, int* vote, int* reason) {
  unsigned char v[6] = {0, 6, VERB_EndTxn, SM_VERB_MAGIC, 0, 0};
  v[4] = static_cast<unsigned char>(*vote);
  v[5] = static_cast<unsigned char>(*reason);
  if (Send(d, v, true) != 0) return 2;
  uint32_t code = 0, length = 0;
  const unsigned char* a = Receive(d, &code, &length);
  if (a == nullptr) return 2;
  if (code != VERB_EndTxn || length < 6) return Protocol(d, code);
  *vote = a[4];
  *reason = a[5];
  return 0;
}

// Begins a transaction and sends the query verb `code` that names only the
// node this server acts as: 0, or 2.
static int SendNodeQuery(SmServSess* d, int code) {
  if (DoBeginTxn(d) != 0) return 2;
  char name[SM_SERV_NAME_SIZE];
  TargetName(d, d->connectAs, name, sizeof name);
  Verb v(d->verbBuf, code, 8);
  v.Str(4, name);
  v.Done();
  return Send(d, d->verbBuf, true) != 0 ? 2 : 0;
}

// Reads the answers of a query sent last up to its EndTxn. `take` is given
// each verb until it takes one: -1 not its answer (any verb but EndTxn is
// then a protocol error), 0 taken, else the failure to end with. 0 when
// the query ended after its answer, 4 when it ended without one, else the
// failure.
static int OneAnswer(SmServSess* d,
                     const std::function<int(uint32_t code, const unsigned char* a, uint32_t length)>& take) {
  bool answered = false;
  for (;;) {
    uint32_t code = 0, length = 0;
    const unsigned char* a = Receive(d, &code, &length);
    if (a == nullptr) return 2;
    if (!answered) {
      int rc = take(code, a, length);
      if (rc > 0) return rc;
      if (rc == 0) {
        answered = true;
        continue;
      }
    }
    if (code != VERB_EndTxn) return Protocol(d, code);
    int rc = QueryEnd(d, a, length);
    if (rc == 0 && !answered) return 4;
    return rc;
  }
}

int DoServerQry(SmServSess* d) {
  if (SendNodeQuery(d, VERB_ServerQry) != 0) return 2;
  return OneAnswer(d, [d](uint32_t code, const unsigned char* a, uint32_t length) {
    if (code != VERB_ServerQryResp || length < 12) return -1;
    d->nodeId = Get4(a + 8);
    return 0;
  });
}

int DoPSQry(SmServSess* d) {
  if (SendNodeQuery(d, VERB_PSQry) != 0) return 2;
  int parsed = -1;
  for (;;) {
    uint32_t code = 0, length = 0;
    const unsigned char* a = Receive(d, &code, &length);
    if (a == nullptr) return 2;
    if (code == VERB_PSQryResp && parsed < 0) {
      parsed = sm::ParsePSQryResp(d, a);
      continue;
    }
    if (code != VERB_EndTxn) return Protocol(d, code);
    if (length < 6) return Protocol(d, code);
    if (a[4] != 1) {
      IssueTxnMsg(d, a[5]);
      return 2;
    }
    return parsed < 0 ? 2 : parsed;
  }
}

int DoFSQry(SmServSess* d, const char* fsName, unsigned char* info, int* infoLength) {
  if (infoLength != nullptr) *infoLength = 0;
  if (DoBeginTxn(d) != 0) return 2;
  char owner[SM_SERV_NAME_SIZE], name[SM_SERV_FS_SIZE];
  TargetName(d, d->connectAs, owner, sizeof owner);
  TargetName(d, fsName, name, sizeof name);
  Verb v(d->verbBuf, VERB_FSQry, 12);
  v.Str(4, owner);
  v.Str(8, name);
  v.Done();
  if (Send(d, d->verbBuf, true) != 0) return 2;
  return OneAnswer(d, [&](uint32_t code, const unsigned char* a, uint32_t length) {
    if (code != VERB_FSQryResp && code != VERB_FSQryRespEnhanced) return -1;
    uint32_t area = code == VERB_FSQryResp ? 53 : 76;
    const unsigned char* bytes = nullptr;
    uint32_t n = 0;
    if (length < area || !AnswerText(a, length, area, 16, kInfoMax, &bytes, &n)) return Protocol(d, code);
    d->fsId = Get4(a + 8);
    if (info != nullptr && n > 0) std::memcpy(info, bytes, n);
    if (infoLength != nullptr) *infoLength = static_cast<int>(n);
    return 0;
  });
}

int QueryFileSpace(SmServSess* d, uint32_t* grace) {
  std::snprintf(d->fsName, sizeof d->fsName, "%s", kFsName);
  unsigned char info[kInfoMax];
  int length = 0;
  int rc = DoFSQry(d, kFsName, info, &length);
  if (rc == 4) {
    d->fsId = 0;
    return 0;
  }
  if (rc != 0) return rc;
  uint32_t value = 0;
  if (sm::ParseFsInfo(info, length, &value) != 0) return 2;
  if (grace != nullptr) *grace = value;
  return 0;
}

int UpdateFsInfo(SmServSess* d, uint32_t grace) {
  if (DoBeginTxn(d) != 0) return 2;
  unsigned char info[sm::SM_FSINFO_LENGTH];
  int n = 0;
  sm::SetFsInfo(info, grace, &n);
  Verb v(d->verbBuf, VERB_FSUpd, 39);
  Put4(v.b + 4, d->fsId);
  Put2(v.b + 8, 4);
  v.Text(18, info, static_cast<size_t>(n));
  v.Done();
  if (Send(d, d->verbBuf, false) != 0) return 2;
  int reason = -1;
  int rc = Commit(d, &reason);
  if (rc == 0) return 0;
  IssueTxnMsg(d, reason);
  OUT_DIAG("Unable to update filespace information~");
  return 2;
}

int DoFSAdd(SmServSess* d, const char* fsName, const char* type, const unsigned char* info, int infoLength,
            int delimiter, uint64_t capacity, uint64_t occupancy) {
  if (DoBeginTxn(d) != 0) return 2;
  char name[SM_SERV_FS_SIZE], kind[SM_SERV_NAME_SIZE];
  TargetName(d, fsName, name, sizeof name);
  TargetName(d, type, kind, sizeof kind);
  Verb v(d->verbBuf, VERB_FSAdd, 35);
  v.Str(4, name);
  v.Str(8, kind);
  v.Text(12, info, infoLength > 0 ? static_cast<size_t>(infoLength) : 0);
  v.b[16] = static_cast<unsigned char>(delimiter);
  Put2(v.b + 17, 0);
  Put8(v.b + 19, capacity);
  Put8(v.b + 27, occupancy);
  v.Done();
  if (Send(d, d->verbBuf, false) != 0) return 2;
  int reason = -1;
  int rc = Commit(d, &reason);
  if (rc == 0) return 0;
  if (d->connFailed == 0 && reason == 19) return 0;  // another session added it first
  IssueTxnMsg(d, reason);
  return 2;
}

// ---------------------------------------------------------------------------
// Archive queries
// ---------------------------------------------------------------------------

int DoArchQry(SmServSess* d, const char* hl, const char* ll, const char* descr, int kind) {
  if (DoBeginTxn(d) != 0) {
    TRACE(TR_SESSION, "Begin ARCHIVE QUERY failed for object:\n");
    TraceNames(hl, ll, "");
    return 2;
  }
  char name[SM_SERV_NAME_SIZE];
  TargetName(d, d->connectAs, name, sizeof name);
  Verb v(d->verbBuf, VERB_ArchQry, 67);
  v.Str(4, name);
  Put4(v.b + 8, d->fsId);
  v.b[12] = static_cast<unsigned char>(kind);
  v.Str(13, hl);
  v.Str(17, ll);
  v.Str(29, name);
  v.b[33] = 1;
  NetMax(v.b + 41);
  NetMax(v.b + 55);
  v.Str(62, descr);
  v.b[66] = 1;
  v.Done();
  if (Send(d, d->verbBuf, true) != 0) {
    TRACE(TR_SESSION, "Begin ARCHIVE QUERY failed for object:\n");
    TraceNames(hl, ll, "");
    return 2;
  }
  return 0;
}

int NextArchQryObj(SmServSess* d, ArchAnswer* out) {
  uint32_t code = 0, length = 0;
  const unsigned char* a = Receive(d, &code, &length);
  if (a == nullptr) return 2;
  if (code == VERB_EndTxn) {
    int rc = QueryEnd(d, a, length);
    return rc == 0 ? 4 : rc;
  }
  if (code != VERB_ArchQryResp) return Protocol(d, code);
  const unsigned char *hl = nullptr, *ll = nullptr, *info = nullptr;
  uint32_t hn = 0, ln = 0, in = 0;
  if (length < 69 || !AnswerText(a, length, 69, 9, kHlMax, &hl, &hn) ||
      !AnswerText(a, length, 69, 13, kLlMax, &ll, &ln) || !AnswerText(a, length, 69, 65, kInfoMax, &info, &in)) {
    OUT_DIAG("ArchQryResp with a field outside the verb or longer than its area.~");
    return Protocol(d, code);
  }
  std::memset(out, 0, sizeof(*out));
  out->fsId = Get4(a + 4);
  out->objType = a[8];
  out->field21 = Get4(a + 21);
  out->objId = Get8(a + 29);
  if (hn > 0) std::memcpy(out->hl, hl, hn);
  if (ln > 0) std::memcpy(out->ll, ll, ln);
  if (in > 0) std::memcpy(out->info, info, in);
  out->infoLength = static_cast<int>(in);
  return 0;
}

int SpecificArchQry(SmServSess* d, uint64_t number, uint64_t* objId, unsigned char* info, int* infoLength) {
  *objId = 0;
  char hl[kHlMax + 1], ll[kLlMax + 1];
  const char descr[2] = {kMatchAny, '\0'};
  VolumeNames(d, number, hl, ll);
  bool writing = d->openMode == 0;
  int rc = DoArchQry(d, hl, ll, descr, writing ? 1 : 4);
  TRACE(TR_SESSION, rc == 0 ? "Specific ARCHIVE QUERY started for object:\n" : "Specific ARCHIVE QUERY failed:\n");
  if (rc != 0) {
    TRACE(TR_SESSION, "   rc: %d\n", rc);
    TraceNames(hl, ll, "");
    return rc;
  }
  TraceNames(hl, ll, "");
  int answers = 0;
  bool retried = false;
  ArchAnswer a;
  for (;;) {
    rc = NextArchQryObj(d, &a);
    if (rc == 0) {
      ++answers;
      if (writing && answers > 1) {
        OUT_DIAG("More than ONE Archive Query Response.~");
        // The rest of the list is read so that the session stays in step.
        while (NextArchQryObj(d, &a) == 0) {
        }
        return 2;
      }
      if (a.objId > *objId) {
        *objId = a.objId;
        if (info != nullptr) std::memcpy(info, a.info, static_cast<size_t>(a.infoLength));
        if (infoLength != nullptr) *infoLength = a.infoLength;
      }
      continue;
    }
    if (rc != 4) break;
    if (answers == 0 && !retried && d->openMode == SM_OPEN_VV_WHOLE && std::strcmp(d->useCode, "DBB") == 0) {
      // Database backups may have been stored as snapshots.
      retried = true;
      char dbs[kLlMax + 1];
      std::snprintf(dbs, sizeof dbs, "DBS.OBJ.%" PRIu64, number);
      TRACE(TR_SESSION, "Retry ARCHIVE QUERY retrieve.\n");
      TraceNames(hl, dbs, "   ");
      if (DoArchQry(d, hl, dbs, descr, 4) == 0) {
        std::snprintf(d->useCode, sizeof d->useCode, "DBS");
        continue;
      }
      rc = 2;
      break;
    }
    rc = answers > 0 ? 0 : 4;
    break;
  }
  if (rc != 0) {
    TRACE(TR_SESSION, "Specific ARCHIVE QUERY failed for object:\n");
    TraceNames(hl, ll, "");
  }
  return rc;
}

int CheckVolExists(SmServSess* d) {
  uint64_t id = 0;
  int rc = SpecificArchQry(d, 1, &id, nullptr, nullptr);
  if (rc == 4) {
    TRACE(TR_SESSION, "ARCHIVE QUERY failed, NO MATCH.\n");
    return 2;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Storing
// ---------------------------------------------------------------------------

int BeginObjectInsert(SmServSess* d) {
  char hl[kHlMax + 1], ll[kLlMax + 1];
  VolumeNames(d, d->objectNumber, hl, ll);
  if (d->fsId == 0) {
    unsigned char fsInfo[sm::SM_FSINFO_LENGTH];
    int n = 0;
    sm::SetFsInfo(fsInfo, d->fsInfo, &n);
    int rc = DoFSAdd(d, kFsName, kFsType, fsInfo, n, '/', d->maxCapacity, d->maxCapacity);
    if (rc == 0) rc = DoFSQry(d, kFsName, nullptr, nullptr) == 0 && d->fsId != 0 ? 0 : 2;
    if (rc != 0) {
      d->convState = SM_CONV_INSERT;
      return rc;
    }
  }
  unsigned char info[kInfoMax];
  unsigned char now[7], max[7];
  NetNow(now);
  NetMax(max);
  int infoLength = LayInfo(info, 0, d->firstObjId, 0, d->className, now, max, 0);
  if (DoBeginTxn(d) != 0) {
    d->convState = SM_CONV_INSERT;
    return 2;
  }
  char owner[SM_SERV_NAME_SIZE], fs[SM_SERV_FS_SIZE], domain[SM_POLICY_NAME_SIZE], cg[SM_POLICY_NAME_SIZE],
      mc[SM_POLICY_NAME_SIZE], platform[SM_PLATFORM_SIZE];
  TargetName(d, d->connectAs, owner, sizeof owner);
  TargetName(d, kFsName, fs, sizeof fs);
  TargetName(d, d->domainName, domain, sizeof domain);
  TargetName(d, d->copyGroup.name, cg, sizeof cg);
  TargetName(d, d->defaultMcName, mc, sizeof mc);
  TargetName(d, d->platform, platform, sizeof platform);
  Verb v(d->verbBuf, VERB_ArchInsNorm, 70);
  v.b[4] = 0;
  v.Str(5, owner);
  v.Str(9, platform);
  v.Str(13, domain);
  v.Str(17, fs);
  v.b[21] = 1;
  v.Str(22, hl);
  v.Str(26, ll);
  v.Str(30, cg);
  v.Str(34, mc);
  v.Str(38, owner);
  v.Str(42, "   ");
  v.Text(46, info, static_cast<size_t>(infoLength));
  uint64_t estimate = d->maxCapacity > d->bytesWritten ? d->maxCapacity - d->bytesWritten : 0;
  // The target stores data only for an object it expects data for.
  if (estimate == 0) estimate = 1;
  Put8(v.b + 50, estimate);
  NetNow(v.b + 58);
  v.b[65] = 2;
  v.b[66] = 2;
  v.Done();
  if (Send(d, d->verbBuf, false) != 0) {
    d->convState = SM_CONV_INSERT;
    return 2;
  }
  d->bufIndex = 4;
  d->byteOffset = 0;
  d->convState = SM_CONV_INSERT_DATA;
  return 0;
}

int FlushBuffer(SmServSess* d) {
  unsigned char* b = d->dataBuf;
  Put2(b, static_cast<uint32_t>(d->bufIndex));
  b[2] = VERB_Data;
  b[3] = SM_VERB_MAGIC;
  if (d->session == nullptr || SmSendVerb(d->session, b) != 0) {
    TRACE(TR_SESSION, "Error sending data verb.\n");
    return Lost(d);
  }
  d->bytesWritten += static_cast<uint64_t>(d->bufIndex - 4);
  d->bufIndex = 4;
  return 0;
}

// ---------------------------------------------------------------------------
// Updating, marking, renaming and deleting
// ---------------------------------------------------------------------------

int UpdateObjInfo(SmServSess* d, uint64_t objId, uint64_t size, uint64_t firstId, uint64_t count,
                  const char* className, const unsigned char* insDate, const unsigned char* delDate, int marked) {
  unsigned char info[kInfoMax];
  int n = LayInfo(info, size, firstId, count, className, insDate, delDate, marked);
  Verb v(d->verbBuf, VERB_ArchUpd, 26);
  Put8(v.b + 4, objId);
  Put2(v.b + 12, 2);
  v.Text(18, info, static_cast<size_t>(n));
  v.Done();
  return Send(d, d->verbBuf, false);
}

// The id and the parsed information of the node's object `number`: 0, or
// 2 when there is none or its information does not parse, else the query's
// failure.
static int LookUpObject(SmServSess* d, uint64_t number, uint64_t* id, ObjInfo* parsed) {
  unsigned char info[kInfoMax];
  int length = 0;
  int rc = SpecificArchQry(d, number, id, info, &length);
  if (rc == 4 || (rc == 0 && *id == 0)) {
    TRACE(TR_SESSION, "ARCHIVE QUERY failed, NO MATCH.\n");
    return 2;
  }
  if (rc != 0) return rc;
  return ParseInfo(info, length, parsed) != 0 ? 2 : 0;
}

int UpdateFirstObjInfo(SmServSess* d) {
  if (d->firstObjId == 0) {
    uint64_t id = 0;
    ObjInfo parsed;
    if (int rc = LookUpObject(d, 1, &id, &parsed); rc != 0) return rc;
    d->firstObjId = id;
    std::memcpy(d->firstIns, parsed.insDate, 7);
    std::memcpy(d->firstDel, parsed.delDate, 7);
    d->firstSize = parsed.size;
  }
  if (DoBeginTxn(d) != 0) return 2;
  int rc = UpdateObjInfo(d, d->firstObjId, d->firstSize, d->firstObjId, d->objCount, d->className, d->firstIns,
                         d->firstDel, 0);
  if (rc != 0) return rc;
  int reason = -1;
  rc = Commit(d, &reason);
  if (rc != 0 && d->connFailed == 0) IssueTxnMsg(d, reason);
  return rc;
}

int MarkObjects(SmServSess* d, ObjEntry* group, int mark) {
  if (DoBeginTxn(d) != 0) return 2;
  unsigned char when[7];
  if (mark != 0)
    NetNow(when);
  else
    NetMax(when);
  int limit = TxnLimit(d), done = 0, rc = 0;
  int total = 0;
  ForGroup(group, [&](ObjEntry*) { ++total; });
  int seen = 0;
  bool failed = false;
  ForGroup(group, [&](ObjEntry* e) {
    if (failed) return;
    rc = UpdateObjInfo(d, e->objId, e->size, e->firstId, e->count, e->className, e->netIns, when, mark);
    if (rc != 0) {
      failed = true;
      return;
    }
    ++seen;
    if (++done >= limit && seen < total) {
      int reason = -1;
      rc = Commit(d, &reason);
      if (rc != 0) {
        if (d->connFailed == 0) IssueTxnMsg(d, reason);
        failed = true;
        return;
      }
      if (DoBeginTxn(d) != 0) {
        rc = 2;
        failed = true;
        return;
      }
      done = 0;
    }
  });
  // A failed send lost the session; a refused commit ended the transaction.
  if (failed) return rc != 0 ? rc : 2;
  int reason = -1;
  rc = Commit(d, &reason);
  if (rc != 0 && d->connFailed == 0) IssueTxnMsg(d, reason);
  return rc;
}

int MarkVolumeForDelete(SmServSess* d) {
  char hl[kHlMax + 1];
  std::snprintf(hl, sizeof hl, "%s/%s", d->prefix, d->volumeName);
  const char any[2] = {kMatchAny, '\0'};
  ObjList list{};
  int rc = DoArchQry(d, hl, any, any, 1);
  if (rc != 0) return rc;
  int added = 0;
  rc = CollectArchQry(d, &list, &added, false);
  if (rc == 0) rc = added == 0 ? 4 : MarkObjects(d, list.first, 1);
  FreeObjList(&list);
  return rc;
}

int CollectArchQry(SmServSess* d, ObjList* list, int* added, bool traceAdds) {
  ArchAnswer a;
  int rc = 0;
  *added = 0;
  for (;;) {
    int next = NextArchQryObj(d, &a);
    if (next == 4) return rc;
    if (next != 0) return next;
    if (rc != 0) continue;  // the rest of the answers is still read
    rc = AddToObjList(list, &a);
    if (rc == 0) ++*added;
    if (traceAdds) TRACE(TR_SESSION, "After calling AddToObjList: rc=%d; cnt=%d\n", rc, *added);
  }
}

int DoArchRename(SmServSess* d, uint64_t objId, const char* newHl, const char* ll, uint32_t fsId, int objType) {
  Verb v(d->verbBuf, VERB_ArchRename, 42);
  Put4(v.b + 5, fsId);
  v.b[9] = static_cast<unsigned char>(objType);
  Put8(v.b + 10, objId);
  v.Str(18, newHl);
  v.Str(22, ll);
  v.Done();
  return Send(d, d->verbBuf, false);
}

int DoArchDel(SmServSess* d, uint64_t objId) {
  unsigned char v[12] = {0, 12, VERB_ArchDel, SM_VERB_MAGIC};
  Put8(v + 4, objId);
  return Send(d, v, false);
}

int DoVirtVolDel(SmServSess* d, ObjEntry* group) {
  if (DoBeginTxn(d) != 0) return 2;
  int count = 0;
  bool failed = false;
  auto sendFull = [&]() {
    Put2(d->verbBuf + 4, 0);
    Put2(d->verbBuf + 6, static_cast<uint32_t>(count * 8));
    Put2(d->verbBuf, static_cast<uint32_t>(8 + count * 8));
    d->verbBuf[2] = VERB_VirtVolDel;
    d->verbBuf[3] = SM_VERB_MAGIC;
    if (Send(d, d->verbBuf, false) != 0) failed = true;
    count = 0;
  };
  ForGroup(group, [&](ObjEntry* e) {
    if (failed) return;
    Put8(d->verbBuf + 8 + count * 8, e->objId);
    if (++count == kIdsPerVirtVolDel) sendFull();
  });
  if (!failed && count > 0) sendFull();
  if (failed) return 2;
  int reason = -1;
  int rc = Commit(d, &reason);
  if (rc == 0) return 0;
  if (d->connFailed == 0) {
    OUT_DIAG("Unable to delete virtual volume.~");
    IssueTxnMsg(d, reason);
  }
  return 2;
}

// ---------------------------------------------------------------------------
// Retrieving
// ---------------------------------------------------------------------------

namespace {

// The lookup of the current object (its id and size), the offset check and
// the empty buffer, before a retrieve verb.
int PrepareRetrieve(SmServSess* d, int lookup, uint64_t offset) {
  if (lookup != 0 || d->curObjId == 0) {
    uint64_t id = 0;
    ObjInfo parsed;
    if (int rc = LookUpObject(d, d->objectNumber, &id, &parsed); rc != 0) return rc;
    d->curObjId = id;
    d->objSize = parsed.size;
  }
  if (offset >= d->objSize) {
    OUT_DIAG("Internal ERROR, offset NOT in object.~");
    return 2;
  }
  d->bufIndex = 0;
  d->bufLength = 0;
  d->prevLength = 0;
  return 0;
}

int AwaitBegin(SmServSess* d) {
  uint32_t code = 0, length = 0;
  const unsigned char* a = Receive(d, &code, &length);
  if (a == nullptr) return 2;
  if (code == VERB_EndTxn && length >= 6 && a[4] != 1) {
    TRACE(TR_SESSION, "Server aborted transaction. Reason code: %d\n", a[5]);
    IssueTxnMsg(d, a[5]);
    d->convState = SM_CONV_INSERT;
    return 2;
  }
  if (code != VERB_BeginObjData || length < 12) return Protocol(d, code);
  if (Get8(a + 4) != d->curObjId) {
    OUT_DIAG("BeginData for wrong Object ID.~");
    return Lost(d);
  }
  d->endOfObject = 0;
  d->objectFailed = 0;
  d->convState = SM_CONV_RETRIEVE;
  return 0;
}

// EndObjData and EndTxn of a retrieve: 1 the verb was one of them and the
// loop goes on, 0 the retrieve ended well, 2 it failed.
int RetrieveEnd(SmServSess* d, uint32_t code, const unsigned char* a, uint32_t length) {
  if (code == VERB_EndObjData) {
    if (length >= 13 && a[12] != 0) {
      TRACE(TR_SESSION, "Server aborted object. Reason code: %d\n", a[12]);
      IssueTxnMsg(d, a[12]);
      d->objectFailed = 1;
    }
    return 1;
  }
  // EndTxn
  if (length < 6) return Protocol(d, code);
  d->endOfObject = 1;
  d->convState = SM_CONV_INSERT;
  if (a[4] != 1) {
    TRACE(TR_SESSION, "Server aborted transaction. Reason code: %d\n", a[5]);
    IssueTxnMsg(d, a[5]);
    return 2;
  }
  return d->objectFailed != 0 ? 2 : 0;
}

}  // namespace

int BeginFullObjRtrv(SmServSess* d, int lookup) {
  // A whole retrieve starts at the object's beginning; the bytes before the
  // position held are passed over as they arrive.
  uint64_t position = d->byteOffset + static_cast<uint64_t>(d->bufIndex);
  if (d->skipTo > position) position = d->skipTo;
  int rc = PrepareRetrieve(d, lookup, position);
  if (rc != 0) return rc;
  d->skipTo = position;
  d->byteOffset = 0;
  if (DoBeginTxn(d) != 0) return 2;
  unsigned char v[18] = {0, 18, VERB_ObjRtrv, SM_VERB_MAGIC, 10, 2};
  Put2(v + 6, 0);
  Put2(v + 8, 8);
  Put8(v + 10, d->curObjId);
  if (Send(d, v, true) != 0) return 2;
  return AwaitBegin(d);
}

namespace {

// Pieces asked for ahead of the one being read while a reader goes on
// through an object: the target finds its next request waiting and works on
// it while this side takes the bytes of the current one. Outstanding
// requests are consecutive pieces from aheadAt; they are never past the
// object's end.
constexpr int kPiecesAhead = 3;

// Requests outstanding belong to the session they were sent on: a lost or
// replaced session owes nothing.
bool AheadOwed(SmServSess* d) {
  if (d->aheadCount > 0 &&
      (d->connFailed != 0 || d->session == nullptr || d->session->sessNum != d->aheadSession))
    d->aheadCount = 0;
  return d->aheadCount > 0;
}

// BeginTxn and ObjRtrvPartial for the piece at `at`, not flushed.
int SendPieceRequest(SmServSess* d, uint64_t at) {
  uint64_t left = d->objSize - at;
  uint64_t length = left < static_cast<uint64_t>(kPartialPiece) ? left : kPartialPiece;
  if (DoBeginTxn(d) != 0) return 2;
  unsigned char v[34] = {0, 34, VERB_ObjRtrvPartial, SM_VERB_MAGIC, 10, 2};
  Put2(v + 6, 0);
  Put2(v + 8, 24);
  Put8(v + 10, d->curObjId);
  Put8(v + 18, at);
  Put8(v + 26, length);
  if (Send(d, v, false) != 0) return 2;
  if (d->aheadCount++ == 0) d->aheadSession = d->session->sessNum;
  return 0;
}

// A Confirm of the target, which takes the next verb it reads as the answer.
// With requests already sent behind the current piece that next verb is a
// request: the session cannot go on. It is given up, the read recovers at
// the position held on a new one, and this descriptor asks for no piece
// ahead any more.
int AnswerConfirm(SmServSess* d) {
  if (AheadOwed(d)) {
    TRACE(TR_SESSION, "Confirm with pieces asked for ahead on volume %s: session given up.\n", d->volumeName);
    d->aheadOff = 1;
    return Lost(d);
  }
  return DoConfirmResp(d);
}

// The piece at the read position: its request is the first outstanding one
// or is sent now (after the answers to any others are dropped); with `ahead`
// the requests behind it are topped up to kPiecesAhead. Then its answer's
// BeginObjData.
int StartPiece(SmServSess* d, int lookup, bool ahead) {
  uint64_t position = d->byteOffset + static_cast<uint64_t>(d->bufIndex);
  bool asked = lookup == 0 && d->curObjId != 0 && AheadOwed(d) && position == d->aheadAt;
  if (!asked && DropAhead(d) != 0) return 2;
  int rc = PrepareRetrieve(d, lookup, position);
  if (rc != 0) return rc;
  d->byteOffset = position;
  bool sent = false;
  if (!asked) {
    d->aheadAt = position;
    if (SendPieceRequest(d, position) != 0) return 2;
    sent = true;
  }
  // The current piece leaves the outstanding ones.
  d->aheadCount--;
  d->aheadAt = position + static_cast<uint64_t>(kPartialPiece);
  if (ahead && d->aheadOff == 0) {
    while (d->aheadCount < kPiecesAhead) {
      uint64_t at = d->aheadAt + static_cast<uint64_t>(d->aheadCount) * static_cast<uint64_t>(kPartialPiece);
      if (at >= d->objSize) break;
      if (SendPieceRequest(d, at) != 0) return 2;
      sent = true;
    }
  }
  if (sent && SmFlushVerb(d->session) != 0) return Lost(d);
  return AwaitBegin(d);
}

}  // namespace

int DropAhead(SmServSess* d) {
  if (!AheadOwed(d)) return 0;
  TRACE(TR_SESSION, "Dropping %d pieces asked for ahead on volume %s\n", d->aheadCount, d->volumeName);
  while (d->aheadCount > 0) {
    d->aheadCount--;
    for (;;) {
      uint32_t code = 0, length = 0;
      const unsigned char* a = Receive(d, &code, &length);
      if (a == nullptr) return 2;
      if (code == VERB_EndTxn) {
        if (length < 6) return Protocol(d, code);
        break;  // this piece's answer is over, an abort as well
      }
      if (code == VERB_BeginObjData || code == VERB_PartialObjData || code == VERB_Data ||
          code == VERB_EndObjData)
        continue;
      if (code == VERB_Confirm) {
        if (AnswerConfirm(d) != 0) return 2;
        continue;
      }
      return Protocol(d, code);
    }
  }
  return 0;
}

void SettleSession(SmServSess* d) {
  if (d != nullptr) DropAhead(d);
}

int BeginPartialObjRtrv(SmServSess* d, int lookup) { return StartPiece(d, lookup, false); }

int DoConfirmResp(SmServSess* d) {
  unsigned char v[5] = {0, 5, VERB_ConfirmResp, SM_VERB_MAGIC, 1};
  v[4] = d->connFailed != 0 ? 2 : 1;
  return Send(d, v, true);
}

int FetchRtrvBuffer(SmServSess* d) {
  if (d->convState != SM_CONV_RETRIEVE) return 0;
  for (;;) {
    uint32_t code = 0, length = 0;
    const unsigned char* a = Receive(d, &code, &length);
    if (a == nullptr) return 2;
    if (code == VERB_Data || code == VERB_PartialObjData) {
      if (length < 4 || length - 4 > static_cast<uint32_t>(kDataCapacity)) {
        OUT_DIAG("BUFFER not big enough for data verbs.~");
        return Lost(d);
      }
      int n = static_cast<int>(length - 4);
      d->byteOffset += static_cast<uint64_t>(d->prevLength);
      std::memcpy(d->dataBuf, a + 4, static_cast<size_t>(n));
      d->prevLength = d->bufLength = n;
      d->bufIndex = 0;
      // Bytes before the position held are passed over.
      if (d->skipTo > d->byteOffset) {
        uint64_t skip = d->skipTo - d->byteOffset;
        d->bufIndex = skip < static_cast<uint64_t>(n) ? static_cast<int>(skip) : n;
      }
      if (d->bufIndex < d->bufLength) return 0;
      continue;
    }
    if (code == VERB_Confirm) {
      if (DoConfirmResp(d) != 0) return 2;
      continue;
    }
    // The header the target keeps in front of an object's data (the insert
    // verb it was stored with) is not part of the volume.
    if (smIsSelfDescribingVerb(static_cast<int>(code)) != 0 && d->byteOffset == 0 && d->prevLength == 0) continue;
    if (code == VERB_EndObjData || code == VERB_EndTxn) {
      int rc = RetrieveEnd(d, code, a, length);
      if (rc == 1) continue;
      // The buffer's bytes are counted into the offset at the end.
      d->byteOffset += static_cast<uint64_t>(d->bufLength);
      d->prevLength = d->bufLength = d->bufIndex = 0;
      return rc;
    }
    return Protocol(d, code);
  }
}

int FetchPartialRtrvBuffer(SmServSess* d) {
  if (d->convState == SM_CONV_INSERT || d->convState == SM_CONV_READY) {
    // The reader goes on to the next piece: the ones after it are asked for
    // ahead.
    int rc = StartPiece(d, 0, true);
    if (rc != 0) return rc;
  }
  d->bufLength = 0;
  d->bufIndex = 0;
  for (;;) {
    uint32_t code = 0, length = 0;
    const unsigned char* a = Receive(d, &code, &length);
    if (a == nullptr) return 2;
    // A target that was not told of partial data verbs sends the piece in
    // plain Data verbs; both carry the piece's bytes.
    if (code == VERB_PartialObjData || code == VERB_Data) {
      if (length < 4 || static_cast<uint32_t>(d->bufLength) + (length - 4) > static_cast<uint32_t>(kDataCapacity)) {
        OUT_DIAG("BUFFER not big enough for data verbs.~");
        d->bufLength = 0;
        return Lost(d);
      }
      std::memcpy(d->dataBuf + d->bufLength, a + 4, length - 4);
      d->bufLength += static_cast<int>(length - 4);
      continue;
    }
    if (code == VERB_Confirm) {
      if (AnswerConfirm(d) != 0) return 2;
      continue;
    }
    if (code == VERB_EndObjData || code == VERB_EndTxn) {
      int rc = RetrieveEnd(d, code, a, length);
      if (rc == 1) continue;
      if (rc != 0) d->bufLength = 0;
      d->endOfObject = 0;
      return rc;
    }
    return Protocol(d, code);
  }
}

// ---------------------------------------------------------------------------
// The session's exchange vector
// ---------------------------------------------------------------------------

namespace {
int VecQueryFs(SmServSess* d, uint32_t* grace) { return QueryFileSpace(d, grace); }
int VecUpdFs(SmServSess* d, uint32_t grace) { return UpdateFsInfo(d, grace); }
}  // namespace

void InstallExchanges() {
  SmServExchangeVector v = smGetServExchangeVector();
  if (v.serverQry == nullptr) v.serverQry = DoServerQry;
  if (v.psQry == nullptr) v.psQry = DoPSQry;
  if (v.queryFileSpace == nullptr) v.queryFileSpace = VecQueryFs;
  if (v.updateFsInfo == nullptr) v.updateFsInfo = VecUpdFs;
  if (v.beginFullObjRtrv == nullptr) v.beginFullObjRtrv = BeginFullObjRtrv;
  if (v.beginPartialObjRtrv == nullptr) v.beginPartialObjRtrv = BeginPartialObjRtrv;
  if (v.settle == nullptr) v.settle = SettleSession;
  smSetServExchangeVector(&v);
}

}  // namespace sv
