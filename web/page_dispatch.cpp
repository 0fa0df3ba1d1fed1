// The page generator's entry: a GET's path dispatched to its page, the test
// by which the HTTP session sends a file, and the furniture every page shares
// (head, end, not-found and error pages). See web/README.md.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "web/ht.h"
#include "web/ht_int.h"

namespace ht {

namespace {

// Compares just as many characters as the prefix has, with case, so "/HELP/QUERY" begins with
// "/HELP", and so would "/HELPER". A path shorter than the prefix fails at its ending zero.
bool Begins(const char* path, const char* prefix) { return std::strncmp(path, prefix, std::strlen(prefix)) == 0; }

// Looks at the first item alone, which must be a special one with exactly this text. A context
// without items gives false, so a caller need not test for that first.
bool HeadIs(const HtContext* c, const char* text) {
  return c->items != nullptr && c->items->kind == HT_ITEM_SPECIAL && std::strcmp(c->items->text, text) == 0;
}

}  // namespace

// Sends text of any length in pieces of at most 1900 bytes: 4000 bytes go as 1900, 1900 and 200,
// and an empty string writes nothing. The text goes through outWrite and not as a format, so a
// percent sign in a title is not read as a conversion.
void Put(OutputStream* stream, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t n = text.size() - at < 1900 ? text.size() - at : 1900;
    outWrite(stream, text.data() + at, static_cast<int>(n));
    at += n;
  }
}

void MetaTags(OutputStream* stream) {
  outPrintf(stream, "<META NAME=\"HMZproduct\" CONTENT=\"ORVA\">~");
  outPrintf(stream, "<META NAME=\"HMZproductVersion\" CONTENT=\"%d.%d.%d.%d\">~", KVOVERS, KVOREL, KVOLEV,
            KVOSUBLEV);
}

