// The volume history commands: BACKUP (SAVE) VOLHISTORY writes the history
// files, DELETE VOLHISTORY prunes old entries by the service's rules,
// UPDATE VOLHISTORY changes a volume's location, offsite state or class and
// QUERY VOLHISTORY lists the entries.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "dbbackup/ic.h"
#include "device/pvr.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "stgadmin/adm_bkset.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"

using namespace stg;

namespace {

// The handlers read their keywords into locals, finish the combination checks after the keyword
// loop, and then call the ic layer, turning its numeric codes into a message and an RC_ code.
// Where a transaction is needed, the command's own is used if it has one; otherwise one is begun
// here and finished before returning. kTypes turns typed words into codes and EntryTypeName turns
// entry codes back into words, and the two sets differ. The VolHistHas predicates decide which
// numeric columns an entry fills, for the listing here and for the SELECT view alike.
constexpr int kMaxVolumeName = 4096;
constexpr int kMaxFileName = 4095;

// `minimum` is the shortest abbreviation Is() accepts. It has to keep names with a common start
// apart: STGREUSE, STGNEW and STGDELETE need 4 letters because they share the first 3.
struct TypeName {
  const char* name;
  int minimum;
  int code;
};
// The type values in the order they are tried; BACKUPSET comes last for
// DELETE and right after ALL for QUERY.
const TypeName kTypes[] = {
    {"DBDUMP", 3, ICVH_DBDUMP},       {"EXPORT", 3, ICVH_EXPORT},         {"RPFILE", 3, ICVH_RPFILE},
    {"RPFSNAPSHOT", 4, ICVH_RPFSNAPSHOT}, {"DBRPF", 3, ICVH_DBRPF},     {"DBBACKUP", 3, ICVH_DBBACKUP},
    {"DBSNAPSHOT", 3, ICVH_DBSNAPSHOT}, {"ALL", 1, ICVH_ALL},           {"BACKUPSET", 9, ICVH_BACKUPSET},
    {"STGREUSE", 4, ICVH_STGREUSE},   {"STGNEW", 4, ICVH_STGNEW},         {"STGDELETE", 4, ICVH_STGDELETE},
};

// The first match wins, so order matters among similar names: "RPF" gives RPFILE, and "RPFS" is
// needed for RPFSNAPSHOT. The value must already be in upper case. The caller tests for a result
// below 0.
int TypeCode(const char* value) {
  for (const TypeName& t : kTypes)
    if (Is(value, t.name, t.minimum)) return t.code;
  return -1;
}

// Uses the command's transaction when there is one. Otherwise a short one is begun for the check
// and aborted, since there is nothing to keep. A failure to begin goes through Authority() as a
// table failure, so the caller still gets a message and a code.
int SystemAuthority(admCmdDesc* command) {
  if (command->transaction != nullptr) return Authority(command, admAuthSystem(command->transaction, command->adminName));
  tmTxnDesc* own = nullptr;
  if (tmBegin(&own) != 0) return Authority(command, ADM_AUTH_TABLE_FAILURE);
  int rc = admAuthSystem(own, command->adminName);
  tmAbort(own);
  return Authority(command, rc);
}

// The type name of an entry as the listing shows it.
const char* EntryTypeName(int requestCode) {
  // ICVH_ALL, ICVH_DBBACKUP and ICVH_DBRPF can be asked for but have no name here, while
  // BACKUPFULL and BACKUPINCR are named here but cannot be typed. Callers must replace the null
  // result with a text of their own.
  switch (requestCode) {
    case ICVH_DBDUMP: return "DBDUMP";
    case ICVH_EXPORT: return "EXPORT";
    case ICVH_STGREUSE: return "STGREUSE";
    case ICVH_STGDELETE: return "STGDELETE";
    case ICVH_STGNEW: return "STGNEW";
    case ICVH_BACKUPFULL: return "BACKUPFULL";
    case ICVH_BACKUPINCR: return "BACKUPINCR";
    case ICVH_DBSNAPSHOT: return "DBSNAPSHOT";
    case ICVH_RPFILE: return "RPFILE";
    case ICVH_RPFSNAPSHOT: return "RPFSNAPSHOT";
    case ICVH_BACKUPSET: return "BACKUPSET";
    default: return nullptr;
  }
}

}  // namespace

