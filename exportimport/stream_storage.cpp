// The export stream over its two carriers: a self-describing stream on
// sequential volumes of the bitfile layer, or the raw bytes of a server
// session. The writing half writes records and turns an object's stored
// data into data records while the bitfile layer retrieves it (completing a
// backup record from the object header in front of the data); the reading
// half reads records back, gives a record header back when an object has no
// data, hands an object's data records to the bitfile layer as it stores the
// object, and skips objects that are not imported.
//
// The reader's buffer holds a whole data record with its header (32772
// bytes); a data record of a length outside 4 to 32772 is a failed read,
// never a read past the buffer.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bitfile/bf.h"
#include "exportimport/ex.h"
#include "exportimport/ex_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"
#include "contract/sm.h"
#include "verb/vb.h"
#include "storage/ss.h"
#include "storage/ss_records.h"

namespace {

constexpr uint32_t kHeader = XI_RECORD_HEADER_LENGTH;
// The verb code that QueueDelayedRec demands in byte 2 of an object header before it takes texts
// from it.
constexpr int kBackInsNormEnhanced = 197;
// Length of a backup record's fixed part, bytes 0 to 90. The offsets of its texts count from here.
constexpr uint32_t kBackupVarStart = 91;

// The bitfile codes of each operation and their messages.
enum Op { kOpenOut, kOpenIn, kWrite, kRead, kCloseOut, kStore, kRetrieve, kOps };
// The messages are indexed by Op, so the order of the enumerators is the order of the columns. A
// zero means that the code has no message of its own for that operation.
struct CodeRow {
  int code;
  int message[kOps];
};
// The same code can read differently by operation: 5 gives 664 for a read and 674 for a retrieve,
// while for a store its entry is zero and MessageFor falls back to 661.
constexpr CodeRow kCodes[] = {
    {2, {692, 0, 692, 0, 0, 667, 0}},
    {3, {0, 0, 0, 0, 0, 666, 0}},
    {4, {0, 0, 0, 0, 0, 0, 655}},
    {5, {0, 0, 0, 664, 0, 0, 674}},
    {6, {0, 0, 0, 664, 0, 0, 674}},
    {7, {662, 0, 662, 0, 662, 668, 0}},
    {8, {663, 663, 663, 663, 663, 669, 669}},
    {13, {0, 0, 0, 0, 0, 667, 0}},
    {23, {0, 0, 0, 0, 0, 667, 0}},
    {14, {0, 0, 0, 0, 0, 670, 670}},
    {15, {797, 797, 797, 797, 797, 670, 670}},
    {16, {796, 796, 0, 0, 0, 796, 796}},
    {17, {796, 796, 0, 0, 0, 796, 796}},
    {18, {619, 619, 0, 0, 0, 619, 619}},
    {40, {0, 0, 0, 0, 0, 665, 0}},
    {41, {795, 795, 0, 0, 0, 0, 0}},
    {43, {799, 799, 799, 799, 799, 0, 0}},
    {60, {778, 778, 0, 0, 0, 0, 0}},
    {61, {779, 779, 0, 0, 0, 0, 0}},
    {62, {0, 4707, 0, 4707, 0, 0, 0}},
    {70, {0, 798, 0, 798, 0, 0, 0}},
    {71, {0, 798, 0, 798, 0, 0, 0}},
    {72, {0, 798, 0, 798, 0, 0, 0}},
    {83, {660, 660, 660, 660, 660, 660, 660}},
    {84, {0, 0, 0, 0, 0, 660, 660}},
    {85, {0, 0, 0, 0, 0, 671, 0}},
    {86, {0, 0, 0, 0, 0, 672, 0}},
    {88, {0, 0, 0, 0, 0, 2185, 2185}},
    {90, {0, 0, 0, 0, 0, 662, 0}},
};

// 661 is the general message. Callers compare the result with it to write the raw code to the
// diagnostics first, since ReportCode does not pass the code to the message.
int MessageFor(Op op, int code) {
  for (const CodeRow& row : kCodes)
    if (row.code == code && row.message[op] != 0) return row.message[op];
  return 661;
}

// Reports a bitfile code of an operation with the message of the table.
void ReportCode(XiParms* r, Op op, int code, const char* pool) {
  int message = MessageFor(op, code);
  // The messages take different arguments, so a new number in the table needs a case here if it
  // takes more than the process name.
  switch (message) {
    case 778:
    case 779: outMsgf(message, r->processName, r->devClass); break;
    case 4707: outMsgf(message, "Import"); break;
    case 665:
    case 666:
    case 667:
    case 668:
    case 671:
    // These messages stand only in the store column, where XiImportObjectExact passes the pool
    // name. A null name is shown as an empty one.
    case 672: outMsgf(message, r->processName, pool != nullptr ? pool : ""); break;
    case 2185: outMsgf(message, r->processName); break;
    default: outMsgf(message, r->processName); break;
  }
}

// The raw bytes of the session carrier (exportimport/server_import.cpp): an
// export to another server writes on its outbound session.
int SessionWrite(XiParms* r, const unsigned char* data, uint32_t length) {
  // An outbound session takes precedence over the process's own session when both are set.
  if (r->outbound != nullptr) return smXiWriteExportData(r->outbound, data, length);
  return smXiSessionWrite(r->session, data, length);
}

int SessionRead(XiParms* r, unsigned char* buffer, uint32_t length) {
  return smXiReadImportData(r->session, buffer, length);
}

// Reads `length` bytes from the carrier (no pushed-back bytes involved).
int ReadCarrier(XiParms* r, unsigned char* buffer, uint32_t length) {
  // A request for nothing succeeds without touching the carrier. XiReadImportData depends on this
  // when the pushed-back bytes already fill its request.
  if (length == 0) return 0;
  // Both carriers report their own failure in this function, so callers just pass -1 on and need
  // no second message.
  if (r->session != nullptr) {
    if (SessionRead(r, buffer, length) != 0) {
      outMsgf(664, r->processName);
      return -1;
    }
    return 0;
  }
  int rc = bfReadSdData(static_cast<asSdStream*>(r->stream), buffer, static_cast<int32_t>(length));
  if (rc != 0) {
    ReportCode(r, kRead, rc, nullptr);
    return -1;
  }
  return 0;
}

// The media events of the process's bitfile session, in the process
// record's terms.
void MediaEventCallback(void* owner, int type, void* record) {
  auto* r = static_cast<XiParms*>(owner);
  if (r == nullptr || record == nullptr) return;
  XiMediaEventInfo event{};
  // The type decides what the record points to: 1 and 2 come with a mount point wait, and the
  // other types are read as a volume event.
  if (type == 1 || type == 2) {
    const auto* mp = static_cast<const ssMpWaitEvent*>(record);
    event = XiMediaEventInfo{mp->poolId, mp->poolName, mp->waitKind, mp->inputName, mp->outputName};
  } else {
    const auto* v = static_cast<const ssVolEventRecord*>(record);
    // These types concern an input volume and fill the input name with kind 1. The remaining ones
    // fill the output name with kind 2.
    bool input = type == 3 || type == 4 || type == 7 || type == 8 || type == 20 || type == 21;
    event = XiMediaEventInfo{v->poolId, v->poolName, input ? 1 : 2, input ? v->volName : nullptr,
                             input ? nullptr : v->volName};
  }
  // The event lives on this stack frame and its names point into the bitfile layer's record, so it
  // is built anew for this one call.
  XiMediaEvent(r, type, &event);
}

// Needed for a server carrier too: objects are retrieved and stored through this session even when
// the stream itself does not go to volumes.
int BeginBitfileSession(XiParms* r) {
  if (bfBeginSession(0, &r->bfSession) != 0 || r->bfSession == nullptr) {
    r->bfSession = nullptr;
    outMsgf(660, r->processName);
    return -1;
  }
  // The process record is registered as the owner that MediaEventCallback gets back, so it has to
  // outlive the bitfile session.
  bfRegisterEventFunc(r->bfSession, MediaEventCallback, r->processNumber, r);
  return 0;
}

void EndBitfileSession(XiParms* r) {
  if (r->bfSession != nullptr) bfEndSession(r->bfSession);
  r->bfSession = nullptr;
}

// pushedData says that the I/O buffer holds bytes to be read again, ioBufBytes how many.
// dataRecPending says that a data record's header was read but its data was not begun, and
// dataLeft counts the data bytes still on the carrier.
void ClearReader(XiParms* r) {
  r->pushedData = 0;
  r->dataRecPending = 0;
  r->ioBufBytes = 0;
  r->dataLeft = 0;
}

// A headerLength of 0 means that no object header is expected, -1 that one may come with a length
// not yet known, and a positive value is the length expected. The queue's buffer stays allocated
// for the next record.
void ClearWriter(XiParms* r) {
  r->headerLength = 0;
  r->collectedCount = 0;
  r->consumed = 0;
  r->queuedRec = 0;
  r->queuedLength = 0;
  r->expectedBytes = 0;
  r->savedBytes = 0;
}

// A buffer left from an earlier open is used again. Records pass through it on their way to a
// volume, and record headers are read into it.
int AllocIoBuffer(XiParms* r, const char* name) {
  if (r->ioBuffer == nullptr) r->ioBuffer = static_cast<unsigned char*>(PK_ALLOC(XI_IO_BUFFER_SIZE));
  if (r->ioBuffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, name, static_cast<int>(XI_IO_BUFFER_SIZE));
    return -3;
  }
  return 0;
}

