// The backup and archive queries of a client node session: BackQry (and
// BackQryEnhanced3 rewritten into it), BackActiveQry, PITReconQry, ArchQry,
// and the two queries of archive descriptions (ArchDescQry, ObjectDescQry),
// each row in the response form the client's capability bits select. See
// node/README.md ("Queries").
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "bitfile/bf_aux.h"
#include "identity/ident.h"
#include "inventory/im_arqry.h"
#include "inventory/im_backup.h"
#include "inventory/im_bkqry.h"
#include "inventory/im_convert.h"
#include "inventory/im.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "node/archive_query.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "node/nd.h"
#include "schedule/cs.h"
#include "table/tb.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace node {

namespace {

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }
void SessionMsg(int number, const SessionDescriptor* s) { outMsgf(number, Num(s), s->nodeName, s->platform); }
bool Cap(const SessionDescriptor* s, int bit) { return (s->clientCaps[bit / 8] & (0x80u >> (bit % 8))) != 0; }
int32_t Len(const char* text, size_t max) { return static_cast<int32_t>(strnlen(text, max)); }
bool SendNow(SessionDescriptor* s, unsigned char* verb) { return SmSendVerb(s, verb) == 0 && SmFlushVerb(s) == 0; }

using Text = VerbText;

// A response under construction: a 2048-byte buffer, its fixed part
// cleared, with its variable area at `area`.
struct Resp {
  unsigned char b[2048];
  uint32_t area;
  uint32_t at = 0;
  // Only the fixed part is cleared: the bytes sent after it are those Put
  // writes, one after the other.
  Resp(uint32_t code, uint32_t variableArea) : area(variableArea < sizeof b ? variableArea : sizeof b) {
    std::memset(b, 0, area);
    b[2] = static_cast<unsigned char>(code);
    b[3] = SM_VERB_MAGIC;
  }
  void Put(uint32_t pair, const void* bytes, int32_t n) {
    uint32_t size = n > 0 && bytes != nullptr ? static_cast<uint32_t>(n) : 0;
    if (area + at + size > sizeof b) size = 0;
    SetTwo(b + pair, at);
    SetTwo(b + pair + 2, size);
    if (size > 0) std::memcpy(b + area + at, bytes, size);
    at += size;
  }
  void Date(uint32_t offset, PackedDate date) { SmConvertToNetDate(date, b + offset); }
  void Key(uint32_t offset, const RestoreOrder& order, bool wanted) {
    if (!wanted) return;
    SetFour(b + offset, static_cast<uint32_t>(bfOrderVolume(order.bytes)));
    uint64_t position = bfOrderPosition(order.bytes), inside = bfOrderOffset(order.bytes);
    SetFour(b + offset + 4, static_cast<uint32_t>(position >> 32));
    SetFour(b + offset + 8, static_cast<uint32_t>(position));
    SetFour(b + offset + 12, static_cast<uint32_t>(inside >> 32));
    SetFour(b + offset + 16, static_cast<uint32_t>(inside));
  }
  // Sent and flushed, or with `flush` false left in the session's buffer
  // for the caller's flush.
  bool Send(SessionDescriptor* s, bool flush = true) {
    SetTwo(b, area + at);
    return flush ? SendNow(s, b) : SmSendVerb(s, b) == 0;
  }
};

// The node a query names: 0 and its id; 2 unknown; 1 after message 530.
int TargetNode(SessionDescriptor* s, const Text& name, int32_t* nodeId) {
  *nodeId = s->nodeId;
  if (name.length == 0 || (name.length == Len(s->nodeName, 64) &&
                           std::memcmp(name.bytes, s->nodeName, static_cast<size_t>(name.length)) == 0))
    return 0;
  char text[65] = {};
  std::memcpy(text, name.bytes, static_cast<size_t>(name.length));
  int rc = admGetNodeId(text, nodeId);
  if (rc == ADM_NODE_NOT_REGISTERED) return 2;
  if (rc != 0) {
    SessionMsg(530, s);
    return 1;
  }
  return 0;
}

// Another node's attributes for a client that cannot take delta files:
// 0; 5 after message 536 when that node stored deltas; 1.
int CheckOtherNodeDeltas(SessionDescriptor* s, const Text& name) {
  char text[65] = {};
  std::memcpy(text, name.bytes, static_cast<size_t>(name.length));
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0 || txn == nullptr) {
    OUT_DIAG("Error beginning transaction for session %d.~", Num(s));
    return 1;
  }
  NodeAttributes attrs{};
  int rc = admGetNodeAttrs(txn, text, &attrs);
  tmEnd(txn);
  if (rc != 0) {
    OUT_DIAG("Error getting attributes for node %s, session %d.~", text, Num(s));
    return 1;
  }
  if (attrs.deltaStored) {
    SessionMsg(536, s);
    return 5;
  }
  return 0;
}

// The node a query names (TargetNode); for another node's data asked by a
// client that cannot take delta files, also that node's deltas
// (CheckOtherNodeDeltas).
int QueriedNode(SessionDescriptor* s, const Text& name, int32_t* nodeId) {
  int rc = TargetNode(s, name, nodeId);
  if (rc != 0) return rc;
  if (*nodeId != s->nodeId && !Cap(s, 13)) return CheckOtherNodeDeltas(s, name);
  return 0;
}

