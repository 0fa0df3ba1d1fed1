// The device record, the command table and the building of each command's
// CDB, data and time-out. Commands are issued by dd_scsi.cpp; see
// san/README.md, "Device-driver code".
#include <cstring>
#include <initializer_list>

#include "san/dd.h"

// The position of a row is its command number: dd_build_cdb indexes the table with the command and
// fails if the number stored there differs, so rows have to stay in order. Opcodes repeat (0x2B at
// 19 and 27, 0x1B at 17 and 29), which is why the builders choose by command number and never by
// opcode.
const DdCmdRow dd_cmd_table[DD_COMMAND_COUNT] = {
    {0, "Inquiry", 0x12, 2, 6},
    {1, "Reserve", 0x16, 0, 6},
    {2, "Release", 0x17, 0, 6},
    {3, "Test Unit Ready", 0x00, 0, 6},
    {4, "Request Sense", 0x03, 2, 6},
    {5, "Receive Diagnostics", 0x1C, 2, 6},
    {6, "Send Diagnostics", 0x1D, 4, 6},
    {7, "Write Buffer", 0x3B, 4, 10},
    {8, "Read Buffer", 0x3C, 2, 10},
    {9, "Log Select", 0x4C, 4, 10},
    {10, "Log Sense", 0x4D, 2, 10},
    {11, "Rewind", 0x01, 0, 6},
    {12, "Read", 0x08, 2, 6},
    {13, "Write", 0x0A, 4, 6},
    {14, "Write Filemark", 0x10, 0, 6},
    {15, "Space", 0x11, 0, 6},
    {16, "Erase", 0x19, 0, 6},
    {17, "Load", 0x1B, 0, 6},
    {18, "Load Display", 0xC0, 4, 6},
    {19, "Locate Block ID", 0x2B, 0, 10},
    {20, "Read Position", 0x34, 2, 10},
    {21, "Mode Sense", 0x1A, 2, 6},
    {22, "Mode Select", 0x15, 4, 6},
    {23, "Read Block Limits", 0x05, 2, 6},
    {24, "Move Medium", 0xA5, 0, 12},
    {25, "Read Element Status", 0xB8, 2, 12},
    {26, "Init Element Status", 0x07, 0, 6},
    {27, "Position to Element", 0x2B, 0, 10},
    {28, "Read Capacity", 0x25, 2, 10},
    {29, "Start/Stop Unit", 0x1B, 0, 6},
    {30, "Erase", 0x19, 0, 6},
    {31, "Format Unit", 0x04, 4, 6},
    {32, "Read Extended", 0x28, 2, 10},
    {33, "Write Extended", 0x2A, 4, 10},
    {34, "Write and Verify", 0x2E, 0, 10},
    {35, "Medium Scan", 0x38, 4, 10},
    {36, "Prevent/Allow", 0x1E, 0, 6},
    {37, "Write Setmark", 0x10, 0, 6},
    {38, "Optical Verify", 0x2F, 0, 10},
    {39, "Ready Inport", 0xDE, 0, 6},
    {40, "Move Media", 0x02, 0, 6},
    {41, "Search for Blank", 0x20, 0, 10},
    {42, "Rotate load station", 0x0C, 0, 6},
    {43, "Init Element Range", 0xE7, 0, 10},
    {44, "Exchange Medium", 0xA6, 0, 12},
    {45, "Mode Sense", 0x1A, 2, 6},
    {46, "Mode Select", 0x15, 4, 6},
};

namespace {

// Null means the model has no row: dd_set_index leaves -1 in tableIndex for an unknown model.
// Callers have to test the result before taking anything from it.
const DdDevRow* Row(const dev_info* device) {
  if (device->tableIndex < 0 || device->tableIndex >= DD_DEV_TABLE_ROWS) return nullptr;
  return &dd_dev_table[device->tableIndex];
}

// Stores the low 16 bits, high byte first, as SCSI fields are laid out; higher bits are dropped
// without notice.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Drops the top byte, so a negative count cast to unsigned becomes 24-bit two's complement: -1 is
// stored as FF FF FF.
void Put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  Put24(p + 1, v);
}

