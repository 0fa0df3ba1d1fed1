// The operation page: an operation's parameters as an HTML form that posts
// to "/COMMANDPOST", where form posting rebuilds the command from the fields.
// Fixed words become hidden fields, the rest input fields, lists, radio
// buttons or a text area; a hidden "$RETURN" carries the page to go back to.
// Every value written into the form is escaped, and a password field is
// always written empty.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "web/ht_int.h"
#include "web/id.h"

namespace ht {

namespace {

std::string E(const std::string& text) { return HtEscape(text.c_str()); }

// The URL of the context with the proxy mode cleared for the moment.
std::string PlainUrl(HtContext* context) {
  int proxy = context->proxyMode;
  context->proxyMode = 0;
  std::string url = HtUrlOf(context);
  context->proxyMode = proxy;
  return url;
}

bool Begins(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

std::string FirstValue(const OpParmDescriptor* p) {
  return p->values != nullptr && p->values[0] != nullptr ? p->values[0] : std::string();
}

std::string TitleOf(const OpParmDescriptor* p) {
  if (p->title == 0 || p->title == 23400) return p->name;
  std::string t = Msg(p->title);
  return t.empty() ? std::string(p->name) : t;
}

void CutAtLastBlank(std::string* title) {
  size_t blank = title->rfind(' ');
  if (blank != std::string::npos) title->erase(blank);
}

}  // namespace

const char* FixDoubleQuotes(const char* text, char* buffer) {
  if (text == nullptr || buffer == nullptr || std::strchr(text, '"') == nullptr) return text;
  char* out = buffer;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '"') {
      std::memcpy(out, "&#34;", 5);
      out += 5;
    } else {
      *out++ = *p;
    }
  }
  *out = '\0';
  return buffer;
}

void HtDisplayFormChoices(OutputStream* stream, int step, int steps, const char* previousUrl, int next,
                          const char* finishUrl, int cancel, int failed) {
  outPrintf(stream, "<table border=\"0\" width=\"100%%\">~");
  outPrintf(stream, "<tr><td colspan=\"6\" width=\"100%%\"><hr noshade color=\"#CCCCCC\"></td></tr>~");
  outPrintf(stream, "<tr><td width=\"100%%\">");
  if (step != 0 || steps != 0) Put(stream, E(Msg(20045, step, steps)));
  else if (failed) Put(stream, "<b>" + E(Msg(20051)) + "</b>");
  else Put(stream, E(Msg(20046)));
  outPrintf(stream, "</td>~");
  auto button = [&](const char* url, const std::string& label) {
    if (url[0] != '\0') {
      outPrintf(stream, "<td><FORM>~");
      outPrintf(stream, "<INPUT TYPE=HIDDEN NAME='loc' VALUE=\"%s\">~", E(url).c_str());
      outPrintf(stream, "<INPUT TYPE=BUTTON VALUE=\"%s\"", E(label).c_str());
      outPrintf(stream, "onClick='self.location=document.forms[0].loc.value' >~");
      outPrintf(stream, "</FORM></td>");
    } else {
      outPrintf(stream, "<td><INPUT TYPE=SUBMIT VALUE=\"%s\"></td>~", E(label).c_str());
    }
  };
  if (previousUrl != nullptr) button(previousUrl, Msg(20043));
  if (next) outPrintf(stream, "<td><INPUT TYPE=SUBMIT VALUE=\"%s\"></td>~", E(Msg(20044)).c_str());
  if (finishUrl != nullptr) button(finishUrl, Msg(step != 0 || steps != 0 ? 20041 : 20007));
  if (cancel) outPrintf(stream, "<td><INPUT TYPE=SUBMIT NAME=%s VALUE=\"%s\"></td>~", "COMMANDCANCEL", E(Msg(20042)).c_str());
  outPrintf(stream, "</tr></table>~");
}

