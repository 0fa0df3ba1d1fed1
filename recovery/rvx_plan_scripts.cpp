// The shell scripts that the recovery plan carries: recovery in disaster
// and in normal mode, the creation and installation of the database and
// recovery log volumes, and the creation of replacement disk volumes.
//
// The plan runs as root at the recovery site, so every name written into a
// script is one shell word in single quotes, the script's arguments are
// quoted, a name holding a line feed is left out (it would end a comment or
// a command line), and the administrative client's lines, which carry the
// password, run with tracing switched off.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/pvr.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "recovery/rvx_plan_int.h"

namespace {

constexpr const char* kShell = "#!/bin/ksh\nset -x\n\n";
constexpr const char* kDefaultVolHist = "rvxvolh.txt";
constexpr const char* kDefaultDevConf = "rvxdevc.txt";
// The return code of a query that found nothing (RC_NOTFOUND).
constexpr const char* kNotFound = "11";
// The longest wait for the started server's port, in seconds.
constexpr int kStartSeconds = 600;
// What a server directory reads besides its option files: the message
// repositories (the first one needed) and the help files.
constexpr const char* kRepository = "kvoameng.txt";
constexpr const char* kProgramFiles = "kvoameng.txt kvoen_us.txt kvoserv.hlp kvosrvr.hlp";

struct Writer {
  FILE* file;
  rvxPrParms* p;
  int rc = 0;
  Writer& Text(const std::string& text) {
    if (rc == 0) rc = rvxPrWriteText(text.c_str(), file, p);
    return *this;
  }
  template <typename... A>
  Writer& Msg(int number, A... inserts) {
    if (rc == 0) rc = RvxPrWriteMsg(file, p, number, inserts...);
    return *this;
  }
};

std::string Q(const std::string& value) { return RvxPrShellQuote(value.c_str()); }

// A message's text without its final line feeds, for a print line.
std::string Bare(int number, const char* insert = nullptr) {
  char text[OUT_MAX_MESSAGE + 1];
  if (insert != nullptr) outFmtMsgf(text, number, insert);
  else outFmtMsgf(text, number);
  std::string s = text;
  for (char& c : s)
    if (c == '"' || c == '$' || c == '`' || c == '\\') c = ' ';
  while (!s.empty() && (s.back() == '\n' || s.back() == '~' || s.back() == ' ')) s.pop_back();
  return s;
}

// A message as a printf format of the script: its inserts are the format's
// conversions, which the script fills in; every other "%" and "\" of the
// text stands for itself, and the text is one line.
std::string Format(int number) {
  char text[OUT_MAX_MESSAGE + 1];
  const char* slot = "\x01";
  outFmtMsgf(text, number, slot, slot, slot, slot);
  char newline = '\n';
  outGetDefaultLangNewLine(&newline);
  std::string format;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\x01') format += "%s";
    else if (*c == '%') format += "%%";
    else if (*c == '\\') format += "\\\\";
    else if (*c == '\n' || *c == newline) format += ' ';
    else format += *c;
  }
  while (!format.empty() && format.back() == ' ') format.pop_back();
  return format;
}

// The call of the script's Stop function with a message, its inserts
// `words` (shell words: quoted names or the script's variables).
std::string StopCall(const std::string& status, int number, std::initializer_list<std::string> words) {
  std::string call = "Stop " + status + " " + Q(Format(number));
  for (const std::string& w : words) call += " " + w;
  return call;
}

// The last line of a recovery script that ran to its end.
void Completed(Writer& w) { w.Text("printf -- " + Q(Format(9572) + "\\n") + " \"$0\"\n\n"); }

void ParameterCheck(Writer& w) {
  w.Text("if [ -z \"$1\" -o -z \"$2\" -o -z \"$3\" ]\nthen\n  print \"" + Bare(6981) + "\"\n");
  w.Text("  print \"" + Bare(6982) + "\"\n  print \"" + Bare(6983, "Script") + "\"\n  exit 1\nfi\n\n");
}

