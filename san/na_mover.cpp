// Data movers and SAN disks: their rows, the in-memory look-ups by name and
// handle, the choice of a data mover for a NAS or server-free operation and
// the checks of a client's disks; the commit handlers of their deferred
// changes.
#include <cctype>
#include <cstring>
#include <string>

#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "san/na_int.h"
#include "table/tb.h"

namespace {

// The platform's data-mover address look-up: this platform has none (33).
int PlatformMoverAddress(narEngineAdr*) { return 33; }
// The SAN discovery's fill of a mover's address and capabilities from the
// discovered device of the same serial (33 when the SAN shows none).
int DiscoveredMoverAddress(narEngineAdr* m) {
  // The answer goes to locals first, so a failed look-up leaves the mover's address and
  // capabilities as they were.
  int32_t port = 0, bus = 0, target = 0, lun = 0;
  uint32_t capabilities[11] = {};
  int rc = NaFindDMScsiAddr(&m->attr, &port, &bus, &target, &lun, capabilities);
  if (rc != 0) return rc;
  m->port = port;
  m->bus = bus;
  m->target = target;
  // The look-up delivers one LUN number, so only the first of the four levels is set.
  m->lun[0] = lun;
  // The local array and words both have 11 elements. The length is taken from the local one, so
  // the two must stay equal in size.
  if (m->capabilities != nullptr) std::memcpy(m->capabilities->words, capabilities, sizeof capabilities);
  return 0;
}
// The running server-free sessions through a mover: the server-free
// component of this program runs none.
int ServerFreeSessionCount(const char*, int* count) {
  *count = 0;
  return 0;
}

// Releases a mover that is in no list, together with the capability block it owns. The password is
// wiped before the memory goes back. Null is accepted, so the end handlers can pass an empty
// record's pointer.
void FreeMover(narEngineAdr* m) {
  if (m == nullptr) return;
  pkWipe(m->attr.password, sizeof m->attr.password);
  if (m->capabilities != nullptr) PK_FREE(m->capabilities);
  PK_FREE(m);
}

}  // namespace

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------

int NaGetDataMover(tmTxnDesc* t, const char* name, NaMoverAttr* out) {
  // Reads one row by its key, in a transaction that the caller provides and locks. The result
  // includes the stored password, so whoever receives it has to wipe it after use. out is written
  // only on success.
  TRACE(TR_NAMOVER, "Get datamover attributes (%s)\n", name);
  TableHandle* h = nullptr;
  int rc = tbOpen(t, NA_TBL_MOVER, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, NA_TBL_MOVER);
    return NA_RC_FAILED;
  }
  ColumnVector row[NA_MOVER_COLUMNS] = {};
  // The same vector carries the key in and the row out.
  row[0] = tbStringColumn(name);
  char buffer[TB_ROW_BUFFER_SIZE];
  // Any fetch failure is answered as a missing mover, not only a row that was not found.
  if (tbFetch(h, row, buffer, sizeof buffer) != 0) return NA_RC_NO_MOVER;
  NaMoverAttr a{};
  bool fits = na::CopyColumn(row[0], a.name, sizeof a.name);
  a.dataFormat = tbIntColumn(row[8], 0);
  a.online = tbIntColumn(row[9], 0);
  if (tbIntColumn(row[1], 0) == NA_DM_SCSI) {
    a.type = NA_DM_SCSI;
    fits = fits && na::CopyColumn(row[2], a.wwn, sizeof a.wwn) && na::CopyColumn(row[6], a.serial, sizeof a.serial);
    a.copyThreads = tbIntColumn(row[7], 0);
  } else {
    // Every stored type other than SCSI is read as NAS, and the type handed back is NA_DM_NAS
    // whatever number the row holds.
    a.type = NA_DM_NAS;
    fits = fits && na::CopyColumn(row[2], a.hlAddress, sizeof a.hlAddress) &&
           na::CopyColumn(row[4], a.userId, sizeof a.userId) &&
           na::CopyColumn(row[5], a.password, sizeof a.password);
    a.llAddress = tbIntColumn(row[3], 0);
  }
  // One value that is too long refuses the whole row, and out keeps its former content.
  if (!fits) {
    pkWipe(a.password, sizeof a.password);
    return NA_RC_FAILED;
  }
  *out = a;
  pkWipe(a.password, sizeof a.password);
  return 0;
}