// Tells whether an image can be named in a page, by opening it and closing it again. Null, empty,
// ".." anywhere in the name or a backslash gives false before any open, so callers may pass an
// optional image name unchecked.
bool HtImageServed(const char* name) {
  if (name == nullptr || name[0] == '\0' || std::strstr(name, "..") != nullptr || std::strchr(name, '\\') != nullptr)
    return false;
  FILE* file = pkOpenHttpFile("AMENG", name);
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

// Writes the head and the top of the body; the caller adds its content and HtTrailer closes the
// body. A null title leaves the title element empty and drops the whole title table. With frames
// set, the banner, the server lines and the rule are left out and links go to the frame named
// "display".
void HtHeaderText(OutputStream* stream, const char* title, const char* admin, const char* rowImage,
                  const char* headImage, int noContentType, int frames, const char* helpFile, const char* imageBase) {
  // Escaped once here and used as it is in the title, the ALT texts, the heading and the table.
  // Escaping it again at one of those places would show the entities to the reader.
  std::string t = title != nullptr ? HtEscape(title) : std::string();
  // The content type is a response header and has to come before the first tag. A nonzero
  // noContentType leaves it out.
  if (!noContentType) outPrintf(stream, "Content-type: text/html~~");
  outPrintf(stream, "<HEAD>");
  outPrintf(stream, "<TITLE>");
  if (title != nullptr) Put(stream, t);
  outPrintf(stream, "</TITLE>");
  outPrintf(stream, "~");
  MetaTags(stream);
  outPrintf(stream, "</HEAD>");
  outPrintf(stream, "~");
  if (frames) {
    outPrintf(stream, "<body bgcolor=#FFFFFF link=#000099 vlink=#000099>~");
    outPrintf(stream, "<BASE TARGET=\"display\">~");
  } else {
    outPrintf(stream, "<BODY bgcolor=#FFFFFF>");
    // The head image is named only when its file is there; else the title.
    if (HtImageServed(headImage)) {
      outPrintf(stream, "<IMG SRC=\"%s/%s\" ALT=\"%s\">", imageBase, headImage, title != nullptr ? t.c_str() : " ");
      outPrintf(stream, "<br>");
    } else {
      outPrintf(stream, "<H1>");
      if (title != nullptr) Put(stream, t);
      outPrintf(stream, "</H1>");
    }
    outPrintf(stream, "~");
    Put(stream, HtEscape(Msg(999, "Linux/i386", KVOVERS, KVOREL, KVOLEV, KVOSUBLEV, 0, 0).c_str()));
    outPrintf(stream, "<br>~");
    // Starts as an empty string, so the message below has defined text even if the call stores
    // nothing.
    char server[ADM_CMD_NAME_SIZE] = "";
    admGetServerName(server);
    Put(stream, HtEscape(Msg(20002, server, admin != nullptr ? admin : "?").c_str()));
    outPrintf(stream, "<hr noshade color=#CCCCCC>~");
  }
  if (title != nullptr) {
    outPrintf(stream, "<table border=0 callpadding=0 cellspacing=0 width=\"100%%\">~");
    outPrintf(stream, "<tr>");
    outPrintf(stream, "<td valign=\"top\">");
    // The cell is opened and closed whether or not the image exists, so the title stays in the
    // second column.
    if (HtImageServed(rowImage))
      outPrintf(stream, "<IMG SRC=\"%s/%s\" ALT=\"%s\">", imageBase, rowImage, t.c_str());
    outPrintf(stream, "</td>");
    outPrintf(stream, "<td width=\"100%%\">~");
    Put(stream, "<b>" + t + "</b>");
    outPrintf(stream, "</td>");
    outPrintf(stream, "~");
    // The button calls openhelp on the top window, so it works where the outermost page defines
    // that function. A null or empty helpFile leaves the cell out.
    if (helpFile != nullptr && helpFile[0] != '\0') {
      outPrintf(stream, "<td valign=\"top\">");
      outPrintf(stream, "<form>~");
      outPrintf(stream, "<input type=button onClick=\"top.openhelp('%s')\" name=\"help\" value=\"%s\">~",
                HtEscape(helpFile).c_str(), HtEscape(Msg(20005).c_str()).c_str());
      outPrintf(stream, "</form>~");
      outPrintf(stream, "</td>");
      outPrintf(stream, "~");
    }
    outPrintf(stream, "</tr>");
    outPrintf(stream, "~");
    outPrintf(stream, "</table>");
    outPrintf(stream, "~");
  }
  outPrintf(stream, "~");
  outPrintf(stream, "<P>");
  outPrintf(stream, "~");
}

// Fetches the title by message number and hands it on. The local string keeps the text alive for
// the whole call, and as the title is then not null, the title table is written.
void HtHeader(OutputStream* stream, int titleMessage, const char* admin, const char* rowImage,
              const char* headImage, int noContentType, int frames, const char* helpFile, const char* imageBase) {
  std::string title = Msg(titleMessage);
  HtHeaderText(stream, title.c_str(), admin, rowImage, headImage, noContentType, frames, helpFile, imageBase);
}

// Ends a page with its row of links and the closing body tag. The links are built on a copy of the
// context's base, so pushing items here leaves the caller's context as it was. Without a copy,
// plain links that carry no administrator prefix are written instead.
void HtTrailer(OutputStream* stream, HtContext* context, const char* helpName) {
  outPrintf(stream, "<center>");
  outPrintf(stream, "~");
  outPrintf(stream, "<P>");
  outPrintf(stream, "~");
  std::string mainText = HtEscape(Msg(20003).c_str());
  std::string commandText = HtEscape(Msg(20004).c_str());
  std::string helpText = HtEscape(Msg(20005).c_str());
  std::string logoffText = HtEscape(Msg(20011).c_str());
  bool help = helpName != nullptr && helpName[0] != '\0';
  HtContext* copy = HtCopyContextBase(context);
  if (copy == nullptr) {
    if (help && context != nullptr && context->frames)
      outPrintf(stream, "[ <a href=\"%s/%s\"><b>%s</b></a> ]~", "/HELP", HtEscape(helpName).c_str(),
                helpText.c_str());
    else if (help)
      outPrintf(stream,
                "[ <a href=\"/\"><b>%s</b></a> | <a href=\"%s\"><b>%s</b></a> | <a href=\"%s/%s\"><b>%s</b></a> ]~",
                mainText.c_str(), "/COMMAND", commandText.c_str(), "/HELP", HtEscape(helpName).c_str(),
                helpText.c_str());
    else
      outPrintf(stream, "[ <a href=\"/\"><b>%s</b></a> | <a href=\"%s\"><b>%s</b></a> ]~", mainText.c_str(),
                "/COMMAND", commandText.c_str());
  } else {
    bool frames = copy->frames != 0;
    // Remembers whether the opening bracket has been written, so that the help link knows whether
    // to continue the row or start it, and the closing bracket appears only after an opened one.
    bool open = false;
    if (!frames) {
      outPrintf(stream, "[ ");
      const char* paths[] = {"/", "/COMMAND", "/LOGOFF"};
      const std::string* texts[] = {&mainText, &commandText, &logoffText};
      for (int i = 0; i < 3; ++i) {
        // Each link is made by pushing its path, turning the copy into a URL and popping the path
        // again. Without the pop, the second link would be built from "/" and "/COMMAND" together.
        if (HtPushContextItem(copy, HT_ITEM_SPECIAL, paths[i]) != 0) {
          outPrintf(stream, "OUT OF MEMORY~");
          HtDestroyContext(&copy);
          return;
        }
        std::string url;
        HtContext2Url(copy, &url);
        // The popped item belongs to this code and has to be destroyed here.
        HtDestroyContextItem(HtPopContextItem(copy));
        outPrintf(stream, "<A HREF=%s>%s</A>", HtEscape(url.c_str()).c_str(), texts[i]->c_str());
        if (i < 2) outPrintf(stream, " | ");
      }
      open = true;
    }
    // A page in frames skipped the three links above, so help opens the bracket itself: "[  Help
    // ]" rather than " |  Help ]" after the others, if message 20005 reads "Help".
    if (help) {
      // The help link carries the administrator's prefix, so that the help
      // request runs under that administrator.
      std::string help = "/HELP/";
      help += helpName;
      std::string url = UrlWith(copy, help.c_str());
      if (open)
        outPrintf(stream, " |  <a href=\"%s\">%s</a>", HtEscape(url.c_str()).c_str(), helpText.c_str());
      else
        outPrintf(stream, "[  <a href=\"%s\">%s</a>", HtEscape(url.c_str()).c_str(), helpText.c_str());
      open = true;
    }
    if (open) outPrintf(stream, " ]");
    HtDestroyContext(&copy);
  }
  outPrintf(stream, "</BODY>");
  outPrintf(stream, "~");
}

// A complete small page of its own, with a marker line ahead of the content type. It needs neither
// HtHeader nor HtTrailer.
void HtDocumentNotFound(OutputStream* stream) {
  outPrintf(stream, "$404$~");
  outPrintf(stream, "Content-type: text/html~~");
  outPrintf(stream, "<HEAD><TITLE>404 Not Found</TITLE></HEAD>~");
  outPrintf(stream, "<BODY><H1>404 Not Found</H1>~");
  outPrintf(stream, "The requested URL was not found on this server.~");
  outPrintf(stream, "</BODY>~");
}

// Writes a whole error page, header to trailer, and works in two ways. With a format, the page
// shows that text with file and line, and name is the diagnostic text. With a null format, code
// picks the message and name says where the code came from. The result is -1 for a code the switch
// doesn't list, else 0.
int ReportError(const char* format, const char* name, int code, OutputStream* stream, const char* file, int line,
                HtContext* context) {
  if (format != nullptr && name != nullptr)
    outDiagf(file, line, "%s", name);
  else if (name != nullptr && code != 0)
    outDiagf(file, line, "Error %d received from %s.~", code, name);
  // A context that is null or has no items shows "?" as the administrator.
  const char* admin = context != nullptr && context->items != nullptr ? context->name : "?";
  HtHeader(stream, 20000, admin, nullptr, "ORVASERV.GIF", 0, context != nullptr ? context->frames : 0, nullptr,
           "/file");
  int result = 0;
  if (format != nullptr) {
    char text[OUT_MAX_MESSAGE + 1];
    // The format must take a string and then an integer, as "(%s,%d)" does. Text beyond
    // OUT_MAX_MESSAGE characters is cut.
    std::snprintf(text, sizeof text, format, file, line);
    outWrite(stream, text, static_cast<int>(std::strlen(text)));
  } else {
    switch (code) {
      case 1: outTextf(stream, 2026, "HTML"); break;
      case 2:
        outPrintf(stream, "Interface error encountered in the Hypertext Engine (%s,%d).~", file, line);
        outTextf(stream, 2032, "HTML");
        break;
      case 4: HtDocumentNotFound(stream); break;
      case 5: outTextf(stream, 2027, "HTML"); break;
      case 6: outTextf(stream, 2958); break;
      default:
        outPrintf(stream, "Interface error encountered in the Hypertext Engine (%s,%d).~", file, line);
        result = -1;
        break;
    }
  }
  HtTrailer(stream, context, nullptr);
  outPrintf(stream, "~");
  return result;
}

// On true the caller has a transaction in *txn. On false *txn is not to be used and a full error
// page has already been written, so the caller should return without adding to it. The file and
// line are the caller's, so the message points at the page that failed.
bool HtBeginPageTxn(tmTxnDesc** txn, OutputStream* stream, HtContext* context, const char* file, int line) {
  *txn = nullptr;
  // A zero return with no descriptor counts as a failure too, so true guarantees a usable pointer.
  if (tmBeginNamed(file, line, txn) == 0 && *txn != nullptr) return true;
  ReportError("Transaction error encountered in the Hypertext Engine (%s,%d).~", "Error starting transaction.~", 0,
              stream, file, line, context);
  return false;
}

// The kind of the first item picks the page. A special item has no case here, so a special name
// that htExpandUrl did not recognise ends as the not-found page.
void HtExpandContext(HtContext* context, OutputStream* stream) {
  // Both pointers are tested before the switch reads the kind. ReportError accepts the null
  // context it may be given here.
  if (context == nullptr || context->items == nullptr) {
    ReportError("NULL context encountered in the Hypertext Engine (%s,%d).~", nullptr, 0, stream, __FILE__,
                __LINE__, context);
    return;
  }
  switch (context->items->kind) {
    case HT_ITEM_GROUP: HtExpandGroup(context, stream); break;
    case HT_ITEM_CLASS: HtExpandClass(context, stream, nullptr); break;
    case HT_ITEM_OBJECT: HtExpandObject(context, stream); break;
    case HT_ITEM_TASK: HtExpandTask(context, stream); break;
    case HT_ITEM_OPERATION: HtExpandOperation(context, stream); break;
    default: HtDocumentNotFound(stream); break;
  }
}

}  // namespace ht