// One backup row in the form the client's capabilities select, with its
// media class and group leader flag: 0, or -1 when the send failed. With
// `flush` false the row waits in the session's buffer for the caller's flush.
int SendRow(SessionDescriptor* s, const BackupQueryResponse& r, bool order, bool forceEnh3, uint8_t media,
            bool leader, bool flush = true) {
  bool enh3 = forceEnh3 || Cap(s, 13);
  bool enh2 = !enh3 && Cap(s, 9);
  uint8_t type = static_cast<uint8_t>(r.isDelta && enh3 ? 9 : SmConvertToNetObjType(r.objType));
  Resp out(enh3 ? VERB_BackQryRespEnhanced3 : enh2 ? VERB_BackQryRespEnhanced2 : VERB_BackQryResp,
           enh3 ? 131 : enh2 ? 94 : 66);
  SetFour(out.b + 4, static_cast<uint32_t>(r.fsId));
  out.b[8] = type;
  out.Put(9, r.hlName, r.hlLength);
  out.Put(13, r.llName, r.llLength);
  SetFour(out.b + 17, static_cast<uint32_t>(r.cgId));
  SetFour(out.b + 21, static_cast<uint32_t>(r.mcId));
  out.Put(25, r.owner, r.ownerLength);
  SetFour(out.b + 29, static_cast<uint32_t>(r.objId >> 32));
  SetFour(out.b + 33, static_cast<uint32_t>(r.objId));
  if (!enh2 && !enh3) {
    if (order) {
      uint32_t w1 = 0, w2 = 0;
      bfCompressRestoreOrder(r.rtrvOrder.bytes, r.objId, &w1, &w2);
      SetFour(out.b + 37, w1);
      SetFour(out.b + 41, w2);
    }
    out.b[45] = media;
    out.b[46] = r.state;
    out.Date(47, r.insDate);
    out.Date(54, r.state == 1 ? PackedDate{} : r.expiresOn);
    out.b[61] = 1;
    out.Put(62, r.objInfo, r.objInfoLength);
    return out.Send(s, flush) ? 0 : -1;
  }
  out.Key(37, r.rtrvOrder, order);
  out.b[57] = media;
  out.b[58] = r.state;
  out.Date(59, r.insDate);
  out.Date(66, r.state == 1 ? PackedDate{} : r.expiresOn);
  out.b[73] = 1;
  out.Put(74, r.objInfo, r.objInfoLength);
  if (enh3) {
    int group = SmConvertToNetGroupType(r.groupType);
    out.b[78] = static_cast<uint8_t>(group == 1 || group == 2 ? group : 0);
    SetFour(out.b + 79, static_cast<uint32_t>(r.groupId >> 32));
    SetFour(out.b + 83, static_cast<uint32_t>(r.groupId));
    out.Key(87, r.baseRtrvOrder, order);
    out.Put(107, r.baseObjInfo, r.baseObjInfoLength);
    out.b[111] = leader ? 1 : 0;
  }
  return out.Send(s, flush) ? 0 : -1;
}

// One backup row, its media class and group asked for it alone: 0, -1 when
// the send failed, 1 after message 530.
int SendBackupRow(SessionDescriptor* s, tmTxnDesc* txn, const BackupQueryResponse& r, bool order, bool forceEnh3,
                  bool flush = true) {
  int failed = 0;
  uint8_t media = MediaClass(txn, r.objId, &failed);
  if (failed) {
    SessionMsg(530, s);
    return 1;
  }
  bool leader = (forceEnh3 || Cap(s, 13)) && imGroupExists(txn, r.nodeId, r.fsId, r.objId) == 1;
  return SendRow(s, r, order, forceEnh3, media, leader, flush);
}

