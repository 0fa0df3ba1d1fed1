// The inventory in the server role on a database formatted in a temporary
// directory: install and start-up, the conversion of the old group-member
// table, the object-id source across a crash, file spaces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inventory/im.h"
#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "invmaint/im_maint.h"
#include "kernel/proc.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/table/local_db_fixture.h"

namespace {

using localdb::Int32;
using localdb::Int64;
using localdb::Str;

// SetUp only installs and leaves imInit to each test, because several of them first change the
// database that the start is going to find.
class Inventory : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(imInstall(t, PackedDate{126, 12, 1, 10, 0, 0}), 0); }));
  }
  void TearDown() override {
    // The inventory ends before the database beneath it goes away. This also runs after tests
    // whose start was refused.
    imTerm();
    LocalDbFixture::TearDown();
  }

  // Any failure to open the table reads as absent, not only a missing table.
  static bool Exists(const char* table) {
    bool exists = false;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      exists = tbOpen(t, table, &h) == 0;
    });
    return exists;
  }
  static int Columns(const char* table) {
    // The assertions in the lambda leave only the lambda. If one fails, -1 is returned, which no
    // expected column count equals.
    int columns = -1;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      ASSERT_EQ(tbGetAttr(h, &columns, nullptr, nullptr), 0);
    });
    return columns;
  }
  // Reads the leading columns as 64-bit numbers, whatever they hold, so the values mean something
  // only for numeric columns. The loop ends on any non-zero code, and the row array allows for at
  // most 20 columns.
  static std::vector<std::vector<uint64_t>> Rows(const char* table, int columns) {
    std::vector<std::vector<uint64_t>> rows;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[20];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
        std::vector<uint64_t> r;
        for (int i = 0; i < columns; ++i) r.push_back(im::GetInt64(row[i]));
        rows.push_back(r);
      }
    });
    return rows;
  }
  // Works in the caller's transaction. The id is split into its high and low 32 bits, so 1000 is
  // stored as 0 and 1000. Copy type 1 is the kind that ImGetBackupRow accepts.
  static void AddObject(tmTxnDesc* t, uint64_t objId, int32_t node, int32_t fs) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Object.Ids", &h), 0);
    ColumnVector row[12]{};
    row[0] = Int64(static_cast<uint32_t>(objId >> 32), static_cast<uint32_t>(objId));
    im::Int16(row[1], 1);
    row[2] = Int32(node);
    row[3] = Int32(fs);
    ASSERT_EQ(tbInsert(h, row), 0);
  }
  static ColumnVector GaColumn(int column) {
    ColumnVector result{};
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Inventory.Attributes", &h), 0);
      ColumnVector row[6]{};
      // The buffer is static because the returned column may point into it after the function has
      // ended. The next call overwrites it, so a caller takes the value out first, as the start
      // test does with the compression mark.
      static unsigned char buffer[TB_ROW_BUFFER_SIZE];
      row[0] = Str("IMGAKEY");
      ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
      result = row[column];
    });
    return result;
  }
};

