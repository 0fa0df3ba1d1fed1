// The event commands on a real database: the engine in this process on
// volumes in a temporary directory, the event tables created as the
// installation creates them, ENABLE and DISABLE EVENTS, QUERY ENABLED, QUERY
// EVENTRULES, BEGIN and END EVENTLOGGING through the command processor in
// the server role, every stored row read back through the table calls.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "contract/el.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "startup/adm_init_int.h"
#include "contract/admstart.h"
#include "table/tb.h"
#include "tests/command/authority_rows.h"
#include "tests/kernel/out_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

// Drives the event commands through the command processor and checks what they leave behind:
// message text, stored rule and vector rows, and the vectors in memory. A test sends its text
// through Run, then reads tables back in separate transactions with Rules or StoredVector and
// looks at the live vectors through Local. Vectors are bit strings counted from the high bit of
// the first byte, so message 1234 is byte 154 under mask 0x20. The fixtures replace process-wide
// anchor slots, so what SetUp saves, TearDown has to put back. A derived fixture adds running
// sessions and watches their own vectors change.
bool Bit(const unsigned char* v, int n) { return (v[n / 8] & (0x80 >> (n % 8))) != 0; }

// The one command descriptor and the anchor slots are shared by all commands of a test, so a
// transaction left open by one command is still there for the next. Tables, registered
// administrators and event state have to exist before the first Run, which is why SetUp builds
// them in that order.
class EventRules : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    // Platform options of this test's own (the console output switch among
    // them), whatever an earlier test left in the slot.
    // pkSetAnchor answers the record it stores, not the one it replaces.
    savedPlatform_ = pkGetAnchor(ANCHOR_PLATFORM_OPTIONS);
    // The slot now points into the fixture object itself, so it has to be put back in TearDown,
    // before that object goes away.
    pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, &platform_);
    psOptionsDefaults();
    localdb::LocalDbFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone; without this test the
    // set-up would go on without a database.
    if (HasFatalFailure()) return;
    procInit();
    TrInitMem();
    TrInitThrd();
    // The first number of each call matches the width of the row arrays used for that table below.
    // For the rules the two leading columns are the entry date and a sequence number, so a scan in
    // key order gives the oldest rule first.
    CreateTable("Server.Eventrules", 9, 2);
    CreateTable("Client.Eventrules", 10, 2);
    CreateTable("Server.Eventvectors", 2, 1);
    CreateTable("Nodes", 48, 1);
    // The console administrator with system authority; ADMIN1 without any.
    authrows::Register("SERVER_CONSOLE", 1, authrows::kSystem);
    authrows::Register("ADMIN1", 2, authrows::kNone);
    // Event state is process-wide, so what an earlier test left is dropped first; the next call
    // then builds the vectors anew on the tables just created.
    elTermEventlogVars();
    ASSERT_EQ(AdmElInitExisting(0), 0);
  }
  void TearDown() override {
    // A test may stop with an explicit transaction still open in the descriptor. It is ended while
    // the database is still up, and the platform slot is restored last because the steps before it
    // still run on this fixture's options.
    admCleanupTxn(&command_);
    elTermEventlogVars();
    localdb::LocalDbFixture::TearDown();
    pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, savedPlatform_);
  }

  // The -1 stands until a command has run, so an Outcome that was never filled can't pass for a
  // success.
  struct Outcome {
    int rc = -1;
    std::string text;
  };
  Outcome Run(const std::string& text, int impliedCommit = 1) {
    // Each command gets a stream of its own, so the text found in one Outcome can't come from an
    // earlier command.
    OutputStream* stream = outtest::Open(0, 1);
    command_.outputStream = stream;
    // The descriptor borrows the characters of the argument; the pointer is good just for the
    // duration of this call and is set again by the next one.
    command_.commandText = text.c_str();
    command_.commandLength = static_cast<int32_t>(text.size());
    std::snprintf(command_.adminName, sizeof command_.adminName, "%s", "SERVER_CONSOLE");
    Outcome out;
    // With impliedCommit at 1 each command's work is committed by itself. With 0 the transaction
    // stays open in command_ and the next Run continues it, until COMMIT or ROLLBACK.
    out.rc = admCommand(&command_, 0, impliedCommit, 0, 0);
    // The output is flushed before it is read back, and read before the stream is closed.
    outFlush(stream, 0, out.rc);
    out.text = outtest::ReadCommandOutput(stream);
    outCloseStream(stream);
    // The descriptor outlives the stream, so the pointer to the closed stream is taken out.
    command_.outputStream = nullptr;
    return out;
  }

  // One stored rule in a form common to both tables. The first member is the server or node as it
  // was stored, which may be a pattern such as EV* or the mark of the local server; the flag is
  // 255 for ENABLE and 0 for DISABLE.
  struct Rule {
    std::string who, receiver, event;
    int flag;
  };
  static std::vector<Rule> Rules(bool client) {
    std::vector<Rule> rules;
    // The fatal assertions need a function returning void, which the lambda provides. A failure in
    // it leaves the lambda alone, so Rules then returns the rows gathered so far, with the test
    // marked as failed.
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, client ? "Client.Eventrules" : "Server.Eventrules", &h), 0);
      // No key is given for either end, so the scan covers the whole table.
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      char buffer[TB_ROW_BUFFER_SIZE];
      for (;;) {
        // Ten columns fit the wider client table and serve the nine of the server table too. The
        // array is cleared for every row so that nothing of the previous one remains.
        ColumnVector row[10] = {};
        int rc = tbFetchNext(h, row, buffer, sizeof buffer);
        if (rc == TB_NOT_FOUND) break;
        ASSERT_EQ(rc, 0);
        // Column text comes as pointer and length, so it is built with both. The copy matters
        // because the same buffer is handed to the next fetch.
        auto text = [&](int c) {
          return std::string(static_cast<const char*>(row[c].pointer), row[c].value);
        };
        // The two tables keep the same facts in different places: node, receiver, event and flag
        // are columns 2 to 5 for clients, while the server table has receiver, event and flag in 2
        // to 4 and the server name in 5.
        if (client)
          rules.push_back({text(2), text(3), text(4), tbIntColumn(row[5], -1)});
        else
          rules.push_back({text(5), text(2), text(3), tbIntColumn(row[4], -1)});
      }
    });
    return rules;
  }
  // The stored vector of a receiver slot, empty when it has no row.
  static std::string StoredVector(int receiver) {
    std::string stored;
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Server.Eventvectors", &h), 0);
      // The first column carries the key into the fetch, and the second receives the vector.
      ColumnVector row[2] = {localdb::Int32(receiver), {}};
      char buffer[TB_ROW_BUFFER_SIZE];
      // Any nonzero answer leaves the string empty. As Local always returns the full vector size,
      // comparing the two also proves that the row exists.
      if (tbFetch(h, row, buffer, sizeof buffer) == 0)
        stored.assign(static_cast<const char*>(row[1].pointer), row[1].value);
    });
    return stored;
  }
  static std::string Local(int receiver) {
    auto* v = static_cast<EVENTLOGV*>(pkGetAnchor(ANCHOR_EVENT));
    // This is a copy of the whole vector, zero bytes included, as it stands at the moment of the
    // call. A value kept from before a command doesn't follow later changes.
    return std::string(reinterpret_cast<const char*>(v->serverVectors[receiver]), EL_SERVER_VECTOR_SIZE);
  }

  // It starts zeroed and lives as long as the test, which lets explicit transactions span several
  // Run calls.
  admCmdDesc command_{};
  PlatformOptions platform_{};
  void* savedPlatform_ = nullptr;
};

