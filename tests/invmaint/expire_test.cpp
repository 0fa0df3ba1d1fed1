// Inventory expiration on a server-role catalogue in a temporary directory:
// backup versions and archive copies of several classes seeded with the
// table calls, EXPIRE INVENTORY through its handler, and what stays.
// Dates are derived from the program's own "now", so that no test depends
// on the hour or the zone it runs in.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "database/lvm.h"
#include "contract/adm.h"
#include "inventory/im.h"
#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "invmaint/im_maint.h"
#include "invmaint/im_exp_int.h"
#include "kernel/date.h"
#include "kernel/pk.h"
#include "tests/support/test_clock.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "policy/pm_int.h"
#include "contract/admstart.h"
#include "tests/command/authority_rows.h"
#include "tests/inventory/backup_fixture.h"
#include "tests/inventory/kill_child.h"
#include "tests/kernel/out_test_support.h"

namespace {

using localdb::Int32;
using localdb::Str;

constexpr int32_t kNode = 5;
// Classes of domain D1: A (the default) keeps extra versions 5 days, the
// last one 30 and archive copies 100; NL keeps everything; NOBK has only an
// archive group (3 days).
constexpr int32_t kA = 20, kNL = 30, kNoBk = 40, kGone = 99;
constexpr int32_t kCgA = 1, kCgArA = 2, kCgNL = 3, kCgArNL = 4, kCgArNoBk = 5;

struct Obj {
  uint64_t id;
  int copyType;  // 1 backup, 2 archive
  int32_t fs;
  int32_t mc, cg;
  std::string ll;
  int daysOld;         // the base date; -1 a null date (six zero bytes)
  int state = 2;       // backup: 2 inactive, 1 active
  int superseded = 0;  // the expiring row's flag
  bool expiresExpected;
};

class Expiration : public imtest::BackupCatalogue {
 protected:
  void SetUp() override {
    BackupCatalogue::SetUp();
    if (HasFatalFailure()) return;
    StartCommands("NOBODY", 4);
    // The bitfile tables, so that objects with stored data can be destroyed.
    ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(bfInstall(t, PackedDate{126, 1, 1, 0, 0, 0}), 0); }));
    authrows::Register("ADMIN", 3, authrows::kSystem);
    AddNodeRecords({{"NODE5", kNode}});
    Policy();
    LocalDate(&now_);
  }
  void TearDown() override {
    imStopExpiration();
    BackupCatalogue::TearDown();
  }

  static ColumnVector S(int16_t v) { return Short(v); }

  void Class(tmTxnDesc* t, const char* name, int32_t id) {
    ColumnVector none{};
    Insert(t, pm::kClasses, {Str("D1"), Str("ACTIVE"), Str(name), Int32(id), Str("A class"), none, none, S(1), S(5),
                             S(2), Str("MIGPOOL")});
  }
  void Group(tmTxnDesc* t, const char* mc, int32_t mcId, int type, int32_t cg, int16_t retExtra, int16_t retOnly,
             int16_t retVer) {
    Insert(t, pm::kGroups, {Str("D1"), Str("ACTIVE"), Str(mc), S(static_cast<int16_t>(type)), Str("STANDARD"),
                            Int32(mcId), Int32(cg), S(0), S(1), S(2), S(2), S(1), S(retExtra), S(retOnly), S(retVer),
                            Str(type == 1 ? "BPOOL" : "APOOL")});
  }
  void Policy() {
    ColumnVector none{};
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      Insert(t, pm::kDomains, {Str("D1"), none, Int32(0), Str("S1"), Str("A"), Int32(kA), none, none, none, S(7),
                               S(70)});
      Insert(t, pm::kSets, {Str("D1"), Str("ACTIVE"), none, Str("A")});
      Class(t, "A", kA);
      Group(t, "A", kA, 1, kCgA, 5, 30, 0);
      Group(t, "A", kA, 2, kCgArA, 0, 0, 100);
      Class(t, "NL", kNL);
      Group(t, "NL", kNL, 1, kCgNL, 10000, 10000, 0);
      Group(t, "NL", kNL, 2, kCgArNL, 0, 0, 10000);
      Class(t, "NOBK", kNoBk);
      Group(t, "NOBK", kNoBk, 2, kCgArNoBk, 0, 0, 3);
      for (auto [name, id] : {std::pair{"A", kA}, {"NL", kNL}, {"NOBK", kNoBk}})
        Insert(t, pm::kClassIds, {Str(name), Int32(id)});
      ASSERT_EQ(pmAddNodeId(t, kNode, "D1"), 0);
      ASSERT_EQ(imAddNodeId(t, kNode), 0);
      for (int i = 1; i <= 8; ++i) {
        std::string name = "/fs" + std::to_string(i);
        ASSERT_EQ(imAddFs(t, kNode, name.c_str(), static_cast<int32_t>(name.size()), "EXT", 3, nullptr, 0, '/', 0,
                          0, 0, 0, 0),
                  0);
      }
    }));
  }

  PackedDate Ago(int days) const { return DecrDate(now_, days); }

  // The object's "Object.Ids", primary and "Expiring.Objects" rows (no
  // stored data: size 0).
  void Seed(const std::vector<Obj>& objs) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle *ids = nullptr, *bk = nullptr, *ar = nullptr, *ex = nullptr;
      ASSERT_EQ(tbOpen(t, "Object.Ids", &ids), 0);
      ASSERT_EQ(tbOpen(t, "Backup.Objects", &bk), 0);
      ASSERT_EQ(tbOpen(t, "Archive.Objects", &ar), 0);
      ASSERT_EQ(tbOpen(t, "Expiring.Objects", &ex), 0);
      for (const Obj& o : objs) {
        unsigned char base[6] = {}, ins[6] = {};
        PackedDate date = o.daysOld >= 0 ? Ago(o.daysOld) : PackedDate{};
        ColumnVector row[19]{};
        row[0] = tbInt64Column(0, static_cast<uint32_t>(o.id));
        im::Int16(row[1], static_cast<int16_t>(o.copyType));
        row[2] = Int32(kNode);
        row[3] = Int32(o.fs);
        im::Int8(row[4], 2);
        row[5] = Str("/dir");
        row[6] = Str(o.ll.c_str());
        row[7] = Int32(o.cg);
        im::Int64(row[8], 0);
        ASSERT_EQ(tbInsert(ids, row), 0);
        ColumnVector p[19]{};
        if (o.copyType == 1) {
          p[0] = Int32(kNode);
          p[1] = Int32(o.fs);
          im::Int8(p[2], static_cast<uint8_t>(o.state));
          im::Int8(p[3], 2);
          p[4] = Str("/dir");
          p[5] = Str(o.ll.c_str());
          p[6] = Int32(o.cg);
          p[7] = tbInt64Column(0, static_cast<uint32_t>(o.id));
          im::Date(p[8], ins, Ago(400));
          if (o.state == 2) p[9] = tbBytesColumn(base, 6);
          p[11] = Str("owner");
          p[12] = Int32(o.mc);
          if (o.daysOld >= 0) DateToBytes(date, base);
          ASSERT_EQ(tbInsert(bk, p), 0);
        } else {
          p[0] = Int32(kNode);
          p[1] = Int32(o.fs);
          im::Int8(p[2], 2);
          p[3] = Str("/dir");
          p[4] = Str(o.ll.c_str());
          p[5] = Int32(o.cg);
          p[6] = tbInt64Column(0, static_cast<uint32_t>(o.id));
          if (o.daysOld >= 0) DateToBytes(date, base);
          p[7] = tbBytesColumn(base, 6);
          p[9] = Str("owner");
          p[11] = Int32(o.mc);
          ASSERT_EQ(tbInsert(ar, p), 0);
        }
        if (o.copyType == 1 && o.state == 1) continue;
        ColumnVector e[8]{};
        e[0] = Int32(kNode);
        e[1] = Int32(o.fs);
        im::Int16(e[2], static_cast<int16_t>(o.copyType));
        e[3] = Int32(o.cg);
        e[4] = Int32(o.mc);
        e[5] = tbBytesColumn(base, 6);
        e[6] = tbInt64Column(0, static_cast<uint32_t>(o.id));
        if (o.superseded) im::Int8(e[7], 1);
        ASSERT_EQ(tbInsert(ex, e), 0);
      }
    }));
  }

  static std::set<uint64_t> Ids(const char* table, int idColumn) {
    std::set<uint64_t> out;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[TB_MAX_COLUMNS];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) out.insert(im::GetInt64(row[idColumn]));
    });
    return out;
  }

  // The restart position's 36 bytes (empty: none).
  static std::string RestartPosition() {
    std::string out;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Inventory.Attributes", &h), 0);
      ColumnVector row[6]{};
      row[0] = Str("IMGA_EXPRESTART_KEY");
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      if (tbFetch(h, row, buffer, sizeof buffer) != 0) return;
      if (row[4].type == TB_COL_STRING && row[4].pointer != nullptr)
        out.assign(static_cast<const char*>(row[4].pointer), row[4].value);
    });
    return out;
  }

  // EXPIRE INVENTORY with the keyword pairs given, issued by `admin`.
  int Expire(const std::vector<std::pair<const char*, const char*>>& keywords, std::string* out,
             const char* admin = "ADMIN") {
    auto* cmd = admAllocCmdDesc();
    std::snprintf(cmd->adminName, sizeof cmd->adminName, "%s", admin);
    std::snprintf(cmd->commandName, sizeof cmd->commandName, "EXPIRE INVENTORY");
    cmd->tokens[0] = const_cast<char*>("EXPIRE");
    cmd->tokens[1] = const_cast<char*>("INVENTORY");
    int n = 2;
    for (const auto& [k, v] : keywords) {
      cmd->tokens[n] = const_cast<char*>(k);
      cmd->values[n] = const_cast<char*>(v);
      ++n;
    }
    int rc = RunHandler(cmd, n, 2, imBeginExpInventory, out);
    admFreeCmdDesc(cmd);
    return rc;
  }
  int Cancel(std::string* out) {
    auto* cmd = admAllocCmdDesc();
    std::snprintf(cmd->adminName, sizeof cmd->adminName, "ADMIN");
    std::snprintf(cmd->commandName, sizeof cmd->commandName, "CANCEL EXPIRATION");
    cmd->tokens[0] = const_cast<char*>("CANCEL");
    cmd->tokens[1] = const_cast<char*>("EXPIRATION");
    int rc = RunHandler(cmd, 2, 2, imCancelUnknownExp, out);
    admFreeCmdDesc(cmd);
    return rc;
  }

  PackedDate now_{};
};

