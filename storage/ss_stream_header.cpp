// The headers at the start of every volume of a sequential data stream:
// the export header (60 bytes, an EBCDIC and an ASCII half) and the
// sequence header (sequence number and header length in the writer's byte
// order, then the caller's stream header). Building them for an output
// stream, checking them for an input stream.
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"
#include "storage/ss_int.h"
#include "storage/ss_stream.h"

namespace {

constexpr char kExportMagic[] = "orvaexport";
constexpr int32_t kExportLength = 60;
constexpr uint32_t kLoadDumpMark = 0x4442444C;  // "LDBD" read in the host's order

// Ten decimal digits of `value` from a text without terminator: -1 when a
// byte is no digit.
int64_t Digits(const unsigned char* p) {
  int64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// Reads exactly `length` bytes: 0 when they all came, 1 when fewer did,
// or the read's result.
// -1 when the volume ends first (*have then tells after how many bytes).
int ReadAll(ss::SdReadFunc read, void* context, void* buffer, int32_t length, int32_t* have = nullptr) {
  int32_t n = 0;
  auto* p = static_cast<unsigned char*>(buffer);
  while (n < length) {
    int32_t got = 0;
    int rc = read(context, p + n, length - n, &got);
    if (rc != 0) return rc;
    if (got <= 0) break;
    n += got;
  }
  if (have != nullptr) *have = n;
  return n < length ? -1 : 0;
}

}  // namespace

namespace ss {

int32_t BuildExportHeader(unsigned char* out, uint32_t timeStamp, int32_t seqNum) {
  char text[31];
  std::snprintf(text, sizeof text, "%s%10.10u%10.10d", kExportMagic, timeStamp, seqNum);
  std::memcpy(out, text, 30);
  ConvertToEbcdic(out, 30);
  std::memcpy(out + 30, text, 30);
  return kExportLength;
}

int32_t BuildSequenceHeader(unsigned char* out, int32_t seqNum, const unsigned char* header, int32_t headerLength) {
  // The writer's own byte order, as the reader on the same kind of machine
  // expects it.
  std::memcpy(out, &seqNum, 4);
  std::memcpy(out + 4, &headerLength, 4);
  if (headerLength > 0 && header != nullptr) std::memcpy(out + 8, header, static_cast<size_t>(headerLength));
  return 8 + (headerLength > 0 ? headerLength : 0);
}

void FreeSdHeaderState(SdHeaderState* state) {
  if (state == nullptr) return;
  if (state->header != nullptr) PK_FREE(state->header);
  state->header = nullptr;
  state->headerLength = 0;
}

int CheckSdVolumeHeader(SdHeaderState* state, const char* volName, SdReadFunc read, void* context, int* always) {
  *always = 0;
  const char* name = volName != nullptr ? volName : "";
  if (state->use == 3 || state->use == 7) return 0;
  if (state->use == 0) {
    unsigned char h[kExportLength];
    int rc = ReadAll(read, context, h, kExportLength);
    if (rc > 0) return rc;
    if (rc < 0) {
      TRACE(TR_ASSD, "Unable to read complete export header for import volume %s.\n", name);
      outMsgf(1366, name);
      return SS_SD_BAD_HEADER;
    }
    const int64_t stamp = Digits(h + 40);
    const int64_t seq = Digits(h + 50);
    if (std::memcmp(h + 30, kExportMagic, 10) != 0 || stamp < 0 || seq < 0) {
      TRACE(TR_ASSD, "Invalid export header on volume %s.\n~", name);
      outMsgf(1366, name);
      return SS_SD_BAD_HEADER;
    }
    if (state->haveStream == 0) {
      state->timeStamp = static_cast<uint32_t>(stamp);
      state->haveStream = 1;
    } else if (static_cast<uint32_t>(stamp) != state->timeStamp) {
      outMsgf(1367, name);
      return SS_SD_OTHER_EXPORT;
    }
    state->seqNum = static_cast<int32_t>(seq);
    if (state->seqNum != state->volsProcessed + 1) {
      outMsgf(1368, name, state->seqNum, state->volsProcessed + 1);
      return SS_SD_OUT_OF_SEQUENCE;
    }
    return 0;
  }
  unsigned char fixed[8];
  int32_t have = 0;
  int rc = ReadAll(read, context, fixed, 8, &have);
  if (rc > 0) return rc;
  if (rc < 0) {
    TRACE(TR_ASSD, "Unable to read complete header for volume %s.\n", name);
    // The volume ends inside the header: it is cut short or empty.
    outMsgf(29106, name, static_cast<int>(have));
    *always = 1;
    return SS_SD_BAD_HEADER;
  }
  int32_t seq = 0, length = 0;
  std::memcpy(&seq, fixed, 4);
  std::memcpy(&length, fixed + 4, 4);
  TRACE(TR_ASSD, "Read header: Sequence number %d, length %d.\n", seq, length);
  if (static_cast<uint32_t>(seq) == kLoadDumpMark) {
    outMsgf(1369, name);
    *always = 1;
    return SS_SD_BAD_HEADER;
  }
  // The length comes from the volume: a negative or oversized one is no
  // header this program writes, and nothing is allocated for it.
  if (length < 0 || length > SS_SD_MAX_HEADER_LENGTH) {
    TRACE(TR_ASSD, "Invalid header length %d on volume %s.\n", length, name);
    outMsgf(1366, name);
    *always = 1;
    return SS_SD_BAD_HEADER;
  }
  unsigned char* bytes = nullptr;
  if (length > 0) {
    bytes = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(length)));
    if (bytes == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "header", length);
      return SS_MEMORY;
    }
    rc = ReadAll(read, context, bytes, length, &have);
    if (rc != 0) {
      PK_FREE(bytes);
      if (rc > 0) return rc;
      TRACE(TR_ASSD, "Unable to read complete header for sequential volume %s.\n", name);
      outMsgf(29106, name, static_cast<int>(have + 8));
      *always = 1;
      return SS_SD_BAD_HEADER;
    }
  }
  if (state->haveStream == 0) {
    state->header = bytes;
    state->headerLength = length;
    state->haveStream = 1;
  } else {
    const bool same = length == state->headerLength &&
                      (length == 0 || std::memcmp(bytes, state->header, static_cast<size_t>(length)) == 0);
    if (bytes != nullptr) PK_FREE(bytes);
    if (!same) {
      TRACE(TR_ASSD, "Invalid header on volume %s.\n~", name);
      outMsgf(1366, name);
      return SS_SD_BAD_HEADER;
    }
  }
  state->seqNum = seq;
  if (state->seqCheck != 0 && seq != state->volsProcessed + 1) {
    outMsgf(1368, name, seq, state->volsProcessed + 1);
    return SS_SD_OUT_OF_SEQUENCE;
  }
  return 0;
}

}  // namespace ss
