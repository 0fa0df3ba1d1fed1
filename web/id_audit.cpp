// DAUDIT: reads every definition table and reports each broken reference or
// inconsistent row as one message; it changes nothing.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "web/id.h"
#include "web/id_int.h"

namespace {

using Row = tb::CopiedRow;

// Formats one finding, sends it out as the insert of message 4984 and adds one to the caller's
// count. Text beyond 1,023 characters is cut, but the finding still counts. The format attribute
// makes the compiler check the arguments against the format string, so a std::string has to be
// passed as c_str().
void Finding(int* count, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Finding(int* count, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  outMsgf(4984, text);
  ++*count;
}

// Decides by formatting the message and looking at the result: a text that begins with "<<" is
// taken to mean that the number has no message. The buffer starts as an empty string, so the
// comparison has a terminated text to read in any case.
bool ValidMessage(int32_t number) {
  if (TR_ENABLED(TR_ID)) TrPrintf(__FILE__, __LINE__, "Looking up message number %d\n", number);
  char buffer[OUT_MAX_MESSAGE + 1];
  buffer[0] = '\0';
  outFmtMsgf(buffer, number);
  return std::strncmp(buffer, "<<", 2) != 0;
}

// A stored comma list as items.
std::vector<std::string> Items(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  // An empty text gives no items at all, while empty parts of a non-empty text are kept: "A,B"
  // gives two items, "A," gives "A" and an empty one. The parent count in AuditClasses depends on
  // this.
  while (!text.empty()) {
    size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// The items as a string list (null when empty or out of memory: *ok false).
slist ToList(const std::vector<std::string>& items, bool* ok) {
  slist list = nullptr;
  *ok = true;
  for (const std::string& item : items) {
    // The result replaces the list pointer only when it is not null. On failure the list built so
    // far goes back to the caller, who still has to free it.
    slist grown = AddString(item.c_str(), list);
    if (grown == nullptr) {
      *ok = false;
      return list;
    }
    list = grown;
  }
  return list;
}

// The int length that a "%.*s" precision and the membership queries take.
int Len(const std::string& s) { return static_cast<int>(s.size()); }

// Checks that each group can be reached from some other group and has a title message. Row columns
// used: 0 name, 1 title number.
int AuditGroups(OutputStream* stream, tmTxnDesc* txn) {
  outMsgf(4983);
  std::vector<Row> rows;
  // A failed scan returns 2 in place of a count. Since idAudit only tests the sum for non-zero,
  // this is enough to make the whole audit end with RC_ERROR, even when no finding was issued.
  if (IdScanRows(txn, ID_GROUPS, &rows) != 0) return 2;
  int count = 0;
  for (const Row& g : rows) {
    std::string name = g.Text(0);
    // MAIN is exempt from the orphan test: it may stand without being a member of another group.
    if (name != "MAIN") {
      int found = 0;
      if (IdGroupIsAMember(txn, stream, name.c_str(), Len(name), 0, &found) != 0) return 2;
      if (!found) Finding(&count, "Group %.*s is an Orphan - NOT a member of any other group.", Len(name), name.c_str());
    }
    if (!ValidMessage(g.Int(1)))
      Finding(&count, "Group %.*s title text is not a valid message.", Len(name), name.c_str());
  }
  return count;
}

// Checks both ends of each membership row: the group in column 0 and the member in column 2, which
// is looked up as a group, class or task according to the kind in column 3.
int AuditGroupMembers(OutputStream*, tmTxnDesc* txn) {
  outMsgf(4985);
  std::vector<Row> rows;
  if (IdScanRows(txn, ID_GROUP_MEMBERS, &rows) != 0) return 2;
  int count = 0;
  for (const Row& m : rows) {
    std::string group = m.Text(0), member = m.Text(2);
    // Only the return codes of the queries matter here; the descriptor is a scratch area used for
    // the group and then again for a member group.
    GroupDescriptor gd;
    if (idGroupQuery(txn, group.c_str(), &gd) != 0)
      Finding(&count, "Group %s in the group Members Table does not exist.", group.c_str());
    int kind = m.Int(3);
    if (kind == 0) {
      if (idGroupQuery(txn, member.c_str(), &gd) != 0)
        Finding(&count, "Group %s member %s (group)in the group Members Table does not exist.", group.c_str(),
                member.c_str());
    } else if (kind == 1) {
      int exists = 0;
      if (idClassExists(txn, member.c_str(), &exists) != 0 || !exists)
        Finding(&count, "Group %s member %s (class)in the group Members Table does not exist.", group.c_str(),
                member.c_str());
    } else if (kind == 2) {
      TaskDescriptor td;
      if (idTaskQuery(txn, member.c_str(), &td) != 0)
        Finding(&count, "Group %s member %s (task)in the group Members Table does not exist.", group.c_str(),
                member.c_str());
    } else {
      Finding(&count, "Group %s, Member %s does not have a valid member type: %d.", group.c_str(), member.c_str(),
              kind);
    }
  }
  return count;
}

// Checks each class row by itself and against the database catalogue. Columns used: 0 name, 1
// complex flag, 2 title, 3 table, 4 key columns, 5 parent classes, 6 parent columns, 7 attribute
// columns, 11 single object, 12 single operation, 13 open action, 15 description columns, 18 link
// column.
int AuditClasses(OutputStream*, tmTxnDesc* txn) {
  outMsgf(4986);
  std::vector<Row> rows;
  if (IdScanRows(txn, ID_CLASSES, &rows) != 0) return 2;
  int count = 0;
  for (const Row& r : rows) {
    std::string name = r.Text(0);
    const char* n = name.c_str();
    // A null flag counts as not set, the same as a stored 0.
    bool singleObject = !r.Null(11) && r.Int(11) != 0;
    bool singleOp = !r.Null(12) && r.Int(12) != 0;
    bool open = r.Length(13) > 0;
    int complex = r.Int(1);
    if (complex == 1) {
      ClassDescriptor* list = nullptr;
      if (idClassQueryClasses(txn, n, &list) != 0 || list == nullptr)
        Finding(&count, "Unable to locate contained classes for complex class %s.", n);
      idClassFreeClassList(&list);
      std::vector<Row> contents;
      // Goes through the stored contents rows directly, so that a contained class without a
      // definition can be named in the finding. Column 0 is the complex class, column 2 the
      // contained one.
      if (IdScanRows(txn, ID_CLASS_CONTENTS, &contents) == 0)
        for (const Row& c : contents) {
          if (c.Text(0) != name) continue;
          int exists = 0;
          if (idClassExists(txn, c.Text(2).c_str(), &exists) != 0 || !exists)
            Finding(&count, "Class %s contained in complex class %s does not exist.", c.Text(2).c_str(), n);
        }
    } else if (complex != 0) {
      Finding(&count, "Invalid Class type for class %s.", n);
    }
    if (!ValidMessage(r.Int(2))) Finding(&count, "Class %s title text is not a valid message.", n);
    // Both counts stay 0 when the block below is skipped (single object, single operation or no
    // table), so the comparison after it then finds them equal.
    int parentColumns = 0, parentClasses = 0;
    if (!singleObject) {
      std::string table = r.Text(3);
      // IdCheckTableName upper-cases the name in place, so it gets a writable, null-terminated
      // copy and `table` keeps the stored spelling.
      std::vector<char> t(table.begin(), table.end());
      t.push_back('\0');
      // A single-operation class or one with an open action may do without an instance table;
      // other classes that are not single-object need an existing one.
      if (!singleOp && !open && (table.empty() || IdCheckTableName(txn, t.data()) != 0))
        Finding(&count, "Class %s does not have a valid instance table name.", n);
      if (!singleOp && !table.empty()) {
        // Tests the comma list in one column of the class row against the instance table. A list
        // cut short by lack of memory counts as not valid and is not looked up; the list is freed
        // in either case.
        auto check = [&](int column) {
          bool ok = true;
          slist list = ToList(Items(r.Text(column)), &ok);
          std::vector<char> tt(table.begin(), table.end());
          tt.push_back('\0');
          bool valid = ok && IdCheckTableColumns(txn, tt.data(), list) == 0;
          if (list != nullptr) PK_FREE(list);
          return valid;
        };
        // The key columns are mandatory once a table is named. The other lists are optional, so
        // they are checked only when they are not empty.
        if (r.Length(4) == 0 || !check(4)) Finding(&count, "Class %s does not have a valid instance key column(s).", n);
        if (r.Length(7) > 0 && !check(7)) Finding(&count, "Class %s does not have a valid attribute columns.", n);
        if (r.Length(15) > 0 && !check(15)) Finding(&count, "Class %s does not have a valid description column.", n);
        if (r.Length(18) > 0 && !check(18)) Finding(&count, "Class %s does not have a valid link column.", n);
        if (r.Length(6) > 0) {
          parentColumns = static_cast<int>(Items(r.Text(6)).size());
          if (!check(6)) Finding(&count, "Class %s does not have valid parent columns.", n);
        }
        for (const std::string& parent : Items(r.Text(5))) {
          ++parentClasses;
          int exists = 0;
          if (idClassExists(txn, parent.c_str(), &exists) != 0 || !exists)
            Finding(&count, "Class %s parent class %s is NOT defined.", n, parent.c_str());
        }
      }
    }
    // Parent columns and parent classes are matched by number: columns "A,B" with the single
    // parent class "X" give 2 against 1 and so a finding.
    if (parentColumns != parentClasses)
      Finding(&count, "Class %s does not have the same number of parent columns and parent classes specified.", n);
    // A single-operation class must also be single-object and have exactly one operation, which is
    // tested by the list having a first entry and no second.
    if (singleOp) {
      if (!singleObject) Finding(&count, "Class %s has SINGLEOP specified, but does not have SINGLEOBJECT specified.", n);
      OpDescriptor* ops = nullptr;
      idClassQueryOps(txn, nullptr, n, nullptr, nullptr, &ops);
      if (ops == nullptr) Finding(&count, "Class %s is a SINGLEOP class but has no operations specified.", n);
      else if (ops->next != nullptr)
        Finding(&count, "Class %s is a SINGLEOP class but has more than one operation specified.", n);
      idClassFreeOpList(&ops);
    }
    if (open) {
      if (singleObject) Finding(&count, "Class %s has an OPENACTION specified: SINGLEOBJECT cannot be set to TRUE.", n);
      if (singleOp)
        Finding(&count, "Class %s has an OPENACTION specified: SINGLEOPERATION cannot be set to TRUE.", n);
      OpDescriptor* ops = nullptr;
      idClassQueryOps(txn, nullptr, n, nullptr, nullptr, &ops);
      // Operation type 1 is an object operation, which a class with an open action may not have.
      // Each such operation is a finding of its own.
      for (OpDescriptor* o = ops; o != nullptr; o = o->next)
        if (o->type == 1)
          Finding(&count,
                  "Class %s has an OPENACTION specified but has an OBJECT operation (%s): Only CLASS or CONSTRUCTOR "
                  "operations may be specified for classes that have an OPENACTION.",
                  n, o->name);
      idClassFreeOpList(&ops);
    }
  }
  return count;
}

// Looks at the class contents from the side of the rows: the class in column 0 must exist and be
// complex, and the class in column 2 must exist. This also reaches rows whose complex class has no
// definition, which AuditClasses does not visit.
int AuditContainers(OutputStream*, tmTxnDesc* txn) {
  outMsgf(4988);
  std::vector<Row> rows;
  if (IdScanRows(txn, ID_CLASS_CONTENTS, &rows) != 0) return 2;
  int count = 0;
  for (const Row& r : rows) {
    std::string complex = r.Text(0), contained = r.Text(2);
    ClassDescriptor cd;
    // The descriptor is filled only when the query succeeds, so notComplex is read only in the
    // else branch.
    if (idClassQuery(txn, complex.c_str(), &cd) != 0) {
      Finding(&count, "Cannot query class %s in the class containers table.", complex.c_str());
    } else if (cd.notComplex) {
      Finding(&count, "Class %s is NOT a complex class but is listed as such in the class containers table.",
              complex.c_str());
    }
    int exists = 0;
    if (idClassExists(txn, contained.c_str(), &exists) != 0 || !exists)
      Finding(&count, "Class %s contained in clas %s does not exist.", contained.c_str(), complex.c_str());
  }
  return count;
}

// Checks that each task belongs to a group or another task, and that its title, intro, class and
// members hold together. Columns used: 0 name, 1 title, 2 class, 4 intro.
int AuditTasks(OutputStream* stream, tmTxnDesc* txn) {
  outMsgf(4991);
  std::vector<Row> rows;
  if (IdScanRows(txn, ID_TASKS, &rows) != 0) return 2;
  int count = 0;
  for (const Row& r : rows) {
    std::string name = r.Text(0);
    int inGroup = 0, inTask = 0;
    // The kind codes differ between the two lookups: a task is kind 2 as a group member and kind
    // 14 as a task member. The second lookup runs only when no group holds the task.
    if (IdGroupIsAMember(txn, stream, name.c_str(), Len(name), 2, &inGroup) != 0) return 2;
    if (!inGroup && IdTaskIsAMember(txn, stream, name.c_str(), Len(name), 14, &inTask) != 0) return 2;
    if (!inGroup && !inTask)
      Finding(&count, "Task %.*s is an Orphan - NOT a member of any other group or task.", Len(name), name.c_str());
    if (!ValidMessage(r.Int(1))) Finding(&count, "Task %.*s title text is not a valid message.", Len(name), name.c_str());
    // A null or 0 intro number means that the task has no intro, which is allowed.
    if (!r.Null(4) && r.Int(4) != 0 && !ValidMessage(r.Int(4)))
      Finding(&count, "Task %.*s intro text is not a valid message.", Len(name), name.c_str());
    bool classExists = false;
    std::string cls = r.Text(2);
    if (!r.Null(2)) {
      int exists = 0;
      if (idClassExists(txn, cls.c_str(), &exists) != 0) {
        Finding(&count, "Internal error encountered in testing class membership.");
      } else if (!exists) {
        Finding(&count, "Task %.*s references class %s, but that class does not exist.", Len(name), name.c_str(),
                cls.c_str());
      }
      classExists = exists != 0;
    }
    idTaskMember* members = nullptr;
    // An empty member list is a finding only when the task has no existing class; a task with a
    // class may have no members of its own.
    if (idTaskQueryMembers(txn, name.c_str(), cls.c_str(), &members) != 0)
      Finding(&count, "Task %.*s  - internal error querying members.", Len(name), name.c_str());
    else if (members == nullptr && !classExists)
      Finding(&count, "Task %.*s  has no task members.", Len(name), name.c_str());
    FreeTaskMembers(members);
  }
  return count;
}

// Checks each task member row and, across the rows of one task, that its operations are either all
// object operations or all class operations. Column 3 holds the stored kind, 0 operation or 1
// task, not the 13 and 14 of idTaskMember.
int AuditTaskMembers(OutputStream*, tmTxnDesc* txn) {
  outMsgf(4992);
  std::vector<Row> rows;
  if (IdScanRows(txn, ID_TASK_MEMBERS, &rows) != 0) return 2;
  int count = 0;
  std::string current;
  // -1 means that no operation of the current task has been seen yet. The first existing one sets
  // the value and later ones are compared with it: isObject 0 followed by 1 reports the second.
  // The value is reset when the task name changes, so the comparison covers adjacent rows of a
  // task.
  int objectOps = -1;
  for (const Row& r : rows) {
    std::string task = r.Text(0), member = r.Text(2);
    if (task != current) {
      current = task;
      objectOps = -1;
    }
    TaskDescriptor td;
    bool taskExists = idTaskQuery(txn, task.c_str(), &td) == 0;
    if (!taskExists) Finding(&count, "Task %s in the task Members Table does not exist.", task.c_str());
    int kind = r.Int(3);
    if (kind == 1) {
      TaskDescriptor own;
      if (idTaskQuery(txn, member.c_str(), &own) != 0)
        Finding(&count, "Task %s member %s (task) in the task Members Table does not exist.", task.c_str(),
                member.c_str());
    } else if (kind == 0) {
      // The order of the test matters: td is filled only when the task was found. Without a class
      // name the operation cannot be looked up, so the row ends here.
      if (!taskExists || td.className[0] == '\0') {
        Finding(&count,
                "Task %s member %s (op) is an operation member but the task is not associated with any class.",
                task.c_str(), member.c_str());
        continue;
      }
      int exists = 0, isObject = 0;
      if (IdClassOpExists(txn, td.className, member.c_str(), &exists, &isObject) != 0 || !exists) {
        Finding(&count, "Task %s member %s (op)in the task Members Table does not exist.", task.c_str(),
                member.c_str());
        // An operation that does not exist has no usable isObject value and must not set or be
        // compared with objectOps.
        continue;
      }
      if (objectOps < 0) objectOps = isObject;
      else if (objectOps != isObject)
        Finding(&count,
                "Task %s member %s (op)is not consistent with other task members - all members MUST be either "
                "object or class operations.",
                task.c_str(), member.c_str());
    } else {
      Finding(&count, "Task %s, Member %s does not have a valid member type: %d.", task.c_str(), member.c_str(),
              kind);
    }
  }
  return count;
}

// Checks each operation row for its class, title message, type and authority. Columns used: 0
// class, 2 operation, 3 type, 4 title, 5 authority.
int AuditOperations(OutputStream*, tmTxnDesc* txn) {
  outMsgf(4989);
  std::vector<Row> rows;
  if (IdScanRows(txn, ID_CLASS_OPS, &rows) != 0) return 2;
  int count = 0;
  for (const Row& r : rows) {
    std::string cls = r.Text(0), op = r.Text(2);
    int exists = 0;
    if (idClassExists(txn, cls.c_str(), &exists) != 0 || !exists)
      Finding(&count, "Class %s for operation %s does not exist.", cls.c_str(), op.c_str());
    if (!ValidMessage(r.Int(4)))
      Finding(&count, "Class %s operation %s title text is not a valid message.", cls.c_str(), op.c_str());
    int type = r.Int(3);
    // These are the codes as stored in the row, not those of OpDescriptor: 10 and 11 are accepted,
    // while 3 and 4 are findings.
    if (type != 0 && type != 1 && type != 2 && type != 10 && type != 11)
      Finding(&count, "Class %s operation %s is an invalid operator type.", cls.c_str(), op.c_str());
    int authority = r.Int(5);
    // At least one of the low seven bits must be set: 0x01 and 0x81 pass, 0x00 and 0x80 are
    // findings.
    if ((authority & 0x7F) == 0)
      Finding(&count, "Class %s operation %s is an invalid authority type %x.", cls.c_str(), op.c_str(),
              static_cast<unsigned>(authority));
  }
  return count;
}

// Checks each parameter row for its class and operation, its codes and lengths, and its SELECT
// texts. Columns used: 0 class, 1 operation, 3 parameter, 4 type, 5 value, 6 length, 7 default, 8
// format, 9 title.
int AuditParameters(OutputStream*, tmTxnDesc* txn) {
  outMsgf(4990);
  std::vector<Row> rows;
  if (IdScanRows(txn, ID_CLASS_OP_PARMS, &rows) != 0) return 2;
  int count = 0;
  for (const Row& r : rows) {
    std::string cls = r.Text(0), op = r.Text(1), parm = r.Text(3);
    const char *c = cls.c_str(), *o = op.c_str(), *p = parm.c_str();
    int exists = 0;
    if (idClassExists(txn, c, &exists) != 0 || !exists)
      Finding(&count, "Class %s for operation %s, parameter %s does not exist.", c, o, p);
    // Cleared so that the class result cannot pass for the operation's.
    exists = 0;
    if (IdClassOpExists(txn, c, o, &exists, nullptr) != 0 || !exists)
      Finding(&count, "OPeration %s for class %s, parameter %s does not exist.", o, c, p);
    if (r.Int(8) > 1) Finding(&count, "Class %s operation %s parameter %s is an invalid format type.", c, o, p);
    int type = r.Int(4);
    int32_t title = r.Int(9);
    if (type > 9) Finding(&count, "Class %s operation %s parameter %s is an invalid operator type.", c, o, p);
    if (type == 1 && r.Int(6) <= 0)
      Finding(&count, "Class %s operation %s parameter %s is an INPUT type but has an invalid length.", c, o, p);
    if (type == 5 && r.Int(6) <= 0)
      Finding(&count, "Class %s operation %s parameter %s is a PASSWORD type but has an invalid length.", c, o, p);
    if (type == 9 && title == ID_DEFAULT_TITLE)
      Finding(&count,
              "Class %s operation %s parameter %s is an INFMATIONAL parameter but does not have  a message number "
              "specified for the title.",
              c, o, p);
    // Compares the first six characters without regard to case. A shorter text gives a shorter
    // head and does not match. The cast to unsigned char is needed because toupper is undefined
    // for negative values other than EOF.
    auto isSelect = [](const std::string& text) {
      std::string head = text.substr(0, 6);
      for (char& ch : head) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return head == "SELECT";
    };
    // TestSelect really runs the statement, so it is called only for values that begin as a
    // SELECT; literal values are left alone.
    if (isSelect(r.Text(5)) && TestSelect(txn, r.Text(5).c_str()) != 0)
      Finding(&count, "Class %s operation %s parameter %s VALUE is not a valid SQL SELECT statement.", c, o, p);
    if (isSelect(r.Text(7)) && TestSelect(txn, r.Text(7).c_str()) != 0)
      Finding(&count, "Class %s operation %s parameter %s DEFAULT is not a valid SQL SELECT statement.", c, o, p);
    // ID_DEFAULT_TITLE stands for a title that was not specified and is not looked up as a
    // message; only an informational parameter must have one of its own.
    if (title != ID_DEFAULT_TITLE && !ValidMessage(title))
      Finding(&count, "Class %s operation %s parameter %s title text is not a valid message.", c, o, p);
  }
  return count;
}

}  // namespace

// Makes a runnable statement without knowing any object: "WHERE ID=$OBJECTNAME[1] AND X=1" becomes
// "WHERE ID=0 AND X=1". The rows themselves are discarded; only the return code counts.
int TestSelect(tmTxnDesc* transaction, const char* text) {
  std::string sql;
  bool quoted = false;
  for (const char* p = text; *p != '\0'; ++p) {
    // Tracks whether the scan is inside a quoted literal, where "=$" is plain data and stays as it
    // is. A doubled quote flips the flag twice and so leaves it unchanged.
    if (*p == '\'') quoted = !quoted;
    sql.push_back(*p);
    if (quoted || *p != '=' || p[1] != '$') continue;
    // The "=" has already been copied, so only the 0 is added. The loop then stops on the last
    // character of the placeholder, which ends at a space or at the end of the text; the space
    // itself is copied by the next round.
    sql.push_back('0');
    while (p[1] != '\0' && p[1] != ' ') ++p;
  }
  slist rows = nullptr;
  int rc = IdExecSQL(transaction, sql.c_str(), &rows);
  // The list is freed whatever the return code, since the caller never sees it.
  if (rows != nullptr) PK_FREE(rows);
  return rc;
}

// Runs the eight audits one after the other and turns the sum of their results into the command's
// return code, with message 4981 when something was reported or failed and 4982 otherwise.
int idAudit(admCmdDesc* command) {
  OutputStream* stream = command->outputStream;
  tmTxnDesc* txn = command->transaction;
  outMsgf(4980);
  using Audit = int (*)(OutputStream*, tmTxnDesc*);
  static const Audit kAudits[] = {AuditGroups, AuditGroupMembers, AuditClasses,    AuditContainers,
                                  AuditTasks,  AuditTaskMembers,  AuditOperations, AuditParameters};
  int total = 0;
  // Each audit runs even when an earlier one had findings or failed, so one command reports on all
  // the tables. The sum is only tested for zero; it is not an exact number of findings, because a
  // failed audit adds 2.
  for (Audit audit : kAudits) total += audit(stream, txn);
  if (total != 0) {
    outMsgf(4981);
    return RC_ERROR;
  }
  outMsgf(4982);
  return RC_OK;
}
