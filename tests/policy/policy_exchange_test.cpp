// Policy exchanged with a configuration manager, on a real database: a
// domain sent by pmSendDomainObject over a loopback socket pair and read back
// by the project's own verb client and the verb readers; the replacement of
// a managed domain, which keeps its nodes and active set; a local domain with
// nodes that is not replaced; malformed refresh verbs refused.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "schedule/cs.h"
#include "server/defverbs.h"
#include "contract/sm.h"
#include "contract/verb.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/command/command_output.h"
#include "tests/command/sending_session.h"
#include "tests/kernel/out_test_support.h"
#include "tests/policy/policy_db_fixture.h"
#include "tests/support/verb_client.h"

namespace {

using localdb::Int32;
using localdb::Str;

// Runs policy code against a real database with the installed policy and cache in place. Each test
// defines its own domain through administrator commands, calls the policy functions inside a
// transaction, and afterwards reads the table rows back in fresh fetches. The checks therefore
// rest on stored rows, not on what the functions report. Only the first test sends anything over
// the session in link_, but SetUp builds it for every test.
class PolicyExchange : public pmtest::PolicyDbFixture {
 protected:
  void SetUp() override {
    PolicyDbFixture::SetUp();
    if (HasFatalFailure()) return;
    StartPolicy();
    // A failed ASSERT inside StartPolicy returns from StartPolicy only, so without this check
    // SetUp would go on without a policy cache.
    if (HasFatalFailure()) return;
    link_ = std::make_unique<sendtest::SendingSession>();
    ASSERT_TRUE(link_->ok());
  }
  void TearDown() override {
    // The session is closed before the base class ends the policy cache and takes down the
    // database. Left to the destructor of the fixture object, it would outlive both.
    link_.reset();
    PolicyDbFixture::TearDown();
  }

  void Define(std::initializer_list<std::string> commands) {
    // The commands run in order because later ones name objects made by earlier ones. A failing
    // command ends Define but not the calling test.
    for (const std::string& c : commands) ASSERT_EQ(cmdtest::RunCommand(c).rc, RC_OK) << c;
  }
  // A domain with one set beside its active copy, a class with both groups.
  void DefineDomain(const char* domain) {
    std::string d = domain;
    // The commands give names in lower case, while the rows hold them in upper case, so ps1 is
    // looked up as PS1. Activation comes last because it copies the set as it stands: the ACTIVE
    // set then already has class MC1, its groups and the default class.
    Define({"define domain " + d + " description=\"Sent domain\" backretention=40 archretention=400",
            "define policyset " + d + " ps1 description=\"First set\"",
            "define mgmtclass " + d + " ps1 mc1 spacemgtechnique=selective migdestination=mpool description=\"Class\"",
            "define copygroup " + d + " ps1 mc1 destination=bpool verexists=5 verdeleted=nolimit",
            "define copygroup " + d + " ps1 mc1 type=archive destination=apool retver=99",
            "assign defmgmtclass " + d + " ps1 mc1", "activate policyset " + d + " ps1"});
  }
  static int32_t Column(const char* table, std::vector<ColumnVector> key, int columns, int column) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    // A missing row gives -1 and a column without an integer gives -2, so a failed check shows
    // which of the two happened.
    if (!Fetch(table, key, columns, &row, &buffer)) return -1;
    return tbIntColumn(row[static_cast<size_t>(column)], -2);
  }
  static std::string TextOf(const char* table, std::vector<ColumnVector> key, int columns, int column) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    if (!Fetch(table, key, columns, &row, &buffer)) return "<none>";
    const ColumnVector& c = row[static_cast<size_t>(column)];
    // For a string column, value is the length and pointer the bytes. The text is copied out while
    // the local row and buffer still exist. A null column and a missing row give different
    // markers, which the tests rely on.
    return c.type == TB_COL_STRING ? std::string(static_cast<const char*>(c.pointer), c.value) : "<null>";
  }

  std::unique_ptr<sendtest::SendingSession> link_;
};

