#pragma once
// A small persistent dictionary of flags that the front end and the backup manager remember
// between runs (notices already shown, removable drives not to ask about again, a request for the
// next start). The root object owns the one instance and saves it as the element "MiscSettings"
// of its data file.
//
// A key is present only while its value is not empty: storing an empty value removes the key,
// and reading a missing key gives an empty value. Every call holds the map's mutex for its whole
// look-up and copy or change, so a value is never seen half replaced.

#include "runtime/SerialisableCollections.h"

#include <string>

namespace Velmora {

class MiscSettings : public MapS<std::wstring, std::wstring> {
public:
    MiscSettings();

    // An empty value removes the key; any other value replaces what was stored.
    void setSetting(const std::wstring& key, const std::wstring& value);
    // A copy of the stored value, or "" when the key is absent.
    std::wstring getSetting(const std::wstring& key) const;

    // Reads the element as MapS does; an item with an empty value (written by hand or by an older
    // file) leaves no key behind, so the rule above holds for loaded settings too.
    bool deSerialise(XmlReader* reader) override;
};

} // namespace Velmora
