// A server-role database with the administration and the scheduler
// installed, two policy domains, the session manager and the scheduler
// started, node rows as registration writes them, and helpers that run
// commands and read the scheduler's rows back.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/opt.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "contract/sm.h"
#include "session/sm_int.h"
#include "table/tb.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/schedule/command_runner.h"
#include "tests/support/test_clock.h"

namespace schedtest {

// Polls `done` every 5 real milliseconds for at most `limitMs` real
// milliseconds: the scheduler tests run the program's clock faster than
// real time, so a wait on that clock would not bound the real wait.
inline bool WaitReal(const std::function<bool()>& done, int limitMs = 20000) {
  for (int waited = 0; waited < limitMs; waited += 5) {
    if (done()) return true;
    usleep(5000);
  }
  return done();
}

using admtest::Bytes;
using admtest::Int16;
using admtest::Int8;
using localdb::Int32;
using localdb::Str;

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}


// A command, who gives it (null: the console), its code and a part of its
// output.
struct Case {
  const char* command;
  const char* admin;
  int rc;
  const char* shows;
};

class SchedulerDb : public admtest::AdmDbFixture {
 protected:
  // Every scheduler test runs on a morning of its own, whatever the hour, the
  // day and the time zone: the windows that the test's schedules open "now"
  // fall on one day, far from a change of month or of daylight saving time.
  // A test that needs another instant moves the clock itself.
  void SetUp() override {
    ASSERT_TRUE(zoztest::ClockAt(zoztest::kOrdinaryMorning));
    admtest::AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    cs::DropAnchorForTest();
    cs::ClearManagerStopForTest();
    procInit();
    TrInitMem();
    TrInitThrd();
    int rc = -9;
    InTransaction([&](tmTxnDesc* tid) { rc = csInstall(tid, 0); });
    ASSERT_EQ(rc, 0);
    CreateTable("Policy.Domains", 17, 1);
    CreateTable("Policy.Domain.Members", 2, 1);
    for (const char* d : {"STANDARD", "OTHER"}) {
      std::vector<ColumnVector> domain(17);
      domain[0] = Str(d);
      Insert("Policy.Domains", domain);
    }
    std::vector<ColumnVector> admin(12);
    admin[0] = Str("BOB");
    admin[1] = Int32(7);
    Insert("Administrators", admin);
    savedOptions_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options_);
    savedSession_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, nullptr);
    ASSERT_EQ(smInit(40, 0, 0), 0);
    ASSERT_EQ(csInit(40, 1), 0);
  }
  void TearDown() override {
    admCleanupTxn(&command_);
    EXPECT_EQ(sm::ResetForTest(), 0);
    pkSetAnchor(ANCHOR_SESSION, savedSession_);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions_);
    // Every scheduler thread a test started has ended and is joined before
    // its anchor goes.
    EXPECT_EQ(csHalt(30000), 0) << "scheduler threads left";
    EXPECT_EQ(cs::SchedulerThreadsRunning(), 0);
    cs::DropAnchorForTest();
    admtest::AdmDbFixture::TearDown();
    pkSetClockForTest(1.0, 0);
  }

  using Outcome = schedtest::Outcome;
  Outcome Run(const std::string& text, const char* admin = "SERVER_CONSOLE", int prompt = 0) {
    return schedtest::RunCommand(&command_, text, admin, 1, prompt);
  }

  // A node row as registration writes it, with its domain membership.
  static void Node(const char* name, int32_t id, const char* domain, int type = ADM_NODETYPE_CLIENT) {
    PackedDate now;
    LocalDate(&now);
    unsigned char date[PACKED_DATE_LENGTH];
    DateToBytes(now, date);
    std::vector<ColumnVector> row(ADM_NODE_COLUMNS);
    row[0] = Str(name);
    row[1] = Int32(id);
    row[3] = Str(domain);
    row[4] = Str("SECRET");
    row[5] = Bytes(date, PACKED_DATE_LENGTH);
    row[8] = Int16(0);
    row[10] = Int16(1);
    row[11] = Int16(0);
    row[13] = Int16(0);
    row[14] = Bytes(date, PACKED_DATE_LENGTH);
    row[15] = Bytes(date, PACKED_DATE_LENGTH);
    row[16] = Str("SERVER_CONSOLE");
    row[25] = Int8(1);
    row[26] = Int8(1);
    row[27] = Int16(0);
    row[28] = Int16(static_cast<int16_t>(type));
    row[43] = Int32(1);
    row[44] = Int8(0);
    row[45] = Int16(1);
    row[46] = Int16(0);
    Insert("Nodes", row);
    Insert("Policy.Domain.Members", {Int32(id), Str(domain)});
  }

  // A six-byte text that holds a date (a date has bytes below 32 or is the
  // latest date), not a six-letter name.
  static bool IsDateBytes(const ColumnVector& v) {
    if (!cs::IsDate(v)) return false;
    const unsigned char* b = static_cast<const unsigned char*>(v.pointer);
    for (int i = 0; i < PACKED_DATE_LENGTH; ++i)
      if (b[i] < 32 || b[i] > 126) return true;
    return false;
  }

  // The rows of a table as "col/col/..." texts of the first `shown`
  // columns (dates as their six bytes in decimal), in key order.
  static std::vector<std::string> Rows(const char* table, int columns, int shown) {
    std::vector<std::string> rows;
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, table, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      for (;;) {
        std::vector<ColumnVector> row(static_cast<size_t>(columns));
        char buffer[TB_ROW_BUFFER_SIZE];
        if (tbFetchNext(h, row.data(), buffer, sizeof buffer) != 0) break;
        std::string text;
        for (int c = 0; c < shown; ++c) {
          const ColumnVector& v = row[static_cast<size_t>(c)];
          if (c > 0) text += "/";
          if (v.type == TB_COL_STRING && IsDateBytes(v)) {
            const unsigned char* b = static_cast<const unsigned char*>(v.pointer);
            char d[32];
            std::snprintf(d, sizeof d, "%03u.%02u.%02u.%02u.%02u.%02u", b[0], b[1], b[2], b[3], b[4], b[5]);
            text += d;
          } else if (v.type == TB_COL_STRING) {
            text += std::string(static_cast<const char*>(v.pointer), v.value);
          } else if (v.type != TB_COL_NULL) {
            text += std::to_string(tbIntColumn(v, -1));
          }
        }
        rows.push_back(text);
      }
    });
    return rows;
  }

  // The pending rows as "end/node/start/domain/schedule", sorted by window
  // end, and the window-end table's rows in its own order.
  static std::vector<std::string> PendingByEndSorted() {
    std::vector<std::string> rows;
    for (const std::string& r : Rows("Schedule.Pending", 10, 6)) {
      std::vector<std::string> f;
      size_t start = 0;
      for (size_t slash; (slash = r.find('/', start)) != std::string::npos; start = slash + 1)
        f.push_back(r.substr(start, slash - start));
      f.push_back(r.substr(start));
      rows.push_back(f[5] + "/" + f[0] + "/" + f[1] + "/" + f[2] + "/" + f[3]);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  static std::vector<std::string> EndRows() { return Rows("Schedule.Pending.Ends", 6, 5); }

  template <size_t N>
  void ExpectOutcomes(const Case (&cases)[N]);

  ServerOptions options_{};
  void* savedOptions_ = nullptr;
  void* savedSession_ = nullptr;
  admCmdDesc command_{};
};


template <size_t N>
void SchedulerDb::ExpectOutcomes(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    Outcome out = Run(c.command, c.admin != nullptr ? c.admin : "SERVER_CONSOLE");
    EXPECT_EQ(out.rc, c.rc) << c.command << "\n" << out.text;
    EXPECT_TRUE(Contains(out.text, c.shows)) << c.command << "\n" << out.text;
  }
}


}  // namespace schedtest
