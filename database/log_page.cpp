// Log pages and sequence numbers: the page utilities that place and take
// record bytes around the eight page markers, and the printed and parsed
// forms of an Lsn.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "database/log_int.h"
#include "kernel/out.h"

namespace {

constexpr int kSectorSize = 512;
constexpr int kMarkerSize = 8;

bool HasMarkers(const unsigned char* page) { return (LogHdr(page)->pageFlags & LOG_FLAG_MARKERS) != 0; }

uint64_t PageAddressOf(const unsigned char* page) { return LsnValue(LogHdr(page)->pageLsn) & ~uint64_t{0xFFF}; }

int MarkerOffset(int i) { return i == LOG_MARKER_COUNT - 1 ? 4080 : (i + 1) * kSectorSize - kMarkerSize; }

int CountDots(const char* text) {
  int dots = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '.') ++dots;
  }
  return dots;
}

// The print mode of the mounted log, or the default when none is mounted.
int PrintMode() {
  LogVars* logv = LogAnchor();
  return logv == nullptr ? 1 : logv->printMode;
}

// Reads one unsigned decimal or hexadecimal field that must end at `end`.
bool ParseField(const char* begin, const char* end, int base, uint64_t* value) {
  if (begin == end) return false;
  char buffer[32];
  size_t length = static_cast<size_t>(end - begin);
  if (length >= sizeof(buffer)) return false;
  std::memcpy(buffer, begin, length);
  buffer[length] = '\0';
  for (size_t i = 0; i < length; ++i) {
    char c = buffer[i];
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  errno = 0;
  char* stop = nullptr;
  unsigned long long parsed = std::strtoull(buffer, &stop, base);
  if (errno != 0 || stop == nullptr || *stop != '\0') return false;
  *value = parsed;
  return true;
}

}  // namespace

Lsn LogPageLsn(Lsn lsn) { return MakeLsn(LsnValue(lsn) & ~uint64_t{0xFFF}); }

Lsn LogSegmentLsn(Lsn lsn) { return MakeLsn(LsnValue(lsn) & ~uint64_t{0xFFFFF}); }

unsigned char* LogDataPtr(unsigned char* page, Lsn lsn) {
  return page + (LsnValue(lsn) - PageAddressOf(page));
}

int LogLsnToOffset(Lsn lsn) { return static_cast<int>(LsnValue(lsn) & 0xFFF) - LOG_PAGE_HEADER_SIZE; }

Lsn LogOffsetToLsn(const unsigned char* page, int offset) {
  return MakeLsn(PageAddressOf(page) + LOG_PAGE_HEADER_SIZE + static_cast<int64_t>(offset));
}

int LogPageBytesAtOffset(const unsigned char* page, const unsigned char* at) {
  int inPage = static_cast<int>(at - page);
  int bytes = inPage - LOG_PAGE_HEADER_SIZE;
  if (HasMarkers(page) && inPage > 0) {
    // The markers below `at`: those that end sectors 1 to 7 lie at 512 k - 8,
    // the last one at 4080 (MarkerOffset).
    int below = (inPage + kMarkerSize - 1) / kSectorSize;
    if (below > LOG_MARKER_COUNT - 1) below = LOG_MARKER_COUNT - 1;
    if (MarkerOffset(LOG_MARKER_COUNT - 1) < inPage) ++below;
    bytes -= below * kMarkerSize;
  }
  return bytes;
}

int LogPageBytes(const unsigned char* page) {
  uint64_t used = LsnValue(LogHdr(page)->pageLsn) - PageAddressOf(page);
  return LogPageBytesAtOffset(page, page + used);
}

int32_t LogPageDiff(Lsn a, Lsn b) {
  int64_t diff = static_cast<int64_t>(LsnValue(a) >> 12) - static_cast<int64_t>(LsnValue(b) >> 12);
  return static_cast<int32_t>(diff);
}

int LogPageCapacity(const unsigned char* page) {
  return HasMarkers(page) ? LOG_CAPACITY_MARKERS : LOG_CAPACITY_PLAIN;
}

unsigned char* LogGetPageMarker(unsigned char* page, int i) { return page + MarkerOffset(i); }

void LogSetPageMarkers(unsigned char* page, Lsn value) {
  if (!HasMarkers(page)) return;
  for (int i = 0; i < LOG_MARKER_COUNT; ++i) std::memcpy(page + MarkerOffset(i), &value, sizeof(value));
}

int LogTestPageMarkers(const unsigned char* page, Lsn value) {
  if (!HasMarkers(page)) return 0;
  for (int i = 0; i < LOG_MARKER_COUNT; ++i) {
    if (std::memcmp(page + MarkerOffset(i), &value, sizeof(value)) != 0) return -1;
  }
  return 0;
}

