/*
 * Pins down how exceptions build their text, how they are stamped with a throw site, which
 * handlers catch them, and how runtime failures are turned into them. An exception gets its
 * message when it is made, applyLine() then adds file and line to the same object, and what()
 * joins the two. The runtime tests call the handlers directly or provoke the failure, then look at
 * what arrives in the catch block. The debug level and the new handler belong to the whole
 * process, so the tests that change them here put them back. Tests that exhaust memory or provoke
 * a fault run in a child process.
 */
#include "platform/Exceptions.h"

#include "platform/Settings.h"
#include "support/Sanitizers.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <sys/resource.h>
#include <typeinfo>
#include <unistd.h>

namespace Velmora {

#if defined(__GNUC__) && !defined(__clang__)
// GCC needs more than noinline: it can still analyse the body of such a function and use the
// result in its callers. noipa stops that analysis as well.
#define OPAQUE_TO_OPTIMISER __attribute__((noipa))
#else
#define OPAQUE_TO_OPTIMISER __attribute__((noinline))
#endif

// Calls its pure virtual hook while it is being constructed, when the hook is still pure. Outside
// the anonymous namespace, so that the optimiser cannot know every class that overrides the hook
// and conclude which one runs.
class CallsHookWhileConstructed {
public:
    // During this constructor the object still has this class's virtual table, even when a
    // HookImplemented is being built. The call in callHook() therefore lands on the pure slot and
    // not on the override.
    CallsHookWhileConstructed() { callHook(); }
    virtual ~CallsHookWhileConstructed() = default;
    // Opaque to the optimiser: inlined here, where the object's type is known, the call would be
    // bound statically and dropped as undefined.
    OPAQUE_TO_OPTIMISER void callHook() { hook(); }
    virtual void hook() = 0;
};

// Exists only to make the base class constructible. Its hook() must stay overridden, since the
// class would otherwise be abstract and could not be declared as a local.
class HookImplemented : public CallsHookWhileConstructed {
public:
    void hook() override {}
};

namespace {

// Restores a setting when the test ends.
class ScopedDebugLevel {
public:
    // The initialiser list copies the old level before the body overwrites it. Saving inside the
    // body after the assignment would restore the new level.
    explicit ScopedDebugLevel(int level) : saved(DEBUG_LEVEL) { DEBUG_LEVEL = level; }
    ~ScopedDebugLevel() { DEBUG_LEVEL = saved; }

private:
    int saved;
};

struct OSErrorCase {
    // Text and code go into the constructor, and message is the exact result of getMessage().
    std::string text;
    int osError;
    std::string message;
};

TEST(ExceptionTest, MessageCarriesTheOSErrorSuffix) {
    // Code 0 means no OS error and adds no suffix, while negative codes, down to INT_MIN, are
    // printed with their sign. An empty text still gets the suffix with its leading space, so {"",
    // 2} gives " [OS Error: 2]".
    const std::vector<OSErrorCase> cases = {
        {"x", 5, "x [OS Error: 5]"},
        {"x", 0, "x"},
        {"x", -5, "x [OS Error: -5]"},
        {"Can't open file", INT_MIN, "Can't open file [OS Error: -2147483648]"},
        {"", 2, " [OS Error: 2]"},
    };
    for (const OSErrorCase& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.osError));
        Exception plain(c.text, c.osError);
        EXPECT_EQ(plain.getMessage(), c.message);
        EXPECT_EQ(plain.getOSError(), c.osError);
        // The subclasses take the same constructors and build the same message.
        FileException file(c.text, c.osError);
        EXPECT_EQ(file.getMessage(), c.message);
        EXPECT_EQ(file.getOSError(), c.osError);
    }
    EXPECT_EQ(Exception("text").getMessage(), "text");
    EXPECT_EQ(Exception(std::string("text")).getOSError(), 0);
    // A null text counts as an empty one. The cast gives the null a character pointer type, so
    // that the C string case is the one exercised.
    EXPECT_EQ(Exception(static_cast<const char*>(nullptr)).getMessage(), "");
}

