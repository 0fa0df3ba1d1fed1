// The client end of an import's administrative session on its own server,
// over the in-memory connection: verb framing, sign-on, commands and their
// responses. Every response is read by one item reader (message texts,
// numbered messages, tables, event records and the end of the response), so
// no item type can put the reading out of step, and no text is written past
// the work buffer that receives it.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "exportimport/ex.h"
#include "exportimport/ex_admsess.h"
#include "exportimport/ex_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "bitfile/bf.h"
#include "kernel/tr.h"

namespace {

// Fourth byte of a verb's header: XiBuildVerbHeader writes it and XiRecvVerb refuses a verb
// without it.
constexpr int kVerbMagic = 0xA5;
// In byte 2 this marks the twelve-byte header, whose real code stands at byte 4 and whose length
// stands at byte 8, four bytes each.
constexpr int kExtendedCode = 8;
constexpr int kIdentify = 29;
constexpr int kIdentifyResp = 30;
constexpr int kSignOn = 26;
constexpr int kSignOnResp = 28;
constexpr int kAuthResult = 17;
constexpr int kAdmCmd = 240;
constexpr int kAdmCmdResp = 241;
constexpr int kProtocolLevel = 103;
// Room for a message's text in the work buffer, behind the item's header.
constexpr uint32_t kTextRoom = 1496;
// Ten less than kTextRoom, since this item's header takes 12 bytes where a plain message has a
// 2-byte length.
constexpr uint32_t kHeaderTextRoom = 1486;

// Valid once XiRecvVerb has succeeded, which guarantees that the extended header's bytes are
// there.
uint32_t VerbCode(const unsigned char* verb) {
  return verb[2] == kExtendedCode ? GetFour(verb + 4) : verb[2];
}

// Skips `count` bytes of the response stream.
int Skip(void* endpoint, XiSessionBuffer* b, uint32_t count) {
  // Reads in pieces through a small stack buffer, so 600 bytes go as 256, 256 and 88, and a count
  // from the wire needs no allocation.
  unsigned char scratch[256];
  while (count > 0) {
    uint32_t n = count < sizeof(scratch) ? count : static_cast<uint32_t>(sizeof(scratch));
    int rc = GetCmdResponseBytes(endpoint, b, scratch, n);
    if (rc != 0) return rc;
    count -= n;
  }
  return 0;
}

// Leaves the value alone on failure, so callers set it beforehand.
int Two(void* endpoint, XiSessionBuffer* b, uint32_t* value) {
  unsigned char bytes[2];
  int rc = GetCmdResponseBytes(endpoint, b, bytes, 2);
  if (rc == 0) *value = GetTwo(bytes);
  return rc;
}

// Reads a text of `length` bytes into the item, at most `room` of it, cut
// back to the start of a UTF-8 character; the rest is skipped.
int ReadText(void* endpoint, XiSessionBuffer* b, uint32_t length, uint32_t room, XiRespItem* item) {
  // The item's text must hold room + 1 bytes, as the terminator goes behind a text that fills the
  // room.
  uint32_t keep = length <= room ? length : room;
  int rc = GetCmdResponseBytes(endpoint, b, item->text, keep);
  if (rc != 0) return rc;
  if (keep < length) {
    unsigned char next = 0;
    // Whether the cut splits a character shows in the first byte left out, so that byte is read
    // rather than skipped.
    rc = GetCmdResponseBytes(endpoint, b, &next, 1);
    if (rc != 0) return rc;
    // The first byte not kept is a continuation byte: the cut falls inside
    // a character, which goes whole.
    uint32_t cut = keep;
    // With room 1496 and a three-byte character at 1494, the next byte is its third: the loop
    // moves the cut from 1496 to 1495, and the test below takes the lead byte too, giving 1494.
    if ((next & 0xC0) == 0x80) {
      while (cut > 0 && (static_cast<unsigned char>(item->text[cut - 1]) & 0xC0) == 0x80) cut--;
      if (cut > 0 && static_cast<unsigned char>(item->text[cut - 1]) >= 0xC0) cut--;
    }
    // One less than the surplus, because the byte in next has already left the stream: a 1500-byte
    // text with 1496 kept skips 3.
    rc = Skip(endpoint, b, length - keep - 1);
    if (rc != 0) return rc;
    TRACE(TR_XI, "Response text of %u bytes cut to %u bytes.\n", length, cut);
    item->cut = 1;
    keep = cut;
  }
  item->text[keep] = '\0';
  item->textLength = keep;
  return 0;
}

}  // namespace