int StanzaFile(const char* fqPrefix, int stanza, std::string* out, const char* command) {
  char full[RVXPR_NAME_SIZE];
  int rc = RvxPrStanzaFile(fqPrefix, stanza, full, command);
  if (rc == 0) *out = full;
  return rc;
}

// The administrative client beside the program in `pgmDir`.
int AdminClient(const char* pgmDir, std::string* client, const char* command) {
  char buffer[RVXPR_NAME_SIZE];
  int rc = BuildAdminClientFn(pgmDir, buffer, sizeof buffer, command);
  if (rc == 0) *client = buffer;
  return rc;
}

// What both recovery scripts do before any change: a failed pipeline fails
// with its first failing command; Stop prints a message and ends the
// script; the administrative client (ZOZADMIN, else `client`) must be
// there, and so must every stanza file of `stanzas` (a script stanza
// executable).
int Prelude(Writer& w, const std::string& client, const char* fqPrefix, std::initializer_list<int> stanzas,
            const char* command) {
  w.Text("set -o pipefail\n\n");
  w.Text("Stop()\n{\n  set +x\n  rc=$1\n  format=$2\n  shift 2\n  printf -- \"$format\\n\" \"$@\" >&2\n"
         "  if [ \"$rc\" -eq 0 ]\n  then\n    rc=1\n  fi\n  exit $rc\n}\n\n");
  w.Msg(9542);
  w.Text("if [ -z \"$ZOZADMIN\" ]\nthen\n  ZOZADMIN=" + Q(client) + "\nfi\n");
  w.Text("command -v \"$ZOZADMIN\" > /dev/null || " + StopCall("1", 9566, {"\"$ZOZADMIN\""}) + "\n");
  for (int stanza : stanzas) {
    std::string file;
    if (int rc = StanzaFile(fqPrefix, stanza, &file, command); rc != 0) return rc;
    const char* test = RvxPrStanzaKind(stanza) == 1 ? "-x" : "-r";
    w.Text(std::string("[ ") + test + " " + Q(file) + " ] || " + StopCall("1", 9565, {Q(file)}) + "\n");
  }
  w.Text("\n");
  return w.rc;
}

// The lines that run one command or a macro stanza through the
// administrative client: the administrator, the file holding the password
// and the server's port are the script's three arguments. A macro's lines
// are one command each, its answers go to the stanza file's log; a return
// code other than 0 stops the script.
void MacroLines(Writer& w, const std::string& file) {
  w.Text("set +x\n");
  w.Text("\"$ZOZADMIN\" -id=\"$1\" -passwordfile=\"$2\" -port=\"$3\" \\\n");
  w.Text("  < " + Q(file) + " \\\n");
  w.Text("  > " + Q(file + ".log") + " 2>&1 || \\\n");
  w.Text("  " + StopCall("$?", 9564, {Q(file), "$?", Q(file + ".log")}) + "\n");
  w.Text("set -x\n\n");
}

// The lines that run a script stanza; its failure stops the script.
void RunLines(Writer& w, const std::string& file) {
  w.Text(Q(file) + " 2>&1 \\\n");
  w.Text("| tee " + Q(file + ".log") + " || " + StopCall("$?", 9563, {Q(file), "$?"}) + "\n\n");
}

int MacroStanza(Writer& w, const char* fqPrefix, int stanza, const char* command) {
  std::string file;
  int rc = StanzaFile(fqPrefix, stanza, &file, command);
  if (rc != 0) return rc;
  MacroLines(w, file);
  return w.rc;
}

int RunStanza(Writer& w, const char* fqPrefix, int stanza, const char* command) {
  std::string file;
  int rc = StanzaFile(fqPrefix, stanza, &file, command);
  if (rc != 0) return rc;
  RunLines(w, file);
  return w.rc;
}

