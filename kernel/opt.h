// Options: the option file, the server options and the platform options, and
// typed option access.
#pragma once

struct ServerOptions;    // anchor slot 0
struct PlatformOptions;  // anchor slot 124

// Fills the record from the defaults and the option file.
void ReadOptions(const char* optionFilePath, ServerOptions* options);
