// Form posting: a posted form body turned into a sign-on record, a
// password-change record or command texts, and the commands run in one
// transaction under the signed-on administrator. See web/README.md.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "web/ht.h"
#include "web/ht_int.h"

namespace ht {

namespace {

// DecodeParms writes this byte for each "&" between fields, so an "&" that arrives as "%26" inside
// a value stays text and does not split the field in BuildParsedCommand.
constexpr char kSeparator = '\x18';
// A posted double quote ("%22") until the command is assembled.
constexpr char kQuote = '\x1a';
constexpr size_t kBodyMax = 1048575;
// Measured on the finished command, prefix, quotes and suffix included: one of 1951 characters is
// still listed, one of 1952 is left out, and the lines after it go on.
constexpr size_t kTextLineCommandMax = 1951;

// "NAME" and "NAME=" both leave value empty; hasValue tells them apart. The difference counts: a
// bare "$PP2" adds nothing to a command, while "$PP2=" counts as a positional value.
struct Field {
  std::string name;
  std::string value;
  bool hasValue = false;
};

// The -1 is what lets DecodeParms look ahead: the zero that ends the body is no hex digit either,
// so a "%" near the end stops the test before anything past the end is read.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// compare() takes at most the characters s has, so a text shorter than the prefix is simply
// unequal. Case counts: "run" does not begin with "RUN".
bool Begins(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// The cast matters: toupper is undefined for a negative char, which bytes from 0x80 up are where
// char is signed.
std::string UpperName(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

int Count(const std::string& s, char c) {
  int n = 0;
  for (char x : s)
    if (x == c) ++n;
  return n;
}

// The buffer must hold 65 bytes, 64 characters and the zero. A longer value is not cut to fit:
// nothing is written and the buffer keeps what it held.
void CopyUpper(char* out, const std::string& value) {
  if (value.size() > 64) return;
  for (size_t i = 0; i < value.size(); ++i)
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(value[i])));
  out[value.size()] = '\0';
}

// Looks at the opening character only. The marker counts as a quote because AddCommand turns it
// into one later.
bool Quoted(const std::string& v) { return !v.empty() && (v[0] == '"' || v[0] == '\'' || v[0] == kQuote); }

// The comparison needs the unsigned byte: as a signed char, 0xE4 would be negative and pass for a
// control byte. kSeparator (0x18) and kQuote (0x1a) are control bytes by this test, so callers
// that allow them must say so.
bool IsControl(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// A control byte other than a tab (the posted double quote's marker is
// none): a zero byte would end the command where it stands, and none of
// them belongs in a field of a form.
bool HasControl(const std::string& text) {
  for (char c : text)
    if (IsControl(c) && c != '\t' && c != kQuote) return true;
  return false;
}

// The text of one field as one operand of the command: as it stands when
// the command's tokeniser reads it as one plain token, else between double
// quotes with each double quote in it doubled (how the tokeniser reads a
// quote inside a quoted operand).
std::string OneOperand(const std::string& value) {
  // An empty value starts as not plain, so it comes out as a pair of quotes and keeps its place
  // among the operands. Example: a b"c becomes "a b""c"; a single quote inside is copied as it is.
  bool plain = !value.empty();
  for (char c : value)
    if (c == ' ' || c == '"' || c == '\'' || c == kQuote || c == '=' || IsControl(c)) plain = false;
  if (plain) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == kQuote) {
      out += "\"\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

// One pass, each character decoded once: "A=1+2%22&B=x" becomes "A=1 2", the quote marker, the
// separator and "B=x". A "%" without two hex digits stays as it stands. The result can hold zero
// bytes (from "%00"), so callers must go by its length. The body must not be null.
void DecodeParms(const char* body, std::string* out) {
  out->clear();
  for (const char* p = body; *p != '\0'; ++p) {
    char c = *p;
    if (c == '&') {
      *out += kSeparator;
    } else if (c == '+') {
      // The test looks at the last character written, not at the body: "$PP1=++QUERY" gives
      // "$PP1=QUERY", while "A=x+y" keeps its blank.
      if (!out->empty() && out->back() == '=') {
        while (p[1] == '+') ++p;  // leading blanks of a value
        // p stands on the last "+" of the run here; the loop's own step moves past it.
        continue;
      }
      *out += ' ';
    } else if (c == '%' && Hex(p[1]) >= 0 && Hex(p[2]) >= 0) {
      // "%41" gives 16 * 4 + 1 = 65, an "A". A decoded double quote is kept as the marker, so it
      // can still be told from other characters when operands are quoted.
      int value = 16 * Hex(p[1]) + Hex(p[2]);
      *out += value == '"' ? kQuote : static_cast<char>(value);
      // Steps over the two digits; the loop steps over the "%".
      p += 2;
    } else {
      *out += c;
    }
  }
}

// Adds no command, one command, or one for each text line. positional is the number of positional
// values the text was built from: with none or one the text is a whole command line, with more its
// quotes belong to single operands and stay.
void AddCommand(std::string text, int positional, const std::string* textLines, std::vector<std::string>* list) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Makes a flush with nothing but blanks pending harmless: no command is listed.
  if (text.empty()) return;
  // The posted double quotes: the text was decoded once, in DecodeParms.
  for (char& c : text)
    if (c == kQuote) c = '"';
  // Quotes round a whole command line would make it a single token. flush puts them round a lone
  // value with blanks, and they come off here: "QUERY NODE" in quotes is listed as QUERY NODE.
  if (positional <= 1 && text.size() >= 1 && text.front() == '"' && text.back() == '"') {
    text.pop_back();
    // A text of one lone quote passes the test above, being both front and back, and is already
    // empty here.
    if (!text.empty()) text.erase(0, 1);
  }
  // In a SELECT, a double quote that touches a single quote is dropped: A='"X"' becomes A='X'.
  // Neighbours are looked up in the old text, not in the result. Other double quotes, such as
  // those round a column name, stay.
  if (Begins(text, "SELECT") || Begins(text, "select")) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '"' && ((i > 0 && text[i - 1] == '\'') || (i + 1 < text.size() && text[i + 1] == '\'')))
        continue;
      out += text[i];
    }
    text = out;
  }
  // Only the first marker counts; 10 is the length of "$TEXTLINES". Without text lines (a null
  // pointer) the marker is ordinary text of the command.
  size_t mark = text.find("$TEXTLINES");
  if (textLines != nullptr && mark != std::string::npos) {
    std::string prefix = text.substr(0, mark);
    std::string suffix = text.substr(mark + 10);
    size_t at = 0;
    const std::string& lines = *textLines;
    // Each run of printable characters is one line. Line ends, one or several together, only
    // separate, so "a", an empty line and "b" give two commands, not three.
    while (at < lines.size()) {
      while (at < lines.size() && !std::isprint(static_cast<unsigned char>(lines[at]))) ++at;
      size_t end = at;
      while (end < lines.size() && std::isprint(static_cast<unsigned char>(lines[end]))) ++end;
      if (end > at) {
        std::string line;
        for (size_t i = at; i < end; ++i) {
          char c = lines[i] == kQuote ? '"' : lines[i];
          line += c;
          if (c == '"') line += '"';
        }
        // The line goes in as one quoted operand: prefix "DEFINE X ", line "run y" and no suffix
        // give DEFINE X "run y".
        std::string command = prefix + "\"" + line + "\"" + suffix;
        if (command.size() <= kTextLineCommandMax) list->push_back(command);
      }
      at = end;
    }
    // The pattern itself is not listed. When the text lines hold nothing printable, no command
    // comes of it.
    return;
  }
  list->push_back(text);
}