// The retention rules over one catalogue: each row says whether its object
// goes. Each case has a file space of its own where rows could interact.
TEST_F(Expiration, KeepsExactlyWhatTheRetentionRulesKeep) {
  std::vector<Obj> objs = {
      // Class A, not the last version (two inactive versions of the name):
      // RETEXTRA 5.
      {101, 1, 1, kA, kCgA, "x", 10, 2, 0, true},
      {102, 1, 1, kA, kCgA, "x", 3, 2, 0, false},
      // The last version of its name: RETONLY 30.
      {111, 1, 2, kA, kCgA, "y", 10, 2, 0, false},
      {112, 1, 2, kA, kCgA, "z", 40, 2, 0, true},
      // Marked in its expiring row as not the last: RETEXTRA, although it
      // is the only version left.
      {121, 1, 3, kA, kCgA, "w", 10, 2, 1, true},
      // NOLIMIT keeps versions and copies of any age; a null base date
      // expires whatever the retention.
      {131, 1, 4, kNL, kCgNL, "n", 4000, 2, 1, false},
      {132, 2, 4, kNL, kCgArNL, "n", 4000, 2, 0, false},
      {133, 1, 4, kNL, kCgNL, "m", -1, 2, 1, true},
      // Archive copies of class A: RETVER 100.
      {141, 2, 5, kA, kCgArA, "a", 150, 2, 0, true},
      {142, 2, 5, kA, kCgArA, "b", 50, 2, 0, false},
      // A class without a backup group and a class that is gone are judged
      // by the DEFAULT class (A); NOBK's archive group keeps 3 days.
      {151, 1, 6, kNoBk, kCgA, "c", 10, 2, 1, true},
      {152, 1, 6, kNoBk, kCgA, "d", 2, 2, 1, false},
      {153, 2, 6, kNoBk, kCgArNoBk, "e", 5, 2, 0, true},
      {161, 1, 7, kGone, kCgA, "f", 10, 2, 1, true},
      // An active version has no expiring row and stays.
      {171, 1, 8, kA, kCgA, "g", 0, 1, 0, false},
  };
  Seed(objs);
  std::string out;
  ASSERT_EQ(Expire({{"WAIT", "YES"}}, &out), RC_OK) << out;
  std::set<uint64_t> kept, keptExpiring;
  for (const Obj& o : objs) {
    if (o.expiresExpected) continue;
    kept.insert(o.id);
    if (!(o.copyType == 1 && o.state == 1)) keptExpiring.insert(o.id);
  }
  EXPECT_EQ(Ids("Object.Ids", 0), kept) << out;
  EXPECT_EQ(Ids("Expiring.Objects", 6), keptExpiring);
  std::set<uint64_t> primary = Ids("Backup.Objects", 7);
  for (uint64_t id : Ids("Archive.Objects", 6)) primary.insert(id);
  EXPECT_EQ(primary, kept);
  // The final message counts what went; the substitutions are reported.
  int backups = 0, archives = 0;
  for (const Obj& o : objs)
    if (o.expiresExpected) ++(o.copyType == 1 ? backups : archives);
  EXPECT_NE(out.find("0812I"), std::string::npos) << out;
  EXPECT_NE(out.find(std::to_string(backups) + " backup versions, " + std::to_string(archives) + " archive copies"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("0830W"), std::string::npos) << out;
  EXPECT_NE(out.find("0835I"), std::string::npos) << out;
  // A complete run leaves no restart position.
  EXPECT_EQ(RestartPosition(), "");
}

TEST_F(Expiration, QuietRunReportsNoSubstitutesAndEmptyTableEndsAtOnce) {
  std::string out;
  ASSERT_EQ(Expire({{"WAIT", "YES"}}, &out), RC_OK);
  EXPECT_NE(out.find("0812I"), std::string::npos) << out;
  EXPECT_NE(out.find(": 0 objects examined"), std::string::npos) << out;
  EXPECT_EQ(RestartPosition(), "");
  Seed({{161, 1, 7, kGone, kCgA, "f", 10, 2, 1, true}});
  ASSERT_EQ(Expire({{"WAIT", "YES"}, {"QUIET", "yes"}}, &out), RC_OK);
  EXPECT_EQ(out.find("0830W"), std::string::npos) << out;
  EXPECT_EQ(out.find("4391I"), std::string::npos) << out;
  EXPECT_EQ(Ids("Object.Ids", 0), std::set<uint64_t>{});
}

// The keyword checks and the authority, each with its message.
TEST_F(Expiration, RefusesBadKeywordsConsoleWaitAndMissingAuthority) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> keywords;
    const char* admin;
    int rc;
    const char* message;
  } cases[] = {
      {{{"BEGINNODEID", "3"}}, "ADMIN", RC_SYNTAX, "0111E"},
      {{{"BEGINNODEID", "7"}, {"ENDNODEID", "3"}}, "ADMIN", RC_SYNTAX, "0112E"},
      {{{"DURATION", "0"}}, "ADMIN", RC_SYNTAX, "2020E"},
      {{{"DURATION", "1234567"}}, "ADMIN", RC_SYNTAX, "2020E"},
      {{{"DURATION", ""}}, "ADMIN", RC_SYNTAX, "2004E"},
      {{{"SKIPDIRS", "MAYBE"}}, "ADMIN", RC_SYNTAX, "2020E"},
      {{{"COLOUR", "YES"}}, "ADMIN", RC_SYNTAX, "2020E"},
      {{{"WAIT", "YES"}}, "SERVER_CONSOLE", RC_SYNTAX, "2043E"},
      {{}, "NOBODY", RC_NOAUTH, "2035E"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Expire(c.keywords, &out, c.admin), c.rc) << c.message;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  std::string out;
  EXPECT_EQ(Cancel(&out), RC_NOTFOUND);
  EXPECT_NE(out.find("4388E"), std::string::npos) << out;
}

