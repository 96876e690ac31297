#pragma once
// The lists of the buddy protocol on a connection: chunk lists, decision lists and file-run lists,
// each one data value in the vector format (compressed above 50 items). A list announced longer
// than 50 MiB is refused before its payload is read; a list sent with a request is bounded far
// tighter, by what that request can need.

#include "network/Socket.h"
#include "streams/MemoryStreams.h"
#include "streams/Vectors.h"

#include <string>
#include <vector>

namespace Velmora {

template <class T> void sendList(Socket& socket, const std::vector<T>& list, ProgressCallback* progress) {
    MemoryInputStream in(std::string(serialiseVector(list)));
    socket.sendData(in, progress);
}

// What one request's list may hold: a backup offers at most MAX_SEND_BUDDY_CHUNK_COUNT chunks, and
// a client cuts its recoveries and deletions into requests of at most this many items. A buddy's
// request then costs the server a few MB, however well its list compresses.
inline constexpr uint32_t MAX_REQUEST_LIST_ITEMS = 10000;
inline constexpr size_t MAX_REQUEST_LIST_BODY_SIZE = 8u * 1024u * 1024u;
// A deflated body can be a little longer than the plain one.
inline constexpr uint64_t MAX_REQUEST_LIST_BLOB_SIZE =
    1 + MAX_REQUEST_LIST_BODY_SIZE + MAX_REQUEST_LIST_BODY_SIZE / 256 + 64;

// Appends the received items to list.
template <class T> void receiveList(Socket& socket, std::vector<T>& list, ProgressCallback* progress) {
    std::string blob;
    MemoryOutputStream out(&blob);
    socket.receiveData(out, MAX_LIST_BLOB_SIZE, progress, true);
    deserialiseVector(blob, list);
}

// A list sent with a request, within the bounds above: refused before its items are decoded (or
// its payload read, when its announced length is already too large).
template <class T> void receiveRequestList(Socket& socket, std::vector<T>& list, ProgressCallback* progress) {
    std::string blob;
    MemoryOutputStream out(&blob);
    socket.receiveData(out, MAX_REQUEST_LIST_BLOB_SIZE, progress, true);
    deserialiseBoundedVector(blob, list, MAX_REQUEST_LIST_ITEMS, MAX_REQUEST_LIST_BODY_SIZE);
}

} // namespace Velmora