// The rows of a backup query on their way to the client, in the order
// read: what each needs besides its row (its media class, and for the
// enhanced form whether it leads a group) is asked for the rows of the
// window together, so that through the storage agent a window costs a few
// round trips to the database server instead of several a row. The client
// receives the same rows, in the same order, with the same bytes. The
// restore orders of a query of orderLater (`query`) are asked for the
// window's rows together too.
class RowWindow {
 public:
  static constexpr int kRows = TB_FETCH_KEYS_BATCH;
  RowWindow(SessionDescriptor* s, tmTxnDesc* txn, bool order, bool forceEnh3, BackupQuery* query = nullptr)
      : s_(s), txn_(txn), order_(order), forceEnh3_(forceEnh3), query_(query) {
    rows_.reserve(kRows);
  }
  bool Full() const { return used_ >= static_cast<size_t>(kRows); }
  int Sent() const { return sent_; }
  // A row's restore order could not be told: the rows before it were sent
  // and the query ends there, as when the query itself stops at a row.
  bool Stopped() const { return stopped_; }
  // The row is copied into a place of the window kept from the windows
  // before, whose texts keep their room: no allocation a row once the
  // first window is full.
  void Add(const BackupQueryResponse& r) {
    if (used_ == rows_.size()) rows_.emplace_back();
    Kept& k = rows_[used_++];
    k.r = r;
    Copy(&k.hl, r.hlName, r.hlLength);
    Copy(&k.ll, r.llName, r.llLength);
    Copy(&k.owner, r.owner, r.ownerLength);
    Copy(&k.objInfo, r.objInfo, r.objInfoLength);
    Copy(&k.baseObjInfo, r.baseObjInfo, r.baseObjInfoLength);
  }
  // Sends the rows held: 0, -1 when a send failed, 1 after message 530
  // (the rows before the one that failed sent, as one row at a time).
  // `ending`: the query's scan on it was read to its end and these are its
  // last rows; once their questions are answered together, the query's
  // transaction asks nothing more of the database before the client's
  // end, so its commit goes then (tbEndOnceRead), answered while the rows
  // go to the client.
  int Flush(TableHandle* ending = nullptr) {
    read_.Clear();
    FillOrders();
    const int n = static_cast<int>(used_);
    if (n == 0) return 0;
    std::vector<uint64_t> ids(static_cast<size_t>(n));
    std::vector<int> aux(static_cast<size_t>(n)), leaders(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = rows_[static_cast<size_t>(i)].r.objId;
    // The rows' aggregates the restore orders just read serve their media
    // class too: they are not asked for again. The test goes in the
    // transaction the orders are read in, where there is one: the tables
    // both open are handed out again window after window there, where a
    // test in the query's own transaction between two windows' orders had
    // each window open them again (through the storage agent two round
    // trips a window).
    tmTxnDesc* const tested = query_ != nullptr && query_->readTransaction != nullptr ? query_->readTransaction : txn_;
    bool together = bfIsAuxFiles(tested, ids.data(), n, &memo_, aux.data(), &read_) == 0;
    if (together && (forceEnh3_ || Cap(s_, 13))) {
      std::vector<int32_t> nodes(static_cast<size_t>(n)), spaces(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        nodes[static_cast<size_t>(i)] = rows_[static_cast<size_t>(i)].r.nodeId;
        spaces[static_cast<size_t>(i)] = rows_[static_cast<size_t>(i)].r.fsId;
      }
      together = imGroupsExist(txn_, nodes.data(), spaces.data(), ids.data(), n, leaders.data()) == 0;
    }
    if (ending != nullptr && together && !stopped_) tbEndOnceRead(ending, 2);
    int rc = 0;
    for (int i = 0; i < n && rc == 0; ++i) {
      BackupQueryResponse& r = Fixed(rows_[static_cast<size_t>(i)]);
      // A failure of the rows' questions asked together is asked again
      // row by row, where it stops the query at the row it belongs to.
      rc = together ? SendRow(s_, r, order_, forceEnh3_, aux[static_cast<size_t>(i)] ? 0x20 : 0x10,
                              leaders[static_cast<size_t>(i)] == 1, false)
                    : SendBackupRow(s_, txn_, r, order_, forceEnh3_, false);
      if (rc == 0) ++sent_;
    }
    // The window's rows leave together (the session's buffer writes them as
    // it fills, the rest now): one send for many rows, not one a row, and
    // none waits for the database work of the next window.
    if (SmFlushVerb(s_) != 0 && rc == 0) rc = -1;
    used_ = 0;
    if (!together) memo_ = BfAuxMemo{};
    return rc;
  }

 private:
  // The restore orders the query left to the window, asked together; the
  // rows from the first whose order failed on are dropped.
  void FillOrders() {
    if (query_ == nullptr || used_ == 0) return;
    std::vector<size_t> pending;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < used_; ++i) {
      if (rows_[i].r.orderPending == 0) continue;
      pending.push_back(i);
      ids.push_back(rows_[i].r.objId);
    }
    if (pending.empty()) return;
    std::vector<RestoreOrder> orders(pending.size());
    int failed = -1;
    const int m = static_cast<int>(pending.size());
    const bool whole = imGetRestoreOrders(query_, ids.data(), m, orders.data(), &failed, &read_) == 0;
    const int filled = whole ? m : failed < 0 ? 0 : failed;
    for (int j = 0; j < filled; ++j)
      rows_[pending[static_cast<size_t>(j)]].r.rtrvOrder = orders[static_cast<size_t>(j)];
    if (whole) return;
    used_ = pending[static_cast<size_t>(filled)];
    stopped_ = true;
  }
  struct Kept {
    BackupQueryResponse r;
    std::string hl, ll, owner, objInfo, baseObjInfo;
  };
  static void Copy(std::string* to, const char* bytes, int32_t length) {
    if (bytes != nullptr && length > 0) to->assign(bytes, static_cast<size_t>(length));
    else to->clear();
  }
  // The row with its texts pointing at its own copies.
  static BackupQueryResponse& Fixed(Kept& k) {
    if (k.r.hlName != nullptr) k.r.hlName = k.hl.data();
    if (k.r.llName != nullptr) k.r.llName = k.ll.data();
    if (k.r.owner != nullptr) k.r.owner = k.owner.data();
    if (k.r.objInfo != nullptr) k.r.objInfo = k.objInfo.data();
    if (k.r.baseObjInfo != nullptr) k.r.baseObjInfo = k.baseObjInfo.data();
    return k.r;
  }
  SessionDescriptor* s_;
  tmTxnDesc* txn_;
  bool order_, forceEnh3_;
  BackupQuery* query_;
  std::vector<Kept> rows_;  // the first used_ are the window's rows
  size_t used_ = 0;
  BfAuxMemo memo_;
  // The window's first-aggregate rows as its restore orders read them.
  BfFirstAggregates read_;
  int sent_ = 0;
  bool stopped_ = false;
};

// The name patterns of a backup or archive query verb, with the copy-group
// and management-class ids at offsets 21 and 25.
template <typename Query>
void SetNamesAndClasses(Query* q, const Text& hl, const Text& ll, const unsigned char* verb) {
  q->hlPattern = hl.bytes;
  q->hlLength = hl.length;
  q->llPattern = ll.bytes;
  q->llLength = ll.length;
  q->cgId = static_cast<int32_t>(GetFour(verb + 21));
  q->mcId = static_cast<int32_t>(GetFour(verb + 25));
}

// Opens an archive query with the loop's access-rule cache: 0, or 18
// after message 529.
int OpenArchive(NodeLoop* loop, ArchiveQuery* q) {
  SessionDescriptor* s = loop->s;
  q->accessCache = loop->accessCache;
  if (imOpenArchiveQuery(loop->txn, q) != 0) {
    loop->accessCache = q->accessCache;
    outMsgf(529, Num(s), s->nodeName, s->platform);
    return 18;
  }
  return 0;
}

}  // namespace

uint8_t MediaClass(tmTxnDesc* txn, uint64_t objId, int* failed) {
  int aux = 0;
  uint64_t lastAggr = 0;
  if (bfIsAuxFile(txn, objId, &lastAggr, &aux) != 0) {
    *failed = 1;
    return 0;
  }
  return aux ? 0x20 : 0x10;
}

// ---------------------------------------------------------------------------
// BackQry
// ---------------------------------------------------------------------------

