/*
 * Measures the byte rate of all threads together and of each thread, and turns an excess over the
 * rate limit into sleep. A counted block goes through addBytes, which feeds both windows, asks the
 * total limit and lets adjustDelay move the shared delay; delayForThread then cuts out the
 * caller's part. These private steps take no lock and rely on the public methods holding the
 * mutex.
 */
#include "supernode/BandwidthMeasure.h"

#include "platform/Exceptions.h"
#include "platform/Thread.h"
#include "supernode/UserNetworkSettings.h"

#include <algorithm>
#include <limits>

namespace Velmora {

BandwidthMeasure::MasterDownloadLimit masterDownloadLimit;
BandwidthMeasure::MasterUploadLimit masterUploadLimit;

uint64_t BandwidthMeasure::MasterDownloadLimit::getKbps() {
    return globalUserNetworkSettings ? globalUserNetworkSettings->getThrottledDownloadLimitKbps() : 0;
}

uint64_t BandwidthMeasure::MasterUploadLimit::getKbps() {
    return globalUserNetworkSettings ? globalUserNetworkSettings->getThrottledUploadLimitKbps() : 0;
}

namespace {

// Whole milliseconds from `from` to `to`, truncated toward zero.
int64_t millisecondsBetween(const TimeStamp& from, const TimeStamp& to) {
    return (to.getTicks() - from.getTicks()) / TimeStamp::TICKS_PER_MS;
}

} // namespace

void BandwidthMeasure::RateWindow::add(uint64_t bytes, const TimeStamp& now) {
    pendingBytes = static_cast<uint32_t>(pendingBytes + bytes);
    int64_t elapsed = millisecondsBetween(lastSample, now);
    // Too soon for a new sample: the bytes wait in pendingBytes and bytesPerSecond keeps its last
    // value.
    if (elapsed <= static_cast<int64_t>(DELAY_UPDATE_INTERVAL_MS))
        return;
    samples.push_back({pendingBytes, static_cast<uint64_t>(elapsed)});
    lastSample = now;
    pendingBytes = 0;

    // The newest samples that together cover the window; the one that carries the sum past the
    // window stays, every older one goes. The byte sum is 64-bit: a fast local network moves more
    // than 4 GiB in a window.
    uint64_t byteSum = 0;
    uint64_t durationSum = 0;
    for (auto sample = samples.end(); sample != samples.begin();) {
        --sample;
        byteSum += sample->bytes;
        durationSum += sample->durationMs;
        // With samples of 600 ms, the 25th from the end brings the sum to 15000 ms and stays; the
        // 26th and older go.
        if (durationSum >= windowMs) {
            samples.erase(samples.begin(), sample);
            break;
        }
    }
    bytesPerSecond =
        durationSum == 0 ? 0 : static_cast<uint64_t>(static_cast<double>(byteSum) / (durationSum / 1000.0));
}

BandwidthMeasure::BandwidthMeasure(KbpsLimit* rateLimit, TotalLimit* totalLimit)
    : pruneTimer(500), total(Platform::getCurrentTime()),
      lastDelayUpdate(Platform::getCurrentTime().getTicks()), rateLimit(rateLimit), totalLimit(totalLimit) {}

void BandwidthMeasure::addBytes(uint64_t bytes, const TimeStamp& now) {
    total.add(bytes, now);
    uint32_t threadId = Thread::getCurrentThreadID();
    auto entry = threads.find(threadId);
    if (entry == threads.end())
        entry = threads.emplace(threadId, ThreadEntry(now)).first;
    entry->second.window.add(bytes, now);

    // Both windows hold the bytes by now, so the exception leaves them counted but skips this
    // call's pruning and delay adjustment.
    if (totalLimit && totalLimit->addBytesAndCheck(bytes))
        THROW_EXCEPTION(NetworkException("The limit has reported reaching a hard limit - cannot proceed!"));

    if (pruneTimer.isDone()) {
        // The calling thread's entry survives: the add above has just renewed its lastSample if
        // that was more than 500 ms old.
        std::erase_if(threads, [&](const auto& item) {
            return millisecondsBetween(item.second.window.lastSample, now) >
                   static_cast<int64_t>(THREAD_IDLE_PRUNE_MS);
        });
        pruneTimer.reset();
    }
    adjustDelay(now);
}

void BandwidthMeasure::adjustDelay(const TimeStamp& now) {
    if (!rateLimit) {
        delayMs = 0;
        return;
    }
    uint32_t elapsed = static_cast<uint32_t>((now.getTicks() - lastDelayUpdate) / TimeStamp::TICKS_PER_MS);
    if (elapsed <= delayUpdateIntervalMs)
        return;
    lastDelayUpdate = now.getTicks();
    uint64_t limit = rateLimit->getKbps();
    if (limit == 0) {
        delayMs = 0;
        return;
    }
    // Scales the step by the time since the last one, so rare calls correct as much as frequent
    // ones. At a limit of 800 kbit/s (100000 bytes/s), a rate of 200000 gives ratio 2 and 2.8
    // percent; after 1000 ms the factor is 2 and the delay grows by 2.8 / 100 * 500 * 2 = 28 ms.
    const double factor = static_cast<double>(elapsed) / delayUpdateIntervalMs;
    const double limitBytes = static_cast<double>(limit * 1000 / 8);
    const double rate = static_cast<double>(total.bytesPerSecond);
    if (rate > limitBytes) {
        // A delay under 1 ms counts as none, here and in delayForThread. Growth starts at 250 ms
        // and stops at 10000 ms.
        if (static_cast<int64_t>(delayMs) == 0)
            delayMs = delayUpdateIntervalMs / 2;
        else
            delayMs = std::min(delayMs + adjustmentPercent(rate / limitBytes) / 100 * delayUpdateIntervalMs *
                                             factor,
                               static_cast<double>(delayUpdateIntervalMs) * 20);
    } else if (static_cast<int64_t>(delayMs) > 0) {
        // An idle meter gets an infinite ratio, hence the full 50 percent. Shrinking takes 0.7 of
        // the growing step: 19.6 ms where growth would be 28.
        const double ratio = rate == 0 ? std::numeric_limits<double>::infinity() : limitBytes / rate;
        delayMs =
            std::max(delayMs - adjustmentPercent(ratio) * 0.7 / 100 * delayUpdateIntervalMs * factor, 0.0);
    }
}

double BandwidthMeasure::adjustmentPercent(double ratio) {
    if (ratio > 100)
        return 50;
    return std::min(0.7 * ratio * ratio, 50.0);
}

uint32_t BandwidthMeasure::delayForThread(uint32_t threadId, const TimeStamp& now) {
    if (static_cast<int64_t>(delayMs) == 0)
        return 0;
    auto entry = threads.find(threadId);
    // A new entry starts with lastDelayCheck at its first count, so a thread's first delay comes
    // more than 500 ms later.
    if (entry == threads.end() ||
        millisecondsBetween(entry->second.lastDelayCheck, now) <= static_cast<int64_t>(delayUpdateIntervalMs))
        return 0;
    entry->second.lastDelayCheck = now;
    double delay = delayMs;
    if (total.bytesPerSecond != 0) {
        double share = static_cast<double>(entry->second.window.bytesPerSecond) /
                       static_cast<double>(total.bytesPerSecond);
        // The two windows can cover different spans, so the share may exceed 1 and is capped. A
        // thread with 30000 of 120000 bytes/s gets 100 ms of a 400 ms delay.
        delay = std::min(share * delayMs, delayMs);
    }
    return static_cast<uint32_t>(delay);
}

uint32_t BandwidthMeasure::addBytesAndGetDelay(uint64_t bytes) {
    FunctionMutexLock lock(mutex);
    TimeStamp now = Platform::getCurrentTime();
    addBytes(bytes, now);
    return delayForThread(Thread::getCurrentThreadID(), now);
}

void BandwidthMeasure::addBytesAndThrottle(uint64_t bytes) {
    // The mutex is free again once this returns, so a sleeping thread does not hold up the others'
    // counting.
    uint32_t delay = addBytesAndGetDelay(bytes);
    if (delay != 0)
        Thread::sleep(delay);
}

uint64_t BandwidthMeasure::getBytesPerSecond() {
    FunctionMutexLock lock(mutex);
    addBytes(0, Platform::getCurrentTime());
    return total.bytesPerSecond;
}

double BandwidthMeasure::getSharedDelayMs() const {
    FunctionMutexLock lock(mutex);
    return delayMs;
}

size_t BandwidthMeasure::getThreadCount() const {
    FunctionMutexLock lock(mutex);
    return threads.size();
}

} // namespace Velmora
