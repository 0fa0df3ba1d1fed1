// The policy administration commands through the command processor, in the
// server role on a database formatted in a temporary directory: syntax,
// authority, not found and exists, messages and return codes, the
// confirmation pass of each DELETE, and what each command leaves in the
// policy tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command/adm.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/kernel/out_test_support.h"

namespace {

using localdb::Int32;
using localdb::Str;
using localdb::Text;

struct Outcome {
  int rc = -1;
  std::string text;
};

class PolicyCommands : public admtest::AdmDbFixture {
 protected:
  void SetUp() override {
    AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(procInit(), 0);
    ASSERT_EQ(TrInitMem(), 0);
    TrInitThrd();
    PackedDate date{126, 12, 1, 10, 0, 0};
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(pmInstall(t, date, 0), 0); }));
    ASSERT_EQ(pmInit(-1), 0);
    // An administrator without any authority.
    std::vector<ColumnVector> row(12);
    row[0] = Str("JOE");
    row[1] = Int32(7);
    Insert("Administrators", row);
  }
  void TearDown() override {
    admCleanupTxn(&command_);
    pmTerm();
    AdmDbFixture::TearDown();
  }

  // Runs one command line as `admin`; `prompt` 1 is the confirmation pass.
  Outcome Run(const std::string& text, const char* admin = "SERVER_CONSOLE", int prompt = 0) {
    OutputStream* stream = outtest::Open(0, 1);
    command_ = admCmdDesc{};
    command_.outputStream = stream;
    command_.commandText = text.c_str();
    command_.commandLength = static_cast<int32_t>(text.size());
    std::snprintf(command_.adminName, sizeof command_.adminName, "%s", admin);
    Outcome out;
    out.rc = admCommand(&command_, 0, 1, prompt, 0);
    outFlush(stream, 0, out.rc);
    for (;;) {
      unsigned char type = 0;
      if (outGetNext(stream, &type, 1) != 0 || type == OUT_REC_END) break;
      if (type == OUT_REC_TABLE) {
        FormatState state;
        outInitFormatState(&state, stream);
        EXPECT_EQ(BeginTabularOutput(&state, 400, 0), 0);
        char line[OUT_FMT_LINE_SIZE];
        while (FormatTableTitle(&state, line) == 0) out.text += line;
        while (FormatTableHeadings(&state, line) == 0) out.text += line;
        while (FormatTableLine(&state, line) == 0) out.text += line;
        EndTabularOutput(&state);
      } else {
        unsigned char head[12];
        int skip = type == OUT_REC_MESSAGE ? 12 : 2;
        outGetNext(stream, head, skip);
        int n = (head[skip - 2] << 8) | head[skip - 1];
        std::string part(static_cast<size_t>(n), '\0');
        outGetNext(stream, part.data(), n);
        out.text += part + "\n";
      }
    }
    outCloseStream(stream);
    command_.outputStream = nullptr;
    return out;
  }

  struct Case {
    const char* command;
    int rc;
    const char* message;  // looked for in the output (null: nothing)
    const char* admin = "SERVER_CONSOLE";
  };
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command);
      Outcome out = Run(c.command, c.admin);
      EXPECT_EQ(out.rc, c.rc) << out.text;
      if (c.message != nullptr) {
        EXPECT_NE(out.text.find(c.message), std::string::npos) << out.text;
      }
    }
  }

  static bool Row(const char* table, std::vector<ColumnVector> key, int columns, std::vector<ColumnVector>* row,
                  std::vector<unsigned char>* buffer) {
    return Fetch(table, key, columns, row, buffer);
  }
  static bool HasDomain(const char* name) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    return Row(pm::kDomains, {Str(name)}, 17, &row, &buffer);
  }
  static int CountRows(const char* table, const char* domain) {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      ColumnVector bound[1] = {Str(domain)};
      ASSERT_EQ(tbSearchBounds(h, bound, 1, 0, bound, 1, 0), 0);
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ColumnVector row[22];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
    });
    return n;
  }

  admCmdDesc command_{};
};

// ---------------------------------------------------------------------------
// DOMAIN
// ---------------------------------------------------------------------------