namespace {

// Reads the mover's row in the caller's or an own transaction under the
// shared universe lock: the row's code, 2 or 3.
int ReadMover(tmTxnDesc* caller, const char* name, NaMoverAttr* out) {
  tmTxnDesc* t = nullptr;
  bool own = false;
  if (int locked = na::UseLockedTxn(caller, &t, &own); locked != 0) return locked;
  int rc = NaGetDataMover(t, name, out);
  // A failed read aborts only an own transaction; a caller's stays open for the caller to decide.
  if (rc != 0) {
    if (own) tmAbort(t);
    return rc;
  }
  // When this commit fails, out is already filled although the code is nonzero. Callers with a
  // local copy therefore have to wipe the password before they look at the code.
  return own ? na::EndOwnTxn(t) : 0;
}

}  // namespace

// Keeps a failed check apart from a missing mover: NA_RC_FAILED and NA_RC_LOCK are passed on, any
// other error becomes NA_RC_NOT_FOUND. online is set to 0 at the start, so it is nonzero only
// together with code 0.
int naTestDatamover(tmTxnDesc* t, const char* name, int* online) {
  if (online != nullptr) *online = 0;
  if (name == nullptr) return NA_RC_NOT_FOUND;
  NaMoverAttr a{};
  int rc = ReadMover(t, name, &a);
  pkWipe(a.password, sizeof a.password);
  if (rc == NA_RC_FAILED || rc == NA_RC_LOCK) return rc;
  if (rc != 0) return NA_RC_NOT_FOUND;
  if (online != nullptr) *online = a.online;
  return 0;
}

// Turns every failure, a refused lock included, into NA_RC_NO_MOVER; naTestDatamover is the call
// that tells them apart. On success out holds the password, which the caller has to wipe.
int naObtainDmAttr(tmTxnDesc* t, const char* name, NaMoverAttr* out) {
  if (name == nullptr || out == nullptr) return NA_RC_NO_MOVER;
  int rc = ReadMover(t, name, out);
  return rc == 0 ? 0 : NA_RC_NO_MOVER;
}

// Has no transaction to pass on, so the row is read in one of its own. The whole row is fetched
// for the type alone, hence the wipe of the password.
int naGetDMType(const char* name, int* type) {
  NaMoverAttr a{};
  int rc = naObtainDmAttr(nullptr, name, &a);
  pkWipe(a.password, sizeof a.password);
  if (rc != 0) return rc;
  if (type != nullptr) *type = a.type;
  return 0;
}

// Takes no lock and never ends the transaction; both are the caller's part. A missing row gives
// NA_RC_BAD_DISK, while other fetch errors and values that are too long give NA_RC_FAILED. out is
// written only on success.
int NaGetDiskAttr(tmTxnDesc* t, const char* diskName, const char* nodeName, NaDiskAttr* out) {
  TRACE(TR_NADISK, "Get disk attributes (%s %s)\n", nodeName, diskName);
  TableHandle* h = nullptr;
  int rc = na::OpenAllRows(t, NA_TBL_DISK, &h);
  if (rc != 0) return rc;
  ColumnVector row[NA_DISK_COLUMNS] = {};
  // The key order is disk name, then node name, the same as in initDiskDesc.
  row[0] = tbStringColumn(diskName);
  row[1] = tbStringColumn(nodeName);
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return NA_RC_BAD_DISK;
  if (rc != 0) return NA_RC_FAILED;
  NaDiskAttr a{};
  if (!na::CopyColumn(row[0], a.diskName, sizeof a.diskName) ||
      !na::CopyColumn(row[1], a.nodeName, sizeof a.nodeName) || !na::CopyColumn(row[2], a.wwn, sizeof a.wwn) ||
      !na::CopyColumn(row[3], a.serial, sizeof a.serial))
    return NA_RC_FAILED;
  a.online = tbIntColumn(row[5], 0);
  *out = a;
  return 0;
}

// ---------------------------------------------------------------------------
// In-memory look-ups
// ---------------------------------------------------------------------------