unsigned char* LogNextPageMarker(unsigned char* page, unsigned char* at) {
  if (!HasMarkers(page)) return page + LOG_TRAILER_OFFSET;
  int sector = static_cast<int>((at - page) / kSectorSize);
  if (sector >= LOG_MARKER_COUNT) sector = LOG_MARKER_COUNT - 1;
  return page + MarkerOffset(sector);
}

void LogPagePutBytes(unsigned char* page, unsigned char* start, const void* source, int count,
                     unsigned char** end) {
  const unsigned char* from = static_cast<const unsigned char*>(source);
  unsigned char* at = start;
  while (count > 0) {
    int run = static_cast<int>(LogNextPageMarker(page, at) - at);
    if (run < 0) break;  // past the data area: nothing more is placed
    int take = run < count ? run : count;
    if (take > 0) std::memcpy(at, from, static_cast<size_t>(take));
    at += take;
    from += take;
    count -= take;
    if (count > 0) at += kMarkerSize;
  }
  *end = at;
}

void LogPageGetBytes(unsigned char* page, unsigned char* start, void* target, int count,
                     unsigned char** end) {
  unsigned char* to = static_cast<unsigned char*>(target);
  unsigned char* at = start;
  while (count > 0) {
    int run = static_cast<int>(LogNextPageMarker(page, at) - at);
    if (run < 0) break;  // past the data area: nothing more is placed
    int take = run < count ? run : count;
    if (to != nullptr) {
      if (take > 0) std::memcpy(to, at, static_cast<size_t>(take));
      to += take;
    }
    at += take;
    count -= take;
    if (count > 0) at += kMarkerSize;
  }
  *end = at;
}

namespace {

// The record header at `at` when it lies whole below `limit` and names its
// own place: its header, and in *after the first byte of its body.
bool RecordAt(unsigned char* page, unsigned char* at, const unsigned char* limit, LogRecHdr* rec,
              unsigned char** after) {
  if (at + LOG_PAGE_HEADER_SIZE > limit || at >= page + LOG_TRAILER_OFFSET) return false;
  unsigned char* end = nullptr;
  LogPageGetBytes(page, at, rec, static_cast<int>(sizeof(*rec)), &end);
  if (end > limit || rec->magic != LOG_RECHDR_MAGIC || rec->len < 0) return false;
  if (LsnValue(rec->lsn) != PageAddressOf(page) + static_cast<uint64_t>(at - page)) return false;
  *after = end;
  return true;
}

// The first record of a page whose header sector may hold bits of another
// write: bit 0 of both bytes of FirstRec is kept in the torn-write stamp,
// so the four values that differ only there are tried; null when none
// names a record below `limit`.
unsigned char* FirstRecordAt(unsigned char* page, uint16_t firstRec, const unsigned char* limit) {
  for (uint16_t flip : {uint16_t{0}, uint16_t{0x0001}, uint16_t{0x0100}, uint16_t{0x0101}}) {
    uint16_t offset = static_cast<uint16_t>(firstRec ^ flip);
    if (offset == LOG_NO_RECORD || offset >= LOG_TRAILER_OFFSET - LOG_PAGE_HEADER_SIZE) continue;
    unsigned char* at = page + LOG_PAGE_HEADER_SIZE + offset;
    LogRecHdr rec;
    unsigned char* after = nullptr;
    if (RecordAt(page, at, limit, &rec, &after)) return at;
  }
  return nullptr;
}

}  // namespace

int LogCutTornPage(unsigned char* page) {
  if (!HasMarkers(page)) return 0;
  LogPageHdr* hdr = LogHdr(page);
  uint64_t address = PageAddressOf(page);
  uint64_t written = LsnValue(hdr->pageLsn);
  if (written < address + LOG_PAGE_HEADER_SIZE) return 0;
  // Every sector's marker is the pageLsn of the last write that reached it.
  // A write only appends to a page, so below the oldest of them every byte
  // is the same in all the writes the sectors hold. A marker of another
  // page means a sector no write of this page reached: nothing of the page
  // was complete on disk, and nothing on it can have been forced.
  uint64_t safe = written;
  for (int i = 0; i < LOG_MARKER_COUNT; ++i) {
    Lsn value;
    std::memcpy(&value, page + MarkerOffset(i), sizeof(value));
    uint64_t m = LsnValue(value);
    if ((m & ~uint64_t{0xFFF}) != address || m < address + LOG_PAGE_HEADER_SIZE) return 0;
    if (m < safe) safe = m;
  }
  unsigned char* limit = page + (safe - address);
  // Bytes before the first record continue a record of the page before;
  // without a record below the safe end the page holds only such bytes.
  unsigned char* keep = limit;
  uint16_t first = LOG_NO_RECORD;
  uint16_t last = LOG_NO_RECORD;
  unsigned char* at = FirstRecordAt(page, hdr->FirstRec, limit);
  if (at != nullptr) {
    keep = at;
    while (at < limit) {
      LogRecHdr rec;
      unsigned char* after = nullptr;
      if (!RecordAt(page, at, limit, &rec, &after)) break;
      // A body that goes on past the page or the safe end is not whole here.
      int room = LogPageCapacity(page) - LogPageBytesAtOffset(page, after);
      if (rec.len > room) break;
      unsigned char* end = nullptr;
      LogPageGetBytes(page, after, nullptr, rec.len, &end);
      if (end > limit) break;
      auto offset = static_cast<uint16_t>(at - page - LOG_PAGE_HEADER_SIZE);
      if (first == LOG_NO_RECORD) first = offset;
      last = offset;
      keep = end;
      at = end;
    }
  }
  if (keep <= page + LOG_PAGE_HEADER_SIZE) return 0;
  std::memset(keep, 0, static_cast<size_t>(page + LOG_TRAILER_OFFSET - keep));
  hdr->pageLsn = MakeLsn(address + static_cast<uint64_t>(keep - page));
  hdr->FirstRec = first;
  hdr->LastRec = last;
  hdr->Status = static_cast<uint8_t>(hdr->Status & ~LOG_STATUS_CONTINUED);
  LogSetPageMarkers(page, hdr->pageLsn);
  return 1;
}