// The three predicates are nested: a type with an operation also has a series, and a type with a
// series also has a sequence. RPFILE, for instance, has series and sequence but no operation,
// EXPORT has only a sequence, and STGNEW has none of them.
bool VolHistHasSeries(int type) {
  return type == ICVH_BACKUPFULL || type == ICVH_BACKUPINCR || type == ICVH_DBSNAPSHOT || type == ICVH_RPFILE ||
         type == ICVH_RPFSNAPSHOT;
}
bool VolHistHasOperation(int type) {
  return type == ICVH_BACKUPFULL || type == ICVH_BACKUPINCR || type == ICVH_DBSNAPSHOT;
}
bool VolHistHasSequence(int type) {
  // Built on VolHistHasSeries, so a type added there gains a sequence number here as well.
  return type == ICVH_DBDUMP || type == ICVH_EXPORT || VolHistHasSeries(type) || type == ICVH_BACKUPSET;
}
const char* VolHistTypeName(int type) { return EntryTypeName(type); }

// ---------------------------------------------------------------------------
// BACKUP VOLHISTORY, SAVE VOLHISTORY
// ---------------------------------------------------------------------------

int AdmSaveVolumeHistory(admCmdDesc* command) {
  int rc = BackupFileOperands(command);
  if (rc != RC_OK) return rc;
  std::vector<std::string> files;
  bool named = false;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char* keyword = Upper(command->tokens[i]);
    char* value = command->values[i];
    if (value == nullptr || !Is(keyword, "FILENAMES", 1)) return BadParameter(command, keyword);
    // The list is split on a copy, which leaves the command's value as it was typed. No item can
    // be longer than the whole text, so a buffer of that size plus the terminator is enough.
    std::string text = value;
    std::vector<char> item(text.size() + 1);
    char* cursor = text.data();
    while (GetQuotedListItem(&cursor, item.data()) != nullptr) {
      // Empty items are passed over and do not count as files.
      if (item[0] == '\0') continue;
      if (std::strlen(item.data()) > static_cast<size_t>(kMaxFileName)) return BadParameter(command, item.data());
      files.push_back(item.data());
    }
    // With no name collected, the keyword is refused. Otherwise the loop further down would have
    // nothing to write and the command would still answer RC_OK.
    if (files.empty()) return BadParameter(command, keyword);
    named = true;
  }
  // System authority is asked for only when the user chose the output files and
  // ReqSysAuthOutFile() demands it. A plain refresh does not pass through this check.
  if (named && ReqSysAuthOutFile()) {
    rc = SystemAuthority(command);
    if (rc != RC_OK) return rc;
  }
  // Asked only after syntax and authority have passed and before anything is written, so a command
  // that would be refused is never put up for confirmation.
  if (command->prompt != 0) return RC_PROMPTED;
  if (!named) {
    if (icRefreshHistoryFiles() != 0) {
      Say(command, 2466);
      return RC_ERROR;
    }
    Say(command, 2463);
    return RC_OK;
  }
  int result = RC_OK;
  // Each file stands alone: a failure is remembered in `result` and the loop goes on. If the
  // second of three files fails, the first and third are still written and the command ends with
  // RC_ERROR.
  for (const std::string& file : files) {
    HiLo64 bytes{0, 0};
    tmTxnDesc* own = nullptr;
    tmTxnDesc* t = command->transaction;
    if (t == nullptr && tmBegin(&own) == 0) t = own;
    // The 6 marks a transaction that could not be begun. It is neither 0 nor 20 or 21, so only
    // 2461 is issued for the file.
    int wrc = t == nullptr ? 6 : icWriteVolumeHistory(t, file.c_str(), "w", &bytes);
    // Aborting before the result is looked at does not undo the file, which lies outside the
    // transaction.
    if (own != nullptr) tmAbort(own);
    if (wrc == 0) {
      Say(command, 2462, file.c_str());
      continue;
    }
    // Codes 20 and 21 get 2460 first, and then the general 2461 that every failure gets.
    if (wrc == 20 || wrc == 21) Say(command, 2460, file.c_str());
    Say(command, 2461, file.c_str());
    result = RC_ERROR;
  }
  return result;
}

