// The device-driver requests on the simulated drive: dispatch, the common
// requests, medium information and the tape requests and modes.
#include "tests/san/dd_fixture.h"

namespace zoztest {
namespace {

// Drives the driver's requests from end to end: a test fills a request record, dd_ioctl dispatches
// it for the fixture's device record, and the simulated target answers the SCSI commands that
// result. Results are then checked in the returned record, in the device's lastIoStatus, in the
// target's own drive values and in its list of received commands. Most tests call OpenDrive first,
// so that the unit attention of the load does not fail the first request under test. Be24 and Be32
// read big-endian fields, so the bytes 0, 0, 0, 4 give 4.
uint32_t Be24(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 16) | (p[1] << 8) | p[2]; }
uint32_t Be32(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 24) | Be24(p + 1); }

class RequestFixture : public DriveFixture {
 protected:
  // The last argument 0 marks an ordinary handle; tests that need a trace-only handle call
  // dd_ioctl directly with 1.
  int Ioctl(uint32_t code, void* record) { return dd_ioctl(code, record, 0, device.get(), 0); }
  // Gives the newest command sent to d0 as hex, two digits a byte, or an empty string when the
  // drive has received none.
  std::string LastCdb() const {
    std::vector<SimCdb> cdbs = Cdbs();
    return cdbs.empty() ? "" : HexOf(cdbs.back().cdb);
  }
  // The record is local, so whatever the driver writes back into count is lost. An operation that
  // returns a value needs a record of its own, as the record size query does.
  int Op(int16_t operation, int32_t count) {
    DdTapeOpRecord op{operation, {}, count};
    return Ioctl(KWIOCTOP, &op);
  }
};

TEST_F(RequestFixture, DispatchRefusalsLeaveTheDeviceUntouched) {
  OpenDrive();
  // Counted after OpenDrive, whose own commands would otherwise hide whether a refused request
  // reached the drive.
  const size_t before = Cdbs().size();
  uint8_t record[1036] = {};
  // Not open.
  device->flags &= static_cast<uint8_t>(~DD_FLAG_OPEN);
  EXPECT_EQ(Ioctl(ORVA_DDIOC_INQUIRY, record), DD_ENOTOPEN);
  EXPECT_EQ(io().status, DD_ENOTOPEN);
  EXPECT_EQ(io().compcode, -1);
  device->flags |= DD_FLAG_OPEN;
  // No record.
  EXPECT_EQ(Ioctl(ORVA_DDIOC_INQUIRY, nullptr), DD_EINVAL);
  EXPECT_EQ(io().compcode, -1);
  // An unknown code, and an optical request on this path.
  EXPECT_EQ(Ioctl(0xC0046499u, record), DD_EINVAL);
  EXPECT_EQ(io().compcode, DD_CC_INVALID);
  EXPECT_EQ(Ioctl(ORVA_OPIOC_EJECT, record), DD_EINVAL);
  // The request lock held by another request.
  device->lock = 1;
  EXPECT_EQ(Ioctl(ORVA_DDIOC_INQUIRY, record), 4);
  device->lock = 0;
  // A trace-only handle takes only the trace request.
  EXPECT_EQ(dd_ioctl(ORVA_DDIOC_INQUIRY, record, 0, device.get(), 1), DD_EINVAL);
  // LOG_SENSE with a page control of 20h.
  DdLogSenseRecord log{};
  // The page control sits in the top two bits of its byte, so 40h is a valid value while 20h falls
  // among the page code bits.
  log.pageControl = 0x20;
  log.pageCode = 0x2E;
  // The refusal is reported twice, in the caller's record and in lastIoStatus.
  EXPECT_EQ(Ioctl(ORVA_DDIOC_LOG_SENSE, &log), DD_EINVAL);
  EXPECT_EQ(log.compcode, DD_CC_INVALID);
  EXPECT_EQ(io().compcode, DD_CC_INVALID);
  EXPECT_EQ(Cdbs().size(), before);
  EXPECT_STREQ(dd_ioctl_name(0x12345678u), "OTHER_IOCTL");
  EXPECT_STREQ(dd_ioctl_name(KWIOCTOP), "KWIOCTOP");
}

