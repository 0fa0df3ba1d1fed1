// The database dump, unload and load on a real database in the test's
// process: a dump by page and an unload by key to files, each loaded into a
// freshly formatted database that must then hold the same rows and bits; a
// damaged page counted and skipped; streams with a wrong sequence number, a
// bad record length, a table this server does not keep and no trailer; the
// page checks and the record checks of the loader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "database/bv.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "database/tbtree.h"
#include "dbbackup/dl.h"
#include "dbbackup/dl_int.h"
#include "dbbackup/ic_copy.h"
#include "kernel/out.h"
#include "tests/support/process.h"
#include "tests/table/local_db_fixture.h"
#include "tests/dbbackup/dbb_dump_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;

constexpr const char* kPlain = "Test.Dump.Plain";
constexpr const char* kParted = "Test.Dump.Parted";
constexpr const char* kBits = "Test.Dump.Bits";
constexpr int kBitCapacity = 100000;

// The rows of a table as text, in key order.
using Rows = std::vector<std::string>;

std::string ColumnText(const ColumnVector& c) {
  if (c.type == TB_COL_STRING) return "s:" + localdb::Text(c);
  return "i:" + std::to_string(c.value) + "/" + std::to_string(c.type);
}

class DumpLoadTest : public dbbtest::DumpDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    RegisterTables();
  }

  static void RegisterTables() {
    TbSetTableCols(kPlain, 3);
    TbSetTableCols(kParted, 4);
  }

  // Two tables large enough for B-trees of several levels and a dump of more
  // than one 262,144-byte block, and a bit vector with runs of set bits.
  void Populate(int rows) {
    CreateTable(kPlain, 3, 1);
    CreateTable(kParted, 4, 2, 1);
    std::string filler(90, 'x');
    for (int base = 0; base < rows; base += 200) {
      ASSERT_TRUE(InTransaction([&](tmTxnDesc* tid) {
        TableHandle* a = nullptr;
        TableHandle* b = nullptr;
        ASSERT_EQ(tbOpen(tid, kPlain, &a), 0);
        ASSERT_EQ(tbOpen(tid, kParted, &b), 0);
        for (int i = base; i < base + 200 && i < rows; ++i) {
          char key[32];
          std::snprintf(key, sizeof key, "key%06d", i);
          std::string text = filler + std::to_string(i);
          std::vector<ColumnVector> r1 = {Str(key), Int32(i), Str(text.c_str())};
          ASSERT_EQ(tbInsert(a, r1.data()), 0);
          char group[16];
          std::snprintf(group, sizeof group, "g%d", i % 3);
          std::vector<ColumnVector> r2 = {Str(group), Int32(i), Str(text.c_str()), Int32(-i)};
          ASSERT_EQ(tbInsert(b, r2.data()), 0);
        }
      }));
    }
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* tid) {
      ASSERT_EQ(bvCreate(tid, kBits, kBitCapacity), 0);
      DbOpenInstance* bv = nullptr;
      ASSERT_EQ(bvOpen(tid, kBits, &bv), 0);
      ASSERT_EQ(bvSet(bv, 5, 100), 0);
      ASSERT_EQ(bvSet(bv, 40000, 3), 0);
      ASSERT_EQ(bvSet(bv, 99990, 10), 0);
    }));
    // The dump reads the volume, not the buffer pool.
    dbForceFlush();
  }

  static Rows TableRows(const char* name) {
    Rows rows;
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      if (tbOpenScan(tid, name, &h) != 0) return;
      EXPECT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[8] = {};
      unsigned char buffer[4096];
      int cols = 0;
      tbGetAttr(h, &cols, nullptr, nullptr);
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
        std::string line;
        for (int i = 0; i < cols; ++i) line += ColumnText(row[i]) + "|";
        rows.push_back(line);
      }
      tbCloseScan(tid, h);
    });
    return rows;
  }

  // Which bits of the vector are set, as runs "start+count".
  static std::string BitRuns(const char* name) {
    std::string runs;
    InTransaction([&](tmTxnDesc* tid) {
      DbOpenInstance* bv = nullptr;
      if (bvOpen(tid, name, &bv) != 0) {
        runs = "none";
        return;
      }
      int32_t start = -1;
      for (int32_t i = 0; i <= kBitCapacity; ++i) {
        bool set = i < kBitCapacity && bvTest(bv, i, 1) == 1;
        if (set && start < 0) start = i;
        if (!set && start >= 0) {
          runs += std::to_string(start) + "+" + std::to_string(i - start) + " ";
          start = -1;
        }
      }
    });
    return runs;
  }

  struct Snapshot {
    Rows plain, parted;
    std::string bits;
  };
  static Snapshot Take() { return Snapshot{TableRows(kPlain), TableRows(kParted), BitRuns(kBits)}; }

  // The engine stopped and started on new, empty volumes.
  void FreshDatabase() {
    RestartOnEmptyVolumes();
    RegisterTables();
  }

  static slist Files(const std::string& file) { return AddString(file.c_str(), nullptr); }

  static int Dump(const std::string& file, int byKey, const char* table = "*") {
    slist files = Files(file);
    int rc = -99;
    std::string text = dbtest::ConsoleDuring(
        [&] { rc = dlDump(byKey ? "UNLOADDB" : "DUMPDB", 0, nullptr, files, 1, table, byKey); });
    PK_FREE(files);
    last_ = text;
    return rc;
  }

  static int Load(const std::string& file, int32_t* consistent, const char* table = "*") {
    slist files = Files(file);
    int rc = -99;
    std::string text = dbtest::ConsoleDuring([&] { rc = dlLoad("LOADDB", 0, nullptr, files, table, consistent); });
    PK_FREE(files);
    last_ = text;
    return rc;
  }

  static std::vector<unsigned char> ReadFile(const std::string& path) {
    std::vector<unsigned char> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    unsigned char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
  }
  static void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  // The offsets of the stream's records, up to the trailer.
  static std::vector<size_t> Records(const std::vector<unsigned char>& s) {
    std::vector<size_t> at;
    for (size_t p = 0; p + DL_HEADER_SIZE <= s.size();) {
      if (DlGet32(&s[p]) != DL_MAGIC) break;
      at.push_back(p);
      if (s[p + DL_OFF_TYPE] == DL_REC_TRAILER) break;
      p += DlGet32(&s[p + DL_OFF_LENGTH]);
    }
    return at;
  }

  static bool Has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

  zoztest::TempDir out_;
  static inline std::string last_;
};

