// The space-management verbs of a client node session: MigrIns (a migrated
// file with its MigrInsNorm header), MigrUpd, MigrRebind, MigrDel, the two
// queries and the recall (MigrRtrv). Changes go into the transaction's
// update queue. See node/README.md ("Space management").
#include <cstring>

#include "bitfile/bf.h"
#include "inventory/im.h"
#include "inventory/im_spacemg.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "node/nd.h"
#include "node/verb_fields.h"
#include "policy/pm.h"
#include "contract/sm_console.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace node {

using namespace verbs;

namespace {

// These limits go to TextAt, which checks each text against them. kExtMax also sizes the id
// buffers in SendDataVerb and DoMigrRtrv, so those copies rely on the check having passed.
constexpr uint32_t kExtMax = 64, kInfoMax = 512, kAliasMax = 1024;
constexpr int kPoolNameSize = 30 + 1;
constexpr uint32_t kAnswerSize = 2048;

// The flush is tried only after a successful send, and true means that both returned 0.
bool Send(SessionDescriptor* s, unsigned char* verb) { return SmSendVerb(s, verb) == 0 && SmFlushVerb(s) == 0; }

// Returns 39 so that a handler can log and answer in one statement; DoMigrIns passes it on through
// FailBeforeData.
int BadVerb(const SessionDescriptor* s, const char* what) {
  OUT_DIAG("Session %d: %s verb with a field outside the verb.~", Num(s), what);
  return 39;
}

// The cluster key of a migrated file: the negated file-space id.
int32_t SpaceMgClusterKey(int32_t fsId) {
  // The unsigned comparison also catches negative ids, which turn into large values: 5 gives -5,
  // while -1 and 0x3FFFFFFF both give 0.
  return static_cast<uint32_t>(fsId) < 0x3FFFFFFFu ? -fsId : 0;
}

// Writes an offset and length pair at `position` in the fixed part and appends the bytes to the
// variable part. Offsets count from the end of the fixed part: texts of 4 and 5 bytes get the
// pairs (0,4) and (4,5) and leave *used at 9. An empty text still gets its pair, but its pointer
// is not read.
void Lay(unsigned char* h, uint16_t position, const void* bytes, uint32_t length, uint32_t* used) {
  SetTwo(h + position, *used);
  SetTwo(h + position + 2, length);
  if (length > 0) std::memcpy(h + NH_FIXED_147 + *used, bytes, length);
  *used += length;
}

// Lays the MigrInsNorm of a MigrIns in the normalized buffer; the domain,
// class and file-space names of the previous file stay when their ids do:
// 0 and the length, or 1 or 20.
int BuildMigrHeader(NodeLoop* loop, const unsigned char* verb, Text extId, Text info, Text alias, uint32_t* length) {
  SessionDescriptor* s = loop->s;
  HeaderCache& c = loop->cache;
  auto fsId = static_cast<int32_t>(GetFour(verb + 4));
  auto mcId = static_cast<int32_t>(GetFour(verb + 12));
  bool fresh = false;
  if (RefreshHeaderDomain(loop, NH_MIGRINSNORM, &fresh) != 0) return 1;
  // A new domain fetches every name again.
  if (int rc = FetchHeaderNames(loop, fresh, mcId, fsId); rc != 0) return rc;
  unsigned char* h = loop->normBuf;
  // The buffer is reused from file to file, so the fixed part is cleared to keep values of the
  // previous header out. Old bytes in the variable part do no harm, because the pairs and the
  // total length bound what counts.
  std::memset(h, 0, NH_FIXED_147);
  uint32_t used = 0;
  auto str = [](const char* text) { return static_cast<uint32_t>(std::strlen(text)); };
  Lay(h, NM_NODE, s->nodeName, str(s->nodeName), &used);
  Lay(h, NM_PLATFORM, s->platform, str(s->platform), &used);
  Lay(h, NM_DOMAIN, c.domain, str(c.domain), &used);
  Lay(h, NM_MC, c.mcName, str(c.mcName), &used);
  Lay(h, NM_FS, c.fsName, str(c.fsName), &used);
  Lay(h, NM_EXTID, extId.bytes, static_cast<uint32_t>(extId.length), &used);
  Lay(h, NM_OBJINFO, info.bytes, static_cast<uint32_t>(info.length), &used);
  Lay(h, NM_ALIAS, alias.bytes, static_cast<uint32_t>(alias.length), &used);
  if (NH_FIXED_147 + used > NH_MAX_147) {
    SessMsg(530, s);
    return 1;
  }
  h[2] = NH_MIGRINSNORM;
  h[3] = SM_VERB_MAGIC;
  // Bytes 24 to 31 of the verb are the file size that DoMigrIns reads with Id64; they are carried
  // over as two four-byte halves.
  SetFour(h + 37, GetFour(verb + 24));
  SetFour(h + 41, GetFour(verb + 28));
  h[45] = verb[32];
  h[46] = verb[33];
  SmConvertToNetDate(loop->txnDate, h + 47);
  // The total length stands in the first two bytes of the header and also goes back to the caller,
  // which needs it for the push and for the inventory row.
  SetTwo(h, NH_FIXED_147 + used);
  *length = NH_FIXED_147 + used;
  return 0;
}

// The external id and file space of a change verb whose variable area is at
// `area`.
bool ExtIdOf(const unsigned char* verb, uint32_t area, uint32_t minimum, Text* extId) {
  // The length is tested before TextAt, so the pair at offset 8 is read only from a verb that
  // reaches its variable area.
  return SmGetVerbLength(verb) >= area && SmGetVerbLength(verb) >= minimum && TextAt(verb, area, 8, kExtMax, extId);
}

// One answer of a space-management query for `record`: 0, 1 after message
// 530 (the auxiliary-file test failed), -1 when the send failed.
int SendQueryAnswer(NodeLoop* loop, const SpaceMgRecord& r, bool withOrder) {
  SessionDescriptor* s = loop->s;
  int failed = 0;
  // The media class is fetched before anything is built, so a failure here sends no partial
  // answer.
  uint8_t media = MediaClass(loop->txn, r.objId, &failed);
  if (failed) {
    SessMsg(530, s);
    return 1;
  }
  unsigned char answer[kAnswerSize] = {};
  // The client's capability bit picks the layout. The enhanced one carries the restore order in 20
  // bytes instead of 8, which is why its variable area starts 12 bytes later, at 69 instead of 57.
  bool enhanced = (s->clientCaps[1] & 0x40) != 0;
  uint32_t area = enhanced ? 69 : 57;
  // A negative length counts as 0; cast directly to unsigned it would become huge and then be cut
  // to the maximum instead.
  uint32_t ext = r.extIdLength > 0 ? static_cast<uint32_t>(r.extIdLength) : 0;
  uint32_t info = r.objInfoLength > 0 ? static_cast<uint32_t>(r.objInfoLength) : 0;
  uint32_t alias = r.fileNameLength > 0 ? static_cast<uint32_t>(r.fileNameLength) : 0;
  if (ext > kExtMax) ext = kExtMax;
  if (info > kInfoMax) info = kInfoMax;
  // The alias gets what room is left. The other two lengths must be capped first, so that the
  // subtraction cannot wrap: in the enhanced layout at least 2048 - 69 - 64 - 512 = 1403 bytes
  // remain.
  if (alias > kAnswerSize - area - ext - info) alias = kAnswerSize - area - ext - info;
  SetFour(answer + 4, static_cast<uint32_t>(r.fsId));
  SetTwo(answer + 8, 0);
  SetTwo(answer + 10, ext);
  answer[12] = r.state == 1 ? 1 : 2;
  SetFour(answer + 13, static_cast<uint32_t>(r.mcId));
  const uint8_t* order = r.rtrvOrder.bytes;
  uint32_t infoPair, aliasPair;
  if (enhanced) {
    answer[2] = VERB_MigrQryRespEnhanced2;
    // Without the order these fields keep the zeros from the buffer's initialisation.
    if (withOrder) {
      SetFour(answer + 17, static_cast<uint32_t>(bfOrderVolume(order)));
      // Each 64-bit value goes out as two words, high word first: 0x100000002 is sent as 1 and
      // then 2.
      uint64_t position = bfOrderPosition(order), offset = bfOrderOffset(order);
      SetFour(answer + 21, static_cast<uint32_t>(position >> 32));
      SetFour(answer + 25, static_cast<uint32_t>(position));
      SetFour(answer + 29, static_cast<uint32_t>(offset >> 32));
      SetFour(answer + 33, static_cast<uint32_t>(offset));
    }
    answer[37] = media;
    SmConvertToNetDate(r.insDate, answer + 38);
    infoPair = 45;
    aliasPair = 49;
  } else {
    answer[2] = VERB_MigrQryResp;
    if (withOrder) {
      uint32_t w1 = 0, w2 = 0;
      bfCompressRestoreOrder(order, r.objId, &w1, &w2);
      SetFour(answer + 17, w1);
      SetFour(answer + 21, w2);
    }
    answer[25] = media;
    SmConvertToNetDate(r.insDate, answer + 26);
    infoPair = 33;
    aliasPair = 37;
  }
  answer[3] = SM_VERB_MAGIC;
  if (ext > 0) std::memcpy(answer + area, r.extId, ext);
  // Offsets count from `area`, in the order id, object info, alias. With lengths 10, 20 and 5 the
  // pairs are (0,10), (10,20) and (30,5), and an enhanced answer is 69 + 35 = 104 bytes long.
  SetTwo(answer + infoPair, ext);
  SetTwo(answer + infoPair + 2, info);
  if (info > 0) std::memcpy(answer + area + ext, r.objInfo, info);
  SetTwo(answer + aliasPair, ext + info);
  SetTwo(answer + aliasPair + 2, alias);
  if (alias > 0) std::memcpy(answer + area + ext + info, r.fileName, alias);
  SetTwo(answer, area + ext + info + alias);
  return Send(s, answer) ? 0 : -1;
}

// MigrBeginData or MigrEndData for the external id.
bool SendDataVerb(SessionDescriptor* s, bool begin, Text extId, uint8_t status) {
  // Sized for the longer of the two verbs. MigrEndData has one more fixed byte, the status at
  // offset 8, so its id starts at 25 instead of 24. The id must already be held to kExtMax.
  unsigned char verb[25 + kExtMax] = {};
  uint32_t area = begin ? 24 : 25;
  verb[2] = begin ? VERB_MigrBeginData : VERB_MigrEndData;
  verb[3] = SM_VERB_MAGIC;
  SetTwo(verb + 4, 0);
  SetTwo(verb + 6, static_cast<uint32_t>(extId.length));
  if (!begin) verb[8] = status;
  if (extId.length > 0) std::memcpy(verb + area, extId.bytes, static_cast<size_t>(extId.length));
  SetTwo(verb, area + static_cast<uint32_t>(extId.length));
  return Send(s, verb);
}

}  // namespace