TEST_F(EventRules, ClassVectorsComeFromTheSeverityLetters) {
  auto* v = static_cast<EVENTLOGV*>(pkGetAnchor(ANCHOR_EVENT));
  // 1825 is I, 1810 E, 7824 S, 7843 W; 1 is a text and in no class.
  EXPECT_TRUE(Bit(v->serverClass[0], 1825));
  // The class index follows the severity: 0 for I, 1 for W, 2 for E and 3 for S.
  EXPECT_TRUE(Bit(v->serverClass[2], 1810));
  EXPECT_TRUE(Bit(v->serverClass[3], 7824));
  EXPECT_TRUE(Bit(v->serverClass[1], 7843));
  // A message without a severity letter must be missing from every class, or a rule for a whole
  // class would switch it on.
  for (int c = 0; c < EL_CLASSES; ++c) EXPECT_FALSE(Bit(v->serverClass[c], 1)) << c;
  EXPECT_FALSE(Bit(v->serverClass[0], 1810));
  // NTEVENTLOG starts with the ERROR and SEVERE messages only.
  const std::string nt = Local(RECEIVER_NTEVENTLOG);
  EXPECT_TRUE(Bit(reinterpret_cast<const unsigned char*>(nt.data()), 1810));
  EXPECT_FALSE(Bit(reinterpret_cast<const unsigned char*>(nt.data()), 1825));
  Outcome q = Run("query enabled nteventlog");
  EXPECT_EQ(q.rc, 0);
  EXPECT_NE(q.text.find("BQX1840I"), std::string::npos) << q.text;
  EXPECT_NE(q.text.find("BQX1810"), std::string::npos) << q.text;
  EXPECT_EQ(q.text.find("BQX1825"), std::string::npos) << q.text;
}

