// The definition commands: DDEFINE GROUP, GROUPMEMBER, CLASS, OPERATION,
// PARAMETER (PARM), TASK and TASKMEMBER, DDELETE ALLOBJECTS and the quiet
// mode. Each checks its whole command before it writes a row; the command's
// transaction takes every row or none. The definitions drive pages that run
// their SQL and open actions for every administrator, so each command needs
// system authority.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "table/tb.h"
#include "web/id.h"
#include "web/id_int.h"

namespace {

OutputStream* Out(admCmdDesc* c) { return c->outputStream; }

// Writes a "%s: ..." text whose first insert is the command name.
template <typename... A>
int Say(admCmdDesc* c, int rc, const char* format, A... args) {
  // The format's first %s takes the command name, so the caller passes values only for the marks
  // after it. Strings go in as c_str(), since the arguments are handed on to a printf-style call.
  outPrintf(Out(c), format, c->commandName, args...);
  return rc;
}

// Each command calls this before it looks at its operands, so a caller without authority gets
// RC_NOAUTH whatever else is wrong with the command.
int RequireSystem(admCmdDesc* c) {
  int rc = admAuthSystem(c->transaction, c->adminName);
  if (rc == ADM_AUTH_OK) return RC_OK;
  // Both answers mean that the check worked and said no. Any other code means the check itself
  // failed: it gets the general message 2032 and RC_ERROR, and the command still stops.
  if (rc == ADM_AUTH_REFUSED || rc == ADM_AUTH_NOT_REGISTERED) {
    outTextf(Out(c), 2035, c->commandName, c->adminName);
    return RC_NOAUTH;
  }
  outTextf(Out(c), 2032, c->commandName);
  return RC_ERROR;
}

// One entry of a command's keyword table. The position in the table is what Match returns, so the
// commands' tests on k depend on the order of the entries.
struct Keyword {
  const char* word;
  // The fewest letters accepted as an abbreviation. It has to be large enough to tell apart words
  // that start alike, because Match takes the first entry that fits.
  int minimum;
};

// The index of the keyword `token` (upper-cased in place) abbreviates, or -1.
int Match(char* token, const std::vector<Keyword>& words) {
  // This changes the command's own token, so a message that names the keyword afterwards shows it
  // in capitals.
  StrUpper(token);
  for (size_t i = 0; i < words.size(); ++i)
    if (Abbrev(token, words[i].word, words[i].minimum)) return static_cast<int>(i);
  return -1;
}

// Reads a title, which is a message number from 1 to 0x7FFFFFFF. On false *title is left alone.
bool Title(const char* value, int32_t* title) {
  char* end = nullptr;
  long n = std::strtol(value, &end, 10);
  // The test on *end refuses trailing characters: "12x" stops at 'x' and fails, while "12" reads
  // to the end and passes. Zero is refused too, which lets DDEFINE TASK use 0 for a title that was
  // not given.
  if (value[0] == '\0' || *end != '\0' || n <= 0 || n > 0x7FFFFFFF) return false;
  *title = static_cast<int32_t>(n);
  return true;
}

// Like Title, but zero and negative numbers pass. The commands that read SEQUENCE= turn a false
// into -1 instead of refusing the command.
bool Number(const char* value, int32_t* number) {
  char* end = nullptr;
  long n = std::strtol(value, &end, 10);
  // The test for an empty value is needed here: strtol reads "" as 0 with *end at the terminator,
  // so without it an empty value would pass as the number 0.
  if (value[0] == '\0' || *end != '\0' || n < -0x7FFFFFFF || n > 0x7FFFFFFF) return false;
  *number = static_cast<int32_t>(n);
  return true;
}

std::string UpperText(const char* value) {
  std::string s = value;
  // The cast to unsigned char is required, because toupper is undefined for a negative char other
  // than EOF, and bytes above 0x7F can be negative.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Fetches the text of message `title` for use inside another message. Trailing newlines and '~'
// marks are cut off, so "Tables~" followed by a newline becomes "Tables" and sits cleanly between
// the quotes of a confirmation.
std::string TitleText(int32_t title) {
  char buffer[OUT_MAX_MESSAGE + 1];
  // Makes the result an empty string, not stray bytes, if the formatting call writes nothing.
  buffer[0] = '\0';
  outFmtMsgf(buffer, title);
  size_t n = std::strlen(buffer);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '~')) buffer[--n] = '\0';
  return buffer;
}

// A comma list: items with the blanks around them removed, upper-cased.
class List {
 public:
  // The object owns list_ and frees it here. Lists are therefore handed around by reference or
  // through get(): a copied List would hold the same pointer and free it a second time.
  ~List() {
    if (list_ != nullptr) PK_FREE(list_);
  }
  // Appends the items of one comma list and may be called again to add more. Empty items are
  // dropped: "a, ,b" adds "A" and "B" and raises the count by 2. False means memory ran out; items
  // added before that stay in the list.
  bool Add(const char* value) {
    std::string text = UpperText(value);
    size_t start = 0;
    for (;;) {
      size_t comma = text.find(',', start);
      std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      size_t a = item.find_first_not_of(' '), b = item.find_last_not_of(' ');
      // With nothing but blanks, a is npos and the item becomes empty. Otherwise b - a + 1 is the
      // length from the first to the last non-blank: "  AB " has a = 2 and b = 3, which gives 2
      // characters.
      item = a == std::string::npos ? std::string() : item.substr(a, b - a + 1);
      if (!item.empty()) {
        // The result goes to `grown` first, so that on failure list_ still points at the old list
        // and the destructor can free it.
        slist grown = AddString(item.c_str(), list_);
        if (grown == nullptr) return false;
        list_ = grown;
        ++count_;
      }
      if (comma == std::string::npos) return true;
      start = comma + 1;
    }
  }
  // The pointer stays owned by the List and is null until an item is added. A later Add may
  // replace it, so fetch it after the last Add.
  slist get() const { return list_; }
  int count() const { return count_; }
  // False also for a keyword whose value held only commas and blanks, so such a keyword counts as
  // not given.
  bool given() const { return count_ > 0; }

 private:
  slist list_ = nullptr;
  int count_ = 0;
};

