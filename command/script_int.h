// Server scripts: the stored lines of "Stored.Commands", the line
// classifiers, the test of a script and its run (command/scripts.cpp,
// command/script_run.cpp, command/script_tables.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command/commands.h"
#include "command/script.h"
#include "contract/adm.h"
#include "kernel/date.h"

struct tmTxnDesc;

namespace adm::script {

constexpr const char* kTable = "Stored.Commands";
constexpr int kColumns = 5;
constexpr int kNameMax = 30;         // characters of a script or label name
constexpr int kLineMax = 1500;       // characters of a line, also of a joined one
constexpr int kDescriptionMax = 255;
constexpr int kConditionMax = 1949;  // characters of a condition list
// Nested RUN commands at most, also while a script runs: a script changed
// during its run cannot recurse without end.
constexpr int kMaxRunDepth = 16;

// One stored row.
struct StoredLine {
  int32_t number = 0;
  bool hasText = false;
  std::string text;
  PackedDate changed{};
  std::string admin;
};

// One line of the run-time form: its first stored line's number and the
// finished command (comments gone, continuations joined).
struct ScriptLine {
  int32_t number = 0;
  std::string text;
};

// Table results of the services: 0, or a table code (4 database full, 5 log
// full, another code). The reads give 2 when the script has no row.
int ReadScript(tmTxnDesc* transaction, const char* name, std::vector<StoredLine>* lines);
// 1 when the script has a row, 0 when not, -1 when the table cannot be read.
int ScriptExists(tmTxnDesc* transaction, const char* name);
// Inserts one line, replacing a line of the same number.
int AddCommand(tmTxnDesc* transaction, const char* name, int32_t line, const char* text, const char* admin);
// Deletes one line (`line` >= 0) or every line (`line` < 0): 0, 27 when
// nothing was deleted, or a table code.
int DeleteScript(tmTxnDesc* transaction, const char* name, int32_t line);
// The highest line number (0 when only the description is stored): 0, 2.
int HighestLineNum(tmTxnDesc* transaction, const char* name, int32_t* line);
int CopyScript(tmTxnDesc* transaction, const char* from, const char* to, const char* admin);
int RenameScript(tmTxnDesc* transaction, const char* from, const char* to);
// 1 when `admin` changed a line of the script, 0 when not, -1 on failure.
int IsAdminAuthUpdDelScript(tmTxnDesc* transaction, const char* name, const char* admin);

// A script name: at most 30 letters and digits, upper-cased into `out`
// (kNameMax + 1 bytes). false when it is not one.
bool TakeScriptName(const char* text, char* out);

// The run-time lines of a script: 0; RC_SYNTAX after 1468 (a joined line too
// long); RC_NOTFOUND when the script does not exist; or RC_ERROR after 2032.
int LoadScriptLines(admCmdDesc* command, const char* name, std::vector<ScriptLine>* lines);

// Line classifiers. Each takes a run-time line's text.
bool IsLabel(const std::string& text, std::string* label, std::string* rest);
bool IsConditional(const std::string& text, std::string* condition, std::string* rest);
bool IsValidCondition(const std::string& condition);
bool IsTrueCondition(const std::string& condition, int previousRc);
bool IsGoto(const std::string& text, std::string* label);
bool IsExit(const std::string& text);

// Tests a loaded script: conditions always, in full mode also the GOTO
// targets, the commands and the RUN cycles. 0, or the code after the
// message (RC_SYNTAX, RC_NOMEMORY, RC_ERROR).
int TestScriptSyntax(admCmdDesc* command, const char* name, const std::vector<ScriptLine>& lines, bool full);

// The ScriptDef verb of a configuration manager (texts from byte 24: the
// name, then the line): its length, or -1 when it does not fit `size`; the
// reader checks every offset, length and text: 0, or -1 after a diagnostic.
constexpr int kScriptDefFixed = 24;
int BuildScriptDef(const char* name, int32_t line, const char* text, unsigned char* out, int size);
int ReadScriptDef(const unsigned char* verb, int length, char* name, int32_t* line, std::string* text);

// The names of running scripts (a run registers its script for its length).
bool IsRunning(const char* name);

}  // namespace adm::script

namespace adm {
// The authority to define or run a script: 0 with *system 1 when the
// administrator holds system authority; else the code after 2035 or 2032.
int CheckScriptAuth(admCmdDesc* command, int* system);
}  // namespace adm