// Returns 1 with the bare file name in fileName, or 0 with fileName empty. fileName must have room
// for HT_LINE_MAX bytes, and url must not be null.
int htIsUrlForFile(const char* url, char* fileName) {
  using namespace ht;
  fileName[0] = '\0';
  char copy[HT_LINE_MAX];
  std::snprintf(copy, sizeof copy, "%s", url);
  char name[HT_NAME_SIZE];
  PackedDate stamp{};
  // The administrator part is taken out of a local copy, so the caller's url stays whole for page
  // dispatch.
  HtExtractAdminInfo(copy, name, &stamp, nullptr);
  // Directories are dropped: "/file/ORVASERV.GIF" yields "ORVASERV.GIF". A path without a slash is
  // taken as the name itself.
  const char* last = std::strrchr(copy, '/');
  const char* component = last != nullptr ? last + 1 : copy;
  // The first dot counts, not the last: "logo.gif" gives ".gif" and matches, while "a.b.gif" gives
  // ".b.gif" and does not. The match is exact, so ".Gif" is not in the list either.
  const char* dot = std::strchr(component, '.');
  if (dot == nullptr) return 0;
  static const char* const kExtensions[] = {".gif", ".GIF", ".js", ".JS", ".html", ".HTML",
                                            ".htm", ".HTM", ".class", ".CLASS"};
  for (const char* e : kExtensions)
    if (std::strcmp(dot, e) == 0) {
      // A name with a parent step or a backslash is refused at the send.
      std::snprintf(fileName, HT_LINE_MAX, "%s", component);
      return 1;
    }
  return 0;
}

