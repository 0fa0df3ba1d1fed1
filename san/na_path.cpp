// Paths and their look-ups: the name forms, the in-memory search, the tests
// and attribute reads against "NA.Path" (mode 0) or the path list (mode 1),
// the path query, the in-use marks and the handles.
#include <cctype>
#include <cstring>
#include <string>

#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "san/na_int.h"
#include "table/tb.h"

namespace {

// Answers questions about paths from two stores: the table NA_TBL_PATH, read inside a transaction,
// and the in-memory list of the variables from NaGetVars, walked under their mutex. Names are
// first brought into their stored form by NaFixSourceName and NaFixDestName, since look-ups
// compare that form. In initMode 1 naTestPath and naObtainPathAttr use the list alone; otherwise
// they read the table, and rows from naGetNextPath take their online flag from the list when it
// holds the path. In-use marks and handles are kept in the list. A query is opened, fetched until
// NA_RC_QUERY_END, then closed, all within one transaction.
std::string Upper(const char* text) {
  std::string s = text != nullptr ? text : "";
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// naTestPath compares the word "SERVER" from a query row to get back to the type number, so a
// change of wording here has to be made there as well.
const char* SourceTypeText(int type) {
  switch (type) {
    case NA_SOURCE_SERVER: return "SERVER";
    case NA_SOURCE_DATAMOVER: return "DATAMOVER";
    default: return "";
  }
}

// An unknown type gives an empty text, not an error. naTestPath turns "DRIVE" and "DISK" back into
// type numbers by comparing these words.
const char* DestTypeText(int type) {
  switch (type) {
    case NA_DEST_DRIVE: return "DRIVE";
    case NA_DEST_DISK: return "DISK";
    case NA_DEST_LIBRARY: return "LIBRARY";
    case NA_DEST_DATAMOVER: return "DATAMOVER";
    default: return "";
  }
}

// Without variables the mode counts as 0, so look-ups go to the table and not to a list that does
// not exist.
int ModeOf(naVars* v) { return v != nullptr ? v->initMode : 0; }

// The in-memory online flag of a path, or `fallback` when it is not listed.
int ListedOnline(const char* source, const char* dest, int sourceType, int destType, int fallback) {
  naVars* v = NaGetVars();
  if (v == nullptr) return fallback;
  int online = fallback;
  // NaFindPathNoDb walks the list without locking, so the mutex is taken here, and the flag is
  // copied out before the release because the descriptor may be freed afterwards.
  pkAcquireMutex(&v->mutex);
  narTargetInfo* p = nullptr;
  if (NaFindPathNoDb(source, dest, sourceType, destType, &p) == 0) online = p->attr.online;
  pkReleaseMutex(&v->mutex);
  return online;
}

// Builds the full names of a request.
struct FullNames {
  // The sizes match what the two name functions write at most: 65 and 131 bytes with the ending
  // zero.
  char source[65] = "";
  char dest[131] = "";
  FullNames(const char* sourceName, const char* destName, const char* library, int sourceType, int destType) {
    NaFixSourceName(sourceName != nullptr ? sourceName : "", sourceType, source);
    // An absent destination has to stay empty. Passed through NaFixDestName as a drive of "LIB1"
    // it would become "LIB1:", which NaFindPathNoDb would take for a real destination and not for
    // "any".
    if (destName != nullptr && destName[0] != '\0') NaFixDestName(destName, library, destType, dest);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Name forms and the in-memory search
// ---------------------------------------------------------------------------

// The server role keeps its own paths under "$$LOCALSERVER$$": a server
// source naming this server (in any case) is looked up and stored by that
// text, so callers may name this server either way. A storage agent's paths
// are kept under its name at its database server, and a data mover's name is
// never this server's: those stay as given. Not called with the list's mutex
// held (it reads the administration's server name).
void NaFixSourceName(const char* name, int sourceType, char* out) {
  const char* given = name != nullptr ? name : "";
  // An empty name stays empty because the look-ups read it as any source, and NA_LOCAL_SERVER
  // passes through without the server's name being read. On a server called "SRV1" the source
  // "srv1" becomes NA_LOCAL_SERVER, while "sta1" stays "sta1", in its own case.
  if (sourceType == NA_SOURCE_SERVER && pkIsServerRole() && given[0] != '\0' &&
      std::strcmp(given, NA_LOCAL_SERVER) != 0) {
    char own[65];
    na::ServerName(own);
    // An empty own name is not compared, so the given name is then kept as it is.
    if (own[0] != '\0' && Upper(own) == Upper(given)) {
      StrCopyCut(out, 65, NA_LOCAL_SERVER);
      return;
    }
  }
  StrCopyCut(out, 65, given);
}

// Builds the stored form of a destination in `out`, which needs room for 131 bytes. Drive and
// library names go to capitals, a disk name keeps its case, and the library or node in front is
// taken as given: "LIB1" with "drv1" gives "LIB1:DRV1", node "N1" with disk "/Data" gives
// "N1:/Data". For a disk `name` must not be null, as it is appended directly.
void NaFixDestName(const char* name, const char* libraryOrNode, int destType, char* out) {
  const char* lib = libraryOrNode != nullptr ? libraryOrNode : "";
  std::string full;
  if (destType == NA_DEST_DRIVE)
    full = std::string(lib) + ":" + Upper(name);
  else if (destType == NA_DEST_DISK)
    full = std::string(lib) + ":" + name;
  else
    full = Upper(name);
  StrCopyCut(out, 131, full.c_str());
}

// Expects names already in stored form and the caller holding the list's mutex, since it takes
// none itself. The descriptor handed out stays in the list, so it may be used only until that
// mutex is released. `out` may be null when only the existence of the path matters.
int NaFindPathNoDb(const char* source, const char* dest, int sourceType, int destType, narTargetInfo** out) {
  naVars* v = NaGetVars();
  if (v == nullptr) return NA_RC_NO_PATH;
  const bool haveSource = source != nullptr && source[0] != '\0';
  const bool haveDest = dest != nullptr && dest[0] != '\0';
  for (narTargetInfo* p = v->paths; p != nullptr; p = p->next) {
    const NaPathAttr& a = p->attr;
    bool match = false;
    // With both names the whole key must agree. With the source alone the destination type is
    // ignored; with the destination alone a source type of 0 accepts either kind of source. With
    // neither name nothing matches and the result is NA_RC_NO_PATH.
    if (haveSource && haveDest)
      match = std::strcmp(a.sourceName, source) == 0 && a.sourceType == sourceType &&
              std::strcmp(a.destName, dest) == 0 && a.destType == destType;
    else if (haveSource)
      match = std::strcmp(a.sourceName, source) == 0 && a.sourceType == sourceType;
    else if (haveDest)
      match = std::strcmp(a.destName, dest) == 0 && a.destType == destType &&
              (sourceType == 0 || a.sourceType == sourceType);
    // The first match in list order wins, which matters when only one of the names was given and
    // several paths share it.
    if (match) {
      if (out != nullptr) *out = p;
      return 0;
    }
  }
  return NA_RC_NO_PATH;
}

// ---------------------------------------------------------------------------
// The path query
// ---------------------------------------------------------------------------

int naOpenQueryPath(tmTxnDesc* t, NaPathQuery* q) {
  if (t == nullptr || q == nullptr) return NA_RC_FAILED;
  // The shared lock is asked for before the table is opened. When it is refused, `q` has not been
  // touched yet.
  if (NaLockUniverse(t, sLock) != 0) return NA_RC_LOCK;
  q->transaction = t;
  // A null handle marks the query as not open; naGetNextPath checks for it before fetching.
  q->handle = nullptr;
  int rc = tbOpen(t, NA_TBL_PATH, &q->handle);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, NA_TBL_PATH);
    return NA_RC_FAILED;
  }
  // No bounds are set on either side, so the scan covers the whole table and the filters in `q`
  // are applied row by row in naGetNextPath.
  if (tbSearchBounds(q->handle, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, NA_TBL_PATH);
    return NA_RC_FAILED;
  }
  return 0;
}

// Fetches until a row passes the filters of `q`, then fills the out fields and returns 0;
// NA_RC_QUERY_END says the rows are used up. An empty name or a type of 0 filters nothing. The
// filters are read again on each call, so they should stay unchanged between calls. Both
// NaFixSourceName and ListedOnline are used here, so the list's mutex must not be held by the
// caller.
int naGetNextPath(NaPathQuery* q) {
  if (q == nullptr || q->handle == nullptr) return NA_RC_FAILED;
  // The pattern is kept as typed and in capitals, because drive and library names are stored in
  // capitals while disk names keep their case. "drv1" therefore finds "DRV1" through the second
  // form.
  std::string pattern = q->destName, upperPattern = Upper(q->destName);
  EncodePattern(pattern.data(), static_cast<int>(pattern.size()));
  EncodePattern(upperPattern.data(), static_cast<int>(upperPattern.size()));
  char wanted[65];
  // The same conversion as at storing time, so that this server's real name finds the rows kept
  // under NA_LOCAL_SERVER.
  NaFixSourceName(q->sourceName, q->sourceType, wanted);
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[NA_PATH_COLUMNS] = {};
    int rc = tbFetchNext(q->handle, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return NA_RC_QUERY_END;
    if (rc != 0) return NA_RC_FAILED;
    char source[65], dest[131];
    if (!na::CopyColumn(row[0], source, sizeof source) || !na::CopyColumn(row[2], dest, sizeof dest))
      return NA_RC_FAILED;
    const int sourceType = static_cast<int16_t>(tbIntColumn(row[1], 0));
    const int destType = static_cast<int16_t>(tbIntColumn(row[3], 0));
    // Unlike the destination, the source is compared exactly and not as a pattern.
    if (wanted[0] != '\0' && std::strcmp(source, wanted) != 0) continue;
    // Drive and disk rows hold a library or node in front of the name: "LIB1:DRV1" is split into
    // part "LIB1" and name "DRV1". For other types `part` stays empty.
    char part[65] = "", name[131];
    if (destType == NA_DEST_DRIVE || destType == NA_DEST_DISK)
      NaSplitDriveDestName(dest, part, name);
    else
      StrCopyCut(name, sizeof name, dest);
    // The pattern is tried on the bare name, so a caller filters for "DRV1" and not for
    // "LIB1:DRV1". A disk gets only the pattern as typed, since two disks may differ in case
    // alone.
    if (q->destName[0] != '\0') {
      const int n = static_cast<int>(std::strlen(name));
      if (Match(name, n, pattern.data(), static_cast<int>(pattern.size())) == 0 &&
          (destType == NA_DEST_DISK ||
           Match(name, n, upperPattern.data(), static_cast<int>(upperPattern.size())) == 0))
        continue;
    }
    // The library counts only when the query asks for drives, and the node only when it asks for
    // disks. With a destination type of 0 both are ignored.
    if (q->destType == NA_DEST_DRIVE && q->library[0] != '\0' && std::strcmp(part, q->library) != 0) continue;
    if (q->destType == NA_DEST_DISK && q->node[0] != '\0' && std::strcmp(part, q->node) != 0) continue;
    if (q->sourceType != 0 && q->sourceType != sourceType) continue;
    if (q->destType != 0 && q->destType != destType) continue;

    // The out fields change only from here on, so skipped rows leave no trace in them. A column
    // that cannot be copied ends the fetch with some fields possibly filled, so they are valid
    // only after a return of 0.
    if (!na::CopyColumn(row[6], q->outDevice, sizeof q->outDevice) ||
        !na::CopyColumn(row[7], q->outExternalManager, sizeof q->outExternalManager) ||
        !na::CopyColumn(row[8], q->outLun, sizeof q->outLun) ||
        !na::CopyColumn(row[10], q->outDirectory, sizeof q->outDirectory) ||
        !na::CopyColumn(row[12], q->outUpdatedBy, sizeof q->outUpdatedBy))
      return NA_RC_FAILED;
    StrCopyCut(q->outSource, sizeof q->outSource, source);
    StrCopyCut(q->outDest, sizeof q->outDest, name);
    StrCopyCut(q->outSourceType, sizeof q->outSourceType, SourceTypeText(sourceType));
    StrCopyCut(q->outDestType, sizeof q->outDestType, DestTypeText(destType));
    // `part` is a library for a drive and a node for a disk. The field that does not apply is
    // emptied, or it would still show the value of the row before.
    StrCopyCut(q->outLibrary, sizeof q->outLibrary, destType == NA_DEST_DRIVE ? part : "");
    StrCopyCut(q->outNode, sizeof q->outNode, destType == NA_DEST_DISK ? part : "");
    q->outInitiatorId = tbIntColumn(row[9], 0);
    // Set first, so that a row without a usable six-byte date shows DATE_NONE and not the date of
    // an earlier row.
    q->outUpdated = DATE_NONE;
    if (row[13].type == TB_COL_STRING && row[13].value == 6 && row[13].pointer != nullptr)
      q->outUpdated = DateFromBytes(static_cast<const unsigned char*>(row[13].pointer));
    // The list's flag takes precedence over the table's; the column is used only when the path is
    // not listed. The full `dest` is passed, not `name`, because the list is searched by stored
    // names.
    q->outOnline = ListedOnline(source, dest, sourceType, destType, tbIntColumn(row[11], 0));
    return 0;
  }
}

// Only forgets the handle; the memory of `q` remains the caller's. A second close does no harm,
// and a fetch after it returns NA_RC_FAILED.
int naCloseQueryPath(NaPathQuery* q) {
  if (q != nullptr) q->handle = nullptr;
  return 0;
}

// The query as media management uses it.
struct naPathQuery {
  // The two type names differ only in the case of their first letter. The overloads of open, fetch
  // and close are chosen by that pointer type, so a query opened as one must be fetched and closed
  // as the same one.
  NaPathQuery q;
};

// Allocates the query and hands it over through `query`; the caller gives it back with
// naCloseQueryPath. On an error `*query` is null and nothing is left to close.
int naOpenQueryPath(tmTxnDesc* t, const char* sourceName, int sourceType, int destType, naPathQuery** query) {
  if (query == nullptr) return NA_RC_FAILED;
  *query = nullptr;
  auto* w = static_cast<naPathQuery*>(PK_ALLOC(sizeof(naPathQuery)));
  if (w == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "naPathQuery", static_cast<int>(sizeof(naPathQuery)));
    return NA_RC_NO_MEMORY;
  }
  // Zeroed fields mean "no filter", so only the source and the two types set below restrict the
  // rows.
  std::memset(w, 0, sizeof *w);
  StrCopyCut(w->q.sourceName, sizeof w->q.sourceName, sourceName);
  w->q.sourceType = sourceType;
  w->q.destType = destType;
  // A storage agent whose database server cannot be reached starts without
  // its paths, as without its SHARED libraries: the query finds none (every
  // mount then fails with its own message).
  TableHandle* probe = nullptr;
  // Opens the table once just to tell an unreachable database server from other errors, which
  // naOpenQueryPath would all report as NA_RC_FAILED. With a null transaction the probe is left
  // out and naOpenQueryPath refuses the call.
  int open = t != nullptr ? tbOpen(t, NA_TBL_PATH, &probe) : 0;
  if (open == TB_NO_SESSION) {
    outMsgf(101, __FILE__, __LINE__, open, NA_TBL_PATH);
    *query = w;
    // The handle is still null from the memset, so no row can come from this query, but it must be
    // closed like any other to free its memory.
    return 0;
  }
  int rc = naOpenQueryPath(t, &w->q);
  if (rc != 0) {
    PK_FREE(w);
    return rc;
  }
  *query = w;
  return 0;
}

// A null query or entry reports NA_RC_QUERY_END, so a caller's fetch loop simply ends. Other codes
// come unchanged from the inner fetch, and `e` is written only when a row was found.
int naGetNextPath(naPathQuery* query, naPathEntry* e) {
  if (query == nullptr || e == nullptr) return NA_RC_QUERY_END;
  int rc = naGetNextPath(&query->q);
  if (rc != 0) return rc;
  const NaPathQuery& q = query->q;
  StrCopyCut(e->driveName, sizeof e->driveName, q.outDest);
  StrCopyCut(e->libraryName, sizeof e->libraryName, q.outLibrary);
  StrCopyCut(e->deviceName, sizeof e->deviceName, q.outDevice);
  StrCopyCut(e->directory, sizeof e->directory, q.outDirectory);
  e->online = q.outOnline;
  return 0;
}

// Frees the memory taken by naOpenQueryPath, so the pointer must not be used again. Null is
// accepted.
void naCloseQueryPath(naPathQuery* query) {
  if (query == nullptr) return;
  naCloseQueryPath(&query->q);
  PK_FREE(query);
}

// ---------------------------------------------------------------------------
// Testing a path
// ---------------------------------------------------------------------------

int naTestPath(tmTxnDesc* caller, const char* destName, char* sourceName, const char* library, int* sourceType,
               int* destType, int onlineOnly, int* online) {
  // `sourceName`, `sourceType` and `destType` serve as input and output: an empty source is
  // replaced by the one found, with its type, and an empty destination gets its type filled in.
  // The buffer behind `sourceName` therefore needs room for 65 bytes even when it comes in empty.
  if (destName == nullptr) {
    TRACE(TR_NAPATH, "NULL destination provided\n");
    return NA_RC_FAILED;
  }
  if (sourceName == nullptr) {
    TRACE(TR_NAPATH, "NULL source name provided\n");
    return NA_RC_FAILED;
  }
  if (sourceType == nullptr) {
    TRACE(TR_NAPATH, "NULL source type provided\n");
    return NA_RC_FAILED;
  }
  if (destType == nullptr) {
    TRACE(TR_NAPATH, "NULL destination type provided\n");
    return NA_RC_FAILED;
  }
  naVars* v = NaGetVars();
  const int mode = ModeOf(v);
  // Built before the mutex is taken, as NaFixSourceName must not run with it held.
  FullNames names(sourceName, destName, library, *sourceType, *destType);
  TRACE(TR_NAPATH,
        "Testing path sourceName=%s, destination=%s, source type=%d, destination type=%d, initmode=%d\n",
        sourceName, names.dest, *sourceType, *destType, mode);

  if (mode == 1) {
    if (v == nullptr) return NA_RC_NO_PATH;
    int rc = NA_RC_NO_PATH;
    pkAcquireMutex(&v->mutex);
    narTargetInfo* p = nullptr;
    // An offline path is accepted only when `onlineOnly` is 0; otherwise the result stays
    // NA_RC_NO_PATH.
    if (NaFindPathNoDb(names.source, names.dest, *sourceType, *destType, &p) == 0 &&
        (p->attr.online != 0 || onlineOnly == 0)) {
      // The results are copied while the mutex is still held, since `p` points into the list.
      if (sourceName[0] == '\0') {
        StrCopyCut(sourceName, 65, p->attr.sourceName);
        *sourceType = p->attr.sourceType;
      }
      if (destName[0] == '\0') *destType = p->attr.destType;
      if (online != nullptr) *online = p->attr.online;
      rc = 0;
    }
    pkReleaseMutex(&v->mutex);
    return rc;
  }

  tmTxnDesc* t = nullptr;
  bool own = false;
  // The caller's transaction is used when there is one. `own` tells whether one was begun here,
  // and only then may this function end or abort it.
  if (na::UseTxn(caller, &t, &own) != 0) return NA_RC_FAILED;
  auto fail = [&](int rc) {
    if (own) tmAbort(t);
    return rc;
  };
  // With both names empty the query would accept nearly any row of the table, so the request is
  // turned down first.
  if (sourceName[0] == '\0' && destName[0] == '\0') return fail(NA_RC_NO_PATH);
  auto* q = static_cast<NaPathQuery*>(PK_ALLOC(sizeof(NaPathQuery)));
  if (q == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "NaPathQuery", static_cast<int>(sizeof(NaPathQuery)));
    return fail(NA_RC_NO_MEMORY);
  }
  std::memset(q, 0, sizeof *q);
  StrCopyCut(q->sourceName, sizeof q->sourceName, names.source);
  // The name goes in as typed and not as names.dest, because naGetNextPath compares it without its
  // library or node.
  StrCopyCut(q->destName, sizeof q->destName, destName);
  q->sourceType = *sourceType;
  q->destType = *destType;
  // The single `library` argument holds a library for a drive but a node for a disk, and goes to
  // the matching filter.
  if (*destType == NA_DEST_DRIVE) StrCopyCut(q->library, sizeof q->library, library);
  if (*destType == NA_DEST_DISK) StrCopyCut(q->node, sizeof q->node, library);
  int rc = naOpenQueryPath(t, q);
  if (rc != 0) {
    PK_FREE(q);
    return fail(rc);
  }
  bool taken = false;
  for (;;) {
    rc = naGetNextPath(q);
    if (rc != 0) break;
    if (onlineOnly != 0 && q->outOnline == 0) continue;
    // The caller left the choice of source open, so a path from a SCSI data mover is passed over
    // and the next row is tried. A source whose look-up as a data mover fails is kept.
    if (sourceName[0] == '\0') {
      NaMoverAttr* m = static_cast<NaMoverAttr*>(PK_ALLOC(sizeof(NaMoverAttr)));
      int typeRc = NA_RC_NO_MEMORY;
      if (m != nullptr) {
        std::memset(m, 0, sizeof *m);
        typeRc = NaGetDataMover(t, q->outSource, m);
      }
      // The type is saved before the record is wiped and freed. The wipe comes first because the
      // record has a password field that should not stay in released memory.
      const int moverType = m != nullptr ? m->type : 0;
      if (m != nullptr) {
        pkWipe(m->password, sizeof m->password);
        PK_FREE(m);
      }
      if (typeRc == 0 && moverType == NA_DM_SCSI) {
        TRACE(TR_NAPATH, "Skipping path from this datamover %s to destination %s - type %d.\n", q->outSource,
              q->outDest, moverType);
        continue;
      }
      if (typeRc != 0) TRACE(TR_NAPATH, "Get datamover %s type returned rc = %d.\n", q->outSource, typeRc);
      StrCopyCut(sourceName, 65, q->outSource);
      *sourceType = std::strcmp(q->outSourceType, "SERVER") == 0 ? NA_SOURCE_SERVER : NA_SOURCE_DATAMOVER;
    }
    if (destName[0] == '\0') {
      if (std::strcmp(q->outDestType, "DRIVE") == 0)
        *destType = NA_DEST_DRIVE;
      else if (std::strcmp(q->outDestType, "DISK") == 0)
        *destType = NA_DEST_DISK;
      else
        *destType = NA_DEST_LIBRARY;
    }
    if (online != nullptr) *online = q->outOnline;
    taken = true;
    break;
  }
  naCloseQueryPath(q);
  PK_FREE(q);
  // Running out of rows is not an error: the transaction is ended normally and NA_RC_NO_PATH
  // returned below. Other codes abort an own transaction.
  if (!taken && rc != NA_RC_QUERY_END && rc != 0) return fail(rc);
  if (own && na::EndOwnTxn(t) != 0) return NA_RC_FAILED;
  if (!taken) {
    TRACE(TR_NAPATH, "No paths found for the source/destination specified.\n");
    return NA_RC_NO_PATH;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Attributes and the device of a path
// ---------------------------------------------------------------------------

int NaGetPathAttr(tmTxnDesc* t, const char* sourceName, const char* dest, int sourceType, int destType,
                  NaPathAttr* out) {
  // Reads one row by the leading part of its key. `out` is written only on success.
  TRACE(TR_NAPATH, "Get path attributes for sourceName=%s, destination=%s, source type=%d, destination type=%d\n",
        sourceName, dest, sourceType, destType);
  char source[65];
  NaFixSourceName(sourceName, sourceType, source);
  TableHandle* h = nullptr;
  int rc = tbOpen(t, NA_TBL_PATH, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, NA_TBL_PATH);
    return NA_RC_FAILED;
  }
  ColumnVector row[NA_PATH_COLUMNS] = {};
  // The key columns are source, source type, destination and destination type, in that order, and
  // a prefix cannot skip one. The key thus ends at the first value not given: with a source type
  // of 0 just the source is used, even if a destination was passed.
  int keys = 0;
  if (source[0] != '\0') {
    row[keys++] = tbStringColumn(source);
    if (sourceType != 0) {
      row[keys++] = tbInt16Column(sourceType);
      if (dest[0] != '\0') {
        row[keys++] = tbStringColumn(dest);
        if (destType != 0) row[keys++] = tbInt16Column(destType);
      }
    }
  }
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbAbbrev(h, row, keys, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return NA_RC_NO_PATH;
  if (rc != 0) return NA_RC_FAILED;
  // Collected in a local record, so a column that fails to copy leaves the caller's record as it
  // was.
  NaPathAttr a{};
  if (!na::CopyColumn(row[0], a.sourceName, sizeof a.sourceName) ||
      !na::CopyColumn(row[2], a.destName, sizeof a.destName) ||
      !na::CopyColumn(row[5], a.libraryOrNode, sizeof a.libraryOrNode) ||
      !na::CopyColumn(row[10], a.directory, sizeof a.directory) ||
      !na::CopyColumn(row[6], a.device, sizeof a.device) ||
      !na::CopyColumn(row[7], a.externalManager, sizeof a.externalManager) ||
      !na::CopyColumn(row[8], a.lun, sizeof a.lun))
    return NA_RC_FAILED;
  a.sourceType = static_cast<int16_t>(tbIntColumn(row[1], 0));
  a.destType = static_cast<int16_t>(tbIntColumn(row[3], 0));
  a.initiatorId = tbIntColumn(row[9], 0);
  a.online = tbIntColumn(row[11], 0);
  a.internal = tbIntColumn(row[14], 0);
  *out = a;
  return 0;
}

// Takes names as a user gives them and builds the stored forms itself, whereas NaGetPathAttr
// expects the destination complete.
int naObtainPathAttr(tmTxnDesc* caller, const char* sourceName, const char* destName, const char* library,
                     int sourceType, int destType, NaPathAttr* out) {
  if (out == nullptr) return NA_RC_FAILED;
  naVars* v = NaGetVars();
  const int mode = ModeOf(v);
  FullNames names(sourceName, destName, library, sourceType, destType);
  TRACE(TR_NAPATH,
        "Getting path attributes  for sourceName=%s, destination=%s, source type=%d, destination type=%d "
        "initmode=%d\n",
        names.source, names.dest, sourceType, destType, mode);
  if (mode == 1) {
    if (v == nullptr) return 0;
    pkAcquireMutex(&v->mutex);
    narTargetInfo* p = nullptr;
    // A path that is not listed leaves `out` untouched, and the result is still 0. A caller in
    // mode 1 has to clear the record beforehand and look at its contents, as naGetDevice does.
    if (NaFindPathNoDb(names.source, names.dest, sourceType, destType, &p) == 0) *out = p->attr;
    pkReleaseMutex(&v->mutex);
    return 0;
  }
  tmTxnDesc* t = nullptr;
  bool own = false;
  // The transaction arrives with its lock, or the code explains why not; it is passed on, so the
  // caller can tell a lock conflict from other failures.
  if (int locked = na::UseLockedTxn(caller, &t, &own); locked != 0) return locked;
  int rc = NaGetPathAttr(t, names.source, names.dest, sourceType, destType, out);
  if (rc != 0) {
    if (own) tmAbort(t);
    return rc;
  }
  // A caller's transaction is left open; only one begun here is ended, and its result becomes the
  // function's.
  return own ? na::EndOwnTxn(t) : 0;
}

int naGetDevice(tmTxnDesc* t, const char* sourceName, const char* destName, const char* library, int sourceType,
                int destType, char* device, size_t deviceSize, int markInUse) {
  TRACE(TR_NAPATH,
        "Get Device called for\nsourceName=%s, destination=%s, source type=%d, destination type=%d\nSet in use=%s\n",
        sourceName != nullptr ? sourceName : "", destName != nullptr ? destName : "", sourceType, destType,
        markInUse != 0 ? "True" : "False");
  if (device == nullptr || deviceSize == 0) {
    OUT_DIAG("Invalid device pointer.~");
    return NA_RC_FAILED;
  }
  // Emptied before the first look-up, so that after a failure the caller finds no device left from
  // an earlier call.
  device[0] = '\0';
  // Without its library a drive has no complete name to search for.
  if (destType == NA_DEST_DRIVE && (library == nullptr || library[0] == '\0')) return NA_RC_FAILED;
  auto* a = static_cast<NaPathAttr*>(PK_ALLOC(sizeof(NaPathAttr)));
  if (a == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "NaPathAttr", static_cast<int>(sizeof(NaPathAttr)));
    return NA_RC_NO_MEMORY;
  }
  // The zeroes matter in mode 1: an unlisted path leaves the record as it is, its device and
  // external manager are then empty, and the result is NA_RC_NO_DEVICE.
  std::memset(a, 0, sizeof *a);
  int rc = naObtainPathAttr(t, sourceName, destName, library, sourceType, destType, a);
  if (rc == 0) {
    // The external manager stands in when the path has no device. The length test below counts the
    // ending zero: a name of 8 characters needs a deviceSize of at least 9.
    const char* found = a->device[0] != '\0' ? a->device : a->externalManager;
    if (found[0] == '\0')
      rc = NA_RC_NO_DEVICE;
    else if (std::strlen(found) >= deviceSize)
      rc = NA_RC_FAILED;  // never cut a device name: it would name another file
    else
      StrCopyCut(device, deviceSize, found);
  }
  PK_FREE(a);
  return rc;
}

// ---------------------------------------------------------------------------
// In-use marks
// ---------------------------------------------------------------------------

namespace {

// Runs `body` on the listed path under the mutex: its result, or `none`.
template <typename Body>
int WithListedPath(const char* sourceName, const char* destName, const char* library, int sourceType,
                   int destType, int none, Body body) {
  naVars* v = NaGetVars();
  if (v == nullptr) return none;
  // The names come before the mutex, because NaFixSourceName may read the server's name and must
  // not do so with it held.
  FullNames names(sourceName, destName, library, sourceType, destType);
  pkAcquireMutex(&v->mutex);
  narTargetInfo* p = nullptr;
  // `body` runs with the mutex held, so its test and change of the descriptor form one step for
  // other users of the list. It should stay short and must not keep the pointer.
  int rc = NaFindPathNoDb(names.source, names.dest, sourceType, destType, &p) == 0 ? body(p) : none;
  pkReleaseMutex(&v->mutex);
  return rc;
}

// A drive name is unique only within its library, so the three in-use functions turn away a drive
// without one before searching.
bool NoLibrary(const char* library, int destType) {
  return destType == NA_DEST_DRIVE && (library == nullptr || library[0] == '\0');
}

}  // namespace

// Marks a listed path as used by one holder. An unlisted path gives NA_RC_NO_PATH, one already
// marked NA_RC_IN_USE; the mark is a flag and not a count, so a single naResetInUse clears it.
int naSetPathInUse(const char* sourceName, const char* destName, const char* library, int sourceType, int destType,
                   const char*) {
  if (NoLibrary(library, destType)) return NA_RC_FAILED;
  TRACE(TR_NAPATH, "Set path in use for sourceName=%s, destination=%s, source type=%d, destination type=%d\n",
        sourceName, destName, sourceType, destType);
  return WithListedPath(sourceName, destName, library, sourceType, destType, NA_RC_NO_PATH,
                        [](narTargetInfo* p) {
                          // Test and set happen under the same hold of the mutex, so of two
                          // callers at the same moment only one gets 0.
                          if (p->inUse != 0) {
                            TRACE(TR_NAPATH, "Path is already in use\n");
                            return NA_RC_IN_USE;
                          }
                          p->inUse = 1;
                          return 0;
                        });
}

// Clearing can be repeated: a path that is not marked, or no longer listed, also gives 0. Only a
// drive without a library is refused.
int naResetInUse(const char* sourceName, const char* destName, const char* library, int sourceType, int destType,
                 const char*) {
  if (NoLibrary(library, destType)) return NA_RC_FAILED;
  TRACE(TR_NAPATH, "Reset path in use for sourceName=%s, destination=%s, source type=%d, destination type=%d\n",
        sourceName, destName, sourceType, destType);
  WithListedPath(sourceName, destName, library, sourceType, destType, 0, [](narTargetInfo* p) {
    p->inUse = 0;
    return 0;
  });
  return 0;
}

// An unlisted path and a drive without a library both count as not in use, so 0 does not prove
// that the path exists. The answer may be out of date once the mutex is released; to claim a path,
// use the result of naSetPathInUse.
int naIsPathInUse(const char* sourceName, const char* destName, const char* library, int sourceType, int destType,
                  const char*) {
  if (NoLibrary(library, destType)) return 0;
  int inUse = WithListedPath(sourceName, destName, library, sourceType, destType, 0,
                             [](narTargetInfo* p) { return p->inUse != 0 ? 1 : 0; });
  TRACE(TR_NAPATH, "Path sourceName=%s, destination=%s, source type=%d, destination type=%d is %s\n", sourceName,
        destName, sourceType, destType, inUse != 0 ? "in use." : "not in use.");
  return inUse;
}

// ---------------------------------------------------------------------------
// Finding paths in the table
// ---------------------------------------------------------------------------

int NaFindPathFromDest(tmTxnDesc* t, const char* fullDest, int destType, char* source, int* sourceType,
                       int* online) {
  // The destination is not at the front of the key, so all rows are scanned. `fullDest` must be in
  // the form NaFixDestName builds, such as "LIB1:DRV1".
  TableHandle* h = nullptr;
  int rc = na::OpenAllRows(t, NA_TBL_PATH, &h);
  if (rc != 0) return rc;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[NA_PATH_COLUMNS] = {};
    rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return NA_RC_NO_PATH;
    if (rc != 0) return NA_RC_FAILED;
    char dest[131], src[65];
    if (!na::CopyColumn(row[2], dest, sizeof dest) || !na::CopyColumn(row[0], src, sizeof src))
      return NA_RC_FAILED;
    const int rowSourceType = static_cast<int16_t>(tbIntColumn(row[1], 0));
    if (std::strcmp(dest, fullDest) != 0 || static_cast<int16_t>(tbIntColumn(row[3], 0)) != destType) continue;
    // `sourceType` is a filter on the way in and a result on the way out: 0 accepts either kind of
    // source and is then replaced by the one found.
    if (sourceType != nullptr && *sourceType != 0 && *sourceType != rowSourceType) continue;
    if (source != nullptr) StrCopyCut(source, 65, src);
    if (sourceType != nullptr) *sourceType = rowSourceType;
    // This is the table's flag; the list is not asked here, unlike in naGetNextPath.
    if (online != nullptr) *online = tbIntColumn(row[11], 0);
    return 0;
  }
}

