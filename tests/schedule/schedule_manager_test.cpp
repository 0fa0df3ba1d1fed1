// The schedule manager, the event rows, the client session services and the
// prompter on a real database: the manager thread runs with the program's
// clock moved on by days and sped up, the session services are called as the
// scheduler session's verbs call them, and a loopback TCP listener plays the
// prompted client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command/adm_sql.h"
#include "kernel/pk.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "contract/comm.h"
#include "contract/sm.h"
#include "tests/database/db_test_support.h"
#include "tests/schedule/scheduler_db_fixture.h"
#include "tests/support/test_clock.h"

namespace {

using schedtest::WaitReal;

using schedtest::Contains;
using schedtest::Case;
using schedtest::Count;
using schedtest::Int32;
using cs::csModeAny;
using cs::csModePrompted;

constexpr int64_t kDayMs = 24LL * 3600 * 1000;

// Polls `done` every few milliseconds for at most `limitMs` real
// milliseconds: true once it holds.
class ScheduleManager : public schedtest::SchedulerDb {
 protected:
  void TearDown() override {
    // The listeners close first, so that no prompt waits on them.
    for (int fd : sockets_) close(fd);
    EXPECT_EQ(csHalt(30000), 0) << "scheduler threads left";
    pkSetClockForTest(1.0, 0);
    smOutBoundClearOpenRtn(COMM_METHOD_TCPIP);
    schedtest::SchedulerDb::TearDown();
  }

  template <typename T>
  static T Anchored(T csVars::*field) {
    csVars* anchor = cs::Anchor();
    pkAcquireMutex(&anchor->mutex);
    T value = anchor->*field;
    pkReleaseMutex(&anchor->mutex);
    return value;
  }

  // Starts the manager and waits until the generation is done and the
  // manager sleeps towards a deadline or waits for attention.
  void StartManager() {
    ASSERT_EQ(CsStartScheduleManager(), 0);
    ASSERT_TRUE(WaitReal([] {
      return Anchored(&csVars::pendingTableGenerated) == 1 && Anchored(&csVars::managerRunning) == 1 &&
             CmpDate(Anchored(&csVars::nextDeadline), DATE_NONE) != 0;
    }));
  }

  // The event rows as "node/schedule/status".
  static std::vector<std::string> Events() { return Rows("Schedule.Event", 13, 8); }
  static int32_t EventStatus(int32_t node, const char* schedule) {
    int32_t status = -1;
    for (const std::string& r : Rows("Schedule.Event", 13, 8)) {
      std::string prefix = std::to_string(node) + "/STANDARD/" + schedule + "/";
      if (r.compare(0, prefix.size(), prefix) == 0) status = std::stoi(r.substr(r.rfind('/') + 1));
    }
    return status;
  }
  // The window start of the node's first pending row of the schedule.
  static PackedDate PendingStart(int32_t node, const char* schedule) {
    PackedDate start = DATE_NONE;
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Schedule.Pending", &h), 0);
      ColumnVector bound[10] = {};
      bound[0] = Int32(node);
      ASSERT_EQ(tbSearchBounds(h, bound, 1, 0, bound, 1, 0), 0);
      for (;;) {
        ColumnVector row[10] = {};
        char buffer[TB_ROW_BUFFER_SIZE];
        if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) break;
        if (cs::TextOf(row[3]) == schedule) {
          start = cs::DateOf(row[1]);
          break;
        }
      }
    });
    return start;
  }

  // A listening loopback socket: its port.
  int Listen() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockets_.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Room for every prompt the passes make while the test reads none: with
    // the queue full the kernel drops a connection's first packet, and the
    // prompter's connect, with every node after it in the pass, waits for
    // the retransmissions (seconds, then tens of seconds).
    EXPECT_EQ(listen(fd, SOMAXCONN), 0);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    listener_ = fd;
    return ntohs(a.sin_port);
  }
  // The bytes of the next connection to the listener until it closes (at
  // most `limitMs` real milliseconds): empty when none came.
  std::string Accept(int limitMs = 20000) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, limitMs) != 1) return std::string();
    int c = accept(listener_, nullptr, nullptr);
    if (c < 0) return std::string();
    std::string bytes;
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, limitMs) != 1) break;
      char buffer[512];
      ssize_t n = read(c, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    close(c);
    return bytes;
  }

  // A pending row's window of the node, as the scheduler session's verb
  // reports it.
  static ScheduleReport Report(int32_t node, const char* schedule, int completed = 1, int32_t result = 0) {
    ScheduleReport r{};
    r.nodeId = node;
    std::snprintf(r.scheduleName, sizeof r.scheduleName, "%s", schedule);
    r.scheduledStart = PendingStart(node, schedule);
    r.completed = completed;
    r.result = result;
    return r;
  }

  static std::string TimeText(PackedDate d) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", d.hour, d.min);
    return text;
  }
  static std::string DateText(PackedDate d) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d", d.mon, d.day, d.year + 1900);
    return text;
  }

  // Writes an event row of the node's window that starts `start`.
  static void Event(int32_t node, const char* schedule, PackedDate start, int32_t status, int32_t result) {
    InTransaction([&](tmTxnDesc* tid) {
      PackedDate end = IncrMins(start, 120);
      EXPECT_EQ(CsUpdateEvent(tid, node, "STANDARD", 8, schedule, static_cast<int>(std::strlen(schedule)), start, start,
                              DATE_NONE, end, 0, status, result),
                0);
    });
  }

  std::vector<int> sockets_;
  int listener_ = -1;
};