int DoBackQry(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  Text node, hl, ll, owner;
  if (length < 43 || !VerbField(verb, length, 4, 43, 64, &node) || !VerbField(verb, length, 13, 43, 1024, &hl) ||
      !VerbField(verb, length, 17, 43, 512, &ll) || !VerbField(verb, length, 29, 43, 64, &owner)) {
    SessionMsg(530, s);
    return 1;
  }
  int32_t nodeId = 0;
  int rc = QueriedNode(s, node, &nodeId);
  if (rc != 0) return rc;
  auto* q = static_cast<BackupQuery*>(PK_ALLOC(sizeof(BackupQuery)));
  if (q == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "BackupQuery", static_cast<int>(sizeof(BackupQuery)));
    return 18;
  }
  std::memset(q, 0, sizeof *q);
  q->sessNodeId = s->nodeId;
  q->sessOwner = s->owner;
  q->sessOwnerLength = Len(s->owner, 64);
  q->restoreOrder = verb[35] == 1;
  q->orderLater = 1;
  q->wantBase = 1;
  q->nodeId = nodeId;
  q->fsId = static_cast<int32_t>(GetFour(verb + 8));
  q->objType = static_cast<uint8_t>(SmConvertFromNetObjType(verb[12]));
  SetNamesAndClasses(q, hl, ll, verb);
  q->objState = verb[33] == 1 ? 1 : verb[33] == 2 ? 2 : 0;
  q->ownerPattern = owner.bytes;
  q->ownerPatternLength = owner.length;
  if (Cap(s, 8) && length >= 43) {
    PackedDate pit{};
    if (SmConvertFromNetDateChecked(verb + 36, &pit, 1, 1) != 0) {
      PK_FREE(q);
      SessionMsg(530, s);
      return 1;
    }
    q->pitDate = pit;
  }
  q->accessCache = loop->accessCache;
  if (imOpenBackupQuery(loop->txn, q) != 0) {
    PK_FREE(q);
    return 1;
  }
  int result = 0;
  RowWindow window(s, loop->txn, q->restoreOrder != 0, false, q);
  int next;
  while ((next = imGetNextBackup(q)) == 0) {
    if (q->response.isDelta && !Cap(s, 13)) {
      // The rows before it go out first, as they were read.
      if ((result = window.Flush()) != 0 || window.Stopped()) break;
      imCloseBackupQuery(q);
      PK_FREE(q);
      return NdHandleUnexpectedDelta(s, s->nodeName);
    }
    window.Add(q->response);
    if (window.Full() && ((result = window.Flush()) != 0 || window.Stopped())) break;
  }
  // Read to its end: the query's transaction, which changed nothing, ends
  // with its last rows' questions.
  if (result == 0 && !window.Stopped()) result = window.Flush(next == 1 ? q->table : nullptr);
  return EndBackupQuery(loop, q, result, window.Sent());
}

int EndBackupQuery(NodeLoop* loop, BackupQuery* q, int result, int sent) {
  loop->accessCache = q->accessCache;
  imCloseBackupQuery(q);
  PK_FREE(q);
  return QueryEnd(result, sent);
}

namespace {

// The members of the group led by `leaderId` in file space `fsId` of node
// `nodeId` (`objType` 99: every type), each sent as an enhanced backup row:
// 0, 2 when none was sent, 18 after message 529, or the row's failure.
int SendGroupMembers(NodeLoop* loop, int32_t nodeId, int32_t fsId, uint8_t objType, uint64_t leaderId,
                     bool restoreOrder) {
  SessionDescriptor* s = loop->s;
  auto* q = static_cast<BackupQuery*>(PK_ALLOC(sizeof(BackupQuery)));
  if (q == nullptr) {
    outMsgf(529, Num(s), s->nodeName, s->platform);
    return 18;
  }
  std::memset(q, 0, sizeof *q);
  q->sessNodeId = s->nodeId;
  q->sessOwner = s->owner;
  q->sessOwnerLength = Len(s->owner, 64);
  q->restoreOrder = restoreOrder;
  q->wantBase = 1;
  q->nodeId = nodeId;
  q->fsId = fsId;
  q->objType = objType;
  q->leaderId = leaderId;
  if (imOpenGroupMemberQuery(loop->txn, q) != 0) {
    PK_FREE(q);
    outMsgf(529, Num(s), s->nodeName, s->platform);
    return 18;
  }
  int result = 0;
  RowWindow window(s, loop->txn, restoreOrder, true);
  while (imGetNextGroupMember(q) == 0) {
    window.Add(q->response);
    if (window.Full() && (result = window.Flush()) != 0) break;
  }
  if (result == 0) result = window.Flush();
  imCloseGroupMemberQuery(q);
  PK_FREE(q);
  return QueryEnd(result, window.Sent());
}

}  // namespace

// BackQryEnhanced3: the members of a group, or a BackQry.
int DoBackQryEnhanced(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  Text node, hl, ll, owner;
  if (length < 80 || !VerbField(verb, length, 12, 80, 64, &node) || !VerbField(verb, length, 21, 80, 1024, &hl) ||
      !VerbField(verb, length, 25, 80, 512, &ll) || !VerbField(verb, length, 37, 80, 64, &owner)) {
    SessionMsg(530, s);
    return 1;
  }
  if (verb[20] == 12) {
    if (verb[57] != 2) {
      OUT_DIAG("Invalid group type on query.~");
      return 1;
    }
    int32_t nodeId = 0;
    int rc = TargetNode(s, node, &nodeId);
    if (rc != 0) return rc;
    return SendGroupMembers(loop, nodeId, static_cast<int32_t>(GetFour(verb + 16)), 99,
                            (static_cast<uint64_t>(GetFour(verb + 49)) << 32) | GetFour(verb + 53), verb[59] == 1);
  }
  // Rewritten into a BackQry with the same fields.
  uint32_t texts = static_cast<uint32_t>(node.length + hl.length + ll.length + owner.length);
  uint32_t size = 43 + texts;
  auto* b = static_cast<unsigned char*>(PK_ALLOC(size));
  if (b == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "inserts list", static_cast<int>(size));
    return 18;
  }
  std::memset(b, 0, size);
  SetTwo(b, size);
  b[2] = VERB_BackQry;
  b[3] = SM_VERB_MAGIC;
  uint32_t at = 0;
  auto put = [&](uint32_t pair, const Text& t) {
    SetTwo(b + pair, at);
    SetTwo(b + pair + 2, static_cast<uint32_t>(t.length));
    if (t.length > 0) std::memcpy(b + 43 + at, t.bytes, static_cast<size_t>(t.length));
    at += static_cast<uint32_t>(t.length);
  };
  put(4, node);
  SetFour(b + 8, GetFour(verb + 16));
  b[12] = verb[20];
  put(13, hl);
  put(17, ll);
  SetFour(b + 21, GetFour(verb + 29));
  SetFour(b + 25, GetFour(verb + 33));
  put(29, owner);
  b[33] = verb[41];
  b[34] = verb[58];
  b[35] = verb[59];
  std::memcpy(b + 36, verb + 42, 7);
  int rc = DoBackQry(loop, b);
  PK_FREE(b);
  return rc;
}

