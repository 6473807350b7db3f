/*
 * Splits the list at commas and stops at the first trimmed piece that matches.
 */
#include "core/comma_list.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/tokenizer.hpp>

namespace vornak {

bool isInList(const std::string& list, const std::string& item) {
  // Drops zero-length pieces before trimming, so the blank piece in "a, ,b" survives and matches
  // "".
  const boost::char_separator<char> commas(",", "", boost::drop_empty_tokens);
  for (const auto& piece : boost::tokenizer<boost::char_separator<char>>(list, commas)) {
    if (boost::iequals(boost::trim_copy(piece), item)) {
      return true;
    }
  }
  return false;
}

}  // namespace vornak