// The head of a table from behind its type byte: the column count, the
// header bytes and the column items with their headings.
int xiReadTableHead(void* endpoint, XiSessionBuffer* b, uint32_t* columns) {
  uint32_t headerLength = 0;
  *columns = 0;
  int rc = Two(endpoint, b, columns);
  // Each step runs if the one before succeeded; a failed read leaves a zero length that must not
  // be used.
  if (rc == 0) rc = Two(endpoint, b, &headerLength);
  if (rc == 0) rc = Skip(endpoint, b, headerLength);
  for (uint32_t i = 0; rc == 0 && i < *columns; i++) {
    // Five bytes per column, the last two being the length of the heading that follows.
    unsigned char column[5];
    rc = GetCmdResponseBytes(endpoint, b, column, 5);
    if (rc == 0) rc = Skip(endpoint, b, GetTwo(column + 3));
  }
  return rc;
}

// The value items of a table up to and with its end-of-table item.
int xiSkipTableValues(void* endpoint, XiSessionBuffer* b) {
  for (;;) {
    // Value items and the end-of-table item are both six bytes with the type included, so one read
    // serves either. This 255 ends the table; the 255 that ends the response is a separate item
    // with six bytes behind its type.
    unsigned char value[6];
    int rc = GetCmdResponseBytes(endpoint, b, value, 6);
    if (rc != 0) return rc;
    if (value[0] == 255) return 0;
    rc = Skip(endpoint, b, GetTwo(value + 4));
    if (rc != 0) return rc;
  }
}

namespace {

}  // namespace

// The length counts the whole verb, these four bytes included, and must fit in two bytes; this
// writes the short header form.
void XiBuildVerbHeader(unsigned char* buffer, uint32_t length, int code) {
  SetTwo(buffer, length);
  buffer[2] = static_cast<unsigned char>(code);
  buffer[3] = kVerbMagic;
}

// Reads the header first and then as many bytes as it announces. Returns -5 for a malformed or
// oversized verb and -8 when receiving fails.
int XiRecvVerb(void* endpoint, unsigned char* buffer, uint32_t size) {
  if (buffer == nullptr || size < 4) {
    outMsgf(683);
    return -5;
  }
  if (xiRecv(endpoint, buffer, 4) != 0) {
    outMsgf(679);
    return -8;
  }
  if (buffer[3] != kVerbMagic) {
    outMsgf(684, static_cast<int>(buffer[3]));
    return -5;
  }
  uint32_t length = GetTwo(buffer);
  uint32_t have = 4;
  if (buffer[2] == kExtendedCode) {
    if (size < 12) {
      outMsgf(683);
      return -5;
    }
    if (xiRecv(endpoint, buffer + 4, 8) != 0) {
      outMsgf(679);
      return -8;
    }
    // The extended header's own length replaces the two-byte one read above.
    length = GetFour(buffer + 8);
    have = 12;
    // A length below the header size would wrap in the subtractions done here and in
    // GetCmdResponseBytes.
    if (length < 12) {
      outMsgf(684, static_cast<int>(buffer[3]));
      return -5;
    }
  } else if (length < 4) {
    outMsgf(684, static_cast<int>(buffer[3]));
    return -5;
  }
  // Must come before the body is received, since the length is the sender's claim and the buffer
  // has size bytes.
  if (length > size) {
    outMsgf(683);
    return -5;
  }
  if (length > have && xiRecv(endpoint, buffer + have, static_cast<int32_t>(length - have)) != 0) {
    outMsgf(679);
    return -8;
  }
  return 0;
}

