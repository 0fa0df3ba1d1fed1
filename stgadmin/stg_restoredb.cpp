// RESTORE DB of the stand-alone RESTORE mode: the keyword checks against
// the two fixed tables, the choice of the kind of restore, the device
// classes taken from the device configuration files, and the call of the
// database restore. Every message goes to the console.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "dbbackup/ic.h"
#include "device/pvr.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "contract/admstart.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"

using namespace stg;

namespace {

// Runs RESTORE DB by turning its keywords into a RestoreDbRequest and choosing one of four
// restores from them. AdmRestoreDb sets the default point in time, ParseRestoreDb fills and checks
// the request, and DEVCLASS, then TODATE, then neither decides the path. The paths read their
// volume names from the command or from a list builder, define the device classes through
// DefineClass, call the restore and translate its code. The enumerators index the keyword tables
// and the compatibility matrix, so their order must match the rows; kKeywords is both the count
// and the mark for no match.
enum Keyword { kDbVol, kToDate, kToTime, kPreview, kDevClass, kVolumeNames, kCommit, kSource, kKeywords };

struct KeywordRow {
  const char* name;
  int minimum;
};
constexpr KeywordRow kRestoreKeywords[kKeywords] = {{"DBVOL", 3},       {"TODATE", 3},      {"TOTIME", 3},
                                                    {"PREVIEW", 1},     {"DEVCLASS", 3},    {"VOLUMENAMES", 3},
                                                    {"COMMIT", 4},      {"SOURCE", 1}};
// The keyword a keyword requires (kKeywords: none).
constexpr int kRestoreKeywordRequired[kKeywords] = {kKeywords, kKeywords, kToDate,   kKeywords,
                                                    kKeywords, kDevClass, kDevClass, kKeywords};
// Row: the keyword given earlier; column: a keyword given later.
constexpr int kRestoreKeywordCompatible[kKeywords][kKeywords] = {
    {1, 0, 0, 1, 0, 0, 0, 0}, {0, 1, 1, 1, 0, 0, 0, 1}, {0, 1, 1, 1, 0, 0, 0, 1}, {1, 1, 1, 1, 0, 0, 0, 1},
    {0, 0, 0, 0, 1, 1, 1, 1}, {0, 0, 0, 0, 1, 1, 1, 1}, {0, 0, 0, 0, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
};

constexpr int kMaxVolumeName = 4096;

// Frees its list on every way out of a function. It can be copied by the language's default, but
// two guards on one list would free it twice, so the request that holds one is passed by
// reference.
struct ListGuard {
  slist list = nullptr;
  ~ListGuard() {
    if (list != nullptr) PK_FREE(list);
  }
};

bool YesNo(char* value, int* out) {
  // Converts the text in place; the comparisons below rely on that. If neither word matches, *out
  // keeps its value.
  Upper(value);
  if (Is(value, "YES", 1)) *out = 1;
  else if (Is(value, "NO", 1)) *out = 0;
  else return false;
  return true;
}

int AddVolume(admCmdDesc* command, const char* name, slist* list) {
  int rc = AppendVolumeName(command, name, list);
  // Only lack of memory gets its message here; other codes are handed back as they came.
  if (rc == RC_NOMEMORY) Say(command, 2026);
  return rc;
}

// The device class from the device configuration files, its volumes
// resolved into *resolved and announced.
int DefineClass(admCmdDesc* command, const char* devClass, slist names, bool announce, slist* resolved,
                int32_t* classIdOut) {
  int32_t classId = 0;
  // The class must be defined first, because its id is what the volume names are resolved with.
  int rc = ssProcessDevconfig(command->commandName, devClass, &classId);
  if (rc != 0) {
    if (rc == SS_MEMORY) {
      Say(command, 2026);
      return RC_NOMEMORY;
    }
    Say(command, 2351, devClass);
    return RC_NOTFOUND;
  }
  if (classIdOut != nullptr) *classIdOut = classId;
  int count = 0;
  for (int i = 0; names != nullptr && names[i] != nullptr; ++i) {
    char full[PVR_FULL_NAME_SIZE];
    // A result of 0 means the name cannot be resolved. The loop stops there, and names already
    // added to *resolved remain for the caller to free.
    if (pvrResolveVolName(classId, names[i], full) == 0) {
      Say(command, 2346, names[i], devClass);
      return RC_SYNTAX;
    }
    // Without a place for the results the names are only checked, which is how the roll-forward
    // restore calls this.
    if (resolved != nullptr) {
      slist grown = AddString(full, *resolved);
      // On failure *resolved still holds the earlier list, so it is not lost and the caller can
      // free it.
      if (grown == nullptr) {
        Say(command, 2026);
        return RC_NOMEMORY;
      }
      *resolved = grown;
    }
    ++count;
  }
  // Announces the resolved names when there are some, otherwise the names as given. With no volume
  // there is nothing to announce.
  if (announce && count > 0)
    pvrExpectedUse(classId, 0, count, resolved != nullptr ? *resolved : names);
  return RC_OK;
}

int RestoreResult(admCmdDesc* command, int rc, int preview) {
  switch (rc) {
    case 0:
      // A successful preview returns RC_NOTAVAILABLE, so that the caller does not take it for a
      // restored database.
      return preview != 0 ? RC_NOTAVAILABLE : RC_OK;
    case 1:
      Say(command, 2028);
      return RC_NODB;
    case 2:
      Say(command, 2027);
      return RC_NOLOG;
    case 3:
      Say(command, 2026);
      return RC_NOMEMORY;
    case 4:
      Say(command, 2025);
      return RC_NOTHREAD;
    // This code and the group below it return without a message from here; only 37 among the I/O
    // errors adds one.
    case 18:
      return RC_ISREFERENCED;
    case 30:
    case 34:
    case 35:
    case 36:
    case 38:
    case 39:
    case 41:
      return RC_IOERROR;
    case 37:
      outMsgf(4578);
      return RC_IOERROR;
    default:
      Say(command, 2032);
      return RC_ERROR;
  }
}

// Translates the codes of the functions that build volume lists. They differ from the restore
// codes: 3 is lack of memory in both, but only this one knows 20, 22, 25 and 26.
int BuilderResult(admCmdDesc* command, int rc) {
  switch (rc) {
    case 3:
      Say(command, 2026);
      return RC_NOMEMORY;
    case 20:
      return RC_IOERROR;
    case 22:
      return RC_NOTAVAILABLE;
    case 25:
      return RC_SYNTAX;
    case 26:
      return RC_NOTFOUND;
    default:
      Say(command, 2032);
      return RC_ERROR;
  }
}

// What a RESTORE DB command asks: its keywords in the order given, their
// values and the point in time.
struct RestoreDbRequest {
  // Holds a keyword once for each time it was given, because the compatibility check depends on
  // the order; the flags below only tell whether it was given.
  std::vector<int> order;
  bool present[kKeywords] = {};
  std::string dbVol, toDate, toTime, devClass;
  // Zero is the default for all three: no preview, no commit, and a database backup as the source.
  int preview = 0, commit = 0, snapshot = 0;
  ListGuard names;
  PackedDate target{};
};

IcEngineSettings SettingsOf(const AdmRecoveryAttribs* attributes) {
  // Value initialization sets every field to zero, which is what the restore gets when no
  // attributes are passed.
  IcEngineSettings settings{};
  if (attributes != nullptr) {
    settings.txnDescLimit = attributes->txnDescLimit;
    settings.bufPoolPages = attributes->bufPoolPages;
    settings.ckptBytes = attributes->ckptBytes;
    settings.logPoolPages = attributes->logPoolPages;
    settings.twiceSessions = attributes->twiceSessions;
    settings.dbReadNormal = attributes->dbReadNormal;
    settings.dbWriteSequential = attributes->dbWriteSequential;
    settings.logReadNormal = attributes->logReadNormal;
    settings.logWriteSequential = attributes->logWriteSequential;
  }
  return settings;
}

// The volume names of VOLUMENAMES: a file of names (FILE: or :) or a list.
int ReadVolumeNames(admCmdDesc* command, char* value, RestoreDbRequest& q) {
  // Only the all-upper and all-lower spellings count as the prefix. FILE:vols skips 5 characters
  // and :vols skips 1, both leaving vols as the file name.
  bool file = std::strncmp(value, "FILE:", 5) == 0 || std::strncmp(value, "file:", 5) == 0;
  if (file || value[0] == ':') {
    const char* name = value + (file ? 5 : 1);
    int rc = GetFileList(name, &q.names.list, command);
    if (rc != RC_OK) return rc;
    // A file that yields no names is an error, so that the restore does not go on as if
    // VOLUMENAMES had been left out.
    if (q.names.list == nullptr || q.names.list[0] == nullptr) return RC_ERROR;
    return RC_OK;
  }
  std::string text = value;
  // No item can be longer than the whole text, so this size plus the terminator is enough for each
  // of them.
  std::vector<char> item(text.size() + 1);
  char* cursor = text.data();
  while (GetQuotedListItem(&cursor, item.data()) != nullptr) {
    // Empty items are skipped. If all are empty, the list stays null and RestoreFromClass treats
    // it as no volumes named.
    if (item[0] == '\0') continue;
    int rc = AddVolume(command, item.data(), &q.names.list);
    if (rc != RC_OK) return rc;
  }
  return RC_OK;
}

// One keyword and its value.
int TakeKeyword(admCmdDesc* command, int k, char* value, RestoreDbRequest& q) {
  switch (k) {
    case kDbVol: {
      char full[PVR_FULL_NAME_SIZE];
      // A name of exactly 4096 characters still passes. The length is tested first, so a longer
      // name never reaches the resolver.
      if (std::strlen(value) > static_cast<size_t>(kMaxVolumeName) || pvrResolveVolName(0, value, full) == 0) {
        Say(command, 2345, value);
        return RC_SYNTAX;
      }
      q.dbVol = full;
      return RC_OK;
    }
    case kToDate:
      // Only the text is kept; it is parsed after all keywords are read, so TOTIME may come before
      // TODATE.
      q.toDate = value;
      return RC_OK;
    case kToTime:
      q.toTime = value;
      return RC_OK;
    case kPreview:
      return YesNo(value, &q.preview) ? RC_OK : BadParameter(command, value);
    case kCommit:
      return YesNo(value, &q.commit) ? RC_OK : BadParameter(command, value);
    case kDevClass:
      if (int rc = CheckClassName(command, value); rc != RC_OK) return rc;
      q.devClass = value;
      return RC_OK;
    case kVolumeNames:
      return ReadVolumeNames(command, value, q);
    case kSource:
      Upper(value);
      if (Is(value, "DBSNAPSHOT", 3)) q.snapshot = 1;
      else if (Is(value, "DBBACKUP", 3)) q.snapshot = 0;
      else return BadParameter(command, value);
      return RC_OK;
    default:
      return RC_OK;
  }
}

// The keywords from `positional` on, their combinations and the point in
// time they give.
int ParseRestoreDb(admCmdDesc* command, int positional, int tokens, RestoreDbRequest& q) {
  for (int i = positional; i < tokens; ++i) {
    char* keyword = Upper(command->tokens[i]);
    char* value = command->values[i];
    int k = 0;
    while (k < kKeywords && !Is(keyword, kRestoreKeywords[k].name, kRestoreKeywords[k].minimum)) ++k;
    // This test must come before k is used as an index, since kKeywords lies one past the end of
    // the flags.
    if (k == kKeywords || value == nullptr) return BadParameter(command, keyword);
    q.order.push_back(k);
    q.present[k] = true;
    if (int rc = TakeKeyword(command, k, value, q); rc != RC_OK) return rc;
  }
  // Compares each keyword with those given after it, using the row of the earlier one. DEVCLASS
  // after TODATE reads row 1, column 4, which is 0, and is refused. A repeated keyword passes
  // because the diagonal is all 1; for single values the last one counts.
  for (size_t i = 0; i < q.order.size(); ++i)
    for (size_t j = i + 1; j < q.order.size(); ++j)
      if (kRestoreKeywordCompatible[q.order[i]][q.order[j]] == 0) {
        Say(command, 2356, kRestoreKeywords[q.order[i]].name, kRestoreKeywords[q.order[j]].name);
        return RC_SYNTAX;
      }
  // Runs after the whole command is read, so the required keyword may stand on either side. TOTIME
  // needs TODATE, while VOLUMENAMES and COMMIT need DEVCLASS.
  for (int k = 0; k < kKeywords; ++k)
    if (q.present[k] && kRestoreKeywordRequired[k] != kKeywords && !q.present[kRestoreKeywordRequired[k]]) {
      Say(command, 2355, kRestoreKeywords[kRestoreKeywordRequired[k]].name);
      return RC_SYNTAX;
    }
  // Without TODATE the target keeps the default set by AdmRestoreDb. TOTIME is parsed second so
  // that it replaces the default time of 23:59:59.
  if (q.present[kToDate]) {
    if (ParseDate(q.toDate.c_str(), &q.target) != 0) return BadParameter(command, q.toDate.c_str());
    if (q.present[kToTime] && ParseTime(q.toTime.c_str(), &q.target) != 0)
      return BadParameter(command, q.toTime.c_str());
  }
  return RC_OK;
}

// One backup or snapshot read from the named device class.
int RestoreFromClass(admCmdDesc* command, RestoreDbRequest& q, int logFormatRequest, IcEngineSettings* settings) {
  ListGuard resolved;
  int32_t classId = 0;
  int rc = DefineClass(command, q.devClass.c_str(), q.names.list, true, &resolved.list, &classId);
  if (rc != RC_OK) return rc;
  if (pvrTestNasDevType(q.devClass.c_str()) != 0) {
    Say(command, 2537, q.devClass.c_str());
    return RC_SYNTAX;
  }
  // With no volume named, the class itself must be able to supply input volumes; otherwise there
  // is nothing to read from.
  if (resolved.list == nullptr) {
    int input = 0;
    if (pvrClassSupportsInputScratch(classId, &input) != 0) {
      OUT_DIAG("Internal Server Error detected in PVR.~");
      return RC_ERROR;
    }
    if (input == 0) {
      Say(command, 2474);
      return RC_SYNTAX;
    }
  }
  // COMMIT and SOURCE together give the type: a backup is 2 with COMMIT=YES and 3 without, a
  // snapshot is 4 with it and 5 without.
  int type = q.commit != 0 ? (q.snapshot != 0 ? 4 : 2) : (q.snapshot != 0 ? 5 : 3);
  rc = icRestoreOneImageCopy(q.devClass.c_str(), resolved.list, type, q.target, 0, logFormatRequest, settings);
  // The preview argument is a fixed 0 because PREVIEW and DEVCLASS exclude each other in either
  // order.
  return RestoreResult(command, rc, 0);
}

// The snapshot of the series that holds the point in time.
int RestoreSnapshotToDate(admCmdDesc* command, RestoreDbRequest& q, int logFormatRequest,
                          IcEngineSettings* settings) {
  int32_t series = 0, count = 0;
  char snapClass[32] = "";
  ListGuard volumes;
  int rc = icGetToDateDBSnapVolList(q.target, &series, snapClass, &volumes.list, &count);
  if (rc != 0) return BuilderResult(command, rc);
  ListGuard resolved;
  // A preview leaves the device class undefined and passes the volume names as recorded; a real
  // restore needs the resolved ones.
  if (q.preview == 0) {
    rc = DefineClass(command, snapClass, volumes.list, true, &resolved.list, nullptr);
    if (rc != RC_OK) return rc;
  }
  rc = icRestoreOneImageCopy(snapClass, q.preview != 0 ? volumes.list : resolved.list, q.preview != 0 ? 1 : 0,
                             q.target, series, logFormatRequest, settings);
  return RestoreResult(command, rc, q.preview);
}

// The backups of the series that holds the point in time.
int RestoreToDate(admCmdDesc* command, RestoreDbRequest& q, int logFormatRequest, IcEngineSettings* settings) {
  int32_t series = 0;
  icRestVolList* list = nullptr;
  int rc = icGetToDateVolList(q.target, &series, &list);
  if (rc != 0) return BuilderResult(command, rc);
  if (q.preview == 0)
    for (int op = 0; op < list->count; ++op) {
      icRestVolEntry& e = list->ops[op];
      slist resolved = nullptr;
      rc = DefineClass(command, e.devClass, e.all, true, &resolved, nullptr);
      if (rc != RC_OK) {
        // A failure can leave a partly built list that is not yet part of the entry, so it is
        // freed separately from the handle.
        if (resolved != nullptr) PK_FREE(resolved);
        icFreeRestVolHandle(list);
        return rc;
      }
      // The resolved names replace the recorded ones only after the whole entry succeeded. The old
      // list is freed first because the entry holds its only pointer here.
      PK_FREE(e.all);
      e.all = resolved;
    }
  rc = icRestoreToDate(q.preview, q.target, series, list, logFormatRequest, settings);
  icFreeRestVolHandle(list);
  return RestoreResult(command, rc, q.preview);
}

// To the latest state: the backups of the current series and the redo of
// the current recovery log.
int RestoreRollForward(admCmdDesc* command, RestoreDbRequest& q, IcEngineSettings* settings, int32_t* followUp) {
  // The recovery log is opened before the volume list is built, since this restore continues from
  // the log that exists. A failure ends the command before any volume is touched.
  if (logInit(settings->logPoolPages, settings->twiceSessions, settings->logReadNormal,
              settings->logWriteSequential) != 0) {
    OUT_DIAG("Unable to initialize log.~");
    return RC_ERROR;
  }
  uint32_t first = 0, last = 0;
  int32_t series = 0;
  icRestVolList* list = nullptr;
  const char* dbVol = q.dbVol.empty() ? nullptr : q.dbVol.c_str();
  int rc = icGetRollFwdVolList(dbVol, &first, &last, &series, &list);
  if (rc == 15 || rc == 17) return RC_NOTAVAILABLE;
  if (rc == 16) return RC_NOTFOUND;
  // BuilderResult would turn 26 into RC_NOTFOUND without a message. Passing 6 instead leads to its
  // default branch, with message 2032 and RC_ERROR.
  if (rc != 0) return BuilderResult(command, rc == 26 ? 6 : rc);
  if (q.preview == 0)
    for (int op = 0; op < list->count; ++op) {
      // No list is requested, so the names are checked and announced but the entries keep them as
      // recorded.
      rc = DefineClass(command, list->ops[op].devClass, list->ops[op].all, true, nullptr, nullptr);
      if (rc != RC_OK) {
        icFreeRestVolHandle(list);
        return rc;
      }
    }
  rc = icRestoreRollForward(q.preview, dbVol, first, last, series, list, settings);
  icFreeRestVolHandle(list);
  // Set only after a real restore that succeeded; a preview with result 0 leaves it at 0.
  if (rc == 0 && q.preview == 0 && followUp != nullptr) *followUp = 1;
  return RestoreResult(command, rc, q.preview);
}

}  // namespace

// *pointInTime: PREVIEW=YES was given; *followUp: a roll-forward restore
// completed.
int AdmRestoreDb(admCmdDesc* command, int kind, const AdmRecoveryAttribs* attributes, int32_t* pointInTime,
                 int32_t* followUp) {
  // Both outputs are cleared before the first return, so the caller can read them whatever the
  // result is.
  if (pointInTime != nullptr) *pointInTime = 0;
  if (followUp != nullptr) *followUp = 0;
  if (command->commandName[0] == '\0') std::snprintf(command->commandName, sizeof(command->commandName), "RESTORE DB");
  IcEngineSettings settings = SettingsOf(attributes);
  // A new recovery log is formatted by every restore that establishes a
  // point in time, whatever state the database was left in.
  (void)kind;
  const int logFormatRequest = 1;

  int tokens = 0;
  while (tokens < ADM_MAX_TOKENS && command->tokens[tokens] != nullptr) ++tokens;
  // Positional words are the leading tokens without a value. A word without a value further on is
  // treated as a keyword and refused by ParseRestoreDb.
  int positional = 0;
  while (positional < tokens && command->values[positional] == nullptr) ++positional;

  RestoreDbRequest q;
  // The default target is the end of the current day. It is set before the parsing because TODATE
  // and TOTIME overwrite it, and the restore from a device class receives it too.
  LocalDate(&q.target);
  ParseTime("23:59:59", &q.target);

  if (positional > 2) {
    const char* word = command->tokens[2];
    if (positional == 3 && tokens == 3 && (std::strcmp(word, "resetdbaccess") == 0 || std::strcmp(word, "RESETDBACCESS") == 0))
      return RC_OK;
    Say(command, 2023, word);
    return RC_SYNTAX;
  }
  if (int rc = ParseRestoreDb(command, positional, tokens, q); rc != RC_OK) return rc;

  // The mode's first out flag: PREVIEW=YES (its 14 is then no failure).
  if (q.preview != 0 && pointInTime != nullptr) *pointInTime = 1;
  // DEVCLASS can be tested first because it cannot be combined with TODATE. With neither of them
  // the restore rolls forward to the latest state, the only path that can set *followUp.
  if (q.present[kDevClass]) return RestoreFromClass(command, q, logFormatRequest, &settings);
  if (q.present[kToDate] && q.snapshot != 0) return RestoreSnapshotToDate(command, q, logFormatRequest, &settings);
  if (q.present[kToDate]) return RestoreToDate(command, q, logFormatRequest, &settings);
  return RestoreRollForward(command, q, &settings, followUp);
}
