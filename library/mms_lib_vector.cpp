// The library-type operation vector MmsLibCallVector and its dispatchers
// (MmsLts...). Each row belongs to one library type; rows of the types not
// built yet are empty, and every dispatcher knows what an empty slot answers,
// so no missing operation is ever called. See library/README.md.
#include "kernel/tr.h"
#include "library/mm.h"
#include "library/flag_int.h"
#include "library/scsi_int.h"

namespace {

// Indexed by library type code. The library types fill their rows; a test
// may install a row of its own through MmsSetLibRowForTest.
struct RowTable {
  // Holds whole rows by value, one per type code, so Row can hand out a pointer into this array
  // and a replaced row takes effect at the next lookup.
  MmsLibCallVector rows[MMS_LIB_TYPES];
  // The empty initialiser clears each slot to null before the assignments below. A type that gets
  // no row here is therefore still a valid index whose slots all read as empty.
  RowTable() : rows{} {
    rows[MMS_LIBTYPE_FILE] = *MmsFileLibRow();
    rows[MMS_LIBTYPE_SHARED] = *MmsSharedLibRow();
    rows[MMS_LIBTYPE_MANUAL] = *MmsManualLibRow();
    rows[MMS_LIBTYPE_EXTERNAL] = *MmsExtLibRow();
    // These three types share one Initialize and fill no other slot. For them a Begin dispatcher
    // answers 0, a check-in answers MMS_RC_NOT_SUPPORTED and an attribute check answers 21.
    rows[MMS_LIBTYPE_ACSLS].Initialize = ManInitialize;
    rows[MMS_LIBTYPE_LEGACY].Initialize = ManInitialize;
    rows[MMS_LIBTYPE_RSM].Initialize = ManInitialize;
    rows[MMS_LIBTYPE_SCSI] = *MmsScsiLibRow();
    rows[MMS_LIBTYPE_661X] = *MmsFlagLibRow();
  }
};
// The table is built on the first call, so it does not depend on the order in which static objects
// of other source files are constructed. C++ guards that construction against concurrent first
// calls, but later writes to the rows take no lock here.
RowTable& Table() {
  static RowTable table;
  return table;
}

// Codes outside 0 to MMS_LIB_TYPES - 1 give null instead of an index past the array. The pointer
// refers to the live table and not to a copy.
const MmsLibCallVector* Row(int libType) {
  if (libType < 0 || libType >= MMS_LIB_TYPES) return nullptr;
  return &Table().rows[libType];
}

// A null library becomes a null row, so a dispatcher needs only one test for "no library",
// "unknown type" and, together with the slot test, "no operation".
const MmsLibCallVector* LibRow(const MmsLibDesc* library) {
  return library != nullptr ? Row(library->libType) : nullptr;
}

// Follows drive to library to row. A drive that is not attached to a library gives null in the
// same way as a null drive.
const MmsLibCallVector* DriveRow(const MmsDriveDesc* drive) {
  return drive != nullptr ? LibRow(drive->library) : nullptr;
}

}  // namespace

const MmsLibCallVector* MmsLibRow(int libType) { return Row(libType); }

// Gives the slots a fixed numbering from 0 to 34, so that a row can be examined by number. A
// number outside that range reads as an empty slot, and a slot added to the vector needs its own
// case here to be seen.
bool MmsLibSlotFilled(const MmsLibCallVector* row, int slot) {
  if (row == nullptr) return false;
  const MmsLibCallVector& r = *row;
  switch (slot) {
    case 0: return r.Initialize != nullptr;
    case 1: return r.MountVolume != nullptr;
    case 2: return r.DismountVolume != nullptr;
    case 3: return r.AccessSide != nullptr;
    case 4: return r.DeleteVolume != nullptr;
    case 5: return r.RejectVolume != nullptr;
    case 6: return r.ValidateLibAttribs != nullptr;
    case 7: return r.ValidateDriveAttribs != nullptr;
    case 8: return r.BeginDefineLib != nullptr;
    case 9: return r.EndDefineLib != nullptr;
    case 10: return r.BeginUpdateLib != nullptr;
    case 11: return r.EndUpdateLib != nullptr;
    case 12: return r.BeginDeleteLib != nullptr;
    case 13: return r.EndDeleteLib != nullptr;
    case 14: return r.BeginDefineDrive != nullptr;
    case 15: return r.EndDefineDrive != nullptr;
    case 16: return r.BeginUpdateDrive != nullptr;
    case 17: return r.EndUpdateDrive != nullptr;
    case 18: return r.BeginDeleteDrive != nullptr;
    case 19: return r.EndDeleteDrive != nullptr;
    case 20: return r.CheckinVolume != nullptr;
    case 21: return r.CheckoutVolume != nullptr;
    case 22: return r.LabelVolume != nullptr;
    case 23: return r.BeginUpdateLibVol != nullptr;
    case 24: return r.EndUpdateLibVol != nullptr;
    case 25: return r.Audit != nullptr;
    case 26: return r.WriteLibInventory != nullptr;
    case 27: return r.ReadLibInventory != nullptr;
    case 28: return r.SetLibDevice != nullptr;
    case 29: return r.RemountVolume != nullptr;
    case 30: return r.BatchStart != nullptr;
    case 31: return r.BatchEnd != nullptr;
    case 32: return r.EjectVolume != nullptr;
    case 33: return r.QueryVolume != nullptr;
    case 34: return r.ReleaseVolume != nullptr;
    default: return false;
  }
}

