// pk internals of console input (kernel/console_input.cpp): the console
// record, the history ring, the terminal state, the editor's pieces and the
// seams the tests use. Other components use the calls of kernel/pk.h. See
// kernel/README.md ("Console input").
#pragma once

#include <signal.h>
#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kernel/pk.h"

constexpr int PK_CONSOLE_MAX_CHARS = 251;    // characters of one console line
constexpr int PK_HISTORY_SLOTS = 11;         // ten entries and the current slot
constexpr int PK_HISTORY_TEXT_SIZE = 256;
constexpr int PK_CONSOLE_SPARES = 2;         // line buffers kept for reuse
constexpr int PK_CONSOLE_WIDE_WINDOW = 251;  // the window on a terminal too narrow to edit in

// One queued line.
struct ConsoleLine {
  ConsoleLine* next;
  char text[PK_CONSOLE_LINE_SIZE];
  int32_t refused;  // 0, or the PK_CONSOLE_REFUSED_* reason (the text is then empty)
};

// One slot of the history ring. Walking `older` from the current slot visits
// the entries newest first, walking `newer` oldest first; the newest entry's
// `newer` and the oldest entry's `older` are null.
struct HistorySlot {
  int32_t number;  // 11 down to 1 in the order made
  char text[PK_HISTORY_TEXT_SIZE];
  HistorySlot* older;
  HistorySlot* newer;
};

// The console record (one per process, CONSV).
struct ConsoleRecord {
  MutexHandle mutex;             // guards the queue, the spares and `ended`
  ConsoleLine* head;             // oldest queued line
  ConsoleLine* tail;             // newest queued line
  ConsoleLine* spares;
  int32_t spareCount;
  ConditionHandle lineQueued;    // signalled for each line and when the thread ends
  int32_t inputThread;           // the InputDaemon's thread number
  HistorySlot* history[PK_HISTORY_SLOTS];  // the ring's slots in the order made
  HistorySlot* current;          // receives the next accepted line; always empty
  HistorySlot* browse;           // shown by the last Ctrl-P or Ctrl-N, or null
  // Set by the input thread and its window-change handler, read by others:
  // lock-free atomics, which a signal handler may use.
  std::atomic<int> width;          // W, the columns of the editing window
  std::atomic<int> previousWidth;  // W before the last window change; -1 before any
  std::atomic<int> inputTid;       // the system id of the input thread
  int32_t ended;                 // 1 once the input thread has stopped reading
  int32_t editing;               // 1 when the thread edits lines (a terminal in raw mode)
};

extern ConsoleRecord* CONSV;

// Terminal state: 0 as found, 1 raw mode set (2 counts as set when
// restoring), 3 while one caller of pkTtyReset restores it; the descriptor
// whose attributes were saved (-1 none) and the saved attributes. The
// input thread, the stop and the fault handlers may all restore at once:
// the one whose exchange takes the state from set to 3 owns the restore
// (lock-free, so a signal handler can take part).
extern std::atomic<int> ttystate;
extern std::atomic<int> ttysavefd;
extern struct termios save_termios;

namespace pk {

// The input thread.
int InputDaemon(void* unused);
// Saves the attributes of `fd` and sets raw mode: 0 or -1.
int ttyRaw(int fd);
// The window-change handler.
void sig_winch(int signalNumber);
// 1 when `text` holds a character other than blank and tab.
int ValidCommand(const char* text);
// Runs the line editor on the console's descriptors until Enter: 0 with the
// line (at most 251 characters and a zero) in `line`, -1 when the input fails.
int ReadNextConsoleLine(char* line);

// The editing window over a line: GetScreenOutput moves it for a cursor
// position and gives the W visible columns.
struct ConsoleWindow {
  int start;
  int end;  // start + W
};
// Moves the window so that the cursor is inside it (by W/2 to the right, by
// W/2 rounded up to the left) and writes the W visible characters into
// `visible` (W + 1 bytes, zero-terminated): "<" in the first column when the
// window does not start at 0, ">" in the last when the line reaches its end.
void GetScreenOutput(const char* line, int length, int cursor, int width, ConsoleWindow* window, char* visible);

// Seams for the tests. The descriptors the console reads and writes (0 and
// 1 unless set) and the calls it makes to get memory and its thread.
void SetConsoleFdsForTest(int inputFd, int outputFd);
int ConsoleInputFd();
int ConsoleOutputFd();
struct ConsoleCalls {
  void* (*alloc)(size_t size);
  void (*free)(void* address);
  int (*beginThread)(PkThreadEntry entry, void* argument, int* threadNumber);
};
// Installs `calls` (null: the real ones) and returns the calls in force before.
ConsoleCalls SetConsoleCallsForTest(const ConsoleCalls* calls);
// Waits at most `ms` milliseconds for a queued line: 0 with the line, 1 when
// none came, 2 when the input thread has ended and no line is queued;
// `refused` (when given) receives the line's refusal reason.
int ConsoleWaitLineForTest(char* buffer, int ms, int* refused = nullptr);
// Waits at most `ms` milliseconds for the input thread to end: 1 ended.
int ConsoleWaitEndForTest(int ms);
// Frees the console record once its thread has ended (CONSV null again): 0,
// or -1 while the thread still runs.
int ConsoleDropForTest();

}  // namespace pk
