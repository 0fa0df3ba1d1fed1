// Helpers of the message repository and locale tests: kernel set-up, running
// the message compiler on a source written by the test, and a scratch
// server directory (ZOZUZAR_DIR) holding the compiled repository.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/msg_int.h"
#include "kernel/out_int.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "tests/support/process.h"

namespace msgtest {

inline void InitKernel() {
  PkShmInit();
  if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
}

inline std::string MsgcPath() { return std::string(ZOZ_BINARY_DIR) + "/tools/msgc"; }

struct MsgcResult {
  int status = -1;
  std::string err;
};

// Runs the message compiler with `args` (killed past a bound); its standard
// error is collected, and kept in `errFile` too.
inline MsgcResult RunMsgc(const std::vector<std::string>& args, const std::string& errFile) {
  zoztest::ProcOptions options;
  options.program = MsgcPath();
  options.timeoutMs = 30000;
  zoztest::ProcResult run = zoztest::RunProgram(args, options);
  MsgcResult result;
  result.status = run.timedOut ? -1 : run.status;
  result.err = run.err;
  std::ofstream(errFile) << run.err;
  return result;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The three event texts every language is loaded with.
inline const char* EventLines() {
  return "14985 T kvoEvent_Session Session\n"
         "14986 T kvoEvent_Node Node\n"
         "25144 T HD_EVENT_ORIGIN Server\n";
}

// A scratch server directory set as ZOZUZAR_DIR for the life of the object;
// the languages are unloaded before and after.
class ServerDir {
 public:
  ServerDir() {
    InitKernel();
    out::MsgTerm();
    out::MsgInit(nullptr, MSG_DEFAULT_CACHE);
    const char* old = std::getenv("ZOZUZAR_DIR");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("ZOZUZAR_DIR", dir_.path().c_str(), 1);
    savedLocale_ = PS_LOCALE_ENABLED;
  }
  ~ServerDir() {
    out::MsgTerm();
    out::MsgInit(nullptr, MSG_DEFAULT_CACHE);
    out::SetReceiverQueries(nullptr);
    if (hadOld_) setenv("ZOZUZAR_DIR", old_.c_str(), 1);
    else unsetenv("ZOZUZAR_DIR");
    PS_LOCALE_ENABLED = savedLocale_;
  }
  ServerDir(const ServerDir&) = delete;
  ServerDir& operator=(const ServerDir&) = delete;

  const zoztest::TempDir& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_.file(name); }

  // Compiles `source` into the repository file `target` of this directory.
  MsgcResult Compile(const std::string& source, const std::string& target = "kvoameng.txt",
                     const std::vector<std::string>& options = {}) const {
    dir_.write("source.msg", source);
    std::vector<std::string> args = options;
    args.push_back(dir_.file("source.msg"));
    args.push_back(dir_.file(target));
    return RunMsgc(args, dir_.file("msgc.err"));
  }

 private:
  zoztest::TempDir dir_;
  bool hadOld_ = false;
  std::string old_;
  int savedLocale_ = 0;
};

// Retrieves a message with the given inserts.
inline MessageRecord* Get(LanguageRecord* lang, int number, int* nullFlag, ...) {
  va_list ap;
  va_start(ap, nullFlag);
  MessageRecord* rec = out::OutGetMsg(number, lang, &ap, nullFlag, 0);
  va_end(ap);
  return rec;
}

// Retrieves a message without an argument list; the text stays as stored.
inline std::string TextOf(LanguageRecord* lang, int number, int* nullFlag = nullptr) {
  int flag = 0;
  MessageRecord* rec = out::OutGetMsg(number, lang, nullptr, &flag, 0);
  if (nullFlag != nullptr) *nullFlag = flag;
  if (rec == nullptr) return "<null>";
  std::string text = rec->text;
  PK_FREE(rec);
  return text;
}

// Receiver queries that report EVENTSERVER (receiver 8) active, so that
// messages are formatted on the fast path with typed insert items.
inline int EventServerActive(unsigned char* receivers) {
  receivers[0] = 0x80;
  receivers[1] = 0x80;
  return 0;
}
inline int NoneEnabled(int, int, int) { return 0; }
inline int NoneEnabledSet(int, unsigned char* receivers) {
  receivers[0] = receivers[1] = 0;
  return 0;
}
inline const out::ReceiverQueries* FastPathQueries() {
  static const out::ReceiverQueries q = {NoneEnabled, NoneEnabledSet, EventServerActive};
  return &q;
}

}  // namespace msgtest