// Returns the former row by value, so a caller can restore it by passing the address of the result
// back in. A null row empties the type's slots. A type code out of range changes nothing and
// returns an empty row.
MmsLibCallVector MmsSetLibRowForTest(int libType, const MmsLibCallVector* row) {
  if (libType < 0 || libType >= MMS_LIB_TYPES) return MmsLibCallVector{};
  MmsLibCallVector before = Table().rows[libType];
  Table().rows[libType] = row != nullptr ? *row : MmsLibCallVector{};
  return before;
}

// ---------------------------------------------------------------------------
// Dispatchers
// ---------------------------------------------------------------------------

int MmsLtsInitialize(MmsLibDesc* library) {
  // The test comes before the trace because the trace reads the library's name.
  if (library == nullptr) return 0;
  TRACE(TR_MMSBASE, "Initializing library %s.\n", library->name);
  const MmsLibCallVector* row = LibRow(library);
  // An empty slot counts as success, so MmsInitLibs goes on past a library whose type has nothing
  // to initialise.
  return row != nullptr && row->Initialize != nullptr ? row->Initialize(library) : 0;
}

// Picks the validator by the recorded type when there is an old record, and by the new type only
// for a fresh definition. If the old type is SCSI and the new one is FILE, the SCSI validator is
// called and receives both records, so it is the one to judge the change.
int MmsLtsValidateLibAttribs(MmsLibAttribs* oldAttribs, MmsLibAttribs* newAttribs, void* result, int* offending) {
  if (newAttribs == nullptr) return 21;
  int libType = newAttribs->libType;
  if (oldAttribs != nullptr) {
    TRACE(TR_MMSBASE, "oldLibType %d, NewlibType=%d.\n", oldAttribs->libType, newAttribs->libType);
    // A library recorded with the legacy type that becomes ACSLS is validated
    // as ACSLS.
    libType = oldAttribs->libType == MMS_LIBTYPE_LEGACY && newAttribs->libType == MMS_LIBTYPE_ACSLS
                  ? MMS_LIBTYPE_ACSLS
                  : oldAttribs->libType;
  }
  TRACE(TR_MMSBASE, "Validating library libType=%d.\n", libType);
  const MmsLibCallVector* row = Row(libType);
  // A missing validator answers 21 and not 0, so a type without one is not taken as having passed.
  // This differs from the Begin dispatchers, where an empty slot means success.
  if (row == nullptr || row->ValidateLibAttribs == nullptr) return 21;
  return row->ValidateLibAttribs(oldAttribs, newAttribs, result, offending);
}

int MmsLtsValidateDriveAttribs(MmsLibDesc* library, MmsDriveDesc* oldDrive, MmsDriveAttrs* newAttribs,
                               void* result, int* offending) {
  // The row comes from the library alone. The old drive and the new attributes are passed on
  // unexamined, null included, so the validator has to cope with them.
  const MmsLibCallVector* row = LibRow(library);
  if (row == nullptr || row->ValidateDriveAttribs == nullptr) return 21;
  return row->ValidateDriveAttribs(library, oldDrive, newAttribs, result, offending);
}

