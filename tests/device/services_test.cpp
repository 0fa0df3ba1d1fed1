// Device-type services and recording formats: the wrappers' answers for
// filled, empty and outside rows, volume names and attributes by class, the
// drive open, the format look-ups of the Device Support Table and the
// library manager's choice of a class for a client's mount.
#include "tests/device/device_test_support.h"

namespace {

using pvrtest::DefineTest;
using pvrtest::Items;

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(messages_.ok());
    pvrtest::LayerUp();
    device_.ServeAttributesFor(DEVTYPE_LTO, "LTO");
    device_.ServeAttributesFor(DEVTYPE_OPTICAL, "OPTICAL");
    device_.ServeAttributesFor(DEVTYPE_GENERICTAPE, "GENERICTAPE");
  }
  void TearDown() override { PvrDestroyDevClasses(); }
  static MmsDriveDesc Drive(int devType, uint32_t read, uint32_t write) {
    static MmsLibDesc library = [] {
      MmsLibDesc l{};
      std::strcpy(l.name, "LIB1");
      return l;
    }();
    MmsDriveDesc d{};
    std::strcpy(d.name, "DRIVE1");
    std::strcpy(d.device, "/dev/zoz-nosuch");
    std::strcpy(d.displayName, "DRIVE1 (/dev/zoz-nosuch)");
    d.library = &library;
    d.devType = devType;
    d.fd = -1;
    d.readFormats = read;
    d.writeFormats = write;
    return d;
  }

  outtest::OutputService messages_{pvrtest::LayerMessages()};
  zoztest::TempDir dir_;
  testdev::TestDeviceType device_{dir_.path()};
};

TEST_F(Services, RecordingFormats) {
  EXPECT_EQ(PvrConvertIfOpenFormat(20), 21);
  EXPECT_EQ(PvrConvertIfOpenFormat(22), 21);
  EXPECT_EQ(PvrConvertIfOpenFormat(21), 21);
  EXPECT_EQ(PvrConvertIfOpenFormat(9), 9);
  uint32_t format = 99;
  // A drive of type 20 reads both formats, writes only the lower one.
  MmsDriveDesc lto = Drive(DEVTYPE_LTO_NATIVE, testdev::kFormat1 | testdev::kFormat2, testdev::kFormat1);
  EXPECT_EQ(PvrHighestDensityFormat(&lto, 0, DEVTYPE_LTO_NATIVE, &format), 0);
  EXPECT_EQ(format, testdev::kFormat2);
  EXPECT_EQ(PvrHighestDensityFormat(&lto, 1, DEVTYPE_LTO_NATIVE, &format), 0);
  EXPECT_EQ(format, testdev::kFormat1);
  EXPECT_EQ(PvrLowestDensityFormat(&lto, 0, DEVTYPE_LTO, &format), 0);
  EXPECT_EQ(format, testdev::kFormat1);
  MmsDriveDesc none = Drive(DEVTYPE_LTO, 0, 0);
  EXPECT_EQ(PvrHighestDensityFormat(&none, 0, DEVTYPE_LTO, &format), 21);
  EXPECT_EQ(PvrHighestDensityFormat(&lto, 0, DEVTYPE_DLT, &format), 21);  // no DLT format in the masks
  EXPECT_EQ(PvrHighestDensityFormat(&lto, 0, 5, &format), 21);            // no entry
  EXPECT_EQ(PvrDensityFormatMatch(DEVTYPE_DLT, 0), 1);
  EXPECT_EQ(PvrDensityFormatMatch(testdev::kRow, testdev::kFormat2), 1);
  EXPECT_EQ(PvrDensityFormatMatch(testdev::kRow, 0x8), 0);
  EXPECT_EQ(PvrConvertFormat(testdev::kRow, 0x40, &format), 0);
  EXPECT_EQ(format, testdev::kFormat2);
  EXPECT_EQ(PvrConvertFormat(testdev::kRow, testdev::kFormat1, &format), 0);
  EXPECT_EQ(format, testdev::kFormat1);
  EXPECT_EQ(PvrConvertFormat(testdev::kRow, 0x8, &format), 21);
  EXPECT_EQ(PvrIsTwoSidedOptical(&lto), 0);
  // OPTICAL's formats are two-sided; a drive must handle one of them.
  MmsDriveDesc optical = Drive(DEVTYPE_OPTICAL, 0x1, 0);  // 650MB
  EXPECT_EQ(PvrIsTwoSidedOptical(&optical), 1);
  MmsDriveDesc opticalNone = Drive(DEVTYPE_OPTICAL, 0x2, 0);  // not an OPTICAL format
  EXPECT_EQ(PvrIsTwoSidedOptical(&opticalNone), 0);
  EXPECT_EQ(PvrSupportsIdleMPs(DEVTYPE_SERVER), 1);
  EXPECT_EQ(PvrSupportsIdleMPs(testdev::kRow), 1);
  EXPECT_EQ(PvrSupportsIdleMPs(DEVTYPE_DLT), 1);
  EXPECT_EQ(PvrSupportsIdleMPs(DEVTYPE_FILE), 0);
  EXPECT_EQ(PvrSupportsIdleMPs(5), 0);  // no entry
  EXPECT_EQ(PvrLibrarySupportsDevType(testdev::kRow, 1), 1);  // the SCSI kind
  EXPECT_EQ(PvrLibrarySupportsDevType(DEVTYPE_OPTICAL, 2), 0);  // OPTICAL: SCSI libraries only
  EXPECT_EQ(PvrLibrarySupportsDevType(DEVTYPE_OPTICAL, 1), 1);
  EXPECT_STREQ(PvrDevTypeString(DEVTYPE_LTO_OTHER), "LTO");
  EXPECT_STREQ(PvrDevTypeString(100), "OMI_STK");
  EXPECT_STREQ(PvrDevTypeString(DEVTYPE_DLT), "DLT");
  EXPECT_STREQ(PvrDevTypeString(5), "");
}

