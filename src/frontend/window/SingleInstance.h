#pragma once
// One running program per user. The first start takes a flock on "corvane_<user>.lock" and
// listens on "corvane_<user>.instance" in the pipe socket's folder (0600, peers' uid checked). A
// second start sends its arguments there and ends with code 0 once the first acknowledged them,
// or with 1 when no acknowledgement came within 10 s. The first handles them on its UI thread
// (also inside modal dialogs, whose event loops serve the socket).
//
// Once the first is ending, it answers every later start that it is (on a thread of its own, as
// its UI thread is busy stopping the core) and handles nothing: such a start waits for the lock
// to come free and then starts as the first, instead of handing its arguments to a program that
// is going away.

#include <QObject>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QSocketNotifier;

namespace Velmora::Frontend {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const std::vector<std::string>& arguments)>;

    // folder empty: the pipe socket's folder.
    explicit SingleInstance(std::string folder = std::string());
    ~SingleInstance() override;

    // True when this process is the first: the lock is held and the socket listens.
    bool becomeFirst();
    // Handles the arguments of later starts (on the UI thread); the second start is answered once
    // the handler returned.
    void setHandler(Handler handler) { onSecondStart = std::move(handler); }
    // Gives up the lock and the socket, so that a restarted program can become the first.
    void release();

    // The program is ending: later starts are told so from now on by the instance that is the
    // first. May be called from a signal handler (it only sets a flag, which the UI thread's
    // answer reads).
    static void markEnding();
    // As markEnding, and the answer moves to a thread of its own, for the UI thread may be busy
    // with the end until the process is gone.
    void beginEnding();

    // The second start's side: sends the arguments, waiting up to the time for an answer.
    enum class HandOver {
        Acknowledged, // the first took them
        Ending,       // the first is ending and took nothing
        NoAnswer,     // nothing answered in time
    };
    HandOver sendToFirst(const std::vector<std::string>& arguments,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits up to the time for the lock to come free and takes it as becomeFirst does.
    bool becomeFirstWithin(std::chrono::milliseconds limit);

    const std::string& lockPath() const { return lockFile; }
    const std::string& socketPath() const { return socketFile; }

private:
    void serveOne();
    void answerEnding();
    // The instance that holds the lock, for markEnding.
    static std::atomic<SingleInstance*> first;
    std::atomic<bool> ending{false};

    std::string lockFile;
    std::string socketFile;
    int lockDescriptor = -1;
    int listener = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    Handler onSecondStart;
    std::thread endingAnswers;
    int wake[2] = {-1, -1};
};

} // namespace Velmora::Frontend