void GenerateForm(OutputStream* stream, HtContext* context, const char* returnUrl, OpParmDescriptor* parms,
                  int intro) {
  if (parms == nullptr) return;
  std::string action = UrlWith(context, "/COMMANDPOST");
  if (intro > 0) {
    outPrintf(stream, "<P>");
    Put(stream, E(Msg(intro)));
    outPrintf(stream, "<hr noshade color=#CCCCCC>~");
  }
  bool proxy = context->proxyMode && context->proxyUrl != nullptr && context->proxyUrl[0] != '\0';
  outPrintf(stream, "<FORM METHOD=\"POST\" ACTION=\"%s\">~", E(proxy ? context->proxyUrl : action).c_str());
  if (proxy) HtInsProxyFormFeild(stream, action.c_str());
  if (returnUrl != nullptr && returnUrl[0] != '\0')
    outPrintf(stream, "<INPUT TYPE=\"HIDDEN\" NAME=\"%s\"  VALUE=\"%s\">~", "$RETURN", E(returnUrl).c_str());
  int position = 0;
  int separator = 0;
  auto literal = [&](const OpParmDescriptor* p) {
    std::string line;
    if (p->format == 1) {
      std::string value = p->values != nullptr ? FirstValue(p) : std::string(p->name);
      line = "<INPUT TYPE=\"HIDDEN\" NAME=\"$PP" + std::to_string(++position) + "\" VALUE=\"" + E(value) + "\">";
    } else {
      line = "<INPUT TYPE=\"HIDDEN\" NAME=\"" + E(p->name) + "\" VALUE=\"" + E(FirstValue(p)) + "\">";
    }
    Put(stream, line + "~");
  };
  auto command = [&](const OpParmDescriptor* p) {
    std::string name = "$COMMAND" + std::to_string(separator++);
    Put(stream, "<INPUT TYPE=\"HIDDEN\" NAME=\"" + name + "\" VALUE=\"" + E(FirstValue(p)) + "\">~");
  };
  OpParmDescriptor* visible = parms;
  for (; visible != nullptr; visible = visible->next) {
    if (visible->type == ID_PARM_LITERAL) literal(visible);
    else if (visible->type == ID_PARM_COMMAND) command(visible);
    else break;
  }
  if (visible == nullptr) {
    outPrintf(stream, "<P>");
    Put(stream, E(Msg(20001)));
    outPrintf(stream, "~<P>");
  } else {
    outPrintf(stream, "<table border=0 cellpadding=0 cellspacing=3>~");
    for (OpParmDescriptor* p = visible; p != nullptr; p = p->next) {
      std::string title = E(TitleOf(p));
      std::string def = p->defaultText != nullptr ? E(p->defaultText) : std::string();
      auto fieldName = [&]() {
        return p->format == 1 ? "$PP" + std::to_string(++position) : E(p->name);
      };
      auto rowStart = [&]() { Put(stream, "<tr>~<th align=\"left\">" + title + "</th>~<td valign=\"top\">"); };
      auto rowEnd = [&]() { outPrintf(stream, "</td>~</tr>~"); };
      std::vector<std::string> values;
      for (int i = 0; p->values != nullptr && p->values[i] != nullptr; ++i) values.emplace_back(p->values[i]);
      int size = p->length < 32 ? p->length : 32;
      switch (p->type) {
        case ID_PARM_LITERAL: literal(p); break;
        case ID_PARM_COMMAND: command(p); break;
        case ID_PARM_INPUT: {
          rowStart();
          std::string name = fieldName();
          Put(stream, "<INPUT NAME=\"" + name + "\" SIZE=" + std::to_string(size) + " MAXLENGTH=" +
                          std::to_string(p->length) + " VALUE=\"" + def + "\" >~");
          rowEnd();
          break;
        }
        case ID_PARM_PASSWORD: {
          rowStart();
          std::string name = fieldName();
          // A password is never written into a page, not even a default.
          Put(stream, "<INPUT TYPE=PASSWORD NAME=\"" + name + "\" SIZE=\"" + std::to_string(size) +
                          "\" MAXLENGTH=\"" + std::to_string(p->length) + "\" VALUE=\"\" >~");
          rowEnd();
          break;
        }
        case ID_PARM_SELLIST: {
          rowStart();
          Put(stream, "<SELECT NAME=\"" + fieldName() + "\">~");
          if (p->defaultText != nullptr) Put(stream, "<OPTION SELECTED VALUE=\"" + def + "\" >" + def + "~");
          for (const std::string& v : values)
            if (p->defaultText == nullptr || v != p->defaultText)
              Put(stream, "<OPTION VALUE=\"" + E(v) + "\">" + E(v) + "~");
          outPrintf(stream, "</SELECT>~");
          rowEnd();
          break;
        }
        case ID_PARM_MULTISELLIST: {
          rowStart();
          bool listed = false;
          for (const std::string& v : values) listed = listed || (p->defaultText != nullptr && v == p->defaultText);
          int lines = static_cast<int>(values.size()) + (p->defaultText != nullptr && !listed ? 1 : 0);
          if (lines > 4) lines = 4;
          if (lines < 1) lines = 1;
          Put(stream, "<SELECT MULTIPLE NAME=\"" + fieldName() + "\" SIZE=" + std::to_string(lines) + ">~");
          if (p->defaultText != nullptr) Put(stream, "<OPTION SELECTED VALUE=\"" + def + "\">" + def + "~");
          for (const std::string& v : values)
            if (p->defaultText == nullptr || v != p->defaultText)
              Put(stream, "<OPTION VALUE=\"" + E(v) + "\" >" + E(v) + "~");
          outPrintf(stream, "</SELECT>~");
          rowEnd();
          break;
        }
        case ID_PARM_RADIO: {
          rowStart();
          if (values.empty()) {
            outPrintf(stream, "<B>INVALID VALUE LIST</B>~");
          } else {
            std::string name = fieldName();
            for (const std::string& v : values)
              Put(stream, "<INPUT TYPE=\"RADIO\" NAME=\"" + name + "\" VALUE=\"" + E(v) + "\" " +
                              (p->defaultText != nullptr && v == p->defaultText ? "checked" : "") + ">" + E(v) + "~");
          }
          rowEnd();
          break;
        }
        case ID_PARM_TEXTEDIT:
          outPrintf(stream, "<tr>~<td colspan=2>~<textarea cols=50 rows=10 name=\"%s\">~", "$TEXTLINES");
          for (const std::string& v : values) Put(stream, E(v) + "~");
          outPrintf(stream, "</textarea>~</td>~</tr>~");
          break;
        case ID_PARM_INFORMATIONAL: Put(stream, "<tr>~<td colspan=2>~" + title + "</td>~</tr>~"); break;
        default: outPrintf(stream, "<B>PARM TYPE NOT SUPPORTED</B>~"); break;
      }
    }
    outPrintf(stream, "</table>~");
  }
  HtDisplayFormChoices(stream, 1, 1, nullptr, 0, "", 1, 0);
  outPrintf(stream, "</form>~</center>");
  HtTrailer(stream, context, nullptr);
  outPrintf(stream, "~");
  idOpParmListFree(&parms);
}