const char* const* VolumeNames(XiParms* r) { return const_cast<const char* const*>(r->volumes); }

// Called ahead of an object's data, so that the completed backup record precedes its data records
// in the stream. The flag falls before the write, so a failed record is not sent a second time.
int WriteQueued(XiParms* r) {
  if (!r->queuedRec) return 0;
  r->queuedRec = 0;
  return XiWriteExportData(r, r->queuedBuffer, static_cast<uint32_t>(r->queuedLength));
}

// Writes object data, `prefix` first, as data records of at most 32764
// data bytes.
int WriteDataRecords(XiParms* r, const unsigned char* data, uint32_t length, const unsigned char* prefix = nullptr,
                     uint32_t prefixLength = 0) {
  // With no prefix, 70000 bytes become three records of 32764, 32764 and 4472 data bytes. Empty
  // input writes no record.
  unsigned char record[XI_MAX_RECORD_SIZE];
  while (length + prefixLength > 0) {
    uint32_t n = 0;
    uint32_t p = prefixLength < XI_MAX_DATA_BYTES ? prefixLength : XI_MAX_DATA_BYTES;
    if (p > 0) std::memcpy(record + kHeader, prefix, p);
    prefix += p;
    prefixLength -= p;
    n = p;
    // The data fills what the prefix left free: after a prefix of 4 bytes the first record still
    // takes up to 32760 bytes of data.
    uint32_t d = length < XI_MAX_DATA_BYTES - n ? length : XI_MAX_DATA_BYTES - n;
    if (d > 0) std::memcpy(record + kHeader + n, data, d);
    data += d;
    length -= d;
    n += d;
    XiBuildRecordHeader(record, n + kHeader, XI_DataRec);
    if (XiWriteExportData(r, record, n + kHeader) != 0) return -1;
  }
  return 0;
}