// Checks the verb, pushes the normalized header when objects describe themselves, stores the data
// as a bitfile, and only then queues the inventory row. Failures found before the store go through
// FailBeforeData with the file size, or with 0 when the verb is too short to hold one.
int DoMigrIns(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  Text extId{}, info{}, alias{};
  if (SmGetVerbLength(verb) < 50 || !TextAt(verb, 50, 8, kExtMax, &extId) || !TextAt(verb, 50, 16, kInfoMax, &info) ||
      !TextAt(verb, 50, 20, kAliasMax, &alias))
    return FailBeforeData(loop, SmGetVerbLength(verb) >= 32 ? Id64(verb + 24) : 0, BadVerb(s, "MigrIns"));
  uint64_t size = Id64(verb + 24);
  // An empty file ends here with ND_REASON_NO_DATA, before a header is pushed or an object id
  // assigned.
  if (size == 0) return 5;
  bool selfDescribe = SelfDescribing();
  int rc;
  // Allocated for the first file that needs it and kept in the loop for the later ones.
  if (selfDescribe && loop->normBuf == nullptr) {
    loop->normBuf = AllocateNormalizedBuffer();
    if (loop->normBuf == nullptr) {
      SessMsg(529, s);
      return FailBeforeData(loop, size, 18);
    }
  }
  uint32_t headerLength = 0;
  if (selfDescribe) {
    // A header size or pushed verb still set belongs to another object, so no new header may be
    // pushed on top of it.
    if (s->objectHeaderSize != 0 || s->pushedVerb != 0) {
      OUT_DIAG("Invalid Object Header State in Migrate operation for session %d.~", Num(s));
      return FailBeforeData(loop, size, 1);
    }
    if ((rc = BuildMigrHeader(loop, verb, extId, info, alias, &headerLength)) != 0)
      return FailBeforeData(loop, size, rc);
    UnderSessionMutex([&] { s->objectHdrSkipped = 0; });
    if ((rc = PushNormalizedHeader(loop, headerLength, "Cannot push Normalized Migrate Ins Verb.~")) != 0)
      return FailBeforeData(loop, size, rc);
  }
  uint64_t objId = 0;
  if ((rc = AssignObjId(s, &objId)) != 0) return FailBeforeData(loop, size, rc);
  // Cleared so that the total added to the statistics below covers this file alone.
  s->objectBytes = HiLo64{};
  auto fsId = static_cast<int32_t>(GetFour(verb + 4));
  auto mcId = static_cast<int32_t>(GetFour(verb + 12));
  char pool[kPoolNameSize] = {};
  if (pmGetSpaceMgDest(loop->domain, mcId, pool) != 0) {
    SessMsg(501, s);
    return FailBeforeData(loop, size, 24);
  }
  // Set before the store begins and cleared again if it fails; after a successful store it stays
  // set when this function returns.
  loop->objectPending = 1;
  rc = CreateBitfile(loop, objId, s->nodeId, SpaceMgClusterKey(fsId), pool, size, size, verb[33], 0);
  if (rc != 0) {
    // The store failed: the object is ended to clean up, and the client
    // hears the store's own reason, so that it keeps its file.
    if (rc > 0 && s->bfSession != nullptr) DoEndObject(loop);
    loop->objectPending = 0;
    return rc;
  }
  // Queued only once the data is stored, so a failed store leaves no row in the queue. The
  // recorded size includes the header: 1000 bytes of data with a 300-byte header give 1300.
  // Without a header headerLength is 0.
  rc = imQueueSpaceMgInsert(loop->queue, s->nodeId, fsId, extId.bytes, extId.length, objId, loop->domain,
                            size + headerLength, info.bytes, info.length, alias.bytes, alias.length, mcId,
                            static_cast<uint16_t>(headerLength), 0);
  if (rc != 0) return QueueResult(rc);
  // The file counts once its row is queued, not when the transaction commits. Clearing objectBytes
  // after the addition keeps the same bytes from being added twice.
  UnderSessionMutex([&] {
    s->hsmInsCount++;
    s->hsmInsBytes = Add64(s->hsmInsBytes, s->objectBytes);
    s->objectBytes = HiLo64{};
  });
  return 0;
}

