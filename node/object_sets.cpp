// The backup-set verbs of a client node session: ObjectSetQuery (the sets a
// node has), FSObjectSetQry (the file spaces a set holds) and
// ObjectNoQueryRestore (a set's objects sent back, the server driving the
// transactions), with NdProcessObject, which reads a set from its volumes
// and hands its verbs to the session's object sender. See node/README.md
// ("Backup sets").
#include <cstring>

#include "bitfile/bf.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_objsession.h"
#include "inventory/im_arqry.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "node/archive_query.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "node/nd.h"
#include "node/verb_fields.h"
#include "contract/sm.h"
#include "contract/sm_data.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace node {

using verbs::Num;
using verbs::SessMsg;
using verbs::Text;
using verbs::TextAt;

namespace {

constexpr uint8_t kSetType = 7;
constexpr uint32_t kSetQueryArea = 90;
constexpr uint32_t kSetInsNormFixed = 122;
constexpr uint32_t kFsSetQueryArea = 49;
constexpr uint32_t kSetRestoreArea = 105;
constexpr char kAnyName[] = "\x18";  // the protocol's pattern matching every name

// A name of the verb as a terminated text (64 bytes at most).
struct Name {
  char text[65] = {};
  explicit Name(const Text& t) {
    if (t.length > 0) std::memcpy(text, t.bytes, static_cast<size_t>(t.length < 64 ? t.length : 64));
  }
};

// Whether the client reads sets of the format level `level`.
bool ClientReadsLevel(const SessionDescriptor* s, uint8_t level) {
  if (level > 0 && (s->clientCaps[1] & 0x04) == 0) return false;
  if (level > 1 && (s->clientCaps[1] & 0x02) == 0) return false;
  return true;
}

bool ReadDate(const unsigned char* at, PackedDate* date, bool upper) {
  if (SmConvertFromNetDateChecked(at, date, 1, 1) != 0) return false;
  // A missing upper bound is the latest date.
  if (upper && GetTwo(at) == 0) date->year = DATE_LATEST_YEAR;
  return true;
}

// ObjectSetInsNorm under construction: the fixed part cleared, the texts
// laid without gaps from offset 122.
struct SetInsNorm {
  unsigned char b[kSetInsNormFixed + 64 * 3 + 1024 + 512 + 255 + 1024] = {};
  uint32_t at = 0;
  void Put(uint32_t pair, const char* bytes, int32_t n) {
    uint32_t size = bytes != nullptr && n > 0 ? static_cast<uint32_t>(n) : 0;
    if (kSetInsNormFixed + at + size > sizeof b) size = 0;
    SetTwo(b + pair, at);
    SetTwo(b + pair + 2, size);
    if (size > 0) std::memcpy(b + kSetInsNormFixed + at, bytes, size);
    at += size;
  }
};

// What the set's reader hands on: the verbs go to the session's object
// sender; the objects and file spaces that reached the client are counted.
struct SetSink {
  SessionDescriptor* s;
  uint32_t objects = 0;
  HiLo64 bytes{};
  uint32_t answers = 0;
};

bool Grew(HiLo64 before, HiLo64 after) { return before.hi != after.hi || before.lo != after.lo; }

int SinkVerb(void* data, const unsigned char* verb, int32_t length) {
  auto* sink = static_cast<SetSink*>(data);
  SessionDescriptor* s = sink->s;
  if (verb == nullptr || length < 4) return -1;
  uint32_t code = SmGetVerbCode(verb);
  bool objectEnds = code == VERB_EndFramedData && s->objectState == SM_OBJ_HEADER_SENT && s->backupSetTxn != nullptr;
  HiLo64 objectBytes = s->objectBytes, sentBefore = s->bytesSent;
  int rc = SmSendObject(s, const_cast<unsigned char*>(verb), static_cast<uint32_t>(length));
  if (rc != 0) return rc;
  if (objectEnds) {
    ++sink->objects;
    sink->bytes = Add64(sink->bytes, objectBytes);
  }
  if (code == VERB_ObjectInsNorm && s->backupSetMode == SM_BSET_FS_QUERY && Grew(sentBefore, s->bytesSent))
    ++sink->answers;
  return 0;
}

int ProcessObject(SessionDescriptor* s, int setType, SetSink* sink) {
  auto* os = static_cast<ObjSession*>(s->objectSession);
  const char* setNode = os != nullptr ? os->setNodeNameCopy : "";
  const char* setName = os != nullptr ? os->setNameCopy : "";
  s->confirmCount = 0;
  s->objectBytes = Make64(0);
  s->txnBytes = Make64(0);
  int mode;
  if (setType == 1 || setType == 2) {
    mode = 2;
  } else if (setType == 3) {
    mode = 0;
  } else {
    OUT_DIAG("incorrect session type %x received to process object set <%s:%s> for session %d, %s\n", setType,
             setNode, setName, Num(s), s->nodeName);
    return 1;
  }
  if (os == nullptr) return 1;
  void* context = nullptr;
  int rc = bfOpenSendObjSet(static_cast<int32_t>(s->sessNum), mode, os->setDevClass, os->setVols, SinkVerb,
                            s->bfSession, sink, nullptr, nullptr, &context);
  if (rc != 0) {
    outMsgf(3541, rc, setNode, setName, Num(s), s->nodeName);
    bfCloseSendObjSet(context);
    switch (rc) {
      case 8: case 15: case 16: case 18: case 43: case 62: case 110: return 14;
      case 83: return 18;
      default: return 1;
    }
  }
  rc = bfSendObjSet(context);
  bfCloseSendObjSet(context);
  if (rc == 0) return 0;
  if (rc == 10) {
    // The object sender stopped the set: the session is gone, or an
    // object could not go out.
    int reason = s->termReason != SESS_TERM_NONE ? -1 : 1;
    outMsgf(3543, reason, setNode, setName, Num(s), s->nodeName);
    return reason;
  }
  outMsgf(3542, rc, setNode, setName, Num(s), s->nodeName);
  switch (rc) {
    case 4: SessMsg(566, s); return 14;
    case 5: case 6: SessMsg(541, s); return 40;
    case 8: SessMsg(543, s); return 14;
    case 15: case 43: SessMsg(542, s); return 14;
    case 83: SessMsg(545, s); return 18;
    default: SessMsg(546, s); return 1;
  }
}

// The session's object sender is set up for one set and cleared after it.
struct SenderSetup {
  SessionDescriptor* s;
  SenderSetup(SessionDescriptor* session, ObjSession* os, int mode, const Text* fsPattern) : s(session) {
    s->objectSession = os;
    s->backupSetMode = mode;
    s->backupSetFsPattern = fsPattern != nullptr && fsPattern->length > 0 ? fsPattern->bytes : nullptr;
    s->backupSetFsPatternLength = fsPattern != nullptr ? fsPattern->length : 0;
  }
  ~SenderSetup() {
    s->objectSession = nullptr;
    s->backupSetMode = SM_BSET_RESTORE;
    s->backupSetFsPattern = nullptr;
    s->backupSetFsPatternLength = 0;
  }
};

}  // namespace