// The casts come before the shifts because a byte promoted to int and shifted by 24 could run into
// the sign bit.
uint32_t GetFourBE(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

bool InList(int model, std::initializer_list<int> models) {
  for (int m : models)
    if (m == model) return true;
  return false;
}

// Shared by the CDB and the data set-up, so that the length in the CDB (17 or 24) and the buffer
// handed over agree. Model 61 is not in the range.
bool SeventeenByteDisplay(int model) { return model == 60 || (model >= 62 && model <= 68); }

// Blocks to scan, verify or search from `start`: 8000h, or fewer up to the
// last logical block.
uint32_t ScanCount(const dev_info* device, uint32_t start) {
  // The first four bytes of the Read Capacity data are the address of the last block, so that
  // command has to have filled capacityData earlier. With last = 1000h and start = F00h the answer
  // is 101h blocks; a start beyond the last block gets the full 8000h.
  uint32_t last = GetFourBE(device->capacityData);
  if (last >= start && last - start + 1 < 0x8000) return last - start + 1;
  return 0x8000;
}

// Records a refusal that never reached the device: the result, the invalid completion code and no
// valid sense information. It returns the result so that a builder can fail in one statement.
int Fail(dev_info* device, int result) {
  device->lastIoStatus.status = result;
  device->lastIoStatus.compcode = DD_CC_INVALID;
  device->lastIoStatus.info_valid = 0;
  return result;
}

// First element address to use when a Read Element Status gives a start of 0. Types are 1
// transport, 2 slot, 3 import/export and 4 drive.
uint16_t ElementDefault(const dev_info* device, uint8_t type) {
  switch (device->model) {
    case 82:
    case 109:
    case 113:
      return 1;
    case 79:
    case 80:
      return type == 2 ? 0x1000 : type == 3 ? 0x0010 : type == 4 ? 0x0100 : 0;
    case 87:
      return type == 1 ? 7001 : type == 2 ? 1 : type == 3 ? 6001 : type == 4 ? 5001 : 0;
    case 100: {
      // Addresses follow one another as slots, drives, import/export elements, transport, counted
      // from the changer's own element counts. With 20 slots, 2 drives and 1 import/export element
      // they begin at 1, 21, 23 and 24. The counts in lb must be set before this is asked.
      const DdChangerBlock& lb = device->lb;
      if (type == 1) return static_cast<uint16_t>(lb.driveCount + lb.slotCount + lb.ieCount + 1);
      if (type == 2) return 1;
      if (type == 3) return static_cast<uint16_t>(lb.driveCount + lb.slotCount + 1);
      if (type == 4) return static_cast<uint16_t>(lb.slotCount + 1);
      return 0;
    }
    default:
      return 0;
  }
}

// What a command's CDB is built from: the device, its row of the device
// table and the command's argument (the recovery argument in ERP mode).
struct CdbBuild {
  // The caller's CDB. Builders OR into many bytes and leave others alone, so it has to arrive
  // zeroed and hold 12 bytes for the longest commands.
  uint8_t* c;
  dev_info* device;
  void* arg;
  // The argument seen as bytes, for commands whose whole argument is one byte; null when arg is
  // null.
  const uint8_t* a;
  // Null for a model without a row, hence the needRow checks.
  const DdDevRow* row;
  int model;

  // Every command that reads the device table needs a row.
  bool needRow() const { return row != nullptr; }
  // The builders are const because they change no member, yet they do write through c and device.
  int Reserve() const;
  int General(int command) const;
  int Tape(int command) const;
  int Changer(int command) const;
  int Disk(int command) const;
};

// A builder's answer for a command of another group.
constexpr int kNotMine = -1;

// Reserve, whole unit or extents as the device's reservation type allows.
int CdbBuild::Reserve() const {
  // Failure results tell the causes apart: 1 for an unusable argument, 3 for reservation type 3, 4
  // for a type not known here.
  if (arg == nullptr || row == nullptr) return Fail(device, 1);
  const auto* r = static_cast<const DdReserveArg*>(arg);
  if (r->extent > 1) return Fail(device, 1);
  // Types 0, 1 and 2 all accept a whole-unit request (extent 0), which needs nothing beyond opcode
  // and LUN. Types 1 and 2 also accept extents, each in its own format and with its own length
  // field.
  switch (row->reserveType) {
    case 0:
      if (r->extent != 0) return Fail(device, 1);
      break;
    case 1:
      if (r->extent == 1) {
        if (r->extentFormat != 0 || r->extents == nullptr) return Fail(device, 1);
        // This bit also steers dd_setup_cmd_data, which hands over the extent list if it finds the
        // bit set in the CDB.
        c[1] |= 0x01;
        // In format 0 the count is already a length in bytes and takes three CDB bytes.
        Put24(c + 3, static_cast<uint32_t>(r->count));
      }
      break;
    case 2:
      if (r->extent == 1) {
        if (r->extentFormat != 1 || r->extents == nullptr) return Fail(device, 1);
        c[1] |= 0x01;
        // In format 1 the count is a number of 6-byte extents and the length takes two bytes: 2
        // extents give 00 0C. dd_setup_cmd_data does the same multiplication, and the two must
        // stay equal.
        Put16(c + 3, static_cast<uint32_t>(r->count * 6));
      }
      break;
    case 3:
      return Fail(device, 3);
    default:
      return Fail(device, 4);
  }
  return 0;
}

// The commands every device type takes: inquiry, reservation, sense, log and
// mode pages.
int CdbBuild::General(int command) const {
  // Returns 0 when the CDB is built, kNotMine when the command belongs to another builder, or the
  // result of Fail.
  switch (command) {
    case DD_INQUIRY: {
      if (arg == nullptr) return Fail(device, 1);
      const auto* inq = static_cast<const DdInquiryArg*>(arg);
      c[4] = 56;
      c[2] = inq->page;
      // A page code is valid only with the EVPD bit set. Page 0 therefore means the standard
      // inquiry data, not the list of supported pages.
      if (inq->page != 0) c[1] |= 0x01;
      break;
    }
    case DD_RESERVE:
      return Reserve();
    // These need nothing beyond the opcode and LUN that dd_build_cdb has already stored.
    case DD_RELEASE:
    case DD_TEST_UNIT_READY:
    case DD_REWIND:
    case DD_READ_CAPACITY:
      break;
    case DD_REQUEST_SENSE:
      if (!needRow()) return Fail(device, 1);
      c[4] = row->senseLength;
      break;
    case DD_LOG_SENSE: {
      if (arg == nullptr) return Fail(device, 1);
      const auto* l = static_cast<const DdLogSenseArg*>(arg);
      // Page control takes the top two bits and the page code the low six, so the argument has to
      // supply the control value already shifted.
      c[2] = static_cast<uint8_t>(l->pageControl | l->pageCode);
      // Bytes 7 and 8 are one big-endian allocation length: 04 00 is 1024.
      c[7] = 4;
      c[8] = 0;
      break;
    }
    case DD_MODE_SENSE:
      // Without an argument the page and length come from the model's row; with one, the argument
      // decides them and no row is needed.
      if (arg == nullptr) {
        if (!needRow()) return Fail(device, 1);
        c[1] |= static_cast<uint8_t>(row->modeSenseByte1a | row->modeSenseByte1b);
        // Model 22 is sent no page bits from its row.
        if (model != 22) c[2] |= static_cast<uint8_t>(row->modeSenseByte2a | row->modeSenseByte2b);
        c[4] = row->modeSenseLength;
      } else {
        const auto* m = static_cast<const DdModeArg*>(arg);
        c[1] |= m->byte1;
        c[2] |= m->page;
        c[4] |= m->length;
      }
      break;
    case DD_MODE_SELECT:
      // The argument is not used here: the data come from the last Mode Sense, adjusted by
      // dd_setup_cmd_data, and the length from the row.
      if (!needRow()) return Fail(device, 1);
      c[1] |= row->modeSelectByte1;
      c[4] = row->modeSelectLength;
      break;
    case DD_MODE_SENSE_ARG: {
      if (arg == nullptr) return Fail(device, 1);
      const auto* m = static_cast<const DdModeArg*>(arg);
      c[1] |= m->byte1;
      c[2] |= m->page;
      c[4] |= m->length;
      break;
    }
    case DD_MODE_SELECT_ARG: {
      if (arg == nullptr || !needRow()) return Fail(device, 1);
      c[1] |= row->modeSelectByte1;
      // The length is the caller's, but byte 1 still comes from the row, which is why this form
      // needs both.
      c[4] |= static_cast<const DdModeArg*>(arg)->length;
      break;
    }
    default:
      return kNotMine;
  }
  return 0;
}

// The sequential-access commands: read, write, marks, spacing, loading and
// positioning.
int CdbBuild::Tape(int command) const {
  switch (command) {
    case DD_READ:
    case DD_WRITE: {
      const auto* rw = static_cast<const DdRwArg*>(arg);
      // A nonzero block size means fixed-block mode: bit 0 is set and the count is in blocks.
      // Otherwise it is in bytes. Eight blocks of 512 give 00 00 08; with block size 0 the same
      // 4096 bytes give 00 10 00. The argument is known to be non-null because dd_build_cdb has
      // checked it.
      if (device->blockSize != 0) {
        c[1] |= 0x01;
        Put24(c + 2, static_cast<uint32_t>(rw->blockCount));
      } else {
        c[1] &= static_cast<uint8_t>(~0x01);
        Put24(c + 2, static_cast<uint32_t>(rw->byteCount));
      }
      break;
    }
    case DD_WRITE_FILEMARK:
    case DD_WRITE_SETMARK: {
      if (arg == nullptr) return Fail(device, 1);
      int32_t count = static_cast<const DdCountArg*>(arg)->count;
      // Kept for dd_get_cmd_timeout, which adds time for each filemark, so the CDB has to be built
      // before the time-out is asked for.
      device->fileMarkCount = count;
      Put24(c + 2, static_cast<uint32_t>(count));
      // Setmarks and filemarks share opcode 0x10; this bit tells them apart.
      if (command == DD_WRITE_SETMARK) c[1] |= 0x02;
      break;
    }
    case DD_SPACE: {
      if (arg == nullptr) return Fail(device, 1);
      const auto* s = static_cast<const DdSpaceArg*>(arg);
      device->fileMarkCount = s->count;
      c[1] |= s->code;
      // A negative count spaces backwards; Put24 keeps its low 24 bits, which is the form the CDB
      // field takes.
      Put24(c + 2, static_cast<uint32_t>(s->count));
      if (model == 36 || model == 38) c[5] = 0x80;
      break;
    }
    case DD_ERASE:
      // Sets the Long bit, which asks for the rest of the medium to be erased instead of a gap
      // being written.
      c[1] |= 0x01;
      break;
    case DD_LOAD:
    case DD_PREVENT_ALLOW:
    case DD_ROTATE_LOAD_STATION:
      if (arg == nullptr) return Fail(device, 1);
      c[4] |= a[0];
      break;
    case DD_LOAD_DISPLAY:
      if (arg == nullptr) return Fail(device, 1);
      // The models with the 17-byte display take another opcode, so the one stored from the
      // command table is replaced here.
      if (SeventeenByteDisplay(model)) {
        c[0] = 0x06;
        c[4] = 17;
      } else {
        c[0] = 0xC0;
        c[4] = 24;
      }
      break;
    case DD_LOCATE:
      if (arg == nullptr || !needRow()) return Fail(device, 1);
      c[1] |= row->locateBits;
      // The block address occupies bytes 3 to 6; byte 2 is reserved.
      Put32(c + 3, static_cast<const DdBlockIdArg*>(arg)->blockId);
      break;
    case DD_READ_POSITION:
      if (!needRow()) return Fail(device, 1);
      c[1] |= row->readPositionBits;
      break;
    default:
      return kNotMine;
  }
  return 0;
}

// The medium changer's commands: moves, element status and ports.
int CdbBuild::Changer(int command) const {
  switch (command) {
    case DD_MOVE_MEDIUM: {
      if (arg == nullptr) return Fail(device, 1);
      const auto* m = static_cast<const DdMoveArg*>(arg);
      // The listed models get no transport address: bytes 2 and 3 stay as the caller left them.
      if (!InList(model, {76, 95, 98, 123, 126, 127, 132, 133, 134})) Put16(c + 2, m->transport);
      Put16(c + 4, m->source);
      Put16(c + 6, m->destination);
      c[10] |= m->invert;
      c[11] |= m->control;
      break;
    }
    case DD_READ_ELEMENT_STATUS: {
      if (arg == nullptr || !needRow()) return Fail(device, 1);
      const auto* e = static_cast<const DdElementStatusArg*>(arg);
      c[1] |= static_cast<uint8_t>(row->elementStatusByte1 | e->elementType);
      // Bit 0x10 asks for volume tags. These two models are asked for them only if bit 0x20 of
      // inquiry byte 6 is set, so the inquiry data have to be there first.
      if ((model == 137 || model == 138) && !(device->inquiry[6] & 0x20)) c[1] &= static_cast<uint8_t>(~0x10);
      // A start of 0 stands for "from the first element" and is replaced by the model's own first
      // address for that type.
      Put16(c + 2, e->start != 0 ? e->start : ElementDefault(device, e->elementType));
      Put16(c + 4, e->count);
      Put24(c + 7, e->allocation);
      // Offset 0 would hit the opcode and 12 lies past the CDB, so those values add nothing.
      if (e->vendorOffset > 0 && e->vendorOffset < 12) c[e->vendorOffset] |= e->vendorBits;
      break;
    }
    case DD_INIT_ELEMENT_STATUS: {
      if (arg == nullptr || !needRow()) return Fail(device, 1);
      int32_t mode = static_cast<const DdModeArgInt*>(arg)->mode;
      // Mode 1 clears byte 5 outright; other modes set its top bit on models whose row has
      // initElementFlag 1, and leave the byte alone elsewhere.
      if (mode == 1)
        c[5] = 0;
      else if (row->initElementFlag == 1)
        c[5] = 0x80;
      break;
    }
    case DD_POSITION_TO_ELEMENT: {
      if (arg == nullptr) return Fail(device, 1);
      const auto* p = static_cast<const DdPositionArg*>(arg);
      if (model != 133) Put16(c + 2, p->transport);
      Put16(c + 4, p->destination);
      c[8] |= p->invert;
      break;
    }
    case DD_READY_INPORT:
      if (arg == nullptr) return Fail(device, 1);
      Put16(c + 2, static_cast<const DdAddressArg*>(arg)->address);
      c[4] = 0;
      c[5] = 0;
      break;
    case DD_MOVE_MEDIA: {
      if (arg == nullptr) return Fail(device, 1);
      const auto* m = static_cast<const DdMoveMediaArg*>(arg);
      // The direction belongs in bit 1: a direction of 1 becomes 0x02.
      c[1] |= static_cast<uint8_t>(m->direction * 2);
      c[4] = m->count;
      break;
    }
    case DD_INIT_ELEMENT_RANGE: {
      if (arg == nullptr) return Fail(device, 1);
      const auto* r = static_cast<const DdInitRangeArg*>(arg);
      c[1] |= 0x01;
      // Model 75 gets a start address of 1 whatever the caller asked for.
      if (model == 75)
        c[3] = 1;
      else
        Put16(c + 2, r->start);
      Put16(c + 6, r->count);
      // Just the low byte of the flag counts: 0x100 leaves the bit clear. dd_get_cmd_timeout masks
      // the flag in the same way.
      c[9] = (r->flag & 0xFF) != 0 ? 0x80 : 0;
      break;
    }
    case DD_EXCHANGE_MEDIUM: {
      if (arg == nullptr) return Fail(device, 1);
      const auto* x = static_cast<const DdExchangeArg*>(arg);
      Put16(c + 2, x->transport);
      Put16(c + 4, x->source);
      Put16(c + 6, x->destination1);
      Put16(c + 8, x->destination2);
      c[10] |= x->invert;
      c[11] |= x->control;
      break;
    }
    default:
      return kNotMine;
  }
  return 0;
}

// The direct-access (optical) commands: start and stop, format, block reads
// and writes, scans.
int CdbBuild::Disk(int command) const {
  switch (command) {
    case DD_START_STOP_UNIT: {
      if (arg == nullptr) return Fail(device, 1);
      uint32_t value = static_cast<const DdStartStopArg*>(arg)->value;
      // The value is laid over bytes 2 to 5, so its second-lowest byte lands in byte 4, where bit
      // 0 is Start and bit 1 is load/eject. 0x100 thus starts the unit, 0x200 ejects, 0x300 loads
      // and 0 stops. Other values would reach other fields and are refused with 2.
      if (value != 0 && value != 0x100 && value != 0x200 && value != 0x300) return Fail(device, 2);
      // These models are sent a plain start in place of a load.
      if (value == 0x300 && InList(model, {199, 201, 202, 204, 205, 206})) value = 0x100;
      Put32(c + 2, value);
      break;
    }
    case DD_FORMAT_UNIT:
      if (!needRow()) return Fail(device, 1);
      c[1] |= row->formatUnitBits;
      break;
    case DD_READ_EXTENDED:
    case DD_WRITE_EXTENDED:
    case DD_WRITE_VERIFY: {
      const auto* rw = static_cast<const DdRwArg*>(arg);
      Put32(c + 2, rw->lba);
      Put16(c + 7, static_cast<uint32_t>(rw->blockCount) & 0xFFFF);
      if (command == DD_WRITE_VERIFY && model == 204) c[9] |= 0x80;
      break;
    }
    case DD_MEDIUM_SCAN: {
      if (arg == nullptr) return Fail(device, 1);
      uint32_t start = static_cast<const DdScanArg*>(arg)->start;
      Put32(c + 2, start);
      // The parameter list is 8 bytes long and is prepared here, not in dd_setup_cmd_data, which
      // merely points at scanParam. The CDB therefore has to be built first.
      c[8] = 8;
      std::memset(device->scanParam, 0, sizeof(device->scanParam));
      device->scanParam[3] = 4;
      Put32(device->scanParam + 4, ScanCount(device, start));
      break;
    }
    case DD_OPTICAL_VERIFY:
    case DD_SEARCH_BLANK: {
      if (arg == nullptr) return Fail(device, 1);
      uint32_t start = static_cast<const DdScanArg*>(arg)->start;
      Put32(c + 2, start);
      // Here the count travels in the CDB itself; its maximum of 8000h fits the 16-bit field.
      Put16(c + 7, ScanCount(device, start));
      break;
    }
    default:
      return kNotMine;
  }
  return 0;
}

}  // namespace