// Keeps a piece of an object header that arrives in pieces.
int SaveObjectHeader(XiParms* r, const unsigned char* data, int32_t length) {
  // The first piece allocates the buffer, so headerLength must be known by then. While pieces
  // arrive, savedBytes counts those kept and expectedBytes those still to come.
  if (r->savedHeader == nullptr) {
    if (r->headerLength <= 0) return -1;
    r->savedHeader = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(r->headerLength)));
    if (r->savedHeader == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "pushVerb", r->headerLength);
      return -3;
    }
    r->savedHeaderSize = r->headerLength;
    r->savedBytes = 0;
    r->expectedBytes = r->headerLength;
  }
  int32_t room = r->savedHeaderSize - r->savedBytes;
  // Bytes beyond the allocated size are dropped, so the buffer's size holds whatever the length of
  // a piece.
  int32_t n = length < room ? length : room;
  if (n > 0) std::memcpy(r->savedHeader + r->savedBytes, data, static_cast<size_t>(n));
  r->savedBytes += n;
  r->expectedBytes -= n;
  return 0;
}

// Stores one text and its pair and moves the end of the variable part. With varLength 10 and a
// text of 5 bytes, the pair becomes (10, 5), the text starts at record byte 101 and varLength
// becomes 15. The caller must have checked the room.
void AppendText(unsigned char* record, uint32_t* varLength, uint32_t pairAt, const unsigned char* text,
                uint32_t length, bool convert) {
  SetTwo(record + pairAt, *varLength);
  SetTwo(record + pairAt + 2, length);
  unsigned char* to = record + kBackupVarStart + *varLength;
  if (length > 0) std::memcpy(to, text, length);
  if (convert && !psHasUnicodeTag(reinterpret_cast<const char*>(to), static_cast<int>(length)))
    ConvertToEbcdic(to, static_cast<int>(length));
  *varLength += length;
}

// Completes the delayed backup record from the object header and queues it.
int QueueDelayedRec(XiParms* r, const unsigned char* data, int32_t length) {
  // The data is the whole header if it came in one piece. Otherwise it is the last piece, which is
  // added to the saved ones before the header is examined.
  const unsigned char* header = data;
  int32_t headerLength = length;
  if (r->savedHeader != nullptr) {
    if (SaveObjectHeader(r, data, length) != 0) return -2;
    header = r->savedHeader;
    headerLength = r->savedBytes;
  }
  int rc = 0;
  // The length is tested first because the bytes read below reach up to offset 77, and the texts
  // start at 104.
  if (headerLength < 104 || header[3] != 0xA5 || header[2] != kBackInsNormEnhanced) {
    OUT_DIAG("Export found magic %2.2x, verb type %2.2x\n", headerLength >= 4 ? header[3] : 0,
             headerLength >= 4 ? header[2] : 0);
    rc = -2;
  } else {
    // The header's texts, each checked against the header itself and the
    // record's room.
    uint32_t varLength = static_cast<uint32_t>(r->delayedVarLength);
    uint32_t fixed = 104;  // the header's variable area
    // Two pairs are taken over: the one at 74 goes to the record's pair at 81, and the one at 9 to
    // the pair at 85.
    uint32_t o1 = GetTwo(header + 74), l1 = GetTwo(header + 76);
    uint32_t o2 = GetTwo(header + 9), l2 = GetTwo(header + 11);
    uint64_t room = XI_MAX_RECORD_SIZE - kBackupVarStart - varLength;
    // The parts of the pairs are 16-bit values, so a sum is at most 104 + 65535 + 65535 = 131174
    // and cannot wrap in 32 bits. The room is tested for both texts together, since they are
    // appended one after the other.
    if (fixed + o1 + l1 > static_cast<uint32_t>(headerLength) || fixed + o2 + l2 > static_cast<uint32_t>(headerLength) ||
        static_cast<uint64_t>(l1) + l2 > room) {
      OUT_DIAG("Invalid Object Header Encountered.~");
      rc = -2;
    } else {
      // The second call relies on the varLength moved by the first, so the second text lies
      // directly behind the first. Only the second one is converted to EBCDIC.
      AppendText(r->delayedRec, &varLength, 81, header + fixed + o1, l1, false);
      AppendText(r->delayedRec, &varLength, 85, header + fixed + o2, l2, true);
      r->delayedRec[89] = header[61];
      r->delayedRec[90] = header[62];
      // The header can be built only now, because the record's length depends on the texts just
      // added.
      XiBuildRecordHeader(r->delayedRec, kBackupVarStart + varLength, r->delayedType);
      // The record is queued rather than written, and QueueDataRecords sends it before the
      // object's first data record.
      int q = XiQueueExportRecord(r, r->delayedRec, kBackupVarStart + varLength);
      if (q != 0) {
        TRACE(TR_XI, "Export error %d queuing xiBackRec.\n", q);
        rc = -2;
      }
    }
  }
  // Runs for a refused header as well as a good one, so that the next object does not start with
  // this one's saved bytes.
  r->storedHeader = 0;
  if (r->savedHeader != nullptr) PK_FREE(r->savedHeader);
  r->savedHeader = nullptr;
  r->savedHeaderSize = r->savedBytes = r->expectedBytes = 0;
  return rc;
}

}  // namespace