TEST_F(ScheduleManager, MissedWindowsAreRecordedAndReplacedAsTheClockMovesOnByDays) {
  // Wednesday 22 July 2026, 10:00: the first monthly window (on the 28th, the
  // day a grid begun on 31 January keeps from February on) and the first
  // Friday fall within the eight days the clock moves on.
  ASSERT_TRUE(zoztest::ClockAt({126, 7, 22, 10, 0, 0}));
  Node("ALPHA", 11, "STANDARD");
  Node("BETA", 12, "STANDARD");
  PackedDate now;
  LocalDate(&now);
  PackedDate begun = IncrMins(now, -30);
  ASSERT_EQ(Run("define schedule standard daily startdate=" + DateText(begun) + " starttime=" + TimeText(begun)).rc,
            RC_OK);
  ASSERT_EQ(Run("define schedule standard weekly perunits=weeks dayofweek=friday").rc, RC_OK);
  ASSERT_EQ(Run("define schedule standard monthly startdate=01/31/2026 starttime=00:30 perunits=months").rc, RC_OK);
  for (const char* s : {"daily", "weekly", "monthly"})
    ASSERT_EQ(Run(std::string("define association standard ") + s + " alpha,beta").rc, RC_OK);
  StartManager();
  struct First {
    int32_t node;
    const char* schedule;
    PackedDate start;
  };
  std::vector<First> first;
  for (int32_t node : {11, 12})
    for (const char* s : {"DAILY", "WEEKLY", "MONTHLY"}) first.push_back({node, s, PendingStart(node, s)});
  for (const First& f : first) ASSERT_NE(f.start.year, 0) << f.schedule;

  // Eight days on, the clock running a thousand times faster: every first
  // window has ended and the manager's sleeps last milliseconds.
  std::string console = dbtest::ConsoleDuring([&] {
    pkSetClockForTest(1000.0, 8 * kDayMs);
    CsWakeScheduleManager();  // the sleep begun before the clock moved
    // Each missed window's event is recorded first, its pending row
    // replaced after: both are waited for.
    ASSERT_TRUE(WaitReal([&] {
      for (const First& f : first)
        if (EventStatus(f.node, f.schedule) < 0 || CmpDate(PendingStart(f.node, f.schedule), f.start) <= 0)
          return false;
      return true;
    })) << ::testing::PrintToString(Events());
    zoztest::ClockSpeed(1.0);
  });
  for (const First& f : first) {
    EXPECT_EQ(EventStatus(f.node, f.schedule), CS_EVENT_MISSED) << f.schedule;
    EXPECT_GT(CmpDate(PendingStart(f.node, f.schedule), f.start), 0) << f.schedule;
  }
  EXPECT_TRUE(Contains(console, "Schedule DAILY in domain STANDARD for node ALPHA has missed")) << console;
  EXPECT_EQ(EndRows(), PendingByEndSorted());
}

TEST_F(ScheduleManager, ADefinitionWakesAManagerWaitingForAttention) {
  Node("ALPHA", 11, "STANDARD");
  StartManager();
  EXPECT_EQ(CmpDate(Anchored(&csVars::nextDeadline), DATE_LATEST), 0);
  ASSERT_TRUE(WaitReal([] { return Anchored(&csVars::managerTimedSleep) == 0; }));
  ASSERT_EQ(Run("define schedule standard daily").rc, RC_OK);
  ASSERT_EQ(Run("define association standard daily alpha").rc, RC_OK);
  // The manager scans again and sleeps towards the new window's end.
  EXPECT_TRUE(WaitReal([] {
    PackedDate next = Anchored(&csVars::nextDeadline);
    return CmpDate(next, DATE_LATEST) != 0 && CmpDate(next, DATE_NONE) != 0;
  }));
}