TEST_F(EventRules, EnableOnTheLocalServerChangesStoresAndRecordsTheRule) {
  // The ENABLE and the DISABLE below must fall in one second of the
  // program's clock, also on a loaded machine: the clock crawls meanwhile.
  struct ClockBack {
    // Restoring in a destructor also covers the fatal assertions below, which return from the
    // middle of the test.
    ~ClockBack() { pkSetClockForTest(1, 0); }
  } clockBack;
  pkSetClockForTest(0.001, 0);
  Outcome out = Run("enable events file bqx1234");
  EXPECT_EQ(out.rc, 0) << out.text;
  EXPECT_NE(out.text.find("BQX1844I"), std::string::npos) << out.text;
  const std::string file = Local(RECEIVER_FILE);
  EXPECT_TRUE(Bit(reinterpret_cast<const unsigned char*>(file.data()), 1234));
  EXPECT_EQ(StoredVector(RECEIVER_FILE), file);
  // An ENABLE for one receiver also updates the slot that stands for any receiver, and that slot
  // is stored as well.
  EXPECT_EQ(StoredVector(EL_ANY_RECEIVER), Local(EL_ANY_RECEIVER));
  std::vector<Rule> rules = Rules(false);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].who, "$$LOCALSERVER$$");
  EXPECT_EQ(rules[0].receiver, "FILE");
  EXPECT_EQ(rules[0].event, "BQX1234");
  EXPECT_EQ(rules[0].flag, 255);

  Outcome q = Run("query enabled file");
  EXPECT_NE(q.text.find("BQX1840I"), std::string::npos) << q.text;
  // The leading blanks and the closing mark pin BQX1234 as the sole entry between them; a longer
  // list would put a comma beside it.
  EXPECT_NE(q.text.find("  BQX1234~~"), std::string::npos) << q.text;

  // A DISABLE in the same second keeps the older row (not strictly older);
  // the vector loses the bit at once.
  out = Run("disable events file bqx1234");
  EXPECT_EQ(out.rc, 0) << out.text;
  EXPECT_FALSE(Bit(reinterpret_cast<const unsigned char*>(Local(RECEIVER_FILE).data()), 1234));
  EXPECT_EQ(StoredVector(RECEIVER_FILE), Local(RECEIVER_FILE));
  rules = Rules(false);
  // This has to be fatal, since back() on an empty vector is undefined. The count is left open
  // because the older row may remain beside the new one.
  ASSERT_GE(rules.size(), 1u);
  EXPECT_EQ(rules.back().flag, 0);

  Outcome listed = Run("query eventrules file,file");
  EXPECT_EQ(listed.rc, 0) << listed.text;
  // The receiver is named twice in the query, so the same rule is expected twice; the second
  // search starts one character after the first hit.
  size_t first = listed.text.find("ENABLE EVENTS FILE BQX1234");
  ASSERT_NE(first, std::string::npos) << listed.text;
  EXPECT_NE(listed.text.find("ENABLE EVENTS FILE BQX1234", first + 1), std::string::npos) << "once per pattern";

  pkSetClockForTest(1, 0);
  // A restart forgets the local change.
  elTermEventlogVars();
  // Ending and initialising the event state again stands in for a restart of the server.
  ASSERT_EQ(AdmElInitExisting(0), 0);
  EXPECT_FALSE(Bit(reinterpret_cast<const unsigned char*>(Local(RECEIVER_FILE).data()), 1234));
  EXPECT_EQ(Run("query enabled console").text.find("BQX1838I") != std::string::npos, true);
}

