/*
 * Maps the first command word to a JSON answer with an exit status, or marks the command line as
 * one to serve. JSON answers go through one helper that adds the version, so the branches set only
 * their own fields.
 */
#include "cmd/linkgauge/dispatch.hpp"

#include "base/version.hpp"
#include "jsonout/document.hpp"

namespace linkgauge::cmd {

namespace {

commandAnswer answer(jsonout::document doc, int status) {
  doc.set("version", serviceVersion);
  return {jsonout::render(doc), status, false};
}

}  // namespace

commandAnswer answerCommand(std::span<const std::string_view> words) {
  if (words.empty()) return answer(jsonout::document{}.set("error", "missing command"), exitFailure);
  const std::string_view word = words.front();
  if (word == "version") return answer(jsonout::document{}, exitSuccess);
  if (word == "status") return answer(jsonout::document{}.set("running", false), exitSuccess);
  if (word == "stop") return answer(jsonout::document{}.set("stopped", true), exitSuccess);
  // Bypasses the helper, so the text stays empty.
  if (word == "serve") return {std::string{}, exitSuccess, true};
  return answer(jsonout::document{}.set("command", word).set("error", "unsupported command"), exitFailure);
}

}  // namespace linkgauge::cmd
