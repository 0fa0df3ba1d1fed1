// Test support: the whole output of a flushed command stream as text, its
// tables formatted as the administrative clients show them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "contract/adm.h"
#include "kernel/out.h"
#include "tests/kernel/out_test_support.h"
#include "tests/support/stream_records.h"

namespace cmdtest {

inline std::string ReadOutput(OutputStream* stream) {
  std::string text;
  for (;;) {
    unsigned char type = 0;
    if (outGetNext(stream, &type, 1) != 0 || type == OUT_REC_END) break;
    if (type == OUT_REC_TABLE) {
      FormatState state;
      outInitFormatState(&state, stream);
      EXPECT_EQ(BeginTabularOutput(&state, 400, 0), 0);
      char line[OUT_FMT_LINE_SIZE];
      while (FormatTableTitle(&state, line) == 0) text += line;
      while (FormatTableHeadings(&state, line) == 0) text += line;
      while (FormatTableLine(&state, line) == 0) text += line;
      EndTabularOutput(&state);
    } else {
      text += zoztest::RecordText(stream, type) + "\n";
    }
  }
  return text;
}

// One command run through the command processor as `admin` with an SQL
// session of its own: its return code and its output as ReadOutput gives it.
struct Outcome {
  int rc = -1;
  std::string text;
};
inline Outcome RunCommand(const std::string& text, const char* admin = "SERVER_CONSOLE", int prompt = 0,
                          int origin = ADM_ORIGIN_LOCAL) {
  admCmdDesc command{};
  OutputStream* stream = outtest::Open(0, 1);
  command.outputStream = stream;
  command.commandText = text.c_str();
  command.commandLength = static_cast<int32_t>(text.size());
  command.descType = origin;
  command.sqlSession = admCreateSQLSession(origin == ADM_ORIGIN_ADMIN_SESSION ? 1 : 0);
  std::snprintf(command.adminName, sizeof command.adminName, "%s", admin);
  Outcome out;
  out.rc = admCommand(&command, 0, 1, prompt, 0);
  admCleanupTxn(&command);
  outFlush(stream, 0, out.rc);
  out.text = ReadOutput(stream);
  outCloseStream(stream);
  admDestroySQLSession(command.sqlSession);
  return out;
}

// The value rows of a SELECT's standard output: the lines after the dashes
// of the headings, each with its blank runs made one blank and trimmed,
// joined by ";".
inline std::string SelectRows(const std::string& text) {
  std::string rows;
  bool values = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!values) {
      values = !line.empty() && line[0] == '-';
      continue;
    }
    std::string cells;
    for (char c : line) {
      if (c == ' ' && (cells.empty() || cells.back() == ' ')) continue;
      cells += c;
    }
    while (!cells.empty() && cells.back() == ' ') cells.pop_back();
    if (cells.empty()) continue;
    if (!rows.empty()) rows += ";";
    rows += cells;
  }
  return rows;
}

}  // namespace cmdtest
