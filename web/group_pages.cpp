// Group and task pages. A group is a menu of further groups, classes and
// tasks (the group MAIN is the navigation tree); a task offers sub-tasks,
// the objects it may run on, or one form joining the parameters of all its
// operations, a hidden "$COMMAND" separator marking where each further
// command begins.
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "web/ht_int.h"
#include "web/id.h"

namespace ht {

namespace {

std::string E(const std::string& text) { return HtEscape(text.c_str()); }

// One menu row: the icon link and the title link of an item pushed for the
// moment.
bool MenuRow(OutputStream* stream, HtContext* context, int kind, const char* name, int title, const char* icon) {
  if (HtPushContextItem(context, kind, name) != 0) return false;
  std::string url = E(HtUrlOf(context));
  HtDestroyContextItem(HtPopContextItem(context));
  std::string text = E(Msg(title));
  outPrintf(stream, "<tr>~<td valign=\"top\"></td><td valign=\"top\">");
  if (icon != nullptr && icon[0] != '\0')
    outPrintf(stream, "<A HREF=%s><img src=\"%s/%s\" border=0 alt=\"%s\" height=20 width=20>%s</A>", url.c_str(),
              E(context->imageBase).c_str(), E(icon).c_str(), text.c_str(), "");
  outPrintf(stream, "</td>~<td valign=\"top\"><A HREF=%s>%s</A></td>~</tr>~", url.c_str(), text.c_str());
  return true;
}

}  // namespace

void HtExpandGroup(HtContext* context, OutputStream* stream) {
  TRACE(TR_HT, "Expanding Group: %s\n", context->items->text);
  tmTxnDesc* txn = nullptr;
  if (!HtBeginPageTxn(&txn, stream, context, __FILE__, __LINE__)) return;
  std::string name, expansion;
  HtGetExpansionInfo(context->items->text, '!', &name, &expansion);
  GroupDescriptor group;
  int rc = idGroupQuery(txn, name.c_str(), &group);
  if (rc != 0) {
    tmEnd(txn);
    if (rc == 4) HtDocumentNotFound(stream);
    else ReportError(nullptr, "idGroupQuery", rc, stream, __FILE__, __LINE__, context);
    return;
  }
  if (name == "MAIN") {
    tmEnd(txn);
    HtExpHandle* handle = nullptr;
    rc = HtCreateList(context, &handle, "MAIN", expansion.c_str(), stream);
    if (rc == 0 && handle != nullptr) rc = HtParseList2URL(context, handle, stream);
    HtDestroyExpHandle(handle);
    if (rc != 0) ReportError(nullptr, "HtCreateList", -1, stream, __FILE__, __LINE__, context);
    return;
  }
  idGroupMember* members = nullptr;
  rc = idGroupQueryMembers(txn, name.c_str(), &members);
  tmEnd(txn);
  if (rc != 0) {
    ReportError(nullptr, "idGroupQueryMembers", rc, stream, __FILE__, __LINE__, context);
    return;
  }
  std::string help = HelpName(group.help, false);
  HtHeader(stream, group.title, context->name, group.icon, "ORVASERV.GIF", context->work, context->frames,
           help.c_str(), context->imageBase);
  context->work = 0;
  outPrintf(stream, "<table border=0>~");
  for (idGroupMember* m = members; m != nullptr; m = m->next) {
    static const int kKinds[] = {HT_ITEM_GROUP, HT_ITEM_CLASS, HT_ITEM_TASK};
    if (m->kind < 0 || m->kind > 2) {
      outPrintf(stream, "Invalid Member Type.~");
      FreeGroupMembers(members);
      return;
    }
    if (!MenuRow(stream, context, kKinds[m->kind], m->name, m->title, m->icon)) {
      outPrintf(stream, "OUT OF MEMORY~");
      FreeGroupMembers(members);
      return;
    }
  }
  FreeGroupMembers(members);
  outPrintf(stream, "</table><P>~");
  HtTrailer(stream, context, nullptr);
  outPrintf(stream, "~");
}

void ExpandTaskSubTasks(tmTxnDesc* txn, HtContext* context, OutputStream* stream, TaskDescriptor* task,
                        idTaskMember* members) {
  HtHeaderText(stream, Msg(task->title).c_str(), context->name, task->icon[0] != '\0' ? task->icon : nullptr,
               "ORVASERV.GIF", 0, context->frames, nullptr, context->imageBase);
  if (task->intro > 0) {
    outPrintf(stream, "</font><P>");
    Put(stream, E(Msg(task->intro)));
    outPrintf(stream, "<hr noshade color=#CCCCCC>~<FONT FACE=ARIAL>~");
  }
  outPrintf(stream, "<table border=0 cellpadding=\"3\" cellspacing=\"3\" rules=\"groups\" >~");
  for (idTaskMember* m = members; m != nullptr; m = m->next) {
    TaskDescriptor sub;
    int rc = m->kind == 14 ? idTaskQuery(txn, m->name, &sub) : 4;
    if (rc != 0) {
      ReportError(nullptr, "idTaskQuery", rc, stream, __FILE__, __LINE__, context);
      continue;
    }
    if (!MenuRow(stream, context, HT_ITEM_TASK, sub.name, sub.title, sub.icon)) {
      outPrintf(stream, "OUT OF MEMORY~");
      return;
    }
  }
  outPrintf(stream, "</table>~");
}

int GetTaskOperationList(HtContext* context, OutputStream* stream, TaskDescriptor* task, idTaskMember* members,
                         OpParmDescriptor** result, std::string* helpFile) {
  *result = nullptr;
  HtContextItem* head = context->items;
  const char* object = nullptr;
  const char* className = nullptr;
  if (head != nullptr && head->kind == HT_ITEM_CLASS) {
    className = head->text;
  } else if (head != nullptr && head->kind == HT_ITEM_OBJECT && head->next != nullptr &&
             head->next->kind == HT_ITEM_CLASS) {
    object = head->text;
    className = head->next->text;
  }
  if (className == nullptr || className[0] == '\0') {
    ReportError("Structure error encountered in the Hypertext Engine (%s,%d).~", "Invalid item parent encountered.~",
                0, stream, __FILE__, __LINE__, context);
    return 235;
  }
  if (object != nullptr)
    TRACE(TR_HT, "Expanding OBJECT %s task %s for class %s \n", object, task->name, className);
  else
    TRACE(TR_HT, "Expanding CLASS %s task %s \n", className, task->name);
  char** parents = HtContext2ParentList(context);
  if (object != nullptr && parents != nullptr) {
    int n = 0;
    while (parents[n] != nullptr) ++n;
    if (n > 0) parents = DelString(parents[n - 1], parents);
  }
  tmTxnDesc* txn = nullptr;
  if (!HtBeginPageTxn(&txn, stream, context, __FILE__, __LINE__)) {
    if (parents != nullptr) PK_FREE(parents);
    return 235;
  }
  OpDescriptor* ops = nullptr;
  int rc = idClassQueryOps(txn, context->name[0] != '\0' ? context->name : nullptr, className,
                           object != nullptr ? object : className, "", &ops);
  if (rc != 0) {
    tmEnd(txn);
    if (parents != nullptr) PK_FREE(parents);
    ReportError(nullptr, "idClassQueryOps", rc, stream, __FILE__, __LINE__, context);
    return 235;
  }
  OpParmDescriptor* joined = nullptr;
  OpParmDescriptor** tail = &joined;
  int separator = 100;
  int code = 0;
  bool first = true;
  for (idTaskMember* m = members; m != nullptr; m = m->next) {
    if (helpFile != nullptr && helpFile->empty())
      for (OpDescriptor* o = ops; o != nullptr; o = o->next)
        if (std::strcmp(o->name, m->name) == 0 && o->help[0] != '\0') *helpFile = HelpName(o->help, true);
    OpParmDescriptor* parms = nullptr;
    rc = idOpQueryParms(txn, className, object, m->name, parents, &parms);
    if (rc != 0) {
      idOpParmListFree(&joined);
      ReportError(nullptr, "idOpQueryParms", rc, stream, __FILE__, __LINE__, context);
      code = 235;
      break;
    }
    if (!first) {
      OpParmDescriptor* sep = AllocOpParm();
      if (sep == nullptr) {
        idOpParmListFree(&parms);
        idOpParmListFree(&joined);
        outPrintf(stream, "OUT OF MEMORY~");
        code = 237;
        break;
      }
      std::snprintf(sep->name, sizeof sep->name, "$COMMAND%d", separator++);
      sep->type = ID_PARM_COMMAND;
      sep->format = 1;
      *tail = sep;
      tail = &sep->next;
    }
    first = false;
    *tail = parms;
    while (*tail != nullptr) tail = &(*tail)->next;
  }
  idClassFreeOpList(&ops);
  if (parents != nullptr) PK_FREE(parents);
  tmEnd(txn);
  if (code == 0) *result = joined;
  return code;
}

void HtExpandTask(HtContext* context, OutputStream* stream) {
  if (context->items == nullptr || context->items->kind != HT_ITEM_TASK) {
    ReportError("Structure error encountered in the Hypertext Engine (%s,%d).~", "Invalid item type encountered.~", 0,
                stream, __FILE__, __LINE__, context);
    return;
  }
  tmTxnDesc* txn = nullptr;
  if (!HtBeginPageTxn(&txn, stream, context, __FILE__, __LINE__)) return;
  TaskDescriptor task;
  int rc = idTaskQuery(txn, context->items->text, &task);
  if (rc != 0) {
    tmEnd(txn);
    ReportError(nullptr, "idTaskQuery", rc, stream, __FILE__, __LINE__, context);
    return;
  }
  ClassDescriptor cls;
  std::memset(&cls, 0, sizeof cls);
  if (task.className[0] != '\0') {
    rc = idClassQuery(txn, task.className, &cls);
    if (rc != 0) {
      tmEnd(txn);
      ReportError(nullptr, "idClassQuery", rc, stream, __FILE__, __LINE__, context);
      return;
    }
  }
  idTaskMember* members = nullptr;
  rc = idTaskQueryMembers(txn, task.name, task.className, &members);
  if (rc != 0) {
    tmEnd(txn);
    ReportError(nullptr, "idTaskQueryMembers", rc, stream, __FILE__, __LINE__, context);
    return;
  }
  bool subTasks = false;
  int mode = -1;  // 1 object operations, 0 class operations
  for (idTaskMember* m = members; m != nullptr; m = m->next) {
    int isObject = 0;
    if (m->kind == 14) {
      subTasks = true;
    } else {
      rc = idIsObjectOp(txn, task.className, m->name, &isObject);
      if (rc != 0) {
        tmEnd(txn);
        FreeTaskMembers(members);
        ReportError(nullptr, "idIsObjectOp", rc, stream, __FILE__, __LINE__, context);
        return;
      }
    }
    if (mode < 0) mode = isObject;
    else if (mode != isObject) {
      OUT_DIAG("Task members for task %s have inconsistent object/class types.~", task.name);
      tmEnd(txn);
      FreeTaskMembers(members);
      ReportError(nullptr, "HtExpandTask", 2, stream, __FILE__, __LINE__, context);
      return;
    }
  }
  if (subTasks) {
    ExpandTaskSubTasks(txn, context, stream, &task, members);
    tmEnd(txn);
    FreeTaskMembers(members);
    return;
  }
  tmEnd(txn);
  auto pushClass = [&]() {
    if (HtPushContextItem(context, HT_ITEM_CLASS, cls.name) == 0) return true;
    ReportError("OUT OF MEMORY~", "OUT OF MEMORY~", 1, stream, __FILE__, __LINE__, context);
    return false;
  };
  if (members == nullptr) {
    if (task.className[0] == '\0') {
      OUT_DIAG("Task members for task %s do not exist.~", task.name);
      ReportError(nullptr, "HtExpandTask", 2, stream, __FILE__, __LINE__, context);
      return;
    }
    if (cls.singleObject && cls.singleOperation) HtDestroyContextItem(HtPopContextItem(context));
    if (pushClass()) HtExpandClass(context, stream, nullptr);
    return;
  }
  bool objectMode = mode == 1;
  HtContextItem* behind = context->items->next;
  if (objectMode && (behind == nullptr || behind->kind != HT_ITEM_OBJECT) &&
      (!cls.singleObject || task.className[0] == '\0')) {
    if (pushClass()) HtExpandClass(context, stream, &task);
    FreeTaskMembers(members);
    return;
  }
  HtDestroyContextItem(HtPopContextItem(context));
  HtContext* opContext = context;
  HtContext* copy = nullptr;
  if ((objectMode && cls.singleObject) ||
      (!objectMode && (context->items == nullptr || context->items->kind != HT_ITEM_CLASS))) {
    copy = HtCopyContextBase(context);
    if (copy == nullptr || HtPushContextItem(copy, HT_ITEM_CLASS, cls.name) != 0) {
      HtDestroyContext(&copy);
      FreeTaskMembers(members);
      ReportError("OUT OF MEMORY~", "OUT OF MEMORY~", 1, stream, __FILE__, __LINE__, context);
      return;
    }
    opContext = copy;
  }
  OpParmDescriptor* parms = nullptr;
  std::string opHelp;
  rc = GetTaskOperationList(opContext, stream, &task, members, &parms, &opHelp);
  HtDestroyContext(&copy);
  FreeTaskMembers(members);
  if (rc != 0) {
    ReportError("Error generating the task operations~", "Error generating the task operations~", rc, stream,
                __FILE__, __LINE__, context);
    return;
  }
  std::string title = Msg(task.title);
  if (objectMode && !cls.singleObject && context->items != nullptr)
    title += std::string(" : ") + context->items->text;
  std::string help = task.help[0] != '\0' ? std::string(task.help) + ".html" : opHelp;
  HtHeaderText(stream, title.c_str(), context->name, task.icon[0] != '\0' ? task.icon : nullptr, "ORVASERV.GIF", 0,
               context->frames, help.c_str(), context->imageBase);
  if (!cls.singleObject)
    while (context->items != nullptr && context->items->kind != HT_ITEM_GROUP)
      HtDestroyContextItem(HtPopContextItem(context));
  if (context->items == nullptr) HtPushContextItem(context, HT_ITEM_GROUP, "TASKS");
  int proxy = context->proxyMode;
  context->proxyMode = 0;
  std::string back = HtUrlOf(context);
  context->proxyMode = proxy;
  GenerateForm(stream, opContext == context ? context : context, back.c_str(), parms, 0);
}

}  // namespace ht
