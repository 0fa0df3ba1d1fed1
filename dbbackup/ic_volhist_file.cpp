// The volume history files: the writer (title block, then one entry line
// per row, oldest first, with comment lines for commands and locations) and
// the reader that the restore and the recovery of the last backup ids use
// when the database is gone (dbbackup/README.md, "Volume history files").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "dbbackup/ic_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "table/tb.h"

using namespace ic;

namespace {

constexpr int kTitleWidth = 105;
constexpr int kMaxCommand = 1500;
// A line longer than this is bad (a volume name reaches 4096 characters).
constexpr size_t kMaxLine = 1 << 20;

std::string Message(int number) {
  char text[OUT_MAX_MESSAGE + 1];
  int n = outFmtMsgf(text, number);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

std::string Centre(const std::string& label, size_t width) {
  if (label.size() >= width) return label;
  size_t before = (width - label.size()) / 2;
  std::string s(before, ' ');
  s += label;
  s.resize(width, ' ');
  return s;
}

std::string Right(const std::string& text, size_t width) {
  std::string s = text;
  if (s.size() < width) s.resize(width, ' ');
  return s;
}

std::string TitleLine(const std::string& text) {
  int pad = (kTitleWidth - static_cast<int>(text.size())) / 2;
  return "*" + std::string(pad > 0 ? static_cast<size_t>(pad) : 0, ' ') + text + "\n";
}

std::string LabelRow(const int* numbers) {
  std::string s = "*";
  s += Centre(Message(numbers[0]), 20) + " ";
  s += Centre(Message(numbers[1]), 14) + " ";
  s += Centre(Message(numbers[2]), 6) + " ";
  s += Centre(Message(numbers[3]), 6) + " ";
  s += Centre(Message(numbers[4]), 6) + " ";
  s += Right(Message(numbers[5]), 30) + " ";
  s += Message(numbers[6]);
  return s + "\n";
}

std::string TitleBlock() {
  PackedDate now{};
  LocalDate(&now);
  char date[64] = "", time[64] = "";
  outFmtDate(nullptr, date, 1900 + now.year, now.mon, now.day);
  outFmtTime(nullptr, time, now.hour, now.min, now.sec);
  static const int kRow1[] = {24903, 24905, 24913, 24915, 24907, 24909, 24911};
  static const int kRow2[] = {24904, 24906, 24914, 24916, 24908, 24910, 24912};
  std::string s(kTitleWidth, '*');
  s += "\n* \n";
  s += TitleLine(Message(24901));
  s += TitleLine(" " + Message(24902) + " " + date + " " + time);
  s += "* \n";
  s += LabelRow(kRow1);
  s += LabelRow(kRow2);
  s += std::string(kTitleWidth, '*') + "\n";
  return s;
}

// A volume name as the entry line holds it: a name with a blank (or one
// that begins with a quote) in double quotes, a quote inside doubled.
std::string QuoteName(const std::string& name) {
  if (name.find_first_of(" \t") == std::string::npos && (name.empty() || name[0] != '"')) return name;
  std::string s = "\"";
  for (char c : name) {
    if (c == '"') s += '"';
    s += c;
  }
  return s + "\"";
}

bool IsPoolEntry(int stored) {
  return stored == ICVH_STORED_STGNEW || stored == ICVH_STORED_STGREUSE || stored == ICVH_STORED_STGDELETE;
}

// Writes all of `text` to the descriptor: true when every byte went out.
bool WriteAll(int fd, const std::string& text, HiLo64* bytes) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  if (bytes != nullptr) {
    uint64_t v = (static_cast<uint64_t>(bytes->hi) << 32 | bytes->lo) + text.size();
    bytes->lo = static_cast<uint32_t>(v);
    bytes->hi = static_cast<uint32_t>(v >> 32);
  }
  return true;
}

std::atomic<unsigned> gTempCounter{0};

// A new file of mode 0600 beside `target`, never over an existing name.
int CreateTemp(const std::string& target, std::string* temp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp = target + "." + std::to_string(getpid()) + "." + std::to_string(gTempCounter++) + ".tmp";
    int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The rows of the table written to `fd`: 0, or the service's code.
int WriteRows(tmTxnDesc* t, int fd, HiLo64* bytes) {
  if (!WriteAll(fd, TitleBlock(), bytes)) {
    OUT_DIAG("Error Writing to output File.~");
    return 21;
  }
  int result = 0;
  TableHandle* h = nullptr;
  int rc = ScanAll(t, &h, 0, [&](const VhRow& r) {
    IcvhFileRow f{r.dateTime,
                  r.type,
                  r.series,
                  r.operation,
                  r.volumeSeq,
                  r.volume.c_str(),
                  r.devClass.c_str(),
                  r.hasCommand ? r.command.c_str() : nullptr,
                  r.hasLocation ? r.location.c_str() : nullptr};
    if (WriteAll(fd, IcvhFormatRow(f), bytes)) return false;
    OUT_DIAG("Error Writing to output File.~");
    result = 21;
    return true;
  });
  CloseScan(t, h);
  return result != 0 ? result : rc;
}

}  // namespace

std::string IcvhFormatRow(const IcvhFileRow& r) {
  std::string s;
  char line[256];
  if ((r.storedType == ICVH_STORED_EXPORT || r.storedType == ICVH_STORED_BACKUPSET) && r.volumeSeq == 1) {
    const char* cmd = r.command != nullptr ? r.command : "";
    size_t n = std::strlen(cmd);
    s += "* " + std::string(cmd, n < kMaxCommand ? n : kMaxCommand) + "\n";
  }
  if (r.location != nullptr && !IsPoolEntry(r.storedType) && r.storedType >= 0 &&
      r.storedType <= ICVH_STORED_BACKUPSET)
    s += std::string("* Location for volume ") + r.volumeName + " is: '" + r.location + "'\n";
  PackedDate d = ConvertFromTimeT(static_cast<time_t>(r.dateTime));
  std::snprintf(line, sizeof line, " %04d/%02d/%02d %02d:%02d:%02d  ", 1900 + d.year, d.mon, d.day, d.hour,
                d.min, d.sec);
  s += line;
  s += Right(IcvhStoredKeyword(r.storedType), 14) + " ";
  const bool set = r.storedType == ICVH_STORED_BACKUPSET;
  std::snprintf(line, sizeof line, "%*.1d %*.1d %*.1d ", 6, set ? 0 : r.series, 6, set ? 0 : r.operation, 6,
                r.volumeSeq);
  s += line;
  s += Right(r.devClass != nullptr ? r.devClass : "", 30) + " ";
  s += QuoteName(r.volumeName != nullptr ? r.volumeName : "");
  return s + "\n";
}

int icWriteVolumeHistory(tmTxnDesc* t, const char* fileName, const char* mode, HiLo64* byteCount) {
  if (mode == nullptr || (std::strcmp(mode, "a") != 0 && std::strcmp(mode, "w") != 0)) {
    OUT_DIAG("Invalid mode access used to open file '%s'.~", fileName != nullptr ? fileName : "");
    return 6;
  }
  if (fileName == nullptr || fileName[0] == '\0') {
    outMsgf(4511, "");
    return 20;
  }
  if (IcLockVolumeHistory(t, ICVH_ALL, sLock) != 0) {
    outMsgf(4513);
    return 5;
  }
  const bool replace = mode[0] == 'w';
  std::string temp;
  int fd = replace ? CreateTemp(fileName, &temp)
                   : open(fileName, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    outMsgf(4511, fileName);
    IcUnlockVolumeHistory(t, ICVH_ALL);
    return 20;
  }
  // The bytes count only once the file is in place.
  HiLo64 written{};
  int rc = WriteRows(t, fd, &written);
  if (rc == 0 && fsync(fd) != 0) {
    OUT_DIAG("Error Writing to output File.~");
    rc = 21;
  }
  if (close(fd) != 0 && rc == 0) {
    OUT_DIAG("Error Writing to output File.~");
    rc = 21;
  }
  if (replace) {
    if (rc == 0 && rename(temp.c_str(), fileName) != 0) {
      OUT_DIAG("Error Writing to output File.~");
      rc = 21;
    }
    if (rc != 0) unlink(temp.c_str());
  }
  IcUnlockVolumeHistory(t, ICVH_ALL);
  if (rc == 0 && byteCount != nullptr) {
    uint64_t v = (static_cast<uint64_t>(byteCount->hi) << 32 | byteCount->lo) +
                 (static_cast<uint64_t>(written.hi) << 32 | written.lo);
    byteCount->lo = static_cast<uint32_t>(v);
    byteCount->hi = static_cast<uint32_t>(v >> 32);
  }
  return rc;
}

// ===========================================================================
// Reader
// ===========================================================================

namespace {

void FreeFileTexts(icvhFileQueryDesc* q) {
  if (q->volumeName != nullptr && q->volumeName != q->volumeBuf) PK_FREE(q->volumeName);
  if (q->devClass != nullptr && q->devClass != q->devClassBuf) PK_FREE(q->devClass);
  q->volumeName = q->volumeBuf;
  q->devClass = q->devClassBuf;
}

// The next blank-separated token from `*at`; empty at the end.
std::string Token(const char** at) {
  const char* p = *at;
  while (*p == ' ' || *p == '\t') ++p;
  const char* begin = p;
  while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  *at = p;
  return std::string(begin, static_cast<size_t>(p - begin));
}

// The volume name token: a quoted name (a doubled quote inside stands for
// one) or the rest of the word. False for an unclosed quote.
bool QuotedToken(const char** at, std::string* out) {
  const char* p = *at;
  while (*p == ' ' || *p == '\t') ++p;
  out->clear();
  if (*p != '"') {
    *at = p;
    *out = Token(at);
    return true;
  }
  for (++p;; ++p) {
    if (*p == '\0') return false;
    if (*p == '"') {
      if (p[1] == '"') {
        *out += '"';
        ++p;
        continue;
      }
      ++p;
      break;
    }
    *out += *p;
  }
  *at = p;
  return true;
}

bool Digits(const std::string& s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i)
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

bool Number(const std::string& s, int32_t* value) {
  if (s.empty() || s.size() > 10 || !Digits(s, 0, s.size())) return false;
  unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  if (v > 0x7FFFFFFFull) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

int KeywordCode(const std::string& word) {
  static const struct {
    const char* word;
    int code;
  } kWords[] = {{"DBDUMP", ICVH_DBDUMP},         {"EXPORT", ICVH_EXPORT},         {"RPFILE", ICVH_RPFILE},
                {"RPFSNAPSHOT", ICVH_RPFSNAPSHOT}, {"STGREUSE", ICVH_STGREUSE},     {"STGDELETE", ICVH_STGDELETE},
                {"STGNEW", ICVH_STGNEW},         {"BACKUPFULL", ICVH_BACKUPFULL}, {"BACKUPINCR", ICVH_BACKUPINCR},
                {"DBSNAPSHOT", ICVH_DBSNAPSHOT}, {"BACKUPSET", ICVH_BACKUPSET}};
  for (const auto& w : kWords)
    if (word == w.word) return w.code;
  return -1;
}

int BadLine(icvhFileQueryDesc* q) {
  outMsgf(4518, q->fileName != nullptr ? q->fileName : "", q->lines);
  return ICVH_FILE_BAD_LINE;
}

// Places a text in the inline buffer or an allocation of its own.
bool Place(const std::string& text, char* inlineBuf, size_t inlineSize, char** out, const char* what) {
  if (text.size() < inlineSize) {
    std::memcpy(inlineBuf, text.c_str(), text.size() + 1);
    *out = inlineBuf;
    return true;
  }
  auto* own = static_cast<char*>(PK_ALLOC(text.size() + 1));
  if (own == nullptr) {
    outMsgf(132, __FILE__, __LINE__, what, static_cast<int>(text.size() + 1));
    return false;
  }
  std::memcpy(own, text.c_str(), text.size() + 1);
  *out = own;
  return true;
}

}  // namespace

int IcvhParseLine(icvhFileQueryDesc* q, char* line) {
  size_t len = std::strlen(line);
  while (len > 0 && std::isspace(static_cast<unsigned char>(line[len - 1]))) line[--len] = '\0';
  const char* at = line;
  std::string dateTok = Token(&at);
  if (dateTok.empty() || dateTok[0] == '*') return 1;
  if (dateTok.size() < 10 || !Digits(dateTok, 0, 4) || dateTok[4] != '/' || !Digits(dateTok, 5, 2) ||
      dateTok[7] != '/' || !Digits(dateTok, 8, 2))
    return BadLine(q);
  std::string timeTok = Token(&at);
  if (timeTok.size() < 8 || !Digits(timeTok, 0, 2) || timeTok[2] != ':' || !Digits(timeTok, 3, 2) ||
      timeTok[5] != ':' || !Digits(timeTok, 6, 2))
    return BadLine(q);
  int year = std::atoi(dateTok.substr(0, 4).c_str());
  PackedDate d{};
  d.year = static_cast<uint8_t>(year - 1900 < 1 ? 1 : year - 1900 > 254 ? 254 : year - 1900);
  d.mon = static_cast<uint8_t>(std::atoi(dateTok.substr(5, 2).c_str()));
  d.day = static_cast<uint8_t>(std::atoi(dateTok.substr(8, 2).c_str()));
  d.hour = static_cast<uint8_t>(std::atoi(timeTok.substr(0, 2).c_str()));
  d.min = static_cast<uint8_t>(std::atoi(timeTok.substr(3, 2).c_str()));
  d.sec = static_cast<uint8_t>(std::atoi(timeTok.substr(6, 2).c_str()));
  if ((q->start.year != DATE_NONE_YEAR && CmpDate(d, q->start) < 0) ||
      (q->end.year != DATE_LATEST_YEAR && CmpDate(d, q->end) > 0))
    return 1;
  std::string word = Token(&at);
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int code = KeywordCode(word);
  if (code < 0) return BadLine(q);
  const int filter = q->requestCode;
  if (filter > ICVH_DBRPF || filter < 0 || filter == ICVH_DBBACKUPS || filter == ICVH_BACKUPS_SNAPSHOTS ||
      filter == ICVH_PLANFILES) {
    OUT_DIAG("Invalid volume type specified - %d.~", filter);
    return 6;
  }
  bool accepted = filter == ICVH_ALL || code == filter ||
                  (filter == ICVH_DBBACKUP && (code == ICVH_BACKUPFULL || code == ICVH_BACKUPINCR)) ||
                  (filter == ICVH_DBRPF && (code == ICVH_BACKUPFULL || code == ICVH_BACKUPINCR || code == ICVH_RPFILE));
  if (!accepted) return 1;
  int32_t series = 0, operation = 0, volumeSeq = 0;
  if (!Number(Token(&at), &series) || !Number(Token(&at), &operation) || !Number(Token(&at), &volumeSeq))
    return BadLine(q);
  std::string devClass = Token(&at);
  for (char& c : devClass) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string volume;
  if (devClass.empty() || !QuotedToken(&at, &volume) || volume.empty()) return BadLine(q);
  FreeFileTexts(q);
  if (!Place(devClass, q->devClassBuf, sizeof q->devClassBuf, &q->devClass, "Device Class String") ||
      !Place(volume, q->volumeBuf, sizeof q->volumeBuf, &q->volumeName, "Volume Name String")) {
    FreeFileTexts(q);
    return 3;
  }
  q->date = d;
  q->type = code;
  q->series = series;
  q->operation = operation;
  q->stream = 1;
  q->volumeSeq = volumeSeq;
  return 0;
}

int IcvhOpenFileQuery(icvhFileQueryDesc* q) {
  q->volumeBuf[0] = q->devClassBuf[0] = '\0';
  q->volumeName = q->volumeBuf;
  q->devClass = q->devClassBuf;
  q->file = nullptr;
  q->lines = 0;
  if (q->fileName != nullptr && q->nextFile == 0) {
    q->file = std::fopen(q->fileName, "r");
    if (q->file == nullptr) {
      outMsgf(4511, q->fileName);
      return ICVH_FILE_CANNOT_OPEN;
    }
    return 0;
  }
  ServerOptions* o = optServerOptions();
  slist files = o != nullptr ? o->volHistory : nullptr;
  if (files == nullptr || files[0] == nullptr) {
    outMsgf(4517);
    return ICVH_FILE_NO_OPTION;
  }
  int count = 0;
  while (files[count] != nullptr) ++count;
  bool failed = false;
  for (int i = q->nextFile; i >= 0 && i < count; ++i) {
    q->file = std::fopen(files[i], "r");
    if (q->file != nullptr) {
      q->fileName = files[i];
      q->nextFile = i + 1;
      return 0;
    }
    outMsgf(4511, files[i]);
    failed = true;
  }
  q->nextFile = count;
  if (failed) outMsgf(4516);
  return ICVH_FILE_NO_MORE;
}

int IcvhGetNextVolume(icvhFileQueryDesc* q) {
  if (q == nullptr) {
    OUT_DIAG("Null query descriptor.~");
    return 6;
  }
  if (q->file == nullptr) return ICVH_FILE_END;
  std::string line;
  for (;;) {
    line.clear();
    int c;
    while ((c = std::fgetc(q->file)) != EOF && c != '\n') {
      if (line.size() >= kMaxLine) {
        ++q->lines;
        return BadLine(q);
      }
      line += static_cast<char>(c);
    }
    if (c == EOF && line.empty()) return ICVH_FILE_END;
    ++q->lines;
    // A zero byte ends the text of a line.
    int rc = IcvhParseLine(q, line.data());
    if (rc != 1) return rc;
  }
}

void IcvhCloseFileQuery(icvhFileQueryDesc* q) {
  if (q == nullptr) {
    OUT_DIAG("Null query descriptor.~");
    return;
  }
  if (q->file != nullptr) std::fclose(q->file);
  q->file = nullptr;
  FreeFileTexts(q);
}
