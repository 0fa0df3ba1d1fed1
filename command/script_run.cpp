// Server scripts at run time: the lines as a run takes them (comments and
// continuations), labels, conditions, GOTO and EXIT, the test of a script,
// its parameters and RUN itself.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "command/adm_int.h"
#include "command/script_int.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "table/tb.h"

namespace adm::script {

namespace {

std::mutex gRunningMutex;
std::multiset<std::string> gRunning;

// RUN commands nested on this thread.
thread_local int t_runDepth = 0;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string TrimLeft(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  return text.substr(i);
}

std::string TrimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool StartsWithWord(const std::string& text, const char* word) {
  size_t n = std::strlen(word);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

// Removes the comments of one stored text; `inComment` carries a comment
// that goes on past the end of the line.
std::string StripComments(const std::string& text, bool* inComment) {
  std::string out;
  size_t i = 0;
  if (*inComment) {
    size_t end = text.find("*/");
    if (end == std::string::npos) return out;
    *inComment = false;
    i = end + 2;
  } else if (text.compare(0, 2, "/*") == 0) {
    size_t end = text.find("*/", 2);
    if (end == std::string::npos) {
      *inComment = true;
      return out;
    }
    i = end + 2;
  }
  while (i < text.size()) {
    size_t open = text.find(" /*", i);
    if (open == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, open + 1 - i);
    size_t end = text.find("*/", open + 3);
    if (end == std::string::npos) {
      *inComment = true;
      break;
    }
    i = end + 2;
  }
  return out;
}

// A code without a row of its own counts as an error.
const AdmReturnCodeRow* CodeRow(int code) { return admReturnCodeRow(code); }

// The words of a condition list, upper-cased.
std::vector<std::string> ConditionWords(const std::string& condition) {
  std::vector<std::string> words;
  std::string word;
  for (char c : condition) {
    if (c == ' ' || c == ',') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

bool IsCodeWord(const std::string& word) {
  for (const AdmReturnCodeRow& row : CommandRCTable)
    if (word == row.name || word == row.severity) return true;
  return false;
}

bool IsNumber(const std::string& text, int32_t* value) {
  std::string t = TrimRight(TrimLeft(text));
  int32_t v = 0;
  if (t.empty() || !adm::ParseDecimal(t.c_str(), &v)) return false;
  *value = v;
  return true;
}

// The script names that the RUN lines of a script call.
bool RunTarget(const std::string& text, std::string* target) {
  char buffer[ADM_TOKEN_BUFFER_SIZE + 1];
  char* tokens[ADM_MAX_TOKENS];
  char* values[ADM_MAX_TOKENS];
  int32_t count = 0;
  if (text.size() > static_cast<size_t>(ADM_TOKEN_BUFFER_SIZE)) return false;
  if (admParseCommand(text.c_str(), static_cast<int32_t>(text.size()), buffer, tokens, values, &count,
                      sizeof buffer) != ADM_PARSE_OK || count < 2)
    return false;
  if (values[0] != nullptr || !adm::AbbrevNoCase(tokens[0], "RUN", 2)) return false;
  *target = Upper(tokens[1]);
  return true;
}

// The command of a line once its label and condition are taken off; empty
// for a label alone.
std::string CommandPart(const std::string& text) {
  std::string label, rest, condition;
  std::string line = text;
  if (IsLabel(line, &label, &rest)) line = rest;
  if (IsConditional(line, &condition, &rest)) line = rest;
  return TrimLeft(line);
}

int CheckForCycles(admCmdDesc* command, const std::string& name, std::vector<std::string>* chain,
                   const std::vector<ScriptLine>& lines) {
  if (chain->size() > static_cast<size_t>(kMaxRunDepth)) {
    outTextf(command->outputStream, 1492, command->commandName, chain->front().c_str());
    return RC_SYNTAX;
  }
  chain->push_back(name);
  for (const ScriptLine& line : lines) {
    std::string target;
    if (!RunTarget(CommandPart(line.text), &target)) continue;
    for (const std::string& called : *chain) {
      if (called == target) {
        outTextf(command->outputStream, 1492, command->commandName, chain->front().c_str());
        return RC_SYNTAX;
      }
    }
    std::vector<ScriptLine> calledLines;
    int rc = LoadScriptLines(command, target.c_str(), &calledLines);
    if (rc == RC_NOTFOUND) continue;  // reported when the line runs
    if (rc != RC_OK) return rc;
    if ((rc = CheckForCycles(command, target, chain, calledLines)) != RC_OK) return rc;
  }
  chain->pop_back();
  return RC_OK;
}

// Every "$n" of the lines names a given parameter.
int CheckScriptParms(admCmdDesc* command, const char* name, const std::vector<ScriptLine>& lines,
                     size_t parameterCount) {
  for (const ScriptLine& line : lines) {
    const std::string& t = line.text;
    for (size_t i = 0; i + 1 < t.size(); ++i) {
      if (t[i] != '$' || !std::isdigit(static_cast<unsigned char>(t[i + 1]))) continue;
      int64_t n = 0;
      size_t j = i + 1;
      for (; j < t.size() && std::isdigit(static_cast<unsigned char>(t[j])); ++j)
        if (n < 100000) n = n * 10 + (t[j] - '0');
      if (n < 1) {
        outTextf(command->outputStream, 1465, command->commandName, line.number, name, static_cast<int>(n));
        return RC_SYNTAX;
      }
      if (static_cast<size_t>(n) > parameterCount) {
        outTextf(command->outputStream, 1464, command->commandName, line.number, name, static_cast<int>(n));
        return RC_SYNTAX;
      }
      i = j - 1;
    }
  }
  return RC_OK;
}

// A parameter value that may stand as it is outside quotes: it can neither
// split a token nor start a keyword, a quote or (in SQL) an expression.
bool PlainValue(const std::string& value, bool sql) {
  if (value.empty()) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80 || std::isalnum(c) || c == '_' || c == '.' || c == ',' || c == '*') continue;
    if ((c == '-' || c == '+') && (!sql || i == 0)) continue;
    if (!sql && (c == '&' || c == '?' || c == '%' || c == ':' || c == '/' || c == '@' || c == '#')) continue;
    return false;
  }
  return true;
}

std::string QuotedValue(const std::string& value, char quote) {
  std::string out(1, quote);
  for (char c : value) {
    if (c == quote) out += quote;
    out += c;
  }
  return out + quote;
}

// The line with every "$n" replaced by parameter n. A value is always one
// value where its "$n" stands: inside quotes its quotes are doubled, outside
// them a value that is not plain is quoted, and where quoting cannot keep it
// one token the line is refused (false, `*refused` the parameter).
bool Substitute(const std::string& line, const std::vector<std::string>& parameters, std::string* out,
                int* refused) {
  const bool sql = StartsWithWord(line, "SELECT");
  enum class State { Between, Plain, AfterEquals, Quoted };
  State state = State::Between;
  char quote = 0;
  out->clear();
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '$' && i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1]))) {
      size_t j = i + 1;
      int n = 0;
      for (; j < line.size() && std::isdigit(static_cast<unsigned char>(line[j])); ++j)
        if (n < 100000) n = n * 10 + (line[j] - '0');
      const std::string& value = parameters[static_cast<size_t>(n - 1)];
      const bool atEnd = j >= line.size() || line[j] == ' ';
      if (state == State::Quoted) {
        for (char v : value) {
          if (v == quote) *out += quote;
          *out += v;
        }
      } else if (PlainValue(value, sql)) {
        *out += value;
        if (!sql && state != State::Plain) state = State::Plain;
      } else if (sql) {
        *out += QuotedValue(value, '"');
      } else if ((state == State::Between || state == State::AfterEquals) && atEnd) {
        *out += QuotedValue(value, '"');
        state = State::Between;
      } else {
        *refused = n;
        return false;
      }
      i = j - 1;
      continue;
    }
    *out += c;
    if (sql) {
      // SQL quotes open anywhere; a doubled quote stays inside.
      if (state == State::Quoted) {
        if (c == quote) {
          if (i + 1 < line.size() && line[i + 1] == quote) *out += line[++i];
          else state = State::Between;
        }
      } else if (c == '\'' || c == '"') {
        state = State::Quoted;
        quote = c;
      }
      continue;
    }
    // The command parser's states: a quote opens only where a token or a
    // value begins.
    switch (state) {
      case State::Between:
      case State::AfterEquals:
        if (c == ' ') {
          if (state == State::AfterEquals) state = State::Between;
        } else if (c == '"' || c == '\'') {
          state = State::Quoted;
          quote = c;
        } else {
          state = State::Plain;
        }
        break;
      case State::Plain:
        if (c == ' ') state = State::Between;
        else if (c == '=') state = State::AfterEquals;
        break;
      case State::Quoted:
        if (c == quote) {
          if (i + 1 < line.size() && line[i + 1] == quote) *out += line[++i];
          else state = State::Between;
        }
        break;
    }
  }
  return true;
}

