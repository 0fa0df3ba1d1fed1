// Backup sets by command: GENERATE BACKUPSET starts the generation process,
// QUERY BACKUPSET lists sets, UPDATE BACKUPSET changes their retention and
// DELETE BACKUPSET removes them. A set is an archive object of type 6 under
// the reserved file space 0x3FFFFFFF of its node; its volumes are the
// BACKUPSET entries of the volume history.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "dbbackup/ic.h"
#include "device/pvr.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_delete.h"
#include "inventory/im_arqry.h"
#include "inventory/im_objset.h"
#include "inventory/im_views.h"
#include "inventory/im_xi.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "stgadmin/adm_bkset.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"

using namespace stg;

namespace {

// SelectNodeSets narrows its archive query to this file space and checks each row against it
// again, and UPDATE passes it to imUpdateObjectSet. All must use the same value, or the commands
// would stop agreeing on which archive objects are sets.
constexpr int32_t kSetFsId = 0x3FFFFFFF;
constexpr int kMaxVolumeName = 4096;
constexpr int kMaxDescription = 255;
// A full set name fits this limit: a prefix of at most 30 characters, a dot and a 64-bit object id
// of at most 20 digits make 51 characters. The limit is checked before the pattern is encoded.
constexpr int kMaxSetPattern = 54;
// One above the largest number of days that can be typed, so it cannot be confused with a real
// retention. UPDATE, WHERERETENTION and the new sets carry it as an ordinary retention value.
constexpr int32_t kNoLimit = 10000;
constexpr int32_t kSequentialStrategy = 30;

// Frees a list on every exit.
bool NodeNameValid(const char* name) {
  // The comparison with NONE is case-sensitive, so the name has to be upper-cased first; both
  // callers do that with Upper before they come here. The length must be from 1 to 64, so an empty
  // name is refused.
  size_t n = std::strlen(name);
  return n >= 1 && n <= 64 && IsAlphaNumericStr(name) != 0 && std::strcmp(name, "NONE") != 0;
}

// Checks the part of a set name that the user types. The callers pass 30 as the maximum and later
// append a dot and the object id themselves.
bool PrefixValid(const char* name, size_t maximum) {
  size_t n = std::strlen(name);
  return n >= 1 && n <= maximum && IsAlphaNumericStr(name) != 0;
}

// RETENTION and WHERERETENTION values: 0 to 9999 days or NOLIMIT (10000).
bool ParseRetention(char* value, int32_t* days) {
  // Upper changes the caller's buffer in place, so a message that quotes the value after a refusal
  // shows it in upper case.
  Upper(value);
  if (Is(value, "NOLIMIT", 3)) {
    *days = kNoLimit;
    return true;
  }
  int32_t v = 0;
  // 9999 is accepted and 10000 refused, which leaves the word NOLIMIT as the sole way to get
  // kNoLimit. On a refusal *days keeps its earlier value.
  if (!Digits(value, &v) || v > 9999) return false;
  *days = v;
  return true;
}

// Stores 1 or 0 in *flag. Any other word is refused through BadParameter and leaves *flag as it
// was, so the caller's default survives until a valid word is read.
int YesNo(admCmdDesc* command, char* value, int32_t* flag) {
  Upper(value);
  if (Is(value, "YES", 1)) *flag = 1;
  else if (Is(value, "NO", 1)) *flag = 0;
  else return BadParameter(command, value);
  return RC_OK;
}

// The message of an object id assignment's failure.
int ObjIdResult(admCmdDesc* command, int rc) {
  // Codes 15 and 16 get their own message and return code, and anything else becomes the general
  // error with a diagnostic. The callers come here only with a nonzero code, so there is no
  // success branch.
  if (rc == 15) {
    outMsgf(2027, command->commandName);
    return RC_NOLOG;
  }
  if (rc == 16) {
    outMsgf(2028, command->commandName);
    return RC_NODB;
  }
  Say(command, 2032);
  OUT_DIAG("Error obtaining object id for bitfile\n");
  return RC_ERROR;
}

// A device class for a set: looked up by name (a transaction of its own
// when the command has none open), sequential access only.
int SetDeviceClass(admCmdDesc* command, char* value, int32_t* classId) {
  Upper(value);
  if (!ValidName(value)) {
    Say(command, 2343, value);
    return RC_SYNTAX;
  }
  // The look-up begins a fresh transaction whatever the command has open. It only reads, so it is
  // ended with tmAbort on both the failing and the normal path.
  tmTxnDesc* t = nullptr;
  int brc = tmBegin(&t);
  if (brc != 0) {
    OUT_DIAG("Error %d beginning transaction.\n", brc);
    Say(command, 2032);
    return RC_ERROR;
  }
  DevClassQuery q{};
  q.pattern = value;
  int rc = ssOpenQueryDevClass(t, &q);
  if (rc != 0) {
    tmAbort(t);
    OUT_DIAG("Error %d opening device class query.~", rc);
    Say(command, 2032);
    return RC_ERROR;
  }
  rc = ssGetNextDevClass(&q);
  // The fields are copied out before the query is closed, and rc is judged only after the close
  // and the abort. A class that is not found therefore releases the query and the transaction just
  // as a found one does.
  int32_t strategy = q.strategy;
  *classId = q.classId;
  ssCloseQueryDevClass(&q);
  tmAbort(t);
  if (rc != 0) {
    Say(command, 2351, value);
    return RC_NOTFOUND;
  }
  // The class exists at this point but has another access strategy, so the refusal is a syntax
  // error with its own message rather than RC_NOTFOUND.
  if (strategy != kSequentialStrategy) {
    Say(command, 2216, value);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// Splits a quoted list of volume names into *list. A keyword given twice replaces the earlier list
// instead of adding to it: VOLUMES=A followed by VOLUMES=B leaves B alone. Names are kept as typed
// here, because resolving them needs the device class, which may come later in the command.
int AddVolumes(admCmdDesc* command, const char* keyword, const char* value, slist* list) {
  if (*list != nullptr) {
    PK_FREE(*list);
    *list = nullptr;
  }
  std::string text = value;
  // One byte more than the whole text, so even a list made of a single item fits with its
  // terminator. The text itself is copied because GetQuotedListItem works through a writable
  // cursor.
  std::vector<char> item(text.size() + 1);
  char* cursor = text.data();
  while (GetQuotedListItem(&cursor, item.data()) != nullptr) {
    if (item[0] == '\0') continue;
    if (std::strlen(item.data()) > static_cast<size_t>(kMaxVolumeName)) {
      Say(command, 2345, item.data());
      return RC_SYNTAX;
    }
    // The result goes into a separate variable so that a failed AddString leaves *list pointing at
    // the old list, which its holder can still free.
    slist grown = AddString(item.data(), *list);
    if (grown == nullptr) {
      Say(command, 2026);
      return RC_NOMEMORY;
    }
    *list = grown;
  }
  // Blank items are skipped above, so a value made of nothing but blanks ends here with no list.
  // Callers may rely on RC_OK meaning at least one volume.
  if (*list == nullptr) return BadParameter(command, keyword);
  return RC_OK;
}

// The keywords that GENERATE and DEFINE BACKUPSET share, as given.
struct SetKeywords {
  // An empty devClass means DEVCLASS was not given, and both commands test for that after the
  // keyword loop. The other members start with the values that apply when their keyword is left
  // out: 365 days and the text "No Description".
  std::string devClass, description = "No Description";
  int32_t classId = 0, retention = 365;
  ListHolder volumes;
};

// DESCRIPTION, DEVCLASS (`nasRefused`: a NAS class refused with 2537),
// RETENTION and VOLUMES into *k: true when `keyword` is one of them, with
// *rc RC_OK or the refusal after its message (2215, 2217, the device
// class's or the volumes'); false for any other keyword.
bool SetKeyword(admCmdDesc* command, const char* keyword, char* value, bool nasRefused, SetKeywords* k, int* rc) {
  *rc = RC_OK;
  if (Is(keyword, "DESCRIPTION", 4)) {
    if (std::strlen(value) > static_cast<size_t>(kMaxDescription)) {
      Say(command, 2215);
      *rc = RC_SYNTAX;
    } else {
      k->description = value;
    }
  } else if (Is(keyword, "DEVCLASS", 3)) {
    // SetDeviceClass upper-cases value in place, so the name stored in devClass below is the
    // upper-cased one. It is stored after the NAS test, so a refused class does not look like a
    // given one.
    if ((*rc = SetDeviceClass(command, value, &k->classId)) != RC_OK) return true;
    if (nasRefused && pvrTestNasDevType(value) != 0) {
      Say(command, 2537, value);
      *rc = RC_SYNTAX;
      return true;
    }
    k->devClass = value;
  } else if (Is(keyword, "RETENTION", 3)) {
    if (!ParseRetention(value, &k->retention)) {
      Say(command, 2217, value);
      *rc = RC_SYNTAX;
    }
  } else if (Is(keyword, "VOLUMES", 3) || Is(keyword, "VOLUMENAMES", 3)) {
    *rc = AddVolumes(command, keyword, value, &k->volumes.list);
  } else {
    return false;
  }
  return true;
}

// The listed volumes resolved for the class; RC_SYNTAX after 2346.
int ResolveVolumes(admCmdDesc* command, int32_t classId, const char* className, slist names, slist* resolved) {
  // Turns each typed name into its full form for the class. A null list is accepted and yields
  // nothing, which is the case of GENERATE with scratch volumes only. On a refusal the names
  // resolved so far stay in *resolved for the caller's holder to free.
  for (int i = 0; names != nullptr && names[i] != nullptr; ++i) {
    char full[PVR_FULL_NAME_SIZE];
    // Here 0 means failure, unlike most calls in this code, where 0 is success.
    if (pvrResolveVolName(classId, names[i], full) == 0) {
      Say(command, 2346, names[i], className);
      return RC_SYNTAX;
    }
    slist grown = AddString(full, *resolved);
    if (grown == nullptr) {
      Say(command, 2026);
      return RC_NOMEMORY;
    }
    *resolved = grown;
  }
  return RC_OK;
}

// Policy authority over the node's domain, in a transaction of its own when
// the command has none.
int PolicyAuthority(admCmdDesc* command, const char* domain) {
  // A transaction that belongs to the command is borrowed and left open. One begun here serves the
  // authority check alone and is aborted, since there is nothing to commit. Authority then turns
  // the check's code into the command's return code.
  tmTxnDesc* t = command->transaction;
  tmTxnDesc* own = nullptr;
  if (t == nullptr) {
    if (tmBegin(&own) != 0) return Authority(command, ADM_AUTH_TABLE_FAILURE);
    t = own;
  }
  int rc = admAuthPolicy(t, command->adminName, domain);
  if (own != nullptr) tmAbort(own);
  return Authority(command, rc);
}

// Works like PolicyAuthority but hands back the raw authority code. DELETE needs to tell
// ADM_AUTH_REFUSED from other failures to choose its message, while DEFINE passes the code through
// Authority itself.
int SystemAuthority(admCmdDesc* command) {
  tmTxnDesc* t = command->transaction;
  tmTxnDesc* own = nullptr;
  if (t == nullptr) {
    if (tmBegin(&own) != 0) return ADM_AUTH_TABLE_FAILURE;
    t = own;
  }
  int rc = admAuthSystem(t, command->adminName);
  if (own != nullptr) tmAbort(own);
  return rc;
}

// The node of a set command: id and attributes. RC_OK or the refusal.
int LookUpNode(admCmdDesc* command, tmTxnDesc* t, const char* node, int32_t* nodeId, NodeAttributes* attrs) {
  int rc = admGetNodeIdForNodeName(t, node, nodeId);
  if (rc == ADM_NODE_NOT_REGISTERED) {
    Say(command, 2146, node);
    return RC_SYNTAX;
  }
  if (rc != 0) {
    Say(command, 2032);
    return RC_ERROR;
  }
  // attrs may be null for callers that need just the id; the second look-up is then skipped.
  if (attrs != nullptr && admGetNodeAttrs(t, node, attrs) != 0) {
    Say(command, 2032);
    return RC_ERROR;
  }
  return RC_OK;
}

// Runs `body` in the command's transaction, or in a short one of its own.
template <typename F>
int InTransaction(admCmdDesc* command, F body) {
  // With the command's own transaction the body's result is passed on and nothing is ended here,
  // because whoever opened that transaction decides its fate. The body must therefore not end the
  // transaction it is given.
  if (command->transaction != nullptr) return body(command->transaction);
  tmTxnDesc* own = nullptr;
  if (tmBegin(&own) != 0) {
    Say(command, 2032);
    return RC_ERROR;
  }
  int rc = body(own);
  // The body's return code decides between commit and abort, so a body that changes data must
  // return something other than RC_OK to have its changes undone.
  if (rc == RC_OK) tmEnd(own);
  else tmAbort(own);
  return rc;
}

// ---------------------------------------------------------------------------
// Selection of existing sets (QUERY, UPDATE, DELETE)
// ---------------------------------------------------------------------------

struct SetSelection {
  // Filled in steps: ReadTargets sets the nodes and patterns, KeepAuthorizedNodes may shorten the
  // nodes, and ReadSelection reads the keywords. SelectAll then uses the result without changing
  // it.
  std::vector<std::string> nodes;
  std::vector<std::string> patterns;  // encoded
  // The defaults span the whole date range, so a command without date keywords selects sets of any
  // age.
  PackedDate begin = DATE_NONE;
  PackedDate end = DATE_LATEST;
  std::string description;  // encoded, with the match-any default
  // -1 stands for "not given" because 0 days is a valid retention. SelectNodeSets skips the
  // comparison for a negative value, and UPDATE uses the same convention in newRetention to see
  // that RETENTION is missing.
  int32_t retention = -1;   // WHERERETENTION, -1 none
  std::string devClass;     // encoded WHEREDEVCLASS, empty none
  int32_t newRetention = -1;
  int32_t preview = 0;
};

// A copy of what the commands need from one archive row. It owns its strings, so the list can be
// used after the query is closed, and by DELETE even after the selecting transaction has ended.
struct FoundSet {
  std::string node;
  std::string name;
  uint64_t objId = 0;
  PackedDate created{}, expires{};
  int32_t retention = 0;
  std::string description;
};

// Node names matching the pattern, in the command's transaction or one of
// its own: RC_OK, or RC_ERROR after 2032, RC_NOTFOUND after 2034.
int MatchNodes(admCmdDesc* command, const char* pattern, std::vector<std::string>* nodes) {
  std::string upper = Upper(std::string(pattern));
  return InTransaction(command, [&](tmTxnDesc* t) -> int {
    slist names = nullptr;
    int rc = admMatchNodeNames(t, upper.c_str(), &names);
    if (rc != 0) {
      if (names != nullptr) PK_FREE(names);
      Say(command, 2032);
      return RC_ERROR;
    }
    // The names are copied into the vector before the list is freed. An empty result is an error
    // here, so a caller that gets RC_OK has at least one node.
    for (int i = 0; names != nullptr && names[i] != nullptr; ++i) nodes->push_back(names[i]);
    if (names != nullptr) PK_FREE(names);
    if (nodes->empty()) {
      Say(command, 2034);
      return RC_NOTFOUND;
    }
    return RC_OK;
  });
}

// Turns the list of set names into encoded patterns. The text is copied because the item reader
// needs a writable cursor, and the item buffer is as long as the whole text plus a terminator, so
// no item can overflow it.
int SetPatterns(admCmdDesc* command, const char* list, std::vector<std::string>* patterns) {
  std::string text = list;
  std::vector<char> item(text.size() + 1);
  char* cursor = text.data();
  while (GetQuotedListItem(&cursor, item.data()) != nullptr) {
    if (item[0] == '\0') continue;
    Upper(item.data());
    if (std::strlen(item.data()) > static_cast<size_t>(kMaxSetPattern)) {
      Say(command, 2214, item.data());
      return RC_SYNTAX;
    }
    std::string p = item.data();
    // The encoding is done in place and the length stays as it was, so patterns are stored and
    // later matched as bytes with a length, not as terminated strings.
    EncodePattern(p.data(), static_cast<int>(p.size()));
    patterns->push_back(p);
  }
  // A list without any usable item selects all sets instead of none.
  if (patterns->empty()) patterns->push_back(std::string(1, WILDCARD_MATCH_ANY));
  return RC_OK;
}

// Lets one reader serve three commands: it decides how many positional tokens are required and
// which keywords are accepted. WHEREDEVCLASS belongs to QUERY, RETENTION to UPDATE, and PREVIEW to
// both UPDATE and DELETE.
enum SelectionKind { kQuery, kUpdate, kDelete };

// The keywords and the creation-date range of the three commands.
int ReadSelection(admCmdDesc* command, SelectionKind kind, SetSelection* s) {
  // The dates and times are only collected in the loop and interpreted after it, because a time
  // modifies its date and the two keywords may come in either order.
  const char *beginDate = nullptr, *beginTime = nullptr, *endDate = nullptr, *endTime = nullptr;
  bool haveDescription = false;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    if (Is(keyword, "BEGINDATE", 6)) {
      beginDate = value;
    } else if (Is(keyword, "BEGINTIME", 6)) {
      beginTime = value;
    } else if (Is(keyword, "ENDDATE", 4)) {
      endDate = value;
    } else if (Is(keyword, "ENDTIME", 4)) {
      endTime = value;
    } else if (Is(keyword, "WHEREDESCRIPTION", 9)) {
      if (std::strlen(value) > static_cast<size_t>(kMaxDescription)) {
        Say(command, 2215);
        return RC_SYNTAX;
      }
      // Only a description that was typed goes through EncodePattern. The default set after the
      // loop is built from the match-any character directly and is already in encoded form.
      s->description = value;
      EncodePattern(s->description.data(), static_cast<int>(s->description.size()));
      haveDescription = true;
    } else if (Is(keyword, "WHERERETENTION", 8)) {
      if (!ParseRetention(value, &s->retention)) {
        Say(command, 2217, value);
        return RC_SYNTAX;
      }
    } else if (kind == kQuery && Is(keyword, "WHEREDEVCLASS", 8)) {
      s->devClass = Upper(std::string(value));
      EncodePattern(s->devClass.data(), static_cast<int>(s->devClass.size()));
    } else if (kind == kUpdate && Is(keyword, "RETENTION", 3)) {
      if (!ParseRetention(value, &s->newRetention)) {
        Say(command, 2217, value);
        return RC_SYNTAX;
      }
    } else if (kind != kQuery && Is(keyword, "PREVIEW", 3)) {
      int rc = YesNo(command, value, &s->preview);
      if (rc != RC_OK) return rc;
    } else {
      return BadParameter(command, keyword);
    }
  }
  if (!haveDescription) {
    // The default pattern carries the Unicode tag after the match-any character, the same form
    // that SelectNodeSets builds for its low-level name pattern.
    s->description.assign(1, WILDCARD_MATCH_ANY);
    s->description.append(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  }
  PackedDate today{};
  LocalDate(&today);
  if (beginDate != nullptr || beginTime != nullptr) {
    // Starts from the present day and time. BEGINTIME alone thus means that time today, while
    // BEGINDATE alone means 00:00:00 on that day; with both, the time is set last and replaces the
    // midnight.
    PackedDate b = today;
    if (beginDate != nullptr) {
      if (ParseDate(beginDate, &b) != 0) {
        Say(command, 2165, beginDate);
        return RC_SYNTAX;
      }
      b.hour = b.min = b.sec = 0;
    }
    if (beginTime != nullptr && ParseTime(beginTime, &b) != 0) {
      Say(command, 2166, beginTime);
      return RC_SYNTAX;
    }
    s->begin = b;
  }
  if (endDate != nullptr || endTime != nullptr) {
    PackedDate e = today;
    if (endDate != nullptr) {
      if (ParseDate(endDate, &e) != 0) {
        Say(command, 2167, endDate);
        return RC_SYNTAX;
      }
      // An end date without a time takes in the whole day, up to 23:59:59. It has to be set before
      // ENDTIME is parsed, or it would overwrite the time the user gave.
      e.hour = 23;
      e.min = e.sec = 59;
    }
    if (endTime != nullptr) {
      if (ParseTime(endTime, &e) != 0) {
        Say(command, 2168, endTime);
        return RC_SYNTAX;
      }
      // A time given without its seconds takes in the whole minute.
      if (std::strlen(endTime) <= 7) e.sec = 59;
    }
    s->end = e;
  }
  // Equal limits are accepted and select a single second. The test also runs on defaults: a
  // BEGINDATE without an end is compared with DATE_LATEST.
  if (CmpDate(s->begin, s->end) > 0) {
    char bd[DATE_TEXT_SIZE], bt[DATE_TEXT_SIZE], ed[DATE_TEXT_SIZE], et[DATE_TEXT_SIZE];
    outTextf(command->outputStream, 2171, command->commandName, FmtDate(s->begin, bd), FmtTime(s->begin, bt),
             FmtDate(s->end, ed), FmtTime(s->end, et));
    return RC_SYNTAX;
  }
  return RC_OK;
}

// The sets of one node that the selection takes, appended to *found.
int SelectNodeSets(admCmdDesc* command, tmTxnDesc* t, const std::string& node, int32_t nodeId,
                   const SetSelection& s, std::vector<FoundSet>* found) {
  auto* q = static_cast<ArchiveQuery*>(PK_ALLOC(sizeof(ArchiveQuery)));
  if (q == nullptr) {
    Say(command, 2026);
    return RC_NOMEMORY;
  }
  // The structure comes from raw storage, so it is cleared before imInitArchiveQuery and the
  // assignments below fill it; members set by neither stay zero.
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  const int32_t nodeLength = static_cast<int32_t>(node.size());
  int rc = imInitArchiveQuery(t, q, nodeId, node.c_str(), nodeLength, "", 0, node.c_str(), nodeLength, nullptr, 0,
                              s.description.data(), static_cast<int32_t>(s.description.size()));
  if (rc != 0) {
    PK_FREE(q);
    if (rc == IM_NO_SUCH_NODE) {
      Say(command, 2146, node.c_str());
      return RC_SYNTAX;
    }
    Say(command, 2032);
    return RC_ERROR;
  }
  // The query keeps pointers into these two strings, not copies made here. They must stay alive
  // and unchanged until imCloseArchiveQuery, so do not move them into a narrower scope.
  std::string any(1, WILDCARD_MATCH_ANY);
  std::string anyTagged = any + std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  q->qryKind = 0;
  q->fsId = kSetFsId;
  q->objType = IM_OBJSET_OBJTYPE;
  q->hlPattern = any.data();
  q->hlLength = 1;
  q->llPattern = anyTagged.data();
  q->llLength = static_cast<int32_t>(anyTagged.size());
  q->ownerPattern = any.data();
  q->ownerLength = 1;
  // The creation range is applied by the query itself, while the expiration range is left wide
  // open. Names and retention are not part of the query and are tested row by row below.
  q->insLower = s.begin;
  q->insUpper = s.end;
  q->expLower = DATE_NONE;
  q->expUpper = DATE_LATEST;
  if (imOpenArchiveQuery(t, q) != 0) {
    PK_FREE(q);
    Say(command, 2026);
    return RC_NOMEMORY;
  }
  while (q->nextFn != nullptr && q->nextFn(q) == 0) {
    if (q->curObjType != IM_OBJSET_OBJTYPE || q->curFsId != kSetFsId) continue;
    // The name is built from pointer and length, and a missing name becomes an empty string. The
    // name may then still be taken by a match-any pattern.
    std::string name(q->curHlName != nullptr ? q->curHlName : "", q->curHlName != nullptr ? q->curHlLength : 0);
    bool taken = false;
    for (const std::string& p : s.patterns) {
      if (Match(name.data(), static_cast<int>(name.size()), p.data(), static_cast<int>(p.size())) != 0) {
        // The retention does not depend on which pattern matched, so the first match settles the
        // row. Stopping there also keeps a set from being listed twice when two patterns, such as
        // A* and AB*, both fit it.
        taken = s.retention < 0 || q->curRetention == s.retention;
        break;
      }
    }
    if (!taken) continue;
    FoundSet f;
    f.node = node;
    f.name = name;
    f.objId = q->curObjId;
    f.created = q->curInsDate;
    f.expires = q->curExpDate;
    f.retention = q->curRetention;
    if (q->curDescription != nullptr) f.description.assign(q->curDescription, q->curDescriptionLength);
    // Rows are appended, so the results of several nodes collect in one vector in the order of the
    // nodes.
    found->push_back(f);
  }
  imCloseArchiveQuery(q);
  PK_FREE(q);
  return RC_OK;
}

// Positional checks and the node and set patterns of UPDATE and DELETE.
int ReadTargets(admCmdDesc* command, SelectionKind kind, SetSelection* s) {
  // The two command words count as positional tokens. tokens[2] is the node, tokens[3] the set
  // list, and tokens[4] would be the first one too many, which is why it is the token quoted in
  // the message.
  if (command->positionalCount > 4) {
    Say(command, 2023, command->tokens[4]);
    return RC_SYNTAX;
  }
  // QUERY may stop after its two command words, and both patterns then default to "*". UPDATE and
  // DELETE change data and require the node and the set to be named.
  if (command->positionalCount < (kind == kQuery ? 2 : 4)) {
    Say(command, 2022);
    return RC_SYNTAX;
  }
  int rc = MatchNodes(command, command->positionalCount > 2 ? command->tokens[2] : "*", &s->nodes);
  if (rc != RC_OK) return rc;
  return SetPatterns(command, command->positionalCount > 3 ? command->tokens[3] : "*", &s->patterns);
}

// Keeps the nodes over whose domains the administrator has policy
// authority (2257 for each other); RC_NOAUTH after 2035 when none is left.
int KeepAuthorizedNodes(admCmdDesc* command, SetSelection* s) {
  // The surviving nodes are gathered in a separate vector because the loop walks s->nodes. The
  // selection is replaced only after all nodes were checked, so an error leaves it as it was.
  std::vector<std::string> kept;
  int rc = InTransaction(command, [&](tmTxnDesc* t) -> int {
    for (const std::string& node : s->nodes) {
      int32_t nodeId = 0;
      int lrc = LookUpNode(command, t, node.c_str(), &nodeId, nullptr);
      if (lrc != RC_OK) return lrc;
      char domain[ADM_DOMAIN_SIZE] = "";
      if (pmDomainNameForNode(t, nodeId, domain) != 0) {
        Say(command, 2032);
        return RC_ERROR;
      }
      int arc = admAuthPolicy(t, command->adminName, domain);
      if (arc == 0) {
        kept.push_back(node);
      } else if (arc == ADM_AUTH_REFUSED) {
        outTextf(command->outputStream, 2257, command->commandName, command->adminName, node.c_str());
      } else {
        Say(command, 2032);
        return RC_ERROR;
      }
    }
    return RC_OK;
  });
  if (rc != RC_OK) return rc;
  s->nodes = kept;
  if (kept.empty()) {
    outTextf(command->outputStream, 2035, command->commandName, command->adminName);
    return RC_NOAUTH;
  }
  return RC_OK;
}

// The sets of every node of the selection, in a transaction given.
int SelectAll(admCmdDesc* command, tmTxnDesc* t, const SetSelection& s, std::vector<FoundSet>* found) {
  // Stops at the first node that fails. The sets found so far remain in *found, but the callers
  // drop them when the result is not RC_OK.
  for (const std::string& node : s.nodes) {
    int32_t nodeId = 0;
    int rc = LookUpNode(command, t, node.c_str(), &nodeId, nullptr);
    if (rc != RC_OK) return rc;
    rc = SelectNodeSets(command, t, node, nodeId, s, found);
    if (rc != RC_OK) return rc;
  }
  return RC_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// GENERATE BACKUPSET
// ---------------------------------------------------------------------------

// The node named by GENERATE or DEFINE BACKUPSET (upper-cased): its id and
// attributes. RC_OK; RC_SYNTAX after 2143; or the look-up's refusal.
static int SetOwner(admCmdDesc* command, const char* node, int32_t* nodeId, NodeAttributes* attrs) {
  if (!NodeNameValid(node)) {
    Say(command, 2143, node);
    return RC_SYNTAX;
  }
  // The attributes are copied into the caller's structure, so they can be used after a transaction
  // begun here has ended. Both commands later take the domain and platform names from them.
  return InTransaction(command, [&](tmTxnDesc* t) -> int { return LookUpNode(command, t, node, nodeId, attrs); });
}

int AdmGenerateBkSet(admCmdDesc* command) {
  if (int rc = Positionals(command, 4, 5); rc != RC_OK) return rc;
  char* node = Upper(command->tokens[2]);
  int32_t nodeId = 0;
  NodeAttributes attrs{};
  int rc = SetOwner(command, node, &nodeId, &attrs);
  if (rc != RC_OK) return rc;
  if (attrs.nodeKind == 4) {
    Say(command, 2538, node);
    return RC_SYNTAX;
  }
  char* prefix = Upper(command->tokens[3]);
  if (!PrefixValid(prefix, 30)) {
    Say(command, 2214, prefix);
    return RC_SYNTAX;
  }
  std::string fsNames = command->positionalCount == 5 ? command->tokens[4] : "*";
  // Settles which name keyword is allowed: CODETYPE goes with "*", and NAMETYPE with named file
  // spaces. Each is refused in the other case.
  const bool allSpaces = fsNames == "*";
  rc = PolicyAuthority(command, attrs.domainName);
  if (rc != RC_OK) return rc;

  SetKeywords given;
  int32_t scratch = 1, wait = 0;
  int32_t codeType = IM_CODETYPE_ALL, nameType = 0;
  ListHolder resolved;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    // The rc declared in the line above ends with its if statement, so &rc here is the outer
    // variable. SetKeyword sets it in every case, and it is meaningful when the function returns
    // true.
    if (SetKeyword(command, keyword, value, true, &given, &rc)) {
      if (rc != RC_OK) return rc;
    } else if (Is(keyword, "CODETYPE", 5)) {
      if (!allSpaces) return BadParameter(command, keyword);
      Upper(value);
      if (Is(value, "UNICODE", 3)) codeType = IM_CODETYPE_UNICODE;
      else if (Is(value, "NONUNICODE", 6)) codeType = IM_CODETYPE_NONUNICODE;
      else if (Is(value, "BOTH", 4)) codeType = IM_CODETYPE_ALL;
      else return BadParameter(command, value);
    } else if (Is(keyword, "NAMETYPE", 5)) {
      if (allSpaces) return BadParameter(command, keyword);
      Upper(value);
      if (Is(value, "SERVER", 6)) nameType = 0;
      else if (Is(value, "UNICODE", 3)) nameType = 1;
      else if (Is(value, "FSID", 4)) nameType = 2;
      else return BadParameter(command, value);
    } else if (Is(keyword, "SCRATCH", 3)) {
      rc = YesNo(command, value, &scratch);
      if (rc != RC_OK) return rc;
    } else if (Is(keyword, "WAIT", 1)) {
      rc = YesNo(command, value, &wait);
      if (rc != RC_OK) return rc;
      // Waiting is refused to the administrator SERVER_CONSOLE. The name is compared exactly, and
      // the test applies only when WAIT was given as yes, since wait starts as 0.
      if (wait == 1 && std::strcmp(command->adminName, "SERVER_CONSOLE") == 0) {
        Say(command, 2043);
        return RC_SYNTAX;
      }
    } else {
      return BadParameter(command, keyword);
    }
  }

  // The file spaces of the set, by name type.
  ListHolder spaces;
  rc = InTransaction(command, [&](tmTxnDesc* t) -> int {
    // For "*" the Unicode names and the other names come from two separate calls and are merged
    // into spaces.list, leaving out names that are already there. NAMETYPE is refused with "*", so
    // nameType is 0 for it and the code after this block sees explicit names only.
    if (nameType == 0 && allSpaces) {
      slist unicode = nullptr;
      if (imMatchUniFileSpaces(t, "*", &unicode) != 0) {
        if (unicode != nullptr) PK_FREE(unicode);
        OUT_DIAG("Error matching all filespace names.~");
        return RC_SYNTAX;
      }
      if (imMatchFileSpaces(t, "*", &spaces.list) != 0) {
        if (unicode != nullptr) PK_FREE(unicode);
        OUT_DIAG("Error matching filespace names.~");
        return RC_SYNTAX;
      }
      for (int i = 0; unicode != nullptr && unicode[i] != nullptr; ++i) {
        if (IsStringInList(unicode[i], spaces.list) != 0) continue;
        slist grown = AddString(unicode[i], spaces.list);
        if (grown != nullptr) spaces.list = grown;
      }
      if (unicode != nullptr) PK_FREE(unicode);
      return RC_OK;
    }
    int mrc = nameType == 0   ? imMatchFileSpaces(t, fsNames.c_str(), &spaces.list)
              : nameType == 1 ? imMatchUniFileSpaces(t, fsNames.c_str(), &spaces.list)
                              : imMatchFileSpaceIds(t, fsNames.c_str(), &spaces.list);
    if (mrc != 0) {
      OUT_DIAG(nameType == 0   ? "Error matching filespace names.~"
               : nameType == 1 ? "Error matching unicode filespace names.~"
                               : "Error matching filespace ids.~");
      return RC_SYNTAX;
    }
    return RC_OK;
  });
  if (rc != RC_OK) return rc;

  if (given.devClass.empty()) {
    Say(command, 2218);
    return RC_SYNTAX;
  }
  // Without listed volumes and without scratch volumes there would be nothing to write the set on.
  if (given.volumes.list == nullptr && scratch == 0) {
    Say(command, 2254);
    return RC_SYNTAX;
  }
  // Volumes are resolved after the loop because VOLUMES may be typed before DEVCLASS, and the full
  // name depends on the class id that DEVCLASS yields.
  rc = ResolveVolumes(command, given.classId, given.devClass.c_str(), given.volumes.list, &resolved.list);
  if (rc != RC_OK) return rc;

  uint64_t objId = 0;
  // The object id is drawn after the checks of the command, so a command refused for its syntax,
  // authority or volumes does not use one up.
  int orc = imAssignObjId(&objId);
  if (orc != 0) return ObjIdResult(command, orc);

  // Allocated rather than kept on the stack because it is handed to the generation process, which
  // can still be at work after this command has returned when WAIT is not given.
  auto* d = static_cast<ObjectSetDesc*>(PK_ALLOC(sizeof(ObjectSetDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Object Set Descriptor", static_cast<int>(sizeof(ObjectSetDesc)));
    Say(command, 2026);
    return RC_NOMEMORY;
  }
  imInitObjectSetDesc(d);
  d->nodeId = nodeId;
  d->outStream = command->outputStream;
  std::snprintf(d->devClass, sizeof d->devClass, "%s", given.devClass.c_str());
  d->codeType = codeType;
  d->fsNameList = spaces.list;
  // The list now belongs to the descriptor. Clearing the holder's pointer keeps its destructor
  // from freeing the list while the process uses it; the same holds for the resolved volumes
  // below.
  spaces.list = nullptr;
  d->volumeList = resolved.list;
  resolved.list = nullptr;
  d->scratch = scratch;
  d->wait = wait;
  d->nodeNameLen = std::snprintf(d->nodeName, sizeof d->nodeName, "%s", node);
  d->platformLen = std::snprintf(d->platform, sizeof d->platform, "%s", attrs.platformName);
  d->domainLen = std::snprintf(d->domain, sizeof d->domain, "%s", attrs.domainName);
  // The object id makes the name unique among sets with the same prefix: prefix WEEKLY and id 4711
  // give WEEKLY.4711.
  d->setNameLen = std::snprintf(d->setName, sizeof d->setName, "%s.%llu", prefix,
                                static_cast<unsigned long long>(objId));
  d->objType = IM_OBJSET_OBJTYPE;
  d->descriptionLen = std::snprintf(d->description, sizeof d->description, "%s", given.description.c_str());
  d->cmdTextLen = std::snprintf(d->cmdText, sizeof d->cmdText, "%.*s", static_cast<int>(command->commandLength),
                                command->commandText != nullptr ? command->commandText : "");
  // snprintf returns the length the full text would have had, not the length stored. If the buffer
  // had 256 bytes and the text 300, it would return 300 while 255 characters are there, and the
  // length is cut back to 255.
  if (d->cmdTextLen >= static_cast<int32_t>(sizeof d->cmdText)) d->cmdTextLen = sizeof d->cmdText - 1;
  d->retention = given.retention;
  LocalDate(&d->setDate);
  d->objId = objId;
  d->setValue = 1;
  // The set's rows name the node's default management class and its backup
  // copy group.
  uint32_t domain = 0;
  // A domain or copy group that cannot be read does not stop the command; cgId then keeps the
  // value imInitObjectSetDesc gave it. The domain is closed as soon as it was opened, whether or
  // not the copy group was found.
  if (pmOpenDomain(nodeId, &domain) == 0) {
    int32_t cg = 0;
    if (pmGetCgIdByDomainId(domain, PM_DEFAULT_MC_ID, 2, &cg) == 0) d->cgId = cg;
    pmCloseDomain(domain);
  }
  d->mcId = PM_DEFAULT_MC_ID;
  int32_t process = 0;
  // From this call on the descriptor and its two lists are neither used nor freed here, whatever
  // the result.
  rc = imGenerateObjectSet(d, &process);
  if (rc == IM_NOT_FOUND) {
    Say(command, 2034);
    return RC_NOTFOUND;
  }
  if (rc != 0) {
    TRACE(TR_OBJSET, "imGenerate failed, rc=%d\n", rc);
    Say(command, 2032);
    return RC_ERROR;
  }
  return RC_OK;
}

// ---------------------------------------------------------------------------
// DEFINE BACKUPSET
// ---------------------------------------------------------------------------

namespace {

// The volume history files are rewritten once the command's entries are
// committed; an aborted DEFINE leaves neither entries nor file lines.
void RefreshHistoryAtEnd(void*, int committed) {
  if (committed != 0) icRefreshHistoryFiles();
}

// The listed volumes resolved for the class and free for a set: none of
// them may be recorded as in use in the volume history.
int ResolveFreeVolumes(admCmdDesc* command, int32_t classId, const char* className, slist names, slist* resolved) {
  // Holds the full names while they are checked. Those that pass are copied to *resolved, and this
  // list is freed on every return.
  ListHolder all;
  int rc = ResolveVolumes(command, classId, className, names, &all.list);
  if (rc != RC_OK) return rc;
  for (int i = 0; all.list != nullptr && all.list[i] != nullptr; ++i) {
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) {
      OUT_DIAG("Error beginning transaction.~");
      return RC_SYNTAX;
    }
    int used = 0;
    // The check uses the full name, the form in which DEFINE itself records volumes. Each volume
    // gets a short transaction that is aborted, since the history is only read.
    int urc = icIsVolumeUsed(t, all.list[i], &used);
    tmAbort(t);
    if (urc != 0) {
      OUT_DIAG("Error %d querying Volume History for volume name conflict.~", urc);
      return RC_SYNTAX;
    }
    if (used != 0) {
      Say(command, 2405, all.list[i]);
      return RC_SYNTAX;
    }
    slist grown = AddString(all.list[i], *resolved);
    if (grown == nullptr) {
      Say(command, 2026);
      return RC_NOMEMORY;
    }
    *resolved = grown;
  }
  return RC_OK;
}

// The set's header read from its volumes: its flag byte (0 when the header
// carries none). RC_OK, or RC_ERROR after 3550 or 2032.
int ReadSetHeaderFlag(admCmdDesc* command, const char* devClass, slist volumes, const char* set, const char* node,
                      uint8_t* flag) {
  *flag = 0;
  void* session = nullptr;
  if (bfBeginSession(BF_SESSION_OBJSET, &session) != 0) {
    Say(command, 2026);
    return RC_NOMEMORY;
  }
  void* stream = nullptr;
  unsigned char* header = nullptr;
  int32_t length = 0;
  // Opening the set for sending makes the storage layer deliver the header, which is all that is
  // wanted here; no data of the set is read.
  int rc = bfOpenSendObjSet(100, 2, devClass, volumes, nullptr, session, nullptr, &header, &length, &stream);
  // Byte 82 exists only when the header has at least 83 bytes, hence the length test. It is used
  // only when byte 12 is not zero; otherwise the flag stays 0. The byte is copied before the
  // stream is closed, so nothing depends on the buffer after that.
  if (rc == 0 && header != nullptr && length > 82 && header[12] != 0) *flag = header[82];
  // The stream is closed and the session ended before rc is looked at, so the failing paths
  // release both as well. The stream goes first because it was opened on the session.
  bfCloseSendObjSet(stream);
  bfEndSession(session);
  if (rc == 110) {
    Say(command, 3550, set, node);
    return RC_ERROR;
  }
  if (rc != 0) {
    Say(command, 2032);
    return RC_ERROR;
  }
  return RC_OK;
}

}  // namespace

int AdmDefineBkSet(admCmdDesc* command) {
  PackedDate created{};
  // One time stamp serves both the volume history entries and the set's descriptor. QUERY looks
  // volumes up by creation date as well as by object id, so taking the time twice could make the
  // two differ.
  LocalDate(&created);
  if (int rc = Positionals(command, 4, 4); rc != RC_OK) return rc;
  char* node = Upper(command->tokens[2]);
  int32_t nodeId = 0;
  NodeAttributes attrs{};
  int rc = SetOwner(command, node, &nodeId, &attrs);
  if (rc != RC_OK) return rc;
  char* prefix = Upper(command->tokens[3]);
  if (!PrefixValid(prefix, 30)) {
    Say(command, 2214, prefix);
    return RC_SYNTAX;
  }
  // The server option picks the authority for the whole command: system authority when it is on,
  // policy authority over the node's domain otherwise.
  if (ReqSysAuthOutFile()) {
    rc = Authority(command, SystemAuthority(command));
  } else {
    rc = PolicyAuthority(command, attrs.domainName);
  }
  if (rc != RC_OK) return rc;

  SetKeywords given;
  ListHolder resolved;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    // False means the keyword is none of the shared ones, and DEFINE has no others. NAS classes
    // are not refused here, unlike in GENERATE.
    if (!SetKeyword(command, keyword, value, false, &given, &rc)) return BadParameter(command, keyword);
    if (rc != RC_OK) return rc;
  }
  if (given.devClass.empty()) {
    Say(command, 2218);
    return RC_SYNTAX;
  }
  if (given.volumes.list == nullptr) {
    Say(command, 2255);
    return RC_SYNTAX;
  }
  rc = ResolveFreeVolumes(command, given.classId, given.devClass.c_str(), given.volumes.list, &resolved.list);
  if (rc != RC_OK) return rc;

  uint64_t objId = 0;
  int orc = imAssignObjId(&objId);
  if (orc != 0) return ObjIdResult(command, orc);
  // A stack variable is enough, since the set already exists on its volumes and no process is
  // started. The volume list stays with its holder and is passed separately to the calls that need
  // it.
  ObjectSetDesc d;
  imInitObjectSetDesc(&d);
  d.nodeId = nodeId;
  d.outStream = command->outputStream;
  std::snprintf(d.devClass, sizeof d.devClass, "%s", given.devClass.c_str());
  d.codeType = 0;
  d.scratch = 0;
  d.wait = 1;
  d.nodeNameLen = std::snprintf(d.nodeName, sizeof d.nodeName, "%s", node);
  d.platformLen = std::snprintf(d.platform, sizeof d.platform, "%s", attrs.platformName);
  d.domainLen = std::snprintf(d.domain, sizeof d.domain, "%s", attrs.domainName);
  d.setNameLen =
      std::snprintf(d.setName, sizeof d.setName, "%s.%llu", prefix, static_cast<unsigned long long>(objId));
  d.objType = IM_OBJSET_OBJTYPE;
  d.descriptionLen = std::snprintf(d.description, sizeof d.description, "%s", given.description.c_str());
  d.cmdTextLen = std::snprintf(d.cmdText, sizeof d.cmdText, "%.*s", static_cast<int>(command->commandLength),
                               command->commandText != nullptr ? command->commandText : "");
  if (d.cmdTextLen >= static_cast<int32_t>(sizeof d.cmdText)) d.cmdTextLen = sizeof d.cmdText - 1;
  d.retention = given.retention;
  d.setDate = created;
  d.objId = objId;
  d.setValue = 1;
  uint32_t domain = 0;
  if (pmOpenDomain(nodeId, &domain) == 0) {
    int32_t cg = 0;
    if (pmGetCgIdByDomainId(domain, PM_DEFAULT_MC_ID, 2, &cg) == 0) d.cgId = cg;
    pmCloseDomain(domain);
  }
  d.mcId = PM_DEFAULT_MC_ID;

  // The rows go into the command's transaction and, unlike elsewhere, there is no private one to
  // fall back on. The command has to be called with a transaction open, so that history entries
  // and the set are committed or undone together.
  tmTxnDesc* t = command->transaction;
  for (int k = 0; resolved.list[k] != nullptr; ++k) {
    // The 64-bit id is passed as two words, the low one first: id 0x100000002 gives 2 and 1.
    // Volumes are numbered from 1 in the order in which they were listed.
    int arc = icAddObjectSetVolume(t, resolved.list[k], given.devClass.c_str(), static_cast<uint32_t>(objId),
                                   static_cast<uint32_t>(objId >> 32), k + 1, d.cmdText, created);
    // These codes are numbered differently from those of the object id: 1 gives the same message
    // and result as code 16 in ObjIdResult, and 2 the same as 15.
    if (arc == 1) {
      Say(command, 2028);
      return RC_NODB;
    }
    if (arc == 2) {
      Say(command, 2027);
      return RC_NOLOG;
    }
    if (arc == 5) {
      Say(command, 2033);
      return RC_NOLOCK;
    }
    if (arc != 0) {
      Say(command, 2032);
      return RC_ERROR;
    }
  }
  // The refresh is only registered here and runs when the transaction ends. The returns below may
  // leave it registered, because it checks the committed flag before it touches the files.
  if (admCallAtEnd(t, RefreshHistoryAtEnd, nullptr) != 0) {
    Say(command, 2026);
    return RC_NOMEMORY;
  }
  uint8_t flag = 0;
  // The flag is part of the set's row, so the header has to be read before imInsertObjset. If the
  // volumes cannot be read, no set is inserted.
  if ((rc = ReadSetHeaderFlag(command, d.devClass, resolved.list, d.setName, node, &flag)) != RC_OK) return rc;
  d.setFlag = flag;
  if (imInsertObjset(t, &d, 0, 0) != 0) {
    Say(command, 2032);
    return RC_ERROR;
  }
  Say(command, 2426, d.setName, node);
  return RC_OK;
}

// ---------------------------------------------------------------------------
// The definition of a set from its kept command text
// ---------------------------------------------------------------------------

int admResolveObjectSet(admCmdDesc* caller, PackedDate setDate, uint64_t objId, int32_t textLength, const char* text,
                        ObjectSetDesc* out) {
  admCmdDesc* c = admAllocCmdDesc();
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Command Descriptor", 2280);
    return 13;
  }
  std::string kept(text != nullptr ? text : "", textLength > 0 ? static_cast<size_t>(textLength) : 0);
  if (caller != nullptr) {
    c->outputStream = caller->outputStream;
    std::snprintf(c->adminName, sizeof c->adminName, "%s", caller->adminName);
    c->transaction = caller->transaction;
    c->txnStarted = caller->txnStarted;
  }
  c->commandText = kept.c_str();
  c->commandLength = static_cast<int32_t>(kept.size());
  admClearCmdDesc(c);
  // Every exit after the allocation goes through here. The transaction is only borrowed from the
  // caller, so it is taken out of the descriptor before the descriptor is freed.
  auto done = [&](int rc) {
    c->transaction = nullptr;
    c->txnStarted = 0;
    admFreeCmdDesc(c);
    return rc;
  };
  // Parsed only: nothing of the text runs.
  int32_t count = 0;
  if (admParseCommand(c->commandText, c->commandLength, c->tokenBuffer, c->tokens, c->values, &count,
                      ADM_TOKEN_BUFFER_SIZE) != ADM_PARSE_OK)
    return done(14);
  c->tokenCount = count;
  int positional = 0;
  while (positional < count && c->values[positional] == nullptr) ++positional;
  c->positionalCount = positional;
  c->firstKeyword = positional;
  // Upper works in place, so the test for GENERATE sees tokens[0] already upper-cased by the test
  // for DEFINE. The token count comes first because the other tests read the first two tokens.
  if (c->tokenCount < 2 || !Is(Upper(c->tokens[1]), "BACKUPSET", 9) ||
      !(Is(Upper(c->tokens[0]), "DEFINE", 3) || Is(c->tokens[0], "GENERATE", 3))) {
    Say(c, 2020, c->tokenCount > 1 ? c->tokens[1] : "");
    return done(14);
  }
  if (admResolveCommand(c->tokens[0], c->tokens[1], c->commandName) != 0) c->commandName[0] = '\0';
  if (c->positionalCount < 4) {
    Say(c, 2022);
    return done(14);
  }
  char* node = Upper(c->tokens[2]);
  if (!NodeNameValid(node)) {
    Say(c, 2143, node);
    return done(14);
  }
  int32_t nodeId = 0;
  int rc = InTransaction(c, [&](tmTxnDesc* t) -> int {
    int lrc = admGetNodeIdForNodeName(t, node, &nodeId);
    if (lrc == ADM_NODE_NOT_REGISTERED) {
      // A node removed since: the set is still named by it.
      Say(c, 2146, node);
      // Returning RC_OK with node id 0 lets the definition go on: the output still gets the node
      // name from the text, and the caller can tell from the 0 that the node is not registered.
      nodeId = 0;
      return RC_OK;
    }
    if (lrc != 0) {
      Say(c, 2032);
      return RC_ERROR;
    }
    return RC_OK;
  });
  if (rc != RC_OK) return done(14);
  char* prefix = Upper(c->tokens[3]);
  if (!PrefixValid(prefix, 30)) {
    Say(c, 2214, prefix);
    return done(14);
  }
  std::string description;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    char* keyword = Upper(c->tokens[i]);
    // Other keywords are passed over without a check, since only the description is needed from
    // them. If it is missing, the description stays empty; the "No Description" default of the
    // commands is not applied here.
    if (!Is(keyword, "DESCRIPTION", 4)) continue;
    if (c->values[i] == nullptr) {
      Say(c, 2020, keyword);
      return done(14);
    }
    if (std::strlen(c->values[i]) > static_cast<size_t>(kMaxDescription)) {
      Say(c, 2215);
      return done(14);
    }
    description = c->values[i];
  }
  // The output is first touched here, after the last check, so a call that returns 13 or 14 leaves
  // *out as the caller had it. The set name is rebuilt from the prefix and the id passed in, in
  // the same form the commands use.
  imInitObjectSetDesc(out);
  out->nodeId = nodeId;
  out->setDate = setDate;
  out->objId = objId;
  out->cmdTextLen = std::snprintf(out->cmdText, sizeof out->cmdText, "%s", kept.c_str());
  if (out->cmdTextLen >= static_cast<int32_t>(sizeof out->cmdText)) out->cmdTextLen = sizeof out->cmdText - 1;
  out->nodeNameLen = std::snprintf(out->nodeName, sizeof out->nodeName, "%s", node);
  std::snprintf(out->nodeNameCopy, sizeof out->nodeNameCopy, "%s", node);
  out->setNameLen =
      std::snprintf(out->setName, sizeof out->setName, "%s.%llu", prefix, static_cast<unsigned long long>(objId));
  std::snprintf(out->setNameCopy, sizeof out->setNameCopy, "%s", out->setName);
  out->descriptionLen = std::snprintf(out->description, sizeof out->description, "%s", description.c_str());
  return done(0);
}

// ---------------------------------------------------------------------------
// QUERY BACKUPSET
// ---------------------------------------------------------------------------

int AdmQueryBkSet(admCmdDesc* command) {
  SetSelection s;
  if (int rc = Positionals(command, 2, 4); rc != RC_OK) return rc;
  int rc = ReadTargets(command, kQuery, &s);
  if (rc != RC_OK) return rc;
  rc = ReadSelection(command, kQuery, &s);
  if (rc != RC_OK) return rc;
  OutputStream* out = command->outputStream;
  int shown = 0;
  rc = InTransaction(command, [&](tmTxnDesc* t) -> int {
    std::vector<FoundSet> found;
    int src = SelectAll(command, t, s, &found);
    if (src != RC_OK) return src;
    for (const FoundSet& f : found) {
      slist vols = nullptr;
      char cls[32] = "";
      int vrc = icGetObjectSetVols(t, f.created, static_cast<uint32_t>(f.objId >> 32),
                                   static_cast<uint32_t>(f.objId), &vols, cls);
      // Only the device class is wanted from this call, so the volume list is freed at once.
      if (vols != nullptr) PK_FREE(vols);
      bool known = vrc == 0 && cls[0] != '\0';
      // The filter drops a set only when its class is known and does not match. A set without a
      // class in the volume history is still listed, with the text of message 23691 in that
      // column.
      if (!s.devClass.empty() && known &&
          Match(cls, static_cast<int>(std::strlen(cls)), s.devClass.data(), static_cast<int>(s.devClass.size())) ==
              0)
        continue;
      // The table is begun with the first row that is really shown, so a query whose sets are all
      // filtered out writes no headings. The count also tells EndQueryTable what to do at the end.
      if (shown++ == 0) {
        outBeginTable(out, 6);
        outTabColumn(out, 15, 0, 23290);
        outTabColumn(out, 15, 0, 25190);
        outTabColumn(out, 20, 0, 25191);
        outTabColumn(out, 7, 0, 25192);
        outTabColumn(out, 10, 0, 23173);
        outTabColumn(out, 15, 0, 23236);
      }
      outTabString(out, 700, f.node.data(), static_cast<int>(f.node.size()));
      outTabString(out, 1240, f.name.data(), static_cast<int>(f.name.size()));
      // The packed year counts from 1900, so 124 is shown as 2024.
      outTabDateTime(out, 1241, 1900 + f.created.year, f.created.mon, f.created.day, f.created.hour, f.created.min,
                     f.created.sec);
      // A set that does not expire has the latest possible year as its expiration, and a text is
      // shown instead of a number. Otherwise the column holds the difference between expiration
      // and creation, not the stored retention value.
      if (f.expires.year == DATE_LATEST_YEAR) {
        std::string text = MessageText(23407);
        outTabString(out, 1242, text.data(), static_cast<int>(text.size()));
      } else {
        outTabInt(out, 1242, SubDate(f.expires, f.created));
      }
      std::string clsText = known ? std::string(cls) : MessageText(23691);
      outTabString(out, 406, clsText.data(), static_cast<int>(clsText.size()));
      outTabString(out, 506, f.description.data(), static_cast<int>(f.description.size()));
    }
    return RC_OK;
  });
  if (rc != RC_OK) {
    if (shown > 0) outEndTable(out);
    return rc;
  }
  return EndQueryTable(command, out, shown);
}

// ---------------------------------------------------------------------------
// UPDATE BACKUPSET
// ---------------------------------------------------------------------------

int AdmUpdateBkSet(admCmdDesc* command) {
  SetSelection s;
  int rc = ReadTargets(command, kUpdate, &s);
  if (rc != RC_OK) return rc;
  // Runs before the keywords are read, so an administrator without authority over any of the nodes
  // gets that refusal even when a keyword is wrong as well.
  rc = KeepAuthorizedNodes(command, &s);
  if (rc != RC_OK) return rc;
  rc = ReadSelection(command, kUpdate, &s);
  if (rc != RC_OK) return rc;
  if (s.newRetention < 0) {
    Say(command, 2256);
    return RC_SYNTAX;
  }
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return -1;
  }
  std::vector<FoundSet> found;
  rc = SelectAll(command, t, s, &found);
  if (rc != RC_OK) {
    tmAbort(t);
    return rc;
  }
  for (const FoundSet& f : found) {
    // With PREVIEW the same sets are selected and named, but nothing is changed.
    if (s.preview != 0) {
      Say(command, 2368, f.name.c_str(), f.node.c_str());
      continue;
    }
    int32_t nodeId = 0;
    int urc = admGetNodeIdForNodeName(t, f.node.c_str(), &nodeId);
    if (urc == 0)
      urc = imUpdateObjectSet(t, nodeId, kSetFsId, IM_OBJSET_OBJTYPE, f.name.c_str(), s.newRetention, 255);
    if (urc != 0) {
      Say(command, 2032);
      OUT_DIAG("Unable to update backup set %s %s.. rc=%d~", f.node.c_str(), f.name.c_str(), urc);
      // All updates share one transaction. If the third of five sets fails, the changes to the
      // first two are undone and the last two are not tried.
      tmAbort(t);
      return RC_ERROR;
    }
    Say(command, 2367, f.name.c_str(), f.node.c_str());
  }
  if (tmEnd(t) != 0) OUT_DIAG("Error ending transaction.~");
  if (found.empty()) {
    Say(command, 2034);
    return RC_NOTFOUND;
  }
  return RC_OK;
}

