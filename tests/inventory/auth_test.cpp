// Client access rules and the older protocol's ids in the server role on a
// database formatted in a temporary directory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inventory/im.h"
#include "inventory/im_access.h"
#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/table/local_db_fixture.h"
#include "tests/inventory/im_local_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;

// Patterns in the tests are written with * and ?, but the rule calls take byte 24 for "any run"
// and byte 25 for "any one character". The argument is a copy, so the caller's text stays
// readable: "BOB*" comes back as four bytes, B, O, B and 24.
std::string Enc(std::string pattern) {
  for (char& c : pattern) {
    if (c == '*') c = 24;
    if (c == '?') c = 25;
  }
  return pattern;
}

// Gives each test node 5 with two file spaces. The tests address them by number, so the order of
// adding matters: /home must come first to be file space 1, and /var second to be 2.
class Rules : public imtest::StartedInventoryFixture {
 protected:
  void SetUp() override {
    StartedInventoryFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // code below would go on with an inventory that did not start.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(imAddNodeId(t, 5), 0);
      for (const char* name : {"/home", "/var"})
        ASSERT_EQ(imAddFs(t, 5, name, static_cast<int32_t>(std::strlen(name)), "EXT3", 4, nullptr, 0, '/', 0, 0, 0,
                          0, 0),
                  0);
    }));
  }

  // The flags come last and have a default, so a braced rule may leave them out. A file space of 0
  // makes the rule cover every file space of the node.
  struct Rule {
    std::string owner;
    int type;
    int32_t fs;
    std::string hl, ll, node, user;
    uint16_t flags = 0;
  };
  // Encodes the four patterns but passes the owner as it stands, since the owner is a plain name.
  // The definition holds pointers into the local strings, which live until the call has returned.
  // The result is the inventory's own code, so tests can compare refusals.
  static int Define(tmTxnDesc* t, const Rule& r) {
    std::string hl = Enc(r.hl), ll = Enc(r.ll), node = Enc(r.node), user = Enc(r.user);
    ImAuthRuleDef def{5, r.fs, hl.data(), static_cast<int32_t>(hl.size()), ll.data(), static_cast<int32_t>(ll.size()),
                      r.flags};
    return imDefineAuth(t, &def, r.owner.data(), static_cast<int32_t>(r.owner.size()), r.type, node.data(),
                        static_cast<int32_t>(node.size()), user.data(), static_cast<int32_t>(user.size()));
  }
  // The names here belong to a real object and requester, so they go in without encoding. With the
  // default nullptr the check gets no cache; a test that wants one passes its own pointer, which
  // the call may fill.
  static int Test(tmTxnDesc* t, int32_t fs, const std::string& hl, const std::string& ll, const std::string& owner,
                  int type, const std::string& node, const std::string& user, AccessRuleCache** cache = nullptr) {
    ImAuthObject o{5, fs, hl.data(), static_cast<int32_t>(hl.size()), ll.data(), static_cast<int32_t>(ll.size())};
    return ImTestAuth(t, &o, owner.data(), static_cast<int32_t>(owner.size()), type, node.data(),
                      static_cast<int32_t>(node.size()), user.data(), static_cast<int32_t>(user.size()), cache);
  }
};

