// The SELECT statements that the pages run over the server's own tables: the
// objects of a class, the attributes of one object, and an operation's
// parameters with their value lists and defaults resolved against the object
// on screen. Names taken from a stored class definition are checked as SQL
// names before a statement is built from them; a key value enters a
// statement as a hexadecimal literal (character columns) or only when it
// reads as a number.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "server/cc.h"
#include "table/tb_row.h"
#include "web/id.h"
#include "web/id_int.h"

namespace {

using Row = tb::CopiedRow;
using Texts = std::vector<std::string>;

constexpr const char* kNull = "<NULL>";

bool ShowWebPanel() {
  ServerOptions* options = optServerOptions();
  return options != nullptr && options->showWebPanel != 0;
}

// Items of a stored "," list, blanks removed.
Texts Split(const std::string& list) {
  Texts out;
  if (list.empty()) return out;
  std::string item;
  for (char c : list) {
    if (c == ',') {
      out.push_back(item);
      item.clear();
    } else if (c != ' ') {
      item += c;
    }
  }
  out.push_back(item);
  return out;
}

std::string Joined(const Texts& items, const char* separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

Texts FromList(slist list) {
  Texts out;
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) out.emplace_back(list[i]);
  return out;
}

void FreeList(slist* list) {
  if (list != nullptr && *list != nullptr) {
    PK_FREE(*list);
    *list = nullptr;
  }
}

// A new list of the texts (null for none): false without memory.
bool ToList(const Texts& texts, slist* out) {
  *out = nullptr;
  slist list = nullptr;
  for (const std::string& t : texts) {
    slist grown = AddString(t.c_str(), list);
    if (grown == nullptr) {
      if (list != nullptr) PK_FREE(list);
      return false;
    }
    list = grown;
  }
  *out = list;
  return true;
}

int Exec(tmTxnDesc* txn, const std::string& text, Texts* out) {
  out->clear();
  slist result = nullptr;
  int rc = IdExecSQL(txn, text.c_str(), &result);
  *out = FromList(result);
  FreeList(&result);
  return rc;
}

bool NamesValid(const Texts& names) {
  for (const std::string& n : names)
    if (!IdIsSqlName(n.c_str(), false)) return false;
  return true;
}

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool ReadsAsNumber(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) digits = true;
    else if (s[i] == '.' && !point) point = true;
    else return false;
  }
  return digits;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool IsCharacter(tmTxnDesc* txn, const std::string& table, const std::string& column) {
  std::string t = table;
  std::string c = column;
  return IdIsCharacterColumn(txn, t.data(), c.data()) == 1;
}

bool ProfileTable(const std::string& table) {
  idVarsRecord* vars = idGetVars();
  if (!ccIsManagedServer() || vars == nullptr || vars->profileTables == nullptr) return false;
  std::string name = Upper(table);
  size_t point = name.find('.');
  if (point != std::string::npos) name = name.substr(point + 1);
  return IsStringInList(name.c_str(), vars->profileTables) >= 0;
}

// The class row's texts that make statements, checked as SQL names.
struct ClassSql {
  std::string name;
  std::string table;
  Texts keys, parents, parentColumns, attributes, descriptions;
  std::string link, where, textLines;
  int singleObject = 0;
};

