// sql: the key words of the SQL dialect, kept in tables by length. The
// parser reads a name that is a key word as that key word, and the catalogue
// refuses key words as names. See sql/README.md ("Scanner and key words").
#include <cstring>

#include "sql/sql.h"
#include "sql/sql_lex_int.h"

namespace {

// Key words of 2 to 9 characters, one table per length, and the longer ones.
const char* const kLength2[] = {"AS", "BY", "IN", "IS", "OR", "TO", nullptr};
const char* const kLength3[] = {"ALL", "AND", "ANY", "ASC", "AVG", "DAY", "DEC", "END", "FOR", "INT",
                                "MAX", "MIN", "NOT", "OPT", "SUM", "VAR", nullptr};
const char* const kLength4[] = {"BOTH", "CASE", "CAST", "CHAR", "DATE", "DAYS", "DESC", "ELSE", "FROM", "HOUR",
                                "LIKE", "MEAN", "NULL", "REAL", "SOME", "THEN", "TIME", "TRIM", "TRUE", "USER",
                                "WHEN", "YEAR", nullptr};
const char* const kLength5[] = {"COUNT", "FALSE", "FLOAT", "GROUP", "HOURS", "MONTH", "NOOPT",
                                "ORDER", "WHERE", "YEARS", nullptr};
const char* const kLength6[] = {"CONCAT", "DOUBLE", "ESCAPE", "EXISTS", "HAVING", "MINUTE",
                                "MONTHS", "SECOND", "SELECT", "STDDEV", nullptr};
const char* const kLength7[] = {"BETWEEN", "BOOLEAN", "COUNTER", "CURRENT", "DECIMAL", "EXTRACT", "INTEGER",
                                "LEADING", "MINUTES", "NUMERIC", "SECONDS", "VARCHAR", nullptr};
const char* const kLength8[] = {"DISTINCT", "INTERVAL", "OPTIMIZE", "POSITION", "SMALLINT",
                                "TIMEZONE", "TRAILING", "VARIANCE", nullptr};
const char* const kLength9[] = {"CHARACTER", "PRECISION", "SUBSTRING", "TIMESTAMP", nullptr};
const char* const kLonger[] = {"CURRENT_DATE",      "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_TIMEZONE",
                               "CURRENT_USER",      "DOUBLE_PRECISION", "NOOPTIMIZE", nullptr};

const char* const* const kByLength[] = {nullptr, nullptr, kLength2, kLength3, kLength4,
                                        kLength5, kLength6, kLength7, kLength8, kLength9};

}  // namespace

int sqlParser_IsKeyWord(const char* name) {
  if (name == nullptr) return 0;
  size_t length = strnlen(name, 33);
  if (length < 2 || length > 32) return 0;
  const char* const* table = length <= 9 ? kByLength[length] : kLonger;
  for (; *table != nullptr; ++table)
    if (std::strcmp(*table, name) == 0) return 1;
  return 0;
}