TEST_F(ScheduleManager, StartResultAndAbnormalReportsMoveTheEvent) {
  for (int32_t id : {11, 12, 13, 14}) Node(("N" + std::to_string(id)).c_str(), id, "STANDARD");
  PackedDate now;
  LocalDate(&now);
  PackedDate begun = IncrMins(now, -30);
  ASSERT_EQ(Run("define schedule standard daily duration=2 startdate=" + DateText(begun) +
                " starttime=" + TimeText(begun)).rc,
            RC_OK);
  ASSERT_EQ(Run("define association standard daily n11,n12,n13,n14").rc, RC_OK);

  // Started, Completed, the next window pending, a second result refused.
  ScheduleReport r = Report(11, "DAILY");
  EXPECT_EQ(csStartOperation(&r), 0);
  EXPECT_EQ(EventStatus(11, "DAILY"), CS_EVENT_STARTED);
  std::string console = dbtest::ConsoleDuring([&] {
    EXPECT_EQ(csReportResults(&r), 0);
    EXPECT_EQ(csReportResults(&r), 0);
  });
  EXPECT_EQ(EventStatus(11, "DAILY"), CS_EVENT_COMPLETED);
  EXPECT_EQ(Count(console, "has completed or failed already"), 1u) << console;
  EXPECT_GT(CmpDate(PendingStart(11, "DAILY"), r.scheduledStart), 0);
  // Its pending row is gone and the window the report names is the one
  // that has begun: refused.
  EXPECT_EQ(csStartOperation(&r), 5);

  // A failure with its result.
  ScheduleReport f = Report(12, "DAILY", 0, 12);
  EXPECT_EQ(csStartOperation(&f), 0);
  EXPECT_EQ(csReportResults(&f), 0);
  EXPECT_EQ(EventStatus(12, "DAILY"), CS_EVENT_FAILED);

  // An abnormal end inside the window records nothing; a lost connection
  // marks the event severed.
  ScheduleReport a = Report(13, "DAILY");
  EXPECT_EQ(csStartOperation(&a), 0);
  CsAbnormalRecord abnormal{13, "DAILY", a.scheduledStart, 0, CS_NO_RESULT};
  EXPECT_EQ(csReportAbnormal(&abnormal, 0), 0);
  EXPECT_EQ(EventStatus(13, "DAILY"), CS_EVENT_STARTED);
  EXPECT_EQ(csReportAbnormal(&abnormal, 1), 0);
  EXPECT_EQ(EventStatus(13, "DAILY"), CS_EVENT_SEVERED);

  // A start report of yesterday's window, which has no pending row, is
  // refused: the window after it has begun.
  ScheduleReport late = Report(14, "DAILY");
  late.scheduledStart = cs::CsDecrementTime(late.scheduledStart, 1, csTimeDays);
  EXPECT_EQ(csStartOperation(&late), 5);
  EXPECT_EQ(EventStatus(14, "DAILY"), -1);
  EXPECT_EQ(EndRows(), PendingByEndSorted());
}