int NdProcessObject(SessionDescriptor* session, int setType) {
  if (session == nullptr) return 1;
  SetSink sink{session};
  return ProcessObject(session, setType, &sink);
}

// ---------------------------------------------------------------------------
// ObjectSetQuery
// ---------------------------------------------------------------------------

int DoObjectSetQuery(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  Text node, owner, hl, descr;
  BackupSetSearch search;
  if (SmGetVerbLength(verb) < kSetQueryArea || !TextAt(verb, kSetQueryArea, 13, 64, &node) ||
      !TextAt(verb, kSetQueryArea, 17, 64, &owner) || !TextAt(verb, kSetQueryArea, 21, 1024, &hl) ||
      !TextAt(verb, kSetQueryArea, 26, 255, &descr) || !ReadDate(verb + 30, &search.insLower, false) ||
      !ReadDate(verb + 37, &search.insUpper, true) || !ReadDate(verb + 44, &search.expLower, false) ||
      !ReadDate(verb + 51, &search.expUpper, true)) {
    SessMsg(530, s);
    return 1;
  }
  // The low-level name of a set's entry: any name that ends with the tag.
  char ll[1 + UNICODE_TAG_LENGTH];
  ll[0] = kAnyName[0];
  std::memcpy(ll + 1, UnicodeTag, UNICODE_TAG_LENGTH);
  search.node = node.bytes;
  search.nodeLength = node.length;
  search.owner = owner.bytes;
  search.ownerLength = owner.length;
  search.hl = hl.bytes;
  search.hlLength = hl.length;
  search.ll = ll;
  search.llLength = static_cast<int32_t>(sizeof ll);
  search.descr = descr.bytes;
  search.descrLength = descr.length;
  search.objType = static_cast<uint8_t>(SmConvertFromNetObjType(verb[25]));
  HeldArchiveQuery held;
  ArchiveQuery* q = held.q;
  if (q == nullptr) {
    SessMsg(529, s);
    return 18;
  }
  int rc = OpenBackupSetQuery(loop, q, search);
  if (rc != 0) return rc;
  Name nodeName(node);
  const char* named = node.length > 0 ? nodeName.text : s->nodeName;
  NodeAttributes attrs{};
  rc = admGetNodeAttrs(loop->txn, named, &attrs);
  if (rc != 0) {
    OUT_DIAG("Error %d occurred getting info for %s\n", rc, named);
    return EndArchiveQuery(loop, q, 1, 0);
  }
  int sent = 0, result = 0;
  while (q->nextFn != nullptr && q->nextFn(q) == 0) {
    SetInsNorm out;
    out.b[2] = static_cast<unsigned char>(SM_VERB_EXTENDED_MARK);
    out.b[3] = SM_VERB_MAGIC;
    SetFour(out.b + 4, VERB_ObjectSetInsNorm);
    out.b[12] = 1;
    out.Put(13, named, static_cast<int32_t>(strnlen(named, 64)));
    out.Put(17, attrs.platformName, static_cast<int32_t>(strnlen(attrs.platformName, sizeof attrs.platformName)));
    out.Put(21, attrs.domainName, static_cast<int32_t>(strnlen(attrs.domainName, sizeof attrs.domainName)));
    out.Put(25, q->curHlName, q->curHlLength);
    out.b[29] = static_cast<uint8_t>(SmConvertToNetObjType(q->curObjType));
    out.Put(31, q->curLlName, q->curLlLength);
    out.Put(35, q->curDescription, q->curDescriptionLength);
    out.Put(43, q->curObjInfo, q->curObjInfoLength);
    SetFour(out.b + 47, static_cast<uint32_t>(q->curRetention));
    SmConvertToNetDate(q->curInsDate, out.b + 51);
    SetFour(out.b + 58, static_cast<uint32_t>(q->curObjId >> 32));
    SetFour(out.b + 62, static_cast<uint32_t>(q->curObjId));
    out.b[82] = static_cast<uint8_t>(SmConvertToNetObjSetProt(q->curArFlag));
    SetFour(out.b + 8, kSetInsNormFixed + out.at);
    if (SmSendVerb(s, out.b) != 0 || SmFlushVerb(s) != 0) {
      result = -1;
      break;
    }
    ++sent;
  }
  rc = EndArchiveQuery(loop, q, result, sent);
  return rc == 2 && result == 0 ? 42 : rc;
}

