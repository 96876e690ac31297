#pragma once
// One running program per user. The first start takes a flock on "corvane_<user>.lock" and
// listens on "corvane_<user>.instance" in the pipe socket's folder (0600, peers' uid checked). A
// second start sends its arguments there and ends with code 0 once the first acknowledged them,
// or with 1 when no acknowledgement came within 10 s. The first handles them on its UI thread
// (also inside modal dialogs, whose event loops serve the socket).

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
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

    // The second start's side: sends the arguments; true when the first acknowledged within the
    // time.
    bool sendToFirst(const std::vector<std::string>& arguments,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    const std::string& lockPath() const { return lockFile; }
    const std::string& socketPath() const { return socketFile; }

private:
    void serveOne();

    std::string lockFile;
    std::string socketFile;
    int lockDescriptor = -1;
    int listener = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    Handler onSecondStart;
};

} // namespace Velmora::Frontend
