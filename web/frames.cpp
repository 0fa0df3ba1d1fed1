// The frame sets and fixed frames of the web pages (main, sub-frame and
// sign-on frame sets, banner, command line, console frame), the sign-on form
// and its result, and the message screens of a locked, logged-off,
// timed-out, refused or expired administrator. See web/README.md.
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "contract/sm_srvdef.h"
#include "web/ht.h"
#include "web/ht_int.h"

namespace ht {

namespace {

std::string E(const std::string& s) { return HtEscape(s.c_str()); }
// Message text ready for markup. Where a message takes inserts, the code writes E(Msg(...))
// instead, so that the inserts are escaped as well.
std::string M(int number) { return E(Msg(number)); }

// The ground of the banner and the command line: dark, for their white text.
constexpr const char* kBannerGround = "#1F3F6F";
// How often the console-message page fetches itself again.
constexpr int kConsoleRefreshSeconds = 15;

// The proxy URL in proxy mode, else `url`.
std::string Action(int proxy, const char* proxyUrl, const std::string& url) {
  if (proxy && proxyUrl != nullptr && proxyUrl[0] != '\0') return proxyUrl;
  return url;
}

// Uses the same test as Action. In proxy mode the form posts to the proxy and carries its real
// target in this field; otherwise nothing is written and the form posts to the target itself. Call
// it between the form's opening and closing tags.
void ProxyFields(OutputStream* stream, int proxy, const char* proxyUrl, const std::string& url) {
  if (proxy && proxyUrl != nullptr && proxyUrl[0] != '\0')
    HtInsProxyFormFeild(stream, HtInsertProxy2Url(url.c_str(), proxyUrl).c_str());
}

// Leaves two things to the caller: onClick must finish the open INPUT tag, ">" included, and
// </FORM> must follow. The scripts passed in read document.forms[0].loc, so this has to be the
// first form on the page.
void ButtonForm(OutputStream* stream, const std::string& target, int button, const char* onClick) {
  outPrintf(stream, "<FORM>~");
  outPrintf(stream, "<INPUT TYPE=HIDDEN NAME='loc' VALUE=\"%s\">~", E(target).c_str());
  outPrintf(stream, "<INPUT TYPE=BUTTON VALUE=\"%s\"", M(button).c_str());
  outPrintf(stream, "%s", onClick);
}

// Pops until the context is empty; each popped item belongs to the caller and is destroyed here.
void ClearItems(HtContext* c) {
  while (HtContextItem* item = HtPopContextItem(c)) HtDestroyContextItem(item);
}

// Writes the content type line, so nothing may be sent before it. The HEAD stays open for the
// caller to add to and close.
void Head(OutputStream* stream) {
  outPrintf(stream, "Content-type: text/html~~");
  outPrintf(stream, "<HEAD>");
  outPrintf(stream, "<TITLE>");
  Put(stream, M(21000));
  outPrintf(stream, "</TITLE>");
  outPrintf(stream, "~");
  MetaTags(stream);
}

void MessageTable(OutputStream* stream, int title, int text) {
  // The percent sign goes in as an argument; inside the format text it would have to be doubled.
  outPrintf(stream, "<table width=%s>~", "100%");
  outPrintf(stream, "<tr>");
  outPrintf(stream, "~");
  outPrintf(stream, "<th bgcolor=#FFFFFF>~");
  Put(stream, M(title));
  outPrintf(stream, "</th>~");
  outPrintf(stream, "<td bgcolor=#FFFFFF>~");
  Put(stream, M(text));
  outPrintf(stream, "</td>");
  outPrintf(stream, "~");
  outPrintf(stream, "</tr>");
  outPrintf(stream, "~");
  outPrintf(stream, "</table>");
}

}  // namespace

// Writes the page that holds all other frames: banner, work area and, as the context's flags say,
// command line and console. Each frame fetches its own page by a URL made from this context, which
// is how the sign-on reaches them.
void DoMainFrame(OutputStream* stream, HtContext* c) {
  char helpBase[HT_BASE_SIZE];
  HtSetupBaseUrls(c->proxyMode, nullptr, helpBase);
  // The frame URLs must not carry the items of the page that led here. The caller's context is
  // changed: its items are gone afterwards.
  ClearItems(c);
  std::string banner = UrlWith(c, "/banner/banner.frame");
  std::string sub = UrlWith(c, "/subframe/subframe.frame");
  std::string cmd = UrlWith(c, "/cmdframe/cmdframe.frame");
  std::string event = UrlWith(c, "/eventframe/eventframe.frame");
  Head(stream);
  outPrintf(stream, "</HEAD>");
  outPrintf(stream, "~");
  outPrintf(stream, "<SCRIPT Language=\"javascript\"> ~");
  outPrintf(stream, "<!-- hide script in comments ~");
  // winz and gloz hold the help and glossary windows; ftime and gtime become 1 once their window
  // has been filled.
  outPrintf(stream, "var winz = null;~var gloz = null;~var ftime = 0;~var gtime = 0;~");
  const char* features = "width=300,height=400,status=yes,resizable=yes,toolbar=no,scrollbars=yes,location=no,menubar=no";
  const char* glosFeatures =
      "width=400,height=500,status=yes,resizable=yes,toolbar=no,scrollbars=yes,location=no,menubar=no";
  struct Win {
    const char* fn;
    const char* var;
    const char* flag;
    const char* name;
    const char* features;
    const char* frame;
  };
  // Both windows use the same script text; a row gives the function, its variable and flag, and
  // the window's name, features and inner frame.
  const Win wins[] = {{"openhelp", "winz", "ftime", "helpwin", features, "dhlp"},
                      {"openglos", "gloz", "gtime", "gloswin", glosFeatures, "ghlp"}};
  for (const Win& w : wins) {
    outPrintf(stream, "function %s(whatfile) {~", w.fn);
    // Opens a window if none was filled yet or the user has closed it; otherwise the open one is
    // used again.
    outPrintf(stream, "  if (%s == 0 || %s == null || %s.closed) {~", w.flag, w.var, w.var);
    outPrintf(stream, "    %s = window.open(\"\", \"%s\", \"%s\");~", w.var, w.name, w.features);
    // The new window gets two frames: one of height 0 named "close", and one that shows the chosen
    // file.
    outPrintf(stream, "    %s.document.write('<FRAMESET ROWS=\"0,*\"><FRAME SRC=\"%s/ashp0001.html\" NAME=\"close\">');~",
              w.var, helpBase);
    outPrintf(stream, "    %s.document.write('<FRAME SRC=\"%s/' + whatfile + '\" NAME=\"%s\"></FRAMESET>');~", w.var,
              helpBase, w.frame);
    outPrintf(stream, "    %s.document.close();~    %s = 1;~", w.var, w.flag);
    // An open window only loads the file into its lower frame and comes to the front.
    outPrintf(stream, "  } else {~    %s.%s.location = whatfile;~    %s.focus();~  }~}~", w.var, w.frame, w.var);
  }
  // Run by the frame set's onUnload, so leaving the main page closes both windows. Resetting the
  // variables makes the next call open new ones.
  outPrintf(stream, "function closhlp() {~");
  outPrintf(stream, "  if (winz != null && !winz.closed) winz.close();~  winz = null;~  ftime = 0;~");
  outPrintf(stream, "  if (gloz != null && !gloz.closed) gloz.close();~  gloz = null;~  gtime = 0;~}~");
  outPrintf(stream, "// -->End Script ~");
  outPrintf(stream, "</SCRIPT> ~");
  // The heights must match the FRAME tags below in number and order. With both flags on the text
  // is "98,*,38,160" for banner, work area, command line and console; with neither it is "98,*".
  std::string rows = "98,*";
  if (c->commandFrame) rows += ",38";
  if (c->eventFrame) rows += ",160";
  outPrintf(stream, "<FRAMESET ROWS=\"%s\" border=\"0\" frameborder=\"0\" onUnload=\"closhlp()\">~", rows.c_str());
  outPrintf(stream,
            "  <FRAME src=\"%s\" name=\"bannerframe\"scrolling=\"no\" marginwidth=\"0\" marginheight=\"0\" >~",
            E(banner).c_str());
  outPrintf(stream, "  <FRAME src=\"%s\" name=\"subframe\" >~", E(sub).c_str());
  if (c->commandFrame)
    outPrintf(stream, "  <FRAME src=\"%s\" name=\"cmdframe\" scrolling=\"no\" marginheight=\"0\" >~", E(cmd).c_str());
  if (c->eventFrame)
    outPrintf(stream, "  <FRAME src=\"%s\" name=\"eventframe\" scrolling=\"auto\" marginheight=\"0\" >~",
              E(event).c_str());
  outPrintf(stream, "</FRAMESET>~");
  outPrintf(stream, "<NOFRAMES>~");
  // Shown only by a browser that does not do frames.
  Put(stream, M(20050));
  outPrintf(stream, "</NOFRAMES>~");
}

// Splits the work area into the navigation bar and the "display" frame. That name is used
// elsewhere: the command line's form sends its results there.
void DoSubFrame(OutputStream* stream, HtContext* c) {
  // Takes off the sub-frame's own item, then puts the group MAIN in its place just long enough to
  // build the navigation URL. It comes off again below, so that "/about" is built from the bare
  // context.
  HtDestroyContextItem(HtPopContextItem(c));
  HtPushContextItem(c, HT_ITEM_GROUP, "MAIN");
  std::string nav;
  HtContext2Url(c, &nav);
  HtDestroyContextItem(HtPopContextItem(c));
  std::string display = UrlWith(c, "/about");
  outPrintf(stream, "Content-type: text/html~~");
  outPrintf(stream, "<HEAD>");
  outPrintf(stream, "<TITLE>");
  outPrintf(stream, "TITLE");
  outPrintf(stream, "</TITLE>");
  outPrintf(stream, "</HEAD>");
  outPrintf(stream, "~");
  // Doubled percent signs print as single ones: the columns are 30% and 70%.
  outPrintf(stream, "<FRAMESET COLS=\"30%%,70%%\" border=\"1\">~");
  outPrintf(stream, "  <FRAME src=\"%s\" name=\"navbar\" >~", E(nav).c_str());
  outPrintf(stream, "  <FRAME src=\"%s\" name=\"display\" >~", E(display).c_str());
  outPrintf(stream, "</FRAMESET>~");
}

// Writes the start of a whole page, content type included, and leaves the body open.
// HtMessageScreen, HtPasswordChange and HtAdminLoggedOff call it first and add their text after
// it.
void DoBanner(OutputStream* stream, HtContext* c, int menu) {
  bool signedOn = c->name[0] != '\0';
  // The menu's links act for an administrator, so without a name it is left out whatever the
  // caller asked.
  if (!signedOn) menu = 0;
  Head(stream);
  outPrintf(stream, "</HEAD>");
  outPrintf(stream, "~");
  // A dark ground of its own colour, on which the banner's white text reads.
  outPrintf(stream, "<body bgcolor=\"%s\" text=#FFFFFF link=#FFFFFF vlink=#FFFFFF>~", kBannerGround);
  outPrintf(stream, "<TABLE border=\"0\" width=\"100%%\">~");
  outPrintf(stream, "<tr>");
  outPrintf(stream, "~");
  outPrintf(stream, "<td align=\"top\" width=\"100%%\">~");
  outPrintf(stream, "<FONT SIZE=+1 FACE=ARIAL COLOR=#FFFFFF>%s</FONT>~", M(21000).c_str());
  outPrintf(stream, "<hr>~");
  outPrintf(stream, "</td>");
  outPrintf(stream, "~");
  outPrintf(stream, "<td align=\"right\" valign=\"top\" colspan=\"2\">~");
  if (menu) {
    outPrintf(stream, "<!-- The options list loads the chosen page into the~");
    outPrintf(stream, "     window that holds the frames; the first entry~");
    outPrintf(stream, "     is its title. -->~");
    outPrintf(stream, "<FORM>~");
    outPrintf(stream, "<SELECT NAME=\"thislocation\" SIZE=1 onChange=\"");
    outPrintf(stream, "  var formindex=form.thislocation.selectedIndex; ");
    // Entry 0 is the list's title, so choosing it loads nothing. The other entries replace the
    // parent window, the one with the frames, and not just the banner.
    outPrintf(stream, "  if(formindex > 0)  ");
    outPrintf(stream, "  {  ");
    outPrintf(stream, "    window.parent.location=form.thislocation.options[formindex].value; ");
    outPrintf(stream, "  } return true;");
    outPrintf(stream, "\">~");
    outPrintf(stream, "<OPTION SELECTED VALUE=\"Options\">%s~", M(20027).c_str());
    // Without the banner's own item the URLs below lead to the frame set instead of back to the
    // banner.
    HtDestroyContextItem(HtPopContextItem(c));
    std::string url;
    // The flag is turned over only while the URL is built and then put back. The entry thus leads
    // to the same page with the command line switched, while its label follows the present state:
    // 20029 if the line is shown, 20028 if not.
    c->commandFrame = !c->commandFrame;
    HtContext2Url(c, &url);
    c->commandFrame = !c->commandFrame;
    outPrintf(stream, "<OPTION VALUE=\"%s\">%s~", E(url).c_str(), M(c->commandFrame ? 20029 : 20028).c_str());
    // Same method for the console frame: turn over, build, turn back.
    c->eventFrame = !c->eventFrame;
    HtContext2Url(c, &url);
    c->eventFrame = !c->eventFrame;
    outPrintf(stream, "<OPTION VALUE=\"%s\">%s~", E(url).c_str(), M(c->eventFrame ? 20031 : 20030).c_str());
    url = UrlWith(c, "/LOGOFF");
    if (url.empty()) {
      outPrintf(stream, "OUT OF MEMORY~");
      return;
    }
    outPrintf(stream, "<OPTION VALUE=\"%s\">%s~", E(url).c_str(), M(20011).c_str());
    outPrintf(stream, "</SELECT>\n</FORM>\n");
  }
  outPrintf(stream, "</td>");
  outPrintf(stream, "~");
  outPrintf(stream, "</tr>");
  outPrintf(stream, "~");
  outPrintf(stream, "<td valign=\"top\">~");
  if (signedOn) {
    char server[ADM_CMD_NAME_SIZE] = "";
    admGetServerName(server);
    // The message is escaped after the server and administrator names are put in, so both are
    // covered.
    Put(stream, E(Msg(20002, server, c->name)));
    outPrintf(stream, "<br>~");
  }
  outPrintf(stream, "<FONT size=\"-1\" COLOR=#FFFFFF>~");
  Put(stream, E(Msg(999, "Linux/i386", KVOVERS, KVOREL, KVOLEV, KVOSUBLEV, 0, 0)));
  outPrintf(stream, "</FONT>~");
  outPrintf(stream, "</td>");
  outPrintf(stream, "~");
  outPrintf(stream, "<td valign=\"top\">");
  outPrintf(stream, "~");
  // The group MAIN's help file comes with the interface definitions.
  outPrintf(stream, "</td>");
  outPrintf(stream, "~");
  outPrintf(stream, "<td align=\"right\" valign=\"top\">~");
  // The target "_top" makes the link replace all frames; without it the page would load inside the
  // banner.
  outPrintf(stream, "<a href=\"%s\" target=\"_top\"><FONT size=\"-1\" COLOR=#FFFFFF>%s</FONT></a>", "/",
            M(20038).c_str());
  outPrintf(stream, "</td>");
  outPrintf(stream, "~");
  outPrintf(stream, "</tr>");
  outPrintf(stream, "~");
  outPrintf(stream, "</table>");
  outPrintf(stream, "~");
  outPrintf(stream, "</center>");
  outPrintf(stream, "~");
}

// Writes the command entry in one of two shapes: a narrow line for its own frame, or a full page
// with header and trailer. Both post to "/COMMANDPOST", an item put on a copy so that the caller's
// context stays as it was.
void DoCommandForm(OutputStream* stream, HtContext* c) {
  HtContext* copy = HtCopyContextBase(c);
  if (copy == nullptr || HtPushContextItem(copy, HT_ITEM_SPECIAL, "/COMMANDPOST") != 0) {
    HtHeader(stream, 20000, "?", nullptr, "ORVASERV.GIF", 0, c->frames, nullptr, c->imageBase);
    outTextf(stream, 132, __FILE__, __LINE__, "Ht Context", 1336);
    HtTrailer(stream, c, nullptr);
    HtDestroyContext(&copy);
    return;
  }
  std::string action;
  HtContext2Url(copy, &action);
  if (c->frames) {
    outPrintf(stream, "Content-type: text/html~~");
    outPrintf(stream, "<body bgcolor=\"%s\" text=#FFFFFF>~", kBannerGround);
    outPrintf(stream, "<center>");
    // The answer appears in the "display" frame that DoSubFrame names, and the command line stays
    // where it is.
    outPrintf(stream, "<BASE TARGET=\"display\">~");
    outPrintf(stream, "<table border=0 cellpadding=0 cellspacing=3>");
    outPrintf(stream, "~<tr>~<td valign=\"top\">~~");
    outPrintf(stream, "<font color=#FFFFFF>%s </FONT>~", M(20053).c_str());
    outPrintf(stream, "</td>~<td valign=\"top\">~~");
    // The command line is a plain form field, which every browser shows.
    outPrintf(stream, "<FORM ACTION=\"%s\" METHOD=\"POST\" NAME=\"cmdFrm\">\n",
              E(Action(c->proxyMode, c->proxyUrl, action)).c_str());
    ProxyFields(stream, c->proxyMode, c->proxyUrl, action);
    // BuildParsedCommand takes a lone $PP value as a whole command line, so the text can hold
    // blanks and needs no quotes from the user.
    outPrintf(stream, "<INPUT TYPE=TEXT NAME=\"$PP1\" VALUE=\"\" SIZE=40 MAXLENGTH=500>~");
    outPrintf(stream, "<INPUT TYPE=SUBMIT VALUE=\"%s\" >~", M(20054).c_str());
    outPrintf(stream, "</FORM>~</td>~</tr>~</table>~</center></BODY>~");
  } else {
    HtHeaderText(stream, Msg(20053).c_str(), c->name, nullptr, "ORVASERV.GIF", 0, 0, nullptr, c->imageBase);
    outPrintf(stream, "<center>");
    outPrintf(stream, "<FORM METHOD=\"POST\" ACTION=\"%s\">~", E(Action(c->proxyMode, c->proxyUrl, action)).c_str());
    ProxyFields(stream, c->proxyMode, c->proxyUrl, action);
    // The "/COMMANDPOST" item has served its purpose in the form's target. It must come off before
    // the way back is built, or that URL would carry it.
    HtDestroyContextItem(HtPopContextItem(copy));
    std::string back = UrlWith(copy, "/COMMAND");
    // Tells htPostForm where its link back leads after the command has run. BuildParsedCommand
    // accepts only a path of this server here. The framed line sends none, since it stays in view.
    outPrintf(stream, "<INPUT TYPE=\"HIDDEN\" NAME=\"%s\"  VALUE=\"%s\">~", "$RETURN", E(back).c_str());
    outPrintf(stream, "Command: <INPUT NAME=\"$PP1\" size=50 maxlength=500>~");
    outPrintf(stream, "<INPUT TYPE=SUBMIT VALUE=%s>", M(20054).c_str());
    outPrintf(stream, "</FORM>~");
    outPrintf(stream, "</center>");
    outPrintf(stream, "<hr noshade color=#CCCCCC>");
    HtTrailer(stream, c, "help");
    outPrintf(stream, "~");
  }
  HtDestroyContext(&copy);
}

// Writes the console frame as a plain page that holds the output of one query, run anew each time
// the page reloads.
void DoEventForm(OutputStream* stream, HtContext* c) {
  HtContext* copy = HtCopyContextBase(c);
  if (copy == nullptr) {
    HtHeader(stream, 20000, "?", nullptr, "ORVASERV.GIF", 0, c->frames, nullptr, c->imageBase);
    outTextf(stream, 132, __FILE__, __LINE__, "Ht Context", 1336);
    HtTrailer(stream, c, nullptr);
    return;
  }
  HtDestroyContext(&copy);
  // The console messages as a plain page: the activity log of the last
  // hour (QUERY ACTLOG's default), newest last, each message's text escaped by the page output. The
  // page reloads itself, so that new messages appear.
  outPrintf(stream, "Content-type: text/html~~");
  outPrintf(stream, "<HTML>~<HEAD>~<TITLE>%s</TITLE>~", M(20030).c_str());
  MetaTags(stream);
  // The browser fetches the page again after this many seconds; no state is kept between two
  // loads.
  outPrintf(stream, "<META HTTP-EQUIV=\"refresh\" CONTENT=\"%d\">~", kConsoleRefreshSeconds);
  outPrintf(stream, "</HEAD>~");
  // The newest messages are at the bottom, so each load scrolls there.
  outPrintf(stream, "<body bgcolor=#FFFFFF onLoad=\"window.scrollTo(0, document.body.scrollHeight);\">~");
  outPrintf(stream, "<pre id=\"consolemessages\">~");
  // Runs under the context's administrator; without a name HtRunCommands writes its refusal into
  // the page instead. The last argument, false, presets the descriptor's recorded field to 1. The
  // result is not looked at: what was written stands, and the page is closed below either way.
  HtRunCommands(stream, c->name, {"QUERY ACTLOG"}, false);
  outPrintf(stream, "</pre>~</BODY>~</HTML>~");
}

// The form itself, without page head or body, so that the sign-on frame and the part for browsers
// without frames can share it.
void SignOnTable(OutputStream* stream, int proxy, const char* proxyUrl) {
  outPrintf(stream, "<center>");
  outPrintf(stream, "~");
  outPrintf(stream, "<form method=\"post\" action=\"%s\">~", E(Action(proxy, proxyUrl, "/SignOnPost")).c_str());
  outPrintf(stream, "<table border=0 cellpadding=0 cellspacing=3>~");
  outPrintf(stream, "<tr valign=\"middle\">~");
  outPrintf(stream, "<td valign=\"top\">~");
  ProxyFields(stream, proxy, proxyUrl, "/SignOnPost");
  // This value makes BuildParsedCommand treat the post as a sign-on. It reads the next two fields
  // by position, so the user ID must stay directly after this one and the password after that.
  outPrintf(stream, "<input type=\"hidden\" name=\"$PP1\" value=\"%s\">~", "LOGIN");
  outPrintf(stream, "<b>%s</b>~", M(20032).c_str());
  outPrintf(stream, "</td>~<td valign=\"top\">~");
  // The 64 here and on the password matches CopyUpper, which takes over no value longer than that.
  outPrintf(stream, "<input name=\"USERID\" size=\"15\" maxlength=\"64\">~");
  outPrintf(stream, "</td>~<td valign=\"top\">~");
  outPrintf(stream, "<b>%s</b>~", M(20033).c_str());
  outPrintf(stream, "</td>~<td valign=\"top\">~");
  outPrintf(stream, "<input type=\"password\" name=\"PASSWORD\" size=\"15\" maxlength=\"64\">~");
  outPrintf(stream, "</td>~<td valign=\"top\">~");
  outPrintf(stream, "<input type=\"submit\" value=\"%s\">~", M(20054).c_str());
  outPrintf(stream, "</td>~</tr>~");
  outPrintf(stream, "<tr valign=\"middle\">~");
  outPrintf(stream, "<td bgcolor=#FFFFFF colspan=\"5\">~");
  outPrintf(stream, "<b>%s</b>~", M(21000).c_str());
  outPrintf(stream, "<br>");
  outPrintf(stream, "<font size=-3>\n<B><I>\n");
  Put(stream, M(8888));
  outPrintf(stream, "</I></B></font>~");
  outPrintf(stream, "</td>~</tr>~</table>~</form>~</center>~");
}

// The sign-on frame set: the banner and the sign-on frames, and the
// sign-on form itself for a browser without frames, in one well-formed page.
void HtSignOnForm(OutputStream* stream, HtContext* c) {
  outPrintf(stream, "Content-type: text/html~~");
  outPrintf(stream, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Frameset//EN\">~");
  outPrintf(stream, "<HTML>~<HEAD>~<TITLE>");
  Put(stream, M(21000));
  outPrintf(stream, "</TITLE>~");
  MetaTags(stream);
  outPrintf(stream, "<META HTTP-EQUIV=\"expires\" CONTENT=\"now\">~");
  outPrintf(stream, "</HEAD>~");
  outPrintf(stream, "<FRAMESET ROWS=\"95,*\" border=\"0\" frameborder=\"0\">~");
  c->frames = 0;
  c->work = 1;
  outPrintf(stream,
            "  <FRAME src=\"%s\" name=\"bannerframe\" scrolling=\"no\" marginwidth=\"0\" marginheight=\"0\">~",
            E(Action(0, nullptr, HtInsertProxy2Url("/banner/banner.frame", c->proxyMode ? c->proxyUrl : nullptr)))
                .c_str());
  // Out of proxy mode the proxy is passed as null; both frame links are built this way.
  outPrintf(stream, "  <FRAME src=\"%s\" name=\"signonframe\">~",
            E(HtInsertProxy2Url("/signon", c->proxyMode ? c->proxyUrl : nullptr)).c_str());
  outPrintf(stream, "<NOFRAMES>~<BODY bgcolor=#FFFFFF>~<H1>%s</H1>~", M(20034).c_str());
  // A browser without frames cannot fetch "/signon" as a frame, so the same form is written here
  // in full.
  SignOnTable(stream, c->proxyMode, c->proxyUrl);
  outPrintf(stream, "</BODY>~</NOFRAMES>~");
  outPrintf(stream, "</FRAMESET>~</HTML>~");
}

// The page in the lower sign-on frame, which HtSignOnForm loads from "/signon".
void DoSignonFrame(OutputStream* stream, HtContext* c) {
  outPrintf(stream, "Content-type: text/html~~");
  outPrintf(stream, "<body bgcolor=#FFFFFF>~");
  // A successful sign-on answers with a frame set of its own, which must replace the whole window
  // and not appear inside this frame.
  outPrintf(stream, "<base target=\"_top\">~");
  outPrintf(stream, "<center>");
  outPrintf(stream, "~");
  outPrintf(stream, "<h1>%s</h1>~", M(20034).c_str());
  SignOnTable(stream, c->proxyMode, c->proxyUrl);
  outPrintf(stream, "</center>");
  outPrintf(stream, "~");
}

// The first page of the "display" frame, and also a page by itself. Within frames it is a short
// text that closes its own body; without them it has a title and ends with the trailer.
void DoAboutBox(OutputStream* stream, HtContext* c) {
  if (c->frames) {
    HtHeaderText(stream, " ", c->name, nullptr, "ORVASERV.GIF", 0, c->frames, nullptr, c->imageBase);
    outPrintf(stream, "<br><center>~<table width=\"100%%\">~<tr valign=\"middle\">~");
    outPrintf(stream, "<td bgcolor=#FFFFFF colspan=\"5\">~");
    outPrintf(stream, "<b>%s</b> ", M(21000).c_str());
    outPrintf(stream, "<br><font size=-3>\n<B><I>\n");
    Put(stream, M(8888));
    outPrintf(stream, "</td>~</tr>~<br></center>~</table>~</BODY>");
  } else {
    HtHeaderText(stream, "About ORVA", c->name, nullptr, "ORVASERV.GIF", 0, 0, nullptr, c->imageBase);
    outPrintf(stream, "<center><table border=0 cellpadding=0 cellspacing=3>~<tr><td valign=\"top\">~");
    Put(stream, M(8888));
    outPrintf(stream, " ~</td>~</table>~");
    HtTrailer(stream, c, "help");
  }
  outPrintf(stream, "~");
}

// A complete page with banner, message and one button. It builds its own context, so it also
// serves where no one is signed on. title, text and button are message numbers; target is the path
// the button leads to.
void HtMessageScreen(OutputStream* stream, int title, int text, int button, const char* target,
                     const char* proxyUrl) {
  HtContext* c = HtNewContext();
  if (c == nullptr) {
    outPrintf(stream, "OUT OF MEMORY~");
    return;
  }
  // Proxy mode follows from the URL alone: a null or empty one means none.
  c->proxyMode = proxyUrl != nullptr && proxyUrl[0] != '\0';
  c->proxyUrl = proxyUrl;
  HtSetupBaseUrls(c->proxyMode, c->imageBase, c->htmlBase);
  HtPushContextItem(c, HT_ITEM_SPECIAL, "/");
  DoBanner(stream, c, 0);
  outPrintf(stream, "<base target=\"_top\">~");
  MessageTable(stream, title, text);
  outPrintf(stream, "<center>");
  outPrintf(stream, "~");
  // The script text ends the tag that ButtonForm leaves open. Setting top.location leaves any
  // frames behind.
  ButtonForm(stream, HtInsertProxy2Url(target, proxyUrl), button,
             "onClick='top.location=document.forms[0].loc.value'>~");
  outPrintf(stream, "</FORM>");
  outPrintf(stream, "</center>");
  outPrintf(stream, "~");
  HtDestroyContext(&c);
}

// Written without banner or context, since it may appear in a window that another page opened.
void HtTimedOut(OutputStream* stream, const char* proxyUrl) {
  outPrintf(stream, "Content-type: text/html~~");
  outPrintf(stream, "<body>~");
  outPrintf(stream, "<BASE TARGET=\"_top\">~");
  outPrintf(stream, "<b>%s</b><br>~", M(20037).c_str());
  outPrintf(stream, "<SCRIPT>\nfunction changeWin(){\n");
  // In a window opened by another one, the button sends that other window to the sign-on page;
  // otherwise it changes its own top window.
  outPrintf(stream, "if(window.opener != null)~");
  outPrintf(stream, "  window.opener.location=document.forms[0].loc.value;~");
  outPrintf(stream, "else~");
  outPrintf(stream, "  top.location=document.forms[0].loc.value~");
  outPrintf(stream, "}\n</SCRIPT>");
  ButtonForm(stream, HtInsertProxy2Url("/", proxyUrl), 20034, "onClick='changeWin();'>~");
  outPrintf(stream, "</FORM>");
  outPrintf(stream, "</center>");
  outPrintf(stream, "~");
}

// Hands the posted record to HtLogin and writes the page for its result: the main frames, the
// expired password page or a message. The context comes from HtLogin, may be null, and is
// destroyed here.
void HtDisplayLogin(OutputStream* stream, HtLoginForm* form, int proxy, const char* proxyUrl) {
  HtContext* c = nullptr;
  char expiry[ADM_CMD_NAME_SIZE + 1] = "";
  int rc = HtLogin(form, &c, expiry);
  // Wiped straight after the check and before any page is written, whatever the result. The
  // caller's record is empty from then on.
  pkWipe(form->name, sizeof form->name);
  pkWipe(form->password, sizeof form->password);
  if (c != nullptr) {
    // HtLogin is not given the proxy, so these are set before any page builds a URL from the
    // context.
    c->proxyMode = proxy;
    c->proxyUrl = proxyUrl;
    HtSetupBaseUrls(proxy, c->imageBase, c->htmlBase);
  }
  switch (rc) {
    case HT_OK: DoMainFrame(stream, c); break;
    // An empty server text is passed on as null, which keeps the password change on this server.
    case HT_EXPIRED: HtPasswordExpired(stream, c, expiry[0] != '\0' ? expiry : nullptr); break;
    case HT_LOCKED: HtMessageScreen(stream, 20008, 20009, 20034, "/", proxyUrl); break;
    case HT_REFUSED: HtMessageScreen(stream, 20035, 20036, 20034, "/", proxyUrl); break;
    case HT_NO_LOG: HtMessageScreen(stream, 20059, 20060, 20034, "/", proxyUrl); break;
    case HT_NO_DB: HtMessageScreen(stream, 20061, 20062, 20034, "/", proxyUrl); break;
    default: HtMessageScreen(stream, 20034, 20010, 20034, "/", proxyUrl); break;
  }
  HtDestroyContext(&c);
}

// Tells the administrator that the password has expired and offers a button to the change form, on
// this server or on the one named. Without a context no URL can be built, so only an error message
// follows.
void HtPasswordExpired(OutputStream* stream, HtContext* c, const char* server) {
  outPrintf(stream, "Content-type: text/html~~");
  outPrintf(stream, "<body>~");
  outPrintf(stream, "<BASE TARGET=\"_top\">~");
  HtContext* copy = c != nullptr ? HtCopyContextBase(c) : nullptr;
  if (copy == nullptr) {
    outTextf(stream, 132, __FILE__, __LINE__, "context", 1336);
    return;
  }
  std::string url;
  if (HtPushContextItem(copy, HT_ITEM_SPECIAL, "/PWCHANGEFORM") != 0)
    outPrintf(stream, "OUT OF MEMORY~");
  else
    HtContext2Url(copy, &url);
  outPrintf(stream, "<b>%s</b><br>~", M(20047).c_str());
  std::string target = url;
  char other[512] = "";
  if (server != nullptr && admGetURLForServer(server, other, sizeof other) == 0 && other[0] != '\0') {
    size_t n = std::strlen(other);
    if (other[n - 1] == '\\') other[n - 1] = '\0';
    outPrintf(stream, "<b>%s</b><br>~", M(20058).c_str());
    // The same path is used on the other server: its base address is put in front of it. If the
    // look-up fails or gives nothing, the target stays on this server.
    target = std::string(other) + url;
  }
  ButtonForm(stream, target, 20048, "onClick='top.location=document.forms[0].loc.value'>~");
  outPrintf(stream, "</FORM>");
  outPrintf(stream, "</center>");
  outPrintf(stream, "~");
  HtDestroyContext(&copy);
}

// Writes the form for a new password, typed twice. The banner comes first because it writes the
// content type line.
void HtPasswordChange(OutputStream* stream, HtContext* c) {
  DoBanner(stream, c, 0);
  outPrintf(stream, "<P>");
  Put(stream, M(20014));
  outPrintf(stream, "~");
  HtContext* copy = HtCopyContextBase(c);
  std::string action;
  if (copy == nullptr || HtPushContextItem(copy, HT_ITEM_SPECIAL, "/NEWPASSWORD") != 0) {
    outPrintf(stream, "OUT OF MEMORY~");
    HtDestroyContext(&copy);
    return;
  }
  // The URL is made from a copy of the context, so the post arrives under the same administrator;
  // htPostForm refuses a password change without a name.
  HtContext2Url(copy, &action);
  outPrintf(stream, "<center>");
  outPrintf(stream, "<FORM METHOD=\"POST\" ACTION=\"%s\">~", E(Action(c->proxyMode, c->proxyUrl, action)).c_str());
  ProxyFields(stream, c->proxyMode, c->proxyUrl, action);
  // Marks the post as a password change. BuildParsedCommand takes the two fields after it as the
  // new password and its repeat.
  outPrintf(stream, "<INPUT TYPE=\"HIDDEN\" NAME=\"$PP1\" VALUE=\"%s\">~", "NEWPASSWORD");
  outPrintf(stream, "<table border=0 cellpadding=0 cellspacing=3>");
  // Label and input belong together by index: first the new password, then its repeat.
  const int labels[] = {20015, 20016};
  const char* fields[] = {"<INPUT TYPE=\"PASSWORD\" NAME=NEWPW SIZE=30 >~", "<INPUT TYPE=\"PASSWORD\" NAME=NEWPW1 SIZE=30 >~"};
  for (int i = 0; i < 2; ++i) {
    outPrintf(stream, "~<tr>~<th bgcolor=#FFFFFF>~");
    Put(stream, M(labels[i]));
    outPrintf(stream, "~</th><td bgcolor=#FFFFFF>~");
    if (i == 1) outPrintf(stream, "~");
    outPrintf(stream, "%s", fields[i]);
    outPrintf(stream, "</td></tr>");
  }
  outPrintf(stream, "~</table>~");
  outPrintf(stream, "<INPUT TYPE=SUBMIT VALUE=%s>", M(20054).c_str());
  outPrintf(stream, "</center>");
  HtDestroyContext(&copy);
}

// Compares the two entries, changes the password if they agree and writes the result. The context
// must not be null; htPostForm makes sure of that.
void HtDisplayPasswordChange(OutputStream* stream, HtPasswordForm* form, HtContext* c) {
  outPrintf(stream, "Content-type: text/html~~");
  outPrintf(stream, "<body>~");
  bool given = form->newPassword[0] != '\0' && form->newPassword1[0] != '\0';
  // CopyUpper has put both into upper case, so "Abc" and "aBC" count as the same password.
  if (given && std::strcmp(form->newPassword, form->newPassword1) == 0) {
    int rc = HtAuthUpdatePassword(form, c);
    if (rc == HT_OK) {
      outPrintf(stream, "<P>");
      Put(stream, M(20020));
      outPrintf(stream, "<FORM METHOD=GET>~");
      // The way back to the sign-on page goes through the proxy here, so the link has to name this
      // server by its two address parts and ask for "/".
      if (c->proxyMode && c->proxyUrl != nullptr && c->proxyUrl[0] != '\0') {
        char hla[ADM_CMD_NAME_SIZE] = "";
        char lla[ADM_CMD_NAME_SIZE] = "";
        admGetServerHLA(hla);
        admGetServerLLA(lla);
        outPrintf(stream, "<INPUT TYPE=HIDDEN NAME='loc' VALUE=\"%s?SERVER=%s:%s&URL=/\">~", E(c->proxyUrl).c_str(),
                  E(hla).c_str(), E(lla).c_str());
      } else {
        outPrintf(stream, "<INPUT TYPE=HIDDEN NAME='loc' VALUE=\"/\">~");
      }
      outPrintf(stream, "<INPUT TYPE=BUTTON VALUE=\"%s\"", M(20034).c_str());
      outPrintf(stream, "onClick='self.location=document.forms[0].loc.value'>~");
      outPrintf(stream, "</FORM>");
      HtTrailer(stream, c, nullptr);
    } else {
      outPrintf(stream, "<P>");
      // A refused password has its own message; every other failure gets the general one.
      Put(stream, M(rc == HT_REFUSED ? 20019 : 20010));
    }
  } else {
    outPrintf(stream, "<P>");
    // An empty entry and two that differ share this message; the password is not touched in either
    // case.
    Put(stream, M(20018));
  }
  // No branch above returns early, so the record is wiped whatever the outcome.
  pkWipe(form, sizeof *form);
}

// The picture is left out within frames.
void HtAdminLocked(OutputStream* stream, HtContext* c) {
  HtHeader(stream, 20008, c->name, nullptr, c->frames ? nullptr : "ORVASERV.GIF", 0, c->frames, nullptr,
           c->imageBase);
  Put(stream, M(20009));
}

void HtAdminLoggedOff(OutputStream* stream, HtContext* c) {
  // The administrator is logged off before the page is written; the context keeps the name, which
  // the header below still uses.
  HtLogoffAdmin(c->name);
  if (c->frames) {
    // Removes the item for the log-off page itself, so that the root URL below does not lead back
    // to it.
    ClearItems(c);
    DoBanner(stream, c, 0);
    MessageTable(stream, 20011, 20012);
    std::string root = UrlWith(c, "/");
    outPrintf(stream, "<center>");
    outPrintf(stream, "~");
    if (c->proxyMode && c->proxyUrl != nullptr && c->proxyUrl[0] != '\0') {
      // The proxy is called with GET and gets the target in a hidden field; without a proxy the
      // form posts to the root URL directly.
      outPrintf(stream, "<FORM METHOD=\"GET\" ACTION=\"%s\">~", E(c->proxyUrl).c_str());
      ProxyFields(stream, c->proxyMode, c->proxyUrl, "/");
    } else {
      outPrintf(stream, "<FORM METHOD=\"POST\" ACTION=\"%s\">~", E(root).c_str());
    }
    outPrintf(stream, "<INPUT TYPE=SUBMIT VALUE=\"%s\">~", M(20003).c_str());
    outPrintf(stream, "</FORM>");
    outPrintf(stream, "</center>");
    outPrintf(stream, "~");
  } else {
    HtHeader(stream, 20011, c->name, nullptr, "ORVASERV.GIF", 0, 0, nullptr, c->imageBase);
    Put(stream, M(20012));
  }
  HtTrailer(stream, c, nullptr);
}

// A general failure page for a known context: it reads the frames flag and the image base, so the
// context must not be null. The header gets a blank instead of the administrator's name.
void HtAdminError(OutputStream* stream, HtContext* c) {
  HtHeader(stream, 20000, " ", nullptr, "ORVASERV.GIF", 0, c->frames, nullptr, c->imageBase);
  Put(stream, M(20010));
  HtTrailer(stream, c, nullptr);
}

}  // namespace ht
