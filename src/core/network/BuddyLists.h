#pragma once
// The lists of the buddy protocol on a connection: chunk lists, decision lists and file-run lists,
// each one data value in the vector format (compressed above 50 items). A list announced longer
// than 50 MiB is refused before its payload is read.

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

// Appends the received items to list.
template <class T> void receiveList(Socket& socket, std::vector<T>& list, ProgressCallback* progress) {
    std::string blob;
    MemoryOutputStream out(&blob);
    socket.receiveData(out, MAX_LIST_BLOB_SIZE, progress, true);
    deserialiseVector(blob, list);
}

} // namespace Velmora
