/*
 * Inserts a text only when it is absent and looks texts up exactly; both search by string_view
 * through the map's transparent std::less<>.
 */
#include "shared/collections/stringset.hpp"

namespace vantorel::shared::collections {

void StringSet::addOne(std::string_view text) {
  if (members_.find(text) == members_.end()) members_.emplace(std::string(text), utils::Nothing);
}

bool StringSet::Contains(std::string_view text) const {
  return members_.find(text) != members_.end();
}

}  // namespace vantorel::shared::collections