// Tells through `found` whether the given server has a path to some drive of the library, online
// or not. It runs in the caller's transaction and leaves it open.
int naTestAnyDrivePath(tmTxnDesc* t, const char* sourceName, const char* library, int* found) {
  if (found == nullptr) return NA_RC_FAILED;
  *found = 0;
  NaPathQuery* q = static_cast<NaPathQuery*>(PK_ALLOC(sizeof(NaPathQuery)));
  if (q == nullptr) return NA_RC_NO_MEMORY;
  std::memset(q, 0, sizeof *q);
  StrCopyCut(q->sourceName, sizeof q->sourceName, sourceName);
  q->sourceType = NA_SOURCE_SERVER;
  q->destType = NA_DEST_DRIVE;
  int rc = naOpenQueryPath(t, q);
  if (rc != 0) {
    OUT_DIAG("Error Opening Path table.rc = %d~", rc);
    PK_FREE(q);
    return rc;
  }
  while ((rc = naGetNextPath(q)) == 0) {
    // The library filter of `q` is left empty, so drives of all libraries arrive here and are
    // compared one by one.
    if (std::strcmp(q->outLibrary, library != nullptr ? library : "") == 0) {
      *found = 1;
      break;
    }
  }
  naCloseQueryPath(q);
  PK_FREE(q);
  // Reaching the end without a match is a valid answer: 0 with `found` at 0.
  return rc == 0 || rc == NA_RC_QUERY_END ? 0 : rc;
}