// ---------------------------------------------------------------------------
// DELETE VOLHISTORY
// ---------------------------------------------------------------------------

int AdmDeleteVolumeHistory(admCmdDesc* command) {
  // The null pool means that the authority is not tied to one storage pool.
  int rc = Authority(command, AuthStorage(command, nullptr));
  if (rc != RC_OK) return rc;
  if (int rc = Positionals(command, 2, 2); rc != RC_OK) return rc;
  // Two command words and five keywords make seven tokens, which is enough for the longest valid
  // form, such as TODATE, TOTIME, TYPE, VOLUME and FORCE. tokens[7] is therefore the first one too
  // many.
  if (command->tokenCount > 7) {
    Say(command, 2023, command->tokens[7]);
    return RC_SYNTAX;
  }
  PackedDate toDate = DATE_NONE;
  bool haveDate = false;
  const char* toTime = nullptr;
  int type = -1;
  std::string devClass, volume;
  int32_t deleteLatest = 0;
  // These record that a keyword was typed, apart from its value. The rules below need the
  // difference: for DBSNAPSHOT a missing FORCE is accepted, but FORCE=NO is refused.
  bool haveLatest = false, haveForce = false, haveVolume = false;
  int32_t force = 0;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    if (Is(keyword, "TODATE", 3)) {
      // Gives ParseDate a valid date to work on instead of DATE_NONE.
      LocalDate(&toDate);
      if (ParseDate(value, &toDate) != 0) {
        Say(command, 2628, value);
        return RC_SYNTAX;
      }
      haveDate = true;
    } else if (Is(keyword, "TOTIME", 3)) {
      // Kept as text until the loop is over. If it were parsed here, a TODATE that follows would
      // overwrite the time.
      toTime = value;
    } else if (Is(keyword, "TYPE", 1)) {
      Upper(value);
      // Cleared so that a repeated TYPE with an unknown value is refused and does not fall back on
      // the earlier one.
      type = -1;
      for (const TypeName& t : kTypes)
        if (t.code != ICVH_BACKUPSET && Is(value, t.name, t.minimum)) {
          type = t.code;
          break;
        }
      if (type < 0 && Is(value, "BACKUPSET", 9)) type = ICVH_BACKUPSET;
      if (type < 0) {
        Say(command, 2469, value);
        return RC_SYNTAX;
      }
    } else if (Is(keyword, "DEVCLASS", 3)) {
      Upper(value);
      // The name is checked for form before the device layer is asked about it. DISK and a class
      // for which pvrTestServerDevType answers 0 get the same message.
      if (!ValidName(value) || std::strcmp(value, "DISK") == 0 || pvrTestServerDevType(value) == 0) {
        Say(command, 6978, value);
        return RC_SYNTAX;
      }
      devClass = value;
    } else if (Is(keyword, "VOLUME", 3)) {
      if (std::strlen(value) > static_cast<size_t>(kMaxVolumeName)) {
        Say(command, 2345, value);
        return RC_SYNTAX;
      }
      volume = value;
      haveVolume = true;
    } else if (Is(keyword, "DELETELATEST", 7) || Is(keyword, "FORCE", 5)) {
      const bool latest = Is(keyword, "DELETELATEST", 7);
      Upper(value);
      int32_t flag = 0;
      if (Is(value, "YES", 1)) flag = 1;
      else if (Is(value, "NO", 1)) flag = 0;
      else return BadParameter(command, value);
      if (latest) {
        deleteLatest = flag;
        haveLatest = true;
      } else {
        force = flag;
        haveForce = true;
      }
    } else {
      return BadParameter(command, keyword);
    }
  }
  if (!haveDate) {
    Say(command, 2022);
    return RC_SYNTAX;
  }
  if (toTime != nullptr) {
    if (ParseTime(toTime, &toDate) != 0) {
      Say(command, 2629, toTime);
      return RC_SYNTAX;
    }
  } else {
    // Without TOTIME the limit is the last second of the day, so an entry made at 18:30 on the
    // TODATE day still falls before it.
    toDate.hour = 23;
    toDate.min = toDate.sec = 59;
  }
  if (type < 0) {
    Say(command, 2022);
    return RC_SYNTAX;
  }
  // The mere presence of DELETELATEST is refused for other types, even with the value NO.
  if (haveLatest && type != ICVH_RPFILE && type != ICVH_RPFSNAPSHOT) {
    Say(command, 6986);
    return RC_SYNTAX;
  }
  if (!devClass.empty() && type != ICVH_DBBACKUP && type != ICVH_DBSNAPSHOT) {
    Say(command, 4712);
    return RC_SYNTAX;
  }
  // `forced` becomes 1 only for DBSNAPSHOT or DBBACKUP with FORCE=YES. DBBACKUP with FORCE=NO
  // falls to the last branch and is refused there, as is FORCE for other types except BACKUPSET.
  int forced = 0;
  if (type == ICVH_DBSNAPSHOT && haveForce) {
    if (force != 1) return BadParameter(command, "FORCE");
    forced = 1;
  } else if (type == ICVH_DBBACKUP && haveForce && force == 1) {
    forced = 1;
  } else {
    if (haveVolume && type != ICVH_BACKUPSET) return BadParameter(command, "VOLUME");
    if (haveForce && type != ICVH_BACKUPSET) return BadParameter(command, "FORCE");
    // For BACKUPSET both keywords are compulsory. FORCE may be YES or NO here, and its value is
    // handed on as it is.
    if (type == ICVH_BACKUPSET && (!haveVolume || !haveForce)) {
      Say(command, 2022);
      return RC_SYNTAX;
    }
  }
  if (command->prompt != 0) return RC_PROMPTED;
  int32_t count = 0;
  if (type == ICVH_BACKUPSET) {
    // The result carries two meanings: a positive value is an error and a negative one is the
    // count of deleted entries with its sign turned, so -3 is reported as 3. Codes 19 and 35
    // return without a message from here.
    rc = icDelOrphanObjectSetVol(command, toDate, volume.c_str(), force);
    switch (rc) {
      case 1: Say(command, 2028); return RC_NODB;
      case 2: Say(command, 2027); return RC_NOLOG;
      case 3: Say(command, 2026); return RC_NOMEMORY;
      case 5: Say(command, 2033); return RC_NOLOCK;
      case 19: return RC_NOTFOUND;
      case 26: Say(command, 2404, volume.c_str()); return RC_SYNTAX;
      case 35: return RC_ISREFERENCED;
      default:
        if (rc < 0) {
          outTextf(command->outputStream, 2467, command->commandName, -rc);
          return RC_OK;
        }
        if (rc == 0) {
          outTextf(command->outputStream, 2467, command->commandName, 0);
          return RC_OK;
        }
        Say(command, 2468);
        return RC_ERROR;
    }
  }
  // `count` is used only after a result of 0. Deleting no entries is a success that reports 0.
  rc = icDeleteVolumeHistory(toDate, type, deleteLatest, forced, devClass.c_str(), &count);
  if (rc != 0) {
    Say(command, 2468);
    return RC_ERROR;
  }
  outTextf(command->outputStream, 2467, command->commandName, count);
  return RC_OK;
}