TEST_F(Inventory, InstallThenStartCreatesTheStartUpTablesAndRows) {
  // A database of an older level: without the tables that start-up creates
  // and with a narrower "Filespaces".
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    for (const char* name : {"Backup.Groups", "Unresolved.Objects", "Arch.Objs.ByDescription", "Filespaces"})
      ASSERT_EQ(tbDestroy(t, name), 0) << name;
  }));
  // The table is made again with 13 columns, which the start has to widen to the 16 checked below.
  CreateTable("Filespaces", 13, 2);
  EXPECT_FALSE(Exists("Restore.Sessions"));
  ASSERT_EQ(imInit(0, 0, 24, 0, 1440, 0), 0);
  for (const char* name : {"Backup.Groups", "Unresolved.Objects", "Arch.Objs.ByDescription", "Restore.Sessions",
                           "Restore.Objects", "SpaceMan.Objects", "SpaceManExt.Objects"})
    EXPECT_TRUE(Exists(name)) << name;
  EXPECT_EQ(Columns("Filespaces"), 16);
  EXPECT_EQ(Columns("Restore.Sessions"), 31);

  // The range row with zero dates and ids; no range is set.
  uint64_t low = 1, high = 1;
  PackedDate begin{}, end{};
  EXPECT_EQ(imGetObjectRange(&low, &high, &begin, &end), 8);
  auto rows = Rows("Inventory.Attributes", 1);
  // The two rows are the one with key IMGAKEY from the install and the range row added by the
  // start.
  EXPECT_EQ(rows.size(), 2u);

  // The compression mark was taken at the first start and is kept after.
  ColumnVector mark = GaColumn(2);
  // GaColumn gives a zeroed column when its fetch fails, so the type is checked before the number
  // is read.
  ASSERT_EQ(mark.type, static_cast<uint32_t>(TB_COL_INT64));
  uint64_t first = im::GetInt64(mark);
  EXPECT_GT(first, 0u);
  InventoryAnchor* anchor = im::Anchor();
  // The second start runs without an imTerm in between, which is what lets the test compare the
  // anchors. An unchanged mark means the value was read back rather than taken anew.
  ASSERT_EQ(imInit(0, 1, 24, 0, 1440, 0), 0);
  EXPECT_EQ(im::Anchor(), anchor) << "a second start keeps the anchor";
  EXPECT_EQ(im::GetInt64(GaColumn(2)), first);
  EXPECT_EQ(anchor->compressionKnown, 1u);
}

TEST_F(Inventory, AStartWithoutTheAttributesRowIsRefused) {
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Inventory.Attributes", &h), 0);
    ColumnVector row[6]{};
    row[0] = Str("IMGAKEY");
    ASSERT_EQ(tbDelete(h, row, nullptr, 0), 0);
  }));
  // The install had written the row, so it is deleted first. The start answers 20 and does not
  // quietly create a replacement.
  EXPECT_EQ(imInit(0, 0, 0, 0, 0, 0), 20);
}

TEST_F(Inventory, GroupMembersAreConvertedAndTheTableDestroyed) {
  // 600 rows: leaders 1000.. with two members each on node 5, file space
  // 2; leader 1 has no row but its first member has one (node 6, fs 3): its
  // group waits for deletion; leader 2 has no row and neither has its
  // member: skipped.
  CreateTable("Group.Members", 2, 2);
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Group.Members", &h), 0);
    // Both ids go into the low 32 bits with a high half of 0, so the ids used here have to stay
    // below 2 to the power of 32.
    auto add = [&](uint64_t leader, uint64_t member) {
      ColumnVector row[2] = {Int64(0, static_cast<uint32_t>(leader)), Int64(0, static_cast<uint32_t>(member))};
      ASSERT_EQ(tbInsert(h, row), 0);
    };
    // Leader 9000 further down has no id row either. In this data the row with member 0 is what
    // sets leader 1 apart: its three rows end as one deletion marker, while 9000 keeps an ordinary
    // member row.
    add(1, 0);
    add(1, 50);
    add(1, 51);
    AddObject(t, 50, 6, 3);
    add(2, 60);
    // 298 leaders with two members each give the 596 member rows expected below. Only the leaders
    // get id rows, so node 5 and file space 2 must come from the leader.
    for (uint64_t leader = 1000; leader < 1000 + 298; ++leader) {
      AddObject(t, leader, 5, 2);
      add(leader, leader + 100000);
      add(leader, leader + 200000);
    }
    add(9000, 9001);
  }));
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { AddObject(t, 9001, 7, 4); }));
  ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
  EXPECT_FALSE(Exists("Group.Members"));
  auto rows = Rows("Backup.Groups", 4);
  // 596 member rows, one deletion marker for leader 1, leader 9000's member
  // filed under the member's node; leader 2's row skipped.
  ASSERT_EQ(rows.size(), 596u + 1 + 1);
  // The marker has 0 for node and file space. Its third column packs node 6 into the high half and
  // file space 3 into the low half, both taken from the row of object 50, and the fourth is the
  // leader's id. The fixed positions rely on the scan returning node 0 first and node 7 last.
  EXPECT_EQ(rows[0], (std::vector<uint64_t>{0, 0, (6ull << 32) | 3, 1}));
  EXPECT_EQ(rows[1], (std::vector<uint64_t>{5, 2, 1000, 101000}));
  EXPECT_EQ(rows.back(), (std::vector<uint64_t>{7, 4, 9000, 9001}));
}