// The data callback of an object's retrieval.
int QueueDataRecords(void* context, const unsigned char* data, int32_t length) {
  // The retrieve may cut the object anywhere, so the progress through its header is kept in the
  // process record between calls. Once headerLength is 0 the rest of the object passes straight
  // into data records.
  auto* r = static_cast<XiParms*>(context);
  if (length <= 0) return 0;
  if (r->headerLength != 0) {
    // The first four bytes decide whether a header comes.
    while (r->collectedCount < 4 && length > 0) {
      // When the length is known in advance, the first four bytes are saved one at a time as they
      // arrive, so that the saved header is complete from its first byte.
      if (r->storedHeader && r->headerLength > 0 && SaveObjectHeader(r, data, 1) != 0) return -1;
      r->collected[r->collectedCount++] = *data++;
      length--;
      r->consumed++;
    }
    // Too few bytes to decide yet. They stay in collected, and the next call continues from there.
    if (r->collectedCount < 4) return 0;
    bool magic = r->collected[3] == 0xA5;
    // With an unknown length, the magic and a self-describing verb code together make it a header.
    // If either is missing headerLength stays -1, and the bytes are treated as plain data below.
    if (r->headerLength == -1) {
      if (magic && smIsSelfDescribingVerb(r->collected[2])) r->headerLength = static_cast<int32_t>(GetTwo(r->collected));
    } else if (r->headerLength > 0 && !magic) {
      OUT_DIAG("Invalid Object Header Encountered.~");
      return -1;
    }
    if (r->headerLength > 0) {
      if (!smIsSelfDescribingVerb(r->collected[2])) {
        OUT_DIAG("Invalid verb in Object Header.~");
        return -1;
      }
      // The length in the header itself replaces the expected one, because it tells where the
      // object's data begins.
      int32_t seen = static_cast<int32_t>(GetTwo(r->collected));
      if (seen != r->headerLength) {
        TRACE(TR_XI, "Invalid header size for Object Header - resetto what is seen %d --> %d.\n", r->headerLength,
              seen);
        r->headerLength = seen;
      }
      if (r->storedHeader && r->savedHeader == nullptr) {
        // The first bytes came before the header's length was known.
        if (SaveObjectHeader(r, r->collected, 4) != 0) return -1;
      }
      // A header of 120 bytes has 116 left after the first four. If a piece of 50 follows, it is
      // consumed and 0 is returned, and the next call finds 66 left.
      int32_t rest = r->headerLength - r->consumed;
      if (length < rest) {
        if (r->storedHeader && SaveObjectHeader(r, data, length) != 0) return -1;
        r->consumed += length;
        return 0;
      }
      // The end of the header completes the delayed record. Whether it is used for that or not,
      // the header is stepped over here and does not go into the data records.
      if (r->storedHeader && QueueDelayedRec(r, data, rest) != 0) return -1;
      data += rest;
      length -= rest;
      r->consumed += rest;
      r->headerLength = 0;
      r->collectedCount = 0;
      // An object may end with its header. The queued record has to leave here in that case, since
      // no later call would send it.
      if (length == 0) return WriteQueued(r) != 0 ? -2 : 0;
    } else {
      // Plain object data: the collected bytes come first.
      r->headerLength = 0;
      int32_t collected = r->collectedCount;
      r->collectedCount = 0;
      if (WriteQueued(r) != 0) return -2;
      // The four collected bytes were already taken from the data, so they go in front as the
      // prefix. A first piece of 100 bytes becomes one record of 4 + 96 data bytes, 104 long with
      // its header.
      return WriteDataRecords(r, data, static_cast<uint32_t>(length), r->collected,
                              static_cast<uint32_t>(collected)) != 0
                 ? -1
                 : 0;
    }
  }
  if (WriteQueued(r) != 0) return -2;
  return WriteDataRecords(r, data, static_cast<uint32_t>(length)) != 0 ? -1 : 0;
}