TEST_F(DumpLoadTest, DumpAndUnloadLoadIntoAFreshDatabaseWithTheSameRowsAndBits) {
  Populate(3000);
  if (HasFatalFailure()) return;
  const Snapshot before = Take();
  ASSERT_EQ(before.plain.size(), 3000u);
  ASSERT_EQ(before.parted.size(), 3000u);
  ASSERT_EQ(before.bits, "5+100 40000+3 99990+10 ");

  const std::string byPage = out_.file("page.dmp"), byKey = out_.file("key.dmp");
  ASSERT_EQ(Dump(byPage, 0), 0) << last_;
  EXPECT_TRUE(Has(last_, "4001I")) << last_;
  ASSERT_EQ(Dump(byKey, 1), 0) << last_;
  // The dump file is the owner's alone.
  struct stat st {};
  ASSERT_EQ(stat(byPage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // More than one block: records cross the reader's block boundaries.
  const std::vector<unsigned char> stream = ReadFile(byPage);
  ASSERT_GT(stream.size(), static_cast<size_t>(DL_BLOCK_SIZE));
  const std::vector<size_t> records = Records(stream);
  ASSERT_GE(records.size(), 4u);
  EXPECT_EQ(stream[records.front() + DL_OFF_TYPE], DL_REC_HEADER);
  // Every record of the stream carries its check value: the checked
  // version, the last 4 bytes the check of the bytes before them.
  for (size_t at : records) {
    EXPECT_EQ(stream[at + DL_OFF_VERSION], DL_VERSION_PLAIN_CHECKED);
    const uint32_t length = DlGet32(&stream[at + DL_OFF_LENGTH]);
    EXPECT_EQ(DlGet32(&stream[at + length - DL_CHECK_SIZE]), ic::StreamCheck(&stream[at], static_cast<int>(length) - DL_CHECK_SIZE));
  }
  EXPECT_EQ(stream[records[records.size() - 2] + DL_OFF_TYPE], DL_REC_SUMMARY);
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(DlGet32(&stream[records[i] + DL_OFF_SEQ]), i + 1);
  bool crosses = false;
  for (size_t at : records)
    if (at / DL_BLOCK_SIZE != (at + DlGet32(&stream[at + DL_OFF_LENGTH]) - 1) / DL_BLOCK_SIZE) crosses = true;
  EXPECT_TRUE(crosses);

  for (const std::string& file : {byPage, byKey}) {
    FreshDatabase();
    EXPECT_EQ(TableRows(kPlain).size(), 0u);
    int32_t consistent = -1;
    ASSERT_EQ(Load(file, &consistent), 0) << file << "\n" << last_;
    EXPECT_EQ(consistent, 0);
    EXPECT_TRUE(Has(last_, "4004I")) << last_;
    const Snapshot after = Take();
    EXPECT_EQ(after.plain, before.plain) << file;
    EXPECT_EQ(after.parted, before.parted) << file;
    EXPECT_EQ(after.bits, before.bits) << file;
  }

  // A table loaded alone over rows it holds ends with the dumped rows only;
  // the summary, which counts the whole stream, is not held against it.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, kPlain, &h), 0);
    std::vector<ColumnVector> extra = {Str("zzz-extra"), Int32(1), Str("extra")};
    ASSERT_EQ(tbInsert(h, extra.data()), 0);
  }));
  int32_t consistent = -1;
  ASSERT_EQ(Load(byPage, &consistent, kPlain), 0) << last_;
  EXPECT_EQ(TableRows(kPlain), before.plain);
  EXPECT_EQ(TableRows(kParted), before.parted);
}

