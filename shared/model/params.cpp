#include "shared/model/params.hpp"

#include <utility>

namespace vantorel::shared::model {

ParamMap::ParamMap(Map m) {
  if (!m.empty()) map_ = std::make_shared<Map>(std::move(m));
}

const ParamMap::Map& ParamMap::Empty() {
  static const Map empty;
  return empty;
}

ParamMap::Map& ParamMap::Mutable() {
  if (!map_) {
    map_ = std::make_shared<Map>();
  } else if (map_.use_count() > 1) {
    map_ = std::make_shared<Map>(*map_);
  } else {
    // The only owner. use_count is a relaxed read; taking a reference is an acquiring step on the
    // same count, so whatever another copy did with the map before it let go happens before the
    // writes below.
    std::shared_ptr<Map> synced = map_;
  }
  return *map_;
}

}  // namespace vantorel::shared::model