namespace {

// Reads the next record header into the I/O buffer (after any waiting
// bytes): 0 and its type and length, -1 on a failed read or a data record of
// a length outside 4 to 32772.
int ReadRecordHeader(XiParms* r, int* type, uint32_t* length) {
  // A pushed-back header is still in the buffer and is taken from there. Reading the carrier
  // instead would lose a record header and put the stream out of step.
  if (r->pushedData) {
    r->pushedData = 0;
  } else if (ReadCarrier(r, r->ioBuffer, kHeader) != 0) {
    return -1;
  }
  r->ioBufBytes = 0;
  *type = r->ioBuffer[2];
  *length = GetTwo(r->ioBuffer);
  if (r->ioBuffer[3] != XI_RECORD_MAGIC) {
    // Not a record: give it back for the driver, which stops.
    r->pushedData = 1;
    r->ioBufBytes = kHeader;
    *type = -1;
    return 0;
  }
  // Only data records are checked for length, because the callers here push other types back for
  // the driver to read. The lower bound keeps the later subtraction of the header from going below
  // zero.
  if (*type == XI_DataRec && (*length < kHeader || *length > XI_MAX_DATAREC_SIZE)) return -1;
  return 0;
}

// Valid directly after ReadRecordHeader, while the four header bytes are still at the start of the
// I/O buffer. XiReadImportData then delivers them before it reads the carrier again.
void PushBack(XiParms* r) {
  r->pushedData = 1;
  r->ioBufBytes = kHeader;
}

// The source callback of bfCreate: the object's data from its data records.
int ReadObjDataSource(void* context, unsigned char* buffer, uint32_t wanted, uint32_t* got) {
  auto* r = static_cast<XiParms*>(context);
  *got = 0;
  return ReadObjDataRecords(r, buffer, wanted, got);
}

}  // namespace

// Fills the buffer across record borders. For 100 bytes with 30 left in the current record and a
// next record of 54, it delivers 30, then 50, and then reads another header for the rest. A return
// of 0 with nothing delivered means the object's end.
int ReadObjDataRecords(XiParms* r, unsigned char* buffer, uint32_t length, uint32_t* delivered) {
  *delivered = 0;
  // A waiting header is that of the record after the object, so the end was already found. Further
  // calls keep answering with no data and do not disturb it.
  if (r->pushedData) return 0;
  while (*delivered < length) {
    // A saved object header goes first.
    if (r->savedHeader != nullptr && r->expectedBytes > 0) {
      uint32_t n = static_cast<uint32_t>(r->expectedBytes);
      if (n > length - *delivered) n = length - *delivered;
      // On this side expectedBytes counts the saved bytes not yet delivered. Of 120 saved bytes
      // with 70 outstanding, the copy goes on at byte 50.
      std::memcpy(buffer + *delivered, r->savedHeader + (r->savedBytes - r->expectedBytes), n);
      r->expectedBytes -= static_cast<int32_t>(n);
      *delivered += n;
      continue;
    }
    if (r->dataLeft > 0) {
      uint32_t n = r->dataLeft < length - *delivered ? r->dataLeft : length - *delivered;
      if (ReadCarrier(r, buffer + *delivered, n) != 0) return -1;
      r->dataLeft -= n;
      *delivered += n;
      continue;
    }
    int type = 0;
    uint32_t recordLength = 0;
    // XiObjectHasData has already read and checked this header, so its length is taken from the
    // I/O buffer without reading on.
    if (r->dataRecPending) {
      r->dataRecPending = 0;
      type = XI_DataRec;
      recordLength = GetTwo(r->ioBuffer);
    } else if (ReadRecordHeader(r, &type, &recordLength) != 0) {
      return -1;
    }
    if (type != XI_DataRec) {
      // What was delivered so far stands. The foreign header is kept for the driver, which needs
      // it as the start of its next record.
      PushBack(r);
      return 0;
    }
    // An empty data record leaves 0 here, and the loop simply goes on to the next header.
    r->dataLeft = recordLength - kHeader;
  }
  return 0;
}

// Clears the state, then gets the buffer and the bitfile session. With a server carrier that is
// enough. Otherwise the output stream is opened on the bitfile session, which is ended again if
// the open fails.
int XiOpenExportStream(XiParms* r) {
  ClearWriter(r);
  ClearReader(r);
  if (AllocIoBuffer(r, "XI ioBuffer") != 0) return -3;
  if (BeginBitfileSession(r) != 0) return -1;
  if (r->session != nullptr || r->outbound != nullptr) return 0;
  asSdStream* stream = nullptr;
  int rc = bfOpenOutputSdStream(r->bfSession, r->devClass, VolumeNames(r), r->scratch, 0, nullptr, 0, &stream);
  if (rc != 0) {
    EndBitfileSession(r);
    if (MessageFor(kOpenOut, rc) == 661) OUT_DIAG("Return code %d encountered in opening export stream.~", rc);
    ReportCode(r, kOpenOut, rc, nullptr);
    return -1;
  }
  r->stream = stream;
  return 0;
}