TEST_F(RequestFixture, ReturnErrorReportsThePreviousRequest) {
  OpenDrive();
  SimFault fault;
  // Opcode 01h is REWIND, the command that operation 6 sends.
  fault.opcode = 0x01;
  fault.kind = SimFaultKind::kFailedDrive;
  ASSERT_TRUE(target->Inject("d0", fault));
  EXPECT_NE(Op(6, 0), 0);  // rewind fails with a hardware error
  last_io_status error{};
  ASSERT_EQ(Ioctl(ORVA_DDIOC_RETURN_ERR, &error), 0);
  EXPECT_NE(error.status, 0);
  EXPECT_NE(error.compcode, 0);
  EXPECT_EQ(error.num_sense, dd_dev_table[device->tableIndex].senseLength);
  // The sense key is the low four bits of byte 2, and 4 means hardware error; byte 12 holds the
  // additional sense code.
  EXPECT_EQ(error.sense[2] & 0x0F, 4);
  EXPECT_EQ(error.sense[12], 0x44);
  // After a request that succeeded: zeros.
  ASSERT_EQ(Op(6, 0), 0);
  ASSERT_EQ(Ioctl(ORVA_DDIOC_RETURN_ERR, &error), 0);
  last_io_status zero{};
  EXPECT_EQ(std::memcmp(&error, &zero, sizeof(zero)), 0);
}

TEST_F(RequestFixture, TheExitTraceNamesTheSenseAndItsFaultSymptomCode) {
  OpenDrive();
  SimFault fault;
  fault.opcode = 0x01;
  fault.kind = SimFaultKind::kCheck;
  fault.keyBits = 0x04;
  fault.asc = 0x44;
  fault.ascq = 0x01;
  fault.byte28 = 0x5A;
  ASSERT_TRUE(target->Inject("d0", fault));
  // Switched on only after the drive is open, so the ring's first exit line belongs to the failing
  // rewind. The flags are global and are cleared again below, before any check can leave the test.
  dd_trace_flags = DD_TRACE_RECORD | DD_TRACE_EXIT;
  EXPECT_NE(Op(6, 0), 0);
  ASSERT_EQ(Op(6, 0), 0);
  dd_trace_flags = 0;
  // Built with an explicit length, because zero bytes in the ring would otherwise end the string
  // early.
  const std::string ring(reinterpret_cast<const char*>(dd_trace_ring()), DD_TRACE_CAPACITY);
  const size_t failed = ring.find("EXIT dd_ioctl: status ");
  ASSERT_NE(failed, std::string::npos);
  // Cuts out one line, from the start of the match up to its newline.
  const std::string line = ring.substr(failed, ring.find('\n', failed) - failed);
  EXPECT_NE(line.find(" key 4 asc 44 ascq 01 fsc 5a"), std::string::npos) << line;
  // A percent sign left in the line would mean that a format specifier was printed and not
  // replaced.
  EXPECT_EQ(line.find('%'), std::string::npos) << line;
  // The newline right after compcode 0 shows that a successful request adds no sense text.
  EXPECT_NE(ring.find("EXIT dd_ioctl: status 0 compcode 0\n"), std::string::npos);
}

TEST_F(RequestFixture, MediumRemovalNeedsNoRecord) {
  OpenDrive();
  ASSERT_EQ(Ioctl(ORVA_DDIOC_PREVENT_MEDIUM_REMOVAL, nullptr), 0);
  // Byte 4 of the command carries the prevent bit: 1 locks the cartridge in, 0 releases it.
  EXPECT_EQ(LastCdb(), "1E0000000100");
  EXPECT_EQ(device->removalPrevented, 1);
  EXPECT_EQ(target->DriveValue("d0", "prevent"), "1");
  ASSERT_EQ(Ioctl(ORVA_DDIOC_ALLOW_MEDIUM_REMOVAL, nullptr), 0);
  EXPECT_EQ(device->removalPrevented, 0);
  EXPECT_EQ(target->DriveValue("d0", "prevent"), "0");
}

struct XInquiryCase {
  const char* name;
  std::vector<uint8_t> page80;   // empty: unsupported
  std::vector<uint8_t> page83;
  const char* serial;
  // Bit 1 says that a world-wide name was found and bit 2 that a serial number was found, so 3
  // means both.
  uint8_t validFlags;
  const char* wwn;
};

