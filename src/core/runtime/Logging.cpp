#include "runtime/Logging.h"

#include <cstdlib>
#include <iostream>

#include "runtime/Conversions.h"
#include "runtime/Exceptions.h"

namespace Velmora {

// The one writer behind every log call. For now it writes console lines only; the log file of a
// run is opened by the root object once the settings are final.
void logF(const std::string& message, const char* levelWord, int level, const char* /*sourceFile*/, int /*line*/,
          bool /*lock*/, ExceptionWithLine* exception) {
    if (exception)
        logThrownException(*exception, level);
    if (level <= SCREEN_DEBUG_LEVEL)
        std::clog << levelWord << '\t' << message << std::endl;
}

void debugF(const std::string& message, int level, const char* sourceFile, int line, ExceptionWithLine* exception) {
    logF(message, "DEBUG", level, sourceFile, line, true, exception);
}

void logWarningF(const std::string& message, const char* sourceFile, int line, bool lock,
                 ExceptionWithLine* exception) {
    logF(message, "WARNING", 2, sourceFile, line, lock, exception);
}

void logErrorF(const std::string& message, const char* sourceFile, int line, bool lock, ExceptionWithLine* exception) {
    logF(message, "ERROR", 1, sourceFile, line, lock, exception);
}

void terminalErrorF(const std::string& message, const char* sourceFile, int line, ExceptionWithLine* exception) {
    logErrorF(message, sourceFile, line, true, exception);
    std::exit(1);
}

void logThrownException(const ExceptionWithLine& exception, int level) {
    if (DEBUG_LEVEL < level)
        return;
    logF("The following exception was thrown: " + exception.getMessage() +
             " (OS error=" + itos(exception.getOSError(), 10) + ")",
         "THROWN", level, exception.getSourceFile().c_str(), static_cast<int>(exception.getLine()), true, nullptr);
}

} // namespace Velmora