// The count of tokens and the positional names: RC_OK or the refusal.
int Operands(admCmdDesc* c, int names, bool optionalName, int maxTokens, bool needKeyword) {
  // A maxTokens of 0 turns the limit off. Otherwise tokens[maxTokens] is the first token too many,
  // and the message names it.
  if (maxTokens > 0 && c->tokenCount > maxTokens) {
    outTextf(Out(c), 2023, c->commandName, c->tokens[maxTokens]);
    return RC_SYNTAX;
  }
  // The two words of the command itself, such as DDEFINE TASK, count as positional tokens 0 and 1,
  // so names start at token 2.
  int given = c->positionalCount - 2;
  if (given < (optionalName ? 0 : names)) {
    outTextf(Out(c), 2022, c->commandName);
    return RC_SYNTAX;
  }
  if (given > names) {
    // The first surplus name follows the allowed ones. For DDEFINE TASK A B, names is 1 and given
    // is 2, so the message names tokens[3], which is B.
    outTextf(Out(c), 2023, c->commandName, c->tokens[2 + names]);
    return RC_SYNTAX;
  }
  // Keywords run from firstKeyword to the end of the tokens, so this condition means there are
  // none.
  if (needKeyword && c->tokenCount <= c->firstKeyword) {
    outTextf(Out(c), 2022, c->commandName);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// The keyword of token i, or a refusal (2020) when it matches none or has no
// value: the index, or -1.
int KeywordOf(admCmdDesc* c, int i, const std::vector<Keyword>& words) {
  // A token without a value is refused before matching. That is why the callers can use
  // c->values[i] without a null test once the index is not negative.
  int k = c->values[i] != nullptr ? Match(c->tokens[i], words) : -1;
  if (k < 0) outTextf(Out(c), 2020, c->commandName, c->tokens[i]);
  return k;
}

// A value of exactly `limit` characters still fits.
bool TooLong(const char* value, size_t limit) { return std::strlen(value) > limit; }

// Names are stored and looked up in capitals, so "main" and "MAIN" are the same group. The index
// must be that of a token that Operands has found to be there.
std::string Name(admCmdDesc* c, int index) { return UpperText(c->tokens[index]); }

// VALUE and DEFAULT texts: upper-cased, or kept as written inside PRESERVE( ).
std::string ResolveString(const char* value) {
  // Only the all-capitals and all-lowercase spellings count. A value starting "Preserve(" is
  // treated as plain text and upper-cased as a whole.
  if (std::strncmp(value, "PRESERVE(", 9) == 0 || std::strncmp(value, "preserve(", 9) == 0) {
    std::string inner = value + 9;
    // The last ')' closes the text, so brackets inside survive: "PRESERVE(f(x) y)" yields "f(x)
    // y". Anything after that bracket is dropped, and without one the rest of the value is kept.
    size_t close = inner.rfind(')');
    if (close != std::string::npos) inner.erase(close);
    return inner;
  }
  return UpperText(value);
}

// A word of a member's TYPE= and the kind of member it names.
struct MemberKind {
  const char* word;
  int kind;
};

// Reads the MEMBER=, SEQUENCE= and TYPE= keywords of a DDEFINE ...MEMBER
// command, each type word tried in turn: RC_OK, or RC_SYNTAX once its message
// is written. A SEQUENCE that is no number leaves -1 (the next free one);
// *kind keeps its value when no TYPE= is given.
template <size_t N>
int MemberKeywords(admCmdDesc* c, const MemberKind (&kinds)[N], std::string* member, int32_t* sequence, int* kind) {
  // The first letters M, S and T differ, so k is 0 for MEMBER, 1 for SEQUENCE and 2 for TYPE in
  // the tests below.
  static const std::vector<Keyword> kWords = {{"MEMBER", 1}, {"SEQUENCE", 3}, {"TYPE", 1}};
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    int k = KeywordOf(c, i, kWords);
    if (k < 0) return RC_SYNTAX;
    const char* v = c->values[i];
    if (k == 0) {
      if (TooLong(v, ID_NAME_MAX)) return Say(c, RC_SYNTAX, "%s: Member name is too long: %s.~", v);
      *member = UpperText(v);
    } else if (k == 1) {
      if (!Number(v, sequence)) *sequence = -1;
    } else {
      std::string t = UpperText(v);
      const MemberKind* found = nullptr;
      // The first fitting entry wins. One letter is enough, so the words in a command's kinds
      // table need different first letters.
      for (const MemberKind& m : kinds)
        if (found == nullptr && Abbrev(t.c_str(), m.word, 1)) found = &m;
      if (found == nullptr) return Say(c, RC_SYNTAX, "%s: Invalid member type specified.~");
      *kind = found->kind;
    }
  }
  return RC_OK;
}

// Turns a writer's failure code into the command's return code. The result is RC_ERROR for each of
// them; the detail is left to the message.
int WriterFailure(int) { return RC_ERROR; }

}  // namespace

// ---------------------------------------------------------------------------
// DDEFINE GROUP and GROUPMEMBER
// ---------------------------------------------------------------------------

int idDefineGroup(admCmdDesc* c) {
  if (int rc = RequireSystem(c); rc != RC_OK) return rc;
  if (int rc = Operands(c, 1, true, 6, false); rc != RC_OK) return rc;
  // The name is optional, but the command cannot be empty. DDEFINE GROUP alone is refused here,
  // while DDEFINE GROUP TITLE=5 has three tokens and defines MAIN.
  if (c->tokenCount <= 2) {
    outTextf(Out(c), 2022, c->commandName);
    return RC_SYNTAX;
  }
  std::string name = c->positionalCount > 2 ? Name(c, 2) : "MAIN";
  if (name.size() > ID_NAME_MAX) return Say(c, RC_SYNTAX, "%s: Group Name is too long: %s~", name.c_str());
  static const std::vector<Keyword> kWords = {{"TITLE", 1}, {"ICON", 1}, {"HELP", 1}};
  int32_t title = ID_DEFAULT_TITLE;
  std::string icon, help;
  // A keyword given twice is checked both times and the last value stays.
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    int k = KeywordOf(c, i, kWords);
    if (k < 0) return RC_SYNTAX;
    const char* v = c->values[i];
    if (k == 0 && !Title(v, &title)) return Say(c, RC_SYNTAX, "%s: Invalid TITLE value: %s.~", v);
    if (k == 1) {
      if (TooLong(v, ID_TEXT_MAX)) return Say(c, RC_SYNTAX, "%s: ICON Name too Long: %s.~", v);
      icon = UpperText(v);
    }
    if (k == 2) {
      if (TooLong(v, ID_TEXT_MAX)) return Say(c, RC_SYNTAX, "%s: HELP link too Long: %s.~", v);
      // The link keeps its case, unlike the icon name, because capitals could change where a link
      // leads.
      help = v;
    }
  }
  int rc = IdGroupCreate(c->transaction, Out(c), name.c_str(), title, icon.c_str(), help.c_str());
  if (rc != 0) return Say(c, WriterFailure(rc), "%s: Error encountered in adding group %s (%d).~", name.c_str(), rc);
  std::string text = TitleText(title);
  // Quiet mode drops only the confirmation. Refusals and errors are written without asking
  // idIsQuiet.
  if (!idIsQuiet())
    Say(c, 0, "%s: Group %s with title \"%s\" and icon name \"%s\" added.~", name.c_str(), text.c_str(),
        icon.empty() ? "<NONE>" : icon.c_str());
  return RC_OK;
}