TEST_F(RequestFixture, XInquirySerialAndWorldWideNameRules) {
  const std::vector<uint8_t> serial80 = {1, 0x80, 0, 6, 'A', 'B', 'C', '1', '2', '3'};
  // An ASCII descriptor, then an 8-byte NAA one.
  const std::vector<uint8_t> asciiThenNaa = {1, 0x83, 0, 20, 0x02, 0x01, 0, 4, 'X', 'Y', 'Z', 'W',
                                             0x01, 0x03, 0, 8, 0x50, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<uint8_t> naaFirst = {1, 0x83, 0, 12, 0x01, 0x03, 0, 8, 0x21, 0, 0, 0, 0, 0, 0, 9};
  // Binary but a vendor identifier type (0): no world-wide name.
  const std::vector<uint8_t> vendorOnly = {1, 0x83, 0, 12, 0x01, 0x00, 0, 8, 1, 1, 1, 1, 1, 1, 1, 1};
  // A descriptor that claims more bytes than the page holds.
  const std::vector<uint8_t> pastPage = {1, 0x83, 0, 6, 0x01, 0x03, 0, 8, 0x50, 1};
  // An identification page without a usable name gives a name of all FFh, whereas a missing page
  // gives zeros. Neither sets bit 1 of the flags.
  const XInquiryCase cases[] = {
      {"serial and NAA after ASCII", serial80, asciiThenNaa, "ABC123", 3, "5001020304050607"},
      {"no serial page", {}, naaFirst, "NONE", 1, "2100000000000009"},
      {"no usable designator", serial80, vendorOnly, "ABC123", 2, "FFFFFFFFFFFFFFFF"},
      {"designator past the page", serial80, pastPage, "ABC123", 2, "FFFFFFFFFFFFFFFF"},
      {"no identification page", serial80, {}, "ABC123", 2, "0000000000000000"},
  };
  ASSERT_TRUE(target->AddDrive("d0", "Ultrium 2"));
  ASSERT_EQ(SimOpenDevice(device.get(), target.get(), "d0"), 0);
  for (const XInquiryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(target->SetVpdPage("d0", 0x80, c.page80));
    ASSERT_TRUE(target->SetVpdPage("d0", 0x83, c.page83));
    DdXInquiryRecord record;
    // Filled with AAh so that a field the driver leaves unwritten shows up in the comparisons.
    std::memset(&record, 0xAA, sizeof(record));
    ASSERT_EQ(Ioctl(ORVA_DDIOC_XINQUIRY, &record), 0);
    EXPECT_EQ(std::string(record.serial), c.serial);
    EXPECT_EQ(record.validFlags, c.validFlags);
    EXPECT_EQ(HexOf(std::vector<uint8_t>(record.wwn, record.wwn + 8)), c.wwn);
    // The level is padded with blanks to 10 characters, so it is compared by length and not as a
    // terminated string.
    EXPECT_EQ(std::string(record.driverLevel, 10), "5.1.8     ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record.inquiry) + 16, 9), "Ultrium 2");
    EXPECT_EQ(record.rest[0], 0);
  }
}

TEST_F(RequestFixture, TheWideCodeIsTheTraceRequest) {
  OpenDrive();
  uint8_t record[68] = {};  // subcommand 0: query
  EXPECT_EQ(Ioctl(ORVA_DDIOC_TRACE_WIDE, record), 0);
  uint32_t flags;
  std::memcpy(&flags, record + 4, 4);
  EXPECT_EQ(flags, dd_trace_flags);
  // The same request is accepted from a trace-only handle, which is refused an INQUIRY.
  EXPECT_EQ(dd_ioctl(ORVA_DDIOC_TRACE_WIDE, record, 0, device.get(), 1), 0);
}

TEST_F(RequestFixture, InformationRequestsOfATapeDrive) {
  SimCartridge cartridge;
  // Density code 42h is what the driver must translate into format 4 further down.
  cartridge.density = 0x42;
  cartridge.writeProtected = true;
  OpenDrive("Ultrium 2", cartridge);
  DdIocInfoRecord info{};
  ASSERT_EQ(Ioctl(IOCINFO, &info), 0);
  EXPECT_EQ(info.devtype, 'm');
  EXPECT_EQ(info.flags, 0);  // removable
  EXPECT_EQ(info.word4, 1);
  DdDeviceInfoRecord dinfo{};
  ASSERT_EQ(Ioctl(ORVA_DDIOC_GET_DEVICE_INFO, &dinfo), 0);
  EXPECT_EQ(dinfo.compcode, 0);
  EXPECT_EQ(dinfo.allOnes, 0xFFFFFFFFu);
  EXPECT_EQ(dinfo.formatsA, dd_dev_table[device->tableIndex].formatsA);
  EXPECT_EQ(dinfo.group, 15u);
  EXPECT_EQ(dinfo.bufferedMode, 0x10);
  EXPECT_EQ(std::string(dinfo.serial), "SIM0001");
  EXPECT_EQ(dinfo.validFlags, 3);
  DdMediumInfoRecord medium{};
  ASSERT_EQ(Ioctl(ORVA_DDIOC_GET_MEDIUM_INFO, &medium), 0);
  EXPECT_EQ(medium.compcode, 0);
  EXPECT_EQ(medium.format, 4u);
  EXPECT_EQ(medium.mediaType, 394u);
  EXPECT_EQ(medium.writeProtected, 1);
  EXPECT_EQ(medium.group, 15u);
  // Reservation control.
  DdReserveControlRecord reserve{-1, 1};
  ASSERT_EQ(Ioctl(ORVA_DDIOC_RESERVE_CONTROL, &reserve), 0);
  EXPECT_EQ(reserve.result, 0);
  EXPECT_TRUE(device->flags & DD_FLAG_RESERVE_CONTROL);
  EXPECT_EQ(LastCdb(), "170000000000");
  reserve = {-1, 2};
  ASSERT_EQ(Ioctl(ORVA_DDIOC_RESERVE_CONTROL, &reserve), 0);
  EXPECT_FALSE(device->flags & DD_FLAG_RESERVE_CONTROL);
  reserve = {-1, 3};
  EXPECT_EQ(Ioctl(ORVA_DDIOC_RESERVE_CONTROL, &reserve), DD_EINVAL);
  EXPECT_EQ(reserve.result, DD_CC_INVALID);
  // Tape alert: the informational exceptions page as the drive keeps it.
  ASSERT_EQ(Ioctl(ORVA_DDIOC_ENABLE_TAPEALERT_CHECKCOND, &reserve), 0);
  // The drive's own page is checked, not just the return code: enabling clears dexcpt and sets
  // mrie to 3, disabling sets dexcpt.
  EXPECT_EQ(target->DriveValue("d0", "mrie"), "3");
  EXPECT_EQ(target->DriveValue("d0", "dexcpt"), "0");
  ASSERT_EQ(Ioctl(ORVA_DDIOC_DISABLE_TAPEALERT_CHECKCOND, &reserve), 0);
  EXPECT_EQ(target->DriveValue("d0", "dexcpt"), "1");
  // LOG_SENSE and RETURN_SENSE.
  DdLogSenseRecord log{};
  log.pageControl = 0x40;
  log.pageCode = 0x2E;
  ASSERT_EQ(Ioctl(ORVA_DDIOC_LOG_SENSE, &log), 0);
  EXPECT_EQ(log.data[0], 0x2E);
  last_io_status sense{};
  ASSERT_EQ(Ioctl(ORVA_DDIOC_RETURN_SENSE, &sense), 0);
  // 70h marks current sense data in fixed format.
  EXPECT_EQ(sense.sense[0], 0x70);
  EXPECT_EQ(device->autosenseMode, 1);
}

TEST_F(RequestFixture, MediumInformationEdges) {
  // No cartridge: Test Unit Ready fails.
  ASSERT_TRUE(target->AddDrive("d0", "Ultrium 2"));
  ASSERT_EQ(SimOpenDevice(device.get(), target.get(), "d0"), 0);
  DdMediumInfoRecord medium{};
  // The failure has to appear in three places: the return code, the record and lastIoStatus.
  EXPECT_EQ(Ioctl(ORVA_DDIOC_GET_MEDIUM_INFO, &medium), DD_EBUSY);
  EXPECT_EQ(medium.compcode, DD_CC_NOT_READY);
  EXPECT_EQ(io().compcode, DD_CC_NOT_READY);
  // A density and a media code the tables lack.
  SimCartridge odd;
  odd.density = 0x77;
  ASSERT_TRUE(target->CreateCartridge("ODD001", odd));
  ASSERT_TRUE(target->Insert("d0", "ODD001"));
  // Inserting a cartridge raises a new unit attention, which would fail the next request if it
  // were not taken here.
  ClearAttention();
  ASSERT_EQ(Ioctl(ORVA_DDIOC_GET_MEDIUM_INFO, &medium), 0);
  // An unknown density is no error: the request succeeds with the model's default format. An
  // unknown media code gives -1, seen as FFFFFFFFh in the unsigned field.
  EXPECT_EQ(medium.format, dd_dev_table[device->tableIndex].defaultFormat);
  EXPECT_EQ(medium.mediaType, 0xFFFFFFFFu);
  EXPECT_EQ(dd_convert_media_type(mt_hp_ultrium_media_table, 0x40), 387);
  EXPECT_EQ(dd_convert_media_type(mt_hp_ultrium_media_table, 0x41), -1);
}

TEST_F(RequestFixture, OpticalOfGroupTenReportsItsCapacityClass) {
  // A device record of an optical model of group 10 with 5,000,000 blocks.
  int model = -1;
  for (int i = 0; i < DD_DEV_TABLE_ROWS; ++i)
    if (dd_dev_table[i].group == 10) {
      model = dd_dev_table[i].model;
      break;
    }
  ASSERT_GE(model, 0);
  ASSERT_TRUE(target->AddDrive("d0", "Ultrium 2"));
  ASSERT_TRUE(target->CreateCartridge("VOL001"));
  ASSERT_TRUE(target->Insert("d0", "VOL001"));
  ASSERT_EQ(SimOpenDevice(device.get(), target.get(), "d0"), 0);
  ClearAttention();
  // Only the device record is changed to the optical model; the simulated drive behind it stays an
  // Ultrium with a loaded cartridge. Model and tableIndex must change together, since the index
  // selects the row.
  device->model = model;
  device->tableIndex = dd_set_index(model);
  // The capacity data holds the address of the last block, big-endian, and not the number of
  // blocks. 4,999,999 is stored as 00 4C 4B 3Fh, and the driver adds 1 to report 5,000,000.
  const uint32_t last = 5000000 - 1;
  device->capacityData[0] = static_cast<uint8_t>(last >> 24);
  device->capacityData[1] = static_cast<uint8_t>(last >> 16);
  device->capacityData[2] = static_cast<uint8_t>(last >> 8);
  device->capacityData[3] = static_cast<uint8_t>(last);
  DdMediumInfoRecord medium{};
  ASSERT_EQ(dd_get_media_info(device.get(), &medium), 0);
  EXPECT_EQ(medium.capacity, 5000000);
  EXPECT_EQ(medium.format, 0x2000u);
  EXPECT_EQ(medium.mediaFlag, 1);
}

struct SetModeCase {
  const char* name;
  const char* product;
  uint8_t cartridgeDensity;
  uint32_t format;
  uint8_t density;       // sent in the block descriptor
  uint8_t page2;         // compression page byte 2
  uint8_t algorithm;     // page byte 7
  uint8_t decompression; // page byte 11
};

TEST_F(RequestFixture, SetModeByFamily) {
  const SetModeCase cases[] = {
      // 4mm model 15: the density of the current format, compression as asked.
      {"model 15 keeps its current density", "SDT-5000", 0x24, 2, 0x24, 0xC0, 0x20, 0},
      {"model 15 plain format", "SDT-5000", 0x24, 1, 0x24, 0x40, 0, 0},
      // 8mm model 32: compression only for 4000h, algorithm 4 either way.
      {"model 32 compressed", "Mammoth2", 0x28, 0x4000, 0x28, 0xC0, 4, 4},
      {"model 32 uncompressed", "Mammoth2", 0x28, 0x1000, 0x27, 0x40, 4, 4},
  };
  int n = 0;
  for (const SetModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names get the same number, since the first declarator is finished before n++ runs in
    // the second. They must differ between cases because one target holds all the drives.
    const std::string drive = "m" + std::to_string(n), volume = "SM" + std::to_string(n++);
    SimCartridge cartridge;
    cartridge.density = c.cartridgeDensity;
    ASSERT_TRUE(target->AddDrive(drive, c.product));
    ASSERT_TRUE(target->CreateCartridge(volume, cartridge));
    ASSERT_TRUE(target->Insert(drive, volume));
    auto d = std::make_unique<dev_info>();
    ASSERT_EQ(SimOpenDevice(d.get(), target.get(), drive), 0);
    d->arg = nullptr;
    // ClearAttention works on the fixture's device and d0 only, so the attention of this drive is
    // taken by a command of its own.
    dd_scsi_cmd(d.get(), DD_TEST_UNIT_READY, 2);
    DdSetModeRecord mode{-1, 1, c.format, 0};
    ASSERT_EQ(dd_ioctl(ORVA_MTIOC_SET_MODE, &mode, 0, d.get(), 0), 0);
    EXPECT_EQ(mode.compcode, 0);
    // The data is a 4-byte header, an 8-byte block descriptor and then the page from byte 12. The
    // density is thus at 4, and page bytes 2, 7 and 11 are at 14, 19 and 23.
    const uint8_t* s = d->modeSelectData;
    EXPECT_EQ(s[4], c.density);
    EXPECT_EQ(s[12], 0x0F);
    // C0h has the compression enable bit 80h set besides 40h; 40h alone leaves compression off.
    EXPECT_EQ(s[14], c.page2);
    EXPECT_EQ(s[19], c.algorithm);
    EXPECT_EQ(s[23], c.decompression);
    EXPECT_TRUE(d->flags & DD_FLAG_SELECT_DATA);
  }
}

TEST_F(RequestFixture, SetModeRefusalsAndTheKeptDensity) {
  OpenDrive();
  // A format outside the supported formats and a bad eot mode send nothing.
  const size_t before = Cdbs().size();
  device->flags |= DD_FLAG_SELECT_DATA;
  // 100000h is not among this model's format bits, Fh.
  DdSetModeRecord mode{-1, 1, 0x100000, 0};
  EXPECT_EQ(Ioctl(ORVA_MTIOC_SET_MODE, &mode), DD_EINVAL);
  EXPECT_EQ(mode.compcode, DD_CC_INVALID);
  // Modes 1 and 2 are accepted for end of tape, 3 is not.
  mode = {-1, 3, 0, 0};
  EXPECT_NE(Ioctl(ORVA_MTIOC_SET_MODE, &mode), 0);
  EXPECT_EQ(Cdbs().size(), before);
  // Format 127 changes only the block length.
  device->flags &= static_cast<uint8_t>(~DD_FLAG_SELECT_DATA);
  mode = {-1, 2, 127, 32768};
  ASSERT_EQ(Ioctl(ORVA_MTIOC_SET_MODE, &mode), 0);
  EXPECT_EQ(device->modeSelectData[4], 127);
  EXPECT_EQ(Be24(device->modeSelectData + 9), 32768u);
  // MODE SELECT with a length of 0Ch: the 4-byte header and the 8-byte block descriptor, without a
  // page.
  EXPECT_EQ(LastCdb().substr(0, 10), "151000000C");
  EXPECT_EQ(device->blockSize, 32768);
  EXPECT_EQ(device->eotMode, 2);
  EXPECT_EQ(target->DriveValue("d0", "blocksize"), "32768");
  // The default format gives density 0 and comes back as the default.
  mode = {-1, 1, 0, 0};
  ASSERT_EQ(Ioctl(ORVA_MTIOC_SET_MODE, &mode), 0);
  EXPECT_EQ(mode.format, dd_dev_table[device->tableIndex].defaultFormat);
  EXPECT_EQ(device->modeSelectData[4], 0);
}

TEST_F(RequestFixture, TapeOperationsAndBlockIds) {
  OpenDrive();
  // Without this flag the writes and the filemark would be refused before a command is sent.
  device->flags3 |= DD_FLAG3_WRITE;
  ASSERT_EQ(Write("first"), 0);
  ASSERT_EQ(Op(10, 1), 0);  // a filemark
  ASSERT_EQ(Write("second"), 0);
  ASSERT_EQ(Write("third"), 0);
  DdBlockIdRecord where{-1, {}, {}};
  ASSERT_EQ(Ioctl(ORVA_MTIOC_READ_BLKID, &where), 0);
  EXPECT_EQ(where.compcode, 0);
  // Blocks and filemarks both count: "first" is 0, the filemark 1, "second" 2 and "third" 3, so
  // the next position is 4.
  EXPECT_EQ(Be32(where.blockId), 4u);
  ASSERT_EQ(Op(6, 0), 0);  // rewind
  // The block id is big-endian; 2 is the block right after the filemark.
  DdBlockIdRecord locate{-1, {0, 0, 0, 2}, {}};
  ASSERT_EQ(Ioctl(ORVA_MTIOC_LOCATE_BLKID, &locate), 0);
  EXPECT_EQ(device->movedMark, 1);
  EXPECT_EQ(target->DriveValue("d0", "position"), "2");
  ASSERT_EQ(Op(12, 1), 0);  // back over the filemark
  EXPECT_EQ(target->DriveValue("d0", "position"), "1");
  ASSERT_EQ(Op(23, 0), 0);  // end of data
  EXPECT_EQ(target->DriveValue("d0", "position"), "4");
  // Counts below 1 and unknown operations send nothing.
  const size_t before = Cdbs().size();
  for (int16_t op : {11, 12, 13, 14, 25, 26}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(Op(op, 0), DD_EINVAL);
    EXPECT_EQ(io().compcode, DD_CC_INVALID);
  }
  EXPECT_EQ(Op(99, 1), DD_EINVAL);
  // Writing on a device not opened for writing.
  device->flags3 = DD_FLAG3_READ_ONLY;
  EXPECT_EQ(Op(10, 1), 3);
  EXPECT_EQ(io().compcode, DD_CC_WRITE_PROTECTED);
  EXPECT_EQ(Op(7, 0), 3);
  EXPECT_EQ(Cdbs().size(), before);
  // Record size: set and read back.
  ASSERT_EQ(Op(15, 1024), 0);
  // Operation 16 returns the size in count, so the record has to outlive the call.
  DdTapeOpRecord get{16, {}, 0};
  ASSERT_EQ(Ioctl(KWIOCTOP, &get), 0);
  EXPECT_EQ(get.count, 1024);
  EXPECT_TRUE(device->flags2 & DD_FLAG2_RECORD_SIZE_SET);
  // Mode data and unload.
  uint8_t sense[16] = {};
  ASSERT_EQ(Ioctl(ORVA_MTIOC_MODE_SENSE, sense), 0);
  // The first byte is the mode data length, which does not count itself: at least 11 means the
  // other 3 header bytes and a full 8-byte descriptor.
  EXPECT_GT(sense[0], 10);
  // Set by hand so that the unload can be seen to clear it.
  device->flags |= DD_FLAG_MEDIUM_LOADED;
  ASSERT_EQ(Op(28, 0), 0);
  EXPECT_FALSE(device->flags & DD_FLAG_MEDIUM_LOADED);
  EXPECT_EQ(target->DriveValue("d0", "cartridge"), "");
  std::vector<std::string> records = target->Records("VOL001");
  // The two data writes after the filemark, the one before it and the filemark itself; the refused
  // operations added nothing to the volume.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1], "FM");
}

TEST_F(RequestFixture, OpenOfAWriteProtectedCartridgeNotesIt) {
  SimCartridge cartridge;
  cartridge.writeProtected = true;
  OpenDrive("Ultrium 2", cartridge);
  device->flags3 |= DD_FLAG3_WRITE;
  // Write protection does not fail the open: it returns 0, and only lastIoStatus tells that
  // writing is impossible.
  EXPECT_EQ(rio_ds_mt_open(device.get()), 0);
  EXPECT_EQ(io().compcode, DD_CC_WRITE_PROTECTED);
  EXPECT_EQ(io().status, 3);
  EXPECT_TRUE(device->flags & DD_FLAG_SELECT_DATA);
  EXPECT_TRUE(device->flags & DD_FLAG_MEDIUM_LOADED);
  EXPECT_EQ(device->eotMode, 1);
  // Without a cartridge the open fails with 6.
  ASSERT_TRUE(target->AddDrive("d1", "Ultrium 2"));
  auto empty = std::make_unique<dev_info>();
  ASSERT_EQ(SimOpenDevice(empty.get(), target.get(), "d1"), 0);
  EXPECT_EQ(rio_ds_mt_open(empty.get()), DD_EBUSY);
}

TEST(DdTape, DriveIdentifierFromInquiry) {
  uint8_t inquiry[56] = {};
  // The identifier is five hexadecimal digits in either case at bytes 45 to 49, moved up by one
  // digit: 1AF09h becomes 1AF090h.
  std::memcpy(inquiry + 45, "1aF09", 5);
  int rc = -1;
  EXPECT_EQ(Determine_ID(inquiry, &rc), 0x1AF090u);
  EXPECT_EQ(rc, 0);
  // 'G' is no hexadecimal digit, so the whole identifier becomes 0 and rc is set to 5.
  std::memcpy(inquiry + 45, "12G45", 5);
  EXPECT_EQ(Determine_ID(inquiry, &rc), 0u);
  EXPECT_EQ(rc, 5);
  EXPECT_EQ(Char_to_Hex('7'), 7);
  EXPECT_EQ(Char_to_Hex('c'), 12);
}

}  // namespace
}  // namespace zoztest