TEST(ExceptionTest, WhatNamesTheThrowSiteOnceStamped) {
    Exception e("x", 5);
    EXPECT_STREQ(e.what(), "x [OS Error: 5] [:0]");
    EXPECT_EQ(e.getSourceFile(), "");
    EXPECT_EQ(e.getLine(), 0u);

    const Exception& stamped = applyLine(e, "f", 42);
    EXPECT_EQ(&stamped, &e); // stamped in place and handed back
    // what() was already called above, before the stamp. Its text must therefore be built again
    // after applyLine(), as a text kept from the first call would still end in "[:0]".
    EXPECT_STREQ(e.what(), "x [OS Error: 5] [f:42]");
    EXPECT_EQ(e.getMessage(), "x [OS Error: 5]"); // the message itself stays without the site
    EXPECT_EQ(e.getSourceFile(), "f");
    EXPECT_EQ(e.getLine(), 42u);
}

TEST(ExceptionTest, StandardInterfaceKeepsItsOwnText) {
    Exception e("x");
    applyLine(e, "f", 1);
    // Which text comes out depends on the static type: through the standard base the same object
    // gives only the library's text, and through Exception it gives message and site. A handler
    // that catches std::exception thus sees neither the message nor the line.
    const std::exception& standard = e;
    EXPECT_STREQ(standard.what(), std::exception().what());
    EXPECT_STREQ(e.what(), "x [f:1]");
}

TEST(ExceptionTest, ApplyLineStampsEvenWhenThrownLinesAreOff) {
    // The guard needs a name. An unnamed temporary would restore the level at the end of this
    // statement, before applyLine() runs.
    ScopedDebugLevel quiet(3);
    InvalidArgException e("bad");
    applyLine(e, "g.cpp", 7);
    EXPECT_EQ(e.getSourceFile(), "g.cpp");
    EXPECT_EQ(e.getLine(), 7u);
}

TEST(ExceptionTest, ThrowIdiomThrowsAStampedCopyOfTheNamedClass) {
    int throwLine = 0;
    try {
        // The throw has to stay on the line directly below. The value computed here is compared
        // with the stamped line, so even a blank line between the two breaks the test.
        throwLine = __LINE__ + 1;
        THROW_EXCEPTION(VerificationFailedException("Signature mismatch", 74));
    } catch (VerificationFailedException& e) {
        EXPECT_EQ(e.getMessage(), "Signature mismatch [OS Error: 74]");
        EXPECT_EQ(e.getOSError(), 74);
        EXPECT_EQ(e.getSourceFile(), __FILE__);
        EXPECT_EQ(e.getLine(), static_cast<uint32_t>(throwLine));
        EXPECT_EQ(std::string(e.what()), "Signature mismatch [OS Error: 74] [" + std::string(__FILE__) + ":" +
                                             std::to_string(throwLine) + "]");
        return;
    }
    FAIL() << "nothing was thrown";
}

TEST(ExceptionTest, CopyKeepsEveryField) {
    FileException original("Can't read", 13);
    applyLine(original, "h.cpp", 99);
    // The original is stamped before it is copied, so file and line have to travel with message
    // and code. what() is first asked of the copy, which must be able to build the full text from
    // its own fields.
    FileException copy(original);
    EXPECT_EQ(copy.getMessage(), original.getMessage());
    EXPECT_EQ(copy.getOSError(), 13);
    EXPECT_EQ(copy.getSourceFile(), "h.cpp");
    EXPECT_EQ(copy.getLine(), 99u);
    EXPECT_STREQ(copy.what(), "Can't read [OS Error: 13] [h.cpp:99]");
}

// The interruption derives from ExceptionWithLine but not from Exception. Work that swallows every
// Exception in order to carry on therefore cannot swallow a request to stop; the counter would
// become 1 if that relation changed.
TEST(ExceptionTest, InterruptionPassesHandlersThatCatchException) {
    int caughtAsException = 0;
    auto interruptedWork = [&] {
        try {
            THROW_EXCEPTION(ThreadInterruptedException());
        } catch (Exception&) {
            ++caughtAsException;
        }
    };
    try {
        interruptedWork();
        FAIL() << "the interruption did not get through";
    } catch (ExceptionWithLine& e) {
        EXPECT_NE(dynamic_cast<ThreadInterruptedException*>(&e), nullptr);
        EXPECT_EQ(e.getMessage(), "Thread interrupted");
        EXPECT_EQ(e.getOSError(), 0);
    }
    EXPECT_EQ(caughtAsException, 0);
}

