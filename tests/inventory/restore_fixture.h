// A server-role catalogue for no-query restore tests: policy and inventory
// on a database in a temporary directory, node ALPHA (5) with its file
// spaces, backup versions seeded with the table calls, the stores started
// as the server starts them and the objects placed with the stores' rows
// (tests/inventory/storage_seed.h), and helpers that start a restore's
// list, wait for its builder and read the rows back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "inventory/im.h"
#include "inventory/im_int.h"
#include "inventory/im_restore_int.h"
#include "kernel/opt.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "table/tb.h"
#include "tests/inventory/backup_seed.h"
#include "tests/inventory/storage_seed.h"
#include "tests/table/local_db_fixture.h"

namespace resttest {

// Where a test puts an object: on a volume at a position (as a member of
// an aggregate when `aggregate` is not 0), or in the random-access pool.
struct Place {
  int32_t volume = 0;
  uint64_t position = 0;
  uint64_t aggregate = 0;
  int onDisk = 0;
};

// One "Restore.Objects" row.
struct ListRow {
  int32_t seqNum, volId, volOffset;
  uint64_t rowObjId, origObjId;
  int processed, lanFreePath;
  bool operator==(const ListRow& o) const {
    return seqNum == o.seqNum && volId == o.volId && volOffset == o.volOffset && rowObjId == o.rowObjId &&
           origObjId == o.origObjId && processed == o.processed && lanFreePath == o.lanFreePath;
  }
};
inline std::ostream& operator<<(std::ostream& os, const ListRow& r) {
  return os << "{seq " << r.seqNum << " vol " << r.volId << " off " << r.volOffset << " row " << r.rowObjId
            << " orig " << r.origObjId << " processed " << r.processed << " lanfree " << r.lanFreePath << "}";
}

// The columns of a "Restore.Sessions" row that the tests look at.
struct SessionRow {
  int32_t sessNum = 0;
  PackedDate restoreTs{};
  int sourceActive = -1, sinkCount = -1;
  bool checkpointed = false;
  std::string ckptHl, ckptLl;
  int lanFreeVols = -1, lanOnlyVols = -1;
};

// On a LocalDbFixture or a fixture derived from it.
template <class Base>
class RestoreCatalogueOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    Install();
  }
  void TearDown() override {
    Stop();
    Base::TearDown();
  }
  static bool InTransaction(const std::function<void(tmTxnDesc*)>& body) { return Base::InTransaction(body); }

  void Install() {
    PackedDate date{126, 1, 1, 10, 0, 0};
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(imInstall(t, date), 0);
      ASSERT_EQ(pmInstall(t, date, 0), 0);
    }));
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(storeseed::Install(t), 0); }));
    Base::CreateTable("Nodes", 48, 1);
    Start();
    bkseed::SeedNodes();
  }
  // The stores, policy and inventory started (the inventory's start resets
  // the restore rows), a small TXNGROUPMAX.
  void Start() {
    ASSERT_EQ(storeseed::Start(), 0);
    ASSERT_EQ(pmInit(-1), 0);
    ASSERT_EQ(imInit(0, 0, 0, 0, 1440, 0), 0);
    ReadOptions("/nonexistent/options.opt", &options_);
    options_.txnGroupMax = 4;
    options_.additionalRestoreSessions = 0;
    savedOptions_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options_);
    started_ = true;
  }
  void Stop() {
    if (!started_) return;
    for (RestoreCtl* b : blocks_) imTerminateRestoreObjects(b, 1);
    blocks_.clear();
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions_);
    imTerm();
    pmTerm();
    storeseed::Stop();
    started_ = false;
  }

  // Active file versions /d/<name> of node 5 in file space 1, ids as given.
  static void Files(const std::vector<std::pair<uint32_t, std::string>>& files) {
    std::vector<bkseed::Version> v;
    for (const auto& f : files) v.push_back({f.first, 5, 1, 1, 2, "/d", f.second, bkseed::Day(1, 1), {}});
    bkseed::Seed(v);
  }

  // Places objects of node 5, file space 1 in the stores (volumes not yet
  // defined are defined), in one transaction. An object placed nowhere has
  // no rows in any store.
  static void PlaceObjects(const std::map<uint64_t, Place>& places) {
    std::set<int32_t> added;
    std::map<uint64_t, std::vector<uint64_t>> aggregates;
    std::map<uint64_t, Place> aggregatePlaces;
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      for (const auto& [id, p] : places) {
        if (p.onDisk != 0) {
          ASSERT_EQ(storeseed::Disk(t, id), 0) << id;
          continue;
        }
        if (VolumeDefined(t, p.volume) == 0 && added.insert(p.volume).second) {
          ASSERT_EQ(storeseed::Volume(t, p.volume), 0) << p.volume;
        }
        if (p.aggregate != 0) {
          aggregates[p.aggregate].push_back(id);
          aggregatePlaces[p.aggregate] = p;
          continue;
        }
        ASSERT_EQ(volseed::Place(t, id, p.volume, static_cast<int32_t>(p.position), 5, 1), 0) << id;
      }
      for (const auto& [aggregate, members] : aggregates) {
        const Place& p = aggregatePlaces[aggregate];
        ASSERT_EQ(volseed::Place(t, aggregate, p.volume, static_cast<int32_t>(p.position), 5, 1), 0) << aggregate;
        ASSERT_EQ(volseed::Members(t, aggregate, members), 0) << aggregate;
      }
    }));
    for (int32_t v : added) storeseed::EndVolume(v);
  }
  // 1 when the storage services know the volume.
  static int VolumeDefined(tmTxnDesc* t, int32_t volId) {
    TableHandle* h = nullptr;
    if (tbOpen(t, kSsVolumeIds, &h) != 0) return 0;
    ColumnVector row[2] = {tbInt32Column(volId)};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    return tbFetch(h, row, buffer, sizeof buffer) == 0 ? 1 : 0;
  }

  // A block for node ALPHA's request of /fs names `hl` `ll` (patterns with
  // * and ?), owned by the fixture unless taken.
  RestoreCtl* Request(const std::string& hl = "/d", const std::string& ll = "*", int restart = 0) {
    RestoreCtl* b = imInitRestoreObjects(nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 5, "", nullptr, 7, 4,
                                         0, 0, 0, nullptr, nullptr);
    EXPECT_NE(b, nullptr);
    if (b == nullptr) return nullptr;
    hl_ = bkseed::Enc(hl);
    ll_ = bkseed::Enc(ll);
    EXPECT_EQ(imSetRestoreKeyNames(b, "ALPHA", 5, "/fs", 3, "", 0, hl_.data(), static_cast<int32_t>(hl_.size()),
                                   ll_.data(), static_cast<int32_t>(ll_.size())),
              0);
    b->restartFlag = restart;
    blocks_.push_back(b);
    return b;
  }
  // Starts the block's list and waits for its builder: imBeginRestoreList's
  // result.
  static int List(RestoreCtl* b) {
    int thread = 0;
    int rc = imBeginRestoreList(b, &thread);
    if (rc == 0 && thread != 0) pkJoinThread(thread);
    return rc;
  }

  static std::vector<ListRow> Rows(PackedDate ts) {
    std::vector<ListRow> rows;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Restore.Objects", &h), 0);
      unsigned char bytes[6];
      ColumnVector bound[3]{};
      im::Date(bound[0], bytes, ts);
      ASSERT_EQ(tbSearchBounds(h, bound, 1, 0, bound, 1, 0), 0);
      ColumnVector row[11];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0)
        rows.push_back({tbIntColumn(row[1], 0), tbIntColumn(row[2], 0), tbIntColumn(row[3], 0),
                        im::GetInt64(row[4]), im::GetInt64(row[5]), tbIntColumn(row[6], 0),
                        tbIntColumn(row[7], 0)});
    });
    return rows;
  }
  static int CountRows(const char* table) {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[31];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
    });
    return n;
  }
  static std::vector<SessionRow> Sessions() {
    std::vector<SessionRow> out;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Restore.Sessions", &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[31];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
        SessionRow s;
        s.sessNum = tbIntColumn(row[RS_SESS_NUM], 0);
        s.restoreTs = im::GetDate(row[RS_RESTORE_TS]);
        s.sourceActive = tbIntColumn(row[RS_SOURCE_ACTIVE], -1);
        s.sinkCount = tbIntColumn(row[RS_SINK_COUNT], -1);
        s.checkpointed = !im::IsNull(row[RS_CKPT_PHASE]);
        s.ckptHl = localdb::Text(row[RS_CKPT_HL]);
        s.ckptLl = localdb::Text(row[RS_CKPT_LL]);
        s.lanFreeVols = tbIntColumn(row[RS_LANFREE_VOLS], -1);
        s.lanOnlyVols = tbIntColumn(row[RS_LANONLY_VOLS], -1);
        out.push_back(s);
      }
    });
    return out;
  }
  // A "Restore.Sessions" row for node 5, file space 1, owner "" and the
  // patterns given, with the state columns given.
  static void AddSession(const std::string& hl, int32_t sessNum, PackedDate ts, int sourceActive, int sinkCount,
                         int32_t fs = 1, const std::string& ll = std::string(1, 24)) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Restore.Sessions", &h), 0);
      ColumnVector row[31]{};
      unsigned char bytes[6];
      im::Int32(row[0], 5);
      im::Int32(row[1], fs);
      im::Text(row[2], "", 0);
      im::Text(row[3], hl.data(), static_cast<int>(hl.size()));
      im::Text(row[4], ll.data(), static_cast<int>(ll.size()));
      im::Int32(row[5], 5);
      im::Text(row[6], "", 0);
      im::Int32(row[7], sessNum);
      im::Date(row[8], bytes, ts);
      im::Int16(row[9], 1);
      im::Int8(row[10], static_cast<uint8_t>(sourceActive));
      im::Int8(row[11], static_cast<uint8_t>(sinkCount));
      ASSERT_EQ(tbInsert(h, row), 0);
    }));
  }
  // Sets `processed` and `volOffset` of a list row.
  static void Process(PackedDate ts, int32_t seqNum, int32_t volId, int32_t volOffset) {
    ChangeRow(ts, seqNum, volId, [&](TableHandle* h, ColumnVector* row) {
      im::Int8(row[6], 1);
      ASSERT_EQ(tbUpdate(h, row, 6), 0);
      im::Int32(row[3], volOffset);
      ASSERT_EQ(tbUpdate(h, row, 3), 0);
    });
  }
  static void DeleteRow(PackedDate ts, int32_t seqNum, int32_t volId) {
    ChangeRow(ts, seqNum, volId, [](TableHandle* h, ColumnVector* row) { ASSERT_EQ(tbDelete(h, row, nullptr, 0), 0); });
  }
  // The list row (ts, seqNum, volId) of "Restore.Objects" keyed in `row`
  // and handed to `change` with the open table, in a transaction.
  static void ChangeRow(PackedDate ts, int32_t seqNum, int32_t volId,
                        const std::function<void(TableHandle*, ColumnVector*)>& change) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Restore.Objects", &h), 0);
      ColumnVector row[11]{};
      unsigned char bytes[6];
      im::Date(row[0], bytes, ts);
      im::Int32(row[1], seqNum);
      im::Int32(row[2], volId);
      change(h, row);
    }));
  }

  static PackedDate Now() {
    PackedDate d;
    LocalDate(&d);
    return d;
  }

  std::vector<RestoreCtl*> blocks_;
  std::string hl_, ll_;
  ServerOptions options_{};
  void* savedOptions_ = nullptr;
  bool started_ = false;
};

using RestoreCatalogue = RestoreCatalogueOn<localdb::LocalDbFixture>;

}  // namespace resttest
