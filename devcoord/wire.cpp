/*
 * Converts between the coordinator's model types and JSON text. EncodeConfig builds an ordered
 * JSON object from an AgentConfig and its checks, and ParseResult reads a posted check result into
 * a CheckResult. Both report problems through the returned Error instead of exceptions, and
 * neither keeps state between calls.
 */
#include "devcoord/wire.hpp"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/fmt.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace vantorel::devcoord {

using platform::Error;
using platform::Errorf;
using platform::Uuid;
using shared::model::AgentConfig;
using shared::model::Check;
using shared::model::CheckResult;
using shared::model::CheckStatus;

// Every time stamp is formatted before *out is assigned, so a formatting failure leaves *out
// untouched. Keys appear in insertion order because ordered_json is used.
Error EncodeConfig(const AgentConfig& c, std::string* out) {
  using Json = nlohmann::ordered_json;
  std::string modified;
  if (Error e = platform::FormatRFC3339(c.Modified, &modified); !e.ok()) return e;
  Json checks = Json::array();
  for (const Check& k : c.Checks) {
    std::string check_modified;
    if (Error e = platform::FormatRFC3339(k.Modified, &check_modified); !e.ok()) return e;
    Json j = Json::object();
    j["ID"] = k.ID.String();
    j["Name"] = k.Name;
    j["Type"] = static_cast<int64_t>(k.Type);
    // Starting from an empty object makes a check with no parameters write {} instead of leaving
    // the key out.
    j["Parameters"] = Json::object();
    for (const auto& [key, value] : k.Parameters) j["Parameters"][key] = value;
    j["Interval"] = k.Interval;
    j["Roles"] = k.Roles;
    j["Tags"] = k.Tags;
    j["Modified"] = check_modified;
    checks.push_back(std::move(j));
  }
  Json j = Json::object();
  j["ID"] = c.ID.String();
  j["Name"] = c.Name;
  j["Coordinators"] = c.Coordinators;
  j["Checks"] = std::move(checks);
  j["Modified"] = modified;
  // Texts in the file need not be UTF-8; such bytes become U+FFFD rather than failing.
  *out = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return Error();
}

// Fields are read in the order SubjectID, CheckID, ID, Time, Status. The first error returns at
// once, and fields read before it stay written into *result.
Error ParseResult(std::string_view body, CheckResult* result) {
  using Json = nlohmann::json;
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("check result is not valid JSON");
  if (!j.is_object()) return Error::New("check result is not a JSON object");
  // Hands back a pointer into j, valid only while j lives in this call.
  auto text = [&](const char* key, const std::string** out) -> Error {
    auto it = j.find(key);
    if (it == j.end()) return Errorf("check result has no %s", key);
    if (!it->is_string()) return Errorf("check result %s is not a string", key);
    *out = &it->get_ref<const std::string&>();
    return Error();
  };
  auto uuid = [&](const char* key, Uuid* out) -> Error {
    const std::string* s = nullptr;
    if (Error e = text(key, &s); !e.ok()) return e;
    if (Error e = platform::ParseUuid(*s, out); !e.ok()) {
      return Errorf("check result %s: %s", key, e.message());
    }
    return Error();
  };
  if (Error e = uuid("SubjectID", &result->SubjectID); !e.ok()) return e;
  if (Error e = uuid("CheckID", &result->CheckID); !e.ok()) return e;
  if (Error e = uuid("ID", &result->ID); !e.ok()) return e;
  const std::string* time = nullptr;
  if (Error e = text("Time", &time); !e.ok()) return e;
  if (Error e = platform::ParseRFC3339(*time, &result->Time); !e.ok()) {
    return Errorf("check result Time: %s", e.message());
  }
  auto status = j.find("Status");
  if (status == j.end()) return Error::New("check result has no Status");
  // Rejects floats and unsigned values above INT64_MAX, such as 2^63, which get<int64_t> would
  // otherwise turn into a negative status.
  if (!status->is_number_integer() ||
      (status->is_number_unsigned() &&
       status->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    return Error::New("check result Status is not an integer");
  }
  // The integer is cast as it stands, without checking it against the CheckStatus values.
  result->Status = static_cast<CheckStatus>(status->get<int64_t>());
  return Error();
}

}  // namespace vantorel::devcoord
