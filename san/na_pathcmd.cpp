// Defining, updating and deleting paths (the "NA.Path" row in the caller's
// transaction, the descriptor at its commit), the paths the system defines
// for itself, marking a path offline, world-wide-name changes and the scope
// identifiers by which a data mover addresses a destination.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "san/na_int.h"
#include "contract/sm_srvdef.h"
#include "table/tb.h"

namespace {

// Returns an upper-case copy, and an empty string for a null text. The cast to unsigned char is
// needed because std::toupper is undefined for negative values, which a char above 0x7F has where
// char is signed.
std::string Upper(const char* text) {
  std::string s = text != nullptr ? text : "";
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// 1 when `name` names this server.
bool IsOwnServer(const char* name) {
  // Two spellings count as this server: the constant NA_LOCAL_SERVER, matched exactly, and the
  // server's own name, matched without regard to case. While the server has no name yet the second
  // test is skipped, so that an empty argument does not match an empty own name.
  if (name == nullptr) return false;
  if (std::strcmp(name, NA_LOCAL_SERVER) == 0) return true;
  char own[65];
  na::ServerName(own);
  return own[0] != '\0' && Upper(own) == Upper(name);
}

// Maps the answer of NaPvrValidateDevice to the code that a definition or update returns, so 45
// becomes 3 and 70 becomes 14. Any value not listed becomes 2, so a new device code stays
// indistinguishable from a general failure until it gets its own case.
int TranslatePvrRc(int rc) {
  switch (rc) {
    case 0: return 0;
    case 20: return 11;
    case 45: return 3;
    case 70: return 14;
    case 74: return 25;
    case 76: return 24;
    default: return 2;
  }
}

// The table's own full-database and full-log codes, passed on swapped.
int SwappedTableRc(int rc) { return rc == TB_DB_FULL ? 5 : 4; }

// The values that name a program or a file: no double quote or control
// character (they would break the quoted device configuration lines), and
// an external manager is an absolute path.
int CheckValues(const NaPathAttr* a) {
  // A field is looked at only when its mask bit is set, since callers need not fill the fields
  // they leave out of the mask.
  if (((a->mask & NA_PATH_DEVICE) != 0 && na::UnsafeText(a->device)) ||
      ((a->mask & NA_PATH_DIRECTORY) != 0 && na::UnsafeText(a->directory)))
    return NA_RC_FAILED;
  // An empty external manager passes. For a text that is not empty the first character decides:
  // "/opt/mgr" passes and "mgr" is refused.
  if ((a->mask & NA_PATH_EXTMGR) != 0 &&
      (na::UnsafeText(a->externalManager) || (a->externalManager[0] != '\0' && a->externalManager[0] != '/')))
    return NA_RC_FAILED;
  return 0;
}

// The names a path definition or update works on: the destination's full
// name, the source's, and the destination's own name as the path keeps it.
struct PathNames {
  // Filled by NamePathCommand and meaningful only after it has returned 0. The command's
  // destination pointer then points into dest, so the structure has to stay in place, uncopied,
  // for as long as that pointer is used.
  char fullDest[131];
  char source[65];
  std::string dest;
  int sourceType;
  int destType;
  bool internal;
  bool device;  // the command names the device
};

// The checks a definition and an update begin with, their names and the
// attributes they test throughout; *destNameIo becomes the destination as
// stored: NA_RC_FAILED for a missing argument or a value out of range,
// else 0.
int NamePathCommand(const naVars* v, const char* sourceName, const char** destNameIo, const NaPathAttr* attr,
                    PathNames* n) {
  // The null checks come first because everything below reads through these pointers. On failure
  // neither the names nor the caller's pointer have been changed.
  const char* destName = *destNameIo;
  if (v == nullptr || attr == nullptr || sourceName == nullptr || destName == nullptr) return NA_RC_FAILED;
  if (CheckValues(attr) != 0) return NA_RC_FAILED;
  // The path list and the table are searched by these two fixed-up names, while the checks against
  // the catalogue and the device layer use the plain destination name and its library separately.
  NaFixDestName(destName, attr->libraryOrNode, attr->destType, n->fullDest);
  NaFixSourceName(sourceName, attr->sourceType, n->source);
  // Drives, libraries and data movers are named in upper case.
  n->dest = attr->destType == NA_DEST_DISK ? std::string(destName) : Upper(destName);
  n->sourceType = attr->sourceType;
  n->destType = attr->destType;
  n->internal = attr->internal != 0;
  n->device = (attr->mask & NA_PATH_DEVICE) != 0;
  *destNameIo = n->dest.c_str();
  return 0;
}

// A zeroed descriptor with its scope: null after message 132.
narTargetInfo* NewPath() {
  // Ownership goes to the caller, who releases the descriptor with NaFreePath or hands it on to
  // the path list or to NaSaveAction.
  auto* d = static_cast<narTargetInfo*>(PK_ALLOC(sizeof(narTargetInfo)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "narTargetInfo", static_cast<int>(sizeof(narTargetInfo)));
    return nullptr;
  }
  // Zeroing gives a null next pointer and a null scope, so the descriptor can be linked or freed
  // at any point from here on.
  std::memset(d, 0, sizeof *d);
  d->scope = static_cast<narScopeIdentifier*>(PK_ALLOC(sizeof(narScopeIdentifier)));
  if (d->scope == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "narScopeIdentifier", static_cast<int>(sizeof(narScopeIdentifier)));
    // The descriptor is released here because the caller receives null and could not free it.
    PK_FREE(d);
    return nullptr;
  }
  std::memset(d->scope, 0, sizeof *d->scope);
  return d;
}

// A zeroed descriptor of the path with its names and handle, for an end
// handler or the list: null after message 132.
narTargetInfo* NewPathOf(const NaPathAttr& attr, const char* source, const char* fullDest, uint32_t handle) {
  narTargetInfo* d = NewPath();
  if (d == nullptr) return nullptr;
  // The whole attribute block is copied first and the names are written over it afterwards. The
  // caller's block may carry no names at all, as the one built by naMarkPathOffline does, and the
  // end handlers find the listed path by exactly these fields.
  d->attr = attr;
  StrCopyCut(d->attr.sourceName, sizeof d->attr.sourceName, source);
  StrCopyCut(d->attr.destName, sizeof d->attr.destName, fullDest);
  d->handle = handle;
  return d;
}

// The path table in a transaction the path services take part in, under
// the universe lock: 0; NA_RC_LOCK; NA_RC_FAILED (after message 101 when
// the table does not open).
int OpenPathTable(tmTxnDesc* t, TableHandle** h) {
  // A refused lock has its own code, so the caller can tell contention from a real failure.
  // Nothing is undone here on a later error: the transaction belongs to the caller, who has to end
  // it.
  if (NaLockUniverse(t, sixLock) != 0) return NA_RC_LOCK;
  if (NaParticipate(t) == nullptr) {
    OUT_DIAG("NA not able to participate in transaction.\n");
    return NA_RC_FAILED;
  }
  int rc = tbOpen(t, NA_TBL_PATH, h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, NA_TBL_PATH);
    return NA_RC_FAILED;
  }
  return 0;
}