// Stores opcode and LUN, then offers the command to the four builders in turn. Returns 0 on
// success; failures are also recorded in lastIoStatus.
int dd_build_cdb(uint8_t* c, dev_info* device, int command) {
  if (command < 0 || command >= DD_COMMAND_COUNT) return Fail(device, 1);
  const bool erp = (device->flags & DD_FLAG_ERP_MODE) != 0;
  // Recovery commands have an argument of their own, so the one of the interrupted command stays
  // untouched.
  void* arg = erp ? device->erp_arg : device->arg;
  // The read and write cases in Tape and Disk use the argument without testing it, so null has to
  // be stopped here.
  switch (command) {
    case DD_READ:
    case DD_READ_EXTENDED:
    case DD_WRITE:
    case DD_WRITE_EXTENDED:
    case DD_WRITE_VERIFY:
      if (arg == nullptr) return Fail(device, 1);
      break;
    default:
      break;
  }
  if (dd_cmd_table[command].number != command) return Fail(device, 1);
  c[0] = dd_cmd_table[command].opcode;
  // The LUN sits in the top three bits: LUN 3 gives 0x60. Builders change byte 1 with OR or a
  // narrow mask so that it survives.
  if (!device->noLunInCdb) c[1] = static_cast<uint8_t>(device->lun << 5);
  // Cleared for every command, so a count from an earlier Write Filemark or Space cannot lengthen
  // a later time-out.
  device->fileMarkCount = 0;
  const CdbBuild b{c, device, arg, static_cast<const uint8_t*>(arg), Row(device), device->model};
  using Builder = int (CdbBuild::*)(int) const;
  // The first answer other than kNotMine ends the search, failures included, so a failure result
  // must never be -1.
  for (Builder build : {&CdbBuild::General, &CdbBuild::Tape, &CdbBuild::Changer, &CdbBuild::Disk}) {
    int rc = (b.*build)(command);
    if (rc != kNotMine) return rc;
  }
  // 5 to 9, 23 and 30 are not built by this driver.
  return Fail(device, 2);
}