// A node range expires only its nodes' rows and leaves the restart
// position alone.
TEST_F(Expiration, NodeRangeExpiresOnlyItsNodes) {
  Seed({{112, 1, 2, kA, kCgA, "z", 40, 2, 0, true}});
  std::string out;
  ASSERT_EQ(Expire({{"WAIT", "YES"}, {"BEGINNODEID", "6"}, {"ENDNODEID", "9"}}, &out), RC_OK) << out;
  EXPECT_EQ(Ids("Object.Ids", 0), std::set<uint64_t>{112});
  ASSERT_EQ(Expire({{"WAIT", "YES"}, {"BEGINNODEID", "5"}, {"ENDNODEID", "5"}}, &out), RC_OK) << out;
  EXPECT_EQ(Ids("Object.Ids", 0), std::set<uint64_t>{});
}

}  // namespace

namespace {

// The verification of the expiration table, called directly (no command
// row names it), on rows broken in the ways it repairs.
class VerifyTable : public Expiration {
 protected:
  void Ids(tmTxnDesc* t, uint64_t id, int copyType, int32_t fs, int objType, uint64_t size, const char* ll) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Object.Ids", &h), 0);
    ColumnVector row[12]{};
    row[0] = tbInt64Column(0, static_cast<uint32_t>(id));
    im::Int16(row[1], static_cast<int16_t>(copyType));
    row[2] = Int32(kNode);
    row[3] = Int32(fs);
    im::Int8(row[4], static_cast<uint8_t>(objType));
    row[5] = Str("/dir");
    row[6] = Str(ll);
    row[7] = Int32(kCgA);
    im::Int64(row[8], size);
    ASSERT_EQ(tbInsert(h, row), 0);
  }
  void Backup(tmTxnDesc* t, uint64_t id, int state, int32_t fs, int objType, const char* ll) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Backup.Objects", &h), 0);
    ColumnVector p[19]{};
    unsigned char ins[6], deact[6];
    p[0] = Int32(kNode);
    p[1] = Int32(fs);
    im::Int8(p[2], static_cast<uint8_t>(state));
    im::Int8(p[3], static_cast<uint8_t>(objType));
    p[4] = Str("/dir");
    p[5] = Str(ll);
    p[6] = Int32(kCgA);
    p[7] = tbInt64Column(0, static_cast<uint32_t>(id));
    im::Date(p[8], ins, Ago(20));
    if (state == 2) im::Date(p[9], deact, Ago(10));
    p[11] = Str("owner");
    p[12] = Int32(kA);
    ASSERT_EQ(tbInsert(h, p), 0);
  }
  void Expiring(tmTxnDesc* t, uint64_t id, int copyType, int32_t fs) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Expiring.Objects", &h), 0);
    ColumnVector e[8]{};
    unsigned char base[6];
    e[0] = Int32(kNode);
    e[1] = Int32(fs);
    im::Int16(e[2], static_cast<int16_t>(copyType));
    e[3] = Int32(kCgA);
    e[4] = Int32(kA);
    im::Date(e[5], base, Ago(10));
    e[6] = tbInt64Column(0, static_cast<uint32_t>(id));
    ASSERT_EQ(tbInsert(h, e), 0);
  }
  std::string Verify() {
    std::string out;
    auto* cmd = admAllocCmdDesc();
    std::snprintf(cmd->adminName, sizeof cmd->adminName, "ADMIN");
    std::snprintf(cmd->commandName, sizeof cmd->commandName, "VERIFYEXPTABLE");
    cmd->tokens[0] = const_cast<char*>("VERIFYEXPTABLE");
    int rc = -1;
    bool ended = false;
    out = RunHandlerKeep(cmd, &rc, &ended);
    admFreeCmdDesc(cmd);
    EXPECT_EQ(rc, RC_OK) << out;
    EXPECT_TRUE(ended);
    return out;
  }
  static std::string RunHandlerKeep(admCmdDesc* cmd, int* rc, bool* ended) {
    cmd->tokenCount = 1;
    cmd->positionalCount = 1;
    cmd->firstKeyword = 1;
    return dbtest::ConsoleDuring([&] {
      *rc = imVerifyExpirationTable(cmd);
      *ended = imWaitVerifyExpTable(20000) == 1;
    });
  }
};