int idDefineGroupMember(admCmdDesc* c) {
  if (int rc = RequireSystem(c); rc != RC_OK) return rc;
  if (int rc = Operands(c, 1, true, 5, false); rc != RC_OK) return rc;
  std::string group = c->positionalCount > 2 ? Name(c, 2) : "MAIN";
  if (group.size() > ID_NAME_MAX) return Say(c, RC_SYNTAX, "%s: Group Name is too long: %s~", group.c_str());
  // These numbers are stored as the member's kind and also index kKinds below, so the two arrays
  // have to stay in step.
  static const MemberKind kKindWords[] = {{"GROUP", 0}, {"CLASS", 1}, {"TASK", 2}};
  std::string member;
  int32_t sequence = -1;
  // -1 marks a missing TYPE=. There is no default here, unlike DDEFINE TASKMEMBER, so the command
  // is refused if MemberKeywords leaves it unchanged.
  int kind = -1;
  if (int rc = MemberKeywords(c, kKindWords, &member, &sequence, &kind); rc != RC_OK) return rc;
  if (member.empty()) return Say(c, RC_SYNTAX, "%s: Member name was not specified.~");
  if (kind < 0) return Say(c, RC_SYNTAX, "%s: Member type was not specified.~");
  // A sequence below zero means none was given, it was not a number, or it was a negative one. In
  // all three cases the number comes from the group's existing members.
  if (sequence < 0 && IdGroupHighestSeq(c->transaction, group.c_str(), &sequence) != 0)
    return Say(c, RC_SYNTAX, "%s: Error encountered in obtaining next sequence number for group %s.~", group.c_str());
  int rc = IdGroupAddMember(c->transaction, Out(c), group.c_str(), member.c_str(), sequence, kind);
  if (rc != 0)
    return Say(c, WriterFailure(rc), "%s: Error encountered in adding group member - Group %s ,Member %s .~",
               group.c_str(), member.c_str());
  static const char* const kKinds[] = {"type=group", "type=class", "type=task"};
  if (!idIsQuiet()) Say(c, 0, "%s: Member %s (%s) added to group %s.~", member.c_str(), kKinds[kind], group.c_str());
  return RC_OK;
}

// ---------------------------------------------------------------------------
// DDEFINE CLASS
// ---------------------------------------------------------------------------