TEST_F(ScheduleManager, SessionsAreAdmittedWithinTheLimitAndQueriesChooseTheWindow) {
  ASSERT_EQ(smOutBoundRegisterOpenRtn(COMM_METHOD_TCPIP, tcpOpen), 0);
  EXPECT_EQ(csStartSession(), -1);  // no manager yet
  StartManager();
  int16_t limit = Anchored(&csVars::schedSessionLimit);
  ASSERT_EQ(limit, 20);
  for (int i = 0; i < limit; ++i) ASSERT_EQ(csStartSession(), 0);
  EXPECT_EQ(csStartSession(), -1);
  csEndSession();
  EXPECT_EQ(csStartSession(), 0);
  for (int i = 0; i < limit; ++i) csEndSession();

  Node("POLLER", 21, "STANDARD");
  Node("PICKY", 22, "STANDARD");
  PackedDate now;
  LocalDate(&now);
  PackedDate ahead = IncrMins(now, 11);
  ahead.sec = 0;
  PackedDate begun = IncrMins(now, -5);
  ASSERT_EQ(Run("define schedule standard later duration=60 durunits=minutes startdate=" + DateText(ahead) +
                " starttime=" + TimeText(ahead)).rc,
            RC_OK);
  ASSERT_EQ(Run("define schedule standard open priority=5 startdate=" + DateText(begun) + " starttime=" +
                TimeText(begun)).rc,
            RC_OK);
  ASSERT_EQ(Run("define schedule standard urgent priority=1 startdate=" + DateText(ahead) + " starttime=" +
                TimeText(ahead)).rc,
            RC_OK);
  ASSERT_EQ(Run("define association standard later poller").rc, RC_OK);
  ASSERT_EQ(Run("define association standard open picky").rc, RC_OK);
  ASSERT_EQ(Run("define association standard urgent picky").rc, RC_OK);

  ScheduleRecord* record = nullptr;
  int16_t retries = 0, retry = 0, period = 0;
  int32_t mode = -1;
  ASSERT_EQ(csQueryPending(nullptr, "POLLER", 0, "", "", &record, &retries, &retry, &period, &mode), 0);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->scheduleName, "LATER");
  EXPECT_GE(record->startDelay, 10);
  EXPECT_LE(record->startDelay, 26);
  EXPECT_GE(record->windowLength, 69);
  EXPECT_LE(record->windowLength, 71);
  EXPECT_EQ(mode, csModeAny);
  EXPECT_EQ(retries, -1);
  csFreeSchedRec(record);

  // The open window of priority 5 goes before the later one of priority 1;
  // a prompted client inside it starts at once.
  ASSERT_EQ(csQueryPending(nullptr, "PICKY", COMM_METHOD_TCPIP, "127.0.0.1", "1500", &record, &retries, &retry,
                           &period, &mode),
            0);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->scheduleName, "OPEN");
  EXPECT_EQ(record->startDelay, 0);
  csFreeSchedRec(record);

  // The node's schedule listing, in order of window start.
  InTransaction([&](tmTxnDesc* tid) {
    ScheduleQuery query{};
    query.nodeId = 22;
    ASSERT_EQ(csOpenSchedQuery(tid, &query), 0);
    std::vector<std::string> names;
    std::vector<int32_t> minutes;
    while (csGetNextSched(&query) == 0) {
      names.emplace_back(query.scheduleName, static_cast<size_t>(query.scheduleNameLength));
      minutes.push_back(query.minutesUntilStart);
      EXPECT_EQ(query.priority, names.back() == "OPEN" ? 5 : 1);
    }
    EXPECT_EQ(csGetNextSched(&query), 8);
    EXPECT_EQ(csCloseSchedQuery(&query), 0);
    ASSERT_EQ(names, (std::vector<std::string>{"OPEN", "URGENT"}));
    EXPECT_EQ(minutes[0], 0);
    EXPECT_GE(minutes[1], 10);
    EXPECT_LE(minutes[1], 11);
  });
}

TEST_F(ScheduleManager, PromptAddressesAreCheckedBeforeTheyAreRegistered) {
  ASSERT_EQ(smOutBoundRegisterOpenRtn(COMM_METHOD_TCPIP, tcpOpen), 0);
  Node("CLIENT", 31, "STANDARD");
  ASSERT_EQ(Run("set schedmodes prompted").rc, RC_OK);
  struct Address {
    const char* address;
    const char* port;
    bool registered;
  } cases[] = {
      {"127.0.0.1", "1500", true},
      {"client-7.example.com", "65535", true},
      {"::1", "80", true},
      {"bad host", "1500", false},
      {"-leading.example.com", "1500", false},
      {"a..b", "1500", false},
      {"127.0.0.1", "0", false},
      {"127.0.0.1", "65536", false},
      {"127.0.0.1", "15x", false},
      {"127.0.0.1;rm", "1500", false},
  };
  std::string longName(65, 'a');
  for (const Address& c : cases) {
    ScheduleRecord* record = nullptr;
    int16_t retries = 0, retry = 0, period = 0;
    int32_t mode = -1;
    std::string console = dbtest::ConsoleDuring([&] {
      EXPECT_EQ(csQueryPending(nullptr, "CLIENT", COMM_METHOD_TCPIP, c.address, c.port, &record, &retries, &retry,
                               &period, &mode),
                0);
    });
    csFreeSchedRec(record);
    std::vector<std::string> rows = Rows("Schedule.Node.Addresses", 9, 4);
    if (c.registered) {
      EXPECT_EQ(rows, std::vector<std::string>{"31/1/" + std::string(c.address) + "/" + c.port}) << c.address;
      EXPECT_EQ(mode, csModePrompted) << c.address;
    } else {
      EXPECT_TRUE(rows.empty()) << c.address << " " << c.port;
      EXPECT_EQ(mode, 3) << c.address;
      EXPECT_TRUE(Contains(console, "is not valid; it is not registered")) << console;
    }
  }
  ScheduleRecord* record = nullptr;
  int16_t retries = 0, retry = 0, period = 0;
  int32_t mode = -1;
  EXPECT_EQ(csQueryPending(nullptr, "CLIENT", COMM_METHOD_TCPIP, longName.c_str(), "1500", &record, &retries, &retry,
                           &period, &mode),
            0);
  EXPECT_EQ(mode, 3);
  // A polling query removes a registration.
  ASSERT_EQ(csQueryPending(nullptr, "CLIENT", COMM_METHOD_TCPIP, "127.0.0.1", "1500", &record, &retries, &retry,
                           &period, &mode),
            0);
  EXPECT_EQ(Rows("Schedule.Node.Addresses", 9, 1).size(), 1u);
  ASSERT_EQ(csQueryPending(nullptr, "CLIENT", 0, "", "", &record, &retries, &retry, &period, &mode), 0);
  EXPECT_TRUE(Rows("Schedule.Node.Addresses", 9, 1).empty());
}

