// QUERY SESSION and the SESSIONS table: a snapshot of the session table taken
// under the session manager's mutex, written afterwards as a table in the
// command's stream (standard, detailed or GUI format), or fetched row by row
// by SQL. See session/README.md, "QUERY SESSION".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "session/sm_services_int.h"
#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "sql/sql.h"

namespace {

constexpr const char* kCommandName = "QUERY SESSION";

// Media-wait kinds of the listing, in column order of the SESSIONS table.
enum MediaKind {
  MW_MOUNT_POINT = 1,
  MW_INPUT_MOUNT = 2,
  MW_INPUT_VOLUME = 3,
  MW_INPUT_ACCESS = 4,
  MW_OUTPUT_MOUNT = 5,
  MW_OUTPUT_VOLUME = 6,
  MW_OUTPUT_ACCESS = 7,
};

// The listing kind of an entry's media state (1 mount point, 2 input mount,
// 3 output mount, 4 input access, 5 output access, 6 reading, 7 writing);
// 0 for any other state.
int KindOfState(int32_t state) {
  switch (state) {
    case 1: return MW_MOUNT_POINT;
    case 2: return MW_INPUT_MOUNT;
    case 3: return MW_OUTPUT_MOUNT;
    case 4: return MW_INPUT_ACCESS;
    case 5: return MW_OUTPUT_ACCESS;
    case 6: return MW_INPUT_VOLUME;
    case 7: return MW_OUTPUT_VOLUME;
    default: return 0;
  }
}

// One media-wait entry, copied.
struct MediaCopy {
  int kind;
  std::string device;       // the pool's name
  std::string inputVolume;
  std::string inputClass;
  std::string outputVolume;
  std::string outputClass;
  PkTime start;
};

// One listed session, copied under the session manager's mutex.
struct Snapshot {
  uint32_t sessNum;
  char method[16];
  int32_t mediaWaitInput;
  int32_t mediaWaitOutput;
  PkTime mediaStart;
  int32_t state;
  int64_t waitStart;
  HiLo64 bytesSent;
  HiLo64 bytesReceived;
  uint8_t clientKind;
  uint32_t mediaWaitMs;
  PackedDate throughputStart;
  PackedDate startDate;
  char platform[SM_PLATFORM_SIZE];
  char nodeName[SM_NODE_NAME_SIZE];
  char owner[SM_NODE_NAME_SIZE];
  uint32_t lastVerb;
  int32_t lastVerbDirection;
  std::vector<MediaCopy> media;
};

bool InMediaWait(const Snapshot& s) { return s.mediaWaitInput != 0 || s.mediaWaitOutput != 0; }

// Seconds of the current wait: since the media wait began, since waitStart in
// states 3 to 5, else 0.
int32_t WaitSeconds(const Snapshot& s) {
  if (InMediaWait(s)) {
    PkTime now;
    pkGetTime(&now);
    int32_t ms = pkSubTime(&now, &s.mediaStart);
    return ms > 0 ? ms / 1000 : 0;
  }
  if (s.state >= SESS_STATE_IDLE_WAIT && s.state <= SESS_STATE_RECV_WAIT) {
    int64_t ms = pkMonotonicMs() - s.waitStart;
    return ms > 0 ? static_cast<int32_t>(ms / 1000) : 0;
  }
  return 0;
}

int StateText(const Snapshot& s) {
  if (InMediaWait(s)) return 23453;
  if (s.state >= 0 && s.state <= 5) return 23426 + s.state;
  return 23400;
}

int GuiState(const Snapshot& s) {
  if (InMediaWait(s)) return 7;
  if (s.state >= 0 && s.state <= 5) return s.state + 1;
  return -9999;
}

int KindText(uint8_t kind) {
  if (kind == SM_CLIENT_ADMIN) return 23550;
  if (kind == SM_CLIENT_SERVER) return 23056;
  return 23551;
}

int GuiKind(uint8_t kind) {
  if (kind == SM_CLIENT_ADMIN) return 5;
  if (kind == SM_CLIENT_SERVER) return 6;
  return 4;
}

std::string MessageText(OutputStream* stream, int number) {
  char buffer[OUT_MAX_MESSAGE + 1];
  buffer[0] = '\0';
  outSprintf(stream, buffer, number);
  std::string text(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A value in tenths with one decimal place, in the locale's form.
std::string Tenths(OutputStream* stream, uint64_t tenths) {
  char buffer[32];
  if (tenths > 0xFFFFFFFFull) {
    const char* p = outFmtI64(stream, buffer, static_cast<uint32_t>(tenths), static_cast<uint32_t>(tenths >> 32), 30, 1);
    return p != nullptr ? p : "";
  }
  const char* p = outFmtNumber(stream, buffer, static_cast<uint32_t>(tenths), 30, 1);
  return p != nullptr ? p : "";
}

std::string Whole(OutputStream* stream, uint32_t value) {
  char buffer[32];
  const char* p = outFmtNumber(stream, buffer, value, 30, 0);
  return p != nullptr ? p : "";
}

std::string WaitText(OutputStream* stream, int32_t seconds) {
  if (seconds < 60) return Whole(stream, static_cast<uint32_t>(seconds)) + " " + MessageText(stream, 23472);
  if (seconds < 3600)
    return Tenths(stream, static_cast<uint64_t>(seconds) * 10 / 60) + " " + MessageText(stream, 23473);
  return Tenths(stream, static_cast<uint64_t>(seconds) * 10 / 3600) + " " + MessageText(stream, 23474);
}

std::string BytesText(OutputStream* stream, HiLo64 bytes) {
  uint64_t value = static_cast<uint64_t>(I64toLL(bytes));
  if (value < 1024) return Whole(stream, static_cast<uint32_t>(value));
  int divisions = 0;
  uint64_t remainder = 0;
  while (divisions < 4 && value >= 1024) {
    remainder = value % 1024;
    value /= 1024;
    ++divisions;
  }
  return Tenths(stream, value * 10 + remainder * 10 / 1024) + " " + MessageText(stream, 23551 + divisions);
}

int32_t SecondsSince(const PkTime& start) {
  PkTime now;
  pkGetTime(&now);
  int32_t ms = pkSubTime(&now, &start);
  return ms > 0 ? ms / 1000 : 0;
}

// The media access status: a heading whenever the kind changes, then one
// line per text the kind uses.
std::string MediaStatus(OutputStream* stream, const Snapshot& s) {
  std::string out;
  int previous = -1;
  std::string unit = MessageText(stream, 25295);
  for (const MediaCopy& m : s.media) {
    if (m.kind < MW_MOUNT_POINT || m.kind > MW_OUTPUT_ACCESS) {
      out += " ";
      continue;
    }
    if (m.kind != previous) {
      if (!out.empty()) out += "\n";
      out += MessageText(stream, m.kind == MW_MOUNT_POINT ? 25294 : 25294 + m.kind);
    }
    previous = m.kind;
    std::vector<std::string> texts;
    if (m.kind == MW_MOUNT_POINT) {
      texts = {m.inputClass, m.outputClass};
    } else if (m.kind <= MW_INPUT_ACCESS) {
      texts = {m.inputVolume};
    } else {
      texts = {m.kind == MW_OUTPUT_MOUNT && m.outputVolume.empty() ? std::string("SCRATCH VOLUME") : m.outputVolume};
    }
    int32_t seconds = SecondsSince(m.start);
    for (const std::string& t : texts) {
      if (m.kind == MW_MOUNT_POINT && t.empty()) continue;
      char line[2 * 512 + 128];
      if (!m.device.empty())
        std::snprintf(line, sizeof line, "%s,%s,(%d %s)", m.device.c_str(), t.c_str(), seconds, unit.c_str());
      else
        std::snprintf(line, sizeof line, "%s,(%d %s)", t.c_str(), seconds, unit.c_str());
      out += "\n";
      out += line;
    }
  }
  return out;
}

// Copies a session's media-wait list under its list mutex: false when memory
// ran out (message 132; what was copied stays).
bool CopyMediaWaitList(Snapshot* snapshot, SessionDescriptor* session) {
  bool locked = session->mediaListMutex != nullptr;
  if (locked) pkAcquireMutex(&session->mediaListMutex);
  bool ok = true;
  for (const SmMediaWaitInfo* e = session->mediaWaitList; e != nullptr; e = e->next) {
    MediaCopy c;
    c.kind = KindOfState(e->state);
    c.device = e->poolName;
    c.inputVolume = e->inputVolume != nullptr ? e->inputVolume : "";
    c.inputClass = e->inputClass != nullptr ? e->inputClass : "";
    c.outputVolume = e->outputVolume != nullptr ? e->outputVolume : "";
    c.outputClass = e->outputClass != nullptr ? e->outputClass : "";
    c.start = e->start;
    try {
      snapshot->media.push_back(std::move(c));
    } catch (...) {
      outMsgf(132, __FILE__, __LINE__, "smMediaWaitInfo", static_cast<int>(sizeof(SmMediaWaitInfo)));
      ok = false;
      break;
    }
  }
  if (locked) pkReleaseMutex(&session->mediaListMutex);
  return ok;
}

void DestroyMediaWaitList(Snapshot* snapshot) { snapshot->media.clear(); }

// The earliest start among the entries that wait: when the media wait began.
PkTime MediaStart(const SessionDescriptor* session) {
  PkTime start = {0, 0};
  bool found = false;
  for (const SmMediaWaitInfo* e = session->mediaWaitList; e != nullptr; e = e->next) {
    if (!(e->waitingForInput || e->waitingForOutput)) continue;
    if (!found || pkCmpTime(&e->start, &start) < 0) start = e->start;
    found = true;
  }
  if (!found) pkGetTime(&start);
  return start;
}

// Fills a snapshot of one session; the caller holds the session manager's mutex.
Snapshot* TakeSnapshot(SessionDescriptor* s) {
  auto* snap = new (std::nothrow) Snapshot();
  if (snap == nullptr) return nullptr;
  snap->sessNum = s->sessNum;
  std::snprintf(snap->method, sizeof snap->method, "%s", s->commMethod);
  snap->mediaWaitInput = s->mediaWaitInput;
  snap->mediaWaitOutput = s->mediaWaitOutput;
  if (s->mediaListMutex != nullptr) pkAcquireMutex(&s->mediaListMutex);
  snap->mediaStart = MediaStart(s);
  if (s->mediaListMutex != nullptr) pkReleaseMutex(&s->mediaListMutex);
  snap->state = s->state;
  snap->waitStart = s->waitStart;
  snap->bytesSent = s->bytesSent;
  snap->bytesReceived = s->bytesReceived;
  snap->clientKind = s->clientKind;
  snap->mediaWaitMs = s->mediaWaitMs;
  snap->throughputStart = s->throughputStart;
  snap->startDate = s->startDate;
  std::snprintf(snap->platform, sizeof snap->platform, "%s", s->platform);
  std::snprintf(snap->nodeName, sizeof snap->nodeName, "%s", s->nodeName);
  std::snprintf(snap->owner, sizeof snap->owner, "%s", s->owner);
  snap->lastVerb = s->lastVerb;
  snap->lastVerbDirection = s->lastVerbDirection;
  CopyMediaWaitList(snap, s);
  return snap;
}

struct QueryArgs {
  int64_t session = 0;  // 0: every session
  int format = 0;       // 0 standard, 1 detailed, 2 GUI
  bool minTimeGiven = false;
  int64_t minTimeMinutes = 0;
  int64_t maxThroughput = 0;
};

bool ParseLimit(const char* value, int64_t low, int64_t* out) {
  if (value == nullptr || !IsNumericStr(value) || std::strlen(value) > 8) return false;
  int64_t n = std::atoll(value);
  if (n < low || n > 99999999) return false;
  *out = n;
  return true;
}

void Syntax(OutputStream* stream, int number, const char* insert) {
  if (stream != nullptr) outTextMsgf(stream, number, kCommandName, insert);
  else outMsgf(number, kCommandName, insert);
}

// RC_OK, or RC_SYNTAX after its message.
int ParseArgs(char** tokens, char** values, int count, OutputStream* stream, QueryArgs* args) {
  int positional = 0;
  for (int i = 0; i < count; ++i) {
    if (tokens[i] == nullptr) continue;
    StrUpper(tokens[i]);
    if (values[i] != nullptr) StrUpper(values[i]);
    if (values[i] == nullptr) {
      ++positional;
      if (positional > 3) {
        Syntax(stream, 2023, tokens[i]);
        return RC_SYNTAX;
      }
      if (positional == 3) {
        int64_t n = 0;
        if (!IsNumericStr(tokens[i]) || std::strlen(tokens[i]) > 10 || (n = std::atoll(tokens[i])) <= 0 ||
            n > 0xFFFFFFFFll) {
          Syntax(stream, 2020, tokens[i]);
          return RC_SYNTAX;
        }
        args->session = n;
      }
      continue;
    }
    const char* k = tokens[i];
    const char* v = values[i];
    if (Abbrev(k, "FORMAT", 1)) {
      if (Abbrev(v, "STANDARD", 1)) args->format = 0;
      else if (Abbrev(v, "DETAILED", 1)) args->format = 1;
      else if (Abbrev(v, "GUI", 1)) args->format = 2;
      else return Syntax(stream, 2020, v), RC_SYNTAX;
    } else if (Abbrev(k, "MINTIMETHRESHOLD", 6)) {
      if (!ParseLimit(v, 1, &args->minTimeMinutes)) return Syntax(stream, 2020, v), RC_SYNTAX;
      args->minTimeGiven = true;
    } else if (Abbrev(k, "MAXTHROUGHPUT", 6)) {
      if (!ParseLimit(v, 0, &args->maxThroughput)) return Syntax(stream, 2020, v), RC_SYNTAX;
    } else {
      return Syntax(stream, 2020, k), RC_SYNTAX;
    }
  }
  return RC_OK;
}

// Whether a client-node session passes the throughput filters.
bool PassesThroughput(const SessionDescriptor* s, const QueryArgs& args) {
  if (s->clientKind != SM_CLIENT_NODE || !(args.maxThroughput > 0 || args.minTimeGiven)) return true;
  PackedDate now;
  LocalDate(&now);
  int64_t elapsed = SecondsBetween(now, s->throughputStart);
  if (elapsed < 0) elapsed = 0;
  elapsed -= s->mediaWaitMs / 1000;
  if (args.minTimeGiven && elapsed < args.minTimeMinutes * 60) return false;
  if (elapsed < 1) return false;
  uint64_t bytes = static_cast<uint64_t>(I64toLL(s->bytesSent)) + static_cast<uint64_t>(I64toLL(s->bytesReceived));
  uint64_t throughput = bytes / 1024 / static_cast<uint64_t>(elapsed);
  TRACE(TR_ADMCMD,
        "smQuerySession: Examining session %d for throughput and length. Throughput %s Time %d seconds\n"
        "Throughput threshold %d Time threshold %d\n",
        static_cast<int>(s->sessNum), std::to_string(throughput).c_str(), static_cast<int>(elapsed),
        static_cast<int>(args.maxThroughput), static_cast<int>(args.minTimeMinutes * 60));
  return !(args.maxThroughput > 0 && throughput > static_cast<uint64_t>(args.maxThroughput));
}

void WriteString(OutputStream* stream, int column, const std::string& text) {
  outTabString(stream, column, text.c_str(), static_cast<int>(text.size()));
}

void WriteRow(OutputStream* stream, const Snapshot& s, int format) {
  int c = 0;
  outTabUint(stream, c++, s.sessNum);
  WriteString(stream, c++, s.method);
  outTabText(stream, c++, StateText(s));
  if (format == 2) outTabInt(stream, c++, GuiState(s));
  int32_t wait = WaitSeconds(s);
  WriteString(stream, c++, WaitText(stream, wait));
  if (format == 2) outTabInt(stream, c++, wait);
  WriteString(stream, c++, BytesText(stream, s.bytesSent));
  if (format == 2) {
    outTabUint(stream, c++, s.bytesSent.hi);
    outTabUint(stream, c++, s.bytesSent.lo);
  }
  WriteString(stream, c++, BytesText(stream, s.bytesReceived));
  if (format == 2) {
    outTabUint(stream, c++, s.bytesReceived.hi);
    outTabUint(stream, c++, s.bytesReceived.lo);
  }
  outTabText(stream, c++, KindText(s.clientKind));
  if (format == 2) outTabInt(stream, c++, GuiKind(s.clientKind));
  WriteString(stream, c++, s.platform);
  WriteString(stream, c++, s.nodeName);
  if (format >= 1) {
    std::string media = MediaStatus(stream, s);
    WriteString(stream, c++, media.empty() ? std::string(" ") : media);
    WriteString(stream, c++, s.owner);
  }
  if (format == 1) {
    const PackedDate& d = s.throughputStart;
    if (d.year == DATE_NONE_YEAR || d.year == DATE_LATEST_YEAR)
      WriteString(stream, c++, " ");
    else
      outTabDateTime(stream, c++, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
  }
}

void WriteTable(OutputStream* stream, const std::vector<Snapshot*>& snaps, int format, bool wideNumbers) {
  static const int columns[] = {9, 12, 18};
  outBeginTable(stream, columns[format]);
  outTabColumn(stream, wideNumbers ? 7 : 6, 1, 23270);
  outTabColumn(stream, 6, 0, 23271);
  outTabColumn(stream, 6, 0, 23277);
  if (format == 2) outTabColumn(stream, 6, 0, 23278);
  outTabColumn(stream, 6, 1, 23272);
  if (format == 2) outTabColumn(stream, 6, 1, 23279);
  outTabColumn(stream, 7, 1, 23273);
  if (format == 2) {
    outTabColumn(stream, 8, 1, 23280);
    outTabColumn(stream, 8, 1, 23281);
  }
  outTabColumn(stream, 7, 1, 23274);
  if (format == 2) {
    outTabColumn(stream, 8, 1, 23282);
    outTabColumn(stream, 8, 1, 23283);
  }
  outTabColumn(stream, 5, 0, 23275);
  if (format == 2) outTabColumn(stream, 5, 0, 23284);
  outTabColumn(stream, 8, 0, 23291);
  outTabColumn(stream, wideNumbers ? 19 : 20, 0, 23276);
  if (format >= 1) {
    outTabColumn(stream, 40, 0, 23285);
    outTabColumn(stream, 20, 0, 23286);
  }
  if (format == 1) outTabColumn(stream, 40, 0, 23359);
  for (Snapshot* s : snaps) WriteRow(stream, *s, format);
  outEndTable(stream);
}

void FreeSnapshots(std::vector<Snapshot*>* snaps) {
  for (Snapshot* s : *snaps) {
    DestroyMediaWaitList(s);
    delete s;
  }
  snaps->clear();
}

}  // namespace

int smQuerySession(admCmdDesc* command) {
  if (command == nullptr) return RC_SYNTAX;
  OutputStream* stream = command->outputStream;
  char** tokens = command->tokens;
  char** values = command->values;
  char* ownTokens[ADM_MAX_TOKENS] = {nullptr};
  char* ownValues[ADM_MAX_TOKENS] = {nullptr};
  std::string buffer;
  int32_t count = 0;
  if (tokens[0] == nullptr) {
    // Not tokenised by the caller: split the command text here.
    int32_t length = command->commandText != nullptr ? command->commandLength : 0;
    buffer.assign(static_cast<size_t>(length > 0 ? length : 0) + 1, '\0');
    if (admParseCommand(command->commandText != nullptr ? command->commandText : "", length, buffer.data(),
                        ownTokens, ownValues, &count, static_cast<int32_t>(buffer.size())) != 0) {
      Syntax(stream, 2020, count > 0 ? ownTokens[count - 1] : "");
      return RC_SYNTAX;
    }
    tokens = ownTokens;
    values = ownValues;
  } else {
    while (count < ADM_MAX_TOKENS && tokens[count] != nullptr) ++count;
  }
  QueryArgs args;
  int rc = ParseArgs(tokens, values, count, stream, &args);
  if (rc != RC_OK) return rc;

  std::vector<Snapshot*> snaps;
  bool wideNumbers = false;
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) {
    pkAcquireMutex(&smv->mutex);
    for (int i = 0; i < smv->sessCount; ++i) {
      SessionDescriptor* s = smv->sessTable[i];
      if (s == nullptr) continue;
      if (args.session != 0 && s->sessNum != static_cast<uint32_t>(args.session)) continue;
      if (!PassesThroughput(s, args)) continue;
      Snapshot* snap = TakeSnapshot(s);
      if (snap == nullptr) {
        pkReleaseMutex(&smv->mutex);
        outMsgf(132, __FILE__, __LINE__, "Snapshot", static_cast<int>(sizeof(Snapshot)));
        FreeSnapshots(&snaps);
        return RC_NOMEMORY;
      }
      snaps.push_back(snap);
    }
    wideNumbers = smv->lastSessNum > 99999;
    pkReleaseMutex(&smv->mutex);
  }
  if (snaps.empty()) {
    if (stream != nullptr) outTextMsgf(stream, 2034, kCommandName);
    else outMsgf(2034, kCommandName);
    return RC_NOTFOUND;
  }
  WriteTable(stream, snaps, args.format, wideNumbers);
  FreeSnapshots(&snaps);
  return RC_OK;
}

int sm::impl::smGetMaxSess(int32_t* maxSessions) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) {
    if (maxSessions != nullptr) *maxSessions = 0;
    return 1;
  }
  pkAcquireMutex(&smv->mutex);
  if (maxSessions != nullptr) *maxSessions = smv->maxSessions;
  pkReleaseMutex(&smv->mutex);
  return 0;
}

