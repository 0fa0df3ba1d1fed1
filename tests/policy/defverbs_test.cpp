// The definition verbs of a policy load read into a cache entry being
// filled: a well-formed stream fills the entry, and every malformed verb (a
// text past the verb, a text over its field, a copy group before its class,
// an unknown copy type, a fixed part cut short) fails the fill with 10 and
// leaves nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/pk.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "server/defverbs.h"
#include "verb/vb.h"
#include "tests/database/db_test_support.h"
#include "tests/policy/pm_cache_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Runs one of the smBuild functions on a 4096-byte buffer and cuts the vector to the length
// returned. A zero or negative return becomes an empty vector, so a failed build shows up as a
// verb with no bytes.
Bytes Verb(const std::function<int(unsigned char*, int)>& build) {
  Bytes v(4096);
  int n = build(v.data(), static_cast<int>(v.size()));
  v.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return v;
}

// The name D1 has to match the one Load opens. The two retentions differ, so a mix-up of the
// fields would show: 70 is read back later as the archive grace period.
DomainDef Domain() {
  DomainDef d{};
  std::strcpy(d.domainName, "D1");
  std::strcpy(d.description, " ");
  d.backRetention = 7;
  d.archRetention = 70;
  return d;
}

PolicySetDefEx Set() {
  PolicySetDefEx s{};
  std::strcpy(s.domainName, "D1");
  std::strcpy(s.setName, "S1");
  std::strcpy(s.description, " ");
  std::strcpy(s.defMcName, "MC");
  // Id 20 and name MC agree with what Class() carries, so the set's default class is one the
  // stream defines.
  s.defMcId = 20;
  // The year counts from 1900: 126 is 2026, the value the network form of the date must show.
  s.activateDate = PackedDate{126, 12, 1, 10, 0, 0};
  return s;
}

MgmtClassDefEx Class(const char* description = "A class") {
  MgmtClassDefEx c{};
  std::strcpy(c.domainName, "D1");
  std::strcpy(c.setName, "S1");
  std::strcpy(c.className, "MC");
  std::strcpy(c.description, description);
  c.spaceMgTechnique = 1;
  c.autoMigNonUse = 5;
  c.migRequiresBkup = 2;
  c.mcId = 20;
  std::strcpy(c.migDestination, "MIGPOOL");
  return c;
}

// The set name stays empty from the zero initialisation, which the packing test relies on. The
// class id is a parameter because the same group is also fed under class id 1.
CopyGroupDefEx Group(int16_t type, int32_t mcId) {
  CopyGroupDefEx g{};
  std::strcpy(g.domainName, "D1");
  std::strcpy(g.className, "MC");
  std::strcpy(g.groupName, "STANDARD");
  g.copyType = type;
  g.frequency = type == PM_COPY_BACKUP ? 0 : 10000;
  g.mode = 1;
  g.serialization = 2;
  // Each type fills its own retention fields and leaves the others zero. The values are all
  // different, so a reader that swaps two of them fails a comparison.
  if (type == PM_COPY_BACKUP) {
    g.verExists = 3;
    g.verDeleted = 4;
    g.retExtra = 5;
    g.retOnly = 6;
  } else {
    g.retVer = 99;
  }
  g.cgId = 1;
  g.mcId = mcId;
  std::strcpy(g.destination, type == PM_COPY_BACKUP ? "BPOOL" : "APOOL");
  return g;
}

Bytes D(const DomainDef& d) { return Verb([&](unsigned char* o, int n) { return smBuildDomainDef(d, o, n); }); }
Bytes S(const PolicySetDefEx& s) {
  return Verb([&](unsigned char* o, int n) { return smBuildPolicySetDefEx(s, o, n); });
}
Bytes C(const MgmtClassDefEx& c) {
  return Verb([&](unsigned char* o, int n) { return smBuildMgmtClassDefEx(c, o, n); });
}
Bytes G(const CopyGroupDefEx& g) {
  return Verb([&](unsigned char* o, int n) { return smBuildCopyGroupDefEx(g, o, n); });
}

// Changes a verb: `edit` works on the bytes; the header's length follows.
Bytes Edit(Bytes v, const std::function<void(Bytes&)>& edit) {
  edit(v);
  // Set after the edit, so a verb that grew or shrank is wrong in the intended way alone: one cut
  // to 60 bytes also says 60 in its header.
  SetFour(v.data() + 8, static_cast<uint32_t>(v.size()));
  return v;
}