TEST_F(ScheduleManager, ThePrompterCallsRegisteredClientsInPriorityOrderWithinTheFreeSessions) {
  ASSERT_EQ(smOutBoundRegisterOpenRtn(COMM_METHOD_TCPIP, tcpOpen), 0);
  int port = Listen();
  // A port nobody listens on.
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  getsockname(closed, reinterpret_cast<sockaddr*>(&a), &length);
  int deadPort = ntohs(a.sin_port);
  close(closed);

  PackedDate now;
  LocalDate(&now);
  PackedDate begun = IncrMins(now, -5);
  const char* names[] = {"P3", "P1", "P5", "P2", "P4"};
  for (int i = 0; i < 5; ++i) {
    Node(names[i], 41 + i, "STANDARD");
    std::string schedule = std::string("S") + names[i];
    ASSERT_EQ(Run("define schedule standard " + schedule + " duration=3 priority=" + std::string(names[i] + 1) +
                  " startdate=" + DateText(begun) + " starttime=" + TimeText(begun)).rc,
              RC_OK);
    ASSERT_EQ(Run("define association standard " + schedule + " " + names[i]).rc, RC_OK);
  }
  Node("DEAD", 51, "STANDARD");
  ASSERT_EQ(Run("define schedule standard sdead priority=9 duration=3 startdate=" + DateText(begun) +
                " starttime=" + TimeText(begun)).rc,
            RC_OK);
  ASSERT_EQ(Run("define association standard sdead dead").rc, RC_OK);
  // A locked node is skipped with 2567 and never called.
  Node("LOCKED", 52, "STANDARD");
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, "Nodes", &h), 0);
    std::vector<ColumnVector> row(ADM_NODE_COLUMNS);
    row[0] = schedtest::Str("LOCKED");
    row[13] = schedtest::Int16(1);
    ASSERT_EQ(tbUpdate(h, row.data(), 13), 0);
  });
  ASSERT_EQ(Run("define association standard sdead locked").rc, RC_OK);

  // Client sessions enabled, and three free scheduler sessions.
  admVars* vars = admGetVars();
  pkAcquireMutex(&vars->mutex);
  vars->sessionsEnabled = 1;
  pkReleaseMutex(&vars->mutex);
  csVars* anchor = cs::Anchor();
  pkAcquireMutex(&anchor->mutex);
  anchor->schedSessionLimit = 3;
  pkReleaseMutex(&anchor->mutex);
  std::string portText = std::to_string(port), deadText = std::to_string(deadPort);
  std::string console = dbtest::ConsoleDuring([&] {
    for (const char* n : names) {
      ScheduleRecord* record = nullptr;
      int16_t retries = 0, retry = 0, period = 0;
      int32_t mode = -1;
      ASSERT_EQ(csQueryPending(nullptr, n, COMM_METHOD_TCPIP, "127.0.0.1", portText.c_str(), &record, &retries,
                               &retry, &period, &mode),
                0);
      csFreeSchedRec(record);
    }
    StartManager();
    std::vector<std::string> prompted;
    for (int i = 0; i < 3; ++i) prompted.push_back(Accept());
    const char* expected[] = {"P1", "P2", "P3"};
    for (int i = 0; i < 3; ++i) {
      ASSERT_GE(prompted[static_cast<size_t>(i)].size(), 10u) << i;
      const std::string& v = prompted[static_cast<size_t>(i)];
      size_t at = v.find(expected[i]);
      ASSERT_NE(at, std::string::npos) << i << ": " << v;
      // CSSchedPing: code 0x26, the name's length at byte 6, the name from
      // byte 8.
      ASSERT_GE(at, 8u);
      EXPECT_EQ(static_cast<unsigned char>(v[at - 6]), 0x26) << i;
      EXPECT_EQ(static_cast<unsigned char>(v[at - 1]), 2) << i;
    }
    // The node at a closed port fails: 2716 once, on later passes too.
    ScheduleRecord* record = nullptr;
    int16_t retries = 0, retry = 0, period = 0;
    int32_t mode = -1;
    pkAcquireMutex(&anchor->mutex);
    anchor->schedSessionLimit = 20;
    pkReleaseMutex(&anchor->mutex);
    // The clock runs fast before the two registrations: a registration
    // while the prompter is still busy with its pass wakes nothing, and the
    // prompter's next sleep must then be a short one.
    pkSetClockForTest(100.0, 0);
    ASSERT_EQ(csQueryPending(nullptr, "DEAD", COMM_METHOD_TCPIP, "127.0.0.1", deadText.c_str(), &record, &retries,
                             &retry, &period, &mode),
              0);
    csFreeSchedRec(record);
    ASSERT_EQ(csQueryPending(nullptr, "LOCKED", COMM_METHOD_TCPIP, "127.0.0.1", portText.c_str(), &record,
                             &retries, &retry, &period, &mode),
              0);
    csFreeSchedRec(record);
    EXPECT_TRUE(WaitReal([&] {
      std::string seen = dbtest::Console::Get().since(0);
      return Contains(seen, "could not be prompted") && Contains(seen, "Node LOCKED was not prompted");
    }));
    // Further passes (30 seconds each on the sped-up clock) prompt the
    // others again but leave the failed node without a second message.
    for (int i = 0; i < 6; ++i) Accept(2000);
    zoztest::ClockSpeed(1.0);
  });
  EXPECT_EQ(Count(console, "Node DEAD could not be prompted"), 1u) << console;
  EXPECT_TRUE(Contains(console, "Node LOCKED was not prompted")) << console;
  EXPECT_FALSE(Contains(console, "Node LOCKED was prompted")) << console;
  EXPECT_TRUE(Contains(console, "Node P1 was prompted")) << console;
}

