// The REMOVABLEFILE device type through its rows, with label images built
// here, file-system types and the unmount played by the platform vector's
// test side, and a mount table of the test's own: labels of both file
// systems, scratch media with a refused label, REOPEN's label check, the
// unmount and the mount-table rewrite, and a full medium.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/device/device_test_support.h"
#include "tests/device/volfile_support.h"
#include "tests/support/file_limit.h"

namespace {

using volfile::Cap;
using volfile::Contents;
using volfile::Exists;
using volfile::Put;

// The platform's answers for the test.
struct PlatformLog {
  // A directory without an entry plays a drive with nothing mounted; tests erase the entry to get
  // that state.
  std::map<std::string, long> types;  // file-system type by mount directory
  std::vector<std::string> unmounted;
  // 0 lets an unmount succeed; another value is the errno with which it is refused.
  int unmountErrno = 0;
  // Path of the mount table file. The platform vector holds a pointer into this string, so it must
  // not change while the vector is registered.
  std::string table;
};
// The doubles capture nothing and reach the running test through this pointer. It is valid from
// the fixture's SetUp to its TearDown.
PlatformLog* gPlatform = nullptr;

pvr::RfilePlatform RfilePlatformDoubleForTest() {
  pvr::RfilePlatform p{};
  p.statfsType = [](const char* directory, long* type) -> int {
    auto it = gPlatform->types.find(directory);
    // The lookup fails as the system call would for a missing path, with -1 and errno, and leaves
    // `*type` as it was.
    if (it == gPlatform->types.end()) {
      errno = ENOENT;
      return -1;
    }
    *type = it->second;
    return 0;
  };
  p.unmount = [](const char* directory) -> int {
    // A refused unmount returns before the record is made, so `unmounted` lists successful ones
    // alone.
    if (gPlatform->unmountErrno != 0) {
      errno = gPlatform->unmountErrno;
      return -1;
    }
    gPlatform->unmounted.push_back(directory);
    return 0;
  };
  p.mountTable = nullptr;  // set by the fixture
  return p;
}

// A library that mounts the next medium of its list into the drive: the
// mount table then names that medium's image for the drive's directory.
struct MediaLog {
  std::vector<std::string> images;
  // Index of the medium for the next mount. A dismount does not move it back, so a medium that was
  // refused is not offered again.
  size_t next = 0;
  std::vector<std::string> calls;
  MmsDriveDesc* drive = nullptr;
  std::string mountDir;
  std::string table;
  std::string fsType = "iso9660";
};
MediaLog* gMedia = nullptr;

void WriteTable(const std::string& table, const std::string& device, const std::string& dir,
                const std::string& type) {
  // The entry sits between two unrelated ones: a reader has to search for the directory, and a
  // rewrite has to keep both neighbours in their order.
  Put(table, "/dev/sda1 / ext4 rw 0 1\n" + device + " " + dir + " " + type + " ro 0 0\nproc /proc proc rw 0 0\n");
}

MmsLibCallVector MediaLibraryDoubleForTest() {
  MmsLibCallVector row{};
  row.MountVolume = [](char* volumeName, const char*, MmsMountReq* req, pvrMountDesc* mp) -> int {
    gMedia->calls.push_back(std::string("mount ") + volumeName + (req->scratch ? " scratch" : ""));
    // With the list used up the library answers 155 and leaves the mount point without a drive;
    // the request has been logged by then.
    if (gMedia->next >= gMedia->images.size()) return 155;
    // The table must name the new image before the mount returns, as the device type finds the
    // medium's label through it.
    WriteTable(gMedia->table, gMedia->images[gMedia->next++], gMedia->mountDir, gMedia->fsType);
    mp->drive = gMedia->drive;
    return 0;
  };
  row.DismountVolume = [](MmsDriveDesc*, const char* volumeName, pvrMountDesc*) -> int {
    // Logs and nothing more: the mount table and the file-system type still describe the medium
    // afterwards.
    gMedia->calls.push_back(std::string("dismount ") + volumeName);
    return 0;
  };
  row.DeleteVolume = [](const char* lib, const char* vol) -> int {
    gMedia->calls.push_back(std::string("delete ") + lib + " " + vol);
    return 0;
  };
  return row;
}

// Drives the device type's rows with a single drive whose device name is a real directory. That
// directory takes the volume files, while the label comes from a separate image file that the
// mount table names for it. Both logs are members, and the global pointers lead the doubles to
// them.
class RemovableType : public volfile::Fixture {
 protected:
  RemovableType() : volfile::Fixture(DEVTYPE_REMOVABLEFILE) {}
  void SetUp() override {
    volfile::Fixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so it is checked here
    // before its state is used.
    if (HasFatalFailure()) return;
    platform_.table = dir_.file("mtab");
    gPlatform = &platform_;
    pvr::RfilePlatform p = RfilePlatformDoubleForTest();
    p.mountTable = platform_.table.c_str();
    pvr::SetRfilePlatformForTest(&p);

    // The mount directory is the drive's device name, which holds at most
    // 67 characters: it is made directly in /tmp, whatever the length of the
    // scratch folder's path, and removed at the end.
    char mountDir[] = "/tmp/zozcd.XXXXXX";
    ASSERT_NE(mkdtemp(mountDir), nullptr);
    mountDir_ = mountDir;
    // Strictly less, because the strcpy into the drive below also needs room for the terminator.
    ASSERT_LT(mountDir_.size(), sizeof drive_.device);
    platform_.types[mountDir_] = pvr::RFILE_FS_ISO9660;

    MmsLibCallVector row = MediaLibraryDoubleForTest();
    MmsSetLibRowForTest(MMS_LIBTYPE_MANUAL, &row);
    MmsLibDesc* lib = AddLibrary("REMLIB", MMS_LIBTYPE_MANUAL);
    drive_.library = lib;
    drive_.devType = DEVTYPE_REMOVABLEFILE;
    drive_.fd = -1;
    std::strcpy(drive_.name, "CD1");
    std::strcpy(drive_.displayName, "CD1");
    std::strcpy(drive_.device, mountDir_.c_str());
    std::strcpy(cls_.library, "REMLIB");
    cls_.maxCapacity = Cap(4194304);
    media_.drive = &drive_;
    media_.mountDir = mountDir_;
    media_.table = platform_.table;
    gMedia = &media_;
  }
  void TearDown() override {
    // A test that ended early can leave a volume attached. It must go while the doubles are
    // registered, since the dismount reaches the library double, which writes through gMedia.
    if (mp_.volume != nullptr) io_->Dismount(&mp_);
    pvr::SetRfilePlatformForTest(nullptr);
    gPlatform = nullptr;
    gMedia = nullptr;
    volfile::Fixture::TearDown();
    // Still empty when SetUp stopped before the directory was made. The error code form reports a
    // failed removal instead of throwing.
    if (!mountDir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(mountDir_, ignored);
    }
  }
  // An ISO 9660 image with the volume identifier at 32808, or an ext2 one
  // with the volume name at 1024 + 120.
  std::string Image(const std::string& name, const std::string& label, bool ext2 = false) {
    // 34816 is 17 sectors of 2048 bytes: the image ends after sector 16, which starts at 32768 and
    // holds the volume descriptor, with the identifier 40 bytes into it. The 2048 bytes for ext2
    // cover the superblock that starts at 1024.
    std::string bytes(ext2 ? 2048 : 34816, '\0');
    // ISO 9660 fills its 32-byte identifier with blanks, so short labels are padded and longer
    // ones cut. The ext2 name is followed by the zero bytes already in the image.
    std::string padded = ext2 ? label : (label + std::string(32, ' ')).substr(0, 32);
    bytes.replace(ext2 ? 1024 + 120 : 32808, padded.size(), padded);
    if (ext2) {
      // The ext2 magic number 0xEF53, stored with its low byte first.
      bytes[1024 + 56] = '\x53';
      bytes[1024 + 57] = '\xEF';
    }
    Put(dir_.file(name), bytes);
    return dir_.file(name);
  }
  int ReadLabel(std::string* label) {
    // Eleven label characters and a terminator. The zero fill makes the result an empty string
    // when a failed call writes nothing.
    char out[12] = {};
    int rc = gen_->ReadLabel(&drive_, nullptr, out, nullptr);
    *label = out;
    return rc;
  }