TEST_F(EventRules, ALaterRuleRemovesOnlyStrictlyOlderRules) {
  // Rows entered in an earlier second, written as the rules' table holds them.
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, "Server.Eventrules", &h), 0);
    // All three rows carry the same date, so the sequence number in the next column is what keeps
    // their keys apart.
    unsigned char date[6] = {100, 1, 1, 0, 0, 0};
    const char* events[] = {"BQX1810", "BQX1825", "ERROR"};
    for (int k = 0; k < 3; ++k) {
      ColumnVector row[9] = {};
      // The date is six raw bytes, some of them zero, so pointer and length are set by hand.
      row[0].type = TB_COL_STRING;
      row[0].pointer = date;
      row[0].value = 6;
      ColumnVector seq{};
      seq.type = TB_COL_INT16;
      seq.value = static_cast<uint32_t>(k);
      row[1] = seq;
      row[2] = localdb::Str("FILE");
      row[3] = localdb::Str(events[k]);
      row[4] = localdb::Int32(255);
      row[5] = localdb::Str("$$LOCALSERVER$$");
      ASSERT_EQ(tbInsert(h, row), 0);
    }
  });
  // DISABLE ERROR supersedes the ERROR rule and the member BQX1810, not the
  // INFO message BQX1825.
  Outcome out = Run("disable events file error");
  EXPECT_EQ(out.rc, 0) << out.text;
  std::vector<Rule> rules = Rules(false);
  // Three seeded rows, less the two superseded, plus the new DISABLE make two. The new row has the
  // latest date and therefore comes last.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].event, "BQX1825");
  EXPECT_EQ(rules[1].event, "ERROR");
  EXPECT_EQ(rules[1].flag, 0);
}

TEST_F(EventRules, RefusalsAndTheirMessages) {
  struct Case {
    const char* command;
    // Several refusals still end with 0, for example an unknown receiver or event name; there the
    // message is the sole sign that the command was refused.
    int rc;
    // Null means that just the return code is checked.
    const char* message;
  } cases[] = {
      {"enable events file", 3, "BQX2022E"},
      {"enable events file bqx0001 node=", 3, nullptr},
      // Both lists make six tokens: refused by the count before the lists.
      {"enable events file bqx0001 nodenames=n1 servernames=s1", 3, "BQX2023E"},
      {"enable events file bqx0001 extra", 3, "BQX2023E"},
      {"disable events actlog bqx0001", 0, "BQX1829E"},
      {"enable events nosuch bqx0001", 0, "BQX1827E"},
      {"enable events admin bqx0001", 0, "BQX1827E"},
      {"enable events file bqx123", 0, "BQX1801E"},
      {"enable events varnek,file bqk3500 nodenames=*", 0, "BQX1801E"},
      {"query enabled", 3, "BQX2022E"},
      {"query enabled nosuch", 3, "BQX1810E"},
      {"query enabled console nodename=n1 servername=s1", 3, "BQX2023E"},
      {"query eventrules nodename=n1 servername=s1", 11, "BQX2034E"},
      {"query enabled console nodename=n1", 3, "BQX2146E"},
      {"query eventrules", 11, "BQX2034E"},
      {"end eventlogging nosuch", 0, "BQX1810E"},
  };
  // The checks aren't fatal, so one wrong case doesn't hide those after it, and the command text
  // in the failure output tells which case it was.
  for (const Case& c : cases) {
    Outcome out = Run(c.command);
    EXPECT_EQ(out.rc, c.rc) << c.command << "\n" << out.text;
    if (c.message != nullptr) {
      EXPECT_NE(out.text.find(c.message), std::string::npos) << c.command << "\n" << out.text;
    }
  }
  Outcome longNode = Run("query eventrules nodename=" + std::string(65, 'N'));
  EXPECT_EQ(longNode.rc, 3);
  EXPECT_NE(longNode.text.find("BQX2143E"), std::string::npos) << longNode.text;
  // Nothing was stored by any refusal.
  EXPECT_TRUE(Rules(false).empty());
  EXPECT_TRUE(Rules(true).empty());
}

