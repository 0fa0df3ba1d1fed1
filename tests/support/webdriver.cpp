// Test support: the WebDriver client and raw HTTP exchanges (see
// webdriver.h).
#include "tests/support/webdriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace zoztest {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Makes a single attempt and returns -1 on failure; a caller that waits for a server to come up
// has to repeat it.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the pointer and the count move on until nothing is left.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The JSON string that starts at `p` (at its opening quote), decoded.
std::string JsonString(const std::string& json, size_t p, size_t* end = nullptr) {
  std::string out;
  // A value that is no string, such as null, a number or an object, gives an empty string and
  // leaves `end` unset.
  if (p >= json.size() || json[p] != '"') return out;
  ++p;
  while (p < json.size() && json[p] != '"') {
    char c = json[p++];
    if (c == '\\' && p < json.size()) {
      char e = json[p++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          unsigned v = static_cast<unsigned>(std::strtoul(json.substr(p, 4).c_str(), nullptr, 16));
          p += 4;
          if (v < 0x80) {
            out += static_cast<char>(v);
          } else if (v < 0x800) {
            out += static_cast<char>(0xC0 | (v >> 6));
            out += static_cast<char>(0x80 | (v & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (v >> 12));
            out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (v & 0x3F));
          }
          break;
        }
        // Covers the quote, the backslash and the slash, which stand for themselves after a
        // backslash.
        default: out += e; break;
      }
    } else {
      out += c;
    }
  }
  // One past the closing quote, where a caller could go on scanning.
  if (end != nullptr) *end = p + 1;
  return out;
}

// The string value of the first "key": "..." in the text.
std::string JsonField(const std::string& json, const std::string& key) {
  // A plain text search, without regard to nesting: the quotes keep a key from matching the tail
  // of a longer one, and the first occurrence wins. In {"value":{"sessionId":"ab"}}, "sessionId"
  // gives ab, while "value" gives an empty string because an object follows.
  std::string k = "\"" + key + "\"";
  size_t at = json.find(k);
  if (at == std::string::npos) return std::string();
  at = json.find(':', at + k.size());
  if (at == std::string::npos) return std::string();
  ++at;
  while (at < json.size() && (json[at] == ' ' || json[at] == '\n')) ++at;
  return JsonString(json, at);
}

