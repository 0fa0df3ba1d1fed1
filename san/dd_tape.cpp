// The tape requests: open and close of a tape drive, the MODE SELECT data
// that sets a drive's density, block size and compression by drive family,
// the ORVA_MTIOC requests and the tape operations of KWIOCTOP. See
// san/README.md, "Device-driver code".
#include <cstring>
#include <initializer_list>

#include "san/dd.h"
#include "san/dd_int.h"

namespace {

// Drive families (the device table's group).
constexpr uint32_t k8mm = 1, k4mm = 2, kQic = 3, kDlt = 4, kHalfInch = 5, kDtf = 11, k6730 = 12, k6720 = 13,
                   kEcart = 14, kUltrium = 15;

// Compares whole values, not bits, so a format made of two flags matches only if that same
// combination is in the list.
bool OneOf(uint32_t value, std::initializer_list<uint32_t> values) {
  for (uint32_t v : values)
    if (v == value) return true;
  return false;
}

// The filemark and setmark operations refuse with the write-protected code when this is false, and
// rio_ds_mt_open uses it to decide whether a protected cartridge is worth noting.
bool Writable(const dev_info* device) { return (device->flags3 & DD_FLAG3_WRITE) != 0; }

// The density code of the family for a format the table pairs with 0.
uint8_t FamilyDensity(uint32_t group, int model, uint32_t format) {
  // Each format is compared as a whole value, so a mix of format bits falls through to 0. Some
  // answers also need the model: in the kUltrium group format 8 gives 0x42 on model 58 but 0 on
  // model 57. rio_ds_mt_set_mode puts the 0 into the mode data unchanged.
  switch (group) {
    case k8mm:
      return format == 0x4000 ? 0x28 : format == 0x200000 ? 0x30 : 0;
    case k4mm:
      return format == 2 ? 0x13 : format == 8 ? 0x24 : format == 32 ? 0x25 : format == 128 ? 0x26 : 0;
    case kQic:
      if (format == 0x800000) return 0x33;
      if (format == 0x80000) return 0x22;
      if (OneOf(format, {2, 0x20000000, 0x80000000u})) return 0x34;
      if (format == 0x200000) return 0x26;
      if (format == 0x8000000) return 0x30;
      if (format == 0x2000000) return 0x21;
      return 0;
    case kDlt:
      if (format == 0x20000) return 0x49;
      if (format == 0x40000) return 0x40;
      if (format == 0x200000) return 0x41;
      if (format == 0x800000) return 0x48;
      if (OneOf(format, {0x2000000, 0x20000000})) return 0x19;
      if (format == 0x8000000) return 0x1A;
      if (format == 0x80000000u) return 0x1B;
      return 0;
    case kEcart:
      if (format == 512) return 0x44;
      if (format == 8192) return 0x42;
      if (format == 0x8000) return 0x43;
      if (OneOf(format, {0x40000, 0x100000, 0x400000})) return 0x2B;
      if (format == 0x1000000) return 0x09;
      if (format == 0x4000000) return 0x28;
      return 0;
    case kUltrium:
      if (format == 2) return model == 57 ? 0x40 : 0;
      if (format == 8 && model == 58) return 0x42;
      return 0;
    default:
      return 0;
  }
}

// A data compression page built from zeros at `page` (16 bytes).
void CompressionPage(uint8_t* page, bool enabled, uint8_t compression, uint8_t decompression) {
  // The 16 bytes are the two-byte page header and the 14 (0x0E) bytes that it announces. Clearing
  // them first drops whatever an earlier sense or select left in the buffer.
  std::memset(page, 0, 16);
  page[0] = 0x0F;
  page[1] = 0x0E;
  // Bit 0x40 stays on in both cases and 0x80 is the compression switch, so the byte is 0xC0 with
  // compression and 0x40 without it.
  page[2] = static_cast<uint8_t>(0x40 | (enabled ? 0x80 : 0));
  // Decompression stays enabled even when compression is off, so that tapes written compressed can
  // still be read.
  page[3] = 0x80;
  // The algorithm fields are four bytes wide, big-endian, at 4 to 7 and 8 to 11. Their values here
  // fit in the last byte, and the zero fill supplies the rest.
  page[7] = compression;
  page[11] = decompression;
}

// A device configuration page taken from the mode data.
void ConfigurationPage(uint8_t* page, bool enabled) {
  // Unlike CompressionPage this sets three bytes and leaves the others as they are in the buffer,
  // so the settings already there go back to the drive unchanged.
  page[0] = 0x10;
  page[1] = 0x0E;
  page[14] = enabled ? 1 : 0;
}

// The mode page of the family for `format` (the format asked for).
void ModePage(dev_info* device, const DdDevRow& row, uint32_t format) {
  // The page starts after the 4-byte mode header and the 8-byte block descriptor, hence offset 12.
  // Groups and models without a branch below leave the page bytes untouched.
  uint8_t* page = device->modeSelectData + 12;
  const int model = device->model;
  switch (row.group) {
    case k8mm:
      if (model == 32) {
        CompressionPage(page, format == 0x4000, 4, 4);
      } else if (model == 34 || model == 35) {
        const bool on = format == 0x200000;
        CompressionPage(page, on, on ? 3 : 0, on ? 3 : 0);
      }
      break;
    case kDtf:
      if (model == 54) {
        const bool on = format == 2;
        CompressionPage(page, on, on ? 3 : 0, on ? 3 : 0);
      }
      break;
    case kQic:
      if (model >= 41 && model <= 46) {
        const bool on =
            OneOf(format, {0x20000000, 2, 0x80000000u, 0x8000000, 0x2000000, 0x800000, 0x200000, 0x80000});
        CompressionPage(page, on, on ? 3 : 0, on ? 3 : 0);
      }
      break;
    case kUltrium:
      // The algorithm bytes are 1 whether or not compression is on. Here only the enable bit in
      // byte 2 follows the format, while the 8mm models 34 and 35 also zero the algorithm.
      if (model >= 56 && model <= 58) CompressionPage(page, format == 2 || format == 8, 1, 1);
      break;
    case k4mm: {
      const bool on = OneOf(format, {2, 8, 32, 128});
      // This family names an algorithm, 0x20, for compression alone. The decompression algorithm
      // byte stays 0.
      CompressionPage(page, on, on ? 0x20 : 0, 0);
      break;
    }
    case kDlt:
      ConfigurationPage(page, OneOf(format, {0x2000000, 0x20000000, 0x8000000, 0x80000000u, 0x200000, 0x800000,
                                             0x20000, 0x80000}));
      break;
    case k6730:
      ConfigurationPage(page, format == 0x80000);
      break;
    case k6720:
      ConfigurationPage(page, OneOf(format, {0x200000, 0x800000, 0x2000000, 0x20000}));
      break;
    case kEcart:
      // Only byte 14 and two bits of byte 8 change. The page code and length are taken as already
      // present in the buffer.
      page[14] = OneOf(format, {0x1000000, 0x4000000, 8192, 0x8000, 512, 0x400000, 0x100000, 0x40000}) ? 1 : 0;
      page[8] &= static_cast<uint8_t>(~0x0C);
      break;
    case kHalfInch:
      if (model == 59 || model == 61) {
        // Models 59 and 61 get a page built from zeros, while models 62 and 63 below only flip
        // bits in the first byte of the page that is already there.
        std::memset(page, 0, 16);
        page[0] = 0x10;
        page[1] = 0x0E;
        page[6] = model == 59 ? 0x01 : 0x00;
        page[7] = model == 59 ? 0x2C : 0x64;
        page[8] = model == 59 ? 0xC6 : 0xC2;
        page[10] = 0x18;
        page[14] = (model == 59 ? OneOf(format, {0x1000000, 0x4000000}) : format == 0x1000000) ? 1 : 0;
      } else if (model == 62) {
        // A format other than these two leaves bit 0 as it was.
        if (format == 0x80000000u) page[0] &= static_cast<uint8_t>(~0x01);
        else if (format == 0x1000000) page[0] |= 0x01;
      } else if (model == 63) {
        page[0] |= 0x01;
        if (format == 0x2000000) page[0] |= 0x02;
        else if (format == 0x4000000) page[0] &= static_cast<uint8_t>(~0x02);
      }
      break;
    default:
      break;
  }
}

int ModeSense(dev_info* device) { return dd::Issue(device, DD_MODE_SENSE, nullptr); }

// The flag is raised only after a successful select. TapeOperation and the set-mode request read
// it as a sign that the mode data need not be sensed again first.
int ModeSelectWith(dev_info* device, DdSetModeRecord* mode) {
  int rc = dd::Issue(device, DD_MODE_SELECT, mode);
  if (rc == 0) device->flags |= DD_FLAG_SELECT_DATA;
  return rc;
}

// Value 1 loads and 0 unloads, and the callers keep DD_FLAG_MEDIUM_LOADED in step with the result.
// The retension operation passes 3.
int Load(dev_info* device, uint8_t value) {
  DdByteArg arg{value};
  return dd::Issue(device, DD_LOAD, &arg);
}

// The codes follow the SCSI SPACE command: 0 for blocks, 1 for filemarks, 3 for end of data and 4
// for setmarks. A negative count moves towards the beginning of the tape.
int Space(dev_info* device, uint8_t code, int32_t count) {
  DdSpaceArg arg{code, count};
  return dd::Issue(device, DD_SPACE, &arg);
}

int Marks(dev_info* device, int command, int32_t count) {
  DdCountArg arg{count};
  return dd::Issue(device, command, &arg);
}

// The backward operations negate the count, so a count of -2 would turn into a move of 2 forward.
// Refusing values below 1 keeps the direction tied to the operation number.
int CountBelowOne(dev_info* device, const char* what) {
  DD_DETAIL("dd_ioct: %s count is less than 1", 1, DD_TP(what));
  return dd::Fail(device, DD_EINVAL, DD_CC_INVALID);
}

int TapeOperation(dev_info* device, DdTapeOpRecord* op) {
  // Set before the operation is known or has succeeded, so even a query or a failed request counts
  // as movement when rio_ds_mt_close decides whether to space to the next file.
  device->movedMark = 1;
  const DdDevRow* row = dd::DevRow(device);
  const int32_t count = op->count;
  int rc = 0;
  switch (op->operation) {
    case 5:
      // The tape is rewound before the unload, and a failed rewind stops the sequence with the
      // medium still marked as loaded. The event flags are dropped either way, because they
      // describe the old position.
      rc = dd::Issue(device, DD_REWIND, nullptr);
      device->eventFlags = 0;
      if (rc == 0) rc = Load(device, 0);
      if (rc == 0) device->flags &= static_cast<uint8_t>(~DD_FLAG_MEDIUM_LOADED);
      return rc;
    case 6:
      rc = dd::Issue(device, DD_REWIND, nullptr);
      device->eventFlags = 0;
      return rc;
    case 7:
      if (device->flags3 & DD_FLAG3_READ_ONLY) return dd::Fail(device, 3, DD_CC_WRITE_PROTECTED);
      rc = dd::Issue(device, DD_ERASE, nullptr);
      device->eventFlags = 0;
      return rc;
    case 8:
      // A drive without a device row or without the retension flag reports success and no command
      // is sent. A reservation conflict on the load is also turned into success.
      if (row != nullptr && row->retensionFlag) {
        rc = Load(device, 3);
        if (rc == DD_ERESERVED) rc = 0;
      }
      return rc;
    case 10:
      if (!Writable(device)) return dd::Fail(device, 3, DD_CC_WRITE_PROTECTED);
      return Marks(device, DD_WRITE_FILEMARK, count);
    case 11:
      if (count < 1) return CountBelowOne(device, "forward space");
      return Space(device, 1, count);
    case 12:
      if (count < 1) return CountBelowOne(device, "backward space");
      return Space(device, 1, -count);
    case 13:
      if (count < 1) return CountBelowOne(device, "forward space");
      // The direction flag is up only while the command runs and is taken down again on success
      // and failure alike. Block spacing uses it; the filemark and setmark moves do not.
      device->eventFlags |= DD_EVENT_SPACE_FORWARD;
      rc = Space(device, 0, count);
      device->eventFlags &= static_cast<uint8_t>(~DD_EVENT_SPACE_FORWARD);
      return rc;
    case 14:
      if (count < 1) return CountBelowOne(device, "backward space");
      device->eventFlags |= DD_EVENT_SPACE_BACKWARD;
      rc = Space(device, 0, -count);
      device->eventFlags &= static_cast<uint8_t>(~DD_EVENT_SPACE_BACKWARD);
      return rc;
    case 15: {
      // The select is built on top of mode data, so that data has to be sensed first unless an
      // earlier select has already succeeded.
      if (!(device->flags & DD_FLAG_SELECT_DATA)) {
        rc = ModeSense(device);
        if (rc != 0) return rc;
      }
      // Format 127 keeps the current density, so only the block size changes. An end-of-tape mode
      // other than 1 or 2 is replaced by 1, because rio_ds_mt_set_mode rejects other values.
      DdSetModeRecord mode{0, device->eotMode == 1 || device->eotMode == 2 ? device->eotMode : 1, 127, count};
      rc = dd::Issue(device, DD_MODE_SELECT, &mode);
      if (rc == 0) {
        device->flags |= DD_FLAG_SELECT_DATA;
        device->flags2 |= DD_FLAG2_RECORD_SIZE_SET;
      }
      return rc;
    }
    case 16:
      // Once a select has succeeded the stored block size is returned without asking the drive.
      // Otherwise it is read from bytes 9 to 11 of the mode data, the 24-bit big-endian length in
      // the block descriptor: 00 80 00 gives 32768.
      if (!(device->flags & DD_FLAG_SELECT_DATA)) {
        rc = ModeSense(device);
        if (rc != 0) return rc;
        device->blockSize = static_cast<int32_t>(dd::Be24(device->modeData + 9));
      }
      // The answer travels back in the count field, which is why ds_mt_ioctl copies the record out
      // after the operation.
      op->count = device->blockSize;
      return 0;
    case 21:
      rc = Load(device, 1);
      if (rc == 0) device->flags |= DD_FLAG_MEDIUM_LOADED;
      return rc;
    case 22:
      if (!Writable(device)) return dd::Fail(device, 3, DD_CC_WRITE_PROTECTED);
      // Writing zero filemarks puts no mark on the tape. It makes the drive flush its buffered
      // data, and success means that data has been written.
      return Marks(device, DD_WRITE_FILEMARK, 0);
    case 23:
      // Spacing to end of data needs no count, so the caller's value is ignored.
      return Space(device, 3, 0);
    case 24:
      if (!Writable(device)) return dd::Fail(device, 3, DD_CC_WRITE_PROTECTED);
      return Marks(device, DD_WRITE_SETMARK, count);
    case 25:
      if (count < 1) return CountBelowOne(device, "backward space");
      return Space(device, 4, -count);
    case 26:
      if (count < 1) return CountBelowOne(device, "forward space");
      return Space(device, 4, count);
    case 28:
      // Unloads without the rewind of operation 5, and leaves the event flags alone.
      rc = Load(device, 0);
      if (rc == 0) device->flags &= static_cast<uint8_t>(~DD_FLAG_MEDIUM_LOADED);
      return rc;
    case 30:
      return dd::Issue(device, DD_TEST_UNIT_READY, nullptr);
    default:
      return dd::Fail(device, DD_EINVAL, DD_CC_INVALID);
  }
}

// Reads the caller's record; on failure status 7 and compcode 207.
bool ReadRecord(dev_info* device, const void* argument, void* record, size_t size) {
  if (copyBytes(argument, record, size) != 0) {
    dd::Fail(device, DD_EEXECUTOR, DD_CC_INVALID);
    return false;
  }
  return true;
}

// The copy's own error code is both recorded and returned. The requests report it only when the
// drive command itself succeeded.
int WriteRecord(dev_info* device, const void* record, void* argument, size_t size) {
  int rc = copyBytes(record, argument, size);
  if (rc != 0) dd::Fail(device, rc, DD_CC_INVALID);
  return rc;
}

}  // namespace