// The copy line of a file the plan holds (the stanza file) to where the
// server reads it (`target`, fully qualified into `buffer`).
int CopyLines(Writer& w, const char* fqPrefix, int stanza, const char* name, char* buffer, int size,
              int failMessage, bool last, rvxPrParms* p) {
  char full[RVXPR_OPT_NAME_SIZE];
  if (GetDirVarAndBuildFullFn(name, full, sizeof full, p->commandName) != 0 || RvxPrUnscriptable(full)) {
    outMsgf(failMessage, p->commandName);
    return RVXPR_NOT_QUALIFIED;
  }
  std::string file;
  int rc = StanzaFile(fqPrefix, stanza, &file, p->commandName);
  if (rc != 0) return rc;
  w.Text("cp " + Q(file) + " \\\n").Text("    " + Q(full) + " || " + StopCall("$?", 9563, {"cp", "$?"}) + "\n");
  if (last) w.Text("\n");
  if (w.rc != 0) {
    outMsgf(failMessage, p->commandName);
    return w.rc;
  }
  std::snprintf(buffer, size, "%s", full);
  return 0;
}

// The message repositories and help files of the program's directory go
// into the server's directory (where the program reads them once
// ZOZUZAR_DIR names it) when it lacks them; without a repository there the
// script stops.
void ProgramFiles(Writer& w, const char* pgmDir) {
  const std::string dir = "\"${ZOZUZAR_DIR:-$PWD}\"";
  w.Msg(9559);
  w.Text(std::string("for f in ") + kProgramFiles + "\ndo\n");
  w.Text("  if [ ! -f " + dir + "/$f ] && [ -f " + Q(pgmDir) + "\"$f\" ]\n  then\n");
  w.Text("    cp " + Q(pgmDir) + "\"$f\" " + dir + "/$f || " + StopCall("$?", 9563, {"cp", "$?"}) + "\n");
  w.Text("  fi\ndone\n");
  w.Text(std::string("[ -f ") + dir + "/" + kRepository + " ] || \\\n  " +
         StopCall("1", 9567, {kRepository, dir, Q(pgmDir)}) + "\n\n");
}

// The start of the server and the wait for its port: a server that ends
// first, or a port that does not listen within the bound, stops the
// script.
void StartAndWait(Writer& w, const std::string& server) {
  w.Msg(9537).Text("nohup " + Q(server) + " -serverrole quiet &\nserver=$!\n");
  w.Msg(9573);
  w.Text("waited=0\nuntil (exec 3<> /dev/tcp/127.0.0.1/\"$3\") 2> /dev/null\ndo\n");
  w.Text("  kill -0 $server 2> /dev/null || " + StopCall("1", 9568, {"$server"}) + "\n");
  w.Text("  waited=$((waited + 1))\n");
  w.Text("  [ $waited -le " + std::to_string(kStartSeconds) + " ] || " +
         StopCall("1", 9569, {"\"$3\"", std::to_string(kStartSeconds)}) + "\n");
  w.Text("  sleep 1\ndone\n\n");
}

}  // namespace

int RvxPrStanzaFile(const char* fqPrefix, int stanza, char* out, const char* command) {
  char name[256];
  int rc = psRvxPrGetStanzaName(stanza, name);
  if (rc != 0) return rc;
  return psRvxPrBuildFullFn(fqPrefix, name, out, RVXPR_NAME_SIZE, command);
}

