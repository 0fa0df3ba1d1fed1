// The import driver and the definition readers on a server-role database in
// a temporary directory: an export stream written by the test-side writer
// arrives as raw bytes on a connection (the in-memory connection, read by
// the program's stream read of a server session), the import runs on that
// connection's thread, signs on to the program's own administrator session
// and replays each definition as commands. What the commands made is then
// queried; faults of the stream end the import with their messages and
// change nothing outside the faulty record.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bitfile/bf.h"
#include "dbbackup/ic.h"
#include "exportimport/ex.h"
#include "exportimport/ex_admsess.h"
#include "exportimport/ex_int.h"
#include "inventory/im.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "storage/ss.h"
#include "table/tb.h"
#include "tests/support/command_fixture.h"
#include "tests/exportimport/import_admin_fixture.h"
#include "tests/support/export_stream_writer.h"

namespace {

using exstream::Ebcdic;
using exstream::Record;
using Bytes = std::vector<uint8_t>;

constexpr const char* kAdmin = "IMPADM";

std::atomic<bool> g_importEnded{false};
std::function<void(void*)> g_import;

int ImportEntry(void* endpoint) {
  if (g_import) g_import(endpoint);
  xiEndSessionSide(endpoint);
  g_importEnded.store(true);
  return 0;
}

// A password as the exporting server writes it from version 4: enciphered
// under a key of its owner's name.
std::string Enciphered(const std::string& owner, const std::string& password) {
  std::string bytes = password;
  EXPECT_EQ(XiEncryptPassword(owner.c_str(), reinterpret_cast<unsigned char*>(bytes.data()),
                              static_cast<int>(bytes.size()), 0),
            0);
  return bytes;
}

Record Domain(const std::string& name, const std::string& description) {
  return Record(exstream::kDomain, 16).Text(4, Ebcdic(name)).Text(8, Ebcdic(description)).U16(12, 30).U16(14, 365);
}
Record PolicySet(const std::string& domain, const std::string& set, bool active) {
  return Record(exstream::kPolicySet, 17)
      .Text(4, Ebcdic(domain))
      .Text(8, Ebcdic(set))
      .Text(12, Ebcdic("set " + set))
      .U8(16, active ? 1 : 0);
}
Record MgmtClass(const std::string& domain, const std::string& set, bool active, const std::string& mc,
                 bool isDefault) {
  return Record(exstream::kMgmtClass, 22)
      .Text(4, Ebcdic(domain))
      .Text(8, Ebcdic(set))
      .U8(12, active ? 1 : 0)
      .Text(13, Ebcdic(mc))
      .Text(17, Ebcdic("class " + mc))
      .U8(21, isDefault ? 1 : 0);
}
Record CopyGroup(const std::string& domain, const std::string& set, bool active, const std::string& mc,
                 uint16_t copyType, uint16_t verExists = 2) {
  bool archive = copyType == 1;
  return Record(exstream::kCopyGroup, 43)
      .Text(4, Ebcdic(domain))
      .Text(8, Ebcdic(set))
      .U8(12, active ? 1 : 0)
      .Text(13, Ebcdic(mc))
      .Text(17, Ebcdic("STANDARD"))
      .U16(21, copyType)
      .U16(23, archive ? 0xFFFD : 0)  // archive groups: FREQUENCY=CMD
      .U16(25, archive ? 3 : 2)  // archive groups: MODE=ABSOLUTE
      .U16(27, 4)
      .U16(29, archive ? 0 : verExists)
      .U16(31, 1)
      .U16(33, 30)
      .U16(35, 60)
      .U16(37, 365)
      .Text(39, Ebcdic(archive ? "ARCHIVEPOOL" : "BACKUPPOOL"));
}
Record Admin(const std::string& name, const std::string& password, const std::string& contact) {
  return Record(exstream::kAdmin, 22)
      .Text(4, Ebcdic(name))
      .Text(8, Enciphered(name, password))
      .Text(12, Ebcdic(contact))
      .U16(16, 0)
      .U32(18, 0);
}
Record Node(const std::string& name, const std::string& domain, const std::string& contact) {
  return Record(exstream::kNode, 56)
      .Text(4, Ebcdic(name))
      .Text(8, Ebcdic(domain))
      .Text(12, Enciphered(name, "NODEPW1"))
      .Text(16, Ebcdic(contact))
      .U16(24, 1)
      .U16(28, 1)
      .U16(30, 1)
      .U16(34, 0)
      .U16(44, 1)
      .U16(46, 0);
}

// A SERVER export's definitions without file data.
exstream::Stream Definitions(int version = 12) {
  exstream::Stream s;
  s.Add(exstream::HeaderRecord(version, 0, "SRCSRV"))
      .Add(Domain("DOMA", "Domain \"A\""))
      .Add(PolicySet("DOMA", "SETA", true))
      .Add(MgmtClass("DOMA", "SETA", true, "MCA", true))
      .Add(CopyGroup("DOMA", "SETA", true, "MCA", 0))
      .Add(CopyGroup("DOMA", "SETA", true, "MCA", 1))
      .Add(PolicySet("DOMA", "SETB", false))
      .Add(MgmtClass("DOMA", "SETB", false, "DEFAULT", true))
      .Add(CopyGroup("DOMA", "SETB", false, "DEFAULT", 0))
      .Add(Admin("ADM2", "ADMPW22", "second"))
      .Add(Record(exstream::kSysAuth, 8).Text(4, Ebcdic("ADM2")))
      .Add(Node("NODE1", "DOMA", "first node"))
      .Add(Record(exstream::kClientOwnerAuth, 12).Text(4, Ebcdic("ADM2")).Text(8, Ebcdic("NODE1")));
  return s;
}

class ImportDriver : public extest::OwnSessionManagerFixture {
 protected:
  void SetUp() override {
    // The storage services, which an import's bitfile session needs.
    SetUpWithStorage();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Run(std::string("REGISTER ADMIN ") + kAdmin + " PASSWORD4TEST").rc, 0)
        << dbtest::Console::Get().text();
    ASSERT_EQ(Run(std::string("GRANT AUTHORITY ") + kAdmin + " CLASSES=SYSTEM").rc, 0);
    ASSERT_NO_FATAL_FAILURE(StartSessionManager());
  }