// Which handlers of the tree catch each class: a catch site relies on these relations.
struct TreeCase {
    const char* name;
    std::function<void()> raise;
    // Each flag tells whether a handler for that class would catch what raise throws. Several can
    // be true at once: VerificationFailed is both an integrity and a cryptographic exception.
    bool isNetwork;
    bool isCryptographic;
    bool isIntegrity;
    bool isItemNotFound;
    bool isDatabase;
};

TEST(ExceptionTest, CatchSitesSeeTheTree) {
    // Rows with five false flags are caught only as Exception among the handlers checked here.
    // When a class moves in the tree, its row has to move with it.
    const std::vector<TreeCase> cases = {
        {"NetworkTimeout", [] { throw NetworkTimeoutException("t"); }, true, false, false, false, false},
        {"UnexpectedResponse", [] { throw UnexpectedNetworkResponseException("t"); }, true, false, false,
         false, false},
        {"RDHP", [] { throw RDHPNotMultiThreadedException("t"); }, true, false, false, false, false},
        {"VerificationFailed", [] { throw VerificationFailedException("t"); }, false, true, true, false,
         false},
        {"InvalidFileFormat", [] { throw InvalidFileFormatException("t"); }, false, true, true, false, false},
        {"Cryptographic", [] { throw CryptographicException("t"); }, false, true, false, false, false},
        {"VersionNotFound", [] { throw VersionNotFoundException("t"); }, false, false, false, true, false},
        {"WatchedFileNotFound", [] { throw WatchedFileNotFoundException("t"); }, false, false, false, true,
         false},
        {"SQLite", [] { throw Databases::SQLiteException("t", 11); }, false, false, false, false, true},
        {"File", [] { throw FileException("t"); }, false, false, false, false, false},
        {"UnknownLogin", [] { throw UnknownLoginException("bob"); }, false, false, false, false, false},
        {"CannotBind", [] { throw CannotBindToPortException(80, 98); }, false, false, false, false, false},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (Exception& e) {
            // On a pointer, dynamic_cast gives null for an unrelated class where a reference cast
            // would throw. One catch block can so test all five relations, the expected misses
            // included.
            EXPECT_EQ(dynamic_cast<NetworkException*>(&e) != nullptr, c.isNetwork);
            EXPECT_EQ(dynamic_cast<CryptographicException*>(&e) != nullptr, c.isCryptographic);
            EXPECT_EQ(dynamic_cast<IntegrityException*>(&e) != nullptr, c.isIntegrity);
            EXPECT_EQ(dynamic_cast<ItemNotFoundException*>(&e) != nullptr, c.isItemNotFound);
            EXPECT_EQ(dynamic_cast<Databases::DatabaseException*>(&e) != nullptr, c.isDatabase);
        }
    }
}

// A time-out names no cause of its own, whatever it is made with: the socket concerned (here a
// stand-in object), a text, or nothing.
TEST(ExceptionTest, ANetworkTimeoutAlwaysCarriesItsOwnText) {
    struct Socket {
        int descriptor = 7;
    } socket;
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"nothing", [] { THROW_EXCEPTION(NetworkTimeoutException()); }},
        {"a socket", [&] { THROW_EXCEPTION(NetworkTimeoutException(&socket)); }},
        {"a text", [] { THROW_EXCEPTION(NetworkTimeoutException("read timed out")); }},
    };
    for (const auto& [name, raise] : cases) {
        SCOPED_TRACE(name);
        try {
            raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (NetworkException& e) {
            EXPECT_NE(dynamic_cast<NetworkTimeoutException*>(&e), nullptr);
            // The text "read timed out" given by the third case is dropped. Callers can rely on
            // this one message, and must log any detail themselves.
            EXPECT_EQ(e.getMessage(), "Network timeout occurred");
            EXPECT_EQ(e.getOSError(), 0);
        }
    }
}

TEST(ExceptionTest, UnknownLoginKeepsTheNamedId) {
    // The id is kept in its own field and stays out of the message, so a handler that wants to
    // name the login has to read id.
    UnknownLoginException e("alice_2");
    EXPECT_EQ(e.getMessage(), "Unknown login");
    EXPECT_EQ(e.id, "alice_2");
    EXPECT_EQ(e.getOSError(), 0);
}

struct BindCase {
    uint32_t port;
    int osError;
    std::string message;
};