// Looks for a drive of the library that is reached both by a SCSI data mover, according to the
// table, and by this server, according to the list. It begins a transaction of its own and ends it
// on every way out.
int naTestSrvfreePath(const char* library, int* found) {
  if (found == nullptr || library == nullptr) return NA_RC_FAILED;
  *found = 0;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0 || t == nullptr) return NA_RC_FAILED;
  if (NaLockUniverse(t, sLock) != 0) {
    tmAbort(t);
    return NA_RC_LOCK;
  }
  NaPathQuery* q = static_cast<NaPathQuery*>(PK_ALLOC(sizeof(NaPathQuery)));
  NaMoverAttr* m = static_cast<NaMoverAttr*>(PK_ALLOC(sizeof(NaMoverAttr)));
  if (q == nullptr || m == nullptr) {
    // One of the two allocations may have succeeded, so each is checked before it is freed.
    if (q != nullptr) PK_FREE(q);
    if (m != nullptr) PK_FREE(m);
    tmAbort(t);
    return NA_RC_NO_MEMORY;
  }
  std::memset(q, 0, sizeof *q);
  q->sourceType = NA_SOURCE_DATAMOVER;
  q->destType = NA_DEST_DRIVE;
  StrCopyCut(q->library, sizeof q->library, library);
  int rc = naOpenQueryPath(t, q);
  while (rc == 0 && (rc = naGetNextPath(q)) == 0) {
    // The filter in naGetNextPath is off when the library name is empty; this comparison then
    // keeps drives of other libraries out.
    if (std::strcmp(q->outLibrary, library) != 0) continue;
    // The record is reused for each row, so it is cleared to keep values of the previous mover out
    // of the test.
    std::memset(m, 0, sizeof *m);
    if (NaGetDataMover(t, q->outSource, m) != 0 || m->type != NA_DM_SCSI) continue;
    char full[131];
    // The query returns the bare drive name, but the list is searched by the full one, so "DRV1"
    // is joined to "LIB1:DRV1" again.
    NaFixDestName(q->outDest, library, NA_DEST_DRIVE, full);
    naVars* v = NaGetVars();
    if (v == nullptr) continue;
    pkAcquireMutex(&v->mutex);
    // NA_LOCAL_SERVER is the stored form of this server's name, so no NaFixSourceName is needed.
    // Only existence counts, hence the null for the descriptor.
    const bool local = NaFindPathNoDb(NA_LOCAL_SERVER, full, NA_SOURCE_SERVER, NA_DEST_DRIVE, nullptr) == 0;
    pkReleaseMutex(&v->mutex);
    if (local) {
      *found = 1;
      break;
    }
  }
  naCloseQueryPath(q);
  PK_FREE(q);
  // The last mover read is still in the record, so its password is wiped before the memory is
  // given back.
  pkWipe(m->password, sizeof m->password);
  PK_FREE(m);
  // A found drive leaves rc at 0 and a finished scan at NA_RC_QUERY_END. Both are good results and
  // end the transaction normally.
  if (rc != 0 && rc != NA_RC_QUERY_END) {
    tmAbort(t);
    return rc;
  }
  return na::EndOwnTxn(t);
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