TEST_F(Rules, DefineRefusesDuplicatesAndListsWhatIsStored) {
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    EXPECT_EQ(Define(t, {"ann", 1, 1, "/home/*", "*", "BOB*", "*"}), 0);
    // Flags are no part of what makes a rule distinct: owner, type, file space and patterns
    // already match the rule above. The two definitions after it differ in type or file space and
    // are accepted.
    EXPECT_EQ(Define(t, {"ann", 1, 1, "/home/*", "*", "BOB*", "*", 7}), 12) << "only the flags differ";
    EXPECT_EQ(Define(t, {"ann", 2, 1, "/home/*", "*", "BOB*", "*"}), 0) << "another type";
    EXPECT_EQ(Define(t, {"ann", 1, 0, "/home/*", "*", "BOB*", "*"}), 0) << "every file space";
    EXPECT_EQ(Define(t, {"", 1, 2, "*", "*", "*", "*"}), 0);
    EXPECT_EQ(Define(t, {"ann", 1, 9, "*", "*", "*", "*"}), 7) << "no such file space";
    EXPECT_EQ(Define(t, {std::string(65, 'o'), 1, 1, "*", "*", "*", "*"}), 19) << "an owner longer than its column";
    EXPECT_EQ(Define(t, {"ann", 1, 1, std::string(1025, 'h'), "*", "*", "*"}), 19);
  }));
  // A second transaction, so the listing reads what the first one committed. Seven of the
  // definitions concern other outcomes than these: only three accepted rules belong to "ann", and
  // the empty owner's rule must not show up among them.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    ImAuthQuery q{};
    q.nodeId = 5;
    q.owner = "ann";
    q.ownerLength = 3;
    ASSERT_EQ(imOpenAuthQuery(t, &q), 0);
    std::vector<int> numbers, types, fileSpaces;
    // Declared outside the loop because its last value is checked afterwards: 1 means the rows ran
    // out, while another code would mean the scan broke off early.
    int rc;
    while ((rc = imGetNextAuth(&q)) == 0) {
      numbers.push_back(q.rule.ruleNum);
      types.push_back(q.rule.ruleType);
      fileSpaces.push_back(q.rule.fsId);
      EXPECT_EQ(std::string(q.rule.nodePattern, q.rule.nodePatternLength), Enc("BOB*"));
    }
    EXPECT_EQ(rc, 1);
    // The duplicate was refused between the first and second accepted rules, yet the numbers have
    // no gap, so a refusal uses up no number.
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(types, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(fileSpaces, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(imCloseAuthQuery(&q), 0);

    // The filters compare stored values exactly. Of the four stored rules only the first has both
    // type 1 and file space 1; ann's rule for file space 0 is left out although it also covers
    // file space 1. Exported rules carry 0 as their number.
    ImAuthExportQuery e{};
    e.nodeId = 5;
    e.fsFilter = 1;
    e.typeFilter = 1;
    ASSERT_EQ(imOpenExportAuthQry(t, &e), 0);
    int count = 0;
    while (imGetNextExportAuth(&e) == 0) {
      EXPECT_EQ(e.rule.fsId, 1);
      EXPECT_EQ(e.rule.ruleType, 1);
      EXPECT_EQ(e.rule.ruleNum, 0);
      ++count;
    }
    EXPECT_EQ(count, 1);

    // Rules are deleted by owner and number. Once number 2 is gone, deleting it again gives the
    // same 13 as number 77, which was not assigned.
    EXPECT_EQ(imDeleteAuth(t, 5, "ann", 3, 2), 0);
    EXPECT_EQ(imDeleteAuth(t, 5, "ann", 3, 2), 13);
    EXPECT_EQ(imDeleteAuth(t, 5, "ann", 3, 77), 13);
  }));
}

TEST_F(Rules, WhoMayReadAnObject) {
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    ASSERT_EQ(Define(t, {"ann", 1, 1, "/home/ann/*", "*.txt", "BOB*", "*"}), 0);
    ASSERT_EQ(Define(t, {"ann", 2, 0, "*", "*", "CAROL", "c?"}), 0);
    ASSERT_EQ(Define(t, {"", 1, 2, "/var/*", "*", "DAVE", "*"}), 0);
  }));
  // The five refusals after the first row each change one field of that granted request, so an
  // unexpected 0 points at the field that was not compared. The later rows exercise the rule for
  // file space 0 with its "c?" user pattern, then the empty owner's rule.
  struct Case {
    const char* what;
    int32_t fs;
    const char* hl;
    const char* ll;
    const char* owner;
    int type;
    const char* node;
    const char* user;
    int expected;
  } cases[] = {
      {"the rule's names, node and type", 1, "/home/ann/docs", "a.txt", "ann", 1, "BOBBY", "u", 0},
      {"another low-level name", 1, "/home/ann/docs", "a.doc", "ann", 1, "BOBBY", "u", 13},
      {"another requesting node", 1, "/home/ann/docs", "a.txt", "ann", 1, "EVE", "u", 13},
      {"another kind of object", 1, "/home/ann/docs", "a.txt", "ann", 2, "BOBBY", "u", 13},
      {"another owner's object", 1, "/home/ann/docs", "a.txt", "zed", 1, "BOBBY", "u", 13},
      {"another file space", 2, "/home/ann/docs", "a.txt", "ann", 1, "BOBBY", "u", 13},
      {"a rule of every file space", 2, "/x", "y", "ann", 2, "CAROL", "cz", 0},
      {"the user pattern", 1, "/x", "y", "ann", 2, "CAROL", "dz", 13},
      {"the empty owner's rule opens every owner", 2, "/var/log", "m", "zed", 1, "DAVE", "u", 0},
      {"but only its own file space", 1, "/var/log", "m", "zed", 1, "DAVE", "u", 13},
  };
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    for (const Case& c : cases) {
      EXPECT_EQ(Test(t, c.fs, c.hl, c.ll, c.owner, c.type, c.node, c.user), c.expected) << c.what;
    }
  }));
}

