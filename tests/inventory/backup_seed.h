// Backup versions seeded with the table calls and the queries over them that
// must give the same responses in the server role and in the storage agent
// (where every table call goes to the database server).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "inventory/im.h"
#include "inventory/im_access.h"
#include "inventory/im_bkqry.h"
#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "table/tb.h"

namespace bkseed {

inline ColumnVector Str(const char* text) { return tbStringColumn(text); }
inline ColumnVector Int32(int32_t value) { return tbInt32Column(value); }

inline std::string Enc(std::string pattern) {
  for (char& c : pattern) {
    if (c == '*') c = 24;
    if (c == '?') c = 25;
  }
  return pattern;
}

inline PackedDate Day(int month, int day) {
  return PackedDate{126, static_cast<uint8_t>(month), static_cast<uint8_t>(day), 12, 0, 0};
}

struct Version {
  uint32_t id;
  int32_t node, fs;
  int state, type;
  std::string hl, ll;
  PackedDate ins;
  PackedDate deact;  // year 0: none (active), or marked with zero bytes when `marked`
  std::string owner = "ann";
  uint64_t size = 100;
  bool marked = false;
};

// What a response says: state, type, names and the id's low word.
using Seen = std::tuple<int, int, std::string, std::string, uint32_t>;

// Runs `body` in a transaction and commits it: true when the commit did.
inline bool InTxn(const std::function<void(tmTxnDesc*)>& body) {
  tmTxnDesc* t = nullptr;
  EXPECT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
  if (t == nullptr) return false;
  body(t);
  if (::testing::Test::HasFatalFailure()) {
    tmAbort(t);
    return false;
  }
  int rc = tmEnd(t);
  EXPECT_EQ(rc, 0);
  return rc == 0;
}

// The rows of "Backup.Groups": node, file space, group id, member id.
using GroupRow = std::tuple<int32_t, int32_t, uint64_t, uint64_t>;
inline std::set<GroupRow> GroupRows() {
  std::set<GroupRow> rows;
  InTxn([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Backup.Groups", &h), 0);
    ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
    ColumnVector row[4];
    unsigned char buffer[128];
    while (tbFetchNext(h, row, buffer, sizeof buffer) == 0)
      rows.insert({tbIntColumn(row[0], 0), tbIntColumn(row[1], 0), im::GetInt64(row[2]), im::GetInt64(row[3])});
  });
  return rows;
}

// A node row with the node's inventory counters and policy domain.
inline void AddNode(const char* name, int32_t id) {
  ASSERT_TRUE(InTxn([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Nodes", &h), 0);
    ColumnVector row[48]{};
    row[0] = Str(name);
    row[1] = Int32(id);
    row[28] = tbInt16Column(1);
    ASSERT_EQ(tbInsert(h, row), 0);
    ASSERT_EQ(imAddNodeId(t, id), 0);
    ASSERT_EQ(pmAddNodeId(t, id, "STANDARD"), 0);
  }));
}

inline void Seed(const std::vector<Version>& versions) {
  ASSERT_TRUE(InTxn([&](tmTxnDesc* t) {
    TableHandle *ids = nullptr, *bk = nullptr;
    ASSERT_EQ(tbOpen(t, "Object.Ids", &ids), 0);
    ASSERT_EQ(tbOpen(t, "Backup.Objects", &bk), 0);
    for (const Version& v : versions) {
      ColumnVector row[19]{};
      row[0] = tbInt64Column(0, v.id);
      im::Int16(row[1], 1);
      row[2] = Int32(v.node);
      row[3] = Int32(v.fs);
      im::Int8(row[4], static_cast<uint8_t>(v.type));
      row[5] = Str(v.hl.c_str());
      row[6] = Str(v.ll.c_str());
      row[7] = Int32(1);
      im::Int64(row[8], v.size);
      ASSERT_EQ(tbInsert(ids, row), 0);
      ColumnVector b[19]{};
      unsigned char ins[6], deact[6] = {0, 0, 0, 0, 0, 0};
      b[0] = Int32(v.node);
      b[1] = Int32(v.fs);
      im::Int8(b[2], static_cast<uint8_t>(v.state));
      im::Int8(b[3], static_cast<uint8_t>(v.type));
      b[4] = Str(v.hl.c_str());
      b[5] = Str(v.ll.c_str());
      b[6] = Int32(1);
      b[7] = tbInt64Column(0, v.id);
      im::Date(b[8], ins, v.ins);
      if (v.marked)
        b[9] = tbBytesColumn(deact, 6);
      else if (v.deact.year != 0)
        im::Date(b[9], deact, v.deact);
      b[11] = Str(v.owner.c_str());
      b[12] = Int32(15);
      ASSERT_EQ(tbInsert(bk, b), 0);
    }
  }));
}

struct Request {
  int objState = 0, objType = 0;
  std::string hl = "*", ll = "*";
  PackedDate pit{};
  int32_t sessNode = 5;
  std::string sessOwner = "";
  int32_t fs = 1;
};
inline void Fill(BackupQuery* q, const Request& r, const std::string& hl, const std::string& ll) {
  std::memset(q, 0, sizeof *q);
  q->sessNodeId = r.sessNode;
  q->sessOwner = r.sessOwner.data();
  q->sessOwnerLength = static_cast<int32_t>(r.sessOwner.size());
  q->nodeId = 5;
  q->fsId = r.fs;
  q->objType = static_cast<uint8_t>(r.objType);
  q->objState = static_cast<uint8_t>(r.objState);
  q->hlPattern = hl.data();
  q->hlLength = static_cast<int32_t>(hl.size());
  q->llPattern = ll.data();
  q->llLength = static_cast<int32_t>(ll.size());
  q->pitDate = r.pit;
  q->restoreOrder = 1;
}
inline std::vector<Seen> RunQuery(const Request& r, int limit = 1000) {
  std::vector<Seen> seen;
  std::string hl = Enc(r.hl), ll = Enc(r.ll);
  InTxn([&](tmTxnDesc* t) {
    auto q = std::make_unique<BackupQuery>();
    Fill(q.get(), r, hl, ll);
    ASSERT_EQ(imOpenBackupQuery(t, q.get()), 0);
    int rc;
    while (static_cast<int>(seen.size()) < limit && (rc = imGetNextBackup(q.get())) == 0) {
      const BackupQueryResponse& x = q->response;
      seen.emplace_back(x.state, x.objType, std::string(x.hlName, x.hlLength), std::string(x.llName, x.llLength),
                        static_cast<uint32_t>(x.objId));
    }
    if (static_cast<int>(seen.size()) < limit) {
      EXPECT_EQ(rc, 1);
    }
    EXPECT_EQ(imCloseBackupQuery(q.get()), 0);
  });
  return seen;
}

// Nodes ALPHA (5) and BRAVO (6) with their counters and domain, and node
// 5's file spaces "/fs", "/other", "/third" and "/fourth" (1 to 4).
inline void SeedNodes() {
  AddNode("ALPHA", 5);
  AddNode("BRAVO", 6);
  ASSERT_TRUE(InTxn([&](tmTxnDesc* t) {
    for (const char* name : {"/fs", "/other", "/third", "/fourth"})
      ASSERT_EQ(imAddFs(t, 5, name, static_cast<int32_t>(std::strlen(name)), "EXT3", 4, nullptr, 0, '/', 0, 0, 0, 0,
                        0),
                0);
  }));
}

inline std::vector<uint32_t> Ids(const std::vector<Seen>& seen) {
  std::vector<uint32_t> ids;
  for (const Seen& s : seen) ids.push_back(std::get<4>(s));
  return ids;
}

// Passes in the order of their table, over versions of every type.
inline void CheckPasses() {
  // One active and one inactive version of each type under "/d", and an
  // active file under "/e".
  std::vector<Version> v;
  uint32_t id = 100;
  for (int type : {1, 2, 5, 11, 12, 16}) {
    v.push_back({id++, 5, 1, 1, type, "/d", "a" + std::to_string(type), Day(1, 5), {}});
    v.push_back({id++, 5, 1, 2, type, "/d", "a" + std::to_string(type), Day(1, 2), Day(1, 5)});
  }
  v.push_back({id++, 5, 1, 1, 2, "/e", "z", Day(1, 5), {}});
  Seed(v);
  auto pass = [](const std::vector<Seen>& seen) {
    std::vector<std::pair<int, int>> p;
    for (const Seen& s : seen) p.emplace_back(std::get<0>(s), std::get<1>(s));
    return p;
  };
  using P = std::vector<std::pair<int, int>>;
  struct Case {
    const char* what;
    Request r;
    P expected;
  } cases[] = {
      {"directories and files, both states", {0, 0, "/d*"}, P{{1, 1}, {1, 2}, {2, 1}, {2, 2}}},
      {"one type, both states", {0, 2, "/d"}, P{{1, 2}, {2, 2}}},
      {"image bases and deltas, inactive", {2, 98, "/d*"}, P{{2, 11}, {2, 12}}},
      {"every type with a prefix: a pass per state and type",
       {0, 99, "/d*"},
       P{{1, 1}, {1, 2}, {1, 5}, {1, 11}, {1, 12}, {1, 16}, {2, 1}, {2, 2}, {2, 5}, {2, 11}, {2, 12}, {2, 16}}},
      {"every type without a prefix: the file space in key order",
       {0, 99, "*"},
       P{{1, 1}, {1, 2}, {1, 2}, {1, 5}, {1, 11}, {1, 12}, {1, 16}, {2, 1}, {2, 2}, {2, 5}, {2, 11}, {2, 12}, {2, 16}}},
      {"every type of one state without a prefix", {1, 99, "*"}, P{{1, 1}, {1, 2}, {1, 2}, {1, 5}, {1, 11}, {1, 12}, {1, 16}}},
  };
  for (const Case& c : cases) EXPECT_EQ(pass(RunQuery(c.r)), c.expected) << c.what;
  // The literal prefix bounds the names.
  EXPECT_EQ(RunQuery({0, 2, "/e*"}).size(), 1u);
  EXPECT_EQ(RunQuery({1, 2, "*", "z"}).size(), 1u);
}

// One version per object at each of several dates.
inline void CheckPointInTime() {
  // In file space 2, beside the rows of the other checks.
  // f: versions inserted 1/1 (to 2/1), 2/1 (to 3/1), 3/1 (active).
  // g: inserted 1/1, deleted on the client 2/1.
  // h: active since 2/15. m: marked for expiration.
  Seed({
      {1, 5, 2, 2, 2, "/d", "f", Day(1, 1), Day(2, 1)},
      {2, 5, 2, 2, 2, "/d", "f", Day(2, 1), Day(3, 1)},
      {3, 5, 2, 1, 2, "/d", "f", Day(3, 1), {}},
      {4, 5, 2, 2, 2, "/d", "g", Day(1, 1), Day(2, 1)},
      {5, 5, 2, 1, 2, "/d", "h", Day(2, 15), {}},
      {6, 5, 2, 2, 2, "/d", "m", Day(1, 1), {}, "ann", 100, true},
  });
  struct Case {
    PackedDate pit;
    std::vector<uint32_t> expected;
  } cases[] = {
      {Day(1, 15), {4, 1}},
      {Day(2, 1), {2}},
      {Day(2, 20), {2, 5}},
      {Day(3, 2), {5, 3}},
      {PackedDate{125, 6, 1, 0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    Request r{0, 2, "/d"};
    r.fs = 2;
    r.pit = c.pit;
    std::vector<uint32_t> got = Ids(RunQuery(r));
    std::sort(got.begin(), got.end());
    std::vector<uint32_t> want = c.expected;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << static_cast<int>(c.pit.mon) << "/" << static_cast<int>(c.pit.day);
  }
  // Without a date: every version but the marked one.
  Request all{0, 2, "/d"};
  all.fs = 2;
  EXPECT_EQ(RunQuery(all).size(), 5u);
}

// A query resumed in a fresh record from saved positions goes on from them.
inline void CheckResume(int32_t fs) {
  std::vector<Version> v;
  for (uint32_t i = 0; i < 12; ++i)
    v.push_back({10 + i, 5, fs, i % 3 == 0 ? 2 : 1, 2, "/d", "n" + std::to_string(10 + i), Day(1, 1),
                 i % 3 == 0 ? Day(1, 2) : PackedDate{}});
  Seed(v);
  Request r{0, 0, "/d*"};
  r.fs = fs;
  std::vector<Seen> all = RunQuery(r);
  ASSERT_EQ(all.size(), 12u);
  for (size_t stop : {size_t{0}, size_t{3}, size_t{7}, size_t{11}}) {
    SCOPED_TRACE(stop);
    std::vector<Seen> rest;
    std::string hl = Enc(r.hl), ll = Enc(r.ll);
    ASSERT_TRUE(InTxn([&](tmTxnDesc* t) {
      auto q = std::make_unique<BackupQuery>();
      Fill(q.get(), r, hl, ll);
      ASSERT_EQ(imOpenBackupQuery(t, q.get()), 0);
      // The saved position: the entry at `stop` and its pass.
      const Seen& at = all[stop];
      std::string savedHl = std::get<2>(at), savedLl = std::get<3>(at);
      q->response.nodeId = 5;
      q->response.fsId = fs;
      q->response.state = static_cast<uint8_t>(std::get<0>(at));
      q->response.objType = static_cast<uint8_t>(std::get<1>(at));
      q->response.hlName = savedHl.data();
      q->response.hlLength = static_cast<int32_t>(savedHl.size());
      q->response.llName = savedLl.data();
      q->response.llLength = static_cast<int32_t>(savedLl.size());
      ASSERT_EQ(imResetNextBackup(q.get(), static_cast<uint8_t>(std::get<0>(at))), 0);
      while (imGetNextBackup(q.get()) == 0) {
        const BackupQueryResponse& x = q->response;
        rest.emplace_back(x.state, x.objType, std::string(x.hlName, x.hlLength), std::string(x.llName, x.llLength),
                          static_cast<uint32_t>(x.objId));
      }
      imCloseBackupQuery(q.get());
    }));
    EXPECT_EQ(rest, std::vector<Seen>(all.begin() + static_cast<long>(stop), all.end()))
        << "the query goes on from the saved entry";
  }
}

// A node's own directories, its owners' files, other nodes through a rule.
inline void CheckAccess(int32_t fs) {
  Seed({
      {31, 5, fs, 1, 1, "/d", "dir", Day(1, 1), {}, "ann"},
      {32, 5, fs, 1, 2, "/d", "annfile", Day(1, 1), {}, "ann"},
      {33, 5, fs, 1, 2, "/d", "bobfile", Day(1, 1), {}, "bob"},
  });
  struct Case {
    const char* what;
    int32_t sessNode;
    std::string owner;
    std::vector<uint32_t> expected;
  } before[] = {
      {"the node's every owner", 5, "", {31, 32, 33}},
      {"one owner sees the node's directories and their own files", 5, "bob", {31, 33}},
      {"another node sees nothing", 6, "", {}},
  };
  for (const Case& c : before) {
    Request r{0, 0, "/d"};
    r.fs = fs;
    r.sessNode = c.sessNode;
    r.sessOwner = c.owner;
    EXPECT_EQ(Ids(RunQuery(r)), c.expected) << c.what;
  }
  ASSERT_TRUE(InTxn([&](tmTxnDesc* t) {
    std::string hl = Enc("/d"), ll = Enc("ann*"), any = Enc("*");
    ImAuthRuleDef def{5, 0, hl.data(), 2, ll.data(), 4, 0};
    ASSERT_EQ(imDefineAuth(t, &def, "ann", 3, 1, "BRAVO", 5, any.data(), 1), 0);
  }));
  Request r{0, 0, "/d"};
  r.fs = fs;
  r.sessNode = 6;
  EXPECT_EQ(Ids(RunQuery(r)), (std::vector<uint32_t>{32})) << "another node through a rule";

  ASSERT_TRUE(InTxn([&](tmTxnDesc* t) {
    EXPECT_EQ(imRetrieveBackup(t, 32, 6, "BRAVO", 5, "", 0, nullptr), 0);
    EXPECT_EQ(imRetrieveBackup(t, 33, 6, "BRAVO", 5, "", 0, nullptr), 13);
    EXPECT_EQ(imRetrieveBackup(t, 33, 5, "ALPHA", 5, "bob", 3, nullptr), 0);
    EXPECT_EQ(imRetrieveBackup(t, 99, 5, "ALPHA", 5, "", 0, nullptr), 8);
  }));
}

// The responses of point-in-time and plain queries over a seeded catalogue
// of objects with several versions, deletions on the client and versions
// marked for expiration, in file space `fs`, against what the rules give:
// per pass (inactive before active with a date, active first without), the
// names in key order (descending with a date), per name the version that
// was current at the date (every version that is not marked without one),
// with its insert date and expiration date (the class keeps an extra
// version 30 days and the only one 60).
inline void CheckQueryAnswers(int32_t fs) {
  auto dayOf = [](int d) { return PackedDate{126, static_cast<uint8_t>(1 + d / 28), static_cast<uint8_t>(1 + d % 28), 12, 0, 0}; };
  std::vector<Version> seed;
  uint32_t id = 5000;
  // Object k: a type, a number of versions (1 to 6) changed every few
  // days; some deleted on the client (no active version), some with their
  // oldest version marked for expiration.
  for (int k = 0; k < 48; ++k) {
    int type = k % 5 == 0 ? 1 : 2;
    int versions = 1 + (k * 7) % 6;
    bool deleted = k % 4 == 1 || k % 12 == 6;  // k 6, 18, 30, 42: a single version, deleted
    bool marked = k % 6 == 2 && versions > 1;
    char ll[16];
    std::snprintf(ll, sizeof ll, "n%03d", k);
    std::string hl = k < 24 ? "/pa" : "/pb";
    int day = 3 + k % 9;
    for (int v = 0; v < versions; ++v) {
      int next = day + 5 + (k + v) % 11;
      bool last = v == versions - 1;
      Version x{id++, 5, fs, last && !deleted ? 1 : 2, type, hl, ll, dayOf(day), last && !deleted ? PackedDate{} : dayOf(next)};
      if (marked && v == 0) x.marked = true;
      seed.push_back(x);
      day = next;
    }
  }
  // Another file space's and another name's versions lie outside the bounds.
  seed.push_back({id++, 5, fs + 1, 1, 2, "/pa", "n000", dayOf(1), {}});
  seed.push_back({id++, 5, fs, 1, 2, "/q", "n000", dayOf(1), {}});
  Seed(seed);

  struct Answer {
    int state, type;
    std::string hl, ll;
    uint32_t id;
    PackedDate ins, expires;
  };
  auto key = [](const Version& v) { return std::tie(v.type, v.hl, v.ll); };
  auto expected = [&](const Request& r) {
    bool pit = r.pit.year != 0;
    std::vector<std::pair<int, int>> passes;
    std::vector<int> states = r.objState != 0 ? std::vector<int>{r.objState} : pit ? std::vector<int>{2, 1} : std::vector<int>{1, 2};
    std::vector<int> types = r.objType == 0 ? (pit ? std::vector<int>{2, 1} : std::vector<int>{1, 2}) : std::vector<int>{r.objType};
    for (int s : states)
      for (int t : types) passes.emplace_back(s, t);
    std::string prefix = r.hl.substr(0, r.hl.find('*'));
    std::vector<Answer> out;
    for (auto [s, t] : passes) {
      std::vector<const Version*> rows;
      for (const Version& v : seed)
        if (v.fs == fs && v.state == s && v.type == t && v.hl.compare(0, prefix.size(), prefix) == 0 &&
            (r.hl.find('*') != std::string::npos || v.hl == r.hl) && !v.marked)
          rows.push_back(&v);
      std::sort(rows.begin(), rows.end(), [&](const Version* a, const Version* b) {
        return std::tie(a->type, a->hl, a->ll, a->id) < std::tie(b->type, b->hl, b->ll, b->id);
      });
      if (pit) std::reverse(rows.begin(), rows.end());
      for (const Version* v : rows) {
        if (pit) {
          if (CmpDate(v->ins, r.pit) > 0) continue;
          if (v->state == 2 && CmpDate(v->deact, r.pit) <= 0) continue;
        }
        PackedDate expires{};
        if (v->state == 2) {
          int active = 0, inactive = 0;
          for (const Version& o : seed)
            if (o.fs == fs && key(o) == key(*v)) ++(o.state == 1 ? active : inactive);
          expires = IncrDate(v->deact, active == 0 && inactive == 1 ? 60 : 30);
        }
        out.push_back({v->state, v->type, v->hl, v->ll, v->id, v->ins, expires});
      }
    }
    return out;
  };
  auto run = [&](const Request& r) {
    std::vector<Answer> seen;
    std::string hl = Enc(r.hl), ll = Enc(r.ll);
    InTxn([&](tmTxnDesc* t) {
      auto q = std::make_unique<BackupQuery>();
      Fill(q.get(), r, hl, ll);
      q->restoreOrder = 0;
      ASSERT_EQ(imOpenBackupQuery(t, q.get()), 0);
      int rc;
      while ((rc = imGetNextBackup(q.get())) == 0) {
        const BackupQueryResponse& x = q->response;
        seen.push_back({x.state, x.objType, std::string(x.hlName, x.hlLength), std::string(x.llName, x.llLength),
                        static_cast<uint32_t>(x.objId), x.insDate, x.expiresOn});
      }
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(imCloseBackupQuery(q.get()), 0);
    });
    return seen;
  };
  int pitAnswers = 0;
  for (int day : {0, 4, 9, 17, 26, 40, 61, 90, 300}) {
    for (Request r : {Request{0, 0, "/p*"}, Request{0, 2, "/pb"}, Request{2, 2, "/p*"}, Request{1, 0, "/pa"},
                      Request{0, 1, "/p*"}}) {
      r.fs = fs;
      if (day != 300) r.pit = dayOf(day);
      SCOPED_TRACE(::testing::Message() << "day " << day << " state " << r.objState << " type " << r.objType << " "
                                        << r.hl);
      std::vector<Answer> want = expected(r), got = run(r);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::tie(got[i].state, got[i].type, got[i].hl, got[i].ll, got[i].id),
                  std::tie(want[i].state, want[i].type, want[i].hl, want[i].ll, want[i].id));
        EXPECT_EQ(CmpDate(got[i].ins, want[i].ins), 0);
        EXPECT_EQ(std::memcmp(&got[i].expires, &want[i].expires, sizeof(PackedDate)), 0);
      }
      if (day != 300) pitAnswers += static_cast<int>(got.size());
    }
  }
  EXPECT_GT(pitAnswers, 100) << "the dates find versions of both states";
}

// Point-in-time queries of node `node`'s files under "/p" in file space 8
// (seeded with ids from `base` on, by the node itself) at dates before the
// first version, between versions, at the moment of a deletion or an
// insertion and after the last: each answers, inactive versions first and
// then active ones, names descending, the version in force at the date with
// its expiration date (an extra version kept 30 days, the only one 60).
// `watch`, when given, runs each query (called with it).
inline void CheckDatedVersions(int32_t node, uint32_t base,
                               const std::function<void(const std::function<void()>&)>& watch = nullptr) {
  // "a": three inactive versions (1/1 to 2/1 to 3/1 to 4/1) and the active
  // one since 4/1; "b" deleted on the client 2/10 after two versions (1/5
  // to 1/20 to 2/10); "c" active since 2/15; "d" one version 1/1 to 1/15.
  Seed({
      {base + 1, node, 8, 2, 2, "/p", "a", Day(1, 1), Day(2, 1)},
      {base + 2, node, 8, 2, 2, "/p", "a", Day(2, 1), Day(3, 1)},
      {base + 3, node, 8, 2, 2, "/p", "a", Day(3, 1), Day(4, 1)},
      {base + 4, node, 8, 1, 2, "/p", "a", Day(4, 1), {}},
      {base + 5, node, 8, 2, 2, "/p", "b", Day(1, 5), Day(1, 20)},
      {base + 6, node, 8, 2, 2, "/p", "b", Day(1, 20), Day(2, 10)},
      {base + 7, node, 8, 1, 2, "/p", "c", Day(2, 15), {}},
      {base + 8, node, 8, 2, 2, "/p", "d", Day(1, 1), Day(1, 15)},
  });
  if (::testing::Test::HasFatalFailure()) return;
  auto extra = [](PackedDate deact) { return IncrDate(deact, 30); };
  auto only = [](PackedDate deact) { return IncrDate(deact, 60); };
  const PackedDate none{};
  struct Answer {
    uint32_t id;
    PackedDate expires;
  };
  struct Case {
    const char* what;
    PackedDate pit;
    std::vector<Answer> expected;
  } cases[] = {
      {"before the first version", PackedDate{126, 1, 1, 11, 0, 0}, {}},
      {"between versions, d the only one",
       Day(1, 10),
       {{base + 8, only(Day(1, 15))}, {base + 5, extra(Day(1, 20))}, {base + 1, extra(Day(2, 1))}}},
      {"b's second version, d gone", Day(1, 25), {{base + 6, extra(Day(2, 10))}, {base + 1, extra(Day(2, 1))}}},
      {"the moment b was deleted", Day(2, 10), {{base + 2, extra(Day(3, 1))}}},
      {"c inserted that moment", Day(2, 15), {{base + 2, extra(Day(3, 1))}, {base + 7, none}}},
      {"a's third version from its first moment", Day(3, 1), {{base + 3, extra(Day(4, 1))}, {base + 7, none}}},
      {"after the last: the active versions", Day(5, 1), {{base + 7, none}, {base + 4, none}}},
  };
  // Twice: the first query may load the domain, the others find it loaded.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << ", round " << round);
      std::vector<Answer> got;
      int ended = -1;
      auto query = [&] {
        InTxn([&](tmTxnDesc* t) {
          Request r{0, 2, "/p"};
          r.fs = 8;
          r.pit = c.pit;
          r.sessNode = node;
          std::string hl = Enc(r.hl), ll = Enc(r.ll);
          auto q = std::make_unique<BackupQuery>();
          Fill(q.get(), r, hl, ll);
          q->nodeId = node;
          q->restoreOrder = 0;
          ASSERT_EQ(imOpenBackupQuery(t, q.get()), 0);
          while ((ended = imGetNextBackup(q.get())) == 0)
            got.push_back(Answer{static_cast<uint32_t>(q->response.objId), q->response.expiresOn});
          EXPECT_EQ(imCloseBackupQuery(q.get()), 0);
        });
      };
      if (watch)
        watch(query);
      else
        query();
      EXPECT_EQ(ended, 1);
      ASSERT_EQ(got.size(), c.expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].id, c.expected[i].id);
        EXPECT_EQ(std::memcmp(&got[i].expires, &c.expected[i].expires, sizeof(PackedDate)), 0);
      }
    }
  }
}

