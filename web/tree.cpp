// The navigation tree: the group MAIN of the interface definitions as an
// indented tree of groups, classes and tasks. The server keeps no state for
// it: every expand or collapse link carries one digit per item (0 leaf, 1
// expanded, 2 collapsed) and the index of the item clicked, and each request
// rebuilds the tree from the definitions and applies the digits. A second,
// scripted form of the tree is built once at start-up.
#include <cstdio>
#include <cstdlib>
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

constexpr int kMaxDepth = 64;

// Keeps a text inline when it fits, else in an allocation of its own.
bool Store(char** field, char* inlineBuffer, size_t size, const char* text) {
  if (text == nullptr) text = "";
  size_t n = std::strlen(text);
  if (n < size) {
    std::memcpy(inlineBuffer, text, n + 1);
    *field = inlineBuffer;
    return true;
  }
  auto* own = static_cast<char*>(PK_ALLOC(n + 1));
  if (own == nullptr) return false;
  std::memcpy(own, text, n + 1);
  *field = own;
  return true;
}

void Append(HtExpHandle* h, ExpItem* item) {
  if (h->last == nullptr) h->first = item;
  else h->last->next = item;
  h->last = item;
}

// The request's tree, built in one read transaction.
struct Builder {
  HtExpHandle* handle;
  OutputStream* stream;
  tmTxnDesc* txn;
  bool startup;  // the start-up list: depth 0, parent names, no last marks
};

int TraverseClass(Builder* b, const std::string& parentPath, const ClassDescriptor& cls, int depth);

int AddClass(Builder* b, const std::string& path, const std::string& parent, const ClassDescriptor& cls, int depth) {
  int state = cls.notComplex ? HT_TREE_LEAF : HT_TREE_COLLAPSED;
  ExpItem* item = AllocExpItem(b->startup ? parent.c_str() : "", path.c_str(), cls.name, cls.classIcon, cls.title,
                               1, b->startup ? 0 : depth, state);
  if (item == nullptr) return -1;
  Append(b->handle, item);
  if (!cls.notComplex) {
    std::string own = path;
    if (!own.empty()) own += "/";
    own += "class/";
    own += cls.name;
    if (TraverseClass(b, own, cls, depth + 1) != 0) {
      OUT_DIAG("Error travsing group.~");
      return -1;
    }
  }
  return 0;
}

int TraverseClass(Builder* b, const std::string& path, const ClassDescriptor& cls, int depth) {
  TRACE(TR_HT, b->startup ? "BuildClassList : %s, %s\n" : "Traverse Class: %s %s\n", path.c_str(), cls.name);
  if (b->handle->last == nullptr || b->handle->last->state == HT_TREE_LEAF) {
    OUT_DIAG("Error expanding complex class.~");
    return -1;
  }
  ClassDescriptor* contained = nullptr;
  if (idClassQueryClasses(b->txn, cls.name, &contained) != 0) {
    OUT_DIAG("Out of memory.~");
    return -1;
  }
  if (b->startup && contained == nullptr) {
    OUT_DIAG("Error expanding complex class.~");
    return -1;
  }
  ExpItem* lastAdded = nullptr;
  for (ClassDescriptor* c = contained; c != nullptr; c = c->next) {
    ExpItem* before = b->handle->last;
    if (AddClass(b, path, cls.name, *c, depth) != 0) {
      idClassFreeClassList(&contained);
      return -1;
    }
    // The class's own item is the one appended right after `before`.
    lastAdded = before != nullptr ? before->next : b->handle->first;
  }
  if (lastAdded != nullptr && !b->startup) lastAdded->last = 1;
  idClassFreeClassList(&contained);
  return 0;
}