// ---------------------------------------------------------------------------
// The SESSIONS table
// ---------------------------------------------------------------------------

const SqlColumnDesc smSessionsColumns[SM_SESSIONS_COLUMNS] = {
    {"SESSION_ID", SQL_TYPE_INTEGER, 0, 0, 0, 0},      {"START_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 0},
    {"COMMMETHOD", SQL_TYPE_VARCHAR, 30, 0, 0, 0},     {"STATE", SQL_TYPE_VARCHAR, 30, 0, 0, 0},
    {"WAIT_SECONDS", SQL_TYPE_INTEGER, 0, 0, 0, 0},    {"BYTES_SENT", SQL_TYPE_DECIMAL, 18, 0, 0, 0},
    {"BYTES_RECEIVED", SQL_TYPE_DECIMAL, 18, 0, 0, 0}, {"SESSION_TYPE", SQL_TYPE_VARCHAR, 20, 0, 0, 0},
    {"CLIENT_PLATFORM", SQL_TYPE_VARCHAR, 20, 0, 0, 0}, {"CLIENT_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 0},
    {"OWNER_NAME", SQL_TYPE_VARCHAR, 30, 0, 1, 0},     {"MOUNT_POINT_WAIT", SQL_TYPE_VARCHAR, 1024, 0, 1, 0},
    {"INPUT_MOUNT_WAIT", SQL_TYPE_VARCHAR, 1024, 0, 1, 0}, {"INPUT_VOL_WAIT", SQL_TYPE_VARCHAR, 1024, 0, 1, 0},
    {"INPUT_VOL_ACCESS", SQL_TYPE_VARCHAR, 1024, 0, 1, 0}, {"OUTPUT_MOUNT_WAIT", SQL_TYPE_VARCHAR, 1024, 0, 1, 0},
    {"OUTPUT_VOL_WAIT", SQL_TYPE_VARCHAR, 1024, 0, 1, 0}, {"OUTPUT_VOL_ACCESS", SQL_TYPE_VARCHAR, 1024, 0, 1, 0},
    {"LAST_VERB", SQL_TYPE_VARCHAR, 30, 0, 1, 0},      {"VERB_STATE", SQL_TYPE_VARCHAR, 20, 0, 1, 0},
};

namespace {

void SetText(SqlValue* value, const std::string& text) {
  if (value == nullptr || value->vector == nullptr) return;
  value->vector->FromChar(value, text.c_str(), static_cast<int>(text.size()));
}

void SetNull(SqlValue* value) {
  if (value != nullptr && value->vector != nullptr) value->vector->SetNull(value);
}

void FillRow(const Snapshot& s, SqlValue** row) {
  if (row[0] != nullptr) row[0]->vector->SetInteger(row[0], static_cast<int32_t>(s.sessNum));
  if (row[1] != nullptr) sqlValue_SetTimestamp(row[1], dt2sql(&s.startDate));
  SetText(row[2], s.method);
  SetText(row[3], MessageText(nullptr, StateText(s)));
  if (row[4] != nullptr) row[4]->vector->SetInteger(row[4], WaitSeconds(s));
  if (row[5] != nullptr) sqlValue_SetDecimal(row[5], int642decint(s.bytesSent));
  if (row[6] != nullptr) sqlValue_SetDecimal(row[6], int642decint(s.bytesReceived));
  SetText(row[7], MessageText(nullptr, KindText(s.clientKind)));
  SetText(row[8], s.platform);
  SetText(row[9], s.nodeName);
  if (s.owner[0] == '\0') SetNull(row[10]); else SetText(row[10], s.owner);
  for (int kind = MW_MOUNT_POINT; kind <= MW_OUTPUT_ACCESS; ++kind) {
    SqlValue* value = row[10 + kind];
    if (value == nullptr) continue;
    const MediaCopy* found = nullptr;
    for (const MediaCopy& m : s.media) {
      if (m.kind == kind) {
        found = &m;
        break;
      }
    }
    if (found == nullptr) {
      SetNull(value);
      continue;
    }
    std::string volume = kind == MW_MOUNT_POINT ? found->inputClass
                         : kind <= MW_INPUT_ACCESS ? found->inputVolume
                                                   : found->outputVolume;
    if (kind == MW_MOUNT_POINT && volume.empty()) volume = found->outputClass;
    if (volume.empty()) volume = kind == MW_OUTPUT_MOUNT ? "SCRATCH" : "Unknown";
    char text[1024 + 1];
    std::snprintf(text, sizeof text, "%s,%s,%d", found->device.empty() ? "Unknown" : found->device.c_str(),
                  volume.c_str(), SecondsSince(found->start));
    SetText(value, text);
  }
  if (s.lastVerb == 0) {
    SetNull(row[18]);
    SetNull(row[19]);
  } else {
    SetText(row[18], SmVerbType(s.lastVerb));
    SetText(row[19], SmVerbState(s.lastVerbDirection));
  }
}

}  // namespace

int smSESSIONS_Open(void*, void*, void** cursor) {
  if (cursor == nullptr) return SQL_TABLE_FAILURE;
  auto* position = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t)));
  if (position == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "int32", 4);
    *cursor = nullptr;
    return SQL_TABLE_FAILURE;
  }
  *position = -1;
  *cursor = position;
  return 0;
}