int XiWriteExportData(XiParms* r, const unsigned char* buffer, uint32_t length) {
  if (length > XI_MAX_RECORD_SIZE) {
    OUT_DIAG("Invalid output buffer Length Detected in Export.~");
    return -1;
  }
  if (r->session != nullptr || r->outbound != nullptr) {
    if (SessionWrite(r, buffer, length) != 0) {
      // A target server that took nothing within the communication
      // time-out is named as such (29143).
      if (r->outbound != nullptr) sm::ReportAnswerTimeout(r->outbound);
      outMsgf(662, r->processName);
      return -1;
    }
    return 0;
  }
  if (r->stream == nullptr || r->ioBuffer == nullptr) return -1;
  // Volume writes go out from the I/O buffer. The copy is skipped when the caller built the record
  // there already.
  if (buffer != r->ioBuffer) std::memmove(r->ioBuffer, buffer, length);
  int rc = bfWriteSdData(static_cast<asSdStream*>(r->stream), r->ioBuffer, static_cast<int32_t>(length));
  if (rc != 0) {
    ReportCode(r, kWrite, rc, nullptr);
    return -1;
  }
  return 0;
}

// There is room for one record: queuing a second before WriteQueued ran replaces the first. The
// bytes are copied, so the caller may reuse its buffer.
int XiQueueExportRecord(XiParms* r, const unsigned char* buffer, uint32_t length) {
  if (length > XI_MAX_RECORD_SIZE) return -1;
  if (r->queuedBuffer == nullptr) {
    r->queuedBuffer = static_cast<unsigned char*>(PK_ALLOC(XI_MAX_RECORD_SIZE));
    if (r->queuedBuffer == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Export Record Buffer", static_cast<int>(XI_MAX_RECORD_SIZE));
      return -3;
    }
  }
  std::memmove(r->queuedBuffer, buffer, length);
  r->queuedLength = static_cast<int32_t>(length);
  r->queuedRec = 1;
  return 0;
}

// The caller sets headerLength, and storedHeader if a delayed record waits, before this call. The
// results tell a missing object (-11), damaged data (-6) and unavailable storage (-7) from a
// failed sink or range (-2) and other errors (-1).
int XiExportObject(XiParms* r, uint32_t objectIdLow, uint32_t objectIdHigh) {
  TRACE(TR_XI, "Now exporting data for object %d.%d.\n", static_cast<int>(objectIdHigh),
        static_cast<int>(objectIdLow));
  // The halves form one 64-bit identifier: high 1 and low 5 give 4294967301.
  uint64_t id = (static_cast<uint64_t>(objectIdHigh) << 32) | objectIdLow;
  r->collectedCount = 0;
  r->consumed = 0;
  // The export's bitfile session has no client to mount volumes for: the
  // retrieve mounts what it needs itself (mount wait 0).
  int rc = bfRtrv(r->bfSession, id, 0, 0, 0, 1, 0, QueueDataRecords, r);
  int result = 0;
  switch (rc) {
    case 0: bfEndRetrieveGroup(r->bfSession); break;
    case BF_NOT_FOUND:
      OUT_DIAG("Bitfile %d.%d not found for retrieval.~", static_cast<int>(objectIdHigh),
               static_cast<int>(objectIdLow));
      outMsgf(673, r->processName);
      result = -11;
      break;
    case BF_INTEGRITY_ERROR:
      OUT_DIAG("Integrity error detected for bitfile %d.%d.~", static_cast<int>(objectIdHigh),
               static_cast<int>(objectIdLow));
      outMsgf(673, r->processName);
      result = -6;
      break;
    case BF_SINK_FAILED: result = -2; break;
    case BF_OFFSET_BEYOND:
    case BF_RANGE_BEYOND:
      OUT_DIAG("Error (%d) retrieving bitfile %u %u.~", rc, objectIdHigh, objectIdLow);
      result = -2;
      break;
    case BF_INTERNAL:
      OUT_DIAG("Return code %d encountered in writing object %d.%d to export stream.~", rc,
               static_cast<int>(objectIdHigh), static_cast<int>(objectIdLow));
      result = -1;
      break;
    default:
      if (MessageFor(kRetrieve, rc) == 661) OUT_DIAG("Unknown result code (%d) from bfRtrv.~", rc);
      ReportCode(r, kRetrieve, rc, nullptr);
      result = rc == 5 || rc == 6 || rc == BF_NO_MOUNT_POINT || rc == BF_UNAVAILABLE ? -7 : -1;
      break;
  }
  // The header state belongs to one object. Without this reset, a retrieve that stopped inside a
  // header would make the next object's data be taken for the rest of it.
  r->headerLength = 0;
  r->collectedCount = 0;
  r->consumed = 0;
  return result;
}

