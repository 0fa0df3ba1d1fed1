// Recovery plan files kept on target servers, seen from both ends: the
// stanza table by which a plan's stanzas are named on each platform, the
// choice of stanzas to show, the plan's date from its object name, the
// reader of a stored plan object (its object, volume and plan headers
// buffered whatever size the pieces arrive in), and the error mappers of
// QUERY RPFILE and QUERY RPFCONTENT.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "recovery/rvx_plan_int.h"
#include "recovery/rvx_rpf_int.h"

namespace {

constexpr const char* kNone = "";

// Display name, then the names of the UNIX, NT, ZPR and KR900 plans.
const char* const kStanzas[RVX_STANZA_ROWS][5] = {
    {"Plan.File.Description", "PLANFILE.DESCRIPTION", "PLANFILE.DESCRIPTION", "PLANFILE.DESCRIP",
     "PLANFILE.DESCRIPTION"},
    {"Plan.File.Table.of.Contents", "PLANFILE.TABLE.OF.CONTENTS", "PLANFILE.TABLE.OF.CONTENTS",
     "PLANFILE.CONTENTS", "PLANFILE.TABLE.OF.CONTENTS"},
    {"Server.Requirements", "SERVER.REQUIREMENTS", "SERVER.REQUIREMENTS", "SERVER.REQUIRE", "SERVER.REQUIREMENTS"},
    {"General.Recovery.Instructions", "RECOVERY.INSTRUCTIONS.GENERAL", "RECOVERY.INSTRUCTIONS.GENERAL",
     "INSTR.GENERAL", "RECOVERY.INSTRUCTIONS.GENERAL"},
    {"Offsite.Instructions", "RECOVERY.INSTRUCTIONS.OFFSITE", "RECOVERY.INSTRUCTIONS.OFFSITE", "INSTR.OFFSITE",
     "RECOVERY.INSTRUCTIONS.OFFSITE"},
    {"Installation.Instructions", "RECOVERY.INSTRUCTIONS.INSTALL", "RECOVERY.INSTRUCTIONS.INSTALL",
     "INSTR.INSTALL", "RECOVERY.INSTRUCTIONS.INSTALL"},
    {"Database.Recovery.Instructions", "RECOVERY.INSTRUCTIONS.DATABASE", "RECOVERY.INSTRUCTIONS.DATABASE",
     "INSTR.DATABASE", "RECOVERY.INSTRUCTIONS.DATABASE"},
    {"Copy.Stgpool.Instructions", "RECOVERY.INSTRUCTIONS.STGPOOL", "RECOVERY.INSTRUCTIONS.STGPOOL",
     "INSTR.STGPOOL", "RECOVERY.INSTRUCTIONS.STGPOOL"},
    {"Required.Recovery.Volumes", "RECOVERY.VOLUMES.REQUIRED", "RECOVERY.VOLUMES.REQUIRED", "VOLUMES.REQUIRED",
     "RECOVERY.VOLUMES.REQUIRED"},
    {"Required.Recovery.Devices", "RECOVERY.DEVICES.REQUIRED", "RECOVERY.DEVICES.REQUIRED", "DEVICES.REQUIRED",
     "RECOVERY.DEVICES.REQUIRED"},
    {"Recovery.Script.for.Disaster.Mode", "RECOVERY.SCRIPT.DISASTER.RECOVERY.MODE",
     "RECOVERY.SCRIPT.DISASTER.RECOVERY.MODE", "RECOVERY.RVXODE", "RECOVERY.SCRIPT.DISASTER.RECOVERY.MODE"},
    {"Recovery.Script.for.Normal.Mode", "RECOVERY.SCRIPT.NORMAL.MODE", "RECOVERY.SCRIPT.NORMAL.MODE",
     "RECOVERY.NMODE", "RECOVERY.SCRIPT.NORMAL.MODE"},
    {"Create.Log.and.Database.Volumes", "LOGANDDB.VOLUMES.CREATE", kNone, "LOGDBVOL.CREATE", kNone},
    {"Log.volumes", "LOG.VOLUMES", "LOG.VOLUMES", kNone, "LOG.VOLUMES"},
    {"Database.Volumes", "DB.VOLUMES", "DB.VOLUMES", kNone, "DB.VOLUMES"},
    {"Install.Log.and.Database.Volumes", "LOGANDDB.VOLUMES.INSTALL", "LOGANDDB.VOLUMES.INSTALL",
     "LOGDBVOL.INSTALL", "LOGANDDB.VOLUMES.INSTALL"},
    {"Update.Copy.Stgpool.Volumes.Available", "COPYSTGPOOL.VOLUMES.AVAILABLE", "COPYSTGPOOL.VOLUMES.AVAILABLE",
     "COPYVOL.AVAIL", "COPYSTGPOOL.VOLUMES.AVAILABLE"},
    {"Update.Copy.Stgpool.Volumes.Destroyed", "COPYSTGPOOL.VOLUMES.DESTROYED", "COPYSTGPOOL.VOLUMES.DESTROYED",
     "COPYVOL.DESTR", "COPYSTGPOOL.VOLUMES.DESTROYED"},
    {"Update.Primary.Stgpool.Volumes.Destroyed", "PRIMARY.VOLUMES.DESTROYED", "PRIMARY.VOLUMES.DESTROYED",
     "PRIMVOL.DESTR", "PRIMARY.VOLUMES.DESTROYED"},
    {"Recreate.Disk.Primary.Stgpool.Volumes", "PRIMARY.VOLUMES.REPLACEMENT.CREATE",
     "PRIMARY.VOLUMES.REPLACEMENT.CREATE", "PRIMVOL.REPLACEC", "PRIMARY.VOLUMES.REPLACEMENT.CREATE"},
    {"Define.Primary.Stgpool.Volumes", "PRIMARY.VOLUMES.REPLACEMENT", "PRIMARY.VOLUMES.REPLACEMENT",
     "PRIMVOL.REPLACE", "PRIMARY.VOLUMES.REPLACEMENT"},
    {"Restore.Primary.Stgpool", "STGPOOLS.RESTORE", "STGPOOLS.RESTORE", "STGPOOL.RESTORE", "STGPOOLS.RESTORE"},
    {"Volume.History.File", "VOLUME.HISTORY.FILE", "VOLUME.HISTORY.FILE", "VOLHIST.FILE", "VOLUME.HISTORY.FILE"},
    {"Device.Configuration.File", "DEVICE.CONFIGURATION.FILE", "DEVICE.CONFIGURATION.FILE", "DEVCONF.FILE",
     "DEVICE.CONFIGURATION.FILE"},
    {"Server.Option.File", "ZOZUZAR.OPT.FILE", "ZOZUZAR.OPT.FILE", "SERVOPT.FILE", "ZOZUZAR.OPT.FILE"},
    {"Machine.General.Instructions", "MACHINE.GENERAL.INFORMATION", "MACHINE.GENERAL.INFORMATION",
     "MACHINE.GENINFO", "MACHINE.GENERAL.INFORMATION"},
    {"Machine.Recovery.Instructions", "MACHINE.RECOVERY.INSTRUCTIONS", "MACHINE.RECOVERY.INSTRUCTIONS",
     "MACHINE.RECINSTR", "MACHINE.RECOVERY.INSTRUCTIONS"},
    {"Machine.Characteristics", "MACHINE.CHARACTERISTICS", "MACHINE.CHARACTERISTICS", "MACHINE.CHARACTR",
     "MACHINE.CHARACTERISTICS"},
    {"Machine.Recovery.Media", "MACHINE.RECOVERY.MEDIA.REQUIRED", "MACHINE.RECOVERY.MEDIA.REQUIRED",
     "MACHINE.RECMEDIA", "MACHINE.RECOVERY.MEDIA.REQUIRED"},
};

constexpr const char* kZprDisaster = "RECOVERY.RVXODE";
constexpr const char* kZprNormal = "RECOVERY.NMODE";
constexpr const char* kZprCreate = "LOGDBVOL.CREATE";
constexpr const char* kZprInstall = "LOGDBVOL.INSTALL";
constexpr const char* kZprCfg = "CFGFILES.CREATE";
constexpr const char* kZprRestore = "RESTORE.DB";
constexpr const char* kZprStart = "START.SERVER";

bool Is(const PlanFileStanza* e, const char* name) { return e != nullptr && std::strcmp(e->name, name) == 0; }

PlanFileStanza* NewEntry(const char* name, int number) {
  auto* e = static_cast<PlanFileStanza*>(PK_ALLOC(sizeof(PlanFileStanza)));
  if (e == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "stanzaEntry", static_cast<int>(sizeof(PlanFileStanza)));
    return nullptr;
  }
  std::memset(e, 0, sizeof *e);
  std::snprintf(e->name, sizeof e->name, "%s", name);
  e->number = number;
  // A stanza that plans of this platform lack cannot appear.
  if (e->name[0] == '\0') e->done = 1;
  return e;
}

