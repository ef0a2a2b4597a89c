// The configuration decoder as the coordinator client applies it: an answer body is decoded into a
// copy of the configuration held so far, and the copy replaces it only on success.
//
// Inputs are raw bytes, and, through the custom mutator, valid documents changed a node at a time
// (values of other kinds, keys in other letter cases, repeated or missing keys, extra checks), so
// that the binder sees deep, mostly well-formed configurations rather than only syntax errors.
//
// Invariants:
//   - a document that is not valid JSON changes nothing, not even the copy;
//   - a body with a NUL byte is never valid JSON (not even after the document: a body is bytes
//     with a length, not a C string);
//   - on success the result, written back as JSON, decodes into an empty record as the same
//     configuration, and decoding the same body again into the result changes nothing.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/invariant.hpp"
#include "platform/fmt.hpp"
#include "shared/model/model.hpp"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using nlohmann::json;
using vantorel::fuzz::Require;
using vantorel::platform::Error;
using vantorel::shared::model::AgentConfig;
using vantorel::shared::model::Check;
using vantorel::shared::model::CheckType;
using vantorel::shared::model::DecodeAgentConfig;

vantorel::platform::Uuid U(std::string_view text) {
  vantorel::platform::Uuid u;
  Require(vantorel::platform::ParseUuid(text, &u).ok(), "fixture identifier");
  return u;
}

vantorel::platform::Time T(std::string_view text) {
  vantorel::platform::Time t;
  Require(vantorel::platform::ParseRFC3339(text, &t).ok(), "fixture time");
  return t;
}

// The configuration an earlier answer left behind.
AgentConfig Previous() {
  Check a;
  a.ID = U("00000000-0000-0000-0000-00000000000a");
  a.Name = "a";
  a.Type = CheckType::Exec;
  a.Parameters = {{"command", "true"}, {"timeout", "5"}};
  a.Interval = 30;
  a.Roles = {"r1"};
  a.Tags = {"t1", "t2"};
  a.Modified = T("2016-01-01T00:00:00+01:00");
  Check b;
  b.ID = U("00000000-0000-0000-0000-00000000000b");
  b.Type = CheckType::Port;
  b.Parameters = {{"port", "22"}};
  b.Interval = 10;
  AgentConfig c;
  c.ID = U("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  c.Name = "old";
  c.Coordinators = {"old1:1", "old2:2"};
  c.Checks = {a, b};
  c.Modified = T("2016-01-01T00:00:00Z");
  return c;
}

bool SameTime(const vantorel::platform::Time& a, const vantorel::platform::Time& b) {
  return a == b && a.offset == b.offset && a.zone == b.zone;
}

bool SameCheck(const Check& a, const Check& b) {
  return a.ID == b.ID && a.Name == b.Name && a.Type == b.Type && a.Parameters == b.Parameters &&
         a.Interval == b.Interval && a.Roles == b.Roles && a.Tags == b.Tags &&
         SameTime(a.Modified, b.Modified);
}

bool Same(const AgentConfig& a, const AgentConfig& b) {
  if (!(a.ID == b.ID && a.Name == b.Name && a.Coordinators == b.Coordinators &&
        a.Checks.size() == b.Checks.size() && SameTime(a.Modified, b.Modified))) {
    return false;
  }
  for (size_t i = 0; i < a.Checks.size(); ++i) {
    if (!SameCheck(a.Checks[i], b.Checks[i])) return false;
  }
  return true;
}

std::string TimeText(const vantorel::platform::Time& t) {
  std::string s;
  Error err = vantorel::platform::FormatRFC3339(t, &s);
  Require(err.ok(), "a decoded time stamp can be written", err.message());
  return s;
}

// The configuration in the JSON form of a configuration answer.
std::string Encode(const AgentConfig& c) {
  json checks = json::array();
  for (const Check& k : c.Checks) {
    checks.push_back({{"ID", k.ID.String()},
                      {"Name", k.Name},
                      {"Type", static_cast<int64_t>(k.Type)},
                      {"Parameters", k.Parameters},
                      {"Interval", k.Interval},
                      {"Roles", k.Roles},
                      {"Tags", k.Tags},
                      {"Modified", TimeText(k.Modified)}});
  }
  json doc = {{"ID", c.ID.String()},
              {"Name", c.Name},
              {"Coordinators", c.Coordinators},
              {"Checks", checks},
              {"Modified", TimeText(c.Modified)}};
  return doc.dump();
}

std::string Text(const AgentConfig& c) { return vantorel::platform::Sprintf("%v", c); }

// ---- Structure-aware mutation ----------------------------------------------------------------

const char* const kKeys[] = {"ID",   "Name",     "Coordinators", "Checks", "Modified",
                             "Type", "Interval", "Tags",         "Roles",  "Parameters"};

std::string RandomCase(std::string key, std::mt19937& rng) {
  for (char& c : key) {
    if (rng() % 3 == 0) c = static_cast<char>(c ^ 0x20);
  }
  // The two non-ASCII letters that fold to ASCII ones.
  if (size_t k = key.find_first_of("kK"); k != std::string::npos && rng() % 4 == 0) {
    key.replace(k, 1, "\u212A");
  } else if (size_t s = key.find_first_of("sS"); s != std::string::npos && rng() % 4 == 0) {
    key.replace(s, 1, "\u017F");
  }
  return key;
}

json RandomValue(std::mt19937& rng) {
  switch (rng() % 14) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      return INT64_MAX;
    case 3:
      return INT64_MIN;
    case 4:
      return json::number_unsigned_t{UINT64_MAX};
    case 5:
      return 60.0;
    case 6:
      return static_cast<int64_t>(rng() % 8);
    case 7:
      return "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    case 8:
      return "2016-09-01T12:00:00.123456789-07:30";
    case 9:
      return "";
    case 10:
      return json::array({"x", nullptr});
    case 11:
      return json::object({{"k", "v"}});
    case 12:
      return json::array({json::object({{"Name", "n"}, {"Type", 1}, {"Interval", 60}})});
    default:
      return std::string(1, static_cast<char>('a' + rng() % 26));
  }
}

