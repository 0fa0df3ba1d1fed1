// Object sessions: the filters that select the objects of a backup set for a
// restore (one table of cases), the refusals of the session's creation, and
// the binding to a backup set read from the catalogue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbbackup/ic.h"
#include "inventory/im.h"
#include "inventory/im_objset.h"
#include "kernel/ps.h"
#include "policy/pm.h"
#include "tests/inventory/agent_seeded.h"
#include "tests/inventory/backup_seed.h"
#include "tests/table/local_db_fixture.h"

namespace {

std::string Enc(std::string pattern) {
  for (char& c : pattern) {
    if (c == '*') c = 0x18;
    if (c == '?') c = 0x19;
  }
  return pattern;
}
const std::string kTag(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);

struct Session {
  ObjSession* os = nullptr;
  ~Session() { imEndObjSession(&os); }
};

int Create(Session* s, const std::string& node, const std::string& owner, const std::string& ownerPattern,
           uint8_t type, int subdir) {
  return imInitObjSession(nullptr, 3, nullptr, 7, 5, node.data(), static_cast<int32_t>(node.size()), owner.data(),
                          static_cast<int32_t>(owner.size()), node.data(), static_cast<int32_t>(node.size()),
                          ownerPattern.data(), static_cast<int32_t>(ownerPattern.size()), type, subdir, &s->os);
}
int Filter(ObjSession* os, const std::string& fs, const std::string& hl, const std::string& ll) {
  return imAddObjFilter(os, fs.data(), static_cast<int32_t>(fs.size()), hl.data(), static_cast<int32_t>(hl.size()),
                        ll.data(), static_cast<int32_t>(ll.size()));
}

struct Object {
  std::string node = "ALPHA", owner = "ann", fs = "/home";
  uint8_t type = 1;
  std::string hl = "/docs/", ll = "a.txt";
};
int Qualifies(ObjSession* os, const Object& o) {
  return imObjectQualifies(os, o.node.data(), static_cast<int32_t>(o.node.size()), o.owner.data(),
                           static_cast<int32_t>(o.owner.size()), o.fs.data(), static_cast<int32_t>(o.fs.size()), '/',
                           o.type, o.hl.data(), static_cast<int32_t>(o.hl.size()), o.ll.data(),
                           static_cast<int32_t>(o.ll.size()));
}

TEST(ObjectSessionFilters, SelectObjectsByNodeOwnerTypeAndNames) {
  struct Case {
    const char* what;
    std::string owner, ownerPattern;  // of the session
    uint8_t type;                     // of the request
    int subdir;
    std::string fs, hl, ll;           // the filter, in text form
    Object object;
    int expected;
  };
  auto obj = [](auto change) {
    Object o;
    change(o);
    return o;
  };
  auto same = [](Object&) {};
  const std::vector<Case> cases = {
      {"a file of the filter", "", "*", 255, 0, "/home", "/docs/", "*", obj(same), 0},
      {"another node, before any pattern", "", "*", 255, 0, "/home", "/docs/", "*",
       obj([](Object& o) { o.node = "BETA", o.fs = "/var"; }), 23},
      {"a node name that only begins alike", "", "*", 255, 0, "/home", "/docs/", "*",
       obj([](Object& o) { o.node = "ALPHA2"; }), 23},
      {"another owner than the session's", "ann", "*", 255, 0, "/home", "/docs/", "*",
       obj([](Object& o) { o.owner = "bob"; }), 23},
      {"the session's owner", "ann", "*", 255, 0, "/home", "/docs/", "*", obj(same), 0},
      {"no session owner: any owner the pattern matches", "", "b*", 255, 0, "/home", "/docs/", "*",
       obj([](Object& o) { o.owner = "bob"; }), 0},
      {"an owner the pattern does not match", "", "b*", 255, 0, "/home", "/docs/", "*", obj(same), 8},
      {"type 5 in the request takes every type", "", "*", 5, 0, "/home", "/docs/", "*",
       obj([](Object& o) { o.type = 9; }), 0},
      {"files only, a directory", "", "*", 1, 0, "/home", "/docs/", "*", obj([](Object& o) { o.type = 2; }), 8},
      {"directories only, a directory", "", "*", 2, 0, "/home", "/docs/", "*",
       obj([](Object& o) { o.type = 2; }), 0},
      {"another file space", "", "*", 255, 0, "/ho?e", "/docs/", "*", obj([](Object& o) { o.fs = "/var"; }), 8},
      {"a file space pattern", "", "*", 255, 0, "/ho?e", "/docs/", "*", obj(same), 0},
      {"another directory", "", "*", 255, 0, "/home", "/docs/", "*", obj([](Object& o) { o.hl = "/tmp/"; }), 8},
      {"another low-level name", "", "*", 255, 0, "/home", "/docs/", "*.doc", obj(same), 8},
      // "/" match-any tag: names of a file space without the tag were stored
      // without it.
      {"tagged match-any, file space without the tag", "", "*", 255, 0, "/home", "/*" + kTag, "*",
       obj([](Object& o) { o.hl = "/docs/deep/"; }), 0},
      {"tagged match-any, tagged file space, untagged name", "", "*", 255, 0, "*" + kTag, "/*" + kTag, "*",
       obj([](Object& o) { o.fs = "/home" + kTag; }), 8},
      {"tagged match-any, tagged file space and name", "", "*", 255, 0, "*" + kTag, "/*" + kTag, "*" + kTag,
       obj([](Object& o) { o.fs = "/home" + kTag, o.hl = "/docs/" + kTag, o.ll = "a" + kTag; }), 0},
      {"another delimiter: the tagged pattern is not cut", "", "*", 255, 0, "/home", "\\*" + kTag, "*", obj(same),
       8},
      // Directories on the way to the filter's directory.
      {"every level: the directory's parent", "", "*", 255, 2, "/home", "/docs/sub/", "x*",
       obj([](Object& o) { o.type = 2, o.hl = "/docs/", o.ll = "sub"; }), 0},
      {"every level: the top of the path", "", "*", 255, 2, "/home", "/docs/sub/", "x*",
       obj([](Object& o) { o.type = 2, o.hl = "/", o.ll = "docs"; }), 0},
      {"top directory: its parent", "", "*", 255, 1, "/home", "/docs/sub/", "x*",
       obj([](Object& o) { o.type = 2, o.hl = "/docs/", o.ll = "sub"; }), 0},
      {"top directory: not higher up", "", "*", 255, 1, "/home", "/docs/sub/", "x*",
       obj([](Object& o) { o.type = 2, o.hl = "/", o.ll = "docs"; }), 8},
      {"no directory mode: names only", "", "*", 255, 0, "/home", "/docs/sub/", "x*",
       obj([](Object& o) { o.type = 2, o.hl = "/docs/", o.ll = "sub"; }), 8},
      {"a file is no directory on the path", "", "*", 255, 2, "/home", "/docs/sub/", "x*",
       obj([](Object& o) { o.hl = "/docs/", o.ll = "sub"; }), 8},
  };
  for (const Case& c : cases) {
    Session s;
    ASSERT_EQ(Create(&s, "ALPHA", c.owner, Enc(c.ownerPattern), c.type, c.subdir), 0) << c.what;
    ASSERT_EQ(Filter(s.os, Enc(c.fs), Enc(c.hl), Enc(c.ll)), 0) << c.what;
    EXPECT_EQ(Qualifies(s.os, c.object), c.expected) << c.what;
  }
}

TEST(ObjectSessionFilters, RefusedRequestsAndFilterReplacement) {
  Session s;
  EXPECT_EQ(Create(&s, "ALPHA", "", "*", 3, 0), 25);
  EXPECT_EQ(s.os, nullptr);
  // Names longer than their 64 bytes are refused, never cut.
  EXPECT_EQ(Create(&s, std::string(65, 'N'), "", "*", 255, 0), 19);
  EXPECT_EQ(Create(&s, "ALPHA", std::string(65, 'o'), "*", 255, 0), 19);
  EXPECT_EQ(s.os, nullptr);
  ASSERT_EQ(Create(&s, std::string(64, 'N'), std::string(64, 'o'), Enc("*"), 5, 0), 0);
  EXPECT_EQ(s.os->osObjType, 255);
  Object o;
  o.node = std::string(64, 'N');
  o.owner = std::string(64, 'o');
  EXPECT_EQ(Qualifies(s.os, o), 8) << "no filter selects nothing";
  EXPECT_EQ(Qualifies(nullptr, o), 8);
  // A pattern with a zero byte cannot be kept as a text.
  EXPECT_EQ(Filter(s.os, std::string("/ho\0e", 5), "*", "*"), 19);
  ASSERT_EQ(Filter(s.os, "/var", Enc("*"), Enc("*")), 0);
  EXPECT_EQ(Qualifies(s.os, o), 8);
  ASSERT_EQ(Filter(s.os, "/home", Enc("*"), Enc("*")), 0);
  EXPECT_EQ(Qualifies(s.os, o), 0) << "the second filter's patterns are the ones used";
  EXPECT_EQ(s.os->lastFilterIndex, 5);
  imEndObjSession(&s.os);
  EXPECT_EQ(s.os, nullptr);
  imEndObjSession(&s.os);
}

// ---------------------------------------------------------------------------
// Binding a session to a backup set of the catalogue
// ---------------------------------------------------------------------------

constexpr uint64_t kSetId = 0x100000777ull;
const PackedDate kSetDate{126, 12, 20, 1, 2, 3};

// The volume history of the tests: two volumes for the set kSetId of
// kSetDate, none for any other.
int SetVolumes(tmTxnDesc*, PackedDate date, uint32_t high, uint32_t low, slist* volumes, char* deviceClass) {
  if ((static_cast<uint64_t>(high) << 32 | low) != kSetId || date.day != kSetDate.day) return 26;
  *volumes = AddString("VOL1", nullptr);
  *volumes = AddString("VOL2", *volumes);
  std::snprintf(deviceClass, 31, "FILECLASS");
  return 0;
}

// Backup set `name` of node ALPHA (5) with object id `objId`.
void InsertSet(const char* name, uint64_t objId) {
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
void BindToSets() {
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

// On the server role's own catalogue.
class ObjectSessionSets : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    PackedDate date{126, 12, 1, 10, 0, 0};
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(imInstall(t, date), 0);
      ASSERT_EQ(pmInstall(t, date, 0), 0);
    }));
    ASSERT_EQ(pmInit(-1), 0);
    ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
    CreateTable("Nodes", 48, 1);
    bkseed::SeedNodes();
  }
  void TearDown() override {
    icSetGetObjectSetVolsFunc(nullptr);
    imTerm();
    pmTerm();
    LocalDbFixture::TearDown();
  }
};

TEST_F(ObjectSessionSets, ASessionIsBoundOnlyToASetOfTheCatalogueWithItsVolumes) { BindToSets(); }

// In the storage agent: the node and the set's rows are read from the
// database server, this test program in the server role on loopback.
class AgentObjectSessionSets : public agentinv::SeededAgentFixture {
  void TearDown() override {
    icSetGetObjectSetVolsFunc(nullptr);
    SeededAgentFixture::TearDown();
  }
};

TEST_F(AgentObjectSessionSets, ASessionIsBoundToASetOfTheDatabaseServer) { BindToSets(); }

}  // namespace