TEST_F(Inventory, IdsAreNeverHandedOutTwiceAcrossACrash) {
  ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
  uint64_t last = 0;
  for (int i = 0; i < 300; ++i) {
    uint64_t id = 0;
    ASSERT_EQ(imAssignObjId(&id), 0);
    // Starting from 0, the strict comparison also rules out 0 as an id.
    ASSERT_GT(id, last);
    last = id;
  }
  CrashAndRestart();
  // A repeated imInit keeps an existing anchor, so imTerm has to come first. Without it the ids
  // could simply continue from memory, and the mark stored in the database would not be tested.
  imTerm();
  ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
  uint64_t id = 0;
  ASSERT_EQ(imAssignObjId(&id), 0);
  // Only greater is asked for, not last + 1: ids that were reserved before the crash but never
  // handed out may be skipped.
  EXPECT_GT(id, last);
  EXPECT_GT(im::GetInt64(GaColumn(1)), id) << "the mark is above every id handed out";
}

TEST_F(Inventory, RowLookUpsByObjectIdKeepToTheCallersBuffer) {
  ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
  // The long name makes the stored row far larger than the 100 bytes offered in the refused call
  // below.
  std::string longName(900, 'n');
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Object.Ids", &h), 0);
    auto ids = [&](uint64_t id, int16_t copyType, const char* hl) {
      ColumnVector row[12]{};
      row[0] = Int64(0, static_cast<uint32_t>(id));
      im::Int16(row[1], copyType);
      row[2] = Int32(5);
      row[3] = Int32(2);
      im::Int8(row[4], 2);
      row[5] = Str(hl);
      row[6] = Str("/f");
      row[7] = Int32(1);
      im::Int64(row[8], 4096);
      im::Int16(row[9], 40);
      ASSERT_EQ(tbInsert(h, row), 0);
    };
    // Id 70 gets a full backup row below, 71 is an archive copy by its type 2, and 72 claims to be
    // a backup but gets no row in Backup.Objects.
    ids(70, 1, longName.c_str());
    ids(71, 2, "/arch");
    ids(72, 1, "/nobackup");
    ASSERT_EQ(tbOpen(t, "Backup.Objects", &h), 0);
    ColumnVector row[19]{};
    row[0] = Int32(5);
    row[1] = Int32(2);
    im::Int8(row[2], 2);
    im::Int8(row[3], 2);
    row[4] = Str(longName.c_str());
    row[5] = Str("/f");
    row[6] = Int32(1);
    row[7] = Int64(0, 70);
    row[10] = Str(longName.c_str());
    row[11] = Str("owner");
    ASSERT_EQ(tbInsert(h, row), 0);
  }));
  InTransaction([&](tmTxnDesc* t) {
    ColumnVector row[19];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    uint64_t size = 0;
    int16_t hdr = 0;
    ASSERT_EQ(ImGetBackupRow(t, 70, row, buffer, sizeof buffer, &size, &hdr), 0);
    EXPECT_EQ(localdb::Text(row[11]), "owner");
    // Size and header length do not come from the backup row, which sets neither here, but from
    // columns 8 and 9 of the id row.
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(hdr, 40);
    // A buffer too small for the row: refused, nothing written past it.
    std::vector<unsigned char> small(120, 0xAB);
    EXPECT_EQ(ImGetBackupRow(t, 70, row, small.data(), 100, nullptr, nullptr), 19);
    // The vector has 120 bytes but the call is told 100, so the last 20 serve as a guard and must
    // still hold their fill value.
    for (size_t i = 100; i < small.size(); ++i) ASSERT_EQ(small[i], 0xAB);
    // An id of the other copy type gives the same 8 as an unknown id. Code 19 is kept for id 72,
    // whose id row promises a backup row that is not there.
    EXPECT_EQ(ImGetBackupRow(t, 71, row, buffer, sizeof buffer, nullptr, nullptr), 8);
    EXPECT_EQ(ImGetBackupRow(t, 72, row, buffer, sizeof buffer, nullptr, nullptr), 19) << "primary row missing";
    EXPECT_EQ(ImGetBackupRow(t, 99, row, buffer, sizeof buffer, nullptr, nullptr), 8);
    EXPECT_EQ(ImGetArchiveRow(t, 70, row, buffer, sizeof buffer, nullptr), 8);
  });
  HiLo64 size{};
  int32_t header = 0;
  // HiLo64 is filled low half first, so {70, 0} is id 70, while Int64(0, 70) above takes the high
  // half first. No transaction is handed in here.
  ASSERT_EQ(imGetObjectSize(nullptr, HiLo64{70, 0}, &size, &header), 0);
  EXPECT_EQ(size.lo, 4096u);
  EXPECT_EQ(header, 40);
  // For the same unknown id this call gives 19 where ImGetBackupRow gives 8.
  EXPECT_EQ(imGetObjectSize(nullptr, HiLo64{99, 0}, &size, &header), 19);
}