TEST_F(ScheduleManager, QueryEventAndEventsShowEveryStatus) {
  ASSERT_EQ(AdmInitSQL(), 0);
  command_.sqlSession = admCreateSQLSession(1);
  Node("ALPHA", 11, "STANDARD");
  Node("BETA", 12, "STANDARD");
  // The schedule and its associations were made three days before the
  // morning the test runs on (10:00): its two-hour windows open each day at
  // 09:30, before the noon that the deletion date below names.
  const PackedDate today = zoztest::kOrdinaryMorning;
  ASSERT_TRUE(zoztest::ClockAt(IncrDate(today, -3)));
  PackedDate then;
  LocalDate(&then);
  PackedDate first = IncrMins(then, -30);
  first.sec = 0;
  ASSERT_EQ(Run("define schedule standard daily duration=2 startdate=" + DateText(first) + " starttime=" +
                TimeText(first)).rc,
            RC_OK);
  ASSERT_EQ(Run("define association standard daily alpha,beta").rc, RC_OK);
  ASSERT_TRUE(zoztest::ClockAt(today));
  auto day = [&](int n) { return IncrDate(first, n); };
  Event(11, "DAILY", day(0), CS_EVENT_COMPLETED, 0);
  Event(12, "DAILY", day(0), CS_EVENT_FAILED, 12);
  Event(11, "DAILY", day(1), CS_EVENT_STARTED, CS_NO_RESULT);  // ended, no session: In Progress
  Event(12, "DAILY", day(2), CS_EVENT_SEVERED, CS_NO_RESULT);
  std::string range = " begindate=" + DateText(day(0)) + " enddate=" + DateText(day(4));
  // Events deleted through a day before the first window (the install
  // wrote today's date).
  csVars* anchor = cs::Anchor();
  pkAcquireMutex(&anchor->mutex);
  anchor->eventsDeletedThrough = day(-1);
  pkReleaseMutex(&anchor->mutex);

  Outcome out = Run("query event standard daily" + range);
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  for (const char* status : {"Completed", "Failed", "Progress", "Missed", "Severed", "Pending", "Future"})
    EXPECT_TRUE(Contains(out.text, status)) << status << "\n" << out.text;
  EXPECT_EQ(Count(out.text, "Missed"), 2u) << out.text;  // BETA on day 1, ALPHA on day 2

  // Events deleted through day 1 noon: BETA's day-1 window may have had one.
  PackedDate noon = day(1);
  noon.hour = 12;
  pkAcquireMutex(&anchor->mutex);
  anchor->eventsDeletedThrough = noon;
  pkReleaseMutex(&anchor->mutex);
  out = Run("query event standard daily format=detailed" + range);
  EXPECT_EQ(Count(out.text, "Uncertain"), 1u) << out.text;
  EXPECT_TRUE(Contains(out.text, "12")) << out.text;  // the failure's result

  out = Run("query event standard daily exceptionsonly=yes" + range);
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  for (const char* status : {"Failed", "Missed", "Severed"}) EXPECT_TRUE(Contains(out.text, status)) << out.text;
  for (const char* status : {"Completed", "Progress", "Pending", "Future", "Uncertain"})
    EXPECT_FALSE(Contains(out.text, status)) << status << "\n" << out.text;

  const Case refused[] = {
      {"query event daily type=administrative nodes=alpha", nullptr, RC_SYNTAX, "NODES parameter"},
      {"query event standard daily exceptionsonly=maybe", nullptr, RC_SYNTAX, "EXCEPTIONSONLY"},
      {"query event standard daily begindate=13/45/2026", nullptr, RC_SYNTAX, "begin date"},
      {"query event standard daily begindate=01/02/2027 enddate=01/01/2027", nullptr, RC_SYNTAX, "is later than"},
      {"query event standard", nullptr, RC_SYNTAX, "BQX2022E"},
      {"query event standard none", nullptr, RC_NOTFOUND, "BQX2034E"},
  };
  ExpectOutcomes(refused);

  // EVENTS starts at today's midnight: today's open window of both nodes.
  out = Run("select node_name, status from events where schedule_name = 'DAILY'");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(Count(out.text, "Pending"), 2u) << out.text;
  admDestroySQLSession(command_.sqlSession);
  command_.sqlSession = nullptr;
}

