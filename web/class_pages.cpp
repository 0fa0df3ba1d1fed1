// The class page (the objects of a class, one row each, and the class's
// operations) and the object page (one object's attributes, its text lines,
// the classes a complex class contains and the object's operations). Every
// URL on them is the request's context with items pushed for the moment, so a
// link carries the whole path by which the object was reached. Every text
// from a table or a definition is escaped before it enters the page; a link
// column's value becomes a link only when it is a relative, http or https
// address.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "web/ht_int.h"
#include "web/id.h"

namespace ht {

namespace {

using Texts = std::vector<std::string>;

// Goes through c_str(), so a text with an embedded zero byte is escaped only up to that byte.
std::string E(const std::string& text) { return HtEscape(text.c_str()); }

// Copies a null-terminated array of C strings into owned strings, so the source may be freed
// straight afterwards. A null list gives an empty vector, the same result as a list without
// entries.
Texts FromList(slist list) {
  Texts out;
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) out.emplace_back(list[i]);
  return out;
}

// Releases the list with a single PK_FREE and does not free the entries one by one. The pointer is
// then set to null, so a second call on it does nothing and it can start a new list with
// AddString.
void FreeList(slist* list) {
  if (*list != nullptr) PK_FREE(*list);
  *list = nullptr;
}

// A table column without a value can arrive as an empty string or as the text <NULL>; the link and
// marker columns treat both as absent.
bool Missing(const std::string& v) { return v.empty() || v == "<NULL>"; }

// The context's URL without items and without the proxy.
std::string BareBase(HtContext* context) {
  // The items are unhooked for the one HtUrlOf call and put back afterwards, not freed. Any return
  // added between these lines would leave the context without its path and lose the items.
  HtContextItem* items = context->items;
  int proxy = context->proxyMode;
  context->items = nullptr;
  context->proxyMode = 0;
  std::string url = HtUrlOf(context);
  context->items = items;
  context->proxyMode = proxy;
  return url + "/";
}

// A link of an object page or a link column: accepted only as a relative
// address or an http or https one.
bool SafeLink(const std::string& link) {
  if (link.compare(0, 7, "http://") == 0 || link.compare(0, 8, "https://") == 0) return true;
  // An address starting with two slashes has no scheme but still names another host, so it does
  // not count as relative.
  if (link.compare(0, 2, "//") == 0) return false;
  size_t colon = link.find(':');
  size_t slash = link.find('/');
  // A colon before the first slash, or with no slash at all, marks a scheme: mailto:x is refused,
  // while a/b:c passes because its colon lies inside the path.
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return false;
  for (unsigned char c : link)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The link with the administrator prefix of this request appended.
std::string LinkWithPrefix(HtContext* context, const std::string& link, bool servers) {
  std::string out = link;
  // One trailing slash is dropped so that the link and the request's URL appended next do not meet
  // in a double slash.
  if (!out.empty() && out.back() == '/') out.pop_back();
  out += BareBase(context);
  // For class SERVERS the whole base URL stays. For other classes everything from the last /BITS
  // on is cut, including the slash BareBase added; without a /BITS the text stays whole.
  if (!servers) {
    size_t bits = out.rfind("/BITS");
    if (bits != std::string::npos) out.erase(bits);
  }
  return out;
}

// The node whose object page leads here (the object of class NODES in the
// path), for the operations an owner may run; empty when there is none.
std::string GetNodeName(HtContext* context) {
  // The list runs from the innermost item outwards, so an object's class is the item after it. The
  // loop stops at the last item because that one has no class behind it, and the innermost
  // matching node wins.
  for (HtContextItem* i = context->items; i != nullptr && i->next != nullptr; i = i->next)
    if (i->kind == HT_ITEM_OBJECT && i->next->kind == HT_ITEM_CLASS && std::strcmp(i->next->text, "NODES") == 0)
      return i->text;
  return std::string();
}

// Type 1 operations belong to object pages and all other types to class pages.
// GenerateOpSelectionList uses a narrower choice for pages with frames, so a new type has to be
// considered in both places.
bool Shown(const OpDescriptor* op, bool objectPage) {
  return objectPage ? op->type == 1 : op->type != 1;
}

// The bar of operations under a page without frames.
void OperationBar(OutputStream* stream, HtContext* context, OpDescriptor* ops, bool objectPage) {
  // A first pass over the shown operations settles the layout before anything is written, because
  // the opening tag depends on it. One icon is enough for a table, as are long titles: three
  // titles of 25 characters make 75, more than 70, while two make 50 and stay on one line between
  // bars.
  size_t titles = 0;
  bool table = false;
  int count = 0;
  for (OpDescriptor* o = ops; o != nullptr; o = o->next) {
    if (!Shown(o, objectPage)) continue;
    ++count;
    titles += Msg(o->title).size();
    if (o->icon[0] != '\0') table = true;
  }
  // Without an operation to show, not even the opening tag or bracket is written.
  if (count == 0) return;
  if (titles > 70) table = true;
  outPrintf(stream, table ? "<center>\n<table border=0>\n<tr>\n" : "<center>\n[|");
  bool first = true;
  for (OpDescriptor* o = ops; o != nullptr; o = o->next) {
    if (!Shown(o, objectPage)) continue;
    if (!first) {
      if (table) outPrintf(stream, "</tr>~<tr>~");
      else outPrintf(stream, "|");
    }
    first = false;
    // The operation is pushed just long enough to build its URL and popped again at once, so the
    // next operation starts from the page's own path instead of nesting under this one.
    if (HtPushContextItem(context, HT_ITEM_OPERATION, o->name) != 0) {
      outPrintf(stream, "OUT OF MEMORY~");
      return;
    }
    std::string url = E(HtUrlOf(context));
    HtDestroyContextItem(HtPopContextItem(context));
    std::string title = E(Msg(o->title));
    if (table) {
      outPrintf(stream, "<td valign=\"top\">");
      // The image is left out when the icon is not served, but its cell is still written, which
      // keeps the titles in one column.
      if (HtImageServed(o->icon))
        outPrintf(stream, "<A HREF=%s><img src=\"%s/%s\" border=0 alt=\"%s\" height=20 width=20>%s</A>", url.c_str(),
                  E(context->imageBase).c_str(), E(o->icon).c_str(), "", "");
      outPrintf(stream, "</td>~<td valign=\"top\">");
      outPrintf(stream, "<A HREF=%s>%s</A>", url.c_str(), title.c_str());
      outPrintf(stream, "</td>");
    } else {
      outPrintf(stream, "<A HREF=%s>%s</A>", url.c_str(), title.c_str());
    }
    outPrintf(stream, "~");
  }
  outPrintf(stream, table ? "</tr>~</table>~" : "]~");
}

// The two-frame set of an operation frame over an object frame.
void FrameSet(OutputStream* stream, HtContext* context) {
  outPrintf(stream, "Content-type: text/html~~");
  outPrintf(stream, "<HEAD></HEAD>~");
  outPrintf(stream, "<FRAMESET ROWS=\"43,*\" border=\"0\" frameborder=\"0\" >~");
  // HtUrlOf is called once with each flag set, so the two frames get different URLs for the same
  // path. Each flag is cleared right after its URL, otherwise the second frame's URL would carry
  // both.
  context->operationFrame = 1;
  outPrintf(stream,
            "  <FRAME src=\"%s\" name=\"operationframe\"scrolling=\"no\" marginwidth=\"0\" marginheight=\"0\" >~",
            E(HtUrlOf(context)).c_str());
  context->operationFrame = 0;
  context->objectFrame = 1;
  outPrintf(stream, "  <FRAME src=\"%s\" marginheight=\"0\" name=\"objectframe\">~", E(HtUrlOf(context)).c_str());
  context->objectFrame = 0;
  outPrintf(stream, "</FRAMESET>~");
}

// Reads the operations for an administrator, passing null when the context has no name. The class
// page passes the class name as the object name too, and the node comes from the path. The caller
// frees the list with idClassFreeOpList.
int ReadOps(tmTxnDesc* txn, HtContext* context, const char* className, const char* objectName, OpDescriptor** ops) {
  std::string node = GetNodeName(context);
  return idClassQueryOps(txn, context->name[0] != '\0' ? context->name : nullptr, className, objectName,
                         node.c_str(), ops);
}

void LogicError(OutputStream* stream, int line) { outPrintf(stream, "Server Logic Error %s(%d).~", __FILE__, line); }

}  // namespace

// Completes a help file name; null or empty gives an empty string. With always set, .html is added
// unless the name already contains it; otherwise only when the name has no dot. So guide.htm stays
// as it is in the second case and becomes guide.htm.html in the first.
std::string HelpName(const char* help, bool always) {
  if (help == nullptr || help[0] == '\0') return std::string();
  std::string h = help;
  if (always ? h.find(".html") == std::string::npos : h.find('.') == std::string::npos) h += ".html";
  return h;
}

// Builds the list of object names in the path, outermost first, for the queries that need an
// object's parents. The caller releases it. Null means either that the path holds no object or
// that memory ran out. On an object page the last entry is the page's own object.
char** HtContext2ParentList(HtContext* context) {
  std::vector<const char*> names;
  for (HtContextItem* i = context->items; i != nullptr; i = i->next)
    if (i->kind == HT_ITEM_OBJECT) names.push_back(i->text);
  slist list = nullptr;
  // The context is walked from the innermost item outwards, so the names are added in reverse: a
  // path of node A, then file space B, is collected as B, A and returned as A, B.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    slist grown = AddString(*it, list);
    if (grown == nullptr) {
      // The list built so far still belongs to this function when AddString fails, so it is freed
      // before giving up.
      if (list != nullptr) PK_FREE(list);
      return nullptr;
    }
    list = grown;
  }
  return list;
}

