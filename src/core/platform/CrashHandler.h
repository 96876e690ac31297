#pragma once
// The crash handler: when the process faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) or a C++
// exception escapes every handler (std::terminate), it writes two report files into a private
// folder (mode 0700) and the process ends. The next start finds them (takePendingReport) and the
// front end sends them with the logs.
//
//   <program>.xml  the crash log: an element Exception holding ExceptionRecord (the exception's
//                  name and code as the Windows build names them: SIGSEGV is
//                  EXCEPTION_ACCESS_VIOLATION 0xc0000005), Processor, OperatingSystem and Modules
//                  with one Module per mapped file, all in attributes;
//   <program>.dmp  a text dump: the signal, the faulting address, a backtrace and the mapped files.
//
// No memory image and no data of the program go into either file. After a fault only
// async-signal-safe calls are made: everything else (paths, system facts) is prepared when the
// handler is installed.

#include "platform/FilePath.h"

#include <map>
#include <string>

namespace Velmora {
namespace CrashReport {

// Description ("Crash Dump", "Crash Log") -> path.
using ReportFiles = std::map<std::wstring, std::wstring>;

// What a report says about the failure; a report without one has no ExceptionRecord.
struct ExceptionInfo {
    unsigned int code = 0;
    unsigned long long address = 0;
    int signal = 0;
    std::string text; // a line for the dump (the escaped exception's type and message)
};

// The exception name of the Windows build for a code; "EXCEPTION_UNKNOWN" for any other.
const char* describeExceptionCode(unsigned int code);
// The code of a signal with its si_code, as the Windows build would have seen the fault.
unsigned int exceptionCodeOfSignal(int signal, int signalCode);

class CCrashHandler {
public:
    // Installs the handler for the process, with its reports in the folder (made, mode 0700). With
    // chainPrevious the handlers installed before get the fault after the report (a debugger's or
    // a sanitizer's), else the process ends with the signal's default action.
    CCrashHandler(bool chainPrevious, const FilePath& folder);
    ~CCrashHandler();
    CCrashHandler(const CCrashHandler&) = delete;
    CCrashHandler& operator=(const CCrashHandler&) = delete;

    // Writes both files now and returns them.
    ReportFiles GenerateErrorReport(const ExceptionInfo* exception);
    const ReportFiles& getFiles() const { return files; }

private:
    ReportFiles files;
};

// The folder of the reports: "Crashes" in the user's data folder.
FilePath getCrashFolder();
// Creates the process's one handler; the front end keeps it until the process ends.
CCrashHandler* Install(bool chainPrevious, const FilePath& folder = getCrashFolder());
ReportFiles GenerateErrorReport(void* handler, const ExceptionInfo* exception);
// The report files that a crash of an earlier run left in the folder; empty when there are none.
ReportFiles findPendingReport(const FilePath& folder = getCrashFolder());

} // namespace CrashReport
} // namespace Velmora