TEST_F(Inventory, AFailedReservationGivesItsCodeAndNoIdAndTheNextCallTriesAgain) {
  ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
  InventoryAnchor* a = im::Anchor();
  // With the last id equal to the mark, the next request cannot be met from memory and has to
  // reserve a new block, which needs the attributes row deleted below.
  a->lastObjId = a->hwmObjId;  // the block is used up
  ColumnVector saved[6]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Inventory.Attributes", &h), 0);
    saved[0] = Str("IMGAKEY");
    // The deleted row comes back in saved, whose columns may point into buffer, so both live
    // outside the lambda until the row is inserted again.
    ASSERT_EQ(tbDelete(h, saved, buffer, sizeof buffer), 0);
  }));
  uint64_t id = 77;
  EXPECT_EQ(imAssignObjId(&id), 19);
  // The 77 set beforehand shows that a failed call clears the id, so a caller that overlooks the
  // code does not go on with an old value.
  EXPECT_EQ(id, 0u);
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Inventory.Attributes", &h), 0);
    saved[0] = Str("IMGAKEY");
    ASSERT_EQ(tbInsert(h, saved), 0);
  }));
  // Putting the row back is enough; the failure leaves no lasting state that would need a new
  // start.
  EXPECT_EQ(imAssignObjId(&id), 0);
  EXPECT_GT(id, 0u);
}

TEST_F(Inventory, OptionSettersStoreTheirValues) {
  // The periodic thread's run begins a process, as in the server, which has
  // the process table; without it the run would wait minutes for a table
  // whenever the thread started before the stop below.
  ASSERT_EQ(procInit(), 0);
  ASSERT_EQ(imInit(0, 0, 0, 0, 60, 0), 0);
  InventoryAnchor* a = im::Anchor();
  int32_t v = 24;
  // From 0 the periodic expiration thread starts; a later change starts no
  // second one.
  EXPECT_EQ(imSetExpInterval(&v), 0);
  EXPECT_EQ(a->expInterval, 24);
  EXPECT_EQ(imExpirationThreadRunning(), 1);
  v = 12;
  EXPECT_EQ(imSetExpInterval(&v), 0);
  EXPECT_EQ(a->expInterval, 12);
  imStopExpiration();
  // The check follows at once, so the stop may return only when the thread no longer counts as
  // running.
  EXPECT_EQ(imExpirationThreadRunning(), 0);
  v = 30;
  EXPECT_EQ(imSetRestoreInterval(&v), 0);
  EXPECT_EQ(a->restoreInterval, 30);
  v = 1;
  EXPECT_EQ(imSetExpQuiet(&v), 0);
  EXPECT_EQ(a->expQuiet, 1);
}

