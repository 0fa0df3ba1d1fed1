// Test support: this test program started again, as the program, on a
// pseudo-terminal, and the database-server start-up exchanges of such a
// child sent to the scripted peer of the tests over loopback.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "contract/sm.h"

namespace zoztest {

// The test program's own path (/proc/self/exe).
std::string SelfPath();

// The child run as `childTest` (a disabled test of this program that calls
// the program's entry) on a new pseudo-terminal of 50 x 200 characters, in
// `dir`, with `env` ("NAME=value") added to the environment (ZOZUZAR_CONFIG
// and the names given are replaced). The child never outlives the test.
class TerminalProgram {
 public:
  static constexpr int kBoundMs = 60000;

  TerminalProgram(const std::string& dir, const std::vector<std::string>& env, const std::string& childTest);
  ~TerminalProgram();
  TerminalProgram(const TerminalProgram&) = delete;
  TerminalProgram& operator=(const TerminalProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads what the terminal shows until `text` (blanks and breaks ignored)
  // has appeared `times` times, within the bound.
  bool WaitFor(const std::string& text, int times = 1, int boundMs = kBoundMs);
  // Writes a line and Enter to the terminal in one write, as a paste does,
  // and waits for the console to echo the line.
  bool Type(const std::string& line);
  // Waits for the end of the program: its exit status, or -1.
  int Wait(int boundMs = kBoundMs);
  // True while the program has not ended.
  bool running();
  const std::string& screen() const { return screen_; }

 private:
  // Reads what is there within `ms`: false at the end of the terminal or
  // when nothing came.
  bool Pump(int ms);

  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string screen_;
};

// The database-server start-up exchanges of a child program (cancel of old
// sessions, option query, release of policy domains, time query) sent to the
// scripted peer listening on `peerPort`.
SmDbStartupVector PeerDbStartupVector(int peerPort);

}  // namespace zoztest
