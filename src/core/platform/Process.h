#pragma once
// Child processes. A child is started directly from an argument vector (posix_spawn, never a
// shell), with stdin from /dev/null, no descriptor of this process but stdout and stderr, the
// default signal dispositions, this process's environment and working folder, and in a process
// group of its own. The wait is an interruption point: interrupting the waiting thread kills the
// child (and anything it started) and reaps it before ThreadInterruptedException reaches the
// caller.
//
// A child that must not outlive this process (the xdelta3 wrapper, which becomes the tool) asks
// the kernel for SIGKILL when its parent goes (PR_SET_PDEATHSIG) and then checks that its parent is
// still the process named by PARENT_PROCESS_VARIABLE in its environment, which closes the gap
// before the request. posix_spawn can run no code in the child, so the child does this itself. The
// kernel sends that signal when the thread that started the child ends, so a child is started by a
// thread that then waits for it to the end.

#include "platform/Threads.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora {
namespace Platform {

// The environment variable that gives every child this process's id.
inline constexpr const char* PARENT_PROCESS_VARIABLE = "CORVANE_PARENT_PID";

// Runs the program named by the first argument (searched on PATH when it holds no '/') with the
// arguments, at the given priority, and returns its exit code; a child ended by a signal gives
// 128 + the signal number. Failure to start: Exception "Couldn't run process" with the error
// (ENOENT for a missing program).
uint32_t runProcess(const std::vector<std::wstring>& arguments, ThreadPriority priority);
// The same for a command line written as one string, split by splitCommandLine.
uint32_t runProcess(const std::wstring& commandLine, ThreadPriority priority);

// Splits a command line by the Windows rules: blanks and tabs separate arguments, double quotes
// group, 2n backslashes before a double quote give n backslashes (and the quote groups), 2n+1
// give n and a literal quote, other backslashes are literal. An empty argument ("") adds nothing.
std::vector<std::wstring> splitCommandLine(const std::wstring& commandLine);
// One argument in the form that splitCommandLine turns back into exactly that argument, whatever
// it holds (blanks, quotes, backslashes). An empty argument cannot be carried this way.
std::wstring quoteCommandLineArgument(const std::wstring& argument);

} // namespace Platform
} // namespace Velmora