// Runs the exchange in fixed order: Identify, its response, SignOn, SignOnResp, AuthResult.
// Returns 0 when admitted, -10 when refused, and -5 or -8 for protocol or connection errors.
int XiSignOn(void* endpoint, const char* name, int sessionType, int clientKind) {
  unsigned char verb[256];
  XiBuildVerbHeader(verb, 4, kIdentify);
  if (xiSend(endpoint, verb, 4) != 0 || xiFlush(endpoint) != 0) {
    outMsgf(678, kIdentify);
    return -8;
  }
  unsigned char answer[175];
  int rc = XiRecvVerb(endpoint, answer, sizeof(answer));
  if (rc != 0) return rc;
  if (VerbCode(answer) != kIdentifyResp) {
    outMsgf(680, __FILE__, __LINE__, static_cast<int>(VerbCode(answer)), kIdentifyResp);
    return -5;
  }

  char platform[OUT_MAX_MESSAGE + 1] = "";
  // The platform text is the text of RESP_SERVER.
  int platformLength = outFmtMsgf(platform, 25312);
  if (platformLength < 0) platformLength = 0;
  // With both texts held to 64 bytes, the verb is at most 42 + 64 + 64 + 5 = 175 bytes and fits
  // its 256-byte buffer.
  if (platformLength > 64) platformLength = 64;
  size_t nameLength = name != nullptr ? std::strlen(name) : 0;
  if (nameLength > 64) nameLength = 64;
  std::memset(verb, 0, sizeof(verb));
  uint32_t at = 0;
  unsigned char* variable = verb + 42;
  verb[4] = kProtocolLevel;
  // Each text is described by an offset, counted from byte 42, and a length. A 10-byte platform
  // and an 8-byte name give offsets 0, 10 and 18, and a verb of 42 + 23 = 65 bytes.
  SetTwo(verb + 5, at);
  SetTwo(verb + 7, static_cast<uint32_t>(platformLength));
  std::memcpy(variable + at, platform, static_cast<size_t>(platformLength));
  at += static_cast<uint32_t>(platformLength);
  verb[9] = static_cast<unsigned char>(sessionType);
  verb[10] = static_cast<unsigned char>(clientKind);
  SetTwo(verb + 11, at);
  SetTwo(verb + 13, static_cast<uint32_t>(nameLength));
  if (nameLength > 0) std::memcpy(variable + at, name, nameLength);
  at += static_cast<uint32_t>(nameLength);
  SetTwo(verb + 15, at);
  // An empty text: it shares its offset with the next one and does not advance it.
  SetTwo(verb + 17, 0);
  verb[19] = 1;
  SetTwo(verb + 20, at);
  SetTwo(verb + 22, 5);
  std::memcpy(variable + at, "AMENG", 5);
  at += 5;
  verb[24] = '*';
  verb[25] = '?';
  // The header comes last because the total length is known only now and the memset above cleared
  // the earlier one.
  XiBuildVerbHeader(verb, 42 + at, kSignOn);
  if (xiSend(endpoint, verb, static_cast<int32_t>(42 + at)) != 0 || xiFlush(endpoint) != 0) {
    outMsgf(678, kSignOn);
    return -8;
  }
  unsigned char reply[512];
  rc = XiRecvVerb(endpoint, reply, sizeof(reply));
  if (rc != 0) return rc;
  // A refused sign-on is answered with AuthResult alone.
  if (VerbCode(reply) != kSignOnResp && VerbCode(reply) != kAuthResult) {
    outMsgf(680, __FILE__, __LINE__, static_cast<int>(VerbCode(reply)), kSignOnResp);
    return -5;
  }
  // After a SignOnResp the verdict is still to come; in a refusal it is already in reply.
  if (VerbCode(reply) == kSignOnResp) rc = XiRecvVerb(endpoint, reply, sizeof(reply));
  if (rc != 0) return rc;
  if (VerbCode(reply) != kAuthResult) {
    outMsgf(680, __FILE__, __LINE__, static_cast<int>(VerbCode(reply)), kAuthResult);
    return -5;
  }
  // The length test comes first, as a shorter verb would leave byte 11 with old buffer content.
  if (GetTwo(reply) >= 12 && reply[11] == 1) return 0;
  outMsgf(681);
  return -10;
}

