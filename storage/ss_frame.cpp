// Frames of stored object data: the 32-byte header in the writer's byte
// order, its conversion and check, the data format codes and their frame
// sizes, the client size of a stored object and the check of a run of
// server-free headers. Layout and rules: storage/README.md ("Frames").
#include <cstring>
#include <initializer_list>

#include "kernel/out.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "storage/ss_int.h"

namespace {

// Field offsets of the header.
constexpr int kMagic = 0, kVersion = 4, kHdrLen = 6, kSeq = 8, kDataLen = 12, kSrvId = 16, kSegGroup = 20, kCrc = 28;

// The copy through memcpy lets a header start at any address, whatever its alignment. The value
// comes out in this machine's byte order.
template <typename T>
T Read(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
void Write(unsigned char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

void Reverse(unsigned char* at, int width) {
  for (int i = 0; i < width / 2; ++i) {
    unsigned char c = at[i];
    at[i] = at[width - 1 - i];
    at[width - 1 - i] = c;
  }
}

// The text goes into the caller's buffer, so two ids needed at the same time take two buffers, as
// in IsValidFrame.
const char* SegText(uint64_t id, char* buffer) {
  HiLo64 v{static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32)};
  return I64toCh(v, buffer, 10);
}

}  // namespace

// Nothing is converted or checked here: a header from a machine of the other byte order yields a
// reversed magic, which is how IsValidFrame recognises it.
FrameHeader ss_GetFrameHeader(const unsigned char* bytes) {
  FrameHeader f{};
  f.magic = Read<uint32_t>(bytes + kMagic);
  f.version = Read<uint16_t>(bytes + kVersion);
  f.hdrLen = Read<uint16_t>(bytes + kHdrLen);
  f.seqNum = Read<uint32_t>(bytes + kSeq);
  f.dataLen = Read<uint32_t>(bytes + kDataLen);
  f.srvId = Read<uint32_t>(bytes + kSrvId);
  f.segGroupId = Read<uint64_t>(bytes + kSegGroup);
  f.crc = Read<uint32_t>(bytes + kCrc);
  return f;
}

void ss_PutFrameHeader(const FrameHeader& f, unsigned char* bytes) {
  Write(bytes + kMagic, f.magic);
  Write(bytes + kVersion, f.version);
  Write(bytes + kHdrLen, f.hdrLen);
  Write(bytes + kSeq, f.seqNum);
  Write(bytes + kDataLen, f.dataLen);
  Write(bytes + kSrvId, f.srvId);
  Write(bytes + kSegGroup, f.segGroupId);
  Write(bytes + kCrc, f.crc);
}

// Works in place and is its own inverse, so a second call restores the original bytes. The eight
// fields cover all 32 bytes; a field added to the layout needs its reversal here as well.
unsigned char* ConvertFrameHeader(unsigned char* header) {
  if (header == nullptr) return nullptr;
  for (int at : {kMagic, kSeq, kDataLen, kSrvId, kCrc}) Reverse(header + at, 4);
  Reverse(header + kVersion, 2);
  Reverse(header + kHdrLen, 2);
  Reverse(header + kSegGroup, 8);
  return header;
}

// All work is done on a copy. Only a valid frame changes the caller's header, which then holds
// this machine's byte order, and the same bytes go to lastFrameHdr. A rejected header stays as it
// arrived.
int IsValidFrame(unsigned char* header, uint32_t serverId, uint32_t segGroupLow, uint32_t segGroupHigh,
                 uint32_t seqNum, unsigned char* lastFrameHdr) {
  char text[32];
  if (TR_ENABLED(TR_SSTRANS)) {
    FrameHeader raw = ss_GetFrameHeader(header);
    TrPrintf(__FILE__, __LINE__,
             "Validating frame header: \nMagic=%08X, Version=%08d, Hdrlen=%08d, SeqNum=%08d, Length=%08X SrvId=%08d, "
             "SegGroupId=%16s, CrcValue=%08X.\n",
             raw.magic, raw.version, raw.hdrLen, raw.seqNum, raw.dataLen, raw.srvId, SegText(raw.segGroupId, text),
             raw.crc);
  }
  unsigned char copy[SS_FRAME_HDR_LEN];
  std::memcpy(copy, header, sizeof copy);
  bool converted = false;
  // The magic doubles as the byte-order mark: if it does not read correctly, the whole header is
  // reversed once and the comparison below decides whether that helped.
  if (ss_GetFrameHeader(copy).magic != SS_FRAME_MAGIC) {
    TRACE(TR_SSTRANS, "Invalid magic, converting header.\n ");
    ConvertFrameHeader(copy);
    converted = true;
  }
  FrameHeader f = ss_GetFrameHeader(copy);
  // The two halves are joined to compare with the 64-bit field: high 1 and low 5 give 0x100000005.
  uint64_t expected = (static_cast<uint64_t>(segGroupHigh) << 32) | segGroupLow;
  if (f.magic == SS_FRAME_MAGIC && f.srvId == serverId && f.segGroupId == expected && f.seqNum == seqNum) {
    std::memcpy(header, copy, sizeof copy);
    if (lastFrameHdr != nullptr) std::memcpy(lastFrameHdr, copy, sizeof copy);
    return 1;
  }
  char expectedText[32];
  OUT_DIAG("Actual:   Magic=%.8X, SrvId=%d, SegGroupId=%s, SeqNum=%d, converted=%c.~", f.magic,
           static_cast<int>(f.srvId), SegText(f.segGroupId, text), static_cast<int>(f.seqNum), converted ? 'T' : 'F');
  OUT_DIAG("Expected: Magic=%.8X, SrvId=%d, SegGroupId=%s. SeqNum=%d.~", SS_FRAME_MAGIC, static_cast<int>(serverId),
           SegText(expected, expectedText), static_cast<int>(seqNum));
  // The traces print the buffers that the SegText calls in the two diagnostics above have filled,
  // so they must stay after them.
  TRACE(TR_SSTRANS, "Actual:   Magic=%.8X, SrvId=%d, SegGroupId=%s, SeqNum=%d, converted=%c.\n", f.magic,
        static_cast<int>(f.srvId), text, static_cast<int>(f.seqNum), converted ? 'T' : 'F');
  TRACE(TR_SSTRANS, "Expected: Magic=%.8X, SrvId=%d, SegGroupId=%s. SeqNum=%d.\n", SS_FRAME_MAGIC,
        static_cast<int>(serverId), expectedText, static_cast<int>(seqNum));
  // Only the sequence number of the last header is cleared; its other fields keep the values of
  // the previous valid frame.
  if (lastFrameHdr != nullptr) Write<uint32_t>(lastFrameHdr + kSeq, 0);
  return 0;
}

// An unknown code leaves *frameSize untouched, so callers have to test the return value before
// they use the size.
int SsFrameSizeOfFormat(int32_t formatCode, int32_t* frameSize) {
  int32_t size = 0;
  switch (formatCode) {
    case 4: size = 4096; break;
    case 5: size = 16384; break;
    case 6: size = 32768; break;
    case 7: size = 65536; break;
    case 9: size = 262144; break;
    default:
      OUT_DIAG("Unexpected data storage format code - %d.~", formatCode);
      return SS_INTERNAL;
  }
  if (frameSize != nullptr) *frameSize = size;
  return 0;
}

// Takes the frame headers, one further header and headerLength off the stored size. With format 4,
// 10000 bytes stored and a headerLength of 100: two full frames and a rest of 1808 make 3 frames,
// the overhead is 3 * 32 + 32 = 128, and the client size is 9772. On failure *size is 0.
int ssComputeObjSize(tmTxnDesc*, uint32_t idLow, uint32_t idHigh, uint64_t storedSize, int32_t dataFormat,
                     uint64_t headerLength, uint64_t* size) {
  if (size != nullptr) *size = 0;
  int32_t frameSize = 0;
  if (SsFrameSizeOfFormat(dataFormat, &frameSize) != 0) return SS_INTERNAL;
  uint64_t frames = storedSize / static_cast<uint64_t>(frameSize);
  uint64_t rest = storedSize % static_cast<uint64_t>(frameSize);
  // A rest of at most 32 bytes has no room for data behind a header and is not counted as a frame;
  // the extra header in the overhead accounts for it. 4128 bytes in format 4 are one frame plus 32
  // bytes, overhead 64, leaving 4064.
  if (rest > SS_FRAME_HDR_LEN) ++frames;
  uint64_t overhead = frames * SS_FRAME_HDR_LEN + SS_FRAME_HDR_LEN;
  // The order of the two tests matters: the values are unsigned, so the second subtraction is only
  // meaningful once the first test has shown that it cannot wrap. A stored size of 0 ends here as
  // well.
  if (storedSize < overhead || storedSize - overhead < headerLength) {
    // Fewer bytes stored than their own headers take: no client size.
    OUT_DIAG("Stored size %llu of bitfile %u.%u is below its frame headers (%llu bytes) and header length %llu.~",
             static_cast<unsigned long long>(storedSize), idHigh, idLow, static_cast<unsigned long long>(overhead),
             static_cast<unsigned long long>(headerLength));
    return SS_INTERNAL;
  }
  if (size != nullptr) *size = storedSize - overhead - headerLength;
  return 0;
}

// The expected number lives in session->sfNextSeq and carries on from call to call, so runs must
// arrive in order. With firstSeq 4 and a length of 96 bytes, frames 4, 5 and 6 are checked and 7
// is expected next. A sequence or frame error and the last run set it back to 1 for the next
// object.
int ssValidateSfFrames(ssSession* session, int32_t firstSeq, unsigned char* headers, int32_t length, int last) {
  if (session == nullptr) return SS_INTERNAL;
  if (last != 0 && length == 0) {
    session->sfNextSeq = 1;
    return 0;
  }
  if (headers == nullptr) {
    TRACE(TR_SSTRANS, "Null pointer for data passed into ssValidateFrames.\n");
    return SS_INTERNAL;
  }
  if (firstSeq != session->sfNextSeq) {
    TRACE(TR_SSTRANS, "Out of Sequence Frame detected. Expected Sequence Num is %d; actual was %d \n",
          session->sfNextSeq, firstSeq);
    OUT_DIAG("Out of Sequence Frame detected. Expected Sequence Num is %d; actual was %d \n", session->sfNextSeq,
             firstSeq);
    session->sfNextSeq = 1;
    return SS_FRAME_ERROR;
  }
  // Without a current transaction the expected ids stay 0, and only headers with zero ids pass.
  uint32_t serverId = 0;
  HiLo64 segGroup{0, 0};
  if (ssTxnDesc* d = SsCurTxn(session)) {
    serverId = static_cast<uint32_t>(d->serverId);
    segGroup = d->segGroupId;
  }
  int count = length / SS_FRAME_HDR_LEN;
  for (int i = 0; i < count; ++i) {
    if (IsValidFrame(headers + i * SS_FRAME_HDR_LEN, serverId, segGroup.lo, segGroup.hi,
                     static_cast<uint32_t>(session->sfNextSeq), session->lastFrameHdr) != 1) {
      session->sfNextSeq = 1;
      return SS_FRAME_ERROR;
    }
    ++session->sfNextSeq;
  }
  // An object ends with a frame whose dataLen is 0. lastFrameHdr holds the last header that
  // passed, already in this machine's byte order, so its length can be read directly. The count is
  // reset before the test, so both outcomes leave the session ready to start at 1.
  if (last != 0) {
    session->sfNextSeq = 1;
    FrameHeader lastValid = ss_GetFrameHeader(session->lastFrameHdr);
    if (lastValid.dataLen != 0) {
      OUT_DIAG("Last frame expected, but not received. Sequence Num:  %d\n", static_cast<int>(lastValid.seqNum));
      return SS_FRAME_ERROR;
    }
  }
  return 0;
}