int idDefineClass(admCmdDesc* c) {
  // The work goes in stages: authority, name, keywords, checks against the table, checks between
  // keywords, then the one call that writes. A return before IdClassCreate leaves no definition
  // behind.
  if (int rc = RequireSystem(c); rc != RC_OK) return rc;
  if (int rc = Operands(c, 1, false, 0, true); rc != RC_OK) return rc;
  std::string name = Name(c, 2);
  if (name.size() > ID_NAME_MAX) return Say(c, RC_SYNTAX, "%s: Class Name is too long: %s~", name.c_str());
  // The values follow the order of kWords exactly, because KeywordOf returns a position in that
  // table. A new keyword needs its entry at the same place in both.
  enum {
    K_TITLE, K_TABLE, K_KEY, K_WHERE, K_PCLASSES, K_PCOLUMNS, K_ATTR, K_CICON, K_OICON, K_CONTAINS, K_SOBJ,
    K_SOP, K_OPEN, K_TEXT, K_DESC, K_LINK, K_CHELP, K_OHELP
  };
  // The minimums separate words with a common start: PARENTCL and PARENTCO differ only at the
  // eighth letter, as do SINGLEOB and SINGLEOP, and CLASSI and CLASSH at the sixth.
  static const std::vector<Keyword> kWords = {
      {"TITLE", 2},         {"TABLE", 2},           {"KEYCOLUMN", 3},  {"WHERE", 1},         {"PARENTCLASSES", 8},
      {"PARENTCOLUMNS", 8}, {"ATTRIBUTECOLUMNS", 4}, {"CLASSICON", 6}, {"OBJICON", 4},       {"CONTAINS", 4},
      {"SINGLEOBJECT", 8},  {"SINGLEOPERATION", 8}, {"OPENACTION", 4}, {"TEXTLINES", 4},     {"DESCCOLUMN", 5},
      {"LINKCOLUMN", 5},    {"CLASSHELP", 6},       {"OBJHELP", 4}};
  int32_t title = ID_DEFAULT_TITLE;
  // "$NONE" stands for a class without a table and is passed on to IdClassCreate as it is. Writing
  // TABLE=$NONE therefore has the same effect as leaving TABLE out.
  std::string table = "$NONE", where, classIcon, objIcon, open, textLines, link, classHelp, objHelp;
  bool tableGiven = false, hasWhere = false, hasOpen = false, hasText = false, hasLink = false;
  int singleObject = 0, singleOp = 0;
  List keys, parentClasses, parentColumns, attributes, contains, descriptions, links;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    int k = KeywordOf(c, i, kWords);
    if (k < 0) return RC_SYNTAX;
    const char* v = c->values[i];
    // The list keywords only choose their list in the switch, and one Add after it does the work.
    // A list keyword given twice adds up, so KEYCOLUMN=A KEYCOLUMN=B means A,B, while for the
    // other keywords the last value replaces the earlier one.
    List* list = nullptr;
    switch (k) {
      case K_TITLE:
        if (!Title(v, &title)) return Say(c, RC_SYNTAX, "%s: Invalid TITLE value: %s.~", v);
        break;
      case K_TABLE:
        table = UpperText(v);
        tableGiven = true;
        break;
      case K_KEY: list = &keys; break;
      case K_WHERE:
        where = UpperText(v);
        hasWhere = true;
        break;
      case K_PCLASSES: list = &parentClasses; break;
      case K_PCOLUMNS: list = &parentColumns; break;
      case K_ATTR: list = &attributes; break;
      case K_CICON:
        if (TooLong(v, ID_TEXT_MAX)) return Say(c, RC_SYNTAX, "%s: CLASSICON Name too Long: %s~", v);
        classIcon = UpperText(v);
        break;
      case K_OICON:
        if (TooLong(v, ID_TEXT_MAX)) return Say(c, RC_SYNTAX, "%s: OBJICON Name too Long: %s~", v);
        objIcon = UpperText(v);
        break;
      case K_CONTAINS: list = &contains; break;
      case K_SOBJ:
      case K_SOP: {
        std::string t = UpperText(v);
        // Yields 1 for YES, 0 for NO and -1 for anything else. One letter is enough, so "y" is 1.
        int flag = Abbrev(t.c_str(), "YES", 1) ? 1 : Abbrev(t.c_str(), "NO", 1) ? 0 : -1;
        if (flag < 0)
          return Say(c, RC_SYNTAX,
                     k == K_SOBJ ? "%s: Invalid SINGLEOBJECT value: %s.~" : "%s: Invalid SINGLEOPERATION value: %s.~",
                     v);
        (k == K_SOBJ ? singleObject : singleOp) = flag;
        break;
      }
      case K_OPEN:
        if (TooLong(v, ID_TEXT_MAX)) {
          outTextf(Out(c), 2020, c->commandName, c->tokens[i]);
          return RC_SYNTAX;
        }
        open = UpperText(v);
        hasOpen = true;
        break;
      case K_TEXT:
        textLines = UpperText(v);
        hasText = true;
        break;
      case K_DESC: list = &descriptions; break;
      case K_LINK:
        link = UpperText(v);
        hasLink = true;
        break;
      case K_CHELP:
      case K_OHELP:
        if (TooLong(v, ID_TEXT_MAX)) return Say(c, RC_SYNTAX, "%s: HELP link too Long: %s.~", v);
        (k == K_CHELP ? classHelp : objHelp) = v;
        break;
    }
    if (list != nullptr && !list->Add(v)) return Say(c, RC_NOMEMORY, "%s: Insufficient memory.~");
  }
  (void)tableGiven;
  bool hasTable = table != "$NONE";
  tmTxnDesc* txn = c->transaction;
  if (hasTable) {
    // IdCheckTableName is given a writable, null-terminated copy, so `table` itself keeps its text
    // for the messages and for IdClassCreate.
    std::vector<char> t(table.begin(), table.end());
    t.push_back('\0');
    if (IdCheckTableName(txn, t.data()) != 0) return Say(c, RC_SYNTAX, "%s: Table name %s is not valid.~", table.c_str());
    if (!keys.given()) return Say(c, RC_SYNTAX, "%s: Key Column(s) not Specified.~");
    // Takes a fresh copy of the table name for each call and is true when the lookup accepts the
    // whole list. It is used after the table name itself has passed.
    auto check = [&](const List& l) {
      std::vector<char> tt(table.begin(), table.end());
      tt.push_back('\0');
      return IdCheckTableColumns(txn, tt.data(), l.get()) == 0;
    };
    if (!check(keys)) return Say(c, RC_SYNTAX, "%s: One or more Key columns are not valid.~");
    if (attributes.given() && !check(attributes)) return Say(c, RC_SYNTAX, "%s: One or more columns are not valid.~");
    if (parentColumns.given() && !check(parentColumns))
      return Say(c, RC_SYNTAX, "%s: One or more PARENT columns are not valid.~");
    if (descriptions.given() && !check(descriptions))
      return Say(c, RC_SYNTAX, "%s: One or more DESCRIPTION columns are not valid.~");
    if (hasLink) {
      // The link goes through a List only to be counted and checked as a column. LINKCOLUMN=A,B
      // gives a count of 2 and is refused, since a class has a single link column.
      if (!links.Add(link.c_str())) return Say(c, RC_NOMEMORY, "%s: Insufficient memory.~");
      if (links.count() != 1 || !check(links)) return Say(c, RC_SYNTAX, "%s: The specified link column is not valid.~");
    }
  }
  if (parentClasses.given() && !parentColumns.given())
    return Say(c, RC_SYNTAX, "%s: Parent columns MUST be specified when parent classes are specified.~");
  // Classes and columns are two parallel lists, so their lengths must agree: two classes with one
  // column are refused. Columns without classes fail here as well, with a count of 0 on one side.
  if (parentClasses.count() != parentColumns.count())
    return Say(c, RC_SYNTAX,
               "%s: The number of parent classes specified does not match the number of parent columns specified.~");
  if (!hasTable) {
    // Without a table there are no rows to list, so the class must be one single object with one
    // single operation, or an action to open. SINGLEOBJECT=YES alone is not enough.
    if (!((singleObject && singleOp) || hasOpen))
      return Say(c, RC_SYNTAX,
                 "%s: When the TABLE parameter is not specified, you must specify SINGLEOBJECT=YES and "
                 "SINGLEOPERATION=YES or specify an OPENACTION.~");
    if (keys.given())
      return Say(c, RC_SYNTAX, "%s: When the TABLE parameter is not specified the KEYCOLUMN parameter cannot be used.~");
    if (parentColumns.given())
      return Say(c, RC_SYNTAX,
                 "%s: When the TABLE paremter is not specified the PARENTCOLUMNS parametercannot be used.~");
    if (parentClasses.given())
      return Say(c, RC_SYNTAX,
                 "%s: When the TABLE parameter is not specified the PARENTCLASSES parametercannot be used.~");
    if (attributes.given())
      return Say(c, RC_SYNTAX,
                 "%s: When the TABLE paremeter is not specified the ATTRIBUTECOLUMNS parametercannot be used.~");
    if (contains.given())
      return Say(c, RC_SYNTAX, "%s: When the TABLE parameter is not specified the CONTAINS parametercannot be used.~");
    if (hasText)
      return Say(c, RC_SYNTAX,
                 "%s: When the TABLE parameter is not specified the TEXTLINES parametercannot be used.~");
  }
  if (hasOpen) {
    // An opening action rules out the single-object flags, and this is an error. The messages
    // after it are notices only: the command goes on and the values are still passed to
    // IdClassCreate. They appear in quiet mode too.
    if (singleObject || singleOp)
      return Say(c, RC_SYNTAX, "%s: SINGLEOBJECT or SINGLEOPERATION cannot be specified when OPENACTION is specified.~");
    if (hasTable) Say(c, 0, "%s: A table need not be specified when OPENACTION is specified.~");
    if (keys.given()) Say(c, 0, "%s: Key columns need not be specified when OPENACTION is specified.~");
    if (parentColumns.given()) Say(c, 0, "%s: Parent columns need not be specified when OPENACTION is specified.~");
    if (parentClasses.given()) Say(c, 0, "%s: Parent classes need not be specified when OPENACTION is specified.~");
    if (attributes.given()) Say(c, 0, "%s: Attribute columns need not be specified when OPENACTION is specified.~");
    if (descriptions.given())
      Say(c, 0, "%s: A description column need not be specified when OPENACTION is specified.~");
    if (hasLink) Say(c, 0, "%s: A link column need not be specified when OPENACTION is specified.~");
    if (hasText) Say(c, 0, "%s: Text lines need not be specified when OPENACTION is specified.~");
  }
  // Null marks an absent WHERE, OPENACTION, TEXTLINES or LINKCOLUMN, which keeps it distinct from
  // one given as empty. Icons and help links have no such distinction and go in as empty strings.
  int rc = IdClassCreate(txn, Out(c), name.c_str(), title, table.c_str(), keys.get(), attributes.get(),
                         hasWhere ? where.c_str() : nullptr, parentClasses.get(), parentColumns.get(),
                         classIcon.c_str(), objIcon.c_str(), contains.get(), singleObject, singleOp,
                         hasOpen ? open.c_str() : nullptr, hasText ? textLines.c_str() : nullptr, descriptions.get(),
                         hasLink ? link.c_str() : nullptr, classHelp.c_str(), objHelp.c_str());
  if (rc != 0) return Say(c, WriterFailure(rc), "%s: Error encountered in creating class %s.~", name.c_str());
  std::string text = TitleText(title);
  if (!idIsQuiet()) Say(c, 0, "%s: Class %s  with title \"%s\" created.~", name.c_str(), text.c_str());
  return RC_OK;
}

