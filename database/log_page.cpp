// Log pages and sequence numbers: the page utilities that place and take
// record bytes around the eight page markers, and the printed and parsed
// forms of an Lsn.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  if (HasMarkers(page)) {
    for (int i = 0; i < LOG_MARKER_COUNT; ++i) {
      if (MarkerOffset(i) < inPage) bytes -= kMarkerSize;
    }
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