// Letters work in both cases because their low four bits start at 1: 'A' is 0x41, plus 9 is 0x4A,
// and the mask leaves 10. Other characters give meaningless values, so Determine_ID checks the
// digit first.
int Char_to_Hex(char c) {
  if (c >= '0' && c <= '9') return c & 0x0F;
  return (c + 9) & 0x0F;
}

// Takes five hex digits from inquiry bytes 45 to 49. On the first character that is not a hex
// digit it sets *rc to 5 and returns 0.
uint32_t Determine_ID(const uint8_t* inquiry, int* rc) {
  uint32_t id = 0;
  for (int i = 0; i < 5; ++i) {
    const char c = static_cast<char>(inquiry[45 + i]);
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex) {
      *rc = 5;
      return 0;
    }
    // The shifts run 20, 16, 12, 8, 4, so the lowest digit of the result is always 0: "12345"
    // becomes 0x123450.
    id |= static_cast<uint32_t>(Char_to_Hex(c)) << (20 - 4 * i);
  }
  *rc = 0;
  return id;
}

// The order matters: the unit must be ready before its mode data can be sensed, and the select
// follows the sense. Failures of the first two steps are reduced to DD_EBUSY and DD_EIO, while the
// select's own code is returned as it is.
int rio_ds_mt_open(dev_info* device) {
  device->eotMode = 1;
  device->lastWriteMark = 0;
  device->movedMark = 0;
  if (dd::Issue(device, DD_TEST_UNIT_READY, nullptr) != 0) return DD_EBUSY;
  device->flags |= DD_FLAG_MEDIUM_LOADED;
  if (ModeSense(device) != 0) return DD_EIO;
  // Bit 0x80 of the third mode header byte is the write-protect bit. It is read here, before the
  // select is issued, and the later Fail call has its result dropped, so the open still returns 0.
  const bool protectedForWrite = Writable(device) && (device->modeData[2] & 0x80);
  int rc = dd::Issue(device, DD_MODE_SELECT, nullptr);
  if (rc == 0) device->flags |= DD_FLAG_SELECT_DATA;
  // A write-protected cartridge on a device opened for writing is noted.
  if (rc == 0 && protectedForWrite) dd::Fail(device, 3, DD_CC_WRITE_PROTECTED);
  return rc;
}