// 0, 4 no class, 2 a name that is no SQL name (after the diagnostic).
int ReadClass(tmTxnDesc* txn, const char* className, ClassSql* c, bool* hasTable) {
  Row r;
  int rc = IdClassRow(txn, className, &r);
  if (rc == 4) return 4;
  if (rc != 0) return 2;
  c->name = r.Text(ID_CLS_NAME);
  *hasTable = !r.Null(ID_CLS_TABLE);
  c->table = Upper(r.Text(ID_CLS_TABLE));
  c->keys = Split(Upper(r.Text(ID_CLS_KEYS)));
  c->parents = Split(Upper(r.Text(ID_CLS_PARENTS)));
  c->parentColumns = Split(Upper(r.Text(ID_CLS_PARENT_COLUMNS)));
  c->attributes = Split(Upper(r.Text(ID_CLS_ATTRIBUTES)));
  c->descriptions = Split(Upper(r.Text(ID_CLS_DESCRIPTIONS)));
  c->link = Upper(r.Text(ID_CLS_LINK));
  c->where = r.Text(ID_CLS_WHERE);
  c->textLines = r.Text(ID_CLS_TEXTLINES);
  c->singleObject = !r.Null(11) && r.Int(11) == 1 ? 1 : 0;
  bool numbered = !c->attributes.empty() && std::isdigit(static_cast<unsigned char>(c->attributes[0][0]));
  bool attributesValid = true;
  for (const std::string& a : c->attributes)
    if (numbered ? !AllDigits(a) : !IdIsSqlName(a.c_str(), false)) attributesValid = false;
  if ((!c->table.empty() && !IdIsSqlName(c->table.c_str(), true)) || !NamesValid(c->keys) ||
      !NamesValid(c->parentColumns) || !NamesValid(c->descriptions) || !attributesValid ||
      (!c->link.empty() && !IdIsSqlName(c->link.c_str(), false))) {
    OUT_DIAG("Class %s holds a table or column name that is not valid.~", className);
    return 2;
  }
  return 0;
}

// ReadClass for a class that must name a table: 7 (after the diagnostic)
// when its table column is null.
int ReadClassWithTable(tmTxnDesc* txn, const char* className, ClassSql* c) {
  bool hasTable = false;
  if (int rc = ReadClass(txn, className, c, &hasTable); rc != 0) return rc;
  if (!hasTable) {
    OUT_DIAG("Class %s contains no Table Reference.~", className);
    return 7;
  }
  return 0;
}

// Appends to a statement of at most 1,951 characters.
bool Append(std::string* text, const std::string& more) {
  if (text->size() + more.size() > ID_SELECT_SIZE - 1) return false;
  *text += more;
  return true;
}

int TooLong(const char* className) {
  OUT_DIAG("The SELECT statement of class %s is too long.~", className);
  return 2;
}

std::string Resolve(const std::string& text, const char* objectName, char** parents) {
  char out[ID_SQL_SIZE + 1] = "";
  IdResolveObjects(text.c_str(), objectName, parents, out);
  return out;
}