// Sends no verb: the connection is simply aborted, so the endpoint is finished afterwards.
int XiSignOff(void* endpoint) {
  xiAbort(endpoint);
  return 0;
}

int XiSendCommand(void* endpoint, const char* command, const char* displayText) {
  // Trace and messages show displayText when the caller gives one; the verb carries the command
  // itself.
  const char* shown = displayText != nullptr ? displayText : command;
  TRACE(TR_XI, "Sending Command: %s.\n", shown != nullptr ? shown : "");
  size_t length = command != nullptr ? std::strlen(command) : 0;
  // The 10 bytes are the four-byte header and six fixed bytes in front of the command text.
  if (length > XI_VERB_BUFFER_SIZE - 10) {
    outMsgf(682, kAdmCmd, shown);
    return -8;
  }
  unsigned char* verb = static_cast<unsigned char*>(PK_ALLOC(length + 10));
  if (verb == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "AdmCmd", static_cast<int>(length + 10));
    return -3;
  }
  XiBuildVerbHeader(verb, static_cast<uint32_t>(length + 10), kAdmCmd);
  SetTwo(verb + 4, 0);
  SetTwo(verb + 6, static_cast<uint32_t>(length));
  verb[8] = 1;
  verb[9] = 0;
  if (length > 0) std::memcpy(verb + 10, command, length);
  // The result is kept rather than returned here, so that the wipe and the free run after a failed
  // send too.
  int rc = xiSend(endpoint, verb, static_cast<int32_t>(length + 10)) != 0 || xiFlush(endpoint) != 0 ? -8 : 0;
  pkWipe(verb, length + 10);  // the command may carry a password
  PK_FREE(verb);
  if (rc != 0) outMsgf(682, kAdmCmd, shown);
  return rc;
}

XiSessionBuffer* CreateSessionBuffer() {
  auto* b = static_cast<XiSessionBuffer*>(PK_ALLOC(sizeof(XiSessionBuffer)));
  if (b == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "xiSessionBuffer", static_cast<int>(sizeof(XiSessionBuffer)));
    return nullptr;
  }
  b->verb = static_cast<unsigned char*>(PK_ALLOC(XI_VERB_BUFFER_SIZE));
  if (b->verb == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "query buffer", XI_VERB_BUFFER_SIZE);
    PK_FREE(b);
    return nullptr;
  }
  // Nothing unread, which makes the first GetCmdResponseBytes call receive a verb.
  b->cursor = 0;
  b->remaining = 0;
  return b;
}

void DestroySessionBuffer(XiSessionBuffer* b) {
  if (b == nullptr) return;
  PK_FREE(b->verb);
  PK_FREE(b);
}

// Presents the payloads of successive AdmCmdResp verbs as one byte stream, so an item may span
// verbs: with 2 bytes left and 6 wanted, it copies 2, receives the next verb and copies 4. Unread
// bytes stay in b, so one buffer must serve the whole response.
int GetCmdResponseBytes(void* endpoint, XiSessionBuffer* b, void* destination, uint32_t count) {
  auto* out = static_cast<unsigned char*>(destination);
  while (count > 0) {
    if (b->remaining == 0) {
      int rc = XiRecvVerb(endpoint, b->verb, XI_VERB_BUFFER_SIZE);
      if (rc != 0) return rc;
      if (VerbCode(b->verb) != kAdmCmdResp) {
        outMsgf(680, __FILE__, __LINE__, static_cast<int>(VerbCode(b->verb)), kAdmCmdResp);
        return -5;
      }
      bool extended = b->verb[2] == kExtendedCode;
      uint32_t header = extended ? 12 : 4;
      uint32_t length = extended ? GetFour(b->verb + 8) : GetTwo(b->verb);
      b->cursor = header;
      // Cannot wrap, as XiRecvVerb refuses a length below the header size. A verb without payload
      // leaves 0 here and the loop receives another.
      b->remaining = length - header;
      continue;
    }
    uint32_t n = count < b->remaining ? count : b->remaining;
    std::memcpy(out, b->verb + b->cursor, n);
    out += n;
    b->cursor += n;
    b->remaining -= n;
    count -= n;
  }
  return 0;
}

