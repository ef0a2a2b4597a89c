// StringSet is a set of texts: a map from text to the empty Sentinel. The check registry uses one
// to mark the checks it has seen in a configuration.
//
// Ownership: a plain value; copies share nothing.
//
// Thread-safety: none of its own. Concurrent readers are fine; a writer needs the caller's lock.
#ifndef VANTOREL_SHARED_COLLECTIONS_STRINGSET_HPP_
#define VANTOREL_SHARED_COLLECTIONS_STRINGSET_HPP_

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shared/utils/utils.hpp"

namespace vantorel::shared::collections {

class StringSet {
 public:
  StringSet() = default;

  // Puts every text given into the set; a text already present stays there once.
  template <typename... Texts>
  requires(std::convertible_to<const Texts&, std::string_view>&&...) void Add(
      const Texts&... texts) {
    (addOne(std::string_view(texts)), ...);
  }

  // Whether text is in the set.
  bool Contains(std::string_view text) const;

  // The number of texts in the set.
  size_t Size() const { return members_.size(); }
  bool Empty() const { return members_.empty(); }

  // The members in ascending byte order, as (text, Nothing) pairs.
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }

 private:
  void addOne(std::string_view text);

  std::map<std::string, utils::Sentinel, std::less<>> members_;
};

}  // namespace vantorel::shared::collections

#endif  // VANTOREL_SHARED_COLLECTIONS_STRINGSET_HPP_