TEST_F(Services, WrapperAnswers) {
  MmsDriveDesc file = Drive(DEVTYPE_FILE, 0, 0);
  MmsDriveDesc test = Drive(testdev::kRow, 0, 0);
  MmsDriveDesc outside = Drive(30, 0, 0);
  EXPECT_EQ(PvrTestReady(&file, nullptr), 1);
  EXPECT_EQ(PvrTestReady(&test, nullptr), 0);   // empty slot
  EXPECT_EQ(PvrTestReady(&outside, nullptr), 0);
  EXPECT_EQ(PvrWriteLabel(&file, nullptr, 0), 30);
  EXPECT_EQ(PvrEjectVolume(&file, nullptr), 0);
  EXPECT_EQ(PvrEjectVolume(&test, nullptr), 30);
  EXPECT_EQ(PvrReadLabel(&outside, nullptr, nullptr, nullptr), 30);
  EXPECT_EQ(PvrAutoLoadScratch(&test), 30);
  EXPECT_EQ(PvrDisplayMessage(&test, "hello", 0), 0);
  EXPECT_EQ(PvrDisplayMessage(&outside, "hello", 0), 30);
  EXPECT_EQ(PvrGetVolInfo(&test, 3, nullptr, nullptr), 30);
  EXPECT_EQ(PvrDecodeSense(&file, nullptr, nullptr), 0);
  EXPECT_EQ(PvrDecodeSense(&test, nullptr, nullptr), 30);
  int bad = 0, count = 0;
  EXPECT_EQ(PvrValidateAttribs(30, nullptr, nullptr, &count, &bad), 21);
  EXPECT_EQ(PvrValidateAttribs(DEVTYPE_QIC, nullptr, nullptr, &count, &bad), 21);
  // The drive open: a FILE drive needs none; a failed local open is 30.
  EXPECT_EQ(PvrOpenDrive(&file, 1, 0), 0);
  EXPECT_EQ(PvrOpenDrive(&test, 1, 0), 30);
  EXPECT_EQ(test.fd, -1);
  EXPECT_EQ(PvrCloseDrive(&test), 0);
  // Without a transaction the library rows cannot be read: 21.
  EXPECT_EQ(pvrWriteLibs(nullptr, nullptr, nullptr), 21);
  EXPECT_EQ(pvrErrorHandler(nullptr), 21);
}