TEST_F(EventRules, NodeRulesAreStoredAndListedWithTheirNodes) {
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, "Nodes", &h), 0);
    ColumnVector row[48] = {};
    row[0] = localdb::Str("N1");
    // The node has to exist before the command runs: a name or pattern matching no node is
    // refused, as the zz case below shows.
    row[1] = localdb::Int32(1);
    ASSERT_EQ(tbInsert(h, row), 0);
  });
  Outcome out = Run("enable events varnek bqk3500 nodenames=n*");
  EXPECT_EQ(out.rc, 0) << out.text;
  std::vector<Rule> rules = Rules(true);
  // The pattern itself is stored, folded to upper case, rather than one row for each matching
  // node.
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].who, "N*");
  EXPECT_EQ(rules[0].receiver, "VARNEK");
  EXPECT_EQ(rules[0].event, "BQK3500");
  // No local vector changed.
  EXPECT_TRUE(StoredVector(RECEIVER_VARNEK).empty());
  Outcome q = Run("query eventrules nodename=n*");
  EXPECT_EQ(q.rc, 0) << q.text;
  EXPECT_NE(q.text.find("ENABLE EVENTS VARNEK BQK3500 NODENAMES=N*"), std::string::npos) << q.text;
  Outcome local = Run("query eventrules");
  // Without a node or server the query looks at the local server's rules, and there are none here,
  // so it ends with 11 although a node rule is stored.
  EXPECT_EQ(local.rc, 11) << local.text;
  out = Run("enable events file bqx0001 nodenames=zz");
  EXPECT_NE(out.text.find("BQX2146E"), std::string::npos) << out.text;
  // The refused command added nothing; the one rule is still that of N*.
  EXPECT_EQ(Rules(true).size(), 1u);
}

TEST_F(EventRules, EndEventLoggingAllKeepsAdminAndASecondEndAnswers1824) {
  Outcome out = Run("end eventlogging");
  EXPECT_EQ(out.rc, 0);
  EXPECT_NE(out.text.find("BQX1823I"), std::string::npos) << out.text;
  EXPECT_EQ(elReceiverActive(RECEIVER_ADMIN), 1);
  // The slot for any receiver reads inactive while ADMIN stays active, so ADMIN doesn't count
  // towards it. It turns active again once CONSOLE has begun.
  EXPECT_EQ(elReceiverActive(EL_ANY_RECEIVER), 0);
  out = Run("end eventlogging all");
  EXPECT_NE(out.text.find("BQX1824E"), std::string::npos) << out.text;
  out = Run("begin eventlogging console,actlog");
  EXPECT_EQ(out.rc, 0);
  EXPECT_NE(out.text.find("BQX1825I"), std::string::npos) << out.text;
  EXPECT_EQ(elReceiverActive(RECEIVER_CONSOLE), 1);
  EXPECT_EQ(elReceiverActive(EL_ANY_RECEIVER), 1);
}