// Writes the page of the operation frame: a selection list whose choice loads the operation's URL
// into the parent window, replacing the frame set. It sends its own content type and head, so
// nothing may be written to the stream before it in that request.
void GenerateOpSelectionList(OutputStream* stream, HtContext* context, OpDescriptor* ops, int classMode,
                             int managed) {
  outPrintf(stream, "Content-type: text/html~~");
  outPrintf(stream, "<HEAD></HEAD>~");
  outPrintf(stream, "<body bgcolor=#FFFFFF>~");
  outPrintf(stream, "<BASE TARGET=\"display\">~");
  // Class pages offer types 0 and 2. Object pages offer type 1, plus type 3 for a managed object
  // or type 4 for one that is not.
  auto shown = [&](const OpDescriptor* o) {
    if (classMode) return o->type == 0 || o->type == 2;
    return o->type == 1 || (managed ? o->type == 3 : o->type == 4);
  };
  bool any = false;
  for (OpDescriptor* o = ops; o != nullptr; o = o->next) any = any || shown(o);
  // The head and body have already gone out, so the frame stays blank when no operation applies.
  if (!any) return;
  outPrintf(stream, "<center><table border=0 cellpadding=0 cellspacing=3>~<tr>~<td valign=\"top\">~<FORM>~");
  outPrintf(stream, "<SELECT NAME=\"thislocation\" SIZE=1 onChange=\"");
  outPrintf(stream, "parent.location=this.options[this.selectedIndex].value");
  outPrintf(stream, "\">~");
  // The first entry is a label, selected from the start. Browsers raise onChange only when the
  // selection changes, so without it the first real operation could not be chosen directly.
  outPrintf(stream, "<OPTION SELECTED VALUE=\"operations\">%s~", E(Msg(20055)).c_str());
  // The operation frame loads the object frame's URLs: the items of an
  // operation frame's own URL are those of the page.
  for (OpDescriptor* o = ops; o != nullptr; o = o->next) {
    if (!shown(o)) continue;
    if (HtPushContextItem(context, HT_ITEM_OPERATION, o->name) != 0) {
      outPrintf(stream, "OUT OF MEMORY~");
      return;
    }
    std::string url = HtUrlOf(context);
    // Popped before the option is written, so that every option's URL has just one operation on
    // top of the page's path.
    HtDestroyContextItem(HtPopContextItem(context));
    outPrintf(stream, "<OPTION VALUE=\"%s\">%s~", E(url).c_str(), E(Msg(o->title)).c_str());
  }
  outPrintf(stream, "</SELECT>~</td>~</table>~");
}