// Inserts a new entry after `at` (null: at the front).
PlanFileStanza* InsertAfter(PlanFileStanzaList* list, PlanFileStanza* at, const char* name) {
  PlanFileStanza* e = NewEntry(name, -1);
  if (e == nullptr) return nullptr;
  e->prev = at;
  e->next = at != nullptr ? at->next : list->first;
  if (e->next != nullptr) e->next->prev = e;
  if (at != nullptr) at->next = e;
  else list->first = e;
  ++list->count;
  return e;
}
PlanFileStanza* InsertBefore(PlanFileStanzaList* list, PlanFileStanza* at, const char* name) {
  return InsertAfter(list, at->prev, name);
}

void TraceFrom(const PlanFileStanza* e) {
  for (; e != nullptr; e = e->next) TRACE(TR_RVXPRST, "stanzaName=%s\n", e->name);
}

int Digits(const char* s, int n, int* value) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  *value = v;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The stanza table
// ---------------------------------------------------------------------------

const char* RvxStanzaDisplayName(int row) { return row >= 0 && row < RVX_STANZA_ROWS ? kStanzas[row][0] : ""; }

int RvxGetStanzaRowNum(const char* name, int column, int* number) {
  if (name == nullptr || column < 0 || column > 4) return -1;
  for (int row = 0; row < RVX_STANZA_ROWS; ++row) {
    const char* n = kStanzas[row][column];
    if (n[0] == '\0' || std::strlen(n) != std::strlen(name)) continue;
    bool same = true;
    for (size_t i = 0; same && n[i] != '\0'; ++i)
      same = std::toupper(static_cast<unsigned char>(n[i])) == std::toupper(static_cast<unsigned char>(name[i]));
    if (same) {
      *number = row;
      return 0;
    }
  }
  return -1;
}

