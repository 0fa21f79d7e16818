#include "HttpFieldName.h"

#include <algorithm>

namespace korvanel::HttpFieldName {

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool equal(std::string_view a, std::string_view b) {
    // Clients mostly spell a name the way it is asked for: one comparison of
    // the bytes settles that.
    return a.size() == b.size() &&
           (a == b || std::equal(a.begin(), a.end(), b.begin(),
                                 [](char x, char y) { return lower(x) == lower(y); }));
}

} // namespace korvanel::HttpFieldName