  struct Result {
    int rc = -99;          // xiServerImport's return
    int outcome = -99;     // the import's result
    int32_t termReason = -1;
    std::string console;   // what the import wrote
  };

  // Runs an import of `bytes` (the source lets go after the last byte)
  // with the options given.
  Result Import(const Bytes& bytes, int replace = 0, int preview = 0) {
    Result result;
    size_t mark = dbtest::Console::Get().mark();
    g_importEnded.store(false);
    g_import = [&](void* endpoint) {
      auto* session = static_cast<SessionDescriptor*>(std::calloc(1, sizeof(SessionDescriptor)));
      session->comm.handle = endpoint;
      session->comm.Send = xiSend;
      session->comm.Recv = xiRecv;
      result.rc = xiServerImport(kAdmin, "SRCSRV", 4242, 0, replace, 0, preview, session);
      result.outcome = XiLastImportResult();
      result.termReason = session->termReason;
      std::free(session);
    };
    void* e = xiInitSessionWith(kAdmin, ImportEntry);
    EXPECT_NE(e, nullptr);
    if (e == nullptr) return result;
    EXPECT_EQ(xiSend(e, bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    xiFlush(e);
    // The source lets go once the import has ended (or at once, for a
    // stream that is cut: the import then reads to the cut and fails).
    int64_t end = pkMonotonicMs() + 60000;
    while (!g_importEnded.load() && pkMonotonicMs() < end) {
      if (cut_) break;
      pkDelayThread(1);
    }
    xiAbort(e);
    while (!g_importEnded.load() && pkMonotonicMs() < end) pkDelayThread(1);
    EXPECT_TRUE(g_importEnded.load());
    g_import = nullptr;
    result.console = dbtest::Console::Get().since(mark);
    return result;
  }

  std::string Query(const std::string& command) { return Run(command).text; }

  bool cut_ = false;
};

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST_F(ImportDriver, ServerDefinitionsAreReplayedAndCounted) {
  exstream::Stream s = Definitions();
  s.Add(exstream::TrailerRecord());
  Result r = Import(s.bytes());
  ASSERT_EQ(r.rc, 0) << r.console;
  EXPECT_EQ(r.outcome, 0) << r.console;
  for (const char* m : {"4711", "610", "611", "617"}) EXPECT_TRUE(Contains(r.console, std::string("BQX0") + m) ||
                                                                  Contains(r.console, std::string("BQX") + m))
      << m << "\n" << r.console;
  EXPECT_TRUE(Contains(r.console, "Policy domains imported: 1.")) << r.console;
  EXPECT_TRUE(Contains(r.console, "Policy sets imported: 2.")) << r.console;
  EXPECT_TRUE(Contains(r.console, "Management classes imported: 2.")) << r.console;
  EXPECT_TRUE(Contains(r.console, "Copy groups imported: 3.")) << r.console;
  EXPECT_TRUE(Contains(r.console, "Administrators imported: 1.")) << r.console;
  EXPECT_TRUE(Contains(r.console, "Node definitions imported: 1.")) << r.console;
  EXPECT_FALSE(Contains(r.console, "Errors detected")) << r.console;
  // Passwords show only as XXXX.
  EXPECT_FALSE(Contains(r.console, "NODEPW1")) << r.console;
  EXPECT_FALSE(Contains(r.console, "ADMPW22")) << r.console;

  EXPECT_EQ(Run("QUERY NODE NODE1").rc, 0) << dbtest::Console::Get().text();
  EXPECT_TRUE(Contains(Query("QUERY NODE NODE1"), "DOMA"));
  // The active set was defined as $$ACTIVE$$, activated and deleted.
  EXPECT_EQ(Run("QUERY POLICYSET DOMA ACTIVE").rc, 0);
  EXPECT_EQ(Run("QUERY POLICYSET DOMA $$ACTIVE$$").rc, 11);
  EXPECT_EQ(Run("QUERY POLICYSET DOMA SETB").rc, 0);
  // DEFAULT is a reserved class name: imported as DEFAUL1 with its group.
  EXPECT_EQ(Run("QUERY MGMTCLASS DOMA SETB DEFAUL1").rc, 0) << r.console;
  EXPECT_EQ(Run("QUERY COPYGROUP DOMA SETB DEFAUL1").rc, 0) << r.console;
  EXPECT_TRUE(Contains(Query("QUERY DOMAIN DOMA F=D"), "Domain \"A\"")) << Query("QUERY DOMAIN DOMA F=D");
  EXPECT_EQ(Run("QUERY ADMIN ADM2").rc, 0);

  // Again with replace off: nothing is counted and nothing changes.
  Result again = Import(s.bytes());
  EXPECT_EQ(again.outcome, 0) << again.console;
  EXPECT_TRUE(Contains(again.console, "Policy domains imported: 0.")) << again.console;
  EXPECT_TRUE(Contains(again.console, "Node definitions imported: 0.")) << again.console;
  EXPECT_TRUE(Contains(again.console, "Administrators imported: 0.")) << again.console;

  // With replace on the definitions are updated.
  exstream::Stream changed;
  changed.Add(exstream::HeaderRecord(12, 0, "SRCSRV"))
      .Add(Domain("DOMA", "changed"))
      .Add(Node("NODE1", "DOMA", "changed contact"))
      .Add(exstream::TrailerRecord());
  Result replaced = Import(changed.bytes(), 1);
  EXPECT_EQ(replaced.outcome, 0) << replaced.console;
  EXPECT_TRUE(Contains(replaced.console, "Policy domains imported: 1.")) << replaced.console;
  EXPECT_TRUE(Contains(replaced.console, "Node definitions imported: 1.")) << replaced.console;
  EXPECT_TRUE(Contains(Query("QUERY DOMAIN DOMA F=D"), "changed"));
  EXPECT_TRUE(Contains(Query("QUERY NODE NODE1 F=D"), "changed contact"));
}

// A preview reads the whole stream, asks only QUERY commands and counts what
// would be imported; nothing is defined.
TEST_F(ImportDriver, APreviewCountsAndDefinesNothing) {
  exstream::Stream s = Definitions();
  s.Add(exstream::TrailerRecord());
  Result r = Import(s.bytes(), 0, 1);
  EXPECT_EQ(r.outcome, 0) << r.console;
  EXPECT_TRUE(Contains(r.console, "BQX0616I")) << r.console;
  EXPECT_TRUE(Contains(r.console, "Policy domains imported: 1.")) << r.console;
  EXPECT_TRUE(Contains(r.console, "Node definitions imported: 1.")) << r.console;
  for (const char* verb : {"DEFINE ", "REGISTER ", "GRANT ", "ACTIVATE "})
    EXPECT_FALSE(Contains(r.console, std::string("issued command: ") + verb)) << verb << "\n" << r.console;
  EXPECT_EQ(Run("QUERY DOMAIN DOMA").rc, 11);
  EXPECT_EQ(Run("QUERY NODE NODE1").rc, 11);
}

// Faults of the stream: each ends the import with its messages, and nothing
// outside the faulty record changes (the domain before it is imported, the
// one after it is not).
TEST_F(ImportDriver, FaultsEndTheImportOrRefuseTheirRecord) {
  auto withBefore = [](const Bytes& middle, bool trailer) {
    exstream::Stream s;
    s.Add(exstream::HeaderRecord(12, 0, "SRCSRV")).Add(Domain("BEFORE", "kept")).Add(middle);
    s.Add(Domain("AFTER", "after"));
    if (trailer) s.Add(exstream::TrailerRecord());
    return s.bytes();
  };
  Bytes tooShort = Record(exstream::kDomain, 16).Build();
  tooShort[0] = 0;
  tooShort[1] = 3;
  Bytes tooLong = Record(exstream::kDomain, 16).Build();
  tooLong[0] = 0x9C;  // 40,000
  tooLong[1] = 0x40;
  Bytes cutStream;
  {
    exstream::Stream s;
    s.Add(exstream::HeaderRecord(12, 0, "SRCSRV")).Add(Domain("BEFORE", "kept")).Add(Domain("AFTER", "after"));
    s.Cut(5);
    cutStream = s.bytes();
  }
  exstream::Stream v13;
  v13.Add(exstream::HeaderRecord(13, 0, "SRCSRV")).Add(Domain("AFTER", "after")).Add(exstream::TrailerRecord());
  std::string longText(1490, 'x');
  struct Case {
    const char* name;
    Bytes stream;
    int outcome;
    std::vector<std::string> messages;
    bool beforeKept;
    bool afterImported;
  };
  const std::vector<Case> cases = {
      {"version 13", v13.bytes(), XI_IMPORT_DOWNLEVEL, {"BQX0588E", "BQX0590E"}, false, false},
      {"bad magic", withBefore(Record(exstream::kDomain, 16).Magic(0x11).Build(), true), XI_IMPORT_INVALID,
       {"BQX0694E", "BQX0728E"}, true, false},
      {"data record alone", withBefore(exstream::DataRecord("abc").Build(), true), XI_IMPORT_INVALID,
       {"BQX0785E", "BQX0728E"}, true, false},
      {"length 3", withBefore(tooShort, true), XI_IMPORT_INVALID, {"BQX0728E"}, true, false},
      {"length 40000", withBefore(tooLong, true), XI_IMPORT_INVALID, {"BQX0728E"}, true, false},
      {"cut mid-record", cutStream, XI_IMPORT_READ_FAILED, {"BQX0794E"}, true, false},
      {"name with a blank", withBefore(Domain("BAD NAME", "x").Build(), true), 0, {"BQX0729E"}, true, true},
      {"name with =", withBefore(Domain("X=CLASSES", "x").Build(), true), 0, {"BQX0729E"}, true, true},
      {"name with a quote", withBefore(Domain("BAD\"Q", "x").Build(), true), 0, {"BQX0729E"}, true, true},
      {"text over the command buffer", withBefore(Domain("LONGDESC", longText).Build(), true), 0,
       {"BQX0729E"}, true, true},
      {"association of names with a blank",
       withBefore(Record(exstream::kSchedAssoc, 16)
                      .Text(4, Ebcdic("BEFORE"))
                      .Text(8, Ebcdic("S1"))
                      .Text(12, Ebcdic("NODE1 CLASSES=SYSTEM"))
                      .Build(),
                  true),
       0, {"BQX0729E"}, true, true},
      {"owner authority without a node",
       withBefore(Record(exstream::kClientOwnerAuth, 12).Text(4, Ebcdic(kAdmin)).Build(), true), 0, {"BQX0729E"},
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run("DELETE DOMAIN BEFORE");
    Run("DELETE DOMAIN AFTER");
    cut_ = c.outcome == XI_IMPORT_READ_FAILED;
    Result r = Import(c.stream);
    cut_ = false;
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.outcome, c.outcome) << r.console;
    // A connection that broke leaves the communication failure on the
    // session; nothing else does.
    EXPECT_EQ(r.termReason, c.outcome == XI_IMPORT_READ_FAILED ? 1 : 0);
    for (const std::string& m : c.messages) EXPECT_TRUE(Contains(r.console, m)) << m << "\n" << r.console;
    EXPECT_EQ(Run("QUERY DOMAIN BEFORE").rc == 0, c.beforeKept) << r.console;
    EXPECT_EQ(Run("QUERY DOMAIN AFTER").rc == 0, c.afterImported) << r.console;
    EXPECT_NE(Run("QUERY DOMAIN LONGDESC").rc, 0);
    if (c.outcome == 0) {
      EXPECT_TRUE(Contains(r.console, "Errors detected: 1.")) << r.console;
    }
  }
}

// The ImportServer exchange on a session of type 17 of this server, signed
// on through the in-memory connection: the answer's two flags for an
// administrator with and without system authority, one whose row has gone,
// and verbs that are not valid; whether the session still waits afterwards.
TEST_F(ImportDriver, ImportServerIsAnsweredByTheAdministratorsAuthority) {
  ASSERT_EQ(Run("REGISTER ADMIN PLAINADM PASSWORD4TEST").rc, 0);
  ASSERT_EQ(Run("REGISTER ADMIN GONEADM PASSWORD4TEST").rc, 0);
  ASSERT_EQ(Run("GRANT AUTHORITY GONEADM CLASSES=SYSTEM").rc, 0);
  auto verb = [](const std::string& source, uint16_t offset, int extra, uint32_t lengthField) {
    std::vector<unsigned char> v(40 + source.size() + static_cast<size_t>(extra), 0);
    v[2] = 8;
    v[3] = 0xA5;
    SetFour(v.data() + 4, SM_IMPORT_SERVER_VERB);
    SetFour(v.data() + 8, lengthField != 0 ? lengthField : static_cast<uint32_t>(v.size()));
    v[15] = 1;  // preview
    SetTwo(v.data() + 16, offset);
    SetTwo(v.data() + 18, static_cast<uint32_t>(source.size()));
    std::memcpy(v.data() + 40, source.data(), source.size());
    return v;
  };
  struct Case {
    const char* what;
    const char* admin;
    std::vector<unsigned char> verb;
    bool removeFirst;
    int authorised, error;
    bool sessionWaits;
  };
  const std::vector<Case> cases = {
      {"no system authority", "PLAINADM", verb("SRC1", 0, 0, 0), false, 0, 0, true},
      {"the row gone during the check", "GONEADM", verb("SRC1", 0, 0, 0), true, 1, 1, false},
      {"a source name over 64 bytes", kAdmin, verb(std::string(65, 'S'), 0, 0, 0), false, 0, 1, false},
      {"a name pair past the verb", kAdmin, verb("SRC1", 30, 0, 0), false, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* e = xiInitSession(c.admin);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(XiSignOn(e, c.admin, SM_SESS_IMPORT, 1), 0) << dbtest::Console::Get().text();
    if (c.removeFirst) {
      // The row goes while the session is signed on.
      ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
        TableHandle* h = nullptr;
        ASSERT_EQ(tbOpen(t, "Administrators", &h), 0);
        std::vector<ColumnVector> row(12);
        row[0] = localdb::Str(c.admin);
        ASSERT_EQ(tbDelete(h, row.data(), nullptr, 0), 0);
      }));
    }
    // A verb the session does not serve is reported and passed over.
    unsigned char other[4];
    XiBuildVerbHeader(other, 4, 0x1D);
    ASSERT_EQ(xiSend(e, other, 4), 0);
    ASSERT_EQ(xiSend(e, c.verb.data(), static_cast<int32_t>(c.verb.size())), 0);
    xiFlush(e);
    unsigned char answer[64];
    ASSERT_EQ(XiRecvVerb(e, answer, sizeof(answer)), 0);
    EXPECT_EQ(GetFour(answer + 4), SM_IMPORT_SERVER_RESP_VERB);
    EXPECT_EQ(GetFour(answer + 8), SM_IMPORT_SERVER_RESP_LENGTH);
    EXPECT_EQ(answer[12], c.authorised);
    EXPECT_EQ(answer[13], c.error);
    // A session that waits still answers: a second request is refused the
    // same way; an ended one does not answer at all.
    if (c.sessionWaits) {
      ASSERT_EQ(xiSend(e, c.verb.data(), static_cast<int32_t>(c.verb.size())), 0);
      xiFlush(e);
      ASSERT_EQ(XiRecvVerb(e, answer, sizeof(answer)), 0);
      EXPECT_EQ(answer[12], c.authorised);
    } else {
      EXPECT_NE(XiRecvVerb(e, answer, sizeof(answer)), 0);
    }
    XiSignOff(e);
    EXPECT_TRUE(WaitNoSessions());
  }
  EXPECT_TRUE(Contains(dbtest::Console::Get().text(), "unknown verbType=29"));
}

}  // namespace