int XiCloseExportStream(XiParms* r, char*** volumes) {
  // This drops a record that is still queued without writing it, so queued records must have gone
  // out before the close.
  ClearWriter(r);
  if (r->queuedBuffer != nullptr) PK_FREE(r->queuedBuffer);
  r->queuedBuffer = nullptr;
  int result = 0;
  if (r->outbound != nullptr) {
    // The target reads the stream to its trailer; the SignOff ends its
    // session. A close that could not send them fails like a write. The
    // record lets go of the session first, so that a cancel (xiCancel) never
    // reaches a session being closed.
    pkAcquireMutex(&r->mutex);
    SmServSess* outbound = r->outbound;
    r->outbound = nullptr;
    pkReleaseMutex(&r->mutex);
    if (smXiCloseExportSession(outbound) != 0) {
      outMsgf(662, r->processName);
      result = -1;
    }
  } else if (r->session == nullptr && r->stream != nullptr) {
    slist used = nullptr;
    int rc = bfCloseOutputSdStream(static_cast<asSdStream*>(r->stream), 0, &used);
    r->stream = nullptr;
    // The list of used volumes passes to the caller if it asked for it, and is freed here
    // otherwise.
    if (volumes != nullptr) *volumes = used;
    else if (used != nullptr) PK_FREE(used);
    if (rc != 0) {
      if (MessageFor(kCloseOut, rc) == 661) OUT_DIAG("Error %d encountered in closing export stream.~", rc);
      ReportCode(r, kCloseOut, rc, nullptr);
      // Code 83 gives -3, codes 15 and 43 give -7, and other failures -2. A failed close of an
      // outbound session gives -1 above.
      result = rc == 83 ? -3 : rc == 15 || rc == 43 ? -7 : -2;
    }
  }
  // The bitfile session ends last, because the output stream was opened on it and has to be closed
  // first.
  EndBitfileSession(r);
  return result;
}

int XiOpenImportStream(XiParms* r) {
  ClearReader(r);
  if (AllocIoBuffer(r, "xi ioBuffer") != 0) return -3;
  if (BeginBitfileSession(r) != 0) return -1;
  if (r->session != nullptr) return 0;
  asSdStream* stream = nullptr;
  int rc = bfOpenInputSdStream(r->bfSession, r->devClass, VolumeNames(r), 0, 1, 1, &stream);
  if (rc != 0) {
    EndBitfileSession(r);
    if (MessageFor(kOpenIn, rc) == 661) OUT_DIAG("Error %d encountered in opening import stream.~", rc);
    ReportCode(r, kOpenIn, rc, nullptr);
    return -1;
  }
  r->stream = stream;
  return 0;
}

// Delivers pushed-back bytes first and the rest from the carrier. With four bytes waiting, a
// request for 10 takes those and reads 6 more.
int XiReadImportData(XiParms* r, unsigned char* buffer, uint32_t length) {
  uint32_t have = 0;
  if (r->pushedData) {
    if (r->ioBufBytes == 0) {
      pkLogicAbort("parms->device.ioBufBytes > 0", __FILE__, __LINE__, "XIBF0001");
      return -1;
    }
    uint32_t n = r->ioBufBytes < length ? r->ioBufBytes : length;
    std::memcpy(buffer, r->ioBuffer, n);
    // A request shorter than the waiting bytes leaves the remainder at the front of the buffer,
    // and pushedData stays set until they are used up.
    std::memmove(r->ioBuffer, r->ioBuffer + n, r->ioBufBytes - n);
    r->ioBufBytes -= n;
    if (r->ioBufBytes == 0) r->pushedData = 0;
    have = n;
  }
  return ReadCarrier(r, buffer + have, length - have) != 0 ? -1 : 0;
}

// Looks at the next record header before an object is created: 0 if data follows, -11 if none does
// and -7 if the read failed. It must be called at a record border with nothing pushed back.
int XiObjectHasData(XiParms* r) {
  if (r->pushedData) {
    pkLogicAbort("parms->device.pushedData == False", __FILE__, __LINE__, "XIBF0002");
    return -7;
  }
  if (r->ioBufBytes != 0) {
    pkLogicAbort("parms->device.ioBufBytes == 0", __FILE__, __LINE__, "XIBF0003");
    return -7;
  }
  int type = 0;
  uint32_t length = 0;
  if (ReadRecordHeader(r, &type, &length) != 0) return -7;
  if (type != XI_DataRec) {
    PushBack(r);
    TRACE(TR_XI, "Missing data record for import object.\n");
    return -11;
  }
  // A length of 4 is a header alone. That header counts as read and is not pushed back, unlike the
  // header of another record type.
  if (length == kHeader) {
    TRACE(TR_XI, "Empty data record for import object.\n");
    return -11;
  }
  // The header stays in the I/O buffer, and the next call of ReadObjDataRecords or XiSkipObject
  // picks up its length there.
  r->dataRecPending = 1;
  return 0;
}