TEST_F(VerifyTable, EmptyTableGivesZeroCountsAndFreesTheRunningMark) {
  std::string out = Verify();
  EXPECT_NE(out.find("VERIFYEXPTABLE completed at"), std::string::npos) << out;
  EXPECT_NE(out.find("after checking 0 entries"), std::string::npos) << out;
  EXPECT_NE(out.find("0 exRow (of 0 attempts)"), std::string::npos) << out;
  std::string expire;
  ASSERT_EQ(Expire({{"WAIT", "YES"}}, &expire), RC_OK);
  EXPECT_NE(expire.find("0812I"), std::string::npos) << expire;
}

TEST_F(VerifyTable, RemovesOrphanedAndCorruptRowsAndLeavesSoundOnes) {
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    // 1: sound. 2: no object id row, no primary row. 3: no object id row,
    // its backup row found by the scan of the file space. 4: a directory
    // whose expiring row names the wrong copy type (its data stays). 5: a
    // file whose stored data is gone already. 6: a stray expiring row of an
    // active version, which keeps its rows.
    Ids(t, 1, 1, 1, 2, 0, "sound");
    Backup(t, 1, 2, 1, 2, "sound");
    Expiring(t, 1, 1, 1);
    Expiring(t, 2, 1, 1);
    Backup(t, 3, 2, 2, 2, "noids");
    Expiring(t, 3, 1, 2);
    Ids(t, 4, 1, 3, 1, 500, "adir");
    Backup(t, 4, 2, 3, 1, "adir");
    Expiring(t, 4, 2, 3);
    Ids(t, 5, 1, 4, 2, 500, "nodata");
    Expiring(t, 5, 1, 4);
    Ids(t, 6, 1, 5, 2, 0, "active");
    Backup(t, 6, 1, 5, 2, "active");
    Expiring(t, 6, 1, 5);
  }));
  std::string out = Verify();
  EXPECT_EQ(Expiration::Ids("Expiring.Objects", 6), std::set<uint64_t>{1}) << out;
  EXPECT_EQ(Expiration::Ids("Object.Ids", 0), (std::set<uint64_t>{1, 6})) << out;
  EXPECT_EQ(Expiration::Ids("Backup.Objects", 7), (std::set<uint64_t>{1, 6})) << out;
  EXPECT_NE(out.find("missing oiRow and bkRow:  objId=0:2"), std::string::npos) << out;
  EXPECT_NE(out.find("missing oiRow:  copyType=1, objId=0:3"), std::string::npos) << out;
  EXPECT_NE(out.find("copyType in exRow (2) != oiRow (1): objId=0:4"), std::string::npos) << out;
  EXPECT_EQ(out.find("deleting bitfile, objId=0:4"), std::string::npos) << out;
  EXPECT_NE(out.find("deleting bitfile, objId=0:5"), std::string::npos) << out;
  EXPECT_EQ(out.find("objId=0:1 "), std::string::npos) << out;
  EXPECT_NE(out.find("after checking 6 entries"), std::string::npos) << out;
  EXPECT_NE(out.find("5 exRow (of 5 attempts)"), std::string::npos) << out;
}

}  // namespace