// BackQryGroups: the members of one group of a node's file space.
int DoBackQryGroups(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  Text node;
  if (length < 43 || !VerbField(verb, length, 5, 43, 64, &node)) {
    SessionMsg(530, s);
    return 1;
  }
  int32_t nodeId = 0;
  int rc = TargetNode(s, node, &nodeId);
  if (rc != 0) return rc;
  if (verb[17] != 2) {
    OUT_DIAG("Invalid group type on query.~");
    return 1;
  }
  return SendGroupMembers(loop, nodeId, static_cast<int32_t>(GetFour(verb + 9)),
                          verb[26] == 0 ? 99 : static_cast<uint8_t>(SmConvertFromNetObjType(verb[26])),
                          (static_cast<uint64_t>(GetFour(verb + 18)) << 32) | GetFour(verb + 22), true);
}

// ---------------------------------------------------------------------------
// BackActiveQry
// ---------------------------------------------------------------------------

int DoBackActiveQry(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  if (s->owner[0] != '\0') {
    OUT_DIAG("Fast-path active backup query attempted by non-superuser at node %s.\n", s->nodeName);
    return 1;
  }
  if (length < 9) {
    SessionMsg(530, s);
    return 1;
  }
  auto* q = static_cast<ActiveBackupQuery*>(PK_ALLOC(sizeof(ActiveBackupQuery)));
  if (q == nullptr) {
    outMsgf(529, Num(s), s->nodeName, s->platform);
    return 18;
  }
  std::memset(q, 0, sizeof *q);
  q->nodeId = s->nodeId;
  q->fsId = static_cast<int32_t>(GetFour(verb + 4));
  q->objType = static_cast<uint8_t>(SmConvertFromNetObjType(verb[8]));
  if (length == 16 && SmConvertFromNetDateChecked(verb + 9, &q->upToDate, 1, 1) != 0) {
    PK_FREE(q);
    SessionMsg(530, s);
    return 1;
  }
  if (imOpenActiveBackupQuery(loop->txn, q) != 0) {
    PK_FREE(q);
    outMsgf(529, Num(s), s->nodeName, s->platform);
    return 18;
  }
  if (q->empty) {
    imCloseActiveBackupQuery(q);
    PK_FREE(q);
    return 2;
  }
  int sent = 0, result = 0;
  while (imGetNextActiveBackup(q) == 0) {
    Resp out(VERB_BackActiveQryResp, 36);
    out.Put(4, q->hlName, q->hlLength);
    out.Put(8, q->llName, q->llLength);
    SetFour(out.b + 12, static_cast<uint32_t>(q->cgId));
    SetFour(out.b + 16, static_cast<uint32_t>(q->mcId));
    out.Put(20, q->owner, q->ownerLength);
    out.Date(24, q->insDate);
    out.b[31] = 1;
    out.Put(32, q->objInfo, q->objInfoLength);
    if (!out.Send(s)) {
      result = -1;
      break;
    }
    ++sent;
  }
  imCloseActiveBackupQuery(q);
  PK_FREE(q);
  return QueryEnd(result, sent);
}

// ---------------------------------------------------------------------------
// ArchQry
// ---------------------------------------------------------------------------

namespace {

// Sets up `q` for the archive copies of the node a query names (empty: the
// session's own) as the session's node and owner see them, with the owner
// and description patterns: 0, 39 no such node, 1 after message 530. With
// `openedNext` the caller opens it next and reads nothing of it before
// (imInitArchiveQueryOpenedNext).
int InitNamedArchiveQuery(NodeLoop* loop, ArchiveQuery* q, const Text& node, const Text& owner, const Text& descr,
                          bool openedNext = false) {
  SessionDescriptor* s = loop->s;
  char nodeName[65] = {};
  if (node.length > 0) std::memcpy(nodeName, node.bytes, static_cast<size_t>(node.length));
  auto init = openedNext ? imInitArchiveQueryOpenedNext : imInitArchiveQuery;
  int rc = init(loop->txn, q, s->nodeId, s->nodeName, Len(s->nodeName, 64), s->owner, Len(s->owner, 64),
                node.length > 0 ? nodeName : s->nodeName, node.length > 0 ? node.length : Len(s->nodeName, 64),
                owner.bytes, owner.length, descr.bytes, descr.length);
  if (rc == IM_NO_SUCH_NODE) return 39;
  if (rc != 0) {
    SessionMsg(530, s);
    return 1;
  }
  return 0;
}

}  // namespace

int OpenArchiveQueryBetween(NodeLoop* loop, ArchiveQuery* q, const unsigned char* dates) {
  SessionDescriptor* s = loop->s;
  if (SmConvertFromNetDateChecked(dates, &q->insLower, 1, 1) != 0 ||
      SmConvertFromNetDateChecked(dates + 7, &q->insUpper, 1, 1) != 0 ||
      SmConvertFromNetDateChecked(dates + 14, &q->expLower, 1, 1) != 0 ||
      SmConvertFromNetDateChecked(dates + 21, &q->expUpper, 1, 1) != 0) {
    // Not opened: what its set-up holds is given back.
    imCloseArchiveQuery(q);
    SessionMsg(530, s);
    return 1;
  }
  return OpenArchive(loop, q);
}

int EndArchiveQuery(NodeLoop* loop, ArchiveQuery* q, int result, int sent) {
  imCloseArchiveQuery(q);
  loop->accessCache = q->accessCache;
  return QueryEnd(result, sent);
}

