// The medium-changer requests: open of a changer (its element counts),
// element counts, inventories, moves, exchanges, positioning, audits, the
// import/export port and the model's flags, on a standard SCSI changer or a
// rapid changer (one drive, six slots, driven by Move Media and a media
// status page). Element status data are read by dd_element.cpp. See
// san/README.md, "Device-driver code".
#include <cstring>
#include <initializer_list>
#include <vector>

#include "san/dd.h"
#include "san/dd_int.h"

namespace {

// Leaves a trace of the reason and records the refusal in the device's status, so a caller can
// return its result directly.
int Invalid(dev_info* device, const char* why) {
  DD_DETAIL("ds_lb_ioctl: %s", 1, DD_TP(why));
  return dd::Fail(device, DD_EINVAL, DD_CC_INVALID);
}

bool Rapid(const dev_info* device) { return (device->flags3 & DD_FLAG3_RAPID_CHANGER) != 0; }

bool InList(int model, std::initializer_list<int> models) {
  for (int m : models)
    if (m == model) return true;
  return false;
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Counts come either from the changer's own answers or from the model's table row. Types are 1
// transport, 2 slot, 3 import/export, 4 drive; with the changer's counts any other type gives 0.
int32_t TypeCount(const dev_info* device, const DdDevRow* row, int type, bool useChanger) {
  if (useChanger) {
    switch (type) {
      case 1: return device->lb.transportCount;
      case 2: return device->lb.slotCount;
      case 3: return device->lb.ieCount;
      case 4: return device->lb.driveCount;
    }
    return 0;
  }
  return dd::RowCount(row, type);
}

// Bytes in one element descriptor of the given type, used to size the Read Element Status buffer.
int32_t TypeLength(const DdResCase& c, int type) {
  switch (type) {
    case 1: return c.transportLength;
    case 2: return c.slotLength;
    case 3: return c.ieLength;
    case 4: return c.driveLength;
  }
  return 0;
}

// Reads the rapid changer's media status page: a pointer to it in the
// mode data, or null with the Mode Sense's result in `rc`.
uint8_t* MediaStatusPage(dev_info* device, int* rc) {
  *rc = dd::Issue(device, DD_MODE_SENSE, nullptr);
  if (*rc != 0) {
    DD_DETAIL("ds_lb_get_media_status_page: RapidChanger Mode Sense failed - rc = %d", 1, DD_TA(*rc));
    return nullptr;
  }
  // Byte 3 of the mode header is the block descriptor length. If there is a descriptor the page
  // starts after 4 + 8 bytes, otherwise right after the header.
  uint8_t* page = device->modeData + (device->modeData[3] != 0 ? 12 : 4);
  // Keeps the slot number in the low three bits: 0 for an empty drive, otherwise the slot the
  // cartridge came from. The change is made in modeData itself, which the next Mode Sense
  // overwrites.
  page[2] &= 0x07;
  return page;
}

// Issues Read Element Status into a read-status buffer and hands the data
// to `take`.
template <typename F>
int ReadElements(dev_info* device, uint8_t type, uint16_t start, uint16_t count, int32_t length, F take) {
  // A length of 0 comes from a model whose descriptor lengths are not known, hence the
  // unknown-device code.
  if (length <= 0) {
    DD_DETAIL("ds_lb_ioctl: allocation lenght is zero", 0);
    return dd::Fail(device, DD_EIO, DD_CC_UNKNOWN_DEVICE);
  }
  read_status buffer{};
  buffer.length = length;
  int rc = rio_ps_alloc_read_status(device, &buffer);
  if (rc != 0) return rc;
  // Refers to the device's current case, so ds_lb_find_res_case has to have run before this
  // function is called.
  const DdResCase& c = device->lb.current_res_case;
  DdElementStatusArg arg{type, start, count, static_cast<uint32_t>(length), c.cdbByte, c.cdbBits, buffer.data};
  rc = dd::Issue(device, DD_READ_ELEMENT_STATUS, &arg);
  // The data live only for this call; `take` has to copy what it wants to keep, because the buffer
  // is freed straight after, whether the command worked or not.
  if (rc == 0) rc = take(buffer.data, length);
  rio_ps_free_read_status(device, &buffer);
  return rc;
}

// The full Read Element Status of an element count or an inventory.
int FullInventory(dev_info* device, uint32_t code, void* record, const DdInventoryRecordWide* asked) {
  const DdDevRow* row = dd::DevRow(device);
  // Has to come first: the descriptor lengths used below and in ReadElements are taken from the
  // case it selects.
  ds_lb_find_res_case(device);
  const DdResCase& c = device->lb.current_res_case;
  // An element count passes no `asked` record and therefore works from the table's counts; an
  // inventory prefers the changer's own once they are valid.
  const bool useChanger = device->lb.valid == 1 && asked != nullptr;
  // Index 0 is unused so that an element type can serve directly as the index.
  const int32_t n[5] = {0, TypeCount(device, row, 1, useChanger), TypeCount(device, row, 2, useChanger),
                        TypeCount(device, row, 3, useChanger), TypeCount(device, row, 4, useChanger)};
  int32_t length = c.totalLength;
  // The 40 bytes are the 8-byte report header and four 8-byte page headers, one for each type.
  // With 1 transport, 10 slots, 2 drives and descriptors of 52 bytes the length is 13 * 52 + 40 =
  // 716.
  if (length == 0)
    length = n[1] * c.transportLength + n[2] * c.slotLength + n[3] * c.ieLength + n[4] * c.driveLength + 40;
  uint8_t type = 0;
  int32_t count = n[1] + n[2] + n[3] + n[4];
  if (asked != nullptr) {
    // A request for exactly one type is narrowed to that type. For none or several, type 0 asks
    // for all of them in one report.
    const int positive = (asked->drives > 0) + (asked->slots > 0) + (asked->ieports > 0) + (asked->transports > 0);
    if (positive == 1) {
      type = asked->drives > 0 ? 4 : asked->slots > 0 ? 2 : asked->ieports > 0 ? 3 : 1;
      count = TypeCount(device, row, type, device->lb.valid == 1);
      // Model 152, or a count of 0 for the single type, falls back to a report of all types sized
      // by the row's maximum.
      if (device->model == 152 || count == 0) {
        if (count == 0) DD_DETAIL("ds_lb_ioctl: we got a zero count of element", 0);
        type = 0;
        count = row ? static_cast<int32_t>(row->maxElements) : 0;
      }
    }
  }
  if (InList(device->model, {77, 82, 83, 84, 85})) count = 86;
  // The CDB has 16 bits for the count. The start address of 0 passed below is replaced by the
  // model's default when the CDB is built.
  if (count > 0xFFFF) count = 0xFFFF;
  return ReadElements(device, type, 0, static_cast<uint16_t>(count < 0 ? 0 : count), length,
                      [&](const uint8_t* data, int32_t got) {
                        return ds_lb_return_user_inventory_info(code, device, data, got, record);
                      });
}

// Finds the counts in one of three ways: from the table for a rapid changer, from a mode page if
// the row says so, or by counting in a full element status report.
int ElementCount(dev_info* device, DdElementCountRecord* record) {
  const DdDevRow* row = dd::DevRow(device);
  int rc = 0;
  bool done = false;
  if (Rapid(device)) {
    std::memset(record, 0, sizeof(*record));
    record->drives = TypeCount(device, row, 4, false);
    record->slots = TypeCount(device, row, 2, false);
    record->transports = TypeCount(device, row, 1, false);
    record->ieports = TypeCount(device, row, 3, false);
    // No command was issued, so a completion code left by an earlier one has to be cleared.
    device->lastIoStatus.compcode = 0;
    done = true;
  } else if (row != nullptr && row->countByModeSense == 1) {
    uint8_t data[24] = {};
    // Byte 1 of 0x08 asks for no block descriptors, so page 0x1D starts right after the 4-byte
    // header and the fixed offsets below hold.
    DdModeArg mode{0x08, 0x1D, 24, data};
    // A failure here is not returned: the full report is tried instead.
    if (dd::Issue(device, DD_MODE_SENSE_ARG, &mode) == 0 && data[0] != 0) {
      std::memset(record, 0, sizeof(*record));
      // For each type the page holds a first address and then a count, two bytes apiece; only the
      // counts are picked out, which is why the offsets go up by 4.
      record->transports = Be16(data + 8);
      record->slots = Be16(data + 12);
      record->ieports = Be16(data + 16);
      record->drives = Be16(data + 20);
      done = true;
    }
  }
  if (!done) {
    rc = FullInventory(device, ORVA_LBIOC_RETURN_ELEMENT_COUNT, record, nullptr);
    if (rc != 0) return rc;
  }
  if (device->model == 164) record->ieports = 0;
  // The first successful count is remembered in the device; later ones go to the caller without
  // replacing it.
  if (device->lb.valid == 0) {
    device->lb.driveCount = record->drives;
    device->lb.slotCount = record->slots;
    device->lb.transportCount = record->transports;
    device->lb.ieCount = record->ieports;
    device->lb.valid = 1;
  }
  return 0;
}

// Declared early because Open and Audit call each other. The recursion ends at once: Open asks for
// option 0, and only option 2 calls Open.
int Audit(dev_info* device, int32_t option);

// Sets the element counts from the changer's answers; the rapid changer's
// media status page is made its mode data.
int Open(dev_info* device) {
  const DdDevRow* row = dd::DevRow(device);
  // Counts already valid are kept, so opening again does not repeat the count.
  if (device->lb.valid != 1) {
    // The table's counts go in first, so that they are in place while the changer is asked; the
    // default element addresses of model 100, for one, are worked out from them.
    device->lb.driveCount = TypeCount(device, row, 4, false);
    device->lb.slotCount = TypeCount(device, row, 2, false);
    device->lb.transportCount = TypeCount(device, row, 1, false);
    device->lb.ieCount = TypeCount(device, row, 3, false);
    DdElementCountRecord counts{};
    int rc = ElementCount(device, &counts);
    // A changer that cannot report its elements is made to take stock, and the count is then tried
    // once more. A second failure ends the open.
    if (rc != 0) {
      rc = Audit(device, 0);
      if (rc != 0) return rc;
      rc = ElementCount(device, &counts);
      if (rc != 0) return rc;
    }
    device->lb.driveCount = counts.drives;
    device->lb.slotCount = counts.slots;
    device->lb.transportCount = counts.transports;
    device->lb.ieCount = counts.ieports;
    device->lb.valid = 1;
  }
  if (device->model == 164) device->lb.ieCount = 0;
  if (Rapid(device)) {
    int rc = 0;
    uint8_t* page = MediaStatusPage(device, &rc);
    // One failed Mode Sense is tolerated by asking a second time.
    if (page == nullptr) page = MediaStatusPage(device, &rc);
    if (page == nullptr) {
      DD_DETAIL("ds_lb_ioctl: failed to get media status page - rc = %d", 1, DD_TA(rc));
      return rc;
    }
    // The page is edited in modeData because Mode Select builds its list from there. The top two
    // bits of the page code byte are not part of the code, and the top one is reserved when a page
    // is sent.
    page[0] &= 0x3F;
    page[2] = 0;
    page[3] = 0;
    // Covers the headers and the 4 bytes of the page: 12 + 4 or 4 + 4. It has to be set before the
    // Mode Select is issued, since both the CDB and the data length read it. The row belongs to
    // the model, so other devices of that model see the same value.
    if (device->tableIndex >= 0)
      dd_dev_table[device->tableIndex].modeSelectLength = static_cast<uint8_t>(device->modeData[3] != 0 ? 16 : 8);
    return dd::Issue(device, DD_MODE_SELECT, nullptr);
  }
  return 0;
}

// Has the changer check a range of elements. If that fails and the row has initElementFlag 1, it
// is repeated once with the flag set, which puts 0x80 in the last CDB byte.
int InitRange(dev_info* device, uint16_t start, uint16_t count) {
  const DdDevRow* row = dd::DevRow(device);
  DdInitRangeArg arg{start, count, 0};
  int rc = dd::Issue(device, DD_INIT_ELEMENT_RANGE, &arg);
  if (rc != 0 && row != nullptr && row->initElementFlag == 1) {
    arg.flag = 1;
    rc = dd::Issue(device, DD_INIT_ELEMENT_RANGE, &arg);
  }
  // Replaces the completion code left by the command, so the caller can tell a failed range check
  // from a failed status read.
  if (rc != 0) dd::Fail(device, rc, DD_CC_INIT_RANGE);
  return rc;
}

int Audit(dev_info* device, int32_t option) {
  // Options 0 and 1 cover the whole changer; option 2 covers just the import/export elements.
  if (option == 0 || option == 1) {
    if (Rapid(device)) {
      // A rapid changer has no Initialize Element Status here; a Move Media with all-zero values
      // is sent in its place.
      DdMoveMediaArg none{0, 0, 0};
      return dd::Issue(device, DD_MOVE_MEDIA, &none);
    }
    DdModeArgInt mode{option};
    return dd::Issue(device, DD_INIT_ELEMENT_STATUS, &mode);
  }
  if (option == 2) {
    // The import/export address and count are needed below. The open is skipped only if the counts
    // are valid and an inventory has already been done.
    if (!(device->lb.valid == 1 && device->lb.inventoryDone) && Open(device) != 0)
      return dd::Fail(device, DD_EINVAL, DD_CC_AUDIT_OPEN);
    if (Rapid(device)) return Invalid(device, "audit of import/export elements on a RapidChanger");
    if (device->lb.ieCount <= 0) return Invalid(device, "Device has no eeports");
    const uint16_t start = device->lb.first_ee_address;
    DdInitRangeArg arg{start, static_cast<uint16_t>(device->lb.ieCount), 0};
    return dd::Issue(device, DD_INIT_ELEMENT_RANGE, &arg);
  }
  return Invalid(device, "Invalid barcode option received");
}

// The synthetic element status report of the rapid changer.
int RapidInventory(dev_info* device, DdInventoryRecordWide* record) {
  // Builds the report a standard changer would send, so that the common inventory code can read
  // it.
  const DdDevRow* row = dd::DevRow(device);
  int rc = 0;
  const uint8_t* page = MediaStatusPage(device, &rc);
  if (page == nullptr) return rc;
  const int32_t maximum = row ? static_cast<int32_t>(row->maxElements) : 0;
  // One drive and six slots need 8 + (8 + 60) + (8 + 360) = 444 bytes, and a row maximum of 7
  // gives the same: 7 * 60 + 24. A smaller maximum is raised to 444 because the code below writes
  // up to that point.
  size_t size = static_cast<size_t>(maximum) * 60 + 24;
  if (size < 444) size = 444;
  std::vector<uint8_t> data(size, 0);
  data[2] = static_cast<uint8_t>(maximum >> 8);
  data[3] = static_cast<uint8_t>(maximum);
  // Length of everything after the 8-byte header: 68 + 368 = 436, stored as 01 B4.
  data[7] = 436 & 0xFF;
  data[6] = 436 >> 8;
  // In an element's flag byte 0x08 means accessible and 0x04 an exception; the top bit of the
  // page's last byte chooses between them for the drive and all slots alike.
  const uint8_t state = (page[3] & 0x80) ? 0x04 : 0x08;
  uint8_t* p = data.data() + 8;
  p[0] = 4;
  p[3] = 60;
  p[7] = 60;
  // Bit 0 means the element is full. The drive is full if the page names a slot for its cartridge;
  // its element address stays 0.
  p[8 + 2] = static_cast<uint8_t>(state | (page[2] != 0 ? 0x01 : 0));
  // The slot page starts at offset 76, behind the report header, the drive's page header and its
  // single descriptor.
  p = data.data() + 8 + 8 + 60;
  p[0] = 2;
  p[3] = 60;
  p[6] = 360 >> 8;
  p[7] = 360 & 0xFF;
  for (int i = 0; i < 6; ++i) {
    uint8_t* d = p + 8 + i * 60;
    d[1] = static_cast<uint8_t>(i + 1);
    // Bit i of the page's last byte tells whether slot i + 1 is full: 0x05 means cartridges in
    // slots 1 and 3.
    d[2] = static_cast<uint8_t>(state | ((page[3] >> i) & 0x01));
  }
  ds_lb_find_res_case(device);
  return ds_lb_return_user_inventory_info(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, device, data.data(),
                                          static_cast<int32_t>(data.size()), record);
}

int Inventory(dev_info* device, DdInventoryRecordWide* record) {
  // A count of 0 may come with a null array, but a positive one needs somewhere to put the
  // entries.
  if (record->drives < 0 || record->slots < 0 || record->ieports < 0 || record->transports < 0 ||
      (record->drives > 0 && record->driveEntries == nullptr) ||
      (record->slots > 0 && record->slotEntries == nullptr) || (record->ieports > 0 && record->ieEntries == nullptr) ||
      (record->transports > 0 && record->transportEntries == nullptr))
    return Invalid(device, "invalid user space");
  if (Rapid(device)) return RapidInventory(device, record);
  // The record is passed twice: as the place for the result and as the request that says which
  // types are wanted.
  int rc = FullInventory(device, ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, record, record);
  // Lets a later Move or import/export audit go ahead without opening the changer again.
  if (rc == 0) device->lb.inventoryDone = 1;
  return rc;
}

int XDriveInventory(dev_info* device, DdXDriveRecordWide* record) {
  if (record->drives < 1) return Invalid(device, "invalid user space, drive<1");
  if (record->entries == nullptr) return Invalid(device, "invalid Xdrive_state==NULL");
  const DdDevRow* row = dd::DevRow(device);
  // Drops the case left by an earlier request, so that the lengths used here come from the lookup
  // that follows.
  std::memset(&device->lb.current_res_case, 0, sizeof(device->lb.current_res_case));
  ds_lb_find_res_case(device);
  const DdResCase& c = device->lb.current_res_case;
  int32_t count = record->drives;
  // Asking for more drives than the changer has would only enlarge the buffer, so the count is cut
  // to the changer's own number, or to the table's if that is not known.
  const int32_t cap = device->lb.valid == 1 && device->lb.driveCount > 0 ? device->lb.driveCount
                                                                          : TypeCount(device, row, 4, false);
  if (count > cap) count = cap;
  if (count < 0) count = 0;
  // The report header and one page header take 16 bytes: two drives with descriptors of 52 bytes
  // need 120.
  const int32_t length = count * c.driveLength + 16;
  auto* entries = static_cast<DdXDriveEntry*>(record->entries);
  return ReadElements(device, 4, record->start, static_cast<uint16_t>(count), length,
                      [&](const uint8_t* data, int32_t got) -> int {
                        // Both headers have to be there before any of their fields may be read.
                        if (got < 16) return dd::Fail(device, DD_EINVAL, DD_CC_BAD_DATA);
                        const uint8_t* page = data + 8;
                        if (page[0] != 4) return Invalid(device, "ORVA_LBIOC_XDRIVE_INVENTORY element type is not 0x4");
                        const int32_t descriptor = Be16(page + 2);
                        if (c.driveLength != 0 && c.driveLength < descriptor)
                          return Invalid(device, "drive descriptor longer than expected");
                        const int64_t bytes = dd::Be24(page + 5);
                        // A descriptor length of 0 would divide by zero below, and a byte count
                        // beyond the data received would lead the reader past the buffer.
                        if (descriptor == 0 || 16 + bytes > got) return dd::Fail(device, DD_EINVAL, DD_CC_BAD_DATA);
                        // The number of whole descriptors in the page: 104 bytes at 52 each are 2
                        // drives.
                        const int32_t reported = static_cast<int32_t>(bytes / descriptor);
                        // The caller's array holds its own count of entries.
                        return ds_lb_set_Xdrive_inventory_info(page + 8, descriptor, reported, (page[1] & 0x80) != 0,
                                                               record->drives, entries, device);
                      });
}

int RangeInventory(dev_info* device, DdRangeRecordWide* record) {
  const DdDevRow* row = dd::DevRow(device);
  const int type = record->elementType;
  if (Rapid(device) || type < 1 || type > 4 || record->start < 0 || record->count < 0)
    return Invalid(device, "invalid range request");
  int32_t count = record->count;
  const int32_t available = TypeCount(device, row, type, device->lb.valid == 1);
  if (count > available) count = available;
  // Checked after the count is cut, so a range that comes down to nothing may have a null array.
  if (count > 0 && record->entries == nullptr) return Invalid(device, "invalid range request");
  // The range is checked by the changer first, so that the status read below reflects what is in
  // the elements now.
  int rc = InitRange(device, static_cast<uint16_t>(record->start), static_cast<uint16_t>(count));
  if (rc != 0) return rc;
  if (device->lb.res_case_set == 0) ds_lb_find_res_case(device);
  const DdResCase& c = device->lb.current_res_case;
  const int32_t length = c.totalLength != 0 ? c.totalLength : count * TypeLength(c, type) + 16;
  // The copy carries the reduced count but the same entries pointer, so results still go into the
  // caller's array.
  DdRangeRecordWide capped = *record;
  capped.count = count;
  return ReadElements(device, static_cast<uint8_t>(type), static_cast<uint16_t>(record->start),
                      static_cast<uint16_t>(count), length, [&](const uint8_t* data, int32_t got) {
                        return ds_lb_return_user_inventory_info(ORVA_LBIOC_LIBRARY_INVENTORY_RANGE_WIDE, device, data,
                                                                got, &capped);
                      });
}

int Move(dev_info* device, DdMoveRecord* record) {
  // Model 94 needs its import/export address and count for the corrections further down, so it is
  // opened first unless that and an inventory are already done.
  if (!(device->lb.valid == 1 && device->lb.inventoryDone) && device->model == 94 && Open(device) != 0)
    return dd::Fail(device, DD_EINVAL, DD_CC_INVALID);
  if (record->invert < 0 || record->invert > 1) return Invalid(device, "invalid invert");
  if (Rapid(device)) {
    const uint16_t s = record->source, d = record->destination;
    // On a rapid changer the drive is address 0 and the slots are 1 to 6. Slot to slot is not
    // possible, so one end has to be the drive.
    const bool load = d == 0 && s >= 1 && s <= 6;
    const bool unload = s == 0 && d >= 1 && d <= 6;
    if (!load && !unload) return Invalid(device, "invalid src/dest pair for RapidChanger");
    int rc = 0;
    const uint8_t* page = MediaStatusPage(device, &rc);
    if (page == nullptr) return rc;
    // A cartridge can go back only to the slot it came from, which the media status page names; an
    // empty drive is reported as an empty source.
    if (unload) {
      if (page[2] == 0) return dd::Fail(device, DD_EINVAL, DD_SOURCE_EMPTY);
      if (page[2] != d) return Invalid(device, "drive holds the cartridge of another slot");
    }
    // For a load the last value is the slot number; for an unload it is 0, because the source is
    // the drive.
    DdMoveMediaArg arg{static_cast<uint8_t>(load ? 1 : 0), 0, static_cast<uint8_t>(s)};
    rc = dd::Issue(device, DD_MOVE_MEDIA, &arg);
    // A result of 1 from this command is reported to the caller as an empty source; the result
    // itself is returned unchanged.
    if (rc == 1) {
      DD_DETAIL("ds_lb_ioctl: overriding completion code with DD_SOURCE_EMPTY", 0);
      device->lastIoStatus.compcode = DD_SOURCE_EMPTY;
    }
    return rc;
  }
  const int model = device->model;
  DdMoveArg arg{0, static_cast<uint16_t>(model == 155 ? 0 : record->transport), record->source, record->destination,
                static_cast<uint8_t>(record->invert)};
  // From here the requested addresses are corrected for models that use different addresses for
  // the same import/export position, depending on the direction of the move.
  if (model == 89) {
    if (arg.destination == 64 || arg.destination == 66) arg.destination = 65;
    else if (arg.destination == 67) arg.destination = 68;
  } else if (model == 95 && arg.destination == 133) {
    arg.destination = 134;
  } else if (model == 155 && arg.destination == 128) {
    arg.destination = 129;
  } else if (model == 94 && device->lb.valid == 1 && device->lb.ieCount == 4) {
    // The four addresses form two pairs: the first of each pair serves as source and the second as
    // destination. With the first at 10, source 11 becomes 10 and 13 becomes 12, while destination
    // 10 becomes 11 and 12 becomes 13.
    const uint16_t first = device->lb.first_ee_address;
    if (arg.source == first + 1 || arg.source == first + 3) --arg.source;
    if (arg.destination == first || arg.destination == first + 2) ++arg.destination;
  }
  int rc = dd::Issue(device, DD_MOVE_MEDIUM, &arg);
  // Model 183 is given a pause after a successful move before the caller may send its next
  // command.
  if (rc == 0 && model == 183) rio_ps_delay(5);
  return rc;
}

int ExtendRetract(dev_info* device, DdExtendRetractRecord* record) {
  if (record->option < 0 || record->option > 1) return Invalid(device, "invalid extend/retract option");
  const DdDevRow* row = dd::DevRow(device);
  const bool extend = record->option == 0;
  // The row names the command that works the port; the cases below are command numbers. A model
  // without import/export elements gets 0, which ends in the default case.
  const uint32_t method = row != nullptr && row->ieCount > 0 ? row->ieMethod : 0;
  const int model = device->model;
  switch (method) {
    case DD_PREVENT_ALLOW: {
      // Extending allows removal (0) and retracting prevents it (1), except that models 132 and
      // 170 are sent 0 both times.
      DdByteArg arg{static_cast<uint8_t>(!extend && model != 132 && model != 170 ? 1 : 0)};
      return dd::Issue(device, DD_PREVENT_ALLOW, &arg);
    }
    case DD_ROTATE_LOAD_STATION: {
      DdByteArg arg{static_cast<uint8_t>(extend ? 1 : 0)};
      return dd::Issue(device, DD_ROTATE_LOAD_STATION, &arg);
    }
    case DD_MOVE_MEDIUM: {
      // Source and destination are the same element, so no cartridge moves; the top two bits of
      // the control byte, 64 or 128, say whether the port goes out or in.
      DdMoveArg arg{0, record->transport, record->element, record->element, 0};
      // Model 95 has two addresses for its port and is told to move from one to the other instead.
      if (model == 95) {
        arg.source = extend ? 133 : 134;
        arg.destination = extend ? 134 : 133;
      } else {
        arg.control = extend ? 64 : 128;
      }
      return dd::Issue(device, DD_MOVE_MEDIUM, &arg);
    }
    case DD_READY_INPORT: {
      // This command can only make the port ready, so a retract succeeds without doing anything.
      if (!extend) return 0;
      DdAddressArg arg{static_cast<uint16_t>(model == 89 ? 64 : record->element)};
      return dd::Issue(device, DD_READY_INPORT, &arg);
    }
    default:
      DD_DETAIL("ddioctl: LBIOC_EXTEND_RETRACT_IO_PT not supported  by hardware.", 0);
      // A port that cannot be driven counts as success, with the completion code cleared.
      device->lastIoStatus.compcode = 0;
      return 0;
  }
}

// The caller's pointer-carrying record in its wide form; the 32-bit forms
// carry no usable pointer.
bool Widen(dev_info* device, uint32_t code, const uint8_t* raw, uint8_t* wide, uint32_t* wideCode) {
  // Tells whether all bytes from `from` up to but not including `to` are zero.
  auto zeroWords = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (raw[i] != 0) return false;
    return true;
  };
  switch (code) {
    case ORVA_LBIOC_LIBRARY_INVENTORY: {
      // The first 20 bytes of the record are copied and the next 16 are its four pointer words.
      // `wide` starts out zeroed, so the pointers become null and a positive count is then refused
      // by Inventory.
      if (!zeroWords(20, 36)) break;
      std::memcpy(wide, raw, 20);
      *wideCode = ORVA_LBIOC_LIBRARY_INVENTORY_WIDE;
      return true;
    }
    case ORVA_LBIOC_XDRIVE_INVENTORY: {
      if (!zeroWords(12, 16)) break;
      std::memcpy(wide, raw, 12);
      *wideCode = ORVA_LBIOC_XDRIVE_INVENTORY_WIDE;
      return true;
    }
    case ORVA_LBIOC_LIBRARY_INVENTORY_RANGE: {
      if (!zeroWords(16, 20)) break;
      std::memcpy(wide, raw, 16);
      *wideCode = ORVA_LBIOC_LIBRARY_INVENTORY_RANGE_WIDE;
      return true;
    }
    default:
      // Records without pointers, and those already wide, pass through as they are. The size has
      // to fit the buffers, which ds_lb_ioctl checks before calling.
      std::memcpy(wide, raw, DdRecordSize(code));
      *wideCode = code;
      return true;
  }
  DD_DETAIL("ds_lb_ioctl: a 32-bit pointer word cannot carry an address: request 0x%x", 1, DD_TA(code));
  dd::Fail(device, DD_EINVAL, DD_CC_INVALID);
  return false;
}

}  // namespace