TEST_F(DumpLoadTest, ADamagedPageIsCountedAndSkipped) {
  Populate(600);
  if (HasFatalFailure()) return;
  // A leaf of the plain table whose column count no longer fits the table.
  uint32_t damaged = 0;
  std::vector<unsigned char> page(DB_PAGE_SIZE);
  for (uint32_t p = 3; p < 1024 && damaged == 0; ++p) {
    uint16_t check = 0;
    if (lvmRead(LVM_DB, p, page.data(), &check) != 0) continue;
    char name[DB_PAGE_OBJNAME_SIZE];
    DbPageGetObjName(page.data(), name);
    if (page[DB_PAGE_PAGETYPE_OFFSET] == DB_TBLEAF_PAGE && std::strcmp(name, kPlain) == 0) damaged = p;
  }
  ASSERT_NE(damaged, 0u);
  const int lost = TbNodeNumRecs(page.data());
  page[TB_NODE_OFF_NUMCOLS] = 9;
  ASSERT_EQ(lvmWrite(LVM_DB, damaged, page.data(), 0), 0);

  const std::string file = out_.file("damaged.dmp");
  ASSERT_EQ(Dump(file, 0), 0) << last_;
  EXPECT_TRUE(Has(last_, "4011W")) << last_;
  EXPECT_TRUE(Has(last_, "4012W")) << last_;
  EXPECT_TRUE(Has(last_, ": 1 damaged pages skipped")) << last_;

  FreshDatabase();
  int32_t consistent = -1;
  ASSERT_EQ(Load(file, &consistent), 0) << last_;
  EXPECT_EQ(TableRows(kPlain).size(), static_cast<size_t>(600 - lost));
  EXPECT_EQ(TableRows(kParted).size(), 600u);
}

TEST_F(DumpLoadTest, AStreamThatIsNotSoundFailsTheLoad) {
  Populate(300);
  if (HasFatalFailure()) return;
  const std::string good = out_.file("good.dmp");
  ASSERT_EQ(Dump(good, 0), 0) << last_;
  const std::vector<unsigned char> stream = ReadFile(good);
  const std::vector<size_t> records = Records(stream);
  ASSERT_GE(records.size(), 5u);
  const size_t table = records[1];
  ASSERT_EQ(stream[table + DL_OFF_TYPE], DL_REC_TABLE);
  const size_t trailer = records.back();
  // A record changed with its check value made again: the check passes and
  // the loader's checks of the contents are met.
  auto reseal = [](std::vector<unsigned char>& s, size_t at) {
    const uint32_t length = DlGet32(&s[at + DL_OFF_LENGTH]);
    DlPut32(&s[at + length - DL_CHECK_SIZE], ic::StreamCheck(&s[at], static_cast<int>(length) - DL_CHECK_SIZE));
  };

  struct Case {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"first sequence number 2", [](std::vector<unsigned char>& s) { DlPut32(&s[DL_OFF_SEQ], 2); }, "4016E"},
      {"record length 8", [&](std::vector<unsigned char>& s) { DlPut32(&s[table + DL_OFF_LENGTH], 8); }, "4015E"},
      {"record length 5000",
       [&](std::vector<unsigned char>& s) { DlPut32(&s[table + DL_OFF_LENGTH], 5000); }, "4015E"},
      {"column count 51",
       [&](std::vector<unsigned char>& s) {
         s[table + DL_TB_COLS] = 51;
         reseal(s, table);
       },
       "4014E"},
      // Changed without its check value: 29102 names the volume and where.
      {"a row's byte changed", [&](std::vector<unsigned char>& s) { s[table + DL_TB_NAME + 40] ^= 0x10; }, "71aeE"},
      {"the version of a record", [&](std::vector<unsigned char>& s) { s[table + DL_OFF_VERSION] = DL_VERSION_PLAIN; },
       "71aeE"},
      {"no trailer", [&](std::vector<unsigned char>& s) { s.resize(trailer); }, "Premature End of Dump"},
  };
  FreshDatabase();
  for (const Case& c : cases) {
    std::vector<unsigned char> bad = stream;
    c.change(bad);
    const std::string file = out_.file("bad.dmp");
    WriteFile(file, bad);
    int32_t consistent = -1;
    EXPECT_NE(Load(file, &consistent), 0) << c.what;
    EXPECT_TRUE(Has(last_, c.message)) << c.what << "\n" << last_;
    EXPECT_TRUE(Has(last_, "4005E")) << c.what;
  }

  // Rows of a table this server does not keep are refused with a message;
  // the rest loads.
  FreshDatabase();
  std::vector<unsigned char> foreign = stream;
  for (size_t at : records) {
    if (foreign[at + DL_OFF_TYPE] != DL_REC_TABLE) continue;
    if (std::memcmp(&foreign[at + DL_TB_NAME], kPlain, std::strlen(kPlain)) == 0) {
      std::memcpy(&foreign[at + DL_TB_NAME], "Xest", 4);
      reseal(foreign, at);
    }
  }
  const std::string file = out_.file("foreign.dmp");
  WriteFile(file, foreign);
  int32_t consistent = -1;
  EXPECT_EQ(Load(file, &consistent), 0) << last_;
  EXPECT_TRUE(Has(last_, "4020W")) << last_;
  EXPECT_EQ(TableRows(kParted).size(), 300u);
  EXPECT_EQ(TableRows(kPlain).size(), 0u);

  // A file that is not there fails before anything changes.
  EXPECT_EQ(Load(out_.file("missing.dmp"), &consistent), -13);
}