int DoArchQry(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  Text node, hl, ll, owner, descr;
  if (length < 67 || !VerbField(verb, length, 4, 67, 64, &node) || !VerbField(verb, length, 13, 67, 1024, &hl) ||
      !VerbField(verb, length, 17, 67, 512, &ll) || !VerbField(verb, length, 29, 67, 64, &owner) ||
      !VerbField(verb, length, 62, 67, 255, &descr)) {
    SessionMsg(530, s);
    return 1;
  }
  HeldArchiveQuery held;
  ArchiveQuery* q = held.q;
  if (q == nullptr) {
    outMsgf(529, Num(s), s->nodeName, s->platform);
    return 18;
  }
  int rc = InitNamedArchiveQuery(loop, q, node, owner, descr, true);
  if (rc != 0) return rc;
  bool everyType = verb[12] == 4;
  bool serverNode = NodeType(s) == 4;
  q->fsId = static_cast<int32_t>(GetFour(verb + 8));
  q->objType = static_cast<uint8_t>(SmConvertFromNetObjType(everyType ? 1 : verb[12]));
  SetNamesAndClasses(q, hl, ll, verb);
  q->ordering = verb[33] == 1;
  rc = OpenArchiveQueryBetween(loop, q, verb + 34);
  if (rc != 0) return rc;
  if (q->fsDeleting || q->nextFn == nullptr) {
    imCloseArchiveQuery(q);
    loop->accessCache = q->accessCache;
    return 20;
  }
  bool enh2 = Cap(s, 9);
  int sent = 0, result = 0;
  unsigned char info[2048];
  while (q->nextFn(q) == 0) {
    const unsigned char* objInfo = reinterpret_cast<const unsigned char*>(q->curObjInfo);
    int32_t infoLength = q->curObjInfoLength;
    if (serverNode) {
      // A SERVER node's copies whose byte 10 is 1 appear only to a query of
      // every type.
      if (!everyType && infoLength >= 11 && objInfo[10] == 1) continue;
      // Bytes 1 to 9 get the copy's size and flags only when the
      // information holds at least 10 bytes.
      if (infoLength >= 10 && infoLength <= static_cast<int32_t>(sizeof info)) {
        uint64_t size = 0;
        uint32_t flags = 0;
        if (imComputeObjSize(loop->txn, q->curObjId, &size, &flags) != 0) {
          SessionMsg(530, s);
          result = 1;
          break;
        }
        std::memcpy(info, objInfo, static_cast<size_t>(infoLength));
        SetFour(info + 1, static_cast<uint32_t>(size >> 32));
        SetFour(info + 5, static_cast<uint32_t>(size));
        info[9] = static_cast<unsigned char>(flags);
        objInfo = info;
      }
    }
    int failed = 0;
    uint8_t media = MediaClass(loop->txn, q->curObjId, &failed);
    if (failed) {
      SessionMsg(530, s);
      result = 1;
      break;
    }
    Resp out(enh2 ? VERB_ArchQryRespEnhanced2 : VERB_ArchQryResp, enh2 ? 97 : 69);
    SetFour(out.b + 4, static_cast<uint32_t>(q->curFsId));
    out.b[8] = static_cast<uint8_t>(SmConvertToNetObjType(q->curObjType));
    out.Put(9, q->curHlName, q->curHlLength);
    out.Put(13, q->curLlName, q->curLlLength);
    SetFour(out.b + 17, static_cast<uint32_t>(q->curCgId));
    SetFour(out.b + 21, static_cast<uint32_t>(q->curMcId));
    out.Put(25, q->curOwner, q->curOwnerLength);
    SetFour(out.b + 29, static_cast<uint32_t>(q->curObjId >> 32));
    SetFour(out.b + 33, static_cast<uint32_t>(q->curObjId));
    if (enh2) {
      out.Key(37, q->rtrvOrder, q->ordering != 0);
      out.b[57] = media;
      out.Date(58, q->curInsDate);
      out.Date(65, q->curExpDate);
      out.Put(72, q->curDescription, q->curDescriptionLength);
      out.b[76] = 1;
      out.Put(77, objInfo, infoLength);
    } else {
      if (q->ordering != 0) {
        uint32_t w1 = 0, w2 = 0;
        bfCompressRestoreOrder(q->rtrvOrder.bytes, q->curObjId, &w1, &w2);
        SetFour(out.b + 37, w1);
        SetFour(out.b + 41, w2);
      }
      out.b[45] = media;
      out.Date(46, q->curInsDate);
      out.Date(53, q->curExpDate);
      out.Put(60, q->curDescription, q->curDescriptionLength);
      out.b[64] = 1;
      out.Put(65, objInfo, infoLength);
    }
    // The rows leave together, as the session's buffer fills and at the end
    // of each window of a backup query's size, not in a send of their own
    // each: the client receives the same rows with the same bytes.
    if (!out.Send(s, false)) {
      result = -1;
      break;
    }
    ++sent;
    if (sent % RowWindow::kRows == 0 && SmFlushVerb(s) != 0) {
      result = -1;
      break;
    }
  }
  // What is left of the last window goes now, before the query's end.
  if (result != -1 && SmFlushVerb(s) != 0) result = -1;
  return EndArchiveQuery(loop, q, result, sent);
}


// ---------------------------------------------------------------------------
// PITReconQry
// ---------------------------------------------------------------------------

