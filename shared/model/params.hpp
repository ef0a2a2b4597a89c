// ParamMap is the map of texts that a check's Parameters are: a value like std::map (two copies
// never see each other's changes), whose copies share one map until one of them is written. A
// configuration is copied on every hand-over (decode, registry, each check task), and a parameter
// may be large, so a copy costs a reference, not the texts.
//
// Reading goes through the map (find, at, count, iteration, and conversion to const Map&, which
// the probes take). Every writing member first gives this copy a map of its own when another copy
// shares it; a non-const iteration counts as writing.
//
// Thread-safety: like std::map: copies may be read and written on different threads at once; one
// copy must not be written while another thread uses that same copy.
#ifndef VANTOREL_SHARED_MODEL_PARAMS_HPP_
#define VANTOREL_SHARED_MODEL_PARAMS_HPP_

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

namespace vantorel::shared::model {

class ParamMap {
 public:
  using Map = std::map<std::string, std::string>;
  using value_type = Map::value_type;
  using key_type = Map::key_type;
  using mapped_type = Map::mapped_type;
  using const_iterator = Map::const_iterator;
  using iterator = Map::iterator;

  ParamMap() = default;
  ParamMap(Map m);  // NOLINT: a map is a ParamMap
  ParamMap(std::initializer_list<value_type> init) : ParamMap(Map(init)) {}

  // The map read by every copy that shares it; an empty one when there is none.
  const Map& map() const { return map_ ? *map_ : Empty(); }
  operator const Map&() const { return map(); }  // NOLINT: reads like the map it is

  const_iterator begin() const { return map().begin(); }
  const_iterator end() const { return map().end(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const_iterator find(const std::string& key) const { return map().find(key); }
  size_t count(const std::string& key) const { return map().count(key); }
  bool contains(const std::string& key) const { return map().count(key) != 0; }
  const std::string& at(const std::string& key) const { return map().at(key); }
  size_t size() const { return map().size(); }
  bool empty() const { return map().empty(); }

  // Writing.
  iterator begin() { return Mutable().begin(); }
  iterator end() { return Mutable().end(); }
  std::string& operator[](const std::string& key) { return Mutable()[key]; }
  size_t erase(const std::string& key) { return Mutable().erase(key); }
  void clear() { map_.reset(); }

  // Whether this copy and other read the same map (tests).
  bool SharesWith(const ParamMap& other) const { return map_ != nullptr && map_ == other.map_; }

  friend bool operator==(const ParamMap& a, const ParamMap& b) {
    return a.map_ == b.map_ || a.map() == b.map();
  }

 private:
  static const Map& Empty();
  // This copy's map, made its own first.
  Map& Mutable();

  std::shared_ptr<Map> map_;  // null: empty
};

}  // namespace vantorel::shared::model

#endif  // VANTOREL_SHARED_MODEL_PARAMS_HPP_