// A node (7) with its inventory counters but no policy domain.
inline void AddNodeWithoutDomain() {
  ASSERT_TRUE(InTxn([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Nodes", &h), 0);
    ColumnVector row[48]{};
    row[0] = Str("CHARLIE");
    row[1] = Int32(7);
    row[28] = tbInt16Column(1);
    ASSERT_EQ(tbInsert(h, row), 0);
    ASSERT_EQ(imAddNodeId(t, 7), 0);
  }));
}

// A point-in-time query of a node without a policy domain (7, CHARLIE):
// at a date where only active versions are in force it answers them; where
// an inactive one is, it fails there (message 882), every time.
inline void CheckNodeWithoutDomain() {
  AddNodeWithoutDomain();
  Seed({
      {701, 7, 8, 2, 2, "/p", "a", Day(1, 1), Day(2, 1)},
      {702, 7, 8, 1, 2, "/p", "a", Day(2, 1), {}},
      {703, 7, 8, 1, 2, "/p", "c", Day(2, 15), {}},
  });
  if (::testing::Test::HasFatalFailure()) return;
  struct Case {
    const char* what;
    PackedDate pit;
    std::vector<uint32_t> expected;
    int ended;
  } cases[] = {
      {"only active versions in force", Day(5, 1), {703, 702}, 1},
      {"an inactive version in force", Day(1, 10), {}, IM_INTERNAL},
      {"nothing in force", PackedDate{126, 1, 1, 11, 0, 0}, {}, 1},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << ", round " << round);
      std::vector<uint32_t> got;
      int ended = -1;
      InTxn([&](tmTxnDesc* t) {
        Request r{0, 2, "/p"};
        r.fs = 8;
        r.pit = c.pit;
        r.sessNode = 7;
        std::string hl = Enc(r.hl), ll = Enc(r.ll);
        auto q = std::make_unique<BackupQuery>();
        Fill(q.get(), r, hl, ll);
        q->nodeId = 7;
        q->restoreOrder = 0;
        ASSERT_EQ(imOpenBackupQuery(t, q.get()), 0);
        while ((ended = imGetNextBackup(q.get())) == 0) got.push_back(static_cast<uint32_t>(q->response.objId));
        EXPECT_EQ(imCloseBackupQuery(q.get()), 0);
      });
      EXPECT_EQ(ended, c.ended);
      EXPECT_EQ(got, c.expected);
    }
  }
}

}  // namespace bkseed