// Afterwards tableIndex is 0, which is a valid row and not "none"; set the model and call
// dd_initialize_device_info before using the device.
void dd_clear_device(dev_info* device) { std::memset(static_cast<void*>(device), 0, sizeof(*device)); }

// Call this after dd_build_cdb for the same command: Reserve looks at the finished CDB and Medium
// Scan at the parameters it left. Commands without data, or without the argument or row they need,
// leave length 0 and a null buffer.
void dd_setup_cmd_data(dev_info* device, int32_t* length, uint8_t** buffer, int command) {
  *length = 0;
  *buffer = nullptr;
  const bool erp = (device->flags & DD_FLAG_ERP_MODE) != 0;
  void* arg = erp ? device->erp_arg : device->arg;
  const DdDevRow* row = Row(device);
  switch (command) {
    case DD_INQUIRY:
      if (arg) {
        *length = static_cast<DdInquiryArg*>(arg)->length;
        *buffer = static_cast<DdInquiryArg*>(arg)->buffer;
      }
      break;
    case DD_LOG_SENSE:
      if (arg) {
        *length = static_cast<DdLogSenseArg*>(arg)->length;
        *buffer = static_cast<DdLogSenseArg*>(arg)->buffer;
      }
      break;
    case DD_RESERVE: {
      const auto* r = static_cast<DdReserveArg*>(arg);
      const uint8_t* cdb = erp ? device->erpCdb : device->cdb_p;
      // The list is sent only if the CDB announces extents; a whole-unit reservation has no data.
      if (r && (cdb[1] & 0x01)) {
        *length = r->extentFormat == 1 ? r->count * 6 : r->count;
        *buffer = r->extents;
      }
      break;
    }
    case DD_REQUEST_SENSE:
      if (row) {
        *length = row->senseLength;
        *buffer = device->lastIoStatus.sense;
      }
      break;
    case DD_READ:
    case DD_WRITE:
    case DD_READ_EXTENDED:
    case DD_WRITE_EXTENDED:
    case DD_WRITE_VERIFY:
      if (arg) {
        *length = static_cast<DdRwArg*>(arg)->byteCount;
        *buffer = static_cast<DdRwArg*>(arg)->buffer;
      }
      break;
    case DD_LOAD_DISPLAY: {
      const auto* d = static_cast<DdDisplayRecord*>(arg);
      if (!d) break;
      // The short form is a control byte and 16 message bytes. The long form puts an 8-byte header
      // before the same 16. Sixteen bytes are copied regardless of any terminator, so the message
      // has to be that long.
      if (SeventeenByteDisplay(device->model)) {
        device->displayData17[0] = d->control;
        std::memcpy(device->displayData17 + 1, d->message, 16);
        *length = 17;
        *buffer = device->displayData17;
      } else {
        uint8_t* p = device->displayData24;
        std::memset(p, 0, 24);
        p[0] = 0x80;
        p[1] = d->control;
        p[6] = 0x10;
        p[7] = 0x00;
        std::memcpy(p + 8, d->message, 16);
        *length = 24;
        *buffer = p;
      }
      break;
    }
    case DD_READ_POSITION:
      *length = 20;
      *buffer = device->readPosition;
      break;
    case DD_READ_BLOCK_LIMITS:
      *length = 5;
      *buffer = device->blockLimits;
      break;
    case DD_READ_CAPACITY:
      *length = 8;
      *buffer = device->capacityData;
      break;
    // The data land in modeData even when an argument sets the length, because Mode Select later
    // starts from that copy.
    case DD_MODE_SENSE:
      *length = arg ? static_cast<DdModeArg*>(arg)->length : (row ? row->modeSenseLength : 0);
      *buffer = device->modeData;
      break;
    case DD_MODE_SELECT: {
      if (!row) break;
      uint8_t* s = device->modeSelectData;
      // The list is the last Mode Sense answer with changes, so a Mode Sense has to come first.
      // Work is done on a copy and modeData stays as read.
      std::memcpy(s, device->modeData, 255);
      // The mode data length is reserved in a Mode Select and is zeroed, together with the medium
      // type.
      s[0] = 0;
      s[1] = 0;
      if (!(device->flags3 & DD_FLAG3_RAPID_CHANGER)) {
        // On a tape device, byte 2 of the header loses its write-protect bit, which is meaningful
        // only in Mode Sense, and gets buffered mode 1.
        if ((device->inquiry[0] & 0x1F) == 1) {
          s[2] &= 0x7F;
          s[2] |= 0x10;
        }
        // Bytes 9 to 11 are the block length in the descriptor that follows the 4-byte header;
        // block size 512 gives 00 02 00.
        Put24(s + 9, static_cast<uint32_t>(device->blockSize));
      }
      if (device->model == 22) {
        std::memset(s + 5, 0, 4);
        s[12] = 0x0A;
      }
      // Byte 12 is where the first page begins, after the 4-byte header and an 8-byte block
      // descriptor.
      if (row->group == DD_GROUP_QIC) {
        if (device->model >= 41 && device->model <= 46) {
          s[12] = 0x0F;
        } else {
          static const uint8_t page[12] = {0x20, 0x0A, 0, 0, 0, 0, 0, 0x0A, 0x80, 0, 0, 0};
          std::memcpy(s + 12, page, 12);
        }
      }
      *length = row->modeSelectLength;
      *buffer = s;
      break;
    }
    case DD_READ_ELEMENT_STATUS:
      if (arg) {
        *length = static_cast<int32_t>(static_cast<DdElementStatusArg*>(arg)->allocation);
        *buffer = static_cast<DdElementStatusArg*>(arg)->buffer;
      }
      break;
    case DD_FORMAT_UNIT:
      device->formatParam[0] = 0;
      device->formatParam[1] = row ? row->formatParamByte : 0;
      device->formatParam[2] = 0;
      device->formatParam[3] = 0;
      *length = 4;
      *buffer = device->formatParam;
      break;
    case DD_MEDIUM_SCAN:
      *length = 8;
      *buffer = device->scanParam;
      break;
    case DD_MODE_SENSE_ARG:
    case DD_MODE_SELECT_ARG:
      if (arg) {
        *length = static_cast<DdModeArg*>(arg)->length;
        *buffer = static_cast<DdModeArg*>(arg)->buffer;
      }
      break;
    default:
      break;
  }
}

