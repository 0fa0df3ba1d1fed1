// Console input: the thread that reads the server's standard input and queues
// each line for the console command loop, the line editor it runs on a
// terminal (raw mode, a one-line window that scrolls sideways, a history of
// ten lines, window-size changes), the console width and the restore of the
// terminal at shutdown.
//
// The console command loop (session/local_console.cpp) takes the lines with
// pkGetConsoleInput. Internals are in kernel/pk_console_int.h; the design is
// in kernel/README.md ("Console input").
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/pk_console_int.h"
#include "kernel/pk_thread_int.h"

ConsoleRecord* CONSV = nullptr;
std::atomic<int> ttystate{0};
std::atomic<int> ttysavefd{-1};
struct termios save_termios;

using pk::ConsoleWindow;

namespace {

// Keys of the line editor.
enum : unsigned char {
  KEY_START = 1,       // Ctrl-A
  KEY_LEFT = 2,        // Ctrl-B
  KEY_DELETE = 4,      // Ctrl-D
  KEY_END = 5,         // Ctrl-E
  KEY_RIGHT = 6,       // Ctrl-F
  KEY_BACKSPACE = 8,
  KEY_LINEFEED = 10,
  KEY_REDRAW = 12,     // Ctrl-L
  KEY_RETURN = 13,
  KEY_NEWER = 14,      // Ctrl-N
  KEY_OLDER = 16,      // Ctrl-P
  KEY_ERASE = 21,      // Ctrl-U
  KEY_RUBOUT = 127,
};

constexpr const char* kNewScreenLine = "\n\r";

std::atomic<int> gInputFd{0};
std::atomic<int> gOutputFd{1};

void* RealAlloc(size_t size) { return pkAllocTracked(__FILE__, __LINE__, size); }
void RealFree(void* address) { pkFreeTracked(__FILE__, __LINE__, address); }
int RealBeginThread(PkThreadEntry entry, void* argument, int* threadNumber) {
  return pkBeginNamedThread(entry, argument, nullptr, threadNumber, "InputDaemon");
}

const pk::ConsoleCalls kRealCalls = {RealAlloc, RealFree, RealBeginThread};
pk::ConsoleCalls gCalls = kRealCalls;

// W for a console line width: the width less 3, or the wide window when that
// leaves too little.
int WindowWidth(int lineWidth) {
  int w = lineWidth - 3;
  return w <= 1 ? PK_CONSOLE_WIDE_WINDOW : w;
}

// Writes all of `bytes` to the console, retrying after interruptions.
bool WriteAll(const std::string& bytes) {
  int fd = gOutputFd.load();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The W visible columns of the line in `window` (and a zero): "<" first
// when the window does not start at 0, ">" last when the line reaches the
// window's end.
void FillVisible(const char* line, int length, int width, const ConsoleWindow& window, char* visible) {
  for (int column = 0; column < width; ++column) {
    int at = window.start + column;
    visible[column] = at < length ? line[at] : ' ';
  }
  if (window.start > 0) visible[0] = '<';
  if (length >= window.end) visible[width - 1] = '>';
  visible[width] = '\0';
}

// ---------------------------------------------------------------------------
// The queue
// ---------------------------------------------------------------------------

// Appends a line to the queue (the line is dropped with message 7812 when no
// buffer can be had).
void QueueLine(ConsoleRecord* cons, const char* text, int refused) {
  ConsoleLine* line = nullptr;
  pkAcquireMutex(&cons->mutex);
  if (cons->spares != nullptr) {
    line = cons->spares;
    cons->spares = line->next;
    --cons->spareCount;
  }
  pkReleaseMutex(&cons->mutex);
  if (line == nullptr) line = static_cast<ConsoleLine*>(gCalls.alloc(sizeof(ConsoleLine)));
  if (line == nullptr) {
    outMsgf(7812, text);
    return;
  }
  size_t length = strnlen(text, PK_CONSOLE_MAX_CHARS);
  std::memcpy(line->text, text, length);
  line->text[length] = '\0';
  line->refused = refused;
  line->next = nullptr;
  pkAcquireMutex(&cons->mutex);
  if (cons->tail != nullptr)
    cons->tail->next = line;
  else
    cons->head = line;
  cons->tail = line;
  pkSignalCondition(&cons->lineQueued);
  pkReleaseMutex(&cons->mutex);
}

// Takes the oldest line into `buffer`; the caller holds the mutex and the
// queue is not empty. Returns the buffer to free after the mutex is released,
// or null when it went to the spares.
ConsoleLine* TakeLine(ConsoleRecord* cons, char* buffer, int* refused) {
  ConsoleLine* line = cons->head;
  cons->head = line->next;
  if (cons->head == nullptr) cons->tail = nullptr;
  std::memcpy(buffer, line->text, PK_CONSOLE_LINE_SIZE);
  buffer[PK_CONSOLE_MAX_CHARS] = '\0';
  if (refused != nullptr) *refused = line->refused;
  pkWipe(line->text, sizeof(line->text));
  if (cons->spareCount < PK_CONSOLE_SPARES) {
    line->next = cons->spares;
    cons->spares = line;
    ++cons->spareCount;
    return nullptr;
  }
  return line;
}

// ---------------------------------------------------------------------------
// The history
// ---------------------------------------------------------------------------

// Stores an accepted line: the current slot becomes the newest entry and the
// oldest slot, cleared, becomes the current slot.
void HistoryAccept(ConsoleRecord* cons, const char* text) {
  HistorySlot* current = cons->current;
  HistorySlot* oldest = current->newer;
  HistorySlot* newest = current->older;
  std::strncpy(current->text, text, PK_HISTORY_TEXT_SIZE - 1);
  current->text[PK_HISTORY_TEXT_SIZE - 1] = '\0';
  current->newer = nullptr;
  if (newest != nullptr) newest->newer = current;
  HistorySlot* nextOldest = oldest->newer;
  if (nextOldest != nullptr) nextOldest->older = nullptr;
  oldest->text[0] = '\0';
  oldest->older = current;
  oldest->newer = nextOldest;
  cons->current = oldest;
  cons->browse = nullptr;
}

// ---------------------------------------------------------------------------
// The line editor
// ---------------------------------------------------------------------------

class LineEditor {
 public:
  explicit LineEditor(ConsoleRecord* cons) : cons_(cons) {
    width_ = cons->width;
    window_ = {0, width_};
    shown_.assign(static_cast<size_t>(width_), ' ');
  }

  // 0 with the accepted line in `out`, -1 when the input fails.
  int Run(char* out) {
    for (;;) {
      FollowWidth();
      unsigned char key = 0;
      ssize_t n = read(gInputFd.load(), &key, 1);
      if (n < 0 && errno == EINTR) continue;  // a window change, or another signal
      if (n <= 0) return -1;
      if (key == KEY_LINEFEED || key == KEY_RETURN) {
        Accept(out);
        return 0;
      }
      Key(key);
    }
  }

 private:
  void Key(unsigned char key) {
    switch (key) {
      case KEY_START:
        cursor_ = 0;
        window_ = {0, width_};
        Show();
        break;
      case KEY_LEFT:
        if (cursor_ > 0) Move(cursor_ - 1);
        break;
      case KEY_DELETE:
        if (length_ > 0 && cursor_ < length_) {
          std::memmove(line_ + cursor_, line_ + cursor_ + 1, static_cast<size_t>(length_ - cursor_ - 1));
          --length_;
          Move(cursor_);
        }
        break;
      case KEY_END:
        if (length_ > 0) {
          cursor_ = length_;
          if (length_ >= width_ && length_ >= window_.end) window_ = {length_ - width_, length_};
          Show();
        }
        break;
      case KEY_RIGHT:
        if (cursor_ < length_) Move(cursor_ + 1);
        break;
      case KEY_BACKSPACE:
      case KEY_RUBOUT:
        if (cursor_ > 0) {
          std::memmove(line_ + cursor_ - 1, line_ + cursor_, static_cast<size_t>(length_ - cursor_));
          --length_;
          Move(cursor_ - 1);
        }
        break;
      case KEY_REDRAW:
        Redraw();
        break;
      case KEY_NEWER:
        Newer();
        break;
      case KEY_OLDER:
        Older();
        break;
      case KEY_ERASE:
        if (length_ > 0) {
          length_ = 0;
          cursor_ = 0;
          window_ = {0, width_};
          Show();
        }
        break;
      default:
        if (key >= 32 && key <= 125 && length_ < PK_CONSOLE_MAX_CHARS) {
          std::memmove(line_ + cursor_ + 1, line_ + cursor_, static_cast<size_t>(length_ - cursor_));
          line_[cursor_] = static_cast<char>(key);
          ++length_;
          Move(cursor_ + 1);
        }
        break;  // "~", tab, escape, other control bytes and bytes above 127
    }
  }

  void Accept(char* out) {
    std::memcpy(out, line_, static_cast<size_t>(length_));
    out[length_] = '\0';
    if (pk::ValidCommand(out)) HistoryAccept(cons_, out);
    WriteAll(kNewScreenLine);
  }

  // The cursor moves to `position`; the window follows it.
  void Move(int position) {
    cursor_ = position;
    Show(true);
  }

  // Draws the visible part for the cursor, scrolling the window first when
  // `follow` is set, and puts the cursor at its column.
  void Show(bool follow = false, std::string prefix = std::string()) {
    std::string visible(static_cast<size_t>(width_) + 1, '\0');
    ConsoleWindow window = window_;
    if (follow)
      pk::GetScreenOutput(line_, length_, cursor_, width_, &window, visible.data());
    else  // the key itself set the window
      FillVisible(line_, length_, width_, window, visible.data());
    window_ = window;
    visible.resize(static_cast<size_t>(width_));
    std::string bytes = std::move(prefix);
    Render(visible, cursor_ - window_.start, &bytes);
    if (!bytes.empty()) WriteAll(bytes);
  }

  // Appends to `bytes` what turns the screen line from what it shows into
  // `visible` with the cursor at `column`: backspaces to go left, the
  // line's own characters to go right or redraw.
  void Render(const std::string& visible, int column, std::string* bytes) {
    int first = -1;
    int last = -1;
    for (int i = 0; i < width_; ++i) {
      if (shown_[static_cast<size_t>(i)] != visible[static_cast<size_t>(i)]) {
        if (first < 0) first = i;
        last = i;
      }
    }
    if (first >= 0) {
      MoveTo(first, bytes);
      bytes->append(visible, static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
      shownCursor_ = last + 1;
      shown_ = visible;
    }
    MoveTo(column, bytes);
  }

  void MoveTo(int column, std::string* bytes) {
    if (column < shownCursor_) {
      bytes->append(static_cast<size_t>(shownCursor_ - column), '\b');
    } else if (column > shownCursor_) {
      // What the screen shows there already.
      bytes->append(shown_, static_cast<size_t>(shownCursor_), static_cast<size_t>(column - shownCursor_));
    }
    shownCursor_ = column;
  }

  // Redraws the visible part on a new screen line.
  void Redraw() {
    shown_.assign(static_cast<size_t>(width_), ' ');
    shownCursor_ = 0;
    Show(false, kNewScreenLine);
  }

  // Takes a new window width: the window is centred on the cursor and the
  // line drawn again on a new screen line.
  void FollowWidth() {
    int width = cons_->width;
    if (width == width_) return;
    width_ = width;
    int start = cursor_ - width_ / 2;
    int end = cursor_ + width_ / 2 + (width_ % 2);
    if (start < 0) {
      start = 0;
      end = width_;
    }
    window_ = {start, end};
    Redraw();
  }

  // ---- history keys ----

  void ShowEntry(const char* text) {
    length_ = static_cast<int>(strnlen(text, PK_CONSOLE_MAX_CHARS));
    std::memcpy(line_, text, static_cast<size_t>(length_));
    cursor_ = length_;
    window_ = length_ >= width_ ? ConsoleWindow{length_ - width_, length_} : ConsoleWindow{0, width_};
    Show();
  }

  // Steps from the browse position `from` to `to`. A step into a slot that
  // holds no text (fewer than ten lines accepted) is made only from a slot
  // that holds text: it shows an empty line and ends the walk at the current
  // slot, as stepping past the oldest entry does.
  void StepTo(HistorySlot* from, HistorySlot* to) {
    HistorySlot* current = cons_->current;
    if (to == current) {
      cons_->browse = current;
      ShowEntry("");
      return;
    }
    if (to->text[0] != '\0') {
      cons_->browse = to;
      ShowEntry(to->text);
      return;
    }
    if (from != nullptr && from != current && from->text[0] != '\0') {
      cons_->browse = current;
      ShowEntry("");
    }
  }

  void Older() { Step(KEY_OLDER); }
  void Newer() { Step(KEY_NEWER); }

  // One step through the history, towards older entries (KEY_OLDER) or
  // newer ones (KEY_NEWER). The first step of either goes to the slot older
  // than the current one; on the current slot a step moves only when it
  // turns back from the last one; elsewhere it follows the link, and past
  // the end it comes back to the current slot.
  void Step(int key) {
    const bool older = key == KEY_OLDER;
    HistorySlot* current = cons_->current;
    HistorySlot* from = cons_->browse;
    HistorySlot* to = nullptr;
    if (from == nullptr) {
      to = current->older;
    } else if (from == current) {
      if (lastKey_ == (older ? KEY_NEWER : KEY_OLDER)) to = older ? current->older : current->newer;
    } else {
      HistorySlot* next = older ? from->older : from->newer;
      to = next != nullptr ? next : current;
    }
    lastKey_ = key;
    if (to != nullptr) StepTo(from, to);
  }

  ConsoleRecord* cons_;
  char line_[PK_CONSOLE_LINE_SIZE] = {};
  int length_ = 0;
  int cursor_ = 0;
  int width_;
  ConsoleWindow window_;
  int lastKey_ = 0;
  std::string shown_;   // what the screen line shows in the window's columns
  int shownCursor_ = 0; // the screen column of the terminal's cursor
};

// ---------------------------------------------------------------------------
// Line mode
// ---------------------------------------------------------------------------

// Reads the input as it comes, a line up to and including its newline (the
// last line may lack it). A line of more than 251 characters, or one that
// holds NUL or another control character (tab and a carriage return before
// the newline aside), is refused whole: `*refused` says why and the text is
// empty, so that no piece of it can run as a command of its own. 0 with the
// line, -1 at the end of the input or on a failure.
class PlainReader {
 public:
  int Next(char* out, int* refused) {
    *refused = 0;
    int length = 0;
    bool any = false, control = false;
    for (;;) {
      if (at_ == got_ && !Fill()) break;
      char c = buffer_[at_++];
      any = true;
      if (c == '\n') break;
      if (length < PK_CONSOLE_MAX_CHARS) out[length] = c;
      ++length;
      auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\t' && c != '\r') || byte == 0x7F) control = true;
    }
    if (!any) return -1;
    if (length > 0 && length <= PK_CONSOLE_MAX_CHARS && out[length - 1] == '\r') --length;
    for (int i = 0; i < length && i < PK_CONSOLE_MAX_CHARS; ++i)
      if (out[i] == '\r') control = true;
    if (length > PK_CONSOLE_MAX_CHARS) *refused = PK_CONSOLE_REFUSED_LONG;
    else if (control) *refused = PK_CONSOLE_REFUSED_CONTROL;
    if (*refused != 0) {
      pkWipe(out, PK_CONSOLE_LINE_SIZE);
      length = 0;
    }
    out[length] = '\0';
    return 0;
  }

 private:
  bool Fill() {
    for (;;) {
      ssize_t n = read(gInputFd.load(), buffer_, sizeof(buffer_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at_ = 0;
      got_ = static_cast<size_t>(n);
      return true;
    }
  }

  char buffer_[4096];
  size_t at_ = 0;
  size_t got_ = 0;
};

// Lets SIGWINCH interrupt this thread's reads. False when the handler
// cannot be installed (the signal is then blocked again).
bool CatchWindowChanges() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = pk::sig_winch;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the signal ends a pending read
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGWINCH);
  if (sigaction(SIGWINCH, &action, nullptr) != 0) return false;
  return pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0;
}

void BlockWindowChanges() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Gives back the record, its slots and its lines (the thread does not run).
void FreeRecord(ConsoleRecord* cons) {
  for (ConsoleLine* list : {cons->head, cons->spares}) {
    while (list != nullptr) {
      ConsoleLine* next = list->next;
      gCalls.free(list);
      list = next;
    }
  }
  for (HistorySlot* slot : cons->history)
    if (slot != nullptr) gCalls.free(slot);
  gCalls.free(cons);
}

}  // namespace

// ===========================================================================
// The pieces of the editor
// ===========================================================================

namespace pk {

int ValidCommand(const char* text) {
  if (text == nullptr) return 0;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p != ' ' && *p != '\t') return 1;
  return 0;
}

void GetScreenOutput(const char* line, int length, int cursor, int width, ConsoleWindow* window, char* visible) {
  if (cursor >= window->end) {
    int step = width / 2 > 0 ? width / 2 : 1;
    while (cursor >= window->end) {
      window->start += step;
      window->end += step;
    }
  } else if (cursor <= window->start && cursor != 0) {
    int step = (width + 1) / 2 > 0 ? (width + 1) / 2 : 1;
    while (cursor <= window->start && cursor != 0) {
      window->start -= step;
      window->end -= step;
      if (window->start < 0 || window->end < width) {
        window->start = 0;
        window->end = width;
      }
    }
  }
  FillVisible(line, length, width, *window, visible);
}

int ReadNextConsoleLine(char* line) {
  LineEditor editor(CONSV);
  return editor.Run(line);
}

int ttyRaw(int fd) {
  struct termios saved;
  if (tcgetattr(fd, &saved) < 0) return -1;
  struct termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  save_termios = saved;
  // Applied once the output has gone out, keeping the input: keys typed or
  // pasted while the program starts are taken by the editor, not discarded.
  if (tcsetattr(fd, TCSADRAIN, &raw) < 0) return -1;
  ttysavefd.store(fd);
  ttystate.store(1);  // last: a restore that sees it set finds the rest
  return 0;
}

// Runs on the input thread only (the signal is unblocked there alone); it
// touches nothing but the two width fields.
void sig_winch(int) {
  int savedErrno = errno;
  ConsoleRecord* cons = CONSV;
  if (cons != nullptr) {
    cons->previousWidth = cons->width.load();
    cons->width = WindowWidth(pkGetConsoleLineWidth());
  }
  errno = savedErrno;
}

int InputDaemon(void*) {
  ConsoleRecord* cons = CONSV;
  cons->inputTid = static_cast<sig_atomic_t>(gettid());
  cons->width = WindowWidth(pkGetConsoleLineWidth());
  cons->previousWidth = -1;
  int inputFd = gInputFd.load();
  bool editing = cons->editing != 0;  // raw mode was set by pkConsoleInit
  if (editing && !CatchWindowChanges()) {
    BlockWindowChanges();
    pkShowMsg(9999, 'D', 1, "Unable to detect window changes\n");
  }

  PlainReader plain;
  for (;;) {
    char line[PK_CONSOLE_LINE_SIZE];
    int refused = 0;
    int rc = editing ? ReadNextConsoleLine(line) : plain.Next(line, &refused);
    if (rc != 0) break;
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
    QueueLine(cons, line, refused);
    // The line may hold a password.
    pkWipe(line, sizeof(line));
  }
  pkShowMsg(9999, 'D', 1, "Error reading from standard input; console input daemon terminated.\n");
  pkTtyReset(inputFd);
  pkAcquireMutex(&cons->mutex);
  cons->ended = 1;
  pkBroadcastCondition(&cons->lineQueued);
  pkReleaseMutex(&cons->mutex);
  return 0;
}

// ===========================================================================
// Seams for the tests
// ===========================================================================

void SetConsoleFdsForTest(int inputFd, int outputFd) {
  gInputFd.store(inputFd);
  gOutputFd.store(outputFd);
}
int ConsoleInputFd() { return gInputFd.load(); }
int ConsoleOutputFd() { return gOutputFd.load(); }

ConsoleCalls SetConsoleCallsForTest(const ConsoleCalls* calls) {
  ConsoleCalls before = gCalls;
  gCalls = calls != nullptr ? *calls : kRealCalls;
  return before;
}

int ConsoleWaitLineForTest(char* buffer, int ms, int* refused) {
  ConsoleRecord* cons = CONSV;
  if (cons == nullptr) return 2;
  int64_t deadline = pkMonotonicMs() + ms;
  pkAcquireMutex(&cons->mutex);
  while (cons->head == nullptr && !cons->ended) {
    int64_t left = deadline - pkMonotonicMs();
    if (left <= 0) break;
    pkTimedWaitCondition(&cons->lineQueued, &cons->mutex, left);
  }
  int rc = 1;
  ConsoleLine* toFree = nullptr;
  if (cons->head != nullptr) {
    toFree = TakeLine(cons, buffer, refused);
    rc = 0;
  } else if (cons->ended) {
    rc = 2;
  }
  pkReleaseMutex(&cons->mutex);
  if (toFree != nullptr) gCalls.free(toFree);
  return rc;
}

int ConsoleWaitEndForTest(int ms) {
  ConsoleRecord* cons = CONSV;
  if (cons == nullptr) return 1;
  int64_t deadline = pkMonotonicMs() + ms;
  pkAcquireMutex(&cons->mutex);
  while (!cons->ended) {
    int64_t left = deadline - pkMonotonicMs();
    if (left <= 0) break;
    pkTimedWaitCondition(&cons->lineQueued, &cons->mutex, left);
  }
  int ended = cons->ended;
  pkReleaseMutex(&cons->mutex);
  return ended;
}

int ConsoleDropForTest() {
  ConsoleRecord* cons = CONSV;
  if (cons == nullptr) return 0;
  pkAcquireMutex(&cons->mutex);
  int ended = cons->ended;
  pkReleaseMutex(&cons->mutex);
  if (!ended) return -1;
  CONSV = nullptr;
  pkDestroyCondition(&cons->lineQueued);
  pkDestroyMutex(&cons->mutex);
  FreeRecord(cons);
  return 0;
}

}  // namespace pk

// ===========================================================================
// The interface
// ===========================================================================

int pkConsoleInit() {
  if (CONSV != nullptr) return 0;
  auto* cons = static_cast<ConsoleRecord*>(gCalls.alloc(sizeof(ConsoleRecord)));
  if (cons == nullptr) {
    outMsgf(7811);
    return -1;
  }
  std::memset(static_cast<void*>(cons), 0, sizeof(ConsoleRecord));
  cons->current = nullptr;
  cons->browse = nullptr;
  // The slots, each linked in beside the one made before it; the slot made
  // last is the current slot, between the newest entry (the slot before it)
  // and the oldest (the first).
  for (int i = 0; i < PK_HISTORY_SLOTS; ++i) {
    auto* slot = static_cast<HistorySlot*>(gCalls.alloc(sizeof(HistorySlot)));
    if (slot == nullptr) {
      outMsgf(7811);
      FreeRecord(cons);
      return -1;
    }
    std::memset(static_cast<void*>(slot), 0, sizeof(HistorySlot));
    slot->number = PK_HISTORY_SLOTS - i;
    if (i > 0) {
      slot->older = cons->history[i - 1];
      cons->history[i - 1]->newer = slot;
    }
    cons->history[i] = slot;
  }
  HistorySlot* current = cons->history[PK_HISTORY_SLOTS - 1];
  cons->history[PK_HISTORY_SLOTS - 2]->newer = nullptr;
  current->newer = cons->history[0];
  cons->current = current;
  pkCreateMutex(&cons->mutex);
  pkCreateCondition(&cons->lineQueued);
  cons->head = cons->tail = cons->spares = nullptr;
  cons->spareCount = 0;
  cons->width = WindowWidth(pkGetConsoleLineWidth());
  cons->previousWidth = -1;
  // Raw mode is set here, before the thread runs, so that a stop of the
  // server that follows at once (and restores the terminal) always finds it
  // set; set by the thread, it could come after the restore.
  int inputFd = gInputFd.load();
  cons->editing = isatty(inputFd) && pk::ttyRaw(inputFd) == 0 ? 1 : 0;
  CONSV = cons;
  int number = -1;
  if (gCalls.beginThread(pk::InputDaemon, nullptr, &number) != 0) {
    outMsgf(7810);
    if (cons->editing) pkTtyReset(inputFd);
    CONSV = nullptr;
    pkDestroyCondition(&cons->lineQueued);
    pkDestroyMutex(&cons->mutex);
    FreeRecord(cons);
    return -1;
  }
  cons->inputThread = number;
  pkDetachThread(number);
  return 0;
}

void pkGetConsoleInput(char* buffer, int* flag) {
  if (flag != nullptr) *flag = 0;
  ConsoleRecord* cons = CONSV;
  while (cons == nullptr) {  // no console: nothing ever arrives
    pkDelayThread(1000);
    cons = CONSV;
  }
  pkAcquireMutex(&cons->mutex);
  while (cons->head == nullptr) pkWaitCondition(&cons->lineQueued, &cons->mutex);
  ConsoleLine* toFree = TakeLine(cons, buffer, flag);
  pkReleaseMutex(&cons->mutex);
  if (toFree != nullptr) gCalls.free(toFree);
}

int pkGetConsoleLineWidth() {
  struct winsize size;
  if (ioctl(gOutputFd.load(), TIOCGWINSZ, &size) < 0 || size.ws_col == 0) return 79;
  return size.ws_col - 1;
}

int pkConsoleHalting() { return pk::Thrv().shutdown.load() != 0 ? 1 : 0; }

int pkTtyReset(int fd) {
  constexpr int kRestoring = 3;
  int state = ttystate.load();
  for (;;) {
    if ((state != 1 && state != 2) || ttysavefd.load() == -1) break;
    if (ttystate.compare_exchange_weak(state, kRestoring)) {
      if (tcsetattr(fd, TCSAFLUSH, &save_termios) < 0) {
        ttystate.store(state);  // not restored: still set
        return -1;
      }
      ttystate.store(0);
      return 0;
    }
  }
  // Another caller restores: wait (bounded, in case it is the code this
  // handler interrupted) until it has, so that this caller's stop finds the
  // terminal as it was.
  for (int i = 0; i < 100000 && ttystate.load() == kRestoring; ++i) sched_yield();
  return 0;
}
