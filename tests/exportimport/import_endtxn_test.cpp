// The outcome of an import transaction on both sides, against the
// program's own administrator session: the import side opens its
// transaction, sends archive inserts that name it, and commits; the
// session side queues the inserts' rows and, at EndTxn, applies them in
// the import's transaction when all went well or when the only failure was
// a skipped object (reason 24: the object's domain has no archive
// destination), and discards the whole queue on any other failure. The
// import side keeps its transaction in exactly those cases and counts the
// skipped object as an error. The rows are read back after each outcome.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitfile/bf.h"
#include "command/adm_sql.h"
#include "exportimport/ex.h"
#include "exportimport/ex_admsess.h"
#include "inventory/im.h"
#include "kernel/tm.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "storage/ss.h"
#include "tests/support/command_fixture.h"
#include "tests/exportimport/import_admin_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kEndTxn = 19, kXIArchive = 112, kXIInsertResp = 117, kXIFSImportEnhanced = 124;

void Put2(Bytes& b, size_t at, size_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// A verb with a fixed part of `fixed` bytes and a data area behind it.
class VerbBuilder {
 public:
  VerbBuilder(uint8_t code, size_t fixed) : fixed_(fixed), bytes_(fixed) { bytes_[2] = code, bytes_[3] = 0xA5; }
  VerbBuilder& Text(size_t at, const std::string& text) { return Bin(at, Bytes(text.begin(), text.end())); }
  VerbBuilder& Bin(size_t at, const Bytes& data) {
    Put2(bytes_, at, data_.size());
    Put2(bytes_, at + 2, data.size());
    data_.insert(data_.end(), data.begin(), data.end());
    return *this;
  }
  VerbBuilder& Byte(size_t at, uint8_t v) {
    bytes_[at] = v;
    return *this;
  }
  Bytes Build() const {
    Bytes v = bytes_;
    v.insert(v.end(), data_.begin(), data_.end());
    Put2(v, 0, v.size());
    return v;
  }

 private:
  size_t fixed_;
  Bytes bytes_;
  Bytes data_;
};

class ImportEndTxn : public extest::OwnSessionManagerFixture {
 protected:
  void SetUp() override {
    SetUpWithStorage();
    if (HasFatalFailure()) return;
    ASSERT_EQ(imInit(0, 0, 0, 0, 1440, 0), 0);  // the object ids
    inventory_ = true;
    ASSERT_EQ(AdmInitSQL(), 0);
    // NODE1 in STANDARD; NODE2 in a domain whose only class has no archive
    // copy group, so its archives are skipped.
    for (const char* c : {"REGISTER ADMIN IMPADM PASSWORD4TEST", "GRANT AUTHORITY IMPADM CLASSES=SYSTEM",
                          "REGISTER NODE NODE1 NODEPW1 DOMAIN=STANDARD", "DEFINE DOMAIN NOARCH",
                          "DEFINE POLICYSET NOARCH PS1", "DEFINE MGMTCLASS NOARCH PS1 MC1",
                          "ASSIGN DEFMGMTCLASS NOARCH PS1 MC1",
                          "DEFINE COPYGROUP NOARCH PS1 MC1 STANDARD TYPE=BACKUP DESTINATION=BACKUPPOOL",
                          "ACTIVATE POLICYSET NOARCH PS1", "REGISTER NODE NODE2 NODEPW2 DOMAIN=NOARCH"}) {
      schedtest::Outcome o = Run(c);
      ASSERT_TRUE(o.rc == 0 || o.rc == 1) << c << "\n" << o.text << dbtest::Console::Get().text();
      if (o.rc == 1) {
        ASSERT_EQ(Run(c, "SERVER_CONSOLE", 1).rc, 0) << c;  // confirmed
      }
    }
    ASSERT_NO_FATAL_FAILURE(StartSessionManager());
    e_ = xiInitSession("IMPADM");
    ASSERT_NE(e_, nullptr);
    ASSERT_EQ(XiSignOn(e_, "IMPADM", 9, 1), 0) << dbtest::Console::Get().text();
    for (const char* node : {"NODE1", "NODE2"}) {
      Send(VerbBuilder(kXIFSImportEnhanced, 57)
               .Text(5, node)
               .Text(9, "/home")
               .Text(13, "EXT4")
               .Byte(21, '/')
               .Build());
      ASSERT_EQ(EndTxnAnswer(), std::make_pair(1, 0)) << node << dbtest::Console::Get().text();
    }
    record_ = XiCreateRecord("IMPORT", "IMPORT");
    ASSERT_NE(record_, nullptr);
  }
  void TearDown() override {
    if (record_ != nullptr) XiFreeRecord(record_);
    if (e_ != nullptr) XiSignOff(e_);
    int64_t end = pkMonotonicMs() + 20000;
    for (;;) {
      SmAnchor* smv = smGetAnchor();
      if (smv == nullptr) break;
      pkAcquireMutex(&smv->mutex);
      int count = smv->sessCount;
      pkReleaseMutex(&smv->mutex);
      if (count == 0) break;
      if (pkMonotonicMs() > end) {
        ADD_FAILURE() << "the session did not end";
        break;
      }
      pkDelayThread(1);
    }
    EXPECT_EQ(sm::ResetForTest(), 0);
    pkSetAnchor(ANCHOR_SESSION, savedSession_);
    if (inventory_) imTerm();
    StopCommands();
    CommandFixture::TearDown();
  }

  void Send(const Bytes& verb) {
    ASSERT_EQ(xiSend(e_, verb.data(), static_cast<int32_t>(verb.size())), 0);
    ASSERT_EQ(xiFlush(e_), 0);
  }
  std::pair<int, int> EndTxnAnswer() {
    unsigned char v[64];
    if (XiRecvVerb(e_, v, sizeof(v)) != 0 || v[2] != kEndTxn) return {-1, -1};
    return {v[4], v[5]};
  }
  // An archive insert of `file` for `node` in the import's transaction:
  // the insert's result.
  int Archive(const std::string& node, const std::string& fileSpace, const std::string& file) {
    Bytes tsn(TM_TSN_WIRE_LENGTH);
    EXPECT_EQ(tmNormalizeTxnId(record_->txn, tsn.data(), TM_TSN_WIRE_LENGTH), 0);
    Bytes date{0x07, 0xEA, 12, 1, 10, 0, 0};  // 2026-12-01 10:00:00
    VerbBuilder b(kXIArchive, 75);
    b.Text(4, node).Text(8, fileSpace).Byte(12, 1).Text(13, "/dir/").Text(17, file).Text(21, "STANDARD");
    b.Text(25, "STANDARD");
    b.Bin(70, tsn);
    Bytes verb = b.Build();
    std::memcpy(verb.data() + 63, date.data(), date.size());
    Send(verb);
    unsigned char answer[512];
    if (XiRecvVerb(e_, answer, sizeof(answer)) != 0 || answer[2] != kXIInsertResp) return -1;
    return answer[32];
  }
  // The file names of the archive rows, read on the import's own session.
  std::string Rows() {
    EXPECT_EQ(XiSendCommand(e_, "SELECT NODE_NAME, LL_NAME FROM ARCHIVES", nullptr), 0);
    XiTableHandle* h = nullptr;
    std::string rows;
    if (XiOpenTableOutput(e_, &h) == 0 && !h->responseEnded)
      while (XiNextTableOutput(e_, h) == 0)
        rows += std::string(reinterpret_cast<const char*>(XiTableValue(h)), h->valueLength) + (h->column == 2 ? "\n" : " ");
    XiCloseTableOutput(e_, &h);
    return rows;
  }

  bool inventory_ = false;
  void* e_ = nullptr;
  XiParms* record_ = nullptr;
};

TEST_F(ImportEndTxn, SkippedObjectsKeepTheOthersAndOtherFailuresKeepNothing) {
  struct Insert {
    const char* node;
    const char* fileSpace;
    const char* file;
    int result;  // the insert's answer
  };
  struct Case {
    const char* name;
    std::vector<Insert> inserts;
    int result;                 // XiCommitTransaction
    std::vector<std::string> kept, gone;  // files with and without rows
    uint32_t errors;
  };
  const Case cases[] = {
      {"all stored", {{"NODE1", "/home", "a1", 0}, {"NODE1", "/home", "a2", 0}}, 0, {"a1", "a2"}, {}, 0},
      {"one skipped (24)",
       {{"NODE1", "/home", "b1", 0}, {"NODE2", "/home", "b2", 24}, {"NODE1", "/home", "b3", 0}},
       0,
       {"b1", "b3"},
       {"b2"},
       1},
      {"an unknown file space (2)",
       {{"NODE1", "/home", "c1", 0}, {"NODE1", "/nofs", "c2", 2}},
       2,
       {},
       {"c1", "c2"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_->errors = 0;
    ASSERT_EQ(XiCheckTransaction(e_, record_, 0), 0);
    ASSERT_EQ(record_->txnOpen, 1);
    for (const Insert& i : c.inserts) EXPECT_EQ(Archive(i.node, i.fileSpace, i.file), i.result) << i.file;
    EXPECT_EQ(XiCommitTransaction(e_, record_), c.result) << dbtest::Console::Get().text();
    EXPECT_EQ(record_->txnOpen, 0);
    EXPECT_EQ(record_->errors, c.errors);
    std::string rows = Rows();
    for (const std::string& f : c.kept) EXPECT_NE(rows.find(f), std::string::npos) << f << "\n" << rows;
    for (const std::string& f : c.gone) EXPECT_EQ(rows.find(f), std::string::npos) << f << "\n" << rows;
  }
}

}  // namespace