// ---------------------------------------------------------------------------
// DDEFINE OPERATION and PARAMETER
// ---------------------------------------------------------------------------

namespace {

// Reads the two names that OPERATION and PARAMETER share, the class at token 2 and the operation
// at token 3. It sets no token limit and asks for no keyword; each caller checks for itself what
// it needs. *cls and *op are usable only after RC_OK.
int ClassAndOperation(admCmdDesc* c, std::string* cls, std::string* op) {
  if (int rc = Operands(c, 2, false, 0, false); rc != RC_OK) return rc;
  *cls = Name(c, 2);
  *op = Name(c, 3);
  if (cls->size() > ID_NAME_MAX) return Say(c, RC_SYNTAX, "%s: Class Name is too long: %s~", cls->c_str());
  if (op->size() > ID_NAME_MAX) return Say(c, RC_SYNTAX, "%s: Class Operation Name is too long: %s~", op->c_str());
  return RC_OK;
}

}  // namespace

int idDefineClassOp(admCmdDesc* c) {
  if (int rc = RequireSystem(c); rc != RC_OK) return rc;
  std::string cls, op;
  if (int rc = ClassAndOperation(c, &cls, &op); rc != RC_OK) return rc;
  static const std::vector<Keyword> kWords = {{"TITLE", 2},     {"SEQUENCE", 3}, {"TYPE", 2},
                                              {"AUTHORITY", 4}, {"ICON", 1},     {"HELP", 1}};
  struct Choice {
    // The word is matched by abbreviation as with Keyword, but the result is `value`, so the order
    // of the entries does not matter to what is stored.
    const char* word;
    int minimum;
    int value;
  };
  static const Choice kTypes[] = {{"OBJECTOP", 2, 1},    {"MANAGEDOBJECTOP", 2, 3}, {"NONMANAGEDOBJECTOP", 2, 4},
                                  {"CLASSOP", 2, 0},     {"CONSTRUCTOR", 2, 2}};
  // Each value but GENERAL's is a single bit, and a list is combined with OR: SYSTEM,STORAGE gives
  // 1 | 4 = 5. GENERAL is 255, which contains all the other bits, so adding words to it changes
  // nothing.
  static const Choice kAuth[] = {{"GENERAL", 1, 255}, {"SYSTEM", 2, 1},   {"STORAGE", 2, 4}, {"POLICY", 1, 2},
                                 {"ANALYST", 2, 8},   {"OPERATOR", 2, 16}, {"OWNER", 2, 64}, {"SELF", 2, 32}};
  int32_t title = ID_DEFAULT_TITLE, sequence = -1;
  // Without TYPE= and AUTHORITY= the operation is an OBJECTOP (1) open to GENERAL (255).
  int type = 1, authority = 255;
  bool authorityGiven = false;
  std::string icon, help;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    int k = KeywordOf(c, i, kWords);
    if (k < 0) return RC_SYNTAX;
    const char* v = c->values[i];
    if (k == 0) {
      if (!Title(v, &title)) return Say(c, RC_SYNTAX, "%s: Invalid TITLE value %s.~", v);
    } else if (k == 1) {
      if (!Number(v, &sequence)) sequence = -1;
    } else if (k == 2) {
      std::string t = UpperText(v);
      int found = -1;
      for (const Choice& ch : kTypes)
        if (found < 0 && Abbrev(t.c_str(), ch.word, ch.minimum)) found = ch.value;
      if (found < 0) return Say(c, RC_SYNTAX, "%s: Invalid TYPE value: %s .~", v);
      type = found;
    } else if (k == 3) {
      // The first AUTHORITY= counts; a later one is skipped without being looked at.
      if (authorityGiven) continue;
      authorityGiven = true;
      // The default 255 has to be cleared first, or the OR below could never give less than
      // GENERAL.
      authority = 0;
      List items;
      if (!items.Add(v)) return Say(c, RC_NOMEMORY, "%s: Insufficient memory.~");
      for (int n = 0; n < items.count(); ++n) {
        int found = -1;
        for (const Choice& ch : kAuth)
          if (found < 0 && Abbrev(items.get()[n], ch.word, ch.minimum)) found = ch.value;
        if (found < 0) return Say(c, RC_SYNTAX, "%s: Invalid AUTHORITY value: %s.~", items.get()[n]);
        authority |= found;
      }
      // A value such as "," holds no items and passes the loop untouched. Without this test the
      // operation would be stored with authority 0.
      if (items.count() == 0) return Say(c, RC_SYNTAX, "%s: Invalid AUTHORITY value: %s.~", v);
    } else if (k == 4) {
      if (TooLong(v, ID_TEXT_MAX)) return Say(c, RC_SYNTAX, "%s: CLASSICON Name too Long: %s.~", v);
      icon = UpperText(v);
    } else {
      if (TooLong(v, ID_TEXT_MAX)) return Say(c, RC_SYNTAX, "%s: HELP link too Long: %s.~", v);
      help = v;
    }
  }
  tmTxnDesc* txn = c->transaction;
  // The title is required, and the default number serves as the mark for "not given". A TITLE=
  // with that very number is refused as well.
  if (title == ID_DEFAULT_TITLE) return Say(c, RC_SYNTAX, "%s: Title Not Specified.~");
  ClassDescriptor klass;
  int rc = idClassQuery(txn, cls.c_str(), &klass);
  // Code 4 is the answer "no such class" and is the user's error. Other non-zero codes are
  // failures of the lookup and return RC_ERROR.
  if (rc == 4) return Say(c, RC_SYNTAX, "%s: Class %s does not exist.~", cls.c_str());
  if (rc != 0) return Say(c, RC_ERROR, "%s: Internal error in testing the existence of class %s.~", cls.c_str());
  int exists = 0;
  if (IdClassOpExists(txn, cls.c_str(), op.c_str(), &exists, nullptr) != 0)
    return Say(c, RC_ERROR, "%s: Internal error in testing the existence of class %s operation %s.~", cls.c_str(),
               op.c_str());
  if (exists) return Say(c, RC_SYNTAX, "%s: Class %s operation %s already exists.~", cls.c_str(), op.c_str());
  // A single-operation class takes one operation, and that one must be a CLASSOP (0). Since TYPE
  // defaults to OBJECTOP, the command has to name the type here.
  if (klass.singleOperation) {
    int has = 0;
    if (IdClassHasOps(txn, cls.c_str(), &has) != 0)
      return Say(c, RC_ERROR, "%s: Error encountered in obtaining operation information for class %s.~", cls.c_str());
    if (has)
      return Say(c, RC_SYNTAX,
                 "%s: Class %s is a single-operation class and an operation is already defined for this class.~",
                 cls.c_str());
    if (type != 0)
      return Say(c, RC_SYNTAX,
                 "%s: Class %s is a single-operation class: TYPE=CLASSOP is required in defining the operation for "
                 "this class.~",
                 cls.c_str());
  }
  // The number is looked up only after the class and the new name have been checked. A number the
  // user gave is used as it is, if it is not negative.
  if (sequence < 0 && IdClassHighestOpSeq(txn, cls.c_str(), &sequence) != 0)
    return Say(c, RC_ERROR, "%s: Error encountered in obtaining next sequence number for class operations %s.~",
               cls.c_str());
  rc = IdClassCreateOp(txn, Out(c), cls.c_str(), op.c_str(), sequence, type, title, authority, icon.c_str(),
                       help.c_str());
  if (rc != 0) return Say(c, WriterFailure(rc), "%s: Error encountered in creating class %s.~", cls.c_str());
  std::string text = TitleText(title);
  if (!idIsQuiet())
    Say(c, 0, "%s: Class %s  operation %s  with title \"%s\" created.~", cls.c_str(), op.c_str(), text.c_str());
  return RC_OK;
}