std::string Base64Decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0;
  int buffer = 0;
  for (char c : in) {
    int v = value(c);
    // Padding and line breaks are not in the alphabet and are skipped.
    if (v < 0) continue;
    buffer = (buffer << 6) | v;
    bits += 6;
    // Each character brings 6 bits, and a byte is taken from the top as soon as 8 are there. For
    // "TWFu", T (19) and W (22) make 12 bits, 1238, and shifting off the 4 spare bits gives 77,
    // the letter M. Spare bits at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// The fixed key under which the WebDriver standard returns an element reference, and under which
// the reference is passed back.
const char* const kElementKey = "element-6066-11e4-a52e-4f735466cecf";

std::string FindProgram(const char* name) {
  // Tried in this order; the first executable match is used.
  const char* const dirs[] = {"/usr/bin/", "/usr/lib/chromium/", "/usr/local/bin/"};
  for (const char* d : dirs) {
    std::string p = std::string(d) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::string();
}

}  // namespace

// Binds to port 0 so that the kernel chooses, then reads the choice back. The socket is closed
// before the return, so another process may take the port before the caller's program binds it. 0
// means failure.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string RawExchange(int port, const std::string& bytes, int timeoutMs, int pieceSize, bool* closed) {
  // Set first, so the flag is defined on each path, a failed connect included.
  if (closed != nullptr) *closed = false;
  int fd = Connect(port);
  if (fd < 0) return std::string();
  size_t at = 0;
  while (at < bytes.size()) {
    size_t n = pieceSize > 0 ? std::min(bytes.size() - at, static_cast<size_t>(pieceSize)) : bytes.size() - at;
    // A failed write does not end the exchange: a server may answer and close before it has read
    // everything, and that answer is still collected below.
    if (!WriteAll(fd, bytes.data() + at, n)) break;
    at += n;
    // The pause gives each piece time to go out and be read by itself, so the server meets a
    // request split at these places.
    if (pieceSize > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string reply;
  int64_t end = NowMs() + timeoutMs;
  char buffer[65536];
  for (;;) {
    int64_t left = end - NowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // On a timeout the reply so far is returned and `closed` stays false, which tells a silent
    // open connection from one that was ended.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // A receive error counts as closed, just as an orderly end does.
      if (closed != nullptr) *closed = true;
      break;
    }
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

WebDriver::~WebDriver() {
  // The session is ended first, while the driver process is still there to take the request; the
  // driver is stopped last.
  if (!session_.empty()) {
    int status = 0;
    Call("DELETE", "/session/" + session_, "", &status, 20000);
  }
  // The browser ends with its session; one that stays is ended here, so
  // that nothing writes into the profile folder once the test removes it.
  if (browserPid_ > 0) {
    // Signal 0 delivers nothing and only tells whether the process exists. The browser gets 10
    // seconds to go by itself before SIGKILL.
    int64_t end = NowMs() + 10000;
    while (::kill(browserPid_, 0) == 0 && NowMs() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::kill(browserPid_, 0) == 0) ::kill(browserPid_, SIGKILL);
  }
  // Null when Start was not run or its last attempt got no answer from the driver.
  if (driver_ != nullptr) {
    driver_->signal(SIGTERM);
    driver_->wait(10000);
  }
}

// Opens a new connection for each request. `*status` stays 0 when there was no connection or no
// readable status line, so a caller can tell this from an HTTP error.
std::string WebDriver::Call(const std::string& method, const std::string& path, const std::string& body,
                            int* status, int timeoutMs) {
  *status = 0;
  int fd = Connect(port_);
  if (fd < 0) return std::string();
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  if (!WriteAll(fd, request.data(), request.size())) {
    ::close(fd);
    return std::string();
  }
  std::string reply;
  char buffer[65536];
  int64_t end = NowMs() + timeoutMs;
  for (;;) {
    // The bound covers the whole reply, not each receive, so a server that trickles bytes cannot
    // extend it.
    int64_t left = end - NowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    // A whole answer of a known length ends the read.
    size_t head = reply.find("\r\n\r\n");
    size_t length = reply.find("Content-Length:");
    // The header counts only if it stands before the blank line, so the same words inside the body
    // are ignored. The 4 is the blank line's two line ends and the 15 the length of
    // "Content-Length:".
    if (head != std::string::npos && length != std::string::npos && length < head &&
        reply.size() >= head + 4 + std::strtoul(reply.c_str() + length + 15, nullptr, 10))
      break;
  }
  ::close(fd);
  // The number begins after the 9 characters of "HTTP/1.1 ", and atoi stops at the blank behind
  // it, so "HTTP/1.1 200 OK" gives 200.
  if (reply.compare(0, 9, "HTTP/1.1 ") == 0) *status = std::atoi(reply.c_str() + 9);
  size_t head = reply.find("\r\n\r\n");
  std::string payload = head == std::string::npos ? std::string() : reply.substr(head + 4);
  // A chunked answer: the chunks joined.
  if (reply.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string joined;
    size_t p = 0;
    while (p < payload.size()) {
      // Each chunk is a hex size, a line end, the data and another line end. For
      // "4\r\nabcd\r\n0\r\n", the size line ends at 1, the data is abcd and the next chunk starts
      // at 1 + 2 + 4 + 2 = 9, where size 0 ends the loop.
      size_t eol = payload.find("\r\n", p);
      if (eol == std::string::npos) break;
      size_t n = std::strtoul(payload.substr(p, eol - p).c_str(), nullptr, 16);
      if (n == 0) break;
      joined += payload.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
    payload = joined;
  }
  return payload;
}

// Starts the driver, waits until it reports ready, then asks it for a headless browser session
// whose profile lies under `dir`. On failure error_ holds the reason from the last attempt.
bool WebDriver::Start(const std::string& dir) {
  std::string driver = FindProgram("chromedriver");
  std::string browser = FindProgram("chromium");
  if (driver.empty() || browser.empty()) {
    error_ = "chromedriver or chromium is not installed (tools/deps.sh test installs them)";
    return false;
  }
  // Up to three rounds, each with a newly chosen port and a new driver process, since the port may
  // be lost to another process before the driver binds it.
  for (int attempt = 0; attempt < 3 && session_.empty(); ++attempt) {
    port_ = FreeLoopbackPort();
    ProcOptions options;
    options.dir = dir;
    options.program = driver;
    options.timeoutMs = 120000;
    driver_ = std::make_unique<Process>(std::vector<std::string>{"--port=" + std::to_string(port_)}, options);
    int status = 0;
    bool ready = false;
    int64_t end = NowMs() + 20000;
    while (NowMs() < end) {
      // While the driver is still starting the connect is refused and the status is 0, so the loop
      // sleeps and asks again until its 20 seconds are over.
      std::string s = Call("GET", "/status", "", &status, 1000);
      if (status == 200 && s.find("\"ready\":true") != std::string::npos) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready) {
      error_ = "chromedriver did not answer on port " + std::to_string(port_);
      driver_.reset();
      continue;
    }
    std::string args = "\"--headless\",\"--disable-gpu\",\"--disable-quic\",\"--no-first-run\","
                       "\"--disable-background-networking\",\"--disable-component-update\",\"--disable-sync\","
                       "\"--disable-dev-shm-usage\",\"--window-size=1024,768\",\"--user-data-dir=" +
                       JsonEscape(dir + "/profile") + "\"";
    // Chromium refuses to run as root with its sandbox on, and test containers often run as root.
    if (::geteuid() == 0) args += ",\"--no-sandbox\"";
    std::string caps = "{\"capabilities\":{\"alwaysMatch\":{\"browserName\":\"chrome\",\"goog:chromeOptions\":{"
                       "\"binary\":\"" + JsonEscape(browser) + "\",\"args\":[" + args + "]}}}}";
    std::string reply = Call("POST", "/session", caps, &status);
    session_ = JsonField(reply, "sessionId");
    size_t pid = reply.find("\"goog:processID\":");
    // Parsed by hand because JsonField returns only strings and this value is a number; 17 is the
    // length of the searched text. The destructor uses the id to wait for the browser.
    if (pid != std::string::npos) browserPid_ = std::atoi(reply.c_str() + pid + 17);
    if (session_.empty()) error_ = "no browser session: " + reply.substr(0, 500);
  }
  return !session_.empty();
}

bool WebDriver::Open(const std::string& url) {
  int status = 0;
  Call("POST", "/session/" + session_ + "/url", "{\"url\":\"" + JsonEscape(url) + "\"}", &status);
  return status == 200;
}

// Empty on failure as well: an error answer carries an object under "value", not a string.
std::string WebDriver::CurrentUrl() {
  int status = 0;
  return JsonField(Call("GET", "/session/" + session_ + "/url", "", &status), "value");
}

// The search runs in the frame that is selected now, so a nested frame is reached by one call per
// level, and TopFrame leads back out. The name is put into a quoted CSS selector as it is and must
// not contain a double quote.
bool WebDriver::Frame(const std::string& name) {
  std::string element = Find("frame[name=\"" + name + "\"],iframe[name=\"" + name + "\"]");
  if (element.empty()) return false;
  int status = 0;
  Call("POST", "/session/" + session_ + "/frame",
       "{\"id\":{\"" + std::string(kElementKey) + "\":\"" + element + "\"}}", &status);
  return status == 200;
}

bool WebDriver::TopFrame() {
  int status = 0;
  // A null id selects the top-level page.
  Call("POST", "/session/" + session_ + "/frame", "{\"id\":null}", &status);
  return status == 200;
}

// Returns the driver's reference to the first match, or an empty string when nothing matches. The
// methods that act on an element look it up anew each time, so no reference is kept across a page
// load.
std::string WebDriver::Find(const std::string& css) {
  int status = 0;
  std::string reply = Call("POST", "/session/" + session_ + "/element",
                           "{\"using\":\"css selector\",\"value\":\"" + JsonEscape(css) + "\"}", &status);
  if (status != 200) return std::string();
  return JsonField(reply, kElementKey);
}

// The driver sends the text as key strokes, so it is added to what the field already holds.
bool WebDriver::Type(const std::string& css, const std::string& text) {
  std::string element = Find(css);
  if (element.empty()) return false;
  int status = 0;
  Call("POST", "/session/" + session_ + "/element/" + element + "/value",
       "{\"text\":\"" + JsonEscape(text) + "\"}", &status);
  return status == 200;
}

bool WebDriver::Click(const std::string& css) {
  std::string element = Find(css);
  if (element.empty()) return false;
  int status = 0;
  // The empty object is needed because the protocol expects a JSON body with each POST.
  Call("POST", "/session/" + session_ + "/element/" + element + "/click", "{}", &status);
  return status == 200;
}

// An empty result can mean that the element is missing or that it shows no text; Find tells the
// two apart.
std::string WebDriver::Text(const std::string& css) {
  std::string element = Find(css);
  if (element.empty()) return std::string();
  int status = 0;
  return JsonField(Call("GET", "/session/" + session_ + "/element/" + element + "/text", "", &status), "value");
}

std::string WebDriver::Source() {
  int status = 0;
  return JsonField(Call("GET", "/session/" + session_ + "/source", "", &status), "value");
}

bool WebDriver::Screenshot(const std::string& file) {
  int status = 0;
  std::string reply = Call("GET", "/session/" + session_ + "/screenshot", "", &status);
  if (status != 200) return false;
  // The driver sends the PNG image as base64 text inside the JSON answer.
  std::string png = Base64Decode(JsonField(reply, "value"));
  if (png.empty()) return false;
  std::ofstream out(file, std::ios::binary);
  out << png;
  return static_cast<bool>(out);
}

// The condition is checked before the clock, so it runs at least once even with a bound of 0, and
// once more after the last sleep. The bound does not interrupt a condition that is itself slow.
bool WebDriver::Until(const std::function<bool()>& condition, int timeoutMs) {
  int64_t end = NowMs() + timeoutMs;
  for (;;) {
    if (condition()) return true;
    if (NowMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace zoztest