namespace {

// The data source of an object whose exact size is known: the end of its
// data records before that many bytes came fails the store.
struct ExactSource {
  XiParms* record;
  uint64_t expected;
  uint64_t delivered;
  // Tells an object that ended early from a failed read, as both make the source return -1.
  int32_t shortData;
};

int ReadExactSource(void* context, unsigned char* buffer, uint32_t wanted, uint32_t* got) {
  auto* s = static_cast<ExactSource*>(context);
  *got = 0;
  if (ReadObjDataRecords(s->record, buffer, wanted, got) != 0) return -1;
  s->delivered += *got;
  // The shortage shows when no more bytes come. With 100 expected and calls that brought 60 and
  // 30, the next one delivers 0 at 90 and fails, where a plain source would report a normal end.
  if (*got == 0 && s->delivered < s->expected) {
    s->shortData = 1;
    return -1;
  }
  return 0;
}

}  // namespace

int XiImportObject(XiParms* r, const char* poolName, uint32_t objectIdLow, uint32_t objectIdHigh, uint32_t sizeLow,
                   uint32_t sizeHigh, int32_t nodeId, int32_t aggregate) {
  return XiImportObjectExact(r, poolName, objectIdLow, objectIdHigh, sizeLow, sizeHigh, nodeId, 0, aggregate, 0);
}

int XiImportObjectExact(XiParms* r, const char* poolName, uint32_t objectIdLow, uint32_t objectIdHigh,
                        uint32_t sizeLow, uint32_t sizeHigh, int32_t nodeId, int32_t fsId, int32_t aggregate,
                        uint64_t exact) {
  uint64_t size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  // An object of size zero is a success without creating anything, and nothing is read from the
  // stream for it.
  if (size == 0) return 0;
  TRACE(TR_XI, "Now importing data into object %d.%d.\n", static_cast<int>(objectIdHigh),
        static_cast<int>(objectIdLow));
  uint64_t id = (static_cast<uint64_t>(objectIdHigh) << 32) | objectIdLow;
  // Also set up when exact is 0. Its shortData then stays 0, and the test after the store is
  // false.
  ExactSource source{r, exact, 0, 0};
  int rc = exact != 0 ? bfCreate(r->bfSession, r->txn, id, size, size, nodeId, fsId, poolName, 0, ReadExactSource,
                                 &source, aggregate)
                      : bfCreate(r->bfSession, r->txn, id, size, size, nodeId, fsId, poolName, 0, ReadObjDataSource,
                                 r, aggregate);
  // Tested before the general codes, so that the message names the short data and how many bytes
  // came.
  if (rc != 0 && source.shortData) {
    outMsgf(693, XiRecordName(XI_DataRec), static_cast<int>(source.delivered),
            "the data records of the object end before its size");
    return -1;
  }
  switch (rc) {
    case BF_OK:
    // A store that found no data counts as a success here.
    case BF_NO_DATA: return 0;
    case BF_SOURCE_FAILED: return -1;
    case BF_INTERNAL:
      OUT_DIAG("Error %d encountered in importing object %d.%d.~", rc, static_cast<int>(objectIdHigh),
               static_cast<int>(objectIdLow));
      return -1;
    default:
      if (MessageFor(kStore, rc) == 661) OUT_DIAG("Unknown result code (%d) from bfCreate.~", rc);
      ReportCode(r, kStore, rc, poolName);
      return -1;
  }
}

// Also finishes an object that was read in part: the rest of the current record is dropped first,
// then the data records after it. It stops at the first other record and keeps that header for the
// driver.
int XiSkipObject(XiParms* r) {
  if (r->pushedData) {
    pkLogicAbort("parms->device.pushedData == False", __FILE__, __LINE__, "XIBF0004");
    return -1;
  }
  unsigned char scratch[4096];
  for (;;) {
    // The header that XiObjectHasData left waiting has to be taken up first, or its data bytes
    // would be read as the next record header.
    if (r->dataLeft == 0 && r->dataRecPending) {
      if (r->ioBuffer[2] != XI_DataRec) {
        pkLogicAbort("hdrP->record == XI_DataRec", __FILE__, __LINE__, "XIBF5001");
        return -1;
      }
      r->dataRecPending = 0;
      r->dataLeft = GetTwo(r->ioBuffer) - kHeader;
    }
    while (r->dataLeft > 0) {
      // The bytes are read and dropped in pieces: 10000 bytes go as 4096, 4096 and 1808.
      uint32_t n = r->dataLeft < sizeof(scratch) ? r->dataLeft : static_cast<uint32_t>(sizeof(scratch));
      if (ReadCarrier(r, scratch, n) != 0) return -1;
      r->dataLeft -= n;
    }
    int type = 0;
    uint32_t length = 0;
    if (ReadRecordHeader(r, &type, &length) != 0) return -1;
    if (type != XI_DataRec) {
      PushBack(r);
      return 0;
    }
    r->dataLeft = length - kHeader;
  }
}

// The stream is closed before the bitfile session it was opened on. A server session is left open
// here, and the cleared pointers allow a second call.
int XiCloseImportStream(XiParms* r) {
  ClearReader(r);
  if (r->ioBuffer != nullptr) PK_FREE(r->ioBuffer);
  r->ioBuffer = nullptr;
  if (r->session == nullptr && r->stream != nullptr) bfCloseInputSdStream(static_cast<asSdStream*>(r->stream));
  r->stream = nullptr;
  EndBitfileSession(r);
  return 0;
}
