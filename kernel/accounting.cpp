// The accounting record of an ended client session: one line of 31
// comma-separated fields appended to "kvoaccnt.log" in the server directory.
// The session loops decide when a record is written and hold the accounting
// mutex around the call; see kernel/README.md ("Accounting records").
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"

namespace {

constexpr char kAccountingFile[] = "kvoaccnt.log";

// Kilobytes of a byte count, rounded to the nearest, halves up, as an
// unsigned decimal.
std::string Kilobytes(HiLo64 bytes) {
  HiLo64 remainder{};
  HiLo64 kb = Div64(Incr64(bytes, 512), Make64(1024), &remainder);
  char text[32] = "";
  I64toCh(kb, text, 10);
  return text;
}

// Seconds of a time in milliseconds, rounded to the nearest, halves up for
// non-negative times, truncating toward zero. The sum is taken in 64 bits so
// that a time near the 32-bit limit does not overflow; the result always fits.
int32_t Seconds(int32_t ms) { return static_cast<int32_t>((static_cast<int64_t>(ms) + 500) / 1000); }

// A text field as it is written: no text is an empty field, and a line
// break, another control character or a comma becomes a blank, so that a
// record stays one line of 31 fields whatever a client named itself.
std::string Field(const char* text) {
  std::string field = text != nullptr ? text : "";
  for (char& c : field) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ',') c = ' ';
  }
  return field;
}

}  // namespace

void psAccount(const char* nodeName, const char* ownerName, const char* platform, int32_t authenticated,
               const char* commMethod, int32_t normalEnd, int32_t archiveInsCount, HiLo64 archiveInsBytes,
               int32_t archiveRetrCount, HiLo64 archiveRetrBytes, int32_t backupInsCount, HiLo64 backupInsBytes,
               int32_t backupRestCount, HiLo64 backupRestBytes, HiLo64 totalBytes, int32_t durationMs,
               int32_t idleWaitMs, int32_t commWaitMs, int32_t mediaWaitMs, uint8_t sessType,
               int32_t hsmInsCount, HiLo64 hsmInsBytes, int32_t hsmRecallCount, HiLo64 hsmRecallBytes) {
  const std::string archiveInsKb = Kilobytes(archiveInsBytes);
  const std::string archiveRetrKb = Kilobytes(archiveRetrBytes);
  const std::string backupInsKb = Kilobytes(backupInsBytes);
  const std::string backupRestKb = Kilobytes(backupRestBytes);
  const std::string totalKb = Kilobytes(totalBytes);
  const std::string hsmInsKb = Kilobytes(hsmInsBytes);
  const std::string hsmRecallKb = Kilobytes(hsmRecallBytes);

  PackedDate now{};
  LocalDate(&now);
  char dateText[DATE_TEXT_SIZE] = "";
  char timeText[DATE_TEXT_SIZE] = "";
  std::snprintf(dateText, sizeof(dateText), "%02d/%02d/%4d", now.mon, now.day, now.year + 1900);
  std::snprintf(timeText, sizeof(timeText), "%02d:%02d:%02d", now.hour, now.min, now.sec);

  const std::string node = Field(nodeName);
  const std::string owner = Field(ownerName);
  const std::string plat = Field(platform);
  const std::string method = Field(commMethod);

  FILE* file = pkFopen(kAccountingFile, "a");
  if (file == nullptr) {
    outMsgf(8550, kAccountingFile);
    outMsgf(9900, kAccountingFile);
    return;
  }
  int written = std::fprintf(
      file, "%d,%d,ORVA,%s,%s,%s,%s,%s,%d,%s,%d,%d,%s,%d,%s,%d,%s,%d,%s,%s,%d,%d,%d,%d,%d,%d,%s,%d,%s,%d,%d\n",
      KVOVERS, KVOSUBLEV, dateText, timeText, node.c_str(), owner.c_str(), plat.c_str(), authenticated ? 1 : 0,
      method.c_str(), normalEnd ? 1 : 0, archiveInsCount, archiveInsKb.c_str(), archiveRetrCount,
      archiveRetrKb.c_str(), backupInsCount, backupInsKb.c_str(), backupRestCount, backupRestKb.c_str(),
      totalKb.c_str(), Seconds(durationMs), Seconds(idleWaitMs), Seconds(commWaitMs), Seconds(mediaWaitMs),
      static_cast<int>(sessType), hsmInsCount, hsmInsKb.c_str(), hsmRecallCount, hsmRecallKb.c_str(), KVOREL,
      KVOLEV);
  if (written < 0) {
    outMsgf(8551, written);
    outMsgf(9901, kAccountingFile);
  }
  int closed = pkFclose(file);
  if (closed != 0) {
    outMsgf(8551, closed);
    outMsgf(9902, kAccountingFile);
  }
}
