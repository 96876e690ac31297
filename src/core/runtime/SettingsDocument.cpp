#include "runtime/SettingsDocument.h"

#include "platform/Settings.h"
#include "platform/SettingsTable.h"
#include "runtime/SettingsLoader.h"

#include <cstdio>
#include <variant>

namespace Velmora::Settings {

namespace {

const char* typeOf(Rule rule) {
    switch (rule) {
    case Rule::CInt:
        return "integer";
    case Rule::Signed:
        return "integer";
    case Rule::Unsigned:
        return "unsigned integer";
    case Rule::Float:
        return "decimal (`.`)";
    case Rule::Bool:
        return "`true` / `false`";
    case Rule::Text:
        return "text";
    case Rule::Path:
        return "path";
    }
    return "";
}

// A table cell: the value in backticks, the ones inside it and bars made harmless.
std::string cell(const std::string& value) {
    if (value.empty())
        return "(empty)";
    std::string escaped;
    for (char c : value)
        escaped += c == '|' ? std::string("\\|") : std::string(1, c);
    return (value.find('`') == std::string::npos ? "`" : "`` ") + escaped +
           (value.find('`') == std::string::npos ? "`" : " ``");
}

std::string current(const Target& target) {
    struct Print {
        std::string operator()(int32_t* p) const { return std::to_string(*p); }
        std::string operator()(int64_t* p) const { return std::to_string(*p); }
        std::string operator()(uint64_t* p) const { return std::to_string(*p); }
        std::string operator()(float* p) const {
            char text[64];
            std::snprintf(text, sizeof text, "%g", static_cast<double>(*p));
            return text;
        }
        std::string operator()(bool* p) const { return *p ? "true" : "false"; }
        std::string operator()(std::string* p) const { return *p; }
        std::string operator()(FilePath* p) const { return p->toUTF8(); }
    };
    return std::visit(Print{}, target);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty())
        return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

std::string settingsDocument() {
    ROOT_DIR = FilePath(L"DATA");
    BIN_DIR = FilePath(L"PROGRAM");
    DATA_ROOT_DIR = ROOT_DIR;
    setDefaultSettings();
    const std::string startTime = STARTUP_TIME_FILENAME.toUTF8();

    std::string text =
        "# Settings of constants.xml\n"
        "\n"
        "<!-- Made from the settings' definitions by `cmake --build --preset <preset> --target "
        "settings-doc`; do not edit by hand. -->\n"
        "\n"
        "Every setting below has the compiled default shown. A `constants.xml` in the program folder, "
        "then one in the data folder (`$XDG_DATA_HOME/Corvane`, normally `~/.local/share/Corvane`), "
        "override them; each element whose name is a setting (letter case counts) sets it from its "
        "text, at any depth, later elements over earlier ones:\n"
        "\n"
        "    <constants>\n"
        "      <SUPERNODE_ADDRESS>127.0.0.1:7443</SUPERNODE_ADDRESS>\n"
        "      <SSL_CERT_PEM_FILE>/home/me/.local/share/corvane-standin/certificate.pem</SSL_CERT_PEM_FILE>\n"
        "    </constants>\n"
        "\n"
        "The settings are read once, at the start. A `true` / `false` setting is true exactly for the "
        "text `true`. In the paths, DATA stands for the data folder and PROGRAM for the program "
        "folder; START for the time of the start.\n"
        "\n"
        "The central server: `SUPERNODE_ADDRESS` is its `host:port` (empty: no central server, and "
        "no account can be made), `SUPERNODE_PUSH_ADDRESS` the `host:port` of its push check (empty: "
        "the same server), and `SSL_CERT_PEM_FILE` the certificate authorities its TLS certificate "
        "is checked against; `RDHP_SUPERNODE_REG_PORT` is the UDP port of its RDHP address registrations "
        "and `SUPERNODE_TCP_TEST_PORT` the TCP port on its host that greets the connection check's "
        "outgoing test (0: `TCP_DEFAULT_SERVER_PORT`). `./run.sh` sets these five for the project's "
        "stand-in.\n"
        "\n"
        "The log: each run writes `LOG_FILE` in `LOGS_DIR`; once the open file has passed "
        "`LOG_FILE_MAX_BYTES` the run goes on in a new file named the same way for the time then "
        "(0: never), which begins with the version line and the name of the file it continues. "
        "While `DELETE_LOG_FILES` is on, the log files older than `LOGS_TIMEOUT_DAYS` are removed, and "
        "the oldest log files beyond `LOGS_MAX_TOTAL_BYTES` in all (0: no bound), except the run's "
        "first file and the two a crash report copies (the open one and the one before it).\n"
        "\n"
        "| Setting | Type | Default |\n"
        "|---|---|---|\n";
    for (const Key& key : allKeys()) {
        std::string value = current(key.target);
        if (!key.compiledDefault) {
            replaceAll(value, startTime, "START");
            if (std::string(key.name) == "STARTUP_TIME_FILENAME")
                value = "START";
        }
        text += std::string("| `") + key.name + "` | " + typeOf(key.rule) + " | " + cell(value) + " |\n";
    }
    text +=
        "\n"
        "## The ports of an installation (User.xml)\n"
        "\n"
        "The ports the buddy servers listen on belong to the user's record, `User.xml` in the data "
        "folder, not to `constants.xml`; the options dialog's Network Settings page shows them, and a "
        "change takes effect at the next start. While the program is not running they can be changed "
        "in the file, as attributes of its `User` element:\n"
        "\n"
        "| Attribute | Meaning |\n"
        "|---|---|\n"
        "| `port` | the TCP port of the buddy server (a new record takes `TCP_DEFAULT_SERVER_PORT`) |\n"
        "| `autogenerateRDHPPorts` | `1`: the two UDP ports are derived from the machine's address at each "
        "start (`RDHP_DEFAULT_CLIENT_PORT` and `RDHP_DEFAULT_SERVER_PORT` plus the last number of its first "
        "IPv4 address); `0`: the two below are used as they stand |\n"
        "| `rdhpClientPort` | the UDP port of the RDHP client |\n"
        "| `rdhpServerPort` | the UDP port of the RDHP server |\n"
        "\n"
        "Every installation on one computer starts from the same defaults. A new installation whose "
        "default ports are taken (by another user's installation, say) moves each server to the next "
        "free port up at its first start (the TCP port by one, the UDP ports by two, with "
        "`autogenerateRDHPPorts` then `0`) and keeps them; its handshake tells the central server. A "
        "port taken at a later start shows the dialog that offers the network settings, and the "
        "servers start on the ports chosen there; without a display the program ends with exit code 1 "
        "and one line that names the port, what holds it when that can be seen, and the attribute "
        "above that changes it.\n";
    return text;
}

} // namespace Velmora::Settings