namespace {

// The Begin half of a library definition, update or delete: the library
// records the transaction until the End half, and forgets it when the Begin
// half fails.
template <typename Slot, typename Arg>
int BeginForLibrary(MmsLibDesc* library, tmTxnDesc* transaction, Slot slot, Arg arg) {
  // The argument type is a template parameter because the define and delete slots take the library
  // itself while the update slot takes the update record.
  if (library == nullptr) return 0;
  // Set before the slot runs, because code below it, such as MmsInitAuto and MmsAcquireLibPath,
  // takes its transaction from this field.
  library->txnContext = transaction;
  // With an empty slot the transaction stays recorded and the Begin half succeeds, so the matching
  // End half is still needed to clear it.
  if (slot == nullptr) return 0;
  int rc = slot(transaction, arg);
  if (rc != 0) library->txnContext = nullptr;
  return rc;
}

}  // namespace

int MmsLtsBeginDefineLib(tmTxnDesc* transaction, MmsLibDesc* library) {
  const MmsLibCallVector* row = LibRow(library);
  // A null row is turned into a null slot here, so BeginForLibrary has only the slot to test.
  return BeginForLibrary(library, transaction, row != nullptr ? row->BeginDefineLib : nullptr, library);
}

void MmsLtsEndDefineLib(MmsLibDesc* library, int commit) {
  if (library == nullptr) return;
  // Cleared before the slot is called and whatever commit says, so the End operation cannot read
  // the transaction from the library. It is cleared even when the type has no End operation.
  library->txnContext = nullptr;
  const MmsLibCallVector* row = LibRow(library);
  if (row != nullptr && row->EndDefineLib != nullptr) row->EndDefineLib(library, commit);
}

int MmsLtsBeginUpdateLib(tmTxnDesc* transaction, MmsLibUpdate* update) {
  // A null update gives a null library, for which BeginForLibrary answers 0 without touching
  // anything.
  MmsLibDesc* library = update != nullptr ? update->library : nullptr;
  const MmsLibCallVector* row = LibRow(library);
  return BeginForLibrary(library, transaction, row != nullptr ? row->BeginUpdateLib : nullptr, update);
}

void MmsLtsEndUpdateLib(MmsLibUpdate* update, int commit) {
  MmsLibDesc* library = update != nullptr ? update->library : nullptr;
  if (library == nullptr) return;
  // The transaction belongs to the library, but the slot below receives the whole update record.
  library->txnContext = nullptr;
  const MmsLibCallVector* row = LibRow(library);
  if (row != nullptr && row->EndUpdateLib != nullptr) row->EndUpdateLib(update, commit);
}

int MmsLtsBeginDeleteLib(tmTxnDesc* transaction, MmsLibDesc* library) {
  const MmsLibCallVector* row = LibRow(library);
  return BeginForLibrary(library, transaction, row != nullptr ? row->BeginDeleteLib : nullptr, library);
}

void MmsLtsEndDeleteLib(MmsLibDesc* library, int commit) {
  if (library == nullptr) return;
  // The field is cleared first because the End operation gets the library afterwards, and this
  // function does not touch the library once that call returns.
  library->txnContext = nullptr;
  const MmsLibCallVector* row = LibRow(library);
  if (row != nullptr && row->EndDeleteLib != nullptr) row->EndDeleteLib(library, commit);
}

int MmsLtsBeginDefineDrive(tmTxnDesc* transaction, MmsDriveDesc* drive) {
  // The drive operations find their row through the drive's library but do not record the
  // transaction in it. Only the three library Begin halves set txnContext, so a drive slot must
  // use the transaction it is passed.
  const MmsLibCallVector* row = DriveRow(drive);
  return row != nullptr && row->BeginDefineDrive != nullptr ? row->BeginDefineDrive(transaction, drive) : 0;
}

void MmsLtsEndDefineDrive(MmsDriveDesc* drive, int commit) {
  const MmsLibCallVector* row = DriveRow(drive);
  if (row != nullptr && row->EndDefineDrive != nullptr) row->EndDefineDrive(drive, commit);
}

int MmsLtsBeginUpdateDrive(tmTxnDesc* transaction, MmsDriveUpdate* update) {
  const MmsLibCallVector* row = DriveRow(update != nullptr ? update->drive : nullptr);
  return row != nullptr && row->BeginUpdateDrive != nullptr ? row->BeginUpdateDrive(transaction, update) : 0;
}

void MmsLtsEndUpdateDrive(MmsDriveUpdate* update, int commit) {
  // A null update, a drive without a library and an empty slot all end here in silence, since an
  // End half has no code to return.
  const MmsLibCallVector* row = DriveRow(update != nullptr ? update->drive : nullptr);
  if (row != nullptr && row->EndUpdateDrive != nullptr) row->EndUpdateDrive(update, commit);
}