TEST_F(DumpLoadTest, FormatSizeAndRecordHeader) {
  char buffer[OUT_MAX_MESSAGE + 1];
  EXPECT_STREQ(DlFormatSize(buffer, DlTo64(1024)), "1024 bytes");
  EXPECT_STREQ(DlFormatSize(buffer, DlTo64(1025)), "1 kilobytes");
  EXPECT_STREQ(DlFormatSize(buffer, DlTo64(5ull << 30)), "5120 megabytes");

  DlDumpParm* parm = DlCreateRecord();
  ASSERT_NE(parm, nullptr);
  unsigned char h[16];
  EXPECT_EQ(DlBuildRecordHeader(parm, h, 24, DL_REC_HEADER), 1u);
  EXPECT_EQ(h[0], 0x4C);
  EXPECT_EQ(h[3], 0x44);
  EXPECT_EQ(h[DL_OFF_VERSION], DL_VERSION_PLAIN);
  parm->consistent = 1;
  EXPECT_EQ(DlBuildRecordHeader(parm, h, 24, DL_REC_TRAILER), 2u);
  EXPECT_EQ(h[DL_OFF_VERSION], DL_VERSION_CONSISTENT);
  EXPECT_EQ(DlGet32(h + DL_OFF_SEQ), 2u);

  // A mount-point wait of both kinds counts twice; an end without its begin
  // leaves the count at 0; a volume released clears the name a mount wait set.
  DlMediaEventData both{3, "IN", "OUT", nullptr};
  DlMediaEvent(parm, 1, &both);
  EXPECT_EQ(parm->waits, 2);
  DlMediaEvent(parm, 2, &both);
  DlMediaEvent(parm, 2, &both);
  EXPECT_EQ(parm->waits, 0);
  DlMediaEventData vol{0, nullptr, nullptr, "VOL1"};
  DlMediaEvent(parm, 3, &vol);
  EXPECT_STREQ(parm->inVolume, "VOL1");
  DlMediaEvent(parm, 21, nullptr);
  EXPECT_STREQ(parm->inVolume, "");
  DlFreeRecord(parm);
}

