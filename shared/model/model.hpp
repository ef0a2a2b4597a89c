// The records that the agent and the coordinators exchange: the configuration the agent receives
// (AgentConfig with its Checks) and the result it sends (CheckResult), the enumerations CheckType
// and CheckStatus with their texts, and their JSON form.
//
// Records are plain values: two copies never see each other's changes. A check's Parameters are
// shared by copies until one of them is written (ParamMap), so a large configuration is not held
// once per hand-over. The record text (%v) of a configuration is "{ID Name [coordinators] [checks]
// Modified}", each check "{ID Name Type map[k:v] Interval [roles] [tags] Modified}".
//
// JSON: DecodeAgentConfig reads a configuration answer into a record the caller owns, writing each
// field as soon as it has been read (see json.cpp for the binding rules); EncodeCheckResult writes
// the compact form of a result. The codec lives in json.cpp.
//
// Thread-safety: the functions keep no state; a record must not be decoded into while another
// thread reads it.
#ifndef VANTOREL_SHARED_MODEL_MODEL_HPP_
#define VANTOREL_SHARED_MODEL_MODEL_HPP_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "shared/model/params.hpp"

namespace vantorel::shared::model {

using platform::Time;
using platform::Uuid;

enum class CheckType : int64_t {
  Exec = 1,
  HTTP = 2,
  Port = 3,
  AgentDown = 4,
  Memory = 5,
  CPU = 6,
  Disk = 7,
};

enum class CheckStatus : int64_t {
  Failed = -1,
  None = 0,
  OK = 1,
  Warning = 2,
  Critical = 3,
};

// The fixed texts; "None" for every undefined value.
std::string String(CheckType t);
std::string String(CheckStatus s);

// So that %v writes the text rather than the number.
void FormatValue(std::string& out, CheckType t);
void FormatValue(std::string& out, CheckStatus s);

struct Check {
  Uuid ID;
  std::string Name;
  CheckType Type{};
  ParamMap Parameters;
  int64_t Interval = 0;  // seconds
  std::vector<std::string> Roles;
  std::vector<std::string> Tags;
  Time Modified;
};

struct AgentConfig {
  Uuid ID;
  std::string Name;
  std::vector<std::string> Coordinators;
  std::vector<Check> Checks;
  Time Modified;
};

// Names the stream of results of one check on one subject.
struct SubjectCheckID {
  Uuid SubjectID;
  Uuid CheckID;

  // "<subject>/<check>", 73 characters.
  std::string String() const;
};

// The outcome of one run of one check. Its SubjectID and CheckID come first on the wire; printed
// as text, a result shows its SubjectCheckID.
struct CheckResult : SubjectCheckID {
  Uuid ID;
  platform::Time Time;
  CheckStatus Status{};
};

// Record texts for %v.
void FormatValue(std::string& out, const Check& check);
void FormatValue(std::string& out, const AgentConfig& config);

// A result with a fresh time-based identifier.
CheckResult NewCheckResult(Uuid subjectID, Uuid checkID, Time time, CheckStatus result);

// Decodes a JSON configuration answer into *config, which may already hold a configuration:
// absent keys leave their fields as they were, lists are refilled element by element into the
// elements already there, and Parameters maps are merged. Invalid JSON changes nothing; otherwise
// what was written before a failure stays written. Never throws.
platform::Error DecodeAgentConfig(std::string_view json, AgentConfig* config);

// The compact JSON form {"SubjectID":..,"CheckID":..,"ID":..,"Time":..,"Status":n}. Fails only
// for a time whose year lies outside 0-9999.
platform::Error EncodeCheckResult(const CheckResult& result, std::string* json);

}  // namespace vantorel::shared::model

#endif  // VANTOREL_SHARED_MODEL_MODEL_HPP_