// Edits the commands in place, after BuildParsedCommand has listed them all and before they are
// traced or run; the number and order of commands stay the same.
void AdjustCommands(std::vector<std::string>* list) {
  for (std::string& command : *list) {
    if (!Begins(command, "RUN")) {
      std::string pair(2, kQuote);
      for (size_t at; (at = command.find(pair)) != std::string::npos;) command.replace(at, 2, "\"\"");
    } else {
      // Finds the first operand after the name that follows RUN. In RUN S1 "A B" the index goes
      // from 3 over the blank to 4, over S1 to 6, and over the blank to 7, the opening quote.
      size_t p = 3;
      while (p < command.size() && command[p] == ' ') ++p;
      while (p < command.size() && command[p] != ' ') ++p;
      while (p < command.size() && command[p] == ' ') ++p;
      if (p < command.size() && command[p] == '"') {
        size_t next = command.find('"', p + 1);
        // The quotes become blanks, so the text between them is read as separate operands: RUN S1
        // "A B" passes A and B. Writing blanks instead of erasing keeps the other positions valid.
        command[p] = ' ';
        if (next != std::string::npos) command[next] = ' ';
      }
    }
    std::string out;
    int quotes = 0;
    for (char c : command) {
      if (c == kQuote) {
        out += quotes % 2 == 1 ? "\"\"" : "\"";
        continue;
      }
      if (c == '"') ++quotes;
      out += c;
    }
    command = out;
  }
}