int idDefineOpParm(admCmdDesc* c) {
  if (int rc = RequireSystem(c); rc != RC_OK) return rc;
  std::string cls, op;
  if (int rc = ClassAndOperation(c, &cls, &op); rc != RC_OK) return rc;
  // TYPE accepts a lone "T" while TITLE needs "TI", so "T" is never ambiguous. The case numbers of
  // the switch below are positions in this table.
  static const std::vector<Keyword> kWords = {{"NAME", 1},    {"TYPE", 1},   {"VALUE", 1},    {"LENGTH", 1},
                                              {"DEFAULT", 1}, {"FORMAT", 4}, {"SEQUENCE", 3}, {"TITLE", 2}};
  struct Choice {
    const char* word;
    int minimum;
    int value;  // the command's order
  };
  // INPUT and INFORMATIONAL need three letters, as "IN" fits both. TEXTEDIT stands out of number
  // order, which is harmless because the value is taken from the entry, not from its position.
  static const Choice kTypes[] = {{"LITERAL", 1, 0}, {"INPUT", 3, 1},        {"PASSWORD", 1, 2}, {"SELLIST", 1, 3},
                                  {"MULTISELLIST", 1, 4}, {"RADIO", 1, 5},   {"ONOFF", 1, 6},    {"COMMAND", 1, 8},
                                  {"TEXTEDIT", 4, 7},     {"INFORMATIONAL", 3, 9}};
  // Names for the types that the checks below treat specially. They must equal the values in
  // kTypes.
  enum { T_LITERAL = 0, T_INPUT = 1, T_PASSWORD = 2, T_INFORMATIONAL = 9 };
  std::string name, value, defaultText;
  bool hasValue = false, hasDefault = false, typeGiven = false, formatGiven = false, lengthGiven = false;
  bool titleGiven = false;
  int type = T_INPUT, format = 0;
  int32_t length = 0, sequence = -1, title = ID_DEFAULT_TITLE;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    int k = KeywordOf(c, i, kWords);
    if (k < 0) return RC_SYNTAX;
    const char* v = c->values[i];
    switch (k) {
      case 0:
        if (TooLong(v, ID_NAME_MAX)) return Say(c, RC_SYNTAX, "%s: Parameter Name is tool long: %s.~", v);
        name = UpperText(v);
        break;
      case 1: {
        std::string t = UpperText(v);
        int found = -1;
        for (const Choice& ch : kTypes)
          if (found < 0 && Abbrev(t.c_str(), ch.word, ch.minimum)) found = ch.value;
        if (found < 0) return Say(c, RC_SYNTAX, "%s: Invalid parameter type specified: %s.~", v);
        type = found;
        typeGiven = true;
        // A literal is positional by default. Keywords take effect in the order written, so a
        // FORMAT= after TYPE=LITERAL replaces this, and one before it is replaced.
        if (type == T_LITERAL) format = 1;
        break;
      }
      case 2:
        value = ResolveString(v);
        hasValue = true;
        break;
      case 3:
        // Zero and negative lengths are refused, so a length still at 0 after the loop means that
        // none was given.
        if (!Number(v, &length) || length <= 0) return Say(c, RC_SYNTAX, "%s: Parameter length is invalid: %s.~", v);
        lengthGiven = true;
        break;
      case 4:
        defaultText = ResolveString(v);
        hasDefault = true;
        break;
      case 5: {
        std::string t = UpperText(v);
        if (Abbrev(t.c_str(), "KEYWORD", 1)) format = 0;
        else if (Abbrev(t.c_str(), "POSITIONAL", 1)) format = 1;
        else return Say(c, RC_SYNTAX, "%s: Invalid parameter format specified: %s.~", v);
        formatGiven = true;
        break;
      }
      case 6:
        if (!Number(v, &sequence)) sequence = -1;
        break;
      default:
        if (!Title(v, &title)) return Say(c, RC_SYNTAX, "%s: Invalid TITLE value %s.~", v);
        // The default title number counts as no title, which matters to the LITERAL and
        // INFORMATIONAL checks below.
        titleGiven = title != ID_DEFAULT_TITLE;
        break;
    }
  }
  if (name.empty()) return Say(c, RC_SYNTAX, "%s: Parm Name not specified.~");
  // FORMAT= alone is accepted. The type then stays INPUT, and the next checks demand a LENGTH= for
  // it.
  if (!typeGiven && !formatGiven) return Say(c, RC_SYNTAX, "%s: Parameter type not specified.~");
  if (type == T_LITERAL && titleGiven) return Say(c, RC_SYNTAX, "%s: Title messages are not valid for literal parameters.~");
  if (type == T_INPUT && !lengthGiven) return Say(c, RC_SYNTAX, "%s: Parameter length is required for input types.~");
  if (type == T_PASSWORD && !lengthGiven)
    return Say(c, RC_SYNTAX, "%s: Parameter length is required for password types.~");
  // LENGTH= belongs to INPUT and PASSWORD alone: those two require it, and for the other types it
  // is an error.
  if (lengthGiven && type != T_INPUT && type != T_PASSWORD)
    return Say(c, RC_SYNTAX,
               "%s: Class %s operation %s parm %s should NOT have a length parameter specified based on its parameter "
               "type.~",
               cls.c_str(), op.c_str(), name.c_str());
  if (type == T_INFORMATIONAL && !titleGiven)
    return Say(c, RC_SYNTAX,
               "%s: Class %s operation %s parm %s must have a TIEL specified since it is an INFORMATIONAL parameter "
               "type.~",
               cls.c_str(), op.c_str(), name.c_str());
  tmTxnDesc* txn = c->transaction;
  int exists = 0;
  // The class is tested before the operation, so the message names the part that is really
  // missing.
  if (idClassExists(txn, cls.c_str(), &exists) != 0)
    return Say(c, RC_SYNTAX, "%s: Internal error in testing the existence of class %s.~", cls.c_str());
  if (!exists) return Say(c, RC_SYNTAX, "%s: Class %s does not exist.~", cls.c_str());
  if (IdClassOpExists(txn, cls.c_str(), op.c_str(), &exists, nullptr) != 0)
    return Say(c, RC_SYNTAX, "%s: Internal error in testing the existence of class %s operation %s.~", cls.c_str(),
               op.c_str());
  if (!exists) return Say(c, RC_SYNTAX, "%s: Class %s operation %s does not exist.~", cls.c_str(), op.c_str());
  if (sequence < 0 && IdClassHighestParmSeq(txn, cls.c_str(), op.c_str(), &sequence) != 0)
    return Say(c, RC_SYNTAX, "%s: Error encountered in obtaining next sequence number for class operations %s.~",
               cls.c_str());
  // VALUE and DEFAULT are passed as null when absent, so an empty text given by the user remains
  // distinct from none.
  int rc = IdClassCreateParm(txn, Out(c), cls.c_str(), op.c_str(), name.c_str(), type,
                             hasValue ? value.c_str() : nullptr, length, hasDefault ? defaultText.c_str() : nullptr,
                             format, sequence, title);
  if (rc != 0)
    return Say(c, WriterFailure(rc), "%s: Error encountered in creating class op parm: class %s op %s parm %s.~",
               cls.c_str(), op.c_str(), name.c_str());
  if (!idIsQuiet())
    Say(c, 0, "%s: Class %s operation %s parm %s created.~", cls.c_str(), op.c_str(), name.c_str());
  return RC_OK;
}

