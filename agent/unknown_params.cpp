/*
 * Logs each check's unknown-parameter note only when it is new or differs from the configuration
 * before: Notes maps check IDs to their non-empty notes, the constructor seeds that map without
 * logging, and Report compares each new note against it.
 */
#include "agent/unknown_params.hpp"

#include <utility>

#include "platform/log.hpp"
#include "shared/model/checkparams.hpp"

namespace vantorel::agent {

UnknownParamsReporter::UnknownParamsReporter(const shared::model::AgentConfig& config)
    : reported_(Notes(config)) {}

std::map<platform::Uuid, std::string> UnknownParamsReporter::Notes(
    const shared::model::AgentConfig& config) {
  std::map<platform::Uuid, std::string> notes;
  for (const shared::model::Check& check : config.Checks) {
    std::string note = shared::model::UnknownParamsNote(check);
    if (!note.empty()) notes[check.ID] = std::move(note);
  }
  return notes;
}

void UnknownParamsReporter::Report(const shared::model::AgentConfig& config) {
  std::map<platform::Uuid, std::string> notes = Notes(config);
  for (const auto& [id, note] : notes) {
    auto it = reported_.find(id);
    if (it == reported_.end() || it->second != note) platform::Logf("%s", note);
  }
  // The map is replaced whole, so a check mended and later broken again logs its note again.
  reported_ = std::move(notes);
}

}  // namespace vantorel::agent