// The placeholders of a text that is no SQL (a command word or value of a
// form): $OBJECTNAME (or $OBJECTNAMEn, the n-th key item) and $PARENTd take
// the values as they stand. Placeholders without a value stay.
std::string PlainResolve(const std::string& source, const char* objectName, char** parents) {
  std::string text = source;
  static const std::string kObject = "$OBJECTNAME";
  static const std::string kParent = "$PARENT";
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    if (objectName != nullptr && text.compare(at, kObject.size(), kObject) == 0) {
      size_t end = at + kObject.size();
      size_t digits = end;
      while (digits < text.size() && digits - end < 9 && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
      Texts items = Split(objectName);
      std::string value = objectName;
      if (digits > end) {
        long n = std::strtol(text.substr(end, digits - end).c_str(), nullptr, 10);
        if (n > 0 && !items.empty())
          value = items[static_cast<size_t>(n) <= items.size() ? static_cast<size_t>(n) - 1 : items.size() - 1];
      }
      out += value;
      at = digits;
      continue;
    }
    if (parents != nullptr && text.compare(at, kParent.size(), kParent) == 0) {
      size_t end = at + kParent.size();
      int entry = 1;
      if (end < text.size() && text[end] >= '1' && text[end] <= '9') entry = text[end++] - '0';
      int present = 0;
      while (present < entry && parents[present] != nullptr) ++present;
      if (present >= entry) {
        out += parents[entry - 1];
        at = end;
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

std::string Hex(const std::string& value) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

char** IdClassTrimParentList(tmTxnDesc* txn, const char* className, char** parents) {
  if (parents == nullptr) return nullptr;
  Row r;
  int rc = IdClassRow(txn, className, &r);
  if (rc != 0) {
    if (rc != 4) outMsgf(101, __FILE__, __LINE__, rc, ID_CLASSES);
    return nullptr;
  }
  int n = static_cast<int>(Split(r.Text(ID_CLS_PARENT_COLUMNS)).size());
  if (n == 0) return nullptr;
  int count = 0;
  while (parents[count] != nullptr) ++count;
  return count <= n ? parents : parents + (count - n);
}

int idClassQueryObjects(tmTxnDesc* txn, const char* className, char** parents, slist* parentClasses,
                        int includeManaged, slist* objects, int* descriptionCount, slist* descriptions,
                        slist* links, slist* profiles, slist* remarks) {
  *objects = nullptr;
  if (descriptions != nullptr) {
    *descriptions = nullptr;
    if (descriptionCount != nullptr) *descriptionCount = 0;
  }
  if (profiles != nullptr) *profiles = nullptr;
  char** trimmed = IdClassTrimParentList(txn, className, parents);
  ClassSql c;
  if (int rc = ReadClassWithTable(txn, className, &c); rc != 0) return rc;
  size_t p = 0;
  if (parentClasses != nullptr && !c.parents.empty()) {
    if (!ToList(c.parents, parentClasses)) return 1;
    p = c.parents.size();
  }
  std::string text = "SELECT ";
  if (c.keys.empty()) {
    OUT_DIAG("Class %s has no key column specification.~", className);
    return 2;
  }
  Texts columns;  // for the remarks
  bool withParents = parentClasses != nullptr && !c.parents.empty() && !c.parentColumns.empty();
  if (withParents) {
    if (!Append(&text, Joined(c.parentColumns, ",") + ",")) return TooLong(className);
    if (p == 0) p = c.parentColumns.size();
    columns = c.parentColumns;
  } else {
    p = 0;
  }
  if (!Append(&text, Joined(c.keys, ","))) return TooLong(className);
  size_t k = c.keys.size();
  columns.insert(columns.end(), c.keys.begin(), c.keys.end());
  size_t d = 0;
  if (descriptions != nullptr && !c.descriptions.empty()) {
    if (!Append(&text, "," + Joined(c.descriptions, ","))) return TooLong(className);
    d = c.descriptions.size();
    if (descriptionCount != nullptr) *descriptionCount = static_cast<int>(d);
    columns.insert(columns.end(), c.descriptions.begin(), c.descriptions.end());
  }
  bool withLink = links != nullptr && !c.link.empty();
  if (withLink && !Append(&text, "," + c.link)) return TooLong(className);
  if (c.table.empty()) {
    OUT_DIAG("Class %s has no table specification.~", className);
    return 2;
  }
  bool managed = profiles != nullptr && ProfileTable(c.table);
  if (managed && !Append(&text, ",PROFILE")) return TooLong(className);
  if (!Append(&text, " FROM " + c.table)) return TooLong(className);
  bool whereWritten = false;
  if (!c.parentColumns.empty() && trimmed != nullptr) {
    std::string conditions;
    for (size_t i = 0; i < c.parentColumns.size(); ++i) {
      char one[256];
      bool quoted = IsCharacter(txn, c.table, c.parentColumns[i]);
      std::snprintf(one, sizeof one, quoted ? "%s%s='%s%d' " : "%s%s=%s%d ", i == 0 ? "" : "AND ",
                    c.parentColumns[i].c_str(), "$PARENT", static_cast<int>(i + 1));
      conditions += one;
    }
    std::string resolved = Resolve(conditions, nullptr, trimmed);
    if (!Append(&text, " WHERE " + resolved)) return TooLong(className);
    whereWritten = true;
  }
  if (!c.where.empty()) {
    if (!Append(&text, (whereWritten ? " AND " : " WHERE ") + c.where)) return TooLong(className);
    whereWritten = true;
  }
  if (includeManaged == 0 && managed &&
      !Append(&text, whereWritten ? " AND PROFILE IS NULL" : " WHERE PROFILE IS NULL"))
    return TooLong(className);
  Texts flat;
  if (int rc = Exec(txn, text, &flat); rc != 0) return rc;
  size_t perRow = p + k + d + (withLink ? 1 : 0) + (managed ? 1 : 0);
  Texts outObjects, outDescriptions, outLinks, outProfiles;
  if (k > 1 || d > 0 || withLink || managed) {
    if (flat.size() % perRow != 0) {
      OUT_DIAG("Bad counting logic in idClassQueryObjects().~");
      FreeList(parentClasses);
      return 2;
    }
    auto value = [](const std::string& v) { return v == kNull ? std::string() : v; };
    for (size_t at = 0; at < flat.size(); at += perRow) {
      size_t i = at;
      for (size_t j = 0; j < p; ++j) outObjects.push_back(flat[i++]);
      std::string key;
      for (size_t j = 0; j < k; ++j) {
        if (j > 0) key += ',';
        key += value(flat[i++]);
      }
      outObjects.push_back(key);
      for (size_t j = 0; j < d; ++j) outDescriptions.push_back(value(flat[i++]));
      if (withLink) outLinks.push_back(flat[i++]);
      if (managed) outProfiles.push_back(flat[i++]);
    }
  } else {
    outObjects = flat;
  }
  auto fail = [&]() {
    OUT_DIAG("Out of memory in idClassQueryObjects().~");
    FreeList(objects);
    if (descriptions != nullptr) FreeList(descriptions);
    if (links != nullptr) FreeList(links);
    if (profiles != nullptr) FreeList(profiles);
    FreeList(parentClasses);
    return 1;
  };
  if (!ToList(outObjects, objects)) return fail();
  if (descriptions != nullptr && !ToList(outDescriptions, descriptions)) return fail();
  if (withLink && !ToList(outLinks, links)) return fail();
  if (managed && !ToList(outProfiles, profiles)) return fail();
  if (remarks != nullptr) {
    *remarks = nullptr;
    std::string schema = "ORVA";
    std::string name = c.table;
    size_t point = name.find('.');
    if (point != std::string::npos) {
      schema = name.substr(0, point);
      name = name.substr(point + 1);
    }
    Texts found;
    int rc = Exec(txn,
                  "SELECT COLNAME,REMARKS FROM SYSCAT.COLUMNS WHERE TABSCHEMA='" + schema + "' AND TABNAME='" +
                      name + "'",
                  &found);
    if (rc != 0) return rc;
    Texts headings;
    for (const std::string& column : columns)
      for (size_t i = 0; i + 1 <= found.size(); i += 2)
        if (found[i] == column) {
          headings.push_back(i + 1 < found.size() && found[i + 1] != kNull ? found[i + 1] : std::string());
          break;
        }
    if (!ToList(headings, remarks)) return fail();
  }
  return 0;
}

int IdClassQueryAttrs(tmTxnDesc* txn, const char* className, slist* columnsOut, slist* namesOut) {
  *columnsOut = nullptr;
  *namesOut = nullptr;
  ClassSql c;
  if (int rc = ReadClassWithTable(txn, className, &c); rc != 0) return rc;
  if (c.table.empty()) {
    OUT_DIAG("Class %s has no table specification.~", className);
    return 2;
  }
  std::string schema = "ORVA";
  std::string table = c.table;
  size_t point = table.find('.');
  if (point != std::string::npos) {
    schema = table.substr(0, point);
    table = table.substr(point + 1);
  }
  std::string tail = " FROM SYSCAT.COLUMNS WHERE TABSCHEMA='" + schema + "' AND TABNAME='" + table + "'";
  if (!c.attributes.empty()) {
    if (std::isdigit(static_cast<unsigned char>(c.attributes[0][0])))
      tail += " AND COLNO IN (" + Joined(c.attributes, ",") + ")";
    else
      tail += " AND COLNAME IN ('" + Joined(c.attributes, "','") + "')";
  }
  if (tail.size() + 16 > ID_SELECT_SIZE - 1) return TooLong(className);
  Texts columns;
  if (int rc = Exec(txn, "SELECT COLNAME" + tail, &columns); rc != 0) return rc;
  if (columns.empty()) {
    OUT_DIAG("No attributes returned for class %s~", className);
    return 2;
  }
  Texts remarks;
  if (int rc = Exec(txn, "SELECT REMARKS" + tail, &remarks); rc != 0) return rc;
  if (remarks.empty()) {
    OUT_DIAG("No remarks returned for class %s~", className);
    return 2;
  }
  Texts names;
  for (size_t i = 0; i < columns.size(); ++i)
    names.push_back(i < remarks.size() && remarks[i] != kNull ? remarks[i] : columns[i]);
  if (!ToList(columns, columnsOut) || !ToList(names, namesOut)) {
    OUT_DIAG("Out of Memory in the Interface Driver.~");
    FreeList(columnsOut);
    FreeList(namesOut);
    return 1;
  }
  return 0;
}

int idObjectQueryAttrs(tmTxnDesc* txn, const char* className, const char* objectName, int* managed,
                       char** parents, slist* namesOut, slist* valuesOut, slist* textLinesOut) {
  if (namesOut != nullptr) *namesOut = nullptr;
  if (valuesOut != nullptr) *valuesOut = nullptr;
  if (textLinesOut != nullptr) *textLinesOut = nullptr;
  if (managed != nullptr) *managed = 0;
  Texts attributes;
  slist names = nullptr;
  auto freeAll = [&]() {
    FreeList(&names);
    if (namesOut != nullptr) FreeList(namesOut);
    if (valuesOut != nullptr) FreeList(valuesOut);
    if (textLinesOut != nullptr) FreeList(textLinesOut);
  };
  if (namesOut != nullptr) {
    slist columns = nullptr;
    int rc = IdClassQueryAttrs(txn, className, &columns, &names);
    attributes = FromList(columns);
    FreeList(&columns);
    if (rc != 0) return rc;
    if (attributes.empty()) {
      OUT_DIAG("Class %s has no attributes.~", className);
      FreeList(&names);
      return 4;
    }
  }
  ClassSql c;
  bool hasTable = false;
  if (int rc = ReadClass(txn, className, &c, &hasTable); rc != 0) {
    FreeList(&names);
    return rc;
  }
  if (c.table.empty()) {
    OUT_DIAG("Class %s has no table specification.~", className);
    FreeList(&names);
    return 2;
  }
  bool withProfile = managed != nullptr && ProfileTable(c.table);
  if (namesOut == nullptr && !withProfile) return 0;
  std::string text = "SELECT ";
  text += Joined(attributes, ",");
  if (withProfile) text += attributes.empty() ? "PROFILE" : ",PROFILE";
  text += " FROM " + c.table + " ";
  if (c.keys.empty()) {
    OUT_DIAG("Class %s has no key column specification.~", className);
    FreeList(&names);
    return 2;
  }
  bool whereWritten = false;
  if (!(c.singleObject && c.parentColumns.empty())) {
    std::string conditions = "WHERE ";
    whereWritten = true;
    std::string whole = objectName != nullptr ? objectName : "";
    Texts values;
    {
      size_t start = 0;
      for (;;) {
        size_t comma = whole.find(',', start);
        values.push_back(whole.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    for (size_t i = 0; i < c.keys.size(); ++i) {
      if (i > 0) conditions += "AND ";
      std::string v = i < values.size() ? values[i] : std::string();
      conditions += c.keys[i];
      if (v.empty()) {
        conditions += " IS NULL ";
      } else if (IsCharacter(txn, c.table, c.keys[i])) {
        conditions += "=X'" + Hex(v) + "' ";
      } else if (ReadsAsNumber(v)) {
        conditions += "=" + v + " ";
      } else {
        OUT_DIAG("Object name %s does not fit the key of class %s.~", v.c_str(), className);
        FreeList(&names);
        return 2;
      }
    }
    if (!c.parentColumns.empty() && parents != nullptr) {
      for (size_t i = 0; i < c.parentColumns.size(); ++i) {
        char one[256];
        bool quoted = IsCharacter(txn, c.table, c.parentColumns[i]);
        std::snprintf(one, sizeof one, quoted ? " AND %s='%s%d'" : " AND %s=%s%d", c.parentColumns[i].c_str(),
                      "$PARENT", static_cast<int>(i + 1));
        conditions += one;
      }
      conditions = Resolve(conditions, nullptr, IdClassTrimParentList(txn, className, parents));
    }
    if (!Append(&text, conditions)) {
      FreeList(&names);
      return TooLong(className);
    }
  }
  if (!c.where.empty() && !Append(&text, (whereWritten ? " AND " : " WHERE ") + c.where)) {
    FreeList(&names);
    return TooLong(className);
  }
  Texts values;
  if (int rc = Exec(txn, text, &values); rc != 0) {
    freeAll();
    return rc;
  }
  for (std::string& v : values)
    if (v == kNull) v.clear();
  if (withProfile && !values.empty()) {
    *managed = values.back().empty() ? 0 : 1;
    values.pop_back();
  }
  if (namesOut == nullptr) return 0;
  *namesOut = names;
  names = nullptr;
  if (valuesOut != nullptr && !ToList(values, valuesOut)) {
    OUT_DIAG("Out of Memory in the Interface Driver.~");
    freeAll();
    return 1;
  }
  if (!c.textLines.empty() && textLinesOut != nullptr) {
    Texts lines;
    int rc = Exec(txn, Resolve(c.textLines, objectName, parents), &lines);
    if (rc != 0) {
      freeAll();
      return rc;
    }
    for (std::string& l : lines)
      if (l == kNull) l.clear();
    if (!ToList(lines, textLinesOut)) {
      freeAll();
      return 1;
    }
  }
  return 0;
}

OpParmDescriptor* AllocOpParm() {
  auto* p = static_cast<OpParmDescriptor*>(PK_ALLOC(sizeof(OpParmDescriptor)));
  if (p != nullptr) std::memset(p, 0, sizeof *p);
  return p;
}

namespace {

void FreeParm(OpParmDescriptor* p) {
  if (p == nullptr) return;
  if (p->values != nullptr) PK_FREE(p->values);
  if (p->defaultText != nullptr && p->defaultText != p->inlineDefault) PK_FREE(p->defaultText);
  PK_FREE(p);
}

}  // namespace

void idOpParmListFree(OpParmDescriptor** list) {
  if (list == nullptr) return;
  OpParmDescriptor* p = *list;
  while (p != nullptr) {
    OpParmDescriptor* next = p->next;
    FreeParm(p);
    p = next;
  }
  *list = nullptr;
}

int IdSetParmDefault(OpParmDescriptor* parm, const char* text) {
  if (parm->defaultText != nullptr && parm->defaultText != parm->inlineDefault) PK_FREE(parm->defaultText);
  parm->defaultText = nullptr;
  if (text == nullptr) return 0;
  size_t n = std::strlen(text);
  if (n <= ID_DEFAULT_INLINE - 2) {
    std::memcpy(parm->inlineDefault, text, n + 1);
    parm->defaultText = parm->inlineDefault;
    return 0;
  }
  auto* own = static_cast<char*>(PK_ALLOC(n + 1));
  if (own == nullptr) {
    OUT_DIAG("Out of memory.~");
    return 1;
  }
  std::memcpy(own, text, n + 1);
  parm->defaultText = own;
  return 0;
}

int ResolveValue(tmTxnDesc* txn, const char* className, const char* objectName, const char* /*operation*/,
                 char** parents, const char* text, slist* list) {
  *list = nullptr;
  if (text == nullptr || text[0] == '\0') return 0;
  Texts values;
  std::string t = text;
  char** trimmed = IdClassTrimParentList(txn, className, parents);
  auto resolved = [&]() {
    if (t.find("$OBJECTNAME") != std::string::npos || t.find("$PARENT") != std::string::npos)
      return Resolve(t, objectName, trimmed);
    return t;
  };
  if (ShowWebPanel()) {
    values.push_back("U_CIUL_PCFJFQN");
  } else if (t.size() >= 7 && t.compare(0, 6, "SELECT") == 0) {
    Texts result;
    if (int rc = Exec(txn, resolved(), &result); rc != 0) return rc;
    for (const std::string& v : result)
      if (!v.empty() && v != kNull) values.push_back(v);
  } else if (t[0] == '(') {
    size_t at = 1;
    for (;;) {
      size_t comma = t.find(',', at);
      if (comma == std::string::npos) {
        size_t close = t.find(')', at);
        if (close != std::string::npos) values.push_back(t.substr(at, close - at));
        break;
      }
      values.push_back(t.substr(at, comma - at));
      at = comma + 1;
    }
  } else {
    values.push_back(PlainResolve(t, objectName, trimmed));
  }
  if (!ToList(values, list)) {
    OUT_DIAG("Out of Memory.~");
    return 1;
  }
  return 0;
}

int ResolveDefault(tmTxnDesc* txn, const char* className, const char* objectName, const char* /*operation*/,
                   char** parents, const char* text, OpParmDescriptor* parm) {
  if (ShowWebPanel()) return IdSetParmDefault(parm, "");
  std::string t = text != nullptr ? text : "";
  char** trimmed = IdClassTrimParentList(txn, className, parents);
  bool placeholders = t.find("$OBJECTNAME") != std::string::npos || t.find("$PARENT") != std::string::npos;
  if (t.size() >= 7 && t.compare(0, 6, "SELECT") == 0) {
    Texts result;
    if (int rc = Exec(txn, placeholders ? Resolve(t, objectName, trimmed) : t, &result); rc != 0) return rc;
    return IdSetParmDefault(parm, result.empty() || result[0] == kNull ? "" : result[0].c_str());
  }
  if (placeholders) {
    t = PlainResolve(t, objectName, trimmed);
    if (t.find("$OBJECTNAME") != std::string::npos || t.find("$PARENT") != std::string::npos)
      return IdSetParmDefault(parm, nullptr);
  }
  return IdSetParmDefault(parm, t.c_str());
}

int idOpQueryParms(tmTxnDesc* txn, const char* className, const char* objectName, const char* operation,
                   char** parents, OpParmDescriptor** list) {
  *list = nullptr;
  std::vector<Row> rows;
  if (int rc = IdOpParmRows(txn, className, operation, &rows); rc != 0) return rc;
  static const int kTypes[] = {0, 1, 3, 5, 6, 2, 4, 8, 7, 9};
  OpParmDescriptor* head = nullptr;
  OpParmDescriptor** tail = &head;
  for (const Row& r : rows) {
    OpParmDescriptor* p = AllocOpParm();
    if (p == nullptr) {
      OUT_DIAG("Out of memory.~");
      idOpParmListFree(&head);
      return 1;
    }
    auto fail = [&](int code) {
      FreeParm(p);
      idOpParmListFree(&head);
      return code;
    };
    std::string name = r.Text(3);
    std::snprintf(p->name, sizeof p->name, "%s", name.c_str());
    int stored = r.Int(4);
    if (stored < 0 || stored > 9) {
      OUT_DIAG("Invalid parameter type: %d for class %s  operation %s.~", stored, className, operation);
      return fail(2);
    }
    p->type = kTypes[stored];
    p->format = r.Int(8);
    if (p->format != 0 && p->format != 1) {
      OUT_DIAG("Invalid parameter format %d for operation %s in class %s.~", p->format, operation, className);
      return fail(2);
    }
    p->length = r.Null(6) ? 0 : r.Int(6);
    std::string value = r.Text(5);
    if (!value.empty())
      if (int rc = ResolveValue(txn, className, objectName, operation, parents, value.c_str(), &p->values); rc != 0)
        return fail(rc);
    std::string def = r.Text(7);
    if (!r.Null(7) && !def.empty())
      if (int rc = ResolveDefault(txn, className, objectName, operation, parents, def.c_str(), p); rc != 0)
        return fail(rc);
    const char* bad = nullptr;
    switch (p->type) {
      case ID_PARM_LITERAL:
        if (p->length != 0) bad = "Invalid length specified for literal parameter %s in operation %s for class %s.~";
        break;
      case ID_PARM_INPUT:
      case ID_PARM_PASSWORD:
        if (p->length == 0) bad = "Invalid length specified for input parameter %s in operation %s for class %s.~";
        break;
      case ID_PARM_SELLIST:
        if (p->length != 0) bad = "Invalid length specified for sellist parameter %s in operation %s for class %s.~";
        break;
      case ID_PARM_MULTISELLIST:
        if (p->length != 0)
          bad = "Invalid length specified for MultiSellist parameter %s in operation %s for class %s.~";
        break;
      default: break;
    }
    if (bad != nullptr) {
      OUT_DIAG(bad, p->name, operation, className);
      return fail(2);
    }
    if ((p->type == ID_PARM_SELLIST || p->type == ID_PARM_MULTISELLIST) &&
        (p->values == nullptr || p->values[0] == nullptr)) {
      p->type = ID_PARM_INPUT;
      p->length = 30;
      if (IdSetParmDefault(p, " ") != 0) return fail(1);
    }
    p->title = r.Int(9);
    *tail = p;
    tail = &p->next;
  }
  *list = head;
  return 0;
}