void RvxGetStanzaName(int number, int column, char* buffer) {
  buffer[0] = '\0';
  if (number < 0 || number >= RVX_STANZA_ROWS || column < 0 || column > 4) return;
  std::snprintf(buffer, 256, "%s", kStanzas[number][column]);
}

int RvxPlatformColumn(const char* platform) {
  if (std::strcmp(platform, "UNIX-QEL") == 0 || std::strcmp(platform, "UNIX-HP") == 0 ||
      std::strcmp(platform, "UNIX-SOL") == 0)
    return 1;
  if (std::strcmp(platform, "NT") == 0) return 2;
  if (std::strcmp(platform, "ZPR") == 0) return 3;
  if (std::strcmp(platform, "KR900") == 0) return 4;
  return -1;
}

int RvxAddToStanzaList(PlanFileStanzaList* list, const char* name, int number) {
  PlanFileStanza* e = NewEntry(name, number);
  if (e == nullptr) return RVXPR_NO_MEMORY;
  PlanFileStanza* last = list->first;
  while (last != nullptr && last->next != nullptr) last = last->next;
  e->prev = last;
  if (last != nullptr) last->next = e;
  else list->first = e;
  ++list->count;
  return 0;
}

int RvxAddZprGroupStanzas(PlanFileStanzaList* list, int* added) {
  TRACE(TR_RVXPRST, "Adding ZPR group stanza to the stanza list.\n");
  *added = 0;
  const int before = list->count;
  bool cfgInserted = false, createPassed = false;
  auto three = [&](PlanFileStanza* at) -> int {
    PlanFileStanza* a = InsertAfter(list, at, kZprCfg);
    PlanFileStanza* b = a != nullptr ? InsertAfter(list, a, kZprRestore) : nullptr;
    PlanFileStanza* c = b != nullptr ? InsertAfter(list, b, kZprStart) : nullptr;
    if (c == nullptr) return -1;
    TraceFrom(a);
    return 1;
  };
  auto two = [&](PlanFileStanza* at) -> int {
    PlanFileStanza* b = InsertAfter(list, at, kZprRestore);
    PlanFileStanza* c = b != nullptr ? InsertAfter(list, b, kZprStart) : nullptr;
    if (c == nullptr) return -1;
    TraceFrom(b);
    return 1;
  };
  int state = 0;  // 0 go on, 1 finished, -1 no memory
  for (PlanFileStanza* e = list->first; e != nullptr && state == 0; e = e->next) {
    PlanFileStanza* next = e->next;
    if (Is(e, kZprDisaster)) {
      if (next == nullptr) state = three(e);
      else if (!(Is(next, kZprNormal) || Is(next, kZprCreate) || Is(next, kZprInstall))) state = three(e);
    } else if (Is(e, kZprNormal)) {
      if (next == nullptr || !(Is(next, kZprCreate) || Is(next, kZprInstall))) {
        state = three(e);
      } else {
        PlanFileStanza* cfg = InsertAfter(list, e, kZprCfg);
        if (cfg == nullptr) state = -1;
        else {
          TraceFrom(cfg);
          cfgInserted = true;
          e = cfg;  // go on after the inserted entry
        }
      }
    } else if (Is(e, kZprCreate)) {
      if (!cfgInserted) {
        PlanFileStanza* cfg = InsertBefore(list, e, kZprCfg);
        if (cfg == nullptr) {
          state = -1;
          break;
        }
        TraceFrom(cfg);
        cfgInserted = true;
      }
      if (Is(next, kZprInstall)) createPassed = true;
      else state = two(e);
    } else if (Is(e, kZprInstall)) {
      if (!cfgInserted && !createPassed) {
        PlanFileStanza* cfg = InsertBefore(list, e, kZprCfg);
        if (cfg == nullptr) {
          state = -1;
          break;
        }
        TraceFrom(cfg);
      }
      state = two(e);
    }
  }
  *added = list->count - before;
  return state < 0 ? -1 : 0;
}

