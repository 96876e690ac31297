#include "network/ChunksEncodedAhead.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

namespace Velmora {

namespace {

// What a thread reads from a stream at once before the sender may take it.
constexpr uint32_t ENCODED_PIECE = 128u << 10;
// Room beyond a stream's told length, for a stream that gives more than it said.
constexpr size_t LENGTH_SLACK = 64u << 10;

struct Buffer {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
};

// Buffers of sent chunks, kept for the next ones (at most IDLE of them).
class IdleBuffers {
public:
    static Buffer take(size_t capacity) {
        {
            std::lock_guard<std::mutex> lock(mutex());
            auto& idle = buffers();
            for (size_t i = 0; i < idle.size(); ++i) {
                if (idle[i].capacity >= capacity) {
                    Buffer found = std::move(idle[i]);
                    idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
                    return found;
                }
            }
        }
        Buffer fresh;
        fresh.data.reset(new char[capacity]); // left uninitialised: every byte read is written first
        fresh.capacity = capacity;
        return fresh;
    }
    static void giveBack(Buffer buffer) {
        if (!buffer.data)
            return;
        std::lock_guard<std::mutex> lock(mutex());
        if (buffers().size() < IDLE)
            buffers().push_back(std::move(buffer));
    }

private:
    static constexpr size_t IDLE = 12;
    static std::mutex& mutex() {
        static std::mutex shared;
        return shared;
    }
    static std::vector<Buffer>& buffers() {
        static std::vector<Buffer> idle;
        return idle;
    }
};

} // namespace

struct ChunksEncodedAhead::Shared {
    struct Slot {
        std::unique_ptr<InputStream> stream;
        uint64_t length = 0;
        Buffer buffer;
        size_t filled = 0;
        bool started = false;
        bool done = false;
        bool taken = false;
        bool released = false; // its reader let go (or never will read it)
        std::exception_ptr failure;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Slot> slots;
    size_t next = 0;   // the next slot to start
    uint64_t held = 0; // told lengths of the slots started and not yet let go
    uint64_t budget = 0;
    bool stopping = false;

    void work() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            while (next < slots.size() && slots[next].released)
                ++next; // let go before it was started
            changed.wait(lock, [&] {
                return stopping || next >= slots.size() || slots[next].released || held == 0 ||
                       held + slots[next].length <= budget;
            });
            if (stopping || next >= slots.size())
                return;
            if (slots[next].released)
                continue;
            const size_t k = next++;
            Slot& slot = slots[k];
            slot.started = true;
            held += slot.length;
            lock.unlock();
            std::exception_ptr failure;
            try {
                if (!encode(slot)) {
                    THROW_EXCEPTION(Exception("The encoding ahead was stopped"));
                }
                slot.stream->close();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            slot.failure = failure;
            slot.done = true;
            changed.notify_all();
        }
    }