int ds_lb_open(dev_info* device) { return Open(device); }

int ds_lb_close(dev_info* device) {
  // Nothing is released here: the element counts stay in the device and remain valid for the next
  // open.
  DD_DETAIL("ds_lb_close: device 0x%x", 1, DD_TP(device));
  return 0;
}

// Copies the caller's record in, brings it to its wide form, runs the request and copies the
// record back with the completion code. The handlers therefore work on a private copy, though the
// arrays that wide records point to are the caller's own.
int ds_lb_ioctl(dev_info* device, uint32_t code, void* argument, int /*flag*/) {
  const uint32_t size = DdRecordSize(code);
  // 80 is the size of both local buffers, so a larger record, or an unknown code given a larger
  // size, has to be refused before the copy.
  if (size > 80) return Invalid(device, "invalid ioctl cmd");
  // Aligned to 8 because the bytes are later used as records that hold pointers.
  alignas(8) uint8_t raw[80] = {};
  if (copyBytes(argument, raw, size) != 0) {
    DD_DETAIL("PS_READ_ARG failed", 0);
    return dd::Fail(device, DD_EINVAL, DD_CC_INVALID);
  }
  alignas(8) uint8_t wide[80] = {};
  uint32_t wideCode = code;
  int rc;
  const bool widened = Widen(device, code, raw, wide, &wideCode);
  if (!widened) {
    // Widen has already recorded the failure in the device; the record still goes back so that the
    // caller sees the completion code.
    rc = DD_EINVAL;
  } else {
    switch (wideCode) {
      case ORVA_LBIOC_RETURN_ELEMENT_COUNT:
        rc = ElementCount(device, reinterpret_cast<DdElementCountRecord*>(wide));
        break;
      case ORVA_LBIOC_LIBRARY_INVENTORY_WIDE:
        rc = Inventory(device, reinterpret_cast<DdInventoryRecordWide*>(wide));
        break;
      case ORVA_LBIOC_XDRIVE_INVENTORY_WIDE:
        rc = XDriveInventory(device, reinterpret_cast<DdXDriveRecordWide*>(wide));
        break;
      case ORVA_LBIOC_LIBRARY_INVENTORY_RANGE_WIDE:
        rc = RangeInventory(device, reinterpret_cast<DdRangeRecordWide*>(wide));
        break;
      case ORVA_LBIOC_MOVE_MEDIUM:
        rc = Move(device, reinterpret_cast<DdMoveRecord*>(wide));
        break;
      case ORVA_LBIOC_EXCHANGE_MEDIUM: {
        auto* r = reinterpret_cast<DdExchangeRecord*>(wide);
        // Two bits, one for each of the two moves in an exchange, hence 0 to 3 where a single move
        // allows 0 or 1.
        if (r->invert < 0 || r->invert > 3) {
          rc = Invalid(device, "invalid invert");
        } else {
          DdExchangeArg arg{0, r->transport, r->source, r->destination1, r->destination2,
                            static_cast<uint8_t>(r->invert)};
          rc = dd::Issue(device, DD_EXCHANGE_MEDIUM, &arg);
        }
        break;
      }
      case ORVA_LBIOC_POSITION: {
        auto* r = reinterpret_cast<DdPositionRecord*>(wide);
        if (r->invert < 0 || r->invert > 1) {
          rc = Invalid(device, "invalid invert");
        } else {
          DdPositionArg arg{r->transport, r->destination, static_cast<uint8_t>(r->invert)};
          rc = dd::Issue(device, DD_POSITION_TO_ELEMENT, &arg);
        }
        break;
      }
      case ORVA_LBIOC_LIBRARY_AUDIT:
        rc = Audit(device, reinterpret_cast<DdAuditRecord*>(wide)->option);
        break;
      case ORVA_LBIOC_EXTEND_RETRACT_IO_PT:
        rc = ExtendRetract(device, reinterpret_cast<DdExtendRetractRecord*>(wide));
        break;
      case ORVA_LBIOC_LIBRARY_INFO: {
        if (device->lb.valid != 1) {
          rc = Open(device);
          if (rc != 0) {
            dd::Fail(device, rc, DD_CC_INVALID);
            // Leaves without copying the record back, so here the caller learns of the failure
            // from the result alone.
            return rc;
          }
        }
        const DdDevRow* row = dd::DevRow(device);
        // Stays all zero for a model without a row, which reports none of the features.
        DdLibraryInfoRecord info{};
        if (row != nullptr) {
          info.robotEject = static_cast<int32_t>(row->robotEject);
          info.inventoryUnreliable = static_cast<int32_t>(row->inventoryUnreliable);
          info.skipAudits = static_cast<int32_t>(row->skipAudits);
          info.positionToElement = static_cast<int32_t>(row->positionToElement);
          info.slotToSlot = static_cast<int32_t>(row->slotToSlot);
          info.magazine = static_cast<int32_t>(row->magazine);
          info.robotInitiate = static_cast<int32_t>(row->robotInitiate);
          info.robotInvert = static_cast<int32_t>(row->robotInvert);
          info.stackableMagazine = static_cast<int32_t>(row->stackableMagazine);
        }
        std::memcpy(wide, &info, sizeof(info));
        rc = 0;
        break;
      }
      default:
        DD_DETAIL("ds_lb_ioctl: invalid ioctl cmd = 0x%x", 1, DD_TA(code));
        return DD_EINVAL;
    }
  }
  // Only the completion code (and the element counts) go back into a
  // record that carries pointers: the caller's pointer words stay as given.
  const int32_t compcode = device->lastIoStatus.compcode;
  // A record that was not converted goes back whole, including whatever the handler filled in.
  if (widened && wideCode == code) std::memcpy(raw, wide, size);
  // The completion code takes the first four bytes of every record. It is stored after the copy
  // above, which would otherwise overwrite it.
  std::memcpy(raw, &compcode, 4);
  // Reached for failed requests as well, since the completion code is what explains them.
  if (copyBytes(raw, argument, size) != 0) return dd::Fail(device, DD_EINVAL, DD_CC_INVALID);
  return rc;
}