// Without a loaded medium no tape command is sent and 0 is returned, but the position flags are
// still cleared for the next open.
int rio_ds_mt_close(dev_info* device) {
  int rc = 0;
  if (device->flags & DD_FLAG_MEDIUM_LOADED) {
    // The mark as the close found it: after the filemarks of a write the
    // tape stays between them.
    const bool written = device->lastWriteMark != 0;
    // In mode 1 a written tape ends with two filemarks and a step back over one. The tape then
    // stands after the first mark, so a next file overwrites the second, and two marks in a row
    // are found only at the end of the data. In mode 2 no marks are written here.
    if (written && device->eotMode == 1) {
      device->lastWriteMark = 0;
      rc = Marks(device, DD_WRITE_FILEMARK, 2);
      if (rc == 0) rc = Space(device, 1, -1);
    }
    // After reading or moving without writing, the tape goes on past the next filemark so that the
    // next open starts at a file. This is skipped when the last event was a filemark, as the tape
    // would otherwise miss a whole file.
    if (rc == 0 && !written && device->movedMark && !(device->eventFlags & DD_EVENT_FILEMARK))
      rc = Space(device, 1, 1);
  }
  device->eventFlags &= static_cast<uint8_t>(~(DD_EVENT_FILEMARK | DD_EVENT_SPACE_FORWARD | DD_EVENT_SPACE_BACKWARD));
  device->movedMark = 0;
  return rc;
}