// Bit 0x1 of the flags updates the object info and bit 0x2 the alias, so 3 does both and 0 queues
// nothing. A failure of the first skips the second. Both texts must lie within the verb even when
// their flag is off.
int DoMigrUpd(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  Text extId{}, info{}, alias{};
  if (!ExtIdOf(verb, 38, 22, &extId) || !TextAt(verb, 38, 14, kInfoMax, &info) ||
      !TextAt(verb, 38, 18, kAliasMax, &alias))
    return BadVerb(s, "MigrUpd");
  auto fsId = static_cast<int32_t>(GetFour(verb + 4));
  uint32_t flags = GetTwo(verb + 12);
  int rc = 0;
  if (flags & 0x1)
    rc = imQueueSpaceMgUpdObjInfo(loop->queue, s->nodeId, fsId, extId.bytes, extId.length, info.bytes, info.length);
  if (rc == 0 && (flags & 0x2))
    rc = imQueueSpaceMgUpdAlias(loop->queue, s->nodeId, fsId, extId.bytes, extId.length, alias.bytes, alias.length);
  return QueueResult(rc);
}

// Queues the class id found at offset 12 of the verb for the file, together with the session's
// current domain; nothing is stored or moved here.
int DoMigrRebind(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  Text extId{};
  if (!ExtIdOf(verb, 32, 16, &extId)) return BadVerb(s, "MigrRebind");
  return QueueResult(imQueueSpaceMgRebind(loop->queue, s->nodeId, static_cast<int32_t>(GetFour(verb + 4)),
                                          extId.bytes, extId.length, loop->domain,
                                          static_cast<int32_t>(GetFour(verb + 12))));
}