// Works in stages: split the text into fields, take a sign-on or password record if the first
// field asks for one, refuse control bytes, then build commands. The earlier outcomes return at
// once and leave the command list untouched, so htPostForm finds either a record, a refusal or
// commands.
void BuildParsedCommand(const std::string& decoded, ParsedForm* out) {
  std::vector<Field> fields;
  // The limit on fields is twice the number of "=", but at least 50: with 10 of them it is 50,
  // with 30 it is 60.
  size_t room = 2 * static_cast<size_t>(Count(decoded, '='));
  if (room < 50) room = 50;
  size_t at = 0;
  // The bound is inclusive so that text after the last separator is handled too; at then becomes
  // size + 1 and the loop ends. Empty pieces, as from "&&", are skipped.
  while (at <= decoded.size()) {
    size_t end = decoded.find(kSeparator, at);
    if (end == std::string::npos) end = decoded.size();
    std::string piece = decoded.substr(at, end - at);
    if (!piece.empty()) {
      if (fields.size() >= room) {
        // Returning here leaves the command list empty, so nothing of a form with too many fields
        // runs.
        outMsgf(2024, "HTPOST - BuildParsedCommand - Current UNPROCESSED command");
        out->tooMany = true;
        return;
      }
      Field f;
      // Only the first "=" splits: "WHERE=A=B" is the field WHERE with the value "A=B".
      size_t eq = piece.find('=');
      if (eq == std::string::npos) {
        f.name = piece;
      } else {
        f.name = piece.substr(0, eq);
        f.value = piece.substr(eq + 1);
        f.hasValue = true;
      }
      // A repeated name: its value joins the first one's after a ",".
      bool merged = false;
      for (Field& earlier : fields)
        if (earlier.name == f.name) {
          // "S=A&S=B" leaves one field S with the value "A,B", at the place of the first. A
          // repeated bare name adds nothing. Later positions count fields after this merging.
          if (f.hasValue) {
            if (earlier.hasValue) earlier.value += ",";
            earlier.value += f.value;
            earlier.hasValue = true;
          }
          merged = true;
          break;
        }
      if (!merged) fields.push_back(f);
    }
    at = end + 1;
  }
  // The value of the first field decides, whatever its name, and the next two are taken by
  // position. The forms in web/frames.cpp must therefore keep their hidden $PP1 ahead of the two
  // inputs.
  if (!fields.empty() && fields[0].hasValue && (fields[0].value == "LOGIN" || fields[0].value == "NEWPASSWORD")) {
    bool login = fields[0].value == "LOGIN";
    std::string first = fields.size() > 1 ? fields[1].value : "";
    std::string second = fields.size() > 2 ? fields[2].value : "";
    // These values do not pass through AddCommand, which restores quotes for commands, so the
    // marker is turned back here.
    for (std::string* v : {&first, &second})
      for (char& c : *v)
        if (c == kQuote) c = '"';
    if (login) {
      // A name or password holding a zero or control byte is no name: it
      // would be cut at the zero, so that "JOE%00X" read as JOE. The
      // record stays without a name and the sign-on is refused.
      if (!HasControl(first) && !HasControl(second)) {
        CopyUpper(out->login.name, first);
        CopyUpper(out->login.password, second);
      }
      out->hasLogin = true;
    } else {
      CopyUpper(out->password.newPassword, first);
      CopyUpper(out->password.newPassword1, second);
      out->hasPassword = true;
    }
    // The local copies are wiped before their strings are freed. The record in out lives on; the
    // functions that use it wipe it.
    pkWipe(first.data(), first.size());
    pkWipe(second.data(), second.size());
    for (Field& f : fields) pkWipe(f.value.data(), f.value.size());
    return;
  }
  // A field holding a control byte (outside the text lines, whose line
  // ends separate its lines) is refused: nothing of the form runs.
  for (const Field& f : fields)
    if (HasControl(f.name) || (!Begins(UpperName(f.name), "$TEXTLINES") && HasControl(f.value))) {
      // The name is shown on a page and may itself hold the bad byte, so each control byte in it
      // becomes "?".
      out->refusedField = f.name;
      for (char& c : out->refusedField)
        if (IsControl(c)) c = '?';
      return;
    }
  // The pending command, piece by piece: a positional value is written when
  // the command is added, once the count of positional values is known. A
  // lone positional value is a command line of its own (the command field);
  // beside others each value is one operand.
  struct Piece {
    bool positional;
    std::string text;
  };
  std::vector<Piece> pending;
  auto append = [&pending](const std::string& text) { pending.push_back({false, text}); };
  // Counts every $PP field that has an "=", also one with an empty value, which is written as a
  // blank. "$PP1=QUERY&$PP2=" counts two, so the first is treated as an operand.
  int count = 0;
  std::string textLines;
  bool hasTextLines = false;
  // Closes the pending command and resets the state for the next. textLines keeps its old text;
  // hasTextLines decides whether it is used.
  auto flush = [&]() {
    std::string text;
    for (const Piece& p : pending) {
      if (!p.positional) {
        text += p.text;
      } else if (count <= 1) {
        // A lone value with blanks is quoted for now. If nothing follows, AddCommand takes the
        // quotes off again and the value is the command line; with "A=1" after it the quotes stay
        // and keep the value one operand.
        if (p.text.find(' ') != std::string::npos && !Quoted(p.text))
          text += "\"" + p.text + "\"";
        else
          text += p.text;
        text += ' ';
      } else {
        text += OneOperand(p.text) + " ";
      }
    }
    AddCommand(text, count, hasTextLines ? &textLines : nullptr, &out->commands);
    pending.clear();
    count = 0;
    hasTextLines = false;
  };
  // Targets from $SERVERGROUPS$ and $SERVERS$ gather here and stay for later routed commands until
  // an empty $ROUTECOMMAND$ clears them.
  std::vector<std::string> route;
  for (size_t i = 0; i < fields.size(); ++i) {
    Field& f = fields[i];
    if (f.name == "$RETURN") {
      // Only a path of this server's pages is a way back: browsers read a
      // backslash as a slash ("/\host" is another site) and drop tabs and
      // line ends from a link, so a way back holds none of them.
      bool path = Begins(f.value, "/") && !Begins(f.value, "//") && f.value.find('\\') == std::string::npos;
      for (char c : f.value) path = path && !IsControl(c);
      out->fallback = path ? f.value : std::string();
      continue;
    }
    // Control names match in any case. Other names keep the case they were posted in, since they
    // are written into the command as keywords.
    std::string name = (!f.name.empty() && (f.name[0] == '$' || f.name[0] == '&')) ? UpperName(f.name) : f.name;
    if (name == "$SERVERGROUPS$" || name == "$SERVERS$") {
      size_t p = 0;
      // Splits at commas and drops blanks: "A, B" adds A and B. An empty value adds one empty
      // item, which is passed over when the names are joined.
      while (p <= f.value.size()) {
        size_t comma = f.value.find(',', p);
        if (comma == std::string::npos) comma = f.value.size();
        std::string item;
        for (size_t k = p; k < comma; ++k)
          if (f.value[k] != ' ') item += f.value[k];
        route.push_back(item);
        p = comma + 1;
      }
      continue;
    }
    if (name == "$ROUTECOMMAND$") {
      if (!f.hasValue || f.value.empty()) {
        route.clear();
        continue;
      }
      std::string joined;
      for (const std::string& r : route)
        if (!r.empty()) joined += (joined.empty() ? "" : ",") + r;
      // With A and B gathered and the value "QUERY STATUS", the command is "A,B: QUERY STATUS";
      // without targets it is the value alone.
      std::string command = joined.empty() ? f.value : joined + ": " + f.value;
      AddCommand(command, 0, nullptr, &out->commands);
      // Pieces pending before this field are thrown away, not run; $COMMAND, by contrast, flushes
      // them first.
      pending.clear();
      count = 0;
      hasTextLines = false;
      continue;
    }
    std::string value = f.value;
    // "&+n" and "&-n" stand for the field n places after or before this one: field 3 with "&-2"
    // takes the value of field 1, or its name if it has no value. The text taken is not looked up
    // again.
    if (value.size() >= 3 && value[0] == '&' && (value[1] == '+' || value[1] == '-')) {
      bool digits = true;
      for (size_t k = 2; k < value.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(value[k]))) digits = false;
      // Under 12 characters leaves at most nine digits, so neither stol nor the sum below
      // overflows. A target outside the list leaves the value as typed.
      if (digits && value.size() < 12) {
        long n = std::stol(value.substr(2));
        long target = value[1] == '+' ? static_cast<long>(i) + n : static_cast<long>(i) - n;
        if (target >= 0 && target < static_cast<long>(fields.size()))
          value = fields[static_cast<size_t>(target)].hasValue ? fields[static_cast<size_t>(target)].value
                                                               : fields[static_cast<size_t>(target)].name;
      }
    }
    bool hasValue = f.hasValue;
    if (Begins(name, "$COMMAND")) {
      // A $COMMAND field ends the command collected so far, which therefore comes before this
      // field's own in the list.
      if (!pending.empty()) flush();
      // With an empty value or one that starts with "+", the field only closes the pending command
      // and adds none itself.
      if (hasValue && !value.empty() && value[0] != '+') AddCommand(value, 0, nullptr, &out->commands);
      pending.clear();
      count = 0;
      hasTextLines = false;
    } else if (Begins(name, "$PP")) {
      if (hasValue) {
        ++count;
        if (value.empty()) append(" ");
        else pending.push_back({true, value});
      }
    } else if (Begins(name, "$TEXTLINES")) {
      // The marker holds the place of the lines in the command; the lines are kept aside until
      // flush hands both to AddCommand.
      append("$TEXTLINES ");
      textLines = value;
      hasTextLines = true;
    } else if (hasValue && !value.empty()) {
      // Whatever its text holds, the value is the keyword's one value.
      append(name + "=" + OneOperand(value) + " ");
    } else if (Begins(name, "HELP")) {
      // Reached only without a value, since a value would have made it a keyword above: the
      // field's name itself is the command word.
      append(name + " ");
    } else {
      append(" ");
    }
  }
  // Lists what came after the last $COMMAND; often this is the form's only command.
  flush();
  // Looks for the word anywhere in the text, in a name or a value. The commands are already listed
  // by now; htPostForm must test cancelled before it runs any.
  if (decoded.find("COMMANDCANCEL") != std::string::npos) out->cancelled = true;
}