int naGetPathHandle(uint32_t moverHandle, const char* destName, const char* library, int destType,
                    uint32_t* handle) {
  naVars* v = NaGetVars();
  if (v == nullptr || handle == nullptr || destName == nullptr) return NA_RC_FAILED;
  char full[131];
  // Done ahead of the mutex, as it needs nothing from the lists.
  NaFixDestName(destName, library, destType, full);
  // The mover walk holds the mutex like every other walk of the lists:
  // commits free descriptors under it.
  pkAcquireMutex(&v->mutex);
  narEngineAdr* m = v->movers;
  while (m != nullptr && m->handle != moverHandle) m = m->next;
  if (m == nullptr) {
    pkReleaseMutex(&v->mutex);
    OUT_DIAG("Could not find a datamover with handle %d.~", static_cast<int>(moverHandle));
    return NA_RC_FAILED;
  }
  // The name is copied because the mover's descriptor may be freed after the release, while the
  // message below still needs it.
  char mover[65];
  StrCopyCut(mover, sizeof mover, m->attr.name);
  TRACE(TR_NAPATH,
        "Getting path handle for sourceName=%s, destination=%s, source type=%d, destination type=%d\n", mover,
        full, NA_SOURCE_DATAMOVER, destType);
  narTargetInfo* p = nullptr;
  int rc = NaFindPathNoDb(mover, full, NA_SOURCE_DATAMOVER, destType, &p);
  // Flag and handle are taken while `p` is protected; after the release only these copies are
  // used, and the message is written without holding up the lists.
  int online = rc == 0 ? p->attr.online : 0;
  uint32_t found = rc == 0 ? p->handle : 0;
  pkReleaseMutex(&v->mutex);
  if (rc != 0) return NA_RC_NO_PATH;
  // An offline path is reported apart from an absent one, and `handle` is not written in either
  // case.
  if (online == 0) {
    outMsgf(1746, mover, library != nullptr ? library : "", destName);
    TRACE(TR_NAPATH, "The Remote path is offline\n");
    return NA_RC_PATH_OFFLINE;
  }
  *handle = found;
  return 0;
}