// ---------------------------------------------------------------------------
// FSObjectSetQry
// ---------------------------------------------------------------------------

int DoFSObjectSetQry(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  Text setNode, fsPattern, setName;
  if (SmGetVerbLength(verb) < kFsSetQueryArea || !TextAt(verb, kFsSetQueryArea, 4, 64, &setNode) ||
      !TextAt(verb, kFsSetQueryArea, 8, 1024, &fsPattern) || !TextAt(verb, kFsSetQueryArea, 12, 64, &setName)) {
    SessMsg(530, s);
    return 1;
  }
  Name setNodeName(setNode), setNameText(setName);
  ObjSession* os = nullptr;
  int rc = imInitObjSession(nullptr, 2, s, static_cast<int32_t>(s->sessNum), s->nodeId, s->nodeName,
                            static_cast<int32_t>(strnlen(s->nodeName, 64)), s->owner,
                            static_cast<int32_t>(strnlen(s->owner, 64)), setNode.bytes, setNode.length, nullptr, 0, 8,
                            0, &os);
  if (rc != 0) {
    if (rc == IM_NO_MEMORY) {
      outMsgf(132, __FILE__, __LINE__, "object set descriptor", 444);
      return 18;
    }
    if (rc == IM_NOT_OWNER) {
      OUT_DIAG("Session node %s(%s) is not allowed to read node %s(%s)~", s->nodeName, s->owner, setNodeName.text,
               "");
      return 36;
    }
    if (rc == IM_WRONG_TYPE) {
      OUT_DIAG("Invalid object type (%x) received.~", 8);
      return 39;
    }
    OUT_DIAG("Error %d initializing object set filespace query.~", rc);
    return 1;
  }
  auto end = [&](int result) {
    imEndObjSession(&os);
    return result;
  };
  rc = imInitObjectSet(nullptr, os, setNode.bytes, setNode.length, setName.bytes, setName.length, kSetType);
  if (rc != 0) {
    TRACE(TR_OBJSET, "imInitObjectSet failed for backupset %s, node %s, rc=%u\n", setNameText.text,
          setNodeName.text, static_cast<unsigned>(rc));
    switch (rc) {
      case IM_NO_SUCH_NODE:
        OUT_DIAG("Set node %s not found~", setNodeName.text);
        return end(23);
      case IM_NOT_FOUND:
        outMsgf(3540, setNodeName.text, setNameText.text, Num(s), s->nodeName);
        return end(42);
      case IM_WRONG_TYPE:
        OUT_DIAG("Invalid object set type (%x) received.~", kSetType);
        return end(39);
      default:
        OUT_DIAG("Error %d initializing object set.~", rc);
        return end(1);
    }
  }
  if (!ClientReadsLevel(s, os->setFlag)) {
    OUT_DIAG("Client is not capable of querying object set filespace.\n");
    return end(14);
  }
  rc = imAddObjFilter(os, fsPattern.bytes, fsPattern.length, kAnyName, 1, kAnyName, 1);
  if (rc != 0) {
    OUT_DIAG("Error %d initializing object set filespace query filter~", rc);
    return end(18);
  }
  SetSink sink{s};
  {
    SenderSetup setup(s, os, SM_BSET_FS_QUERY, &fsPattern);
    rc = ProcessObject(s, 2, &sink);
  }
  if (rc != 0) return end(1);
  return end(sink.answers > 0 ? 0 : 2);
}