// The key columns of a path's row.
void PathKey(ColumnVector* row, const char* source, int sourceType, const char* fullDest, int destType,
             uint32_t handle) {
  // The same five columns serve for insert and delete. The handle is part of the key, which is why
  // update and delete first fetch it from the list with getPathHandle: names and types alone would
  // not address the row.
  row[0] = tbStringColumn(source);
  row[1] = tbInt16Column(sourceType);
  row[2] = tbStringColumn(fullDest);
  row[3] = tbInt16Column(destType);
  row[4] = tbInt32Column(static_cast<int32_t>(handle));
}

// The destination name part: after the colon for drives and disks.
std::string NamePart(const NaPathAttr& a) {
  // For a drive stored as "LIB1:DRV1" this gives "DRV1". A library or data mover name is returned
  // whole, and so is a drive or disk name without a colon.
  if (a.destType != NA_DEST_DRIVE && a.destType != NA_DEST_DISK) return a.destName;
  const char* colon = std::strchr(a.destName, ':');
  return colon != nullptr ? std::string(colon + 1) : std::string(a.destName);
}

// Pushes the path's device to the device layer: 0 or 34.
int PushDevice(admCmdDesc* cmd, tmTxnDesc* t, const char* source, int sourceType, int destType,
               const char* destName, const char* library, const char* device, int online, int moverType) {
  // Combinations that match no branch push nothing and count as success, for example a path to a
  // disk or to a data mover.
  int rc = 0;
  if (destType == NA_DEST_DRIVE && sourceType == NA_SOURCE_SERVER) {
    // A drive path whose source is another server succeeds without a push, because the drive entry
    // updated here is this server's own view of the device.
    if (IsOwnServer(source)) rc = NaPvrUpdateDrive(cmd, t, nullptr, library, destName, device);
  } else if (destType == NA_DEST_DRIVE && sourceType == NA_SOURCE_DATAMOVER) {
    rc = NaPvrUpdateRemoteDrive(cmd, t, library, destName, source, moverType, device);
  } else if (destType == NA_DEST_LIBRARY && online != 0) {
    const int kind = sourceType == NA_SOURCE_DATAMOVER ? moverType : 0;
    rc = NaPvrUpdateLibrary(cmd, t, nullptr, destName, source, kind,
                          sourceType == NA_SOURCE_DATAMOVER ? moverType : 0, device);
  }
  // Every device layer error is folded into one code, so callers can test for zero but cannot
  // learn the cause from the result.
  return rc != 0 ? NA_RC_DEVICE_UPDATE : 0;
}

// The LUN scope's missing world-wide name is a failure only where one is
// recorded for the destination (not for libraries).
bool WwnMissing(const narTargetInfo* d) {
  if (d->attr.destType == NA_DEST_LIBRARY) return false;
  // Both halves have to be nonzero for the name to count as known, and a name that could not be
  // parsed arrives here as 0 and 0.
  return d->scope->targetWwn[0] == 0 || d->scope->targetWwn[1] == 0;
}

}  // namespace

// Frees one descriptor and its scope but does not follow the next pointer. A listed path has to be
// unlinked first, and a chain has to be walked by the caller, who saves next beforehand.
void NaFreePath(narTargetInfo* p) {
  if (p == nullptr) return;
  if (p->scope != nullptr) PK_FREE(p->scope);
  PK_FREE(p);
}

// Here dest is the full destination name as listed, not the plain one. The function takes the
// mutex itself, so callers use it before they lock. Handle may be null when only the existence of
// the path matters.
int getPathHandle(const char* source, const char* dest, int sourceType, int destType, uint32_t* handle) {
  naVars* v = NaGetVars();
  if (v == nullptr) return NA_RC_NO_PATH;
  pkAcquireMutex(&v->mutex);
  narTargetInfo* p = nullptr;
  int rc = NaFindPathNoDb(source, dest, sourceType, destType, &p);
  // The handle is copied while the mutex is still held, since the descriptor may be unlinked and
  // freed as soon as it is released.
  if (rc == 0 && handle != nullptr) *handle = p->handle;
  pkReleaseMutex(&v->mutex);
  return rc;
}

// ---------------------------------------------------------------------------
// Defining a path
// ---------------------------------------------------------------------------