int DoMigrDel(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  Text extId{};
  if (!ExtIdOf(verb, 28, 12, &extId)) return BadVerb(s, "MigrDel");
  return QueueResult(imQueueSpaceMgDelete(loop->queue, s->nodeId, static_cast<int32_t>(GetFour(verb + 4)),
                                          extId.bytes, extId.length, loop->domain));
}

// Ten bytes are the least this verb needs, because byte 9, the request for the restore order, is
// the last one read.
int DoMigrQryAll(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  if (SmGetVerbLength(verb) < 10) return BadVerb(s, "MigrQryAll");
  // Only a session with an empty owner name may list a whole file space.
  if (s->owner[0] != '\0') {
    OUT_DIAG("Migration query-all attempted by non-superuser at node %s.\n", s->nodeName);
    return 1;
  }
  auto fsId = static_cast<int32_t>(GetFour(verb + 4));
  // A file space under deletion gets the same 2 as one without migrated files.
  if (imCheckFSDeletion(s->nodeId, fsId)) return 2;
  SpaceMgQuery query{};
  query.wantOrder = verb[9] == 1 ? 1 : 0;
  query.nodeId = s->nodeId;
  query.fsId = fsId;
  query.state = 0;
  if (imOpenSpaceMgQuery(loop->txn, &query) != 0) {
    SessMsg(529, s);
    return 18;
  }
  int sent = 0, rc = 0;
  while (imGetNextSpaceMg(&query) == 0) {
    rc = SendQueryAnswer(loop, query.result, query.wantOrder != 0);
    // Leaves the loop rather than the function, so that the query is closed before the error is
    // returned.
    if (rc != 0) break;
    ++sent;
  }
  imCloseSpaceMgQuery(&query);
  if (rc != 0) return rc;
  return sent > 0 ? 0 : 2;
}