namespace {

class ExpirationRuns : public Expiration {
 protected:
  // One kept version in file space 1, then `count` expired versions (each
  // name with a second inactive version, RETEXTRA 5) in file space 2.
  void SeedMany(int count) {
    std::vector<Obj> objs;
    objs.push_back({1, 1, 1, kA, kCgA, "kept", 3, 2, 1, false});
    for (int i = 0; i < count; ++i) objs.push_back({static_cast<uint64_t>(100 + i), 1, 2, kA, kCgA,
                                                    "f" + std::to_string(i), 10, 2, 1, true});
    Seed(objs);
  }
  static int Number(const std::string& out, const char* after) {
    size_t at = out.find(after);
    if (at == std::string::npos) return -1;
    return std::atoi(out.c_str() + at + std::strlen(after));
  }
  // Every object whole (id, primary and expiring row) or entirely gone.
  void ExpectWholeOrGone(int count) {
    std::set<uint64_t> ids = Expiration::Ids("Object.Ids", 0), bk = Expiration::Ids("Backup.Objects", 7),
                       ex = Expiration::Ids("Expiring.Objects", 6);
    for (int i = 0; i < count; ++i) {
      uint64_t id = static_cast<uint64_t>(100 + i);
      bool a = ids.count(id) != 0, b = bk.count(id) != 0, c = ex.count(id) != 0;
      EXPECT_TRUE(a == b && b == c) << "object " << id << ": " << a << b << c;
    }
  }
  static bool Running() {
    InventoryAnchor* a = im::Anchor();
    pkAcquireMutex(&a->imMutex);
    bool running = a->expRunning != 0;
    pkReleaseMutex(&a->imMutex);
    return running;
  }
};

// DURATION on a fast clock ends the run with its restart position kept; the
// next run starts after that position and a complete run empties it.
TEST_F(ExpirationRuns, DurationEndsRunAndNextRunResumesAtRestartPosition) {
  constexpr int kCount = 1500;
  SeedMany(kCount);
  std::string out;
  pkSetClockForTest(20000, 0);
  int rc = Expire({{"WAIT", "YES"}, {"DURATION", "1"}}, &out);
  pkSetClockForTest(1, 0);
  ASSERT_EQ(rc, RC_OK) << out;
  EXPECT_NE(out.find("0837I"), std::string::npos) << out;
  EXPECT_NE(out.find("0812I"), std::string::npos) << out;
  std::string position = RestartPosition();
  ASSERT_EQ(position.size(), 36u);
  // Node 5, file space 2, backup data of group 1 and class A.
  EXPECT_EQ(position[0], 5);
  EXPECT_EQ(position[4], 2);
  EXPECT_EQ(position[8], 1);
  EXPECT_EQ(position[16], kA);
  ExpectWholeOrGone(kCount);
  size_t left = Expiration::Ids("Expiring.Objects", 6).size();
  ASSERT_GT(left, 1u);
  ASSERT_LT(left, static_cast<size_t>(kCount) + 1);
  ASSERT_EQ(Expire({{"WAIT", "YES"}}, &out), RC_OK) << out;
  // The kept version before the position is not examined again.
  EXPECT_EQ(Number(out, "ended: "), static_cast<int>(left) - 1) << out;
  EXPECT_EQ(Expiration::Ids("Expiring.Objects", 6), std::set<uint64_t>{1});
  EXPECT_EQ(RestartPosition(), "");
}

// A row that comes into the range of a run of expiration rows after the scan
// read the run (here an expired version inserted between two of them before
// their batch's transaction begins) is not deleted unseen: the range delete
// finds one row too many, is rolled back, and the run's rows go by their
// keys. The newcomer stays whole for the next run, which deletes it.
TEST_F(ExpirationRuns, ARowInsertedIntoARunAfterTheScanIsLeftWholeForTheNextRun) {
  constexpr int kCount = 40;
  constexpr uint64_t kLate = 101;  // between 100 and 102
  std::vector<Obj> objs;
  for (int i = 0; i < kCount; ++i)
    objs.push_back({static_cast<uint64_t>(100 + 2 * i), 1, 2, kA, kCgA, "f" + std::to_string(i), 10, 2, 1, true});
  Seed(objs);
  static int calls = 0;
  static std::function<void()> late;
  calls = 0;
  late = [this] { Seed({{kLate, 1, 2, kA, kCgA, "late", 10, 2, 1, true}}); };
  imx::SetExpBatchCallForTest([](int) {
    if (calls++ == 0) late();
  });
  std::string out;
  int rc = Expire({{"WAIT", "YES"}}, &out);
  imx::SetExpBatchCallForTest(nullptr);
  ASSERT_EQ(rc, RC_OK) << out;
  ASSERT_GE(calls, 1);
  const std::pair<const char*, int> tables[] = {{"Object.Ids", 0}, {"Backup.Objects", 7}, {"Expiring.Objects", 6}};
  for (const auto& [table, column] : tables)
    EXPECT_EQ(Expiration::Ids(table, column), std::set<uint64_t>{kLate}) << table;
  ASSERT_EQ(Expire({{"WAIT", "YES"}}, &out), RC_OK) << out;
  for (const auto& [table, column] : tables) EXPECT_TRUE(Expiration::Ids(table, column).empty()) << table;
}

// CANCEL EXPIRATION stops a run between batches: what committed stays,
// nothing is half deleted, and a rerun finishes.
TEST_F(ExpirationRuns, CancelLeavesObjectsWholeOrGoneAndRerunFinishes) {
  constexpr int kCount = 3000;
  SeedMany(kCount);
  std::string out;
  ASSERT_EQ(Expire({}, &out), RC_OK) << out;
  int cancel = -1;
  ASSERT_TRUE(outtest::PollUntil([&] {
    std::string text;
    cancel = Cancel(&text);
    return cancel == RC_OK || (cancel == RC_NOTFOUND && !Running() && Expiration::Ids("Expiring.Objects", 6).size() == 1);
  }, 20000));
  ASSERT_TRUE(outtest::PollUntil([&] { return !Running(); }, 20000));
  ExpectWholeOrGone(kCount);
  if (cancel == RC_OK) {
    EXPECT_GT(Expiration::Ids("Expiring.Objects", 6).size(), 1u);
  }
  ASSERT_EQ(Expire({{"WAIT", "YES"}}, &out), RC_OK) << out;
  EXPECT_EQ(Expiration::Ids("Expiring.Objects", 6), std::set<uint64_t>{1});
  EXPECT_EQ(Expiration::Ids("Object.Ids", 0), std::set<uint64_t>{1});
}

}  // namespace

