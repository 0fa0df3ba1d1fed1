// Object sessions in the tests: a session made from a request, a filter
// added to it, objects tested against it, and the binding of sessions to
// the backup sets of node ALPHA (5) as one table of requests, which the
// tests run on the server role's catalogue and in the storage agent.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbbackup/ic.h"
#include "inventory/im.h"
#include "inventory/im_objsession.h"
#include "inventory/im_objset.h"
#include "kernel/ps.h"
#include "tests/inventory/backup_seed.h"

namespace objsess {

using bkseed::Enc;
inline const std::string kTag(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);

struct Session {
  ObjSession* os = nullptr;
  ~Session() { imEndObjSession(&os); }
};

inline int Create(Session* s, const std::string& node, const std::string& owner, const std::string& ownerPattern,
                  uint8_t type, int subdir) {
  return imInitObjSession(nullptr, 3, nullptr, 7, 5, node.data(), static_cast<int32_t>(node.size()), owner.data(),
                          static_cast<int32_t>(owner.size()), node.data(), static_cast<int32_t>(node.size()),
                          ownerPattern.data(), static_cast<int32_t>(ownerPattern.size()), type, subdir, &s->os);
}
inline int Filter(ObjSession* os, const std::string& fs, const std::string& hl, const std::string& ll) {
  return imAddObjFilter(os, fs.data(), static_cast<int32_t>(fs.size()), hl.data(), static_cast<int32_t>(hl.size()),
                        ll.data(), static_cast<int32_t>(ll.size()));
}

struct Object {
  std::string node = "ALPHA", owner = "ann", fs = "/home";
  uint8_t type = 1;
  std::string hl = "/docs/", ll = "a.txt";
};
inline int Qualifies(ObjSession* os, const Object& o) {
  return imObjectQualifies(os, o.node.data(), static_cast<int32_t>(o.node.size()), o.owner.data(),
                           static_cast<int32_t>(o.owner.size()), o.fs.data(), static_cast<int32_t>(o.fs.size()), '/',
                           o.type, o.hl.data(), static_cast<int32_t>(o.hl.size()), o.ll.data(),
                           static_cast<int32_t>(o.ll.size()));
}

// ---------------------------------------------------------------------------
// Binding a session to a backup set of the catalogue
// ---------------------------------------------------------------------------

inline constexpr uint64_t kSetId = 0x100000777ull;
inline const PackedDate kSetDate{126, 12, 20, 1, 2, 3};

// The volume history of the tests: two volumes for the set kSetId of
// kSetDate, none for any other.
inline int SetVolumes(tmTxnDesc*, PackedDate date, uint32_t high, uint32_t low, slist* volumes, char* deviceClass) {
  if ((static_cast<uint64_t>(high) << 32 | low) != kSetId || date.day != kSetDate.day) return 26;
  *volumes = AddString("VOL1", nullptr);
  *volumes = AddString("VOL2", *volumes);
  std::snprintf(deviceClass, 31, "FILECLASS");
  return 0;
}

// Backup set `name` of node ALPHA (5) with object id `objId`.
inline void InsertSet(const char* name, uint64_t objId) {
  auto* d = static_cast<ObjectSetDesc*>(PK_ALLOC(sizeof(ObjectSetDesc)));
  ASSERT_NE(d, nullptr);
  imInitObjectSetDesc(d);
  d->nodeId = 5;
  std::snprintf(d->setName, sizeof d->setName, "%s", name);
  d->setNameLen = static_cast<int32_t>(std::strlen(name));
  std::snprintf(d->description, sizeof d->description, "weekly");
  d->descriptionLen = 6;
  d->setDate = kSetDate;
  d->setFlag = 1;
  d->objId = objId;
  d->cgId = 1;
  d->mcId = 15;
  d->retention = 30;
  d->setValue = 1;
  d->fsList = static_cast<char*>(PK_ALLOC(8));
  std::snprintf(d->fsList, 8, "/fs");
  EXPECT_TRUE(bkseed::InTxn([&](tmTxnDesc* t) { ASSERT_EQ(imInsertObjset(t, d, 100, 0), 0); }));
  PK_FREE(d->fsList);
  PK_FREE(d);
}

// The sets SET1 (with volumes) and NOVOLS (without) of node ALPHA, then a
// session bound to each request of the table, and the objects it selects
// once bound.
inline void BindToSets() {
  InsertSet("SET1", kSetId);
  InsertSet("NOVOLS", kSetId + 1);
  icSetGetObjectSetVolsFunc(SetVolumes);
  struct Case {
    const char* what;
    std::string node, set;
    uint8_t type;
    int expected;
  };
  const std::vector<Case> cases = {
      {"the set", "ALPHA", "SET1", 7, 0},
      {"another set type", "ALPHA", "SET1", 6, 25},
      {"an unknown node", "NOSUCH", "SET1", 7, 4},
      {"a node without that set", "BRAVO", "SET1", 7, 8},
      {"an unknown set", "ALPHA", "SET2", 7, 8},
      {"a set without volumes", "ALPHA", "NOVOLS", 7, 19},
      {"a set name longer than its copy", "ALPHA", std::string(65, 'S'), 7, 19},
      {"a node name longer than its copy", std::string(65, 'N'), "SET1", 7, 19},
  };
  for (const Case& c : cases) {
    Session s;
    ASSERT_EQ(Create(&s, "ALPHA", "", Enc("*"), 255, 0), 0);
    EXPECT_EQ(imInitObjectSet(nullptr, s.os, c.node.data(), static_cast<int32_t>(c.node.size()), c.set.data(),
                              static_cast<int32_t>(c.set.size()), c.type),
              c.expected)
        << c.what;
    EXPECT_EQ(imObjSetQualifies(s.os, c.node.data(), static_cast<int32_t>(c.node.size()), c.set.data(),
                                static_cast<int32_t>(c.set.size()), 7),
              c.expected == 0 ? 1 : 0)
        << c.what << ": only a bound set qualifies";
    if (c.expected != 0) continue;
    EXPECT_EQ(s.os->setNodeId, 5);
    EXPECT_EQ(s.os->setFsId, 0x3FFFFFFF);
    EXPECT_EQ((static_cast<uint64_t>(s.os->setObjId.hi) << 32) | s.os->setObjId.lo, kSetId);
    EXPECT_EQ(CmpDate(s.os->setDate, kSetDate), 0);
    EXPECT_EQ(s.os->setFlag, 1);
    ASSERT_EQ(s.os->setVolCount, 2);
    EXPECT_STREQ(s.os->setVols[1], "VOL2");
    EXPECT_EQ(imObjSetQualifies(s.os, "ALPHA", 5, "SET", 3, 7), 0);
    EXPECT_EQ(imObjSetQualifies(s.os, "BRAVO", 5, "SET1", 4, 7), 0);
    EXPECT_EQ(imObjSetQualifies(s.os, "ALPHA", 5, "SET1", 4, 6), 0);
    ASSERT_EQ(Filter(s.os, "/home", Enc("/docs/*"), Enc("*")), 0);
    Object o;
    EXPECT_EQ(Qualifies(s.os, o), 0);
    o.ll = "b.txt";
    o.hl = "/docs/deep/";
    EXPECT_EQ(Qualifies(s.os, o), 0);
    o.hl = "/doc/";
    EXPECT_EQ(Qualifies(s.os, o), 8);
  }
  icSetGetObjectSetVolsFunc(nullptr);
}

}  // namespace objsess
