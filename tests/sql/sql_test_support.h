// Helpers of the SQL engine tests: the output service started on the
// program's own message repository (so the engine's message texts are the
// shipped ones) with the console going to a file, and a query record made by
// the engine's own set-up.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/out.h"
#include "kernel/out_int.h"
#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "tests/kernel/out_test_support.h"

namespace sqltest {

class ProgramMessages {
 public:
  ProgramMessages() {
    outtest::InitKernel();
    if (const char* old = std::getenv("ZOZUZAR_DIR")) savedDir_ = old;
    setenv("ZOZUZAR_DIR", ZOZ_BINARY_DIR, 1);
    rc_ = outInit("AMENG", 3000);
    console_ = std::fopen(dir_.file("console.txt").c_str(), "w+");
    if (rc_ == 0 && console_ != nullptr) outChangeStdOut(console_, dir_.file("console.txt").c_str());
    if (rc_ == 0) outOpenStream("AMENG", 0, &stream_, 0);
  }
  ~ProgramMessages() {
    if (stream_ != nullptr) outCloseStream(stream_);
    out::OutTerm();
    if (console_ != nullptr) std::fclose(console_);
    if (savedDir_) setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1); else unsetenv("ZOZUZAR_DIR");
  }
  bool ok() const { return rc_ == 0 && console_ != nullptr && stream_ != nullptr; }
  OutputStream* stream() { return stream_; }
  std::string console() {
    std::fflush(console_);
    return dir_.read("console.txt");
  }
  // The texts of the records queued on the stream, in order.
  std::vector<outtest::Record> records() { return outtest::Drain(stream_); }

 private:
  zoztest::TempDir dir_;
  std::optional<std::string> savedDir_;
  int rc_ = -1;
  FILE* console_ = nullptr;
  OutputStream* stream_ = nullptr;
};

// A query record with its status in `status`, its statement scanned.
struct Query {
  explicit Query(const std::string& text, const char* schema = "ORVA", int mathMode = 0) {
    outtest::InitKernel();
    query = sql::NewQuery(nullptr, schema, mathMode, &status, 0);
    if (query != nullptr) scanRc = sql::ScanStatement(query, text.data(), static_cast<int>(text.size()));
  }
  ~Query() { sql::FreeQuery(query); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  SqlStatusArea status{};
  SqlQuery* query = nullptr;
  int scanRc = -2;
};

// A value's text form, type description, and FromChar of a text.
inline std::string Text(SqlValue* v) {
  char buffer[SQL_VARCHAR_MAX + 1];
  v->vector->ToChar(v, buffer, sizeof buffer);
  return buffer;
}
inline std::string Describe(SqlValue* v) {
  char buffer[SQL_DESCRIBE_SIZE];
  return v->vector->Describe(v, buffer);
}
inline int FromText(SqlValue* v, const std::string& text) {
  return v->vector->FromChar(v, text.data(), static_cast<int>(text.size()));
}

// The rows of a statement over `db` (columns joined by "|", NULL for null),
// then "ERR <code>" when it ended on an error, or only that when it was
// refused.
inline std::vector<std::string> RunStatement(SqlDatabase* db, const std::string& text) {
  SqlStatusArea status{};
  SqlQuery* query = sqlQuery_Create(db, "ORVA", text.data(), static_cast<int>(text.size()), 0, &status, 0);
  if (query == nullptr) return {"ERR " + std::to_string(status.code)};
  std::vector<std::string> rows;
  if (sqlQuery_Open(query, nullptr, GcDate{2024, 1, 1}, GcTime{}, 0, "admin") == 0) {
    while (sqlQuery_Fetch(query) == 0) {
      std::string row;
      for (int c = 0; c < sqlQuery_GetDegree(query); ++c) {
        SqlValue* v = sqlQuery_GetColumnValue(query, c);
        row += (c ? "|" : "") + (v->nullFlag ? std::string("NULL") : Text(v));
      }
      rows.push_back(row);
    }
  }
  if (status.code != SQL_NO_MORE_ROWS) rows.push_back("ERR " + std::to_string(status.code));
  sqlQuery_Destroy(query);
  return rows;
}

// An argument list of the expressions, in order.
inline FuncArg* ArgList(SqlQuery* query, const std::vector<SqlFunction*>& items) {
  FuncArg* head = nullptr;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    FuncArg* a = sqlQuery_BuildFuncArg(query, *it);
    a->next = head;
    head = a;
  }
  return head;
}

}  // namespace sqltest