TEST_F(PolicyExchange, ASentDomainReadsBackAsDefinedWithoutTheActiveSet) {
  DefineDomain("D1");
  ASSERT_EQ(pmSendDomainObject("D1", link_->session()), 0);
  // One domain, one set, one class and two copy groups make five verbs. Sending the ACTIVE copy
  // too would add a set, a class and two groups, nine in all.
  std::vector<zoztest::Verb> verbs = link_->Received(5);
  ASSERT_EQ(verbs.size(), 5u);
  auto read = [](const zoztest::Verb& v) { return std::vector<unsigned char>(v.bytes.begin(), v.bytes.end()); };
  std::vector<unsigned char> b = read(verbs[0]);
  ASSERT_EQ(verbs[0].code(), static_cast<uint32_t>(VERB_DomainDef));
  DomainDef domain;
  ASSERT_EQ(smReadDomainDef(b.data(), static_cast<int>(b.size()), &domain), 0);
  EXPECT_STREQ(domain.domainName, "D1");
  EXPECT_STREQ(domain.description, "Sent domain");
  EXPECT_EQ(domain.backRetention, 40);
  EXPECT_EQ(domain.archRetention, 400);

  b = read(verbs[1]);
  ASSERT_EQ(verbs[1].code(), static_cast<uint32_t>(VERB_PolicySetDef));
  PolicySetDefEx set;
  ASSERT_EQ(smReadPolicySetDef(b.data(), static_cast<int>(b.size()), &set), 0);
  EXPECT_STREQ(set.setName, "PS1");
  EXPECT_STREQ(set.description, "First set");
  EXPECT_STREQ(set.defMcName, "MC1");

  b = read(verbs[2]);
  ASSERT_EQ(verbs[2].code(), static_cast<uint32_t>(VERB_MgmtClassDef));
  MgmtClassDefEx mc;
  ASSERT_EQ(smReadMgmtClassDef(b.data(), static_cast<int>(b.size()), &mc), 0);
  EXPECT_STREQ(mc.className, "MC1");
  EXPECT_STREQ(mc.setName, "PS1");
  // The keyword selective in the command is stored and sent as 2.
  EXPECT_EQ(mc.spaceMgTechnique, 2);
  EXPECT_STREQ(mc.migDestination, "MPOOL");

  // The backup group comes before the archive group, so index 3 is checked as backup and index 4
  // as archive.
  for (int i : {3, 4}) {
    b = read(verbs[static_cast<size_t>(i)]);
    ASSERT_EQ(verbs[static_cast<size_t>(i)].code(), static_cast<uint32_t>(VERB_CopyGroupDef));
    CopyGroupDefEx g;
    ASSERT_EQ(smReadCopyGroupDef(b.data(), static_cast<int>(b.size()), &g), 0);
    EXPECT_STREQ(g.setName, "PS1");
    EXPECT_STREQ(g.groupName, "STANDARD");
    if (i == 3) {
      EXPECT_EQ(g.copyType, PM_COPY_BACKUP);
      EXPECT_EQ(g.verExists, 5);
      // The keyword nolimit travels as the number 10000. The field that belongs to the other copy
      // type, retVer here and verExists for archive, reads back as 0.
      EXPECT_EQ(g.verDeleted, 10000);
      EXPECT_EQ(g.retVer, 0);
      EXPECT_STREQ(g.destination, "BPOOL");
    } else {
      EXPECT_EQ(g.copyType, PM_COPY_ARCHIVE);
      EXPECT_EQ(g.retVer, 99);
      EXPECT_EQ(g.verExists, 0);
      EXPECT_STREQ(g.destination, "APOOL");
    }
  }
  // The received definitions, added on a managed server's side, are the
  // definitions sent.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    // D1 still exists in this database, so the definitions are stored under another domain name.
    // All of them need the same new name, since the domain name is the first key column of the
    // set, class and group rows.
    std::snprintf(domain.domainName, sizeof domain.domainName, "%s", "COPY");
    std::snprintf(set.domainName, sizeof set.domainName, "%s", "COPY");
    std::snprintf(mc.domainName, sizeof mc.domainName, "%s", "COPY");
    // Parents are added before their children: domain, set, class, then groups. The null save
    // means that there is no earlier activation to carry over.
    ASSERT_EQ(pmAddDomain(t, &domain, nullptr), 0);
    ASSERT_EQ(pmAddPolicySet(t, &set), 0);
    ASSERT_EQ(pmAddMgmtClass(t, &mc), 0);
    for (int i : {3, 4}) {
      b = read(verbs[static_cast<size_t>(i)]);
      ASSERT_EQ(SmDoCopyGroupDef(t, nullptr, nullptr, nullptr), 2);  // no verb
      CopyGroupDefEx g;
      ASSERT_EQ(smReadCopyGroupDef(b.data(), static_cast<int>(b.size()), &g), 0);
      std::snprintf(g.domainName, sizeof g.domainName, "%s", "COPY");
      ASSERT_EQ(pmAddCopyGroup(t, &g), 0);
    }
  }));
  EXPECT_EQ(TextOf(pm::kDomains, {Str("COPY")}, 17, 12), ADM_CONFIG_MANAGER);
  EXPECT_EQ(TextOf(pm::kClasses, {Str("COPY"), Str("PS1"), Str("MC1")}, 15, 10), "MPOOL");
  // Column numbers count from 0. The fourth key column is the copy type, 1 for backup and 2 for
  // archive; column 10 holds verExists and column 14 retVer.
  EXPECT_EQ(Column(pm::kGroups, {Str("COPY"), Str("PS1"), Str("MC1"), admtest::Int16(1), Str("STANDARD")}, 22, 10), 5);
  EXPECT_EQ(Column(pm::kGroups, {Str("COPY"), Str("PS1"), Str("MC1"), admtest::Int16(2), Str("STANDARD")}, 22, 14),
            99);
}