// Turns the URL into a context, then runs the first branch that matches, some by the start of the
// path and some by the context's first item. What no branch takes goes to HtExpandContext. The
// context made here is destroyed at the end, or inside the help branch, which returns early.
void htExpandUrl(OutputStream* stream, char* url, int noFrames, int proxy, const char* proxyUrl) {
  using namespace ht;
  if (TR_ENABLED(TR_HT)) {
    // Masking is done on a copy, because the conversion below still needs the real values in url.
    std::string shown = url;
    HtMaskSecrets(shown.data(), static_cast<int>(shown.size()));
    TrPrintf(__FILE__, __LINE__, "Expanding URL:%s\n", shown.c_str());
  }
  HtContext* c = nullptr;
  if (HtUrl2Context(url, &c) != 0) {
    HtDocumentNotFound(stream);
    return;
  }
  // Can only turn frames off; a zero leaves what the conversion set.
  if (noFrames) c->frames = 0;
  c->proxyMode = proxy;
  c->proxyUrl = proxyUrl;
  HtSetupBaseUrls(proxy, c->imageBase, c->htmlBase);
  TRACE(TR_HT, "URL after conversion to Context:%s\n", url);
  // The same buffer HtUrl2Context was given, read after that call, so the prefixes are matched
  // against what the conversion left in it.
  const char* path = url;
  if (Begins(path, "/about")) DoAboutBox(stream, c);
  else if (Begins(path, "/COMMAND")) DoCommandForm(stream, c);
  else if (HeadIs(c, "/frame")) {
    // An empty name means that no administrator came with the request, so the sign-on form takes
    // the place of the frames.
    if (c->name[0] == '\0') HtSignOnForm(stream, c);
    else DoMainFrame(stream, c);
  } else if (HeadIs(c, "SUBFRAME")) DoSubFrame(stream, c);
  else if (HeadIs(c, "BANNER")) DoBanner(stream, c, 1);
  else if (HeadIs(c, "SIGNON")) DoSignonFrame(stream, c);
  else if (HeadIs(c, "CMDFRAME")) DoCommandForm(stream, c);
  else if (HeadIs(c, "EVENTFRAME")) DoEventForm(stream, c);
  else if (Begins(path, "/HELP")) {
    // Only a HELP command with the help name's words, under the request's
    // own administrator.
    std::string words = std::strlen(path) > 6 ? path + 6 : "";
    // The words start after the six characters of "/HELP/". A bare "/HELP" is shorter and gives no
    // words. Slashes and underscores both part words, so "QUERY_NODE" and "QUERY/NODE" ask for the
    // same help.
    for (char& ch : words)
      if (ch == '/' || ch == '_') ch = ' ';
    // Built like a posted command form, one numbered field per word: "/HELP/QUERY_NODE" becomes
    // "$PP1=HELP&$PP2=QUERY&$PP3=NODE". Numbering starts at 2 because HELP is the first field.
    std::string body = "$PP1=HELP";
    size_t at = 0;
    int n = 2;
    while (at < words.size()) {
      size_t end = words.find(' ', at);
      if (end == std::string::npos) end = words.size();
      // Two separators in a row give an empty word, which is skipped without using up a number.
      if (end > at) {
        std::string word = words.substr(at, end - at);
        bool plain = true;
        // A word with any character other than a letter, digit, hyphen or dot is dropped whole. An
        // "&" or "=" therefore cannot add a field to the body, and the fields that remain are
        // numbered without a gap.
        for (char ch : word)
          if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '.') plain = false;
        if (plain) body += "&$PP" + std::to_string(n++) + "=" + word;
      }
      at = end + 1;
    }
    std::string own;
    // The context's own URL, with its prefix and no items.
    while (HtContextItem* item = HtPopContextItem(c)) HtDestroyContextItem(item);
    // Cleared before the URL is built, so own is made as for a direct request; the real proxy
    // setting still reaches htPostForm as an argument.
    c->proxyMode = 0;
    HtContext2Url(c, &own);
    // htPostForm is given a writable, zero-ended copy of the body that lives until it returns.
    std::vector<char> bodyCopy(body.begin(), body.end());
    bodyCopy.push_back('\0');
    // The context is finished with once own holds the URL, and the return below skips the common
    // destroy at the end.
    HtDestroyContext(&c);
    htPostForm(stream, own.c_str(), bodyCopy.data(), proxy, proxyUrl);
    return;
  } else if (Begins(path, "/AuthTimedOut")) HtTimedOut(stream, proxyUrl);
  else if (Begins(path, "/PASSWORDCHANGE")) {
    // "/PASSWORDCHANGE" is 15 characters long. "/PASSWORDCHANGE/SRV1" passes "SRV1", while the
    // bare path, with or without a final slash, passes null.
    const char* server = path + 15;
    if (*server == '/') ++server;
    HtPasswordExpired(stream, c, *server != '\0' ? server : nullptr);
  } else if (Begins(path, "/PWCHANGEFORM")) HtPasswordChange(stream, c);
  else if (Begins(path, "/LOCKED")) HtAdminLocked(stream, c);
  else if (Begins(path, "/LOGOFF")) {
    if (c->name[0] == '\0') HtSignOnForm(stream, c);
    else HtAdminLoggedOff(stream, c);
  } else if (Begins(path, "/NoAuth")) HtMessageScreen(stream, 20035, 20036, 20034, "/", proxyUrl);
  else if (Begins(path, "/ERROR")) HtAdminError(stream, c);
  else HtExpandContext(c, stream);
  HtDestroyContext(&c);
}
