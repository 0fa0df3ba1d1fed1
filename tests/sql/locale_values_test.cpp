// Numeric text under a locale whose decimal point is a comma: the kernel's
// locale setting on a German locale compiled for the test.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "kernel/ps.h"
#include "tests/sql/sql_test_support.h"

namespace {

using sqltest::Describe;
using sqltest::FromText;
using sqltest::Query;
using sqltest::Text;

// Compiles a German locale into a temporary directory, makes it the locale of the whole process
// and then reads and prints numbers through it. SetUp sets LOCPATH before psInitLocale because the
// C library looks there for compiled locales. TearDown puts back the locale, both PS_ flags and
// the variable, since they are process-wide and later tests would otherwise see commas.
class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string command = "localedef -i de_DE -f UTF-8 " + dir_.file("de_DE.UTF-8") + " >" + dir_.file("out") +
                          " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << dir_.read("out");
    if (const char* old = std::getenv("LOCPATH")) saved_ = old;
    setenv("LOCPATH", dir_.path().c_str(), 1);
    savedEnabled_ = PS_LOCALE_ENABLED;
    savedUnicode_ = PS_UNICODE_SUPPORTED;
    PS_LOCALE_ENABLED = 0;
    ASSERT_EQ(psInitLocale(LC_ALL, "de_DE.UTF-8"), 0);
  }
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    PS_LOCALE_ENABLED = savedEnabled_;
    PS_UNICODE_SUPPORTED = savedUnicode_;
    if (saved_.empty()) unsetenv("LOCPATH"); else setenv("LOCPATH", saved_.c_str(), 1);
  }

 private:
  zoztest::TempDir dir_;
  std::string saved_;
  int savedEnabled_ = 0;
  int savedUnicode_ = 0;
};


TEST_F(CommaLocale, DecimalTextUsesTheLocalesPointUnlessThePeriodFlagIsSet) {
  char point = 0, separator = 0;
  ASSERT_EQ(psGetLocaleAttributes(&point, &separator), 0);
  ASSERT_EQ(point, ',');
  Query q("select 1");
  SqlValue* d = sqlValue_Create(q.query, SQL_TYPE_DECIMAL, 5, 2);
  ASSERT_EQ(d->vector->FromChar(d, "1,5", 3), 0);
  EXPECT_EQ(Text(d), "1,50");
  EXPECT_EQ(d->vector->FromChar(d, "1.5", 3), -1);  // the period is no decimal point here
  // Set after the value was stored, the flag still changes its text, so the point is chosen while
  // printing.
  q.query->periodFlag = 1;
  EXPECT_EQ(Text(d), "1.50");
  SqlValue* i = sqlValue_Create(q.query, SQL_TYPE_INTEGER, 0, 0);
  // The fraction is cut toward zero, so -2,9 gives -2.
  EXPECT_EQ(i->vector->FromChar(i, "-2,9", 4), 0);
  EXPECT_EQ(i->vector->GetInteger(i), -2);
  double number = 0;
  EXPECT_EQ(sqlValue_Char2Double("2,5E1", 5, &number), 0);
  EXPECT_DOUBLE_EQ(number, 25.0);
}

}  // namespace
