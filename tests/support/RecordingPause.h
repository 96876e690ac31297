#pragma once
// A backup pause that never waits and writes to the test's event list: "pause <activity> '<item>'"
// when backups are paused, "resume" when the scope ends.

#include "watch/BackupWorkPause.h"

#include <memory>
#include <string>
#include <vector>

namespace Velmora::Testing {

class RecordingPause : public BackupWorkPause {
public:
    explicit RecordingPause(std::vector<std::string>& events) : events(events) {}

    std::unique_ptr<BackupPauseScope> pauseBackups(ActivityAndProgressCallback*, ActivityType activity,
                                                   const std::string& item) override {
        events.push_back("pause " + std::to_string(static_cast<int>(activity)) + " '" + item + "'");
        return std::make_unique<Scope>(events);
    }

private:
    struct Scope : BackupPauseScope {
        explicit Scope(std::vector<std::string>& events) : events(events) {}
        ~Scope() override { events.push_back("resume"); }
        std::vector<std::string>& events;
    };

    std::vector<std::string>& events;
};

} // namespace Velmora::Testing
