#include "platform/Conversions.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Velmora {

namespace {

template <class... Args>
std::string format(const char* pattern, Args... args) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, args...);
    return buffer;
}

template <class Unsigned>
Unsigned parseDigits(const char* text) {
    Unsigned value = 0;
    for (; text && *text >= '0' && *text <= '9'; ++text)
        value = static_cast<Unsigned>(value * 10u + static_cast<Unsigned>(*text - '0'));
    return value;
}

} // namespace

std::string itos(int value, int base) {
    if (base == 16)
        return format("%X", static_cast<unsigned int>(value));
    return format("%i", value);
}

std::string uitos(uint32_t value) { return format("%u", static_cast<unsigned int>(value)); }
std::string i64tos(int64_t value) { return format("%lld", static_cast<long long>(value)); }
std::string ui64tos(uint64_t value) { return format("%llu", static_cast<unsigned long long>(value)); }
std::string btos(bool value) { return value ? "true" : "false"; }
std::string btoDigit(bool value) { return value ? "1" : "0"; }

int stoi(const std::string& text) { return std::atoi(text.c_str()); }
uint32_t stoui(const std::string& text) { return atoui(text.c_str()); }
int64_t stoi64(const std::string& text) { return atoi64(text.c_str()); }
uint64_t stoui64(const std::string& text) { return atoui64(text.c_str()); }

int64_t atoi64(const char* text) {
    if (!text)
        return 0;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    uint64_t magnitude = parseDigits<uint64_t>(text);
    // Modular arithmetic in the unsigned type: the wrap-around is part of the contract.
    return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
}

uint32_t atoui(const char* text) { return parseDigits<uint32_t>(text); }
uint64_t atoui64(const char* text) { return parseDigits<uint64_t>(text); }

bool stob(const std::string& text) { return text == "true" || text == "1" || text == "yes"; }

char* reverseCString(char* text) {
    if (!text)
        return text;
    size_t length = std::strlen(text);
    for (size_t i = 0; i < length / 2; ++i)
        std::swap(text[i], text[length - 1 - i]);
    return text;
}

void tokenize(const std::string& text, const std::string& delimiters, std::vector<std::string>& tokens) {
    size_t start = text.find_first_not_of(delimiters);
    while (start != std::string::npos) {
        size_t end = text.find_first_of(delimiters, start);
        tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = text.find_first_not_of(delimiters, end);
    }
}

int compareVersions(std::string a, std::string b) {
    std::vector<std::string> left, right;
    tokenize(a, ".", left);
    tokenize(b, ".", right);
    size_t common = std::min(left.size(), right.size());
    for (size_t i = 0; i < common; ++i) {
        if (left[i] < right[i])
            return -1;
        if (right[i] < left[i])
            return 1;
    }
    if (left.size() == right.size())
        return 0;
    return left.size() < right.size() ? -1 : 1;
}

} // namespace Velmora