// ---------------------------------------------------------------------------
// DDEFINE TASK and TASKMEMBER
// ---------------------------------------------------------------------------

int idDefineTask(admCmdDesc* c) {
  if (int rc = RequireSystem(c); rc != RC_OK) return rc;
  if (int rc = Operands(c, 1, false, 8, true); rc != RC_OK) return rc;
  std::string name = Name(c, 2);
  if (name.size() > ID_NAME_MAX) return Say(c, RC_SYNTAX, "%s: Task Name is too long: %s~", name.c_str());
  // ICON and INTRO share their first letter and need two. TITLE, CLASS and HELP can be cut to one.
  static const std::vector<Keyword> kWords = {{"TITLE", 1}, {"CLASS", 1}, {"INTRO", 2}, {"ICON", 2}, {"HELP", 1}};
  // Title never yields 0, so 0 passed to IdTaskCreate means that the title or the intro was not
  // given.
  int32_t title = 0, intro = 0;
  std::string cls, icon, help;
  bool hasClass = false;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    int k = KeywordOf(c, i, kWords);
    if (k < 0) return RC_SYNTAX;
    const char* v = c->values[i];
    if (k == 0) {
      if (!Title(v, &title)) return Say(c, RC_SYNTAX, "%s: Invalid TITLE value: %s.~", v);
    } else if (k == 1) {
      // An empty class name is refused here, and the message shows "?" because there is nothing to
      // print. Leaving CLASS= out is allowed and passes null.
      if (v[0] == '\0' || TooLong(v, ID_NAME_MAX))
        return Say(c, RC_SYNTAX, "%s: Invalid CLASS name value: %s.~", v[0] != '\0' ? v : "?");
      cls = UpperText(v);
      hasClass = true;
    } else if (k == 2) {
      if (!Title(v, &intro)) return Say(c, RC_SYNTAX, "%s: Invalid INTRO value: %s.~", v);
    } else if (k == 3) {
      if (TooLong(v, ID_TEXT_MAX)) return Say(c, RC_SYNTAX, "%s: ICON Name too Long: %s.~", v);
      icon = UpperText(v);
    } else {
      if (TooLong(v, ID_TEXT_MAX)) return Say(c, RC_SYNTAX, "%s: HELP link too Long: %s.~", v);
      help = v;
    }
  }
  int rc = IdTaskCreate(c->transaction, Out(c), name.c_str(), hasClass ? cls.c_str() : nullptr, title, intro,
                        icon.c_str(), help.c_str());
  if (rc != 0) return Say(c, WriterFailure(rc), "%s: Error encountered in adding task %s (%d).~", name.c_str(), rc);
  std::string text = TitleText(title);
  if (!idIsQuiet())
    Say(c, 0, "%s: Task %s with title \"%s\" and icon name \"%s\" added.~", name.c_str(), text.c_str(),
        icon.empty() ? "<NONE>" : icon.c_str());
  return RC_OK;
}