// A managed domain with 3 member nodes replaced on refresh: the delete in
// mode 1 and the add with the save keep its nodes and active set; the other
// sets are received again.
TEST_F(PolicyExchange, ReplacingAManagedDomainKeepsItsNodesAndActiveSet) {
  DefineDomain("D2");
  // The member rows are inserted directly, which leaves the node count in the domain row alone.
  // The update below sets that count to 3 to match.
  for (int node : {101, 102, 103}) Insert(pm::kMembers, {Int32(node), Str("D2")});
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, pm::kDomains, &h), 0);
    ColumnVector row[17] = {};
    row[0] = Str("D2");
    row[2] = Int32(3);
    ASSERT_EQ(tbUpdate(h, row, 2), 0);
  });
  // The update passed a row whose other columns were empty. This confirms that the active set name
  // survived it, so that the same check after the replacement means something.
  const std::string activated = TextOf(pm::kDomains, {Str("D2")}, 17, 3);
  ASSERT_EQ(activated, "PS1");
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int notDeleted = -1;
    ActivationSave save;
    CsSavedSchedules* schedules = nullptr;
    // The delete fills save with the activation and the node count, and pmAddDomain takes them
    // from there. Both run in one transaction, so no committed state has nodes in a domain that is
    // gone.
    ASSERT_EQ(pmDelDomainObject(t, "D2", 1, &notDeleted, &save, &schedules), 0);
    EXPECT_EQ(schedules, nullptr);  // no scheduler tables here
    EXPECT_EQ(notDeleted, 0);
    EXPECT_EQ(save.valid, 1);
    EXPECT_EQ(save.numNodes, 3);
    // Apart from the name, the definition carries only new retentions. Whatever the row later
    // shows of nodes, active set or activation date must come from save.
    DomainDef def{};
    std::snprintf(def.domainName, sizeof def.domainName, "%s", "D2");
    def.backRetention = 50;
    def.archRetention = 500;
    ASSERT_EQ(pmAddDomain(t, &def, &save), 0);
  }));
  // The count of 3 comes from save and the retention of 50 from the new definition. The ACTIVE set
  // and its class rows survive, while PS1 is gone until it is received again.
  EXPECT_EQ(Column(pm::kDomains, {Str("D2")}, 17, 2), 3);
  EXPECT_EQ(Column(pm::kDomains, {Str("D2")}, 17, 9), 50);
  EXPECT_EQ(TextOf(pm::kDomains, {Str("D2")}, 17, 3), "PS1");
  EXPECT_EQ(TextOf(pm::kDomains, {Str("D2")}, 17, 4), "MC1");
  EXPECT_NE(TextOf(pm::kDomains, {Str("D2")}, 17, 8), "<null>");
  EXPECT_EQ(TextOf(pm::kDomains, {Str("D2")}, 17, 12), ADM_CONFIG_MANAGER);
  EXPECT_EQ(TextOf(pm::kSets, {Str("D2"), Str("ACTIVE")}, 11, 3), "MC1");
  EXPECT_EQ(TextOf(pm::kSets, {Str("D2"), Str("PS1")}, 11, 3), "<none>");
  EXPECT_EQ(TextOf(pm::kClasses, {Str("D2"), Str("ACTIVE"), Str("MC1")}, 15, 10), "MPOOL");

  // A save whose date bytes are all 255 leaves the activation date null.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    ActivationSave save;
    CsSavedSchedules* schedules = nullptr;
    ASSERT_EQ(pmDelDomainObject(t, "D2", 1, nullptr, &save, &schedules), 0);
    // This must follow the delete, which fills save; only the date is then changed. The date was
    // not null after the first replacement, so a null afterwards is the effect of these bytes.
    std::memset(save.activateDate, 0xFF, sizeof save.activateDate);
    DomainDef def{};
    std::snprintf(def.domainName, sizeof def.domainName, "%s", "D2");
    ASSERT_EQ(pmAddDomain(t, &def, &save), 0);
  }));
  EXPECT_EQ(TextOf(pm::kDomains, {Str("D2")}, 17, 8), "<null>");
}