int FindDataMoverNoDb(const char* name, narEngineAdr** out) {
  // out receives a pointer to the list entry itself, so it is good only as long as the mutex is
  // held. The comparison is exact, letter case included, and a missing anchor counts as an empty
  // list.
  naVars* v = NaGetVars();
  for (narEngineAdr* m = v != nullptr ? v->movers : nullptr; m != nullptr; m = m->next)
    if (std::strcmp(m->attr.name, name) == 0) {
      if (out != nullptr) *out = m;
      return 0;
    }
  return NA_RC_NO_MOVER;
}

// Takes the node before the disk, the reverse of NaGetDiskAttr. Both are plain strings, so swapped
// arguments would compile and merely find nothing. Both have to match, since the name alone does
// not identify a disk.
int FindDiskNoDb(const char* nodeName, const char* diskName, naDiskDesc** out) {
  naVars* v = NaGetVars();
  for (naDiskDesc* d = v != nullptr ? v->disks : nullptr; d != nullptr; d = d->next)
    if (std::strcmp(d->attr.diskName, diskName) == 0 && std::strcmp(d->attr.nodeName, nodeName) == 0) {
      if (out != nullptr) *out = d;
      return 0;
    }
  return NA_RC_NO_DISK;
}

namespace {

// Finds one mover by handle or by name and runs body on it under the mutex, so a commit cannot
// free the descriptor meanwhile. body has to copy out what it needs and must not keep the pointer.
// name is read only when byHandle is false, so look-ups by handle may pass null.
template <typename Body>
int WithMover(bool byHandle, const char* name, uint32_t handle, Body body) {
  naVars* v = NaGetVars();
  if (v == nullptr) return NA_RC_NO_MOVER;
  int rc = NA_RC_NO_MOVER;
  pkAcquireMutex(&v->mutex);
  for (narEngineAdr* m = v->movers; m != nullptr; m = m->next) {
    if (byHandle ? m->handle == handle : std::strcmp(m->attr.name, name) == 0) {
      body(m);
      rc = 0;
      break;
    }
  }
  pkReleaseMutex(&v->mutex);
  return rc;
}

}  // namespace

// handle is written only when the mover is found; otherwise it keeps its value.
int naGetDMHandle(const char* name, uint32_t* handle) {
  if (name == nullptr || handle == nullptr) return NA_RC_FAILED;
  TRACE(TR_NAMOVER, "Get datamover handle (%s)\n", name);
  return WithMover(false, name, 0, [&](narEngineAdr* m) { *handle = m->handle; });
}

// name needs 65 bytes and keeps its content when no mover has the handle.
int naGetDMNameViaHandle(uint32_t handle, char* name) {
  if (name == nullptr) return NA_RC_FAILED;
  // Under the mutex: a commit may free the descriptor meanwhile.
  return WithMover(true, nullptr, handle, [&](narEngineAdr* m) { StrCopyCut(name, 65, m->attr.name); });
}

void naGetDMName(const narEngineAdr* mover, char* name) {
  if (mover == nullptr || name == nullptr) return;
  StrCopyCut(name, 65, mover->attr.name);
}

// A mover without a capability block answers 0 for both sizes, and the call still succeeds. Either
// output may be null.
int naGetDMSizes(uint32_t handle, uint32_t* maxInline, uint32_t* maxHeld) {
  return WithMover(true, nullptr, handle, [&](narEngineAdr* m) {
    if (maxInline != nullptr) *maxInline = m->capabilities != nullptr ? m->capabilities->words[4] : 0;
    if (maxHeld != nullptr) *maxHeld = m->capabilities != nullptr ? m->capabilities->words[5] : 0;
  });
}

int NaGetDmWwn(const char* name, char* wwn) {
  narEngineAdr* m = nullptr;
  if (name == nullptr || FindDataMoverNoDb(name, &m) != 0) return NA_RC_NO_MOVER;
  // wwn needs 17 bytes, 16 characters and the terminator. With a null wwn the call only tells
  // whether the mover exists.
  if (wwn != nullptr) StrCopyCut(wwn, 17, m->attr.wwn);
  return 0;
}