  PlatformLog platform_;
  MediaLog media_;
  MmsDriveDesc drive_{};
  std::string mountDir_;
};

TEST_F(RemovableType, LabelsOfBothFileSystems) {
  struct Case {
    const char* what;
    std::string label;
    bool ext2;
    long type;
    bool listed;
    int rc;
    const char* expected;
  };
  // Trailing blanks are dropped, but a label of blanks alone keeps one. Fourteen characters are
  // cut to eleven. In the fifth row the image is a good ISO 9660 one and still gives 30, because
  // the reported file-system type decides. In the last the type is good, but no table entry leads
  // from the directory to an image.
  const Case cases[] = {
      {"ISO 9660 with trailing blanks", "BACKUP01", false, pvr::RFILE_FS_ISO9660, true, 0, "BACKUP01"},
      {"eleven characters", "ABCDEFGHIJKLMN", false, pvr::RFILE_FS_ISO9660, true, 0, "ABCDEFGHIJK"},
      {"only blanks keeps one", "", false, pvr::RFILE_FS_ISO9660, true, 0, " "},
      {"ext2", "DATA2", true, pvr::RFILE_FS_EXT2, true, 0, "DATA2"},
      {"neither file system", "BACKUP01", false, 0x58465342, true, 30, ""},
      {"not in the mount table", "BACKUP01", false, pvr::RFILE_FS_ISO9660, false, 30, ""},
  };
  for (const Case& c : cases) {
    std::string image = Image("medium.img", c.label, c.ext2);
    platform_.types[mountDir_] = c.type;
    if (c.listed) WriteTable(platform_.table, image, mountDir_, c.ext2 ? "ext2" : "iso9660");
    else WriteTable(platform_.table, image, dir_.file("elsewhere"), "iso9660");
    std::string label;
    EXPECT_EQ(ReadLabel(&label), c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(label, c.expected) << c.what;
    }
  }
  // The model query knows removable file systems only.
  PvrModelRecord model{};
  std::strcpy(model.deviceName, mountDir_.c_str());
  // Runs in the state the last case left, an ISO 9660 type without a table entry for the
  // directory, and gives 30. The second query has both and succeeds.
  EXPECT_EQ(gen_->GetModel(&model), 30);
  platform_.types[mountDir_] = pvr::RFILE_FS_ISO9660;
  WriteTable(platform_.table, Image("m.img", "X"), mountDir_, "iso9660");
  EXPECT_EQ(gen_->GetModel(&model), 0);
  EXPECT_EQ(model.model, 26);
}

TEST_F(RemovableType, AScratchMediumWithALowerCaseLabelIsRefusedAndAnotherMounted) {
  // The first label is in lower case and cannot serve as a volume name, so its medium goes back
  // and the second one is mounted.
  media_.images = {Image("one.img", "backup01"), Image("two.img", "BACKUP02")};
  ASSERT_EQ(Open("", 1, MPUSE_BITFILE, 1), 0);
  EXPECT_STREQ(mp_.volName, "BACKUP02");
  // Until a label has been accepted the volume goes by SCRTCH, also in the dismount of the refused
  // medium. After that the label is the name, as the last dismount shows.
  EXPECT_EQ(media_.calls, std::vector<std::string>({"mount SCRTCH scratch", "dismount SCRTCH", "mount SCRTCH scratch"}));
  EXPECT_TRUE(Issued(8781));
  EXPECT_TRUE(Issued(8340));
  int written = 0;
  ASSERT_EQ(Write("payload", &written), 0);
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  EXPECT_EQ(Contents(mountDir_ + "/BACKUP02"), "payload");
  EXPECT_EQ(media_.calls.back(), "dismount BACKUP02");
}

TEST_F(RemovableType, ANamedVolumeIsTheFileOfItsLabelWithNativePositions) {
  media_.images = {Image("one.img", "BACKUP01")};
  // 0x0203 is 515 bytes, two different low bytes, so the order in the position below can be seen.
  Put(mountDir_ + "/BACKUP01", std::string(0x0203, 'd'));
  pvr::SetByteOrderForTest([] { return 0; });  // positions stay in this program's order
  ASSERT_EQ(Open("BACKUP01", 0, MPUSE_BITFILE, 0), 0);
  char position[8];
  int length = 0;
  // Skipping the whole length from the home position leads to the end of the file. The position
  // then reads 3, 2 and zeros, low byte first, and a read there succeeds with 0 bytes.
  HiLo64 skip = Cap(0x0203);
  char home[8];
  ASSERT_EQ(io_->GetHomePos(&mp_, home, &length), 0);
  ASSERT_EQ(io_->Pos(&mp_, home, 8, &skip), 0);
  ASSERT_EQ(io_->GetPos(&mp_, position, &length), 0);
  EXPECT_EQ(std::vector<unsigned char>(position, position + 8), (std::vector<unsigned char>{3, 2, 0, 0, 0, 0, 0, 0}));
  char data[4];
  int got = -1;
  ASSERT_EQ(io_->Read(&mp_, data, 4, &got), 0);
  EXPECT_EQ(got, 0);

  // REOPEN compares the label of the medium still in the drive.
  int two = -1;
  HiLo64 cap{};
  char attr[PVR_VOLATTR_SIZE];
  int attrLen = 0;
  EXPECT_EQ(io_->Reopen(&mp_, 0, MPUSE_BITFILE, 0, 0, &two, &cap, attr, &attrLen), 0);
  // The table now names an image with another label, as if the medium had been exchanged while the
  // volume stayed open.
  WriteTable(platform_.table, Image("other.img", "BACKUP09"), mountDir_, "iso9660");
  EXPECT_EQ(io_->Reopen(&mp_, 0, MPUSE_BITFILE, 0, 0, &two, &cap, attr, &attrLen), 30);
  EXPECT_TRUE(Issued(8339));
  // With no file system reported the label cannot be read at all; the result is 30 again but with
  // a message of its own.
  platform_.types.erase(mountDir_);
  EXPECT_EQ(io_->Reopen(&mp_, 0, MPUSE_BITFILE, 0, 0, &two, &cap, attr, &attrLen), 30);
  EXPECT_TRUE(Issued(8355));
}

TEST_F(RemovableType, OpenFailures) {
  // Twelve characters exceed the eleven of a label. The name is refused before the library is
  // asked: the list of calls checked below starts with the mount of BACKUP01.
  EXPECT_EQ(Open("ABCDEFGHIJKL", 0, MPUSE_BITFILE, 0), 21);
  media_.images = {Image("one.img", "BACKUP01")};
  EXPECT_EQ(Open("BACKUP01", 0, MPUSE_BITFILE, 0), 4);  // no such file on the medium
  EXPECT_TRUE(Issued(8768));
  // The medium was mounted before the missing file was noticed, so the failed open has to dismount
  // it again.
  EXPECT_EQ(media_.calls, std::vector<std::string>({"mount BACKUP01", "dismount BACKUP01"}));
  EXPECT_EQ(mp_.volume, nullptr);
  media_.calls.clear();
  // The single image was used by the open before, so the library answers 155 and the open turns
  // that into 4. Nothing was mounted, hence no dismount follows.
  EXPECT_EQ(Open("BACKUP01", 1, MPUSE_BITFILE, 0), 4);  // the library has no more media
  EXPECT_EQ(media_.calls, std::vector<std::string>({"mount BACKUP01"}));
}

TEST_F(RemovableType, AWriteThatFillsTheMediumIsTheEndOfTheVolume) {
  media_.images = {Image("one.img", "VOLF")};
  const std::string path = mountDir_ + "/VOLF";
  zoztest::FileSizeLimit limit({path});
  ASSERT_TRUE(limit.ok());
  ASSERT_EQ(Open("VOLF", 1, MPUSE_BITFILE, 0), 0);
  // Starts 100 bytes below the file size limit, so 100 of the 300 bytes fit. The write still
  // returns 0; the short count and message 8341 report the end of the volume.
  HiLo64 skip = Cap(zoztest::FileSizeLimit::kLimit - 100);
  char home[8];
  int length = 0;
  ASSERT_EQ(io_->GetHomePos(&mp_, home, &length), 0);
  ASSERT_EQ(io_->Pos(&mp_, home, 8, &skip), 0);
  int written = -1;
  ASSERT_EQ(Write(std::string(300, 'w'), &written), 0);
  EXPECT_EQ(written, 100);
  EXPECT_TRUE(Issued(8341));
}

TEST_F(RemovableType, EjectUnmountsOnlyARemovableFileSystemAndRewritesTheTable) {
  std::string image = Image("one.img", "BACKUP01");
  WriteTable(platform_.table, image, mountDir_, "iso9660");
  ASSERT_EQ(gen_->EjectVolume(&drive_, &mp_), 0);
  EXPECT_EQ(platform_.unmounted, std::vector<std::string>({mountDir_}));
  // The medium's line alone is gone, and both neighbours are unchanged.
  EXPECT_EQ(Contents(platform_.table), "/dev/sda1 / ext4 rw 0 1\nproc /proc proc rw 0 0\n");
  EXPECT_FALSE(Exists(platform_.table + ".tmp"));

  // A table that is a link (the kernel's list) is left as it is.
  const std::string target = dir_.file("kernel-mounts");
  WriteTable(target, image, mountDir_, "iso9660");
  const std::string before = Contents(target);
  unlink(platform_.table.c_str());
  ASSERT_EQ(symlink(target.c_str(), platform_.table.c_str()), 0);
  platform_.unmounted.clear();
  ASSERT_EQ(gen_->EjectVolume(&drive_, &mp_), 0);
  EXPECT_EQ(platform_.unmounted, std::vector<std::string>({mountDir_}));
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and could not show whether a regular file
  // had replaced it.
  ASSERT_EQ(lstat(platform_.table.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Contents(target), before);

  // Another file system is never unmounted; nothing mounted is nothing to do.
  platform_.unmounted.clear();
  // One above the 0xEF53 of ext2, so a near miss must be refused too. This gives 30, while the
  // drive with nothing mounted below gives 0; neither reaches the unmount.
  platform_.types[mountDir_] = 0xEF54;
  EXPECT_EQ(gen_->EjectVolume(&drive_, &mp_), 30);
  platform_.types.erase(mountDir_);
  EXPECT_EQ(gen_->EjectVolume(&drive_, &mp_), 0);
  EXPECT_TRUE(platform_.unmounted.empty());
  // A refused unmount.
  platform_.types[mountDir_] = pvr::RFILE_FS_ISO9660;
  platform_.unmountErrno = EPERM;
  EXPECT_EQ(gen_->EjectVolume(&drive_, &mp_), 30);
  EXPECT_TRUE(Issued(8374));
}

TEST_F(RemovableType, TestReadyAttributesAndDelete) {
  WriteTable(platform_.table, Image("one.img", "BACKUP01"), mountDir_, "iso9660");
  EXPECT_EQ(gen_->TestReady(&drive_, nullptr), 1);
  platform_.types.erase(mountDir_);
  EXPECT_EQ(gen_->TestReady(&drive_, nullptr), 0);

  using pvrtest::Items;
  for (int index : {PVR_ATTR_FORMAT, PVR_ATTR_ESTCAPACITY, PVR_ATTR_PREFIX, PVR_ATTR_DRIVELETTER, PVR_ATTR_DIRECTORY,
                    PVR_ATTR_SERVERNAME}) {
    Items items;
    // The device type comes first and is valid, so `bad` must name the second attribute and not
    // just the first of the list.
    items.Int(PVR_ATTR_DEVTYPE, DEVTYPE_REMOVABLEFILE).Int(index, 0);
    int bad = 0;
    EXPECT_EQ(gen_->ValidateAttribs(DEVTYPE_REMOVABLEFILE, nullptr, items.data(), items.countAddress(), &bad), 42)
        << index;
    EXPECT_EQ(bad, index);
  }
  Items ok;
  ok.Int(PVR_ATTR_DEVTYPE, DEVTYPE_REMOVABLEFILE).Int(PVR_ATTR_MOUNTWAIT, 5).Text(PVR_ATTR_LIBRARY, "REMLIB");
  int bad = 0;
  EXPECT_EQ(gen_->ValidateAttribs(DEVTYPE_REMOVABLEFILE, nullptr, ok.data(), ok.countAddress(), &bad), 0);
  DevClassAttrRecord r{};
  ASSERT_EQ(gen_->ExtractAttribs(ok.data(), ok.count(), &r, 1), 0);
  // The list sets the wait and the library. Mount limit, retention and capacity were not given,
  // and the record was zeroed, so those values are the defaults of this device type.
  EXPECT_EQ(r.mountLimit, PVR_MOUNTLIMIT_DRIVES);
  EXPECT_EQ(r.mountWait, 5);
  EXPECT_EQ(r.mountRetention, 60);
  EXPECT_EQ(volfile::U64(r.maxCapacity), 4194304u);
  EXPECT_STREQ(r.library, "REMLIB");

  char out[PVR_FULL_NAME_SIZE];
  EXPECT_EQ(gen_->ResolveVolName(&cls_, "BACKUP01", out, sizeof out), 1);
  // Lower case is refused here, not folded to upper case. It is the same rule that turned away the
  // scratch medium labelled "backup01".
  EXPECT_EQ(gen_->ResolveVolName(&cls_, "backup01", out, sizeof out), 0);

  EXPECT_EQ(WithCallerLocks(gen_->DeleteVolume, "BACKUP01"), 0);
  EXPECT_EQ(media_.calls.back(), "delete REMLIB BACKUP01");
}

}  // namespace
