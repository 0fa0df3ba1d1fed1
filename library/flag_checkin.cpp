// Check-in and labelling of a 661X library: a named volume (with the
// operator's help when the library does not hold it yet) or every new
// volume of the library's categories, with or without a label check, and
// the labelling of volumes with or without a check-in.
#include <cstdio>
#include <cstring>
#include <string>

#include "device/ps_ext.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/flag_int.h"
#include "library/mm_int.h"
#include "table/tb.h"

using namespace mm::flag;

namespace {

constexpr int kPrepareSeconds = 60;
// Means that the volume kept the label it had. The labelling functions treat it as a volume not
// labelled, but not as a failure.
constexpr int kLabelExists = 211;

// Any value but 0 counts as cancelled, so the end code of an operator request can be stored in the
// same flag.
bool Cancelled(MutexHandle* mutex, const int32_t* flag) {
  pkAcquireMutex(mutex);
  const bool c = *flag != 0;
  pkReleaseMutex(mutex);
  return c;
}

// The insert category counts too, since a cartridge just put into the library has not yet been
// given the private or scratch category.
bool Ours(const MmsLibDesc* lib, uint16_t category) {
  return category == FLAG_CAT_INSERT || category == lib->privateCategory || category == lib->scratchCategory;
}

// The library may still report such a volume although it is on its way out, so the manual
// functions treat it like one that is absent and ask the operator for it.
bool Ejected(uint16_t category) { return category == FLAG_CAT_EJECT || category == FLAG_CAT_BULK; }

// The result is dropped on purpose: the callers have their own outcome to report, and a failed
// eject does not change it.
void Eject(MmsLibDesc* lib, const char* volume) { (void)LibSetVolCat(lib, volume, 0, FLAG_CAT_EJECT); }

// Used after a failed dismount, when the recorded state can no longer be relied on because the
// cartridge may still be in the drive.
void ForgetDrive(MmsDriveDesc* drive) {
  MmsLockMutex();
  drive->state = MMS_DRIVE_UNKNOWN;
  MmsUnlockMutex();
}

bool Offline(MmsDriveDesc* drive) {
  MmsLockMutex();
  const bool off = drive->online == 0;
  MmsUnlockMutex();
  return off;
}

// Asks the operator to put the volume into the library (a request of kind
// 8) and waits until the library holds it in one of this server's
// categories or the request ends: 0 with the category and device type, the
// failure code after message 8846 for a foreign category, or 131. `*ended`
// with `*state` when the request ended (cancelled, or its mount wait ran out).
int AskForVolume(MmsLibDesc* lib, const char* volume, int mountWait, void* waiter, int failure, uint16_t* category,
                 int* devType, int32_t* requestNumber, bool* ended, int* state) {
  *ended = false;
  // The global mutex guards the request's fields and is the one the wait below releases. It is
  // dropped around the library query, so other work is not held up by it.
  MmsLockMutex();
  OpRequest* request = nullptr;
  if (OpReqStart(8, FLAG_DEVTYPE_UNKNOWN, 0, volume, static_cast<int>(std::strlen(volume)), 1, mountWait, 0, nullptr,
                 lib, waiter, &request) != 0 ||
      request == nullptr) {
    MmsUnlockMutex();
    return MMS_RC_NO_MEMORY;
  }
  if (requestNumber != nullptr) *requestNumber = request->reqNum;
  bool found = false;
  int rc = 0;
  while (!found && rc == 0 && request->cancelled == 0) {
    request->inProgress = 0;
    // The flags are tested again after each wake, as a condition wait can return without a signal.
    while (request->wakeUp == 0 && request->cancelled == 0)
      pkWaitCondition(&request->wakeCondition, &MmsGetGlobals()->mutex);
    // Cleared before the mutex is released for the query. A wake that arrives during the query
    // then stays set, and the next pass queries again instead of waiting.
    request->wakeUp = 0;
    if (request->cancelled != 0) break;
    MmsUnlockMutex();
    const int q = LibQueryVolData(lib, volume, category, devType);
    MmsLockMutex();
    // A failed query or a volume in an eject category matches neither branch, so the loop goes
    // back to waiting for the operator.
    if (q == 0 && Ours(lib, *category)) {
      found = true;
    } else if (q == 0 && !Ejected(*category)) {
      outMsgf(8846, volume, lib->name);
      rc = failure;
    }
  }
  *ended = request->cancelled != 0;
  *state = request->rc;
  // The outcome was copied out just above because the request must not be read once it has been
  // stopped.
  OpReqStop(request);
  MmsUnlockMutex();
  // An ended request takes precedence over the query result, even when the volume was found in the
  // same pass. Callers therefore test `ended` before relying on the 0.
  return *ended ? 0 : rc;
}

// Records a checked-in or labelled volume in the library inventory: 0
// (counted under `mutex`, message `doneMessage` when not 0), 178 after
// messages 8432 and 8358 with the volume sent to the eject category, or the
// failure.
int RecordVolume(MmsLibDesc* lib, const char* volume, int status, const char* owner, const char* command,
                 int doneMessage, MutexHandle* mutex, int32_t* count) {
  const int rc = MmsCreateInvEntry(lib->name, volume, status, nullptr, 0, nullptr, 0, owner);
  if (rc == 0) {
    // The counter belongs to the request and can be read by other threads while the pass runs,
    // hence the request's mutex.
    pkAcquireMutex(mutex);
    *count += 1;
    pkReleaseMutex(mutex);
    if (doneMessage != 0) outMountMsgf(doneMessage, volume, lib->name);
  } else if (rc == FLAG_RC_ALREADY_RECORDED) {
    // The callers have already moved the volume to its private or scratch category, so this moves
    // it out again. The automatic passes then go on with the next volume.
    Eject(lib, volume);
    outMountMsgf(8432, command, volume, lib->name);
    outMountMsgf(8358, lib->name);
  }
  return rc;
}

// A fresh drive of the device type for the next volume in place of
// `*drive`: 0, or `failure` when none can be had and the current drive is
// off line (the current one is kept otherwise).
int SwapDrive(MmsLibDesc* lib, int devType, MmsDriveDesc** drive, int failure) {
  MmsDriveDesc* fresh = nullptr;
  // The new drive is borrowed before the old one is returned, so the caller is not left without a
  // drive. When no second drive is free, the current one simply serves the next volume.
  if (MmsBorrowDrive(lib, 0, devType, 0, 0, &fresh) == 0 && fresh != nullptr) {
    ReturnDrive(*drive);
    *drive = fresh;
    return 0;
  }
  return Offline(*drive) ? failure : 0;
}

// Keeps the items that the inventory does not hold, of the device type and
// in the range: 0 or 132.
int FilterInvList(MmsLibDesc* lib, int devType, const VolRange* range, FlagInvList* list, const char* command) {
  tmTxnDesc* t = nullptr;
  TableHandle* table = nullptr;
  if (MmsStartInvAccess(3, &t, &table) != 0) return MMS_RC_INTERNAL;
  int rc = 0;
  for (FlagInvItem* x = list->head; x != nullptr && rc == 0;) {
    // Taken before the tests below, since deleting the item would make its own link unusable.
    FlagInvItem* next = x->next;
    ColumnVector row[MMS_INV_COLUMNS] = {};
    // Library name and volume name are the two columns filled in as the key of the lookup.
    row[0] = tbStringColumn(lib->name);
    row[1] = tbStringColumn(x->volume);
    const int fetched = tbFetch(table, row, nullptr, 0);
    if (fetched == 0) {
      TRACE(TR_MMSFLAG, "Volume %s in inventory of library %s.\n", x->volume, lib->name);
      DeleteInvItem(list, x);
    } else if (fetched != TB_NOT_FOUND) {
      // A failed lookup does not show whether the volume is recorded, so the filter stops rather
      // than keep or drop the item.
      outMsgf(106, __FILE__, __LINE__, fetched, "MMS.Lib.Inventory");
      rc = MMS_RC_INTERNAL;
    } else if (devType != FLAG_DEVTYPE_UNKNOWN && x->devType != devType) {
      TRACE(TR_MMSFLAG, "Volume %s in library %s has the wrong device type: (%d, %d).\n", x->volume, lib->name,
            x->devType, devType);
      DeleteInvItem(list, x);
    } else if (range != nullptr && MmsIsValidVolumeRange(x->volume, range) == 0) {
      DeleteInvItem(list, x);
    }
    x = next;
  }
  (void)command;
  // Reached on success and failure alike, so the transaction opened above is ended either way.
  tmEnd(t);
  return rc;
}

// Mounts the volume from `category` and prepares the drive.
int MountForLabel(MmsDriveDesc* drive, const char* volume, uint16_t category, int mode) {
  // A failure while preparing the drive leaves the volume mounted, so the caller has to dismount
  // after a failure as well.
  if (LibMount(drive, volume, category) != 0) return FLAG_RC_OPERATION;
  return FlagPrepareDrive(drive, mode, nullptr, volume, kPrepareSeconds);
}

// Puts the volume back into its category and closes the drive: 0 or 153.
int Unmount(MmsDriveDesc* drive, const char* volume, uint16_t category) {
  // The volume goes back to the category it came from, so a volume whose check has failed does not
  // end up in the target category. The drive is closed whatever the dismount returned.
  const int rc = LibDismount(drive, category, volume, 1, nullptr);
  PvrCloseDrive(drive);
  if (rc != 0) {
    ForgetDrive(drive);
    outMountMsgf(8310, drive->library->name);
    return FLAG_RC_OPERATION;
  }
  return 0;
}

// Gives 0 when the label was written, kLabelExists when the old one was kept, and another code
// when preparing or writing failed. A label that cannot be read or is empty counts as no label,
// and the volume is then written.
int ReadWriteLabel(MmsDriveDesc* drive, const char* volume, int overwrite) {
  MmsLibDesc* lib = drive->library;
  if (drive->fd < 0) {
    // Prepared with mode 1 because a label may be written; the check-in functions, which just read
    // the label, pass 0.
    if (int rc = FlagPrepareDrive(drive, 1, nullptr, volume, kPrepareSeconds); rc != 0) return rc;
  }
  char label[MMS_VOLNAME_SIZE] = "";
  const int32_t saved = drive->diagSwitches[0];
  // Switched off for this one read and put back at once, so the write below runs with the drive's
  // own setting.
  drive->diagSwitches[0] = 0;
  const int read = PvrReadLabel(drive, nullptr, label, nullptr);
  drive->diagSwitches[0] = saved;
  if (read == 0 && label[0] != '\0') {
    if (overwrite == 0) {
      outMountMsgf(8807, volume, drive->name, lib->name, label);
      PvrCloseDrive(drive);
      return kLabelExists;
    }
    int pool = 0, history = 0;
    // The lookups use the label found on the tape, not the name the library gave. If the cartridge
    // known as A00001 carries the label B00002, it is B00002 whose use decides. A lookup that
    // fails counts as in use, and the label stays.
    if (MmsStgVolumeExists(label, &pool) != 0) {
      OUT_DIAG("Could not determine if volume %s in library %s is defined to a storage pool.~", label, lib->name);
      PvrCloseDrive(drive);
      return kLabelExists;
    }
    if (MmsVolumeHistoryExists(label, &history) != 0) {
      OUT_DIAG("Could not determine if volume %s in library %s is defined in volume history file.~", label,
               lib->name);
      PvrCloseDrive(drive);
      return kLabelExists;
    }
    // Even with overwrite asked for, a label known to a storage pool or to the volume history is
    // kept, since the tape may still hold data under that name.
    if (pool != 0 || history != 0) {
      outMountMsgf(8808, volume, drive->name, lib->name, label);
      PvrCloseDrive(drive);
      return kLabelExists;
    }
  }
  const int rc = PvrWriteLabel(drive, volume, 0);
  PvrCloseDrive(drive);
  outMountMsgf(rc == 0 ? 8810 : 8806, volume, lib->name);
  return rc;
}

// ---------------------------------------------------------------------------
// Check-in
// ---------------------------------------------------------------------------

int DoManualCheckin(MmsCheckinReq* r) {
  // One pass finds the volume, checks its category and device type, optionally verifies the label,
  // then sets the target category and records it. Just a label that is unreadable or wrong leads
  // to another pass.
  MmsLibDesc* lib = r->library;
  const uint16_t target = r->status == 1 ? lib->privateCategory : lib->scratchCategory;
  for (;;) {
    // A cancel is returned as 0; the caller learns of it from the request's cancel field.
    if (Cancelled(&r->mutex, &r->cancel)) return 0;
    uint16_t category = 0;
    int devType = FLAG_DEVTYPE_UNKNOWN;
    int rc = LibQueryVolData(lib, r->volume, &category, &devType);
    // Stays 0 when the library already held the volume and no operator was asked, and the messages
    // below then show 0 as the request number.
    int32_t requestNumber = 0;
    if (rc != 0 || Ejected(category)) {
      bool ended = false;
      int state = 0;
      rc = AskForVolume(lib, r->volume, r->mountWait, r, FLAG_RC_CHECKIN_FAILED, &category, &devType, &requestNumber,
                        &ended, &state);
      if (ended) {
        pkAcquireMutex(&r->mutex);
        // The field must not stay 0, or the request would not look cancelled. An end state of 0 is
        // therefore stored as 1, and another state is stored as it is.
        r->cancel = state != 0 ? state : 1;
        pkReleaseMutex(&r->mutex);
        return 0;
      }
      if (rc != 0) return rc;
    }
    // Needed for a volume found by the first query; AskForVolume has already refused a foreign
    // category on the other path.
    if (!Ours(lib, category)) {
      outMsgf(8846, r->volume, lib->name);
      return FLAG_RC_CHECKIN_FAILED;
    }
    const int libType = GetLibDevType(lib);
    // The types are compared when both are known. An unknown type on either side lets the volume
    // through.
    if (libType != FLAG_DEVTYPE_UNKNOWN && devType != FLAG_DEVTYPE_UNKNOWN && libType != devType) {
      TRACE(TR_MMSFLAG, "DevType mismatch between library and volume: libDevType=%d, volDevType=%d.\n", libType,
            devType);
      outMsgf(8847, PvrDevTypeString(devType), lib->name);
      return FLAG_RC_CHECKIN_FAILED;
    }
    if (r->checkLabel != 0) {
      MmsDriveDesc* drive = nullptr;
      if (MmsBorrowDrive(lib, 0, devType, 0, 0, &drive) != 0 || drive == nullptr) {
        outMountMsgf(8447, lib->name);
        return FLAG_RC_CHECKIN_FAILED;
      }
      // Two kinds of failure are kept apart: `bad` means the label was unreadable or wrong and the
      // operator may try again, while a code in `rc` ends the check-in.
      bool bad = false;
      rc = LibMount(drive, r->volume, category) != 0 ? FLAG_RC_OPERATION : 0;
      if (rc == 0 && FlagPrepareDrive(drive, 0, nullptr, r->volume, kPrepareSeconds) != 0) {
        TRACE(TR_MMSFLAG, "Unable to verify the label of volume %s in library %s.\n", r->volume, lib->name);
        outMountMsgf(8353, requestNumber, drive->name);
        rc = FLAG_RC_CHECKIN_FAILED;
      }
      if (rc == 0) {
        outMountMsgf(8335, requestNumber, PvrDevTypeString(drive->devType), r->volume, drive->name);
        char label[MMS_VOLNAME_SIZE] = "";
        if (PvrReadLabel(drive, nullptr, label, nullptr) != 0) {
          TRACE(TR_MMSFLAG, "Error reading label of volume %s in drive %s of library %s.\n", r->volume, drive->name,
                lib->name);
          outMountMsgf(8353, requestNumber, drive->name);
          bad = true;
        } else if (std::strcmp(label, r->volume) != 0) {
          outMountMsgf(8354, requestNumber, label, drive->name);
          bad = true;
        } else if (r->status == 0 && MmsSkipVolume(label, lib->name, 0) != 0) {
          rc = FLAG_RC_SCRATCH_IN_USE;
        } else {
          outMountMsgf(8328, requestNumber, PvrDevTypeString(drive->devType), label, drive->name);
        }
      }
      // Runs even after a failed mount, and puts the volume back into the category it had. The
      // target category is set further down, once the label has been accepted.
      if (LibDismount(drive, category, r->volume, 1, nullptr) != 0) {
        outMountMsgf(8310, lib->name);
        ForgetDrive(drive);
        // An earlier failure is the cause and is kept; the dismount's own failure is reported when
        // there was none.
        if (rc == 0) rc = FLAG_RC_OPERATION;
      }
      PvrCloseDrive(drive);
      ReturnDrive(drive);
      if (rc == 0 && !bad && LibSetVolCat(lib, r->volume, 0, target) != 0) {
        outMountMsgf(8310, lib->name);
        rc = FLAG_RC_CHECKIN_FAILED;
      }
      if (rc != 0 || bad) {
        // After the eject the next pass finds the volume absent or in an eject category, and so
        // reaches the operator request again.
        Eject(lib, r->volume);
        if (rc != 0) return rc;
        continue;  // the operator is asked to insert the volume again
      }
    } else if (LibSetVolCat(lib, r->volume, 0, target) != 0) {
      outMountMsgf(8310, lib->name);
      return FLAG_RC_CHECKIN_FAILED;
    }
    return RecordVolume(lib, r->volume, r->status, r->owner, "CHECKIN LIBVOLUME", 0, &r->mutex, &r->checkedIn);
  }
}

int ManualCheckinVolume(MmsCheckinReq* r) {
  MmsLibDesc* lib = r->library;
  // The activity is begun and ended by name, and the copy stays valid whatever becomes of the
  // descriptor in between.
  const std::string name = lib->name;
  TRACE(TR_MMSFLAG, "ManualCheckinVolume called; vol=%s.\n", r->volume);
  int rc = BeginActivity(name.c_str(), FLAG_ACT_MANUAL_CHECKIN, nullptr);
  if (rc != 0) return rc;
  if (!Cancelled(&r->mutex, &r->cancel)) {
    uint16_t category = 0;
    rc = LibQueryVolData(lib, r->volume, &category, nullptr);
    if (rc != 0) {
      if (rc != FLAG_RC_NOT_IN_LIBRARY)
        TRACE(TR_MMSFLAG, "Could not determine if volume %s is already in library %s..Checking if full.\n",
              r->volume, lib->name);
      uint8_t block[FLAG_QUERY_SIZE] = {};
      PutHost32(block, op::QUERY_TYPE, op::QUERY_LIBRARY_DATA);
      // Replaces the failure of the volume query. A volume the library does not hold is thus no
      // error as long as the library itself answers, and DoManualCheckin then asks the operator
      // for it.
      rc = LibQueryCatInvData(lib, block);
    }
    if (rc == 0 && !Cancelled(&r->mutex, &r->cancel)) rc = DoManualCheckin(r);
  }
  EndActivity(name.c_str(), FLAG_ACT_MANUAL_CHECKIN);
  return rc;
}

int AutoCheckinVolume(MmsCheckinReq* r) {
  MmsLibDesc* lib = r->library;
  const std::string name = lib->name;
  TRACE(TR_MMSFLAG, "Automatic checkin of Volumes.\n");
  // Reset before the activity is begun, so the count of an earlier use does not show while this
  // request waits at the gate.
  pkAcquireMutex(&r->mutex);
  r->checkedIn = 0;
  pkReleaseMutex(&r->mutex);
  int rc = BeginActivity(name.c_str(), FLAG_ACT_AUTO_CHECKIN, nullptr);
  if (rc != 0) return rc;
  const uint16_t target = r->status == 1 ? lib->privateCategory : lib->scratchCategory;
  MmsDriveDesc* drive = nullptr;
  FlagInvList list{};
  int devType = r->devType;
  if (!Cancelled(&r->mutex, &r->cancel)) {
    if (devType == FLAG_DEVTYPE_UNKNOWN) devType = GetLibDevType(lib);
    if (devType == FLAG_DEVTYPE_UNKNOWN) {
      outMsgf(2004, "DEVTYPE");
      rc = FLAG_RC_CHECKIN_FAILED;
    }
  }
  if (rc == 0 && r->checkLabel != 0 && !Cancelled(&r->mutex, &r->cancel)) {
    if (MmsBorrowDrive(lib, 0, devType, 0, 0, &drive) != 0 || drive == nullptr) {
      // Makes sure the cleanup at the end does not return a drive that was not obtained.
      drive = nullptr;
      outMsgf(8847, PvrDevTypeString(devType), lib->name);
      rc = FLAG_RC_CHECKIN_FAILED;
    }
  }
  if (rc == 0 && !Cancelled(&r->mutex, &r->cancel)) {
    rc = BuildInvList(lib, 1, 0, &list);
    // The filter gets the type named in the request, not the one derived from the library, so a
    // request without a type keeps volumes of differing types.
    if (rc == 0) rc = FilterInvList(lib, r->devType, r->range, &list, "CHECKIN LIBVOLUME");
  }
  // A cancel takes effect between volumes. Those already recorded stay checked in, and the pass
  // returns 0 if nothing else failed.
  for (FlagInvItem* x = list.head; x != nullptr && rc == 0 && !Cancelled(&r->mutex, &r->cancel); x = x->next) {
    if (r->status == 0 && MmsSkipVolume(x->volume, lib->name, 0) != 0) continue;
    // This comes after the skip test so that a skipped volume needs no release. From here on, the
    // paths that leave this pass of the loop release the reservation.
    if (MmsReservedVolume(x->volume, lib->name, 0) == 0) continue;
    if (r->checkLabel != 0) {
      int failure = 0;
      bool bad = false;
      if (MountForLabel(drive, x->volume, x->category, 0) != 0) {
        TRACE(TR_MMSFLAG, "Unable to verify the label of volume %s in library %s.\n", x->volume, lib->name);
        outMountMsgf(8472, drive->name, lib->name, 0);
        bad = true;
      } else {
        char label[MMS_VOLNAME_SIZE] = "";
        if (PvrReadLabel(drive, nullptr, label, nullptr) != 0) {
          TRACE(TR_MMSFLAG, "Unable to verify the label of volume %s in library %s.\n", x->volume, lib->name);
          outMountMsgf(8472, drive->name, lib->name, 0);
          bad = true;
        } else if (std::strcmp(label, x->volume) != 0) {
          outMountMsgf(8454, x->volume, label, lib->name);
          bad = true;
        }
      }
      // Called whether or not the mount and the label check worked. Its failure ends the pass
      // through `rc`, whereas a bad label costs just this volume.
      failure = Unmount(drive, x->volume, x->category);
      if (failure != 0) rc = failure;
      if (failure != 0 || bad) {
        // With the drive off line the following volumes could not be checked either, so the pass
        // stops.
        if (bad && Offline(drive)) rc = FLAG_RC_CHECKIN_FAILED;
        MmsReleaseLibVolume(lib->name, x->volume);
        Eject(lib, x->volume);
        continue;
      }
    }
    // A failed category change passes over this volume and leaves `rc` alone, so the loop
    // continues.
    if (LibSetVolCat(lib, x->volume, x->category, target) != 0) {
      MmsReleaseLibVolume(lib->name, x->volume);
      outMountMsgf(8310, lib->name);
      continue;
    }
    const int recorded =
        RecordVolume(lib, x->volume, r->status, nullptr, "CHECKIN LIBVOLUME", 8430, &r->mutex, &r->checkedIn);
    // A volume already recorded has been ejected by RecordVolume and does not stop the pass;
    // another failure does.
    if (recorded != 0 && recorded != FLAG_RC_ALREADY_RECORDED) rc = recorded;
    MmsReleaseLibVolume(lib->name, x->volume);
    // Reached after a volume that got through; the paths that skip or reject a volume keep the
    // current drive.
    if (r->checkLabel != 0 && rc == 0) rc = SwapDrive(lib, r->devType, &drive, FLAG_RC_CHECKIN_FAILED);
  }
  // Once the activity has begun there is no early return, so drive, list and activity are given
  // back here on failure and cancel too.
  if (drive != nullptr) ReturnDrive(drive);
  DestroyInvList(&list);
  EndActivity(name.c_str(), FLAG_ACT_AUTO_CHECKIN);
  return rc;
}

// ---------------------------------------------------------------------------
// Labelling
// ---------------------------------------------------------------------------

int ManualLabelVolume(MmsLabelReq* r) {
  MmsLibDesc* lib = r->library;
  const std::string name = lib->name;
  TRACE(TR_MMSFLAG, "ManualLabelVolume called; vol=%s.\n", r->volume);
  // Labelling one volume runs as the manual check-in activity and so follows the same rules at the
  // gate. The early returns below must each end it.
  int rc = BeginActivity(name.c_str(), FLAG_ACT_MANUAL_CHECKIN, nullptr);
  if (rc != 0) return rc;
  if (Cancelled(&r->mutex, &r->cancel)) {
    EndActivity(name.c_str(), FLAG_ACT_MANUAL_CHECKIN);
    return 0;
  }
  uint16_t category = 0;
  int devType = FLAG_DEVTYPE_UNKNOWN;
  int q = LibQueryVolData(lib, r->volume, &category, &devType);
  const int libType = GetLibDevType(lib);
  TRACE(TR_MMSFLAG, "(ManualLabelVolume) lib devType=%d, testCat=%d, vol devType=%d.\n", libType, category, devType);
  // Whatever made the query fail, the operator is asked. AskForVolume then repeats the query after
  // each wake.
  if (q != 0 || Ejected(category)) {
    bool ended = false;
    int state = 0;
    rc = AskForVolume(lib, r->volume, r->mountWait, r, FLAG_RC_LABEL_FAILED, &category, &devType, nullptr, &ended,
                      &state);
    // For an ended request `rc` is 0, so a cancelled labelling returns 0 with the reason in the
    // cancel field.
    if (ended || rc != 0) {
      if (ended) {
        pkAcquireMutex(&r->mutex);
        r->cancel = state != 0 ? state : 1;
        pkReleaseMutex(&r->mutex);
      }
      EndActivity(name.c_str(), FLAG_ACT_MANUAL_CHECKIN);
      return rc;
    }
  }
  if (!Ours(lib, category)) {
    outMsgf(8846, r->volume, lib->name);
    EndActivity(name.c_str(), FLAG_ACT_MANUAL_CHECKIN);
    return FLAG_RC_LABEL_FAILED;
  }
  if (libType != FLAG_DEVTYPE_UNKNOWN && devType != FLAG_DEVTYPE_UNKNOWN && libType != devType) {
    outMsgf(8847, PvrDevTypeString(devType), lib->name);
    EndActivity(name.c_str(), FLAG_ACT_MANUAL_CHECKIN);
    return FLAG_RC_LABEL_FAILED;
  }
  MmsDriveDesc* drive = nullptr;
  // Kept apart from `rc`: a volume whose old label was kept leaves `rc` at 0 but is not checked
  // in.
  bool labelled = false;
  if (MmsBorrowDrive(lib, 0, devType, 0, 0, &drive) != 0 || drive == nullptr) {
    outMountMsgf(8447, lib->name);
    rc = FLAG_RC_LABEL_FAILED;
  } else {
    if (LibMount(drive, r->volume, category) == 0) {
      const int written = ReadWriteLabel(drive, r->volume, r->overwrite);
      if (written == 0) labelled = true;
      else if (written != kLabelExists) rc = FLAG_RC_LABEL_FAILED;
    } else {
      rc = FLAG_RC_LABEL_FAILED;
    }
    if (LibDismount(drive, category, r->volume, 1, nullptr) != 0) {
      outMountMsgf(8310, lib->name);
      ForgetDrive(drive);
      if (rc == 0) rc = FLAG_RC_OPERATION;
    }
    PvrCloseDrive(drive);
    ReturnDrive(drive);
  }
  bool kept = false;
  if (rc == 0 && labelled && r->checkinGiven != 0) {
    const uint16_t target = r->checkinStatus == 1 ? lib->privateCategory : lib->scratchCategory;
    if (LibSetVolCat(lib, r->volume, 0, target) != 0) {
      outMountMsgf(8310, lib->name);
      rc = FLAG_RC_LABEL_FAILED;
    } else {
      // The status is reduced to 1 or 0 to match the category chosen above, where everything but 1
      // means scratch.
      const int recorded = RecordVolume(lib, r->volume, r->checkinStatus == 1 ? 1 : 0, nullptr, "LABEL LIBVOLUME", 8427,
                                        &r->mutex, &r->handled);
      kept = recorded == 0 || recorded == FLAG_RC_ALREADY_RECORDED;  // the latter ejected already
      if (recorded != 0 && recorded != FLAG_RC_ALREADY_RECORDED) rc = recorded;
    }
  }
  // The volume stays in the library just when it was checked in. One labelled without a check-in,
  // one that kept its old label and one that failed are ejected alike.
  if (!kept) Eject(lib, r->volume);
  EndActivity(name.c_str(), FLAG_ACT_MANUAL_CHECKIN);
  return rc;
}

int AutoLabelVolume(MmsLabelReq* r) {
  MmsLibDesc* lib = r->library;
  const std::string name = lib->name;
  TRACE(TR_MMSFLAG, "Automatic Label of Volumes.\n");
  int rc = BeginActivity(name.c_str(), FLAG_ACT_AUTO_CHECKIN, nullptr);
  if (rc != 0) return rc;
  pkAcquireMutex(&r->mutex);
  // Read together with the reset of the counters under one lock. A request cancelled while it
  // waited at the gate then borrows no drive and builds no list.
  const bool cancelledAtStart = r->cancel != 0;
  r->labelled = 0;
  r->handled = 0;
  pkReleaseMutex(&r->mutex);
  int devType = r->devType == FLAG_DEVTYPE_UNKNOWN ? GetLibDevType(lib) : r->devType;
  const uint16_t target = r->checkinStatus == 1 ? lib->privateCategory : lib->scratchCategory;
  MmsDriveDesc* drive = nullptr;
  FlagInvList list{};
  bool anyFailed = false;
  if (!cancelledAtStart) {
    if (MmsBorrowDrive(lib, 0, devType, 0, 0, &drive) != 0 || drive == nullptr) {
      drive = nullptr;
      // With the device type unknown there is no type to name, so the general message is used.
      if (devType == FLAG_DEVTYPE_UNKNOWN) outMountMsgf(8447, lib->name);
      else outMsgf(8847, PvrDevTypeString(devType), lib->name);
      rc = FLAG_RC_LABEL_FAILED;
    }
    if (rc == 0) rc = BuildInvList(lib, 1, 0, &list);
    if (rc == 0) rc = FilterInvList(lib, r->devType, r->range, &list, "LABEL LIBVOLUME");
  }
  for (FlagInvItem* x = list.head; x != nullptr && rc == 0 && !Cancelled(&r->mutex, &r->cancel); x = x->next) {
    if (MmsSkipVolume(x->volume, lib->name, 3) != 0) continue;
    if (r->checkinGiven != 0 && MmsLibVolumeExists(x->volume, lib->name, "LABEL LIBVOLUME") != 0) continue;
    if (MmsReservedVolume(x->volume, lib->name, 3) == 0) {
      TRACE(TR_MMSFLAG, "Could not reserve volume (label specified %s) in library %s.  Continuing with next volume.\n",
            x->volume, lib->name);
      continue;
    }
    // Whether this volume's label was written decides its check-in.
    bool labelled = false;
    // Holds the failure of this volume, while `rc` ends the whole pass. A volume that cannot be
    // labelled is ejected and the next one is tried.
    int failure = 0;
    if (LibMount(drive, x->volume, x->category) != 0) {
      failure = FLAG_RC_LABEL_FAILED;
    } else {
      // A volume that kept its old label sets neither `labelled` nor `failure`. It stays in its
      // category, unlike in ManualLabelVolume, which ejects it.
      const int written = ReadWriteLabel(drive, x->volume, r->overwrite);
      if (written == 0) {
        labelled = true;
        pkAcquireMutex(&r->mutex);
        r->labelled += 1;
        pkReleaseMutex(&r->mutex);
      } else if (written != kLabelExists) {
        failure = FLAG_RC_LABEL_FAILED;
      }
    }
    if (LibDismount(drive, x->category, x->volume, 1, nullptr) != 0) {
      ForgetDrive(drive);
      outMountMsgf(8310, lib->name);
      failure = FLAG_RC_LABEL_FAILED;
    }
    PvrCloseDrive(drive);
    if (failure != 0) {
      // The volume leaves the library; the pass goes on with the next one
      // and ends unsuccessful.
      MmsReleaseLibVolume(lib->name, x->volume);
      Eject(lib, x->volume);
      anyFailed = true;
      if (Offline(drive)) rc = FLAG_RC_LABEL_FAILED;
      continue;
    }
    // Without a check-in the labelled volume remains in the category it came from and is not
    // recorded in the inventory.
    if (labelled && r->checkinGiven != 0) {
      if (LibSetVolCat(lib, x->volume, x->category, target) != 0) {
        outMountMsgf(8310, lib->name);
        rc = FLAG_RC_LABEL_FAILED;
      } else {
        const int recorded = RecordVolume(lib, x->volume, r->checkinStatus == 1 ? 1 : 0, nullptr, "LABEL LIBVOLUME",
                                          8427, &r->mutex, &r->handled);
        if (recorded != 0 && recorded != FLAG_RC_ALREADY_RECORDED) rc = recorded;
      }
    }
    MmsReleaseLibVolume(lib->name, x->volume);
    if (r->checkinGiven != 0 && rc == 0) rc = SwapDrive(lib, devType, &drive, FLAG_RC_LABEL_FAILED);
  }
  if (drive != nullptr) ReturnDrive(drive);
  DestroyInvList(&list);
  EndActivity(name.c_str(), FLAG_ACT_AUTO_CHECKIN);
  // A code that stopped the pass comes first. Otherwise one failed volume is enough: if the second
  // of three fails and the others are labelled, `labelled` is 2 and the result is still
  // FLAG_RC_LABEL_FAILED.
  return rc == 0 && anyFailed ? FLAG_RC_LABEL_FAILED : rc;
}

}  // namespace

// A search request works through the library's volumes; without it the request must name the one
// volume to check in.
int FlagCheckinVolume(MmsCheckinReq* request) {
  return request->search != 0 ? AutoCheckinVolume(request) : ManualCheckinVolume(request);
}

int FlagLabelVolume(MmsLabelReq* request) {
  return request->search != 0 ? AutoLabelVolume(request) : ManualLabelVolume(request);
}