namespace {

// EXPINTERVAL from 0 to hours starts the periodic thread, which expires at
// once and then waits the interval; the stop ends it.
TEST_F(ExpirationRuns, IntervalFromZeroStartsPeriodicExpiration) {
  SeedMany(40);
  int32_t hours = 0;
  ASSERT_EQ(imSetExpInterval(&hours), 0);
  EXPECT_EQ(imExpirationThreadRunning(), 0);
  hours = 2;
  ASSERT_EQ(imSetExpInterval(&hours), 0);
  EXPECT_EQ(imExpirationThreadRunning(), 1);
  EXPECT_TRUE(outtest::PollUntil([] { return Expiration::Ids("Expiring.Objects", 6).size() == 1; }, 20000));
  EXPECT_TRUE(outtest::PollUntil([] { return !Running(); }, 20000));
  ExpectWholeOrGone(40);
  // Another change while it runs starts no second thread.
  hours = 3;
  ASSERT_EQ(imSetExpInterval(&hours), 0);
  imStopExpiration();
  EXPECT_EQ(imExpirationThreadRunning(), 0);
}

}  // namespace

namespace {

// A run killed with SIGKILL after a committed batch: the parent hands its
// database to a child (a fork and exec of this program) that runs EXPIRE
// INVENTORY with the expiration trace on its standard output. After restart
// recovery every object is whole or gone, the restart position names a
// batch that committed (the first batch of a run waits for its commit to be
// on stable storage; the batches after it do not, so a kill may lose them),
// and the next run finishes.
constexpr int kKillCount = 2500;

class ExpirationKill : public ExpirationRuns {
 protected:
  // Seeds `count` expired objects and kills the child once `batches`
  // batches of 1024 have committed.
  void KillAfter(int count, int batches) {
    SeedMany(count);
    imTerm();
    tbSetBackendVector(nullptr);
    HaltEngine();
    DbObjTerm();
    zoztest::ProcOptions options;
    options.setEnv = {{"ZOZ_IM_EXPIRE_CHILD", dir_.path()}, {"TMPDIR", dir_.path()}};
    auto process = zoztest::StartTestChild("ExpirationKillChild.Run", options);
    const std::string committed = "backDel=1024, archDel=0.";
    bool marked = true;
    size_t from = 0;
    for (int b = 0; b < batches && marked; ++b) {
      marked = process->waitForOutput(committed, 60000, from);
      if (marked) from = process->out().find(committed, from) + committed.size();
    }
    process->signal(SIGKILL);
    zoztest::ProcResult result = process->wait(20000);
    ASSERT_TRUE(marked) << zoztest::Describe(result);
    ASSERT_EQ(result.signal, SIGKILL) << zoztest::Describe(result);
    RestartEngine();
    MountLocalTables();
    ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
    ExpectWholeOrGone(count);
    std::string position = RestartPosition();
    ASSERT_EQ(position.size(), 36u);
    // The object the position names is gone (its batch committed with it).
    uint64_t named = static_cast<unsigned char>(position[28]) | (static_cast<unsigned char>(position[29]) << 8) |
                     (static_cast<unsigned char>(position[30]) << 16);
    EXPECT_EQ(Expiration::Ids("Object.Ids", 0).count(named), 0u) << named;
    std::string out;
    ASSERT_EQ(Expire({{"WAIT", "YES"}}, &out), RC_OK) << out;
    EXPECT_EQ(Expiration::Ids("Expiring.Objects", 6), std::set<uint64_t>{1});
    EXPECT_EQ(Expiration::Ids("Object.Ids", 0), std::set<uint64_t>{1});
    EXPECT_EQ(Expiration::Ids("Backup.Objects", 7), std::set<uint64_t>{1});
    EXPECT_EQ(RestartPosition(), "");
  }
};

TEST_F(ExpirationKill, AKilledRunLeavesObjectsWholeOrGoneAndTheNextRunFinishes) { KillAfter(kKillCount, 1); }

// Killed after its second batch, whose commit did not wait for the log.
TEST_F(ExpirationKill, AKillAfterAnUnforcedBatchLeavesObjectsWholeOrGoneAndTheNextRunFinishes) {
  KillAfter(6000, 2);
}

// A child of an expiration test: the engine on the parent's volumes, the
// administration, the process table, the policy and the inventory started
// (a failure ends it with 3 to 6).
class ExpirationChild : public imkill::KilledChild {
 protected:
  void StartInventory(const char* dir) {
    StartEngine(dir, "IMEXP");
    // The administration's start date is a fixed one: nothing here reads it.
    if (admInitPart1(0, zoztest::kOrdinaryMorning) != 0 || procInit() != 0) _exit(5);
    if (pmInit(-1) != 0 || imInit(0, 0, 0, 0, 0, 0) != 0) _exit(6);
  }
};

class ExpirationKillChild : public ExpirationChild {};

TEST_F(ExpirationKillChild, Run) {
  const char* dir = std::getenv("ZOZ_IM_EXPIRE_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the killed expiration test's child";
  StartInventory(dir);
  auto* cmd = admAllocCmdDesc();
  std::snprintf(cmd->adminName, sizeof cmd->adminName, "ADMIN");
  std::snprintf(cmd->commandName, sizeof cmd->commandName, "EXPIRE INVENTORY");
  char w[] = "WAIT", y[] = "YES";
  cmd->tokens[0] = const_cast<char*>("EXPIRE");
  cmd->tokens[1] = const_cast<char*>("INVENTORY");
  cmd->tokens[2] = w;
  cmd->values[2] = y;
  cmd->tokenCount = 3;
  cmd->positionalCount = 2;
  cmd->firstKeyword = 2;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) _exit(7);
  cmd->transaction = t;
  imBeginExpInventory(cmd);
  // The test kills this process; should the test itself be gone, the
  // child ends too (its parent changes).
  const pid_t parent = getppid();
  for (int i = 0; i < 12000 && getppid() == parent; ++i) pkDelayThread(5);
  _exit(8);
}

// A HALT stops the volume manager at once, and a periodic run that goes on
// writing is held there for good (here the halt comes as its second batch
// begins). The server's end cancels the run and waits for its thread only
// within a bound: it used to wait for ever, and the server never ended.
TEST_F(ExpirationRuns, AServersEndWaitsForARunThatItsHaltHoldsOnlyWithinABound) {
  SeedMany(3000);
  imTerm();
  tbSetBackendVector(nullptr);
  HaltEngine();
  DbObjTerm();
  zoztest::ProcOptions options;
  options.setEnv = {{"ZOZ_IM_HALT_CHILD", dir_.path()}, {"TMPDIR", dir_.path()}};
  auto process = zoztest::StartTestChild("ExpirationHaltChild.Run", options);
  zoztest::ProcResult result = process->wait(120000);
  EXPECT_FALSE(result.timedOut) << "the end still waited for the held run\n" << process->out();
  EXPECT_EQ(result.status, 0) << zoztest::Describe(result) << process->out();
  EXPECT_NE(process->out().find("halted during the run; the stop answered 1"), std::string::npos)
      << process->out();
  RestartEngine();
  MountLocalTables();
}

class ExpirationHaltChild : public ExpirationChild {};

std::atomic<int> gHaltBatches{0};
std::atomic<bool> gHaltedInRun{false};

TEST_F(ExpirationHaltChild, Run) {
  const char* dir = std::getenv("ZOZ_IM_HALT_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the halted expiration test's child";
  StartInventory(dir);
  imx::SetExpBatchCallForTest([](int) {
    if (++gHaltBatches != 2) return;
    lvmHalt();  // as HALT does
    gHaltedInRun = true;
    // The run goes on writing: a batch whose rows are all in memory may
    // otherwise end before it writes, at the stop's cancel. A committed
    // change of its thread's own is forced to the log, which the halted
    // volume manager holds for good.
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) == 0) {
      tbCreate(t, "Held.By.The.Halt", 2, 1, 0);
      tmEnd(t);
    }
  });
  int32_t hours = 0;
  if (imSetExpInterval(&hours) != 0) _exit(7);
  hours = 1;
  if (imSetExpInterval(&hours) != 0) _exit(7);
  for (int i = 0; i < 12000 && !gHaltedInRun.load(); ++i) pkDelayThread(5);
  if (!gHaltedInRun.load()) _exit(8);
  int left = imStopExpirationWithin(3000);
  std::printf("halted during the run; the stop answered %d\n", left);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

namespace {

// A file-space deletion cancelled in its second pass (the active versions):
// the inactive ones are gone, the committed batches of the active ones
// stay deleted, the open batch is undone, and every object is whole or
// gone.
TEST_F(ExpirationRuns, FileSpaceDeletionCancelledInSecondPassUndoesOnlyTheOpenBatch) {
  constexpr int kInactive = 256, kActive = 2000;
  std::vector<Obj> objs;
  for (int i = 0; i < kInactive; ++i)
    objs.push_back({static_cast<uint64_t>(100 + i), 1, 3, kA, kCgA, "i" + std::to_string(i), 1, 2, 1, false});
  for (int i = 0; i < kActive; ++i)
    objs.push_back({static_cast<uint64_t>(10000 + i), 1, 3, kA, kCgA, "a" + std::to_string(i), 0, 1, 0, false});
  Seed(objs);
  imFSDeletionParms* p = imAllocFSDeletionParms();
  ASSERT_NE(p, nullptr);
  p->nodeId = kNode;
  std::snprintf(p->nodeName, sizeof p->nodeName, "NODE5");
  std::snprintf(p->displayName, sizeof p->displayName, "/fs3");
  p->delBackup = p->delArchive = 1;
  p->fsId = 3;
  p->waiter = 1;
  int32_t process = 0;
  int thread = 0;
  ASSERT_EQ(imStartFSDeletion(p, "DELETE FILESPACE", &process, &thread), 0);
  auto inactiveLeft = [] {
    int n = 0;
    for (uint64_t id : Expiration::Ids("Backup.Objects", 7)) n += id < 10000 ? 1 : 0;
    return n;
  };
  bool firstPassDone = outtest::PollUntil([&] { return inactiveLeft() == 0; }, 30000);
  EXPECT_EQ(procCancelProcess(process, "ADMIN"), 0);
  pkJoinThread(thread);
  int32_t deleted = p->deleted;
  int result = p->result;
  imFreeFSDeletionParms(p);
  ASSERT_TRUE(firstPassDone);
  EXPECT_EQ(result, 0);
  std::set<uint64_t> ids = Expiration::Ids("Object.Ids", 0), bk = Expiration::Ids("Backup.Objects", 7);
  int activeGone = 0;
  for (int i = 0; i < kActive; ++i) {
    uint64_t id = static_cast<uint64_t>(10000 + i);
    EXPECT_EQ(ids.count(id), bk.count(id)) << id;
    activeGone += ids.count(id) == 0 ? 1 : 0;
  }
  // The count is what committed: whole batches of 512 unless the pass ended.
  EXPECT_EQ(deleted, kInactive + activeGone);
  EXPECT_LT(activeGone, kActive) << "the cancel came after the second pass";
  EXPECT_EQ(activeGone % 512, 0) << activeGone;
}

}  // namespace

namespace {

// A file-space deletion killed with SIGKILL after its first committed batch:
// a child of this program deletes the file space on the parent's database
// and is killed while it deletes the next batch. After restart recovery
// every object is whole (its id row, its backup row and, when it had one,
// its expiring row) or entirely gone, and the deletion run again finishes.
constexpr int kFsKillInactive = 1500, kFsKillActive = 1500;

void AddFsKillObjects(std::vector<Obj>* objs) {
  for (int i = 0; i < kFsKillInactive; ++i)
    objs->push_back({static_cast<uint64_t>(100 + i), 1, 3, kA, kCgA, "i" + std::to_string(i), 1, 2, 1, false});
  for (int i = 0; i < kFsKillActive; ++i)
    objs->push_back({static_cast<uint64_t>(100 + kFsKillInactive + i), 1, 3, kA, kCgA, "a" + std::to_string(i), 0,
                     1, 0, false});
}

// Deletes file space 3 of node 5: the thread's result and the objects it
// counted (the process number in *process when asked).
int DeleteFs3(int32_t* deleted, bool waitForIt = true) {
  imFSDeletionParms* p = imAllocFSDeletionParms();
  if (p == nullptr) return -1;
  p->nodeId = kNode;
  std::snprintf(p->nodeName, sizeof p->nodeName, "NODE5");
  std::snprintf(p->displayName, sizeof p->displayName, "/fs3");
  p->delBackup = p->delArchive = 1;
  p->fsId = 3;
  p->waiter = 1;
  int32_t process = 0;
  int thread = 0;
  if (imStartFSDeletion(p, "DELETE FILESPACE", &process, &thread) != 0) {
    imFreeFSDeletionParms(p);
    return -1;
  }
  if (!waitForIt) {
    // The child: tell the parent once a batch has committed, then wait
    // for the kill.
    for (int i = 0; i < 60000; ++i) {
      int32_t count = 0;
      imQueryFSDeletionCounts(process, p, &count, nullptr);
      if (count > 0) {
        std::printf("FSDEL-COMMITTED %d\n", static_cast<int>(count));
        std::fflush(stdout);
        break;
      }
      pkDelayThread(1);
    }
    const pid_t parent = getppid();
    for (int i = 0; i < 12000 && getppid() == parent; ++i) pkDelayThread(5);
    _exit(8);
  }
  pkJoinThread(thread);
  int result = p->result;
  *deleted = p->deleted;
  imFreeFSDeletionParms(p);
  return result;
}

class FsDeletionKill : public ExpirationRuns {};

TEST_F(FsDeletionKill, AKilledDeletionLeavesObjectsWholeOrGoneAndARerunFinishes) {
  std::vector<Obj> objs;
  objs.push_back({1, 1, 1, kA, kCgA, "other", 3, 2, 1, false});
  AddFsKillObjects(&objs);
  Seed(objs);
  const std::set<uint64_t> expiring = Expiration::Ids("Expiring.Objects", 6);
  imTerm();
  tbSetBackendVector(nullptr);
  HaltEngine();
  DbObjTerm();
  zoztest::ProcOptions options;
  options.setEnv = {{"ZOZ_IM_FSDEL_CHILD", dir_.path()}, {"TMPDIR", dir_.path()}};
  auto process = zoztest::StartTestChild("FsDeletionKillChild.Run", options);
  bool marked = process->waitForOutput("FSDEL-COMMITTED", 60000);
  process->signal(SIGKILL);
  zoztest::ProcResult result = process->wait(20000);
  ASSERT_TRUE(marked) << zoztest::Describe(result);
  ASSERT_EQ(result.signal, SIGKILL) << zoztest::Describe(result);
  RestartEngine();
  MountLocalTables();
  ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);