class FileSpaces : public Inventory {
 protected:
  void SetUp() override {
    Inventory::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(imAddNodeId(t, 5), 0);
      // The second call for the same node gives 3 within the same transaction, so it sees the row
      // that is not yet committed.
      ASSERT_EQ(imAddNodeId(t, 5), 3);
    }));
  }
  // The name goes in with an explicit length, which lets a test pass an empty name or one that
  // ends in tag bytes. The code is checked here against expected, so callers that ignore the
  // result still test it.
  static int Add(const std::string& name, const char* type = "EXT4", int expected = 0) {
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) {
      rc = imAddFs(t, 5, name.data(), static_cast<int32_t>(name.size()), type,
                   static_cast<int32_t>(std::strlen(type)), nullptr, 0, '/', 0, 1000, 10, 0, 0);
      EXPECT_EQ(rc, expected) << name;
    });
    return rc;
  }
  static int32_t Id(const std::string& name) {
    int32_t id = -1;
    InTransaction([&](tmTxnDesc* t) {
      int rc = imGetFsId(t, 5, name.data(), static_cast<int32_t>(name.size()), &id);
      // A failure comes back as the negative code, so one number serves both cases: file space 2
      // gives 2, and a name not found, code 7, gives -7.
      if (rc != 0) id = -rc;
    });
    return id;
  }
  static void SetCounter(int32_t next) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "NodeId.Assignment", &h), 0);
      // Column 1 is the next id to be given out: after SetCounter(129) the following Add creates
      // file space 129.
      ColumnVector row[4] = {Int32(5), Int32(next)};
      ASSERT_EQ(tbUpdate(h, row, 1), 0);
    }));
  }
  static void SetDate(int32_t fsId, int column, PackedDate date) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Filespaces", &h), 0);
      ColumnVector row[16]{};
      unsigned char bytes[6];
      row[0] = Int32(5);
      row[1] = Int32(fsId);
      // The row column refers to the packed bytes, so that array has to last until tbUpdate has
      // run. The tests use column 9 for the start of a backup, 10 for its end and 14 for the
      // deletion date.
      im::Date(row[column], bytes, date);
      ASSERT_EQ(tbUpdate(h, row, column), 0);
    }));
  }
  // A year of 0 stands for a date never recorded. A failed fetch gives the same zero date but also
  // fails the test through its assertion.
  static PackedDate GetDateColumn(int32_t fsId, int column) {
    PackedDate date{};
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Filespaces", &h), 0);
      ColumnVector row[16]{};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      row[0] = Int32(5);
      row[1] = Int32(fsId);
      ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
      date = im::GetDate(row[column]);
    });
    return date;
  }
};

TEST_F(FileSpaces, AddsLookUpsAndTheIdCounter) {
  // The tag is appended with its length of 8, so a zero byte in it would not cut the name short.
  std::string unicode = std::string("/data") + std::string(reinterpret_cast<const char*>(UnicodeTag), 8);
  Add("/home");
  Add("/home");  // the same name again: nothing added
  Add("/data");
  Add(unicode);  // the same name with the tag is another name
  EXPECT_EQ(Id("/home"), 1);
  EXPECT_EQ(Id("/data"), 2);
  EXPECT_EQ(Id(unicode), 3);
  EXPECT_EQ(Id("/nothere"), -7);
  EXPECT_EQ(Add("", "EXT4", 35), 35);
  // 1025 bytes is one more than fits the name buffer of 1025 with its end mark, used with
  // imGetFsName further down. The type in the next check has 34 characters.
  EXPECT_EQ(Add(std::string(1025, 'x'), "EXT4", 19), 19);
  EXPECT_EQ(Add("/t", "0123456789012345678901234567890123", 19), 19);

  // The counter's last id, then message 821 and nothing added.
  SetCounter(0x3FFFFFFD);
  Add("/last");
  EXPECT_EQ(Id("/last"), 0x3FFFFFFD);
  EXPECT_EQ(Add("/over", "EXT4", 19), 19);
  EXPECT_EQ(Id("/over"), -7);

  // A query lists the node's file spaces by pattern.
  InTransaction([&](tmTxnDesc* t) {
    void* q = nullptr;
    ASSERT_EQ(imOpenFsQuery(t, 5, nullptr, 0, &q), 0);
    ImFsInfo info{};
    int n = 0;
    while (imGetNextFs(q, &info) == 0) ++n;
    imCloseFsQuery(q);
    // The four are /home, /data, the tagged name and /last. The repeated /home and the refused
    // names have added nothing.
    EXPECT_EQ(n, 4);
  });
}