TEST_F(PolicyCommands, DomainCommandsCheckTheirSyntaxAuthorityAndRows) {
  const std::string name30(30, 'N');
  RunCases({
      {"define domain d1 description=\"First one\" backretention=9999", RC_OK, "BQX1500I"},
      {"define domain d1", RC_EXISTS, "BQX1591E"},
      {("define domain " + name30).c_str(), RC_OK, "BQX1500I"},
      {("define domain " + name30 + "X").c_str(), RC_SYNTAX, "BQX1560E"},
      {"define domain d2 backretention=10000", RC_SYNTAX, "BQX1563E"},
      {"define domain d2 backretention=70000", RC_SYNTAX, "BQX1563E"},
      {"define domain d2 backretention=-1", RC_SYNTAX, "BQX1563E"},
      {"define domain d2 archretention=1x", RC_SYNTAX, "BQX1564E"},
      {"define domain d2 backr=5", RC_SYNTAX, "BQX2020E"},
      {"define domain d2 color=red", RC_SYNTAX, "BQX2020E"},
      {"define domain", RC_SYNTAX, "BQX2022E"},
      {"define domain d2 d3", RC_SYNTAX, "BQX2023E"},
      {"define domain bad!name", RC_SYNTAX, "BQX1560E"},
      {("define domain d2 desc=" + std::string(256, 'x')).c_str(), RC_SYNTAX, "BQX1562E"},
      {"define domain d2", RC_NOAUTH, "BQX2035E", "JOE"},
      {"update domain d1", RC_SYNTAX, "BQX2031E"},
      {"update domain nosuch desc=x", RC_NOTFOUND, "BQX1590E"},
      {"update domain d1 archretention=12", RC_OK, "BQX1502I"},
      {"update domain d1 desc=x", RC_NOAUTH, "BQX2035E", "JOE"},
      {"delete domain nosuch", RC_NOTFOUND, "BQX1590E"},
      {"delete domain d1 extra", RC_SYNTAX, "BQX2023E"},
      {"delete domain d1", RC_NOAUTH, "BQX2035E", "JOE"},
      {"query domain nosuch*", RC_NOTFOUND, "BQX2034E"},
      {"query domain a b", RC_SYNTAX, "BQX2023E"},
      {"query domain * format=macro", RC_SYNTAX, "Macro format not yet supported."},
      {"query domain * format=wide", RC_SYNTAX, "BQX2020E"},
      {"query domain * size=2", RC_SYNTAX, "BQX2020E"},
  });
  EXPECT_FALSE(HasDomain("D2"));
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Row(pm::kDomains, {Str("D1")}, 17, &row, &buffer));
  EXPECT_EQ(Text(row[1]), "First one");
  EXPECT_EQ(tbIntColumn(row[2], -1), 0);
  EXPECT_EQ(tbIntColumn(row[9], -1), 9999);
  EXPECT_EQ(tbIntColumn(row[10], -1), 12);
  EXPECT_EQ(row[3].type, 0);  // no activation group before an activation
  EXPECT_EQ(Text(row[12]), "SERVER_CONSOLE");

  // An empty description is stored as empty; the activation group stays.
  Update(pm::kDomains, {Str("D1")}, 17, 3, Str("SET1"));
  ASSERT_EQ(Run("update domain d1 description=\"\"").rc, RC_OK);
  ASSERT_TRUE(Row(pm::kDomains, {Str("D1")}, 17, &row, &buffer));
  EXPECT_EQ(row[1].type, TB_COL_STRING);
  EXPECT_EQ(row[1].value, 0u);
  EXPECT_EQ(Text(row[3]), "SET1");

  Outcome out = Run("query domain d*");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("D1"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find(name30), std::string::npos) << out.text;
  out = Run("query domain f=d");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("STANDARD"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("9,999"), std::string::npos) << out.text;
}

TEST_F(PolicyCommands, DeleteDomainWaitsForItsNodesAndTakesEverythingBelowIt) {
  // STANDARD of the install: a member node keeps it.
  Update(pm::kDomains, {Str("STANDARD")}, 17, 2, Int32(1));
  Outcome out = Run("delete domain standard");
  EXPECT_EQ(out.rc, RC_ISREFERENCED) << out.text;
  EXPECT_NE(out.text.find("BQX1593E"), std::string::npos) << out.text;
  Update(pm::kDomains, {Str("STANDARD")}, 17, 2, Int32(0));
  ASSERT_GT(CountRows(pm::kSets, "STANDARD"), 1);  // STANDARD and ACTIVE

  // The confirmation pass checks and changes nothing.
  out = Run("delete domain standard", "SERVER_CONSOLE", 1);
  EXPECT_EQ(out.rc, RC_PROMPTED) << out.text;
  EXPECT_TRUE(HasDomain("STANDARD"));

  out = Run("delete domain standard");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("BQX1501I"), std::string::npos) << out.text;
  EXPECT_FALSE(HasDomain("STANDARD"));
  for (const char* table : {pm::kSets, pm::kClasses, pm::kGroups}) {
    EXPECT_EQ(CountRows(table, "STANDARD"), 0) << table;
  }
}

}  // namespace