int XiReadRespItem(void* endpoint, XiSessionBuffer* b, XiRespItem* item) {
  return xiReadRespItemOf(endpoint, b, item, 1);
}

// With wholeTable 0 the stream is left at the table's first value item, and the caller must read
// through the end-of-table item before asking for the next item. The kind may be set even when a
// read failed, so check the return value first.
int xiReadRespItemOf(void* endpoint, XiSessionBuffer* b, XiRespItem* item, int wholeTable) {
  item->kind = XI_ITEM_OTHER;
  item->text[0] = '\0';
  item->textLength = 0;
  item->cut = 0;
  item->returnCode = 0;
  item->columns = 0;
  unsigned char type = 0;
  int rc = GetCmdResponseBytes(endpoint, b, &type, 1);
  if (rc != 0) return rc;
  item->type = type;
  switch (type) {
    case 1:
    case 4: {
      uint32_t length = 0;
      rc = Two(endpoint, b, &length);
      if (rc == 0) rc = ReadText(endpoint, b, length, kTextRoom, item);
      item->kind = XI_ITEM_MESSAGE;
      return rc;
    }
    case 3: {
      unsigned char header[12];
      rc = GetCmdResponseBytes(endpoint, b, header, sizeof(header));
      // The text length is in the last two of the twelve header bytes.
      if (rc == 0) rc = ReadText(endpoint, b, GetTwo(header + 10), kHeaderTextRoom, item);
      item->kind = XI_ITEM_MESSAGE;
      return rc;
    }
    case 2: {
      item->kind = XI_ITEM_TABLE;
      uint32_t columns = 0;
      rc = xiReadTableHead(endpoint, b, &columns);
      item->columns = static_cast<int32_t>(columns);
      if (rc == 0 && wholeTable) rc = xiSkipTableValues(endpoint, b);
      return rc;
    }
    case 5: {
      // 73 bytes counted from the type byte; ten lengths at 20, 24, ... 56.
      unsigned char record[72];
      rc = GetCmdResponseBytes(endpoint, b, record, sizeof(record));
      uint32_t variable = 0;
      // The offsets count the type byte, which is not in record, hence the minus 1: the length at
      // 20 is read from record[19].
      for (int at = 20; rc == 0 && at <= 56; at += 4) variable += GetTwo(record + at - 1);
      if (rc == 0) rc = Skip(endpoint, b, variable);
      item->kind = XI_ITEM_EVENT;
      return rc;
    }
    case 255: {
      unsigned char end[6];
      rc = GetCmdResponseBytes(endpoint, b, end, sizeof(end));
      item->kind = XI_ITEM_END;
      // The two bytes are taken as signed, so 0xFFFF becomes -1.
      item->returnCode = static_cast<int16_t>(GetTwo(end));
      return rc;
    }
    default:
      return 0;
  }
}