int TraverseGroup(Builder* b, const std::string& parentPath, const char* group, int depth) {
  std::string path = parentPath;
  if (!path.empty()) path += "/";
  path += "group/";
  path += group;
  if (b->startup)
    TRACE(TR_HT, "BuildGroupList : (%s,%s)\n", parentPath.c_str(), group);
  else
    TRACE(TR_HT, "Traverse Group: %s %s\n", path.c_str(), group);
  idGroupMember* members = nullptr;
  if (idGroupQueryMembers(b->txn, group, &members) != 0) {
    if (b->startup) outMsgf(4705, group);
    else OUT_DIAG("Error querying id group members.~");
    return -1;
  }
  int rc = 0;
  ExpItem* lastAdded = nullptr;
  for (idGroupMember* m = members; m != nullptr && rc == 0; m = m->next) {
    ExpItem* before = b->handle->last;
    if (m->kind == 0) {
      ExpItem* item = AllocExpItem(b->startup ? group : "", path.c_str(), m->name, m->icon, m->title, 0,
                                   b->startup ? 0 : depth + 1, HT_TREE_COLLAPSED);
      if (item == nullptr) {
        rc = -1;
        break;
      }
      Append(b->handle, item);
      if (TraverseGroup(b, path, m->name, depth + 1) != 0) {
        OUT_DIAG("Error travsing group.~");
        rc = -1;
      }
    } else if (m->kind == 1) {
      ClassDescriptor cls;
      int q = idClassQuery(b->txn, m->name, &cls);
      if (q == 4 && !b->startup) {
        HtDocumentNotFound(b->stream);
        rc = -1;
      } else if (q != 0) {
        OUT_DIAG("Error querying class.~");
        rc = -1;
      } else {
        rc = AddClass(b, path, group, cls, depth + 1);
      }
    } else if (m->kind == 2) {
      ExpItem* item = AllocExpItem(b->startup ? group : "", path.c_str(), m->name, m->icon, m->title, 2,
                                   b->startup ? 0 : depth + 1, HT_TREE_LEAF);
      if (item == nullptr) rc = -1;
      else Append(b->handle, item);
    } else {
      if (b->startup) OUT_DIAG("Invalid Member Type.~");
      else outPrintf(b->stream, "Invalid Member Type.~");
      rc = -1;
    }
    if (rc == 0) lastAdded = before != nullptr ? before->next : b->handle->first;
  }
  FreeGroupMembers(members);
  if (rc == 0 && lastAdded != nullptr && !b->startup) lastAdded->last = 1;
  return rc;
}

HtExpHandle* NewHandle() {
  auto* h = static_cast<HtExpHandle*>(PK_ALLOC(sizeof(HtExpHandle)));
  if (h == nullptr) {
    OUT_DIAG("Out of memory allocating tree expansion handle.~");
    return nullptr;
  }
  std::memset(h, 0, sizeof *h);
  return h;
}

bool SetExpansion(HtExpHandle* h, const std::string& text) {
  if (h->expansion != nullptr) PK_FREE(h->expansion);
  h->expansion = static_cast<char*>(PK_ALLOC(text.size() + 1));
  if (h->expansion == nullptr) return false;
  std::memcpy(h->expansion, text.c_str(), text.size() + 1);
  return true;
}

// The item's URL: the base URL, its path, then its kind and name (the root
// opens the about page).
std::string ItemUrl(const std::string& base, const ExpItem* item) {
  std::string url = base;
  if (item->path[0] != '\0') {
    url += item->path;
    url += "/";
  }
  if (std::strcmp(item->name, "MAIN") == 0 && item->kind != 1) {
    url += "about";
    return url;
  }
  static const char* const kKinds[] = {"group/", "class/", "task/"};
  url += kKinds[item->kind >= 0 && item->kind <= 2 ? item->kind : 0];
  url += HtConvertToURLFormat(item->name);
  return url;
}

// The context's URL with its items left out, followed by "/".
std::string InitUrlHead(HtContext* context) {
  HtContextItem* items = context->items;
  context->items = nullptr;
  std::string url;
  HtContext2Url(context, &url);
  context->items = items;
  return url + "/";
}

}  // namespace

ExpItem* AllocExpItem(const char* parentName, const char* path, const char* name, const char* icon, int title,
                      int kind, int depth, int state) {
  auto* item = static_cast<ExpItem*>(PK_ALLOC(sizeof(ExpItem)));
  if (item == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "hypertext context", static_cast<int>(sizeof(ExpItem)));
    return nullptr;
  }
  std::memset(item, 0, sizeof *item);
  item->kind = kind;
  item->title = title;
  item->depth = depth;
  item->state = state;
  if (!Store(&item->parentName, item->parentInline, sizeof item->parentInline, parentName) ||
      !Store(&item->path, item->pathInline, sizeof item->pathInline, path) ||
      !Store(&item->name, item->nameInline, sizeof item->nameInline, name) ||
      !Store(&item->icon, item->iconInline, sizeof item->iconInline, icon)) {
    outMsgf(132, __FILE__, __LINE__, "hypertext context", static_cast<int>(sizeof(ExpItem)));
    DestroyListItem(item);
    return nullptr;
  }
  return item;
}