// Accepts a mover whose SCSI address is known and otherwise asks the platform for one.
// PlatformMoverAddress answers 33, so a mover without an address gives 33 here and resolved stays
// 0. The SAN discovery is not asked; naInitDmAddr does that.
int NaIsDatamoverValid(const char* name, int* resolved) {
  naVars* v = NaGetVars();
  if (v == nullptr || name == nullptr) return NA_RC_NO_MOVER;
  if (resolved != nullptr) *resolved = 0;
  pkAcquireMutex(&v->mutex);
  narEngineAdr* m = nullptr;
  if (FindDataMoverNoDb(name, &m) != 0) {
    pkReleaseMutex(&v->mutex);
    TRACE(TR_NAMOVER, "Could not find datamover %s\n", name);
    return NA_RC_NO_MOVER;
  }
  // Descriptors start zeroed, so an address of four zeros counts as not yet known. One nonzero
  // part is enough, for example target 3 with the rest 0.
  if (m->port != 0 || m->bus != 0 || m->target != 0 || m->lun[0] != 0) {
    pkReleaseMutex(&v->mutex);
    return 0;
  }
  int rc = PlatformMoverAddress(m);
  pkReleaseMutex(&v->mutex);
  // The mutex is released, so m may be freed by a commit and is not used from here on; the trace
  // takes the caller's name.
  if (rc != 0) {
    TRACE(TR_NAMOVER, "Could not get the datamover's scsi addr - %s\n", name);
    return rc;
  }
  if (resolved != nullptr) *resolved = 1;
  return 0;
}

// Fills in the addresses of the SCSI movers in ascending order of handle: with 9, 4 and 7 in the
// list it visits 4, 7 and 9, then finds none above 9 and ends. A mover without an answer is traced
// and passed over, so the result is 0 in any case.
int naInitDmAddr() {
  naVars* v = NaGetVars();
  if (v == nullptr) return 0;
  // Each look-up is asked for one mover at a time; the walk goes on by
  // handle, so a mover removed meanwhile is simply not found.
  uint32_t after = 0;
  for (;;) {
    pkAcquireMutex(&v->mutex);
    narEngineAdr* next = nullptr;
    for (narEngineAdr* m = v->movers; m != nullptr; m = m->next)
      if (m->attr.type == NA_DM_SCSI && m->handle > after && (next == nullptr || m->handle < next->handle))
        next = m;
    if (next == nullptr) {
      pkReleaseMutex(&v->mutex);
      return 0;
    }
    // Advanced before the look-up, so a mover that fails is not tried again and the loop comes to
    // its end.
    after = next->handle;
    char name[65];
    // Copied under the mutex, because the trace below runs after the release, when next may be
    // gone.
    StrCopyCut(name, sizeof name, next->attr.name);
    int rc = PlatformMoverAddress(next);
    // The discovery is asked only after the platform's 33. It writes into the descriptor, so the
    // mutex has to be held until it returns.
    if (rc == 33) rc = DiscoveredMoverAddress(next);
    pkReleaseMutex(&v->mutex);
    if (rc != 0) TRACE(TR_NAMOVER, "Could not get the datamover's scsi addr - %s\n", name);
  }
}

// ---------------------------------------------------------------------------
// Choosing a data mover
// ---------------------------------------------------------------------------