// A command line as admCommand runs it, with the runner's identity.
bool IsValidCommand(admCmdDesc* check, const std::string& text) {
  check->commandText = text.c_str();
  check->commandLength = static_cast<int32_t>(text.size());
  int rc = admCommand(check, 2, 1, 0, 1);
  check->commandText = nullptr;
  check->commandLength = 0;
  return rc == RC_OK;
}

void CopyIssuer(const admCmdDesc* from, admCmdDesc* to) {
  to->outputStream = from->outputStream;
  std::memcpy(to->language, from->language, sizeof to->language);
  std::memcpy(to->adminName, from->adminName, sizeof to->adminName);
  to->unicode = from->unicode;
  to->descType = from->descType;
  to->operatorAuthority = from->operatorAuthority;
}

struct RunningMark {
  std::string name;
  explicit RunningMark(const char* n) : name(n) {
    std::lock_guard<std::mutex> lock(gRunningMutex);
    gRunning.insert(name);
  }
  ~RunningMark() {
    std::lock_guard<std::mutex> lock(gRunningMutex);
    auto it = gRunning.find(name);
    if (it != gRunning.end()) gRunning.erase(it);
  }
};

}  // namespace

bool IsRunning(const char* name) {
  std::lock_guard<std::mutex> lock(gRunningMutex);
  return gRunning.count(name) > 0;
}