// Gives a command's text with its password masked, for tracing. It parses and resolves the command
// as far as masking needs, and returns an empty text when that fails, so an unmasked command is
// not shown.
std::string ShownCommand(const std::string& text) {
  int32_t length = static_cast<int32_t>(text.size());
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  char* tokens[ADM_MAX_TOKENS] = {};
  char* values[ADM_MAX_TOKENS] = {};
  int32_t count = 0;
  int rc = admParseCommand(text.c_str(), length, buffer.data(), tokens, values, &count, length + 1);
  std::string shown;
  if (count <= 0 || tokens[0] == nullptr) return shown;
  // A text that does not parse cannot be masked operand by operand, so only its first word is
  // shown.
  if (rc < 0) {
    shown = std::string(tokens[0]) + " " + ADM_PASSWORD_MASK;
  } else {
    char name[ADM_COMMAND_NAME_SIZE] = "";
    // Tries the first two words as the name, then the first alone. A second token that has a value
    // is a keyword and cannot be part of the name.
    if (admResolveCommand(tokens[0], count > 1 && values[1] == nullptr ? tokens[1] : nullptr, name) != 0 &&
        admResolveCommand(tokens[0], nullptr, name) != 0)
      name[0] = '\0';
    int32_t positional = 0;
    while (positional < count && values[positional] == nullptr) ++positional;
    AdmRoutedCommand routed{text.c_str(), length, name, tokens, values, count, positional, positional};
    // Masked text can be longer than the command it comes from, hence the extra room.
    std::vector<char> out(static_cast<size_t>(length) * 2 + 64);
    int32_t n = 0;
    if (admHidePassword(&routed, out.data(), &n, static_cast<int32_t>(out.size())) == 0)
      shown.assign(out.data(), static_cast<size_t>(n));
  }
  pkWipe(buffer.data(), buffer.size());
  return shown;
}