// Changes one node of doc.
void MutateDocument(json& doc, std::mt19937& rng) {
  std::vector<json*> nodes;
  std::vector<json*> pending = {&doc};
  while (!pending.empty()) {
    json* n = pending.back();
    pending.pop_back();
    nodes.push_back(n);
    if (n->is_structured()) {
      for (json& child : *n) pending.push_back(&child);
    }
  }
  json& n = *nodes[rng() % nodes.size()];
  switch (rng() % 6) {
    case 0:
      n = RandomValue(rng);
      return;
    case 1:  // a field, in some letter case
      if (n.is_object()) {
        n[RandomCase(kKeys[rng() % std::size(kKeys)], rng)] = RandomValue(rng);
      } else {
        n = json::object({{RandomCase(kKeys[rng() % std::size(kKeys)], rng), RandomValue(rng)}});
      }
      return;
    case 2:  // one member or element fewer
      if (n.is_object() && !n.empty()) {
        auto it = n.begin();
        std::advance(it, static_cast<long>(rng() % n.size()));
        n.erase(it);
      } else if (n.is_array() && !n.empty()) {
        n.erase(n.begin() + static_cast<long>(rng() % n.size()));
      }
      return;
    case 3:  // one element more
      if (n.is_array()) n.push_back(n.empty() ? RandomValue(rng) : json(n[rng() % n.size()]));
      return;
    case 4:  // a text changed by a character
      if (n.is_string()) {
        std::string s = n.get<std::string>();
        if (!s.empty() && rng() % 2 == 0) {
          s.erase(rng() % s.size(), 1);
        } else {
          s.insert(s.empty() ? 0 : rng() % s.size(), 1, "0aZ-:.T{}\\\x01\xc3\xa9"[rng() % 14]);
        }
        // Keep it valid UTF-8 so that it can be written back.
        n = json::parse(json(s).dump(-1, ' ', false, json::error_handler_t::replace), nullptr,
                        false);
      }
      return;
    default:  // a number changed
      if (n.is_number_integer()) {
        // Wraps round at the ends of the range rather than overflowing.
        n = static_cast<int64_t>(static_cast<uint64_t>(n.get<int64_t>()) + rng() % 3 - 1);
      }
      return;
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::mt19937 rng(seed);
  if (rng() % 2 == 0) return LLVMFuzzerMutate(data, size, max_size);
  json doc = json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded()) return LLVMFuzzerMutate(data, size, max_size);
  MutateDocument(doc, rng);
  std::string out = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const AgentConfig previous = Previous();

  AgentConfig held = previous;
  AgentConfig decoded = held;
  Error err = DecodeAgentConfig(body, &decoded);
  if (!err.ok()) {
    Require(!err.message().empty(), "a failure has a message");
    if (err.message().rfind("json: invalid document", 0) == 0) {
      Require(Same(decoded, previous), "invalid JSON changes nothing", err.message());
    }
    return 0;
  }
  Require(body.find('\0') == std::string_view::npos, "a body with a NUL byte is refused");
  held = std::move(decoded);

  const std::string written = Encode(held);
  AgentConfig again;
  err = DecodeAgentConfig(written, &again);
  Require(err.ok(), "the written configuration decodes", err.message() + "\n  " + written);
  Require(Same(again, held), "the written configuration decodes to the same one",
          Text(held) + "\n  " + Text(again));

  AgentConfig twice = held;
  err = DecodeAgentConfig(body, &twice);
  Require(err.ok(), "a body that decoded once decodes again", err.message());
  Require(Same(twice, held), "decoding the same body twice changes nothing more",
          Text(held) + "\n  " + Text(twice));
  return 0;
}