TEST_F(EventRules, TheEventServerIsDefinedOnceShownAndDeleted) {
  CreateTable("Administrative.Attributes", 24, 1);
  CreateTable("Server.Connect.Info", 27, 1);
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, "Administrative.Attributes", &h), 0);
    ColumnVector row[24] = {};
    // Just the key is filled in, so column 15, where the event server's name is expected later,
    // starts out null.
    row[0] = localdb::Str("ADGAKEY");
    ASSERT_EQ(tbInsert(h, row), 0);
    ASSERT_EQ(tbOpen(tid, "Server.Connect.Info", &h), 0);
    ColumnVector server[27] = {};
    server[0] = localdb::Str("EVSRV");
    server[1] = localdb::Str("EVSRV");
    ASSERT_EQ(tbInsert(h, server), 0);
  });
  // The administrative variables may stem from an earlier test. They are dropped and read in again
  // after the attribute row is committed, so that they reflect this database.
  adm::DropVarsForTest();
  ASSERT_EQ(admInitPart1(0, DATE_NONE), 0);
  auto column15 = [] {
    // The marker keeps a null column apart from one holding an empty string, which matters after
    // the DELETE.
    std::string value = "<null>";
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Administrative.Attributes", &h), 0);
      ColumnVector row[24] = {};
      row[0] = localdb::Str("ADGAKEY");
      char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
      if (row[15].type == TB_COL_STRING) value.assign(static_cast<const char*>(row[15].pointer), row[15].value);
    });
    return value;
  };
  // With nothing defined, QUERY and DELETE give the same answer.
  EXPECT_NE(Run("query eventserver").text.find("BQX1672I"), std::string::npos);
  EXPECT_NE(Run("delete eventserver").text.find("BQX1672I"), std::string::npos);
  Outcome out = Run("define eventserver nosuch");
  EXPECT_EQ(out.rc, 26);
  EXPECT_NE(out.text.find("BQX1663E"), std::string::npos) << out.text;
  EXPECT_EQ(Run("define eventserver evsrv*").rc, 26) << "a pattern names no server";
  out = Run("define eventserver evsrv");
  EXPECT_EQ(out.rc, 0) << out.text;
  EXPECT_NE(out.text.find("BQX1669I"), std::string::npos) << out.text;
  EXPECT_EQ(column15(), "EVSRV");
  EXPECT_NE(Run("query eventserver").text.find("Server EVSRV is defined"), std::string::npos);
  // A second DEFINE is refused even for the same server; the name has to be deleted first.
  out = Run("define eventserver evsrv");
  EXPECT_NE(out.text.find("BQX1670E"), std::string::npos) << out.text;
  out = Run("delete eventserver");
  EXPECT_EQ(out.rc, 0) << out.text;
  EXPECT_NE(out.text.find("BQX1671I"), std::string::npos) << out.text;
  EXPECT_EQ(column15(), "<null>");
  EXPECT_NE(Run("query eventserver").text.find("BQX1672I"), std::string::npos);
  // The variables are process-wide and must not carry this database's values into the next test.
  adm::DropVarsForTest();
}

TEST_F(EventRules, RulesForOtherServersBuildTheirVectorsOldestFirst) {
  CreateTable("Server.Connect.Info", 27, 1);
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, "Server.Connect.Info", &h), 0);
    ColumnVector server[27] = {};
    server[0] = localdb::Str("EVSRV");
    server[1] = localdb::Str("EVSRV");
    ASSERT_EQ(tbInsert(h, server), 0);
  });
  Outcome out = Run("enable events console bqx0100,bqy4001 servernames=ev*");
  EXPECT_EQ(out.rc, 0) << out.text;
  // One ENABLE naming two events makes two rows, both under the pattern as it was entered.
  ASSERT_EQ(Rules(false).size(), 2u);
  EXPECT_EQ(Rules(false)[0].who, "EV*");
  // CONSOLE starts empty for another server's events.
  Outcome q = Run("query enabled console servername=evsrv");
  EXPECT_EQ(q.rc, 0) << q.text;
  EXPECT_NE(q.text.find("BQX1848I"), std::string::npos) << q.text;
  EXPECT_NE(q.text.find("  BQY4001, BQX0100~~"), std::string::npos) << q.text;
  // A later DISABLE for every server removes what the ENABLE set.
  out = Run("disable events console all servernames=evsrv");
  EXPECT_EQ(out.rc, 0) << out.text;
  q = Run("query enabled console servername=evsrv");
  EXPECT_NE(q.text.find("BQX1847I"), std::string::npos) << q.text;
  // This name has no row among the defined servers, so it is refused before any vector is built.
  EXPECT_NE(Run("query enabled console servername=other").text.find("BQX1663E"), std::string::npos);
  Outcome rules = Run("query eventrules servername=ev*");
  // The DISABLE was entered for EVSRV, not for EV*, so the older ENABLE rows remain stored. The
  // vector above is empty because the rules are applied in order of age and the DISABLE comes
  // last.
  EXPECT_NE(rules.text.find("ENABLE EVENTS CONSOLE BQX0100 SERVERNAMES=EV*"), std::string::npos) << rules.text;
}

