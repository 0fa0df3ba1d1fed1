// The command tokeniser: splits an administrative command line into its
// positional tokens and KEYWORD=value pairs for the command descriptor.
// Declared in contract/adm.h; the token rules are in command/README.md.
#include <cstring>

#include "contract/adm.h"

namespace {

// Where the tokens are copied: a bounded writer over the caller's buffer.
struct TokenWriter {
  char* buffer;
  int32_t size;
  int32_t used;

  // Room for one more character.
  bool HasRoom() const { return used < size; }

  // Appends one character; false when the buffer is full.
  bool Put(char c) {
    if (used >= size) return false;
    buffer[used++] = c;
    return true;
  }

  char* Here() { return buffer + used; }
};

enum class ScanState { BetweenTokens, InToken, AfterEquals, InValue };

bool IsQuote(char c) { return c == '"' || c == '\''; }

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// True when the first six characters of the text are SELECT in any case.
bool StartsWithSelect(const char* text, int32_t length) {
  static const char kSelect[] = "SELECT";
  if (length < 6) return false;
  for (int i = 0; i < 6; ++i) {
    if (AsciiUpper(text[i]) != kSelect[i]) return false;
  }
  return true;
}

}  // namespace

int admParseCommand(const char* text, int32_t length, char* buffer, char** tokens, char** values,
                    int32_t* count, int32_t bufferSize) {
  if (count != nullptr) *count = 0;
  if (buffer == nullptr || tokens == nullptr || values == nullptr || count == nullptr || bufferSize <= 0) {
    return ADM_PARSE_BAD_ARGUMENT;
  }
  for (int i = 0; i < ADM_MAX_TOKENS; ++i) {
    tokens[i] = nullptr;
    values[i] = nullptr;
  }
  if (text == nullptr || length < 0) length = 0;
  // A zero character ends the text, wherever the length says it ends.
  length = static_cast<int32_t>(strnlen(text == nullptr ? "" : text, static_cast<size_t>(length)));

  TokenWriter out{buffer, bufferSize, 0};

  // The SQL front end reads a SELECT line itself: one token, no value.
  if (StartsWithSelect(text, length)) {
    static const char kSelect[] = "SELECT";
    if (bufferSize < static_cast<int32_t>(sizeof kSelect)) {
      buffer[0] = '\0';
      return ADM_PARSE_BUFFER_FULL;
    }
    std::memcpy(buffer, kSelect, sizeof kSelect);
    tokens[0] = buffer;
    *count = 1;
    return ADM_PARSE_OK;
  }

  // Stops the scan with `result`, leaving every token and value so far ended
  // by a zero and counted.
  int32_t found = 0;
  auto finish = [&](int result) {
    if (result == ADM_PARSE_BUFFER_FULL) buffer[bufferSize - 1] = '\0';
    *count = found;
    return result;
  };

  ScanState state = ScanState::BetweenTokens;
  char quote = 0;  // the quote of the current token or value; 0 when plain
  int32_t at = 0;
  // A token or value begins at `c`: a quote opens it, any other character
  // is its first; the scan goes on in `next`.
  auto begin = [&](char c, ScanState next) {
    if (IsQuote(c)) {
      quote = c;
    } else {
      quote = 0;
      out.Put(c);
    }
    ++at;
    state = next;
  };
  for (;;) {
    const char c = at < length ? text[at] : '\0';
    switch (state) {
      case ScanState::BetweenTokens:
        if (c == '\0') {
          if (found == 0) {
            // A line without tokens gives one empty token.
            tokens[0] = out.Here();
            out.Put('\0');
            found = 1;
          }
          return finish(ADM_PARSE_OK);
        }
        if (c == ' ') {
          ++at;
          break;
        }
        if (found == ADM_MAX_TOKENS) return finish(ADM_PARSE_TOO_MANY_TOKENS);
        if (!out.HasRoom()) return finish(ADM_PARSE_BUFFER_FULL);
        tokens[found] = out.Here();
        values[found] = nullptr;
        ++found;
        // The first character is copied whatever it is, so that a token may
        // begin with "=" (the caller rejects such tokens).
        begin(c, ScanState::InToken);
        break;

      case ScanState::InToken:
      case ScanState::InValue:
        if (quote != 0) {
          if (c == '\0') {
            if (!out.Put('\0')) return finish(ADM_PARSE_BUFFER_FULL);
            return finish(ADM_PARSE_MISSING_QUOTE);
          }
          if (c == quote) {
            if (at + 1 < length && text[at + 1] == quote) {
              // A doubled quote stands for one quote character.
              if (!out.Put(quote)) return finish(ADM_PARSE_BUFFER_FULL);
              at += 2;
            } else {
              // The closing quote ends it; a character right after it
              // begins a new token.
              if (!out.Put('\0')) return finish(ADM_PARSE_BUFFER_FULL);
              ++at;
              state = ScanState::BetweenTokens;
            }
            break;
          }
          if (!out.Put(c)) return finish(ADM_PARSE_BUFFER_FULL);
          ++at;
          break;
        }
        if (c == '\0') {
          if (!out.Put('\0')) return finish(ADM_PARSE_BUFFER_FULL);
          return finish(ADM_PARSE_OK);
        }
        if (c == ' ') {
          if (!out.Put('\0')) return finish(ADM_PARSE_BUFFER_FULL);
          ++at;
          state = ScanState::BetweenTokens;
          break;
        }
        if (c == '=' && state == ScanState::InToken) {
          // A keyword: its value begins at the next character.
          if (!out.Put('\0')) return finish(ADM_PARSE_BUFFER_FULL);
          ++at;
          state = ScanState::AfterEquals;
          break;
        }
        // Further "=" inside a plain value and quotes inside a plain token
        // are ordinary characters.
        if (!out.Put(c)) return finish(ADM_PARSE_BUFFER_FULL);
        ++at;
        break;

      case ScanState::AfterEquals:
        if (c == '\0' || c == ' ') return finish(ADM_PARSE_MISSING_VALUE);
        if (!out.HasRoom()) return finish(ADM_PARSE_BUFFER_FULL);
        values[found - 1] = out.Here();
        begin(c, ScanState::InValue);
        break;
    }
  }
}