int DoPITReconQry(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  Text node;
  if (length < 44 || !VerbField(verb, length, 4, 44, 64, &node)) {
    SessionMsg(530, s);
    return 1;
  }
  int32_t nodeId = 0;
  int rc = QueriedNode(s, node, &nodeId);
  if (rc != 0) return rc;
  PackedDate from{}, to{};
  if (SmConvertFromNetDateChecked(verb + 14, &from, 1, 1) != 0 ||
      SmConvertFromNetDateChecked(verb + 21, &to, 1, 1) != 0) {
    SessionMsg(530, s);
    return 1;
  }
  // The point in time must come before the second date.
  if (CmpDate(from, to) >= 0) return 2;
  auto* q = static_cast<PITReconQuery*>(PK_ALLOC(sizeof(PITReconQuery)));
  if (q == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "PITReconQuery", static_cast<int>(sizeof(PITReconQuery)));
    return 18;
  }
  struct Free {
    PITReconQuery* q;
    ~Free() { PK_FREE(q); }
  } guard{q};
  std::memset(q, 0, sizeof *q);
  q->sessNodeId = s->nodeId;
  q->sessNodeName = s->nodeName;
  q->sessNodeNameLength = Len(s->nodeName, 64);
  q->sessOwner = s->owner;
  q->sessOwnerLength = Len(s->owner, 64);
  q->wantBase = 1;
  q->nodeId = nodeId;
  q->fsId = static_cast<int32_t>(GetFour(verb + 8));
  q->objType = static_cast<uint8_t>(SmConvertFromNetObjType(verb[12]));
  // The selector: 1 asks for no versions to restore, 2 for no deleted
  // objects, any other value for both.
  q->reportChanged = verb[13] == 1 ? 0 : 1;
  q->reportDeleted = verb[13] == 2 ? 0 : 1;
  q->fromDate = from;
  q->toDate = to;
  rc = imOpenPITReconQuery(loop->txn, q);
  if (rc == IM_NO_RULE) return 2;
  if (rc != 0) {
    SessionMsg(530, s);
    return 1;
  }
  const bool enh = Cap(s, 13);
  int sent = 0, result = 0;
  while (imGetNextPITRecon(q) == 0) {
    const PITReconResponse& r = q->response;
    if (r.isDelta && !enh) {
      // The rows before it reach the client first, as they were found.
      const bool flushed = SmFlushVerb(s) == 0;
      imClosePITReconQuery(q);
      return flushed ? NdHandleUnexpectedDelta(s, s->nodeName) : -1;
    }
    Resp out(enh ? VERB_PITReconQryRespEnh : VERB_PITReconQryResp, enh ? 99 : 61);
    out.b[4] = r.kind;
    out.Put(5, r.hlName, r.hlLength);
    out.Put(9, r.llName, r.llLength);
    SetFour(out.b + 13, static_cast<uint32_t>(r.objId >> 32));
    SetFour(out.b + 17, static_cast<uint32_t>(r.objId));
    out.Key(21, r.rtrvOrder, true);
    out.Put(41, r.objInfo, r.objInfoLength);
    if (enh) {
      out.b[45] = static_cast<uint8_t>(r.isDelta ? 9 : SmConvertToNetObjType(r.objType));
      int group = SmConvertToNetGroupType(r.groupType);
      out.b[46] = static_cast<uint8_t>(group == 1 || group == 2 ? group : 0);
      SetFour(out.b + 47, static_cast<uint32_t>(r.groupId >> 32));
      SetFour(out.b + 51, static_cast<uint32_t>(r.groupId));
      out.Key(55, r.baseRtrvOrder, true);
      out.Put(75, r.baseObjInfo, r.baseObjInfoLength);
    }
    // The rows leave together, a window's at a time, as those of an
    // archive query do.
    if (!out.Send(s, false)) {
      result = -1;
      break;
    }
    ++sent;
    if (sent % RowWindow::kRows == 0 && SmFlushVerb(s) != 0) {
      result = -1;
      break;
    }
  }
  if (result != -1 && SmFlushVerb(s) != 0) result = -1;
  imClosePITReconQuery(q);
  return QueryEnd(result, sent);
}

// ---------------------------------------------------------------------------
// ArchDescQry and ObjectDescQry: the descriptions of a node's archive copies
// ---------------------------------------------------------------------------

namespace {

// The archive query of a description query, set up and opened: 0, or the
// handler's result (39 no such node, 1 after message 530, 18 after 529; 0
// with *declined when the client declined the conversion).
int OpenDescriptionQuery(NodeLoop* loop, ArchiveQuery* q, const Text& node, const Text& owner, const Text& descr,
                         PackedDate from, PackedDate to, int kind, uint8_t objType, int32_t fsId, bool offerConvert,
                         bool* declined, const BackupSetSearch* names = nullptr) {
  SessionDescriptor* s = loop->s;
  *declined = false;
  int rc = InitNamedArchiveQuery(loop, q, node, owner, descr);
  if (rc != 0) return rc;
  if (offerConvert && !q->isConverted) {
    // The node's copies are not indexed by description yet: the client
    // says whether they are to be now.
    int answer = SendConfirm(s);
    if (answer < 0) return -1;
    if (answer != 1) {
      *declined = true;
      return 0;
    }
    if (imConvertArchive(q, q->nodeId, loop->txnDate) != 0) return 1;
  }
  q->qryKind = kind;
  q->objType = objType;
  q->fsId = fsId;
  q->insLower = from;
  q->insUpper = to;
  if (names != nullptr) {
    q->hlPattern = names->hl;
    q->hlLength = names->hlLength;
    q->llPattern = names->ll;
    q->llLength = names->llLength;
    q->expLower = names->expLower;
    q->expUpper = names->expUpper;
  }
  return OpenArchive(loop, q);
}

// The fields of a description query: node, description pattern, owner
// (pairs at the offsets given, their texts in the area), and the two date
// bounds, a missing upper bound the latest date. False after message 530.
struct DescRequest {
  Text node, descr, owner;
  PackedDate from{}, to{};
};
bool ReadDescRequest(SessionDescriptor* s, const unsigned char* verb, uint32_t area, uint32_t nodePair,
                     uint32_t fromAt, DescRequest* r) {
  uint32_t length = SmGetVerbLength(verb);
  if (length < area || !VerbField(verb, length, nodePair, area, 64, &r->node) ||
      !VerbField(verb, length, nodePair + 4, area, 255, &r->descr) ||
      !VerbField(verb, length, nodePair + 8, area, 64, &r->owner) ||
      SmConvertFromNetDateChecked(verb + fromAt, &r->from, 1, 1) != 0 ||
      SmConvertFromNetDateChecked(verb + fromAt + 7, &r->to, 1, 1) != 0) {
    SessionMsg(530, s);
    return false;
  }
  if (GetTwo(verb + fromAt + 7) == 0) r->to.year = DATE_LATEST_YEAR;
  return true;
}

}  // namespace

int OpenBackupSetQuery(NodeLoop* loop, ArchiveQuery* q, const BackupSetSearch& search) {
  Text node{search.node, search.nodeLength}, owner{search.owner, search.ownerLength},
      descr{search.descr, search.descrLength};
  bool declined = false;
  return OpenDescriptionQuery(loop, q, node, owner, descr, search.insLower, search.insUpper, 0, search.objType,
                              search.objType == 6 ? 0x3FFFFFFF : 0, false, &declined, &search);
}

