#pragma once

// SHOW (dispatch/show.cpp).
struct admCmdDesc;

// Threads that one or more SHOW THREADLAUNCH commands may keep alive at once;
// a launch that would pass it is refused with message 2020.
constexpr int ADM_SHOW_MAX_LAUNCH_THREADS = 64;

// AdmShow (contract/adm.h) runs one SHOW command: RC_OK after a subcommand
// that ran, RC_NOTAVAILABLE for one that this server cannot show,
// RC_UNKNOWN, RC_SYNTAX, RC_ERROR, RC_NOMEMORY or RC_NOAUTH, or the platform
// command's code.
// SHOW CONFIGURATION: runs the fixed series of query and show commands.
int ShowConfig(admCmdDesc* command);
// Threads of the launch, try-mutex and thread-capture tests still running.
int admShowTestThreads();
