// The commands that manage the volumes and the space of the database and of
// the recovery log: DEFINE DBVOLUME and LOGVOLUME, DEFINE DBCOPY and
// LOGCOPY, DELETE, QUERY DBVOLUME and LOGVOLUME, EXTEND, REDUCE, QUERY DB
// and LOG and the RESET commands. The two families differ only in the
// storage-service calls, the messages and the codes of a space shortage,
// which the Family records below hold. The definition step itself is
// stgadmin/adm_dbvolume.cpp; the views are stgadmin/adm_dblog_views.cpp.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "contract/adm.h"
#include "database/bd.h"
#include "database/db.h"
#include "database/log.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"
#include "storage/ss_dbvol.h"

using namespace stg;

namespace {

// A name of 4096 characters is accepted and one of 4097 refused. DefineVolume applies the limit
// itself; the copy, delete and query commands use NameTooLong.
constexpr size_t kMaxName = 4096;

// Lets one body of code serve both the database and the log: each shared function takes a record
// and calls, compares and reports through it. EXTEND stays outside because its two forms differ in
// keywords and flow.
struct Family {
  // Picks between the two families where the record has no member for the difference: the
  // definition step and the message for a volume of the wrong kind.
  bool db;
  int fileType;
  const char* defineName;
  int (*defineCopy)(tmTxnDesc*, const char*, const char*, int, char*, int32_t*);
  int (*deleteVolume)(tmTxnDesc*, const char*, char*, int32_t*);
  int (*reduce)(tmTxnDesc*, int, int32_t*);
  int (*openQuery)(tmTxnDesc*, ssLvmQueryDesc*);
  int (*nextVolume)(ssLvmQueryDesc*);
  int (*closeQuery)(ssLvmQueryDesc*);
  int busy;         // the storage services' "volume manager busy"
  int busyMsg;
  int maxCapacityMsg;
  int notOfKind;    // result: the primary (or the volume) is not of this kind
  // DEFINE ...COPY
  int copyExcessMsg, copyProcessMsg, copyDefinedMsg, copyPromptMsg;
  // DELETE ...VOLUME
  int deleteProcessMsg, deletedMsg, deleteInUseMsg, deleteNoSpaceMsg, deleteNoSpaceCode;
  // REDUCE
  int reduceProcessMsg, reducedMsg, reduceNoSpaceMsg, reduceNoSpaceCode, reduceRollForwardMsg;
};

// Filled by position, so the values must keep the order of the members. Most are plain integers,
// and one put in the wrong place would still compile. The last three here, 2438, RC_NODB and 2454,
// are the shortage message and code of REDUCE and its roll-forward message.
const Family kDb{true,  PS_FILE_DBVOL, "DEFINE DBVOLUME", ssDefineDbCopy, ssDeleteDbVolume, ssReduceDb,
                 ssOpenQueryDbVolume, ssGetNextDbVolume, ssCloseQueryDbVolume, 191, 2433, 2432, SS_RC_NOT_DB_VOLUME,
                 2252, 2242, 2241, 2253, 2244, 2243, 2435, 2434, RC_NODB, 2251, 2250, 2438, RC_NODB, 2454};
const Family kLog{false, PS_FILE_LOGVOL, "DEFINE LOGVOLUME", ssDefineLogCopy, ssDeleteLogVolume, ssReduceLog,
                  ssOpenQueryLogVolume, ssGetNextLogVolume, ssCloseQueryLogVolume, 192, 2444, 2443,
                  SS_RC_NOT_LOG_VOLUME, 2272, 2262, 2261, 2273, 2264, 2263, 2446, 2445, RC_NOLOG, 2271, 2270, 2449,
                  RC_NOLOG, 2453};


// The positional count: exactly `needed` tokens before the keywords.
int Positional(admCmdDesc* command, int needed) {
  // The command words are counted too: DEFINE DBCOPY with its two names makes 4. With too many,
  // tokens[needed] is the first surplus word and is quoted; with too few there is no word to
  // quote.
  if (command->positionalCount < needed) {
    Say(command, 2022);
    return RC_SYNTAX;
  }
  if (command->positionalCount > needed) {
    Say(command, 2023, command->tokens[needed]);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// At most `most` positional tokens.
int AtMost(admCmdDesc* command, int most) {
  if (command->positionalCount > most) {
    // Tokens are numbered from 0, so this index is the first one past the limit.
    Say(command, 2023, command->tokens[most]);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// The first keyword is the one reported, whatever follows it.
int NoKeywords(admCmdDesc* command) {
  if (command->firstKeyword < command->tokenCount) return BadParameter(command, Upper(command->tokens[command->firstKeyword]));
  return RC_OK;
}

// True means the message has already been given, so the caller has only to return its code.
bool NameTooLong(admCmdDesc* command, const char* name) {
  if (std::strlen(name) <= kMaxName) return false;
  Say(command, 2345, name);
  return true;
}

// The common results of the calls of these commands.
int Common(admCmdDesc* command, int result) {
  // Three results pass through unchanged and every other becomes -1. A code that belongs to
  // volumes is thereby kept from being read as one of the shared results.
  return CommonResult(command, result == SS_LOCK_REFUSED || result == SS_MEMORY || result == SS_NO_THREAD ? result
                                                                                                         : -1);
}

// A size in megabytes: decimal digits with a value above 0.
bool Megabytes(const char* text, int32_t* value) { return Digits(text, value) && *value > 0; }

// `wait` is written only for a valid value, so the caller's default holds otherwise. The message
// names the keyword when its value is missing and the value when it is neither YES nor NO.
int YesNo(admCmdDesc* command, char* keyword, char* value, int* wait) {
  if (value == nullptr) return BadParameter(command, keyword);
  Upper(value);
  if (Is(value, "YES", 1)) *wait = 1;
  else if (Is(value, "NO", 1)) *wait = 0;
  else return BadParameter(command, value);
  return RC_OK;
}

// The console is recognised by its administrator name, compared exactly and with regard to case.
bool IsConsole(const admCmdDesc* command) { return std::strcmp(command->adminName, "SERVER_CONSOLE") == 0; }

// ---------------------------------------------------------------------------
// DEFINE DBVOLUME and LOGVOLUME
// ---------------------------------------------------------------------------

int DefineVolume(admCmdDesc* command, const Family& f) {
  if (int rc = Authority(command, AuthStorage(command, nullptr)); rc != RC_OK) return rc;
  if (int rc = Positional(command, 3); rc != RC_OK) return rc;
  const char* volume = command->tokens[2];
  size_t length = std::strlen(volume);
  // The empty name must be tested first, because the later tests look at the character before the
  // end. A name ending in a blank or a tab is refused.
  if (length == 0 || length > kMaxName || volume[length - 1] == ' ' || volume[length - 1] == '\t') {
    Say(command, 2345, volume);
    return RC_SYNTAX;
  }
  // The size stays text from here into the request. `sized` records that FORMATSIZE was given and
  // decides below whether a volume is formatted or an existing one defined.
  std::string formatSize;
  bool sized = false;
  int wait = 0;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char* keyword = Upper(command->tokens[i]);
    char* value = command->values[i];
    if (Is(keyword, "FORMATSIZE", 1)) {
      // Where creating volumes is not allowed, FORMATSIZE is refused in the same way as when it
      // has no value.
      if (value == nullptr || !psFmtVolCreateAllowed()) return BadParameter(command, keyword);
      size_t n = std::strlen(value);
      // Only the form is judged: 1 to 1024 characters, each a decimal digit. Nothing is converted
      // here, so a long number cannot overflow at this point. An empty value fails on the length.
      bool digits = n >= 1 && n <= 1024;
      for (size_t k = 0; k < n; ++k) digits = digits && value[k] >= '0' && value[k] <= '9';
      if (!digits) return BadParameter(command, value);
      formatSize = value;
      sized = true;
    } else if (Is(keyword, "FOREGROUND", 2) || Is(keyword, "WAIT", 1)) {
      if (int rc = YesNo(command, keyword, value, &wait); rc != RC_OK) return rc;
      // Waiting is refused for the console and also unless creation is allowed with a result of
      // exactly 1, a narrower test than the one for FORMATSIZE. WAIT=NO passes in either case.
      if (wait != 0 && (IsConsole(command) || psFmtVolCreateAllowed() != 1)) {
        Say(command, 2043);
        return RC_SYNTAX;
      }
    }
    // Any other keyword is passed over.
  }
  FormatVolumeRequest* request = NewFormatRequest(command, f.fileType, formatSize.c_str(), volume);
  if (request == nullptr) return RC_NOMEMORY;
  // Without a size the definition runs within this call, WAIT has no effect, and the request is
  // freed here once the step returns.
  if (!sized) {
    int rc = f.db ? AdmDoDefineDbVolume(request) : AdmDoDefineLogVolume(request);
    PK_FREE(request);
    return rc;
  }
  // The request is handed over with this call and is not touched or freed here afterwards.
  return RunFormatRequest(command, request, wait != 0, AdmCreateVolumeNumbered);
}

// ---------------------------------------------------------------------------
// DEFINE DBCOPY and LOGCOPY
// ---------------------------------------------------------------------------

int DefineCopy(admCmdDesc* command, const Family& f) {
  if (int rc = Authority(command, AuthStorage(command, nullptr)); rc != RC_OK) return rc;
  if (int rc = Positional(command, 4); rc != RC_OK) return rc;
  const char* primary = command->tokens[2];
  const char* copy = command->tokens[3];
  if (NameTooLong(command, primary) || NameTooLong(command, copy)) return RC_SYNTAX;
  // One buffer holds two slots of equal size, the primary's full name at offset 0 and the copy's
  // at SS_LVM_NAME_SIZE. The zero fill makes a slot that the service never wrote read as an empty
  // name.
  std::string names(2 * SS_LVM_NAME_SIZE, '\0');
  int32_t values[2] = {0, 0};
  // A client that confirms destructive commands sees the prompt first.
  int acceptLarger = command->prompt != 0 ? 0 : 1;
  int rc = f.defineCopy(command->transaction, primary, copy, acceptLarger, names.data(), values);
  // The messages use the full names when the service filled them in. If it failed before that,
  // they fall back to the names as typed.
  const char* fullPrimary = names[0] != '\0' ? names.c_str() : primary;
  const char* fullCopy = names[SS_LVM_NAME_SIZE] != '\0' ? names.c_str() + SS_LVM_NAME_SIZE : copy;
  // The service returns the process number first and then the size by which the copy exceeds the
  // primary.
  const int process = values[0], excess = values[1];
  switch (rc) {
    case 0:
      // This note does not replace the outcome: a larger copy yields both this message and one of
      // the two that follow.
      if (excess != 0) outTextf(command->outputStream, f.copyExcessMsg, fullCopy, fullPrimary, excess);
      if (process != 0) outTextf(command->outputStream, f.copyProcessMsg, fullCopy, process);
      else outTextf(command->outputStream, f.copyDefinedMsg, fullCopy);
      return RC_OK;
    // Comes back when a larger copy was not accepted beforehand. The prompt shows the excess, and
    // 1 asks for confirmation. A call with `prompt` at 0 passes 1 for `acceptLarger`, so it does
    // not stop at this question.
    case SS_RC_COPY_LARGER:
      outPromptf(command->outputStream, f.copyPromptMsg, fullCopy, fullPrimary, excess);
      return 1;
    // A name found invalid is reported as it was typed, as is the copy's below, while the other
    // refusals show the full name.
    case SS_RC_BAD_NAME: Say(command, 2345, primary); return RC_SYNTAX;
    case SS_RC_BAD_COPY_NAME: Say(command, 2345, copy); return RC_SYNTAX;
    case SS_RC_NOT_ACCESSIBLE: Say(command, 2404, fullCopy); return RC_NOTAVAILABLE;
    case SS_RC_COPY_IS_POOL_VOLUME: Say(command, 2400, fullCopy); return RC_EXISTS;
    case SS_RC_COPY_IS_DB_VOLUME: Say(command, 2430, fullCopy); return RC_EXISTS;
    case SS_RC_COPY_IS_LOG_VOLUME: Say(command, 2441, fullCopy); return RC_EXISTS;
    case SS_RC_MAX_CAPACITY: Say(command, f.maxCapacityMsg); return RC_NOTAVAILABLE;
    case SS_RC_COPY_LIMIT: Say(command, 2407); return RC_NOTAVAILABLE;
    case SS_RC_VOLUME_LIMIT: Say(command, 2409, fullCopy); return RC_NOTAVAILABLE;
    case SS_RC_COPY_TOO_SMALL: Say(command, 2408, fullCopy, fullPrimary); return RC_NOTAVAILABLE;
    default: break;
  }
  // These two codes come from the family record at run time and cannot be case labels, so they are
  // compared after the switch.
  if (rc == f.notOfKind) {
    Say(command, f.db ? 2431 : 2442, fullPrimary);
    return RC_NOTFOUND;
  }
  if (rc == f.busy) {
    Say(command, f.busyMsg);
    return RC_NOTAVAILABLE;
  }
  return Common(command, rc);
}

// ---------------------------------------------------------------------------
// DELETE DBVOLUME and LOGVOLUME
// ---------------------------------------------------------------------------

int DeleteVolume(admCmdDesc* command, const Family& f) {
  if (int rc = Authority(command, AuthStorage(command, nullptr)); rc != RC_OK) return rc;
  if (int rc = Positional(command, 3); rc != RC_OK) return rc;
  const char* name = command->tokens[2];
  if (NameTooLong(command, name)) return RC_SYNTAX;
  // Zero-filled for the same reason as in DefineCopy: an empty result means that the name was not
  // resolved, and the typed one is shown instead.
  std::string full(SS_LVM_NAME_SIZE, '\0');
  int32_t process = 0;
  int rc = f.deleteVolume(command->transaction, name, full.data(), &process);
  const char* resolved = full[0] != '\0' ? full.c_str() : name;
  if (rc == 0) {
    // A process number other than 0 is reported to the administrator; 0 selects the plain message
    // that the volume is deleted.
    if (process != 0) outTextf(command->outputStream, f.deleteProcessMsg, resolved, static_cast<int>(process));
    else outTextf(command->outputStream, f.deletedMsg, resolved);
    return RC_OK;
  }
  // In these lines the comma operator gives the message first and then makes the code after it the
  // value returned.
  if (rc == SS_RC_BAD_NAME) return Say(command, 2345, name), RC_SYNTAX;
  if (rc == f.notOfKind) return Say(command, f.db ? 2431 : 2442, resolved), RC_NOTFOUND;
  if (rc == SS_RC_VOLUME_IN_USE) return Say(command, f.deleteInUseMsg, resolved), 18;
  if (rc == f.busy) return Say(command, f.busyMsg), RC_NOTAVAILABLE;
  // The message and the code both depend on the family: RC_NODB for a database volume, RC_NOLOG
  // for a log volume.
  if (rc == SS_RC_NO_SPACE) return Say(command, f.deleteNoSpaceMsg, resolved), f.deleteNoSpaceCode;
  return Common(command, rc);
}

// ---------------------------------------------------------------------------
// REDUCE DB and LOG, EXTEND DB and LOG
// ---------------------------------------------------------------------------

// Storage authority and the one operand of REDUCE and EXTEND, a size in
// megabytes: RC_OK, or the refusal after its message.
int SizeOperand(admCmdDesc* command, int32_t* megabytes) {
  if (int rc = Authority(command, AuthStorage(command, nullptr)); rc != RC_OK) return rc;
  if (int rc = Positional(command, 3); rc != RC_OK) return rc;
  // Zero is refused like text that is no number, so the services are called with a size of at
  // least 1.
  if (!Megabytes(command->tokens[2], megabytes)) return BadParameter(command, command->tokens[2]);
  return NoKeywords(command);
}

int Reduce(admCmdDesc* command, const Family& f) {
  int32_t megabytes = 0;
  if (int rc = SizeOperand(command, &megabytes); rc != RC_OK) return rc;
  int32_t process = 0;
  // The size is in megabytes. `process` starts at 0, so it reads as "no process" unless the
  // service sets it.
  int rc = f.reduce(command->transaction, megabytes, &process);
  if (rc == 0) {
    if (process != 0) outTextf(command->outputStream, f.reduceProcessMsg, static_cast<int>(process));
    else outTextf(command->outputStream, f.reducedMsg);
    return RC_OK;
  }
  if (rc == f.busy) return Say(command, f.busyMsg), RC_NOTAVAILABLE;
  if (rc == SS_RC_NO_SPACE) return Say(command, f.reduceNoSpaceMsg), f.reduceNoSpaceCode;
  // A refusal specific to REDUCE, with a message for each family; the other volume commands have
  // no such case.
  if (rc == SS_RC_ROLLFORWARD) return Say(command, f.reduceRollForwardMsg), RC_NOTAVAILABLE;
  return Common(command, rc);
}

// ---------------------------------------------------------------------------
// QUERY DBVOLUME and LOGVOLUME
// ---------------------------------------------------------------------------

int QueryVolumes(admCmdDesc* command, const Family& f) {
  OutputStream* out = command->outputStream;
  if (int rc = AtMost(command, 3); rc != RC_OK) return rc;
  // Must live as long as the query, because the descriptor is given a pointer into this string
  // rather than a copy. It is not changed after that.
  std::string pattern;
  if (command->positionalCount == 3) {
    if (NameTooLong(command, command->tokens[2])) return RC_SYNTAX;
    // In its text form: the storage services encode the wildcards.
    pattern = command->tokens[2];
  }
  int format = 0;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char* keyword = Upper(command->tokens[i]);
    char* value = command->values[i];
    if (!Is(keyword, "FORMAT", 1) || value == nullptr) return BadParameter(command, keyword);
    if (int rc = QueryFormat(command, out, Upper(value), &format); rc != RC_OK) return rc;
  }
  auto* q = static_cast<ssLvmQueryDesc*>(PK_ALLOC(sizeof(ssLvmQueryDesc)));
  if (q == nullptr) return CommonResult(command, SS_MEMORY);
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  // Null means that no name was given. An operand that is present but empty is passed as an empty
  // string, so the service can tell the two apart.
  q->pattern = pattern.empty() && command->positionalCount < 3 ? nullptr : pattern.c_str();
  // A query that failed to open is not closed; just the memory is released.
  if (f.openQuery(command->transaction, q) != 0) {
    PK_FREE(q);
    Say(command, 2032);
    return RC_ERROR;
  }
  int shown = 0;
  // The count must match the headings below. Two for each of three copies make 6, the three sizes
  // make 9, and the numeric state of each copy makes 12.
  const int columns = format == 0 ? 6 : format == 1 ? 9 : 12;
  // Any result other than 0 ends the list, so an error part way looks here like the end of the
  // volumes.
  while (f.nextVolume(q) == 0) {
    // The table is begun with the first volume, so an empty result prints no headings.
    // EndQueryTable receives the count and finishes either case.
    if (shown++ == 0) {
      outBeginTable(out, columns);
      for (int c = 0; c < SS_LVM_QUERY_COPIES; ++c) {
        outTabColumn(out, 16, 0, 23140 + c);
        outTabColumn(out, 5, 0, 23143);
        if (format == 2) outTabColumn(out, 5, 0, 23144);
      }
      if (format != 0) {
        outTabColumn(out, 8, 1, 23145);
        outTabColumn(out, 8, 1, 23146);
        outTabColumn(out, 8, 1, 23147);
      }
    }
    // Cells follow the order of the headings. The identifiers run in blocks of three, 300 to 302,
    // 303 to 305 and 306 to 308, so a fourth copy would run into the next block.
    for (int c = 0; c < SS_LVM_QUERY_COPIES; ++c) {
      outTabString(out, 300 + c, q->names[c], static_cast<int>(std::strlen(q->names[c])));
      outTabText(out, 303 + c, WhichStatus(q->status[c], 0));
      if (format == 2) outTabInt(out, 306 + c, WhichEnum(q->status[c]));
    }
    if (format != 0) {
      outTabInt(out, 309, q->availableMb);
      outTabInt(out, 310, q->allocatedMb);
      outTabInt(out, 311, q->freeMb);
    }
  }
  // Every path after a successful open arrives here, and the query is closed before its descriptor
  // is freed.
  f.closeQuery(q);
  PK_FREE(q);
  return EndQueryTable(command, out, shown);
}

// The format of QUERY DB and QUERY LOG: 0 STANDARD, 1 DETAILED (GUI too).
int SpaceFormat(admCmdDesc* command, int* detailed) {
  if (int rc = AtMost(command, 2); rc != RC_OK) return rc;
  // Held locally until all keywords have been accepted, so a refused command leaves the caller's
  // value untouched. A repeated FORMAT overrides the one before it.
  int format = 0;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char* keyword = Upper(command->tokens[i]);
    char* value = command->values[i];
    if (!Is(keyword, "FORMAT", 1) || value == nullptr) return BadParameter(command, keyword);
    Upper(value);
    if (Is(value, "STANDARD", 1)) format = 0;
    else if (Is(value, "DETAILED", 1) || Is(value, "GUI", 1)) format = 1;
    else return BadParameter(command, value);
  }
  *detailed = format;
  return RC_OK;
}

// The first nine columns of QUERY DB and QUERY LOG.
void SpaceColumns(OutputStream* out) {
  // SpaceValues must write nine cells in this same order: seven whole numbers and then two
  // percentages. SpaceQuery counts on the nine when it begins the table.
  outTabColumn(out, 8, 1, 23145);
  outTabColumn(out, 8, 1, 23148);
  outTabColumn(out, 8, 1, 23149);
  outTabColumn(out, 8, 1, 23150);
  outTabColumn(out, 4, 1, 23151);
  outTabColumn(out, 9, 1, 23152);
  outTabColumn(out, 9, 1, 23153);
  outTabColumn(out, 5, 1, 23000);
  outTabColumn(out, 5, 1, 23001);
}

// `figures` must hold seven values in the order that SpaceQuery builds them: available, assigned,
// the largest extension and reduction, page size, usable pages and used pages.
void SpaceValues(OutputStream* out, const int32_t* figures, double pct, double maxPct) {
  const int ids[] = {309, 312, 313, 314, 315, 316, 317};
  for (int k = 0; k < 7; ++k) outTabInt(out, ids[k], figures[k]);
  outTabFloat(out, 1, pct, 1);
  outTabFloat(out, 2, maxPct, 1);
}

// A heading of a detailed column: width, alignment and message.
struct Heading {
  int width, align, message;
};

// Year 0 stands for no date and gives an empty cell, which keeps the later cells under their
// headings. Other years count from 1900, so 101 prints as 2001.
void DateTimeValue(OutputStream* out, int id, const PackedDate& d) {
  if (d.year == 0) {
    outTabString(out, id, "", 0);
    return;
  }
  outTabDateTime(out, id, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
}

// The analyst check uses the command's transaction when there is one. If there is none, or the
// check returns -1, it is made again in a short transaction of its own.
int Reset(admCmdDesc* command, void (*reset)(), int message) {
  int rc = command->transaction != nullptr ? admAuthAnalyst(command->transaction, command->adminName) : -1;
  if (rc == -1) {
    tmTxnDesc* own = nullptr;
    // If that transaction cannot be begun either, 4 takes the place of the check's result and goes
    // to Authority like any other.
    if (tmBeginNamed(__FILE__, __LINE__, &own) != TM_OK || own == nullptr) rc = 4;
    else {
      rc = admAuthAnalyst(own, command->adminName);
      tmEnd(own);
    }
  }
  if (int code = Authority(command, rc); code != RC_OK) return code;
  // Reached only after Authority has agreed. The function gives no result, so the confirmation
  // follows in every case.
  reset();
  outTextf(command->outputStream, message);
  return RC_OK;
}

}  // namespace

// The entry points from here to AdmReduceLog only choose the family record; the work and the
// return code are those of the shared function.
int AdmDefineDbVolume(admCmdDesc* command) { return DefineVolume(command, kDb); }
int AdmDefineLogVolume(admCmdDesc* command) { return DefineVolume(command, kLog); }
int AdmDefineDbCopy(admCmdDesc* command) { return DefineCopy(command, kDb); }
int AdmDefineLogCopy(admCmdDesc* command) { return DefineCopy(command, kLog); }
int AdmDeleteDbVolume(admCmdDesc* command) { return DeleteVolume(command, kDb); }
int AdmDeleteLogVolume(admCmdDesc* command) { return DeleteVolume(command, kLog); }
int AdmQueryDbVolume(admCmdDesc* command) { return QueryVolumes(command, kDb); }
int AdmQueryLogVolume(admCmdDesc* command) { return QueryVolumes(command, kLog); }
int AdmReduceDb(admCmdDesc* command) { return Reduce(command, kDb); }
int AdmReduceLog(admCmdDesc* command) { return Reduce(command, kLog); }

// Takes no keywords, because SizeOperand refuses them. The log's version does accept some and
// therefore checks its operands itself.
int AdmExtendDb(admCmdDesc* command) {
  int32_t megabytes = 0;
  if (int rc = SizeOperand(command, &megabytes); rc != RC_OK) return rc;
  int32_t process = 0;
  int rc = ssExtendDb(command->transaction, megabytes, &process);
  switch (rc) {
    case 0:
      // Unlike the process messages of DELETE and REDUCE, this one also carries the command's
      // name.
      if (process != 0) outTextf(command->outputStream, 2249, command->commandName, static_cast<int>(process));
      else Say(command, 2248);
      return RC_OK;
    case SS_RC_OUTPUT_ERROR: Say(command, 2437); return RC_IOERROR;
    case SS_RC_DB_BUSY: Say(command, 2433); return RC_NOTAVAILABLE;
    case SS_RC_NO_SPACE: Say(command, 2436); return RC_NODB;
    default: return Common(command, rc);
  }
}

int AdmExtendLog(admCmdDesc* command) {
  if (int rc = Authority(command, AuthStorage(command, nullptr)); rc != RC_OK) return rc;
  // A keyword given without its value is a parameter in error, not an
  // extra one.
  if (command->positionalCount > 3) {
    char* word = command->tokens[3];
    // The word is folded in a copy so that the message can quote it as typed. The copy holds 15
    // characters, and a longer word is cut off, so the length test below keeps a shortened word
    // from passing for a keyword.
    char upper[16] = "";
    std::snprintf(upper, sizeof upper, "%s", word);
    Upper(upper);
    if (std::strlen(word) < sizeof upper && (Is(upper, "FOREGROUND", 2) || Is(upper, "WAIT", 1)))
      return BadParameter(command, word);
  }
  // A surplus word that is not one of those keywords is reported here as an extra parameter.
  if (int rc = Positional(command, 3); rc != RC_OK) return rc;
  int32_t megabytes = 0;
  if (!Megabytes(command->tokens[2], &megabytes)) return BadParameter(command, command->tokens[2]);
  int wait = 0;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char* keyword = Upper(command->tokens[i]);
    if (!Is(keyword, "FOREGROUND", 2) && !Is(keyword, "WAIT", 1)) return BadParameter(command, keyword);
    if (int rc = YesNo(command, keyword, command->values[i], &wait); rc != RC_OK) return rc;
  }
  // Tested after the loop, so the last value given counts: at the console WAIT=YES followed by
  // WAIT=NO is accepted. DefineVolume tests each value as it reads it.
  if (wait != 0 && IsConsole(command)) {
    Say(command, 2043);
    return RC_SYNTAX;
  }
  int32_t process = 0;
  // The service receives the command's output stream only when the command is to wait for it;
  // otherwise it receives null.
  int rc = ssExtendLog(command->transaction, megabytes, &process, wait != 0 ? command->outputStream : nullptr);
  switch (rc) {
    case 0:
      // The same message goes out by a different route when the command waited: through outMsgf
      // instead of the command's own stream.
      if (wait != 0) outMsgf(2269, static_cast<int>(process));
      else outTextf(command->outputStream, 2269, static_cast<int>(process));
      return RC_OK;
    case SS_RC_OUTPUT_ERROR: Say(command, 2448); return RC_IOERROR;
    case SS_RC_LOG_BUSY: Say(command, 2444); return RC_NOTAVAILABLE;
    case SS_RC_NO_SPACE: Say(command, 2447); return RC_NOLOG;
    default: return Common(command, rc);
  }
}

namespace {

// QUERY DB and QUERY LOG: the usage read by `read`, its table with the
// cells every format has; the detailed format adds the headings `more`,
// the first of them the volume count, and the cells that `detail` writes.
template <class Usage>
int SpaceQuery(admCmdDesc* command, int (*read)(tmTxnDesc*, Usage*), std::initializer_list<Heading> more,
               void (*detail)(OutputStream*, const Usage&)) {
  OutputStream* out = command->outputStream;
  int detailed = 0;
  if (int rc = SpaceFormat(command, &detailed); rc != RC_OK) return rc;
  Usage u{};
  // The figures are read before the table is begun, so a failure leaves an error message and no
  // partial table.
  if (read(command->transaction, &u) != 0) {
    Say(command, 2032);
    return RC_ERROR;
  }
  // `more` must have one heading for the volume count and one for each cell that `detail` writes.
  // QUERY DB passes 11 for 1 and 10, making 20 columns; QUERY LOG passes 6 for 1 and 5, making 15.
  outBeginTable(out, detailed != 0 ? 9 + static_cast<int>(more.size()) : 9);
  SpaceColumns(out);
  if (detailed != 0)
    for (const Heading& h : more) outTabColumn(out, h.width, h.align, h.message);
  // The order is fixed by the headings in SpaceColumns and the identifiers in SpaceValues.
  const int32_t figures[] = {u.availableMb, u.assignedMb, u.maxExtendMb, u.maxReduceMb,
                             u.pageSize,    u.usablePages, u.usedPages};
  SpaceValues(out, figures, u.pctUtilized, u.maxPctUtilized);
  if (detailed != 0) {
    // Written here rather than in `detail` because both usages have it, which is why its heading
    // comes first in `more`.
    outTabInt(out, 325, u.volumes);
    detail(out, u);
  }
  outEndTable(out);
  return RC_OK;
}

// Writes ten cells, in the order of the headings after the first in AdmQueryDb. A cell added here
// needs a heading there.
void DbDetail(OutputStream* out, const AdmDbUsage& u) {
  outTabUint(out, 318, u.bufferPages);
  outTabUint(out, 319, u.bufferRequests);
  outTabFloat(out, 320, u.cacheHitPct, 2);
  outTabFloat(out, 321, u.cacheWaitPct, 2);
  outTabText(out, 328, u.backupRunning != 0 ? 23401 : 23402);
  // The backup type is shown only while a backup runs. The blank written otherwise keeps the
  // column count and the later cells in place.
  if (u.backupRunning != 0) outTabText(out, 329, AdmBackupTypeMessage(u.backupType));
  else outTabString(out, 329, "", 0);
  outTabInt(out, 330, u.incrementals);
  outTabFloat(out, 326, u.changedMb, 2);
  outTabFloat(out, 327, u.changedPct, 2);
  DateTimeValue(out, 331, u.lastBackup);
}

void LogDetail(OutputStream* out, const SsQueryLog& u) {
  outTabInt(out, 322, u.poolPages);
  outTabFloat(out, 323, u.poolUtil, 2);
  outTabFloat(out, 324, u.poolWait, 2);
  outTabFloat(out, 332, u.consumedMb, 2);
  // Zero means that no reset is recorded. It is mapped to DATE_NONE rather than converted, since
  // as a time_t it would be the start of 1970.
  PackedDate reset = u.consumedReset != 0 ? ConvertFromTimeT(static_cast<time_t>(u.consumedReset)) : DATE_NONE;
  DateTimeValue(out, 333, reset);
}

}  // namespace

// The usage type is deduced from the reading function and DbDetail, which must therefore agree on
// it.
int AdmQueryDb(admCmdDesc* command) {
  return SpaceQuery(command, AdmQueryDbUsage,
                    {{6, 1, 23161}, {6, 1, 23154}, {11, 1, 23155}, {6, 1, 23156}, {6, 1, 23157}, {6, 1, 24972},
                     {10, 1, 24973}, {6, 1, 24974}, {6, 1, 24975}, {6, 1, 24976}, {6, 1, 24977}},
                    DbDetail);
}

int AdmQueryLog(admCmdDesc* command) {
  return SpaceQuery(command, ssQueryLog,
                    {{6, 1, 23161}, {6, 1, 23158}, {6, 1, 23159}, {6, 1, 23160}, {6, 1, 23162}, {6, 1, 23163}},
                    LogDetail);
}

// Each of these four passes the function that clears one statistic and the message that confirms
// it; the authority check lies in Reset.
int AdmResetBufPool(admCmdDesc* command) { return Reset(command, dbResetBufStats, 381); }
int AdmResetDbMaxUtil(admCmdDesc* command) { return Reset(command, dbResetMaxUtil, 382); }
int AdmResetLogMaxUtil(admCmdDesc* command) { return Reset(command, logResetMaxUtil, 383); }
int AdmResetLogConsumption(admCmdDesc* command) { return Reset(command, logResetConsumption, 384); }

// Gives the message number for a copy's state. `sql` changes the answer for a synchronised copy
// alone, 25338 instead of 23417. A state not listed falls to 23419.
int WhichStatus(int status, int sql) {
  switch (status) {
    case SS_COPY_OFFLINE: return 23413;
    case SS_COPY_STALE: return 23418;
    case SS_COPY_SYNCD: return sql != 0 ? 25338 : 23417;
    default: return 23419;
  }
}

// The numeric counterpart of WhichStatus, shown by QueryVolumes beside the text in format 2. It
// distinguishes the same states, so a new state needs a case in both.
int WhichEnum(int status) {
  switch (status) {
    case SS_COPY_OFFLINE: return 21;
    case SS_COPY_STALE: return 20;
    case SS_COPY_SYNCD: return 22;
    default: return 23;
  }
}