TEST_F(Rules, ACachedGrantHoldsOnlyInTheTransactionThatReadItsRule) {
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(Define(t, {"ann", 1, 0, "/home/*", "*", "BOB", "*"}), 0); }));
  // Kept outside the transactions on purpose: the same cache is handed to a later transaction
  // after its rule has been deleted.
  AccessRuleCache* cache = nullptr;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    EXPECT_EQ(Test(t, 1, "/home/a", "f", "ann", 1, "BOB", "u", &cache), 0);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(std::string(cache->owner, cache->ownerLength), "ann");
    EXPECT_EQ(Test(t, 1, "/home/b", "g", "ann", 1, "BOB", "u", &cache), 0);
    // An object the cached patterns do not match reads the table.
    EXPECT_EQ(Test(t, 1, "/var/b", "g", "ann", 1, "BOB", "u", &cache), 13);
  }));
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(imDeleteAuth(t, 5, "ann", 3, 1), 0); }));
  // The request is the one granted first, and the cache is still passed in. Answering from it
  // would give 0; the expected 13 shows that the deletion takes effect.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    EXPECT_EQ(Test(t, 1, "/home/a", "f", "ann", 1, "BOB", "u", &cache), 13) << "a later transaction reads the rules";
  }));
  ImDestroyAuthCache(&cache);
  EXPECT_EQ(cache, nullptr);
  // The first call set the pointer to null, so this one checks that destroying an empty cache is
  // harmless.
  ImDestroyAuthCache(&cache);
}

TEST(ZeltIds, ResolveSkipsTheBytesTheProtocolCannotCarry) {
  // Bytes 2A, 3F, FA and FE are raised by one where they occur here, while a zero byte is raised
  // only in the lowest place. So 0x2A3F0000 becomes 0x2B400001: 2A to 2B, 3F to 40, the next 00
  // kept, the last 00 to 01.
  struct Case {
    uint32_t in, out;
  } cases[] = {
      {0x00000100, 0x00000101}, {0x0000002A, 0x0000002B}, {0x00003F00, 0x00004001}, {0x00000029, 0x00000029},
      {0x0000003F, 0x00000040}, {0x000000FA, 0x000000FB}, {0x000000FE, 0x000000FF}, {0x2A3F0000, 0x2B400001},
      {0x00000000, 0x00000001}, {0x00FE00FA, 0x00FF00FB},
  };
  for (const Case& c : cases) {
    int32_t id = static_cast<int32_t>(c.in);
    ResolveZeltFsId(&id);
    EXPECT_EQ(static_cast<uint32_t>(id), c.out) << std::hex << c.in;
  }
}