int naObtainDmName(const char* nodeName, int type, const char* const* diskNames, const char* library,
                   const char* drive, char* moverName) {
  // moverName needs 65 bytes and is emptied first, so a later failure leaves it empty. For SCSI
  // the choice is the first mover in list order that is online, has online paths to both the disk
  // and the drive, and is below its session limit.
  if (moverName == nullptr || nodeName == nullptr) return NA_RC_FAILED;
  moverName[0] = '\0';
  TRACE(TR_NAMOVER, "Get datamover name, node %s, type %d \n", nodeName, type);
  // A NAS mover bears the name of its node, so reading its row is the whole check; whether it is
  // online is not looked at.
  if (type == NA_DM_NAS) {
    NaMoverAttr a{};
    int rc = naObtainDmAttr(nullptr, nodeName, &a);
    pkWipe(a.password, sizeof a.password);
    if (rc != 0) return rc;
    StrCopyCut(moverName, 65, nodeName);
    return 0;
  }
  // A type that is neither NAS nor SCSI succeeds with an empty name, so the caller has to look at
  // the name as well as the code.
  if (type != NA_DM_SCSI) return 0;
  // Only the first disk name takes part in the choice. Missing names become empty texts, so that
  // the calls and messages below get no null.
  const char* disk = diskNames != nullptr && diskNames[0] != nullptr ? diskNames[0] : "";
  const char* lib = library != nullptr ? library : "";
  const char* drv = drive != nullptr ? drive : "";
  char diskDest[131], driveDest[131];
  NaFixDestName(disk, nodeName, NA_DEST_DISK, diskDest);
  NaFixDestName(drv, lib, NA_DEST_DRIVE, driveDest);
  naVars* v = NaGetVars();
  if (v != nullptr) {
    uint32_t after = 0;
    bool first = true;
    // The walk goes from the head; it resumes after the mover last looked
    // at, since the mutex is given up while the session count is asked.
    for (;;) {
      pkAcquireMutex(&v->mutex);
      narEngineAdr* m = v->movers;
      if (!first) {
        while (m != nullptr && m->handle != after) m = m->next;
        if (m != nullptr) m = m->next;
      }
      first = false;
      char name[65] = "";
      int copyThreads = 0;
      for (; m != nullptr; m = m->next) {
        // Noted before the checks, so a resumed walk also passes the movers refused here. The
        // handle is kept instead of the pointer because the descriptor may be freed while the
        // mutex is released.
        after = m->handle;
        if (m->attr.online == 0) {
          TRACE(TR_NAMOVER, "Datamover %s is not online\n", m->attr.name);
          continue;
        }
        narTargetInfo* p = nullptr;
        // A missing path is only traced and the next mover is tried, whereas a path that is
        // defined but offline is reported with a message.
        if (NaFindPathNoDb(m->attr.name, diskDest, NA_SOURCE_DATAMOVER, NA_DEST_DISK, &p) != 0) {
          TRACE(TR_NAMOVER, "No path found from %s to %s,%s\n", m->attr.name, nodeName, disk);
          continue;
        }
        if (p->attr.online == 0) {
          outMsgf(1743, m->attr.name, nodeName, disk);
          continue;
        }
        if (NaFindPathNoDb(m->attr.name, driveDest, NA_SOURCE_DATAMOVER, NA_DEST_DRIVE, &p) != 0) {
          TRACE(TR_NAMOVER, "No path found from %s to %s,%s\n", m->attr.name, lib, drv);
          continue;
        }
        if (p->attr.online == 0) {
          outMsgf(1746, m->attr.name, lib, drv);
          continue;
        }
        // Name and limit are copied out, as m must not be used after the mutex is released.
        StrCopyCut(name, sizeof name, m->attr.name);
        copyThreads = m->attr.copyThreads;
        break;
      }
      pkReleaseMutex(&v->mutex);
      // An empty name means that the list ran out without a candidate, which leads to the common
      // message at the end.
      if (name[0] == '\0') break;
      int count = 0;
      if (ServerFreeSessionCount(name, &count) != 0) {
        TRACE(TR_NAMOVER, "Could not get datamover %s session count.\n", name);
        continue;
      }
      // A negative copyThreads sets no limit. With the count of 0 delivered here, a limit of 1
      // lets the mover through (0 >= 1 is false), while a limit of 0 bars it (0 >= 0 is true).
      if (copyThreads >= 0 && count >= copyThreads) {
        TRACE(TR_NAMOVER, "Session count, %d, exceeded for datamover %s.\n", count, name);
        outMsgf(1766, name);
        continue;
      }
      StrCopyCut(moverName, 65, name);
      return 0;
    }
  }
  TRACE(TR_NAMOVER, "An online path from a datamover to both %s,%s and %s,%s cannot found.\n", nodeName, disk, lib,
        drv);
  outMsgf(1767, nodeName, disk, lib, drv);
  return NA_RC_NO_MOVER;
}

// Without disk, library and drive this form suits NAS, where the node name decides alone. For SCSI
// the search would run with an empty disk, library and drive name.
int naObtainDmName(const char* nodeName, int purpose, char* name) {
  return naObtainDmName(nodeName, purpose, nullptr, nullptr, nullptr, name);
}

// ---------------------------------------------------------------------------
// Disks of a client
// ---------------------------------------------------------------------------