int smSESSIONS_Reset(void* cursor, void*, SqlValue**, int, int) {
  if (cursor == nullptr) {
    OUT_DIAG("Invalid table handle for smSESSIONS_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  *static_cast<int32_t*>(cursor) = -1;
  return 0;
}

int smSESSIONS_Fetch(void* cursor, void*, SqlValue** row) {
  if (cursor == nullptr) {
    OUT_DIAG("Invalid table handle for smSESSIONS_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  auto* position = static_cast<int32_t*>(cursor);
  SmAnchor* smv = smGetAnchor();
  if (*position == -2 || smv == nullptr) {
    *position = -2;
    return SQL_NO_MORE_ROWS;
  }
  pkAcquireMutex(&smv->mutex);
  int32_t next = *position + 1;
  if (next >= smv->sessCount || smv->sessTable[next] == nullptr) {
    pkReleaseMutex(&smv->mutex);
    *position = -2;
    return SQL_NO_MORE_ROWS;
  }
  Snapshot* snap = TakeSnapshot(smv->sessTable[next]);
  pkReleaseMutex(&smv->mutex);
  if (snap == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Snapshot", static_cast<int>(sizeof(Snapshot)));
    return SQL_TABLE_FAILURE;
  }
  *position = next;
  if (row != nullptr) FillRow(*snap, row);
  DestroyMediaWaitList(snap);
  delete snap;
  return 0;
}

void smSESSIONS_Close(void* cursor, void*) {
  if (cursor != nullptr) PK_FREE(cursor);
}
