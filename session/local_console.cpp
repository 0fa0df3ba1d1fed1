// The local console session: the administrator's command loop on the
// server's own terminal, the runner of one console command (with the thread
// that prints the command's output stream on the console) and the runner of
// the stand-alone modes' commands.
//
// Lines come from console input (kernel/console_input.cpp, pkGetConsoleInput);
// commands go to the command processor (admCommand, contract/adm.h). See
// session/README.md ("Local console session").
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "contract/adm.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "session/local_console_int.h"
#include "contract/sm_console.h"

namespace {

constexpr int kMinimumWidth = 50;  // console output is never formatted narrower
constexpr int kConsoleSelector = 2;  // the administrative command table, then the platform one

// The console job counter: the number of the latest "!" command.
std::atomic<int32_t> gJobCounter{0};
std::atomic<FILE*> gConsoleFile{nullptr};

// Held while one text or the prompt is written, so that a prompt never
// lands between the lines of a message that another thread is writing (a
// background process's output to the console session that started it).
std::mutex gConsoleWrite;

void Put(const char* text, int timeStamp) {
  FILE* f = sm::ConsoleFile();
  psPuts(text, f, 0, 0, timeStamp);
  std::fflush(f);
}

const char* Language() {
  const ServerOptions* options = optServerOptions();
  return options != nullptr ? optGetLanguage(options) : "AMENG";
}

int OpenStream(OutputStream** stream) { return outOpenStream(Language(), 0, stream, 1); }

// Why a console command is not run.
enum DiscardReason { NO_LINE_MEMORY, NO_COMMAND_MEMORY, NO_THREAD };

void Discarded(DiscardReason reason, const char* command) {
  switch (reason) {
    case NO_LINE_MEMORY:
      OUT_DIAG("Insufficient memory to buffer console line.~");
      break;
    case NO_COMMAND_MEMORY:
      OUT_DIAG("Insufficient memory to run command.~");
      break;
    case NO_THREAD:
      OUT_DIAG("Console session unable to create thread.~");
      break;
  }
  OUT_DIAG("Command \"%s\" discarded.~", command);
}

void CopyCommand(ConsoleCommand* command, const char* text) {
  std::strncpy(command->commandText, text, SM_CONSOLE_COMMAND_SIZE - 1);
  command->commandText[SM_CONSOLE_COMMAND_SIZE - 1] = '\0';
}

// The formatter threads report their end here; each command's runner waits
// for its own formatter's report (the threads are detached, so one that
// the process outlives is no leak).
std::once_flag gFormattersOnce;
MutexHandle gFormattersMutex = nullptr;
ConditionHandle gFormatterEnded = nullptr;

void CreateFormatterState() {
  std::call_once(gFormattersOnce, [] {
    pkCreateMutex(&gFormattersMutex);
    pkCreateCondition(&gFormatterEnded);
  });
}

void ReportFormatterEnd(ConsoleCommand* command) {
  pkAcquireMutex(&gFormattersMutex);
  command->formatterEnded = 1;  // the formatter's last touch of the command
  pkBroadcastCondition(&gFormatterEnded);
  pkReleaseMutex(&gFormattersMutex);
}

void WaitForFormatterEnd(ConsoleCommand* command) {
  pkAcquireMutex(&gFormattersMutex);
  while (command->formatterEnded == 0) pkWaitCondition(&gFormatterEnded, &gFormattersMutex);
  pkReleaseMutex(&gFormattersMutex);
}

ConsoleCommand* NewCommand() {
  auto* command = static_cast<ConsoleCommand*>(PK_ALLOC(sizeof(ConsoleCommand)));
  if (command != nullptr) std::memset(static_cast<void*>(command), 0, sizeof(ConsoleCommand));
  return command;
}

// The prompt: the product's short name, ":", the server's name and "> ".
void WritePrompt() {
  char product[PROD_INFO_SIZE] = "";
  std::string prompt;
  if (prodGetInfo(product, 3) == 0 && product[0] != '\0') {
    char server[ADM_CMD_NAME_SIZE] = "";
    admGetServerName(server);
    prompt = std::string(product) + ":" + server + "> \n";
  } else {
    prompt = ">>>> \n";
  }
  struct Prompt {
    const char* text;
    int timeStamp;
  } written{prompt.c_str(), GetConsoleTSOption()};
  // Neither a command's output on this console nor a message of the
  // server's other threads is split by it.
  std::lock_guard<std::mutex> whole(gConsoleWrite);
  outWithConsoleHeld(
      [](void* p) {
        auto* w = static_cast<Prompt*>(p);
        Put(w->text, w->timeStamp);
      },
      &written);
}

// Whether a text begins with a message identifier ("BQX1234I ").
bool StartsWithMessage(const char* text, int length) {
  if (length < 9 || (std::strncmp(text, "BQX", 3) != 0 && std::strncmp(text, "BQY", 3) != 0)) return false;
  for (int i = 3; i < 7; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return std::isalpha(static_cast<unsigned char>(text[7])) && text[8] == ' ';
}

// Prints a text record of `length` bytes. `*carry` holds the columns left
// on the console line that the last text left open (0 when none); a
// message never continues that line, it starts one of its own.
int PrintText(FormatState* state, int width, int length, int* carry) {
  std::string text(static_cast<size_t>(length), '\0');
  if (length > 0 && outGetNext(state->stream, text.data(), length) != 0) return -1;
  std::lock_guard<std::mutex> whole(gConsoleWrite);
  if (*carry > 0 && StartsWithMessage(text.data(), length)) {
    Put("\n", 0);
    *carry = 0;
  }
  char* position = text.data();
  int remaining = length;
  char line[OUT_FMT_LINE_SIZE];
  // A new text, whose buffer may be where the last one's was: no stall yet.
  state->lastTextPosition = nullptr;
  state->repeatCount = 0;
  while (remaining > 0) {
    int pieceWidth = *carry > 0 ? *carry : width;
    bool lineStart = *carry == 0;
    int before = remaining;
    int columns = FormatText(state, line, pieceWidth, &position, &remaining, 0);
    size_t n = std::strlen(line);
    if (n == 0) {
      if (remaining >= before) return -1;  // the text could not be read
      continue;
    }
    bool printableEnd = std::isprint(static_cast<unsigned char>(line[n - 1])) != 0;
    Put(line, lineStart ? GetConsoleTSOption() : 0);
    if (remaining > 0) {
      if (printableEnd) Put("\n", 0);
      *carry = 0;
    } else if (printableEnd) {
      *carry = pieceWidth - columns;
      if (*carry <= 0) {
        Put("\n", 0);
        *carry = 0;
      }
    } else {
      *carry = 0;
    }
  }
  return 0;
}

// Prints a table whose begin record was read: 0, or -1 when the stream is
// cancelled or fails.
int PrintTable(FormatState* state, OutputStream* stream, int width) {
  Put("\n", 0);
  if (BeginTabularOutput(state, width, 0) != 0) {
    EndTabularOutput(state);
    return -1;
  }
  char line[OUT_FMT_LINE_SIZE];
  int stamp = GetConsoleTSOption();
  while (FormatTableTitle(state, line) == 0) {
    Put(line, stamp);
    if (outStreamIsCancelled(stream)) {
      EndTabularOutput(state);
      return -1;
    }
  }
  while (FormatTableHeadings(state, line) == 0) {
    Put(line, stamp);
    if (outStreamIsCancelled(stream)) {
      EndTabularOutput(state);
      return -1;
    }
  }
  int rc;
  while ((rc = FormatTableLine(state, line)) == 0) {
    Put(line, stamp);
    if (outStreamIsCancelled(stream)) {
      EndTabularOutput(state);
      return -1;
    }
  }
  EndTabularOutput(state);
  Put("\n", 0);
  return rc > 0 ? -1 : 0;
}

// The formatter's work; SmFormatOutput adds the clean-up.
int FormatStream(OutputStream* stream, FormatState* state) {
  int width = pkGetConsoleLineWidth();
  if (width < kMinimumWidth) width = kMinimumWidth;
  int carry = 0;
  for (;;) {
    if (outStreamIsCancelled(stream)) return -1;
    unsigned char type = 0;
    if (outGetNext(stream, &type, 1) != 0) return -1;
    switch (type) {
      case OUT_REC_TEXT:
      case OUT_REC_PROMPT: {
        unsigned char length[2];
        if (outGetNext(stream, length, 2) != 0) return -1;
        if (PrintText(state, width, GetTwo(length), &carry) != 0) return -1;
        break;
      }
      case OUT_REC_TABLE:
        carry = 0;
        if (PrintTable(state, stream, width) != 0) return -1;
        break;
      case OUT_REC_END: {
        unsigned char end[6];
        if (outGetNext(stream, end, 6) != 0) return -1;
        if (carry > 0) Put("\n", 0);  // the prompt starts a line of its own
        return 0;
      }
      default: {
        char text[OUT_MAX_MESSAGE + 1] = "";
        outFmtMsgf(text, 547);
        for (char* p = text; *p != '\0'; ++p)
          if (*p == '~') *p = '\n';
        if (carry > 0) Put("\n", 0);
        Put(text, GetConsoleTSOption());
        Put("\n", 0);
        return -1;
      }
    }
  }
}

}  // namespace

namespace sm {

void SetConsoleFileForTest(FILE* file) { gConsoleFile.store(file); }
void ResetConsoleJobsForTest() { gJobCounter.store(0); }
int NextConsoleJob() { return gJobCounter.fetch_add(1) + 1; }
FILE* ConsoleFile() {
  FILE* f = gConsoleFile.load();
  return f != nullptr ? f : stdout;
}

}  // namespace sm

int SmFormatOutput(void* argument) {
  auto* command = static_cast<ConsoleCommand*>(argument);
  OutputStream* stream = command->outputStream;
  FormatState state;
  outInitFormatState(&state, stream);
  int rc = FormatStream(stream, &state);
  if (state.workBuffer != nullptr) PK_FREE(state.workBuffer);
  state.workBuffer = nullptr;
  // A reader that stops early cancels the stream, so that the command's
  // writes never wait for a reader that is gone.
  if (rc != 0) outCancelStream(stream);
  ReportFormatterEnd(command);
  return rc;
}

int SmExecuteCommand(void* argument) {
  auto* command = static_cast<ConsoleCommand*>(argument);
  OutputStream* stream = command->outputStream;
  admCmdDesc* descriptor = admAllocCmdDesc();
  if (descriptor == nullptr) {
    Discarded(NO_COMMAND_MEMORY, command->commandText);
    outCloseStream(stream);
    PK_FREE(command);
    return 0;
  }
  descriptor->outputStream = stream;
  descriptor->commandText = command->commandText;
  descriptor->commandLength = static_cast<int32_t>(std::strlen(command->commandText));
  std::snprintf(descriptor->adminName, sizeof(descriptor->adminName), "%s", "SERVER_CONSOLE");
  descriptor->sqlSession = command->sqlSession;
  descriptor->txnStarted = command->standAlone;
  std::snprintf(descriptor->language, sizeof(descriptor->language), "%s", Language());
  descriptor->operatorAuthority = 1;

  int formatter = -1;
  CreateFormatterState();
  command->formatterEnded = 0;
  if (pkBeginNamedThread(SmFormatOutput, command, nullptr, &formatter, "SmFormatOutput") != 0) {
    Discarded(NO_THREAD, command->commandText);
    outCloseStream(stream);
    admFreeCmdDesc(descriptor);
    PK_FREE(command);
    return 0;
  }
  pkDetachThread(formatter);
  if (command->jobNumber != 0) outPrintf(stream, "[%d] Started.~", command->jobNumber);
  int rc = 0;
  if (command->commandText[0] == '\0')
    outTextf(stream, 999, "Linux/i386", KVOVERS, KVOREL, KVOLEV, KVOSUBLEV, 0, 0);
  else
    rc = admCommand(descriptor, kConsoleSelector, command->standAlone ? 0 : 1, 0, 0);
  if (command->jobNumber != 0) outPrintf(stream, "[%d] Ended.~", command->jobNumber);
  outFlush(stream, rc, static_cast<int>(descriptor->completion));
  WaitForFormatterEnd(command);
  outCloseStream(stream);
  int result = descriptor->rollback != 0 && rc != RC_NOTFOUND ? -1 : 0;
  admFreeCmdDesc(descriptor);
  // The text may hold a password.
  pkWipe(command->commandText, sizeof(command->commandText));
  PK_FREE(command);
  return result;
}

int SmLocalConsoleSession(void*) {
  pkDelayThread(750);
  char line[PK_CONSOLE_LINE_SIZE] = "";
  char lastLine[PK_CONSOLE_LINE_SIZE] = "";
  for (;;) {
    // Once the stop has begun (a HALT run here returns after starting it)
    // the console neither prompts nor runs lines; the take-down ends the
    // thread.
    while (pkConsoleHalting()) pkDelayThread(1000);
    WritePrompt();
    int inputFlag = 0;
    pkGetConsoleInput(line, &inputFlag);
    if (pkConsoleHalting()) continue;
    if (inputFlag == PK_CONSOLE_REFUSED_LONG) {
      outMsgf(7814, PK_CONSOLE_LINE_SIZE - 1);
      continue;
    }
    if (inputFlag == PK_CONSOLE_REFUSED_CONTROL) {
      outMsgf(7815);
      continue;
    }
    ConsoleCommand* command = NewCommand();
    if (command == nullptr) {
      Discarded(NO_LINE_MEMORY, line);
      continue;
    }
    command->consoleInputFlag = inputFlag;
    if (OpenStream(&command->outputStream) != 0) {
      Discarded(NO_LINE_MEMORY, line);
      PK_FREE(command);
      return -1;
    }
    // "=" repeats the last line run; an empty line leaves it as it is.
    if (std::strcmp(line, "=") == 0)
      std::memcpy(line, lastLine, sizeof(line));
    else if (line[0] != '\0')
      std::memcpy(lastLine, line, sizeof(line));

    if (line[0] == '!') {
      command->jobNumber = sm::NextConsoleJob();
      CopyCommand(command, line + 1);
      pkWipe(line, sizeof(line));
      int thread = -1;
      if (pkBeginNamedThread(SmExecuteCommand, command, nullptr, &thread, "SmExecuteCommand") != 0) {
        Discarded(NO_THREAD, command->commandText);
        outCloseStream(command->outputStream);
        PK_FREE(command);
      } else {
        pkDetachThread(thread);
      }
      continue;
    }
    command->jobNumber = 0;
    CopyCommand(command, line);
    SmExecuteCommand(command);
    // The line may hold a password; "=" keeps the one copy in lastLine.
    pkWipe(line, sizeof(line));
  }
}

int smExecuteStandAloneCommand(const char* text, int impliedCommit) {
  const char* shown = text != nullptr ? text : "";
  ConsoleCommand* command = NewCommand();
  if (command == nullptr) {
    Discarded(NO_LINE_MEMORY, shown);
    return -1;
  }
  if (OpenStream(&command->outputStream) != 0) {
    Discarded(NO_LINE_MEMORY, shown);
    PK_FREE(command);
    return -1;
  }
  command->jobNumber = 0;
  command->consoleInputFlag = 0;
  command->sqlSession = nullptr;
  CopyCommand(command, shown);
  command->standAlone = impliedCommit == 0 ? 1 : 0;
  return SmExecuteCommand(command);
}