int naGetDiskHandle(tmTxnDesc*, const char* moverName, const char* nodeName, const char* const* diskNames,
                    int count, NaClientDiskInfo* info, const char* const* serials, const int32_t* luns) {
  // Checks each client disk against the path and the disk in memory. info works both ways: the
  // block length comes in, and the handle goes out, which is that of the path and not of the disk.
  // The first disk that fails ends the loop; entries filled before it stay filled.
  naVars* v = NaGetVars();
  if (v == nullptr || moverName == nullptr || nodeName == nullptr || diskNames == nullptr || info == nullptr ||
      serials == nullptr || luns == nullptr || count < 0)
    return NA_RC_FAILED;
  TRACE(TR_NADISK, "Get disk handle (%s %s)\n", nodeName, count > 0 ? diskNames[0] : "");
  bool changed = false;
  int rc = 0;
  // Held over the whole loop, so the path and disk entries found below cannot be freed while they
  // are compared and changed.
  pkAcquireMutex(&v->mutex);
  pkSignalCondition(&v->discoveryWake);
  for (int i = 0; i < count && rc == 0; ++i) {
    const char* disk = diskNames[i];
    char dest[131];
    NaFixDestName(disk, nodeName, NA_DEST_DISK, dest);
    narTargetInfo* p = nullptr;
    if (NaFindPathNoDb(moverName, dest, NA_SOURCE_DATAMOVER, NA_DEST_DISK, &p) != 0) {
      outMsgf(1758, nodeName, disk);
      rc = NA_RC_BAD_DISK;
      break;
    }
    if (p->attr.online == 0) {
      outMsgf(1743, moverName, nodeName, disk);
      rc = NA_RC_BAD_DISK;
      break;
    }
    // A path without a scope counts as LUN 0. Only the first LUN level is compared.
    const int recorded = p->scope != nullptr ? p->scope->lun[0] : 0;
    if (luns[i] != recorded) {
      TRACE(TR_NADISK, "Lun incorrect for disk %s %s, expected=%d, actual=%d\n", nodeName, disk, recorded, luns[i]);
      outMsgf(1740, nodeName, disk, luns[i], recorded);
      rc = NA_RC_BAD_DISK;
      break;
    }
    naDiskDesc* d = nullptr;
    if (FindDiskNoDb(nodeName, disk, &d) != 0) {
      OUT_DIAG("Disk %s %s not found when a path exists.~", nodeName, disk);
      rc = NA_RC_BAD_DISK;
      break;
    }
    std::string serial = serials[i] != nullptr ? serials[i] : "";
    // Only the client's serial is raised to upper case: ab12 matches a stored AB12, but a stored
    // lower-case letter would never match. The unsigned cast keeps bytes from 0x80 up within the
    // range toupper accepts.
    for (char& c : serial) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (serial != d->attr.serial) {
      TRACE(TR_NADISK, "Serial number incorrect for disk %s %s, Expected %s, Actual %s\n", nodeName, disk,
            d->attr.serial, serial.c_str());
      outMsgf(1741, nodeName, disk, serial.c_str(), d->attr.serial);
      rc = NA_RC_BAD_DISK;
      break;
    }
    info[i].handle = p->handle;
    // A path still at the 512 set by initPathDesc takes over a client's 4096 and marks the
    // configuration as changed; the same call again finds 4096 and changes nothing.
    if (info[i].blockLength != p->blockLength) {
      p->blockLength = info[i].blockLength;
      changed = true;
    }
  }
  // Also done when a later disk failed, because an earlier path may have been changed by then. The
  // new date makes naTestConfig hand the lists out again to callers that come with the old one.
  if (changed) LocalDate(&v->configDate);
  pkReleaseMutex(&v->mutex);
  return rc;
}

// Expects the handle that naGetDiskHandle put into info. Only the path list is searched, so the
// handle of a disk descriptor is not found here.
int naGetDiskBS(uint32_t pathHandle, int32_t* blockLength) {
  if (pathHandle == 0) {
    OUT_DIAG("Invalid disk handle.~");
    return NA_RC_FAILED;
  }
  naVars* v = NaGetVars();
  if (v == nullptr) return NA_RC_BAD_DISK;
  int rc = NA_RC_BAD_DISK;
  pkAcquireMutex(&v->mutex);
  for (narTargetInfo* p = v->paths; p != nullptr; p = p->next)
    if (p->handle == pathHandle) {
      if (blockLength != nullptr) *blockLength = p->blockLength;
      rc = 0;
      break;
    }
  pkReleaseMutex(&v->mutex);
  return rc;
}

