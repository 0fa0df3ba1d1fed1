// A server-role catalogue for tests of backup versions: policy and inventory
// installed and started on a database in a temporary directory, a domain
// "D1" whose backup copy group keeps `verExists` / `verDeleted` versions,
// node 5 in it with file spaces, and helpers that queue changes, apply them
// locally and read the rows back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "contract/adm.h"
#include "inventory/im.h"
#include "inventory/im_backup.h"
#include "inventory/im_xi.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "table/tb.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/database/db_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace imtest {

constexpr int32_t kNode = 5;
constexpr int32_t kMc = 20;
constexpr int32_t kCg = 1;
constexpr int32_t kArchCg = 50;  // the archive copy group of class kMc

// One "Backup.Objects" row as the tests look at it.
struct Version {
  int state = 0;
  int objType = 0;
  std::string hl, ll;
  uint64_t objId = 0;
  PackedDate insDate{};
  bool deactNull = true;
  PackedDate deactDate{};
  int32_t mcId = 0;
  int groupType = -1;  // -1 null
  uint64_t groupId = 0;
  bool marked() const { return !deactNull && deactDate.year == 0; }
};

struct Expiring {
  uint64_t objId = 0;
  PackedDate date{};
  int32_t mcId = 0;
  int superseded = -1;  // -1 null
};

inline std::string TextOf(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return {};
  return std::string(static_cast<const char*>(c.pointer), c.value);
}

