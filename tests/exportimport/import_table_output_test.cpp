// The table output of commands on an import's in-process administrative
// session, read value by value against the program's own administrator
// session: a SELECT's rows column by column, responses without a table
// (a command that succeeds, one refused, a query answered by messages), a
// table left early (the rest of the response is read, so the next command
// is in step), and calls without a handle.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/adm_sql.h"
#include "exportimport/ex.h"
#include "exportimport/ex_admsess.h"
#include "tests/exportimport/import_admin_fixture.h"

namespace {

class ImportTableOutput : public extest::ImportAdminSessionFixture {
 protected:
  void SetUp() override {
    ImportAdminSessionFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(AdmInitSQL(), 0);  // the SQL catalogue that SELECT reads
    ASSERT_EQ(Run("REGISTER ADMIN TBLADM2 PASSWORD4TEST").rc, 0);
    ASSERT_EQ(Run("GRANT AUTHORITY IMPADM CLASSES=SYSTEM").rc, 0);
    e_ = xiInitSession("IMPADM");
    ASSERT_NE(e_, nullptr);
    ASSERT_EQ(XiSignOn(e_, "IMPADM", 9, 1), 0) << dbtest::Console::Get().text();
  }
  void TearDown() override {
    if (e_ != nullptr) XiSignOff(e_);
    ImportAdminSessionFixture::TearDown();
  }
  struct Value {
    int column;
    std::string text;
  };
  // Every value of the open table up to its end.
  std::vector<Value> ReadAll(XiTableHandle* h) {
    std::vector<Value> values;
    int rc = 0;
    while ((rc = XiNextTableOutput(e_, h)) == 0)
      values.push_back({h->column, std::string(reinterpret_cast<const char*>(XiTableValue(h)), h->valueLength)});
    EXPECT_EQ(rc, -4);
    EXPECT_EQ(h->column, 0);
    EXPECT_EQ(h->columns, 0);
    return values;
  }
  static std::string Trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  void* e_ = nullptr;
};

TEST_F(ImportTableOutput, ASelectIsReadValueByValueAndColumnByColumn) {
  ASSERT_EQ(XiSendCommand(e_, "SELECT ADMIN_NAME, CONTACT FROM ADMINS ORDER BY ADMIN_NAME", nullptr), 0);
  XiTableHandle* h = nullptr;
  ASSERT_EQ(XiOpenTableOutput(e_, &h), 0) << dbtest::Console::Get().text();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->columns, 2);
  EXPECT_EQ(h->column, 0);
  EXPECT_EQ(h->responseEnded, 0);
  std::vector<Value> values = ReadAll(h);
  ASSERT_EQ(values.size() % 2, 0u);
  std::vector<std::string> names;
  for (size_t i = 0; i < values.size(); i++) {
    EXPECT_EQ(values[i].column, static_cast<int>(i % 2) + 1) << i;  // wraps back to 1
    if (i % 2 == 0) names.push_back(Trim(values[i].text));
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "IMPADM"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "TBLADM2"), names.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Past the end the table stays ended.
  EXPECT_EQ(XiNextTableOutput(e_, h), -4);
  EXPECT_EQ(XiCloseTableOutput(e_, &h), 0);
  EXPECT_EQ(h, nullptr);
}

TEST_F(ImportTableOutput, ResponsesWithoutATableEndWithTheirReturnCode) {
  struct Case {
    const char* command;
    bool ok;  // the command's return code is 0
  };
  const Case cases[] = {
      {"UPDATE ADMIN TBLADM2 CONTACT=\"table reader\"", true},
      {"NOSUCHVERB X", false},
      {"QUERY NODE NOSUCHNODE", false},  // answered by a message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(XiSendCommand(e_, c.command, nullptr), 0);
    XiTableHandle* h = nullptr;
    int rc = XiOpenTableOutput(e_, &h);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->responseEnded, 1);
    EXPECT_EQ(rc == 0, c.ok) << rc << dbtest::Console::Get().text();
    EXPECT_GT(rc, -1);
    EXPECT_EQ(XiNextTableOutput(e_, h), -4);
    EXPECT_EQ(XiCloseTableOutput(e_, &h), rc);
    EXPECT_EQ(h, nullptr);
  }
  // The update went through: its value reads back.
  ASSERT_EQ(XiSendCommand(e_, "SELECT CONTACT FROM ADMINS WHERE ADMIN_NAME='TBLADM2'", nullptr), 0);
  XiTableHandle* h = nullptr;
  ASSERT_EQ(XiOpenTableOutput(e_, &h), 0);
  std::vector<Value> values = ReadAll(h);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(Trim(values[0].text), "table reader");
  EXPECT_EQ(XiCloseTableOutput(e_, &h), 0);
}

TEST_F(ImportTableOutput, ATableLeftEarlyIsReadToTheEndOfItsResponse) {
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(XiSendCommand(e_, "SELECT ADMIN_NAME FROM ADMINS", nullptr), 0);
    XiTableHandle* h = nullptr;
    ASSERT_EQ(XiOpenTableOutput(e_, &h), 0);
    if (i == 1) {
      ASSERT_EQ(XiNextTableOutput(e_, h), 0);
      EXPECT_EQ(h->column, 1);
    }
    EXPECT_EQ(XiCloseTableOutput(e_, &h), 0);
  }
  // The connection is in step: the next command's answer is its own.
  ASSERT_EQ(XiSendCommand(e_, "NOSUCHVERB X", nullptr), 0);
  XiRespHandle* r = nullptr;
  EXPECT_GT(XiGetCmdResponse(e_, &r), 0);
  XiFreeRespHandle(&r);
}

TEST_F(ImportTableOutput, NoHandleIsRefused) {
  XiTableHandle* none = nullptr;
  EXPECT_EQ(XiNextTableOutput(e_, nullptr), -7);
  EXPECT_EQ(XiCloseTableOutput(e_, &none), -7);
  EXPECT_EQ(XiCloseTableOutput(e_, nullptr), -7);
  EXPECT_EQ(XiOpenTableOutput(e_, nullptr), -7);
  EXPECT_NE(dbtest::Console::Get().text().find("BQX0685E"), std::string::npos);
}

}  // namespace