TEST_F(Rules, OlderProtocolFileSpacesAndObjectIds) {
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    // The counter at 0x29 hands out 0x29, then 0x2B.
    ASSERT_EQ(imSetNextFsIdZelt(t, 5, 0x29), 0);
    int32_t a = 0, b = 0;
    ASSERT_EQ(imGenerateNextFsIdZelt(t, 5, &a), 0);
    ASSERT_EQ(imGenerateNextFsIdZelt(t, 5, &b), 0);
    EXPECT_EQ(a, 0x29);
    EXPECT_EQ(b, 0x2B);
    // The counter stands one past the last id handed out: 0x2B was given instead of 0x2A, so 0x2C
    // follows.
    int32_t next = 0;
    ASSERT_EQ(imGetNextFsIdZelt(t, 5, &next), 0);
    EXPECT_EQ(next, 0x2C);
    EXPECT_EQ(imGetNextFsIdZelt(t, 77, &next), 19) << "a node without counters";

    ASSERT_EQ(imAddFsZelt(t, 5, "/old", 4, "FAT", 3, nullptr, 0, a), 0);
    EXPECT_EQ(imAddFsZelt(t, 5, "/other", 6, "FAT", 3, nullptr, 0, a), 6);
    char name[1025];
    ASSERT_EQ(imGetFsName(t, 5, a, name), 0);
    EXPECT_STREQ(name, "/old") << "the existing row is unchanged";
    // Ids no client file space may have.
    for (int32_t bad : {0, -5, IM_MAX_FS_ID + 1, IM_BACKUPSET_FS_ID})
      EXPECT_EQ(imAddFsZelt(t, 5, "/bad", 4, "FAT", 3, nullptr, 0, bad), 19) << bad;
    // Setting the counter past the limit is accepted; the refusal comes only when an id is asked
    // for.
    ASSERT_EQ(imSetNextFsIdZelt(t, 5, IM_MAX_FS_ID + 1), 0);
    EXPECT_EQ(imGenerateNextFsIdZelt(t, 5, &next), 19) << "the counter stops at the last client id";
  }));
  // A backup name with an active version (id 1.7) and two inactive ones
  // (2.7 and 0.9); an archive copy 3.7.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    TableHandle *bk = nullptr, *ar = nullptr;
    ASSERT_EQ(tbOpen(t, "Backup.Objects", &bk), 0);
    ASSERT_EQ(tbOpen(t, "Archive.Objects", &ar), 0);
    // Writes the row straight into the table, so the test chooses state and id itself. State 1 is
    // active and 2 inactive; the id is given as its high and low 32-bit halves. Columns not set
    // stay zeroed.
    auto backup = [&](int state, uint32_t high, uint32_t low) {
      ColumnVector r[19]{};
      r[0] = Int32(5);
      r[1] = Int32(1);
      im::Int8(r[2], static_cast<uint8_t>(state));
      im::Int8(r[3], 2);
      r[4] = Str("/d");
      r[5] = Str("f");
      r[6] = Int32(1);
      r[7] = localdb::Int64(high, low);
      ASSERT_EQ(tbInsert(bk, r), 0);
    };
    backup(1, 1, 7);
    backup(2, 2, 7);
    backup(2, 0, 9);
    // An archive row has no state column, so from the object type on its columns sit one place
    // lower than in the backup row.
    ColumnVector r[15]{};
    r[0] = Int32(5);
    r[1] = Int32(1);
    im::Int8(r[2], 2);
    r[3] = Str("/d");
    r[4] = Str("f");
    r[5] = Int32(1);
    r[6] = localdb::Int64(3, 7);
    ASSERT_EQ(tbInsert(ar, r), 0);
  }));
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    // The older protocol carries only the low half of an id, and the look-up finds the full one
    // from the object's names. Low half 7 fits both 1.7 and 2.7, and the active 1.7 wins.
    ImZeltKey key{5, 1, 2, "/d", 2, "f", 1, 1};
    uint64_t id = 0;
    EXPECT_EQ(imGetBackObjIdZelt(t, &key, 7, &id), 0);
    EXPECT_EQ(id, (1ull << 32) | 7) << "the active version first";
    EXPECT_EQ(imGetBackObjIdZelt(t, &key, 9, &id), 0);
    EXPECT_EQ(id, 9ull) << "an inactive version beside an active one of another id";
    // No version has low half 8. The expected 8 is the return code for "not found" and only
    // happens to equal the id asked for.
    EXPECT_EQ(imGetBackObjIdZelt(t, &key, 8, &id), 8);
    EXPECT_EQ(imGetArchObjIdZelt(t, &key, 7, &id), 0);
    EXPECT_EQ(id, (3ull << 32) | 7);
    ImZeltKey other = key;
    other.llName = "g";
    EXPECT_EQ(imGetArchObjIdZelt(t, &other, 7, &id), 8);
  }));
}

}  // namespace