// Fills device->modeSelectData from the request and sends nothing itself. Bytes 0 to 3 are the
// header, byte 4 the density, bytes 9 to 11 the block length, and the page starts at 12.
int rio_ds_mt_set_mode(dev_info* device, DdSetModeRecord* mode) {
  const DdDevRow* rowp = dd::DevRow(device);
  auto invalid = [&]() {
    device->lastIoStatus.status = DD_EINVAL;
    device->lastIoStatus.compcode = DD_CC_INVALID;
    device->lastIoStatus.info_valid = 0;
    return DD_EINVAL;
  };
  if (rowp == nullptr || mode == nullptr) return invalid();
  const DdDevRow& row = *rowp;
  if (mode->eotMode != 1 && mode->eotMode != 2) {
    DD_DETAIL("ds_mt_set_mode: Invalid eot mode requested", 0);
    return invalid();
  }
  device->eotMode = mode->eotMode;
  uint8_t* s = device->modeSelectData;
  // 127 tells the drive to keep its density. No page is built, so the parameter length in the
  // command is cut to 12: the 4-byte header plus the 8-byte descriptor. During error recovery the
  // command lives in erpCdb, so that copy is the one to change.
  if (mode->format == 127) {
    s[4] = 127;
    uint8_t* cdb = (device->flags & DD_FLAG_ERP_MODE) ? device->erpCdb : device->cdb_p;
    cdb[4] = 12;
  } else {
    uint32_t format = mode->format;
    // On these two models the density sensed from the cartridge decides: if the table has its
    // code, that entry's format replaces the requested one for the density choice. This relies on
    // mode data having been sensed. The table ends at code 0.
    if (device->model == 15 || device->model == 16) {
      for (const DdDensityEntry* e = row.densityTable; e != nullptr && e->code != 0; ++e)
        if (e->code == device->modeData[4]) {
          format = e->format;
          break;
        }
    }
    uint8_t density = 0;
    // Density 0 asks for the drive's default. The resolved format is also stored in the record, so
    // that ModePage below sees a real format and not 0.
    if (format == 0 || format == row.defaultFormat) {
      density = 0;
      mode->format = row.defaultFormat;
    } else if ((row.formatsA & format) == format) {
      // The table is searched first and FamilyDensity fills in when it has no match. Models 34 and
      // 35 skip the table. The test above needs all requested bits in formatsA: with 0x0A, format
      // 8 passes and 0x12 fails.
      if (device->model != 34 && device->model != 35)
        for (const DdDensityEntry* e = row.densityTable; e != nullptr && e->code != 0; ++e)
          if (e->format == format) {
            density = e->code;
            break;
          }
      if (density == 0) density = FamilyDensity(row.group, device->model, format);
    } else {
      DD_DETAIL("ds_mt_set_mode: Invalid format for this device", 0);
      return invalid();
    }
    s[4] = density;
    ModePage(device, row, mode->format);
  }
  // The block length is big-endian in 24 bits, so 262144 (0x40000) is stored as 04 00 00.
  s[9] = static_cast<uint8_t>(mode->blockSize >> 16);
  s[10] = static_cast<uint8_t>(mode->blockSize >> 8);
  s[11] = static_cast<uint8_t>(mode->blockSize);
  return 0;
}