int LoadScriptLines(admCmdDesc* command, const char* name, std::vector<ScriptLine>* lines) {
  lines->clear();
  std::vector<StoredLine> stored;
  int rc = ReadScript(command->transaction, name, &stored);
  if (rc == TB_NOT_FOUND) return RC_NOTFOUND;
  if (rc != TB_OK) {
    OUT_DIAG("Error %d reading %s.~", rc, kTable);
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  bool inComment = false;
  bool continuing = false;
  ScriptLine pending;
  for (const StoredLine& s : stored) {
    if (s.number == 0 || !s.hasText) continue;
    if (!inComment && !s.text.empty() && s.text[0] == '*') continue;
    std::string text = TrimLeft(StripComments(s.text, &inComment));
    if (text.empty()) continue;
    std::string body = TrimRight(text);
    bool continues = !body.empty() && body.back() == '-';
    if (continues) body.pop_back();
    else body = text;
    if (!continuing) {
      pending.number = s.number;
      pending.text.clear();
    }
    pending.text += body;
    if (pending.text.size() > static_cast<size_t>(kLineMax)) {
      outTextf(command->outputStream, 1468, command->commandName, name);
      return RC_SYNTAX;
    }
    continuing = continues;
    if (!continuing) lines->push_back(pending);
  }
  if (continuing && !pending.text.empty()) lines->push_back(pending);
  return RC_OK;
}

bool IsLabel(const std::string& text, std::string* label, std::string* rest) {
  std::string t = TrimLeft(text);
  size_t colon = t.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i)
    if (t[i] == ' ' || t[i] == '"' || t[i] == '\'' || t[i] == '=') return false;
  if (colon > static_cast<size_t>(kNameMax)) {
    OUT_DIAG("Invalid Label: %s~", t.substr(0, colon).c_str());
    return false;
  }
  *label = Upper(t.substr(0, colon));
  *rest = TrimLeft(t.substr(colon + 1));
  return true;
}

bool IsConditional(const std::string& text, std::string* condition, std::string* rest) {
  std::string t = TrimLeft(text);
  if (!StartsWithWord(t, "IF")) return false;
  size_t i = 2;
  while (i < t.size() && t[i] == ' ') ++i;
  if (i >= t.size() || t[i] != '(') return false;
  size_t close = t.find(')', i + 1);
  if (close == std::string::npos) return false;
  *condition = t.substr(i + 1, close - i - 1);
  *rest = TrimLeft(t.substr(close + 1));
  return true;
}

bool IsValidCondition(const std::string& condition) {
  if (condition.size() > static_cast<size_t>(kConditionMax)) return false;
  int32_t number = 0;
  if (IsNumber(condition, &number)) return number > 0;
  std::vector<std::string> words = ConditionWords(condition);
  if (words.empty()) return false;
  for (const std::string& w : words)
    if (!IsCodeWord(w)) return false;
  return true;
}

bool IsTrueCondition(const std::string& condition, int previousRc) {
  int32_t number = 0;
  if (IsNumber(condition, &number)) return number == previousRc;
  const AdmReturnCodeRow* row = CodeRow(previousRc);
  for (const std::string& w : ConditionWords(condition))
    if (w == row->name || w == row->severity) return true;
  return false;
}