TEST(ExceptionTest, CannotBindToPortNamesPortAndCodeInTheMessageOnly) {
    // Here the code is written into the text without brackets, and getOSError() stays 0. Handing
    // the code on to the base as well would add a second suffix, such as " [OS Error: 98]", to the
    // first row.
    const std::vector<BindCase> cases = {
        {4000, 98, "Can't bind to port 4000 OS Error: 98"},
        {65535, -13, "Can't bind to port 65535 OS Error: -13"},
        {0, 0, "Can't bind to port 0 OS Error: 0"},
    };
    for (const BindCase& c : cases) {
        CannotBindToPortException e(c.port, c.osError);
        EXPECT_EQ(e.getMessage(), c.message);
        EXPECT_EQ(e.getOSError(), 0);
        EXPECT_EQ(e.port, c.port);
    }
}

struct InvalidParameterCase {
    // The three texts may be null; a null one appears as an empty string in the message.
    const wchar_t* expression;
    const wchar_t* function;
    const wchar_t* file;
    unsigned int line;
    std::string message;
};

TEST(RuntimeHandlerTest, InvalidParameterBecomesAnException) {
    const std::vector<InvalidParameterCase> cases = {
        {nullptr, nullptr, nullptr, 0, "Caught CRT invalid parameter error at:  in :0. Expression = "},
        {L"index < size", L"at", L"vector", 1234,
         "Caught CRT invalid parameter error at: at in vector:1234. Expression = index < size"},
        {L"n != 0", nullptr, L"gr\u00f6\u00dfe.cpp", 4294967295u,
         "Caught CRT invalid parameter error at:  in gr\xc3\xb6\xc3\x9f"
         "e.cpp:4294967295. Expression = n != 0"},
    };
    for (const InvalidParameterCase& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            onCrtInvalidParameter(c.expression, c.function, c.file, c.line, 0);
            ADD_FAILURE() << "the handler returned";
        } catch (Exception& e) {
            // The reference is polymorphic, so typeid gives the class really thrown. A subclass of
            // Exception would fail here although the catch accepts it.
            EXPECT_EQ(typeid(e), typeid(Exception));
            EXPECT_EQ(e.getMessage(), c.message);
            EXPECT_EQ(e.getOSError(), 0);
            EXPECT_FALSE(e.getSourceFile().empty()); // thrown through applyLine
        }
    }
}

TEST(RuntimeHandlerTest, MisusedLibraryHookReportsAnInvalidParameterWithoutTexts) {
    try {
        dummyCRTException();
    } catch (Exception& e) {
        // The same text as the first row of the table above, where all three texts are null and
        // the line is 0.
        EXPECT_EQ(e.getMessage(), "Caught CRT invalid parameter error at:  in :0. Expression = ");
        return;
    }
    FAIL() << "no exception";
}

TEST(RuntimeHandlerTest, DummyExceptionIsThrownThroughTheIdiom) {
    try {
        dummyCppException();
    } catch (Exception& e) {
        EXPECT_EQ(e.getMessage(), "Dummy exception");
        // Searched for and not compared, since the path in front of the file name depends on how
        // the build calls the compiler.
        EXPECT_NE(e.getSourceFile().find("Exceptions.cpp"), std::string::npos);
        EXPECT_GT(e.getLine(), 0u);
        return;
    }
    FAIL() << "no exception";
}

TEST(RuntimeHandlerTest, PureVirtualCallThrowsInTheCallingThread) {
    try {
        // The base constructor reaches the pure hook, and the exception unwinds through callHook()
        // and that constructor. No complete object ever exists, so no destructor of either class
        // runs, and the FAIL below is reached only if nothing is thrown.
        HookImplemented object;
        FAIL() << "the pure virtual call went unnoticed";
    } catch (Exception& e) {
        EXPECT_EQ(e.getMessage(), "Caught CRT pure virtual call");
        EXPECT_FALSE(e.getSourceFile().empty());
    }
}