namespace {

// The object list of a class page: the parent objects given, the parent
// classes, the objects (each a row of the parents and its key), and their
// descriptions, links, profile markers and column headings.
struct ClassListing {
  HtContext* context;
  OutputStream* stream;
  // Null for an ordinary class page. Otherwise the head prefers the task's own title, icon and
  // help, and each row's URL ends in the task.
  TaskDescriptor* task;
  // The class, name and help are references, so the caller's objects must outlive the listing;
  // ListObjects keeps it as a local for that reason.
  const ClassDescriptor& cls;
  const std::string& name;
  const std::string& help;
  // These are flat lists. list holds p + 1 entries per object, its parents and then its key; descs
  // holds count entries per object; linkTexts and markers hold one. headings is indexed like the
  // shown columns, beginning with the parent classes.
  Texts given{}, parentNames{}, list{}, descs{}, linkTexts{}, markers{}, headings{};
  size_t p = 0;      // parent classes
  // Parents below this index are fixed by the path and appear in the title, so they get no column.
  size_t g = 0;      // the first parent class shown
  size_t count = 0;  // descriptions per object

  void PageHead();
  void Headings();
  bool Row(size_t r);
  bool Table();
};

void ClassListing::PageHead() {
  // The parents go into the title only when the class has parent classes and the path supplies
  // some of them. A task page keeps the task's title even then.
  if (!given.empty() && p > 0 && task == nullptr) {
    std::string title = Msg(cls.title) + " :";
    for (const std::string& n : given) title += " " + n;
    HtHeaderText(stream, title.c_str(), context->name, cls.classIcon, "ORVASERV.GIF", 0, context->frames,
                 help.c_str(), context->imageBase);
    if (context->frames) outPrintf(stream, "<BASE TAGET=\"display\">~<FONT FACE=ARIAL>~");
  } else if (task != nullptr) {
    // The task's icon and help win over the class's when they are not empty.
    HtHeader(stream, task->title, context->name, task->icon[0] != '\0' ? task->icon : cls.classIcon, "ORVASERV.GIF",
             0, context->frames, task->help[0] != '\0' ? task->help : help.c_str(), context->imageBase);
    if (context->frames) outPrintf(stream, "<FONT FACE=ARIAL>~");
    if (task->intro > 0) {
      outPrintf(stream, "</font><P>");
      Put(stream, E(Msg(task->intro)));
      outPrintf(stream, "<hr noshade color=#CCCCCC>~<FONT FACE=ARIAL>~");
    }
  } else {
    HtHeader(stream, cls.title, context->name, cls.classIcon, "ORVASERV.GIF", 0, context->frames, help.c_str(),
             context->imageBase);
    if (context->frames) outPrintf(stream, "<FONT FACE=ARIAL>~");
  }
}

// Writes the heading cells in the order in which Row writes its cells: icon, link, parents and key
// parts with descriptions, marker. A column added to one must be added at the same place in the
// other.
void ClassListing::Headings() {
  if (headings.empty()) return;
  // The empty cell stands over the icon column, which has no heading text.
  outPrintf(stream, "<tr>~<th></th>~");
  if (!linkTexts.empty()) outPrintf(stream, "<th bgcolor=\"#FFDEAD\">%s</th>~", E(Msg(20057)).c_str());
  // Starts at g, because the parents fixed by the path have no cells in the rows.
  for (size_t h = g; h < headings.size(); ++h)
    outPrintf(stream, "<th bgcolor=\"#FFDEAD\" %s>%s</th>~", "", E(headings[h]).c_str());
  if (!markers.empty()) outPrintf(stream, "<th bgcolor=\"#FFDEAD\">%s</th>~", E(Msg(20056)).c_str());
  outPrintf(stream, "</tr>~");
}

// One object's row, its URL made from the context with its parents and
// itself pushed (and taken off again): false when out of memory.
bool ClassListing::Row(size_t r) {
  const size_t stride = p + 1;
  // Rows lie one after another in list. With one parent class the stride is 2, so row 2 starts at
  // entry 4: entry 4 is the parent and entry 5 the key.
  const std::string* row = &list[r * stride];
  const std::string& key = row[p];
  outPrintf(stream, "<tr>~");
  // The page's class sits on top of the path, but the row's parents belong beneath it. It is taken
  // off, the missing parents are pushed, and it is put back on top.
  HtContextItem* classItem = HtPopContextItem(context);
  int pushed = 0;
  bool ok = true;
  // Parents below g are already in the path. With two parent classes and one given, only the
  // second is pushed, as a class and an object, which makes pushed 2.
  for (size_t j = g; j < p && ok; ++j) {
    ok = HtPushContextItem(context, HT_ITEM_CLASS, parentNames[j].c_str()) == 0 &&
         HtPushContextItem(context, HT_ITEM_OBJECT, row[j].c_str()) == 0;
    pushed += 2;
  }
  // The popped class item is linked back by hand, which needs no memory and so cannot fail.
  if (classItem != nullptr) {
    classItem->next = context->items;
    context->items = classItem;
  }
  ok = ok && HtPushContextItem(context, HT_ITEM_OBJECT, key.c_str()) == 0;
  ok = ok && (task == nullptr || HtPushContextItem(context, HT_ITEM_TASK, task->name) == 0);
  if (!ok) {
    outPrintf(stream, "OUT OF MEMORY~");
    return false;
  }
  // Built once while the full path is on the context; the icon, every parent cell and every key
  // part link to this same URL.
  std::string url = E(HtUrlOf(context));
  outPrintf(stream, "<td valign=\"middle\">~");
  if (HtImageServed(cls.objectIcon))
    outPrintf(stream, "<A HREF=%s><img src=\"%s/%s\" border=0 alt=\"%s\" height=20 width=20>%s</A>", url.c_str(),
              E(context->imageBase).c_str(), E(cls.objectIcon).c_str(), E(key).c_str(), "");
  outPrintf(stream, "</td>~");
  if (!linkTexts.empty()) {
    std::string link = r < linkTexts.size() ? linkTexts[r] : std::string();
    // An absent link, one of fewer than two characters or one that SafeLink refuses leaves an
    // empty cell, so the later columns still stand under their headings.
    if (Missing(link) || link.size() < 2 || !SafeLink(link)) {
      outPrintf(stream, "<td></td>~");
    } else {
      std::string target = LinkWithPrefix(context, link, name == "SERVERS");
      outPrintf(stream, "<td align=\"center\" valign=\"middle\">~");
      outPrintf(stream, "<a href=\"%s\" target=\"_top\">%s</a>~", E(target).c_str(), E(Msg(20049)).c_str());
      outPrintf(stream, "</td>~");
    }
  }
  for (size_t j = g; j < p; ++j)
    outPrintf(stream, "<td valign=\"middle\">~<A HREF=%s>%s</A></td>~", url.c_str(), E(row[j]).c_str());
  // A key made of several parts is joined by commas and gets one cell per part: A,B gives the
  // cells A and B. An empty key still gives one cell, because the loop writes before it looks for
  // the end.
  size_t start = 0;
  for (;;) {
    size_t comma = key.find(',', start);
    std::string part = key.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    outPrintf(stream, "<td valign=\"middle\">~<A HREF=%s>%s</A></td>~", url.c_str(), E(part).c_str());
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The descriptions of object r start at r * count: with three per object, row 2 has entries 6 to
  // 8. A list that is too short or an empty entry gives a blank cell.
  for (size_t j = r * count; j < r * count + count; ++j) {
    if (j < descs.size() && !descs[j].empty()) {
      outPrintf(stream, "<td valign=\"middle\">~");
      Put(stream, E(descs[j]));
      outPrintf(stream, "</td>~");
    } else {
      outPrintf(stream, "<td> </td>~");
    }
  }
  // Table empties markers when no object has one, and this test then drops the column in step with
  // Headings.
  if (!markers.empty()) {
    if (r >= markers.size() || Missing(markers[r])) {
      outPrintf(stream, "<td></td>~");
    } else {
      outPrintf(stream, "<td align=\"center\" valign=\"middle\">~");
      outPrintf(stream, "<span title=\"%s\">&bull;</span> ", E(Msg(20052)).c_str());
      Put(stream, E(Msg(23401)));
      outPrintf(stream, "</td>~");
    }
  }
  outPrintf(stream, "</tr>~");
  // Undoes the pushes in reverse order: task, object, then the class lifted off so that the
  // parents beneath it can be destroyed, and the class linked back. The next row relies on finding
  // the path exactly as this one did.
  if (task != nullptr) HtDestroyContextItem(HtPopContextItem(context));
  HtDestroyContextItem(HtPopContextItem(context));
  classItem = HtPopContextItem(context);
  for (int j = 0; j < pushed; ++j) HtDestroyContextItem(HtPopContextItem(context));
  if (classItem != nullptr) {
    classItem->next = context->items;
    context->items = classItem;
  }
  return true;
}

// The page head and the table of objects (or the note that there are
// none): false when out of memory.
bool ClassListing::Table() {
  PageHead();
  // Each object takes p + 1 entries, so eight entries with one parent class are four rows.
  size_t rows = list.size() / (p + 1);
  if (rows == 0) {
    outPrintf(stream, "<P><center>%s</center>~", E(Msg(20021)).c_str());
    return true;
  }
  outPrintf(stream, "<table border=0 cellpadding=\"3\" cellspacing=\"3\" rules=\"groups\" >~");
  bool anyMarker = false;
  // Must come before Headings, since the heading and the row cells both decide on the marker
  // column by whether markers is empty.
  for (const std::string& m : markers) anyMarker = anyMarker || !Missing(m);
  if (!anyMarker) markers.clear();
  Headings();
  for (size_t r = 0; r < rows; ++r)
    if (!Row(r)) return false;
  outPrintf(stream, "</table><P>~");
  return true;
}

// A class of a single object (its page is the object's) or a single
// operation (its page is the operation's): true when the page was served.
bool ExpandSingle(HtContext* context, OutputStream* stream, tmTxnDesc* txn, const ClassDescriptor& cls,
                  const std::string& name, int operationFrame, int objectFrame) {
  // Returning false leaves the transaction open for the caller to go on with; returning true means
  // it has ended and the page is written. A class flagged both single object and single operation
  // is handled as a single operation.
  if (cls.singleObject && !cls.singleOperation) {
    slist objects = nullptr;
    int rc = idClassQueryObjects(txn, name.c_str(), nullptr, nullptr, 1, &objects, nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
    if (rc != 0) {
      tmEnd(txn);
      ReportError(nullptr, "idClassQueryObjects", rc, stream, __FILE__, __LINE__, context);
      return true;
    }
    Texts list = FromList(objects);
    FreeList(&objects);
    // With no object there is nothing to expand, so the normal class page is shown, in the same
    // transaction.
    if (list.empty()) return false;
    // Ended here because HtExpandObject begins a transaction of its own.
    tmEnd(txn);
    if (HtPushContextItem(context, HT_ITEM_OBJECT, list[0].c_str()) != 0) {
      outPrintf(stream, "OUT OF MEMORY~");
      return true;
    }
    // HtExpandClass cleared these flags. They are put back so that HtExpandObject knows which
    // frame it is filling; without them it would answer a frame's request with another frame set.
    context->operationFrame = operationFrame;
    context->objectFrame = objectFrame;
    HtExpandObject(context, stream);
    return true;
  }
  if (!cls.singleOperation) return false;
  OpDescriptor* ops = nullptr;
  int rc = ReadOps(txn, context, name.c_str(), name.c_str(), &ops);
  tmEnd(txn);
  if (rc != 0) {
    ReportError(nullptr, "idClassQueryOps", rc, stream, __FILE__, __LINE__, context);
    return true;
  }
  if (ops != nullptr) {
    // The push reads the name out of the list, so the list is freed only afterwards. Just the
    // first operation is used.
    int pushed = HtPushContextItem(context, HT_ITEM_OPERATION, ops->name);
    idClassFreeOpList(&ops);
    if (pushed != 0) {
      outPrintf(stream, "OUT OF MEMORY~");
      return true;
    }
    HtExpandOperation(context, stream);
    return true;
  }
  // With no operation available, the page is only a head, titled with message 20023, and a
  // trailer.
  HtHeader(stream, 20023, context->name, nullptr, "ORVASERV.GIF", 0, context->frames, nullptr, context->imageBase);
  HtTrailer(stream, context, nullptr);
  return true;
}

// The lists a class page reads, freed together.
struct ClassLists {
  slist objects = nullptr, parentClasses = nullptr, descriptions = nullptr, links = nullptr, profiles = nullptr,
        remarks = nullptr;
  char** parents = nullptr;
  // Runs on every way out of HtExpandClass once the lists exist, so its early returns need no
  // cleanup of their own. The texts shown were copied by FromList and do not depend on these
  // lists.
  ~ClassLists() {
    FreeList(&objects);
    FreeList(&parentClasses);
    FreeList(&descriptions);
    FreeList(&links);
    FreeList(&profiles);
    FreeList(&remarks);
    FreeList(&parents);
  }
};

// The class's objects under the parents of the context, as a table: false
// when the page has ended (the transaction ended).
bool ListObjects(HtContext* context, OutputStream* stream, TaskDescriptor* task, tmTxnDesc* txn,
                 const ClassDescriptor& cls, const std::string& name, const std::string& help, ClassLists& l) {
  // Managed objects are included unless the task's definition says otherwise.
  int allowed = 1;
  if (task != nullptr && idTaskAllowsManagedObjects(txn, task->name, &allowed) != 0) {
    LogicError(stream, __LINE__);
    tmEnd(txn);
    return false;
  }
  int count = 0;
  int rc = idClassQueryObjects(txn, name.c_str(), l.parents, &l.parentClasses, allowed, &l.objects, &count,
                               &l.descriptions, &l.links, &l.profiles, &l.remarks);
  if (rc != 0) {
    tmEnd(txn);
    ReportError(nullptr, "idClassQueryObjects", rc, stream, __FILE__, __LINE__, context);
    return false;
  }
  ClassListing t{context, stream, task, cls, name, help};
  t.given = FromList(l.parents);
  t.parentNames = FromList(l.parentClasses);
  t.p = t.parentNames.size();
  // The path may hold more objects than the class has parent classes; the outermost surplus goes.
  // With A, B, C given and two parent classes, one entry is erased and B, C remain, matching the
  // parent classes by position.
  if (t.p < t.given.size())
    t.given.erase(t.given.begin(), t.given.begin() + static_cast<long>(t.given.size() - t.p));
  // After the trimming, the number of given parents is also the index of the first one to show:
  // with three parent classes and one given, columns 1 and 2 appear.
  t.g = t.p == 0 ? 0 : t.given.size();
  t.list = FromList(l.objects);
  t.descs = FromList(l.descriptions);
  t.linkTexts = FromList(l.links);
  t.markers = FromList(l.profiles);
  t.headings = FromList(l.remarks);
  t.count = static_cast<size_t>(count);
  if (!t.Table()) {
    tmEnd(txn);
    return false;
  }
  // The transaction stays open on success, as the caller still reads the operations in it.
  return true;
}

}  // namespace

// Serves the page for the class on top of the path, so the context must have at least one item. A
// request with frames comes through here three times: once for the frame set and once for each
// frame, told apart by the two flags.
void HtExpandClass(HtContext* context, OutputStream* stream, TaskDescriptor* task) {
  const char* className = context->items->text;
  TRACE(TR_HT, "Expanding Class: %s\n", className);
  int operationFrame = context->operationFrame;
  int objectFrame = context->objectFrame;
  // The flags are kept in locals and cleared in the context, so that the links built for this page
  // lead to full pages and not to one frame of them.
  context->operationFrame = 0;
  context->objectFrame = 0;
  tmTxnDesc* txn = nullptr;
  if (!HtBeginPageTxn(&txn, stream, context, __FILE__, __LINE__)) return;
  ClassDescriptor cls;
  int rc = idClassQuery(txn, className, &cls);
  // Return code 4 means that no such class is defined and gives the not-found page; any other
  // failure is reported as an error.
  if (rc == 4) {
    tmEnd(txn);
    HtDocumentNotFound(stream);
    return;
  }
  if (rc != 0) {
    tmEnd(txn);
    ReportError(nullptr, "idClassQuery", rc, stream, __FILE__, __LINE__, context);
    return;
  }
  std::string name = cls.name;
  // From here on the transaction is still open; when ExpandSingle returns true it has already
  // ended it.
  if (ExpandSingle(context, stream, txn, cls, name, operationFrame, objectFrame)) return;
  std::string help = HelpName(cls.classHelp, false);
  // True only for the outer request of a browser with frames, the one that must be answered with
  // the frame set.
  bool frameSet = context->frames && !operationFrame && !objectFrame;
  ClassLists lists;
  if (cls.openAction[0] != '\0') {
    if (frameSet) {
      // The frame set needs nothing more from the database, and each frame's request begins its
      // own transaction.
      tmEnd(txn);
      FrameSet(stream, context);
      return;
    }
    // With frames, the action is run for the object frame alone. The frame set has returned above
    // and the operation frame skips this, so one view of the page runs the command once.
    if (!operationFrame) {
      HtHeader(stream, cls.title, context->name, cls.classIcon, "ORVASERV.GIF", 0, context->frames, help.c_str(),
               context->imageBase);
      outPrintf(stream, "<pre>~");
      // The open action runs under this administrator's own authority.
      HtRunCommands(stream, context->name, {cls.openAction});
      outPrintf(stream, "</pre>~");
      outPrintf(stream, "<hr noshade color=#CCCCCC>~");
    }
  } else if (frameSet && task == nullptr) {
    tmEnd(txn);
    FrameSet(stream, context);
    return;
  } else {
    lists.parents = HtContext2ParentList(context);
    // The operation frame shows no objects, so the query is skipped there, except for a task. When
    // ListObjects returns false it has ended the transaction itself, so nothing more may be done
    // with it here.
    if (!(operationFrame && task == nullptr) && !ListObjects(context, stream, task, txn, cls, name, help, lists))
      return;
  }
  if (!operationFrame) outPrintf(stream, "<hr noshade color=#CCCCCC>~");
  OpDescriptor* ops = nullptr;
  // When the operations cannot be read, the page simply goes without them and is still closed by
  // its trailer.
  if (ReadOps(txn, context, name.c_str(), name.c_str(), &ops) == 0) {
    if (!context->frames) OperationBar(stream, context, ops, false);
    else if (!objectFrame && task == nullptr) GenerateOpSelectionList(stream, context, ops, 1, 0);
    idClassFreeOpList(&ops);
  }
  HtTrailer(stream, context, nullptr);
  outPrintf(stream, "~");
  tmEnd(txn);
}

// Serves the page of the object on top of the path; the item beneath it must be its class. With
// frames, the object frame gets the attributes and contained classes and the operation frame gets
// the selection list; without frames, one page holds both.
void HtExpandObject(HtContext* context, OutputStream* stream) {
  const char* object = context->items->text;
  const char* className = context->items->next != nullptr ? context->items->next->text : "";
  TRACE(TR_HT, "Expanding Object: %s in Class: %s\n", object, className);
  int operationFrame = context->operationFrame;
  int objectFrame = context->objectFrame;
  context->operationFrame = 0;
  context->objectFrame = 0;
  // Answered before any transaction begins, so there is nothing to end on this return.
  if (context->frames && !operationFrame && !objectFrame) {
    FrameSet(stream, context);
    return;
  }
  if (context->items->next == nullptr || context->items->next->kind != HT_ITEM_CLASS) {
    ReportError("Interface error encountered in the Hypertext Engine (%s,%d).~", "Invalid item parent encountered.~",
                0, stream, __FILE__, __LINE__, context);
    return;
  }
  ClassDescriptor cls;
  tmTxnDesc* txn = HtReadClass(stream, context, className, &cls, true, __FILE__, __LINE__);
  // HtReadClass has already written the error or not-found page when it returns null.
  if (txn == nullptr) return;
  int rc = 0;
  std::string key = object;
  char** parents = HtContext2ParentList(context);
  // The object's own key is the last entry of the path's objects.
  Texts all = FromList(parents);
  // The query takes the key separately from the parents, so the list is rebuilt without it: the
  // objects A, B become the parents A with the key B. FreeList leaves parents null, which is where
  // AddString starts afresh.
  if (!all.empty()) all.pop_back();
  FreeList(&parents);
  for (const std::string& n : all) {
    slist grown = AddString(n.c_str(), parents);
    if (grown == nullptr) break;
    parents = grown;
  }
  const bool frames = context->frames != 0;
  // The operation frame skips the head, attributes and contained classes, because
  // GenerateOpSelectionList sends a complete page of its own.
  if (!operationFrame) {
    std::string help = HelpName(cls.objectHelp, false);
    // A class with a single object is titled like the class, since the object's name tells nothing
    // more. Otherwise the title is the class title, the parents from the outermost in, and the
    // key.
    if (cls.singleObject) {
      HtHeader(stream, cls.title, context->name, cls.classIcon, "ORVASERV.GIF", 0, frames, help.c_str(),
               context->imageBase);
    } else {
      std::string title = Msg(cls.title) + " : ";
      for (const std::string& n : all) title += n + " ";
      title += key;
      HtHeaderText(stream, title.c_str(), context->name, cls.objectIcon, "ORVASERV.GIF", 0, frames, help.c_str(),
                   context->imageBase);
    }
    slist names = nullptr, values = nullptr, lines = nullptr;
    // Asks for the attributes and the text lines; null in place of the managed flag, which only
    // the operation frame needs.
    rc = idObjectQueryAttrs(txn, cls.name, key.c_str(), nullptr, parents, &names, &values, &lines);
    if (rc != 0) {
      tmEnd(txn);
      FreeList(&parents);
      ReportError(nullptr, "idObjectQueryAttrs", rc, stream, __FILE__, __LINE__, context);
      return;
    }
    Texts titles = FromList(names);
    Texts vals = FromList(values);
    Texts text = FromList(lines);
    FreeList(&names);
    FreeList(&values);
    FreeList(&lines);
    if (!titles.empty() && !vals.empty()) {
      outPrintf(stream, "<center><table border=0 cellpadding=0 cellspacing=3>~");
      // Titles and values pair up by index. A title beyond the end of the values shows a question
      // mark and an empty value a dash, so the two cases can be told apart on the page.
      for (size_t i = 0; i < titles.size(); ++i) {
        outPrintf(stream, frames ? "<tr>~ <th align=left>%s</th>~" : "<tr>~ <th align=right>%s</th>~",
                  E(titles[i]).c_str());
        if (i >= vals.size()) {
          outPrintf(stream, " <td>?</td>~");
        } else if (vals[i].empty()) {
          outPrintf(stream, " <td>-</td>~");
        } else if (titles[i] == "URL" && SafeLink(vals[i])) {
          std::string link = E(LinkWithPrefix(context, vals[i], std::strcmp(cls.name, "SERVERS") == 0));
          if (frames)
            outPrintf(stream,
                      " <td><a href=\"%s\" target=\"_top\"><font face=airal size=-1 color=#000099>%s</font></a></td>~",
                      link.c_str(), E(vals[i]).c_str());
          else
            outPrintf(stream, " <td><a href=\"%s\">%s</a></td>~", link.c_str(), E(vals[i]).c_str());
        } else {
          outPrintf(stream, frames ? " <td><font face=airal size=-1 color=#000099>" : " <td>");
          Put(stream, E(vals[i]));
          outPrintf(stream, frames ? "</font></td>~" : "</td>~");
        }
        outPrintf(stream, "</tr>~");
      }
      outPrintf(stream, "</table>~</center>");
      // The text lines belong to the attribute table: an object without attributes shows message
      // 20021 instead, even when lines were returned.
      if (!text.empty()) {
        outPrintf(stream, "<P><b>%s</b><p>~", E(Msg(20024)).c_str());
        if (frames) outPrintf(stream, "<font face=airal color=#000099>~");
        outPrintf(stream, "<pre>~");
        for (const std::string& l : text) {
          Put(stream, E(l));
          outPrintf(stream, "~");
        }
        if (frames) outPrintf(stream, "</font>~");
        outPrintf(stream, "</pre>~");
      }
    } else {
      outPrintf(stream, "<P><center>%s</center>~", E(Msg(20021)).c_str());
    }
    if (!cls.notComplex) {
      ClassDescriptor* contained = nullptr;
      if (idClassQueryClasses(txn, cls.name, &contained) != 0) OUT_DIAG("OUT OF MEMORY~");
      if (contained != nullptr) {
        outPrintf(stream, "<hr noshade color=#CCCCCC>~");
        outPrintf(stream, frames ? "<table border=0 cellpadding=0 cellspacing=3>~" : "<UL>~");
        HtContextItem* objectItem = nullptr;
        HtContextItem* classItem = nullptr;
        // For a single object, the object and its class are left out of the links to the contained
        // classes, which shortens their path. The items are only set aside and must go back on
        // before the operations are read, since those need the page's path.
        if (cls.singleObject) {
          objectItem = HtPopContextItem(context);
          classItem = HtPopContextItem(context);
        }
        for (ClassDescriptor* c = contained; c != nullptr; c = c->next) {
          // Pushed only for the URL and destroyed at once, so that the contained classes appear
          // side by side and not nested.
          if (HtPushContextItem(context, HT_ITEM_CLASS, c->name) != 0) break;
          std::string url = E(HtUrlOf(context));
          HtDestroyContextItem(HtPopContextItem(context));
          std::string title = E(Msg(c->title));
          if (frames) {
            outPrintf(stream, "<tr>~<td valign=\"top\">");
            if (HtImageServed(c->classIcon))
              outPrintf(stream, "<IMG SRC=\"%s/%s\" ALT=\"%s\">", E(context->imageBase).c_str(),
                        E(c->classIcon).c_str(), title.c_str());
            outPrintf(stream, "</td>~<td valign=\"top\"><A HREF=%s>%s</A></td>~</tr>~", url.c_str(), title.c_str());
          } else {
            outPrintf(stream, "<LI><A HREF=%s>%s</A>~", url.c_str(), title.c_str());
          }
        }
        // Relinked in the reverse of the order in which they were popped, class first and then
        // object, which puts the object back on top.
        if (classItem != nullptr) {
          classItem->next = context->items;
          context->items = classItem;
        }
        if (objectItem != nullptr) {
          objectItem->next = context->items;
          context->items = objectItem;
        }
        outPrintf(stream, frames ? "</table>~" : "</UL>~");
        idClassFreeClassList(&contained);
      }
    }
    outPrintf(stream, "<hr noshade color=#CCCCCC>~<a name=\"jump\")</a>~");
  }
  OpDescriptor* ops = nullptr;
  if (ReadOps(txn, context, cls.name, key.c_str(), &ops) == 0) {
    // Without frames, the bar shows type 1 operations only; the managed flag matters just for the
    // selection list, so it is queried only there.
    if (!frames) {
      OperationBar(stream, context, ops, true);
    } else if (!objectFrame) {
      int managed = 0;
      // A second query for the managed flag alone, with null for the lists that are not wanted. It
      // still uses parents, which is why that list is freed only at the end.
      rc = idObjectQueryAttrs(txn, cls.name, key.c_str(), &managed, parents, nullptr, nullptr, nullptr);
      if (rc != 0) {
        // The lists here are plain pointers without an owner, so this early return must release
        // the operations and the parents and end the transaction itself.
        idClassFreeOpList(&ops);
        tmEnd(txn);
        FreeList(&parents);
        ReportError(nullptr, "idObjectQueryAttrs", rc, stream, __FILE__, __LINE__, context);
        return;
      }
      GenerateOpSelectionList(stream, context, ops, 0, managed);
    }
    idClassFreeOpList(&ops);
  }
  HtTrailer(stream, context, nullptr);
  outPrintf(stream, "~");
  tmEnd(txn);
  FreeList(&parents);
}

// Begins a page transaction and reads a class definition in it. A returned transaction is open and
// the caller must end it; null means that the transaction is closed and an error page has been
// written. The file and line are the caller's, so a report points at the page that asked.
tmTxnDesc* HtReadClass(OutputStream* stream, HtContext* context, const char* className, ClassDescriptor* cls,
                       bool notFoundPage, const char* file, int line) {
  tmTxnDesc* txn = nullptr;
  if (!HtBeginPageTxn(&txn, stream, context, file, line)) return nullptr;
  int rc = idClassQuery(txn, className, cls);
  if (rc == 0) return txn;
  tmEnd(txn);
  // Return code 4 gives the not-found page only when the caller wants it; otherwise it is reported
  // like any other failure.
  if (rc == 4 && notFoundPage)
    HtDocumentNotFound(stream);
  else
    ReportError(nullptr, "idClassQuery", rc, stream, file, line, context);
  return nullptr;
}

}  // namespace ht
