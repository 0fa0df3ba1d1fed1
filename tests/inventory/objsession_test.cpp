// Object sessions: the filters that select the objects of a backup set for a
// restore (one table of cases), the refusals of the session's creation, and
// the binding to a backup set read from the catalogue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/pk_int.h"
#include "policy/pm.h"
#include "tests/database/db_test_support.h"
#include "tests/inventory/objsession_cases.h"
#include "tests/table/local_db_fixture.h"
#include "inventory/im_objsession.h"

namespace {

using namespace objsess;

// Each row gets a session and a filter of its own and then asks Qualifies about one object. The
// results tell two refusals apart: 23 when the node or the session's owner differs, 8 when the
// object is the session's but type, owner pattern or names do not match. 0 means selected.
TEST(ObjectSessionFilters, SelectObjectsByNodeOwnerTypeAndNames) {
  struct Case {
    const char* what;
    // An empty owner leaves the choice to ownerPattern. A set owner must equal the object's owner,
    // so "ann" refuses "bob" with 23 although the pattern is "*".
    std::string owner, ownerPattern;  // of the session
    // Of the request types used here, 255 and 5 take every type, 1 takes files and 2 takes
    // directories.
    uint8_t type;                     // of the request
    // With 0 the names alone decide. 1 also takes the directory directly above the filter's path,
    // and 2 takes every directory on the way to it: for "/docs/sub/", 1 adds "/docs/" + "sub" and
    // 2 adds "/" + "docs" as well.
    int subdir;
    std::string fs, hl, ll;  // the filter, in text form
    Object object;
    int expected;
  };
  // Starts from the default object, which the first row's filter selects, and applies the row's
  // change. A row's result therefore depends only on the fields it names.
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
      {"directories only, a directory", "", "*", 2, 0, "/home", "/docs/", "*", obj([](Object& o) { o.type = 2; }), 0},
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
      {"another delimiter: the tagged pattern is not cut", "", "*", 255, 0, "/home", "\\*" + kTag, "*", obj(same), 8},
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
  // A fresh Session for each row keeps one row's filter from selecting in the next. Creation and
  // filter are asserted because a verdict means nothing without them, while a wrong verdict is
  // only expected, so the remaining rows still run.
  for (const Case& c : cases) {
    Session s;
    ASSERT_EQ(Create(&s, "ALPHA", c.owner, Enc(c.ownerPattern), c.type, c.subdir), 0) << c.what;
    ASSERT_EQ(Filter(s.os, Enc(c.fs), Enc(c.hl), Enc(c.ll)), 0) << c.what;
    EXPECT_EQ(Qualifies(s.os, c.object), c.expected) << c.what;
  }
}

TEST(ObjectSessionFilters, RefusedRequestsAndFilterReplacement) {
  Session s;
  // Type 3 is refused with 25, and a refused creation must leave the pointer null.
  EXPECT_EQ(Create(&s, "ALPHA", "", "*", 3, 0), 25);
  EXPECT_EQ(s.os, nullptr);
  // Names longer than their 64 bytes are refused, never cut.
  std::string console = dbtest::ConsoleDuring([&] {
    // 65 bytes is one more than the field holds. Node and owner are tried separately because each
    // has its own message.
    EXPECT_EQ(Create(&s, std::string(65, 'N'), "", "*", 255, 0), 19);
    EXPECT_EQ(Create(&s, "ALPHA", std::string(65, 'o'), "*", 255, 0), 19);
  });
  EXPECT_NE(console.find("The node name of an object session (65 bytes) does not fit its 64 bytes"), std::string::npos)
      << console;
  EXPECT_NE(console.find("The owner of an object session (65 bytes)"), std::string::npos) << console;
  EXPECT_EQ(s.os, nullptr);
  // Exactly 64 bytes still fit, for node and owner alike. Type 5 is kept as 255, so later checks
  // see a single value for "every type".
  ASSERT_EQ(Create(&s, std::string(64, 'N'), std::string(64, 'o'), Enc("*"), 5, 0), 0);
  EXPECT_EQ(s.os->osObjType, 255);
  Object o;
  o.node = std::string(64, 'N');
  o.owner = std::string(64, 'o');
  EXPECT_EQ(Qualifies(s.os, o), 8) << "no filter selects nothing";
  EXPECT_EQ(Qualifies(nullptr, o), 8);
  // A pattern with a zero byte cannot be kept as a text.
  console = dbtest::ConsoleDuring([&] { EXPECT_EQ(Filter(s.os, std::string("/ho\0e", 5), "*", "*"), 19); });
  EXPECT_NE(console.find("holds a zero byte"), std::string::npos) << console;
  // The object lies in "/home", so the first filter must refuse it and the second must select it.
  // Were the first filter's patterns still in use, the second verdict would be 8 as well.
  ASSERT_EQ(Filter(s.os, "/var", Enc("*"), Enc("*")), 0);
  EXPECT_EQ(Qualifies(s.os, o), 8);
  ASSERT_EQ(Filter(s.os, "/home", Enc("*"), Enc("*")), 0);
  EXPECT_EQ(Qualifies(s.os, o), 0) << "the second filter's patterns are the ones used";
  EXPECT_EQ(s.os->lastFilterIndex, 5);
  // Memory running out half way (the high-level pattern's copy) leaves no
  // filter that selects, not even with the patterns of the one before.
  pk::SetAllocFailAfterForTest(1);
  // With the limit at 1 the file space pattern still gets its copy and the next allocation fails.
  // The filter set before this one selected the object, so the 8 below shows that it is no longer
  // in force.
  console = dbtest::ConsoleDuring([&] { EXPECT_EQ(Filter(s.os, "/home", Enc("/d*"), Enc("*")), 14); });
  // -1 switches the failure off again. It has to happen before anything else allocates, or the
  // failure would reach code that is not under test.
  pk::SetAllocFailAfterForTest(-1);
  EXPECT_EQ(Qualifies(s.os, o), 8);
  Session none;
  // 0 makes the very first allocation fail, so no session comes into being and the pointer stays
  // null.
  pk::SetAllocFailAfterForTest(0);
  console = dbtest::ConsoleDuring([&] { EXPECT_EQ(Create(&none, "ALPHA", "", "*", 255, 0), 14); });
  pk::SetAllocFailAfterForTest(-1);
  EXPECT_EQ(none.os, nullptr);
  imEndObjSession(&s.os);
  EXPECT_EQ(s.os, nullptr);
  // The first call cleared the pointer, so this one passes a null session, which must be accepted
  // quietly.
  imEndObjSession(&s.os);
}

// On the server role's own catalogue.
class ObjectSessionSets : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    LocalDbFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // installation would go on without a database.
    if (HasFatalFailure()) return;
    PackedDate date{126, 12, 1, 10, 0, 0};
    // The tables must be installed and committed before pmInit and imInit start on them.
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
    // The function pointer outlives a test, so it is cleared first. The layers then end in the
    // reverse order of their start, and the database they stand on goes last.
    icSetGetObjectSetVolsFunc(nullptr);
    imTerm();
    pmTerm();
    LocalDbFixture::TearDown();
  }
};

// The steps are in BindToSets; the fixture supplies the installed catalogue and the seeded nodes
// they run on.
TEST_F(ObjectSessionSets, ASessionIsBoundOnlyToASetOfTheCatalogueWithItsVolumes) { BindToSets(); }

}  // namespace