int naDefinePath(admCmdDesc* cmd, tmTxnDesc* t, const char* adminName, const char* sourceName,
                 const char* destName, NaPathAttr* attr) {
  // With initMode 0 the definition is checked, written as a row and kept as a descriptor that
  // NaEndDefinePath lists at the commit. With initMode 1 there is no table work and the descriptor
  // goes straight into the list. After a failure beyond the insert, the row is already in the
  // caller's transaction, which must then not be committed, because no descriptor would follow it
  // into the list.
  naVars* v = NaGetVars();
  PathNames names;
  if (NamePathCommand(v, sourceName, &destName, attr, &names) != 0) return NA_RC_FAILED;
  const auto& [fullDest, source, dest, sourceType, destType, internal, device] = names;
  pkAcquireMutex(&v->mutex);
  // The handle is drawn before the checks, so a refused definition uses one up and handles may
  // have gaps. Drawing it under the mutex keeps two simultaneous definitions from getting the same
  // one.
  const uint32_t handle = v->nextHandle++;
  const int mode = v->initMode;
  pkReleaseMutex(&v->mutex);
  TRACE(TR_NAPATH, "Define path from %s(%d) to %s(%d) with handle 0x%08X\n", source, sourceType, fullDest, destType,
        handle);

  int moverType = 0;
  if (mode == 0) {
    if (t == nullptr) return NA_RC_FAILED;
    // Unlike update and delete (OpenPathTable), the source and destination
    // are checked between joining and opening the path table.
    if (NaLockUniverse(t, sixLock) != 0) return NA_RC_LOCK;
    if (NaParticipate(t) == nullptr) {
      OUT_DIAG("NA not able to participate in transaction.\n");
      return NA_RC_FAILED;
    }
    const char* library = attr->libraryOrNode;
    int exists = 0, libType = 0;
    switch (destType) {
      case NA_DEST_DRIVE:
        // Internal definitions skip the existence test for drives, and likewise for libraries
        // below. Disks and data movers are looked up in both cases.
        if (!internal) {
          if (NaPvrTestDrive(t, library, destName, &exists) != 0) {
            TRACE(TR_NAPATH, "Testing drive failed\n");
            return NA_RC_FAILED;
          }
          if (exists == 0) {
            TRACE(TR_NAPATH, "Drive %s in library %s does not exist\n", destName, library);
            return NA_RC_NO_DEST;
          }
        }
        break;
      case NA_DEST_DISK: {
        // The attributes read here are discarded. Only the return code counts, as proof that the
        // disk is defined.
        NaDiskAttr disk{};
        int rc = NaGetDiskAttr(t, destName, library, &disk);
        if (rc == NA_RC_BAD_DISK) return NA_RC_NO_DEST;
        if (rc != 0) return rc;
        break;
      }
      case NA_DEST_LIBRARY:
        if (!internal) {
          if (NaPvrTestLib(t, destName, &exists, &libType) != 0) {
            TRACE(TR_NAPATH, "Testing library failed\n");
            return NA_RC_FAILED;
          }
          if (exists == 0) {
            TRACE(TR_NAPATH, "Library %s does not exist\n", destName);
            return NA_RC_NO_DEST;
          }
        }
        break;
      case NA_DEST_DATAMOVER: {
        NaMoverAttr m{};
        int rc = NaGetDataMover(t, destName, &m);
        // The record carries the mover's password, so the copy on the stack is wiped before the
        // return code is examined. That way every exit below leaves no password behind.
        pkWipe(m.password, sizeof m.password);
        if (rc == NA_RC_NO_MOVER) {
          TRACE(TR_NAPATH, "Datamover %s does not exist\n", destName);
          return NA_RC_NO_DEST;
        }
        if (rc != 0) {
          TRACE(TR_NAPATH, "Error finding datamover %s.\n", destName);
          return rc;
        }
        break;
      }
      default: return NA_RC_FAILED;
    }
    if (sourceType == NA_SOURCE_SERVER) {
      if (!IsOwnServer(sourceName)) {
        // All output arguments are null because only the existence of the server matters. Code 26
        // means that it is not defined, and any other nonzero code is a failed lookup.
        int rc = admOpenServer(sourceName, nullptr, nullptr, nullptr, nullptr);
        if (rc == 26) {
          TRACE(TR_NAPATH, "Source %s is not defined.\n", sourceName);
          return NA_RC_NO_SOURCE;
        }
        if (rc != 0) {
          TRACE(TR_NAPATH, "Error finding server %s.\n", sourceName);
          return NA_RC_FAILED;
        }
      }
    } else if (sourceType == NA_SOURCE_DATAMOVER) {
      NaMoverAttr m{};
      int rc = NaGetDataMover(t, sourceName, &m);
      pkWipe(m.password, sizeof m.password);
      if (rc == NA_RC_NO_MOVER) return NA_RC_NO_DEST;
      if (rc != 0) return rc;
      // The mover's type is kept for the device validation and the push further down. For a server
      // as source it stays 0.
      moverType = m.type;
      // A path from a mover of this type must not name a device, so the command is refused before
      // anything is written.
      if (moverType == NA_DM_SCSI && device) return NA_RC_SCSI_DEVICE;
      if (moverType == NA_DM_NAS) {
        if (destType == NA_DEST_DRIVE && NaPvrDoesRemoteSupportLib(t, library, NA_DEST_DRIVE) == 0)
          return NA_RC_LIB_TYPE;
        if (destType == NA_DEST_LIBRARY) {
          // This changes the caller's attributes: for a library destination the library field
          // receives the library's own upper-case name. The table row, when its mask bit is set,
          // and the descriptor both take the value from here. The full destination name was built
          // earlier and is not affected.
          StrCopyCut(attr->libraryOrNode, sizeof attr->libraryOrNode, Upper(destName).c_str());
          if (NaPvrDoesRemoteSupportLib(t, attr->libraryOrNode, NA_DEST_LIBRARY) == 0) return NA_RC_LIB_TYPE;
        }
      }
    } else {
      return NA_RC_FAILED;
    }
    // The block only receives the attributes of a possible existing path and is freed unread. The
    // return code is the answer.
    NaPathAttr* existing = static_cast<NaPathAttr*>(PK_ALLOC(sizeof(NaPathAttr)));
    if (existing == nullptr) return NA_RC_NO_MEMORY;
    int rc = NaGetPathAttr(t, source, fullDest, sourceType, destType, existing);
    PK_FREE(existing);
    if (rc == 0) {
      TRACE(TR_NAPATH, "Path already exists from source %s  to destination %s.\n", source, fullDest);
      return NA_RC_PATH_EXISTS;
    }
    // NA_RC_NO_PATH is the result that lets the definition go on. Zero was a duplicate, and
    // anything else means the lookup failed, so the absence of the path is not proven.
    if (rc != NA_RC_NO_PATH) {
      TRACE(TR_NAPATH, "Finding path failed - source %s  to destination %s.\n", source, fullDest);
      return rc;
    }
    // Validation needs a device named in the command and a mover as source. Internal definitions
    // skip it, as they skip the push to the device layer below.
    if (!internal && sourceType == NA_SOURCE_DATAMOVER && device &&
        (destType == NA_DEST_DRIVE || destType == NA_DEST_LIBRARY)) {
      rc = NaPvrValidateDevice(t, destName, destType, sourceName, 1, moverType, attr->device);
      if (rc != 0) return TranslatePvrRc(rc);
    }
    TableHandle* h = nullptr;
    rc = tbOpen(t, NA_TBL_PATH, &h);
    if (rc != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, NA_TBL_PATH);
      return NA_RC_FAILED;
    }
    const uint32_t m = attr->mask;
    unsigned char now[6];
    na::NowBytes(now);
    // Columns whose mask bit is not set keep this zeroed state, so the row records which optional
    // values the command left out.
    ColumnVector row[NA_PATH_COLUMNS] = {};
    PathKey(row, source, sourceType, fullDest, destType, handle);
    if ((m & (NA_PATH_LIBRARY | NA_PATH_NODE)) != 0) row[5] = tbStringColumn(attr->libraryOrNode);
    if ((m & NA_PATH_DEVICE) != 0) row[6] = tbStringColumn(attr->device);
    if ((m & NA_PATH_EXTMGR) != 0) row[7] = tbStringColumn(attr->externalManager);
    if ((m & NA_PATH_LUN) != 0) row[8] = tbStringColumn(attr->lun);
    if ((m & NA_PATH_INITIATOR) != 0) row[9] = tbInt32Column(attr->initiatorId);
    if ((m & NA_PATH_DIRECTORY) != 0) row[10] = tbStringColumn(attr->directory);
    // The online state, the administrator, the time and the internal flag are written whatever the
    // mask says.
    row[11] = tbInt16Column(attr->online);
    row[12] = tbStringColumn(adminName != nullptr ? adminName : "");
    row[13] = tbBytesColumn(now, sizeof now);
    row[14] = tbInt16Column(internal ? 1 : 0);
    rc = tbInsert(h, row);
    if (rc == TB_DB_FULL || rc == TB_LOG_FULL) return SwappedTableRc(rc);
    if (rc != 0) {
      outMsgf(102, __FILE__, __LINE__, rc, NA_TBL_PATH);
      return NA_RC_FAILED;
    }
  }

  // This runs in both modes and before the commit. If the device layer refuses, no descriptor has
  // been made yet, so there is nothing to free.
  if (!internal && device &&
      PushDevice(cmd, t, sourceName, sourceType, destType, destName, attr->libraryOrNode, attr->device,
                 attr->online, moverType) != 0)
    return NA_RC_DEVICE_UPDATE;

  narTargetInfo* d = NewPathOf(*attr, source, fullDest, handle);
  if (d == nullptr) return NA_RC_NO_MEMORY;
  // The first matching kind wins: LUN, then device, then device identifier. A command that names
  // both a LUN and a device gets the LUN scope, and one that names none of the three keeps the
  // zeroed scope.
  if ((attr->mask & NA_PATH_LUN) != 0) {
    // The builder returns 0 even when the recorded name is empty or cannot be parsed, hence the
    // second test. Without it, a path would be listed whose target name is 0.
    if (NaBuildLunInitScope(t, d) != 0 || WwnMissing(d)) {
      NaFreePath(d);
      return NA_RC_NO_WWN;
    }
  } else if (device) {
    NaBuildUNCScope(d);
  } else if ((attr->mask & NA_PATH_DEVID) != 0) {
    NaBuildDevIdScope(t, d);
  }
  if (mode == 1) {
    pkAcquireMutex(&v->mutex);
    // From here the list owns the descriptor, and it must not be freed or changed without the
    // mutex.
    d->next = v->paths;
    v->paths = d;
    pkReleaseMutex(&v->mutex);
    return 0;
  }
  int rc = NaSaveAction(t, NA_ACT_DEFINE_PATH, d);
  // When NaSaveAction succeeds, the transaction's record holds the descriptor until its end
  // handler runs. On failure it still belongs to this function.
  if (rc != 0) NaFreePath(d);
  return rc;
}

