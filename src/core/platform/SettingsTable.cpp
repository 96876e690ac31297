#include "platform/SettingsTable.h"

#include "platform/Conversions.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <unordered_map>

namespace Velmora::Settings {

namespace {

std::vector<Key> buildAllKeys() {
    std::vector<Key> keys;
    for (const auto* area :
         {&detail::folderKeys(), &detail::networkKeys(), &detail::backupKeys(), &detail::cloudKeys()})
        keys.insert(keys.end(), area->begin(), area->end());
    return keys;
}

const std::vector<Key>& keyList() {
    static const std::vector<Key> keys = buildAllKeys();
    return keys;
}

// atof as the C locale reads it. A front end may switch the process to the user's locale, where
// the decimal mark can be a comma; a constants file is written with a point whatever the locale.
double atofInCLocale(const char* text) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    if (!cLocale)
        return std::strtod(text, nullptr);
    return strtod_l(text, nullptr, cLocale);
}

// A double beyond the float range becomes an infinity of its sign, as the processor's own
// narrowing gives it; a plain cast of such a value is undefined.
float narrowToFloat(double value) {
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        return value < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

template <class T> void storeInteger(const Target& target, T value) {
    if (auto* p = std::get_if<int32_t*>(&target))
        **p = static_cast<int32_t>(value); // modular: a 32-bit setting keeps the low 32 bits
    else if (auto* p = std::get_if<int64_t*>(&target))
        **p = static_cast<int64_t>(value);
    else if (auto* p = std::get_if<uint64_t*>(&target))
        **p = static_cast<uint64_t>(value);
}

} // namespace

std::span<const Key> allKeys() {
    return keyList();
}

const Key* findKey(std::string_view name) {
    static const std::unordered_map<std::string_view, const Key*> byName = [] {
        std::unordered_map<std::string_view, const Key*> map;
        for (const Key& key : keyList())
            map.emplace(key.name, &key);
        return map;
    }();
    auto found = byName.find(name);
    return found == byName.end() ? nullptr : found->second;
}

void applyText(const Key& key, const std::string& text) {
    switch (key.rule) {
    case Rule::CInt:
        storeInteger(key.target, Velmora::stoi(text));
        break;
    case Rule::Signed:
        storeInteger(key.target, atoi64(text.c_str()));
        break;
    case Rule::Unsigned:
        storeInteger(key.target, atoui64(text.c_str()));
        break;
    case Rule::Float:
        *std::get<float*>(key.target) = narrowToFloat(atofInCLocale(text.c_str()));
        break;
    case Rule::Bool:
        *std::get<bool*>(key.target) = text == "true";
        break;
    case Rule::Text:
        *std::get<std::string*>(key.target) = text;
        break;
    case Rule::Path:
        *std::get<FilePath*>(key.target) = FilePath(text);
        break;
    }
}

void applyCompiledDefault(const Key& key) {
    if (!key.compiledDefault)
        return;
    std::visit(
        [&key](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            *std::get<T*>(key.target) = value;
        },
        *key.compiledDefault);
}

} // namespace Velmora::Settings