int idDefineTaskMember(admCmdDesc* c) {
  if (int rc = RequireSystem(c); rc != RC_OK) return rc;
  if (int rc = Operands(c, 1, false, 6, true); rc != RC_OK) return rc;
  std::string task = Name(c, 2);
  if (task.size() > ID_NAME_MAX) return Say(c, RC_SYNTAX, "%s: Task Name is too long: %s~", task.c_str());
  static const MemberKind kKindWords[] = {{"OPERATION", 13}, {"TASK", 14}};
  std::string member;
  int32_t sequence = -1;
  // A member is an operation unless TYPE=TASK is given, because MemberKeywords leaves this value
  // alone without a TYPE=. That is why no check for a missing type follows.
  int kind = 13;
  if (int rc = MemberKeywords(c, kKindWords, &member, &sequence, &kind); rc != RC_OK) return rc;
  if (member.empty()) return Say(c, RC_SYNTAX, "%s: Member name was not specified.~");
  if (sequence < 0 && IdTaskHighestSeq(c->transaction, task.c_str(), &sequence) != 0)
    return Say(c, RC_SYNTAX, "%s: Error encountered in obtaining next sequence number for task %s.~", task.c_str());
  int rc = IdTaskAddMember(c->transaction, Out(c), task.c_str(), member.c_str(), sequence, kind);
  if (rc != 0)
    return Say(c, WriterFailure(rc), "%s: Error encountered in adding task member - Task %s ,Member %s .~",
               task.c_str(), member.c_str());
  if (!idIsQuiet())
    Say(c, 0, "%s: Member %s (%s) added to task %s.~", member.c_str(), kind == 13 ? "type=op" : "type=task",
        task.c_str());
  return RC_OK;
}

// ---------------------------------------------------------------------------
// DDELETE ALLOBJECTS
// ---------------------------------------------------------------------------

int idSetQuietMode(admCmdDesc* c) {
  if (int rc = RequireSystem(c); rc != RC_OK) return rc;
  idVarsRecord* vars = idGetVars();
  // Sets the flag in the shared record, so it outlasts this command and silences the confirmations
  // of the definitions that follow.
  if (vars != nullptr) vars->quiet = 1;
  outTextf(Out(c), 4693);
  return RC_OK;
}

int idDeleteAll(admCmdDesc* c) {
  if (int rc = RequireSystem(c); rc != RC_OK) return rc;
  static const char* const kTables[] = {ID_GROUPS,    ID_GROUP_MEMBERS,  ID_CLASSES, ID_CLASS_CONTENTS,
                                        ID_CLASS_OPS, ID_CLASS_OP_PARMS, ID_TASKS,   ID_TASK_MEMBERS};
  tmTxnDesc* txn = c->transaction;
  for (const char* table : kTables) {
    TableHandle* handle = nullptr;
    int rc = tbOpen(txn, table, &handle);
    if (rc != TB_OK) {
      // Message 101 carries the place, the code and the table for diagnosis; the command's own
      // output gets only the general 2032.
      outMsgf(101, __FILE__, __LINE__, rc, table);
      outTextf(Out(c), 2032, c->commandName);
      return RC_ERROR;
    }
    // Each row is read by the lowest key left and deleted by its key.
    std::vector<ColumnVector> row(24);
    char buffer[TB_ROW_BUFFER_SIZE];
    for (;;) {
      // Null bounds put no limit on the search, so each pass starts again at the lowest key and
      // never continues from a row just deleted. With rows A, B and C, three passes delete one
      // each and the fourth finds nothing.
      if (tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
        outMsgf(105, __FILE__, __LINE__, table);
        outTextf(Out(c), 2032, c->commandName);
        return RC_ERROR;
      }
      // Empties the column entries so that nothing of the previous row is left for the fetch or
      // the delete. The 24 entries are more than the 19 columns of the widest catalogue table.
      std::fill(row.begin(), row.end(), ColumnVector{});
      rc = tbFetchNext(handle, row.data(), buffer, sizeof buffer);
      // This is the normal way out: the table is empty, and the loop goes on to the next one.
      if (rc == TB_NOT_FOUND) break;
      if (rc != TB_OK) {
        outMsgf(105, __FILE__, __LINE__, table);
        outTextf(Out(c), 2032, c->commandName);
        return RC_ERROR;
      }
      // The delete gets its own work area, because `row` is its input and was filled by a fetch
      // that used `buffer`.
      char scratch[TB_ROW_BUFFER_SIZE];
      rc = tbDelete(handle, row.data(), scratch, sizeof scratch);
      // A full log has its own return code so that the caller can tell it from other failures. The
      // command stops at once, and the rows already deleted are left to its transaction.
      if (rc == TB_LOG_FULL) return RC_NOLOG;
      if (rc != TB_OK) {
        OUT_DIAG("%s: Error %d deleting a row from %s~.", c->commandName, rc, table);
        return RC_ERROR;
      }
    }
  }
  return RC_OK;
}