// The reverse of naGetPathHandle, for paths of either source type and whether online or not. Each
// output may be null; the buffers need 65, 131 and 65 bytes. A path of this server comes back with
// NA_LOCAL_SERVER as its source.
int naGetPathNameViaHandle(uint32_t handle, char* source, char* dest, char* library) {
  naVars* v = NaGetVars();
  if (v == nullptr) return NA_RC_NO_PATH;
  int rc = NA_RC_NO_PATH;
  pkAcquireMutex(&v->mutex);
  for (narTargetInfo* p = v->paths; p != nullptr; p = p->next) {
    if (p->handle != handle) continue;
    if (source != nullptr) StrCopyCut(source, 65, p->attr.sourceName);
    // The destination is returned in two parts: "LIB1:DRV1" gives dest "DRV1" and library "LIB1".
    // Types without a prefix give an empty library.
    char part[65] = "", name[131];
    if (p->attr.destType == NA_DEST_DRIVE || p->attr.destType == NA_DEST_DISK)
      NaSplitDriveDestName(p->attr.destName, part, name);
    else
      StrCopyCut(name, sizeof name, p->attr.destName);
    if (dest != nullptr) StrCopyCut(dest, 131, name);
    if (library != nullptr) StrCopyCut(library, 65, part);
    rc = 0;
    break;
  }
  pkReleaseMutex(&v->mutex);
  return rc;
}

// The DEFINE PATH lines of the device configuration file are not applied.
int naProcessPath(const char*) { return 0; }
