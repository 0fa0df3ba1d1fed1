// Damaged database backups and dumps in the real program: the server role
// backs its database up to FILE volumes (a full and an incremental backup)
// and dumps it; each volume is then damaged as a disk or a tape would damage
// it (a byte, a bit, a block of 64 bytes changed, the volume cut short or
// emptied). RESTORE DB and LOADDB read every byte they use against the
// volumes' check values: each damaged volume ends the restore or the load
// with a numbered message naming the volume and the place, never with
// 4631I or 4004I, and the database is left marked as not restored, so the
// next start is refused (980). The undamaged volumes restore and load whole.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::Flat;

constexpr int kBoundMs = 60000;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

bool Backup(zoztest::ServerRole& server, const std::string& type) {
  size_t from = server.process()->out().size();
  return server.process()->writeInput("backup db devclass=dbbclass type=" + type + "\n") &&
         server.process()->waitForOutput(type == "full" ? "BQX4550I" : "BQX4551I", kBoundMs, from) &&
         server.process()->waitForOutput("BQX0986I", kBoundMs, from);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The volumes of the database backups in the history file, in order.
std::vector<std::string> BackupVolumes(const std::string& path) {
  std::vector<std::string> volumes;
  std::istringstream lines(ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string date, time, type, series, op, seq, cls, volume;
    if (!(words >> date >> time >> type >> series >> op >> seq >> cls >> volume)) continue;
    if (type == "BACKUPFULL" || type == "BACKUPINCR") volumes.push_back(volume);
  }
  return volumes;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The file of a FILE volume named in the history (its name in any case).
std::string OnDisk(const std::string& volume) {
  const std::filesystem::path named(volume);
  for (const auto& e : std::filesystem::directory_iterator(named.parent_path()))
    if (Upper(e.path().filename().string()) == Upper(named.filename().string())) return e.path().string();
  return volume;
}

// A kind of damage.
struct Damage {
  const char* name;
  std::string (*apply)(const std::string& bytes);
};

std::string FlipByte(const std::string& b) {
  std::string d = b;
  d[d.size() / 2] = static_cast<char>(d[d.size() / 2] ^ 0xFF);
  return d;
}
std::string FlipBit(const std::string& b) {
  std::string d = b;
  d[100] = static_cast<char>(d[100] ^ 0x01);
  return d;
}
std::string ChangeBlock(const std::string& b) {
  std::string d = b;
  for (size_t i = d.size() / 3; i < d.size() / 3 + 64; ++i) d[i] = static_cast<char>(d[i] ^ 0x5A);
  return d;
}
// The first byte of the volume's sequential data header (its sequence
// number), and a byte of a backup volume's own header (the 32 bytes after
// the sequential data header, covered by its check value).
std::string FirstHeaderByte(const std::string& b) {
  std::string d = b;
  d[0] = static_cast<char>(d[0] ^ 0x40);
  return d;
}
std::string VolumeHeaderByte(const std::string& b) {
  std::string d = b;
  d[8 + 20] = static_cast<char>(d[8 + 20] ^ 0x10);
  return d;
}
std::string CutShort(const std::string& b) { return b.substr(0, b.size() * 2 / 3); }
std::string Empty(const std::string&) { return std::string(); }

uint32_t Get32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
void Put32(std::string* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}

// A backup volume as a program before the check values wrote it: the
// 8-byte sequential data header with length 28, the version 3 volume
// header, the version 1 records without their check values.
std::string FormerBackupVolume(const std::string& b) {
  std::string out = b.substr(0, 8) + b.substr(8, 28);
  Put32(&out, 4, 28);
  Put32(&out, 12, 3);
  for (size_t at = 8 + 32; at + 276 <= b.size();) {
    const uint32_t length = Get32(b, at + 8);
    std::string record = b.substr(at, 276 + length);
    record[4] = 1;
    out += record;
    at += 276 + length + 4;
  }
  return out;
}

// A dump volume as a program before the check values wrote it: version 3
// records without their last 4 bytes.
std::string FormerDumpVolume(const std::string& b) {
  std::string out = b.substr(0, 8);
  for (size_t at = 8; at + 16 <= b.size();) {
    const uint32_t length = Get32(b, at + 8);
    std::string record = b.substr(at, length - 4);
    record[4] = 3;
    Put32(&record, 8, length - 4);
    out += record;
    at += length;
  }
  return out;
}

class BackupDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zoztest::TempDir();
    {
      zoztest::ServerRole server(dir_->path());
      zoztest::ServerRoleConfig config;
      config.extraOptions = "VOLUMEHISTORY volhist.out\n";
      ASSERT_TRUE(server.Start(config)) << server.output();
      std::filesystem::create_directories(dir_->file("bk"));
      std::filesystem::create_directories(dir_->file("dump"));
      ASSERT_TRUE(Type(server, "define devclass dbbclass devtype=file directory=" + dir_->file("bk"), "BQX2203I"))
          << server.output();
      ASSERT_TRUE(Type(server, "define devclass dumpcls devtype=file directory=" + dir_->file("dump"), "BQX2203I"))
          << server.output();
      ASSERT_TRUE(Type(server, "define domain dmg1", "BQX1500I")) << server.output();
      ASSERT_TRUE(Backup(server, "full")) << server.output();
      ASSERT_TRUE(Type(server, "define domain dmg2", "BQX1500I")) << server.output();
      ASSERT_TRUE(Backup(server, "incremental")) << server.output();
      ASSERT_TRUE(Type(server, "define domain dmg3", "BQX1500I")) << server.output();
      ASSERT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
    }
    devconfig_ = new std::string(ReadFile(dir_->file("devcnfg.out")));
    std::vector<std::string> volumes = BackupVolumes(dir_->file("volhist.out"));
    ASSERT_EQ(volumes.size(), 2u) << ReadFile(dir_->file("volhist.out"));
    full_ = new std::string(volumes[0]);
    incremental_ = new std::string(volumes[1]);
    zoztest::ProcResult dump = Run(*dir_, {"dumpdb", "devclass=dumpcls"});
    ASSERT_EQ(dump.status, 0) << dump.out << dump.err;
    std::vector<std::string> dumped = Files(dir_->file("dump"));
    ASSERT_EQ(dumped.size(), 1u);
    dump_ = new std::string(dumped[0]);
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete devconfig_;
    delete full_;
    delete incremental_;
    delete dump_;
  }

  // The program in the server role with `args` in `where`, the device
  // configuration of the backups put back first.
  static zoztest::ProcResult Run(const zoztest::TempDir& where, const std::vector<std::string>& args) {
    if (devconfig_ != nullptr) std::ofstream(where.file("devcnfg.out")) << *devconfig_;
    return zoztest::RunServerRoleUtility(where.path(), args, 120000);
  }

  // The next start in `where` is refused: the database is not restored.
  static void ExpectStartRefused(const zoztest::TempDir& where, const std::string& what) {
    zoztest::ServerRole server(where.path());
    zoztest::ServerRoleConfig config;
    config.devconfig = *devconfig_;
    config.startTimeoutMs = 20000;
    EXPECT_FALSE(server.Start(config)) << what;
    server.Kill(kBoundMs);
    EXPECT_NE(Flat(server.output()).find("BQX0980E"), std::string::npos) << what << "\n" << server.output();
  }

  // A server directory for a load: the message repository and options of
  // the backed-up server, and an empty log and database volume of 17 MB.
  static void PrepareLoadTarget(zoztest::TempDir& target) {
    for (const char* name : {"kvoameng.txt", "kvoen_us.txt", "kvosta.opt"})
      std::filesystem::copy_file(dir_->file(name), target.file(name));
    for (const char* name : {"log1.dsm", "db1.dsm"}) {
      target.write(name, "");
      std::filesystem::resize_file(target.file(name), static_cast<uintmax_t>(17) << 20);
    }
  }
  // Starts the server in `where` and checks which of the domains it holds.
  static void ExpectDomains(const zoztest::TempDir& where, int present) {
    zoztest::ServerRole server(where.path());
    zoztest::ServerRoleConfig config;
    config.devconfig = *devconfig_;
    ASSERT_TRUE(server.Start(config)) << server.output();
    for (int i = 1; i <= 3; ++i) {
      const std::string name = "dmg" + std::to_string(i);
      EXPECT_TRUE(Type(server, "query domain " + name, i <= present ? "DMG" + std::to_string(i) : "BQX2034E"))
          << name << "\n"
          << server.output();
    }
    EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }

  // Each damage of `volume`, read by `read` in `where`: its message, no
  // success, the start refused. The volume is whole again afterwards.
  static void EachDamage(const zoztest::TempDir& where, const std::string& volume,
                         const std::vector<std::string>& read, const char* success) {
    const bool dump = read[0] == "loaddb";
    std::vector<Damage> damages = {
        {"a byte", FlipByte},    {"a bit", FlipBit}, {"a block", ChangeBlock},
        {"cut short", CutShort}, {"empty", Empty},   {"first header byte", FirstHeaderByte},
    };
    // A dump's records begin after the sequential data header: the bytes
    // there are a record's, which "a bit" damages already.
    if (!dump) damages.push_back({"volume header", VolumeHeaderByte});
    const std::string file = OnDisk(volume);
    const std::string whole = ReadFile(file);
    ASSERT_GT(whole.size(), 4096u);
    for (const Damage& d : damages) {
      const std::string name = std::string(d.name);
      WriteFile(file, d.apply(whole));
      zoztest::ProcResult r = Run(where, read);
      const std::string said = Flat(r.out + r.err);
      ASSERT_FALSE(r.timedOut) << name;
      EXPECT_NE(r.status, 0) << name << "\n" << said;
      EXPECT_EQ(said.find(success), std::string::npos) << name << "\n" << said;
      // The message that says what is wrong names the volume: 29100 and
      // 29101 of the backup stream, 29102 and 29103 of the dump, 29106 of a
      // volume that ends inside its header.
      // 1368 of a volume out of sequence.
      const std::string id = name == "empty"                 ? "BQX71b2E"
                             : name == "cut short"           ? (dump ? "BQX71afE" : "BQX71adE")
                             : name == "first header byte" ? "BQX1368E"
                                                             : (dump ? "BQX71aeE" : "BQX71acE");
      const size_t at = said.find(id);
      EXPECT_NE(at, std::string::npos) << name << " " << id << "\n" << said;
      if (at != std::string::npos) {
        EXPECT_NE(Upper(said).find(Upper(std::filesystem::path(volume).filename().string()), at), std::string::npos)
            << name << "\n" << said;
        if (name == "volume header") {
          EXPECT_NE(said.find("at byte 8 ", at), std::string::npos) << said;
        }
      }
      ExpectStartRefused(where, name);
    }
    WriteFile(file, whole);
  }

  static inline zoztest::TempDir* dir_ = nullptr;
  static inline std::string* devconfig_ = nullptr;
  static inline std::string* full_ = nullptr;
  static inline std::string* incremental_ = nullptr;
  static inline std::string* dump_ = nullptr;
};