// Answers in seconds. A model without a row gets 120 wherever the table would be used, and so does
// a command with no case here.
int dd_get_cmd_timeout(dev_info* device, int command) {
  const DdDevRow* row = Row(device);
  const bool erp = (device->flags & DD_FLAG_ERP_MODE) != 0;
  void* arg = erp ? device->erp_arg : device->arg;
  auto t = [&](DdTimeout which) -> int64_t { return row ? row->timeouts[which] : 120; };
  int64_t seconds = 120;
  switch (command) {
    case DD_RESERVE: seconds = t(DD_TO_RESERVE); break;
    case DD_REQUEST_SENSE: seconds = 150; break;
    case DD_REWIND: seconds = t(DD_TO_REWIND); break;
    case DD_READ:
    case DD_WRITE: seconds = t(DD_TO_READ_WRITE); break;
    // Ten seconds are added for each mark: a table value of 600 and 3 marks give 630. The sum is
    // 64-bit so that a large count cannot overflow before the limits below apply.
    case DD_WRITE_FILEMARK: seconds = t(DD_TO_WRITE_FILEMARK) + 10 * static_cast<int64_t>(device->fileMarkCount); break;
    case DD_SPACE: seconds = 28800; break;
    case DD_ERASE: seconds = t(DD_TO_ERASE); break;
    case DD_LOAD:
    case DD_LOAD_DISPLAY: seconds = t(DD_TO_LOAD); break;
    case DD_LOCATE: seconds = t(DD_TO_LOCATE); break;
    case DD_MODE_SELECT:
    case DD_EXCHANGE_MEDIUM: seconds = 600; break;
    case DD_MOVE_MEDIUM:
    case DD_POSITION_TO_ELEMENT:
    case DD_MOVE_MEDIA: seconds = t(DD_TO_MOVE); break;
    case DD_READ_ELEMENT_STATUS: seconds = t(DD_TO_ELEMENT_STATUS); break;
    case DD_INIT_ELEMENT_STATUS: {
      int32_t mode = arg ? static_cast<DdModeArgInt*>(arg)->mode : 0;
      // Modes 1 and 2 take the shorter class of time-out; a missing argument counts as mode 0 and
      // takes the long one.
      seconds = (mode == 1 || mode == 2) ? t(DD_TO_ELEMENT_STATUS) : t(DD_TO_ELEMENT_STATUS_LONG);
      break;
    }
    case DD_MEDIUM_SCAN:
    case DD_OPTICAL_VERIFY:
    case DD_SEARCH_BLANK: seconds = t(DD_TO_SCAN); break;
    case DD_PREVENT_ALLOW:
    case DD_ROTATE_LOAD_STATION: seconds = t(DD_TO_PREVENT_ROTATE); break;
    case DD_INIT_ELEMENT_RANGE: {
      int32_t flag = arg ? static_cast<DdInitRangeArg*>(arg)->flag : 0;
      seconds = (flag & 0xFF) == 1 ? t(DD_TO_ELEMENT_STATUS_LONG) : t(DD_TO_ELEMENT_STATUS);
      break;
    }
    default: break;
  }
  // Whatever the table says, the result stays between two minutes and eight hours.
  if (seconds < 120) seconds = 120;
  if (seconds > 28800) seconds = 28800;
  return static_cast<int>(seconds);
}