// Runs the list in order in one transaction: the first nonzero result stops it and undoes the
// commands before it too. Returns 0 only when every command gave 0 and the commit succeeded.
int HtRunCommands(OutputStream* stream, const char* admin, const std::vector<std::string>& list, bool record) {
  if (admin == nullptr || admin[0] == '\0') {
    outPrintf(stream, "Invalid Authorization.~");
    return RC_ERROR;
  }
  if (list.empty()) return RC_ERROR;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0 || t == nullptr) {
    outPrintf(stream, "Error beginning transaction.~");
    return RC_ERROR;
  }
  admCmdDesc* d = admAllocCmdDesc();
  void* sql = d != nullptr ? admCreateSQLSession(1) : nullptr;
  if (d == nullptr || sql == nullptr) {
    // Either allocation may have failed, so the descriptor is freed only if there is one; the
    // transaction is open in both cases and must be aborted.
    outPrintf(stream, "OUT OF MEMORY.~");
    if (d != nullptr) admFreeCmdDesc(d);
    tmAbort(t);
    return RC_NOMEMORY;
  }
  d->outputStream = stream;
  const ServerOptions* options = optServerOptions();
  std::snprintf(d->language, sizeof d->language, "%s",
                options != nullptr && optGetLanguage(options) != nullptr ? optGetLanguage(options) : "AMENG");
  std::snprintf(d->adminName, sizeof d->adminName, "%s", admin);
  d->transaction = t;
  d->txnStarted = 1;
  d->sqlSession = sql;
  d->descType = ADM_ORIGIN_ADMIN_SESSION;
  // Only a negative bind result fails here; a positive one is left to the test at the head of the
  // loop.
  if (smGetSessionDesc(stream, nullptr) != 0 || HtBindStatement(stream, sql) < 0) {
    admDestroySQLSession(sql);
    admFreeCmdDesc(d);
    tmAbort(t);
    return RC_ERROR;
  }
  int highest = 0;
  // What the commands write (names, contacts, descriptions, rows) is text,
  // escaped by the page output up to the closing marker.
  outPrintf(stream, "%s~", HtEscapeOnMarker().c_str());
  for (const std::string& command : list) {
    // A session cancelled, or whose client has gone, runs no further command.
    if (HtBindStatement(stream, sql) != 0) {
      // No command has failed at this point, so without an error set here the commands already run
      // would be committed.
      if (highest == 0) highest = RC_ERROR;
      break;
    }
    if (TR_ENABLED(TR_HT)) {
      std::string shown = ShownCommand(command);
      outPrintf(stream, "Command is:<%s>~", shown.c_str());
    }
    // Points into the list's own string without a copy; the list must stay unchanged while the
    // command runs.
    d->commandText = command.c_str();
    d->commandLength = static_cast<int32_t>(command.size());
    d->rollback = 0;
    d->txnStarted = d->transaction != nullptr ? 1 : 0;
    d->recorded = record ? 0 : 1;
    int rc = admCommand(d, 2, 0, 0, 0);
    // A negative result is not above 0, so this line alone would lose it; the test below takes it
    // over, and -1 ends as -1.
    if (rc > highest) highest = rc;
    if (rc != 0) {
      if (highest == 0) highest = rc;
      break;
    }
  }
  // Reached after a break as well, so escaping does not stay on for the rest of the page.
  outPrintf(stream, "%s~", HtEscapeOffMarker().c_str());
  int result = highest;
  // Read back from the descriptor instead of using t: the code allows for a command that leaves
  // null or another transaction there, and then ends that one or none.
  tmTxnDesc* current = d->transaction;
  if (result != 0) {
    if (current != nullptr) tmAbort(current);
  } else if (current != nullptr) {
    if (d->refreshDevconfig) {
      // Comes before the commit because it works within the still open transaction.
      ssRefreshDevconfigFiles(current);
      d->refreshDevconfig = 0;
    }
    if (tmEnd(current) != 0) {
      outPrintf(stream, "Failure in transaction commit.~");
      result = RC_ERROR;
    }
  }
  // Cleared first, so that the descriptor is not freed while it points to a transaction that has
  // ended.
  d->transaction = nullptr;
  d->txnStarted = 0;
  // The stream must let go of the SQL session before the next line destroys it.
  HtBindStatement(stream, nullptr);
  admDestroySQLSession(sql);
  admFreeCmdDesc(d);
  return result;
}

}  // namespace ht