int psRvxPrRecScrDisasterMode(const PackedDate* backupDate, const char* fqPrefix, FILE* file, char* optFile,
                              char* volHist, char* devConf, const char* pgmName, const char* pgmDir,
                              rvxPrParms* p) {
  std::string client;
  if (int rc = AdminClient(pgmDir, &client, p->commandName); rc != 0) return rc;
  Writer w{file, p};
  w.Text(kShell).Msg(9530).Msg(9531).Msg(9532);
  ParameterCheck(w);
  if (w.rc != 0) return w.rc;
  int rc = Prelude(w, client, fqPrefix, {24, 22, 23, 12, 13, 14, 15, 16, 17, 18}, p->commandName);
  if (rc != 0) return rc;
  w.Msg(9543);
  if (w.rc != 0) return w.rc;
  char cwd[RVXPR_NAME_SIZE];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    OUT_DIAG("Error obtaining path name of the current working directory, errno = %d.~", errno);
    return RVXPR_FS_FAILED;
  }
  if (RvxPrUnscriptable(cwd)) {
    OUT_DIAG("Error obtaining path name of the current working directory, errno = %d.~", EINVAL);
    return RVXPR_FS_FAILED;
  }
  // A fresh recovery site may lack the directory itself.
  w.Text("mkdir -p " + Q(cwd) + " || " + StopCall("$?", 9563, {"mkdir", "$?"}) + "\n");
  w.Text("cd " + Q(cwd) + " || " + StopCall("$?", 9563, {"cd", "$?"}) + "\n\n").Msg(9533);
  if (w.rc != 0) return w.rc;
  PlatformOptions* po = psPlatformOptions();
  if (po == nullptr || po->optionFilePath[0] == '\0') {
    OUT_DIAG("Cannot obtain the server options file name.~");
    return RVXPR_ERROR;
  }
  rc = CopyLines(w, fqPrefix, 24, po->optionFilePath, optFile, RVXPR_OPT_NAME_SIZE, 9584, false, p);
  if (rc != 0) return rc;
  char hist[RVXPR_NAME_SIZE], conf[RVXPR_NAME_SIZE];
  rvxPrGetVhistDconfFNames(hist, conf);
  rc = CopyLines(w, fqPrefix, 22, hist[0] != '\0' ? hist : kDefaultVolHist, volHist, RVXPR_NAME_SIZE, 9585, false,
                 p);
  if (rc != 0) return rc;
  rc = CopyLines(w, fqPrefix, 23, conf[0] != '\0' ? conf : kDefaultDevConf, devConf, RVXPR_NAME_SIZE, 9586, true,
                 p);
  if (rc != 0) return rc;
  w.Text(std::string("export ZOZUZAR_CONFIG=") + Q(optFile) + "\n\n");
  const char* dirVar = std::getenv("ZOZUZAR_DIR");
  if (dirVar != nullptr && dirVar[0] != '\0') {
    char dir[RVXPR_NAME_SIZE];
    if (PvrExpandPath(dirVar, dir, sizeof dir) == 0 || RvxPrUnscriptable(dir)) {
      OUT_DIAG("Cannot generate fully qualified directory name for '%s'.~", dirVar);
      return RVXPR_NOT_QUALIFIED;
    }
    w.Text(std::string("export ZOZUZAR_DIR=") + Q(dir) + "\n\n");
  }
  ProgramFiles(w, pgmDir);
  w.Msg(9534);
  if (w.rc == 0) rc = RunStanza(w, fqPrefix, 12, p->commandName);
  if (w.rc != 0 || rc != 0) return w.rc != 0 ? w.rc : rc;
  w.Msg(9535);
  if (w.rc == 0) rc = RunStanza(w, fqPrefix, 15, p->commandName);
  if (w.rc != 0 || rc != 0) return w.rc != 0 ? w.rc : rc;
  // The program runs in the server role: the utility mode restores, the
  // role word starts the server.
  const std::string server = std::string(pgmDir) + pgmName;
  w.Msg(9536);
  const bool none = backupDate->year == 0 && backupDate->mon == 0 && backupDate->day == 0;
  char date[16], time[16];
  std::snprintf(date, sizeof date, "%02d/%02d/%04d", backupDate->mon, backupDate->day,
                none ? 0 : backupDate->year + 1900);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", backupDate->hour, backupDate->min, backupDate->sec);
  const std::string restore = Q(server) + " -serverrole restore db todate=" + date + " totime=" + time +
                              " source=" + (p->source == 1 ? "dbs" : "dbb");
  // Without a backup the line stays inert and the script stops there: a
  // server started on the empty database would serve nothing of the old.
  if (none) w.Text("# " + restore + "\n" + StopCall("1", 9570, {}) + "\n\n");
  else w.Text(restore + " || \\\n  " + StopCall("$?", 9563, {"'restore db'", "$?"}) + "\n\n");
  // Without a console of its own (QUIET): its messages go to nohup.out.
  StartAndWait(w, server);
  w.Msg(9538, "print", "${ZOZADMIN}", "print").Text("read pause\n\n");
  w.Msg(9539);
  if (w.rc == 0) rc = MacroStanza(w, fqPrefix, 16, p->commandName);
  if (w.rc != 0 || rc != 0) return w.rc != 0 ? w.rc : rc;
  w.Msg(9540);
  if (w.rc == 0) rc = MacroStanza(w, fqPrefix, 17, p->commandName);
  if (w.rc != 0 || rc != 0) return w.rc != 0 ? w.rc : rc;
  w.Msg(9541);
  if (w.rc == 0) rc = MacroStanza(w, fqPrefix, 18, p->commandName);
  if (w.rc != 0 || rc != 0) return w.rc != 0 ? w.rc : rc;
  Completed(w);
  return w.rc;
}

