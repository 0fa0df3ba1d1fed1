// Helpers of the administrative session and console tests: the output
// service on a small repository, a session manager without a monitor, a
// session whose connection is a real loopback TCP connection (the program's
// own TCP/IP method on one side, the project's verb client on the other),
// the session loop on a thread of the thread package, AdmCmd verbs and a
// parser of the output records that AdmCmdResp verbs carry.
#pragma once

#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "kernel/pk.h"
#include "contract/comm.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "tests/kernel/out_test_support.h"
#include "tests/session/comm_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/verb_client.h"

namespace admintest {

using zoztest::Bytes;

constexpr int kBoundMs = 20000;
constexpr uint8_t kAdmCmd = 0xF0;
constexpr uint8_t kAdmCmdResp = 0xF1;

inline std::vector<outtest::TestMessage> Messages() {
  auto messages = outtest::BaseMessages();
  messages.push_back({444, 'E', "Session %d for node %s (%s) - verb %s out of sequence.", true});
  messages.push_back({455, 'E', "Administrator %s may only issue RUN commands.", true});
  messages.push_back({547, 'E', "Unknown output record.", true});
  messages.push_back({2035, 'E', "%s: Administrator %s is not authorized.", true});
  messages.push_back({2750, 'I', "Schedule %s started: %s", true});
  messages.push_back({2751, 'I', "Schedule %s completed.", true});
  messages.push_back({2752, 'E', "Schedule %s failed.", true});
  messages.push_back({2753, 'I', "(%s) %s", true});
  messages.push_back({2756, 'W', "Schedule %s completed with warnings.", true});
  messages.push_back({3604, 'E', "Not supported.", true});
  return messages;
}

// AdmCmd: offset 0, the text's length, the two flags, the text.
inline Bytes AdmCmdVerb(const std::string& text, uint8_t impliedCommit = 1, uint8_t prompt = 0) {
  Bytes body(6);
  zoztest::PutTwo(body, 0, 0);
  zoztest::PutTwo(body, 2, static_cast<uint32_t>(text.size()));
  body[4] = impliedCommit;
  body[5] = prompt;
  body.insert(body.end(), text.begin(), text.end());
  return zoztest::ShortVerb(kAdmCmd, body);
}

// One output record as relayed.
struct Record {
  int type = -1;
  Bytes bytes;
  std::string text;  // types 1, 3 and 4
};

// The records of a byte run; `complete` is false while the last one is cut.
inline std::vector<Record> ParseRecords(const Bytes& b, bool* complete) {
  std::vector<Record> records;
  size_t at = 0;
  *complete = true;
  auto two = [&](size_t p) { return static_cast<size_t>(zoztest::TwoAt(b, p)); };
  while (at < b.size()) {
    size_t start = at;
    int type = b[at];
    size_t end = 0;
    if (type == 1 || type == 4) {
      if (at + 3 > b.size()) break;
      end = at + 3 + two(at + 1);
    } else if (type == 3) {
      if (at + 13 > b.size()) break;
      end = at + 13 + two(at + 11);
    } else if (type == 255) {
      end = at + 7;
    } else if (type == 2) {
      if (at + 5 > b.size()) break;
      size_t columns = two(at + 1);
      size_t p = at + 5 + two(at + 3);
      for (size_t c = 0; c < (columns < 1 ? 1 : columns); ++c) {
        if (p + 5 > b.size()) { p = SIZE_MAX; break; }
        p += 5 + two(p + 3);
      }
      while (p != SIZE_MAX) {
        if (p + 6 > b.size()) { p = SIZE_MAX; break; }
        bool last = b[p] == 255;
        p += 6 + two(p + 4);
        if (last) break;
      }
      if (p == SIZE_MAX) break;
      end = p;
    } else {
      end = b.size();  // unknown: the rest
    }
    if (end > b.size()) break;
    Record r;
    r.type = type;
    r.bytes.assign(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(end));
    if (type == 1 || type == 4) r.text.assign(r.bytes.begin() + 3, r.bytes.end());
    if (type == 3) r.text.assign(r.bytes.begin() + 13, r.bytes.end());
    records.push_back(r);
    at = end;
  }
  if (at < b.size()) *complete = false;
  return records;
}

// The output of one command: every AdmCmdResp verb up to its end record.
struct CommandOutput {
  std::vector<zoztest::Verb> verbs;
  Bytes body;
  std::vector<Record> records;
  bool ended = false;
  int rc = -1;
  uint32_t completion = 0;
  std::string Text() const {
    std::string all;
    for (const Record& r : records) all += r.text;
    return all;
  }
};

inline CommandOutput Collect(zoztest::VerbClient& client, int boundMs = kBoundMs) {
  CommandOutput out;
  while (!out.ended) {
    std::optional<zoztest::Verb> v = client.Receive(boundMs);
    if (!v) break;
    out.verbs.push_back(*v);
    if (v->code() != kAdmCmdResp) break;
    Bytes body = v->body();
    out.body.insert(out.body.end(), body.begin(), body.end());
    bool complete = false;
    out.records = ParseRecords(out.body, &complete);
    if (complete && !out.records.empty() && out.records.back().type == 255) {
      out.ended = true;
      out.rc = static_cast<int>(zoztest::TwoAt(out.records.back().bytes, 1));
      out.completion = zoztest::FourAt(out.records.back().bytes, 3);
    }
  }
  return out;
}

// An administrative session signed on to the program at `port` as `admin`
// through `client`: false when the sign-on failed.
inline bool SignOnAsAdmin(zoztest::VerbClient& client, int port, const std::string& admin, const std::string& password) {
  if (!client.Connect(port) || !client.Send(zoztest::IdentifyVerb())) return false;
  if (!client.Receive()) return false;
  zoztest::SignOnFields fields;
  fields.sessType = SM_SESS_ADMIN;
  fields.clientKind = SM_CLIENT_ADMIN;
  fields.level = 103;
  fields.name = admin;
  if (!client.Send(zoztest::SignOnVerb(fields))) return false;
  std::optional<zoztest::Verb> answer = client.Receive();
  if (!answer || answer->code() != 0x1Cu || answer->bytes.size() < 16 || answer->bytes[8] != 0) return false;
  return answer->bytes[15] == 0 || (zoztest::ClientProve(client, password, zoztest::Random8(5)) && client.Receive());
}

// The text of `command` run over an administrative session that signs on
// to the program at `port` as `admin` (the console cannot run SELECT): the
// records as the bytes they are, a line each; "" when the sign-on failed.
inline std::string Ask(int port, const std::string& admin, const std::string& password, const std::string& command) {
  zoztest::VerbClient client;
  if (!SignOnAsAdmin(client, port, admin, password) || !client.Send(AdmCmdVerb(command))) return "";
  CommandOutput out = Collect(client);
  std::string text;
  for (const Record& r : out.records) text += std::string(r.bytes.begin(), r.bytes.end()) + "\n";
  return text;
}

// The values of the table records (type 2) of a SELECT run as Ask runs
// it, a line each: past a record's column descriptions, each value a
// 6-byte head (its length at 4) and its text. "" when the sign-on failed.
inline std::string AskValues(int port, const std::string& admin, const std::string& password,
                             const std::string& select) {
  zoztest::VerbClient client;
  if (!SignOnAsAdmin(client, port, admin, password) || !client.Send(AdmCmdVerb(select))) return "";
  std::string text;
  for (const Record& r : Collect(client).records) {
    const Bytes& b = r.bytes;
    if (r.type != 2 || b.size() < 5) continue;
    size_t columns = zoztest::TwoAt(b, 1);
    size_t p = 5 + zoztest::TwoAt(b, 3);
    for (size_t c = 0; c < (columns < 1 ? 1 : columns) && p + 5 <= b.size(); ++c) p += 5 + zoztest::TwoAt(b, p + 3);
    while (p + 6 <= b.size()) {
      size_t n = zoztest::TwoAt(b, p + 4);
      if (p + 6 + n > b.size()) break;
      text += std::string(b.begin() + static_cast<long>(p + 6), b.begin() + static_cast<long>(p + 6 + n)) + "\n";
      bool last = b[p] == 255;
      p += 6 + n;
      if (last) break;
    }
  }
  return text;
}

// What the command hook does; it runs on the command thread.
using CommandBody = std::function<int(admCmdDesc*, int impliedCommit, int prompt)>;

struct HookState {
  std::mutex mutex;
  CommandBody body;
  std::vector<std::string> texts;
};
inline HookState& Hook() {
  static HookState state;
  return state;
}
inline int HookEntry(admCmdDesc* d, int, int impliedCommit, int prompt, int) {
  CommandBody body;
  {
    std::lock_guard<std::mutex> lock(Hook().mutex);
    Hook().texts.emplace_back(d->commandText, static_cast<size_t>(d->commandLength));
    body = Hook().body;
  }
  return body ? body(d, impliedCommit, prompt) : 0;
}

// The output service, a session manager without a monitor, and sessions on
// loopback TCP connections.
class AdminSessionTest : public ::testing::Test {
 protected:
  AdminSessionTest() : service_(Messages()) {}

  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    commtest::EnsureKernel();
    ServerOptions* o = service_.options();
    o->commTimeout = 0;  // no session monitor
    o->idleTimeout = 0;
    savedSession_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, nullptr);
    ASSERT_EQ(smInit(25, 0, 0), 0);
    {
      std::lock_guard<std::mutex> lock(Hook().mutex);
      Hook().body = nullptr;
      Hook().texts.clear();
    }
    admSetCommandHook(HookEntry);
  }

  void TearDown() override {
    if (client_) client_->Close();
    if (running_) {
      EXPECT_TRUE(WaitEnded());
    }
    admSetCommandHook(nullptr);
    EXPECT_EQ(sm::ResetForTest(), 0);
    pkSetAnchor(ANCHOR_SESSION, savedSession_);
  }

  void SetBody(CommandBody body) {
    std::lock_guard<std::mutex> lock(Hook().mutex);
    Hook().body = std::move(body);
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(Hook().mutex);
    return Hook().texts;
  }

  // A session of `type` whose loop `loop` runs on a thread; the test speaks
  // through client_. `prepare` may change the descriptor first.
  void Start(uint8_t type, void (*loop)(SessionDescriptor*),
             const std::function<void(SessionDescriptor*)>& prepare = nullptr) {
    int port = 0;
    int listener = commtest::Listen(&port);
    ASSERT_GE(listener, 0);
    CommMethodVector vector{};
    ASSERT_EQ(tcpOpen("127.0.0.1", std::to_string(port).c_str(), &vector), 0);
    int fd = commtest::AcceptWithin(listener);
    close(listener);
    ASSERT_GE(fd, 0);
    client_ = std::make_unique<zoztest::VerbClient>(fd);
    session_ = BeginSession();
    ASSERT_NE(session_, nullptr);
    session_->sessType = type;
    session_->clientKind = SM_CLIENT_ADMIN;
    std::snprintf(session_->nodeName, sizeof(session_->nodeName), "ADMIN1");
    std::snprintf(session_->language, sizeof(session_->language), "AMENG");
    std::snprintf(session_->address, sizeof(session_->address), "127.0.0.1");
    session_->comm = vector;
    if (prepare) prepare(session_);
    loop_ = loop;
    ended_.store(false);
    running_ = true;
    int thread = -1;
    ASSERT_EQ(pkBeginNamedThread(&AdminSessionTest::Entry, this, nullptr, &thread, "AdminSessionTestLoop"), 0);
    pkDetachThread(thread);
  }

  // Waits until the loop has returned and the session has ended.
  bool WaitEnded() {
    bool ended = outtest::PollUntil([&] { return ended_.load(); }, kBoundMs);
    if (ended) running_ = false;
    return ended;
  }
  int Reason() { return reason_.load(); }

  static int Entry(void* self) {
    auto* t = static_cast<AdminSessionTest*>(self);
    t->loop_(t->session_);
    SmAnchor* smv = smGetAnchor();
    pkAcquireMutex(&smv->mutex);
    t->reason_.store(t->session_->termReason);
    pkReleaseMutex(&smv->mutex);
    smCloseSession(t->session_);
    t->ended_.store(true);
    return 0;
  }

  outtest::OutputService service_;
  std::unique_ptr<zoztest::VerbClient> client_;
  SessionDescriptor* session_ = nullptr;
  void (*loop_)(SessionDescriptor*) = nullptr;
  std::atomic<bool> ended_{false};
  std::atomic<int> reason_{-1};
  bool running_ = false;
  void* savedSession_ = nullptr;
};

}  // namespace admintest