// Gives 1 only if each disk is both defined and online, so a count of 0 gives 1, while null
// arguments give 0. With report set the loop goes on after a bad disk, so that each one gets its
// message.
int naDisksExist(const char* nodeName, const char* const* diskNames, int count, int report) {
  naVars* v = NaGetVars();
  if (nodeName == nullptr || diskNames == nullptr) return 0;
  int all = 1;
  for (int i = 0; i < count; ++i) {
    int state = 0;  // 0 undefined, 1 offline, 2 usable
    if (v != nullptr) {
      // Taken for one disk at a time and released before the messages, so no other thread waits
      // for the mutex during output.
      pkAcquireMutex(&v->mutex);
      naDiskDesc* d = nullptr;
      if (FindDiskNoDb(nodeName, diskNames[i], &d) == 0) state = d->attr.online != 0 ? 2 : 1;
      pkReleaseMutex(&v->mutex);
    }
    if (state == 2) continue;
    all = 0;
    if (report == 0) continue;
    if (state == 0) {
      // Message 1754 takes node and disk as a single text, unlike 1742 below, which takes two.
      std::string both = std::string(nodeName) + " " + diskNames[i];
      outMsgf(1754, both.c_str());
    } else {
      outMsgf(1742, nodeName, diskNames[i]);
    }
  }
  return all;
}

// ---------------------------------------------------------------------------
// Commit handlers of data movers and disks
// ---------------------------------------------------------------------------

void NaEndDefineDataMover(naTxnDesc* r, int aborted) {
  naVars* v = NaGetVars();
  // The descriptor has not been linked yet, so a define that is not committed is undone by freeing
  // it. On commit the list becomes its owner.
  if (aborted != 0 || v == nullptr) {
    FreeMover(r->mover);
  } else if (r->mover != nullptr) {
    TRACE(TR_NAMOVER, "Commiting the define datamover for %s\n", r->mover->attr.name);
    pkAcquireMutex(&v->mutex);
    r->mover->next = v->movers;
    v->movers = r->mover;
    // A new date tells callers of naTestConfig that the lists they know are out of date.
    LocalDate(&v->configDate);
    pkReleaseMutex(&v->mutex);
  }
  r->mover = nullptr;
}

// r->mover only carries new values, with a mask of the fields that count, and is never linked. The
// live entry is found by name and changed in place, so its handle and its position in the list
// stay the same.
void NaEndUpdDataMover(naTxnDesc* r, int aborted) {
  naVars* v = NaGetVars();
  narEngineAdr* n = r->mover;
  if (aborted == 0 && v != nullptr && n != nullptr) {
    TRACE(TR_NAMOVER, "Committing the update datamoverfor %s\n", n->attr.name);
    const uint32_t mask = n->attr.mask;
    pkAcquireMutex(&v->mutex);
    narEngineAdr* m = nullptr;
    if (FindDataMoverNoDb(n->attr.name, &m) == 0) {
      NaMoverAttr& a = m->attr;
      if ((mask & NA_DM_MASK_WWN) != 0) StrCopyCut(a.wwn, sizeof a.wwn, n->attr.wwn);
      // Address and capabilities belong to the device with this serial, so they are replaced
      // together with it. The live mover takes over the block; clearing n->capabilities keeps
      // FreeMover below from freeing what is now in use.
      if ((mask & NA_DM_MASK_SERIAL) != 0) {
        StrCopyCut(a.serial, sizeof a.serial, n->attr.serial);
        m->port = n->port;
        m->bus = n->bus;
        m->target = n->target;
        m->lun[0] = n->lun[0];
        if (m->capabilities != nullptr) PK_FREE(m->capabilities);
        m->capabilities = n->capabilities;
        n->capabilities = nullptr;
      }
      if ((mask & NA_DM_MASK_COPYTHREADS) != 0) a.copyThreads = n->attr.copyThreads;
      if ((mask & NA_DM_MASK_HLADDRESS) != 0) StrCopyCut(a.hlAddress, sizeof a.hlAddress, n->attr.hlAddress);
      if ((mask & NA_DM_MASK_LLADDRESS) != 0) a.llAddress = n->attr.llAddress;
      if ((mask & NA_DM_MASK_USERID) != 0) StrCopyCut(a.userId, sizeof a.userId, n->attr.userId);
      if ((mask & NA_DM_MASK_PASSWORD) != 0) StrCopyCut(a.password, sizeof a.password, n->attr.password);
      if ((mask & NA_DM_MASK_ONLINE) != 0) a.online = n->attr.online;
      LocalDate(&v->configDate);
    }
    pkReleaseMutex(&v->mutex);
  }
  // Runs after a commit and an abort alike, as the carrier is not needed in either case.
  FreeMover(n);
  r->mover = nullptr;
}

