#pragma once
// The log calls of the whole system. Every call passes the source file and line of its call site;
// use the macros below, which do that and, for debug lines, test DEBUG_LEVEL before the message is
// composed.

#include <string>

#include "runtime/Settings.h"

namespace Velmora {

class ExceptionWithLine;

void logF(const std::string& message, const char* levelWord, int level, const char* sourceFile, int line, bool lock,
          ExceptionWithLine* exception);
void debugF(const std::string& message, int level, const char* sourceFile, int line,
            ExceptionWithLine* exception = nullptr);
void logWarningF(const std::string& message, const char* sourceFile, int line, bool lock = true,
                 ExceptionWithLine* exception = nullptr);
void logErrorF(const std::string& message, const char* sourceFile, int line, bool lock = true,
               ExceptionWithLine* exception = nullptr);
[[noreturn]] void terminalErrorF(const std::string& message, const char* sourceFile, int line,
                                 ExceptionWithLine* exception = nullptr);
void logThrownException(const ExceptionWithLine& exception, int level);

} // namespace Velmora

#define LOG_DEBUG(level, message)                                                                  \
    do {                                                                                           \
        if (::Velmora::DEBUG_LEVEL >= (level) || ::Velmora::SCREEN_DEBUG_LEVEL >= (level))         \
            ::Velmora::debugF((message), (level), __FILE__, __LINE__);                             \
    } while (0)
#define LOG_WARNING(message) ::Velmora::logWarningF((message), __FILE__, __LINE__, true, nullptr)
#define LOG_WARNING_EX(message, exception) ::Velmora::logWarningF((message), __FILE__, __LINE__, true, &(exception))
#define LOG_ERROR(message) ::Velmora::logErrorF((message), __FILE__, __LINE__, true, nullptr)
#define LOG_ERROR_EX(message, exception) ::Velmora::logErrorF((message), __FILE__, __LINE__, true, &(exception))
#define TERMINAL_ERROR(message) ::Velmora::terminalErrorF((message), __FILE__, __LINE__, nullptr)