// Looks the file up by external id and node alone. The answer goes out without the restore order,
// so those fields are zero.
int DoMigrQryItem(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  Text extId{};
  if (SmGetVerbLength(verb) < 25 || !TextAt(verb, 25, 4, kExtMax, &extId)) return BadVerb(s, "MigrQryItem");
  SpaceMgRecord record{};
  int rc = imRetrieveSpaceMg(loop->txn, extId.bytes, extId.length, s->nodeId, &record);
  if (rc == IM_NOT_FOUND) return 2;
  if (rc == IM_NOT_OWNER) return 36;
  if (rc != 0) {
    SessMsg(530, s);
    return 1;
  }
  return SendQueryAnswer(loop, record, false);
}

// Sends MigrBeginData, looks the file up, sends its data and closes with MigrEndData. Since the
// begin verb goes out before the lookup, a file that is missing or not the node's own is reported
// in the status of MigrEndData.
int DoMigrRtrv(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  Text extId{};
  if (SmGetVerbLength(verb) < 30 || !TextAt(verb, 30, 4, kExtMax, &extId)) return BadVerb(s, "MigrRtrv");
  uint8_t mountWait = verb[8];
  // The sending of the data reuses the session's verb buffer: the id is
  // kept apart for MigrEndData.
  char extCopy[kExtMax] = {};
  if (extId.length > 0) std::memcpy(extCopy, extId.bytes, static_cast<size_t>(extId.length));
  extId.bytes = extCopy;
  s->sendPartialData = 0;
  if (!SendDataVerb(s, true, extId, 0)) return -1;
  s->objectBytes = HiLo64{};
  SpaceMgRecord record{};
  int rc = imRetrieveSpaceMg(loop->txn, extId.bytes, extId.length, s->nodeId, &record);
  // `status` is what the client reads in MigrEndData, while `result` is what this function
  // returns. A file not found therefore gives status 2 with result 0.
  int status = rc == 0 ? 0 : rc == IM_NOT_FOUND ? 2 : rc == IM_NOT_OWNER ? 36 : 1;
  int result = 0;
  if (rc == 0) {
    HiLo64 size{};
    int32_t headerLength = 0;
    // The size must be 0 here, because the field is about to carry this object's own header
    // length.
    if (s->objectHeaderSize > 0) {
      OUT_DIAG("Invalid Object Header State in Recall operation for session %d.~", Num(s));
      status = 1;
      result = 1;
    } else if (imGetObjectSize(s, HiLo64{static_cast<uint32_t>(record.objId), static_cast<uint32_t>(record.objId >> 32)},
                               &size, &headerLength) != 0) {
      status = 1;
      result = 1;
    } else {
      // Holds the header length only while the data is sent. It is reset before the result is
      // tested, since a value left behind would make the next recall, or the next insert with a
      // header, fail its state check.
      s->objectHeaderSize = static_cast<int16_t>(headerLength);
      int sent = NdRetrieveBitfile(s, s->bfSession, loop->txn, static_cast<uint32_t>(record.objId),
                                   static_cast<uint32_t>(record.objId >> 32), HiLo64{}, HiLo64{}, mountWait);
      s->objectHeaderSize = 0;
      // A negative value means the session is gone, so there is no one left to take a MigrEndData.
      if (sent < 0) return -1;
      status = sent;
    }
  }
  // Every MigrBeginData has its MigrEndData, also when the recall could
  // not begin.
  if (!SendDataVerb(s, false, extId, static_cast<uint8_t>(status))) return -1;
  // Returned only after MigrEndData has gone out, and ahead of the statistics, so these failures
  // are not counted as recalls.
  if (result != 0) return result;
  UnderSessionMutex([&] {
    s->hsmRecallCount++;
    s->hsmRecallBytes = Add64(s->hsmRecallBytes, s->objectBytes);
    s->objectBytes = HiLo64{};
  });
  return 0;
}

}  // namespace node