void RvxFreeStanzaList(PlanFileStanzaList* list, OutputStream* stream, const char* command, int completed) {
  if (list == nullptr) return;
  bool first = true;
  for (PlanFileStanza* e = list->first; e != nullptr;) {
    PlanFileStanza* next = e->next;
    if (e->begun == 0 && stream != nullptr) {
      if (first && completed > 0) {
        outPrintf(stream, "~");
        outPrintf(stream, "%s", "*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*");
        outPrintf(stream, "~~");
      }
      first = false;
      const char* display = e->number >= 0 ? RvxStanzaDisplayName(e->number) : e->name;
      outTextf(stream, 6938, command, display);
    }
    PK_FREE(e);
    e = next;
  }
  list->first = nullptr;
  list->count = 0;
}

int RvxBuildStanzaList(const int* numbers, int count, const char* platform, PlanFileStanzaList* list) {
  const int column = RvxPlatformColumn(platform);
  if (column < 0) {
    OUT_DIAG("Invalid recovery plan file volume header: platform=<%s>\n", platform);
    return RVXPR_INTERNAL;
  }
  bool zprGroup = false;
  for (int i = 0; i < count; ++i) {
    char name[256];
    RvxGetStanzaName(numbers[i], column, name);
    if (RvxAddToStanzaList(list, name, numbers[i]) != 0) return RVXPR_NO_MEMORY;
    if (column == 3 && std::strcmp(name, kZprDisaster) == 0) zprGroup = true;
  }
  if (zprGroup) {
    int added = 0;
    if (RvxAddZprGroupStanzas(list, &added) != 0) return RVXPR_NO_MEMORY;
  }
  TRACE(TR_RVXPRST, "Number of stanzas on the stanza list is %d\n", list->count);
  return 0;
}

