// Test support: server-role programs that know each other (server_group.h).
#include "tests/support/server_group.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/verb_client.h"

namespace zoztest {

namespace {

// A file that cannot be opened reads as empty text.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The DEFINE SERVER lines of a device configuration text.
std::string DefineLines(const std::string& text) {
  // Only lines that start with the words count, wholly in upper or wholly in lower case; an
  // indented line is dropped.
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("DEFINE SERVER", 0) == 0 || line.rfind("define server", 0) == 0) out += line + "\n";
  return out;
}

// The counter makes successive draws differ, so a new attempt gets new passwords. In process 4660
// (hex 1234) the first draw for member 1 is GP1, 1234 and 00001 joined together.
std::string DrawGroupPassword(int i) {
  static unsigned counter = 0;
  char text[32];
  std::snprintf(text, sizeof text, "GP%d%04X%05u", i % 10, static_cast<unsigned>(getpid()) & 0xFFFF,
                ++counter % 100000);
  return text;
}

}  // namespace

ServerGroup::ServerGroup(std::vector<std::string> names, const ServerRoleConfig& base) : base_(base) {
  for (std::string& n : names) {
    Member m;
    m.name = n;
    m.own = std::make_unique<TempDir>();
    m.dir = m.own->path();
    members_.push_back(std::move(m));
  }
}

ServerGroup::~ServerGroup() {
  // A member has no role until Start creates one, so a group that was never started passes through
  // here untouched.
  for (Member& m : members_)
    if (m.role && m.role->process() != nullptr) m.role->Kill();
}

std::string ServerGroup::passwordFile(int i) const { return members_[i].dir + "/server.password"; }

std::string ServerGroup::Password(int i) const {
  // Start writes the password with a newline, which must not become part of it.
  std::string text = ReadAll(passwordFile(i));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Builds member i's configuration from the ports and password files of all members, so Start must
// have drawn the whole set first.
bool ServerGroup::Prepare(int i) {
  Member& me = members_[i];
  std::string lines;
  for (int k = 0; k < size(); ++k) {
    if (k == i) continue;
    std::string text = StorageServerLines(me.name, Password(i), members_[k].name, Password(k), members_[k].port, &error_);
    if (text.empty()) return false;
    auto extra = me.definitionWords.find(k);
    if (extra != me.definitionWords.end()) {
      // The words go on member i's DEFINE SERVER line for member k.
      std::istringstream in(text);
      std::string line, out;
      while (std::getline(in, line)) {
        if (line.rfind("DEFINE SERVER", 0) == 0 || line.rfind("define server", 0) == 0) line += " " + extra->second;
        out += line + "\n";
      }
      text = out;
    }
    // The first text is kept whole, as it also carries the member's own name and password; later
    // ones add only their DEFINE SERVER lines, so those settings appear once.
    lines += lines.empty() ? text : DefineLines(text);
  }
  for (const Agent& a : agents_) {
    std::string text = StorageServerLines(me.name, Password(i), a.name, a.password, 1500, &error_);
    if (text.empty()) return false;
    lines += lines.empty() ? text : DefineLines(text);
  }
  // A configuration given through UseConfig is kept, but its name, port and device configuration
  // are still overwritten below.
  if (!me.custom) me.config = base_;
  me.config.serverName = me.name;
  me.config.port = me.port;
  me.config.devconfig = lines;
  if (me.config.program.empty()) me.config.program = ZOZ_PROGRAM_PATH;
  return true;
}

// Makes up to five attempts, each with new ports and passwords. Only a server that does not start
// leads to another attempt; a failure in Prepare ends the call.
bool ServerGroup::Start() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    error_.clear();
    for (int i = 0; i < size(); ++i) {
      Member& m = members_[i];
      // Servers left running by an earlier attempt must end before their role objects are
      // replaced.
      if (m.role && m.role->process() != nullptr) m.role->Kill();
      m.role = std::make_unique<ServerRole>(m.dir);
      std::string path = passwordFile(i);
      {
        std::ofstream f(path, std::ios::trunc);
        f << DrawGroupPassword(i) << "\n";
      }
      ::chmod(path.c_str(), 0600);
      // Distinct ports, free when drawn; a start that finds one taken draws
      // the whole set again.
      int port = 0;
      // A port already held by an earlier member is set back to 0, which makes the loop draw
      // again, at most 20 times.
      for (int tries = 0; tries < 20 && port == 0; ++tries) {
        port = FreeTcpPortIn(20000, 32767);
        for (int k = 0; k < i; ++k)
          if (members_[k].port == port) port = 0;
      }
      m.port = port;
    }
    bool all = true;
    // A loop of its own, because each configuration names the ports and passwords of all the
    // others.
    for (int i = 0; i < size() && all; ++i) all = Prepare(i);
    if (!all) return false;
    for (int i = 0; i < size() && all; ++i) {
      all = members_[i].role->Start(members_[i].config);
      if (!all) error_ = members_[i].name + " did not start: " + members_[i].role->output();
    }
    if (all) return true;
  }
  return false;
}

bool ServerGroup::Type(int i, const std::string& command, const std::string& expected, int timeoutMs) {
  Process* p = server(i).process();
  if (p == nullptr) return false;
  // Taken before the command is written, so that older output holding `expected` cannot satisfy
  // the wait.
  size_t from = p->out().size();
  return p->writeInput(command + "\n") && p->waitForOutput(expected, timeoutMs, from);
}

std::string ServerGroup::OutputFrom(int i, size_t from) {
  Process* p = server(i).process();
  if (p == nullptr) return "";
  std::string out = p->out();
  // A position at or past the end gives empty text, where substr would throw for one past it.
  return from < out.size() ? out.substr(from) : "";
}

ProcResult ServerGroup::Halt(int i) { return server(i).Halt(); }
ProcResult ServerGroup::Kill(int i) { return server(i).Kill(); }

bool ServerGroup::Restart(int i) {
  Member& m = members_[i];
  // Its device configuration as it left it (validation keys may have been
  // renewed there).
  std::string devconfig = ReadAll(m.dir + "/devcnfg.out");
  // When the file is missing or empty, the configuration of the last start is used again.
  if (!devconfig.empty()) m.config.devconfig = devconfig;
  m.config.port = m.port;
  return m.role->Start(m.config);
}

bool ServerGroup::RegisterAsNodes(int i) {
  for (int k = 0; k < size(); ++k) {
    if (k == i) continue;
    // Waits for each registration before typing the next, and stops at the first that is not
    // confirmed. Member i must be running.
    if (!Type(i, "register node " + name(k) + " " + Password(k) + " type=server", "BQX2060I")) return false;
  }
  return true;
}

// Uses the member's drawn port and password, so it is meaningful only after Start.
std::string ServerGroup::AgentDevconfig(int i, const std::string& agentName, const std::string& agentPassword) {
  return StorageServerLines(agentName, agentPassword, name(i), Password(i), port(i), &error_);
}

}  // namespace zoztest