// The fill of an entry from a list of verbs, as smLoadDomain hands them on.
int FeedVerbs(tmTxnDesc*, PolicyDomain* entry, int32_t, void* context) {
  // The context is the address of Load's own copy of the list, which lives until the open has
  // returned.
  for (Bytes& v : *static_cast<std::vector<Bytes>*>(context)) {
    uint32_t code = SmGetVerbCode(v.data());
    // A code that is none of the first three goes to the copy group reader, so a new kind of verb
    // needs its own branch here.
    int rc = code == VERB_DomainDef        ? SmDoDomainDef(nullptr, v.data(), entry)
             : code == VERB_PolicySetDefEx ? SmDoPolicySetDefEx(nullptr, v.data(), entry)
             : code == VERB_MgmtClassDefEx ? SmDoMgmtClassDefEx(nullptr, v.data(), entry)
                                           : SmDoCopyGroupDefEx(nullptr, v.data(), entry);
    // The first failure ends the feed; the verbs after a malformed one are not read.
    if (rc != 0) return rc;
  }
  return 0;
}

class DefVerbs : public pmtest::PolicyCacheFixture {
 protected:

  int Load(std::vector<Bytes> verbs, uint32_t* handle) {
    return pm::PmOpenByName(nullptr, "D1", 5, handle, FeedVerbs, &verbs);
  }
};

TEST_F(DefVerbs, AWellFormedStreamFillsTheEntryAndARepeatedGroupIsAddedOnce) {
  uint32_t h = 0;
  // Five group verbs with four distinct pairs of type and class id: (1,20) comes twice, and the
  // last two put the same groups under class id 1.
  ASSERT_EQ(Load({D(Domain()), S(Set()), C(Class()), G(Group(1, 20)), G(Group(2, 20)), G(Group(1, 20)),
                  G(Group(1, 1)), G(Group(2, 1))},
                 &h),
            0);
  char text[PM_NAME_SIZE];
  EXPECT_EQ(pmGetCacheMcName(h, 1, text), 0);
  EXPECT_STREQ(text, "MC");
  for (int32_t mc : {20, 1}) {
    EXPECT_EQ(pmGetDestination(h, mc, 1, PM_COPY_ARCHIVE, text), 0) << mc;
    EXPECT_STREQ(text, "APOOL");
    int16_t a = 0, b = 0;
    EXPECT_EQ(pmGetBackupRetention(h, mc, 1, &a, &b), 0) << mc;
    // The values are retExtra and retOnly of the backup group, 5 and 6, found under class id 20
    // and under id 1 alike.
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 6);
  }
  int16_t grace = 0;
  // Asked with class id 2, which no verb defines, the call gives the domain's archRetention of 70.
  EXPECT_EQ(pmGetArchiveRetention(h, 2, 0, &grace), 0);
  EXPECT_EQ(grace, 70);
  EXPECT_EQ(pmGetSpaceMgDest(h, 20, nullptr), 0);
  // The serving side's records of the entry give the same verbs back.
  MgmtClassDefEx* classes = nullptr;
  int count = 0;
  ASSERT_EQ(pmGetCacheMgmtClass(&classes, h, &count), 0);
  ASSERT_EQ(count, 1);
  // Both sides are built into verbs and compared as bytes, so the comparison covers what the verb
  // carries and leaves out list links and padding.
  EXPECT_EQ(C(*classes), C(Class()));
  CopyGroupDefEx* groups = nullptr;
  ASSERT_EQ(pmGetCachedCopyGroups(classes, h, &groups), 0);
  int n = 0;
  for (CopyGroupDefEx* g = groups; g != nullptr; g = g->next) ++n;
  EXPECT_EQ(n, 4) << "backup, archive and the two copies under class id 1";
  EXPECT_EQ(G(*groups), G(Group(1, 20)));
  pmFreeCopyGroupList(groups);
  pmFreeMgmtClassList(classes);
  pmCloseDomain(h);
}