// A local domain of the received name that has nodes is not replaced.
TEST_F(PolicyExchange, ALocalDomainWithNodesStaysAsItWas) {
  DefineDomain("D3");
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, pm::kDomains, &h), 0);
    ColumnVector row[17] = {};
    row[0] = Str("D3");
    // Only the count in the domain row is set and no member rows are inserted, so it is this count
    // that keeps the domain from being replaced.
    row[2] = Int32(2);
    ASSERT_EQ(tbUpdate(h, row, 2), 0);
  });
  // Taken before the call so that older console text cannot satisfy the search for the message.
  // Console text and captured standard output are joined, so the message may arrive by either way.
  size_t mark = dbtest::Console::Get().mark();
  std::string out;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    int notDeleted = 0;
    // Keeping the domain is not an error: the call returns 0 and reports the refusal through
    // notDeleted. A caller that looks only at the return code would take the domain for deleted.
    out = outtest::CaptureStdout([&] { EXPECT_EQ(pmDelDomainObject(t, "D3", 0, &notDeleted, nullptr, nullptr), 0); });
    EXPECT_EQ(notDeleted, 1);
  }));
  std::string console = dbtest::Console::Get().since(mark) + out;
  EXPECT_NE(console.find("BQX3350W"), std::string::npos) << console;
  EXPECT_EQ(TextOf(pm::kSets, {Str("D3"), Str("PS1")}, 11, 2), "First set");
  EXPECT_EQ(Column(pm::kDomains, {Str("D3")}, 17, 2), 2);
  // Without nodes an unknown mode is refused.
  Define({"define domain d4"});
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    // D4 has no nodes, so the call gets as far as the mode, and 7 makes it fail with 10.
    EXPECT_EQ(pmDelDomainObject(t, "D4", 7, nullptr, nullptr, nullptr), 10);
  }));
}

// The readers bound every offset, length and text of a refresh verb.
TEST_F(PolicyExchange, MalformedRefreshVerbsAreRefused) {
  CopyGroupDefEx g{};
  std::snprintf(g.domainName, sizeof g.domainName, "%s", "D");
  std::snprintf(g.setName, sizeof g.setName, "%s", "S");
  std::snprintf(g.className, sizeof g.className, "%s", "C");
  std::snprintf(g.groupName, sizeof g.groupName, "%s", "STANDARD");
  g.copyType = PM_COPY_ARCHIVE;
  unsigned char good[512];
  int length = smBuildCopyGroupDef(g, good, sizeof good);
  ASSERT_GT(length, SM_COPYGROUPDEF_FIXED);
  CopyGroupDefEx back;
  // The unchanged verb must be accepted first. Otherwise the refusals below could have a cause
  // other than the field that each case alters.
  ASSERT_EQ(smReadCopyGroupDef(good, length, &back), 0);
  EXPECT_EQ(back.copyType, PM_COPY_ARCHIVE);
  struct Case {
    const char* what;
    // Byte offset in the verb of the field to overwrite. The value 400 at offset 12 still lies
    // within the 512-byte buffer but past the end of the verb, so the reader has to check against
    // the verb length.
    int at;
    int value;       // a 16-bit field written over the good verb
    int length = 0;  // a shorter verb (0: the good length)
  } cases[] = {
      {"domain text beyond the verb", 12, 400},
      {"group text length beyond the verb", 26, 300},
      {"a name longer than its field", 22, 31},
      {"copy type 2", 28, 2},
      {"an empty class name", 22, 0},
  };
  for (const Case& c : cases) {
    unsigned char bad[512];
    // Each case starts from a fresh copy of the good verb, so only one field is wrong at a time.
    std::memcpy(bad, good, sizeof good);
    SetTwo(bad + c.at, static_cast<uint32_t>(c.value));
    EXPECT_NE(smReadCopyGroupDef(bad, length, &back), 0) << c.what;
  }
  // A verb that ends inside its fixed part.
  unsigned char shortVerb[512];
  std::memcpy(shortVerb, good, sizeof good);
  // The length written in the verb is set to the same 40 that is passed to the reader, so the two
  // agree and the refusal comes from the verb being too short.
  SetFour(shortVerb + 8, 40);
  EXPECT_NE(smReadCopyGroupDef(shortVerb, 40, &back), 0);
  PolicySetDefEx set;
  EXPECT_NE(smReadPolicySetDef(shortVerb, 20, &set), 0);
}

}  // namespace