// The stuck thread blocks until the test releases it (at most a minute, so
// that a failed test cannot leave it behind for good).
std::mutex gStuckMutex;
std::condition_variable gStuckReleased;
bool gReleaseStuck = false;
void ReleaseStuck(bool release) {
  std::lock_guard<std::mutex> lock(gStuckMutex);
  gReleaseStuck = release;
  gStuckReleased.notify_all();
}
std::atomic<int> gHaltFromThread{-9};
std::atomic<bool> gThreadHalted{false};

// The halt: the threads the manager started (the manager waiting on its
// condition, the prompter, the command scheduler) end and are joined; a
// thread that does not end is waited for only as long as the bound, with a
// diagnostic; a scheduler thread that halts (a scheduled HALT) does not wait
// for itself.
TEST_F(ScheduleManager, TheHaltEndsAndJoinsEverySchedulerThreadWithinItsBound) {
  StartManager();
  EXPECT_GE(cs::SchedulerThreadsRunning(), 3);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(csHalt(30000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(cs::SchedulerThreadsRunning(), 0);
  CsStatusVars status{};
  ASSERT_EQ(csGetVars(&status), 0);
  EXPECT_EQ(status.managerRunning, 0);

  ReleaseStuck(false);
  ASSERT_EQ(cs::StartSchedulerThread(
                +[](void*) -> int {
                  std::unique_lock<std::mutex> lock(gStuckMutex);
                  gStuckReleased.wait_for(lock, std::chrono::minutes(1), [] { return gReleaseStuck; });
                  return 0;
                },
                nullptr, "StuckForTest"),
            0);
  int left = -1;
  std::string text = dbtest::ConsoleDuring([&] { left = csHalt(300); });
  EXPECT_EQ(left, 1);
  EXPECT_NE(text.find("1 central scheduler threads did not end"), std::string::npos) << text;
  ReleaseStuck(true);
  EXPECT_EQ(csHalt(30000), 0);
  EXPECT_EQ(cs::SchedulerThreadsRunning(), 0);

  gHaltFromThread = -9;
  gThreadHalted = false;
  began = std::chrono::steady_clock::now();
  ASSERT_EQ(cs::StartSchedulerThread(
                +[](void*) -> int {
                  bool before = cs::ThisThreadHalted();
                  int rc = csHalt(30000);
                  gThreadHalted = !before && cs::ThisThreadHalted();
                  gHaltFromThread = rc;
                  return 0;
                },
                nullptr, "HalterForTest"),
            0);
  ASSERT_TRUE(WaitReal([] { return gHaltFromThread.load() != -9; }));
  EXPECT_EQ(gHaltFromThread.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_TRUE(gThreadHalted.load());
  EXPECT_FALSE(cs::ThisThreadHalted());
  EXPECT_EQ(csHalt(30000), 0);
  EXPECT_EQ(cs::SchedulerThreadsRunning(), 0);
}

TEST_F(ScheduleManager, WithoutTheSchedulerTheSessionServicesAnswerNotAvailable) {
  cs::DropAnchorForTest();  // as in the storage agent
  ScheduleRecord* record = nullptr;
  int16_t retries = 0, retry = 0, period = 0;
  int32_t mode = -1;
  ScheduleReport report{};
  CsAbnormalRecord abnormal{11, "DAILY", DATE_NONE, 0, CS_NO_RESULT};
  EXPECT_EQ(csStartSession(), 4);
  EXPECT_EQ(csQueryPending(nullptr, "ALPHA", 0, "", "", &record, &retries, &retry, &period, &mode), 4);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(csStartOperation(&report), 4);
  EXPECT_EQ(csReportResults(&report), 4);
  EXPECT_EQ(csReportAbnormal(&abnormal, 1), 4);
  EXPECT_EQ(CsStartScheduleManager(), 0);
  EXPECT_EQ(cs::SchedulerThreadsRunning(), 0);
}

TEST_F(ScheduleManager, DeleteEventRemovesOldEventsAndRaisesTheDateEvenWhenItsTransactionAborts) {
  Node("ALPHA", 11, "STANDARD");
  ASSERT_EQ(Run("define schedule standard daily").rc, RC_OK);
  ASSERT_EQ(Run("define schedule jobs type=administrative cmd=\"query status\" active=yes").rc, RC_OK);
  ASSERT_EQ(Run("define association standard daily alpha").rc, RC_OK);
  PackedDate now;
  LocalDate(&now);
  PackedDate old = IncrDate(now, -20), recent = IncrDate(now, -2);
  Event(11, "DAILY", old, CS_EVENT_COMPLETED, 0);
  Event(11, "DAILY", recent, CS_EVENT_MISSED, CS_NO_RESULT);
  Event(11, "GONE", recent, CS_EVENT_MISSED, CS_NO_RESULT);  // its schedule does not exist
  InTransaction([&](tmTxnDesc* tid) {
    EXPECT_EQ(CsUpdateEvent(tid, 0, "@ServerCmd@", 11, "JOBS", 4, old, old, old, IncrMins(old, 60), 0,
                            CS_EVENT_COMPLETED, 0),
              0);
  });
  auto events = [] { return Rows("Schedule.Event", 13, 3); };
  const Case refused[] = {
      {"delete event", nullptr, RC_SYNTAX, "BQX2022E"},
      {"delete event 13/45/2026", nullptr, RC_SYNTAX, "Invalid date"},
      {"delete event 01/01/2026 25:99", nullptr, RC_SYNTAX, "Invalid time"},
      {"delete event 01/01/2026 typ=client", nullptr, RC_SYNTAX, "BQX2020E"},
      {"delete event 01/01/2026 type=bogus", nullptr, RC_SYNTAX, "Invalid schedule type"},
      {"delete event 01/01/2026 10:00 extra", nullptr, RC_SYNTAX, "BQX2023E"},
      {"delete event 01/01/2026", "BOB", RC_NOAUTH, "BQX2035E"},
  };
  ExpectOutcomes(refused);
  EXPECT_EQ(events().size(), 4u);

  // While another deletion runs nothing is deleted.
  csVars* anchor = cs::Anchor();
  pkAcquireMutex(&anchor->mutex);
  anchor->deletionInProgress = 1;
  pkReleaseMutex(&anchor->mutex);
  Outcome out = Run("delete event today");
  EXPECT_EQ(out.rc, RC_OK);
  EXPECT_TRUE(Contains(out.text, "in progress")) << out.text;
  EXPECT_EQ(events().size(), 4u);
  pkAcquireMutex(&anchor->mutex);
  anchor->deletionInProgress = 0;
  pkReleaseMutex(&anchor->mutex);

  // A cutoff ten days back: the old client event goes, and the row of the
  // schedule that is gone whatever its date; the administrative one stays.
  out = Run("delete event " + DateText(IncrDate(now, -10)));
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(events(), (std::vector<std::string>{"0/@ServerCmd@/JOBS", "11/STANDARD/DAILY"}));
  ASSERT_EQ(Run("delete event " + DateText(IncrDate(now, 1)) + " type=admin").rc, RC_OK);
  EXPECT_EQ(events(), std::vector<std::string>{"11/STANDARD/DAILY"});

  // A deletion whose caller's transaction aborts: the rows stay deleted and
  // the date covers them.
  tmTxnDesc* tid = nullptr;
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &tid), 0);
  int32_t count = 0;
  PackedDate cutoff = IncrDate(now, 1);
  cutoff.hour = 0, cutoff.min = 0, cutoff.sec = 0;
  EXPECT_EQ(CsDelEventRecords(cutoff, tid, &count, 1, 1), 0);
  EXPECT_EQ(count, 1);
  tmAbort(tid);
  EXPECT_TRUE(events().empty());
  pkAcquireMutex(&anchor->mutex);
  PackedDate through = anchor->eventsDeletedThrough;
  int32_t deleting = anchor->deletionInProgress;
  pkReleaseMutex(&anchor->mutex);
  EXPECT_EQ(CmpDate(through, cutoff), 0);
  EXPECT_EQ(deleting, 0);
  // An earlier cutoff does not lower it.
  ASSERT_EQ(Run("delete event " + DateText(IncrDate(now, -30))).rc, RC_OK);
  pkAcquireMutex(&anchor->mutex);
  through = anchor->eventsDeletedThrough;
  pkReleaseMutex(&anchor->mutex);
  EXPECT_EQ(CmpDate(through, cutoff), 0);
}

}  // namespace