// ---------------------------------------------------------------------------
// UPDATE VOLHISTORY
// ---------------------------------------------------------------------------

int AdmUpdateVolHistory(admCmdDesc* command) {
  PackedDate orm{};
  // The offsite date starts as the present moment. ORMTIME without ORMDATE then applies to today,
  // and ORMSTATE alone is stamped with the current date and time.
  LocalDate(&orm);
  if (int rc = Positionals(command, 3, 3); rc != RC_OK) return rc;
  int rc = Authority(command, AuthStorage(command, nullptr));
  if (rc != RC_OK) return rc;
  const char* volume = command->tokens[2];
  if (std::strlen(volume) > static_cast<size_t>(kMaxVolumeName)) {
    Say(command, 2345, volume);
    return RC_SYNTAX;
  }
  std::string devClass;
  // Null means that LOCATION was not given. An empty string is a value of its own and is passed on
  // as such.
  const char* location = nullptr;
  const char* ormTime = nullptr;
  // A separate value is needed for "not given" because an empty ORMSTATE already stands for state
  // 0.
  int ormState = ICVH_ORM_UNCHANGED;
  bool ormGiven = false;
  int32_t updateClass = 0;
  bool anything = false;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    if (Is(keyword, "LOCATION", 2)) {
      if (std::strlen(value) > 255) {
        outTextf(command->outputStream, 2173, command->commandName, 255);
        return RC_SYNTAX;
      }
      location = value;
      anything = true;
    } else if (Is(keyword, "DEVCLASS", 3)) {
      Upper(value);
      if (!ValidName(value)) {
        Say(command, 2343, value);
        return RC_SYNTAX;
      }
      // `anything` is not set here: the class helps to identify the volume and is not itself a
      // change, so DEVCLASS alone ends with 2031.
      devClass = value;
    } else if (Is(keyword, "ORMSTATE", 5)) {
      Upper(value);
      // COURIERRETRIEVE needs at least 8 letters, one more than COURIER has. The full word COURIER
      // therefore fails that test and gets 3, while "COURIERR" gets 6.
      if (value[0] == '\0') ormState = 0;
      else if (Is(value, "MOUNTABLE", 2)) ormState = 1;
      else if (Is(value, "NOTMOUNTABLE", 4)) ormState = 2;
      else if (Is(value, "COURIERRETRIEVE", 8)) ormState = 6;
      else if (Is(value, "COURIER", 3)) ormState = 3;
      else if (Is(value, "VAULT", 2)) ormState = 4;
      else {
        outTextf(command->outputStream, 6643, command->commandName, keyword, value);
        return RC_SYNTAX;
      }
      ormGiven = anything = true;
    } else if (Is(keyword, "UPDATEDEVCLASS", 9)) {
      Upper(value);
      if (Is(value, "YES", 1)) updateClass = 1;
      else if (Is(value, "NO", 1)) updateClass = 0;
      else {
        outTextf(command->outputStream, 6643, command->commandName, keyword, value);
        return RC_SYNTAX;
      }
      anything = true;
    } else if (Is(keyword, "ORMDATE", 4)) {
      if (ParseDate(value, &orm) != 0) {
        Say(command, 2628, value);
        return RC_SYNTAX;
      }
      ormGiven = anything = true;
    } else if (Is(keyword, "ORMTIME", 4)) {
      // Parsed after the loop so that ORMTIME works whether it comes before or after ORMDATE.
      ormTime = value;
      ormGiven = anything = true;
    } else {
      return BadParameter(command, keyword);
    }
  }
  if (devClass.empty()) {
    Say(command, 2022);
    return RC_SYNTAX;
  }
  if (!anything) {
    Say(command, 2031);
    return RC_SYNTAX;
  }
  if (ormTime != nullptr && ParseTime(ormTime, &orm) != 0) {
    Say(command, 2629, ormTime);
    return RC_SYNTAX;
  }
  tmTxnDesc* own = nullptr;
  // Begun only when the syntax is complete, so a mistyped command never opens a transaction. `own`
  // stays null when the command brought its own.
  tmTxnDesc* t = CommandOrOwnTxn(command, &own);
  if (t == nullptr) return RC_ERROR;
  // Every return from here on must go through `finish`, or a transaction begun here would stay
  // open. It commits only on RC_OK. The command's own transaction is left for its owner to end.
  auto finish = [&](int result) {
    if (own != nullptr) {
      if (result == RC_OK) tmEnd(own);
      else tmAbort(own);
    }
    return result;
  };
  int32_t classId = 0;
  rc = ssGetClassId(t, devClass.c_str(), &classId, 0);
  if (rc == SS_NOT_FOUND) {
    Say(command, 2343, devClass.c_str());
    return finish(RC_NOTFOUND);
  }
  if (rc == SS_LOCK_REFUSED) {
    Say(command, 2033);
    return finish(RC_NOLOCK);
  }
  if (rc != 0) {
    Say(command, 2032);
    return finish(RC_ERROR);
  }
  char full[PVR_FULL_NAME_SIZE];
  // `full` receives the name in the form the device class uses, and the history calls below need
  // that form. Messages keep the name as the user typed it.
  if (pvrResolveVolName(classId, volume, full) == 0) {
    Say(command, 2345, volume);
    return finish(RC_NOTFOUND);
  }
  int used = 0;
  // The return code only tells whether the lookup worked, and the answer itself is in `used`. A
  // volume that is not in use ends here with 2472, before any update is tried.
  rc = icIsVolumeUsed(t, full, &used);
  if (rc == 5) {
    Say(command, 2033);
    return finish(RC_NOLOCK);
  }
  if (rc != 0) {
    Say(command, 2032);
    return finish(RC_ERROR);
  }
  if (used == 0) {
    Say(command, 2472, volume);
    return finish(RC_SYNTAX);
  }
  unsigned char ormBytes[6];
  DateToBytes(orm, ormBytes);
  // The date goes along only if one of the ORM keywords was given. For a change of LOCATION alone
  // a null is passed, since otherwise today's date would be sent without having been asked for.
  rc = icUpdateVolHist(t, full, location, ormGiven ? ormBytes : nullptr, ormState, devClass.c_str(), updateClass);
  switch (rc) {
    case 0: Say(command, 2473, volume); return finish(RC_OK);
    case 1: Say(command, 2028); return finish(RC_NODB);
    case 2: Say(command, 2027); return finish(RC_NOLOG);
    case 5: Say(command, 2033); return finish(RC_NOLOCK);
    default: Say(command, 2032); return finish(RC_ERROR);
  }
}

