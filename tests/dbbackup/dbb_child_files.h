// A test that runs the server role as its own program asks that program
// things through files in the server's directory: the test writes a
// request file, a thread of the program answers it in another file.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace dbbtest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Written whole under another name and renamed, so that the reader never
// sees half of it.
inline void WriteFileAtomically(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".tmp";
  std::ofstream(temp, std::ios::binary) << bytes;
  std::rename(temp.c_str(), path.c_str());
}

// The test's side: true once `path` exists, false after `boundMs`.
inline bool WaitForFile(const std::string& path, int boundMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    usleep(1000);
  }
  return true;
}

// The program's side: a thread that, each time `request` appears in the
// current directory, removes it and writes answer(its text) to `reply`.
inline void AnswerRequests(const std::string& request, const std::string& reply,
                           std::function<std::string(const std::string&)> answer) {
  std::thread([request, reply, answer] {
    for (;;) {
      if (access(request.c_str(), R_OK) == 0) {
        const std::string text = ReadFile(request);
        std::remove(request.c_str());
        WriteFileAtomically(reply, answer(text));
      }
      usleep(10000);
    }
  }).detach();
}

}  // namespace dbbtest
