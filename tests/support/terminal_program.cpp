// Test support: the program on a pseudo-terminal, and a child's
// database-server start-up exchanges with the scripted peer.
#include "tests/support/terminal_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <regex>

#include "contract/adm.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "verb/vb.h"
#include "tests/support/process.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/verb_client.h"

// Restarts the test binary as a child on a pseudo-terminal and plays its operator, then supplies
// four start-up callbacks that talk to a peer over sockets. The constructor forks the child, Pump
// appends its output to screen_, and WaitFor, Type and Wait get their results by pumping until a
// deadline. The callbacks share the port in gPeerPort, which PeerDbStartupVector sets and Exchange
// connects to.
extern char** environ;

namespace zoztest {

std::string SelfPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  // readlink adds no terminator, hence the byte kept free above; a failed call yields an empty
  // path.
  self[n > 0 ? n : 0] = '\0';
  return self;
}

// Arguments and environment are built before the fork, leaving the child only system calls until
// execve. A terminal that can't be set up returns early, with no child started.
TerminalProgram::TerminalProgram(const std::string& dir, const std::vector<std::string>& env,
                                 const std::string& childTest) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
  std::string slaveName = ptsname(master_);
  struct winsize size = {};
  size.ws_row = 50;
  size.ws_col = 200;  // wide enough that no output line wraps
  ioctl(master_, TIOCSWINSZ, &size);

  std::string self = SelfPath();
  // The last flag lets childTest name a DISABLED_ test, which ordinary runs skip.
  std::vector<std::string> args = {self, "--gtest_filter=" + childTest, "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = entry.rfind("ZOZUZAR_CONFIG=", 0) == 0;
    // Names are compared up to and including the '=': an entry "PATH=/x" compares five characters,
    // so it replaces "PATH=/bin" but leaves "PATHS=/bin" alone.
    for (const std::string& mine : env)
      if (entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0) replaced = true;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    // TIOCSCTTY below needs a session leader that has no controlling terminal yet, which setsid
    // provides.
    setsid();
    int slave = open(slaveName.c_str(), O_RDWR);
    if (slave < 0) _exit(127);
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    close(master_);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

TerminalProgram::~TerminalProgram() {
  // A child already reaped must not be signalled, since its pid may belong to another process by
  // now.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

// Counts occurrences over everything in screen_, not just new output: to await a second prompt
// after one was seen, pass times = 2. The bound covers the whole wait, so with 5000 ms and 1200
// gone, the next Pump gets 3800.
bool TerminalProgram::WaitFor(const std::string& text, int times, int boundMs) {
  int64_t end = pkMonotonicMs() + boundMs;
  while (Occurrences(Flat(screen_), Flat(text)) < times) {
    int64_t left = end - pkMonotonicMs();
    if (left <= 0 || !Pump(static_cast<int>(left))) return false;
  }
  return true;
}

namespace {

// The screen without the program's numbered messages: a message that comes
// while a line is typed stands between the echo of its keys.
std::string WithoutMessages(const std::string& screen) {
  static const std::regex message("BQX[0-9]{4}[A-Z] [^\n]*\n?");
  return std::regex_replace(screen, message, "");
}

}  // namespace

// Counts the echoes before writing, so an identical line typed earlier doesn't satisfy the wait.
// True means the line was echoed, not that the program has acted on it.
bool TerminalProgram::Type(const std::string& line) {
  auto echoes = [&] { return Occurrences(Flat(WithoutMessages(screen_)), Flat(line)); };
  int echoed = echoes();
  std::string keys = line + "\r";
  if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) return false;
  int64_t end = pkMonotonicMs() + kBoundMs;
  while (echoes() < echoed + 1) {
    int64_t left = end - pkMonotonicMs();
    if (left <= 0 || !Pump(static_cast<int>(left))) return false;
  }
  return true;
}

// Keeps reading while it waits, because a child blocked on a full terminal would never exit. After
// the exit it drains the remaining output into screen_. Both a timeout and death by signal give
// -1.
int TerminalProgram::Wait(int boundMs) {
  int64_t end = pkMonotonicMs() + boundMs;
  while (pkMonotonicMs() < end) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      while (Pump(50)) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    Pump(50);
  }
  return -1;
}

// Seeing the exit here reaps the child and drops its status, so call Wait instead when the exit
// code matters.
bool TerminalProgram::running() {
  if (exited_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

// One read of at most 4096 bytes. False covers both a quiet terminal and a closed one, where Linux
// fails the read once no process holds the slave side.
bool TerminalProgram::Pump(int ms) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char buffer[4096];
  ssize_t n = read(master_, buffer, sizeof(buffer));
  if (n <= 0) return false;
  screen_.append(buffer, static_cast<size_t>(n));
  return true;
}

// ---------------------------------------------------------------------------
// A child's start-up exchanges with the database server
// ---------------------------------------------------------------------------

namespace {

int gPeerPort = 0;

// Each call opens its own connection. Without an expected answer the request itself is returned,
// so callers test success alike; it then means only that the send succeeded.
std::optional<Verb> Exchange(const Bytes& request, bool answered) {
  VerbClient client;
  if (!client.Connect(gPeerPort) || !client.Send(request)) return std::nullopt;
  if (!answered) return Verb{request};
  return client.Receive();
}

// The agent's own name, from its device configuration file.
std::string AgentName() {
  char name[ADM_CMD_NAME_SIZE];
  return admGetServerName(name);
}

int ChildCancelOldSess() {
  ServerOptions* o = optServerOptions();
  unsigned char date[NET_DATE_LENGTH];
  if (o == nullptr || SmConvertToNetDate(DateFromBytes(o->startTime), date) != 0) return 2;
  return Exchange(CancelOldSessionsVerb(date, AgentName()), false) ? 0 : 8;
}

// A nonzero code from the peer is passed on; 8 stands for no answer or one of the wrong code, kind
// or name. The value is written only on success.
int ChildQueryServerOption(const char* name, OptionValue* value) {
  std::optional<Verb> answer = Exchange(QueryServerOptionVerb(name), true);
  if (!answer || answer->code() != kQueryServerOptionRespCode) return 8;
  OptionAnswer a = ParseQueryServerOptionResp(*answer);
  if (a.rc != 0) return static_cast<int>(a.rc);
  if (a.kind != OPT_KIND_INTEGER || a.name != name) return 8;
  value->kind = OPT_KIND_INTEGER;
  value->value = a.integer;
  return 0;
}

void ChildReleaseDomain(int32_t domainId, int scope) {
  Exchange(PmUnLoadDomainVerb(static_cast<uint32_t>(domainId), static_cast<uint8_t>(scope), AgentName()), false);
}

void ChildAdjustTime() {
  std::optional<Verb> answer = Exchange(ShortVerb(kTimeQryCode), true);
  if (!answer || answer->code() != kTimeQryRespCode) outMsgf(3602);
}

}  // namespace

// The callbacks take no port, so it is kept in a global: a later call redirects vectors handed out
// earlier too.
SmDbStartupVector PeerDbStartupVector(int peerPort) {
  gPeerPort = peerPort;
  return SmDbStartupVector{ChildCancelOldSess, ChildQueryServerOption, ChildReleaseDomain, ChildAdjustTime};
}

}  // namespace zoztest