TEST_F(DefVerbs, EveryMalformedVerbFailsTheFill) {
  const std::string name31(31, 'N');
  const std::string descr255(255, 'x');
  struct Case {
    const char* what;
    std::vector<Bytes> verbs;
  };
  // Each text has a two-byte offset into the variable area followed by a two-byte length. In the
  // domain verb the name uses bytes 12 and 14, the description 16 and 18. The cases change these
  // numbers directly, because the structures could not hold the oversized texts.
  const std::vector<Case> cases = {
      {"a text past the verb", {Edit(D(Domain()), [](Bytes& v) { SetTwo(v.data() + 18, 200); })}},
      {"a text offset past the verb", {Edit(D(Domain()), [](Bytes& v) { SetTwo(v.data() + 12, 0xFFFF); })}},
      {"a domain name of 31 bytes",
       {Edit(D(Domain()),
             [&](Bytes& v) {
               // The name becomes the 31 bytes before the description.
               v.insert(v.begin() + SM_DOMAINDEF_FIXED + 2, name31.begin(), name31.end() - 2);
               // Twenty-nine N's were inserted after "D1", which makes a name of 31 bytes. The
               // description's offset moves from 2 to 31 with it, so the name's length is the one
               // thing wrong.
               SetTwo(v.data() + 14, 31);
               SetTwo(v.data() + 16, 31);
             })}},
      {"an empty domain name", {Edit(D(Domain()), [](Bytes& v) { SetTwo(v.data() + 14, 0); })}},
      {"a description of 256 bytes",
       {D(Domain()), S(Set()), Edit(C(Class(descr255.c_str())), [](Bytes& v) {
          // One byte more for the description; the destination follows it.
          SetTwo(v.data() + 27, 256);
          v.push_back('x');
        })}},
      {"a class name of 31 bytes", {D(Domain()), S(Set()), Edit(C(Class()), [&](Bytes& v) {
                                      // The offset is the current end of the variable area, so it
                                      // has to be taken before the name is appended there.
                                      SetTwo(v.data() + 21, static_cast<uint32_t>(v.size()) -
                                                                SM_MGMTCLASSDEFEX_FIXED);
                                      SetTwo(v.data() + 23, 31);
                                      v.insert(v.end(), name31.begin(), name31.end());
                                    })}},
      {"a copy group before its class", {D(Domain()), S(Set()), G(Group(1, 20)), C(Class())}},
      {"a copy group of an unknown class", {D(Domain()), S(Set()), C(Class()), G(Group(1, 21))}},
      {"an unknown copy type",
       {D(Domain()), S(Set()), C(Class()), Edit(G(Group(1, 20)), [](Bytes& v) { SetTwo(v.data() + 29, 2); })}},
      {"a fixed part cut short",
       {D(Domain()), S(Set()), C(Class()), Edit(G(Group(1, 20)), [](Bytes& v) { v.resize(60); })}},
      {"a date that is no date",
       {D(Domain()), Edit(S(Set()), [](Bytes& v) { v[35] = 13; })}},
  };
  for (const Case& c : cases) {
    // Starts at 99 so that the zero checked below proves the failed open wrote the handle.
    uint32_t h = 99;
    std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(Load(c.verbs, &h), PM_FAILED) << c.what; });
    EXPECT_EQ(h, 0u) << c.what;
    EXPECT_EQ(pm::PmCacheEntryCount(), 0u) << c.what << ": the failed entry is released";
    EXPECT_FALSE(text.empty()) << c.what << ": a diagnostic";
  }
  // After all of them a good stream still loads.
  uint32_t h = 0;
  ASSERT_EQ(Load({D(Domain()), S(Set()), C(Class())}, &h), 0);
  pmCloseDomain(h);
}

TEST_F(DefVerbs, TheCopyTypeTravelsAsZeroAndOneAndTextsArePacked) {
  Bytes backup = G(Group(PM_COPY_BACKUP, 20));
  Bytes archive = G(Group(PM_COPY_ARCHIVE, 20));
  // In memory backup is 1 and archive is 2; the verb carries 0 and 1. That is why the value 2 at
  // byte 29 serves as the unknown type above.
  EXPECT_EQ(GetTwo(backup.data() + 29), 0);
  EXPECT_EQ(GetTwo(archive.data() + 29), 1);
  EXPECT_EQ(backup[12], 0);
  // Domain "D1" first in the variable area at 75, then the empty set name,
  // class "MC", group "STANDARD", destination "BPOOL".
  EXPECT_EQ(GetTwo(backup.data() + 13), 0);
  EXPECT_EQ(GetTwo(backup.data() + 15), 2);
  EXPECT_EQ(GetTwo(backup.data() + 19), 0);
  // The class name's offset is 2 because the empty set name before it takes no bytes.
  EXPECT_EQ(GetTwo(backup.data() + 21), 2);
  // The texts stand end to end without terminators, 17 bytes here; their lengths come from the
  // fixed part alone.
  EXPECT_EQ(std::string(backup.begin() + SM_COPYGROUPDEFEX_FIXED, backup.end()), "D1MCSTANDARDBPOOL");
  EXPECT_EQ(GetFour(backup.data() + 8), backup.size());
  EXPECT_EQ(GetFour(backup.data() + 4), static_cast<uint32_t>(VERB_CopyGroupDefEx));
  CopyGroupDefEx read{};
  ASSERT_EQ(smReadCopyGroupDefEx(archive.data(), static_cast<int>(archive.size()), &read), 0);
  EXPECT_EQ(read.copyType, PM_COPY_ARCHIVE);
  EXPECT_EQ(read.retVer, 99);
  EXPECT_EQ(read.frequency, 10000);
  EXPECT_STREQ(read.destination, "APOOL");
  // The activation date travels as the 7-byte network date.
  Bytes set = S(Set());
  // The year 126 became 2026 in two bytes. The month follows at byte 35, the byte the malformed
  // date case sets to 13.
  EXPECT_EQ(GetTwo(set.data() + 33), 2026);
  PolicySetDefEx back{};
  ASSERT_EQ(smReadPolicySetDefEx(set.data(), static_cast<int>(set.size()), &back), 0);
  EXPECT_EQ(back.activateDate.mon, 12);
  EXPECT_EQ(back.defMcId, 20);
}

}  // namespace