void DestroyListItem(ExpItem* item) {
  if (item == nullptr) return;
  if (item->parentName != nullptr && item->parentName != item->parentInline) PK_FREE(item->parentName);
  if (item->path != nullptr && item->path != item->pathInline) PK_FREE(item->path);
  if (item->name != nullptr && item->name != item->nameInline) PK_FREE(item->name);
  if (item->icon != nullptr && item->icon != item->iconInline) PK_FREE(item->icon);
  PK_FREE(item);
}

void HtDestroyExpHandle(HtExpHandle* handle) {
  if (handle == nullptr) return;
  ExpItem* item = handle->first;
  while (item != nullptr) {
    ExpItem* next = item->next;
    DestroyListItem(item);
    item = next;
  }
  if (handle->expansion != nullptr) PK_FREE(handle->expansion);
  PK_FREE(handle);
}

int HtCreateList(HtContext* context, HtExpHandle** handleOut, const char* group, const char* expansion,
                 OutputStream* stream) {
  *handleOut = nullptr;
  HtExpHandle* h = NewHandle();
  if (h == nullptr) return -1;
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0 || txn == nullptr) {
    OUT_DIAG("Error starting transaction.~");
    HtHeader(stream, 20000, context->name, nullptr, "ORVASERV.GIF", 0, context->frames, nullptr, context->imageBase);
    outPrintf(stream, "Transaction error encountered in the Hypertext Engine (%s,%d).~", __FILE__, __LINE__);
    HtTrailer(stream, context, nullptr);
    HtDestroyExpHandle(h);
    return -1;
  }
  auto fail = [&]() {
    tmEnd(txn);
    HtDestroyExpHandle(h);
    return -1;
  };
  GroupDescriptor g;
  int rc = idGroupQuery(txn, group, &g);
  if (rc == 4) {
    HtDocumentNotFound(stream);
    return fail();
  }
  if (rc != 0) {
    HtHeader(stream, 20000, context->name, nullptr, "ORVASERV.GIF", 0, context->frames, nullptr, context->imageBase);
    outPrintf(stream, "Interface error encountered in the Hypertext Engine (%s,%d).~", __FILE__, __LINE__);
    HtTrailer(stream, context, nullptr);
    return fail();
  }
  ExpItem* root = AllocExpItem("", "", g.name, g.icon, g.title, 0, 0, HT_TREE_EXPANDED);
  if (root == nullptr) return fail();
  root->last = 1;
  Append(h, root);
  Builder b{h, stream, txn, false};
  if (TraverseGroup(&b, "", g.name, 0) != 0) return fail();
  tmEnd(txn);
  int count = 0;
  for (ExpItem* i = h->first; i != nullptr; i = i->next) i->index = count++;
  std::string digits;
  if (expansion == nullptr || expansion[0] == '\0') {
    for (ExpItem* i = h->first; i != nullptr; i = i->next) digits += static_cast<char>('0' + i->state);
    h->clicked = -1;
  } else {
    std::string index;
    HtGetExpansionInfo(expansion, '!', &index, &digits);
    h->clicked = static_cast<int32_t>(std::strtol(index.c_str(), nullptr, 10));
    if (digits.size() < static_cast<size_t>(count)) {
      HtDestroyExpHandle(h);
      return -1;
    }
    for (ExpItem* i = h->first; i != nullptr; i = i->next) {
      char& d = digits[static_cast<size_t>(i->index)];
      if (d != '0' && d != '1' && d != '2') {
        HtDestroyExpHandle(h);
        return -1;
      }
      if (i->index == h->clicked) {
        if (d == '0') {
          HtDestroyExpHandle(h);
          return -1;
        }
        d = d == '1' ? '2' : '1';
      }
      i->state = d - '0';
    }
  }
  if (!SetExpansion(h, digits)) {
    OUT_DIAG("Out of memory allocating tree expansion handle.~");
    HtDestroyExpHandle(h);
    return -1;
  }
  *handleOut = h;
  return 0;
}