int dd_set_index(int model) {
  for (int i = 0; i < DD_DEV_TABLE_ROWS; ++i)
    if (dd_dev_table[i].model == model) return i;
  return -1;
}

// The model has to be set before this call, since the table row is looked up from it.
void dd_initialize_device_info(dev_info* device) {
  device->magicHead = DD_MAGIC_HEAD;
  device->magicBuf = DD_MAGIC_BUF;
  device->magicTail = DD_MAGIC_TAIL;
  std::memset(device->beginText, 0, sizeof(device->beginText));
  std::memset(device->bufText, 0, sizeof(device->bufText));
  std::memset(device->endText, 0, sizeof(device->endText));
  // Each text is exactly 25 characters and is copied without its terminator.
  std::memcpy(device->beginText, "orvadd begin dev_info>>>>", 25);
  std::memcpy(device->bufText, "orvadd begin scsi buf>>>>", 25);
  std::memcpy(device->endText, "orvadd end dev_info>>>>>>", 25);
  device->tableIndex = dd_set_index(device->model);
  // Marks the element counts as unknown, so that the changer is asked for them at the next open.
  device->lb.valid = 0;
}

void dd_initialize_io_status(dev_info* device) {
  std::memset(&device->lastIoStatus, 0, sizeof(device->lastIoStatus));
}

// Model 142 reserves two 6-byte extents, 12 bytes in all; others reserve the whole unit. The list
// is copied into the device so that the pointer in the argument stays good after this function
// returns.
void dd_set_reserve_arg(dev_info* device, DdReserveArg* reserve) {
  if (device->model == 142) {
    static const uint8_t extents[12] = {0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x90, 0x00, 0x0B};
    std::memcpy(device->reserveExtents, extents, sizeof(extents));
    reserve->extent = 1;
    reserve->extentFormat = 1;
    reserve->count = 2;
    reserve->extents = device->reserveExtents;
  } else {
    reserve->extent = 0;
    reserve->extentFormat = 0;
    reserve->count = 0;
    reserve->extents = nullptr;
  }
}