// The record holds just the name, so an abort has nothing to free, and the list has not been
// touched before this point.
void NaEndDeleteDataMover(naTxnDesc* r, int aborted) {
  naVars* v = NaGetVars();
  if (aborted != 0 || v == nullptr) {
    r->deletedMover[0] = '\0';
    return;
  }
  TRACE(TR_NAMOVER, "Committing the delete datamover for %s\n", r->deletedMover);
  pkAcquireMutex(&v->mutex);
  // at points to the link that leads to an entry, so the head is removed in the same way as one in
  // the middle. The link is redirected before the entry is freed.
  for (narEngineAdr** at = &v->movers; *at != nullptr; at = &(*at)->next)
    if (std::strcmp((*at)->attr.name, r->deletedMover) == 0) {
      narEngineAdr* gone = *at;
      *at = gone->next;
      FreeMover(gone);
      LocalDate(&v->configDate);
      break;
    }
  pkReleaseMutex(&v->mutex);
}

// Follows NaEndDefineDataMover, except that configDate stays as it is: naTestConfig hands out
// movers and paths, not disks.
void NaEndDefineDisk(naTxnDesc* r, int aborted) {
  naVars* v = NaGetVars();
  if (aborted != 0 || v == nullptr) {
    if (r->disk != nullptr) PK_FREE(r->disk);
  } else if (r->disk != nullptr) {
    TRACE(TR_NADISK, "Commiting the define for disk %s\n", r->disk->attr.diskName);
    pkAcquireMutex(&v->mutex);
    r->disk->next = v->disks;
    v->disks = r->disk;
    pkReleaseMutex(&v->mutex);
  }
  r->disk = nullptr;
}

void NaEndUpdateDisk(naTxnDesc* r, int aborted) {
  naVars* v = NaGetVars();
  naDiskDesc* n = r->disk;
  if (aborted == 0 && v != nullptr && n != nullptr) {
    TRACE(TR_NADISK, "Commiting the update for disk %s\n", n->attr.diskName);
    const uint16_t mask = n->attr.mask;
    // Carries the result out of the locked part, since the paths are updated after the release. It
    // stays false when the disk is no longer in the list.
    bool wwnChanged = false;
    pkAcquireMutex(&v->mutex);
    naDiskDesc* d = nullptr;
    if (FindDiskNoDb(n->attr.nodeName, n->attr.diskName, &d) == 0) {
      if ((mask & NA_DISK_MASK_WWN) != 0) {
        StrCopyCut(d->attr.wwn, sizeof d->attr.wwn, n->attr.wwn);
        wwnChanged = true;
      }
      if ((mask & NA_DISK_MASK_SERIAL) != 0) StrCopyCut(d->attr.serial, sizeof d->attr.serial, n->attr.serial);
      if ((mask & NA_DISK_MASK_ONLINE) != 0) d->attr.online = n->attr.online;
    }
    pkReleaseMutex(&v->mutex);
    // The paths to the disk take the new target name; that walk takes the
    // mutex itself.
    if (wwnChanged) naUpdatePathWwn(n->attr.diskName, n->attr.nodeName, n->attr.wwn, NA_DEST_DISK);
  }
  // Freed last, because naUpdatePathWwn is given the names and the wwn straight from it.
  if (n != nullptr) PK_FREE(n);
  r->disk = nullptr;
}

// Here r->disk is compared with the live list entries themselves, so it is no separate copy. An
// abort must leave it alone, in contrast to NaEndDefineDisk, which frees it.
void NaEndDeleteDisk(naTxnDesc* r, int aborted) {
  naVars* v = NaGetVars();
  if (aborted != 0 || v == nullptr || r->disk == nullptr) return;
  pkAcquireMutex(&v->mutex);
  // Looks for the entry by address instead of by name and frees it only when it is found in the
  // list.
  for (naDiskDesc** at = &v->disks; *at != nullptr; at = &(*at)->next)
    if (*at == r->disk) {
      *at = r->disk->next;
      PK_FREE(r->disk);
      break;
    }
  pkReleaseMutex(&v->mutex);
  r->disk = nullptr;
}