int DoArchDescQry(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  DescRequest r;
  if (!ReadDescRequest(s, verb, 46, 4, 16, &r)) return 1;
  const Text& descr = r.descr;
  HeldArchiveQuery held;
  ArchiveQuery* q = held.q;
  if (q == nullptr) {
    outMsgf(529, Num(s), s->nodeName, s->platform);
    return 18;
  }
  // A pattern without a wildcard names one description: the search also
  // tells each file space that holds it.
  const bool exact = descr.length > 0 && MaxPrefix(descr.bytes, descr.length) == descr.length;
  bool declined = false;
  int rc =
      OpenDescriptionQuery(loop, q, r.node, r.owner, descr, r.from, r.to, exact ? 2 : 1, 0, 0, true, &declined);
  if (rc != 0 || declined) return rc;
  const bool unicode = Cap(s, 14);
  int sent = 0, result = 0;
  while (q->nextFn != nullptr && q->nextFn(q) == 0) {
    if (q->curCodePage == IM_UNICODE_CODEPAGE && !unicode) continue;
    Resp out(VERB_ArchDescQryResp, 44);
    out.Put(4, q->curDescription, q->curDescriptionLength);
    if (exact) {
      char fsName[1025] = {};
      if (imGetFsName(loop->txn, q->nodeId, q->curFsId, fsName) == 0) out.Put(8, fsName, Len(fsName, 1024));
      else out.Put(8, nullptr, 0);
      SetFour(out.b + 12, static_cast<uint32_t>(q->curFsId));
    } else {
      out.Put(8, nullptr, 0);
    }
    out.Put(16, q->curOwner, q->curOwnerLength);
    out.b[27] = q->curNoDirs;
    SetTwo(out.b + 28, q->curCodePage);
    // The rows leave together, a window's at a time, as those of an
    // archive query do.
    if (!out.Send(s, false)) {
      result = -1;
      break;
    }
    ++sent;
    if (sent % RowWindow::kRows == 0 && SmFlushVerb(s) != 0) {
      result = -1;
      break;
    }
  }
  if (result != -1 && SmFlushVerb(s) != 0) result = -1;
  return EndArchiveQuery(loop, q, result, sent);
}

int DoObjectDescQry(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  DescRequest r;
  if (!ReadDescRequest(s, verb, 48, 5, 17, &r)) return 1;
  const uint8_t objType = static_cast<uint8_t>(SmConvertFromNetObjType(verb[31]));
  HeldArchiveQuery held;
  ArchiveQuery* q = held.q;
  if (q == nullptr) {
    outMsgf(529, Num(s), s->nodeName, s->platform);
    return 18;
  }
  bool declined = false;
  int rc = OpenDescriptionQuery(loop, q, r.node, r.owner, r.descr, r.from, r.to, 1, objType,
                                objType == 6 ? 0x3FFFFFFF : 0, false, &declined);
  if (rc != 0) return rc;
  int sent = 0, result = 0;
  while (q->nextFn != nullptr && q->nextFn(q) == 0) {
    unsigned char b[2048] = {};
    b[2] = VERB_ObjectDescQryResp;
    b[3] = SM_VERB_MAGIC;
    int32_t dl = std::min<int32_t>(q->curDescriptionLength, 255), ol = std::min<int32_t>(q->curOwnerLength, 64);
    SetTwo(b + 5, 0);
    SetTwo(b + 7, static_cast<uint32_t>(dl));
    SetTwo(b + 9, static_cast<uint32_t>(dl));
    SetTwo(b + 11, static_cast<uint32_t>(ol));
    if (dl > 0) std::memcpy(b + 38, q->curDescription, static_cast<size_t>(dl));
    if (ol > 0) std::memcpy(b + 38 + dl, q->curOwner, static_cast<size_t>(ol));
    SmConvertToNetDate(q->curInsDate, b + 13);
    b[20] = q->curNoDirs;
    b[21] = static_cast<uint8_t>(SmConvertToNetObjType(q->curObjType != 0 ? q->curObjType : objType));
    SetTwo(b, static_cast<uint32_t>(38 + dl + ol));
    if (!SendNow(s, b)) {
      result = -1;
      break;
    }
    ++sent;
  }
  return EndArchiveQuery(loop, q, result, sent);
}

// The node's pending schedules, one CSQrySchedResp each; only the session's
// own node may be named.
int DoSchedQry(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  Text name;
  if (!VerbField(verb, SmGetVerbLength(verb), 4, 8, 64, &name)) return 1;
  char upper[65] = {};
  for (int32_t i = 0; i < name.length; ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name.bytes[i])));
  if (std::strcmp(upper, s->nodeName) != 0) return 1;
  ScheduleQuery q{};
  q.nodeId = s->nodeId;
  if (csOpenSchedQuery(loop->txn, &q) != 0) {
    SessionMsg(529, s);
    return 18;
  }
  int sent = 0, result = 0;
  while (csGetNextSched(&q) == 0) {
    Resp r(VERB_CSQrySchedResp, 61);
    r.Put(4, s->nodeName, static_cast<int32_t>(std::strlen(s->nodeName)));
    r.Put(8, q.scheduleName, q.scheduleNameLength);
    r.Put(12, q.description, q.descriptionLength);
    SetFour(r.b + 16, static_cast<uint32_t>(q.minutesUntilStart));
    SetFour(r.b + 20, static_cast<uint32_t>(q.action));
    r.Put(24, q.options, q.optionsLength);
    r.Put(28, q.objects, q.objectsLength);
    SetTwo(r.b + 32, static_cast<uint32_t>(static_cast<uint16_t>(q.priority)));
    const int32_t values[] = {q.duration, q.durationUnits, q.period, q.periodUnits, q.dayOfWeek};
    for (int i = 0; i < 5; ++i) SetFour(r.b + 34 + 4 * i, static_cast<uint32_t>(values[i]));
    r.Date(54, q.expiration);
    if (!r.Send(s)) {
      result = -1;
      break;
    }
    ++sent;
  }
  csCloseSchedQuery(&q);
  return QueryEnd(result, sent);
}

}  // namespace node
