// The file-space and access-rule verbs of a client node session: FSAdd,
// FSUpd, FSDel, the client's FSQry, AuthDef, AuthDefEnhanced, AuthDel and
// AuthQry. See node/README.md ("File spaces and rules").
#include <cstring>

#include "identity/ident.h"
#include "inventory/im_access.h"
#include "inventory/im.h"
#include "inventory/im_xi.h"
#include "invmaint/im_maint.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "table/tb.h"

namespace node {

namespace {

// File spaces with this code are left out of the answer to a client that has not announced the
// matching capability bit.
constexpr uint16_t kUnicodeCode = 0x7000;

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }
void SessionMsg(int number, const SessionDescriptor* s) { outMsgf(number, Num(s), s->nodeName, s->platform); }
int32_t Len(const char* text, size_t max) { return static_cast<int32_t>(strnlen(text, max)); }
// Flushes only after a successful send; false means that the answer did not get through and the
// caller should stop sending.
bool SendNow(SessionDescriptor* s, unsigned char* verb) { return SmSendVerb(s, verb) == 0 && SmFlushVerb(s) == 0; }
// The high four bytes come first; Set8 writes the same order.
uint64_t Get8(const unsigned char* p) { return (static_cast<uint64_t>(GetFour(p)) << 32) | GetFour(p + 4); }
void Set8(unsigned char* p, uint64_t v) {
  SetFour(p, static_cast<uint32_t>(v >> 32));
  SetFour(p + 4, static_cast<uint32_t>(v));
}

// A response verb under construction in `bytes` (`size` bytes, cleared by
// the caller), its variable area at `area`.
struct Answer {
  // A variable text is described by a pair in the fixed part: a two-byte offset from `area`, then
  // a two-byte length. The requests read by VerbField have the same form.
  unsigned char* bytes;
  size_t size;
  uint32_t area;
  // Bytes of the variable area used so far. Texts lie in the order of the Put calls, wherever
  // their pairs are.
  uint32_t at = 0;
  // A text into the variable area with its pair at `pair`; a text that
  // does not fit goes in empty.
  void Put(uint32_t pair, const void* text, int32_t n) {
    uint32_t length = n > 0 ? static_cast<uint32_t>(n) : 0;
    // Keeps the copy inside the buffer. The pair is still written, with length 0, and the next
    // text starts at the same place.
    if (area + at + length > size) length = 0;
    // After a name of 5 bytes the first pair reads 0, 5 and the next text's pair starts with
    // offset 5.
    SetTwo(bytes + pair, at);
    SetTwo(bytes + pair + 2, length);
    if (length > 0) std::memcpy(bytes + area + at, text, length);
    at += length;
  }
  // The verb's length set, sent at once.
  bool Send(SessionDescriptor* s) {
    SetTwo(bytes, area + at);
    return SendNow(s, bytes);
  }
};

using Text = VerbText;

// The name, type and information texts of FSAdd and FSUpd, their pairs from
// `pairs` on, the variable area at `area`.
bool FsTexts(const unsigned char* verb, uint32_t length, uint32_t pairs, uint32_t area, Text* name, Text* type,
             Text* info) {
  // The test against `area` comes first and also covers the callers: when this returns true, they
  // may read the fixed fields up to `area` without further checks.
  return length >= area && VerbField(verb, length, pairs, area, IM_FS_NAME_MAX, name) &&
         VerbField(verb, length, pairs + 4, area, IM_FS_TYPE_MAX, type) &&
         VerbField(verb, length, pairs + 8, area, IM_FS_INFO_MAX, info);
}

// Turns a failed change into the session's message and the verb's result. Codes that have a
// meaning of their own for a verb must be handled before calling it, as all others become 1.
int MapChange(SessionDescriptor* s, int rc) {
  switch (rc) {
    case IM_LOG_FULL: SessionMsg(526, s); return 16;
    case IM_DB_FULL: SessionMsg(527, s); return 17;
    default: SessionMsg(530, s); return 1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// FSAdd, FSUpd, FSDel
// ---------------------------------------------------------------------------

int DoFSAdd(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  Text name, type, info;
  if (!FsTexts(verb, length, 4, 35, &name, &type, &info)) {
    SessionMsg(530, s);
    return 1;
  }
  // VerbField accepts an empty text as valid, so a missing name has to be refused here.
  if (name.length == 0) {
    outMsgf(919, "", 0, s->nodeName);
    return 39;
  }
  uint8_t delimiter = verb[16];
  uint16_t code = static_cast<uint16_t>(GetTwo(verb + 17));
  // The verb carries the occupancy before the capacity, while imAddFs takes the capacity first.
  // The second value ends at byte 35, where the variable area starts.
  uint64_t occupancy = Get8(verb + 19), capacity = Get8(verb + 27);
  int rc = imAddFs(loop->txn, s->nodeId, name.bytes, name.length, type.bytes, type.length,
                   reinterpret_cast<const unsigned char*>(info.bytes), info.length, delimiter, code, capacity,
                   occupancy, NodeType(s) == 4, 0);
  switch (rc) {
    case 0: return 0;
    // An existing file space has its own result and no message, unlike the failures in MapChange.
    case IM_FS_EXISTS: return 19;
    default: return MapChange(s, rc);
  }
}

// Each flag bit selects one attribute to change, and fields whose bit is clear are ignored. The
// changes run in a fixed order under the session's transaction and the first failure skips the
// rest; those already made are not undone here, only the failing result is returned.
int DoFSUpd(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  Text name, type, info;
  if (!FsTexts(verb, length, 10, 39, &name, &type, &info)) {
    SessionMsg(530, s);
    return 1;
  }
  tmTxnDesc* t = loop->txn;
  int32_t node = s->nodeId, fsId = static_cast<int32_t>(GetFour(verb + 4));
  uint32_t flags = GetTwo(verb + 8);
  int rc = 0;
  // With flags 0x0021, for example, only the name and the occupancy are changed, and the occupancy
  // only if the name succeeded.
  if (rc == 0 && (flags & 0x0001)) rc = imUpdateFsName(t, node, fsId, name.bytes, name.length);
  if (rc == 0 && (flags & 0x0002)) rc = imUpdateFsType(t, node, fsId, type.bytes, type.length);
  if (rc == 0 && (flags & 0x0004))
    rc = imUpdateFsInfo(t, node, fsId, reinterpret_cast<const unsigned char*>(info.bytes), info.length);
  // This step and the next take no date from the verb; the flag alone asks for them.
  if (rc == 0 && (flags & 0x0008)) rc = imUpdateFsBackupStart(t, node, fsId);
  if (rc == 0 && (flags & 0x0010)) rc = imUpdateFsBackupComplete(t, node, fsId);
  if (rc == 0 && (flags & 0x0020)) rc = imUpdateFsOccupancy(t, node, fsId, Get8(verb + 23));
  if (rc == 0 && (flags & 0x0040)) rc = imUpdateFsCapacity(t, node, fsId, Get8(verb + 31));
  if (rc == 0 && (flags & 0x0080)) rc = imUpdateFsDirDelimiter(t, node, fsId, verb[22]);
  if (rc == 0 && (flags & 0x0200)) rc = imUpdateFsRenameNoPrompt(t, node, fsId, 0);
  switch (rc) {
    case 0: return 0;
    case IM_FS_NOT_DEFINED: return 20;
    // Both name errors answer 46, but only this one also issues a message.
    case IM_UNICODE_MISMATCH: outMsgf(537, Num(s), s->nodeName, s->platform); return 46;
    case IM_EMPTY_FS_NAME: return 46;
    default: return MapChange(s, rc);
  }
}

// Checks that the deletion is allowed and then only registers it to start at commit; no data is
// deleted here. The file space must exist, the node must have the right for each kind of data
// present, and the session must have no owner name.
int DoFSDel(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  // The file space number takes bytes 4 to 7 and the repository byte 8, hence at least nine bytes.
  if (SmGetVerbLength(verb) < 9) {
    SessionMsg(530, s);
    return 1;
  }
  int32_t fsId = static_cast<int32_t>(GetFour(verb + 4));
  uint8_t repository = verb[8];
  // 10 limits the request to archive data and 11 to backup data; any other value means both.
  bool wantBackup = repository != 10, wantArchive = repository != 11;
  int hasBackup = 0, hasArchive = 0;
  // A kind that was not asked for keeps its 0, so no right is demanded for it below.
  if (wantBackup && imFsHasBackupData(loop->txn, s->nodeId, fsId, &hasBackup) != 0) return 1;
  if (wantArchive && imFsHasArchiveData(loop->txn, s->nodeId, fsId, &hasArchive) != 0) return 1;
  char fsName[IM_FS_NAME_MAX + 1] = {};
  int rc = imGetFsName(loop->txn, s->nodeId, fsId, fsName);
  if (rc == IM_FS_NOT_DEFINED) return 20;
  if (rc != 0) {
    SessionMsg(530, s);
    return 1;
  }
  NodeAttributes attrs{};
  if (admGetNodeAttrs(loop->txn, s->nodeName, &attrs) != 0) return 1;
  // The right matters only where data of that kind exists; a file space without data passes even
  // if the node may delete neither kind.
  if ((hasBackup && attrs.backupDelete != 1) || (hasArchive && attrs.archiveDelete != 1)) return 27;
  // A session with an owner name deletes only its own data: the deletion
  // of a whole file space is the node's own (an empty owner).
  if (s->owner[0] != '\0') return 27;
  // Zeroed first, so that the names copied with at most size - 1 bytes are always ended.
  FsDeletionRequest request{};
  request.nodeId = s->nodeId;
  std::memcpy(request.nodeName, s->nodeName, strnlen(s->nodeName, sizeof request.nodeName - 1));
  std::memcpy(request.fsName, fsName, strnlen(fsName, sizeof request.fsName - 1));
  request.fsId = fsId;
  request.deleteBackup = wantBackup ? 1 : 0;
  request.deleteArchive = wantArchive ? 1 : 0;
  if (StartFsDeletionAtCommit(loop, request) != 0) {
    outMsgf(851, s->nodeName);
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The client's FSQry
// ---------------------------------------------------------------------------

int DoClientFSQry(NodeLoop* loop, unsigned char* verb) {
  // Sends one response per visible file space, then lets QueryEnd form the result from the count
  // sent and the state: 0 for a normal end, 1 after a failed rule check, -1 after a failed send.
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  Text node, pattern;
  if (length < 12 || !VerbField(verb, length, 4, 12, 64, &node) || !VerbField(verb, length, 8, 12, IM_FS_NAME_MAX, &pattern)) {
    SessionMsg(530, s);
    return 1;
  }
  int32_t nodeId = s->nodeId;
  // The text in the verb has no ending zero; the cleared 65-byte buffer supplies one for a name of
  // up to 64 bytes.
  char nodeName[65] = {};
  if (node.length > 0) std::memcpy(nodeName, node.bytes, static_cast<size_t>(node.length));
  // An empty name or the session's own keeps the session's node number and needs no lookup.
  if (node.length > 0 && std::strcmp(nodeName, s->nodeName) != 0) {
    int rc = admGetNodeId(nodeName, &nodeId);
    if (rc == ADM_NODE_NOT_REGISTERED) return 2;
    if (rc != 0) {
      SessionMsg(530, s);
      return 1;
    }
  }
  void* query = nullptr;
  if (imOpenFsQuery(loop->txn, nodeId, pattern.bytes, pattern.length, &query) != 0) {
    SessionMsg(530, s);
    return 1;
  }
  // Two separate capabilities: 0x02 decides whether Unicode file spaces are shown, 0x20 which form
  // of response is sent.
  bool unicodeClient = (s->clientCaps[1] & 0x02) != 0;
  bool enhanced = (s->clientCaps[1] & 0x20) != 0;
  TableHandle* fsTable = nullptr;
  // Failing to open the table does not end the query. The answers then carry the defaults set in
  // the loop for code, dates and prompt flag.
  if (im::OpenFilespaces(loop->txn, &fsTable, __LINE__) != 0) fsTable = nullptr;
  int sent = 0, result = 0;
  ImFsInfo fs{};
  unsigned char answer[2048];
  im::FsRow row;
  // Another node's file spaces are shown only where one of that node's
  // access rules names this node and owner; without one the answer is that
  // of a node with no file spaces.
  const bool otherNode = nodeId != s->nodeId;
  while (imGetNextFs(query, &fs) == 0) {
    if (otherNode) {
      int rc = ImTestFsAuth(loop->txn, nodeId, fs.fsId, s->nodeName, Len(s->nodeName, 64), s->owner, Len(s->owner, 64));
      // No rule hides just this file space and the loop goes on; any other failure ends the query
      // with an error.
      if (rc == IM_NO_RULE) continue;
      if (rc != 0) {
        SessionMsg(530, s);
        result = 1;
        break;
      }
    }
    // Set anew for each file space, so that one without a table row does not show the values of
    // the one before.
    uint16_t code = 0;
    PackedDate start{}, done{};
    int16_t noPrompt = 1;
    if (fsTable != nullptr && im::FetchFilespace(fsTable, nodeId, fs.fsId, &row) == 0) {
      code = static_cast<uint16_t>(tbIntColumn(row.col[6], 0));
      start = im::GetDate(row.col[9]);
      done = im::GetDate(row.col[10]);
      // A null column keeps the default of 1.
      if (row.col[13].type != TB_COL_NULL) noPrompt = static_cast<int16_t>(tbIntColumn(row.col[13], 1));
    }
    if (code == kUnicodeCode && !unicodeClient) {
      TRACE(TR_UNICODE, "Session %d for node %s, Unicode FSID %d skipped.  Client is not Unicode enabled\n", Num(s),
            s->nodeName, fs.fsId);
      continue;
    }
    // Cleared for each response, because the fixed part has bytes that are not set below and would
    // keep data from the previous answer.
    std::memset(answer, 0, sizeof answer);
    // Both forms agree up to byte 53, where the capacity ends. The enhanced form adds fixed bytes,
    // of which 60 is set, and starts its texts at 76.
    uint32_t area = enhanced ? 76 : 53;
    answer[2] = enhanced ? VERB_FSQryRespEnhanced : VERB_FSQryResp;
    answer[3] = SM_VERB_MAGIC;
    Answer out{answer, sizeof answer, area};
    out.Put(4, fs.name, fs.nameLength);
    SetFour(answer + 8, static_cast<uint32_t>(fs.fsId));
    out.Put(12, fs.type, Len(fs.type, IM_FS_TYPE_MAX));
    out.Put(16, fs.clientInfo, fs.clientInfoLength);
    answer[20] = fs.delimiter;
    SetTwo(answer + 21, code);
    SmConvertToNetDate(start, answer + 23);
    SmConvertToNetDate(done, answer + 30);
    Set8(answer + 37, fs.occupancy);
    Set8(answer + 45, fs.capacity);
    if (enhanced) {
      answer[60] = static_cast<unsigned char>(noPrompt);
    }
    if (!out.Send(s)) {
      result = -1;
      break;
    }
    ++sent;
  }
  // Every way out of the loop comes through here, so the query is closed after errors too.
  imCloseFsQuery(query);
  return QueryEnd(result, sent);
}

// ---------------------------------------------------------------------------
// Access rules
// ---------------------------------------------------------------------------

namespace {

// The common part of both define verbs. The rule is stored for the session's own node and owner,
// which come from the session and not from the verb.
int DefineRule(NodeLoop* loop, uint8_t repository, uint16_t flags, const Text& nodePattern, const Text& userPattern,
               int32_t fsId, const Text& hl, const Text& ll) {
  SessionDescriptor* s = loop->s;
  // Repository 10 becomes type 2 and 11 becomes type 1; DoAuthQry turns type 2 back into 10.
  int ruleType = repository == 10 ? 2 : repository == 11 ? 1 : 0;
  ImAuthRuleDef rule{};
  rule.nodeId = s->nodeId;
  rule.fsId = fsId;
  // The patterns are not copied here but point into the verb, which must stay in place until
  // imDefineAuth returns.
  rule.hlPattern = hl.bytes;
  rule.hlLength = hl.length;
  rule.llPattern = ll.bytes;
  rule.llLength = ll.length;
  rule.flags = flags;
  int rc = imDefineAuth(loop->txn, &rule, s->owner, Len(s->owner, 64), ruleType, nodePattern.bytes,
                        nodePattern.length, userPattern.bytes, userPattern.length);
  switch (rc) {
    case 0: return 0;
    case IM_DUPLICATE_RULE: return 28;
    default: return MapChange(s, rc);
  }
}

}  // namespace

// The older form has no flags field, so 0 is passed. Its pairs are at 5, 9, 17 and 21, with the
// file space number between them at 13 and the texts from 25 on.
int DoAuthDef(NodeLoop* loop, unsigned char* verb) {
  uint32_t length = SmGetVerbLength(verb);
  Text node, user, hl, ll;
  if (length < 25 || !VerbField(verb, length, 5, 25, 64, &node) || !VerbField(verb, length, 9, 25, 64, &user) ||
      !VerbField(verb, length, 17, 25, 1024, &hl) || !VerbField(verb, length, 21, 25, 512, &ll)) {
    SessionMsg(530, loop->s);
    return 1;
  }
  return DefineRule(loop, verb[4], 0, node, user, static_cast<int32_t>(GetFour(verb + 13)), hl, ll);
}

// Same rule with flags at 6, which moves the pairs to 8, 12, 20 and 24 and the file space number
// to 16. The fixed part runs to 44.
int DoAuthDefEnhanced(NodeLoop* loop, unsigned char* verb) {
  uint32_t length = SmGetVerbLength(verb);
  Text node, user, hl, ll;
  if (length < 44 || !VerbField(verb, length, 8, 44, 64, &node) || !VerbField(verb, length, 12, 44, 64, &user) ||
      !VerbField(verb, length, 20, 44, 1024, &hl) || !VerbField(verb, length, 24, 44, 512, &ll)) {
    SessionMsg(530, loop->s);
    return 1;
  }
  return DefineRule(loop, verb[4], static_cast<uint16_t>(GetTwo(verb + 6)), node, user,
                    static_cast<int32_t>(GetFour(verb + 16)), hl, ll);
}

// Yields a view into the verb, with no copy and no ending zero, so callers must use the length.
// False means a malformed field; an empty text is true with length 0.
bool VerbField(const unsigned char* verb, uint32_t length, uint32_t pair, uint32_t area, uint32_t max, VerbText* out) {
  *out = VerbText{};
  if (pair + 4 > length) return false;
  uint32_t off = GetTwo(verb + pair), n = GetTwo(verb + pair + 2);
  // The offset of an empty text is not looked at, so any value there is accepted.
  if (n == 0) return true;
  // Offset and length are two-byte values, so with the small areas used here the sum cannot wrap.
  // In a verb of 60 bytes with area 25, offset 30 allows 5 bytes; 6 are refused.
  if (n > max || area + off + n > length) return false;
  out->bytes = reinterpret_cast<const char*>(verb + area + off);
  out->length = static_cast<int32_t>(n);
  return true;
}

// The rule number is looked up together with the session's node and owner, so a session cannot
// name another owner's rule. The caller chooses the result for a full log through `logFull`.
int DeleteOwnAuthRule(NodeLoop* loop, const unsigned char* verb, int logFull) {
  SessionDescriptor* s = loop->s;
  if (SmGetVerbLength(verb) < 8) {
    SessionMsg(530, s);
    return 1;
  }
  int rc = imDeleteAuth(loop->txn, s->nodeId, s->owner, Len(s->owner, 64), static_cast<int32_t>(GetFour(verb + 4)));
  switch (rc) {
    case 0: return 0;
    case IM_NO_RULE: return 2;
    case IM_LOG_FULL: SessionMsg(526, s); return logFull;
    default: SessionMsg(530, s); return 1;
  }
}

// Returns an opened query that the caller must give to CloseOwnAuthQuery, or null after the
// message has been issued. The query keeps a pointer to the session's owner name, so the session
// must outlive it.
ImAuthQuery* OpenOwnAuthQuery(NodeLoop* loop) {
  SessionDescriptor* s = loop->s;
  auto* q = static_cast<ImAuthQuery*>(PK_ALLOC(sizeof(ImAuthQuery)));
  if (q == nullptr) {
    outMsgf(529, Num(s), s->nodeName, s->platform);
    return nullptr;
  }
  std::memset(q, 0, sizeof *q);
  q->nodeId = s->nodeId;
  q->owner = s->owner;
  q->ownerLength = Len(s->owner, 64);
  if (imOpenAuthQuery(loop->txn, q) != 0) {
    // The query was not opened, so only its memory is released.
    PK_FREE(q);
    outMsgf(529, Num(s), s->nodeName, s->platform);
    return nullptr;
  }
  return q;
}

void CloseOwnAuthQuery(ImAuthQuery* q) {
  // Closed before it is freed, because closing still works on the structure.
  imCloseAuthQuery(q);
  PK_FREE(q);
}

// 16 is also what MapChange answers for a full log.
int DoAuthDel(NodeLoop* loop, unsigned char* verb) { return DeleteOwnAuthRule(loop, verb, 16); }

int DoAuthQry(NodeLoop* loop, unsigned char* /*verb*/) {
  SessionDescriptor* s = loop->s;
  // The enhanced form hangs here on bit 0x02, not on 0x20 as in the file space query.
  bool enhanced = (s->clientCaps[1] & 0x02) != 0;
  ImAuthQuery* q = OpenOwnAuthQuery(loop);
  // The message has been issued by then, whether memory or the opening failed.
  if (q == nullptr) return 18;
  int sent = 0, result = 0;
  unsigned char answer[2048];
  while (imGetNextAuth(q) == 0) {
    const ImAuthRule& r = q->rule;
    std::memset(answer, 0, sizeof answer);
    // The enhanced form has a longer fixed part; in the short one the last pair ends at 29, where
    // the texts begin.
    uint32_t area = enhanced ? 48 : 29;
    Answer out{answer, sizeof answer, area};
    unsigned char repository = r.ruleType == 2 ? 10 : 11;
    answer[3] = SM_VERB_MAGIC;
    if (enhanced) {
      answer[2] = VERB_UNNAMED_AUTH_QRY_RESP_ENH;
      answer[4] = 1;
      // The enhanced form has one more byte at 4, so the rule number and the fields after it sit
      // further on than in the short form.
      SetFour(answer + 5, static_cast<uint32_t>(r.ruleNum));
      answer[9] = repository;
      out.Put(10, r.nodePattern, r.nodePatternLength);
      out.Put(14, r.userPattern, r.userPatternLength);
      SetTwo(answer + 18, r.flags);
      SetFour(answer + 20, static_cast<uint32_t>(r.fsId));
      out.Put(24, r.hlPattern, r.hlLength);
      out.Put(28, r.llPattern, r.llLength);
    } else {
      answer[2] = VERB_AuthQryResp;
      SetFour(answer + 4, static_cast<uint32_t>(r.ruleNum));
      answer[8] = repository;
      out.Put(9, r.nodePattern, r.nodePatternLength);
      out.Put(13, r.userPattern, r.userPatternLength);
      SetFour(answer + 17, static_cast<uint32_t>(r.fsId));
      out.Put(21, r.hlPattern, r.hlLength);
      out.Put(25, r.llPattern, r.llLength);
    }
    if (!out.Send(s)) {
      // Stops after the first failed send, but the query below is still closed.
      result = -1;
      break;
    }
    ++sent;
  }
  CloseOwnAuthQuery(q);
  return QueryEnd(result, sent);
}

}  // namespace node