// ---------------------------------------------------------------------------
// QUERY VOLHISTORY
// ---------------------------------------------------------------------------

// The day of a BEGINDATE or ENDDATE value into *date (its time kept):
// RC_OK, or RC_SYNTAX after `message`.
static int SetDay(admCmdDesc* command, const char* value, int message, PackedDate* date) {
  // Parsing works on a copy, and only year, month and day are taken over, so neither a failure nor
  // a time set by ParseDate touches the caller's value. With ENDDATE set to yesterday at 14:20
  // today, the range ends yesterday at 14:20 unless ENDTIME is given.
  PackedDate d = *date;
  if (ParseDate(value, &d) != 0) {
    Say(command, message, value);
    return RC_SYNTAX;
  }
  date->year = d.year;
  date->mon = d.mon;
  date->day = d.day;
  return RC_OK;
}

int AdmQueryVolHistory(admCmdDesc* command) {
  // Without keywords the range runs from DATE_NONE to now and covers every type.
  icvhQueryDesc q{};
  q.start = DATE_NONE;
  LocalDate(&q.end);
  q.requestCode = ICVH_ALL;
  if (command->positionalCount > 2) {
    Say(command, 2023, command->tokens[2]);
    return RC_SYNTAX;
  }
  // Two command words plus BEGINDATE, BEGINTIME, ENDDATE, ENDTIME and TYPE make seven tokens.
  if (command->tokenCount > 7) {
    Say(command, 2023, command->tokens[7]);
    return RC_SYNTAX;
  }
  const char *beginTime = nullptr, *endTime = nullptr;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    if (Is(keyword, "BEGINDATE", 6)) {
      if (int rc = SetDay(command, value, 2631, &q.start); rc != RC_OK) return rc;
    } else if (Is(keyword, "BEGINTIME", 6)) {
      beginTime = value;
    } else if (Is(keyword, "ENDDATE", 4)) {
      if (int rc = SetDay(command, value, 2633, &q.end); rc != RC_OK) return rc;
    } else if (Is(keyword, "ENDTIME", 4)) {
      endTime = value;
    } else if (Is(keyword, "TYPE", 1)) {
      Upper(value);
      int code = TypeCode(value);
      if (code < 0) {
        Say(command, 2469, value);
        return RC_SYNTAX;
      }
      q.requestCode = code;
    } else {
      return BadParameter(command, keyword);
    }
  }
  // Both times are applied after the loop, so they do not depend on where the date keywords stand.
  if (beginTime != nullptr && ParseTime(beginTime, &q.start) != 0) {
    Say(command, 2632, beginTime);
    return RC_SYNTAX;
  }
  if (endTime != nullptr && ParseTime(endTime, &q.end) != 0) {
    Say(command, 2634, endTime);
    return RC_SYNTAX;
  }
  OutputStream* out = command->outputStream;
  // An empty range is refused too: a start equal to the end gives 2635.
  if (CmpDate(q.start, q.end) >= 0) {
    char b[DATETIME_TEXT_SIZE], e[DATETIME_TEXT_SIZE];
    outTextf(out, 2635, command->commandName, ShowDate(out, q.start, b), ShowDate(out, q.end, e));
    return RC_SYNTAX;
  }
  tmTxnDesc* own = nullptr;
  tmTxnDesc* t = CommandOrOwnTxn(command, &own);
  if (t == nullptr) return RC_ERROR;
  int rc = icOpenQueryVolHist(t, 0, &q, 0);
  if (rc != 0) {
    // The query did not open, so there is nothing to close, and only a transaction begun here has
    // to go.
    if (own != nullptr) tmAbort(own);
    if (rc == 5) {
      Say(command, 2033);
      return RC_NOLOCK;
    }
    Say(command, 2032);
    return RC_ERROR;
  }
  int shown = 0;
  while (icGetNextHistoryVolume(&q) == 0) {
    // The headings wait for the first row, so an empty result prints no table. Nine columns are
    // announced in all, and the last two, location and command, are added here.
    if (shown++ == 0) {
      BeginVolHistTable(out, 9);
      outTabColumn(out, 30, 0, 24957);
      outTabColumn(out, 30, 0, 23352);
    }
    // The year is stored as an offset from 1900, so 124 is shown as 2024.
    outTabDateTime(out, 970, 1900 + q.date.year, q.date.mon, q.date.day, q.date.hour, q.date.min, q.date.sec);
    const char* name = EntryTypeName(q.type);
    if (name == nullptr) name = "<?>";
    outTabString(out, 971, name, static_cast<int>(std::strlen(name)));
    // A number that does not apply becomes an empty cell. Each row must deliver all nine cells in
    // heading order, or later values would slide into the wrong column.
    if (VolHistHasSeries(q.type)) outTabInt(out, 975, q.series);
    else outTabString(out, 975, "", 0);
    if (VolHistHasOperation(q.type)) outTabInt(out, 976, q.operation);
    else outTabString(out, 976, "", 0);
    if (VolHistHasSequence(q.type)) outTabInt(out, 972, q.volumeSeq);
    else outTabString(out, 972, "", 0);
    const char* cls = q.devClass != nullptr ? q.devClass : "";
    const char* vol = q.volumeName != nullptr ? q.volumeName : "";
    const char* loc = q.location != nullptr ? q.location : "";
    // The command text is shown only for EXPORT and BACKUPSET, whereas the SELECT view shows it
    // for any entry that has one.
    const char* cmd = (q.type == ICVH_EXPORT || q.type == ICVH_BACKUPSET) && q.command != nullptr ? q.command : "";
    outTabString(out, 973, cls, static_cast<int>(std::strlen(cls)));
    outTabString(out, 974, vol, static_cast<int>(std::strlen(vol)));
    outTabString(out, 978, loc, static_cast<int>(std::strlen(loc)));
    outTabString(out, 1182, cmd, static_cast<int>(std::strlen(cmd)));
  }
  // The query runs inside the transaction and so is closed before the transaction is given up.
  icCloseQueryVolHist(&q);
  if (own != nullptr) tmAbort(own);
  return EndQueryTable(command, out, shown);
}