// Decides in a fixed order: paths that only show a status, a cancelled form, a refused field, a
// sign-on, a password change, and last the commands. Each way out after the context is built
// destroys it. A null body counts as empty; a null url leaves no context and no administrator.
void htPostForm(OutputStream* stream, const char* url, char* body, int proxy, const char* proxyUrl) {
  using namespace ht;
  if (TR_ENABLED(TR_HT)) {
    // The field names only: the values can be passwords, or commands that
    // hold them (the commands are traced below once they are masked).
    std::string shown;
    // Set from a field's first "=" to the next "&", so a second "=" inside a value shows nothing:
    // "$PP1=a=b&X" is traced as "$PP1=***&X".
    bool inValue = false;
    for (const char* p = body != nullptr ? body : ""; *p != '\0'; ++p) {
      if (*p == '&') {
        inValue = false;
        shown += '&';
      } else if (*p == '=' && !inValue) {
        inValue = true;
        shown += "=***";
      } else if (!inValue) {
        shown += *p;
      }
    }
    TrPrintf(__FILE__, __LINE__, "POST data: %s\n", shown.c_str());
    std::string shownUrl = url != nullptr ? url : "<null>";
    // Masks a copy; the url itself is still needed as it came.
    HtMaskSecrets(shownUrl.data(), static_cast<int>(shownUrl.size()));
    TrPrintf(__FILE__, __LINE__, "POST url: %s\n", shownUrl.c_str());
  }
  char imageBase[HT_BASE_SIZE];
  HtSetupBaseUrls(proxy, imageBase, nullptr);
  HtContext* c = nullptr;
  std::string admin;
  std::string kept;
  int frames = 0;
  if (url != nullptr) {
    char buffer[HT_LINE_MAX];
    // HtUrl2Context changes the text it is given, so it gets a copy, and what it leaves there is
    // read below.
    std::snprintf(buffer, sizeof buffer, "%s", url);
    if (HtUrl2Context(buffer, &c) != 0) {
      HtDocumentNotFound(stream);
      return;
    }
    // The path as the page generator sees it: prefix and bits taken off.
    kept.assign(buffer, strnlen(buffer, HT_URL_COPY_MAX));
    admin = c->name;
    frames = c->frames;
    c->proxyMode = proxy;
    c->proxyUrl = proxyUrl;
    HtSetupBaseUrls(proxy, c->imageBase, c->htmlBase);
    if (c->items == nullptr || (c->items->kind == HT_ITEM_SPECIAL && std::strcmp(c->items->text, "/frame") == 0))
      kept.clear();
  }
  size_t length = body != nullptr ? std::strlen(body) : 0;
  // Tested before decoding: 1048575 bytes still pass, one more is refused.
  if (length > 1048575) {
    if (c != nullptr) HtAdminError(stream, c);
    OUT_DIAG("HT engine POST error: input line was %d bytes long~", static_cast<int>(length));
    HtDestroyContext(&c);
    return;
  }
  if (c != nullptr) {
    if (Begins(kept, "/LOCKED")) {
      HtAdminLocked(stream, c);
      HtDestroyContext(&c);
      return;
    }
    if (Begins(kept, "/LOGOFF")) {
      HtAdminLoggedOff(stream, c);
      HtDestroyContext(&c);
      return;
    }
    if (Begins(kept, "/ERROR")) {
      HtAdminError(stream, c);
      HtDestroyContext(&c);
      return;
    }
  }
  std::string decoded;
  DecodeParms(body != nullptr ? body : "", &decoded);
  ParsedForm form;
  BuildParsedCommand(decoded, &form);
  // The decoded text can hold passwords. The form has its own copies by now, so it is wiped before
  // any of the returns below.
  pkWipe(decoded.data(), decoded.size());
  if (form.cancelled) {
    TRACE(TR_HT, "Posted Command Was cancelled - switching to fall-back URL: %s\n", "(fall-back)");
    std::vector<char> fallback(form.fallback.begin(), form.fallback.end());
    fallback.resize(HT_LINE_MAX, '\0');
    htExpandUrl(stream, fallback.data(), 0, proxy, proxyUrl);
    HtDestroyContext(&c);
    return;
  }
  if (!form.refusedField.empty()) {
    HtHeader(stream, 20025, admin.empty() ? "?" : admin.c_str(), nullptr, "ORVASERV.GIF", 0, frames, nullptr,
             imageBase);
    // The field name comes from the browser, so the message is escaped with the name already in
    // it.
    outPrintf(stream, "%s~", HtEscape(Msg(20071, form.refusedField.c_str()).c_str()).c_str());
    HtTrailer(stream, c, nullptr);
    HtDestroyContext(&c);
    return;
  }
  if (form.hasLogin) {
    HtDisplayLogin(stream, &form.login, proxy, proxyUrl);
    HtDestroyContext(&c);
    return;
  }
  if (form.hasPassword) {
    // Without a signed-on name there is no one to change the password for. HtDisplayPasswordChange
    // wipes the record itself; the other branch has to do it here.
    if (c != nullptr && c->name[0] != '\0') {
      HtDisplayPasswordChange(stream, &form.password, c);
    } else {
      HtMessageScreen(stream, 20035, 20036, 20034, "/", proxyUrl);
      pkWipe(&form.password, sizeof form.password);
    }
    HtDestroyContext(&c);
    return;
  }
  // The password-change and refusal paths run no commands.
  bool refused = kept == "/NEWPASSWORD" || kept == "/PWCHANGEFORM" || Begins(kept, "/PASSWORDCHANGE") ||
                 Begins(kept, "/NoAuth") || Begins(kept, "/AuthTimedOut");
  if (form.commands.empty() || refused) {
    std::string title = "?";
    HtHeader(stream, 20025, title.c_str(), nullptr, "ORVASERV.GIF", 0, frames, nullptr, imageBase);
    outTextf(stream, 20026);
    HtTrailer(stream, c, nullptr);
    HtDestroyContext(&c);
    return;
  }
  AdjustCommands(&form.commands);
  if (TR_ENABLED(TR_HT))
    for (const std::string& command : form.commands)
      TrPrintf(__FILE__, __LINE__, "POST data translated to command: %s\n", ShownCommand(command).c_str());
  // The first command alone decides: a form that starts with HELP gets another title and no link
  // back.
  bool help = Begins(form.commands.front(), "HELP");
  HtHeader(stream, help ? 20005 : 20006, admin.empty() ? "?" : admin.c_str(), nullptr, "ORVASERV.GIF", 0, frames,
           nullptr, imageBase);
  outPrintf(stream, "<pre>");
  outPrintf(stream, "~");
  int rc = HtRunCommands(stream, admin.c_str(), form.commands);
  outPrintf(stream, "</pre>");
  outPrintf(stream, "~");
  bool framedCommandLine = frames && form.fallback.find("/COMMANDPOST") != std::string::npos;
  if (!help && !framedCommandLine) {
    std::string back = HtInsertProxy2Url(form.fallback.c_str(), proxy ? proxyUrl : nullptr);
    // Within frames the link is written only if the form gave a usable $RETURN; without frames it
    // is written in any case.
    if (!frames || !form.fallback.empty()) {
      outPrintf(stream, "<hr noshade color=#CCCCCC>");
      outPrintf(stream, "~");
      outPrintf(stream, "[ <a href=\"%s\"><b>%s</b></a> ]~", HtEscape(back.c_str()).c_str(),
                HtEscape(Msg(20007).c_str()).c_str());
    }
  }
  (void)rc;
  outPrintf(stream, "~");
  HtTrailer(stream, c, nullptr);
  outPrintf(stream, "~");
  HtDestroyContext(&c);
}