// The administration is installed too: the commands check authority on its
// rows.
class BackupCatalogue : public admtest::AdmDbFixture {
 protected:
  void SetUp() override {
    AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    PackedDate date{126, 12, 1, 10, 0, 0};
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(pmInstall(t, date, 0), 0);
      ASSERT_EQ(imInstall(t, date), 0);
    }));
    ASSERT_EQ(pmInit(-1), 0);
    ASSERT_EQ(imInit(0, 0, 24, 0, 1440, 0), 0);
  }
  void TearDown() override {
    if (domain_ != 0) pmCloseDomain(domain_);
    imTerm();
    pmTerm();
    AdmDbFixture::TearDown();
  }

  static ColumnVector Short(int16_t v) {
    ColumnVector c{};
    c.type = TB_COL_INT16;
    c.value = static_cast<uint16_t>(v);
    return c;
  }
  static void Insert(tmTxnDesc* t, const char* table, std::vector<ColumnVector> row) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, table, &h), 0);
    row.resize(22);
    ASSERT_EQ(tbInsert(h, row.data()), 0) << table;
  }

  // Domain "D1" with class kMc and its backup group kCg, node 5 in it, the
  // file spaces /fs1 (id 1) to /fsN, and the domain opened.
  // Each of `more` adds a class "MCi" (id kMc + i, copy group kCg + i) with
  // that VEREXISTS.
  void Catalogue(int16_t verExists, int16_t verDeleted, int fileSpaces = 2, const std::vector<int16_t>& more = {}) {
    using localdb::Int32;
    using localdb::Str;
    ColumnVector none{};
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      Insert(t, pm::kDomains, {Str("D1"), none, Int32(0), Str("S1"), Str("MC"), Int32(kMc), none, none, none,
                               Short(7), Short(70)});
      Insert(t, pm::kSets, {Str("D1"), Str("ACTIVE"), none, Str("MC")});
      Insert(t, pm::kClasses, {Str("D1"), Str("ACTIVE"), Str("MC"), Int32(kMc), Str("A class"), none, none,
                               Short(1), Short(5), Short(2), Str("MIGPOOL")});
      Insert(t, pm::kGroups, {Str("D1"), Str("ACTIVE"), Str("MC"), Short(1), Str("STANDARD"), Int32(kMc),
                              Int32(kCg), Short(0), Short(1), Short(2), Short(verExists), Short(verDeleted),
                              Short(5), Short(6), Short(0), Str("BPOOL")});
      Insert(t, pm::kGroups, {Str("D1"), Str("ACTIVE"), Str("MC"), Short(2), Str("STANDARD"), Int32(kMc),
                              Int32(kArchCg), Short(0), Short(1), Short(2), Short(0), Short(0), Short(5), Short(6),
                              Short(365), Str("APOOL")});
      for (size_t i = 1; i <= more.size(); ++i) {
        std::string mc = "MC" + std::to_string(i);
        int32_t id = static_cast<int32_t>(i);
        Insert(t, pm::kClasses, {Str("D1"), Str("ACTIVE"), Str(mc.c_str()), Int32(kMc + id), Str("A class"), none,
                                 none, Short(1), Short(5), Short(2), Str("MIGPOOL")});
        Insert(t, pm::kGroups, {Str("D1"), Str("ACTIVE"), Str(mc.c_str()), Short(1), Str("STANDARD"),
                                Int32(kMc + id), Int32(kCg + id), Short(0), Short(1), Short(2), Short(more[i - 1]),
                                Short(verDeleted), Short(5), Short(6), Short(0), Str("BPOOL")});
      }
      ASSERT_EQ(pmAddNodeId(t, kNode, "D1"), 0);
      ASSERT_EQ(imAddNodeId(t, kNode), 0);
      for (int i = 1; i <= fileSpaces; ++i) {
        std::string name = "/fs" + std::to_string(i);
        ASSERT_EQ(imAddFs(t, kNode, name.c_str(), static_cast<int32_t>(name.size()), "EXT", 3, nullptr, 0, '/', 0,
                          0, 0, 0, 0),
                  0);
      }
    }));
    ASSERT_EQ(pmOpenDomain(kNode, &domain_), 0);
  }

  // Runs a command handler on `cmd` (its `count` tokens in place, the first
  // `positional` without a value) in a transaction of its own that commits
  // on RC_OK: the code, and the console output in `out`.
  static int RunHandler(admCmdDesc* cmd, int count, int positional, int (*handler)(admCmdDesc*), std::string* out) {
    cmd->tokenCount = count;
    cmd->positionalCount = positional;
    cmd->firstKeyword = positional;
    int rc = -1;
    *out = dbtest::ConsoleDuring([&] {
      tmTxnDesc* t = nullptr;
      if (tmBegin(&t) != 0) return;
      cmd->transaction = t;
      rc = handler(cmd);
      if (rc == RC_OK) tmEnd(cmd->transaction);
      else tmAbort(cmd->transaction);
    });
    return rc;
  }

  // Node records (name, id) in "Nodes", created when missing: what the
  // commands' node look-ups read.
  static void AddNodeRecords(const std::vector<std::pair<const char*, int32_t>>& nodes) {
    ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      if (tbOpen(t, "Nodes", &h) != 0) {
        ASSERT_EQ(tbCreate(t, "Nodes", 48, 1, 0), 0);
      }
    }));
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Nodes", &h), 0);
      for (const auto& [name, id] : nodes) {
        ColumnVector row[48]{};
        row[0] = localdb::Str(name);
        row[1] = localdb::Int32(id);
        row[28] = tbInt16Column(1);
        ASSERT_EQ(tbInsert(h, row), 0);
      }
    }));
  }

  static InvObjDesc Object(const char* hl, const char* ll, uint8_t type = 2, int32_t fs = 1) {
    InvObjDesc o{};
    o.nodeId = kNode;
    o.fsId = fs;
    o.objType = type;
    o.hlName = hl;
    o.hlLength = static_cast<int32_t>(std::strlen(hl));
    o.llName = ll;
    o.llLength = static_cast<int32_t>(std::strlen(ll));
    o.cgId = kCg;
    return o;
  }

  // Applies what `fill` queues in one local transaction dated `date`:
  // the apply's code (the transaction commits on 0, else aborts).
  // The console output of the apply is kept in console_.
  int Apply(PackedDate date, const std::function<void(void*)>& fill) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    void* q = imCreateUpdateQueue(kNode, "owner", t, &date, nullptr);
    EXPECT_NE(q, nullptr);
    fill(q);
    int rc = -1;
    console_ = dbtest::ConsoleDuring([&] { rc = imUpdateInventory(q, nullptr, t); });
    imDestroyUpdateQueue(&q);
    if (rc == 0) {
      EXPECT_EQ(tmEnd(t), 0);
    } else {
      tmAbort(t);
    }
    return rc;
  }

  int Backup(const InvObjDesc& o, uint64_t id, PackedDate date, uint64_t size = 0, int32_t mcId = kMc) {
    return Apply(date, [&](void* q) {
      ASSERT_EQ(imQueueBackupInsert(q, &o, id, domain_, size, "owner", 5, "info", 4, mcId, 0, 0, nullptr, nullptr, 0,
                                    nullptr, 0),
                0);
    });
  }

  static std::vector<Version> Versions() {
    std::vector<Version> out;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Backup.Objects", &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[19];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
        Version v;
        v.state = tbIntColumn(row[2], 0);
        v.objType = tbIntColumn(row[3], 0);
        v.hl = TextOf(row[4]);
        v.ll = TextOf(row[5]);
        v.objId = im::GetInt64(row[7]);
        v.insDate = im::GetDate(row[8]);
        v.deactNull = im::IsNull(row[9]);
        if (!v.deactNull) v.deactDate = DateFromBytes(static_cast<const unsigned char*>(row[9].pointer));
        v.mcId = tbIntColumn(row[12], 0);
        v.groupType = im::IsNull(row[16]) ? -1 : tbIntColumn(row[16], 0);
        v.groupId = im::GetInt64(row[17]);
        out.push_back(v);
      }
    });
    return out;
  }
  static const Version* Find(const std::vector<Version>& all, uint64_t id) {
    for (const Version& v : all)
      if (v.objId == id) return &v;
    return nullptr;
  }
  static std::vector<Expiring> ExpiringRows() {
    std::vector<Expiring> out;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Expiring.Objects", &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[8];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
        Expiring e;
        e.objId = im::GetInt64(row[6]);
        e.date = DateFromBytes(static_cast<const unsigned char*>(row[5].pointer));
        e.mcId = tbIntColumn(row[4], 0);
        e.superseded = im::IsNull(row[7]) ? -1 : tbIntColumn(row[7], 0);
        out.push_back(e);
      }
    });
    return out;
  }
  static const Expiring* FindExpiring(const std::vector<Expiring>& all, uint64_t id) {
    for (const Expiring& e : all)
      if (e.objId == id) return &e;
    return nullptr;
  }
  static int Count(const char* table) {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[TB_MAX_COLUMNS];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
    });
    return n;
  }

  static PackedDate Day(int day, int hour = 12) { return PackedDate{126, 11, static_cast<uint8_t>(day),
                                                                    static_cast<uint8_t>(hour), 0, 0}; }

  uint32_t domain_ = 0;
  std::string console_;
};

}  // namespace imtest