// ---------------------------------------------------------------------------
// Updating a path
// ---------------------------------------------------------------------------

namespace {

// Applies an update to a listed path (the caller holds the mutex).
void ApplyUpdate(narTargetInfo* p, const NaPathAttr& u) {
  // Fields without their mask bit keep the listed values, so an update that carries nothing but
  // NA_PATH_ONLINE leaves the device, the LUN and the scope as they are.
  const uint32_t m = u.mask;
  NaPathAttr& a = p->attr;
  if ((m & NA_PATH_LIBRARY) != 0) StrCopyCut(a.libraryOrNode, sizeof a.libraryOrNode, u.libraryOrNode);
  if ((m & NA_PATH_DEVICE) != 0) {
    StrCopyCut(a.device, sizeof a.device, u.device);
    // The scope holds its own copy of the device name, so it has to be rebuilt whenever the device
    // changes.
    NaBuildUNCScope(p);
  }
  // This has to come before the LUN step, which copies the initiator from the attributes into the
  // scope.
  if ((m & NA_PATH_INITIATOR) != 0) a.initiatorId = u.initiatorId;
  if ((m & NA_PATH_LUN) != 0) {
    StrCopyCut(a.lun, sizeof a.lun, u.lun);
    // With a null transaction the builder makes no lookup and carries over the world-wide name
    // already in a LUN scope. That matters because this code runs under the mutex and from the end
    // handler.
    NaBuildLunInitScope(nullptr, p);
  }
  if ((m & NA_PATH_DIRECTORY) != 0) StrCopyCut(a.directory, sizeof a.directory, u.directory);
  if ((m & NA_PATH_ONLINE) != 0) a.online = u.online;
}

}  // namespace

// With initMode 0 the row is replaced in the transaction and the listed path changes at the
// commit, in NaEndUpdPath. With initMode 1 the listed path is changed at once. The handle comes
// from the list, so a path that is not listed cannot be updated even if its row exists.
int naUpdatePath(admCmdDesc* cmd, tmTxnDesc* t, const char* adminName, const char* sourceName,
                 const char* destName, NaPathAttr* attr) {
  naVars* v = NaGetVars();
  PathNames names;
  if (NamePathCommand(v, sourceName, &destName, attr, &names) != 0) return NA_RC_FAILED;
  const auto& [fullDest, source, dest, sourceType, destType, internal, device] = names;
  uint32_t handle = 0;
  if (getPathHandle(source, fullDest, sourceType, destType, &handle) != 0) return NA_RC_NO_PATH;
  TRACE(TR_NAPATH, "Update path from %s(%d) to %s(%d)\n", source, sourceType, fullDest, destType);
  // A nonzero force skips the test for use. naMarkPathOffline relies on this, as it works on paths
  // that are in use.
  if (attr->force == 0 &&
      naIsPathInUse(source, destName, attr->libraryOrNode, sourceType, destType, nullptr) != 0)
    return NA_RC_IN_USE;
  const int mode = v->initMode;
  if (mode == 0 && t == nullptr) return NA_RC_FAILED;
  int moverType = 0;
  bool moverRead = false;
  if (sourceType == NA_SOURCE_DATAMOVER) {
    int rc = 0;
    if (mode == 1) {
      // No catalogue: the listed mover.
      pkAcquireMutex(&v->mutex);
      narEngineAdr* listed = nullptr;
      rc = FindDataMoverNoDb(sourceName, &listed);
      // The type is copied under the mutex because the listed mover belongs to the shared list.
      if (rc == 0) moverType = listed->attr.type;
      pkReleaseMutex(&v->mutex);
    } else {
      NaMoverAttr m{};
      rc = NaGetDataMover(t, sourceName, &m);
      pkWipe(m.password, sizeof m.password);
      moverType = m.type;
    }
    if (rc != 0) return rc;
    moverRead = true;
    if (moverType == NA_DM_SCSI && device) return NA_RC_SCSI_DEVICE;
    if (!internal && device && (destType == NA_DEST_DRIVE || destType == NA_DEST_LIBRARY)) {
      rc = NaPvrValidateDevice(t, destName, destType, sourceName, 1, moverType, attr->device);
      if (rc != 0) return TranslatePvrRc(rc);
    }
  }
  int online = 1;
  if (mode == 0) {
    TableHandle* h = nullptr;
    int rc = OpenPathTable(t, &h);
    if (rc != 0) return rc;
    ColumnVector row[NA_PATH_COLUMNS] = {};
    PathKey(row, source, sourceType, fullDest, destType, handle);
    char buffer[TB_ROW_BUFFER_SIZE];
    // The update is a delete followed by an insert. The delete fills the vector with the old row,
    // so the columns not set below go back unchanged, among them the library and the internal
    // flag.
    rc = tbDelete(h, row, buffer, sizeof buffer);
    if (rc != 0) {
      outMsgf(104, __FILE__, __LINE__, rc, NA_TBL_PATH);
      return NA_RC_FAILED;
    }
    // The old row's texts live in `buffer`; the new values point into attr.
    const uint32_t m = attr->mask;
    // The two key texts are set again to the fixed-up names. The buffer has to outlive the insert,
    // because columns that are not replaced still refer to it.
    row[0] = tbStringColumn(source);
    row[2] = tbStringColumn(fullDest);
    if ((m & NA_PATH_DEVICE) != 0) row[6] = tbStringColumn(attr->device);
    if ((m & NA_PATH_LUN) != 0) row[8] = tbStringColumn(attr->lun);
    if ((m & NA_PATH_INITIATOR) != 0) row[9] = tbInt32Column(attr->initiatorId);
    if ((m & NA_PATH_DIRECTORY) != 0) row[10] = tbStringColumn(attr->directory);
    if ((m & NA_PATH_ONLINE) != 0) row[11] = tbInt16Column(attr->online);
    if ((m & NA_PATH_EXTMGR) != 0) row[7] = tbStringColumn(attr->externalManager);
    unsigned char now[6];
    na::NowBytes(now);
    row[12] = tbStringColumn(adminName != nullptr ? adminName : "");
    row[13] = tbBytesColumn(now, sizeof now);
    // The state is read from the merged row, so it is the new value if the command gave one and
    // the stored value otherwise. Example: a new device for an offline library path without
    // NA_PATH_ONLINE yields 0, and PushDevice then leaves the library alone.
    online = tbIntColumn(row[11], 0);
    rc = tbInsert(h, row);
    if (rc == TB_DB_FULL || rc == TB_LOG_FULL) return SwappedTableRc(rc);
    if (rc != 0) {
      outMsgf(102, __FILE__, __LINE__, rc, NA_TBL_PATH);
      return NA_RC_FAILED;
    }
  }
  if (!internal && device) {
    if (destType == NA_DEST_LIBRARY && sourceType == NA_SOURCE_DATAMOVER && !moverRead && t != nullptr) {
      NaMoverAttr m{};
      if (NaGetDataMover(t, sourceName, &m) != 0) return NA_RC_FAILED;
      pkWipe(m.password, sizeof m.password);
      moverType = m.type;
    }
    if (PushDevice(cmd, t, sourceName, sourceType, destType, destName, attr->libraryOrNode, attr->device, online,
                   moverType) != 0)
      return NA_RC_DEVICE_UPDATE;
  }
  // This descriptor is never listed. It carries the new values, the mask and the names to
  // ApplyUpdate, either through the transaction or directly below.
  narTargetInfo* d = NewPathOf(*attr, source, fullDest, handle);
  if (d == nullptr) return NA_RC_NO_MEMORY;
  if (mode == 0) {
    int rc = NaSaveAction(t, NA_ACT_UPDATE_PATH, d);
    if (rc != 0) NaFreePath(d);
    return rc;
  }
  pkAcquireMutex(&v->mutex);
  narTargetInfo* p = nullptr;
  // The path is looked up again because the mutex was released after getPathHandle and the list
  // may have changed. If the path has gone meanwhile, nothing is applied and the result is still
  // 0.
  if (NaFindPathNoDb(source, fullDest, sourceType, destType, &p) == 0) ApplyUpdate(p, d->attr);
  pkReleaseMutex(&v->mutex);
  NaFreePath(d);
  return 0;
}

