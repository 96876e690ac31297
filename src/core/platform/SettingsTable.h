#pragma once
// The keys of constants.xml. Each key names one setting of platform/Settings.h, the rule by which an
// element's text becomes that setting's value, and its compiled default.

#include "platform/Settings.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace Velmora::Settings {

// How the text of a key's element becomes the setting's value. The letters are those the
// settings' documentation uses.
enum class Rule : char {
    CInt = 'A',     // int32: the C library's atoi (leading white space skipped, optional sign)
    Signed = 'S',   // int64, or int32 keeping the low 32 bits: atoi64 (optional sign first, no blanks)
    Unsigned = 'U', // uint64: atoui64 (digits from the first character; a sign or blank gives 0)
    Float = 'F',    // float: atof in the C locale, narrowed to 32 bits
    Bool = 'B',     // true exactly for the text "true"
    Text = 'N',     // the text unchanged, byte for byte
    Path = 'P',     // the text as UTF-8, normalised as a FilePath (one trailing '/' removed)
};

using Target = std::variant<int32_t*, int64_t*, uint64_t*, float*, bool*, std::string*, FilePath*>;
using Value = std::variant<int32_t, int64_t, uint64_t, float, bool, std::string, FilePath>;

struct Key {
    const char* name;
    Rule rule;
    Target target;
    // Empty for the settings of folders, files and logging, which setDefaultSettings builds itself.
    std::optional<Value> compiledDefault;
};

template <Rule R, class T>
inline constexpr bool ruleFits = (R == Rule::CInt && std::is_same_v<T, int32_t>) ||
                                 (R == Rule::Signed &&
                                  (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>)) ||
                                 (R == Rule::Unsigned && std::is_same_v<T, uint64_t>) ||
                                 (R == Rule::Float && std::is_same_v<T, float>) ||
                                 (R == Rule::Bool && std::is_same_v<T, bool>) ||
                                 (R == Rule::Text && std::is_same_v<T, std::string>) ||
                                 (R == Rule::Path && std::is_same_v<T, FilePath>);

template <Rule R, class T>
Key makeKey(const char* name, T* target, std::optional<std::type_identity_t<T>> compiledDefault) {
    static_assert(ruleFits<R, T>, "the rule does not fit the setting's type");
    return Key{name, R, Target(target),
               compiledDefault ? std::optional<Value>(Value(std::in_place_type<T>, *compiledDefault))
                               : std::nullopt};
}

// The key of a setting with its compiled default; SETTING_KEY_NO_DEFAULT for one that
// setDefaultSettings builds. The key is the variable's own name, so the two cannot drift apart.
#define SETTING_KEY(rule, name, compiledDefault)                                                             \
    ::Velmora::Settings::makeKey<::Velmora::Settings::Rule::rule>(#name, &::Velmora::name, compiledDefault)
#define SETTING_KEY_NO_DEFAULT(rule, name)                                                                   \
    ::Velmora::Settings::makeKey<::Velmora::Settings::Rule::rule>(#name, &::Velmora::name, std::nullopt)

// Every key, by area, in the order of the documentation.
std::span<const Key> allKeys();
// The key of that exact name (letter case counts), or null.
const Key* findKey(std::string_view name);

// Converts an element's text by the key's rule and stores it into the setting. Only a path (rule P)
// can fail: text that is not valid UTF-8 throws the conversion's Exception.
void applyText(const Key& key, const std::string& text);
// Stores the key's compiled default, when it has one.
void applyCompiledDefault(const Key& key);

// The keys of each area, defined in the area's own file.
namespace detail {
const std::vector<Key>& folderKeys();
const std::vector<Key>& networkKeys();
const std::vector<Key>& backupKeys();
const std::vector<Key>& cloudKeys();
} // namespace detail

} // namespace Velmora::Settings