int HtParseList2URL(HtContext* context, HtExpHandle* h, OutputStream* stream) {
  if (h == nullptr || h->first == nullptr) {
    ReportError(nullptr, "HtParseList2URL", -1, stream, __FILE__, __LINE__, context);
    return -1;
  }
  std::string expand = HtEscape(Msg(20039).c_str());
  std::string collapse = HtEscape(Msg(20040).c_str());
  outSetWidth(stream, HT_WIDTH);
  const bool frames = context->frames != 0;
  if (!frames) {
    HtHeader(stream, h->first->title, context->name, nullptr, "ORVASERV.GIF", context->work, 0, nullptr,
             context->imageBase);
    context->work = 0;
  } else {
    outPrintf(stream, "Content-type: text/html~~");
    outPrintf(stream, "<body bgcolor=#FFFFFF link=#000099 vlink=#000099>~");
    outPrintf(stream, "<BASE TARGET=\"display\">~");
  }
  outPrintf(stream, "<table border=0 cellpadding=0 cellspacing=0> ");
  std::vector<ExpItem*> visible;
  for (ExpItem* i = h->first; i != nullptr;) {
    visible.push_back(i);
    ExpItem* next = i->next;
    if (i->state == HT_TREE_COLLAPSED)
      while (next != nullptr && next->depth > i->depth) next = next->next;
    i = next;
  }
  int deepest = 0;
  for (ExpItem* i : visible)
    if (i->depth > deepest) deepest = i->depth;
  std::string base = InitUrlHead(context);
  std::string image = HtEscape(context->imageBase);
  // The lines and the expand marks of the tree are characters, not images.
  const char* const kVbar = "&#9474;";
  const char* const kTbar = "&#9500;";
  const char* const kLbar = "&#9492;";
  int lastAt[kMaxDepth] = {};
  for (ExpItem* i : visible) {
    int d = i->depth < kMaxDepth ? i->depth : kMaxDepth - 1;
    lastAt[d] = i->last;
    std::string url = HtEscape(ItemUrl(base, i).c_str());
    std::string title = HtEscape(Msg(i->title).c_str());
    outPrintf(stream, "<tr>");
    for (int k = 1; k <= d - 1; ++k) {
      outPrintf(stream, "<td width=%d align=center>", 20);
      outPrintf(stream, "%s", lastAt[k] ? "&nbsp;" : kVbar);
      outPrintf(stream, "</td>");
    }
    if (d > 0) {
      outPrintf(stream, "<td width=%d align=center NOWRAP>", 20);
      bool l = i->last || i->next == nullptr;
      if (i->state == HT_TREE_LEAF) {
        outPrintf(stream, "%s", l ? kLbar : kTbar);
      } else {
        std::string toggle = base + "group/MAIN!" + std::to_string(i->index) + "!" + h->expansion;
        bool expanded = i->state == HT_TREE_EXPANDED;
        const std::string& alt = expanded ? collapse : expand;
        outPrintf(stream, "<A HREF=%s%s title=\"%s\"><tt>[%s]</tt></A>", HtEscape(toggle.c_str()).c_str(),
                  frames ? " target=\"navbar\"" : "", alt.c_str(), expanded ? "-" : "+");
      }
      outPrintf(stream, "</td>");
    }
    outPrintf(stream, "<td width=%d>", 20);
    if (HtImageServed(i->icon)) {
      std::string icon = HtEscape(i->icon);
      if (frames)
        outPrintf(stream, "<A HREF=%s><img src=\"%s/%s\" border=0 height=20 width=20 alt=\"%s\"></A>", url.c_str(),
                  image.c_str(), icon.c_str(), title.c_str());
      else
        outPrintf(stream, "<A HREF=%s><img src=\"%s/%s\" border=0 alt=\"%s\"></A>", url.c_str(), image.c_str(),
                  icon.c_str(), title.c_str());
    }
    outPrintf(stream, "</td>");
    outPrintf(stream, "<td colspan=%d NOWRAP> &nbsp;", deepest - i->depth + 1);
    if (!frames)
      outPrintf(stream, "<A HREF=%s>%s</A>", url.c_str(), title.c_str());
    else if (i->depth == 1)
      outPrintf(stream, "<A HREF=%s><font size=\"-1\"><b>%s</b></font></A>", url.c_str(), title.c_str());
    else
      outPrintf(stream, "<A HREF=%s><font size=\"-1\">%s</font></A>", url.c_str(), title.c_str());
    outPrintf(stream, "</td>");
  }
  outPrintf(stream, "</table>");
  outPrintf(stream, "<P>");
  outPrintf(stream, "~");
  if (!frames) HtTrailer(stream, context, nullptr);
  outPrintf(stream, "~");
  return 0;
}