// ---------------------------------------------------------------------------
// DELETE BACKUPSET
// ---------------------------------------------------------------------------

int DelBkSet(OutputStream* out, uint64_t objId, const char* setName, const char* nodeName) {
  // Each set is deleted in a transaction of its own, so a set that is gone stays gone if a later
  // one fails.
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return -1;
  }
  int count = 0, committed = 0;
  // The call takes the address of t and may therefore put another transaction in it. The code
  // below must end or abort what t holds afterwards, not a copy saved earlier.
  int rc = imDeleteObject(&t, objId, 0, 0, &count, 0, &committed);
  if (rc == 0) {
    outTextf(out, 2365, "DELETE BACKUPSET", setName, nodeName);
    if (tmEnd(t) != 0) {
      OUT_DIAG("Error committing the deletion of backup set %s.~", setName);
      return RC_NOTXN;
    }
    return RC_OK;
  }
  tmAbort(t);
  switch (rc) {
    case IM_LOG_FULL:
      outTextf(out, 130);
      outTextf(out, 2428, "DELETE BACKUPSET", setName, nodeName, rc);
      return RC_NOLOG;
    case IM_DB_FULL:
      outTextf(out, 131);
      outTextf(out, 2428, "DELETE BACKUPSET", setName, nodeName, rc);
      return RC_NODB;
    // No message is written for these two results. AdmDeleteBkSet treats RC_NOTFOUND as a reason
    // to go on with the next set, not to stop.
    case IM_SET_VOLUMES:
    case IM_NOT_FOUND: return RC_NOTFOUND;
    default:
      outTextf(out, 2428, "DELETE BACKUPSET", setName, nodeName, rc);
      return rc == IM_NO_MEMORY ? RC_NOMEMORY : rc == IM_LOCK_REFUSED ? RC_NOLOCK : RC_ERROR;
  }
}