TEST_F(BackupDamage, ADamagedFullBackupVolumeEndsTheRestoreAndTheWholeOneRestores) {
  EachDamage(*dir_, *full_, {"restore", "db", "devclass=dbbclass", "volumenames=" + *full_, "commit=yes"},
             "BQX4631I");
  zoztest::ProcResult r = Run(*dir_, {"restore", "db", "devclass=dbbclass", "volumenames=" + *full_, "commit=yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(Flat(r.out).find("BQX4631I"), std::string::npos) << r.out;
  ExpectDomains(*dir_, 1);
}

TEST_F(BackupDamage, ADamagedIncrementalBackupVolumeEndsTheRestoreAndTheWholeOneRestores) {
  zoztest::ProcResult r = Run(*dir_, {"restore", "db", "devclass=dbbclass", "volumenames=" + *full_, "commit=no"});
  ASSERT_NE(Flat(r.out).find("BQX4633I"), std::string::npos) << r.out << r.err;
  EachDamage(*dir_, *incremental_,
             {"restore", "db", "devclass=dbbclass", "volumenames=" + *incremental_, "commit=yes"}, "BQX4631I");
  r = Run(*dir_, {"restore", "db", "devclass=dbbclass", "volumenames=" + *incremental_, "commit=yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(Flat(r.out).find("BQX4631I"), std::string::npos) << r.out;
  ExpectDomains(*dir_, 2);
}

TEST_F(BackupDamage, ADamagedDumpVolumeEndsTheLoadAndTheWholeOneLoads) {
  zoztest::TempDir target;
  PrepareLoadTarget(target);
  zoztest::ProcResult r = Run(target, {"loadformat", "1", "log1.dsm", "1", "db1.dsm"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EachDamage(target, *dump_, {"loaddb", "devclass=dumpcls", "volumenames=" + *dump_}, "BQX4004I");
  r = Run(target, {"loaddb", "devclass=dumpcls", "volumenames=" + *dump_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(Flat(r.out).find("BQX4004I"), std::string::npos) << r.out;
  ExpectDomains(target, 3);
}

// RESTORE DB PREVIEW=YES names the volumes and changes none of them: the
// database, log and backup volumes, the volume list and the history stay
// byte for byte as they were, and so does the database's state (the server
// still starts on it).
TEST_F(BackupDamage, APreviewOfARestoreWritesNothing) {
  std::ofstream(dir_->file("devcnfg.out")) << *devconfig_;
  // A start of the server role before rewrote the option file.
  const std::string options = dir_->read("kvosta.opt");
  if (options.find("VOLUMEHISTORY") == std::string::npos)
    dir_->write("kvosta.opt", options + "VOLUMEHISTORY volhist.out\n");
  auto contents = [] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_->path())) {
      const std::string name = e.path().filename().string();
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".dsm" || ext == ".dsk" || ext == ".dbb" || ext == ".dmp" ||
                                  name == "volhist.out" || name == "devcnfg.out"))
        files[e.path().string()] = ReadFile(e.path().string());
    }
    return files;
  };
  const std::map<std::string, std::string> before = contents();
  ASSERT_GE(before.size(), 6u);
  zoztest::ProcResult r = Run(*dir_, {"restore", "db", "todate=today", "preview=yes"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(zoztest::Occurrences(r.out, "BQX4622I"), 2) << r.out;
  const std::map<std::string, std::string> after = contents();
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, bytes] : before) EXPECT_TRUE(after.at(name) == bytes) << name << " changed";
  zoztest::ServerRole server(dir_->path());
  zoztest::ServerRoleConfig config;
  config.devconfig = *devconfig_;
  config.extraOptions = "VOLUMEHISTORY volhist.out\n";
  EXPECT_TRUE(server.Start(config)) << server.output();
  EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
}

// Volumes written before the check values read as they were written.
TEST_F(BackupDamage, VolumesWrittenWithoutCheckValuesStillRestoreAndLoad) {
  const std::string file = OnDisk(*full_);
  const std::string whole = ReadFile(file);
  WriteFile(file, FormerBackupVolume(whole));
  zoztest::ProcResult r = Run(*dir_, {"restore", "db", "devclass=dbbclass", "volumenames=" + *full_, "commit=yes"});
  WriteFile(file, whole);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(Flat(r.out).find("BQX4631I"), std::string::npos) << r.out;
  ExpectDomains(*dir_, 1);

  zoztest::TempDir target;
  PrepareLoadTarget(target);
  r = Run(target, {"loadformat", "1", "log1.dsm", "1", "db1.dsm"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string dump = ReadFile(*dump_);
  WriteFile(*dump_, FormerDumpVolume(dump));
  r = Run(target, {"loaddb", "devclass=dumpcls", "volumenames=" + *dump_});
  WriteFile(*dump_, dump);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(Flat(r.out).find("BQX4004I"), std::string::npos) << r.out;
  ExpectDomains(target, 3);
}

}  // namespace
