#pragma once
// application/x-www-form-urlencoded bodies.

#include <map>
#include <string>
#include <vector>

namespace quillo::http {

using FormFields = std::map<std::string, std::vector<std::string>>;  // ascending byte order

// Names in ascending byte order, one name=value per value in list order, joined by "&";
// letters, digits and - _ . ~ stay, a space becomes +, every other byte %XX (upper case).
std::string encodeForm(const FormFields& fields);

}  // namespace quillo::http