bool IsGoto(const std::string& text, std::string* label) {
  std::string t = TrimRight(TrimLeft(text));
  if (!StartsWithWord(t, "GOTO") || t.size() < 6 || t[4] != ' ') return false;
  std::string name = TrimLeft(t.substr(4));
  if (name.empty() || name.size() > static_cast<size_t>(kNameMax) || name.find(' ') != std::string::npos)
    return false;
  *label = Upper(name);
  return true;
}

bool IsExit(const std::string& text) { return Upper(TrimRight(TrimLeft(text))) == "EXIT"; }

int TestScriptSyntax(admCmdDesc* command, const char* name, const std::vector<ScriptLine>& lines, bool full) {
  admCmdDesc* check = nullptr;
  if (full) {
    check = admAllocCmdDesc();
    if (check == nullptr) {
      outTextf(command->outputStream, 720, command->commandName);
      return RC_NOMEMORY;
    }
    CopyIssuer(command, check);
  }
  int rc = RC_OK;
  for (size_t i = 0; rc == RC_OK && i < lines.size(); ++i) {
    const ScriptLine& line = lines[i];
    std::string text = line.text, label, rest, condition;
    if (IsLabel(text, &label, &rest)) text = rest;
    if (IsConditional(text, &condition, &rest)) {
      if (!IsValidCondition(condition)) {
        outTextf(command->outputStream, 1488, command->commandName, line.number, name);
        rc = RC_SYNTAX;
        break;
      }
      text = rest;
    }
    if (!full || TrimLeft(text).empty() || IsExit(text)) continue;
    std::string target;
    if (IsGoto(text, &target)) {
      bool found = false;
      for (size_t j = i + 1; j < lines.size() && !found; ++j) {
        std::string l, r;
        found = IsLabel(lines[j].text, &l, &r) && l == target;
      }
      if (!found) {
        outTextf(command->outputStream, 1489, command->commandName, line.number, name, target.c_str());
        rc = RC_SYNTAX;
      }
      continue;
    }
    if (!IsValidCommand(check, TrimLeft(text))) {
      outTextf(command->outputStream, 1469, command->commandName, line.number, name);
      rc = RC_SYNTAX;
    }
  }
  if (check != nullptr) admFreeCmdDesc(check);
  if (rc != RC_OK || !full) return rc;
  std::vector<std::string> chain;
  return CheckForCycles(command, name, &chain, lines);
}

}  // namespace adm::script

// ===========================================================================
// RUN
// ===========================================================================