  const int total = kFsKillInactive + kFsKillActive;
  auto expectWholeOrGone = [&](int* gone) {
    std::set<uint64_t> ids = Expiration::Ids("Object.Ids", 0), bk = Expiration::Ids("Backup.Objects", 7),
                       ex = Expiration::Ids("Expiring.Objects", 6);
    *gone = 0;
    for (int i = 0; i < total; ++i) {
      uint64_t id = static_cast<uint64_t>(100 + i);
      bool a = ids.count(id) != 0, b = bk.count(id) != 0, c = ex.count(id) != 0;
      EXPECT_TRUE(a == b && c == (a && expiring.count(id) != 0)) << "object " << id << ": " << a << b << c;
      *gone += a ? 0 : 1;
    }
    EXPECT_EQ(ids.count(1), 1u) << "another file space's object went";
  };
  int gone = 0;
  expectWholeOrGone(&gone);
  EXPECT_GT(gone, 0) << "the committed batch was undone";
  EXPECT_LT(gone, total) << "the kill came after the deletion";

  int32_t deleted = 0;
  ASSERT_EQ(DeleteFs3(&deleted), 0);
  EXPECT_EQ(deleted, total - gone);
  expectWholeOrGone(&gone);
  EXPECT_EQ(gone, total);
}

class FsDeletionKillChild : public imkill::KilledChild {};

TEST_F(FsDeletionKillChild, Run) {
  const char* dir = std::getenv("ZOZ_IM_FSDEL_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the killed file-space deletion test's child";
  StartEngine(dir, "IMFS");
  PackedDate now{};
  LocalDate(&now);
  if (admInitPart1(0, now) != 0 || procInit() != 0) _exit(5);
  if (pmInit(-1) != 0 || imInit(0, 0, 0, 0, 0, 0) != 0) _exit(6);
  int32_t deleted = 0;
  DeleteFs3(&deleted, false);
  _exit(9);
}

}  // namespace