void HtExpandOperation(HtContext* context, OutputStream* stream) {
  HtContextItem* head = context->items;
  if (head == nullptr || head->kind != HT_ITEM_OPERATION) {
    ReportError("Structure error encountered in the Hypertext Engine (%s,%d).~", "Invalid item type encountered.~", 0,
                stream, __FILE__, __LINE__, context);
    return;
  }
  HtContextItem* behind = head->next;
  const char* object = nullptr;
  const char* className = nullptr;
  if (behind != nullptr && behind->kind == HT_ITEM_CLASS) {
    className = behind->text;
  } else if (behind != nullptr && behind->kind == HT_ITEM_OBJECT && behind->next != nullptr &&
             behind->next->kind == HT_ITEM_CLASS) {
    object = behind->text;
    className = behind->next->text;
  }
  if (className == nullptr || className[0] == '\0' || head->text[0] == '\0') {
    ReportError("Structure error encountered in the Hypertext Engine (%s,%d).~", "Invalid item parent encountered.~",
                0, stream, __FILE__, __LINE__, context);
    return;
  }
  std::string operation = head->text;
  if (object != nullptr)
    TRACE(TR_HT, "Expanding OBJECT %s operation %s for class %s \n", object, operation.c_str(), className);
  else
    TRACE(TR_HT, "Expanding CLASS %s operation %s \n", className, operation.c_str());
  ClassDescriptor cls;
  tmTxnDesc* txn = HtReadClass(stream, context, className, &cls, false, __FILE__, __LINE__);
  if (txn == nullptr) return;
  int rc = 0;
  OpDescriptor* ops = nullptr;
  rc = idClassQueryOps(txn, context->name[0] != '\0' ? context->name : nullptr, className,
                       object != nullptr ? object : className, "", &ops);
  if (rc != 0) {
    tmEnd(txn);
    ReportError(nullptr, "idClassQueryOps", rc, stream, __FILE__, __LINE__, context);
    return;
  }
  std::string title;
  std::string help;
  int type = 1;
  for (OpDescriptor* o = ops; o != nullptr; o = o->next)
    if (operation == o->name) {
      title = Msg(o->title);
      type = o->type;
      help = HelpName(o->help, false);
      break;
    }
  idClassFreeOpList(&ops);
  char** parents = HtContext2ParentList(context);
  if (object != nullptr && parents != nullptr) {
    // The operation's own object is not one of its parents.
    int n = 0;
    while (parents[n] != nullptr) ++n;
    if (n > 0) parents = DelString(parents[n - 1], parents);
  }
  OpParmDescriptor* parms = nullptr;
  rc = idOpQueryParms(txn, className, object, operation.c_str(), parents, &parms);
  if (parents != nullptr) PK_FREE(parents);
  if (rc != 0) {
    tmEnd(txn);
    ReportError(nullptr, "idOpQueryParms", rc, stream, __FILE__, __LINE__, context);
    return;
  }
  std::string key = "HELP!";
  if (parms != nullptr) {
    key += parms->name;
    if (parms->next != nullptr) key += std::string("!") + parms->next->name;
  }
  if (type == 1 && !cls.singleObject) {
    int counted = 0;
    bool copy = false, rename = false, run = false, schedule = false;
    bool contributed = false;
    for (OpParmDescriptor* p = parms; p != nullptr; p = p->next) {
      if (p->type == ID_PARM_COMMAND) continue;
      if (p->format != 1 || p->type == ID_PARM_PASSWORD) break;
      ++counted;
      if (counted == 1) {
        copy = std::strcmp(p->name, "COPY") == 0;
        rename = std::strcmp(p->name, "RENAME") == 0;
        run = std::strcmp(p->name, "RUN") == 0;
      }
      if (counted == 2) schedule = std::strcmp(p->name, "SCHEDULE") == 0;
      bool contributes = run ? counted == 2 : counted >= 3;
      if (!contributes) continue;
      std::string text;
      if (p->defaultText != nullptr && p->defaultText[0] != '\0') text = p->defaultText;
      else if (p->values != nullptr && p->values[0] != nullptr) text = p->values[0];
      else text = p->name;
      if (!text.empty() && text[0] == '*') continue;
      if (!contributed) title += " :";
      contributed = true;
      title += " " + text;
    }
    if (copy || rename || Begins(key, "HELP!UPDATE!CLIENTOPT")) CutAtLastBlank(&title);
    if (copy && schedule && counted > 4) CutAtLastBlank(&title);
  }
  HtHeaderText(stream, title.c_str(), context->name, nullptr, "ORVASERV.GIF", 0, context->frames, help.c_str(),
               context->imageBase);
  HtContextItem* taken = HtPopContextItem(context);
  HtContextItem* second = nullptr;
  static const char* const kHigher[] = {"HELP!RENAME",       "HELP!REMOVE",          "HELP!DELETE",
                                        "HELP!DEFINE!DBCOPY", "HELP!DEFINE!LOGCOPY", "HELP!DELETE!DBVOLUME",
                                        "HELP!DELETE!LOGVOLUME", "HELP!UPDATE!CLIENTOPT"};
  bool higher = cls.singleObject && cls.singleOperation;
  for (const char* k : kHigher) higher = higher || Begins(key, k);
  if (higher) second = HtPopContextItem(context);
  std::string back = PlainUrl(context);
  if (second != nullptr) {
    second->next = context->items;
    context->items = second;
  }
  taken->next = context->items;
  context->items = taken;
  outPrintf(stream, "<center>");
  tmEnd(txn);
  GenerateForm(stream, context, back.c_str(), parms, 0);
}

}  // namespace ht