    // Reads the slot's stream into its buffer, piece by piece, telling the reader of each; false
    // when stopped, or let go by its reader, first.
    bool encode(Slot& slot) {
        Buffer buffer = IdleBuffers::take(static_cast<size_t>(slot.length) + LENGTH_SLACK);
        {
            std::lock_guard<std::mutex> lock(mutex);
            slot.buffer = std::move(buffer);
        }
        size_t filled = 0;
        for (;;) {
            size_t capacity = 0;
            char* at = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping || slot.released)
                    return false;
                if (filled == slot.buffer.capacity) {
                    // More than the stream said: a larger buffer, the bytes so far moved over.
                    Buffer larger = IdleBuffers::take(slot.buffer.capacity * 2);
                    std::memcpy(larger.data.get(), slot.buffer.data.get(), filled);
                    std::swap(slot.buffer, larger);
                    IdleBuffers::giveBack(std::move(larger));
                }
                capacity = slot.buffer.capacity;
                at = slot.buffer.data.get() + filled;
            }
            // The bytes from filled on are this thread's alone: the reader copies only below it,
            // and the buffer changes only under the lock.
            const uint32_t room = static_cast<uint32_t>(std::min<size_t>(capacity - filled, ENCODED_PIECE));
            const uint32_t n = slot.stream->read(at, room);
            if (n == 0)
                return true;
            filled += n;
            std::lock_guard<std::mutex> lock(mutex);
            slot.filled = filled;
            changed.notify_all();
        }
    }

    uint32_t read(size_t k, uint64_t& position, char* to, uint32_t maximum) {
        std::unique_lock<std::mutex> lock(mutex);
        Slot& slot = slots[k];
        changed.wait(lock, [&] { return slot.filled > position || slot.done; });
        if (slot.filled > position) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(maximum, slot.filled - position));
            std::memcpy(to, slot.buffer.data.get() + position, n);
            position += n;
            return n;
        }
        if (slot.failure)
            std::rethrow_exception(slot.failure);
        return 0;
    }

    // The reader is done with the slot: a helper still on it stops at its next piece, and the
    // buffer goes back once the helper has left it.
    void release(size_t k) {
        Buffer buffer;
        {
            std::unique_lock<std::mutex> lock(mutex);
            Slot& slot = slots[k];
            slot.released = true;
            changed.notify_all();
            changed.wait(lock, [&] { return !slot.started || slot.done; });
            if (slot.started)
                held -= slot.length;
            slot.started = false;
            buffer = std::move(slot.buffer);
            slot.stream.reset();
            changed.notify_all();
        }
        IdleBuffers::giveBack(std::move(buffer));
    }
};

namespace {

class AheadStream : public InputStream {
public:
    AheadStream(std::shared_ptr<ChunksEncodedAhead::Shared> shared, size_t k, uint64_t length)
        : shared(std::move(shared)), k(k), length(length) {}
    ~AheadStream() override { shared->release(k); }
    uint64_t getLength() const override { return length; }
    uint32_t read(char* buffer, uint32_t maximum) override {
        if (maximum == 0)
            return 0;
        return shared->read(k, position, buffer, maximum);
    }
    void close() override {}

private:
    std::shared_ptr<ChunksEncodedAhead::Shared> shared;
    const size_t k;
    const uint64_t length;
    uint64_t position = 0;
};

} // namespace

ChunksEncodedAhead::ChunksEncodedAhead(std::vector<std::unique_ptr<InputStream>> streams,
                                       uint64_t budgetBytes, unsigned threads)
    : shared(std::make_shared<Shared>()) {
    shared->budget = budgetBytes;
    shared->slots.resize(streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        shared->slots[i].length = streams[i]->getLength();
        shared->slots[i].stream = std::move(streams[i]);
    }
    const size_t workers = std::min<size_t>(std::max(1u, threads), streams.size());
    try {
        for (size_t t = 0; t < workers; ++t)
            helpers.emplace_back([shared = shared.get()] { shared->work(); });
    } catch (std::system_error&) {
        // No more threads to be had: the ones started share the work, and without any the
        // streams are read where they are taken.
    }
}

ChunksEncodedAhead::~ChunksEncodedAhead() {
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->stopping = true;
    }
    shared->changed.notify_all();
    for (std::thread& helper : helpers)
        helper.join();
    // A slot never started ends here: its reader, if any, meets the stop.
    std::exception_ptr stopped;
    try {
        THROW_EXCEPTION(Exception("The encoding ahead was stopped"));
    } catch (...) {
        stopped = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    for (Shared::Slot& slot : shared->slots) {
        if (!slot.done) {
            slot.done = true;
            slot.failure = stopped;
        }
        if (!slot.taken)
            IdleBuffers::giveBack(std::move(slot.buffer));
    }
    shared->changed.notify_all();
}

size_t ChunksEncodedAhead::size() const {
    return shared->slots.size();
}

std::unique_ptr<InputStream> ChunksEncodedAhead::take(size_t i) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (i >= shared->slots.size() || shared->slots[i].taken)
        THROW_EXCEPTION(Exception("Assertion failed."));
    Shared::Slot& slot = shared->slots[i];
    slot.taken = true;
    if (helpers.empty()) {
        slot.released = true;
        return std::move(slot.stream);
    }
    return std::make_unique<AheadStream>(shared, i, slot.length);
}

} // namespace Velmora