// Collects a whole response. Returns -1 if it held a table, otherwise the server's return code or
// a read error. If *handle is not null on return, even after an error, the caller frees it with
// XiFreeRespHandle.
int XiGetCmdResponse(void* endpoint, XiRespHandle** handle) {
  if (handle == nullptr) return -7;
  *handle = static_cast<XiRespHandle*>(PK_ALLOC(sizeof(XiRespHandle)));
  if (*handle == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "XiRespHandle", static_cast<int>(sizeof(XiRespHandle)));
    return -3;
  }
  std::memset(*handle, 0, sizeof(XiRespHandle));
  XiSessionBuffer* b = CreateSessionBuffer();
  if (b == nullptr) {
    XiFreeRespHandle(handle);
    return -3;
  }
  auto* item = static_cast<XiRespItem*>(PK_ALLOC(sizeof(XiRespItem)));
  if (item == nullptr) {
    DestroySessionBuffer(b);
    outMsgf(132, __FILE__, __LINE__, "XiRespItem", static_cast<int>(sizeof(XiRespItem)));
    return -3;
  }
  int rc = 0;
  for (;;) {
    // Tables are read through although their values are dropped, since bytes left on the
    // connection would be taken for the next command's response.
    rc = XiReadRespItem(endpoint, b, item);
    if (rc != 0) break;
    if (item->kind == XI_ITEM_MESSAGE) {
      // The new list is stored after the null test, so a failure keeps the earlier messages
      // reachable for freeing.
      char** list = AddString(item->text, (*handle)->messages);
      if (list == nullptr) {
        rc = -3;
        break;
      }
      (*handle)->messages = list;
      (*handle)->count++;
    } else if (item->kind == XI_ITEM_TABLE) {
      (*handle)->table = 1;
    } else if (item->kind == XI_ITEM_END) {
      (*handle)->returnCode = item->returnCode;
      break;
    }
  }
  PK_FREE(item);
  DestroySessionBuffer(b);
  if (rc != 0) return rc;
  return (*handle)->table ? -1 : (*handle)->returnCode;
}

void XiFreeRespHandle(XiRespHandle** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  if ((*handle)->messages != nullptr) PK_FREE((*handle)->messages);
  PK_FREE(*handle);
  *handle = nullptr;
}

// ---------------------------------------------------------------------------
// Import transactions
// ---------------------------------------------------------------------------

namespace {

constexpr int kEndTxn = 19;

// Resets the record only; the transaction itself must already be ended or aborted. The caller
// holds the mutex.
void ClearTxn(XiParms* r) {
  r->txn = nullptr;
  r->txnOpen = 0;
  r->txnObjects = r->txnBackups = r->txnArchives = r->txnSpaceManaged = 0;
  r->txnBytes = 0;
}

// Begins a transaction (the record's mutex held): 0, or -12 after 686.
int BeginTxn(XiParms* r) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != TM_OK || t == nullptr) {
    outMsgf(686, r->processName);
    ClearTxn(r);
    return -12;
  }
  ClearTxn(r);
  r->txn = t;
  r->txnOpen = 1;
  return 0;
}

}  // namespace

// Called before each object, to make sure a transaction is open for it, committing the current one
// first if it is full.
int XiCheckTransaction(void* endpoint, XiParms* r, uint64_t objectBytes) {
  pkAcquireMutex(&r->mutex);
  int rc = 0;
  if (!r->txnOpen) {
    rc = BeginTxn(r);
  } else {
    // Counts the object before this one. With objectLimit 2 the first call begins, the second
    // counts 1, and the third counts 2 and commits, so two objects share a transaction.
    r->txnObjects++;
    // The byte test looks ahead: with byteLimit 1000 and 900 bytes held, an object of 100 still
    // fits and one of 200 goes to a new transaction.
    bool commit = r->commitNow != 0 || static_cast<int32_t>(r->txnObjects) >= r->objectLimit ||
                  r->txnBytes + objectBytes > r->byteLimit;
    if (commit) {
      r->commitNow = 0;
      // XiCommitTransaction takes this mutex itself, so it must be released for the call.
      pkReleaseMutex(&r->mutex);
      rc = XiCommitTransaction(endpoint, r);
      if (rc != 0) outMsgf(687, r->processName);
      pkAcquireMutex(&r->mutex);
      if (rc == 0) rc = BeginTxn(r);
    }
  }
  r->commitNow = 0;
  pkReleaseMutex(&r->mutex);
  return rc;
}