// ---------------------------------------------------------------------------
// Deleting a path
// ---------------------------------------------------------------------------

int naDeletePath(tmTxnDesc* t, const char* sourceName, const char* destName, NaPathAttr* attr) {
  // With initMode 0 this removes the row and leaves the listed path in place until NaEndDeletePath
  // runs, so an aborted transaction needs no repair of the list. With initMode 1 the listed path
  // is unlinked and freed here.
  naVars* v = NaGetVars();
  if (v == nullptr || attr == nullptr || sourceName == nullptr || destName == nullptr) return NA_RC_FAILED;
  const int sourceType = attr->sourceType, destType = attr->destType;
  char fullDest[131], source[65];
  NaFixDestName(destName, attr->libraryOrNode, destType, fullDest);
  NaFixSourceName(sourceName, sourceType, source);
  // Unlike naUpdatePath, this does not consult the force attribute, so a path in use is refused
  // whatever the caller set.
  if (naIsPathInUse(source, destName, attr->libraryOrNode, sourceType, destType, nullptr) != 0)
    return NA_RC_IN_USE;
  uint32_t handle = 0;
  if (getPathHandle(source, fullDest, sourceType, destType, &handle) != 0) return NA_RC_NO_PATH;
  TRACE(TR_NAPATH, "Delete path from %s(%d) to %s(%d), handle 0x%08X\n", source, sourceType, fullDest, destType,
        handle);
  const int mode = v->initMode;
  if (mode == 0) {
    if (t == nullptr) return NA_RC_FAILED;
    TableHandle* h = nullptr;
    int rc = OpenPathTable(t, &h);
    if (rc != 0) return rc;
    ColumnVector row[NA_PATH_COLUMNS] = {};
    PathKey(row, source, sourceType, fullDest, destType, handle);
    rc = tbDelete(h, row, nullptr, 0);
    if (rc == TB_LOG_FULL) return 4;
    // A row that is already missing is accepted, so that the listed path can still be removed.
    if (rc != 0 && rc != TB_NOT_FOUND) {
      outMsgf(104, __FILE__, __LINE__, rc, NA_TBL_PATH);
      return NA_RC_FAILED;
    }
  }
  pkAcquireMutex(&v->mutex);
  narTargetInfo* p = nullptr;
  int rc = NaFindPathNoDb(source, fullDest, sourceType, destType, &p);
  if (rc == 0 && mode == 1) {
    // The loop walks the addresses of the links instead of the nodes, so the head needs no special
    // case. For a list A, B, C with p equal to B, the link inside A is made to point to C.
    for (narTargetInfo** at = &v->paths; *at != nullptr; at = &(*at)->next)
      if (*at == p) {
        *at = p->next;
        break;
      }
    NaFreePath(p);
  }
  pkReleaseMutex(&v->mutex);
  // This is tested after the mutex is released. It catches a path that left the list between
  // getPathHandle and this second search.
  if (rc != 0) return NA_RC_NO_PATH;
  if (mode == 1) return 0;
  // The descriptor is found again by its names at the commit.
  narTargetInfo* d = NewPathOf(*attr, source, fullDest, handle);
  if (d == nullptr) return NA_RC_NO_MEMORY;
  rc = NaSaveAction(t, NA_ACT_DELETE_PATH, d);
  if (rc != 0) NaFreePath(d);
  return rc;
}

// ---------------------------------------------------------------------------
// End handlers
// ---------------------------------------------------------------------------

void NaEndDefinePath(naTxnDesc* r, int aborted) {
  // One transaction may have defined several paths, which arrive as a chain. They join the list
  // together at the commit or are all freed after an abort.
  naVars* v = NaGetVars();
  narTargetInfo* chain = r->paths;
  // The record lets go of the chain first, so no pointer to paths that are freed or listed below
  // remains in it.
  r->paths = nullptr;
  if (aborted != 0 || v == nullptr) {
    while (chain != nullptr) {
      // The successor is saved because NaFreePath releases the node that holds it.
      narTargetInfo* next = chain->next;
      NaFreePath(chain);
      chain = next;
    }
    return;
  }
  TRACE(TR_NAPATH, "Commiting path definition.\n");
  pkAcquireMutex(&v->mutex);
  // The end of the chain is needed to splice it in front of the list. A chain A, B and a list C, D
  // become A, B, C, D, and an empty chain leaves the list untouched.
  narTargetInfo* last = chain;
  while (last != nullptr && last->next != nullptr) last = last->next;
  if (last != nullptr) {
    last->next = v->paths;
    v->paths = chain;
  }
  LocalDate(&v->configDate);
  pkReleaseMutex(&v->mutex);
}

namespace {

// The paths that the transaction's record holds for its end, taken from it.
narTargetInfo* TakePaths(naTxnDesc* r) {
  narTargetInfo* d = r->paths;
  r->paths = nullptr;
  return d;
}

}  // namespace

// Brings the listed path into line with the committed row. After an abort the list was never
// changed, so the descriptor is just freed.
void NaEndUpdPath(naTxnDesc* r, int aborted) {
  naVars* v = NaGetVars();
  narTargetInfo* d = TakePaths(r);
  if (d == nullptr) return;
  if (aborted == 0 && v != nullptr) {
    const NaPathAttr& u = d->attr;
    TRACE(TR_NAPATH, "Commiting path update from %s(%d) to %s(%d)with attributes 0x%08X\n", u.sourceName,
          u.sourceType, u.destName, u.destType, u.mask);
    pkAcquireMutex(&v->mutex);
    narTargetInfo* p = nullptr;
    // The path is found by name and type, not through a saved pointer, because the listed
    // descriptor may have been freed since the command ran. The descriptor's names are the
    // fixed-up ones set by NewPathOf.
    if (NaFindPathNoDb(u.sourceName, u.destName, u.sourceType, u.destType, &p) == 0) ApplyUpdate(p, u);
    LocalDate(&v->configDate);
    pkReleaseMutex(&v->mutex);
  }
  NaFreePath(d);
}