int psRvxPrRecScrNormalMode(const char* fqPrefix, FILE* file, const char* pgmDir, rvxPrParms* p) {
  std::string client;
  if (int rc = AdminClient(pgmDir, &client, p->commandName); rc != 0) return rc;
  Writer w{file, p};
  w.Text(kShell).Msg(9544).Msg(9545).Msg(9546);
  ParameterCheck(w);
  if (w.rc != 0) return w.rc;
  int rc = Prelude(w, client, fqPrefix, {19, 20, 21}, p->commandName);
  if (rc != 0) return rc;
  w.Msg(9547);
  if (w.rc == 0) rc = RunStanza(w, fqPrefix, 19, p->commandName);
  if (w.rc != 0 || rc != 0) return w.rc != 0 ? w.rc : rc;
  w.Msg(9548);
  if (w.rc == 0) rc = MacroStanza(w, fqPrefix, 20, p->commandName);
  if (w.rc != 0 || rc != 0) return w.rc != 0 ? w.rc : rc;
  w.Msg(9549);
  if (w.rc == 0) rc = MacroStanza(w, fqPrefix, 21, p->commandName);
  if (w.rc != 0 || rc != 0) return w.rc != 0 ? w.rc : rc;
  // A restore ends with the destroyed volumes it emptied deleted; one that
  // remains holds files that no copy restored (the restore itself may end
  // well, having found no copy to read).
  std::string log;
  if ((rc = StanzaFile(fqPrefix, 21, &log, p->commandName)) != 0) return rc;
  log += ".log";
  const std::string query = "query volume * access=destroyed";
  w.Msg(9574);
  w.Text("set +x\n\"$ZOZADMIN\" -id=\"$1\" -passwordfile=\"$2\" -port=\"$3\" " + Q(query) + " >> " + Q(log) +
         " 2>&1\nrc=$?\nset -x\n");
  w.Text("[ $rc -ne 0 ] || " + StopCall("1", 9571, {Q(log)}) + "\n");
  w.Text(std::string("[ $rc -eq ") + kNotFound + " ] || " + StopCall("$rc", 9564, {Q(query), "$rc", Q(log)}) +
         "\n\n");
  Completed(w);
  return w.rc;
}

namespace {

int CreateDbOrLogVolumes(Writer& w, const dbLogVolList* list, int rawMsg, int formatMsg, int removeMsg,
                         const char* display) {
  for (const dbLogVolEntry* e = list->first; e != nullptr && w.rc == 0; e = e->next) {
    int type = 0;
    int rc = RvxPrUnscriptable(e->volName) ? RVXPR_NOT_FOUND : GetDiskType(e->volName, &type);
    if (rc == RVXPR_NOT_FOUND) {
      outMsgf(9581, w.p->commandName, e->volName, display);
      continue;
    }
    if (rc != 0) return rc;
    const unsigned long size = e->available;
    if (type == 1) {
      w.Msg(rawMsg, e->volName, static_cast<int>(size));
      continue;
    }
    w.Msg(removeMsg, e->volName).Text(" rm -f " + Q(e->volName) + " || exit\n");
    w.Msg(formatMsg, e->volName, static_cast<int>(size));
    // An empty file of the volume's size and its header's megabyte, in its
    // directory (a fresh site may lack it); the program's FORMAT mode (the
    // install script) formats it. A failed command ends the script with its
    // status.
    std::string dir = e->volName;
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    w.Text(" mkdir -p " + Q(dir) + " || exit\n");
    w.Text(" truncate -s " + std::to_string(size + 1) + "M " + Q(e->volName) + " || exit\n");
  }
  return w.rc;
}

}  // namespace