int XiGetEndTxn(void* endpoint, int* vote, int* reason) {
  unsigned char verb[6];
  int rc = XiRecvVerb(endpoint, verb, sizeof(verb));
  if (rc != 0) return rc;
  // A verb shorter than six bytes would leave the vote and reason unset.
  if (VerbCode(verb) != kEndTxn || GetTwo(verb) < 6) {
    outMsgf(680, __FILE__, __LINE__, static_cast<int>(VerbCode(verb)), kEndTxn);
    return -5;
  }
  *vote = verb[4];
  *reason = verb[5];
  return 0;
}

// Ends the open object, sends this side's vote, waits for the server's, and then ends or aborts
// the local transaction accordingly.
int XiCommitTransaction(void* endpoint, XiParms* r) {
  // Copies what is needed and lets go, so the mutex is not held while waiting on the connection.
  pkAcquireMutex(&r->mutex);
  bool open = r->txnOpen != 0;
  tmTxnDesc* t = r->txn;
  int merge = r->mergeFileSpaces;
  pkReleaseMutex(&r->mutex);
  if (!open) {
    outMsgf(688, r->processName);
    return -12;
  }
  if (r->bfSession != nullptr) {
    uint64_t size = 0;
    if (bfEndObject(r->bfSession, &size) != 0) return -7;
  }
  int result = 0;
  int skipped = 0;
  unsigned char verb[6];
  XiBuildVerbHeader(verb, 6, kEndTxn);
  verb[4] = 1;
  verb[5] = 0;
  if (xiSend(endpoint, verb, 6) != 0 || xiFlush(endpoint) != 0) {
    outMsgf(678, kEndTxn);
    result = -8;
  } else {
    int vote = 0, reason = 0;
    result = XiGetEndTxn(endpoint, &vote, &reason);
    if (result == 0 && vote != 1) {
      // These two no votes still end the transaction normally: a skipped object adds one to
      // errors, while a duplicate under merge adds nothing.
      if (reason == XI_TXN_SKIPPED || (reason == XI_TXN_DUPLICATE && merge)) {
        skipped = reason == XI_TXN_SKIPPED ? 1 : 0;
      } else {
        outMsgf(690, r->processName, reason);
        // A no vote with reason 0 becomes -12, since 0 would read as success and commit.
        result = reason != 0 ? reason : -12;
      }
    }
  }
  if (result != 0) {
    tmAbort(t);
  } else {
    char tid[TM_TSN_TEXT_SIZE] = "";
    // The identifier is put into text while the transaction still exists, for the messages after
    // tmEnd.
    tmPrtTid(t, tid);
    int rc = tmEnd(t);
    if (rc == TM_ABORTED) {
      outMsgf(2184, tid, r->processName);
      result = -12;
    } else if (rc != TM_OK) {
      outMsgf(107, __FILE__, __LINE__, tid);
      result = -7;
    }
  }
  pkAcquireMutex(&r->mutex);
  // Totals grow only after a successful commit, so aborted work is not counted.
  if (result == 0) {
    r->backups += r->txnBackups;
    r->archives += r->txnArchives;
    r->spaceManaged += r->txnSpaceManaged;
    r->bytes += r->txnBytes;
    r->errors += static_cast<uint32_t>(skipped);
  }
  // Done for either outcome, because t has been ended or aborted and must not be used again.
  ClearTxn(r);
  pkReleaseMutex(&r->mutex);
  return result;
}

// Drops the open transaction without a word to the server and without adding to the totals; -12
// means none was open.
int XiRollbackTransaction(XiParms* r) {
  pkAcquireMutex(&r->mutex);
  bool open = r->txnOpen != 0;
  tmTxnDesc* t = r->txn;
  pkReleaseMutex(&r->mutex);
  if (!open) return -12;
  if (r->bfSession != nullptr) {
    uint64_t size = 0;
    // The result is ignored, as the abort follows in either case.
    bfEndObject(r->bfSession, &size);
  }
  tmAbort(t);
  pkAcquireMutex(&r->mutex);
  ClearTxn(r);
  pkReleaseMutex(&r->mutex);
  return 0;
}