// Carries out on the list the removal that naDeletePath prepared. The descriptor taken from the
// record is a separate copy, so two objects are freed on success: the listed path and that copy.
void NaEndDeletePath(naTxnDesc* r, int aborted) {
  naVars* v = NaGetVars();
  narTargetInfo* d = TakePaths(r);
  if (d == nullptr) return;
  if (aborted == 0 && v != nullptr) {
    const NaPathAttr& u = d->attr;
    TRACE(TR_NAPATH, "Commiting path deletion from %s(%d) to %s(%d)\n", u.sourceName, u.sourceType, u.destName,
          u.destType);
    pkAcquireMutex(&v->mutex);
    for (narTargetInfo** at = &v->paths; *at != nullptr; at = &(*at)->next) {
      narTargetInfo* p = *at;
      // Both names and both types have to match, because names alone do not identify a path: a
      // server and a data mover could share one.
      if (std::strcmp(p->attr.sourceName, u.sourceName) == 0 && p->attr.sourceType == u.sourceType &&
          std::strcmp(p->attr.destName, u.destName) == 0 && p->attr.destType == u.destType) {
        *at = p->next;
        NaFreePath(p);
        // The configuration date moves only when a path was really removed, so a deletion that
        // finds nothing does not look like a change.
        LocalDate(&v->configDate);
        break;
      }
    }
    pkReleaseMutex(&v->mutex);
  }
  NaFreePath(d);
}

// ---------------------------------------------------------------------------
// The system's own paths
// ---------------------------------------------------------------------------

int naMarkPathOffline(tmTxnDesc* caller, const char* sourceName, const char* destName, int sourceType,
                      int destType, const char* library) {
  // Works through naUpdatePath with a mask that holds just the online bit, either inside the
  // caller's transaction or in one of its own.
  TRACE(TR_NAPATH, "Mark path offline for sourceName=%s, destination=%s, source type=%d, destination type=%d\n",
        sourceName != nullptr ? sourceName : "", destName != nullptr ? destName : "", sourceType, destType);
  if (sourceName == nullptr || destName == nullptr) return NA_RC_FAILED;
  char source[65];
  NaFixSourceName(sourceName, sourceType, source);
  // The sense is the reverse of the other commands: a path that is not in use is refused here.
  if (naIsPathInUse(source, destName, library, sourceType, destType, nullptr) == 0) return NA_RC_FAILED;
  tmTxnDesc* t = nullptr;
  bool own = false;
  // UseTxn reports through own whether this function has to end the transaction. A caller's
  // transaction is neither committed nor aborted here, not even on failure.
  if (na::UseTxn(caller, &t, &own) != 0) return NA_RC_FAILED;
  NaPathAttr a{};
  a.sourceType = sourceType;
  a.destType = destType;
  StrCopyCut(a.libraryOrNode, sizeof a.libraryOrNode, library);
  a.online = 0;
  // The internal flag suppresses the device validation and the push to the device layer. It does
  // not reach the table, since the update leaves that column alone.
  a.internal = 1;
  a.force = 1;
  a.mask = NA_PATH_ONLINE;
  int rc = naUpdatePath(nullptr, t, "SERVER_CONSOLE", sourceName, destName, &a);
  if (rc != 0) {
    if (own) tmAbort(t);
    return rc;
  }
  return own ? na::EndOwnTxn(t) : 0;
}

namespace {

// Builds the attributes shared by the system's own paths from this server: names in upper case,
// online, and marked internal, so that naDefinePath and naUpdatePath skip the steps reserved for
// commands. With force 0, an update of a path in use is refused.
NaPathAttr ServerRecord(int destType, const char* dest, const char* library) {
  NaPathAttr a{};
  char own[65];
  na::ServerName(own);
  StrCopyCut(a.sourceName, sizeof a.sourceName, Upper(own).c_str());
  a.sourceType = NA_SOURCE_SERVER;
  StrCopyCut(a.destName, sizeof a.destName, Upper(dest).c_str());
  a.destType = destType;
  a.online = 1;
  a.internal = 1;
  a.force = 0;
  StrCopyCut(a.libraryOrNode, sizeof a.libraryOrNode, Upper(library).c_str());
  return a;
}

// The device of a server's path and the fields its command sets: 0, or
// NA_RC_FAILED for a device name too long.
int ServerDevice(NaPathAttr* a, const char* library, const char* device) {
  StrCopyCut(a->device, sizeof a->device, device);
  // The length is compared with the full field size because the terminator needs a byte: a field
  // of n bytes holds n - 1 characters. The refusal keeps a cut device name from being stored.
  if (device != nullptr && std::strlen(device) >= sizeof a->device) return NA_RC_FAILED;
  // The two masks differ in the single bit 0x10, which is set when a library is given.
  a->mask = library != nullptr && library[0] != '\0' ? 0x085F : 0x084F;
  return 0;
}

}  // namespace

int naDefineServerPath(tmTxnDesc* t, const char* admin, int destType, const char* dest, const char* library,
                       const char* device) {
  if (dest == nullptr) return NA_RC_FAILED;
  // A drive is known within its library, so it cannot be addressed without one. Other destination
  // types may come without a library.
  if (destType == NA_DEST_DRIVE && (library == nullptr || library[0] == '\0')) return NA_RC_FAILED;
  TRACE(TR_NAPATH, "Defining server to drive path, destination=%s, library=%s\n", dest,
        library != nullptr ? library : "*NULL*");
  NaPathAttr a = ServerRecord(destType, dest, library);
  if (ServerDevice(&a, library, device) != 0) return NA_RC_FAILED;
  return naDefinePath(nullptr, t, admin, a.sourceName, a.destName, &a);
}

// Takes the same preparation as naDefineServerPath, so both set the same fields, and then replaces
// the existing path. It fails with NA_RC_NO_PATH if that path was never defined.
int naUpdateServerPath(tmTxnDesc* t, const char* admin, int destType, const char* drive, const char* library,
                       const char* device) {
  if (drive == nullptr) return NA_RC_FAILED;
  if (destType == NA_DEST_DRIVE && (library == nullptr || library[0] == '\0')) return NA_RC_FAILED;
  TRACE(TR_NAPATH, "Updating server to drive path, drive=%s, library=%s\n", drive,
        library != nullptr ? library : "*NULL*");
  NaPathAttr a = ServerRecord(destType, drive, library);
  if (ServerDevice(&a, library, device) != 0) return NA_RC_FAILED;
  return naUpdatePath(nullptr, t, admin, a.sourceName, a.destName, &a);
}

int naDefineExtMgrPath(tmTxnDesc* t, const char* admin, int destType, const char* library, const char*,
                       const char* externalManager) {
  if (library == nullptr) return NA_RC_FAILED;
  TRACE(TR_NAPATH, "Defining server to External manager, %s, path.\n", library);
  // The library is both the destination and the library field of this path. No device is set, so
  // the definition has no device to push and keeps a zeroed scope.
  NaPathAttr a = ServerRecord(destType, library, library);
  StrCopyCut(a.externalManager, sizeof a.externalManager, externalManager);
  if (externalManager != nullptr && std::strlen(externalManager) >= sizeof a.externalManager) return NA_RC_FAILED;
  a.mask = 0x180F;
  return naDefinePath(nullptr, t, admin, a.sourceName, a.destName, &a);
}