int RvxParseStanzaNames(const char* text, int* numbers, int* count, char* bad, int badSize) {
  *count = 0;
  bad[0] = '\0';
  if (text == nullptr) return 0;
  const char* at = text;
  while (*at != '\0' && *count < RVX_MAX_STANZAS) {
    const char* end = std::strchr(at, ',');
    const size_t n = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
    char item[256];
    if (n >= sizeof item) {
      std::snprintf(bad, static_cast<size_t>(badSize), "%.*s", static_cast<int>(n < 200 ? n : 200), at);
      return -1;
    }
    std::memcpy(item, at, n);
    item[n] = '\0';
    if (item[0] == '*') {
      *count = 0;
      return 0;
    }
    int number = 0;
    if (RvxGetStanzaRowNum(item, 0, &number) != 0) {
      std::snprintf(bad, static_cast<size_t>(badSize), "%s", item);
      return -1;
    }
    numbers[(*count)++] = number;
    if (end == nullptr) break;
    at = end + 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The plan's date from its name
// ---------------------------------------------------------------------------

int RvxGetDateTime(const char* name, PackedDate* date) {
  // The last 15 characters are "YYYYMMDD.HHMMSS"; the server name before
  // them may hold "." itself.
  *date = PackedDate{};
  const size_t n = name != nullptr ? std::strlen(name) : 0;
  if (n < 17 || name[n - 16] != '.') return RVXPR_NOTHING;
  const char* s = name + n - 15;
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  if (s[8] != '.' || Digits(s, 4, &year) != 0 || Digits(s + 4, 2, &mon) != 0 || Digits(s + 6, 2, &day) != 0 ||
      Digits(s + 9, 2, &hour) != 0 || Digits(s + 11, 2, &min) != 0 || Digits(s + 13, 2, &sec) != 0)
    return RVXPR_NOTHING;
  if (year < 1901 || year > 2154 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59)
    return RVXPR_NOTHING;
  date->year = static_cast<uint8_t>(year - 1900);
  date->mon = static_cast<uint8_t>(mon);
  date->day = static_cast<uint8_t>(day);
  date->hour = static_cast<uint8_t>(hour);
  date->min = static_cast<uint8_t>(min);
  date->sec = static_cast<uint8_t>(sec);
  return 0;
}

// ---------------------------------------------------------------------------
// The reader of a stored plan object
// ---------------------------------------------------------------------------

int IsSelfDescribingVerb(int verb) { return verb == 146 || verb == 147 ? 1 : 0; }

void RvxPlanReaderInit(RvxPlanReader* r, int objectHeaderSize, uint64_t objectSize) {
  std::memset(r, 0, sizeof *r);
  r->objectHeaderSize = objectHeaderSize;
  r->objectSize = objectSize;
}

namespace {

int ReaderFail(RvxPlanReader* r, const char* text) {
  OUT_DIAG("%s", text);
  r->failed = 1;
  return -1;
}

// The headers are whole: check them.
int CheckHeaders(RvxPlanReader* r) {
  const unsigned char* h = r->head;
  const int hs = r->objectHeaderSize;
  if (hs > 0) {
    if ((h[0] << 8 | h[1]) != hs) return ReaderFail(r, "Invalid header size for Object Header.~");
    if (hs < 4 || IsSelfDescribingVerb(h[2]) == 0) return ReaderFail(r, "Invalid verb in Object Header.~");
    if (h[3] != 0xA5) return ReaderFail(r, "Invalid Object Header Encountered.~");
  }
  const unsigned char* plan = h + hs + 8;
  if (std::memcmp(plan, "RPFID", 5) != 0) {
    char eye[6] = {};
    for (int i = 0; i < 5; ++i) eye[i] = plan[i] >= 0x20 && plan[i] < 0x7f ? static_cast<char>(plan[i]) : '?';
    OUT_DIAG("Invalid RPF volume header: eyeCatcher=<%.5s>\n", eye);
    r->failed = 1;
    return -1;
  }
  uint64_t size = 0;
  if (RvxPrParseHeader(plan, RVXPR_HEADER_SIZE, &size, r->platform) != 0) {
    r->failed = 1;
    return -1;
  }
  const uint64_t overhead = static_cast<uint64_t>(hs) + 8 + RVXPR_HEADER_SIZE;
  if (r->objectSize != 0 && (r->objectSize < overhead || size > r->objectSize - overhead)) {
    OUT_DIAG("Invalid recovery plan file size %llu: the object holds %llu bytes.~",
             static_cast<unsigned long long>(size), static_cast<unsigned long long>(r->objectSize));
    r->failed = 1;
    return -1;
  }
  r->planSize = size;
  r->headerDone = 1;
  return 0;
}

}  // namespace

int RvxPlanReaderFeed(RvxPlanReader* r, const unsigned char* data, int length, RvxPlanSink sink, void* context) {
  if (r->failed != 0) return -1;
  if (length < 0 || (length > 0 && data == nullptr)) return ReaderFail(r, "Invalid data length for recovery plan file.\n");
  if (r->objectHeaderSize < 0 || r->objectHeaderSize > RVX_OBJ_HEADER_MAX)
    return ReaderFail(r, "Invalid header size for Object Header.~");
  int at = 0;
  if (r->headerDone == 0) {
    const int need = r->objectHeaderSize + 8 + RVXPR_HEADER_SIZE;
    const int take = length < need - r->have ? length : need - r->have;
    std::memcpy(r->head + r->have, data, static_cast<size_t>(take));
    r->have += take;
    at = take;
    if (r->have < need) return 0;
    if (CheckHeaders(r) != 0) return -1;
    if (r->onHeader != nullptr && r->onHeader(context, r->platform) != 0) {
      r->failed = 1;
      return ReaderFail(r, "Error on building stanza name list\n");
    }
  }
  // Only the plan's own bytes go on; whatever follows them in the object
  // does not belong to the plan.
  uint64_t rest = static_cast<uint64_t>(length - at);
  const uint64_t left = r->planSize - r->passed;
  if (rest > left) rest = left;
  if (rest > 0) {
    r->passed += rest;
    if (sink(context, data + at, static_cast<int>(rest)) != 0) {
      r->failed = 1;
      return -1;
    }
  }
  return 0;
}

int RvxPlanReaderEnd(RvxPlanReader* r) {
  if (r->failed != 0) return -1;
  if (r->headerDone == 0) {
    OUT_DIAG("Invalid data length for recovery plan file.\n");
    return -1;
  }
  if (r->passed != r->planSize) {
    OUT_DIAG("The recovery plan file holds %llu bytes; its header gives %llu.~",
             static_cast<unsigned long long>(r->passed), static_cast<unsigned long long>(r->planSize));
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Error mappers
// ---------------------------------------------------------------------------

namespace {
void Diag(const char* component, int rc) {
  char text[64];
  std::snprintf(text, sizeof text, "Error %%d encountered in %s.~", component);
  OUT_DIAG(text, rc);
}
}  // namespace

int RvxErrMsgForADM(int rc, const RvxQrpfDesc* d) {
  TRACE(TR_RVXPRST, "RvxErrMsgForADM: rc=%d\n", rc);
  if (rc == 1) {
    if (d->nodeName != nullptr && d->nodeName[0] != '\0') outTextf(d->stream, 2146, d->command, d->nodeName);
    return RC_NOTFOUND;
  }
  if (rc == 4 || rc == 14) {
    outTextf(d->stream, 2032, d->command);
    return RC_ERROR;
  }
  Diag("ADM", rc);
  return RC_ERROR;
}

int RvxErrMsgForBF(int rc, const RvxQrpfDesc* d) {
  TRACE(TR_RVXPRST, "RvxErrMsgForBF: rc=%d\n", rc);
  OutputStream* s = d->stream;
  const char* c = d->command;
  const char* plan = d->planName != nullptr ? d->planName : "";
  switch (rc) {
    case 1: outTextf(s, 6948, c, plan); return RC_NOTFOUND;
    case 4: outTextf(s, 655, c); return 14;
    case 5:
    case 6: outTextf(s, 6946, c, plan); return 15;
    case 8: outTextf(s, 663, c); return 16;
    case 10:
    case 87: outTextf(s, 2032, c); return RC_ERROR;
    case 11: outTextf(s, 6947, c, plan); return RC_ERROR;
    case 14:
    case 15: outTextf(s, 797, c); return 14;
    case 16: outTextf(s, 796, c); return 14;
    case 25:
    case 26:
      OUT_DIAG("Error (%d) retrieving bitfile for <%s>\n", rc, plan);
      outTextf(s, 2032, c);
      return RC_ERROR;
    case 43: outTextf(s, 799, c); return 12;
    case 60: outTextf(s, 778, c, d->devClass != nullptr ? d->devClass : ""); return RC_NOTFOUND;
    case 62: Diag("BF", rc); outTextf(s, 2032, c); return RC_ERROR;
    case 82: outTextf(s, 2033, c); return RC_NOLOCK;
    case 83: outTextf(s, 2026, c); return RC_NOMEMORY;
    case 84: outTextf(s, 660, c); return 19;
    // The repository's 2185 is another message: an aborted retrieve is
    // reported as a failed command.
    case 88: outTextf(s, 2032, c); return 16;
    default: Diag("BF", rc); outTextf(s, 2032, c); return RC_ERROR;
  }
}

int RvxErrMsgForRVX(int rc, const RvxQrpfDesc* d) {
  TRACE(TR_RVXPRST, "RvxErrMsgForRVX: rc=%d\n", rc);
  OutputStream* s = d->stream;
  const char* c = d->command;
  switch (rc) {
    case 7: outTextf(s, 2032, c); return RC_ERROR;
    case 12: outTextf(s, 2034, c); return RC_NOTFOUND;
    case 17: outTextf(s, 6618, c); return RC_NOTFOUND;
    case 30: outTextf(s, 2026, c); return RC_NOMEMORY;
    case 85: outTextf(s, 6949, c, d->devClass != nullptr ? d->devClass : ""); return RC_NOTFOUND;
    case 105: outTextf(s, 6978, c, d->devClass != nullptr ? d->devClass : ""); return RC_NOTFOUND;
    default: Diag("RVX", rc); outTextf(s, 2032, c); return RC_ERROR;
  }
}

int RvxErrMsgForIC(int rc, const RvxQrpfDesc* d) {
  TRACE(TR_RVXPRST, "RvxErrMsgForIC: rc=%d\n", rc);
  if (rc == 5) {
    outTextf(d->stream, 2033, d->command);
    return RC_NOLOCK;
  }
  if (rc != 6) Diag("IC", rc);
  outTextf(d->stream, 2032, d->command);
  return RC_ERROR;
}

int RvxErrMsgForIM(int rc, const RvxQrpfDesc* d) {
  TRACE(TR_RVXPRST, "RvxErrMsgForIM: rc=%d\n", rc);
  if (rc == 7) {
    outTextf(d->stream, 6945, d->command, "ORVA.SERVER", d->planName != nullptr ? d->planName : "");
    return RC_NOTFOUND;
  }
  if (rc == 17) {
    outTextf(d->stream, 2033, d->command);
    return RC_NOLOCK;
  }
  if (rc != 19) Diag("IM", rc);
  outTextf(d->stream, 2032, d->command);
  return RC_ERROR;
}

int RvxErrMsgForPM(int rc, const RvxQrpfDesc* d) {
  TRACE(TR_RVXPRST, "RvxErrMsgForPM: rc=%d\n", rc);
  if (rc != 19) Diag("PM", rc);
  outTextf(d->stream, 2032, d->command);
  return RC_ERROR;
}

int RvxErrMsgForPVR(int rc, const RvxQrpfDesc* d) {
  TRACE(TR_RVXPRST, "RvxErrMsgForPVR: rc=%d\n", rc);
  if (rc == 30) {
    outTextf(d->stream, 6978, d->command, d->devClass != nullptr ? d->devClass : "");
    return RC_NOTFOUND;
  }
  if (rc != 21) Diag("PVR", rc);
  outTextf(d->stream, 2032, d->command);
  return RC_ERROR;
}

int RvxErrMsgForSM(int rc, const RvxQrpfDesc* d) {
  TRACE(TR_RVXPRST, "RvxErrMsgForSM: rc=%d\n", rc);
  if (rc == 4) {
    outTextf(d->stream, 2034, d->command);
    return RC_NOTFOUND;
  }
  if (rc == 8) {
    outTextf(d->stream, 4364, d->command, d->targetServer);
    return 14;
  }
  if (rc != 2) Diag("SM", rc);
  outTextf(d->stream, 2032, d->command);
  return RC_ERROR;
}

int RvxErrMsgForSS(int rc, const RvxQrpfDesc* d) {
  TRACE(TR_RVXPRST, "RvxErrMsgForSS: rc=%d\n", rc);
  if (rc == 262) {
    outTextf(d->stream, 2033, d->command);
    return RC_NOLOCK;
  }
  if (rc != 267) Diag("SS", rc);
  outTextf(d->stream, 2032, d->command);
  return RC_ERROR;
}