// Explicit transactions of the command processor in the server role: the
// DATE_CHECK row that ACCEPT DATE writes stays only when COMMIT ends the
// transaction.
TEST_F(EventRules, ExplicitTransactionsCommitOrRollBackTheCommandsWork) {
  CreateTable("Administrative.Attributes", 24, 1);
  adm::DropVarsForTest();
  ASSERT_EQ(admInitPart1(0, DATE_NONE), 0);
  // It reads in a transaction of its own, and is called here after ROLLBACK or COMMIT has ended
  // the command's transaction.
  auto dateCheck = [] {
    bool found = false;
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Administrative.Attributes", &h), 0);
      ColumnVector row[24] = {};
      row[0] = localdb::Str("DATE_CHECK");
      char buffer[TB_ROW_BUFFER_SIZE];
      found = tbFetch(h, row, buffer, sizeof buffer) == 0;
    });
    return found;
  };
  EXPECT_EQ(Run("accept date", 0).rc, 0);
  // The descriptor itself shows that the transaction stays open after the command.
  EXPECT_EQ(command_.txnStarted, 1);
  EXPECT_EQ(Run("rollback", 0).rc, 0);
  EXPECT_EQ(command_.txnStarted, 0);
  EXPECT_FALSE(dateCheck());
  EXPECT_EQ(Run("accept date", 0).rc, 0);
  EXPECT_EQ(Run("commit", 0).rc, 0);
  EXPECT_TRUE(dateCheck());
  // A failed command leaves only ROLLBACK to run.
  EXPECT_NE(Run("query eventrules", 0).rc, 0);
  // The same command succeeded above, so the refusal comes from the state of the transaction and
  // not from the command.
  Outcome refused = Run("accept date", 0);
  EXPECT_NE(refused.rc, 0) << refused.text;
  EXPECT_NE(refused.text.find("BQX2029E"), std::string::npos) << refused.text;
  // ROLLBACK is still accepted and ends the transaction, leaving nothing open for TearDown.
  EXPECT_EQ(Run("rollback", 0).rc, 0);
  adm::DropVarsForTest();
}

}  // namespace

namespace {

// Running sessions in the session manager's table: a rule stored for a
// server or a node makes the sessions it concerns build their vectors again
// at once; others keep theirs. A rule with a pattern refreshes every
// session of its kind, each with the rules that match it.
class EventRulesSessions : public EventRules {
 protected:
  void SetUp() override {
    EventRules::SetUp();
    if (HasFatalFailure()) return;
    savedSessions_ = pkGetAnchor(ANCHOR_SESSION);
    // With the slot empty, smInit sets up a session table belonging to this test; the previous one
    // is put back in TearDown.
    pkSetAnchor(ANCHOR_SESSION, nullptr);
    ASSERT_EQ(smInit(8, 0, 0), 0);
    // The base fixture doesn't create this table, but it does create Nodes, so the nodes are just
    // inserted below.
    CreateTable("Server.Connect.Info", 27, 1);
    InTransaction([](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Server.Connect.Info", &h), 0);
      for (const char* name : {"EVSRV", "OTHER"}) {
        ColumnVector server[27] = {};
        server[0] = localdb::Str(name);
        server[1] = localdb::Str(name);
        ASSERT_EQ(tbInsert(h, server), 0);
      }
      ASSERT_EQ(tbOpen(tid, "Nodes", &h), 0);
      for (int id : {1, 2}) {
        ColumnVector row[48] = {};
        row[0] = localdb::Str(id == 1 ? "N1" : "N2");
        row[1] = localdb::Int32(id);
        ASSERT_EQ(tbInsert(h, row), 0);
      }
    });
  }
  void TearDown() override {
    // Sessions end while their table still exists; then the table is reset, the old anchor
    // returns, and the database goes last.
    for (SessionDescriptor* s : sessions_) EndSession(s);
    EXPECT_EQ(sm::ResetForTest(), 0);
    pkSetAnchor(ANCHOR_SESSION, savedSessions_);
    EventRules::TearDown();
  }
  // A session of `type` from `name` with vectors of `size` bytes, all clear.
  SessionDescriptor* Session(uint8_t type, const char* name, uint32_t size) {
    SessionDescriptor* s = BeginSession();
    // A function returning a value can't use the fatal form, so null is passed on and the test
    // stops at its own assertion.
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return nullptr;
    // The session is noted before it is filled in, so TearDown ends it whatever happens
    // afterwards.
    sessions_.push_back(s);
    s->sessType = type;
    std::snprintf(s->nodeName, sizeof s->nodeName, "%s", name);
    s->eventVectors = static_cast<unsigned char*>(PK_ALLOC(size));
    // Starting from all zeros, any bit found later proves that a command had the vectors built
    // again.
    std::memset(s->eventVectors, 0, size);
    s->eventVectorsSize = size;
    return s;
  }
  // Server event `n` in the receiver's slot of a server session's vectors.
  static bool ServerBit(const SessionDescriptor* s, int receiver, int n) {
    // The client vectors of all receivers come first and the server vectors follow, one per
    // receiver. Event 100 is thus byte 12 of its receiver's server vector, under mask 0x08.
    return Bit(s->eventVectors + RECEIVER_COUNT * EL_CLIENT_VECTOR_SIZE + receiver * EL_SERVER_VECTOR_SIZE, n);
  }
  static bool AllClear(const SessionDescriptor* s) {
    for (uint32_t i = 0; i < s->eventVectorsSize; ++i)
      if (s->eventVectors[i] != 0) return false;
    return true;
  }