// Removes the server's internal path once no data mover depends on the destination. An absent path
// counts as success, so the call may be repeated.
int naDeleteServerPath(tmTxnDesc* t, const char* dest, const char* library, int destType, int skipMoverCheck) {
  if (dest == nullptr || t == nullptr) return NA_RC_FAILED;
  if (destType == NA_DEST_DRIVE && (library == nullptr || library[0] == '\0')) return NA_RC_FAILED;
  TRACE(TR_NAPATH, "Deleting server path to drive %s %s\n", dest, library != nullptr ? library : "");
  char fullDest[131];
  NaFixDestName(dest, library, destType, fullDest);
  if (skipMoverCheck == 0) {
    char mover[65] = "";
    int moverSource = NA_SOURCE_DATAMOVER, online = 0;
    int rc = NaFindPathFromDest(t, fullDest, destType, mover, &moverSource, &online);
    if (rc == 0) {
      TRACE(TR_NAPATH, "A path exists from data mover %s to drive %s %s\n", mover, dest,
            library != nullptr ? library : "");
      // While a mover still has a path to this destination, the server's path has to stay. A
      // caller who wants to remove it regardless passes a nonzero skipMoverCheck.
      return NA_RC_PATH_EXISTS;
    }
    if (rc != NA_RC_NO_PATH) return rc;
  }
  NaPathAttr a{};
  int rc = NaGetPathAttr(t, NA_LOCAL_SERVER, fullDest, NA_SOURCE_SERVER, destType, &a);
  if (rc == NA_RC_NO_PATH) return 0;
  if (rc != 0) return rc;
  // A path that is not marked internal was not defined by the system for itself, so it is reported
  // as existing and left alone.
  if (a.internal == 0) return NA_RC_PATH_EXISTS;
  // A fresh record is enough, since naDeletePath takes the types and the library from it and
  // receives the names as arguments.
  NaPathAttr d{};
  d.sourceType = NA_SOURCE_SERVER;
  d.destType = destType;
  StrCopyCut(d.libraryOrNode, sizeof d.libraryOrNode, library);
  d.force = 0;
  return naDeletePath(t, NA_LOCAL_SERVER, dest, &d);
}

