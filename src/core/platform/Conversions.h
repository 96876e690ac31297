#pragma once
// Conversions between numbers, booleans and text, tokenising and version comparison. Their texts
// end up in XML files, database rows, log lines and messages to peers, so the rules are part of
// those formats. The parsers skip no white space, report no error and wrap around on overflow.

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora {

std::string itos(int value, int base = 10); // base 10 signed decimal, 16 upper-case hex of the bit pattern
std::string uitos(uint32_t value);
std::string i64tos(int64_t value);
std::string ui64tos(uint64_t value);
std::string btos(bool value);     // "true" / "false"
std::string btoDigit(bool value); // "1" / "0"

// Call these qualified (Velmora::stoi): std::stoi is found by argument-dependent lookup too.
int stoi(const std::string& text);
uint32_t stoui(const std::string& text);
int64_t stoi64(const std::string& text);
uint64_t stoui64(const std::string& text);
int64_t atoi64(const char* text);
uint32_t atoui(const char* text);
uint64_t atoui64(const char* text);
bool stob(const std::string& text); // exactly "true", "1" or "yes"

char* reverseCString(char* text);

// Appends every maximal run of non-delimiter characters; never an empty token; does not clear.
void tokenize(const std::string& text, const std::string& delimiters, std::vector<std::string>& tokens);

// Compares dotted versions token by token as text (so 10 sorts before 9); -1, 0 or 1.
int compareVersions(std::string a, std::string b);

} // namespace Velmora