TEST_F(Services, VolumeNamesAndAttributes) {
  ASSERT_NE(DefineTest(7, "V", "LIB1", 2), nullptr);
  char full[PVR_FULL_NAME_SIZE];
  EXPECT_EQ(pvrResolveVolName(7, "VOL1", full), 1);
  EXPECT_STREQ(full, "VOL1");
  EXPECT_EQ(pvrResolveVolName(8, "VOL1", full), 0);
  EXPECT_STREQ(full, "VOL1");
  EXPECT_EQ(pvrMatchVolName(8, "VOL1", ""), 1);  // empty pattern, no class look-up
  EXPECT_EQ(pvrMatchVolName(7, "VOL1", "VOL*"), 1);
  EXPECT_EQ(pvrMatchVolName(7, "VOL1", "X*"), 0);
  EXPECT_EQ(pvrMatchVolName(0, "/a/b", "/a/*"), 1);

  unsigned char attr[PVR_VOLATTR_SIZE] = {};
  SetFour(attr, 5);
  int length = PVR_VOLATTR_SIZE, converted = -1;
  EXPECT_EQ(pvrConvVolAttr("NOSUCH", attr, &length, &converted), 0);
  EXPECT_EQ(converted, 0);
  SetFour(attr, 3);
  EXPECT_EQ(pvrConvVolAttr("V", attr, &length, &converted), 21);  // the test type converts nothing
  EXPECT_EQ(pvrConvVolAttr("NOSUCH", attr, &length, &converted), 21);

  unsigned char old[20];
  for (int i = 0; i < 20; ++i) old[i] = static_cast<unsigned char>(i);
  PvrFlipVolAttr(old);
  const unsigned char expected[20] = {1, 0, 2, 3, 7, 6, 5, 4, 11, 10, 9, 8, 19, 18, 17, 16, 15, 14, 13, 12};
  EXPECT_EQ(std::memcmp(old, expected, 20), 0);

  EXPECT_EQ(pvrGetMountMechanism(nullptr, nullptr, 7), 0);  // its library is not automated
  EXPECT_EQ(pvrGetMountMechanism(nullptr, nullptr, 8), 2);
  HiLo64 value{1, 1};
  EXPECT_EQ(pvrGetVolAttribs(7, attr, PVR_VOLATTR_SIZE, &value), 0);
  EXPECT_EQ(value.lo, 0u);
  EXPECT_EQ(pvrGetVolAttribs(8, attr, PVR_VOLATTR_SIZE, &value), 30);

  pvrMountDesc* mp = nullptr;
  ASSERT_EQ(pvrAcquireMountPoint(7, 1, MPUSE_BITFILE, &mp, nullptr), 0);
  int full1 = -1, a = -1, b = -1, c = -1;
  EXPECT_EQ(pvrCheckAttribs(mp, &full1, &a, &b, &c, attr, &length), 0);
  EXPECT_EQ(full1, 0);
  HiLo64 capacity{};
  int openEnded = 0;
  EXPECT_EQ(pvrGetVolCapacity(mp, &capacity, &openEnded), 0);
  EXPECT_EQ(openEnded, 1);
  int dummy = 0;
  std::strcpy(mp->volName, "VOLM");
  mp->volNameLen = 4;
  mp->volume = &dummy;
  for (int status : {MP_OPEN, MP_IDLE, MP_DISMOUNTING}) {
    {
      pvr::VarsLock lock;
      pvr::LatchExclusive(mp->devClass);
      PvrChangeMpStatus(mp, status);
      pvr::Unlatch(mp->devClass);
    }
    EXPECT_EQ(pvrTestVolumeMounted("VOLM", nullptr, 7), status == MP_DISMOUNTING ? 0 : 1) << status;
  }
  mp->volume = nullptr;
  pvrReleaseMountPoint(7, mp);
}

TEST_F(Services, FullAtCloseByDeviceType) {
  pvrClassDesc cls{};
  pvrMountDesc mp{};
  mp.devClass = &cls;
  for (int type : {DEVTYPE_8MM, DEVTYPE_QIC, DEVTYPE_WORM, DEVTYPE_WORM12, DEVTYPE_DTF, DEVTYPE_WORM14,
                   DEVTYPE_LTO, DEVTYPE_FILE}) {
    cls.devType = type;
    int full = -1, a, b, c, length = 0;
    EXPECT_EQ(pvrCheckAttribs(&mp, &full, &a, &b, &c, nullptr, &length), 0);
    EXPECT_EQ(full, type == DEVTYPE_LTO || type == DEVTYPE_FILE ? 0 : 1) << type;
  }
}

TEST_F(Services, ClassForAClientMount) {
  Items items;
  items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_DEVTYPE, DEVTYPE_LTO).Text(PVR_ATTR_LIBRARY, "SHLIB");
  items.Int(PVR_ATTR_FORMAT, static_cast<int32_t>(testdev::kFormat1));
  ASSERT_NE(pvrtest::Define(81, "LTOCLS", items), nullptr);
  Items generic;
  generic.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_DEVTYPE, DEVTYPE_GENERICTAPE).Text(PVR_ATTR_LIBRARY, "SHLIB");
  ASSERT_NE(pvrtest::Define(82, "GENCLS", generic), nullptr);
  pvrClassDesc* chosen = nullptr;
  EXPECT_EQ(PvrShareFindDevClass(&chosen, "LTOCLS", "SHLIB", DEVTYPE_LTO_NATIVE, testdev::kFormat1), 0);
  EXPECT_EQ(chosen->classId, 81);
  EXPECT_EQ(PvrShareFindDevClass(&chosen, "OTHER", "SHLIB", DEVTYPE_LTO, testdev::kFormat1), 0);
  EXPECT_EQ(chosen->classId, 81);
  EXPECT_EQ(PvrShareFindDevClass(&chosen, "OTHER", "SHLIB", DEVTYPE_LTO, testdev::kFormat2), 0);
  EXPECT_EQ(chosen->classId, 82);  // the GENERICTAPE class
  EXPECT_EQ(PvrShareFindDevClass(&chosen, "OTHER", "NOLIB", DEVTYPE_LTO, 0), 46);
}

}  // namespace