// Each path is deleted in a transaction of its own. If one deletion fails, those before it stay
// committed and the remaining ones are not tried.
int naDeleteAllDrivePaths(const char* drive, const char* library) {
  if (drive == nullptr || library == nullptr) return NA_RC_FAILED;
  TRACE(TR_NAPATH, "naDeleteAllDrivepaths: Deleting all Paths for drive %s in library %s\n", drive, library);
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0 || t == nullptr) {
    TRACE(TR_NAPATH, "naDeleteAllDrivepaths: begin transaction failed\n");
    return NA_RC_FAILED;
  }
  // The sources are gathered completely before the first deletion, because the query runs in the
  // transaction that the first deletion ends.
  std::vector<std::string> sources;
  NaPathQuery* q = static_cast<NaPathQuery*>(PK_ALLOC(sizeof(NaPathQuery)));
  if (q == nullptr) {
    tmAbort(t);
    return NA_RC_NO_MEMORY;
  }
  std::memset(q, 0, sizeof *q);
  StrCopyCut(q->destName, sizeof q->destName, drive);
  StrCopyCut(q->library, sizeof q->library, library);
  q->sourceType = NA_SOURCE_SERVER;
  q->destType = NA_DEST_DRIVE;
  int rc = naOpenQueryPath(t, q);
  while (rc == 0 && (rc = naGetNextPath(q)) == 0) {
    // The rows are compared again with the drive, the library and the source type, so that only
    // paths meant by the caller reach the list of deletions.
    if (std::strcmp(q->outLibrary, library) == 0 && std::strcmp(q->outDest, Upper(drive).c_str()) == 0 &&
        std::strcmp(q->outSourceType, "SERVER") == 0)
      sources.emplace_back(q->outSource);
  }
  naCloseQueryPath(q);
  PK_FREE(q);
  // Running out of rows is the normal end of the loop. Any other nonzero code stays in rc and
  // prevents the deletions.
  if (rc == NA_RC_QUERY_END) rc = 0;
  TRACE(TR_NAPATH, "naDeleteAllDrivepaths: query rc = %d, %d paths\n", rc, static_cast<int>(sources.size()));
  for (size_t i = 0; i < sources.size() && rc == 0; ++i) {
    NaPathAttr a{};
    rc = naObtainPathAttr(t, sources[i].c_str(), drive, library, NA_SOURCE_SERVER, NA_DEST_DRIVE, &a);
    TRACE(TR_NAPATH, "naDeleteAllDrivepaths: attributes rc = %d\n", rc);
    if (rc != 0) break;
    a.sourceType = NA_SOURCE_SERVER;
    a.destType = NA_DEST_DRIVE;
    StrCopyCut(a.libraryOrNode, sizeof a.libraryOrNode, library);
    a.force = 0;
    rc = naDeletePath(t, sources[i].c_str(), drive, &a);
    TRACE(TR_NAPATH, "naDeleteAllDrivepaths: delete rc = %d\n", rc);
    if (rc != 0) break;
    outMsgf(1721, sources[i].c_str(), drive);
    rc = na::EndOwnTxn(t);
    // The transaction has ended whatever the result, so the pointer is cleared to keep the cleanup
    // below from ending it twice.
    t = nullptr;
    TRACE(TR_NAPATH, "naDeleteAllDrivepaths: end transaction rc = %d\n", rc);
    if (rc != 0) break;
    // A new transaction is begun after the last source too. The cleanup below then ends it without
    // work in it, as it does the first one when no path was found.
    if (tmBegin(&t) != 0 || t == nullptr) {
      t = nullptr;
      rc = NA_RC_FAILED;
    }
  }
  if (t != nullptr) {
    if (rc != 0)
      tmAbort(t);
    else if (na::EndOwnTxn(t) != 0)
      rc = NA_RC_FAILED;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// World-wide names and initiators
// ---------------------------------------------------------------------------

namespace {

// Splits sixteen hexadecimal digits into two words: "500507630F4A1B2C" gives 0x50050763 and
// 0x0F4A1B2C. Eight digits or fewer fill just the first conversion, so the result is false and
// both words stay 0.
bool ParseWwn(const char* text, uint32_t out[2]) {
  out[0] = out[1] = 0;
  if (text == nullptr) return false;
  unsigned int high = 0, low = 0;
  if (std::sscanf(text, "%08X%08X", &high, &low) != 2) return false;
  out[0] = high;
  out[1] = low;
  return true;
}

}  // namespace

// Changes the target name in the listed LUN scopes (format 1) of every path to this destination,
// whatever the source. The table is not touched, and 0 is returned even if no path matched.
int naUpdatePathWwn(const char* destName, const char* libraryOrNode, const char* wwnHex, int destType) {
  naVars* v = NaGetVars();
  if (v == nullptr || destName == nullptr) return NA_RC_FAILED;
  uint32_t wwn[2];
  // The result is not tested: a null or unreadable text gives 0 and 0, which clears the name in
  // the matching scopes.
  ParseWwn(wwnHex, wwn);
  char full[131];
  NaFixDestName(destName, libraryOrNode, destType, full);
  const char* lib = libraryOrNode != nullptr ? libraryOrNode : "";
  bool changed = false;
  pkAcquireMutex(&v->mutex);
  for (narTargetInfo* p = v->paths; p != nullptr; p = p->next) {
    if (std::strcmp(p->attr.destName, full) != 0 || p->attr.destType != destType ||
        std::strcmp(p->attr.libraryOrNode, lib) != 0 || p->scope == nullptr || p->scope->format != 1)
      continue;
    p->scope->targetWwn[0] = wwn[0];
    p->scope->targetWwn[1] = wwn[1];
    changed = true;
  }
  if (changed) LocalDate(&v->configDate);
  pkReleaseMutex(&v->mutex);
  return 0;
}

// Answers 1 when the data mover at the source of the path has the same world-wide name as the
// path's target. An unknown handle, another kind of source or a mover without a recorded name
// gives 0.
int naIsDmInitiator(uint32_t pathHandle) {
  naVars* v = NaGetVars();
  if (v == nullptr) return 0;
  int answer = 0;
  pkAcquireMutex(&v->mutex);
  narTargetInfo* p = v->paths;
  while (p != nullptr && p->handle != pathHandle) p = p->next;
  narEngineAdr* m = nullptr;
  if (p == nullptr || p->attr.sourceType != NA_SOURCE_DATAMOVER) {
    TRACE(TR_NAPATH, "Path 0x%08X is not from a data mover.\n", pathHandle);
  } else if (FindDataMoverNoDb(p->attr.sourceName, &m) != 0 || m->attr.wwn[0] == '\0') {
    TRACE(TR_NAPATH, "No world-wide name is known for data mover %s.\n", p->attr.sourceName);
  } else if (p->scope != nullptr) {
    char text[17];
    // Both words are padded to eight upper-case digits, because the comparison is by character.
    // 0x50050763 and 0x0F4A1B2C give "500507630F4A1B2C", sixteen characters plus the terminator,
    // whereas without padding the zero before F would be lost.
    std::snprintf(text, sizeof text, "%08X%08X", p->scope->targetWwn[0], p->scope->targetWwn[1]);
    answer = std::strncmp(m->attr.wwn, text, 16) == 0 ? 1 : 0;
  }
  pkReleaseMutex(&v->mutex);
  return answer;
}

// ---------------------------------------------------------------------------
// Scope identifiers
// ---------------------------------------------------------------------------

int getScopeClass(int destType, int32_t* out) {
  // Each scope builder takes its class from here. Data movers and unknown types share the default
  // 9, so the function fails for nothing but a null output.
  if (out == nullptr) return NA_RC_FAILED;
  switch (destType) {
    case NA_DEST_DRIVE: *out = 3; break;
    case NA_DEST_DISK: *out = 2; break;
    case NA_DEST_LIBRARY: *out = 8; break;
    default: *out = 9; break;
  }
  return 0;
}

int NaBuildUNCScope(narTargetInfo* p) {
  if (p == nullptr || p->scope == nullptr) return NA_RC_FAILED;
  narScopeIdentifier& s = *p->scope;
  // The scope is cleared first, so nothing from an earlier LUN or device identifier scope survives
  // the change of format.
  std::memset(&s, 0, sizeof s);
  getScopeClass(p->attr.destType, &s.scopeClass);
  s.format = 4;
  StrCopyCut(s.unc, sizeof s.unc, p->attr.device);
  // The length is taken from the stored copy and not from the device attribute, so it agrees with
  // the text even if the copy was cut.
  s.uncLength = static_cast<uint8_t>(std::strlen(s.unc));
  return 0;
}

int NaGetTargetWwn(tmTxnDesc* t, const char* name, const NaPathAttr* a, uint32_t wwn[2]) {
  // The output is cleared first, so a caller that goes on after an error finds 0 and not an old
  // name. A text that cannot be parsed also leaves 0, but with return code 0, so callers have to
  // test the name itself.
  wwn[0] = wwn[1] = 0;
  char text[65] = "";
  int rc = 0;
  switch (a->destType) {
    case NA_DEST_DRIVE: rc = NaPvrGetDriveWWN(t, a->libraryOrNode, name, text); break;
    case NA_DEST_DISK: {
      NaDiskAttr d{};
      rc = NaGetDiskAttr(t, name, a->libraryOrNode, &d);
      if (rc != 0) OUT_DIAG("Unable to get Disk Attributes, rc=%d~", rc);
      StrCopyCut(text, sizeof text, d.wwn);
      break;
    }
    case NA_DEST_DATAMOVER: {
      NaMoverAttr m{};
      rc = NaGetDataMover(t, name, &m);
      pkWipe(m.password, sizeof m.password);
      if (rc != 0) OUT_DIAG("Unable to get datamover Attributes, rc=%d~", rc);
      StrCopyCut(text, sizeof text, m.wwn);
      break;
    }
    // A library ends here, which is why both scope builders skip the lookup for libraries.
    default: OUT_DIAG("Unknown destination type - %d~", a->destType); return NA_RC_FAILED;
  }
  if (rc != 0) return rc;
  ParseWwn(text, wwn);
  return 0;
}

int NaBuildLunInitScope(tmTxnDesc* t, narTargetInfo* p) {
  if (p == nullptr || p->scope == nullptr) return NA_RC_FAILED;
  narScopeIdentifier& s = *p->scope;
  // The old name has to be saved before the memset below, and it is taken only from a scope that
  // already was format 1. When there is no lookup, it is written back.
  uint32_t wwn[2] = {s.format == 1 ? s.targetWwn[0] : 0u, s.format == 1 ? s.targetWwn[1] : 0u};
  int rc = 0;
  // No world-wide name is recorded for a library: its scope keeps 0.
  if (t != nullptr && p->attr.destType != NA_DEST_LIBRARY)
    rc = NaGetTargetWwn(t, NamePart(p->attr).c_str(), &p->attr, wwn);
  std::memset(&s, 0, sizeof s);
  getScopeClass(p->attr.destType, &s.scopeClass);
  s.format = 1;
  s.targetWwn[0] = wwn[0];
  s.targetWwn[1] = wwn[1];
  s.portId = 0;
  s.initiator[0] = 0;
  // The initiator number fills the second word and the first stays 0, so initiator 7 is stored as
  // 0 and 7.
  s.initiator[1] = static_cast<uint32_t>(p->attr.initiatorId);
  NaParseLun(p->attr.lun, s.lun);
  // The scope is filled in completely even when the lookup failed, with the name 0 in that case.
  // The caller decides from the code whether to keep it.
  return rc;
}

int NaBuildDevIdScope(tmTxnDesc* t, narTargetInfo* p) {
  if (p == nullptr || p->scope == nullptr) return NA_RC_FAILED;
  narScopeIdentifier& s = *p->scope;
  // Unlike the LUN builder, this one starts from 0 and does not carry over an earlier name, so
  // without a transaction the target name ends up 0.
  uint32_t wwn[2] = {0, 0};
  int rc = 0;
  if (t != nullptr && p->attr.destType != NA_DEST_LIBRARY)
    rc = NaGetTargetWwn(t, NamePart(p->attr).c_str(), &p->attr, wwn);
  std::memset(&s, 0, sizeof s);
  getScopeClass(p->attr.destType, &s.scopeClass);
  s.format = 2;
  s.targetWwn[0] = wwn[0];
  s.targetWwn[1] = wwn[1];
  s.codeSet = 2;
  s.association = 3;
  return rc;
}