namespace adm {

namespace {

using namespace adm::script;

struct RunChoices {
  bool preview = false;
  bool verbose = false;
};

// Runs the script's lines; the code of the last command run, or the code
// that stopped the run.
int RunScript(admCmdDesc* command, const char* name, const std::vector<std::string>& parameters,
              RunChoices choices) {
  std::vector<ScriptLine> lines;
  int rc = LoadScriptLines(command, name, &lines);
  if (rc == RC_OK) rc = TestScriptSyntax(command, name, lines, true);
  if (rc == RC_OK) rc = CheckScriptParms(command, name, lines, parameters.size());
  if (rc != RC_OK) return rc;
  if (lines.empty()) {
    outTextf(command->outputStream, 1490, command->commandName, name);
    return RC_NOTAVAILABLE;
  }
  admCmdDesc* line = admAllocCmdDesc();
  void* sqlSession = line != nullptr ? admCreateSQLSession(command->descType == ADM_ORIGIN_ADMIN_SESSION) : nullptr;
  if (sqlSession == nullptr) {
    if (line != nullptr) admFreeCmdDesc(line);
    outTextf(command->outputStream, 2001);
    return RC_NOMEMORY;
  }
  CopyIssuer(command, line);
  line->sqlSession = sqlSession;
  const bool chatty = choices.preview || choices.verbose;
  int last = RC_OK;
  std::string pendingLabel;
  for (const ScriptLine& l : lines) {
    std::string text = l.text, label, rest, condition;
    bool labelled = IsLabel(text, &label, &rest);
    if (!pendingLabel.empty()) {
      if (!labelled || label != pendingLabel) continue;
      if (chatty) outTextf(command->outputStream, 1482, command->commandName, l.number, name, label.c_str());
      pendingLabel.clear();
    }
    if (labelled) text = rest;
    if (IsConditional(text, &condition, &rest)) {
      if (!IsTrueCondition(condition, last)) {
        if (chatty) outTextf(command->outputStream, 1483, command->commandName, l.number, name);
        continue;
      }
      if (chatty) outTextf(command->outputStream, 1484, command->commandName, l.number, name);
      text = rest;
    }
    text = TrimLeft(text);
    if (text.empty()) continue;
    if (IsExit(text)) {
      if (chatty) outTextf(command->outputStream, 1485, command->commandName, l.number, name);
      break;
    }
    std::string target;
    if (IsGoto(text, &target)) {
      if (chatty) outTextf(command->outputStream, 1486, command->commandName, l.number, name, target.c_str());
      pendingLabel = target;
      continue;
    }
    std::string called;
    bool nestedRun = RunTarget(text, &called);
    if (nestedRun) {
      if (choices.preview) text += " PREVIEW=YES";
      if (choices.verbose) text += " VERBOSE=YES";
    }
    std::string commandText;
    int refused = 0;
    if (!Substitute(text, parameters, &commandText, &refused)) {
      outTextf(command->outputStream, 1467, command->commandName, l.number, name, refused);
      last = RC_SYNTAX;
      continue;
    }
    if (chatty) outTextf(command->outputStream, 1466, command->commandName, l.number, name, commandText.c_str());
    line->commandText = commandText.c_str();
    line->commandLength = static_cast<int32_t>(commandText.size());
    line->txnStarted = 0;
    line->transaction = nullptr;
    line->rollback = 0;
    if (choices.preview && !nestedRun) {
      if (admCommand(line, 2, 1, 0, 1) != RC_OK)
        outTextf(command->outputStream, 1469, command->commandName, l.number, name);
      continue;
    }
    int code = admCommand(line, 2, 1, 0, 0);
    admCleanupTxn(line);
    if (code < 0) {
      OUT_DIAG("Invalid Return code %d returned from command: %s.~", code, commandText.c_str());
      last = code;
      break;
    }
    last = code;
    if (chatty) {
      outTextf(command->outputStream, 1494, command->commandName, l.number, code);
      const AdmReturnCodeRow* row = CodeRow(code);
      if (row->name[0] != '\0')
        outTextf(command->outputStream, 1487, command->commandName, l.number, row->name, row->severity);
    }
  }
  line->commandText = nullptr;
  admDestroySQLSession(sqlSession);
  admFreeCmdDesc(line);
  return last;
}

}  // namespace

int DoRunScript(admCmdDesc* command) {
  if (command->positionalCount < 2) return MissingArgument(command);
  char name[kNameMax + 1];
  if (!TakeScriptName(command->tokens[1], name)) {
    outTextf(command->outputStream, 1450, command->commandName, command->tokens[1]);
    return RC_SYNTAX;
  }
  RunChoices choices;
  std::vector<std::string> parameters;
  for (int i = 2; i < command->tokenCount; ++i) {
    if (command->values[i] == nullptr) {
      parameters.emplace_back(command->tokens[i]);
      continue;
    }
    bool* choice = AbbrevNoCase(command->tokens[i], "PREVIEW", 1)   ? &choices.preview
                   : AbbrevNoCase(command->tokens[i], "VERBOSE", 1) ? &choices.verbose
                                                                    : nullptr;
    if (choice == nullptr) return InvalidArgument(command, command->tokens[i]);
    if (AbbrevNoCase(command->values[i], "YES", 1)) *choice = true;
    else if (AbbrevNoCase(command->values[i], "NO", 1)) *choice = false;
    else return InvalidArgument(command, command->values[i]);
  }
  int system = 0;
  int rc = CheckScriptAuth(command, &system);
  if (rc != RC_OK) return rc;
  if (AdmLockCommand(command->transaction, name, sLock) != 0) {
    outTextf(command->outputStream, 2033, command->commandName);
    return RC_NOLOCK;
  }
  int exists = ScriptExists(command->transaction, name);
  if (exists <= 0) {
    if (exists < 0) outTextf(command->outputStream, 2032, command->commandName);
    else outTextf(command->outputStream, 1455, command->commandName, name);
    return exists < 0 ? RC_ERROR : RC_NOTFOUND;
  }
  if (t_runDepth >= kMaxRunDepth) {
    outTextf(command->outputStream, 1492, command->commandName, name);
    outTextf(command->outputStream, choices.preview ? 1471 : 1463, command->commandName, name);
    return RC_ERROR;
  }
  outTextf(command->outputStream, 1461, command->commandName, name);
  ++t_runDepth;
  int result = 0;
  {
    RunningMark mark(name);
    result = RunScript(command, name, parameters, choices);
  }
  --t_runDepth;
  if (result == RC_OK) {
    outTextf(command->outputStream, choices.preview ? 1470 : 1462, command->commandName, name);
    return RC_OK;
  }
  outTextf(command->outputStream, choices.preview ? 1471 : 1463, command->commandName, name);
  return RC_ERROR;
}

}  // namespace adm

int admInServerScript() { return adm::script::t_runDepth > 0 ? 1 : 0; }