TEST(RuntimeHandlerTest, InstalledNewHandlerThrowsTheOutOfMemoryException) {
    // Clearing the handler first proves that a non-null one found afterwards was set by
    // installRuntimeErrorHandlers(). The previous handler is put back before the assertion, so
    // that a failure does not leave the process changed.
    const std::new_handler previous = std::set_new_handler(nullptr);
    installRuntimeErrorHandlers();
    const std::new_handler installed = std::get_new_handler();
    std::set_new_handler(previous);
    ASSERT_NE(installed, nullptr);
    const std::string text = "Caught CRT failed new or malloc() call (probably out of memory)";
    try {
        // operator new calls its handler again and again until memory is found or the handler
        // throws. One that returned without freeing anything would loop forever, so returning
        // counts as a failure.
        installed();
        ADD_FAILURE() << "the new handler returned";
    } catch (Exception& e) {
        EXPECT_EQ(e.getMessage(), text);
    }
    try {
        onCrtNewFailure(1u << 30);
        ADD_FAILURE() << "onCrtNewFailure returned";
    } catch (Exception& e) {
        EXPECT_EQ(e.getMessage(), text);
    }
}

// A fault is not an exception on Linux: no catch block sees it and the process dies of the
// signal (the sanitizers report it as SEGV before ending the process).
// Memory running out through many small allocations, as it does for real: the handler's own log
// line and exception must not need memory it cannot have, or it re-enters itself until the stack
// overflows. The address space of a child process is capped a little above what it uses.
TEST(RuntimeHandlerDeathTest, ExhaustedMemoryRaisesTheOutOfMemoryException) {
    if (Testing::UNDER_A_SANITIZER)
        GTEST_SKIP() << "a sanitizer's shadow memory cannot live under an address-space limit";
    // In this style the child starts the test binary anew and runs just this test, instead of
    // continuing from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child ends with 90 if its size cannot be read, 91 if the limit cannot be set, and 0 once
    // it has printed what it caught. Both the code 0 and the text on stderr must match.
    EXPECT_EXIT(
        {
            installRuntimeErrorHandlers();
            struct Node {
                Node* next;
                // Together with the pointer this makes 64 bytes on a 64-bit system. The 64 MiB of
                // headroom are then used up after about a million nodes at most.
                char payload[56];
            };
            long pages = 0;
            if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
                // The first number in statm is the size of the address space in pages. With 2000
                // pages of 4096 bytes the limit becomes 8192000 + 67108864 = 75300864 bytes.
                if (std::fscanf(statm, "%ld", &pages) != 1)
                    pages = 0;
                std::fclose(statm);
            }
            if (pages == 0)
                _exit(90);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64 << 20);
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(91);
            Node* list = nullptr;
            auto release = [&list] {
                // Needs no memory of its own: it walks the list and reads next before deleting the
                // node that holds it.
                while (list) {
                    Node* next = list->next;
                    delete list;
                    list = next;
                }
            };
            std::string caught = "nothing";
            try {
                for (;;) {
                    // When this throws, list still points to the last complete node, so release()
                    // frees everything that was allocated.
                    Node* node = new Node;
                    node->next = list;
                    list = node;
                }
            } catch (Exception& e) {
                // The text is too long for the buffer inside a std::string, so copying it takes a
                // heap allocation, which could fail again under the limit.
                release(); // before the message is copied
                caught = e.getMessage();
            } catch (std::bad_alloc&) {
                release();
                // A plain bad_alloc would mean that the installed handler did not throw its own
                // exception. The printed text then misses the expected pattern and the test fails.
                caught = "bad_alloc";
            }
            std::fprintf(stderr, "caught=%s\n", caught.c_str());
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "caught=Caught CRT failed new or malloc\\(\\) call \\(probably out of memory\\)");
}

TEST(RuntimeHandlerDeathTest, NullReadHookEndsTheProcessWithAFault) {
    // A sanitizer catches the fault itself, reports it and exits.
#if defined(CORVANE_TEST_ASAN) || defined(CORVANE_TEST_TSAN)
    EXPECT_DEATH(
        {
            try {
                // EXPECT_DEATH accepts any signal or non-zero exit code, which suits a sanitizer
                // that exits by itself. The pattern ties the death to the fault.
                dummySysException();
            } catch (...) {
            }
        },
        "SEGV");
#else
    EXPECT_EXIT(
        {
            try {
                // The handler that catches everything is the point of the test: had the fault
                // become an exception, it would be swallowed here and the child would not die of
                // SIGSEGV.
                dummySysException();
            } catch (...) {
            }
        },
        testing::KilledBySignal(SIGSEGV), "");
#endif
}

} // namespace
} // namespace Velmora
