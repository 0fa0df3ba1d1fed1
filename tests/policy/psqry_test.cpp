// The active policy set answer: tagged items decoded field by field, the
// 32736-byte limit and the chain of further buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/pk.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "tests/database/db_test_support.h"
#include "tests/policy/pm_cache_fixture.h"

namespace {

// One decoded item. Decode fills either data or children, never both: a group code gets children,
// every other code gets raw bytes.
struct Item {
  uint16_t code = 0;
  std::vector<unsigned char> data;
  std::vector<Item> children;
  std::string Text() const { return std::string(data.begin(), data.end()); }
  // Folds the bytes most significant first, so 0x01 0x6D gives 1 * 256 + 109 = 365. Empty data
  // gives 0 and the width is lost, which is why some tests check data.size() as well.
  uint32_t Number() const {
    uint32_t v = 0;
    for (unsigned char b : data) v = (v << 8) | b;
    return v;
  }
};

// Codes whose content is itself a run of items. 3000 holds a class, and inside it 4000 holds a
// group of copyType 1 and 4001 one of copyType 2.
bool IsGroup(uint16_t code) { return code == 3000 || code == 4000 || code == 4001; }

// The items of `length` bytes; a malformed length fails the test.
std::vector<Item> Decode(const unsigned char* p, int length) {
  std::vector<Item> items;
  int at = 0;
  while (at < length) {
    // EXPECT only records the failure, and ASSERT cannot be used in a function that returns a
    // value. So each check is repeated as a break, which keeps the reads below inside the buffer.
    EXPECT_LE(at + 4, length);
    if (at + 4 > length) break;
    // The length counts the 4 header bytes: an item with n = 4 is valid and has no data.
    int n = static_cast<int>(GetTwo(p + at));
    Item item;
    item.code = static_cast<uint16_t>(GetTwo(p + at + 2));
    EXPECT_GE(n, 4);
    EXPECT_LE(at + n, length) << "item " << item.code;
    // With n = 0 the position would never advance, and with n from 1 to 3 the data range would end
    // before it starts.
    if (n < 4 || at + n > length) break;
    if (IsGroup(item.code))
      item.children = Decode(p + at + 4, n - 4);
    else
      item.data.assign(p + at + 4, p + at + n);
    items.push_back(std::move(item));
    at += n;
  }
  return items;
}

std::vector<uint16_t> Codes(const std::vector<Item>& items) {
  std::vector<uint16_t> codes;
  for (const Item& i : items) codes.push_back(i.code);
  return codes;
}

// The source data for one test. Fill reads it through a pointer, so it has to stay alive while
// Open runs. Groups belong to a class through className and mcId, not through nesting.
struct Policy {
  DomainDef domain{};
  PolicySetDefEx set{};
  std::vector<MgmtClassDefEx> classes;
  std::vector<CopyGroupDefEx> groups;
};

// The loader that Open hands to PmOpenByName, with the Policy as context. It adds the domain, the
// set, the classes and then the groups. Once a step fails the later ones are skipped, so the first
// nonzero code is returned.
int Fill(tmTxnDesc*, PolicyDomain* entry, int32_t, void* context) {
  auto* p = static_cast<Policy*>(context);
  int rc = pmAddCacheDomain(&p->domain, entry);
  if (rc == 0) rc = pmAddCachePolicySet(&p->set, entry);
  for (const MgmtClassDefEx& c : p->classes)
    if (rc == 0) rc = pmAddCacheMgmtClass(&c, entry);
  for (const CopyGroupDefEx& g : p->groups)
    if (rc == 0) rc = pmAddCacheCopyGroup(&g, entry);
  return rc;
}

// Copies the terminator too, so the target needs text.size() + 1 bytes: a description of 255
// characters takes 256. Nothing here checks the size.
void Copy(char* target, const std::string& text) { std::memcpy(target, text.c_str(), text.size() + 1); }

// Tests build a Policy with Make, extend it with AddClass and AddGroup, load it with Open, query
// by the handle, and finally release the handle with pmCloseDomain.
class PolicyAnswer : public pmtest::PolicyCacheFixture {
 protected:

  // defClass is stored by name only; no class is created for it. The test of an empty set relies
  // on that.
  static Policy Make(const std::string& domain, const std::string& set, const std::string& defClass) {
    Policy p;
    Copy(p.domain.domainName, domain);
    p.domain.backRetention = 30;
    p.domain.archRetention = 365;
    Copy(p.set.domainName, domain);
    Copy(p.set.setName, set);
    Copy(p.set.defMcName, defClass);
    p.set.defMcId = 15;
    p.set.activateDate = PackedDate{126, 12, 27, 9, 30, 5};
    return p;
  }
  // Takes the domain and set names from p, so Make has to come first. The id is stored as given;
  // duplicates are not checked.
  static void AddClass(Policy* p, const std::string& name, int32_t id, const std::string& description,
                       const std::string& migPool) {
    MgmtClassDefEx c{};
    Copy(c.domainName, p->domain.domainName);
    Copy(c.setName, p->set.setName);
    Copy(c.className, name);
    Copy(c.description, description);
    c.spaceMgTechnique = 3;
    c.autoMigNonUse = 0;
    c.migRequiresBkup = 1;
    c.mcId = id;
    Copy(c.migDestination, migPool);
    p->classes.push_back(c);
  }
  // Sets the same retention values for both copy types. Which of them appear is decided by the
  // query: the version limits for type 1, retVer for type 2. Only the frequency differs here, 0 or
  // 10000, so the two kinds can be told apart.
  static void AddGroup(Policy* p, const std::string& className, int32_t mcId, int16_t copyType, int32_t cgId,
                       const std::string& pool) {
    CopyGroupDefEx g{};
    Copy(g.domainName, p->domain.domainName);
    Copy(g.setName, p->set.setName);
    Copy(g.className, className);
    Copy(g.groupName, "STANDARD");
    g.copyType = copyType;
    g.frequency = copyType == 1 ? 0 : 10000;
    g.mode = 1;
    g.serialization = 2;
    g.verExists = 2;
    g.verDeleted = 1;
    g.retExtra = 30;
    g.retOnly = 60;
    g.retVer = 365;
    g.cgId = cgId;
    g.mcId = mcId;
    Copy(g.destination, pool);
    p->groups.push_back(g);
  }
  static uint32_t Open(Policy* p) {
    uint32_t handle = 0;
    EXPECT_EQ(pm::PmOpenByName(nullptr, p->domain.domainName, 5, &handle, Fill, p), 0);
    return handle;
  }
};

TEST_F(PolicyAnswer, ItemsFieldByField) {
  Policy p = Make("STANDARD", "STANDARD", "DEFAULT");
  // Replaces the date from Make, so that the answer has to encode a null date, expected as seven
  // zero bytes.
  p.set.activateDate = DATE_NONE;
  p.set.defMcId = 15;
  AddClass(&p, "DEFAULT", 15, "", "SPACEMGPOOL");
  AddGroup(&p, "DEFAULT", 15, 1, 1, "BACKUPPOOL");
  AddGroup(&p, "DEFAULT", 15, 2, 1, "ARCHIVEPOOL");
  AddClass(&p, "ARCHONLY", 16, "archives only", "SPACEMGPOOL");
  AddGroup(&p, "ARCHONLY", 16, 2, 3, "ARCHIVEPOOL");
  AddClass(&p, "BARE", 17, "no groups", "SPACEMGPOOL");
  uint32_t h = Open(&p);
  // The 0xEE filler makes a write beyond the reported length visible at the end of the test.
  std::vector<unsigned char> buffer(32760, 0xEE);
  int used = 0;
  ASSERT_EQ(pmQueryActivePolicySet(h, buffer.data(), static_cast<int>(buffer.size()), &used, nullptr, nullptr, ""),
            0);
  std::vector<Item> items = Decode(buffer.data(), used);
  ASSERT_EQ(Codes(items), (std::vector<uint16_t>{2010, 2020, 2030, 2040, 2050, 2060, 2070, 2080, 3000, 3000, 3000}));
  EXPECT_EQ(items[0].Text(), "STANDARD");
  EXPECT_EQ(items[1].Text(), "STANDARD");
  EXPECT_EQ(items[2].data, std::vector<unsigned char>(7, 0)) << "a null activation date";
  EXPECT_EQ(items[3].Text(), "DEFAULT");
  EXPECT_EQ(items[4].data.size(), 4u);
  EXPECT_EQ(items[4].Number(), 1u) << "the default class is always 1";
  EXPECT_EQ(items[5].Number(), 2u);
  EXPECT_EQ(items[6].data.size(), 2u);
  EXPECT_EQ(items[6].Number(), 30u);
  EXPECT_EQ(items[7].Number(), 365u);

  // The order on the wire, not numeric order: 3030, the description, comes before 3020, the class
  // id.
  const std::vector<uint16_t> classCodes = {3010, 3030, 3020, 3040, 3050, 3060, 3070, 3080, 3085, 3090};
  const Item& def = items[8];
  std::vector<uint16_t> withGroups = classCodes;
  withGroups.push_back(4000);
  withGroups.push_back(4001);
  ASSERT_EQ(Codes(def.children), withGroups);
  EXPECT_EQ(def.children[0].Text(), "DEFAULT");
  EXPECT_TRUE(def.children[1].data.empty()) << "an empty description item";
  // The class item carries the real id 15, while item 2050 above gives 1 for the same default
  // class.
  EXPECT_EQ(def.children[2].Number(), 15u);
  EXPECT_EQ(def.children[3].data, std::vector<unsigned char>{3});
  EXPECT_EQ(def.children[4].data.size(), 2u);
  EXPECT_EQ(def.children[5].data, std::vector<unsigned char>{1});
  EXPECT_EQ(def.children[6].Text(), "SPACEMGPOOL");
  EXPECT_EQ(def.children[7].data, std::vector<unsigned char>{0}) << "no storage agent: no LAN-free path";
  // Indexes 0 to 9 are the class's own fields, so the groups start at 10, backup before archive.
  const Item& backup = def.children[10];
  ASSERT_EQ(Codes(backup.children), (std::vector<uint16_t>{4010, 4020, 4030, 4040, 4050, 4060, 4070, 4090, 4100,
                                                           4110, 4120, 4125, 4130}));
  EXPECT_EQ(backup.children[0].Text(), "STANDARD");
  EXPECT_EQ(backup.children[1].Number(), 1u);
  EXPECT_EQ(backup.children[3].Number(), 2u);
  EXPECT_EQ(backup.children[4].Number(), 1u);
  EXPECT_EQ(backup.children[5].Number(), 30u);
  EXPECT_EQ(backup.children[6].Number(), 60u);
  EXPECT_EQ(backup.children[7].data, std::vector<unsigned char>{2});
  EXPECT_EQ(backup.children[8].data, std::vector<unsigned char>{1});
  EXPECT_EQ(backup.children[9].Text(), "BACKUPPOOL");
  const Item& archive = def.children[11];
  // The archive group has the single item 4080 where the backup group has 4040 to 4070, so later
  // indexes shift by three: the destination is child 6 here and child 9 there.
  ASSERT_EQ(Codes(archive.children),
            (std::vector<uint16_t>{4010, 4020, 4030, 4080, 4090, 4100, 4110, 4120, 4125, 4130}));
  EXPECT_EQ(archive.children[2].Number(), 10000u);
  EXPECT_EQ(archive.children[3].Number(), 365u);
  EXPECT_EQ(archive.children[6].Text(), "ARCHIVEPOOL");

  std::vector<uint16_t> archiveOnly = classCodes;
  archiveOnly.push_back(4001);
  EXPECT_EQ(Codes(items[9].children), archiveOnly);
  EXPECT_EQ(items[9].children[1].Text(), "archives only");
  EXPECT_EQ(Codes(items[10].children), classCodes) << "a class without copy groups";
  EXPECT_EQ(buffer[static_cast<size_t>(used)], 0xEE);

  // A handle that Open did not return gives 10.
  EXPECT_EQ(pmQueryActivePolicySet(h + 1000, buffer.data(), 32760, &used, nullptr, nullptr, nullptr), 10);
  pmCloseDomain(h);
}

TEST_F(PolicyAnswer, ClassGroupsBeyondTheLimitGoIntoTheChainWhole) {
  // Names of 8 characters: 75 bytes of domain items. 60 classes with
  // names of 30 characters, descriptions of 255 and both copy groups: 578
  // bytes each.
  Policy p = Make("DOMAIN08", "SETNAME8", "CLASS008");
  std::string pool(30, 'P');
  for (int i = 0; i < 60; ++i) {
    std::string name = "CLASS" + std::string(23, 'X') + (i < 10 ? "0" : "") + std::to_string(i);
    AddClass(&p, name, 100 + i, std::string(255, 'd'), pool);
    AddGroup(&p, name, 100 + i, 1, 1, pool);
    AddGroup(&p, name, 100 + i, 2, 1, pool);
  }
  uint32_t h = Open(&p);
  // Larger than the limit on purpose, so that the limit and not the buffer size ends the answer.
  std::vector<unsigned char> buffer(40000, 0xEE);
  int used = 0;
  ASSERT_EQ(pmQueryActivePolicySet(h, buffer.data(), 40000, &used, nullptr, nullptr, "AGENT1"), 21);
  // 75 + 56 * 578 = 32443. A 57th class would make 33021, which fits in 40000 but not in 32736.
  // Classes are not split, so the rest stays unused.
  EXPECT_EQ(used, 75 + 56 * 578) << "the limit is 32736 bytes, whatever the buffer";
  std::vector<Item> items = Decode(buffer.data(), used);
  ASSERT_EQ(items.size(), 8u + 56u);
  EXPECT_EQ(GetTwo(buffer.data() + 75), 578u);

  PmPolicyBuffer chain{};
  // The result is 21 again although the remaining classes are now delivered. The code alone does
  // not tell whether the answer is complete; the chain does.
  ASSERT_EQ(pmQueryActivePolicySet(h, buffer.data(), 40000, &used, &chain, nullptr, "AGENT1"), 21);
  EXPECT_EQ(used, 75 + 56 * 578);
  ASSERT_NE(chain.data, nullptr);
  EXPECT_EQ(chain.capacity, 32768);
  EXPECT_EQ(chain.used, 4 * 578);
  EXPECT_EQ(chain.next, nullptr) << "four classes fit in one further buffer";
  std::vector<Item> rest = Decode(chain.data, chain.used);
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(Codes(rest), (std::vector<uint16_t>(4, 3000))) << "the domain items are in the first buffer only";
  EXPECT_EQ(rest[3].children[0].Text(), "CLASS" + std::string(23, 'X') + "59");
  pmFreePolicyBuffers(&chain);
  EXPECT_EQ(chain.data, nullptr);
  pmCloseDomain(h);
}

TEST_F(PolicyAnswer, ManyBuffersAndSmallAnswers) {
  Policy p = Make("DOMAIN08", "SETNAME8", "CLASS008");
  std::string pool(30, 'P');
  for (int i = 0; i < 150; ++i) {
    // 1 + 4 + 25 = 30 characters, as in the test before, so each class again takes 578 bytes.
    std::string name = "C" + std::to_string(1000 + i) + std::string(25, 'Y');
    AddClass(&p, name, 100 + i, std::string(255, 'd'), pool);
    AddGroup(&p, name, 100 + i, 1, 1, pool);
    AddGroup(&p, name, 100 + i, 2, 1, pool);
  }
  uint32_t h = Open(&p);
  std::vector<unsigned char> buffer(32760);
  int used = 0;
  PmPolicyBuffer chain{};
  ASSERT_EQ(pmQueryActivePolicySet(h, buffer.data(), 32760, &used, &chain, nullptr, nullptr), 21);
  // 56 in the first buffer, 56 in the second (no domain items there), 38.
  std::vector<int> counts;
  // Walks only the further buffers. Of the 150 classes 94 are left for them: 56 * 578 = 32368
  // fits, a 57th would need 32946, and 38 go into the last.
  for (PmPolicyBuffer* b = &chain; b != nullptr; b = b->next) {
    EXPECT_LE(b->used, 32736);
    counts.push_back(static_cast<int>(Decode(b->data, b->used).size()));
  }
  EXPECT_EQ(counts, (std::vector<int>{56, 38}));
  // Also resets the head, which is used again for the last query below.
  pmFreePolicyBuffers(&chain);

  // A buffer that cannot hold the domain's items: 21, nothing written.
  std::vector<unsigned char> small(80, 0xEE);
  // Passes 50 as the size although the vector has 80 bytes: less than the 75 the domain items
  // need, with spare bytes to show any overrun.
  EXPECT_EQ(pmQueryActivePolicySet(h, small.data(), 50, &used, nullptr, nullptr, nullptr), 21);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(small, std::vector<unsigned char>(80, 0xEE));
  pmCloseDomain(h);

  // The set names a default class that is never added. The query still succeeds and returns just
  // the eight domain items.
  Policy empty = Make("EMPTY", "ACTIVE1", "NONE");
  uint32_t e = Open(&empty);
  ASSERT_EQ(pmQueryActivePolicySet(e, buffer.data(), 32760, &used, &chain, nullptr, nullptr), 0);
  EXPECT_EQ(Codes(Decode(buffer.data(), used)),
            (std::vector<uint16_t>{2010, 2020, 2030, 2040, 2050, 2060, 2070, 2080}));
  EXPECT_EQ(chain.data, nullptr) << "no chain when everything fits";
  pmCloseDomain(e);
}

}  // namespace