TEST_F(DumpLoadTest, PageChecks) {
  DlDumpParm* parm = DlCreateRecord();
  ASSERT_NE(parm, nullptr);
  std::strcpy(parm->commandName, "DUMPDB");
  std::vector<unsigned char> page(DB_PAGE_SIZE, 0);
  DlPut32(&page[DB_PAGE_TRAILER_OFFSET], 77);
  page[DB_PAGE_PAGETYPE_OFFSET] = 0x33;  // object type 0: any page type
  dbtest::ConsoleDuring([&] {
    EXPECT_EQ(ValidPage(parm, page.data(), 77), 1);
    EXPECT_EQ(ValidPage(parm, page.data(), 78), 0);
    std::memset(&page[DB_PAGE_OBJNAME_OFFSET], 'n', 29);
    EXPECT_EQ(ValidPage(parm, page.data(), 77), 1);
    std::memset(&page[DB_PAGE_OBJNAME_OFFSET], 'n', 30);
    EXPECT_EQ(ValidPage(parm, page.data(), 77), 0);
    std::memset(&page[DB_PAGE_OBJNAME_OFFSET], 0, 30);
    page[DB_PAGE_OBJTYPE_OFFSET] = DB_OBJ_BIT_VECTOR;
    EXPECT_EQ(ValidPage(parm, page.data(), 77), 0);
    page[DB_PAGE_PAGETYPE_OFFSET] = DB_BITVECTOR_PAGE;
    EXPECT_EQ(ValidPage(parm, page.data(), 77), 1);
    page[DB_PAGE_OBJTYPE_OFFSET] = 7;
    EXPECT_EQ(ValidPage(parm, page.data(), 77), 0);
  });

  // A space map passes on its sequence number and its count of zero bits.
  std::vector<unsigned char> smp(DB_PAGE_SIZE, 0x5A);
  DlPut32(&smp[40], 3);
  std::memset(&smp[72], 0, 128);
  smp[72] = 0xF0;
  DlPut32(&smp[44], 1020);
  dbtest::ConsoleDuring([&] {
    EXPECT_EQ(IntactSMP(smp.data(), 3), 1);
    EXPECT_EQ(IntactSMP(smp.data(), 2), 0);
    DlPut32(&smp[44], 1021);
    EXPECT_EQ(IntactSMP(smp.data(), 3), 0);
  });
  DlFreeRecord(parm);
}

// The node check of a dumped page names what is wrong with an entry of its
// directory: a record header placed outside the data area, or a header that
// names another slot; the page as it was passes.
TEST_F(DumpLoadTest, TheNodeCheckNamesABadDirectoryOffsetAndABadHeaderIndex) {
  Populate(60);
  if (HasFatalFailure()) return;
  std::vector<unsigned char> leaf(DB_PAGE_SIZE);
  bool found = false;
  for (uint32_t p = 3; p < 1024 && !found; ++p) {
    uint16_t check = 0;
    if (lvmRead(LVM_DB, p, leaf.data(), &check) != 0) continue;
    char name[DB_PAGE_OBJNAME_SIZE];
    DbPageGetObjName(leaf.data(), name);
    found = leaf[DB_PAGE_PAGETYPE_OFFSET] != DB_TBINTERNAL_PAGE && std::strcmp(name, kPlain) == 0 &&
            TbNodeNumRecs(leaf.data()) > 1 && TbNodeLevel(leaf.data()) == 0;
  }
  ASSERT_TRUE(found);
  const int unit = TbNodeIsWord(leaf.data()) != 0 ? 4 : 1;
  const int slot1 = TB_NODE_DATA_OFFSET + 4 * (TbNodeDirOff(leaf.data()) + 1);
  auto header1 = [&](const std::vector<unsigned char>& page) {
    return TB_NODE_DATA_OFFSET + static_cast<int16_t>(DlGet16(&page[static_cast<size_t>(slot1)])) * unit;
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> damage;
    int intact;
    const char* said;
  } cases[] = {
      {"as it was", [](std::vector<unsigned char>&) {}, 1, nullptr},
      {"offset past the data area",
       [&](std::vector<unsigned char>& page) { DlPut16(&page[static_cast<size_t>(slot1)], 5000); }, 0,
       "Bad directory offset (5000) for record 1"},
      {"negative offset",
       [&](std::vector<unsigned char>& page) { DlPut16(&page[static_cast<size_t>(slot1)], 0xFFFE); }, 0,
       "Bad directory offset (65534) for record 1"},
      {"header of another slot",
       [&](std::vector<unsigned char>& page) {
         const int h = header1(page);
         DlPut16(&page[static_cast<size_t>(h + 2)], static_cast<uint16_t>(TbNodeDirOff(page.data()) + 7));
       },
       0, "Bad header index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> page = leaf;
    c.damage(page);
    int intact = -1;
    std::string said = dbtest::ConsoleDuring([&] { intact = IntactNode(page.data()); });
    EXPECT_EQ(intact, c.intact) << said;
    if (c.said != nullptr) {
      EXPECT_TRUE(Has(said, c.said)) << said;
      EXPECT_TRUE(Has(said, "corrupted.")) << said;
      EXPECT_FALSE(Has(said, "Bad node structure")) << said;
    }
  }
}

}  // namespace