void LogInitEmptyPage(unsigned char* page) {
  std::memset(page, 0, LOG_PAGE_SIZE);
  LogPageHdr* hdr = LogHdr(page);
  hdr->FirstRec = LOG_NO_RECORD;
  hdr->LastRec = LOG_NO_RECORD;
  hdr->pageFlags = LOG_FLAG_MARKERS;
}

char* logPrtLsn(Lsn lsn, char* buffer) {
  uint64_t value = LsnValue(lsn);
  switch (PrintMode()) {
    case 0:
      if (lsn.hi == 0) {
        std::snprintf(buffer, 32, "0x%.8X", lsn.lo);
      } else {
        std::snprintf(buffer, 32, "0x%.8X%.8X", lsn.hi, lsn.lo);
      }
      break;
    case 2:
      std::snprintf(buffer, 32, "%" PRIu64, value);
      break;
    default:
      std::snprintf(buffer, 32, "%" PRIu64 ".%d.%d", value >> 20, static_cast<int>((value >> 12) & 0xFF),
                    static_cast<int>(value & 0xFFF));
      break;
  }
  return buffer;
}

int ConvertLsn(const char* text, Lsn* lsn) {
  int dots = CountDots(text);
  switch (PrintMode()) {
    case 0: {
      if (dots == 0) {
        OUT_DIAG("Invalid hex format - %s.\n", text);
        return -1;
      }
      if (dots > 1) {
        OUT_DIAG("Invalid offset format - %s.\n", text);
        return -1;
      }
      const char* dot = std::strchr(text, '.');
      uint64_t hi = 0;
      uint64_t lo = 0;
      if (!ParseField(text, dot, 16, &hi) || !ParseField(dot + 1, dot + std::strlen(dot), 16, &lo) ||
          hi > 0xFFFFFFFFu || lo > 0xFFFFFFFFu) {
        OUT_DIAG("Invalid hex format - %s.\n", text);
        return -1;
      }
      lsn->hi = static_cast<uint32_t>(hi);
      lsn->lo = static_cast<uint32_t>(lo);
      return 0;
    }
    case 2: {
      if (dots != 0) {
        OUT_DIAG("Invalid integer format - %s.\n", text);
        return -1;
      }
      uint64_t value = 0;
      if (!ParseField(text, text + std::strlen(text), 10, &value)) {
        OUT_DIAG("Invalid integer format - %s.\n", text);
        return -1;
      }
      *lsn = MakeLsn(value);
      return 0;
    }
    default: {
      if (dots == 0) {
        OUT_DIAG("Invalid offset segment format - %s.\n", text);
        return -1;
      }
      if (dots == 1) {
        OUT_DIAG("Invalid offset page format - %s.\n", text);
        return -1;
      }
      if (dots > 2) {
        OUT_DIAG("Invalid offset format - %s.\n", text);
        return -1;
      }
      const char* first = std::strchr(text, '.');
      const char* second = std::strchr(first + 1, '.');
      uint64_t segment = 0;
      uint64_t page = 0;
      uint64_t offset = 0;
      if (!ParseField(text, first, 10, &segment) || !ParseField(first + 1, second, 10, &page) ||
          !ParseField(second + 1, second + std::strlen(second), 10, &offset) || segment > 0xFFFFFFFFu ||
          page > 0xFFFFFFFFu || offset > 0xFFFFFFFFu) {
        OUT_DIAG("Invalid offset format - %s.\n", text);
        return -1;
      }
      *lsn = MakeLsn((segment << 20) | (page << 12) | offset);
      return 0;
    }
  }
}