TEST_F(FileSpaces, RenamesKeepTheirUnicodeForm) {
  std::string unicode = std::string("/u") + std::string(reinterpret_cast<const char*>(UnicodeTag), 8);
  Add("/plain");
  Add(unicode);
  // File space 1 is plain and 2 carries the tag. substr(2) is the tag alone, so the first case
  // would give a plain name a tag and the second would take one away; both get 32. The only valid
  // rename stands last, so the refused ones all meet the original names.
  struct Case {
    int32_t fsId;
    std::string name;
    int expected;
  } cases[] = {
      {1, "/v" + unicode.substr(2), 32}, {2, "/plain2", 32}, {1, "", 35}, {1, std::string(1025, 'a'), 19}, {9, "/x", 7},
      {1, "/renamed", 0},
  };
  for (const Case& c : cases) {
    InTransaction([&](tmTxnDesc* t) {
      EXPECT_EQ(imUpdateFsName(t, 5, c.fsId, c.name.data(), static_cast<int32_t>(c.name.size())), c.expected)
          << c.name;
    });
  }
  EXPECT_EQ(Id("/renamed"), 1);
  EXPECT_NE(GetDateColumn(1, 14).year, 0) << "a rename stamps the deletion date";
}

TEST_F(FileSpaces, ABackupThatADeletionFellIntoIsNotComplete) {
  Add("/a");
  Add("/b");
  PackedDate deleted{126, 12, 1, 10, 0, 0};
  SetDate(1, 14, deleted);
  SetDate(2, 14, deleted);
  // The two starts lie one second either side of the deletion at 10:00:00. File space 1 began at
  // 9:59:59, so the deletion fell into its backup; file space 2 began at 10:00:01, after it.
  SetDate(1, 9, PackedDate{126, 12, 1, 9, 59, 59});
  SetDate(2, 9, PackedDate{126, 12, 1, 10, 0, 1});
  // Both calls return 0, so a caller cannot tell from the code whether the end was recorded; only
  // column 10 shows it.
  for (int32_t fs : {1, 2})
    InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(imUpdateFsBackupComplete(t, 5, fs), 0); });
  EXPECT_EQ(GetDateColumn(1, 10).year, 0) << "4724: the end is not recorded";
  EXPECT_NE(GetDateColumn(2, 10).year, 0);
}

TEST_F(FileSpaces, TheKnownCacheAndFileSpacesUnderDeletion) {
  // Setting the counter before each Add forces the ids 1 and 129, which are 128 apart and so meet
  // in the same slot.
  SetCounter(1);
  Add("/one");
  SetCounter(129);
  Add("/other");
  InTransaction([&](tmTxnDesc* t) {
    // Ids 1 and 129 share slot 0; each answer is right.
    EXPECT_EQ(ImIsFsDefined(t, 5, 1), 1);
    EXPECT_EQ(ImIsFsDefined(t, 5, 129), 1);
    // Id 1 is asked again after 129 has used the slot, and then 257, which falls the same distance
    // further on but was never added. A cache that compared only the slot would get one of them
    // wrong.
    EXPECT_EQ(ImIsFsDefined(t, 5, 1), 1);
    EXPECT_EQ(ImIsFsDefined(t, 5, 257), 0);
  });
  // Registered for deletion: invisible to the look-ups and every update.
  InventoryAnchor* a = im::Anchor();
  // The entry is hung on the anchor directly and no deletion is started, so only the effect of
  // being listed is tested. The null pointer ends the list.
  auto* pair = static_cast<imFsPair*>(PK_ALLOC(sizeof(imFsPair)));
  *pair = imFsPair{5, 129, nullptr};
  a->fsDeletionList = pair;
  InTransaction([&](tmTxnDesc* t) {
    // The cache answered 1 for this id a moment ago, so the deletion list has to be consulted even
    // for a file space already known.
    EXPECT_EQ(ImIsFsDefined(t, 5, 129), 0);
    int32_t id = 0;
    EXPECT_EQ(imGetFsId(t, 5, "/other", 6, &id), 7);
    EXPECT_EQ(imUpdateFsCapacity(t, 5, 129, 1), 7);
    EXPECT_EQ(imUpdateFsBackupStart(t, 5, 129), 7);
    char name[1025];
    EXPECT_EQ(imGetFsName(t, 5, 129, name), 7);
    // File space 1 of the same node stays visible: the list hides the pair of node and file space,
    // not the node.
    EXPECT_EQ(imGetFsName(t, 5, 1, name), 0);
    EXPECT_STREQ(name, "/one");
  });
}

}  // namespace
