#pragma once

// Membership test for comma-separated option lists such as "a, b ,c".

#include <string>

namespace vornak {

// True when `item` equals, ignoring letter case, one of the comma-separated pieces of `list`
// after that piece is trimmed of white space. Empty pieces between adjacent commas or at either
// end are dropped, so an empty list contains nothing; `item` itself is not trimmed.
bool isInList(const std::string& list, const std::string& item);

}  // namespace vornak
