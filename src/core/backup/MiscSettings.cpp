/*
 * Keeps a string map free of empty values, on storing and after loading.
 */
#include "backup/MiscSettings.h"

namespace Velmora {

MiscSettings::MiscSettings() : MapS<std::wstring, std::wstring>("MiscSettings") {}

void MiscSettings::setSetting(const std::wstring& key, const std::wstring& value) {
    if (value.empty())
        remove(key);
    else
        set(key, value);
}

std::wstring MiscSettings::getSetting(const std::wstring& key) const {
    std::wstring value;
    get(key, value);
    return value;
}

bool MiscSettings::deSerialise(XmlReader* reader) {
    bool result = MapS<std::wstring, std::wstring>::deSerialise(reader);
    // The sweep works on items directly and not through the map's own calls, so it has to take the
    // mutex itself.
    FunctionMutexLock lock(mutex);
    std::erase_if(items, [](const auto& entry) { return entry.second.empty(); });
    return result;
}

} // namespace Velmora
