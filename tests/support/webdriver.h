// Test support: a small WebDriver client for the web administration tests.
// Start() runs Debian's chromedriver on a free loopback port through the
// process harness and opens one headless browser session with a fresh
// profile in the test's folder; the calls speak the W3C WebDriver protocol
// over a loopback HTTP socket. Every wait is bounded. The destructor ends the
// session and the driver. Also a plain HTTP/1.0 exchange for raw requests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tests/support/process.h"

namespace zoztest {

// A free loopback TCP port (bound and released).
int FreeLoopbackPort();

// One raw exchange on 127.0.0.1:`port`: the bytes are written (in pieces of
// `pieceSize` when it is positive) and everything is read until the peer
// closes or `timeoutMs` passes. `closed` (when given) tells whether the
// peer closed.
std::string RawExchange(int port, const std::string& bytes, int timeoutMs = 10000, int pieceSize = 0,
                        bool* closed = nullptr);

class WebDriver {
 public:
  WebDriver() = default;
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Starts chromedriver and a session; the profile lives in `dir`. False
  // with `error()` set when the driver or the browser is not there.
  bool Start(const std::string& dir);
  const std::string& error() const { return error_; }

  bool Open(const std::string& url);
  std::string CurrentUrl();
  // Into the frame named `name` of the current document; TopFrame back to
  // the top document.
  bool Frame(const std::string& name);
  bool TopFrame();
  // The first element matching the CSS selector (empty when none).
  std::string Find(const std::string& css);
  bool Type(const std::string& css, const std::string& text);
  bool Click(const std::string& css);
  // The visible text of the element (the body by default).
  std::string Text(const std::string& css = "body");
  std::string Source();
  // A PNG of the window into `file`.
  bool Screenshot(const std::string& file);
  // Polls `condition` every 100 ms until it holds or `timeoutMs` passes.
  bool Until(const std::function<bool()>& condition, int timeoutMs = 15000);

 private:
  std::string Call(const std::string& method, const std::string& path, const std::string& body, int* status,
                   int timeoutMs = 60000);
  std::unique_ptr<Process> driver_;
  int port_ = 0;
  std::string session_;
  std::string error_;
  int browserPid_ = 0;
};

}  // namespace zoztest