// The record is filled only after a fresh mode sense has succeeded; on failure it is left
// untouched.
int ds_mt_get_dinfo(dev_info* device, DdDeviceInfoRecord* record) {
  int rc = ModeSense(device);
  if (rc != 0) return rc;
  dd::DeviceInfo(device, record);
  return 0;
}

// Most requests copy their record back even when the drive command failed, so the caller can read
// the compcode. If both the command and the copy fail, the command's code is returned.
int ds_mt_ioctl(dev_info* device, uint32_t code, void* argument, int /*flag*/) {
  switch (code) {
    case ORVA_MTIOC_LOAD: {
      int32_t word = 0;
      int rc = Load(device, 1);
      if (rc == 0) device->flags |= DD_FLAG_MEDIUM_LOADED;
      word = rc == 0 ? 0 : device->lastIoStatus.compcode;
      int wrc = WriteRecord(device, &word, argument, sizeof(word));
      return rc != 0 ? rc : wrc;
    }
    case ORVA_MTIOC_DEVICE: {
      if (device->model < 71 || device->model > 73) return dd::Fail(device, DD_EINVAL, DD_CC_INVALID);
      // 56 bytes are requested so that the identifier digits at 45 to 49 are included.
      DdInquiryArg inquiry{0, 56, device->inquiry};
      int rc = dd::Issue(device, DD_INQUIRY, &inquiry);
      int idrc = 0;
      uint32_t id = rc == 0 ? Determine_ID(device->inquiry, &idrc) : 0;
      if (rc != 0 || idrc != 0) {
        device->lastIoStatus.compcode = DD_CC_INVALID;
        // When the inquiry worked but its digits are not hex, there is no drive error to report,
        // so the status is set here. A failed inquiry keeps its own status and only the compcode
        // changes.
        if (rc == 0) device->lastIoStatus.status = rc = DD_EINVAL;
        return rc;
      }
      return WriteRecord(device, &id, argument, sizeof(id));
    }
    case ORVA_MTIOC_READ_BLKID: {
      DdBlockIdRecord record{};
      int rc = dd::Issue(device, DD_READ_POSITION, nullptr);
      // Bit 0x04 means the drive does not know its block position, so the location bytes must not
      // be used and the command's success is turned into an error.
      if (rc == 0 && (device->readPosition[0] & 0x04)) rc = dd::Fail(device, DD_EIO, DD_CC_POSITION_UNKNOWN);
      if (rc == 0) std::memcpy(record.blockId, device->readPosition + 4, 4);
      record.compcode = rc == 0 ? 0 : device->lastIoStatus.compcode;
      int wrc = WriteRecord(device, &record, argument, sizeof(record));
      return rc != 0 ? rc : wrc;
    }
    case ORVA_MTIOC_LOCATE_BLKID: {
      DdBlockIdRecord record{};
      if (!ReadRecord(device, argument, &record, sizeof(record))) return DD_EEXECUTOR;
      // READ_BLKID returns the four bytes in the drive's big-endian order and this decodes the
      // same order, so a record from that request can be passed back as it is: 00 00 01 02 is
      // block 258.
      DdBlockIdArg locate{dd::Be32(record.blockId)};
      int rc = dd::Issue(device, DD_LOCATE, &locate);
      device->movedMark = 1;
      record.compcode = rc == 0 ? 0 : device->lastIoStatus.compcode;
      int wrc = WriteRecord(device, &record, argument, sizeof(record));
      return rc != 0 ? rc : wrc;
    }
    case ORVA_MTIOC_MODE_SENSE: {
      DdModeArg all{0, 0x3F, 255, nullptr};
      int rc = dd::Issue(device, DD_MODE_SENSE, &all);
      if (rc != 0) return rc;
      // The first byte gives the length of the data after itself, hence the plus one. A value of
      // 11 copies 12 bytes and leaves four zeros; a value of 40 is cut to the 16 bytes of the
      // record.
      size_t length = static_cast<size_t>(device->modeData[0]) + 1;
      if (length > 16) length = 16;
      uint8_t record[16] = {};
      std::memcpy(record, device->modeData, length);
      return WriteRecord(device, record, argument, sizeof(record));
    }
    case ORVA_MTIOC_SET_MODE: {
      DdSetModeRecord record{};
      if (!ReadRecord(device, argument, &record, sizeof(record))) return DD_EEXECUTOR;
      int rc = 0;
      // The sense comes first when no select has succeeded yet. If it fails, the select is skipped
      // and its error goes back in the record.
      if (!(device->flags & DD_FLAG_SELECT_DATA)) rc = ModeSense(device);
      if (rc == 0) rc = ModeSelectWith(device, &record);
      record.compcode = rc == 0 ? 0 : device->lastIoStatus.compcode;
      int wrc = WriteRecord(device, &record, argument, sizeof(record));
      return rc != 0 ? rc : wrc;
    }
    case ORVA_MTIOC_DISPLAY: {
      DdDisplayRecord record{};
      if (!ReadRecord(device, argument, &record, sizeof(record))) return DD_EEXECUTOR;
      int rc = dd::Issue(device, DD_LOAD_DISPLAY, &record);
      record.compcode = rc == 0 ? 0 : device->lastIoStatus.compcode;
      int wrc = WriteRecord(device, &record, argument, sizeof(record));
      return rc != 0 ? rc : wrc;
    }
    case KWIOCTOP: {
      DdTapeOpRecord record{};
      if (!ReadRecord(device, argument, &record, sizeof(record))) return DD_EEXECUTOR;
      int rc = TapeOperation(device, &record);
      int wrc = WriteRecord(device, &record, argument, sizeof(record));
      return rc != 0 ? rc : wrc;
    }
    default:
      return dd::Fail(device, DD_EINVAL, DD_CC_INVALID);
  }
}