int AdmDeleteBkSet(admCmdDesc* command) {
  const bool system = ReqSysAuthOutFile();
  SetSelection s;
  int rc = ReadTargets(command, kDelete, &s);
  if (rc != RC_OK) return rc;
  // With system authority required, one check covers the command and the node list is left whole.
  // Otherwise the nodes are filtered by policy authority, as in UPDATE.
  if (system) {
    int arc = SystemAuthority(command);
    if (arc == ADM_AUTH_REFUSED) {
      outTextf(command->outputStream, 2035, command->commandName, command->adminName);
      return RC_NOAUTH;
    }
    if (arc != 0) {
      Say(command, 2032);
      return RC_ERROR;
    }
  } else {
    rc = KeepAuthorizedNodes(command, &s);
    if (rc != RC_OK) return rc;
  }
  rc = ReadSelection(command, kDelete, &s);
  if (rc != RC_OK) return rc;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    Say(command, 2026);
    return RC_NOMEMORY;
  }
  std::vector<FoundSet> found;
  rc = SelectAll(command, t, s, &found);
  if (rc != RC_OK) {
    tmAbort(t);
    return rc;
  }
  // The selection ends its transaction before the first deletion, because DelBkSet begins its own.
  // From here on the command works from the copies in found.
  tmEnd(t);
  if (found.empty()) {
    Say(command, 2034);
    return RC_NOTFOUND;
  }
  int last = RC_OK;
  for (const FoundSet& f : found) {
    if (s.preview != 0) {
      Say(command, 2366, f.name.c_str(), f.node.c_str());
      continue;
    }
    last = DelBkSet(command->outputStream, f.objId, f.name.c_str(), f.node.c_str());
    // A real failure stops the command at once: if the second of three sets fails, the first is
    // deleted and the third is untouched.
    if (last != RC_OK && last != RC_NOTFOUND) return last;
  }
  return s.preview != 0 ? RC_OK : last;
}