int psRvxPrLogDbVolsCreate(const dbLogVolList* db, const dbLogVolList* log, FILE* file, const char*, const char*,
                           rvxPrParms* p) {
  if (db == nullptr || log == nullptr) {
    OUT_DIAG("Null database and/or volume list anchor.~");
    return RVXPR_ERROR;
  }
  char display[256];
  RvxPrGetDisplayName(12, display);
  Writer w{file, p};
  w.Text(kShell).Msg(9550);
  if (w.rc != 0) return w.rc;
  int rc = CreateDbOrLogVolumes(w, db, 9560, 9551, 9557, display);
  if (rc == 0) rc = CreateDbOrLogVolumes(w, log, 9561, 9552, 9558, display);
  return rc;
}

int psRvxPrInstallLogAndDb(const dbLogVolList* db, const dbLogVolList* log, FILE* file, const char* pgmName,
                           const char* pgmDir, const char* fqPrefix, rvxPrParms* p) {
  std::string logFile, dbFile;
  int rc = StanzaFile(fqPrefix, 13, &logFile, p->commandName);
  if (rc == 0) rc = StanzaFile(fqPrefix, 14, &dbFile, p->commandName);
  if (rc != 0) return rc;
  Writer w{file, p};
  w.Text(kShell).Msg(9553);
  w.Text(" " + Q(std::string(pgmDir) + pgmName) + " -serverrole format \\\n");
  w.Text("  " + std::to_string(log->count) + " file:" + Q(logFile) + " \\\n");
  w.Text("  " + std::to_string(db->count) + " file:" + Q(dbFile) + "\n");
  return w.rc;
}

int psRvxPrPriVolsReplCreate(const stgPoolList* primary, FILE* file, const char* display, rvxPrParms* p,
                             const char*, char postfix) {
  Writer w{file, p};
  w.Text(kShell).Msg(9555).Msg(9556);
  for (const stgPoolEntry* e = primary->first; e != nullptr && w.rc == 0; e = e->next) {
    if (std::strcmp(e->devClass, "DISK") != 0) continue;
    for (const volEntry* v = e->onsite; v != nullptr && w.rc == 0; v = v->next) {
      int type = 0;
      int rc = RvxPrUnscriptable(v->volName) ? RVXPR_NOT_FOUND : GetDiskType(v->volName, &type);
      if (rc == RVXPR_NOT_FOUND) {
        outMsgf(9581, p->commandName, v->volName, display);
        continue;
      }
      if (rc != 0) return rc;
      char mb[64];
      rvxPrFormatFloat(v->capacity, mb, 1);
      if (type == 1) {
        w.Msg(9562, v->volName, e->devClass, mb, e->poolName);
        continue;
      }
      w.Msg(9554, v->volName, e->devClass, mb, e->poolName);
      std::string repl(std::strlen(v->volName) + 2, '\0');
      rvxPrCreateRepName(repl.data(), v->volName, postfix);
      repl.resize(std::strlen(repl.c_str()));
      rc = psRvxPrValidReplName(repl.c_str(), v->volName, display, p->commandName);
      if (rc != 0 && rc != RVXPR_REPL_TOO_LONG) return rc;
      // DEFINE VOLUME of the replacement macro creates and formats it at
      // its size (FORMATSIZE); a file left from an earlier attempt goes.
      w.Text(" rm -f " + Q(repl) + " || exit\n");
      if (rc == RVXPR_REPL_TOO_LONG) outMsgf(6920, p->commandName, repl.c_str(), "DISK", v->volName, display);
    }
  }
  return w.rc;
}