// ---------------------------------------------------------------------------
// ObjectNoQueryRestore
// ---------------------------------------------------------------------------

namespace {

struct SetRestoreRequest {
  Text setNode, setName, node, owner, fs, hl, ll;
  uint8_t setType = 0, objType = 0;
};

bool ReadSetRestore(const unsigned char* verb, SetRestoreRequest* r) {
  uint32_t area = kSetRestoreArea;
  if (SmGetVerbLength(verb) < area) return false;
  if (!TextAt(verb, area, 13, 64, &r->setNode) || !TextAt(verb, area, 21, 64, &r->setName) ||
      !TextAt(verb, area, 26, 64, &r->node) || !TextAt(verb, area, 30, 64, &r->owner) ||
      !TextAt(verb, area, 35, 1024, &r->fs) || !TextAt(verb, area, 39, 1024, &r->hl) ||
      !TextAt(verb, area, 43, 512, &r->ll))
    return false;
  r->setType = verb[25];
  r->objType = verb[34];
  return true;
}

// The restore of one set; the loop's transaction is the caller's.
int RestoreSet(NodeLoop* loop, const unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  SetRestoreRequest r;
  if (!ReadSetRestore(verb, &r)) {
    SessMsg(530, s);
    return 1;
  }
  s->confirmMode = verb[55] == 1 ? 0 : 1;
  s->confirmSizeThreshold = GetFour(verb + 56);
  s->txnByteLimit = HiLo64{GetFour(verb + 60), 0};
  Name setNode(r.setNode), setName(r.setName), node(r.node), owner(r.owner);
  ServerOptions* options = optServerOptions();
  if (options != nullptr && options->reportRetrieve != 0) {
    if (s->adminId[0] != '\0')
      outMsgf(413, Num(s), s->adminId, s->nodeName, setNode.text, setName.text);
    else
      outMsgf(414, Num(s), s->nodeName, setNode.text, setName.text);
  }
  if (TR_ENABLED(TR_SESSION)) {
    Name fs(r.fs), hl(r.hl), ll(r.ll);
    TrPrintf(__FILE__, __LINE__, "Session %d: node<%s> owner<%s> starting an object set restore\n", Num(s),
             s->nodeName, s->owner);
    TrPrintf(__FILE__, __LINE__, " setNode<%s> setName<%s> node<%s> owner<%s>\n", setNode.text, setName.text,
             node.text, owner.text);
    TrPrintf(__FILE__, __LINE__, " objType<%x> fsName<%s> hl<%s> ll<%s>\n", r.objType, fs.text, hl.text, ll.text);
  }
  ObjSession* os = nullptr;
  int rc = imInitObjSession(nullptr, 3, s, static_cast<int32_t>(s->sessNum), s->nodeId, s->nodeName,
                            static_cast<int32_t>(strnlen(s->nodeName, 64)), s->owner,
                            static_cast<int32_t>(strnlen(s->owner, 64)), r.node.bytes, r.node.length, r.owner.bytes,
                            r.owner.length, r.objType, verb[54], &os);
  if (rc != 0) {
    if (rc == IM_NO_MEMORY) {
      outMsgf(132, __FILE__, __LINE__, "object set descriptor", 444);
      return 18;
    }
    if (rc == IM_WRONG_TYPE) {
      OUT_DIAG("Invalid object type (%x.%x) received for session %d, node %s.~", r.objType, verb[54], Num(s),
               s->nodeName);
      return 39;
    }
    OUT_DIAG("Error %d initializing object set restore for session %d, node %s.~", rc, Num(s), s->nodeName);
    return 1;
  }
  auto end = [&](int result) {
    imEndObjSession(&os);
    return result;
  };
  rc = imInitObjectSet(nullptr, os, r.setNode.bytes, r.setNode.length, r.setName.bytes, r.setName.length, r.setType);
  if (rc != 0) {
    TRACE(TR_OBJSET, "imInitObjectSet failed for backupset %s, node %s, rc=%u\n", setName.text, setNode.text,
          static_cast<unsigned>(rc));
    switch (rc) {
      case IM_NO_SUCH_NODE:
        OUT_DIAG("Node %s not found for object set %s, session %d~", setNode.text, setName.text, Num(s));
        return end(23);
      case IM_NOT_FOUND:
        outMsgf(3540, setNode.text, setName.text, Num(s), s->nodeName);
        return end(42);
      case IM_WRONG_TYPE:
        OUT_DIAG("Invalid object set type (%x) received for  session %d, node %s.~", r.setType, Num(s), s->nodeName);
        return end(39);
      default:
        OUT_DIAG("Error %d initializing object set %s:%s for session %d.~", rc, setNode.text, setName.text, Num(s));
        return end(1);
    }
  }
  if (!ClientReadsLevel(s, os->setFlag)) {
    SessMsg(536, s);
    return end(5);
  }
  rc = imAddObjFilter(os, r.fs.bytes, r.fs.length, r.hl.bytes, r.hl.length, r.ll.bytes, r.ll.length);
  if (rc != 0) {
    OUT_DIAG("Error %d initializing object restore filter for object set %s:%s, session %d.~", rc, setNode.text,
             setName.text, Num(s));
    return end(1);
  }
  SetSink sink{s};
  int sendResult;
  {
    SenderSetup setup(s, os, SM_BSET_RESTORE, nullptr);
    sendResult = ProcessObject(s, 3, &sink);
  }
  imEndObjSession(&os);
  verbs::UnderSessionMutex([&] {
    s->backupRestCount += sink.objects;
    s->backupRestBytes = Add64(s->backupRestBytes, sink.bytes);
  });
  if (s->backupSetTxn != nullptr) {
    tmTxnDesc* txn = s->backupSetTxn;
    s->backupSetTxn = nullptr;
    s->txnBytes = Make64(0);
    s->txnObjects = 0;
    if (NdSendEndTxn(s, txn, sendResult) != 0) return 1;
  } else if (sendResult != 0) {
    return sendResult;
  }
  return sink.objects > 0 ? 0 : 2;
}

}  // namespace

int DoObjectNQR(NodeLoop* loop, unsigned char* verb) {
  int result = RestoreSet(loop, verb);
  // The set's objects went out in transactions of their own: the verb's
  // transaction read only the catalogue.
  return EndVerbTxn(loop, result);
}

}  // namespace node