  void* savedSessions_ = nullptr;
  std::vector<SessionDescriptor*> sessions_;
};

// Sessions of event servers hold both parts. ServerBit may be used just on vectors of this size;
// on a node session's it would read beyond the end.
constexpr uint32_t kServerVectors = RECEIVER_COUNT * (EL_CLIENT_VECTOR_SIZE + EL_SERVER_VECTOR_SIZE);
constexpr uint32_t kClientVectors = RECEIVER_COUNT * EL_CLIENT_VECTOR_SIZE;

TEST_F(EventRulesSessions, StoredRulesReachTheRunningSessionsTheyConcern) {
  SessionDescriptor* evsrv = Session(SM_SESS_EVENT_SERVER, "EVSRV", kServerVectors);
  SessionDescriptor* other = Session(SM_SESS_EVENT_SERVER, "OTHER", kServerVectors);
  SessionDescriptor* n1 = Session(SM_SESS_NODE, "N1", kClientVectors);
  SessionDescriptor* n2 = Session(SM_SESS_NODE, "N2", kClientVectors);
  // The checks below follow these pointers, so a missing session has to end the test here.
  ASSERT_TRUE(evsrv && other && n1 && n2);

  Outcome out = Run("enable events console bqx0100 servernames=evsrv");
  ASSERT_EQ(out.rc, 0) << out.text;
  EXPECT_TRUE(ServerBit(evsrv, RECEIVER_CONSOLE, 100));
  EXPECT_FALSE(ServerBit(evsrv, RECEIVER_CONSOLE, 101));
  // A rebuild leaves bits set even where no rule matches, as the pattern case below shows, so all
  // zeros mean that this session wasn't touched.
  EXPECT_TRUE(AllClear(other)) << "a server the rule does not name";
  EXPECT_TRUE(AllClear(n1) && AllClear(n2)) << "server rules leave node sessions alone";

  // A pattern: every event-logging session builds again from its own rules.
  out = Run("enable events console bqx0101 servernames=ev*");
  ASSERT_EQ(out.rc, 0) << out.text;
  // The bit of the first rule is still set because the rebuild applies every rule that matches,
  // not just the newest.
  EXPECT_TRUE(ServerBit(evsrv, RECEIVER_CONSOLE, 100));
  EXPECT_TRUE(ServerBit(evsrv, RECEIVER_CONSOLE, 101));
  // OTHER doesn't match EV*, yet it was rebuilt: bits have appeared, though neither of the two
  // events named in the rules.
  EXPECT_FALSE(AllClear(other));
  EXPECT_FALSE(ServerBit(other, RECEIVER_CONSOLE, 100));
  EXPECT_FALSE(ServerBit(other, RECEIVER_CONSOLE, 101));

  // The local server's rules change its own vectors, no session's.
  std::vector<unsigned char> before(other->eventVectors, other->eventVectors + kServerVectors);
  out = Run("enable events console bqx0102");
  ASSERT_EQ(out.rc, 0) << out.text;
  EXPECT_FALSE(ServerBit(evsrv, RECEIVER_CONSOLE, 102));

  // A node rule: that node's sessions get their vectors built again.
  out = Run("enable events file all nodenames=n1");
  ASSERT_EQ(out.rc, 0) << out.text;
  EXPECT_FALSE(AllClear(n1));
  // N2 was never rebuilt, since the node rules so far named N1 without a pattern.
  EXPECT_TRUE(AllClear(n2));
  EXPECT_EQ(std::vector<unsigned char>(other->eventVectors, other->eventVectors + kServerVectors), before);
}

}  // namespace
