#pragma once
// A meter of the bytes the program moves in one direction. It measures the rate over a sliding
// window of about 15 seconds and slows the threads that move the bytes so that the rate stays
// under a limit in kilobits per second (N kbit/s = N * 1000 / 8 bytes per second; 0: no limit).
// Transfer code counts every block it moves with addBytesAndThrottle. While the rate is above the
// limit the meter grows a delay, adjusted at most every half second, and each thread is handed
// its share of that delay (its part of the measured rate) at most once per half second, and
// sleeps for it outside the meter's lock. A meter may also report to a hard total limit, which
// stops the transfer once reached.
//
// All state is guarded by the meter's mutex; the limit objects are called under it and must
// outlive the meter. Time comes from Platform::getCurrentTime, so tests drive a meter with the
// fake clock.

#include "platform/Mutex.h"
#include "platform/TimeStamp.h"
#include "platform/Timer.h"

#include <cstdint>
#include <list>
#include <map>

namespace Velmora {

class BandwidthMeasure {
public:
    // The rate limit a meter follows, asked afresh at every adjustment.
    class KbpsLimit {
    public:
        virtual ~KbpsLimit() = default;
        virtual uint64_t getKbps() = 0;
    };

    // A hard limit on the bytes counted: adds the count to its own total and answers true once
    // its limit has been reached.
    class TotalLimit {
    public:
        virtual ~TotalLimit() = default;
        virtual bool addBytesAndCheck(uint64_t bytes) = 0;
    };

    // The user's download and upload limits as they apply now (globalUserNetworkSettings); 0
    // while there is no user record.
    class MasterDownloadLimit : public KbpsLimit {
    public:
        uint64_t getKbps() override;
    };
    class MasterUploadLimit : public KbpsLimit {
    public:
        uint64_t getKbps() override;
    };

    // Either limit may be null: no rate limit never slows anyone; no total limit never stops.
    BandwidthMeasure(KbpsLimit* rateLimit, TotalLimit* totalLimit);
    BandwidthMeasure(const BandwidthMeasure&) = delete;
    BandwidthMeasure& operator=(const BandwidthMeasure&) = delete;

    // Counts the bytes for the calling thread and sleeps the thread for its share of the delay
    // when one is due (Thread::sleep: an interruption raises ThreadInterruptedException, the bytes
    // counted). A reached total limit raises NetworkException
    // "The limit has reported reaching a hard limit - cannot proceed!", the bytes counted.
    void addBytesAndThrottle(uint64_t bytes);
    // The counting half of addBytesAndThrottle: the delay in milliseconds that the calling thread
    // is to sleep for these bytes, without sleeping.
    uint32_t addBytesAndGetDelay(uint64_t bytes);
    // The current rate of all threads, in bytes per second. It counts 0 bytes first, so that the
    // rate of an idle meter falls; that can raise the total limit's exception too.
    uint64_t getBytesPerSecond();

    // The delay the threads currently share, in milliseconds.
    double getSharedDelayMs() const;
    // How many threads counted bytes within the last 120000 ms (entries are pruned lazily).
    size_t getThreadCount() const;

    // The adjustment curve: 50 above a ratio of 100, else the smaller of 0.7 * x^2 and 50.
    static double adjustmentPercent(double ratio);

    static constexpr uint32_t WINDOW_MS = 15000;
    static constexpr uint32_t DELAY_UPDATE_INTERVAL_MS = 500;
    static constexpr uint32_t THREAD_IDLE_PRUNE_MS = 120000;

private:
    // One direction's sliding window: samples of at least half a second each, oldest first.
    struct RateWindow {
        explicit RateWindow(const TimeStamp& start) : lastSample(start) {}
        void add(uint64_t bytes, const TimeStamp& now);

        struct Sample {
            uint64_t bytes;
            uint64_t durationMs;
        };
        TimeStamp lastSample;
        std::list<Sample> samples;
        uint32_t windowMs = WINDOW_MS;
        uint64_t bytesPerSecond = 0;
        uint32_t pendingBytes = 0; // counted since lastSample; wraps at 2^32 like the counters
    };

    struct ThreadEntry {
        explicit ThreadEntry(const TimeStamp& now) : lastDelayCheck(now), window(now) {}
        TimeStamp lastDelayCheck; // when the thread was last handed a delay (or first counted)
        RateWindow window;
    };

    void addBytes(uint64_t bytes, const TimeStamp& now);
    void adjustDelay(const TimeStamp& now);
    uint32_t delayForThread(uint32_t threadId, const TimeStamp& now);

    Timer pruneTimer;
    Mutex mutex;
    std::map<uint32_t, ThreadEntry> threads;
    RateWindow total;
    int64_t lastDelayUpdate;
    uint32_t delayUpdateIntervalMs = DELAY_UPDATE_INTERVAL_MS;
    double delayMs = 0;
    KbpsLimit* rateLimit;
    TotalLimit* totalLimit;
};

// The limits of the root object's four meters, alive for the whole process.
extern BandwidthMeasure::MasterDownloadLimit masterDownloadLimit;
extern BandwidthMeasure::MasterUploadLimit masterUploadLimit;

} // namespace Velmora