int MmsLtsBeginDeleteDrive(tmTxnDesc* transaction, MmsDriveDesc* drive) {
  const MmsLibCallVector* row = DriveRow(drive);
  return row != nullptr && row->BeginDeleteDrive != nullptr ? row->BeginDeleteDrive(transaction, drive) : 0;
}

void MmsLtsEndDeleteDrive(MmsDriveDesc* drive, int commit) {
  const MmsLibCallVector* row = DriveRow(drive);
  if (row != nullptr && row->EndDeleteDrive != nullptr) row->EndDeleteDrive(drive, commit);
}

int MmsLtsCheckinVolume(MmsCheckinReq* request) {
  const MmsLibCallVector* row = LibRow(request != nullptr ? request->library : nullptr);
  // A volume request without an operation answers MMS_RC_NOT_SUPPORTED instead of 0, so the caller
  // cannot mistake it for work that was done. Label and audit requests follow the same rule.
  return row != nullptr && row->CheckinVolume != nullptr ? row->CheckinVolume(request) : MMS_RC_NOT_SUPPORTED;
}

int MmsLtsCheckoutVolume(MmsCheckoutReq* request) {
  const MmsLibCallVector* row = LibRow(request != nullptr ? request->library : nullptr);
  return row != nullptr && row->CheckoutVolume != nullptr ? row->CheckoutVolume(request) : MMS_RC_NOT_SUPPORTED;
}

int MmsLtsLabelVolume(MmsLabelReq* request) {
  const MmsLibCallVector* row = LibRow(request != nullptr ? request->library : nullptr);
  return row != nullptr && row->LabelVolume != nullptr ? row->LabelVolume(request) : MMS_RC_NOT_SUPPORTED;
}

int MmsLtsBeginUpdateLibVol(MmsLibDesc* library, void* value1, void* value2) {
  const MmsLibCallVector* row = LibRow(library);
  // The library serves only to choose the row and is not passed on, whereas the End half below
  // does pass it.
  return row != nullptr && row->BeginUpdateLibVol != nullptr ? row->BeginUpdateLibVol(value1, value2) : 0;
}

void MmsLtsEndUpdateLibVol(MmsLibDesc* library, void* value1, void* value2, void* value3, void* value4) {
  const MmsLibCallVector* row = LibRow(library);
  if (row != nullptr && row->EndUpdateLibVol != nullptr) row->EndUpdateLibVol(library, value1, value2, value3, value4);
}

int MmsLtsAudit(MmsAuditReq* request) {
  const MmsLibCallVector* row = LibRow(request != nullptr ? request->library : nullptr);
  return row != nullptr && row->Audit != nullptr ? row->Audit(request) : MMS_RC_NOT_SUPPORTED;
}

int MmsLtsWriteLibInventory(int libType, const char* libraryName, void* value1, void* value2, void* value3) {
  // A null name is replaced for the trace only. The slot below receives the pointer as it came.
  TRACE(TR_MMSBASE, "Writing Library Inventory %s, libType=%d.\n", libraryName != nullptr ? libraryName : "",
        libType);
  // Refused before the table is looked at, so a row installed for a test is not consulted for this
  // code either.
  if (libType == MMS_LIBTYPE_LEGACY_LINE) return MMS_RC_NOT_SUPPORTED;
  const MmsLibCallVector* row = Row(libType);
  if (row == nullptr || row->WriteLibInventory == nullptr) return MMS_RC_NOT_SUPPORTED;
  return row->WriteLibInventory(libType, libraryName, value1, value2, value3);
}

int MmsLtsReadLibInventory(const char* line, int libType) {
  // The type is given as a code because the caller has a line of text here and no library
  // descriptor.
  const MmsLibCallVector* row = Row(libType);
  if (row == nullptr || row->ReadLibInventory == nullptr) return MMS_RC_NOT_SUPPORTED;
  return row->ReadLibInventory(line, libType);
}

int MmsLtsSetLibDevice(int libType, MmsDriveDesc* drive, int32_t* result) {
  const MmsLibCallVector* row = Row(libType);
  // The result array must have room for three values, since all three are written when the
  // operation is absent. A null result is allowed on this path.
  if (row == nullptr || row->SetLibDevice == nullptr) {
    // Without the operation the drive counts as usable again.
    if (result != nullptr) {
      result[0] = 1;
      result[1] = 1;
      result[2] = 0;
    }
    return 0;
  }
  // With an operation present, the result pointer is passed on unchecked, and filling it is left
  // to that operation.
  return row->SetLibDevice(drive, result);
}
