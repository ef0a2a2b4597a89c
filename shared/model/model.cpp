/*
 * Gives the model's enumerations and records their text: fixed names for CheckType and
 * CheckStatus, the slash-joined SubjectCheckID, and brace-wrapped, space-separated field lists for
 * Check and AgentConfig that platform::AppendValue fills field by field. NewCheckResult copies the
 * caller's fields into a result and draws its ID from utils::NewTimeUUID.
 */
#include "shared/model/model.hpp"

#include "platform/fmt.hpp"
#include "shared/utils/timeuuid.hpp"

namespace vantorel::shared::model {

std::string String(CheckType t) {
  switch (t) {
    case CheckType::Exec:
      return "Exec";
    case CheckType::HTTP:
      return "HTTP";
    case CheckType::Port:
      return "Port";
    case CheckType::AgentDown:
      return "AgentDown";
    case CheckType::Memory:
      return "Memory";
    case CheckType::CPU:
      return "CPU";
    case CheckType::Disk:
      return "Disk";
  }
  // Reached for any value outside the listed enumerators, such as a cast from 0 or 8, so undefined
  // types print as None.
  return "None";
}

std::string String(CheckStatus s) {
  switch (s) {
    case CheckStatus::Failed:
      return "Failed";
    case CheckStatus::OK:
      return "OK";
    case CheckStatus::Warning:
      return "Warning";
    case CheckStatus::Critical:
      return "Critical";
    case CheckStatus::None:
      // None breaks out to share the closing return with undefined values like -2 or 4.
      break;
  }
  return "None";
}

void FormatValue(std::string& out, CheckType t) { out.append(String(t)); }
void FormatValue(std::string& out, CheckStatus s) { out.append(String(s)); }

// Two 36-character UUID texts plus the slash give 73 characters.
std::string SubjectCheckID::String() const { return SubjectID.String() + "/" + CheckID.String(); }

void FormatValue(std::string& out, const Check& check) {
  using platform::AppendValue;
  out.push_back('{');
  AppendValue(out, check.ID);
  out.push_back(' ');
  AppendValue(out, check.Name);
  out.push_back(' ');
  AppendValue(out, check.Type);
  out.push_back(' ');
  // Formats the underlying std::map, which prints as map[filesystem:/ warn:80].
  AppendValue(out, check.Parameters.map());
  out.push_back(' ');
  AppendValue(out, check.Interval);
  out.push_back(' ');
  AppendValue(out, check.Roles);
  out.push_back(' ');
  AppendValue(out, check.Tags);
  out.push_back(' ');
  AppendValue(out, check.Modified);
  out.push_back('}');
}

void FormatValue(std::string& out, const AgentConfig& config) {
  using platform::AppendValue;
  out.push_back('{');
  AppendValue(out, config.ID);
  out.push_back(' ');
  AppendValue(out, config.Name);
  out.push_back(' ');
  AppendValue(out, config.Coordinators);
  out.push_back(' ');
  AppendValue(out, config.Checks);
  out.push_back(' ');
  AppendValue(out, config.Modified);
  out.push_back('}');
}

CheckResult NewCheckResult(Uuid subjectID, Uuid checkID, Time time, CheckStatus result) {
  CheckResult r;
  r.SubjectID = subjectID;
  r.CheckID = checkID;
  // Each call draws a new identifier, so two results built from the same arguments still differ in
  // ID.
  r.ID = utils::NewTimeUUID();
  r.Time = std::move(time);
  r.Status = result;
  return r;
}

}  // namespace vantorel::shared::model