int HtBuildTreeList(HtExpHandle** result, const char* group) {
  *result = nullptr;
  TRACE(TR_HT, "BuildTreeContext Called...\n");
  HtExpHandle* h = NewHandle();
  if (h == nullptr) return -1;
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0 || txn == nullptr) {
    OUT_DIAG("Error starting transaction.~");
    HtDestroyExpHandle(h);
    return -1;
  }
  GroupDescriptor g;
  int rc = idGroupQuery(txn, group, &g);
  ExpItem* root = nullptr;
  if (rc == 4) outMsgf(4705, group);
  else if (rc != 0) TRACE(TR_HT, "Error obtaining information about main group.~");
  else root = AllocExpItem("", "", g.name, g.icon, g.title, 0, 0, HT_TREE_COLLAPSED);
  if (root == nullptr) {
    tmEnd(txn);
    HtDestroyExpHandle(h);
    return -1;
  }
  Append(h, root);
  Builder b{h, nullptr, txn, true};
  rc = TraverseGroup(&b, "", g.name, 0);
  tmEnd(txn);
  if (rc != 0) {
    OUT_DIAG("Error building class group list.~");
    HtDestroyExpHandle(h);
    return -1;
  }
  int count = 0;
  for (ExpItem* i = h->first; i != nullptr; i = i->next) i->index = count++;
  *result = h;
  return 0;
}

int ShowDhtmlTree(HtContext* context, OutputStream* stream) {
  TRACE(TR_HT, "ShowDhtmlTree Called...");
  HtExpHandle* h = HtStartupTree();
  if (h == nullptr || h->first == nullptr) {
    TRACE(TR_HT, "ShowDhtmlTree faild because of a Null handle");
    return -1;
  }
  context->tree = 0;
  std::string base = InitUrlHead(context);
  std::string fallback = base + "group/MAIN";
  context->tree = 1;
  ExpItem* root = h->first;
  if (std::strcmp(root->name, "MAIN") != 0) return -1;
  outPrintf(stream, "Content-type: text/html~~");
  outPrintf(stream, "<HTML>\n<HEAD>\n");
  outPrintf(stream, "<STYLE>\nA { font-family: arial; font-size: 11px }\n</STYLE>\n");
  outPrintf(stream, "<SCRIPT LANGUAGE=\"JAVASCRIPT\" SRC=\"JSTree.js\" NAME=\"JSTree\"></SCRIPT>~");
  outPrintf(stream, "<SCRIPT>~");
  // Script string literals: the escaped texts hold no quote or backslash.
  outPrintf(stream, "setAbort(\"%s\");~", HtEscape(fallback.c_str()).c_str());
  std::string itemBase = InitUrlHead(context);
  outPrintf(stream, "%s = addRoot(\"/file/%s\", \"%s\", \"%s\");~", root->name, HtEscape(root->icon).c_str(),
            HtEscape(Msg(root->title).c_str()).c_str(), HtEscape(ItemUrl(itemBase, root).c_str()).c_str());
  outPrintf(stream, "if(%s != null){~", root->name);
  for (ExpItem* i = root->next; i != nullptr; i = i->next)
    outPrintf(stream, "%s = addItem(%s, \"/file/%s\", \"%s\", \"%s\");~", i->name, i->parentName,
              HtEscape(i->icon).c_str(), HtEscape(Msg(i->title).c_str()).c_str(),
              HtEscape(ItemUrl(itemBase, i).c_str()).c_str());
  outPrintf(stream, "}\n</SCRIPT>\n<SCRIPT>\ninitalize();\n</SCRIPT>\n<HEAD>\n");
  outPrintf(stream, "<body bgcolor=#FFFFFF link=#000099 vlink=#000099>~");
  outPrintf(stream, "</BODY></HTML>~");
  return 0;
}

}  // namespace ht
